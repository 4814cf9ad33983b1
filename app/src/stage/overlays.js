// One registry of what opens over the page: the hall, the canvas panels, dialogs, cards and
// sheets. Each registers once under its name with {kind, open?(...args), close(), isOpen(),
// onKey?(event), group?, rect?(), covers?(), capture?()} (covers: while open, whether it hides the
// whole stage, which then draws nothing; capture: while open, whether it needs the player's audio
// input, as a meter or a detection shows it). Opening one member of a group closes the group's other open members;
// the hall's Escape goes to its open sheets in ESCAPE_ORDER (the first that takes the key ends
// it), as KEY_CAPTURE_ORDER ranks key handlers; anyOpen() is the one answer to "is something
// over the stage?" (walking, Space, the emote keys). Opening an unknown name does nothing but
// write a line to the page log.
import { engineBridge } from '../engine/engine-bridge.js';

export const OVERLAY_KINDS = ['screen', 'panel', 'dialog', 'card', 'sheet'];
// A screen (the hall) and a sheet (a side panel) leave the stage its keys; the others take them.
const COVERING = ['panel', 'dialog', 'card'];
// The hall's sheets, in the order Escape closes them.
export const ESCAPE_ORDER = ['gm-gifts', 'gm-announce', 'inbox', 'music-stand', 'jam-panel'];

const records = new Map();

/** Registers an overlay; a name registers once. */
export function registerOverlay(name, record) {
  if (records.has(name)) throw new Error('registerOverlay:' + name + ' 已經登記過了(overlays)');
  if (!OVERLAY_KINDS.includes(record.kind)) throw new Error('registerOverlay:' + name + ' 的 kind ' + record.kind + ' 不在 OVERLAY_KINDS(overlays)');
  records.set(name, { name, ...record });
}

export const hasOverlay = (name) => records.has(name);
export const isOverlayOpen = (name) => !!records.has(name) && !!records.get(name).isOpen();

/** Opens `name` with `args`; when it opened, the other open members of its group close. Answers whether it is open. */
export function openOverlay(name, ...args) {
  const record = records.get(name);
  if (!record) {
    engineBridge.logError('開視窗', new Error('沒有登記的視窗:' + name));
    return false;
  }
  if (record.open) record.open(...args);
  if (!record.isOpen()) return false;
  if (record.group) {
    for (const other of records.values()) if (other !== record && other.group === record.group && other.isOpen()) other.close();
  }
  return true;
}

/** Closes `name` when it is open. */
export function closeOverlay(name) {
  const record = records.get(name);
  if (record && record.isOpen()) record.close();
}

/** Opens `name` when it is closed, else closes it. */
export function toggleOverlay(name, ...args) {
  if (isOverlayOpen(name)) closeOverlay(name);
  else openOverlay(name, ...args);
}

/** Whether something that takes the stage's keys is open. */
export function anyOpen() {
  for (const record of records.values()) if (COVERING.includes(record.kind) && record.isOpen()) return true;
  return false;
}

/** Whether an open overlay hides the whole stage (its record's `covers()` answers so): the stage then draws nothing. */
export function stageCovered() {
  for (const record of records.values()) if (record.covers && record.isOpen() && record.covers()) return true;
  return false;
}

/** Whether an open overlay needs the audio input now (its record's `capture()` answers so). */
export function wantsCapture() {
  for (const record of records.values()) if (record.capture && record.isOpen() && record.capture()) return true;
  return false;
}

/** The screen rectangle of open overlay `name` when its record offers one (the notices keep clear of it), else null. */
export function overlayRect(name) {
  const record = records.get(name);
  return record && record.rect && record.isOpen() ? record.rect() : null;
}

/** The name of the open member of `group`, or null. */
export function openInGroup(group) {
  for (const record of records.values()) if (record.group === group && record.isOpen()) return record.name;
  return null;
}

/** Gives an Escape to the open overlays of `names` in order (a record without `onKey` closes); answers whether one took it. */
export function escapeOverlays(event, names = ESCAPE_ORDER) {
  for (const name of names) {
    const record = records.get(name);
    if (!record || !record.isOpen()) continue;
    if (record.onKey ? record.onKey(event) : (record.close(), true)) return true;
  }
  return false;
}

/** The registry as features receive it in `page.overlays`. */
export const overlays = {
  register: registerOverlay, has: hasOverlay, open: openOverlay, close: closeOverlay, toggle: toggleOverlay,
  isOpen: isOverlayOpen, anyOpen, openInGroup, rect: overlayRect, escape: escapeOverlays, wantsCapture,
};
