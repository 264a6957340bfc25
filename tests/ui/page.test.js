'use strict';

// The page in headless Chromium against the real `ekranolog serve` on the test
// desktop (two monitors, a PulseAudio server with a null sink, real FFmpeg).

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const {
  URL_MAIN, URL_NO_FFMPEG, URL_NO_AUDIO, openPage, backend, optionsOf, toastsTopDown,
  waitForToast, setOutputDir, tempFolder, hitTest, fileBrowser, clickSwitch, text, waitForTimer,
} = require('./helpers');

const CONFIG_KEYS = [
  'source', 'monitor', 'format', 'codec', 'resolution', 'quality', 'fps', 'audioSystem',
  'audioMic', 'audioDevice', 'micDevice', 'outputDir', 'lanPush', 'lanTarget', 'perScreen',
  'windowTitle', 'regionX', 'regionY', 'regionW', 'regionH', 'monitorX', 'monitorY', 'monitorW',
  'monitorH', 'lanPort', 'filenamePattern',
];
const LOCKED_WHILE_RECORDING = [
  'monitor-select', 'source-select', 'format-select', 'quality-select', 'codec-select',
  'resolution-select', 'audio-system', 'audio-mic', 'audio-device-select', 'mic-device-select',
  'per-screen',
];
const FREE_WHILE_RECORDING = ['btn-record', 'btn-pause', 'btn-stop', 'window-select', 'lan-push', 'btn-settings'];

const browser = fileBrowser();

const disabledOf = (page, ids) =>
  page.evaluate((list) => list.map((id) => [id, document.getElementById(id).disabled]), ids);
// Both device lists are filled by one answer; until then they hold "Brak urządzeń".
const waitForAudioLists = (page) =>
  page.waitForFunction(() => document.getElementById('mic-device-select').options[0].textContent !== 'Brak urządzeń');
const formatClock = (s) =>
  [Math.floor(s / 3600), Math.floor((s % 3600) / 60), s % 60].map((n) => String(n).padStart(2, '0')).join(':');

