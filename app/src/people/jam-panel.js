// The "Jam 咖" panel: players online, the accounts the player follows and its followers, a
// name search, following (shown at once, undone when the service refuses), a row menu and
// invitations into the player's room. Names only ever become text nodes.
import { frame, later } from '../base/frame.js';
import { el, setText, changed, setInert, setAttr, setHidden } from '../base/dom.js';
import { snap, engineLive } from '../engine/page-state.js';
import { engineBridge, messageOf } from '../engine/engine-bridge.js';
import { stage } from '../stage/stage.js';
import { isOverlayOpen, openInGroup } from '../stage/overlays.js';
import { showMessage } from '../base/stage-message.js';
import { openPanelName } from '../stage/device.js';
import { onCaptureKey } from '../base/key-capture.js';
import { noteBadges, badgeOf, badgeLamp, decorateAvatar } from '../engine/badges.js';
import { blockMember } from './member-actions.js';
import { canManage } from '../session/room-roles.js';
import { drawAvatarFace } from '../avatar/avatar-face.js';
import { accountLook } from '../avatar/look-code.js';
import {
  SEARCH_DELAY_MS, FOLLOW_RELOAD_MS, LOCAL_INVITE_MS, statusText, isFollowing, isMutual, isShown,
  sortOnline, sortFollows, refreshRecord, staleKey, isNewFollower, panelGeometry, STATUS_FRAME_MS,
} from './jam-model.js';
import { accountId } from '../engine/selectors.js';

const emptyList = () => ({ list: null, loading: false, failed: false, at: -Infinity, staleKey: '' });

export const jamPanel = {
  tab: 'online', query: '', panel: false, expanded: false, position: null, owner: undefined,
  follows: emptyList(), followers: emptyList(),
  search: { q: '', users: null, asking: false, failed: false, token: 0, timer: null },
  overrides: new Map(), snaps: new Map(),
  menu: null, sig: '', wasStudio: false, root: null, nodes: {}, buttons: [], lastScene: null,
};
export const sentInvites = { sending: new Set(), local: new Map(), declinedSeen: null };

// Set by the user card (the same folder): opening and closing it, joining a room; the direct messages.
export const jamHost = {
  openUserCard: () => {}, closeUserCard: () => {}, openDirectMessage: null, joinAccountRoom: () => {}, hallDialogOpen: () => !!openInGroup('hall-dialog'),
  now: () => Date.now(),
};

const me = () => accountId();
const blocked = () => (Array.isArray(snap().blocked) ? snap().blocked : []);
export const onlineList = () => {
  const o = snap().events && snap().events.online;
  return o && Array.isArray(o.users) ? o : null;
};
const searching = () => jamPanel.query.trim() !== '';

/** The scene the panel belongs to: "studio" in the room, "hall" in the hall, else null. */
export function jamScene() {
  if (stage.key === 'room') return 'studio';
  if (isOverlayOpen('hall')) return 'hall';
  return null;
}

/** The online accounts the panel shows (never the player, never a blocked one), or null while unknown. */
export function shownOnline() {
  const o = onlineList();
  if (!o) return null;
  return o.users.filter((u) => isShown(u, me(), blocked()));
}

/* ---------- finding and freshening records ---------- */

const refreshed = (r) => refreshRecord(r, onlineList());

/** The best known record of an account, or null. */
export function findAccount(accountId, cardSnap = null) {
  if (!accountId) return null;
  const hit = (list) => (Array.isArray(list) ? list.find((r) => r && r.account_id === accountId) : undefined);
  const o = onlineList();
  let r = hit(o && o.users);
  if (r) return r;
  r = hit(jamPanel.follows.list) || hit(jamPanel.followers.list) || jamPanel.snaps.get(accountId);
  if (r) return refreshed(r);
  r = hit(jamPanel.search.users);
  if (r) return r;
  return cardSnap && cardSnap.account_id === accountId ? refreshed(cardSnap) : null;
}

function dropOverride(id) {
  jamPanel.overrides.delete(id);
  jamPanel.snaps.delete(id);
}

