// The inbox under the hall's "信箱" tab: letters to the player, mostly gifts of furniture or
// space effects to claim into the decorating list. New letters and letters about to expire are
// announced by notices while the player is in the hall; opening the inbox marks them seen.
import { snap } from '../engine/page-state.js';
import { engineBridge } from '../engine/engine-bridge.js';
import { el, setAttr, setHidden, changed } from '../base/dom.js';
import { catalog, drawItem, furnitureId, effectId } from '../stage/catalog.js';
import { spaceEffects, effectIcon } from '../stage/space.js';
import { makeCanvas } from '../base/images.js';
import { reloadOwnedItems } from '../engine/badges.js';
import { showNotice, dismissNotice, noticeStack } from '../stage/notices.js';
import { accountId } from '../engine/selectors.js';
import { isOverlayOpen, openOverlay } from '../stage/overlays.js';
import { actions } from '../stage/actions.js';
import { frame } from '../base/frame.js';

export const DAY_MS = 86400000;
const SEEN_RETRY_MS = 3000;
const QUICK_LEAVE_MS = 1000;
// Letters about to go are looked at again this often while the page stands still (their notice goes by the day).
const EXPIRY_CHECK_MS = 60000;

export const inbox = {
  open: false, owner: undefined, blocked: true, notified: new Set(), gifts: new Map(), links: new Map(),
  seenAsked: new Set(), seenBusy: false, seenRetryAt: 0, claimVersion: undefined,
  claiming: new Set(), claimed: new Set(), expired: new Set(), confirming: null, deleting: new Set(), deleted: new Set(),
  panel: null, list: null, close: null, key: '', layout: '', tab: null, shownDays: new Map(),
};
// Where the inbox hangs: the hall's tab and top bar; its notices open it only in the hall.
const inHall = () => isOverlayOpen('hall');
const tabOf = () => actions.hallElement('inbox-tab') || null;
const topBar = () => actions.hallElement('top-bar') || null;

/** Days in Taipei time, as the service counts them. */
export const dayNumber = (t) => Math.floor((t + 8 * 3600000) / DAY_MS);
/** Whole days a letter has left (1 on its last day), or null without an expiry. */
export function daysLeft(expiresAt, now) {
  const t = Date.parse(expiresAt || '');
  if (!Number.isFinite(t)) return null;
  return dayNumber(t - 1) - dayNumber(now) + 1;
}

const segment = () => {
  const s = snap();
  return (s.events && s.events.inbox) || null;
};
const letters = () => {
  const seg = segment();
  return seg && Array.isArray(seg.messages) ? seg.messages.filter((m) => m && m.id != null && !inbox.deleted.has(String(m.id))) : [];
};
const idOf = (m) => String(m.id);
export const isClaimed = (m) => !!m.claimed_at || inbox.claimed.has(idOf(m));
export const isExpired = (m) => !isClaimed(m) && (m.expired === true || inbox.expired.has(idOf(m)));
const isSeen = (m) => !!m.seen_at || inbox.seenAsked.has(idOf(m));

/** The picture (data address or canvas) and the name of one item id. */
export function itemView(id) {
  const furniture = furnitureId.fromApi(id);
  if (furniture && catalog[furniture]) {
    const item = catalog[furniture];
    let canvas;
    try {
      canvas = makeCanvas(item.sw * 2, item.sh * 2);
      drawItem(canvas.getContext('2d'), item, 0, 0, 2, () => true, 1, item.img);
    } catch { canvas = null; }
    return { name: item.name, canvas, url: null };
  }
  const effect = effectId.fromApi(id);
  const known = effect && spaceEffects.find((e) => e.id === effect);
  if (known) return { name: known.name, canvas: null, url: effectIcon(known.id) };
  return { name: String(id), canvas: null, url: null };
}

function letterIcon(m) {
  for (const id of Array.isArray(m.items) ? m.items : []) {
    const v = itemView(id);
    if (v.url) return v.url;
    if (v.canvas) return v.canvas.toDataURL('image/png');
  }
  return null;
}

/* ---------- owner, seen, claims ---------- */

function checkOwner() {
  const s = snap();
  const owner = accountId(s);
  if (owner === inbox.owner) return;
  if (inbox.owner && inbox.open) closeInbox();
  for (const { notice } of inbox.gifts.values()) dismissNotice(notice);
  for (const notice of inbox.links.keys()) dismissNotice(notice);
  Object.assign(inbox, {
    owner, notified: new Set(), gifts: new Map(), links: new Map(), seenAsked: new Set(), seenRetryAt: 0, claimVersion: undefined,
    claiming: new Set(), claimed: new Set(), expired: new Set(), confirming: null, deleting: new Set(), deleted: new Set(), key: '',
  });
}

