// The layers that hold the player's attention over the room: the stage message, a canvas
// panel, the help page and the other modal cards. What shows only now and then (the room
// tours) waits while one of them is open. Layers that are overlays are read from the overlay
// registry; the others are added by their owners with registerBlocking.
import { stageMessage } from '../base/stage-message.js';
import { openPanelName } from './device.js';
import { decorState } from './decorating.js';
import { isOverlayOpen } from './overlays.js';

// In the order blockingDialog() names them.
export const BLOCKING_ORDER = [
  'message', 'device', 'help', 'chart-stand', 'close-ask', 'live-ask', 'echo-ask', 'airdrop', 'rent', 'record',
  'user-card', 'update-check', 'stage-code', 'decor',
];

const overlay = (name) => () => isOverlayOpen(name);
const checks = new Map([
  ['message', [() => !!stageMessage.text]],
  ['device', [() => !!openPanelName()]],
  ['help', [overlay('help')]],
  ['chart-stand', [overlay('music-stand')]],
  ['airdrop', [overlay('airdrop-card')]],
  ['record', [overlay('record-panel')]],
  ['user-card', [overlay('user-card')]],
  ['update-check', [overlay('update-check')]],
  ['stage-code', [overlay('stage-code')]],
  ['decor', [() => decorState.on]],
]);

/** Adds a check to blocking layer `name` (one of BLOCKING_ORDER): the layer is open when any of its checks holds. */
export function registerBlocking(name, isOpen) {
  if (!BLOCKING_ORDER.includes(name)) throw new Error('registerBlocking:' + name + ' 不在 BLOCKING_ORDER(blocking)');
  if (!checks.has(name)) checks.set(name, []);
  checks.get(name).push(isOpen);
}

/** An element of the page that is there and not hidden (a card shown by clearing `hidden`). */
export const shownById = (id) => () => {
  const node = typeof document !== 'undefined' ? document.getElementById(id) : null;
  return !!node && !node.hidden;
};

/** The name of the first open blocking layer, or '' when none is open. */
export function blockingDialog() {
  for (const name of BLOCKING_ORDER) {
    const list = checks.get(name);
    if (list && list.some((isOpen) => isOpen())) return name;
  }
  return '';
}
