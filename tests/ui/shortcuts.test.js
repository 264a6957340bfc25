'use strict';

// The global shortcuts' fields in the settings: a field records the combination pressed,
// the back end keeps it, and what the program made of it is shown beside the fields.

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { openPage, tempFolder, startOwnServer, fileBrowser } = require('./helpers');

const browser = fileBrowser();

function kept(configHome) {
  try {
    return JSON.parse(fs.readFileSync(path.join(configHome, 'ekranolog', 'settings.json'), 'utf8'));
  } catch {
    return null;
  }
}

// Commands run one at a time behind the page's previews: a generous limit, against hangs only.
async function until(what, check) {
  for (let i = 0; i < 1200; i += 1) {
    const v = await check();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`gave up waiting for ${what}`);
}

const value = (page, id) => page.$eval(`#${id}`, (e) => e.value);
const text = (page, id) => page.$eval(`#${id}`, (e) => e.textContent);

describe('global shortcuts', () => {
  test('a field records a combination, the back end keeps it, F9 in it records nothing', async () => {
    const configHome = tempFolder('ekranolog-config-');
    let server = await startOwnServer({}, { configHome });
    let { page, calls, answered, errors } = await openPage(browser, server.url, undefined,
      { keepSettings: true });
    await until('the settings', () => answered.includes('get_settings'));
    await page.click('#btn-settings');
    assert.equal(await value(page, 'shortcut-toggle'), 'Ctrl+Shift+F9');
    assert.equal(await value(page, 'shortcut-pause'), 'Ctrl+Shift+F10');
    // The page in a browser takes no keys from the desktop, and says where they work.
    assert.equal(await text(page, 'shortcuts-note'),
      'Skróty globalne działają w oknie programu Ekranolog.');

    await page.click('#shortcut-toggle');
    await page.keyboard.press('Control+Alt+F8');
    assert.equal(await value(page, 'shortcut-toggle'), 'Ctrl+Alt+F8');
    await until('the kept combination', () => kept(configHome)?.shortcutToggle === 'Ctrl+Alt+F8');

    // A letter alone would take it from every program: refused beside the field.
    await page.keyboard.press('Shift+A');
    assert.equal(await value(page, 'shortcut-toggle'), 'Ctrl+Alt+F8');
    assert.equal(await text(page, 'shortcut-toggle-problem'),
      'Skrót z literą, cyfrą lub spacją wymaga Ctrl, Alt albo Super');

    // F9 in the field is the field's combination, not a recording.
    await page.keyboard.press('F9');
    assert.equal(await value(page, 'shortcut-toggle'), 'F9');
    assert.equal(await text(page, 'shortcut-toggle-problem'), '');
    // A combination begun and left by Escape is dropped; Escape closes the dialog as anywhere.
    await page.keyboard.down('Control');
    assert.equal(await value(page, 'shortcut-toggle'), 'Ctrl+…');
    await page.keyboard.press('Escape');
    await page.keyboard.up('Control');
    assert.equal(await page.$eval('#settings-modal', (e) => e.classList.contains('hidden')), true);
    assert.equal(await value(page, 'shortcut-toggle'), 'F9');

    // Backspace clears the pause shortcut: none is kept.
    await page.click('#btn-settings');
    await page.click('#shortcut-pause');
    await page.keyboard.press('Backspace');
    assert.equal(await value(page, 'shortcut-pause'), '');
    await until('both kept', () => {
      const k = kept(configHome);
      return k && k.shortcutToggle === 'F9' && k.shortcutPause === '';
    });
    assert.equal(calls.filter((c) => c.command === 'start_recording').length, 0);
    assert.deepEqual(errors, []);
    await page.close();
    await server.stop();

    // The next run shows what was kept.
    server = await startOwnServer({}, { configHome });
    ({ page, answered } = await openPage(browser, server.url, undefined, { keepSettings: true }));
    await until('the settings', () => answered.includes('get_settings'));
    await until('the kept fields', async () => await value(page, 'shortcut-toggle') === 'F9');
    assert.equal(await value(page, 'shortcut-pause'), '');
    await page.close();
    await server.stop();
  });

  // Only the desktop program has a binder; its statuses are given to the page here as its
  // back end sends them: in answers, and pushed as a "shortcuts" event when the desktop
  // answers later (tests/integration/shortcuts_portal_test.cpp makes them for real).
  test('where the desktop binds them, what it bound is shown under each field', async () => {
    const server = await startOwnServer({}, { configHome: tempFolder('ekranolog-config-') });
    const { page, answered, errors } = await openPage(browser, server.url);
    await until('the settings', () => answered.includes('get_settings'));
    const show = (status) => page.evaluate((s) => onBackendEvent({ type: 'shortcuts', shortcuts: s }), status);
    const cases = [
      [{ mode: 'portal', note: 'n', problems: {}, bound: { shortcutToggle: 'Ctrl+Shift+F9', shortcutPause: 'Ctrl+Shift+F10' } },
        'Pulpit przypisał: Ctrl+Shift+F9', 'Pulpit przypisał: Ctrl+Shift+F10'],
      // A desktop asked again that has not answered yet: nothing under the fields.
      [{ mode: 'pending', note: 'n', problems: {}, bound: {} }, '', ''],
      [{ mode: 'portal', note: 'n', problems: { shortcutPause: 'Ten sam skrót ma już start/stop' }, bound: { shortcutToggle: 'Ctrl+Shift+F9' } },
        'Pulpit przypisał: Ctrl+Shift+F9', 'Ten sam skrót ma już start/stop'],
      [{ mode: 'portal', note: 'n', problems: {}, bound: {} },
        'Pulpit nie przypisał tego skrótu', 'Pulpit nie przypisał tego skrótu'],
      // The command line's mode says nothing under the fields.
      [{ mode: 'command', note: 'n', problems: {}, bound: {} }, '', ''],
    ];
    for (const [status, toggle, pause] of cases) {
      await show(status);
      assert.equal(await text(page, 'shortcut-toggle-problem'), toggle, JSON.stringify(status));
      assert.equal(await text(page, 'shortcut-pause-problem'), pause, JSON.stringify(status));
    }
    // The fields keep the combinations asked for.
    assert.equal(await value(page, 'shortcut-toggle'), 'Ctrl+Shift+F9');
    assert.deepEqual(errors, []);
    await page.close();
    await server.stop();
  });
});