describe('page start', () => {
  test('fills monitors, FFmpeg version, preview and audio lists from the back end', async () => {
    const { page, errors } = await openPage(browser, URL_MAIN());
    assert.ok(!page.url().includes('token'), `token left in the address bar: ${page.url()}`);

    const monitors = await backend(URL_MAIN(), 'list_monitors');
    assert.equal(monitors.length, 2, 'the test desktop has two monitors');
    await page.waitForFunction(() => document.querySelectorAll('#monitor-select option').length === 3);
    assert.deepEqual(await optionsOf(page, '#monitor-select'), [
      ['all', 'Wszystkie ekrany (2)'],
      ...monitors.map((m) => [
        String(m.id), `${m.label} — ${m.width}×${m.height}${m.primary ? ' (Główny)' : ''}`,
      ]),
    ]);
    assert.equal(monitors.filter((m) => m.primary).length, 1);
    assert.equal(await page.inputValue('#monitor-select'), 'all');

    const version = /version\s+([0-9.]+)/.exec(execFileSync('ffmpeg', ['-version']).toString())[1];
    await page.waitForFunction(() => document.getElementById('ffmpeg-status').textContent !== '');
    assert.equal(await text(page, '#ffmpeg-status'), `FFmpeg ${version}`);
    assert.match(await page.getAttribute('#ffmpeg-status', 'class'), /\bffmpeg-ok\b/);

    const img = page.locator('#preview-area img.preview-img');
    await img.waitFor();
    assert.match(await img.getAttribute('src'), /^data:image\/bmp;base64,./);
    assert.equal(await img.getAttribute('alt'), 'Podgląd');
    assert.equal(await page.locator('#preview-area').textContent(), '', 'placeholder is gone');

    const devices = await backend(URL_MAIN(), 'list_audio_devices');
    assert.ok(devices.system.length > 0, 'the null sink is a playback device');
    await waitForAudioLists(page);
    assert.deepEqual(await optionsOf(page, '#audio-device-select'), devices.system.map((d) => [d.id, d.name]));
    assert.deepEqual(await optionsOf(page, '#mic-device-select'),
      devices.microphones.length ? devices.microphones.map((n) => [n, n]) : [['', 'Brak mikrofonów']]);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('monitor choice drives the per-screen switch; "Okno" lists the windows', async () => {
    const { page } = await openPage(browser, URL_MAIN());
    await page.waitForFunction(() => document.querySelectorAll('#monitor-select option').length === 3);
    assert.equal(await page.isEnabled('#per-screen'), true);
    await clickSwitch(page, 'per-screen');
    assert.equal(await page.isChecked('#per-screen'), true);

    await page.selectOption('#monitor-select', '1');
    assert.deepEqual([await page.isEnabled('#per-screen'), await page.isChecked('#per-screen')], [false, false]);
    await page.selectOption('#monitor-select', 'all');
    assert.deepEqual([await page.isEnabled('#per-screen'), await page.isChecked('#per-screen')], [true, false]);

    assert.equal(await page.isVisible('#window-select-row'), false);
    const listed = page.waitForResponse((r) => r.url().endsWith('/invoke/list_windows'));
    await page.selectOption('#source-select', 'window');
    const windows = await (await listed).json();
    await page.waitForFunction(() => document.getElementById('window-select').options[0].textContent !== 'Wybierz okno…');
    assert.equal(await page.isVisible('#window-select-row'), true);
    assert.deepEqual(await optionsOf(page, '#window-select'),
      windows.length ? windows.map((w) => [w.title, w.title]) : [['', 'Brak okien']]);
    await page.selectOption('#source-select', 'region');
    assert.equal(await page.isVisible('#window-select-row'), false);
    await page.close();
  });

  test('a reload keeps working with the token kept for the tab', async () => {
    const { page } = await openPage(browser, URL_MAIN());
    await page.waitForFunction(() => document.getElementById('ffmpeg-status').textContent !== '');
    await page.reload();
    await page.waitForFunction(() => document.getElementById('ffmpeg-status').textContent !== '');
    assert.match(await text(page, '#ffmpeg-status'), /^FFmpeg [0-9.]+$/);
    await page.close();
  });

  test('without a bridge every command answers {} and the page falls back', async () => {
    const file = path.resolve(__dirname, '../../src/ui/index.html');
    const { page, errors } = await openPage(browser, `file://${file}`);
    await page.waitForFunction(() => document.getElementById('ffmpeg-status').textContent !== '');
    assert.equal(await text(page, '#ffmpeg-status'), 'FFmpeg nie znaleziony');
    assert.deepEqual(await optionsOf(page, '#monitor-select'), [['all', 'Wszystkie ekrany']]);
    assert.deepEqual(await optionsOf(page, '#audio-device-select'), [['', 'Brak urządzeń wyjściowych']]);
    assert.deepEqual(await optionsOf(page, '#mic-device-select'), [['', 'Brak mikrofonów']]);
    assert.equal(await page.isVisible('.preview-placeholder'), true);
    await page.click('#btn-record');
    await waitForToast(page, 'FFmpeg nie jest dostępny. Sprawdź instalację aplikacji.');
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('recording', () => {
  test('record button: folder, state, timer, stop and the saved file', async () => {
    const folder = tempFolder('ekranolog-rec-');
    const { page, calls } = await openPage(browser, URL_MAIN());
    await page.waitForFunction(() => document.getElementById('ffmpeg-status').textContent !== '');
    await setOutputDir(page, `  ${folder}  `);
    assert.equal(await page.inputValue('#output-dir'), `  ${folder}  `, 'the field keeps the blanks');

    await page.click('#btn-record');
    assert.match((await waitForToast(page, 'Nagrywanie rozpoczęte'))[0], /toast--success/);
    const start = calls.find((c) => c.command === 'start_recording');
    assert.equal(typeof start.args.config, 'string');
    const config = JSON.parse(start.args.config);
    assert.deepEqual(Object.keys(config), CONFIG_KEYS);
    assert.equal(config.outputDir, folder);

    assert.equal(await text(page, '#status'), 'Nagrywanie');
    for (const id of ['btn-record', 'timer', 'status']) {
      assert.match(await page.getAttribute(`#${id}`, 'class'), /\brecording\b/, id);
    }
    assert.deepEqual(await disabledOf(page, LOCKED_WHILE_RECORDING), LOCKED_WHILE_RECORDING.map((id) => [id, true]));
    assert.deepEqual(await disabledOf(page, FREE_WHILE_RECORDING), FREE_WHILE_RECORDING.map((id) => [id, false]));
    await waitForTimer(page, '00:00:02');

    const stopped = page.waitForResponse((r) => r.url().endsWith('/invoke/stop_recording'));
    await page.click('#btn-stop');
    const answer = await stopped;
    assert.equal(answer.status(), 200, `stop_recording failed: ${await answer.text()}`);
    const result = await answer.json();
    assert.equal(result.status, 'stopped');
    const name = result.path.split(/[\\/]/).pop();
    assert.match(name, /^ekranolog_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.mp4$/);
    await waitForToast(page, `Zapisano: ${name}`);
    assert.ok(fs.statSync(path.join(folder, name)).size > 0, 'the recording is in the chosen folder');

    assert.equal(await text(page, '#status'), 'Gotowy');
    assert.notEqual(await text(page, '#timer'), '00:00:00', 'the timer keeps the last value');
    assert.deepEqual(await disabledOf(page, ['monitor-select', 'audio-system', 'btn-stop', 'btn-pause']),
      [['monitor-select', false], ['audio-system', false], ['btn-stop', true], ['btn-pause', true]]);
    await page.close();
    fs.rmSync(folder, { recursive: true, force: true });
  });

  // MPEG-4 has no hardware candidates, so two encoders starting side by side
  // cannot make the start depend on how fast a missing GPU driver is reported.
  test('a folder typed before the default folder\'s answer arrives is the one recorded to', async () => {
    const folder = tempFolder('ekranolog-early-');
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 620, height: 660 });
    // The default folder's answer is held back until the folder has been typed.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/invoke/get_default_output_dir', async (route) => {
      await held;
      await route.continue();
    });
    await page.goto(URL_MAIN());
    await page.waitForFunction(() => document.getElementById('ffmpeg-status').textContent !== '');
    await setOutputDir(page, folder);
    const answered = page.waitForResponse((r) => r.url().endsWith('/invoke/get_default_output_dir'));
    release();
    await answered;
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 100)));
    assert.equal(await page.inputValue('#output-dir'), folder);

    await page.click('#btn-record');
    await waitForToast(page, 'Nagrywanie rozpoczęte');
    const stopped = page.waitForResponse((r) => r.url().endsWith('/invoke/stop_recording'));
    await page.click('#btn-stop');
    const result = await (await stopped).json();
    assert.equal(path.dirname(result.path), folder);
    await page.close();
    fs.rmSync(folder, { recursive: true, force: true });
  });

  test('F9 with one file per screen and MPEG-4 in MKV saves two files', async () => {
    const folder = tempFolder('ekranolog-per-screen-');
    const { page } = await openPage(browser, URL_MAIN());
    await page.waitForFunction(() => document.getElementById('ffmpeg-status').textContent !== '');
    await page.waitForFunction(() => document.querySelectorAll('#monitor-select option').length === 3);
    await setOutputDir(page, folder);
    await clickSwitch(page, 'per-screen');
    await page.selectOption('#codec-select', 'mpeg4');
    await page.selectOption('#format-select', 'mkv');

    await page.keyboard.press('F9');
    await waitForToast(page, 'Nagrywanie rozpoczęte');
    await waitForTimer(page, '00:00:02');
    await page.keyboard.press('F9');
    await waitForToast(page, 'Zapisano 2 plików');
    const files = fs.readdirSync(folder).sort();
    assert.equal(files.length, 2);
    assert.match(files[0], /^ekranolog_.*_mon1\.mkv$/);
    assert.match(files[1], /^ekranolog_.*_mon2\.mkv$/);
    await page.close();
    fs.rmSync(folder, { recursive: true, force: true });
  });

  test('pause by click and F10: the timer stands still, one request at a time, stop while paused', async () => {
    const folder = tempFolder('ekranolog-pause-');
    const { page, calls } = await openPage(browser, URL_MAIN());
    await page.waitForFunction(() => document.getElementById('ffmpeg-status').textContent !== '');
    await setOutputDir(page, folder);
    await page.selectOption('#codec-select', 'mpeg4');
    await page.click('#btn-record');
    await waitForToast(page, 'Nagrywanie rozpoczęte');
    await waitForTimer(page, '00:00:02');
    const count = (command) => calls.filter((c) => c.command === command).length;
    const look = () => page.evaluate(() => {
      const pause = document.getElementById('btn-pause');
      const shown = (sel) => getComputedStyle(pause.querySelector(sel)).display !== 'none';
      return {
        status: document.getElementById('status').textContent,
        title: pause.title,
        resumeIcon: shown('.icon-resume'),
        pauseIcon: shown('.icon-pause'),
      };
    });

    // While the pause is on its way, nothing else is sent: not a second pause, not a stop.
    const answered = page.waitForResponse((r) => r.url().endsWith('/invoke/toggle_pause'));
    // In one task of the page, so all of it happens before the answer can arrive.
    const during = await page.evaluate(() => {
      document.getElementById('btn-pause').click();
      for (const key of ['F10', 'F9']) document.dispatchEvent(new KeyboardEvent('keydown', { key }));
      document.getElementById('btn-stop').click();
      return ['btn-pause', 'btn-stop'].map((id) => document.getElementById(id).disabled);
    });
    assert.deepEqual(during, [true, true]);
    assert.equal((await answered).status(), 200);
    await page.waitForFunction(() => document.getElementById('status').textContent === 'Wstrzymano');
    assert.equal(count('toggle_pause'), 1);
    assert.equal(count('stop_recording'), 0);
    assert.deepEqual(await look(), { status: 'Wstrzymano', title: 'Wznów (F10)', resumeIcon: true, pauseIcon: false });
    const still = await text(page, '#timer');
    await page.waitForTimeout(2500);
    assert.equal(await text(page, '#timer'), still, 'the timer stands still while paused');
    assert.deepEqual(await disabledOf(page, ['btn-pause', 'btn-stop']), [['btn-pause', false], ['btn-stop', false]]);

    await page.keyboard.press('F10');
    await page.waitForFunction(() => document.getElementById('status').textContent === 'Nagrywanie');
    assert.deepEqual(await look(), { status: 'Nagrywanie', title: 'Pauza (F10)', resumeIcon: false, pauseIcon: true });
    const [h, m, sec] = still.split(':').map(Number);
    await waitForTimer(page, formatClock(h * 3600 + m * 60 + sec + 2));

    await page.keyboard.press('F10');
    await page.waitForFunction(() => document.getElementById('status').textContent === 'Wstrzymano');
    const stopped = page.waitForResponse((r) => r.url().endsWith('/invoke/stop_recording'));
    await page.click('#btn-stop');
    const result = await (await stopped).json();
    await waitForToast(page, `Zapisano: ${result.path.split(/[\\/]/).pop()}`);
    assert.deepEqual(fs.readdirSync(folder), [path.basename(result.path)], 'one file, no parts left');
    assert.equal(await text(page, '#status'), 'Gotowy');
    assert.deepEqual(await look(), { status: 'Gotowy', title: 'Pauza (F10)', resumeIcon: false, pauseIcon: true });
    assert.deepEqual(await disabledOf(page, ['btn-pause']), [['btn-pause', true]]);
    await page.close();
    fs.rmSync(folder, { recursive: true, force: true });
  });

  test('a refused start shows the back end\'s text as an error toast and records nothing', async () => {
    const folder = tempFolder('ekranolog-refused-');
    const { page, calls } = await openPage(browser, URL_NO_AUDIO());
    await page.waitForFunction(() => document.getElementById('ffmpeg-status').textContent !== '');
    await waitForAudioLists(page);
    await setOutputDir(page, folder);
    assert.deepEqual(await optionsOf(page, '#audio-device-select'), [['', 'Brak urządzeń wyjściowych']]);
    assert.deepEqual(await optionsOf(page, '#mic-device-select'), [['', 'Brak mikrofonów']]);
    await clickSwitch(page, 'audio-system');
    await clickSwitch(page, 'audio-mic');
    assert.equal(await page.isEnabled('#audio-device-select'), true, 'the switch enables its list');
    await page.click('#btn-record');
    assert.match((await waitForToast(page, 'Wybierz mikrofon do nagrywania.'))[0], /toast--error/);
    const config = JSON.parse(calls.find((x) => x.command === 'start_recording').args.config);
    assert.deepEqual([config.audioSystem, config.audioDevice, config.audioMic, config.micDevice], [true, '', true, '']);
    assert.equal(await text(page, '#status'), 'Gotowy');
    assert.deepEqual(fs.readdirSync(folder), [], 'nothing was recorded');
    await page.close();
    fs.rmSync(folder, { recursive: true, force: true });
  });

  test('FFmpeg missing: red indicator and nothing is sent', async () => {
    const { page, calls } = await openPage(browser, URL_NO_FFMPEG());
    await page.waitForFunction(() => document.getElementById('ffmpeg-status').textContent !== '');
    assert.equal(await text(page, '#ffmpeg-status'), 'FFmpeg nie znaleziony');
    assert.match(await page.getAttribute('#ffmpeg-status', 'class'), /\bffmpeg-missing\b/);
    assert.equal(await page.$eval('#ffmpeg-status', (e) => getComputedStyle(e).color), 'rgb(239, 68, 68)');
    await page.click('#btn-record');
    assert.match((await waitForToast(page, 'FFmpeg nie jest dostępny. Sprawdź instalację aplikacji.'))[0], /toast--error/);
    assert.equal(await text(page, '#status'), 'Gotowy');
    assert.ok(!calls.some((c) => c.command === 'start_recording'));
    await page.close();
  });
});