// Overrides the server's data now agrees with are dropped.
function settleOverrides(list) {
  if (!Array.isArray(list)) return;
  for (const r of list) {
    if (r && jamPanel.overrides.has(r.account_id) && jamPanel.overrides.get(r.account_id) === (r.following === true)) dropOverride(r.account_id);
  }
}

function markStale() {
  jamPanel.follows.at = -Infinity;
  jamPanel.followers.at = -Infinity;
}

/* ---------- follow lists ---------- */

export function loadFollowList(which) {
  const entry = jamPanel[which];
  if (entry.loading || !engineBridge.native) return;
  entry.loading = true;
  const owner = jamPanel.owner;
  engineBridge.apiCall('GET', which === 'follows' ? '/v1/me/follows' : '/v1/me/followers').then((reply) => {
    if (jamPanel.owner !== owner || jamPanel[which] !== entry) return;
    entry.loading = false;
    entry.list = Array.isArray(reply && reply.users) ? reply.users : [];
    entry.failed = false;
    entry.at = jamHost.now();
    noteBadges(entry.list);
    settleOverrides(entry.list);
  }, () => {
    if (jamPanel.owner !== owner || jamPanel[which] !== entry) return;
    entry.loading = false;
    entry.failed = true;
    entry.at = jamHost.now();
  });
}

const whichOf = (tab) => (tab === 'follows' ? 'follows' : tab === 'followers' ? 'followers' : null);

function keepFresh(now) {
  const which = whichOf(jamPanel.tab);
  if (!which || searching()) return;
  const entry = jamPanel[which];
  if (entry.loading) return;
  if (entry.list === null && !entry.failed) {
    loadFollowList(which);
    return;
  }
  const key = staleKey(entry.list, onlineList());
  if (key && !entry.failed && changed(entry, 'staleKey', key)) {
    loadFollowList(which);
    return;
  }
  if (!entry.failed && now - entry.at > FOLLOW_RELOAD_MS) loadFollowList(which);
}

/* ---------- following ---------- */

/** Follows or unfollows an account; the row changes at once and goes back when the service refuses. */
export async function toggleFollow(accountId, from, fallbackRecord) {
  const record = findAccount(accountId) || fallbackRecord || null;
  const on = record ? !isFollowing(record, jamPanel.overrides) : !(jamPanel.overrides.get(accountId) === true);
  jamPanel.overrides.set(accountId, on);
  if (on && record) jamPanel.snaps.set(accountId, { ...record, following: true });
  else jamPanel.snaps.delete(accountId);
  jamPanel.sig = '';
  const owner = jamPanel.owner;
  try {
    if (!engineBridge.native) throw new Error('連不到 Vantrelo。');
    await engineBridge.apiCall(on ? 'PUT' : 'DELETE', '/v1/me/follows/{id}', { params: { id: accountId } });
    if (jamPanel.owner !== owner) return false;
    markStale();
    engineBridge.report('follow_change', { on, from });
    return true;
  } catch (error) {
    if (jamPanel.owner !== owner) return false;
    dropOverride(accountId);
    if (error && error.status === 404 && Array.isArray(jamPanel.search.users)) jamPanel.search.users = jamPanel.search.users.filter((u) => u.account_id !== accountId);
    jamPanel.sig = '';
    showMessage(messageOf(error, '追蹤沒有成功,等一下再試。'));
    return false;
  }
}

/* ---------- search ---------- */

export function setQuery(text) {
  const s = jamPanel.search;
  jamPanel.query = String(text || '');
  clearTimeout(s.timer);
  s.timer = null;
  s.token += 1;
  const q = jamPanel.query.trim();
  if (!q) {
    Object.assign(s, { q: '', users: null, asking: false, failed: false });
    return;
  }
  Object.assign(s, { q, asking: true, failed: false });
  const token = s.token;
  s.timer = later(() => {
    s.timer = null;
    if (!engineBridge.native) {
      Object.assign(s, { users: [], asking: false });
      return;
    }
    engineBridge.apiCall('GET', '/v1/accounts?q=' + encodeURIComponent(q)).then((reply) => {
      if (s.token !== token) return;
      const users = Array.isArray(reply && reply.users) ? reply.users : [];
      Object.assign(s, { users, asking: false, failed: false });
      noteBadges(users);
      engineBridge.report('user_search', { found: users.length });
    }, () => {
      if (s.token !== token) return;
      Object.assign(s, { users: null, asking: false, failed: true });
    });
  }, SEARCH_DELAY_MS);
}

