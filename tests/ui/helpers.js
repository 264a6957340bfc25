'use strict';

// Shared pieces of the page tests: the browser, pages opened against the
// servers that run.sh started, and direct calls to the same back end.

const { before, after } = require('node:test');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

function serverUrl(name) {
  const url = process.env[name];
  if (!url) throw new Error(`${name} is not set; run the tests through tests/ui/run.sh`);
  return url;
}

const URL_MAIN = () => serverUrl('EKRANOLOG_URL');
const URL_NO_FFMPEG = () => serverUrl('EKRANOLOG_URL_NO_FFMPEG');
const URL_NO_AUDIO = () => serverUrl('EKRANOLOG_URL_NO_AUDIO');

// A fresh browser with its own profile folder, removed again by close().
async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'ekranolog-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: CHROMIUM_ARGS,
    viewport: { width: 620, height: 660 },
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The browser of one test file: started before its first test, closed after its last.
// openPage() takes it as it takes launchBrowser()'s.
function fileBrowser() {
  const shared = {};
  let browser;
  before(async () => {
    browser = await launchBrowser();
    shared.context = browser.context;
  });
  after(async () => {
    if (browser) await browser.close();
  });
  return shared;
}

const text = (page, sel) => page.locator(sel).textContent();
const clickSwitch = (page, id) => page.click(`label:has(#${id}) .switch-track`);
const waitForTimer = (page, value) =>
  page.waitForFunction((v) => document.getElementById('timer').textContent === v, value);

// Puts every kept setting of the server back to its default: the servers outlive the
// tests, and one test's choices must not become the next one's start.
async function resetSettings(url) {
  const { settings } = await backend(url, 'get_settings');
  const changes = Object.fromEntries(Object.keys(settings).map((k) => [k, null]));
  await backend(url, 'save_settings', { changes: JSON.stringify(changes) });
}

// Opens the page and records every command the page sends, with its arguments. The kept
// settings are reset first unless `keepSettings`.
async function openPage(browser, url, viewport = { width: 620, height: 660 }, { keepSettings = false } = {}) {
  if (!keepSettings && /#token=/.test(url)) await resetSettings(url);
  const page = await browser.context.newPage();
  await page.setViewportSize(viewport);
  const calls = [];
  const errors = [];
  page.on('request', (req) => {
    const m = /\/invoke\/([^/?#]+)$/.exec(req.url());
    if (m && req.method() === 'POST') {
      calls.push({ command: decodeURIComponent(m[1]), args: JSON.parse(req.postData() || '{}') });
    }
  });
  // The commands whose answers have arrived, in that order.
  const answered = [];
  page.on('requestfinished', (req) => {
    const m = /\/invoke\/([^/?#]+)$/.exec(req.url());
    if (m && req.method() === 'POST') answered.push(decodeURIComponent(m[1]));
  });
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(url);
  return { page, calls, errors, answered };
}

// The same command straight from the test, to know what the page should show.
async function backend(url, command, args = {}) {
  const u = new URL(url);
  const token = new URLSearchParams(u.hash.slice(1)).get('token');
  const res = await fetch(`${u.origin}/invoke/${encodeURIComponent(command)}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
    body: JSON.stringify(args),
  });
  const body = await res.text();
  if (res.status !== 200) throw new Error(`${command}: ${res.status} ${body}`);
  return JSON.parse(body);
}

async function optionsOf(page, selector) {
  return page.$$eval(`${selector} option`, (os) => os.map((o) => [o.value, o.textContent]));
}

// Texts of the toasts in the order they stand on screen, top first.
async function toastsTopDown(page) {
  return page.$$eval('#toast-container .toast', (ts) =>
    ts.map((t) => ({ text: t.textContent, cls: t.className, top: t.getBoundingClientRect().top }))
      .sort((a, b) => a.top - b.top));
}

// Waits for a toast that contains `text` and answers the class names of the
// matching toasts. An error toast that appears meanwhile ends the wait at once
// with its text.
async function waitForToast(page, text) {
  await page.$$eval('#toast-container .toast', (ts) => ts.forEach((x) => { x.dataset.seen = '1'; }));
  const handle = await page.waitForFunction((t) => {
    const toasts = Array.from(document.querySelectorAll('#toast-container .toast'));
    const hits = toasts.filter((x) => x.textContent.includes(t));
    if (hits.length) return { classes: hits.map((x) => x.className) };
    const error = toasts.find((x) => x.classList.contains('toast--error') && !x.dataset.seen);
    return error ? { error: error.textContent } : null;
  }, text);
  const found = await handle.jsonValue();
  if (found.error !== undefined) {
    throw new Error(`expected a toast "${text}", got the error toast "${found.error}"`);
  }
  return found.classes;
}

// Types a folder into the settings dialog and leaves the field, which commits it.
async function setOutputDir(page, typed) {
  await page.click('#btn-settings');
  await page.fill('#output-dir', typed);
  await page.keyboard.press('Tab');
  await page.keyboard.press('Escape');
}

// An `ekranolog serve` of the test's own, for cases that end it (run.sh's servers
// must outlive every test) or that need their own environment (`env` is added to ours).
// Its settings live in `configHome` (a folder of its own unless given), which a test may
// share between two servers to see them kept across a restart.
async function startOwnServer(env = {}, { configHome = tempFolder('ekranolog-config-') } = {}) {
  const bin = process.env.EKRANOLOG_BIN;
  if (!bin) throw new Error('EKRANOLOG_BIN is not set; run the tests through tests/ui/run.sh');
  const child = spawn(bin, ['serve', '--port', '0'], {
    stdio: ['ignore', 'pipe', 'ignore'],
    env: { ...process.env, XDG_CONFIG_HOME: configHome, ...env },
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const url = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const line = out.split('\n')[0];
      if (out.includes('\n') && line.startsWith('http')) resolve(line.trim());
    });
    child.once('exit', (code) => reject(new Error(`ekranolog serve exited (${code}) before printing its URL`)));
  });
  return {
    url,
    configHome,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
}

// Which of the given elements a click at its centre would reach, and where each lies.
async function hitTest(page, selectors) {
  return page.evaluate((sels) => sels.map((sel) => {
    const node = document.querySelector(sel);
    const r = node.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return {
      sel, top: r.top, bottom: r.bottom, left: r.left, right: r.right,
      reached: !!hit && (hit === node || node.contains(hit)),
    };
  }), selectors);
}

function tempFolder(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

module.exports = {
  URL_MAIN, URL_NO_FFMPEG, URL_NO_AUDIO, launchBrowser, fileBrowser, openPage, backend, optionsOf,
  toastsTopDown, waitForToast, setOutputDir, tempFolder, startOwnServer, hitTest, resetSettings,
  text, clickSwitch, waitForTimer,
};
