'use strict';

// The kept settings through the page: loaded at its start, each change sent, the file
// read again by a restarted `ekranolog serve`, and the file-name preview.

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
  URL_MAIN, openPage, waitForToast, setOutputDir, tempFolder, startOwnServer, fileBrowser,
  clickSwitch,
} = require('./helpers');

const browser = fileBrowser();

// Every control a kept setting comes back to.
const controls = (page) => page.evaluate(() => {
  const v = (id) => document.getElementById(id).value;
  const on = (id) => document.getElementById(id).checked;
  return {
    source: v('source-select'), monitor: v('monitor-select'), codec: v('codec-select'),
    format: v('format-select'), resolution: v('resolution-select'), quality: v('quality-select'),
    fps: document.querySelector('.fps-btn.active').dataset.fps,
    audioSystem: on('audio-system'), audioDevice: v('audio-device-select'),
    audioMic: on('audio-mic'), micDevice: v('mic-device-select'), perScreen: on('per-screen'),
    outputDir: v('output-dir'), filenamePattern: v('filename-pattern'), lanPush: on('lan-push'),
    lanTarget: v('lan-target'), lanPort: v('lan-port'),
  };
});

// The page applies the kept settings once its lists are filled; until then it sends nothing.
async function settingsApplied(page, answered) {
  await page.waitForFunction(() => document.querySelectorAll('#monitor-select option').length === 3);
  await page.waitForFunction(() => document.getElementById('mic-device-select').options[0].textContent !== 'Brak urządzeń');
  // Behind the page's first previews; a limit against hangs only.
  for (let i = 0; i < 1200 && !answered.includes('get_settings'); i += 1) {
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.ok(answered.includes('get_settings'), 'the settings never came');
  await page.waitForTimeout(300);
}

function readKept(configHome) {
  try {
    return JSON.parse(fs.readFileSync(path.join(configHome, 'ekranolog', 'settings.json'), 'utf8'));
  } catch {
    return null;
  }
}

// Commands run one at a time, so a change waits behind the page's previews, each of which
// can take seconds on a busy machine: a generous limit, against hangs only.
async function waitForFile(configHome, check) {
  for (let i = 0; i < 1200; i += 1) {
    const kept = readKept(configHome);
    if (kept && check(kept)) return kept;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`the settings file never matched: ${JSON.stringify(readKept(configHome))}`);
}

describe('kept settings', () => {
  test('every kept choice comes back after the program restarts', async (t) => {
    const configHome = tempFolder('ekranolog-config-');
    const folder = tempFolder('ekranolog-kept-');
    const rounds = [
      {
        name: 'one monitor, every other choice changed',
        async change(page) {
          await page.selectOption('#source-select', 'region');
          await page.selectOption('#monitor-select', '1');
          await page.selectOption('#codec-select', 'vp9');
          await page.selectOption('#format-select', 'webm');
          await page.selectOption('#resolution-select', '720p');
          await page.selectOption('#quality-select', 'low');
          await page.click('.fps-btn[data-fps="15"]');
          await clickSwitch(page, 'audio-system');
          const sys = await page.$$eval('#audio-device-select option', (os) => os.map((o) => o.value));
          await page.selectOption('#audio-device-select', sys[sys.length - 1]);
          await clickSwitch(page, 'audio-mic');
          const mics = await page.$$eval('#mic-device-select option', (os) => os.map((o) => o.value));
          await page.selectOption('#mic-device-select', mics[mics.length - 1]);
          await clickSwitch(page, 'lan-push');
          await page.fill('#lan-target', '10.1.2.3');
          await page.keyboard.press('Tab');
          await setOutputDir(page, folder);
          await page.click('#btn-settings');
          await page.fill('#filename-pattern', '{codec}/{fps}_{monitor}');
          await page.fill('#lan-port', '9911');
          await page.keyboard.press('Tab');
          await page.keyboard.press('Escape');
          return {
            source: 'region', monitor: '1', codec: 'vp9', format: 'webm', resolution: '720p',
            quality: 'low', fps: '15', audioSystem: true, audioDevice: sys[sys.length - 1],
            audioMic: true, micDevice: mics[mics.length - 1], perScreen: false, outputDir: folder,
            filenamePattern: '{codec}/{fps}_{monitor}', lanPush: true, lanTarget: '10.1.2.3',
            lanPort: '9911',
          };
        },
        written: (k) => k.lanPort === 9911 && k.filenamePattern === '{codec}/{fps}_{monitor}',
      },
      {
        name: 'every monitor to its own file',
        async change(page, before) {
          await page.selectOption('#monitor-select', 'all');
          await clickSwitch(page, 'per-screen');
          await page.click('.fps-btn[data-fps="60"]');
          return { ...before, monitor: 'all', perScreen: true, fps: '60' };
        },
        written: (k) => k.perScreen === true && k.fps === 60 && k.monitor === 'all',
      },
    ];
    let want = null;
    for (const round of rounds) {
      await t.test(round.name, async () => {
        const server = await startOwnServer({}, { configHome });
        const { page, answered, errors } = await openPage(browser, server.url, undefined, { keepSettings: true });
        await settingsApplied(page, answered);
        if (want) assert.deepEqual(await controls(page), want, 'kept from the previous run');
        want = await round.change(page, want);
        assert.deepEqual(await controls(page), want);
        const kept = await waitForFile(configHome, round.written);
        assert.equal(kept.version, 1);
        await page.close();
        await server.stop();
        assert.deepEqual(errors, []);
      });
    }
    // And once more after the last change.
    const server = await startOwnServer({}, { configHome });
    const { page, calls, answered } = await openPage(browser, server.url, undefined, { keepSettings: true });
    await settingsApplied(page, answered);
    assert.deepEqual(await controls(page), want);
    assert.equal(calls.filter((c) => c.command === 'save_settings').length, 0, 'loading sends nothing');
    await page.close();
    await server.stop();
  });

  test('a damaged file: the backup is used and the page says so once', async () => {
    const configHome = tempFolder('ekranolog-config-');
    fs.mkdirSync(path.join(configHome, 'ekranolog'));
    fs.writeFileSync(path.join(configHome, 'ekranolog', 'settings.json'), '{"codec": "vp9", ');
    fs.writeFileSync(path.join(configHome, 'ekranolog', 'settings.json.bak'),
      JSON.stringify({
        version: 1, codec: 'mpeg4', micDevice: 'Mikrofon, którego nie ma', source: 'region',
        region: { x: 10, y: 20, width: 300, height: 200 },
      }));
    const server = await startOwnServer({}, { configHome });
    const { page, answered } = await openPage(browser, server.url, undefined, { keepSettings: true });
    await settingsApplied(page, answered);
    await waitForToast(page, 'Wczytano kopię zapasową');
    await waitForToast(page, 'Mikrofon, którego nie ma');
    const texts = await page.$$eval('.toast', (ts) => ts.map((t) => t.textContent));
    assert.equal(texts.filter((t) => t.includes('uszkodzony')).length, 1, texts.join(' | '));
    assert.equal(await page.inputValue('#codec-select'), 'mpeg4');
    // The kept region is the one a start records.
    assert.equal(await page.inputValue('#source-select'), 'region');
    assert.equal(await page.textContent('#region-text'), '300 × 200 od (10, 20)');
    await page.close();
    await server.stop();
  });

  test('settings that cannot be written: the page says so and keeps working', async () => {
    const configHome = tempFolder('ekranolog-config-');
    fs.writeFileSync(path.join(configHome, 'ekranolog'), 'a file where the folder belongs');
    const server = await startOwnServer({}, { configHome });
    const { page, answered, errors } = await openPage(browser, server.url, undefined, { keepSettings: true });
    await settingsApplied(page, answered);
    await page.selectOption('#codec-select', 'vp9');
    const classes = await waitForToast(page, 'Nie można zapisać ustawień');
    assert.match(classes[0], /toast--error/);
    assert.equal(await page.inputValue('#codec-select'), 'vp9');
    assert.deepEqual(errors, []);
    await page.close();
    await server.stop();
  });
});

describe('file-name pattern', () => {
  test('the preview under the field is the name the recording gets', async () => {
    const folder = tempFolder('ekranolog-named-');
    const { page } = await openPage(browser, URL_MAIN());
    await page.waitForFunction(() => document.getElementById('ffmpeg-status').textContent.startsWith('FFmpeg '));
    await setOutputDir(page, folder);
    await page.click('#btn-settings');
    const preview = (want) => page.waitForFunction(
      (w) => document.getElementById('filename-preview').textContent === `Następne nagranie: ${w}`, want);
    const cases = [
      ['{codec}/../{fps}/nagranie_{source}', 'h264/30/nagranie_screen.mp4'],
      ['x'.repeat(10000), `${'x'.repeat(200)}.mp4`],
      ['a<b>:c|CON', 'a_b__c_CON.mp4'],
    ];
    for (const [pattern, name] of cases) {
      await page.fill('#filename-pattern', pattern);
      await preview(name);
    }
    await page.fill('#filename-pattern', '////');
    await page.waitForFunction(() => /^Następne nagranie: ekranolog_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.mp4$/
      .test(document.getElementById('filename-preview').textContent));

    await page.fill('#filename-pattern', '{codec}/../{fps}/nagranie_{source}');
    await preview('h264/30/nagranie_screen.mp4');
    await page.keyboard.press('Escape');
    await page.click('#btn-record');
    await waitForToast(page, 'Nagrywanie rozpoczęte');
    await page.waitForTimeout(1000);
    await page.click('#btn-stop');
    await waitForToast(page, 'Zapisano: nagranie_screen.mp4');
    assert.ok(fs.statSync(path.join(folder, 'h264', '30', 'nagranie_screen.mp4')).size > 0);
    // The next one must not overwrite it, and the preview already says so.
    await page.click('#btn-settings');
    await preview('h264/30/nagranie_screen_2.mp4');
    await page.keyboard.press('Escape');
    await page.close();
  });
});
