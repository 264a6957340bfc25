// Transport over HTTP, used when the page is served by `ekranolog serve` (or by the
// Windows program without its web-view runtime). The server hands the token over in
// the URL fragment (never sent to the server, not kept in the history once removed);
// sessionStorage keeps it for reloads of this tab only. A browser tab has no window
// of ours to size.
const STORAGE_KEY = 'ekranolog.token';
// A tab opened or reloaded without the address's token, or one whose server was
// restarted with another token; and a server that no longer answers.
const NO_ACCESS = 'Ta karta nie ma ważnego klucza dostępu. Otwórz adres wypisany przez ekranolog serve.';
const NOT_RUNNING = 'Ekranolog nie działa. Uruchom ekranolog serve i otwórz wypisany adres.';

// Marked, so that the page tells these apart from a command's own failure.
function connectionError(text) {
  const err = new Error(text);
  err.connection = true;
  return err;
}

function readToken() {
  const fragment = new URLSearchParams(window.location.hash.replace(/^#/, ''));
  const fromUrl = fragment.get('token');
  if (fromUrl) {
    try {
      window.sessionStorage.setItem(STORAGE_KEY, fromUrl);
    } catch {
      // Storage may be unavailable; the token still works until a reload.
    }
    window.history.replaceState(null, '', window.location.pathname + window.location.search);
    return fromUrl;
  }
  try {
    return window.sessionStorage.getItem(STORAGE_KEY) || '';
  } catch {
    return '';
  }
}

const token = readToken();

const transport = {
  windowOps: false,
  async call(message) {
    if (!token) return { ok: false, error: connectionError(NO_ACCESS) };
    let response;
    try {
      response = await fetch('/invoke/' + encodeURIComponent(message.command), {
        method: 'POST',
        headers: {
          'Content-Type': 'application/json',
          Authorization: 'Bearer ' + token,
        },
        body: JSON.stringify(message.args || {}),
      });
    } catch {
      return { ok: false, error: connectionError(NOT_RUNNING) };
    }
    if (response.status === 200) {
      return { ok: true, value: await response.json() };
    }
    if (response.status === 401) return { ok: false, error: connectionError(NO_ACCESS) };
    return { ok: false, error: await response.text() };
  },
  // A long poll of POST /events: { after } answers the events numbered above it (waiting
  // for one a while), {} only where the numbering stands, so nothing old is shown.
  async listen(deliver) {
    const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    let after = null;
    for (;;) {
      try {
        const response = await fetch('/events', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + token },
          body: JSON.stringify(after === null ? {} : { after }),
        });
        if (response.status !== 200) {
          await pause(2000);
          continue;
        }
        const answer = await response.json();
        if (after !== null) (answer.events || []).forEach(deliver);
        after = answer.last;
      } catch {
        await pause(2000); // the server is gone or restarting
      }
    }
  },
};
