// The page's one contract with its host, whatever carries the calls:
// window.ekranologBridge.invoke(command, args), and in a native window also
// setMinSize(width, height), setSize(width, height) and center(). Each returns a
// promise that resolves with the answer's value or rejects with its failure text.
// onEvent(callback) calls back with every event the back end pushes without being
// asked: an object with a `type`; so far only { type: 'recording-ended', message }, a
// recording that ended without a stop (FFmpeg died, the file cannot be written, the
// disk is nearly full), with the text to show. The next stop_recording answers that
// same failure once, so a page that does not listen still learns it.
//
// The host places this after a transport script, in one function scope; the
// transport defines `transport` with call(message), a promise of
// { ok: true, value } or { ok: false, error }, `windowOps`, whether the host
// has a window to size, and listen(deliver), which starts handing each pushed event
// to deliver(event): the WebKit window dispatches a DOM event named with the run's
// key, the Windows window posts a web message { event }, the HTTP transport long-polls
// POST /events.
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
const listeners = [];
let listening = false;
function deliver(event) {
  for (const listener of listeners) {
    try {
      listener(event);
    } catch (err) {
      console.error(err);
    }
  }
}
bridge.onEvent = (callback) => {
  if (typeof callback !== 'function') return;
  listeners.push(callback);
  if (!listening && typeof transport.listen === 'function') {
    listening = true;
    transport.listen(deliver);
  }
};
if (transport.windowOps) {
  bridge.setMinSize = (width, height) => call({ op: 'setMinSize', width, height });
  bridge.setSize = (width, height) => call({ op: 'setSize', width, height });
  bridge.center = () => call({ op: 'center' });
}
Object.defineProperty(window, 'ekranologBridge', { value: Object.freeze(bridge), enumerable: true });