function followClaimVersion() {
  const seg = segment();
  const v = seg && seg.claim_version;
  if (typeof v !== 'number') return;
  if (inbox.claimVersion === undefined ? v > 0 : v !== inbox.claimVersion) reloadOwnedItems();
  inbox.claimVersion = v;
}

async function markSeen() {
  if (inbox.seenBusy || !engineBridge.native) return;
  const ids = letters().filter((m) => !m.seen_at && !inbox.seenAsked.has(idOf(m))).map(idOf);
  const owner = inbox.owner;
  inbox.seenBusy = true;
  for (const id of ids) inbox.seenAsked.add(id);
  try {
    await engineBridge.apiCall('PUT', '/v1/me/inbox/seen');
  } catch {
    if (owner === inbox.owner) {
      for (const id of ids) inbox.seenAsked.delete(id);
      inbox.seenRetryAt = performance.now() + SEEN_RETRY_MS;
    }
  } finally {
    inbox.seenBusy = false;
  }
}

function linkedNotice(m, options) {
  const notice = showNotice(options);
  inbox.links.set(notice, idOf(m));
  return notice;
}

async function claim(m) {
  const id = idOf(m);
  if (inbox.claiming.has(id) || isClaimed(m) || isExpired(m) || !engineBridge.native) return;
  const owner = inbox.owner;
  inbox.claiming.add(id);
  renderPanel();
  try {
    await engineBridge.apiCall('POST', '/v1/me/inbox/{id}/claim', { params: { id } });
    if (owner !== inbox.owner) return;
    inbox.claimed.add(id);
    reloadOwnedItems();
    const items = Array.isArray(m.items) ? m.items : [];
    const effects = items.length > 0 && items.every((i) => effectId.fromApi(i));
    linkedNotice(m, effects
      ? { icon: letterIcon(m), title: '特效放進佈置清單了', sub: '到「布置我的空間」的「特效」選用' }
      : { icon: letterIcon(m), title: '家具放進佈置清單了', sub: '到「布置我的空間」擺擺看' });
  } catch (error) {
    if (owner !== inbox.owner) return;
    if (error && error.code === 'inbox_expired') inbox.expired.add(id);
    else linkedNotice(m, { icon: letterIcon(m), title: '沒有領到', sub: '連線不穩,等一下再按一次「領取」' });
  } finally {
    inbox.claiming.delete(id);
    renderPanel();
  }
}

async function remove(m) {
  const id = idOf(m);
  if (inbox.deleting.has(id) || !engineBridge.native) return;
  const owner = inbox.owner;
  inbox.deleting.add(id);
  inbox.confirming = null;
  renderPanel();
  try {
    await engineBridge.apiCall('DELETE', '/v1/me/inbox/{id}', { params: { id } });
    if (owner === inbox.owner) inbox.deleted.add(id);
  } catch {
    if (owner === inbox.owner) linkedNotice(m, { icon: letterIcon(m), title: '沒有刪掉', sub: '連線不穩,等一下再按一次「刪除」' });
  } finally {
    inbox.deleting.delete(id);
    renderPanel();
  }
}

/* ---------- opening, closing ---------- */

export function openInbox(from) {
  if (inbox.blocked || inbox.open) return false;
  inbox.open = true;
  engineBridge.report('inbox_open', { from });
  for (const m of letters()) inbox.notified.add(idOf(m));
  inbox.seenRetryAt = 0;
  markSeen();
  inbox.confirming = null;
  inbox.key = '';
  renderPanel();
  if (inbox.close) inbox.close.focus();
  return true;
}

export function closeInbox() {
  if (!inbox.open) return;
  inbox.open = false;
  inbox.confirming = null;
  inbox.key = '';
  const inside = inbox.panel && inbox.panel.contains(document.activeElement);
  renderPanel();
  const tab = tabOf();
  if (inside && tab) tab.focus();
}

export const toggleInbox = () => (inbox.open ? closeInbox() : openInbox('button'));

/* ---------- notices ---------- */