describe('settings dialog and toasts', () => {
  test('the dialog opens and closes by Escape, backdrop and ×', async () => {
    const { page } = await openPage(browser, URL_MAIN());
    const closers = {
      Escape: () => page.keyboard.press('Escape'),
      backdrop: () => page.mouse.click(8, 8),
      '×': () => page.click('#btn-close-settings'),
    };
    for (const [name, close] of Object.entries(closers)) {
      await page.click('#btn-settings');
      assert.equal(await page.isVisible('#settings-modal .modal-dialog'), true, name);
      await page.click('#settings-modal .modal-dialog'); // a click inside keeps it open
      assert.equal(await page.isVisible('#settings-modal'), true, name);
      await close();
      assert.equal(await page.isVisible('#settings-modal'), false, name);
    }
    await page.close();
  });

  test('three toasts stack newest on top and leave oldest first', async () => {
    const { page } = await openPage(browser, URL_MAIN());
    await page.evaluate(() => {
      window.removedToasts = [];
      new MutationObserver((records) => {
        for (const r of records) for (const n of r.removedNodes) window.removedToasts.push(n.textContent);
      }).observe(document.getElementById('toast-container'), { childList: true });
    });
    // Error toasts wait to be closed; the other kinds each go after their 4 s.
    const shown = [['pierwszy', 'success', 'rgb(34, 197, 94)'], ['drugi', 'info', 'rgb(59, 130, 246)'],
      ['trzeci', 'warning', 'rgb(245, 158, 11)']];
    for (const [message, type] of shown) {
      await page.evaluate(([m, ty]) => showToast(m, ty), [message, type]);
      await page.waitForTimeout(150); // distinct appearance times, so removal order is defined
    }
    await page.waitForFunction(() => document.querySelectorAll('.toast.toast--visible').length === 3);
    const stack = await toastsTopDown(page);
    assert.deepEqual(stack.map((s) => s.text), ['trzeci', 'drugi', 'pierwszy']);
    const borders = await page.$$eval('.toast', (ts) => ts.map((t) => getComputedStyle(t).borderLeftColor));
    assert.deepEqual(borders, shown.map((s) => s[2]));
    await page.waitForFunction(() => window.removedToasts.length === 3, null, { timeout: 10000 });
    assert.deepEqual(await page.evaluate(() => window.removedToasts), ['pierwszy', 'drugi', 'trzeci']);
    await page.close();
  });
});

