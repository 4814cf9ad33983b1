// The page's one record of engine state, its setters, its change listeners, the 300 ms poll
// and the start-up readiness check. Readings of the snapshot are in selectors.js.
import { frame } from '../base/frame.js';
import { engineBridge, onSnapshot } from './engine-bridge.js';
import { setText } from '../base/dom.js';

export const pageState = {
  live: false, state: null, settings: null, joined: false, capacity: null, entrySeat: null,
  moves: {}, switchShown: false, closedByMe: false, liveConfirmed: false,
};

export const setSettings = (settings) => { pageState.settings = settings; };
export const setLook = (look) => { if (pageState.state) pageState.state.look = look; };
export const setCharacter = (id) => { if (pageState.state) pageState.state.character = id; };
export function mergeChannel(source, fields) {
  const s = pageState.state;
  if (!s) return;
  const list = Array.isArray(s.channels) ? s.channels.slice() : [];
  const i = list.findIndex((entry) => entry && entry[0] === source);
  if (i >= 0) list[i] = [source, Object.assign({}, list[i][1], fields)];
  else list.push([source, Object.assign({}, fields)]);
  s.channels = list;
}
export const mergeSpace = (fields) => { if (pageState.state) pageState.state.space = Object.assign({}, pageState.state.space, fields); };
export function setMaster(db, mute) {
  if (!pageState.state) return;
  pageState.state.master_db = db;
  pageState.state.master_mute = mute;
}
export function addBlocked(account) {
  if (!pageState.state) return;
  const list = Array.isArray(pageState.state.blocked) ? pageState.state.blocked : [];
  pageState.state.blocked = list.includes(account) ? list.slice() : [...list, account];
}
export function removeBlocked(account) {
  if (!pageState.state) return;
  pageState.state.blocked = (pageState.state.blocked || []).filter((a) => a !== account);
}
export const setJoined = (v) => { pageState.joined = v; };
export const setEntry = (capacity, seat) => { pageState.capacity = capacity; pageState.entrySeat = seat; };
export const setMoves = (moves) => { pageState.moves = moves; };
export const markSwitchShown = () => { pageState.switchShown = true; };
export const setClosedByMe = (v = true) => { pageState.closedByMe = v; };
export const clearClosedByMe = () => { pageState.closedByMe = false; };
export const setLiveConfirmed = (v) => { pageState.liveConfirmed = v; };

/** The current snapshot, or an empty record while there is none (for modules that read many fields). */
export const snap = () => pageState.state || {};
/** The current snapshot, or null while there is none. */
export const snapshot = () => pageState.state;
/** The engine is attached and answered: the page sends and shows what the engine says. */
export const engineLive = () => !!(pageState.live && engineBridge.native);

// Run after each poll round in registration order, each one guarded on its own.
const listeners = [];
const UNSEEN = Symbol('unseen');

/**
 * Calls `listener(selection, state)` after each poll round in which `selector(state)` differs
 * (Object.is) from the round before, the first round always. A listener that throws is logged
 * under `label` and the others still run.
 */
export function onChange(selector, listener, label = '讀狀態') {
  listeners.push({ selector, listener, label, last: UNSEEN });
}

/**
 * Calls `listener(state)` after every poll round: for watches that also count time. With
 * `atStart`, also once at start-up as soon as the engine answered (applyStartState), so that a
 * room the engine is already in is followed from the first frame, not from the first poll.
 */
export function onPoll(listener, label = '讀狀態', { atStart = false } = {}) {
  listeners.push({ selector: null, listener: (_, state) => listener(state), label, last: UNSEEN, atStart });
}

/**
 * A selector of several parts, for onChange: answers the same array while every part is the
 * same (Object.is) as the round before, a new one once any part changed.
 */
export function selectParts(...selectors) {
  let last = null;
  return (state) => {
    const parts = selectors.map((select) => select(state));
    if (last && parts.every((part, i) => Object.is(part, last[i]))) return last;
    last = parts;
    return parts;
  };
}

