'use strict';

// Saves screenshots of the page for a look by eye: idle and recording at the
// default window size, and idle at the minimum size scrolled to the bottom.
//   EKRANOLOG_URL=... node screenshots.js OUT_DIR     (run.sh does this with EKRANOLOG_SHOTS_DIR)

const fs = require('node:fs');
const path = require('node:path');
const { URL_MAIN, launchBrowser, openPage, setOutputDir, tempFolder, waitForToast } = require('./helpers');

async function main() {
  const out = process.argv[2];
  if (!out) throw new Error('usage: node screenshots.js OUT_DIR');
  fs.mkdirSync(out, { recursive: true });
  const browser = await launchBrowser();
  const ready = (page) => Promise.all([
    page.waitForFunction(() => document.getElementById('ffmpeg-status').textContent !== ''),
    page.locator('img.preview-img').waitFor(),
  ]);
  try {
    const { page } = await openPage(browser, URL_MAIN());
    await ready(page);
    await page.screenshot({ path: path.join(out, 'idle-620x660.png') });

    const folder = tempFolder('ekranolog-shots-');
    await setOutputDir(page, folder);
    await page.selectOption('#codec-select', 'mpeg4'); // starts at once, whatever GPU drivers exist
    await page.click('#btn-record');
    await waitForToast(page, 'Nagrywanie rozpoczęte');
    await page.waitForFunction(() => document.getElementById('timer').textContent === '00:00:02');
    await page.screenshot({ path: path.join(out, 'recording-620x660.png') });
    await page.click('#btn-stop');
    await waitForToast(page, 'Zapisano');
    await page.close();
    fs.rmSync(folder, { recursive: true, force: true });

    const small = await openPage(browser, URL_MAIN(), { width: 520, height: 560 });
    await ready(small.page);
    await small.page.screenshot({ path: path.join(out, 'idle-520x560-top.png') });
    await small.page.$eval('main', (m) => { m.scrollTop = m.scrollHeight; });
    await small.page.screenshot({ path: path.join(out, 'idle-520x560-bottom.png') });
    await small.page.click('#btn-settings');
    await small.page.screenshot({ path: path.join(out, 'settings-520x560.png') });
    await small.page.close();
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
