// The page's one contract with its host, whatever carries the calls:
// window.ekranologBridge.invoke(command, args), and in a native window also
// setMinSize(width, height), setSize(width, height) and center(). Each returns a
// promise that resolves with the answer's value or rejects with its failure text.
//
// The host places this after a transport script, in one function scope; the
// transport defines `transport` with call(message), a promise of
// { ok: true, value } or { ok: false, error }, and `windowOps`, whether the host
// has a window to size.
function call(message) {
  return transport.call(message).then((answer) => {
    if (answer.ok) return answer.value;
    throw answer.error;
  });
}

const bridge = {
  invoke: (command, args) =>
    call({ op: 'invoke', command: String(command), args: args === undefined ? {} : args }),
};
if (transport.windowOps) {
  bridge.setMinSize = (width, height) => call({ op: 'setMinSize', width, height });
  bridge.setSize = (width, height) => call({ op: 'setSize', width, height });
  bridge.center = () => call({ op: 'center' });
}
Object.defineProperty(window, 'ekranologBridge', { value: Object.freeze(bridge), enumerable: true });
