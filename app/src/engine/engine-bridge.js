// The page's only gateway to the shell: engine commands (by the names docs/commands.md lists)
// with request ids, the pass-through REST calls and the snapshot cache.
import { shellInterface } from './shell.js';
import { frame, LEVELS_FRAME_MS } from '../base/frame.js';

export const GENERIC_ERROR = 'Vantrelo 出了點問題,請再試一次';
export const UNREACHABLE = '連不到 Vantrelo。如果剛剛關掉了 App,請重新打開 Vantrelo 再試一次';

export const fatalListeners = [];
export const emoteListeners = [];
export const streamLevelListeners = [];
export const snapshotListeners = [];
export const movesListeners = [];
export const onFatal = (fn) => { fatalListeners.push(fn); };
export const onEmote = (fn) => { emoteListeners.push(fn); };
export const onStreamLevels = (fn) => { streamLevelListeners.push(fn); };
/** `fn(moves)` gets the members' positions of every "moves" message. */
export const onMoves = (fn) => { movesListeners.push(fn); };
/** `fn(state)` gets the whole cached snapshot after every "state" and "meters" message. */
export const onSnapshot = (fn) => { snapshotListeners.push(fn); };

export const versionLabel = { label: '' };

export function commandError(error) {
  const e = new Error((error && error.message) || GENERIC_ERROR);
  if (error && typeof error === 'object') {
    for (const key of ['code', 'status', 'retry_after']) if (error[key] !== undefined) e[key] = error[key];
  }
  return e;
}

// A parameter is one path segment: its dots are encoded so that "." or ".." stay literal.
const encodeSegment = (value) => {
  const text = encodeURIComponent(value);
  return /^\.+$/.test(text) ? text.replace(/\./g, '%2E') : text;
};

/**
 * Fills {name} parameters of a path template, one encoded segment each, and normalises the path.
 * A parameter without a value is refused: its empty segment would name another resource.
 */
export function fillPath(template, params = {}) {
  return normalisePath(template.replace(/\{(\w+)\}/g, (_, name) => {
    const v = params[name];
    if (v === undefined || v === null || v === '') throw missingParameter(name);
    return encodeSegment(v);
  }));
}

function missingParameter(name) {
  const e = new Error('少了「' + name + '」,這個要求沒有送出');
  e.code = 'missing_parameter';
  return e;
}

/** The path without dot segments or doubled slashes (the query is kept as it is). */
export function normalisePath(path) {
  const q = String(path).indexOf('?');
  const head = q < 0 ? String(path) : String(path).slice(0, q);
  const query = q < 0 ? '' : String(path).slice(q);
  const segments = head.split('/');
  const trailing = segments.length > 1 && segments[segments.length - 1] === '';
  const out = [];
  for (const segment of segments) {
    if (segment === '' || segment === '.') continue;
    if (segment === '..') out.pop();
    else out.push(segment);
  }
  return '/' + out.join('/') + (trailing && out.length ? '/' : '') + query;
}

export function errorText(error) {
  if (error && typeof error === 'object' && error.message) {
    const line = (error.name || 'Error') + ': ' + error.message;
    if (error.stack && !String(error.stack).includes(error.message)) return line + '\n' + error.stack;
    return line;
  }
  if (error && typeof error === 'object' && error.stack) return String(error.stack);
  return String(error);
}

// A level told again within LEVEL_STEADY_DB of the one told last stays the one told last: the
// peak of a steady tone over a push's span moves by hundredths of a dB with its sampling phase,
// far below a meter's step, and every such change would bring a frame of the whole page.
export const LEVEL_STEADY_DB = 0.05;

const steadied = (db, last) =>
  typeof db === 'number' && typeof last === 'number' && Math.abs(db - last) < LEVEL_STEADY_DB ? last : db;

/** The "meters" data `data` with each level that moved less than LEVEL_STEADY_DB from `last`'s (the levels told before) as it was. */
export function steadyLevels(data, last) {
  if (!data || typeof data !== 'object' || !last || typeof last !== 'object') return data;
  const out = Object.assign({}, data);
  if (Array.isArray(data.input_levels) && Array.isArray(last.input_levels)) {
    out.input_levels = data.input_levels.map((db, i) => steadied(db, last.input_levels[i]));
  }
  if (Array.isArray(data.stream_levels) && Array.isArray(last.stream_levels)) {
    const before = new Map(last.stream_levels.filter(Array.isArray).map((e) => [e[0], e[1]]));
    out.stream_levels = data.stream_levels.map((e) => (Array.isArray(e) && before.has(e[0]) ? [e[0], steadied(e[1], before.get(e[0]))] : e));
  }
  for (const key of ['monitor_level', 'live_level']) {
    if (key in data) out[key] = steadied(data[key], last[key]);
  }
  return out;
}

function now() {
  return typeof performance !== 'undefined' ? performance.now() : Date.now();
}

