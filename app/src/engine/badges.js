// Badges and owned items: the badges of every account the page meets, fetched in batches
// and kept five minutes; the player's own owned items; switching the player's badge; and
// the small DOM elements that put a badge's lamp beside a name and its ring around an avatar.
// A badge's kind comes only from the catalogue below, so a service text never becomes a
// class name.
import { pageState } from './page-state.js';
import { engineBridge, messageOf } from './engine-bridge.js';
import { accountFlags, refreshAccount } from './account-flags.js';
import { showMessage } from '../base/stage-message.js';
import { el, escapeHtml } from '../base/dom.js';
import { accountId } from './selectors.js';
import { frame } from '../base/frame.js';

export const BADGE_KINDS = ['blue', 'amber'];
export const BADGE_SERIES_TITLE = '創團徽章';
export const badgeCatalogue = [
  { item: 'badge.founder-blue', kind: 'blue', name: '藍燈創團徽章' },
  { item: 'badge.founder-amber', kind: 'amber', name: '琥珀創團徽章' },
];
export const BADGE_TTL_MS = 300000;
export const BADGE_RETRY_MS = 30000;
export const BADGE_BATCH = 50;
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

const emptyOwned = () => ({ items: null, loading: false, failed: false });
export const badgeCache = { known: new Map(), want: new Set(), asking: new Set(), gen: 0, owner: null, online: null, owned: emptyOwned() };
const ownedListeners = [];

const isRecord = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const snapshot = () => pageState.state;
const ownAccount = () => accountId(snapshot());

/** The badge of an account (the player's own from `/v1/me`), asking for it when unknown or old. */
export function badgeOf(accountId, now = Date.now()) {
  if (!accountId) return undefined;
  if (accountId === ownAccount()) return accountFlags.badge || undefined;
  const entry = badgeCache.known.get(accountId);
  if ((!entry || now - entry.at >= BADGE_TTL_MS) && UUID.test(accountId) && !badgeCache.asking.has(accountId)) badgeCache.want.add(accountId);
  else if (entry) frame.wakeIn(entry.at + BADGE_TTL_MS - now);  // shown: asked again once old
  return entry ? entry.badge : undefined;
}

/** Takes the badges of account records {account_id, badge} the page received. */
export function noteBadges(list, now = Date.now()) {
  if (!Array.isArray(list)) return;
  for (const record of list) {
    if (!record || typeof record.account_id !== 'string') continue;
    badgeCache.known.set(record.account_id, { badge: isRecord(record.badge) ? record.badge : undefined, at: now });
    badgeCache.want.delete(record.account_id);
  }
}

function resetCache() {
  badgeCache.gen += 1;
  badgeCache.known.clear();
  badgeCache.want.clear();
  badgeCache.asking.clear();
  badgeCache.online = null;
  badgeCache.owned = emptyOwned();
}

/** One turn of the badge pump (every animation frame). */
export function pumpBadges(now = Date.now()) {
  const owner = ownAccount();
  if (owner !== badgeCache.owner) {
    if (badgeCache.owner) resetCache();
    badgeCache.owner = owner;
  }
  if (!owner) return;
  const s = snapshot();
  const users = s && s.events && s.events.online && s.events.online.users;
  if (Array.isArray(users) && users !== badgeCache.online) {
    badgeCache.online = users;
    noteBadges(users, now);
  }
  if (!engineBridge.native || badgeCache.asking.size || !badgeCache.want.size) return;
  const ids = [...badgeCache.want].slice(0, BADGE_BATCH);
  for (const id of ids) {
    badgeCache.want.delete(id);
    badgeCache.asking.add(id);
  }
  const gen = badgeCache.gen;
  engineBridge.apiCall('GET', '/v1/accounts?ids=' + ids.join(',')).then((reply) => {
    if (gen !== badgeCache.gen) return;
    const users = reply && Array.isArray(reply.users) ? reply.users : [];
    const at = Date.now();
    for (const id of ids) {
      const u = users.find((x) => x && x.account_id === id);
      badgeCache.known.set(id, { badge: u && isRecord(u.badge) ? u.badge : undefined, at });
    }
  }, () => {
    if (gen !== badgeCache.gen) return;
    const at = Date.now() - BADGE_TTL_MS + BADGE_RETRY_MS;
    for (const id of ids) {
      const old = badgeCache.known.get(id);
      badgeCache.known.set(id, { badge: old ? old.badge : undefined, at });
    }
  }).finally(() => {
    if (gen === badgeCache.gen) for (const id of ids) badgeCache.asking.delete(id);
  });
}

/* ---------- owned items ---------- */