/* ---------- invitations ---------- */

function targetRoom(scene) {
  const s = snap();
  if (scene === 'studio') return s.room_state && s.room_id && canManage() ? String(s.room_id) : null;
  if (scene === 'hall') {
    const rooms = s.events && s.events.rooms && Array.isArray(s.events.rooms.rooms) ? s.events.rooms.rooms : [];
    const own = rooms.find((r) => r && r.mine === true && r.state === 'open');
    return own ? String(own.id) : null;
  }
  return null;
}

const sentList = () => {
  const inv = snap().events && snap().events.invites;
  return inv && Array.isArray(inv.sent) ? inv.sent : null;
};

/** The room member of an account in the current room, or null. */
export function memberOf(accountId) {
  const rs = stage.key === 'room' ? snap().room_state : null;
  return rs && Array.isArray(rs.members) ? rs.members.find((m) => m && m.account === accountId) || null : null;
}

/** The invitation offered for an account: {room, key, label, disabled, from} or null. */
export function inviteOffer(accountId, member, from, record) {
  const scene = jamScene();
  if (!engineLive() || !accountId || accountId === me() || !scene) return null;
  const room = targetRoom(scene);
  if (!room) return null;
  const rs = snap().room_state;
  if (member) {
    if ((rs && member.id === rs.you) || member.gm === true || member.seat !== 'audience') return null;
  } else {
    const r = record || findAccount(accountId);
    if (r && r.room && String(r.room.id) === room) return null;
  }
  const key = room + ':' + accountId;
  const listed = (sentList() || []).some((x) => x && String(x.room_id) === room && x.account_id === accountId && x.status === 'pending');
  const invited = sentInvites.sending.has(key) || sentInvites.local.has(key) || listed;
  const audience = !!member && member.seat === 'audience';
  const label = invited ? '已邀請' : from === 'list' ? '邀請進房' : audience ? '請他上台' : '邀請來 jam';
  return { room, key, accountId, label, disabled: invited, from: audience && from === 'card' ? 'audience' : from };
}

/** Sends an invitation for an enabled offer. */
export async function sendInvite(offer) {
  if (!offer || offer.disabled || !engineBridge.native || sentInvites.sending.has(offer.key)) return false;
  sentInvites.sending.add(offer.key);
  jamPanel.sig = '';
  let ok = false;
  try {
    await engineBridge.apiCall('POST', '/v1/rooms/{id}/invites', { params: { id: offer.room }, body: { account_id: offer.accountId } });
    ok = true;
  } catch (error) {
    const code = error && error.code;
    if (code === 'already_invited') ok = true;
    else if (code === 'blocked' || code === 'room_closed' || (error && error.status === 410)) showMessage('沒辦法邀請他');
    else showMessage(messageOf(error, '沒辦法邀請他'));
  }
  if (ok) {
    sentInvites.local.set(offer.key, { at: jamHost.now(), seen: false });
    engineBridge.report('room_invite', { from: offer.from });
  }
  sentInvites.sending.delete(offer.key);
  jamPanel.sig = '';
  return ok;
}

/** Per frame: the fate of the invitations sent, announcing a refusal once. */
export function inviteOutcomes(now = jamHost.now()) {
  const list = sentList();
  if (!list) return;
  const first = sentInvites.declinedSeen === null;
  if (first) sentInvites.declinedSeen = new Set();
  const pending = new Set();
  for (const x of list) {
    if (!x || x.room_id == null || !x.account_id) continue;
    const key = String(x.room_id) + ':' + x.account_id;
    if (x.status === 'pending') {
      pending.add(key);
      const local = sentInvites.local.get(key);
      if (local) local.seen = true;
      continue;
    }
    sentInvites.local.delete(key);
    if (!sentInvites.declinedSeen.has(key)) {
      sentInvites.declinedSeen.add(key);
      if (!first) showMessage(String(x.display_name || '') + '拒絕了邀請');
    }
  }
  for (const [key, local] of sentInvites.local) {
    if (!pending.has(key) && (local.seen || now - local.at > LOCAL_INVITE_MS)) sentInvites.local.delete(key);
  }
}

