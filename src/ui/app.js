'use strict';

// Ekranolog page script: fills the controls from the back end, turns them into
// a recording configuration and shows whether a recording runs. Every call to
// the back end goes through window.ekranologBridge, which the host injects.

const state = {
  recording: false,
  // While recording: whether it is paused (the timer then stands still).
  paused: false,
  seconds: 0,
  timerInterval: null,
  fps: 30,
  ffmpegOk: false,
  outputDir: '',
  regionX: 0,
  regionY: 0,
  regionW: 0,
  regionH: 0,
  monitors: [],
  // 'start', 'stop' or 'pause' while that request waits for the back end, else null.
  pending: null,
  // The user is drawing a region (the back end's selection is open).
  selecting: false,
  // The newest recording state pushed while one of the page's own requests waited, shown
  // once that request is answered (see followState); and how many were pushed so far.
  missedState: null,
  statesPushed: 0,
  // Set when the page cannot reach the back end at all (see the HTTP bridge).
  connectionError: null,
  // Whether this recording's failed live stream was already told.
  pushFailureShown: false,
  // The folder get_default_output_dir answered: shown in the field, but not kept as a choice.
  defaultOutputDir: '',
  // The kept settings as last loaded or sent; null until they are loaded, and nothing is
  // sent before that (the defaults shown meanwhile are not the user's choices).
  savedSettings: null,
  // Kept settings the user changed before they were loaded: loading leaves those alone.
  touched: new Set(),
};

const TOAST_DURATION_MS = 4000;

const el = {};

function lookUpElements() {
  const ids = [
    'btn-settings', 'monitor-select', 'source-select', 'window-select-row', 'window-select',
    'preview-area', 'codec-select', 'format-select', 'resolution-select', 'quality-select',
    'audio-system', 'audio-device-select', 'audio-mic', 'mic-device-select', 'per-screen',
    'lan-push', 'lan-target', 'timer', 'btn-record', 'btn-pause', 'btn-stop', 'status',
    'ffmpeg-status', 'settings-modal', 'modal-backdrop', 'btn-close-settings', 'output-dir',
    'btn-browse', 'filename-pattern', 'lan-port', 'toast-container', 'modal-dialog',
    'region-row', 'region-text', 'btn-select-region', 'region-hint',
    'lan-hint', 'lan-receive', 'filename-preview',
    'shortcut-toggle', 'shortcut-pause', 'shortcut-toggle-problem', 'shortcut-pause-problem',
    'shortcuts-note',
  ];
  for (const id of ids) {
    el[id.replace(/-([a-z])/g, (_, c) => c.toUpperCase())] = document.getElementById(id);
  }
  el.fpsButtons = Array.from(document.querySelectorAll('.fps-btn'));
  el.tabButtons = Array.from(document.querySelectorAll('.modal-tab'));
  el.tabBodies = Array.from(document.querySelectorAll('#settings-modal .modal-body'));
}

// Without a host bridge (a plain browser) every call answers an empty object,
// which the handlers below then treat like any other answer.
function invoke(command, args) {
  const bridge = window.ekranologBridge;
  if (!bridge || typeof bridge.invoke !== 'function') {
    return Promise.resolve({});
  }
  return bridge.invoke(command, args || {});
}

// The HTTP bridge marks the failures that are about reaching the back end, not
// about the command: a tab without its token, or a program that is gone.
function isConnectionError(err) {
  return !!err && err.connection === true && typeof err.message === 'string';
}

function errorText(err, fallback) {
  if (typeof err === 'string' && err !== '') return err;
  if (err && typeof err.message === 'string' && err.message !== '') return err.message;
  return fallback;
}

function setOptions(select, options) {
  select.replaceChildren();
  for (const [value, text] of options) {
    const option = document.createElement('option');
    option.value = value;
    option.textContent = text;
    select.appendChild(option);
  }
}

// ---------------------------------------------------------------- sources

async function loadMonitors() {
  let monitors;
  try {
    monitors = await invoke('list_monitors');
  } catch {
    return;
  }
  if (!Array.isArray(monitors) || monitors.length === 0) return;
  state.monitors = monitors;
  const options = [];
  if (monitors.length >= 2) options.push(['all', `Wszystkie ekrany (${monitors.length})`]);
  for (const m of monitors) {
    const primary = m.primary ? ' (Główny)' : '';
    options.push([String(m.id), `${m.label} — ${m.width}×${m.height}${primary}`]);
  }
  setOptions(el.monitorSelect, options);
  if (monitors.length === 1) el.monitorSelect.value = '0';
  applyPerScreenRule();
}

// Per-screen files only make sense for "all monitors"; picking one monitor
// also switches the option off so it does not silently come back later.
function applyPerScreenRule() {
  const all = el.monitorSelect.value === 'all';
  el.perScreen.disabled = !(all && !state.recording);
  if (!all) el.perScreen.checked = false;
  showRegionHint();
  updateLanHint();
}

function onMonitorChange() {
  applyPerScreenRule();
  refreshPreview();
}

function onSourceChange() {
  const isWindow = el.sourceSelect.value === 'window';
  el.windowSelectRow.classList.toggle('hidden', !isWindow);
  el.regionRow.classList.toggle('hidden', el.sourceSelect.value !== 'region');
  showRegionHint();
  updateLanHint();
  if (isWindow) loadWindowList();
  refreshPreview();
}

// ---------------------------------------------------------------- region

function hasRegion() {
  return state.regionW > 0 && state.regionH > 0;
}

function wantsRegion() {
  return el.sourceSelect.value === 'region' && hasRegion();
}