/**
 * The bridge over the shell of `win`. Every engine message, shell event and answer calls
 * `changed` (a frame of the page's loop by default): the still page draws only after one. A
 * changed "meters" message calls `metersChanged` instead (by default a frame of the whole page
 * for the reading, on the meters' grid, which their falls share).
 */
export function createEngineBridge(win = globalThis, changed = () => frame.request(), metersChanged = () => frame.readingOnGrid(LEVELS_FRAME_MS)) {
  const shell = shellInterface(win);
  if (!shell) return { native: false, logError() {}, report() {} };

  const pendingRequests = new Map();
  // `changes` counts the merges that may have changed the snapshot (an unchanged "meters" does not)
  const cache = { state: null, full: false, moves: {}, changes: 0 };
  let beatAt = null;
  let nextId = 1;
  const logCounts = new Map();

  // The frame is asked for before the caller's continuation runs; it runs after it.
  const invoke = (cmd, args) => Promise.resolve().then(() => shell.invoke(cmd, args)).finally(changed);
  const listen = (event, listener) => shell.listen(event, (payload) => {
    changed();
    listener(payload);
  });

  function merge(data, full, same = false) {
    if (!data || typeof data !== 'object') return;
    cache.state = Object.assign({}, cache.state, data);
    if (!same) cache.changes += 1;
    if (Object.prototype.hasOwnProperty.call(data, 'metronome_beat_one_ago_ms')) beatAt = now();
    if (full) cache.full = true;
  }

  // "meters" come every push, changed or not: only a changed one brings a frame (its levels
  // steadied against the ones told before).
  let lastMeters = null;
  function handle(payload) {
    let message;
    try {
      message = typeof payload === 'string' ? JSON.parse(payload) : payload;
    } catch {
      return;
    }
    if (!message || typeof message !== 'object') return;
    const { type } = message;
    const meters = type === 'meters';
    const data = meters ? steadyLevels(message.data, cache.state) : message.data;
    const told = meters ? JSON.stringify(data) : null;
    const same = meters && told === lastMeters;
    if (meters) lastMeters = told;
    if (!same) (meters ? metersChanged : changed)();
    if (type === 'result') {
      const id = data && data.id;
      const entry = pendingRequests.get(id);
      if (!entry) return;
      pendingRequests.delete(id);
      if (data.error) entry.fail(commandError(data.error));
      else entry.ok(data.ok);
    } else if (type === 'state' || type === 'meters') {
      merge(data, type === 'state', same);
      if (type === 'meters' && data && data.stream_levels) {
        for (const fn of streamLevelListeners) fn(data.stream_levels);
      }
      for (const fn of snapshotListeners) fn(cache.state);
    } else if (type === 'moves') {
      cache.moves = data || {};
      for (const fn of movesListeners) fn(cache.moves);
    } else if (type === 'emote') {
      for (const fn of emoteListeners) fn(data);
    } else if (type === 'fatal') {
      for (const fn of fatalListeners) fn(data);
    }
  }

  const subscribed = Promise.resolve().then(() => shell.listen('vt', handle));
  subscribed.catch(() => {});

  async function command(name, args) {
    await subscribed;
    const id = nextId++;
    return new Promise((ok, fail) => {
      pendingRequests.set(id, { ok, fail });
      invoke('vt_command', { id, json: JSON.stringify({ cmd: name, args: args === undefined ? null : args }) })
        .catch((error) => {
          pendingRequests.delete(id);
          fail(error);
        });
    });
  }

  async function refreshSnapshot() {
    const state = await command('state.get', { reader: 'bridge' });
    merge(state, true);
    return cache.state;
  }

  function currentSnapshot() {
    return cache.full && cache.state ? Promise.resolve(cache.state) : refreshSnapshot();
  }

  async function agedSnapshot() {
    const state = await currentSnapshot();
    if (state && typeof state.metronome_beat_one_ago_ms === 'number' && beatAt !== null) {
      return Object.assign({}, state, { metronome_beat_one_ago_ms: state.metronome_beat_one_ago_ms + (now() - beatAt) });
    }
    return state;
  }

  /** The sign-in record the start-up reads: the mode, whether signed in, the account and its error. */
  async function signInRecord() {
    const s = (await currentSnapshot()) || {};
    return { mode: s.mode, signed_in: s.signed_in, waiting_storage: s.waiting_storage, account: s.account, error: s.login_error };
  }

  async function apiCall(method, template, { params, body } = {}) {
    const path = fillPath(template, params || {});
    return command('api.call', body === undefined ? { method, path } : { method, path, body });
  }

  function logError(label, error) {
    const key = (label + ':' + errorText(error)).slice(0, 1000);
    if (!logCounts.has(key) && logCounts.size >= 200) logCounts.clear();
    const count = (logCounts.get(key) || 0) + 1;
    logCounts.set(key, count);
    if (count === 1 || count === 10 || count === 100 || count % 1000 === 0) {
      const text = count === 1 ? key : key + '(第 ' + count + ' 次)';
      command('page.log', { text }).catch(() => {});
    }
  }

  function report(name, params = {}) {
    command('analytics.event', { name, params }).catch((error) => logError('使用量回報 ' + name, error));
  }

  /** Sends command `name`, then asks for a fresh snapshot so that its change shows before the next push. */
  async function send(name, args) {
    const ok = await command(name, args);
    refreshSnapshot().catch(() => {});
    return ok;
  }

  function loadPgmPath(path, name, source) {
    return send('pgm.load_file', { path, name: name || String(path).split(/[/\\]/).pop(), source: source || 'file' });
  }

  const bridge = {
    native: true,
    command,
    send,
    apiCall,
    snapshot: agedSnapshot,
    moves: () => cache.moves,
    signInRecord,
    quit: () => invoke('app_quit'),
    startError: () => invoke('vt_start_error'),
    logError,
    report,
    async loadPgmFile() {
      const path = await invoke('app_pick_audio_file');
      if (!path) return false;
      await loadPgmPath(path);
      return true;
    },
    loadPgmPath,
    onFileDrop(listener) {
      return Promise.resolve().then(() => listen('file-drop', (payload) => {
        const paths = payload && payload.paths;
        if (Array.isArray(paths) && paths.length) listener(paths[0]);
      }));
    },
    /** Subscribes to the failure of the room the run command asked for at start (the shell's event). */
    onStartRoomFailed(listener) {
      return Promise.resolve().then(() => listen('start-room', (payload) => {
        if (payload && payload.error) listener(commandError(payload.error));
      }));
    },
    copyText: (text) => invoke('plugin:clipboard-manager|write_text', { text }),
    pickFolder: () => invoke('app_pick_folder'),
    revealPath: (path) => invoke('app_reveal_path', { path }),
    appInfo: () => invoke('app_info'),
    airdropMode: () => invoke('airdrop_mode'),
    updateCheck: () => invoke('app_update_check'),
    updateDownload: () => invoke('app_update_download'),
    updateInstall: () => invoke('app_update_install'),
    installDawPlugin: () => invoke('app_install_daw_plugin'),
    youtubeStatus: () => invoke('youtube_status'),
    youtubeInstall: () => invoke('youtube_install'),
    youtubeFetch: (url) => invoke('youtube_fetch', { url }),
    onYoutubeProgress: (listener) => Promise.resolve().then(() => listen('youtube', listener)),
    // for the page's own modules: the cached record and its pending table
    _cache: cache,
    _pending: pendingRequests,
  };

  if (win && typeof win.addEventListener === 'function') {
    win.addEventListener('error', (event) => {
      logError('頁面錯誤', event.error || (event.message + '(' + event.filename + ':' + event.lineno + ')'));
    });
    win.addEventListener('unhandledrejection', (event) => logError('沒有接住的錯誤', event.reason));
  }

  invoke('app_info').then((info) => {
    versionLabel.label = info && info.version ? 'Vantrelo v' + info.version : '';
    if (win.document) for (const el of win.document.querySelectorAll('.app-version')) el.textContent = versionLabel.label;
  }).catch(() => {});

  return bridge;
}