/* ---------- rows ---------- */

function rowRecords() {
  if (searching()) return sortOnline((jamPanel.search.users || []).filter((u) => isShown(u, me(), blocked())), jamPanel.overrides);
  if (jamPanel.tab === 'follows') {
    const list = (jamPanel.follows.list || []).slice();
    for (const [id, r] of jamPanel.snaps) if (!list.some((x) => x.account_id === id)) list.push(r);
    return sortFollows(list.map(refreshed).filter((r) => isShown(r, me(), blocked()) && isFollowing(r, jamPanel.overrides)));
  }
  if (jamPanel.tab === 'followers') return sortFollows((jamPanel.followers.list || []).map(refreshed).filter((r) => isShown(r, me(), blocked())));
  return sortOnline(shownOnline() || [], jamPanel.overrides);
}

function emptyNote() {
  if (searching()) {
    const s = jamPanel.search;
    if (s.asking) return '搜尋中…';
    if (s.failed) return '搜尋沒有成功,等一下再試。';
    return '找不到這個名字的人';
  }
  const which = whichOf(jamPanel.tab);
  if (which) {
    const entry = jamPanel[which];
    if (entry.failed) return which === 'followers' ? '讀取追蹤我的人沒有成功,切換分頁再試一次。' : '讀取追蹤列表沒有成功,切換分頁再試一次。';
    if (entry.list) return which === 'followers' ? '還沒有人追蹤你。' : '還沒有追蹤的人。搜尋名字、點一個人就能追蹤。';
    return '載入中…';
  }
  return onlineList() ? '現在沒有別人在線上' : '載入中…';
}

function rowModel(r, now) {
  const online = r.online === true;
  const hosting = online && !!(r.room && r.room.hosting === true);
  const status = statusText(r, now);
  const offer = inviteOffer(r.account_id, null, 'list', r);
  return {
    id: r.account_id, name: String(r.display_name || ''), look: accountLook(r), online, hosting,
    status: hosting ? '🎸 ' + status : status, mutual: isMutual(r, jamPanel.overrides),
    fresh: jamPanel.tab === 'followers' && !searching() && isNewFollower(r, now), badge: badgeOf(r.account_id) || null, offer,
  };
}

function rowElement(m) {
  const face = el('span', { class: 'hall-user-face' });
  const canvas = el('canvas', { width: 24, height: 24, 'aria-hidden': 'true' });
  drawAvatarFace(canvas, m.look);
  face.append(canvas);
  decorateAvatar(face, m.badge);
  const button = el('button', { type: 'button', class: 'hall-user' + (m.hosting ? ' hosting' : ''), 'data-id': m.id },
    face,
    el('span', { class: 'hall-user-text' },
      el('span', { class: 'hall-user-line' }, el('span', { class: 'hall-user-name', title: m.name, text: m.name }), badgeLamp(m.badge),
        m.mutual ? el('span', { class: 'hall-user-tag', text: '互追' }) : null, m.fresh ? el('span', { class: 'hall-user-tag new', text: '新' }) : null),
      el('span', { class: 'hall-user-status' + (m.online ? ' online' : '') + (m.hosting ? ' hosting' : ''), text: m.status })));
  if (!m.offer) return button;
  return el('div', { class: 'hall-user-wrap' }, button, el('button', {
    type: 'button', class: 'hall-user-invite', 'data-invite': m.id, disabled: m.offer.disabled, 'aria-label': m.offer.label + ' ' + m.name, text: m.offer.label,
  }));
}

/* ---------- the panel ---------- */

function area() {
  const side = document.getElementById('sidebar');
  const sideW = stage.key === 'room' ? (side && side.offsetWidth) || 300 : 0;
  return { width: window.innerWidth - sideW, height: window.innerHeight };
}

/** The panel's geometry in the current area. */
export const panelRect = () => panelGeometry(area(), jamPanel.expanded, jamPanel.position);
export const jamPanelOpen = () => jamPanel.panel && !!jamScene();