function showRegion() {
  el.regionText.textContent = hasRegion()
    ? `${state.regionW} × ${state.regionH} od (${state.regionX}, ${state.regionY})`
    : 'Nie zaznaczono obszaru';
  el.regionText.classList.toggle('region-text--empty', !hasRegion());
}

// A region is one file; a per-screen switch left on is ignored, and the page says so.
function showRegionHint() {
  el.regionHint.classList.toggle(
    'hidden', !(el.sourceSelect.value === 'region' && el.perScreen.checked));
}

// Lets the user draw the rectangle over the desktop. Resolves true once one is chosen;
// a cancel keeps the previous rectangle and says so quietly.
async function selectRegion() {
  if (state.selecting || state.recording) return false;
  state.selecting = true;
  el.btnSelectRegion.disabled = true;
  let rect;
  try {
    rect = await invoke('select_region');
  } catch (err) {
    showToast(errorText(err, 'Nie udało się zaznaczyć obszaru'), 'error');
    return false;
  } finally {
    state.selecting = false;
    el.btnSelectRegion.disabled = state.recording;
  }
  if (!rect || typeof rect.width !== 'number' || typeof rect.height !== 'number') {
    showToast('Zaznaczanie obszaru anulowane', 'info');
    return false;
  }
  state.regionX = rect.x;
  state.regionY = rect.y;
  state.regionW = rect.width;
  state.regionH = rect.height;
  state.touched.add('region');
  showRegion();
  refreshPreview();
  saveSettings();
  return true;
}

async function loadWindowList() {
  let windows;
  try {
    windows = await invoke('list_windows');
  } catch {
    return;
  }
  const list = Array.isArray(windows) ? windows : [];
  if (list.length === 0) {
    setOptions(el.windowSelect, [['', 'Brak okien']]);
  } else {
    setOptions(el.windowSelect, list.map((w) => [w.title, w.label || w.title]));
  }
}

async function refreshPreview() {
  if (state.recording) return;
  let url;
  try {
    // A region's preview is the region itself.
    const monitor = wantsRegion()
      ? `region:${state.regionX},${state.regionY},${state.regionW},${state.regionH}`
      : el.monitorSelect.value;
    url = await invoke('capture_preview', { monitor });
  } catch {
    return;
  }
  if (typeof url !== 'string' || url === '') return;
  const img = document.createElement('img');
  img.className = 'preview-img';
  img.alt = 'Podgląd';
  img.src = url;
  el.previewArea.replaceChildren(img);
}

async function loadAudioDevices() {
  let devices;
  try {
    devices = await invoke('list_audio_devices');
  } catch {
    setOptions(el.audioDeviceSelect, [['', 'Brak urządzeń audio']]);
    setOptions(el.micDeviceSelect, [['', 'Brak mikrofonów']]);
    return;
  }
  const system = devices && Array.isArray(devices.system) ? devices.system : [];
  const microphones = devices && Array.isArray(devices.microphones) ? devices.microphones : [];
  if (system.length > 0) {
    setOptions(el.audioDeviceSelect, system.map((d) => [d.id, d.name]));
  } else {
    setOptions(el.audioDeviceSelect, [['', 'Brak urządzeń wyjściowych']]);
    el.audioDeviceSelect.disabled = true;
  }
  if (microphones.length > 0) {
    setOptions(el.micDeviceSelect, microphones.map((name) => [name, name]));
  } else {
    setOptions(el.micDeviceSelect, [['', 'Brak mikrofonów']]);
    el.micDeviceSelect.disabled = true;
  }
}

function toggleCompanion(checkbox, select) {
  select.disabled = !checkbox.checked;
  if (checkbox.checked && select.options.length > 0 && select.value === '') {
    select.selectedIndex = 0;
  }
}

function onAudioToggle() {
  toggleCompanion(el.audioSystem, el.audioDeviceSelect);
}

function onMicToggle() {
  toggleCompanion(el.audioMic, el.micDeviceSelect);
}

function onLanToggle() {
  el.lanTarget.disabled = !el.lanPush.checked;
  if (el.lanPush.checked) el.lanTarget.focus();
  updateLanHint();
}

// The port field as the back end takes it: a whole number, or 0, which it refuses with its
// own text (an empty or broken field would otherwise make the whole configuration invalid).
function lanPort() {
  const n = Number(el.lanPort.value);
  return Number.isInteger(n) && n >= 0 && n <= 4294967295 ? n : 0;
}

