'use strict';

// A recording that ends without a stop: the back end pushes the end through the bridge and
// the page shows it as after a failed stop (error toast, idle view). Real back end, real
// FFmpeg, killed from outside.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {
  URL_MAIN, openPage, backend, waitForToast, setOutputDir, tempFolder, fileBrowser,
} = require('./helpers');

const browser = fileBrowser();

// FFmpeg processes writing into the folder (its path is on their command line).
function ffmpegPids(folder) {
  try {
    return execFileSync('pgrep', ['-f', `ffmpeg .*${folder}`], { encoding: 'utf8' })
      .split(/\s+/).filter(Boolean).map(Number);
  } catch {
    return []; // pgrep exits 1 when nothing matches
  }
}

test('FFmpeg killed mid-recording: pushed error toast, idle view, no stop needed', async () => {
  const folder = tempFolder('ekranolog-killed-');
  const { page, calls, errors } = await openPage(browser, URL_MAIN());
  await page.waitForFunction(() => document.getElementById('ffmpeg-status').textContent !== '');
  await setOutputDir(page, folder);
  await page.click('#btn-record');
  await waitForToast(page, 'Nagrywanie rozpoczęte');
  assert.equal(await page.locator('#status').textContent(), 'Nagrywanie');

  const pids = ffmpegPids(folder);
  assert.equal(pids.length, 1, `one FFmpeg records into ${folder}`);
  process.kill(pids[0], 'SIGKILL');

  const toast = page.locator('#toast-container .toast--error', {
    hasText: 'FFmpeg zakończył się z błędem: ',
  });
  await toast.first().waitFor();
  assert.match(await toast.first().textContent(), new RegExp(folder.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
  assert.equal(await page.locator('#status').textContent(), 'Gotowy');
  assert.doesNotMatch(await page.getAttribute('#btn-record', 'class'), /\brecording\b/);
  assert.deepEqual(
    await page.evaluate(() => ['btn-stop', 'monitor-select'].map((id) => document.getElementById(id).disabled)),
    [true, false]);
  assert.equal(calls.filter((c) => c.command === 'stop_recording').length, 0,
    'the page learnt it without asking');

  // The back end kept the outcome for a page that was not listening; it is answered once.
  await assert.rejects(backend(URL_MAIN(), 'stop_recording'), /FFmpeg zakończył się z błędem: /);
  await assert.rejects(backend(URL_MAIN(), 'stop_recording'), /Nie trwa nagrywanie/);

  // The next recording starts and stops as usual.
  await page.click('#btn-record');
  await waitForToast(page, 'Nagrywanie rozpoczęte');
  await page.click('#btn-stop');
  await waitForToast(page, 'Zapisano: ');
  assert.deepEqual(errors, []);
  await page.close();
  fs.rmSync(folder, { recursive: true, force: true });
});

// A file system of the given size, mounted for the test (needs root); unmounted again.
function smallDisk(size) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'ekranolog-disk-'));
  execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${size},mode=0777`, 'tmpfs', folder]);
  return {
    folder,
    remove() {
      execFileSync('umount', ['-l', folder]);
      fs.rmdirSync(folder);
    },
  };
}

const isRoot = typeof process.getuid === 'function' && process.getuid() === 0;

// The server keeps 200 MB free: a disk with a little more starts with a warning, a disk with
// less refuses the start.
test('free space at the start: warning toast, or a refused start', { skip: !isRoot && 'mounting a file system needs root' }, async () => {
  const { page, errors } = await openPage(browser, URL_MAIN());
  await page.waitForFunction(() => document.getElementById('ffmpeg-status').textContent !== '');
  const cases = [
    { size: '256m', warning: /^Mało miejsca na dysku: w folderze (.+) zostało 256 MB, to starczy na (około 1 min|mniej niż minutę) nagrywania\.$/ },
    { size: '150m', error: /^Za mało miejsca na dysku: w folderze (.+) zostało 150 MB, a nagrywanie wymaga co najmniej 200 MB wolnego miejsca\.$/ },
  ];
  for (const c of cases) {
    const disk = smallDisk(c.size);
    try {
      await setOutputDir(page, disk.folder);
      await page.click('#btn-record');
      if (c.warning) {
        await waitForToast(page, 'Nagrywanie rozpoczęte');
        const warning = await page.locator('#toast-container .toast--warning', { hasText: disk.folder })
          .first().textContent();
        const m = c.warning.exec(warning);
        assert.ok(m, `warning toast: ${warning}`);
        assert.equal(m[1], disk.folder);
        assert.equal(await page.locator('#status').textContent(), 'Nagrywanie');
        await page.click('#btn-stop');
        await waitForToast(page, 'Zapisano: ');
      } else {
        const toast = page.locator('#toast-container .toast--error', { hasText: disk.folder });
        await toast.first().waitFor();
        const m = c.error.exec(await toast.first().textContent());
        assert.ok(m, await toast.first().textContent());
        assert.equal(m[1], disk.folder);
        assert.equal(await page.locator('#status').textContent(), 'Gotowy');
        assert.equal(fs.readdirSync(disk.folder).length, 0, 'nothing recorded');
      }
    } finally {
      disk.remove();
    }
  }
  assert.deepEqual(errors, []);
  await page.close();
});
