'use strict';

// Push LAN in the page against the real back end and FFmpeg: how to receive it, the port
// from the settings, a refused address, a stream that a receiving FFmpeg on 127.0.0.1
// decodes, and the warning when the stream fails (FFmpeg in a network namespace of its own,
// where nothing can leave).

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const dgram = require('node:dgram');
const fs = require('node:fs');
const path = require('node:path');
const {
  URL_MAIN, openPage, waitForToast, setOutputDir, tempFolder, startOwnServer, fileBrowser,
  clickSwitch, text,
} = require('./helpers');

const browser = fileBrowser();

// A UDP port on 127.0.0.1 that nobody holds now (and the next one, for a second monitor).
async function freePort() {
  for (;;) {
    const port = 20000 + Math.floor(Math.random() * 40000);
    const socks = [dgram.createSocket('udp4'), dgram.createSocket('udp4')];
    const bound = await Promise.all(socks.map((s, i) => new Promise((resolve) => {
      s.once('error', () => resolve(false));
      s.bind(port + i, '127.0.0.1', () => resolve(true));
    })));
    await Promise.all(socks.map((s) => new Promise((resolve) => {
      try { s.close(resolve); } catch { resolve(); }
    })));
    if (bound.every(Boolean)) return port;
  }
}

async function setPort(page, port) {
  await page.click('#btn-settings');
  await page.fill('#lan-port', String(port));
  await page.keyboard.press('Escape');
}

test('Push LAN: how to receive it, the port, a refused address, a received stream', async () => {
  const folder = tempFolder('ekranolog-push-');
  const { page, calls, errors } = await openPage(browser, URL_MAIN());
  await page.waitForFunction(() => document.getElementById('ffmpeg-status').textContent !== '');
  await setOutputDir(page, folder);

  assert.equal(await page.isVisible('#lan-hint'), false, 'no hint while the switch is off');
  await clickSwitch(page, 'lan-push');
  assert.equal(await page.isVisible('#lan-hint'), true);
  assert.equal(await text(page, '#lan-receive'), 'Odbiór: vlc udp://@9800');
  assert.match(await text(page, '#lan-hint'), /Plik ma te same ustawienia co transmisja/);

  const port = await freePort();
  await setPort(page, port);
  assert.equal(await text(page, '#lan-receive'), `Odbiór: vlc udp://@${port}`);
  await clickSwitch(page, 'per-screen');
  assert.equal(await text(page, '#lan-receive'),
    `Odbiór: vlc udp://@${port} (monitor 1), vlc udp://@${port + 1} (monitor 2)`);
  await clickSwitch(page, 'per-screen');
  await page.fill('#lan-target', '239.1.2.3');
  assert.equal(await text(page, '#lan-receive'), `Odbiór: vlc udp://@239.1.2.3:${port}`);

  // A public address is refused before anything starts, with the back end's own text.
  await page.fill('#lan-target', '8.8.8.8');
  await page.click('#btn-record');
  await page.locator('#toast-container .toast--error',
    { hasText: 'Adres 8.8.8.8 nie należy do sieci lokalnej' }).first().waitFor();
  assert.equal(await text(page, '#status'), 'Gotowy');
  assert.deepEqual(fs.readdirSync(folder), []);

  // To this computer: a receiving FFmpeg decodes frames while the recording runs.
  await page.fill('#lan-target', '127.0.0.1');
  const rx = spawn('ffmpeg', ['-v', 'error', '-i', `udp://127.0.0.1:${port}`, '-frames:v', '10',
    '-f', 'null', '-'], { stdio: ['ignore', 'ignore', 'pipe'] });
  let rxErr = '';
  rx.stderr.on('data', (d) => { rxErr += d; });
  const rxDone = new Promise((resolve) => rx.once('exit', resolve));
  try {
    await page.click('#btn-record');
    await waitForToast(page, 'Nagrywanie rozpoczęte');
    const sent = JSON.parse(calls.filter((c) => c.command === 'start_recording').at(-1).args.config);
    assert.deepEqual([sent.lanPush, sent.lanTarget, sent.lanPort], [true, '127.0.0.1', port]);
    const timer = setTimeout(() => rx.kill('SIGKILL'), 30000);
    const code = await rxDone;
    clearTimeout(timer);
    assert.equal(code, 0, `the receiver decoded 10 frames: ${rxErr}`);
  } finally {
    // An FFmpeg waiting on a quiet UDP input may not see SIGTERM.
    if (rx.exitCode === null && rx.signalCode === null) rx.kill('SIGKILL');
  }
  assert.equal(await text(page, '#status'), 'Nagrywanie');
  await page.click('#btn-stop');
  await waitForToast(page, 'Zapisano: ');
  assert.equal(fs.readdirSync(folder).length, 1);
  assert.deepEqual(errors, []);
  await page.close();
  fs.rmSync(folder, { recursive: true, force: true });
});

function canMakeNetworkNamespace() {
  try {
    execFileSync('unshare', ['-n', 'true'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

test('Push LAN that fails: one warning toast, the recording goes on', {
  skip: !canMakeNetworkNamespace() && 'cannot make a network namespace here',
}, async () => {
  // FFmpeg in a namespace with no route at all: the stream to 10.0.0.50 fails at once.
  const bin = tempFolder('ekranolog-netns-');
  const ffmpeg = execFileSync('sh', ['-c', 'command -v ffmpeg'], { encoding: 'utf8' }).trim();
  fs.writeFileSync(path.join(bin, 'ffmpeg'), `#!/bin/sh\nexec unshare -n ${ffmpeg} "$@"\n`,
    { mode: 0o700 });
  const server = await startOwnServer({ PATH: `${bin}:${process.env.PATH}` });
  const folder = tempFolder('ekranolog-push-');
  try {
    const { page, errors } = await openPage(browser, server.url);
    await page.waitForFunction(() => document.getElementById('ffmpeg-status').textContent !== '');
    await setOutputDir(page, folder);
    await clickSwitch(page, 'lan-push');
    await page.fill('#lan-target', '10.0.0.50');
    await page.click('#btn-record');
    await waitForToast(page, 'Nagrywanie rozpoczęte');
    const warning = page.locator('#toast-container .toast--warning',
      { hasText: 'Push LAN przestał wysyłać obraz' });
    await warning.first().waitFor({ timeout: 30000 });
    await page.waitForTimeout(2000);
    assert.equal(await warning.count(), 1, 'told once');
    assert.equal(await text(page, '#status'), 'Nagrywanie', 'the recording goes on');
    await page.click('#btn-stop');
    await waitForToast(page, 'Zapisano: ');
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    await server.stop();
    fs.rmSync(folder, { recursive: true, force: true });
    fs.rmSync(bin, { recursive: true, force: true });
  }
});