/** The notice step: gift notices for new letters, expiry notices for letters about to go. */
export function inboxNotices(now = Date.now()) {
  checkOwner();
  if (!inbox.owner) return;
  const all = letters();
  const byId = new Map(all.map((m) => [idOf(m), m]));
  const suppressed = !inHall() || inbox.blocked;
  for (const [notice, id] of inbox.links) {
    if (notice.leaving) inbox.links.delete(notice);
    else if (!byId.has(id)) {
      dismissNotice(notice);
      inbox.links.delete(notice);
    }
  }
  for (const [id, gift] of inbox.gifts) {
    const m = byId.get(id);
    if (!m || suppressed || inbox.open || isSeen(m)) {
      dismissNotice(gift.notice);
      inbox.gifts.delete(id);
      if (m && !isSeen(m) && !inbox.open && performance.now() - gift.at < QUICK_LEAVE_MS) inbox.notified.delete(id);
    } else if (gift.notice.leaving) inbox.gifts.delete(id);
  }
  if (inbox.open) {
    for (const m of all) inbox.notified.add(idOf(m));
    if (all.some((m) => !m.seen_at && !inbox.seenAsked.has(idOf(m)))) {
      if (performance.now() >= inbox.seenRetryAt) markSeen();
      else frame.wakeAt(inbox.seenRetryAt);
    }
    return;
  }
  if (suppressed) return;
  if (all.length) frame.wakeIn(EXPIRY_CHECK_MS);
  const room = () => noticeStack.toasts.filter((n) => !n.sticky && !n.leaving).length < 3;
  // The service lists letters newest first.
  for (const m of all) {
    if (!room()) break;
    const id = idOf(m);
    if (isSeen(m) || inbox.notified.has(id)) continue;
    inbox.notified.add(id);
    const notice = linkedNotice(m, { icon: letterIcon(m), title: '你收到' + String(m.title || '') + '了!', sub: '點我打開信箱', click: () => { if (inHall()) openOverlay('inbox', 'gift_toast'); } });
    inbox.gifts.set(id, { notice, at: performance.now() });
  }
  for (const m of all) {
    if (!room()) break;
    if (!isSeen(m) || isClaimed(m) || isExpired(m)) continue;
    const left = daysLeft(m.expires_at, now);
    if (left === null || left < 1 || left > 3 || Date.parse(m.expires_at) <= now) continue;
    const key = 'vt-inbox-expiring:' + inbox.owner + ':' + idOf(m);
    const today = dayNumber(now);
    if (shownOn(key) === today) continue;
    rememberShown(key, today);
    linkedNotice(m, { icon: letterIcon(m), title: String(m.title || '') + '即將過期', sub: '點我打開信箱', click: () => { if (inHall()) openOverlay('inbox', 'expiring_toast'); } });
  }
}

function shownOn(key) {
  if (!inbox.shownDays.has(key)) {
    let v;
    try { v = window.localStorage.getItem(key); } catch { v = null; }
    inbox.shownDays.set(key, v === null ? null : Number(v));
  }
  return inbox.shownDays.get(key);
}
function rememberShown(key, day) {
  inbox.shownDays.set(key, day);
  try { window.localStorage.setItem(key, String(day)); } catch { /* shown again after a restart */ }
}

/* ---------- the panel ---------- */

function build() {
  inbox.close = el('button', { type: 'button', class: 'inbox-close', 'aria-label': '關掉信箱', text: '×', onclick: () => closeInbox() });
  inbox.list = el('div', { class: 'inbox-list' });
  inbox.panel = el('div', { class: 'inbox-panel', id: 'inbox-panel', role: 'dialog', 'aria-label': '信箱', hidden: true },
    el('div', { class: 'inbox-head' }, el('span', { text: '信箱' }), inbox.close), inbox.list);
  inbox.list.addEventListener('click', (event) => {
    const b = event.target.closest('button[data-letter]');
    if (!b || b.disabled) return;
    const m = letters().find((x) => idOf(x) === b.getAttribute('data-letter'));
    if (!m) return;
    const role = b.getAttribute('data-role');
    if (role === 'claim') claim(m);
    else if (role === 'delete') { inbox.confirming = idOf(m); renderPanel(); focusRole(idOf(m), 'confirm'); }
    else if (role === 'confirm') remove(m);
    else if (role === 'cancel') { inbox.confirming = null; renderPanel(); focusRole(idOf(m), 'delete'); }
  });
  document.body.append(inbox.panel);
}

function focusRole(id, role) {
  const b = inbox.list.querySelector('button[data-letter="' + CSS.escape(id) + '"][data-role="' + role + '"]');
  if (b && !b.disabled) b.focus();
  return !!b && !b.disabled;
}

