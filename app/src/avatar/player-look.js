// The player's own look: where it is kept (the engine, or this computer in prototype mode),
// how it is read and how each change reaches the engine at once.
import { pageState, displayName, setLook, setCharacter, snap, snapshot } from '../engine/page-state.js';
import { engineBridge, messageOf, engineCommand } from '../engine/engine-bridge.js';
import { parseLook, formatLook, lookFromName, isPackId, LOOK_FIELDS } from './look-code.js';
import { lookOptions } from './avatar-parts.js';
import { builtInPacks, packState } from './character-pack.js';
import { showMessage } from '../base/stage-message.js';
import { frame } from '../base/frame.js';
import { changed } from '../base/dom.js';
import { signedIn, accountMode } from '../engine/selectors.js';

export const LOOK_KEY = 'vt-look-v1';
const lookListeners = [];
/** `fn()` after each change of the player's look (the stage redraws the player's figure). */
export const onLookChange = (fn) => { lookListeners.push(fn); };
const lookChanged = () => { for (const fn of lookListeners) fn(); };
// Catalogue item ids of the released skins; null until loaded.
export const releasedSkins = { items: null, loading: false };

/** Engine mode: the engine is attached and its snapshot carries `mode`. */
export const engineMode = () => engineBridge.native && pageState.live && !!accountMode();
export const inRoom = () => engineMode() && !!(snap().room_state || snap().room);

export function storedLook() {
  try {
    const text = localStorage.getItem(LOOK_KEY);
    if (!text) return null;
    const value = JSON.parse(text);
    return value && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

function storeLook(look) {
  const copy = Object.assign({}, look);
  if (engineMode()) delete copy.character;
  try {
    localStorage.setItem(LOOK_KEY, JSON.stringify(copy));
  } catch {
    // a full or refused storage keeps the engine's copy
  }
}

export function currentCharacter() {
  const s = snapshot();
  let id = s && s.character;
  if (!engineMode()) {
    const stored = storedLook();
    if (stored) id = stored.character;
  }
  return isPackId(id) ? id : '';
}

export const wornPack = () => {
  const id = currentCharacter();
  return id && packState(id).state !== 'missing' ? id : '';
};

export function playerLook() {
  const s = snapshot();
  const look = Object.assign(lookFromName(displayName()), parseLook(s && s.look));
  delete look.character;
  if (!engineMode()) {
    const stored = storedLook();
    if (stored) Object.assign(look, parseLook(formatLook(stored)));
  }
  const id = currentCharacter();
  if (id) look.character = id;
  return look;
}

export function saveLook(look) {
  storeLook(look);
  if (engineMode()) {
    const code = formatLook(look);
    setLook(code);
    engineCommand('look.set', { look: code }).catch((error) => showMessage(messageOf(error, '外觀沒有存好,再試一次')));
  }
  lookChanged();
}

export function setInstrument(code) {
  const value = code === 'audience' ? '' : code || '';
  if (!engineMode()) {
    saveLook(Object.assign(playerLook(), { instrument: value }));
    return Promise.resolve();
  }
  const stored = storedLook() || {};
  storeLook(Object.assign(stored, { instrument: value }));
  const look = parseLook(snap().look);
  look.instrument = value;
  setLook(formatLook(look));
  lookChanged();
  return engineCommand('look.instrument', { instrument: value });
}

const released = (item) => !releasedSkins.items || releasedSkins.items.includes(item);

/** The offered option ids of a look field: released ones and the current value. */
export function offeredOptions(field, look = playerLook()) {
  return Object.keys(lookOptions[field] || {}).filter((id) => released(field + '.' + id) || look[field] === id);
}

export function offeredPacks() {
  const current = currentCharacter();
  return builtInPacks().filter((id) => {
    const ok = releasedSkins.items ? releasedSkins.items.includes('character.' + id) : !engineMode();
    return (ok || id === current) && packState(id).state !== 'missing';
  });
}

const partsLocked = () => inRoom() || !!wornPack();

export function choosePart(field, value) {
  if (partsLocked() || !offeredOptions(field).includes(value)) return false;
  const look = playerLook();
  if (look[field] === value) return false;
  look[field] = value;
  saveLook(look);
  return true;
}

export function chooseCharacter(id) {
  if (inRoom()) return false;
  if (id && !offeredPacks().includes(id)) return false;
  if (id === currentCharacter()) return false;
  if (engineMode()) {
    setCharacter(id);
    engineCommand('character.set', { character: id }).catch((error) => showMessage(messageOf(error, '換角色沒有成功,再試一次')));
    lookChanged();
  } else {
    const look = playerLook();
    if (id) look.character = id;
    else delete look.character;
    saveLook(look);
  }
  return true;
}

export function lookByName() {
  if (partsLocked()) return false;
  const current = playerLook();
  const look = lookFromName(displayName());
  if (current.instrument) look.instrument = current.instrument;
  if (current.character) look.character = current.character;
  saveLook(look);
  return true;
}

export function randomLook(random = Math.random) {
  if (partsLocked()) return false;
  const look = playerLook();
  for (const field of LOOK_FIELDS) {
    if (field === 'instrument') continue;
    const ids = Object.keys(lookOptions[field]);
    look[field] = ids[Math.floor(random() * ids.length)];
  }
  saveLook(look);
  return true;
}

/** The once-a-second tick: figure refresh, released skins, account errors. */
const tickState = { lookJson: null, accountError: null };
export function lookTick() {
  if (changed(tickState, 'lookJson', playerLook())) {
    lookChanged();
    frame.request();
  }
  const s = snapshot();
  if (engineBridge.native && signedIn(s) && !releasedSkins.items && !releasedSkins.loading) {
    releasedSkins.loading = true;
    engineBridge.apiCall('GET', '/v1/skins').then((reply) => {
      releasedSkins.items = reply && Array.isArray(reply.items) ? reply.items.filter((i) => typeof i === 'string') : [];
    }, () => {}).finally(() => { releasedSkins.loading = false; });
  }
  const error = (s && s.account_error) || null;
  if (error !== tickState.accountError) {
    tickState.accountError = error;
    if (error) showMessage(error);
    frame.request();
  }
}