function build() {
  const n = jamPanel.nodes;
  n.count = el('span', { class: 'hall-users-count' });
  n.size = el('button', { type: 'button', class: 'hall-users-size', 'aria-pressed': 'false', text: '放大' });
  n.close = el('button', { type: 'button', class: 'hall-users-close', title: '收合', 'aria-label': '收合 Jam 咖', text: '−' });
  n.head = el('div', { class: 'hall-users-head' }, el('span', { class: 'hall-users-title', text: 'Jam 咖' }), n.count, el('span', { class: 'hall-fill' }), n.size, n.close);
  n.search = el('input', {
    type: 'search', class: 'hall-users-search', placeholder: '搜尋 Jam 咖', 'aria-label': '搜尋 Jam 咖', maxlength: '20', autocomplete: 'off', spellcheck: 'false',
  });
  n.tabs = el('div', { class: 'hall-users-tabs', role: 'tablist' }, ...[['online', '在線'], ['follows', '追蹤'], ['followers', '追蹤我的']]
    .map(([tab, text]) => el('button', { type: 'button', role: 'tab', 'data-tab': tab, text })));
  n.list = el('div', { class: 'hall-users-list' });
  n.results = el('div', { class: 'hall-users-results', hidden: true });
  n.body = el('div', { class: 'hall-users-body' }, n.list, n.results);
  const root = el('aside', { class: 'hall-users', id: 'hall-jam-panel', 'aria-label': 'Jam 咖', hidden: true }, n.head, n.search, n.tabs, n.body);
  n.size.addEventListener('click', () => { jamPanel.expanded = !jamPanel.expanded; jamPanel.sig = ''; });
  n.close.addEventListener('click', () => closeJamPanel());
  n.search.addEventListener('input', () => { setQuery(n.search.value); jamPanel.sig = ''; });
  n.tabs.addEventListener('click', (event) => {
    const b = event.target.closest('[data-tab]');
    if (b) switchTab(b.dataset.tab);
  });
  n.body.addEventListener('click', (event) => {
    const inv = event.target.closest('[data-invite]');
    if (inv) {
      if (!inv.disabled) sendInvite(inviteOffer(inv.dataset.invite, null, 'list'));
      return;
    }
    const row = event.target.closest('.hall-user');
    if (row) jamHost.openUserCard(row.dataset.id, findAccount(row.dataset.id), searching() ? 'search' : jamPanel.tab);
  });
  n.body.addEventListener('contextmenu', (event) => {
    const row = event.target.closest('.hall-user');
    if (!row) return;
    event.preventDefault();
    openRowMenu(row.dataset.id, event.clientX, event.clientY);
  });
  n.body.addEventListener('scroll', () => closeRowMenu(), true);
  installDrag(root, n.head);
  document.body.append(root);
  jamPanel.root = root;
}

function installDrag(root, head) {
  let drag = null;
  head.addEventListener('pointerdown', (event) => {
    if (event.button !== 0 || event.target.closest('button')) return;
    const r = panelRect();
    drag = { x: event.clientX, y: event.clientY, left: r.left, top: r.top, id: event.pointerId };
    try { head.setPointerCapture(event.pointerId); } catch { /* the pointer is gone */ }
    head.classList.add('dragging');
  });
  head.addEventListener('pointermove', (event) => {
    if (!drag || event.pointerId !== drag.id) return;
    jamPanel.position = { left: drag.left + event.clientX - drag.x, top: drag.top + event.clientY - drag.y };
    applyGeometry();
  });
  const end = () => { drag = null; head.classList.remove('dragging'); };
  head.addEventListener('pointerup', end);
  head.addEventListener('pointercancel', end);
}

function applyGeometry() {
  const root = jamPanel.root;
  if (!root) return;
  const g = panelRect();
  if (jamPanel.position) jamPanel.position = { left: g.left, top: g.top };
  Object.assign(root.style, { left: g.left + 'px', top: g.top + 'px', width: g.width + 'px', height: g.height + 'px' });
  root.classList.toggle('large', g.large);
}

export function switchTab(tab) {
  if (!['online', 'follows', 'followers'].includes(tab)) return;
  jamPanel.tab = tab;
  const which = whichOf(tab);
  if (which) {
    jamPanel[which].failed = false;
    jamPanel[which].at = -Infinity;
  }
  if (searching() && jamPanel.nodes.search) {
    jamPanel.nodes.search.value = '';
    setQuery('');
  }
  jamPanel.sig = '';
}