function letterElement(m, canDelete) {
  const id = idOf(m);
  const claimed = isClaimed(m);
  const expired = isExpired(m);
  const claiming = inbox.claiming.has(id);
  const items = (Array.isArray(m.items) ? m.items : []).map((item) => {
    const v = itemView(item);
    const box = el('span', { class: 'inbox-item', title: v.name });
    if (v.canvas) { v.canvas.setAttribute('role', 'img'); v.canvas.setAttribute('aria-label', v.name); box.append(v.canvas); }
    else if (v.url) box.append(el('img', { src: v.url, alt: v.name }));
    else box.append(el('span', { text: v.name }));
    return box;
  });
  const controls = el('div', { class: 'inbox-actions' });
  if (canDelete && (claimed || expired)) {
    const busy = inbox.deleting.has(id);
    if (inbox.confirming === id) {
      controls.append(el('span', { text: '刪掉這封信?' }),
        el('button', { type: 'button', 'data-letter': id, 'data-role': 'confirm', text: '刪除' }),
        el('button', { type: 'button', 'data-letter': id, 'data-role': 'cancel', text: '取消' }));
    } else {
      controls.append(el('button', { type: 'button', 'data-letter': id, 'data-role': 'delete', disabled: busy, text: busy ? '刪除中…' : '刪除' }));
    }
  }
  controls.append(el('button', {
    type: 'button', class: 'inbox-claim', 'data-letter': id, 'data-role': 'claim', disabled: claimed || expired || claiming,
    text: claimed ? '已領取' : expired ? '已過期' : claiming ? '領取中…' : '領取',
  }));
  return el('section', { class: 'inbox-msg' + (expired ? ' expired' : claimed ? ' claimed' : '') },
    el('div', { class: 'inbox-title', text: String(m.title || '') }),
    el('div', { class: 'inbox-body', text: String(m.body || '') }),
    items.length ? el('div', { class: 'inbox-items' }, ...items) : null,
    controls);
}

/** Rebuilds the open panel when what it shows changed, keeping the scroll and the focus. */
export function renderPanel() {
  if (typeof document === 'undefined') return;
  if (!inbox.panel) build();
  const seg = segment();
  const canDelete = !!seg && seg.claim_version !== undefined;
  const all = letters();
  const parts = [inbox.open, all, [...inbox.claiming], [...inbox.claimed], [...inbox.expired], inbox.confirming, [...inbox.deleting], canDelete];
  setHidden(inbox.panel, !inbox.open);
  if (inbox.open) place();
  if (!changed(inbox, 'key', parts)) return;
  if (!inbox.open) return;
  const active = document.activeElement;
  const before = active && inbox.list.contains(active) ? [active.getAttribute('data-letter'), active.getAttribute('data-role')] : null;
  const scroll = inbox.list.scrollTop;
  inbox.list.replaceChildren(...(all.length ? all.map((m) => letterElement(m, canDelete)) : [el('div', { class: 'inbox-empty', text: '目前沒有信' })]));
  inbox.list.scrollTop = scroll;
  if (!before) return;
  const [id, role] = before;
  if (role === 'claim') {
    if (focusRole(id, 'claim')) return;
    const claims = [...inbox.list.querySelectorAll('.inbox-claim')];
    const next = claims.find((b) => !b.disabled && all.findIndex((m) => idOf(m) === b.getAttribute('data-letter')) > all.findIndex((m) => idOf(m) === id));
    (next || inbox.close).focus();
  } else if (!focusRole(id, role) && !(role === 'confirm' && focusRole(id, 'delete')) && !(role === 'delete' && focusRole(id, 'cancel'))) {
    inbox.close.focus();
  }
}

function place() {
  const top = topBar();
  const tab = tabOf();
  if (!changed(inbox, 'layout', [window.innerWidth, window.innerHeight, top ? top.getBoundingClientRect().bottom : 0, tab ? tab.getBoundingClientRect().left : 0])) return;
  const width = Math.min(360, window.innerWidth - 16);
  const left = Math.max(8, Math.min(tab ? tab.getBoundingClientRect().left : 8, window.innerWidth - width - 8));
  Object.assign(inbox.panel.style, { top: Math.round((top ? top.getBoundingClientRect().bottom : 0) + 6) + 'px', left: Math.round(left) + 'px', width: width + 'px' });
}

/** The hall's per-frame step: the claim version, closing when blocked, the panel and the tab. */
export function inboxFrame(blocked) {
  checkOwner();
  followClaimVersion();
  inbox.blocked = blocked;
  if (blocked && inbox.open) closeInbox();
  renderPanel();
  const tab = tabOf();
  if (tab) {
    tab.classList.toggle('on', inbox.open);
    setAttr(tab, 'aria-expanded', String(inbox.open));
    const seg = segment();
    const dot = tab.querySelector('.hall-tab-dot');
    if (dot) setHidden(dot, !(seg && typeof seg.unseen === 'number' && seg.unseen > 0));
  }
}

export const inboxRect = () => (inbox.open && inbox.panel && !inbox.panel.hidden ? inbox.panel.getBoundingClientRect() : null);
