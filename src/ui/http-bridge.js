// Transport over HTTP, used when the page is served by `ekranolog serve` (or by the
// Windows program without its web-view runtime). The server hands the token over in
// the URL fragment (never sent to the server, not kept in the history once removed);
// sessionStorage keeps it for reloads of this tab only. A browser tab has no window
// of ours to size.
const STORAGE_KEY = 'ekranolog.token';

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
    } catch (err) {
      return { ok: false, error: String((err && err.message) || err) };
    }
    if (response.status === 200) {
      return { ok: true, value: await response.json() };
    }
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
