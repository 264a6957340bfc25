'use strict';

// Saves screenshots of the page for a look by eye, at the default window size
// (620x660) and the minimum one (520x560): idle, starting, recording with its
// toast, an error toast, the source "Okno", the settings dialog, a switch with
// the keyboard focus.
//   EKRANOLOG_URL=... node screenshots.js OUT_DIR     (run.sh does this with EKRANOLOG_SHOTS_DIR)

const fs = require('node:fs');
const path = require('node:path');
const { URL_MAIN, launchBrowser, openPage, setOutputDir, tempFolder, waitForToast } = require('./helpers');

const SIZES = { large: { width: 620, height: 660 }, small: { width: 520, height: 560 } };
const FFMPEG_ERROR = [
  'Nie udało się uruchomić nagrywania.',
  '[x11grab @ 0x55d1c0] Cannot open display :99, error 1.',
  '[in#0 @ 0x55d1c0] Error opening input: Input/output error',
  'Error opening input file :99+0,0.',
  'Error opening input files: Input/output error',
].join('\n');

async function main() {
  const out = process.argv[2];
  if (!out) throw new Error('usage: node screenshots.js OUT_DIR');
  fs.mkdirSync(out, { recursive: true });
  const shot = (page, name) => page.screenshot({ path: path.join(out, `${name}.png`) });
  const browser = await launchBrowser();
  const ready = (page) => Promise.all([
    page.waitForFunction(() => document.getElementById('ffmpeg-status').textContent !== ''),
    page.locator('img.preview-img').waitFor(),
  ]);
  try {
    for (const [label, size] of Object.entries(SIZES)) {
      const tag = `${size.width}x${size.height}`;
      const { page } = await openPage(browser, URL_MAIN(), size);
      await ready(page);
      await shot(page, `${label}-idle-${tag}`);

      const folder = tempFolder('ekranolog-shots-');
      await setOutputDir(page, folder);
      await page.selectOption('#codec-select', 'mpeg4'); // starts at once, whatever GPU drivers exist
      await page.evaluate(() => document.getElementById('btn-record').click());
      await shot(page, `${label}-starting-${tag}`);
      await waitForToast(page, 'Nagrywanie rozpoczęte');
      await page.waitForFunction(() => document.getElementById('timer').textContent === '00:00:02');
      await shot(page, `${label}-recording-${tag}`);
      await page.click('#btn-stop');
      await waitForToast(page, 'Zapisano');
      await page.waitForSelector('.toast.toast--visible');
      await shot(page, `${label}-saved-${tag}`);
      fs.rmSync(folder, { recursive: true, force: true });

      await page.evaluate((m) => showToast(m, 'error'), FFMPEG_ERROR);
      await page.waitForSelector('.toast--error.toast--visible');
      await page.selectOption('#source-select', 'window');
      await page.waitForTimeout(400);
      await shot(page, `${label}-error-window-${tag}`);

      await page.focus('#audio-mic');
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('Tab');
      await page.waitForTimeout(300);
      await shot(page, `${label}-switch-focus-${tag}`);

      await page.focus('#btn-settings');
      await page.keyboard.press('Enter');
      await page.keyboard.press('Tab');
      await page.waitForTimeout(300);
      await shot(page, `${label}-settings-${tag}`);
      await page.close();
    }
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
