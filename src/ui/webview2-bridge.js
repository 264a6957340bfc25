// Transport inside the Windows window: messages go to the host through
// chrome.webview.postMessage, and the host answers each with a message carrying the
// same id. Every message carries this run's key. The channel is taken now, before any
// script of the page runs.
const webview = window.chrome.webview;
const key = '@EKRANOLOG_KEY@';
const pending = new Map();
let lastId = 0;
let deliverEvent = null;

webview.addEventListener('message', (event) => {
  let answer;
  try {
    answer = typeof event.data === 'string' ? JSON.parse(event.data) : event.data;
  } catch {
    return;
  }
  // A pushed event is a message without an id: { event }.
  if (answer && answer.event !== undefined && answer.id === undefined) {
    if (deliverEvent) deliverEvent(answer.event);
    return;
  }
  const resolve = answer && pending.get(answer.id);
  if (!resolve) return;
  pending.delete(answer.id);
  resolve(answer);
});

const transport = {
  windowOps: true,
  call(message) {
    lastId += 1;
    message.id = lastId;
    message.key = key;
    return new Promise((resolve) => {
      pending.set(message.id, resolve);
      webview.postMessage(JSON.stringify(message));
    });
  },
  listen(deliver) {
    deliverEvent = deliver;
  },
};