// How to watch the stream on the receiving computer. A multicast group is joined by its
// address; with a file per monitor, monitor N goes to port + N - 1.
function updateLanHint() {
  el.lanHint.hidden = !el.lanPush.checked;
  const port = lanPort();
  const target = el.lanTarget.value.trim();
  const group = /^(22[4-9]|23[0-9])\./.test(target) || /^\[?ff[0-9a-f]{2}:/i.test(target);
  const at = group ? (target.startsWith('[') || !target.includes(':') ? target : `[${target}]`) : '';
  const url = (p) => `udp://@${at}${at ? ':' : ''}${p}`;
  // A region is one file whatever the switch says.
  const split = el.perScreen.checked && el.monitorSelect.value === 'all' &&
    el.sourceSelect.value !== 'region';
  const monitors = split ? state.monitors.length : 0;
  if (monitors > 1) {
    const each = [];
    for (let i = 0; i < monitors; i += 1) each.push(`vlc ${url(port + i)} (monitor ${i + 1})`);
    el.lanReceive.textContent = `Odbiór: ${each.join(', ')}`;
  } else {
    el.lanReceive.textContent = `Odbiór: vlc ${url(port)}`;
  }
}

function onFpsClick(event) {
  const button = event.currentTarget;
  for (const b of el.fpsButtons) {
    b.classList.toggle('active', b === button);
    b.setAttribute('aria-pressed', String(b === button));
  }
  state.fps = parseInt(button.dataset.fps, 10);
  if (event.isTrusted) state.touched.add('fps');
  saveSettings();
}

// The back end answers the first line of `ffmpeg -version`; the footer shows
// only the version number from it.
async function checkFfmpeg() {
  let text;
  try {
    text = await invoke('check_ffmpeg');
  } catch (err) {
    if (isConnectionError(err)) {
      // Nothing is known about FFmpeg; say what is actually wrong.
      state.ffmpegOk = false;
      state.connectionError = err.message;
      el.ffmpegStatus.textContent = 'Brak połączenia';
      el.ffmpegStatus.className = 'ffmpeg-status ffmpeg-missing';
      showToast(err.message, 'error');
      return;
    }
    text = undefined;
  }
  if (typeof text !== 'string') {
    state.ffmpegOk = false;
    el.ffmpegStatus.textContent = 'FFmpeg nie znaleziony';
    el.ffmpegStatus.className = 'ffmpeg-status ffmpeg-missing';
    return;
  }
  state.ffmpegOk = true;
  const lines = text.split('\n');
  if (lines[lines.length - 1].includes('Copyright')) {
    text = text.slice(0, text.lastIndexOf('Copyright'));
  }
  text = text.trim();
  const match = /version\s+([0-9.]+)/.exec(text);
  el.ffmpegStatus.textContent = match ? `FFmpeg ${match[1]}` : 'FFmpeg OK';
  el.ffmpegStatus.className = 'ffmpeg-status ffmpeg-ok';
}

// ---------------------------------------------------------------- recording

function formatTime(s) {
  const pad = (n) => String(n).padStart(2, '0');
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  return `${pad(hours)}:${pad(minutes)}:${pad(s % 60)}`;
}

function buildConfig() {
  const monitor = el.monitorSelect.value;
  const audioSystem = el.audioSystem.checked;
  const audioMic = el.audioMic.checked;
  const source = el.sourceSelect.value;
  let monitorRect = { x: 0, y: 0, width: 0, height: 0 };
  if (monitor !== 'all') {
    const entry = state.monitors[parseInt(monitor, 10)];
    if (entry) monitorRect = entry;
  }
  return {
    source,
    monitor,
    format: el.formatSelect.value,
    codec: el.codecSelect.value,
    resolution: el.resolutionSelect.value,
    quality: el.qualitySelect.value,
    fps: state.fps,
    audioSystem,
    audioMic,
    audioDevice: audioSystem ? el.audioDeviceSelect.value : '',
    micDevice: audioMic ? el.micDeviceSelect.value : '',
    outputDir: state.outputDir,
    lanPush: el.lanPush.checked,
    lanTarget: el.lanTarget.value,
    perScreen: el.perScreen.checked,
    windowTitle: source === 'window' ? el.windowSelect.value : '',
    // Only "Region" records a rectangle; the other sources send none.
    regionX: source === 'region' ? state.regionX : 0,
    regionY: source === 'region' ? state.regionY : 0,
    regionW: source === 'region' ? state.regionW : 0,
    regionH: source === 'region' ? state.regionH : 0,
    monitorX: monitorRect.x,
    monitorY: monitorRect.y,
    monitorW: monitorRect.width,
    monitorH: monitorRect.height,
    lanPort: lanPort(),
    filenamePattern: el.filenamePattern.value,
  };
}

// A start can take seconds (hardware encoders are tried first) and a stop
// waits for FFmpeg to finish the file. Meanwhile the wait is shown and further
// start or stop requests are ignored, so one click gives one request.
function setPending(kind) {
  state.pending = kind;
  const busy = kind !== null;
  el.btnRecord.classList.toggle('busy', busy);
  el.btnRecord.setAttribute('aria-busy', String(busy));
  el.btnStop.disabled = busy || !state.recording;
  el.btnPause.disabled = busy || !state.recording;
  if (busy) {
    const texts = { start: 'Uruchamianie…', stop: 'Zapisywanie…', pause: state.paused ? 'Wznawianie…' : 'Wstrzymywanie…' };
    el.status.textContent = texts[kind];
  } else {
    el.status.textContent = recordingStatusText();
  }
}

function recordingStatusText() {
  if (!state.recording) return 'Gotowy';
  return state.paused ? 'Wstrzymano' : 'Nagrywanie';
}

// A pause closes the recording's current part, a resume starts the next one; both answer
// the recorded time (pauses left out), which the timer then shows.
async function togglePause() {
  if (state.pending || !state.recording) return;
  setPending('pause');
  let result;
  try {
    result = await invoke('toggle_pause');
  } catch (err) {
    // The recording could not go on: the back end has finished it with what it had.
    setPending(null);
    setRecordingState(false);
    showToast(errorText(err, 'Błąd pauzy'), 'error');
    catchUpState();
    return;
  }
  setPending(null);
  const paused = Boolean(result && result.paused);
  const seconds = result && Number.isFinite(result.seconds) ? result.seconds : state.seconds;
  setPausedState(paused, seconds);
  catchUpState();
}

function setPausedState(paused, seconds) {
  state.paused = paused;
  state.seconds = seconds;
  el.timer.textContent = formatTime(seconds);
  clearInterval(state.timerInterval);
  state.timerInterval = paused ? null : startTicker();
  for (const node of [el.btnPause, el.timer, el.status]) node.classList.toggle('paused', paused);
  const tip = paused ? 'Wznów (F10)' : 'Pauza (F10)';
  el.btnPause.title = tip;
  el.btnPause.setAttribute('aria-label', tip);
  el.status.textContent = recordingStatusText();
}

function startTicker() {
  return setInterval(() => {
    state.seconds += 1;
    el.timer.textContent = formatTime(state.seconds);
  }, 1000);
}

// Something the back end kept for the page (a recording finished after a crash): shown once.
async function showNotice() {
  let text;
  try {
    text = await invoke('take_notice');
  } catch {
    return;
  }
  if (typeof text === 'string' && text !== '') showToast(text, 'info');
}

async function startRecording() {
  if (state.pending) return;
  if (!state.ffmpegOk) {
    showToast(state.connectionError || 'FFmpeg nie jest dostępny. Sprawdź instalację aplikacji.', 'error');
    return;
  }
  // "Region" without a rectangle: the user draws it first; a cancel starts nothing.
  if (el.sourceSelect.value === 'region' && !hasRegion()) {
    if (state.selecting) return;
    if (!(await selectRegion())) {
      return;
    }
  }
  // A folder typed but not yet committed (F9 straight from the field) counts.
  onOutputDirChange();
  const json = JSON.stringify(buildConfig());
  console.log('[Ekranolog] Recording config:', json);
  let result;
  setPending('start');
  try {
    result = await invoke('start_recording', { config: json });
  } catch (err) {
    setPending(null);
    showToast(errorText(err, 'Błąd nagrywania'), 'error');
    catchUpState();
    return;
  }
  setPending(null);
  state.pushFailureShown = false;
  setRecordingState(true);
  showToast('Nagrywanie rozpoczęte', 'success');
  if (result && typeof result.warning === 'string' && result.warning !== '') {
    showToast(result.warning, 'warning');
  }
  catchUpState();
}

// Stop requests still waiting for their answer: such an answer already carries what a
// pushed end of the same recording would say.
let stopsPending = 0;

async function stopRecording() {
  if (state.pending) return;
  setPending('stop');
  let result;
  let failure = null;
  stopsPending += 1;
  try {
    result = await invoke('stop_recording');
  } catch (err) {
    failure = err;
  } finally {
    stopsPending -= 1;
  }
  setPending(null);
  setRecordingState(false);
  if (failure) {
    showToast(errorText(failure, 'Błąd zatrzymywania'), 'error');
  } else {
    showSaved(result);
  }
  catchUpState();
}

// The back end ended a recording by itself (FFmpeg died, writing failed, the disk is
// nearly full): the page goes idle and says why, as after a failed stop. A warning about a
// running recording is shown and nothing else changes.
function onBackendEvent(event) {
  // The live stream failed; the recording goes on. Once per recording, whatever the number
  // of files that stream.
  if (event && event.type === 'push-failed') {
    if (state.recording && !state.pushFailureShown) {
      state.pushFailureShown = true;
      showToast(errorText(event.message, 'Push LAN przestał wysyłać obraz'), 'warning');
    }
    return;
  }
  if (event && event.type === 'notice') {
    showNotice();
    return;
  }
  // The recording goes on, but the file is not what the user sees (an encoder too slow).
  if (event && event.type === 'recording-warning') {
    if (state.recording && typeof event.message === 'string') showToast(event.message, 'warning');
    return;
  }
  // The desktop answered about the global shortcuts (it may first have asked its user).
  if (event && event.type === 'shortcuts') {
    showShortcutStatus(event.shortcuts);
    return;
  }
  if (event && event.type === 'settings-not-saved') {
    showToast(errorText(event.message, 'Nie można zapisać ustawień'), 'error');
    return;
  }
  if (event && event.type === 'state') {
    state.statesPushed += 1;
    followState(event);
    return;
  }
  if (!event || event.type !== 'recording-ended' || stopsPending > 0) return;
  if (state.recording) setRecordingState(false);
  showToast(errorText(event.message, 'Nagrywanie przerwane'), 'error');
}

// The back end's recording state changed, whoever changed it (the tray, the command line,
// another page): the page shows it as if it had clicked itself. Its own requests answer for
// themselves, so nothing is done while one waits; a recording that ended by itself was
// already told by its "recording-ended".
function followState(event, quiet) {
  if (state.pending || stopsPending > 0) {
    state.missedState = event;
    return;
  }
  const seconds = Number.isFinite(event.seconds) ? event.seconds : 0;
  if (event.state === 'recording' || event.state === 'paused') {
    const paused = event.state === 'paused';
    if (!state.recording) {
      state.pushFailureShown = false;
      setRecordingState(true);
      if (!quiet) showToast('Nagrywanie rozpoczęte', 'success');
      if (!quiet && typeof event.warning === 'string' && event.warning !== '') {
        showToast(event.warning, 'warning');
      }
      setPausedState(paused, seconds);
    } else if (state.paused !== paused) {
      setPausedState(paused, seconds);
    }
    return;
  }
  if (event.state !== 'idle' || !state.recording) return;
  setRecordingState(false);
  if (quiet) return;
  if (typeof event.error === 'string') {
    showToast(errorText(event.error, 'Błąd zatrzymywania'), 'error');
    return;
  }
  showSaved(event);
}

// After one of the page's own requests: a change pushed meanwhile (the tray stopped during
// the page's pause, a start from elsewhere made the page's fail) is shown now. The page's
// own change is among them, and shows nothing new.
function catchUpState() {
  const missed = state.missedState;
  state.missedState = null;
  if (missed) followState(missed);
}

// What a finished recording left: its file (or files) and a warning about what it lacks.
function showSaved(result) {
  if (result && Array.isArray(result.paths) && result.paths.length > 1) {
    showToast(`Zapisano ${result.paths.length} plików`, 'success');
  } else if (result && result.path) {
    const name = String(result.path).split(/[\\/]/).pop();
    showToast(`Zapisano: ${name}`, 'success');
  }
  // Saved, but short of what was recorded (a slow encoder lost frames or sound).
  if (result && typeof result.warning === 'string' && result.warning !== '') {
    showToast(result.warning, 'warning');
  }
}

// A page loaded while a recording runs (a reload, a second tab) shows it.
async function loadRecordingState() {
  const pushed = state.statesPushed;
  let answer;
  try {
    answer = await invoke('recording_state');
  } catch {
    return;
  }
  // A state pushed meanwhile is newer than this answer.
  if (state.statesPushed !== pushed) return;
  if (answer && typeof answer === 'object') followState(answer, true);
}

function toggleRecording() {
  if (state.pending) return;
  if (state.recording) {
    stopRecording();
  } else {
    startRecording();
  }
}

function setRecordingState(recording) {
  state.recording = recording;
  for (const node of [el.btnRecord, el.timer, el.status]) {
    node.classList.toggle('recording', recording);
  }
  setPausedState(false, state.seconds);
  el.status.textContent = recordingStatusText();
  el.btnPause.disabled = !recording;
  el.btnStop.disabled = !recording;
  for (const node of [
    el.monitorSelect, el.sourceSelect, el.formatSelect, el.qualitySelect,
    el.codecSelect, el.resolutionSelect, el.audioSystem, el.audioMic,
  ]) {
    node.disabled = recording;
  }
  el.audioDeviceSelect.disabled = recording || !el.audioSystem.checked;
  el.micDeviceSelect.disabled = recording || !el.audioMic.checked;
  el.btnSelectRegion.disabled = recording || state.selecting;
  applyPerScreenRule();

  if (recording) {
    clearInterval(state.timerInterval);
    state.seconds = 0;
    el.timer.textContent = formatTime(0);
    state.timerInterval = startTicker();
  } else {
    clearInterval(state.timerInterval);
    state.timerInterval = null;
  }
}

// ---------------------------------------------------------------- settings

async function loadOutputDir() {
  let dir;
  try {
    dir = await invoke('get_default_output_dir');
  } catch {
    return;
  }
  if (typeof dir !== 'string') return;
  state.defaultOutputDir = dir;
  // A folder typed or chosen while the answer was on its way is the user's choice: the
  // default must not replace it, or the recording lands somewhere else.
  if (state.outputDir !== '' || el.outputDir.value.trim() !== '') return;
  state.outputDir = dir;
  el.outputDir.value = dir;
}

async function browseOutputDir() {
  let dir;
  try {
    dir = await invoke('pick_folder', { current: state.outputDir || '' });
  } catch {
    return; // cancelled or no chooser: keep the folder, say nothing
  }
  if (typeof dir !== 'string' || dir === '') return;
  state.outputDir = dir;
  el.outputDir.value = dir;
  state.touched.add('outputDir');
  saveSettings();
}

function onOutputDirChange() {
  state.outputDir = el.outputDir.value.trim();
}

// ---------------------------------------------------------------- kept settings

// The back end keeps the choices in its settings file; the page loads them once the
// lists they refer to are filled, and sends every change. A new kept value is added here,
// in applySettings and in the back end's key table.
function settingsFromControls() {
  const monitorValue = el.monitorSelect.value;
  let monitor = 'all';
  if (monitorValue !== 'all') {
    const m = state.monitors[parseInt(monitorValue, 10)];
    if (m) monitor = { name: m.label, x: m.x, y: m.y, width: m.width, height: m.height };
  }
  const port = Number(el.lanPort.value);
  return {
    source: el.sourceSelect.value,
    monitor,
    codec: el.codecSelect.value,
    format: el.formatSelect.value,
    resolution: el.resolutionSelect.value,
    quality: el.qualitySelect.value,
    fps: state.fps,
    audioSystem: el.audioSystem.checked,
    audioDevice: el.audioDeviceSelect.value,
    audioMic: el.audioMic.checked,
    micDevice: el.micDeviceSelect.value,
    perScreen: el.perScreen.checked,
    outputDir: state.outputDir === state.defaultOutputDir ? '' : state.outputDir,
    filenamePattern: el.filenamePattern.value,
    lanPush: el.lanPush.checked,
    lanTarget: el.lanTarget.value,
    lanPort: Number.isInteger(port) && el.lanPort.value !== '' ? port : el.lanPort.value,
    region: { x: state.regionX, y: state.regionY, width: state.regionW, height: state.regionH },
    shortcutToggle: el.shortcutToggle.value,
    shortcutPause: el.shortcutPause.value,
  };
}

// Selects the value when the list has it; a value the list lacks changes nothing. True
// when the selection changed.
function selectIfPresent(select, value) {
  if (typeof value !== 'string' || select.value === value) return false;
  if (!Array.from(select.options).some((o) => o.value === value)) return false;
  select.value = value;
  return true;
}

// Which kept setting each control holds.
const SETTING_OF_CONTROL = {
  'source-select': 'source', 'monitor-select': 'monitor', 'codec-select': 'codec',
  'format-select': 'format', 'resolution-select': 'resolution', 'quality-select': 'quality',
  'audio-system': 'audioSystem', 'audio-device-select': 'audioDevice', 'audio-mic': 'audioMic',
  'mic-device-select': 'micDevice', 'per-screen': 'perScreen', 'output-dir': 'outputDir',
  'filename-pattern': 'filenamePattern', 'lan-push': 'lanPush', 'lan-target': 'lanTarget',
  'lan-port': 'lanPort', 'shortcut-toggle': 'shortcutToggle', 'shortcut-pause': 'shortcutPause',
};

function markTouched(event) {
  const key = event.target && SETTING_OF_CONTROL[event.target.id];
  if (key) state.touched.add(key);
}

function applySettings(s) {
  const fresh = (key) => !state.touched.has(key);
  if (fresh('source') && selectIfPresent(el.sourceSelect, s.source)) onSourceChange();
  if (fresh('monitor')) selectIfPresent(el.monitorSelect, s.monitor);
  for (const [select, key] of [
    [el.codecSelect, 'codec'], [el.formatSelect, 'format'],
    [el.resolutionSelect, 'resolution'], [el.qualitySelect, 'quality'],
  ]) {
    if (fresh(key)) selectIfPresent(select, s[key]);
  }
  const fpsButton = el.fpsButtons.find((b) => parseInt(b.dataset.fps, 10) === s.fps);
  if (fresh('fps') && fpsButton) onFpsClick({ currentTarget: fpsButton });
  if (fresh('audioSystem') && typeof s.audioSystem === 'boolean') el.audioSystem.checked = s.audioSystem;
  if (fresh('audioDevice')) selectIfPresent(el.audioDeviceSelect, s.audioDevice);
  onAudioToggle();
  if (fresh('audioMic') && typeof s.audioMic === 'boolean') el.audioMic.checked = s.audioMic;
  if (fresh('micDevice')) selectIfPresent(el.micDeviceSelect, s.micDevice);
  onMicToggle();
  applyPerScreenRule();
  if (fresh('perScreen') && typeof s.perScreen === 'boolean' && !el.perScreen.disabled) {
    el.perScreen.checked = s.perScreen;
  }
  if (fresh('outputDir') && typeof s.outputDir === 'string' && s.outputDir !== '') {
    state.outputDir = s.outputDir;
    el.outputDir.value = s.outputDir;
  }
  if (fresh('filenamePattern') && typeof s.filenamePattern === 'string') {
    el.filenamePattern.value = s.filenamePattern;
  }
  if (fresh('lanPush') && typeof s.lanPush === 'boolean') {
    el.lanPush.checked = s.lanPush;
    el.lanTarget.disabled = !s.lanPush;
  }
  if (fresh('lanTarget') && typeof s.lanTarget === 'string') el.lanTarget.value = s.lanTarget;
  if (fresh('lanPort') && Number.isInteger(s.lanPort)) el.lanPort.value = String(s.lanPort);
  for (const [field, key] of [[el.shortcutToggle, 'shortcutToggle'], [el.shortcutPause, 'shortcutPause']]) {
    if (fresh(key) && typeof s[key] === 'string') field.value = s[key];
  }
  updateLanHint();
  const r = s.region;
  if (fresh('region') && r && [r.x, r.y, r.width, r.height].every(Number.isInteger)) {
    state.regionX = r.x;
    state.regionY = r.y;
    state.regionW = r.width;
    state.regionH = r.height;
    showRegion();
  }
}

async function loadSettings(listsLoaded) {
  let answer;
  try {
    [answer] = await Promise.all([invoke('get_settings'), listsLoaded]);
  } catch {
    answer = null;
  }
  // A recording started meanwhile is not changed under the user's hands.
  if (answer && answer.settings && typeof answer.settings === 'object' && !state.recording) {
    const shownBefore = () => JSON.stringify([
      el.monitorSelect.value, state.regionX, state.regionY, state.regionW, state.regionH]);
    const before = shownBefore();
    applySettings(answer.settings);
    // A preview takes a while and holds up the commands behind it: only when it changes.
    if (shownBefore() !== before) refreshPreview();
  }
  const shown = settingsFromControls();
  // What the user changed before the settings came is sent now.
  for (const key of state.touched) shown[key] = undefined;
  state.savedSettings = shown;
  if (state.touched.size > 0) saveSettings();
  if (answer && typeof answer.notice === 'string' && answer.notice !== '') {
    showToast(answer.notice, 'warning');
  }
  if (answer) showShortcutStatus(answer.shortcuts);
  if (answer && Array.isArray(answer.notes)) {
    for (const note of answer.notes) showToast(String(note), 'info');
  }
}

// Sends what differs from the kept settings, one request after the other so that the back
// end applies them in the order they were made. Refused values are named in the answer.
let savesInFlight = Promise.resolve();

function saveSettings() {
  if (!state.savedSettings) return;
  const now = settingsFromControls();
  const changes = {};
  for (const [key, value] of Object.entries(now)) {
    if (JSON.stringify(value) !== JSON.stringify(state.savedSettings[key])) changes[key] = value;
  }
  if (Object.keys(changes).length === 0) return;
  state.savedSettings = now;
  savesInFlight = savesInFlight.then(async () => {
    let answer;
    try {
      answer = await invoke('save_settings', { changes: JSON.stringify(changes) });
    } catch {
      return; // the back end keeps what it had
    }
    if (answer && Array.isArray(answer.notes)) {
      for (const note of answer.notes) showToast(String(note), 'warning');
    }
    if (answer && answer.shortcuts) showShortcutStatus(answer.shortcuts);
  });
}

// ---------------------------------------------------------------- global shortcuts

// A field that records a key combination: focused, it takes the next combination pressed
// (modifiers and one key) in the form the back end keeps ("Ctrl+Shift+F9").
const SHORTCUT_KEYS = {
  Space: 'Space', PrintScreen: 'Print', Pause: 'Pause', Insert: 'Insert', Delete: 'Delete',
  Home: 'Home', End: 'End', PageUp: 'PageUp', PageDown: 'PageDown',
};

function shortcutKeyName(event) {
  const code = event.code || '';
  let m = /^F([1-9]|1[0-9]|2[0-4])$/.exec(code);
  if (m) return `F${m[1]}`;
  m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1];
  m = /^(?:Digit|Numpad)([0-9])$/.exec(code);
  if (m) return m[1];
  return SHORTCUT_KEYS[code] || '';
}

