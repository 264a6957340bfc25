// Transport inside the WebKitGTK window: WebKit's reply to each message is its answer.
// Every message carries this run's key, so a frame without this script cannot use the
// handler. The port is taken now, before any script of the page runs.
const port = window.webkit.messageHandlers.ekranolog;
const key = '@EKRANOLOG_KEY@';

const transport = {
  windowOps: true,
  call(message) {
    message.key = key;
    return port.postMessage(JSON.stringify(message)).then((raw) => JSON.parse(raw));
  },
  // The host runs a script that dispatches this DOM event; only it knows the name.
  listen(deliver) {
    window.addEventListener('ekranolog-event-' + key, (e) => deliver(e.detail));
  },
};
