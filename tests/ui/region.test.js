'use strict';

// "Region" on the page against the real back end: the rectangle is drawn with real pointer
// events on the test desktop (two monitors of 960 × 1080) through the back end's selection.

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const {
  URL_MAIN, openPage, waitForToast, setOutputDir, tempFolder, fileBrowser, text,
} = require('./helpers');

const browser = fileBrowser();

const E2E = path.resolve(__dirname, '../e2e');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Resolves once the selection holds the pointer and the keyboard: input sent earlier would
// reach the desktop instead.
async function selectionOpen() {
  const probe = `import sys; sys.path.insert(0, ${JSON.stringify(E2E)})
from test_region import X
x = X(); print(x.grabbed_by_another()); x.close()`;
  for (let i = 0; i < 300; i += 1) {
    if (execFileSync('python3', ['-c', probe]).toString().trim() === 'True') return;
    await sleep(100);
  }
  throw new Error('the selection never took the pointer');
}

// Paced as a hand moves: the selection looks at the pointer once a frame.
function drag(x0, y0, x1, y1) {
  execFileSync('xdotool', ['mousemove', x0, y0, 'sleep', 0.1, 'mousedown', 1, 'sleep', 0.1,
    'mousemove', (x0 + x1) >> 1, (y0 + y1) >> 1, 'sleep', 0.1, 'mousemove', x1, y1, 'sleep', 0.1,
    'mouseup', 1].map(String));
}

function pressEscape() {
  execFileSync('xdotool', ['keydown', 'Escape', 'sleep', '0.2', 'keyup', 'Escape']);
}

const previewOf = (page) => page.evaluate(() => {
  const img = document.querySelector('#preview-area img.preview-img');
  return img && img.complete ? [img.naturalWidth, img.naturalHeight] : null;
});

describe('region', () => {
  test('the row, a cancelled first start, drawing, the preview and the recording', async () => {
    const folder = tempFolder('ekranolog-region-');
    const { page, calls, errors } = await openPage(browser, URL_MAIN());
    await page.waitForFunction(() => document.getElementById('ffmpeg-status').textContent !== '');
    await page.locator('#preview-area img.preview-img').waitFor();
    await setOutputDir(page, folder);

    assert.equal(await page.isVisible('#region-row'), false);
    await page.selectOption('#source-select', 'region');
    assert.equal(await page.isVisible('#region-row'), true);
    assert.equal(await text(page, '#region-text'), 'Nie zaznaczono obszaru');
    assert.equal(await text(page, '#btn-select-region'), 'Zaznacz obszar');

    // No rectangle yet: the start opens the selection first, and a cancel starts nothing.
    await page.click('#btn-record');
    await selectionOpen();
    pressEscape();
    await waitForToast(page, 'Zaznaczanie obszaru anulowane');
    assert.ok(!calls.some((c) => c.command === 'start_recording'), 'a cancel starts nothing');
    assert.equal(await text(page, '#status'), 'Gotowy');

    // Drawn across both monitors; odd sides are made even by the back end.
    const previews = calls.filter((c) => c.command === 'capture_preview').length;
    await page.click('#btn-select-region');
    await selectionOpen();
    drag(700, 100, 1340, 460);
    await page.waitForFunction(() => document.getElementById('region-text').textContent !== 'Nie zaznaczono obszaru');
    assert.equal(await text(page, '#region-text'), '640 × 360 od (700, 100)');
    // The preview is taken of the region, not of the monitor chosen in the list.
    await page.waitForFunction(() => {
      const img = document.querySelector('#preview-area img.preview-img');
      return img && img.complete && img.naturalHeight === 180;
    });
    assert.deepEqual(calls.filter((c) => c.command === 'capture_preview').slice(previews)
      .map((c) => c.args.monitor), ['region:700,100,640,360']);
    assert.deepEqual(await previewOf(page), [320, 180], 'the preview is the region, not the desktop');

    // Per-screen on: the page says a region is one file, and one file it is.
    await page.click('label:has(#per-screen) .switch-track');
    assert.equal(await page.isVisible('#region-hint'), true);
    await page.click('#btn-record');
    await waitForToast(page, 'Nagrywanie rozpoczęte');
    const config = JSON.parse(calls.find((c) => c.command === 'start_recording').args.config);
    assert.deepEqual([config.source, config.regionX, config.regionY, config.regionW, config.regionH],
      ['region', 700, 100, 640, 360]);
    assert.equal(await page.isDisabled('#btn-select-region'), true, 'no drawing while recording');
    await sleep(1500);
    const stopped = page.waitForResponse((r) => r.url().endsWith('/invoke/stop_recording'));
    await page.click('#btn-stop');
    const result = await (await stopped).json();
    assert.equal(result.paths.length, 1);
    const probe = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'v',
      '-show_entries', 'stream=width,height', '-of', 'json', result.path]).toString());
    assert.deepEqual([probe.streams[0].width, probe.streams[0].height], [640, 360]);
    assert.equal(await page.isDisabled('#btn-select-region'), false);
    assert.deepEqual(errors, []);
    await page.close();
    fs.rmSync(folder, { recursive: true, force: true });
  });
});