function shortcutProblemOf(field) {
  return field === el.shortcutToggle ? el.shortcutToggleProblem : el.shortcutPauseProblem;
}

function onShortcutKeyDown(event) {
  const field = event.currentTarget;
  // Tab moves on and Escape closes the dialog, as everywhere in it (a combination begun is
  // dropped).
  if (event.key === 'Tab' || event.key === 'Escape') {
    if (field.value.endsWith('…')) field.value = field.dataset.kept;
    return;
  }
  // Every other key is the field's: F9 here is a combination, not a recording.
  event.stopPropagation();
  event.preventDefault();
  if (event.repeat) return;
  const mods = [];
  if (event.ctrlKey) mods.push('Ctrl');
  if (event.shiftKey) mods.push('Shift');
  if (event.altKey) mods.push('Alt');
  if (event.metaKey) mods.push('Super');
  if (mods.length === 0 && (event.key === 'Backspace' || event.key === 'Delete')) {
    setShortcut(field, '');
    return;
  }
  const key = shortcutKeyName(event);
  if (!key) {
    // Only modifiers so far: show them while the key is awaited.
    field.value = mods.length ? `${mods.join('+')}+…` : field.dataset.kept;
    return;
  }
  const typing = key.length === 1 || key === 'Space';
  if (typing && !event.ctrlKey && !event.altKey && !event.metaKey) {
    field.value = field.dataset.kept;
    shortcutProblemOf(field).textContent =
      'Skrót z literą, cyfrą lub spacją wymaga Ctrl, Alt albo Super';
    return;
  }
  setShortcut(field, [...mods, key].join('+'));
}

