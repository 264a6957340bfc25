'use strict';

// What a user meets beyond the happy path: toasts in the way, starts and stops
// that take a moment, a folder typed just before recording, small windows, the
// keyboard, screen readers and a browser tab that lost its way to the back end.

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const {
  URL_MAIN, openPage, waitForToast, setOutputDir, tempFolder, startOwnServer, hitTest,
  fileBrowser,
} = require('./helpers');

const NO_ACCESS = 'Ta karta nie ma ważnego klucza dostępu. Otwórz adres wypisany przez ekranolog serve.';
const NOT_RUNNING = 'Ekranolog nie działa. Uruchom ekranolog serve i otwórz wypisany adres.';
const RECORD_CONTROLS = ['#timer', '#btn-record', '#btn-pause', '#btn-stop'];

const browser = fileBrowser();

const ffmpegChecked = (page) =>
  page.waitForFunction(() => document.getElementById('ffmpeg-status').textContent !== '');
const commandCount = (calls, command) => calls.filter((c) => c.command === command).length;
const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

// A recording page with its own output folder; MPEG-4 starts at once (no hardware
// candidates to try first).
async function recordingPage(viewport) {
  const folder = tempFolder('ekranolog-ui-');
  const opened = await openPage(browser, URL_MAIN(), viewport);
  await ffmpegChecked(opened.page);
  await setOutputDir(opened.page, folder);
  await opened.page.selectOption('#codec-select', 'mpeg4');
  return {
    ...opened,
    folder,
    async close() {
      await opened.page.close();
      fs.rmSync(folder, { recursive: true, force: true });
    },
  };
}

describe('toasts', () => {
  test('a real click on Stop while the start toast is shown stops the recording', async () => {
    const { page, folder, close } = await recordingPage();
    await page.click('#btn-record');
    await waitForToast(page, 'Nagrywanie rozpoczęte');
    await page.waitForSelector('.toast.toast--visible');
    const [stop] = await hitTest(page, ['#btn-stop']);
    const stopped = page.waitForRequest((r) => r.url().endsWith('/invoke/stop_recording'), { timeout: 3000 });
    await page.mouse.click((stop.left + stop.right) / 2, (stop.top + stop.bottom) / 2);
    await stopped;
    await waitForToast(page, 'Zapisano: ');
    assert.equal(fs.readdirSync(folder).length, 1);
    await close();
  });

  test('toasts leave the record controls reachable and fit the window', async (t) => {
    const longError = Array.from({ length: 60 }, (_, i) => `[mp4 @ 0x5581] wiersz dziennika ${i + 1}`).join('\n');
    const cases = [
      { name: '620x660', viewport: { width: 620, height: 660 } },
      { name: '520x560', viewport: { width: 520, height: 560 } },
      { name: '520x560, source "Okno"', viewport: { width: 520, height: 560 }, source: 'window' },
    ];
    for (const c of cases) {
      await t.test(c.name, async () => {
        const { page } = await openPage(browser, URL_MAIN(), c.viewport);
        if (c.source) await page.selectOption('#source-select', c.source);
        await page.evaluate((err) => {
          showToast('Zapisano: ekranolog_2026-12-13_21-04-05.mp4', 'success');
          showToast('ok', 'info');
          showToast(err, 'error');
        }, longError);
        await page.waitForFunction(() => document.querySelectorAll('.toast.toast--visible').length === 3);

        const controls = await hitTest(page, RECORD_CONTROLS);
        const toasts = await page.$$eval('.toast', (ts) => ts.map((x) => {
          const r = x.getBoundingClientRect();
          return { text: x.textContent, top: r.top, bottom: r.bottom, left: r.left, right: r.right, width: r.width, height: r.height };
        }));
        for (const ctl of controls) {
          assert.ok(ctl.reached, `${ctl.sel} is covered`);
          for (const toast of toasts) assert.ok(!overlaps(ctl, toast), `${ctl.sel} lies under "${toast.text.slice(0, 20)}"`);
        }
        for (const toast of toasts) {
          assert.ok(toast.top >= 0 && toast.bottom <= c.viewport.height, `"${toast.text.slice(0, 20)}" leaves the window`);
        }
        const [saved, short] = toasts.filter((x) => !x.text.includes('wiersz'))
          .sort((a, b) => b.text.length - a.text.length);
        assert.ok(saved.width > c.viewport.width / 2, `saved toast is ${saved.width}px wide`);
        assert.equal(saved.height, short.height, 'the file name fits on one line');
        await page.close();
      });
    }
  });

  test('an error toast stays until dismissed, keeps its lines, scrolls and can be selected', async () => {
    const { page } = await openPage(browser, URL_MAIN());
    await page.clock.install();
    const lines = Array.from({ length: 40 }, (_, i) => `[libx264 @ 0x5581] wiersz ${i + 1}`);
    await page.evaluate((m) => {
      showToast(m, 'error');
      showToast('Nagrywanie rozpoczęte', 'success');
    }, lines.join('\n'));
    await page.clock.runFor(60000);
    const error = page.locator('.toast--error');
    assert.equal(await page.locator('.toast--success').count(), 0, 'the success toast went as usual');
    assert.equal(await error.count(), 1, 'the error toast is still there a minute later');
    assert.equal(await error.evaluate((x) => getComputedStyle(x).borderLeftColor), 'rgb(239, 68, 68)');

    const shown = await error.evaluate((toast) => {
      const textNode = toast.querySelector('.toast-text');
      return {
        lines: textNode.innerText.split('\n'),
        top: toast.getBoundingClientRect().top,
        scrolls: textNode.scrollHeight > textNode.clientHeight,
      };
    });
    assert.deepEqual(shown.lines, lines);
    assert.ok(shown.top >= 0, 'its first line is on screen');
    assert.ok(shown.scrolls, 'a long text scrolls inside the toast');

    await page.locator('.toast--error .toast-text').dblclick({ position: { x: 40, y: 10 } });
    assert.notEqual(await page.evaluate(() => window.getSelection().toString().trim()), '');

    await page.getByRole('button', { name: 'Zamknij komunikat' }).click();
    await page.clock.runFor(1000);
    assert.equal(await error.count(), 0);
    await page.close();
  });
});