/** Loads the account's owned items once (`GET /v1/me/items`). */
export function loadOwnedItems() {
  const owned = badgeCache.owned;
  if (!engineBridge.native || owned.loading) return;
  owned.loading = true;
  owned.failed = false;
  const gen = badgeCache.gen;
  engineBridge.apiCall('GET', '/v1/me/items').then((reply) => {
    if (gen !== badgeCache.gen || owned !== badgeCache.owned) return;
    owned.items = reply && Array.isArray(reply.items) ? reply.items.filter((i) => typeof i === 'string') : [];
  }, () => {
    if (gen === badgeCache.gen && owned === badgeCache.owned) owned.failed = true;
  }).finally(() => {
    if (gen !== badgeCache.gen || owned !== badgeCache.owned) return;
    owned.loading = false;
    for (const fn of ownedListeners) fn();
  });
}

/** Starts over after an item was claimed elsewhere, when the items had been asked for. */
export function reloadOwnedItems() {
  const old = badgeCache.owned;
  badgeCache.owned = emptyOwned();
  if (old.items || old.loading || old.failed) loadOwnedItems();
}

export const onOwnedItemsChange = (fn) => { ownedListeners.push(fn); };
export const ownedItems = () => badgeCache.owned.items || undefined;
export function ownedBadges() {
  const items = ownedItems();
  return items ? badgeCatalogue.filter((b) => items.includes(b.item)).map((b) => b.item) : undefined;
}

/** Makes `item` the player's badge; false when refused. */
export function switchBadge(item) {
  const items = ownedItems();
  const current = accountFlags.badge;
  if (!engineBridge.native || !items || !items.includes(item) || (current && current.item === item)) return false;
  const before = current;
  accountFlags.badge = { ...(current || {}), item, lit: true };
  const gen = badgeCache.gen;
  return engineBridge.apiCall('PATCH', '/v1/me/skins', { body: { items: [{ slot: 'badge', id: item }] } }).then(() => {
    if (gen === badgeCache.gen) refreshAccount();
    return true;
  }, (error) => {
    if (gen !== badgeCache.gen) return false;
    accountFlags.badge = before;
    showMessage(messageOf(error, '換徽章沒有成功,等一下再試。'));
    return false;
  });
}

/* ---------- kinds and pictures ---------- */

/** The kind of a badge's catalogue item, or undefined. */
export function badgeKindOf(badge) {
  const entry = badge && badgeCatalogue.find((b) => b.item === badge.item);
  return entry && BADGE_KINDS.includes(entry.kind) ? entry.kind : undefined;
}
export const litBadgeKind = (badge) => (badge && badge.lit ? badgeKindOf(badge) : undefined);
export const badgeName = (item) => (badgeCatalogue.find((b) => b.item === item) || { name: item }).name;

const PALETTE = {
  blue: { rim: '#2e4a66', face: '#7fa8c4', light: '#eaf6ff', core: '#6fc0ff', dim: '#4c5a66' },
  amber: { rim: '#6a3e12', face: '#e0a040', light: '#fff6d0', core: '#ffb62e', dim: '#665a4c' },
};
const pictures = new Map();

function paint(w, h, draw) {
  const c = document.createElement('canvas');
  c.width = w;
  c.height = h;
  const ctx = c.getContext('2d');
  draw((x, y, pw, ph, colour) => { ctx.fillStyle = colour; ctx.fillRect(x, y, pw, ph); });
  return c.toDataURL('image/png');
}

function drawPicture(kind, which) {
  const p = PALETTE[kind];
  if (which === 'plate' || which === 'plateOff') {
    const lit = which === 'plate';
    return paint(22, 12, (r) => {
      r(0, 0, 22, 12, p.rim);
      r(1, 1, 20, 10, lit ? p.face : p.dim);
      r(2, 2, 7, 8, lit ? p.light : '#888');
      r(4, 4, 3, 4, lit ? p.core : '#555');
      for (let i = 0; i < 3; i++) r(11, 3 + i * 2, 8 - i * 2, 1, lit ? p.light : '#999');
    });
  }
  if (which === 'lamp') return paint(5, 5, (r) => { r(1, 0, 3, 5, p.rim); r(0, 1, 5, 3, p.rim); r(1, 1, 3, 3, p.core); r(2, 2, 1, 1, p.light); });
  if (which === 'frame' && kind === 'amber') {
    return paint(28, 28, (r) => {
      r(0, 0, 28, 2, p.rim); r(0, 26, 28, 2, p.rim); r(0, 0, 2, 28, p.rim); r(26, 0, 2, 28, p.rim);
      r(1, 1, 26, 1, p.core); r(1, 26, 26, 1, p.core); r(1, 1, 1, 26, p.core); r(26, 1, 1, 26, p.core);
      for (const [x, y] of [[0, 0], [24, 0], [0, 24], [24, 24]]) { r(x, y, 4, 4, p.face); r(x + 1, y + 1, 2, 2, p.light); }
    });
  }
  return '';
}

