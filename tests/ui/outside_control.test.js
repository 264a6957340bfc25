'use strict';

// A recording started, paused and stopped by another client of the same back end (as the
// tray and the command line do): the page follows each change at once.

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
  URL_MAIN, openPage, backend, waitForToast, setOutputDir, tempFolder, fileBrowser, text,
} = require('./helpers');

const browser = fileBrowser();

const waitForStatus = (page, value) =>
  page.waitForFunction((v) => document.getElementById('status').textContent === v, value);

// The page sends its choices as they change; the back end has them once get_settings says so.
async function waitForKept(want) {
  for (let i = 0; i < 100; i += 1) {
    const { settings } = await backend(URL_MAIN(), 'get_settings');
    if (Object.entries(want).every(([k, v]) => settings[k] === v)) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.fail(`the kept settings never became ${JSON.stringify(want)}`);
}

async function failureOf(command) {
  try {
    await backend(URL_MAIN(), command);
  } catch (err) {
    return err.message;
  }
  return assert.fail(`${command} did not fail`);
}

describe('recording controlled from outside the page', () => {
  test('toggle_recording records the page\'s choices; start, pause, resume and stop show at once', async () => {
    const folder = tempFolder('ekranolog-outside-');
    const { page, calls } = await openPage(browser, URL_MAIN());
    await page.waitForFunction(() => document.getElementById('ffmpeg-status').textContent !== '');
    await setOutputDir(page, folder);
    await page.selectOption('#codec-select', 'mpeg4');
    await page.selectOption('#format-select', 'mkv');
    await page.click('.fps-btn[data-fps="15"]');
    await waitForKept({ outputDir: folder, codec: 'mpeg4', format: 'mkv', fps: 15 });

    const started = await backend(URL_MAIN(), 'toggle_recording');
    assert.equal(started.status, 'started');
    assert.equal(path.dirname(started.path), folder);
    assert.match(started.path, /\.mkv$/);
    await waitForToast(page, 'Nagrywanie rozpoczęte');
    assert.equal(await text(page, '#status'), 'Nagrywanie');
    assert.match(await page.getAttribute('#btn-record', 'class'), /\brecording\b/);
    assert.deepEqual(
      await page.evaluate(() => ['btn-stop', 'btn-pause', 'codec-select'].map((id) => document.getElementById(id).disabled)),
      [false, false, true]);
    await page.waitForFunction(() => document.getElementById('timer').textContent === '00:00:02');
    assert.equal(calls.filter((c) => c.command === 'start_recording').length, 0, 'the page sent no start');

    const paused = await backend(URL_MAIN(), 'toggle_pause');
    assert.equal(paused.paused, true);
    await waitForStatus(page, 'Wstrzymano');
    const still = await text(page, '#timer');
    assert.equal(await page.getAttribute('#btn-pause', 'title'), 'Wznów (F10)');
    await page.waitForTimeout(1500);
    assert.equal(await text(page, '#timer'), still, 'the timer stands still while paused');

    await backend(URL_MAIN(), 'toggle_pause');
    await waitForStatus(page, 'Nagrywanie');
    await page.waitForFunction((s) => document.getElementById('timer').textContent !== s, still);

    // A page opened meanwhile shows the recording too.
    const second = await openPage(browser, URL_MAIN(), undefined, { keepSettings: true });
    await waitForStatus(second.page, 'Nagrywanie');
    await second.page.close();

    const stopped = await backend(URL_MAIN(), 'toggle_recording');
    assert.equal(stopped.status, 'stopped');
    const name = path.basename(stopped.path);
    await waitForToast(page, `Zapisano: ${name}`);
    assert.equal(await text(page, '#status'), 'Gotowy');
    assert.equal(await page.evaluate(() => document.getElementById('btn-stop').disabled), true);
    assert.deepEqual(fs.readdirSync(folder), [name]);
    assert.ok(fs.statSync(stopped.path).size > 0);

    // The page's own buttons work as before after an outside stop.
    await page.click('#btn-record');
    await waitForToast(page, 'Nagrywanie rozpoczęte');
    const own = page.waitForResponse((r) => r.url().endsWith('/invoke/stop_recording'));
    await page.click('#btn-stop');
    assert.equal((await own).status(), 200);
    await waitForStatus(page, 'Gotowy');
    await page.close();
    fs.rmSync(folder, { recursive: true, force: true });
  });

  test('a stop from outside while the page\'s own pause is answered still shows at the end', async () => {
    const folder = tempFolder('ekranolog-outside-race-');
    const { page } = await openPage(browser, URL_MAIN());
    await page.waitForFunction(() => document.getElementById('ffmpeg-status').textContent !== '');
    await setOutputDir(page, folder);
    await page.selectOption('#codec-select', 'mpeg4');
    await page.click('#btn-record');
    await waitForToast(page, 'Nagrywanie rozpoczęte');
    // The pause is done by the back end, but its answer is held until the stop from outside
    // has been pushed to the page.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    let paused;
    const pauseDone = new Promise((resolve) => { paused = resolve; });
    await page.route('**/invoke/toggle_pause', async (route) => {
      const response = await route.fetch();
      paused();
      await held;
      await route.fulfill({ response });
    });
    await page.click('#btn-pause');
    await pauseDone;
    const stopped = await backend(URL_MAIN(), 'toggle_recording');
    assert.equal(stopped.status, 'stopped');
    await page.waitForTimeout(500); // the pushed end reaches the page while it waits
    assert.equal(await text(page, '#status'), 'Wstrzymywanie…');
    release();
    await waitForToast(page, `Zapisano: ${path.basename(stopped.path)}`);
    assert.equal(await text(page, '#status'), 'Gotowy');
    assert.equal(await page.evaluate(() => document.getElementById('btn-pause').disabled), true);
    await page.close();
    fs.rmSync(folder, { recursive: true, force: true });
  });

  test('kept settings that do not say what to record start nothing', async () => {
    const { page } = await openPage(browser, URL_MAIN());
    await page.waitForFunction(() => document.getElementById('ffmpeg-status').textContent !== '');
    await page.selectOption('#source-select', 'window');
    await waitForKept({ source: 'window' });
    assert.match(await failureOf('toggle_recording'), /Nagrywanie okna można rozpocząć tylko z okna Ekranologu/);
    await page.selectOption('#source-select', 'region');
    await waitForKept({ source: 'region' });
    assert.match(await failureOf('toggle_recording'), /Nie zaznaczono obszaru do nagrania/);
    const { state } = await backend(URL_MAIN(), 'recording_state');
    assert.equal(state, 'idle');
    assert.equal(await text(page, '#status'), 'Gotowy');
    await page.close();
  });
});