describe('start and stop under way', () => {
  test('a second start or stop is ignored while one runs, and the wait is shown', async () => {
    const { page, calls, folder, close } = await recordingPage();
    // Everything in one task, so no answer can arrive in between.
    const pressAll = (first) => page.evaluate((firstId) => {
      const btn = (id) => document.getElementById(id);
      btn(firstId).click();
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'F9', bubbles: true }));
      btn('btn-record').click();
      btn('btn-stop').click();
      const indicator = btn('ffmpeg-status').getBoundingClientRect();
      return {
        // The FFmpeg indicator keeps to the middle of the footer whatever the status says.
        centred: Math.abs(indicator.left + indicator.width / 2 - window.innerWidth / 2) < 1,
        status: btn('status').textContent,
        busy: btn('btn-record').classList.contains('busy'),
        ariaBusy: btn('btn-record').getAttribute('aria-busy'),
      };
    }, first);

    const starting = pressAll('btn-record');
    await waitForToast(page, 'Nagrywanie rozpoczęte');
    assert.deepEqual(await starting, { centred: true, status: 'Uruchamianie…', busy: true, ariaBusy: 'true' });
    assert.equal(await page.textContent('#status'), 'Nagrywanie');
    assert.equal(await page.getAttribute('#btn-record', 'aria-busy'), 'false');

    const stopping = pressAll('btn-stop');
    await waitForToast(page, 'Zapisano: ');
    assert.deepEqual(await stopping, { centred: true, status: 'Zapisywanie…', busy: true, ariaBusy: 'true' });
    assert.equal(await page.textContent('#status'), 'Gotowy');

    assert.deepEqual([commandCount(calls, 'start_recording'), commandCount(calls, 'stop_recording')], [1, 1]);
    assert.equal(await page.locator('.toast--error').count(), 0);
    assert.equal(fs.readdirSync(folder).length, 1);
    await close();
  });

  test('F9 straight after typing a folder records into it', async () => {
    const { page, calls, close } = await recordingPage();
    const typed = tempFolder('ekranolog-typed-');
    await page.click('#btn-settings');
    await page.fill('#output-dir', `${typed} `); // focus stays in the field
    await page.keyboard.press('F9');
    await waitForToast(page, 'Nagrywanie rozpoczęte');
    const config = JSON.parse(calls.find((c) => c.command === 'start_recording').args.config);
    assert.equal(config.outputDir, typed);
    await page.keyboard.press('F9');
    await waitForToast(page, 'Zapisano: ');
    assert.equal(fs.readdirSync(typed).length, 1);
    await close();
    fs.rmSync(typed, { recursive: true, force: true });
  });
});