/** The data URL of a kind's plate, plateOff, lamp or frame picture, or ''. */
export function badgeImage(kind, which) {
  if (!BADGE_KINDS.includes(kind) || typeof document === 'undefined') return '';
  const key = kind + ':' + which;
  if (!pictures.has(key)) pictures.set(key, drawPicture(kind, which));
  return pictures.get(key);
}

/* ---------- DOM elements ---------- */

/** A lamp element for a lit badge, else null. */
export function badgeLamp(badge) {
  const kind = litBadgeKind(badge);
  if (!kind) return null;
  return el('span', { class: 'vt-lamp ' + kind, 'aria-hidden': 'true' }, el('img', { alt: '', src: badgeImage(kind, 'lamp') }));
}

/** Brings an existing lamp element to the badge: kind class, hidden when unlit, picture. */
export function updateBadgeLamp(element, badge) {
  const kind = litBadgeKind(badge);
  for (const k of BADGE_KINDS) element.classList.toggle(k, k === kind);
  element.hidden = !kind;
  if (!kind) return;
  let img = element.querySelector('img');
  if (!img) {
    img = el('img', { alt: '' });
    element.append(img);
  }
  const src = badgeImage(kind, 'lamp');
  if (img.getAttribute('src') !== src) img.setAttribute('src', src);
}

/** Rings an avatar element by its badge, with the amber frame on top while lit. */
export function decorateAvatar(element, badge) {
  const kind = badgeKindOf(badge);
  const lit = !!(kind && badge.lit);
  element.classList.add('vt-av');
  for (const k of BADGE_KINDS) element.classList.toggle(k, k === kind);
  element.classList.toggle('lit', lit);
  let frame = element.querySelector(':scope > .vt-av-frame');
  if (lit && kind === 'amber') {
    if (!frame) {
      frame = el('img', { class: 'vt-av-frame', alt: '', src: badgeImage('amber', 'frame') });
      element.append(frame);
    }
    frame.hidden = false;
  } else if (frame) {
    frame.hidden = true;
  }
}

/** The avatar's class text for markup built as text. */
export function avatarBadgeClass(badge) {
  const kind = litBadgeKind(badge);
  return kind ? ' vt-av ' + kind + ' lit' : ' vt-av';
}

/** The amber frame's markup for a lit amber badge, else ''. */
export function avatarFrameMarkup(badge) {
  return litBadgeKind(badge) === 'amber' ? '<img class="vt-av-frame" alt="" src="' + escapeHtml(badgeImage('amber', 'frame')) + '">' : '';
}

/** The wardrobe's badge section: caption and one choice per owned badge. */
export function badgeWardrobeSection(onChange = () => {}) {
  const owned = badgeCache.owned;
  const badges = ownedBadges();
  if (!badges) return el('div', { class: 'badge-caption', text: owned.failed ? '讀不到你的徽章,關掉衣櫃再開一次試試。' : '讀取中…' });
  if (!badges.length) return el('div', { class: 'badge-caption', text: '還沒有徽章。' });
  const current = accountFlags.badge;
  const caption = BADGE_SERIES_TITLE + (current && current.number !== undefined ? ' No. ' + current.number : '')
    + ' · 名字旁的燈、頭像的框、小卡的徽章都會換成選的這一個';
  const choices = badges.map((item) => {
    const kind = badgeKindOf({ item });
    const pressed = !!(current && current.item === item);
    const button = el('button', { type: 'button', id: 'badge:' + item, 'aria-pressed': pressed ? 'true' : 'false', class: 'badge-choice' },
      el('img', { alt: '', src: badgeImage(kind, 'plate'), width: '88', height: '48' }), el('span', { text: badgeName(item) }));
    button.addEventListener('click', () => {
      const result = switchBadge(item);
      onChange();
      Promise.resolve(result).then(() => onChange());
    });
    return button;
  });
  return el('div', { class: 'badge-section' }, el('div', { class: 'badge-caption', text: caption }), el('div', { class: 'badge-choices' }, ...choices));
}

/** The pump runs first in every frame, so the badges the frame before asked for go out in one batch. */
export function installBadges(page) {
  page.frame.on('update', () => pumpBadges());
}