export const engineBridge = createEngineBridge(typeof window !== 'undefined' ? window : undefined);

/** The text to show for a failed call: its final message, else the caller's fallback. */
export const messageOf = (error, fallback) => (error && error.message) || fallback;

/** An error handler that writes to the page log under `label` (for frame subscriptions and other loops). */
export const logAs = (label) => (error) => engineBridge.logError(label, error);

/**
 * Sends the engine command `name` (a name docs/commands.md lists) and then refreshes the
 * snapshot; answers the command's result. Without the engine it fails with UNREACHABLE.
 */
export function engineCommand(name, args) {
  if (engineBridge.native) return engineBridge.send(name, args);
  return Promise.reject(new Error(UNREACHABLE));
}

/** Asks the engine for a reading (`settings.get`, `devices.list`); UNREACHABLE without the engine. */
export function engineRead(name) {
  if (engineBridge.native) return engineBridge.command(name);
  return Promise.reject(new Error(UNREACHABLE));
}

/** The sign-in record from the snapshot (see the bridge's `signInRecord`); UNREACHABLE without the engine. */
export function signInRecord() {
  if (engineBridge.native) return engineBridge.signInRecord();
  return Promise.reject(new Error(UNREACHABLE));
}

/** Asks the shell to quit the application; UNREACHABLE without the shell. */
export function quitApp() {
  if (engineBridge.native) return engineBridge.quit();
  return Promise.reject(new Error(UNREACHABLE));
}

/** Writes text to the clipboard: the shell's, or the browser's without a shell. */
export function copyText(text) {
  if (engineBridge.native) return engineBridge.copyText(text);
  if (typeof navigator !== 'undefined' && navigator.clipboard) return navigator.clipboard.writeText(text);
  return Promise.reject(new Error('這裡不能複製'));
}