function setShortcut(field, text) {
  field.value = text;
  field.dataset.kept = text;
  shortcutProblemOf(field).textContent = '';
  state.touched.add(SETTING_OF_CONTROL[field.id]);
  saveSettings();
}

function onShortcutFocus(event) {
  const field = event.currentTarget;
  field.dataset.kept = field.value;
  field.classList.add('shortcut-field--listening');
  field.placeholder = 'Naciśnij kombinację…';
}

function onShortcutBlur(event) {
  const field = event.currentTarget;
  field.classList.remove('shortcut-field--listening');
  // A combination begun and not finished is dropped.
  if (field.value.endsWith('…')) field.value = field.dataset.kept;
  field.placeholder = field.value === '' ? 'brak' : '';
}

// What the back end made of the kept shortcuts: a problem beside each field it could not
// take, what the desktop bound where its portal owns the combinations (the field keeps the
// combination asked for), and where the shortcuts work (or how to bind the command line).
function showShortcutStatus(status) {
  if (!status || typeof status !== 'object') return;
  const problems = status.problems && typeof status.problems === 'object' ? status.problems : {};
  const bound = status.bound && typeof status.bound === 'object' ? status.bound : {};
  const besides = (key) => {
    if (problems[key]) return String(problems[key]);
    if (status.mode === 'portal') return bound[key] ? `Pulpit przypisał: ${bound[key]}` : 'Pulpit nie przypisał tego skrótu';
    return '';
  };
  el.shortcutToggleProblem.textContent = besides('shortcutToggle');
  el.shortcutPauseProblem.textContent = besides('shortcutPause');
  el.shortcutsNote.textContent = typeof status.note === 'string' ? status.note : '';
}

