'use strict';

// The page in headless Chromium against ekranolog.exe under Wine, with the real Windows
// FFmpeg as bin\ffmpeg.exe beside it: once as `ekranolog.exe serve`, once as the window
// program that finds no WebView2 runtime and serves the page on the loopback bridge instead.
// Run by scripts/test-windows inside the virtual desktop (EKR_WIN_BUILD names the Windows
// build, EKR_WIN_FFMPEG the ffmpeg.exe).

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const {
  launchBrowser, openPage, backend, optionsOf, waitForToast, setOutputDir, tempFolder,
  waitForTimer,
} = require('../ui/helpers');

const winPath = (p) => `Z:${p.replace(/\//g, '\\')}`;

let browser;

// Under Wine every command starts ffmpeg.exe, and the encoder check runs six of them at
// start-up: on a busy machine the first lists take longer than Playwright's 30 s.
async function openWinePage(b, u) {
  const opened = await openPage(b, u);
  opened.page.setDefaultTimeout(120000);
  return opened;
}

// What Wine hands the page's address to instead of a real browser: a program that does
// nothing. The address is read from the program's standard output instead.
const WINE_BROWSERS = 'HKCU\\Software\\Wine\\WineBrowser';

before(async () => {
  spawnSync('wine', ['reg', 'add', WINE_BROWSERS, '/v', 'Browsers', '/t', 'REG_SZ', '/d',
    'true', '/f'], { stdio: 'ignore' });
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  spawnSync('wine', ['reg', 'delete', WINE_BROWSERS, '/v', 'Browsers', '/f'], { stdio: 'ignore' });
});

// ekranolog.exe with these arguments in a folder of its own; resolves to the program and the
// page's address, the one line of its standard output that is an address (the window program
// writes its log lines there too).
async function startProgram(args) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ekr-wine-page-'));
  fs.copyFileSync(path.join(process.env.EKR_WIN_BUILD, 'ekranolog.exe'),
    path.join(dir, 'ekranolog.exe'));
  fs.mkdirSync(path.join(dir, 'bin'));
  fs.symlinkSync(process.env.EKR_WIN_FFMPEG, path.join(dir, 'bin', 'ffmpeg.exe'));
  const proc = spawn('wine', [path.join(dir, 'ekranolog.exe'), ...args],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: proc.stdout });
  const address = await new Promise((resolve, reject) => {
    lines.on('line', (line) => { if (line.startsWith('http://')) resolve(line.trim()); });
    proc.once('exit', (code) => reject(new Error(`ekranolog.exe ${args.join(' ')} ended with ${code}`)));
  });
  // Later lines are read and dropped, so a full pipe never holds the program up.
  assert.match(address, /^http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]{32}$/);
  return { proc, dir, url: address };
}

// Whether Windows gives the program a console: its PE header's subsystem is 3.
function hasConsole(exe) {
  const head = fs.readFileSync(exe);
  return head.readUInt16LE(head.readUInt32LE(0x3c) + 0x5c) === 3;
}

async function stopProgram(program) {
  const p = program.proc;
  if (p.exitCode === null && p.signalCode === null) {
    const ended = new Promise((resolve) => p.once('exit', resolve));
    // Wine passes SIGINT on only to a program with a console; a windowed one never sees it
    // and is killed at once.
    if (hasConsole(path.join(program.dir, 'ekranolog.exe'))) {
      p.kill('SIGINT');
      const late = setTimeout(() => p.kill('SIGKILL'), 10000);
      await ended;
      clearTimeout(late);
    } else {
      p.kill('SIGKILL');
      await ended;
    }
  }
  fs.rmSync(program.dir, { recursive: true, force: true });
}

function probe(file) {
  const r = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_name,width',
    '-of', 'json', file], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout).streams;
}

const PROGRAMS = [
  { name: 'ekranolog.exe serve', args: ['serve', '--port', '0'] },
  { name: 'ekranolog.exe without the WebView2 runtime', args: [] },
];

for (const { name, args } of PROGRAMS) describe(`the page against ${name}`, () => {
  let program;
  let url;
  before(async () => {
    program = await startProgram(args);
    url = program.url;
  });
  after(async () => {
    if (program) await stopProgram(program);
  });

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