describe('layout', () => {
  test('the record controls stay in view; the settings above them scroll', async (t) => {
    const cases = [
      { viewport: { width: 520, height: 560 }, source: 'screen', scrolls: true },
      { viewport: { width: 520, height: 560 }, source: 'window', scrolls: true },
      { viewport: { width: 620, height: 660 }, source: 'window', scrolls: true },
      { viewport: { width: 620, height: 660 }, source: 'screen', scrolls: false },
    ];
    for (const c of cases) {
      await t.test(`${c.viewport.width}x${c.viewport.height}, source ${c.source}`, async () => {
        const { page } = await openPage(browser, URL_MAIN(), c.viewport);
        await page.selectOption('#source-select', c.source);
        const geometry = async () => ({
          ...(await page.evaluate(() => {
            const main = document.querySelector('main');
            const box = (sel) => document.querySelector(sel).getBoundingClientRect();
            return {
              header: box('header').top,
              headerBottom: box('header').bottom,
              footer: box('footer').bottom,
              footerTop: box('footer').top,
              overflowY: main.scrollHeight > main.clientHeight,
              overflowX: main.scrollWidth > main.clientWidth,
              pageScroll: document.scrollingElement.scrollTop,
            };
          })),
          controls: await hitTest(page, ['#timer', '#btn-record', '#btn-pause', '#btn-stop']),
        });
        for (const where of ['top', 'bottom']) {
          if (where === 'bottom') await page.$eval('main', (m) => { m.scrollTop = m.scrollHeight; });
          const g = await geometry();
          assert.deepEqual([g.header, g.footer, g.overflowX, g.pageScroll], [0, c.viewport.height, false, 0], where);
          assert.equal(g.overflowY, c.scrolls, `${where}: the settings scroll`);
          for (const ctl of g.controls) {
            assert.ok(ctl.reached && ctl.top >= g.headerBottom && ctl.bottom <= g.footerTop,
              `${where}: ${ctl.sel} out of sight or covered (${ctl.top}..${ctl.bottom})`);
          }
        }
        await page.close();
      });
    }
  });
});