let patternTimer = null;

function onPatternInput() {
  state.touched.add('filenamePattern');
  clearTimeout(patternTimer);
  patternTimer = setTimeout(() => {
    saveSettings();
  }, 300);
  updateFilenamePreview();
}

// The name comes from the back end's own naming, so it is the name the file will get
// (with "_2" when that one is taken). Only the newest answer is shown.
let previewRequest = 0;
let previewTicker = null;

async function updateFilenamePreview() {
  const mine = ++previewRequest;
  let answer;
  try {
    answer = await invoke('preview_file_name', { config: JSON.stringify(buildConfig()) });
  } catch (err) {
    if (mine === previewRequest) el.filenamePreview.textContent = '';
    return;
  }
  if (mine !== previewRequest) return;
  el.filenamePreview.textContent =
    answer && typeof answer.name === 'string' ? `Następne nagranie: ${answer.name}` : '';
}

// The dialog is modal: while it is open the keyboard focus stays inside it,
// and on closing it goes back to where it was.
let focusBeforeSettings = null;

function settingsOpen() {
  return !el.settingsModal.classList.contains('hidden');
}

function focusableIn(root) {
  const candidates = root.querySelectorAll('button, input, select, textarea, [tabindex]');
  return Array.from(candidates).filter((n) => !n.disabled && n.tabIndex >= 0 && n.getClientRects().length > 0);
}