describe('keyboard and assistive technology', () => {
  test('the switches are reached by Tab, toggled by Space and show the focus ring', async () => {
    const { page } = await openPage(browser, URL_MAIN());
    await page.waitForFunction(() => document.querySelectorAll('#monitor-select option').length === 3);
    await page.focus('#quality-select');
    const order = [];
    for (let i = 0; i < 12 && order[order.length - 1] !== 'btn-record'; i++) {
      await page.keyboard.press('Tab');
      order.push(await page.evaluate(() => document.activeElement.id || document.activeElement.dataset.fps));
    }
    assert.deepEqual(order, ['15', '30', '60', 'audio-system', 'audio-mic', 'per-screen', 'lan-push', 'btn-record']);

    await page.focus('#audio-system');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Shift+Tab'); // focus by keyboard, so the ring shows
    // The ring fades in and out with the style's transition: wait for where it settles.
    const ringSettles = (value) => page.waitForFunction((v) => getComputedStyle(
      document.querySelector('label:has(#audio-system) .switch-track')).boxShadow === v, value, { timeout: 5000 });
    await ringSettles('rgba(59, 130, 246, 0.15) 0px 0px 0px 3px');
    await page.keyboard.press('Space');
    assert.equal(await page.isChecked('#audio-system'), true);
    assert.equal(await page.isEnabled('#audio-device-select'), true);
    await page.keyboard.press('Tab');
    await ringSettles('none');
    await page.close();
  });

  test('the settings dialog is named, holds the focus and gives it back', async () => {
    const { page } = await openPage(browser, URL_MAIN());
    const dialog = page.getByRole('dialog', { name: 'Ustawienia' });
    const focusInDialog = () => page.evaluate(() => document.getElementById('modal-dialog').contains(document.activeElement));
    await page.evaluate(() => showToast('Błąd nagrywania\n'.repeat(12), 'error')); // waits to be closed
    for (const close of ['Escape', 'button']) {
      await page.focus('#btn-settings');
      await page.keyboard.press('Enter');
      await dialog.waitFor();
      assert.ok(await focusInDialog(), `${close}: focus moves into the dialog`);
      for (const field of await hitTest(page, ['#output-dir', '#btn-browse', '#filename-pattern', '#lan-port'])) {
        assert.ok(field.reached, `${close}: ${field.sel} is covered`);
      }
      for (const key of ['Tab', 'Shift+Tab']) {
        for (let i = 0; i < 8; i++) {
          await page.keyboard.press(key);
          assert.ok(await focusInDialog(), `${close}: ${key} #${i + 1} left the dialog`);
        }
      }
      if (close === 'Escape') await page.keyboard.press('Escape');
      else await page.getByRole('button', { name: 'Zamknij ustawienia' }).click();
      await dialog.waitFor({ state: 'hidden' });
      assert.equal(await page.evaluate(() => document.activeElement.id), 'btn-settings', `${close}: focus returns`);
    }
    await page.close();
  });

  test('controls are named, changes are announced, the chosen FPS is pressed', async () => {
    const { page } = await openPage(browser, URL_MAIN());
    const named = [
      ['combobox', 'Urządzenie dźwięku systemowego'],
      ['combobox', 'Urządzenie mikrofonu'],
      ['textbox', 'Adres odbiorcy Push LAN'],
      ['timer', 'Czas nagrywania'],
      ['checkbox', 'Dźwięk systemowy'],
      ['checkbox', 'Osobny plik per ekran'],
      ['button', 'Nagrywaj (F9)'],
      ['group', 'FPS'],
    ];
    for (const [role, name] of named) {
      assert.equal(await page.getByRole(role, { name, exact: true, includeHidden: true }).count(), 1, `${role} "${name}"`);
    }
    assert.equal(await page.getByRole('status').textContent(), 'Gotowy');
    assert.equal(await page.getAttribute('#toast-container', 'aria-live'), 'polite');
    await page.evaluate(() => showToast('Błąd nagrywania', 'error'));
    assert.equal(await page.getByRole('alert').textContent(), 'Błąd nagrywania');

    const pressed = () => page.$$eval('.fps-btn', (bs) => bs.map((b) => [b.textContent, b.getAttribute('aria-pressed')]));
    assert.deepEqual(await pressed(), [['15', 'false'], ['30', 'true'], ['60', 'false']]);
    await page.getByRole('button', { name: '60', exact: true }).click();
    assert.deepEqual(await pressed(), [['15', 'false'], ['30', 'false'], ['60', 'true']]);
    await page.close();
  });
});

describe('a tab without its way to the back end', () => {
  test('says in Polish what happened instead of blaming FFmpeg', async (t) => {
    const cases = [
      {
        name: 'opened without the token',
        async open() {
          return openPage(browser, `${new URL(URL_MAIN()).origin}/`);
        },
        text: NO_ACCESS,
      },
      {
        name: 'the program went away',
        async open() {
          const server = await startOwnServer();
          const opened = await openPage(browser, server.url);
          await ffmpegChecked(opened.page);
          assert.match(await opened.page.textContent('#ffmpeg-status'), /^FFmpeg [0-9.]+$/);
          await server.stop();
          return opened;
        },
        text: NOT_RUNNING,
      },
    ];
    for (const c of cases) {
      await t.test(c.name, async () => {
        const { page } = await c.open();
        await ffmpegChecked(page);
        assert.notEqual(await page.textContent('#ffmpeg-status'), 'FFmpeg nie znaleziony');
        await page.click('#btn-record');
        await page.getByRole('alert').filter({ hasText: c.text }).first().waitFor();
        const texts = await page.$$eval('.toast', (ts) => ts.map((x) => x.textContent));
        assert.ok(texts.every((x) => !x.includes('Sprawdź instalację') && !x.includes('Failed to fetch')), texts.join(' | '));
        assert.equal(await page.textContent('#status'), 'Gotowy');
        await page.close();
      });
    }
  });
});
