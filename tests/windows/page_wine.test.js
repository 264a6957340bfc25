'use strict';

// The page in headless Chromium against `ekranolog.exe serve` under Wine, with the real
// Windows FFmpeg as bin\ffmpeg.exe beside it. Run by scripts/test-windows inside the
// virtual desktop (EKR_WIN_BUILD names the Windows build, EKR_WIN_FFMPEG the ffmpeg.exe).

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const {
  launchBrowser, openPage, backend, optionsOf, waitForToast, setOutputDir, tempFolder,
} = require('../ui/helpers');

const winPath = (p) => `Z:${p.replace(/\//g, '\\')}`;
const waitForTimer = (page, value) =>
  page.waitForFunction((v) => document.getElementById('timer').textContent === v, value);

let browser;
let server;
let url;
let programDir;

// Under Wine every command starts ffmpeg.exe, and the encoder check runs six of them at
// start-up: on a busy machine the first lists take longer than Playwright's 30 s.
async function openWinePage(b, u) {
  const opened = await openPage(b, u);
  opened.page.setDefaultTimeout(120000);
  return opened;
}

before(async () => {
  programDir = fs.mkdtempSync(path.join(os.tmpdir(), 'ekr-wine-page-'));
  fs.copyFileSync(path.join(process.env.EKR_WIN_BUILD, 'ekranolog.exe'),
    path.join(programDir, 'ekranolog.exe'));
  fs.mkdirSync(path.join(programDir, 'bin'));
  fs.symlinkSync(process.env.EKR_WIN_FFMPEG, path.join(programDir, 'bin', 'ffmpeg.exe'));
  server = spawn('wine', [path.join(programDir, 'ekranolog.exe'), 'serve', '--port', '0'],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  url = await new Promise((resolve, reject) => {
    readline.createInterface({ input: server.stdout }).once('line', resolve);
    server.once('exit', (code) => reject(new Error(`serve ended with ${code}`)));
  });
  assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/#token=/);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  for (const p of [server]) {
    if (p && p.exitCode === null) {
      const ended = new Promise((resolve) => p.once('exit', resolve));
      // Wine passes SIGINT on only to a program with a console; without one it is ignored.
      p.kill('SIGINT');
      const late = setTimeout(() => p.kill('SIGKILL'), 10000);
      await ended;
      clearTimeout(late);
    }
  }
  fs.rmSync(programDir, { recursive: true, force: true });
});

function probe(file) {
  const r = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_name,width',
    '-of', 'json', file], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout).streams;
}

describe('the page against the Windows back end', () => {
  test('lists are filled from it', async () => {
    const { page, errors } = await openWinePage(browser, url);
    const monitors = await backend(url, 'list_monitors');
    assert.ok(monitors.length >= 1);
    // "All screens" is offered only beside two or more.
    await page.waitForFunction((n) => document.querySelectorAll('#monitor-select option').length === n,
      monitors.length + (monitors.length >= 2 ? 1 : 0));
    await page.waitForFunction(() => document.getElementById('ffmpeg-status').textContent !== '');
    // This build names itself "N-92722-…", which carries no version number to show.
    assert.equal(await page.locator('#ffmpeg-status').textContent(), 'FFmpeg OK');
    const img = page.locator('#preview-area img.preview-img');
    await img.waitFor();
    assert.match(await img.getAttribute('src'), /^data:image\/bmp;base64,Qk/);

    const devices = await backend(url, 'list_audio_devices');
    await page.waitForFunction(() =>
      document.getElementById('mic-device-select').options[0].textContent !== 'Brak urządzeń');
    assert.deepEqual(await optionsOf(page, '#mic-device-select'), devices.microphones.map((n) => [n, n]));
    assert.ok(devices.microphones.length > 0, 'Wine lists the PulseAudio sources through DirectShow');

    // The window list under Wine is checked through the commands in test_real_ffmpeg_wine.py.
    assert.deepEqual(errors, []);
    await page.close();
  });

  for (const how of ['button', 'F9']) {
    test(`a recording by ${how} ends in the saved-file toast and a playable file`, async () => {
      const folder = tempFolder('ekr-wine-page-rec-');
      const { page } = await openWinePage(browser, url);
      await page.waitForFunction(() => document.getElementById('ffmpeg-status').textContent !== '');
      await setOutputDir(page, winPath(folder));
      await page.selectOption('#quality-select', 'low');
      if (how === 'button') await page.click('#btn-record');
      else await page.keyboard.press('F9');
      await waitForToast(page, 'Nagrywanie rozpoczęte');
      await waitForTimer(page, '00:00:02');
      const stopped = page.waitForResponse((r) => r.url().endsWith('/invoke/stop_recording'));
      if (how === 'button') await page.click('#btn-stop');
      else await page.keyboard.press('F9');
      const result = await (await stopped).json();
      const name = result.path.split('\\').pop();
      assert.match(name, /^ekranolog_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.mp4$/);
      await waitForToast(page, `Zapisano: ${name}`);
      const streams = probe(path.join(folder, name));
      assert.equal(streams[0].codec_name, 'h264');
      await page.close();
      fs.rmSync(folder, { recursive: true, force: true });
    });
  }
});