export function openJamPanel(tab) {
  if (!jamPanel.root) build();
  if (tab) switchTab(tab);
  if (jamPanel.panel) return;
  jamPanel.panel = true;
  jamPanel.position = null;
  jamPanel.sig = '';
  engineBridge.report('jam_panel_open', {});
  renderJamPanel();
  jamPanel.nodes.search.focus();
}

export function closeJamPanel() {
  if (!jamPanel.panel) return;
  jamPanel.panel = false;
  closeRowMenu();
  renderJamPanel();
  const scene = jamScene();
  const toggle = jamPanel.buttons.find((b) => b.scene === scene);
  if (toggle) toggle.button.focus();
}

export const toggleJamPanel = () => (jamPanel.panel ? closeJamPanel() : openJamPanel());

/** A toggle button of a scene ("hall" or "studio"); its text follows the online count. */
export function jamToggleButton(scene, attrs = {}) {
  const button = el('button', { type: 'button', 'aria-controls': 'hall-jam-panel', 'aria-expanded': 'false', ...attrs, text: '找 Jam 咖' });
  if (scene === 'hall') button.addEventListener('click', () => toggleJamPanel());
  jamPanel.buttons.push({ scene, button });
  return button;
}

function resetForAccount(owner) {
  clearTimeout(jamPanel.search.timer);
  closeRowMenu();
  jamHost.closeUserCard();
  Object.assign(jamPanel, {
    tab: 'online', query: '', panel: false, position: null, owner, follows: emptyList(), followers: emptyList(), sig: '',
  });
  Object.assign(jamPanel.search, { q: '', users: null, asking: false, failed: false, timer: null, token: jamPanel.search.token + 1 });
  jamPanel.overrides.clear();
  jamPanel.snaps.clear();
  if (jamPanel.nodes.search) jamPanel.nodes.search.value = '';
  sentInvites.sending.clear();
  sentInvites.local.clear();
  sentInvites.declinedSeen = null;
}

/** One frame of the panel. */
export function renderJamPanel(now = jamHost.now()) {
  const owner = me();
  if (owner !== jamPanel.owner) resetForAccount(owner);
  const scene = jamScene();
  if (jamPanel.lastScene === 'studio' && scene === 'hall') jamPanel.panel = false;
  jamPanel.lastScene = scene;
  const online = shownOnline();
  for (const { button } of jamPanel.buttons) {
    setText(button, online ? '找 Jam 咖 (' + online.length + ')' : '找 Jam 咖');
    setAttr(button, 'aria-expanded', jamPanel.panel && scene ? 'true' : 'false');
  }
  if (!scene || !jamPanel.panel) closeRowMenu();
  inviteOutcomes(now);
  const root = jamPanel.root;
  if (!root) return;
  const shown = !!scene && jamPanel.panel;
  setHidden(root, !shown);
  // the rows' "… minutes ago", the lists' reloads and a sent invitation's end come with time
  if (shown || sentInvites.local.size) frame.wakeIn(STATUS_FRAME_MS);
  if (!shown) return;
  root.classList.toggle('covered', scene === 'hall' && jamHost.hallDialogOpen());
  setInert(root, scene === 'hall' && openPanelName() === 'setup');
  const o = onlineList();
  if (o) {
    for (const u of o.users) {
      if (u && jamPanel.overrides.has(u.account_id) && jamPanel.overrides.get(u.account_id) === (u.following === true)) dropOverride(u.account_id);
    }
  }
  keepFresh(now);
  const records = rowRecords();
  const rows = records.map((r) => rowModel(r, now));
  const a = area();
  const note = rows.length ? '' : emptyNote();
  if (!changed(jamPanel, 'sig', [jamPanel.tab, searching(), jamPanel.panel, jamPanel.expanded, scene, a.width, a.height, jamPanel.position,
    rows.map((m) => [m.id, m.name, m.look, m.status, m.mutual, m.online, m.fresh, m.badge, m.offer && [m.offer.label, m.offer.disabled]]),
    note, online ? online.length : null, blocked().length])) return;
  const n = jamPanel.nodes;
  setText(n.count, online ? '(' + online.length + ' 人在線)' : '');
  setText(n.size, jamPanel.expanded ? '縮小' : '放大');
  n.size.setAttribute('aria-pressed', jamPanel.expanded ? 'true' : 'false');
  applyGeometry();
  for (const b of n.tabs.querySelectorAll('[data-tab]')) {
    const on = !searching() && b.dataset.tab === jamPanel.tab;
    b.classList.toggle('on', on);
    b.setAttribute('aria-selected', on ? 'true' : 'false');
  }
  const target = searching() ? n.results : n.list;
  n.results.hidden = !searching();
  n.list.hidden = searching();
  const scroll = n.body.scrollTop;
  target.replaceChildren(...(rows.length ? rows.map(rowElement) : [el('div', { class: 'hall-users-note', text: note })]));
  n.body.scrollTop = scroll;
}