function openSettings() {
  if (settingsOpen()) return;
  focusBeforeSettings = document.activeElement;
  el.settingsModal.classList.remove('hidden');
  const first = focusableIn(el.modalDialog)[0];
  if (first) first.focus();
  // {time} moves on every second; so does the name shown.
  updateFilenamePreview();
  clearInterval(previewTicker);
  previewTicker = setInterval(updateFilenamePreview, 1000);
}

function closeSettings() {
  if (!settingsOpen()) return;
  el.settingsModal.classList.add('hidden');
  clearInterval(previewTicker);
  previewTicker = null;
  const back = focusBeforeSettings;
  focusBeforeSettings = null;
  if (back && back !== document.body && back.isConnected) back.focus();
}

function keepFocusInSettings(event) {
  const items = focusableIn(el.modalDialog);
  if (items.length === 0) {
    event.preventDefault();
    return;
  }
  const first = items[0];
  const last = items[items.length - 1];
  const current = document.activeElement;
  const inside = el.modalDialog.contains(current);
  if (event.shiftKey && (!inside || current === first)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (!inside || current === last)) {
    event.preventDefault();
    first.focus();
  }
}

function switchTab(event) {
  const name = event.currentTarget.dataset.tab;
  for (const tab of el.tabButtons) tab.classList.toggle('active', tab.dataset.tab === name);
  for (const body of el.tabBodies) body.classList.toggle('hidden', body.id !== `tab-${name}`);
}