/** Runs the listeners for one round (the poll's last step). */
export function runStateListeners(state, bridge = engineBridge) {
  runListeners(listeners, state, bridge);
}

/** Runs, once, the poll listeners registered `atStart` with the state the readiness check read. */
export function applyStartState(state = pageState.state, bridge = engineBridge) {
  runListeners(listeners.filter((entry) => entry.atStart), state, bridge);
}

function runListeners(list, state, bridge) {
  for (const entry of list) {
    try {
      if (entry.selector) {
        const selection = entry.selector(state);
        if (Object.is(selection, entry.last)) continue;
        entry.last = selection;
        entry.listener(selection, state);
      } else {
        entry.listener(undefined, state);
      }
    } catch (error) {
      bridge.logError(entry.label, error);
    }
  }
}

/** The state record with its listeners, as features receive it in `page.state`. */
export const pageStore = { record: pageState, snap, onChange, onPoll };

export function withTimeout(promise, ms, step, label) {
  let timer;
  const timeout = new Promise((_, fail) => {
    timer = setTimeout(() => {
      const e = new Error('卡在「' + label + '」:' + ms / 1000 + ' 秒都沒有回應。');
      e.step = step;
      fail(e);
    }, ms);
  });
  return Promise.race([Promise.resolve(promise), timeout]).finally(() => clearTimeout(timer));
}

export async function checkEngine(bridge = engineBridge) {
  if (!bridge.native) {
    pageState.live = false;
    return null;
  }
  const startError = await withTimeout(bridge.startError(), 15000, 'engine_state', '問引擎有沒有建起來');
  if (startError) {
    pageState.live = false;
    return startError;
  }
  pageState.state = await withTimeout(bridge.snapshot(), 15000, 'engine_state', '向引擎要狀態');
  pageState.settings = await withTimeout(bridge.command('settings.get'), 15000, 'engine_state', '向引擎要設定');
  pageState.live = true;
  setTimeout(() => pollState(bridge), 300);
  return null;
}

// The bridge's snapshot the last round read: a round that reads a changed one brings a frame.
let polledSnapshot = null;

// The page's copy follows each message the bridge merges, so the frame the message brings shows
// it; the next poll round then finds nothing new and brings no second frame.
onSnapshot((state) => {
  if (!pageState.live || !engineBridge._cache) return;
  pageState.state = state;
  polledSnapshot = engineBridge._cache.changes;
});

export async function pollState(bridge = engineBridge) {
  try {
    const state = await bridge.snapshot();
    pageState.state = state;
    const snapshot = bridge._cache ? bridge._cache.changes : state;
    if (snapshot !== polledSnapshot) {
      polledSnapshot = snapshot;
      frame.request();
    }
    if (state && state.switching === true) {
      markSwitchShown();
      showBanner('切換錄音介面中…');
    } else if (pageState.switchShown) {
      pageState.switchShown = false;
      hideBanner();
      pageState.settings = await bridge.command('settings.get');
    }
    pageState.live = true;
    runStateListeners(state, bridge);
  } catch (error) {
    bridge.logError('讀狀態', error);
  }
  setTimeout(() => pollState(bridge), 300);
}

export function displayName() {
  return (pageState.state && pageState.state.name) || (pageState.settings && pageState.settings.name) || '你';
}

export function roomCode() {
  const s = pageState.state;
  if (!engineBridge.native) return 'K7RM3Q';
  return (s && s.room) || '';
}

export function setLocked(element, reason) {
  const locked = !!reason;
  if (element.disabled !== locked) element.disabled = locked;
  const title = reason || '';
  if (element.title !== title) element.title = title;
}

let banner = null;
export function showBanner(text) {
  if (!banner) {
    banner = document.createElement('div');
    banner.id = 'banner';
    document.body.appendChild(banner);
  }
  setText(banner, text);
  banner.style.display = 'block';
}
export function hideBanner() {
  if (banner) banner.style.display = 'none';
}