/* ---------- row menu ---------- */

export function closeRowMenu() {
  if (!jamPanel.menu) return;
  jamPanel.menu.el.remove();
  jamPanel.menu = null;
}

function openRowMenu(accountId, x, y) {
  closeRowMenu();
  const record = findAccount(accountId);
  if (!record) return;
  const name = String(record.display_name || '');
  const menu = { account: accountId, name, skin: record.skin, character: record.character, x, y, blockConfirm: false, el: null };
  const item = (text, action, danger) => el('button', { type: 'button', role: 'menuitem', class: 'hall-user-menu-item' + (danger ? ' danger' : ''), 'data-menu': action, text });
  const inRoom = stage.key === 'room';
  const box = el('div', { class: 'hall-user-menu', role: 'menu' },
    item('私訊 ' + name, 'dm'),
    record.online === true && record.room && !inRoom ? item('加入他的房', 'join') : null,
    item(isFollowing(record, jamPanel.overrides) ? '取消追蹤' : '追蹤', 'follow'),
    item('封鎖', 'block', true));
  box.addEventListener('click', (event) => {
    const b = event.target.closest('[data-menu]');
    if (b) menuChoice(b.dataset.menu, b);
  });
  document.body.append(box);
  const w = box.offsetWidth;
  const h = box.offsetHeight;
  box.style.left = Math.max(4, Math.min(x, window.innerWidth - w - 4)) + 'px';
  box.style.top = Math.max(4, Math.min(y, window.innerHeight - h - 4)) + 'px';
  menu.el = box;
  jamPanel.menu = menu;
  const firstItem = box.querySelector('button');
  if (firstItem) firstItem.focus();
}

async function menuChoice(action, button) {
  const m = jamPanel.menu;
  if (!m) return;
  if (action === 'block') {
    if (!m.blockConfirm) {
      m.blockConfirm = true;
      setText(button, '確認封鎖');
      return;
    }
    closeRowMenu();
    if (await blockMember(m.account, m.name)) {
      dropOverride(m.account);
      markStale();
    }
    return;
  }
  closeRowMenu();
  if (action === 'dm') {
    if (jamHost.openDirectMessage) jamHost.openDirectMessage({ account: m.account, name: m.name, skin: m.skin, character: m.character });
  } else if (action === 'join') jamHost.joinAccountRoom(findAccount(m.account));
  else if (action === 'follow') toggleFollow(m.account, 'menu');
}

/* ---------- keys and the loop ---------- */

export function installJamPanel() {
  onCaptureKey('lobby-users', 'keydown', (event) => {
    if (event.key !== 'Escape' || event.isComposing) return;
    if (jamPanel.menu) {
      closeRowMenu();
      event.preventDefault();
      event.stopImmediatePropagation();
    }
  });
  document.addEventListener('pointerdown', (event) => {
    if (jamPanel.menu && !jamPanel.menu.el.contains(event.target)) closeRowMenu();
  }, true);
  window.addEventListener('blur', () => closeRowMenu());
  window.addEventListener('resize', () => { jamPanel.sig = ''; });
}

/** The hall's Escape: closes the panel when nothing that Escape closes first is open. */
export function jamEscape() {
  if (!jamPanel.panel || jamScene() !== 'hall') return false;
  closeJamPanel();
  return true;
}