function onKeyDown(event) {
  if (event.key === 'F9') {
    event.preventDefault();
    toggleRecording();
  } else if (event.key === 'F10') {
    // F10 would otherwise move the focus to the menu bar in some browsers.
    event.preventDefault();
    togglePause();
  } else if (event.key === 'Escape') {
    closeSettings();
  } else if (event.key === 'Tab' && settingsOpen()) {
    keepFocusInSettings(event);
  }
}

// ---------------------------------------------------------------- shared

function showToast(message, type) {
  const kind = type || 'info';
  const toast = document.createElement('div');
  toast.className = `toast toast--${kind}`;
  const text = document.createElement('div');
  text.className = 'toast-text';
  text.textContent = message;
  toast.appendChild(text);
  if (kind === 'error') {
    // An error may need reading or copying (an FFmpeg line, a folder): it
    // stays until the user closes it.
    toast.setAttribute('role', 'alert');
    const close = document.createElement('button');
    close.type = 'button';
    close.className = 'toast-close';
    close.setAttribute('aria-label', 'Zamknij komunikat');
    close.addEventListener('click', () => dismissToast(toast));
    toast.appendChild(close);
  } else {
    setTimeout(() => dismissToast(toast), TOAST_DURATION_MS);
  }
  el.toastContainer.appendChild(toast);
  requestAnimationFrame(() => toast.classList.add('toast--visible'));
}

function dismissToast(toast) {
  toast.classList.remove('toast--visible');
  toast.addEventListener('transitionend', () => toast.remove(), { once: true });
  // A hidden page may never run the transition; do not leave the toast behind.
  setTimeout(() => toast.remove(), 600);
}

async function resizeWindow(width, height, minW, minH) {
  const bridge = window.ekranologBridge;
  if (!bridge || typeof bridge.setSize !== 'function') return;
  try {
    if (minW && minH) await bridge.setMinSize(minW, minH);
    await bridge.setSize(width, height);
    await bridge.center();
  } catch {
    // Sizing is cosmetic; the page works at any size.
  }
}

function initialize() {
  lookUpElements();

  const monitorsLoaded = loadMonitors();
  checkFfmpeg();
  loadOutputDir();
  const devicesLoaded = loadAudioDevices();
  loadSettings(Promise.all([monitorsLoaded, devicesLoaded]));

  el.sourceSelect.addEventListener('change', onSourceChange);
  el.monitorSelect.addEventListener('change', onMonitorChange);
  el.audioSystem.addEventListener('change', onAudioToggle);
  el.audioMic.addEventListener('change', onMicToggle);
  el.outputDir.addEventListener('change', onOutputDirChange);
  el.btnBrowse.addEventListener('click', browseOutputDir);
  el.btnRecord.addEventListener('click', toggleRecording);
  el.btnStop.addEventListener('click', stopRecording);
  el.btnPause.addEventListener('click', togglePause);
  el.btnSettings.addEventListener('click', openSettings);
  el.btnCloseSettings.addEventListener('click', closeSettings);
  el.modalBackdrop.addEventListener('click', closeSettings);
  for (const tab of el.tabButtons) tab.addEventListener('click', switchTab);
  for (const b of el.fpsButtons) b.addEventListener('click', onFpsClick);
  el.lanPush.addEventListener('change', onLanToggle);
  el.btnSelectRegion.addEventListener('click', selectRegion);
  el.perScreen.addEventListener('change', showRegionHint);
  el.lanTarget.addEventListener('input', updateLanHint);
  el.lanPort.addEventListener('input', updateLanHint);
  el.perScreen.addEventListener('change', updateLanHint);
  document.addEventListener('keydown', onKeyDown);
  el.filenamePattern.addEventListener('input', onPatternInput);
  for (const field of [el.shortcutToggle, el.shortcutPause]) {
    field.addEventListener('keydown', onShortcutKeyDown);
    field.addEventListener('focus', onShortcutFocus);
    field.addEventListener('blur', onShortcutBlur);
  }
  document.addEventListener('change', markTouched, true);
  // After the controls' own handlers (which may switch others off): send what changed.
  document.addEventListener('change', () => saveSettings());
  const bridge = window.ekranologBridge;
  if (bridge && typeof bridge.onEvent === 'function') bridge.onEvent(onBackendEvent);
  showNotice();
  loadRecordingState();

  onMonitorChange();

  resizeWindow(620, 660, 520, 560).then(() => refreshPreview());
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', initialize);
} else {
  initialize();
}
