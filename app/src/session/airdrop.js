// AirDrop borrows the Wi-Fi radio every half second on a Mac, which shows up as drop-outs.
// The shell reads the setting; the page only asks now and then and only on wireless.
import { frame } from '../base/frame.js';
import { engineBridge } from '../engine/engine-bridge.js';
import { el } from '../base/dom.js';

export const airdropAdvice = '到系統設定 → 一般 → AirDrop 與接續互通，設成「均不允許」';
const WIRELESS = ['wifi', 'hotspot', 'mobile'];

// mode: the last text the shell gave (null: none or a failed reading); platform from app_info.
export const airdropState = { mode: null, at: -Infinity, reading: false, platform: '' };

export const onWireless = (net) => WIRELESS.includes(net);

/** AirDrop is in the way: a Mac on wireless whose AirDrop setting is anything but "Off". */
export function airdropInTheWay(platform, net, mode) {
  return platform === 'macos' && onWireless(net) && typeof mode === 'string' && mode !== 'Off';
}

/** Asks the shell for the setting unless a reading runs or the last one is under `minGapMs` old. */
export function readAirdropMode(minGapMs, now = performance.now()) {
  if (airdropState.reading || !engineBridge.native) return;
  // read again when it is due, whether or not anything else brings a frame
  if (now - airdropState.at < minGapMs) {
    frame.wakeAt(airdropState.at + minGapMs);
    return;
  }
  airdropState.reading = true;
  airdropState.at = now;
  Promise.resolve().then(() => engineBridge.airdropMode()).then(
    (mode) => { airdropState.mode = typeof mode === 'string' ? mode : null; },
    () => { airdropState.mode = null; },
  ).finally(() => { airdropState.reading = false; });
}

/* ---------- the card ---------- */

export const NEVER_KEY = 'vt-airdrop-tip-never';
const readNever = () => {
  try {
    return localStorage.getItem(NEVER_KEY) === '1';
  } catch {
    return false;
  }
};

// open; airdrop: the mode class reported with each close; the room it opened in, the room it
// was dismissed for; never: the player asked not to be told again.
export const airdropCard = { open: false, airdrop: 'other', roomId: null, dismissedRoom: null, never: null, root: null, first: null };

export const modeClass = (mode) => ({ Everyone: 'everyone', 'Contacts Only': 'contacts', missing: 'missing' })[mode] || 'other';

/** The card (built with the room sidebar). */
export function airdropCardElement() {
  const c = airdropCard;
  if (c.root) return c.root;
  c.first = el('button', { type: 'button', class: 'airdrop-go', 'data-airdrop': 'ok', text: '知道了', onclick: () => closeAirdropCard('ok') });
  const never = el('button', { type: 'button', 'data-airdrop': 'never', text: '不再提醒', onclick: () => closeAirdropCard('never') });
  c.root = el('div', { id: 'airdrop-card', role: 'dialog', 'aria-labelledby': 'airdrop-title', hidden: true },
    el('div', { class: 'echo-box' },
      el('h3', { id: 'airdrop-title', text: '你的 AirDrop 開著，它會每 0.5 秒借用 Wi-Fi,聲音可能斷斷續續' }),
      el('p', { text: '到「系統設定 → 一般 → AirDrop 與接續互通」,把 AirDrop 設成「均不允許」。能接網路線的話，接網路線還是最穩。' }),
      el('div', { class: 'sb-confirm-foot' }, c.first, never)));
  c.root.addEventListener('keydown', (event) => { if (event.key === 'Escape') closeAirdropCard('ok'); });
  return c.root;
}

export function closeAirdropCard(action) {
  const c = airdropCard;
  if (!c.open) return;
  c.open = false;
  if (c.root) c.root.hidden = true;
  if (action === 'ok') c.dismissedRoom = c.roomId;
  if (action === 'never') {
    c.never = true;
    try {
      localStorage.setItem(NEVER_KEY, '1');
    } catch { /* not kept: asked again next launch */ }
  }
  engineBridge.report('airdrop_tip', { action, airdrop: c.airdrop });
}

const bad = (g) => g === 'yellow' || g === 'red';

/**
 * Every time the room's rows are graded: reads the AirDrop setting while it matters, closes the
 * card once AirDrop is off, and opens it when AirDrop is in the way of an unsteady connection.
 * `me`: the player's net and shown up/down grades; `unstable`: the room text is set.
 */
export function checkAirdropCard({ roomId, net, up, down, unstable, echoOpen, now = performance.now() }) {
  const c = airdropCard;
  if (c.never === null) c.never = readNever();
  const platform = airdropState.platform;
  if (platform !== 'macos') return;
  if (c.open || (!c.never && c.dismissedRoom !== roomId && onWireless(net))) readAirdropMode(c.open ? 1000 : 5000, now);
  if (c.open && !airdropState.reading && airdropState.mode === 'Off') closeAirdropCard('fixed');
  if (c.open) {
    if (c.root) c.root.hidden = !!echoOpen;
    return;
  }
  if (!airdropInTheWay(platform, net, airdropState.mode) || !(bad(up) || bad(down)) || unstable || echoOpen) return;
  if (c.never || c.dismissedRoom === roomId) return;
  Object.assign(c, { open: true, airdrop: modeClass(airdropState.mode), roomId });
  if (c.root) {
    c.root.hidden = false;
    c.first.focus();
  }
}

/** Leaving the room scene closes the card and forgets the room it was dismissed for. */
export function airdropLeftRoom() {
  closeAirdropCard('left');
  airdropCard.dismissedRoom = null;
}
