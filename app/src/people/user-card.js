// The user card: one player's face, name, tags, where they are or how their sound is doing,
// their jam time, and the actions that fit: message, follow, block, join, invite, ask to be
// the sound engineer, ask an away member to leave, report. Names are text nodes only.
import { el, setText, setInert, changed } from '../base/dom.js';
import { snap, engineLive } from '../engine/page-state.js';
import { memberLatencyMs, accountIsGm, accountId } from '../engine/selectors.js';
import { engineBridge } from '../engine/engine-bridge.js';
import { stage } from '../stage/stage.js';
import { openOverlay, openInGroup } from '../stage/overlays.js';
import { actions } from '../stage/actions.js';
import { showMessage } from '../base/stage-message.js';
import { openPanelName } from '../stage/device.js';
import { onCaptureKey } from '../base/key-capture.js';
import { clearHeldKeys, walk } from '../stage/walking.js';
import { decorHost, decorState } from '../stage/decorating.js';
import { formatLook, accountLook, lookItems } from '../avatar/look-code.js';
import { playerLook } from '../avatar/player-look.js';
import { badgeOf, badgeKindOf, badgeImage, decorateAvatar } from '../engine/badges.js';
import { blockMember, reportMember, removeMember } from './member-actions.js';
import { canManage, manageLocked } from '../session/room-roles.js';
import { beginEntry } from '../session/room-presence.js';
import { drawAvatarFace } from '../avatar/avatar-face.js';
import { statusText, isFollowing, isMutual, jamText, panelGeometry, STATUS_FRAME_MS } from './jam-model.js';
import { frame } from '../base/frame.js';
import {
  jamPanel, jamHost, jamScene, findAccount, toggleFollow, inviteOffer, sendInvite, memberOf, loadFollowList,
  closeJamPanel, closeRowMenu, panelRect, jamPanelOpen,
} from './jam-panel.js';
import { fohOffer, askToBeFoh, refreshFohPick } from './foh-offer.js';

export const userCard = { card: null, root: null, nodes: {}, faceKey: '', keys: 0 };
// The player's own look, and the direct messages once the people folder has them.
export const cardHost = { ownLook: () => playerLook(), openDirectMessage: null };

const me = () => accountId();

export const userCardOpen = () => !!userCard.card;

/** Opens the card of an account; `from` is reported (by default the panel's search or tab). */
export function openUserCard(accountId, record, from) {
  if (!accountId) return;
  if (!userCard.root) build();
  const source = from || (jamPanel.query.trim() ? 'search' : jamPanel.tab);
  userCard.keys += 1;
  const card = {
    account: accountId, snap: findAccount(accountId) || record || null, blockConfirm: false, kickConfirm: false,
    place: jamScene(), jam: null, key: userCard.keys,
  };
  userCard.card = card;
  userCard.faceKey = '';
  clearHeldKeys();
  engineBridge.report('user_card_open', { from: source });
  if (engineBridge.native && !String(accountId).startsWith('proto-')) {
    engineBridge.apiCall('GET', '/v1/accounts/{id}/jam-time', { params: { id: accountId } }).then((reply) => {
      if (userCard.card === card && reply && typeof reply.total_jam_seconds === 'number') card.jam = reply.total_jam_seconds;
    }, () => {});
  }
  if (jamPanel.follows.list === null && !jamPanel.follows.loading && engineBridge.native) loadFollowList('follows');
  closeRowMenu();
  renderUserCard();
  userCard.nodes.close.focus();
}

/** The card of a room member (stage, mixer, audience row). */
export function openMemberCard(memberId, options = {}) {
  if (!engineBridge.native) {
    const look = options.look && typeof options.look === 'object' ? options.look : {};
    const items = lookItems(formatLook(look) + (look.character ? ',c=' + look.character : ''));
    const id = 'proto-' + (memberId !== undefined ? memberId : String(options.name || ''));
    openUserCard(id, { account_id: id, display_name: String(options.name || ''), skin: items.skin, character: items.character, online: true }, 'room');
    return;
  }
  const s = snap();
  const rs = s.room_state;
  const members = rs && Array.isArray(rs.members) ? rs.members : [];
  const member = options.me ? members.find((m) => m.id === rs.you) : members.find((m) => m.id === memberId);
  if (!member || !member.account) {
    showMessage('現在還不能看這個人的資料,請稍後再試。');
    return;
  }
  const own = options.me || member.id === rs.you;
  let items;
  if (own) {
    const look = cardHost.ownLook() || {};
    items = lookItems(formatLook(look) + (look.character ? ',c=' + look.character : ''));
  } else items = lookItems((s.looks && s.looks[member.id]) || '');
  const name = own ? String(s.name || member.name || member.id) : String(member.name || member.id);
  openUserCard(member.account, { account_id: member.account, display_name: name, skin: items.skin, character: items.character, online: !member.lost }, 'room');
}

/** The card of a member or an actor on the stage: by its id, or by its name without the engine. */
export const openCardOf = (who) => openMemberCard(who.id, { name: who.name, look: who.look, me: who === walk.player });

export function closeUserCard() {
  if (!userCard.card) return;
  userCard.card = null;
  renderUserCard();
}

/* ---------- what the card shows ---------- */

function cardMember(card) {
  return card.place === 'studio' ? memberOf(card.account) : null;
}

function shownRecord(card, member) {
  const best = findAccount(card.account, card.snap) || card.snap;
  if (best) return best;
  if (!member) return null;
  return { account_id: card.account, display_name: member.name || '編號 ' + member.id, online: !member.lost, following: false, followed_by: false };
}

function memberState(member) {
  const rs = snap().room_state || {};
  if (member.id === rs.you) return '在線 · 在練團室';
  if (member.lost) return '斷線';
  const latency = memberLatencyMs(member);
  if (latency !== null) return '延遲約 ' + Math.round(latency) + ' ms';
  const report = snap().report;
  const stream = report && Array.isArray(report.streams) ? report.streams.find((x) => x.source === member.id && !x.own) : null;
  if (stream && stream.playing === true) return '延遲計算中…';
  return '沒有聲音(還沒彈,或 App 卡住)';
}

/** What the card shows, as plain data (also read by the tests). */
export function cardModel(card = userCard.card, now = Date.now()) {
  if (!card) return null;
  const member = cardMember(card);
  const record = shownRecord(card, member);
  if (!record) return { missing: true };
  const rs = snap().room_state || {};
  const mine = card.account === me() || (!!member && member.id === rs.you);
  const name = String(record.display_name || '');
  const rights = !!member && !mine && member.id !== rs.host && member.gm !== true && (canManage() || manageLocked());
  let state;
  if (member) state = memberState(member);
  else if (record.online === true) {
    const st = statusText(record, now);
    state = '在線 · ' + (st === '大廳' ? '在大廳' : st);
  } else {
    const st = statusText(record, now);
    state = st === '離線' ? '離線' : '離線 · ' + st;
  }
  let room = null;
  if (!mine && rights) {
    room = manageLocked()
      ? { text: '先現身才能請人離開', button: '請他離開練團室', kick: true, locked: true }
      : { text: '可以請不在的人離開', button: card.kickConfirm ? '確定?再按一次請他離開' : '請他離開練團室', kick: true };
  } else if (!mine && card.place === 'hall' && record.online === true && record.room) {
    const r = record.room;
    const roomName = r.name ? String(r.name) : String(r.owner_name || '') + '的空間';
    const where = r.hosting === true ? (r.code ? '他開了公開房「' + roomName + '」' : '他在私人房') : '在 ' + String(r.owner_name || '') + '的空間';
    room = { text: (r.code ? '🎸' : '🔒') + ' ' + where, button: r.code ? '加入' : '輸入邀請碼', join: true };
  }
  const foh = mine ? null : fohOffer(card.account, member, card.place);
  const offer = inviteOffer(card.account, member, 'card', record);
  const badge = badgeOf(card.account) || null;
  const kind = badgeKindOf(badge);
  return {
    name, look: accountLook(record), mutual: isMutual(record, jamPanel.overrides), host: !!member && member.id === rs.host,
    jam: jamText(card.jam), state, online: member ? !member.lost : record.online === true, badge, kind,
    number: kind && badge ? 'No. ' + badge.number : '', lit: !!(badge && badge.lit), room, mine,
    actions: mine ? null : { follow: isFollowing(record, jamPanel.overrides) ? '取消追蹤' : '追蹤', block: card.blockConfirm ? '確認封鎖' : '封鎖' },
    foh: foh ? { locked: foh.locked } : null, invite: offer ? { label: offer.label, disabled: offer.disabled } : null, member, record,
  };
}

/* ---------- the element ---------- */

function build() {
  const n = userCard.nodes;
  n.close = el('button', { type: 'button', class: 'hall-card-close', 'aria-label': '關閉', 'data-card': 'close', text: '×' });
  n.faceBox = el('span', { class: 'hall-card-face' });
  n.face = el('canvas', { width: 24, height: 24, 'aria-hidden': 'true' });
  n.faceBox.append(n.face);
  n.name = el('span', { class: 'hall-card-name' });
  n.mutual = el('span', { class: 'hall-user-tag', text: '互追', hidden: true });
  n.host = el('span', { class: 'hall-user-tag', text: '房主', hidden: true });
  n.number = el('span', { class: 'hall-card-number', hidden: true });
  n.plate = el('img', { class: 'hall-card-plate', alt: '', hidden: true });
  n.jam = el('span', { class: 'hall-card-jam', hidden: true });
  n.state = el('span', { class: 'hall-card-state' });
  n.roomText = el('span', { class: 'hall-card-room-text' });
  n.roomButton = el('button', { type: 'button', 'data-card': 'room' });
  n.room = el('div', { class: 'hall-card-room' }, n.roomText, n.roomButton);
  n.dm = el('button', { type: 'button', 'data-card': 'dm', text: '私訊' });
  n.follow = el('button', { type: 'button', 'data-card': 'follow' });
  n.block = el('button', { type: 'button', class: 'danger', 'data-card': 'block' });
  n.report = el('button', { type: 'button', class: 'hall-card-report', 'data-card': 'report', text: '檢舉' });
  n.actions = el('div', { class: 'hall-card-actions' }, n.dm, n.follow, n.block);
  n.hint = el('div', { class: 'hall-card-hint' }, el('span', { text: 'Esc 關閉 · 封鎖要按兩次 · ' }), n.report);
  n.fohButton = el('button', { type: 'button', 'data-card': 'foh', text: '請他當音控' });
  n.foh = el('div', { class: 'hall-card-foh' }, n.fohButton);
  n.inviteButton = el('button', { type: 'button', 'data-card': 'invite' });
  n.invite = el('div', { class: 'hall-card-invite' }, n.inviteButton);
  n.details = [n.faceBox, n.mutual, n.host, n.number, n.plate, n.jam, n.state];
  const root = el('div', { class: 'hall-card', role: 'dialog', 'aria-label': '使用者小卡', hidden: true },
    n.close,
    el('div', { class: 'hall-card-top' }, n.faceBox, el('div', { class: 'hall-card-who' },
      el('div', { class: 'hall-card-line' }, n.name, n.mutual, n.host, n.number, n.plate), n.jam, n.state)),
    n.room, n.actions, n.hint, n.foh, n.invite);
  root.addEventListener('click', (event) => {
    const b = event.target.closest('[data-card]');
    if (b && !b.disabled) cardAction(b.dataset.card);
  });
  root.addEventListener('keydown', (event) => {
    if (event.key !== 'Tab') return;
    const buttons = [...root.querySelectorAll('button')].filter((b) => !b.disabled && b.offsetParent !== null);
    if (!buttons.length) return;
    event.preventDefault();
    const i = buttons.indexOf(document.activeElement);
    const next = event.shiftKey ? (i <= 0 ? buttons.length - 1 : i - 1) : (i + 1) % buttons.length;
    buttons[next].focus();
  });
  const panel = document.getElementById('hall-jam-panel');
  if (panel) panel.after(root);
  else document.body.append(root);
  userCard.root = root;
}

const show = (node, on) => { if (node.hidden === on) node.hidden = !on; };

/** One frame of the card. */
export function renderUserCard(now = Date.now()) {
  const card = userCard.card;
  if (card && jamScene() !== card.place) userCard.card = null;
  const root = userCard.root;
  if (!root) return;
  const c = userCard.card;
  root.hidden = !c;
  if (!c) return;
  const panel = document.getElementById('hall-jam-panel');
  if (panel && root.previousElementSibling !== panel) panel.after(root);
  root.classList.toggle('covered', c.place === 'hall' && !!openInGroup('hall-dialog'));
  setInert(root, c.place === 'hall' && openPanelName() === 'setup');
  refreshFohPick(c.place, c.key);
  const m = cardModel(c, now);
  frame.wakeIn(STATUS_FRAME_MS);  // its "… minutes ago"
  const n = userCard.nodes;
  if (m.missing) {
    setText(n.name, '找不到這個人');
    n.name.title = '';
    for (const node of [...n.details, n.room, n.actions, n.hint, n.foh, n.invite]) show(node, false);
    geometry();
    return;
  }
  show(n.faceBox, true);
  setText(n.name, m.name);
  n.name.title = m.name;
  show(n.mutual, m.mutual);
  show(n.host, m.host);
  show(n.jam, !!m.jam);
  setText(n.jam, m.jam);
  show(n.state, true);
  setText(n.state, m.state);
  n.state.classList.toggle('online', m.online);
  if (changed(userCard, 'faceKey', [m.name, m.look])) {
    drawAvatarFace(n.face, m.look);
  }
  decorateAvatar(n.faceBox, m.badge);
  show(n.number, !!m.kind);
  show(n.plate, !!m.kind);
  if (m.kind) {
    setText(n.number, m.number);
    const src = badgeImage(m.kind, m.lit ? 'plate' : 'plateOff');
    if (n.plate.getAttribute('src') !== src) n.plate.setAttribute('src', src);
  }
  show(n.room, !!m.room);
  if (m.room) {
    setText(n.roomText, m.room.text);
    setText(n.roomButton, m.room.button);
    n.roomButton.disabled = !!m.room.locked;
    n.roomButton.title = m.room.locked ? '先現身才能請人離開' : '';
  }
  show(n.actions, !!m.actions);
  show(n.hint, !!m.actions);
  if (m.actions) {
    setText(n.follow, m.actions.follow);
    setText(n.block, m.actions.block);
  }
  show(n.foh, !!m.foh);
  if (m.foh) {
    n.fohButton.disabled = m.foh.locked;
    n.fohButton.title = m.foh.locked ? '先現身才能請人當音控' : '';
  }
  show(n.invite, !!m.invite);
  if (m.invite) {
    setText(n.inviteButton, m.invite.label);
    n.inviteButton.disabled = m.invite.disabled;
  }
  geometry();
}

function geometry() {
  const root = userCard.root;
  const side = document.getElementById('sidebar');
  const sideW = stage.key === 'room' ? (side && side.offsetWidth) || 300 : 0;
  const area = { width: window.innerWidth - sideW, height: window.innerHeight };
  const large = panelGeometry(area, jamPanel.expanded, jamPanel.position).large;
  const width = Math.min(large ? 440 : 380, area.width - 32);
  let right = 18;
  let top = 120;
  if (jamPanelOpen()) {
    const p = panelRect();
    right = area.width - p.left + 10;
    top = p.top;
  }
  const h = root.offsetHeight;
  const left = Math.max(16, Math.min(area.width - right - width, area.width - width - 16));
  root.style.width = width + 'px';
  root.style.left = left + 'px';
  root.style.top = Math.max(12, Math.min(top, area.height - h - 12)) + 'px';
  root.classList.toggle('large', large);
}

/* ---------- actions ---------- */

async function cardAction(action) {
  const c = userCard.card;
  if (!c) return;
  if (action === 'close') {
    closeUserCard();
    return;
  }
  const m = cardModel(c);
  if (m.missing) return;
  const record = m.record;
  if (action === 'dm') {
    closeUserCard();
    const open = cardHost.openDirectMessage || jamHost.openDirectMessage;
    if (open) open({ account: c.account, name: m.name, skin: record.skin, character: record.character });
  } else if (action === 'follow') {
    toggleFollow(c.account, 'card', record);
  } else if (action === 'block') {
    if (!c.blockConfirm) {
      c.blockConfirm = true;
      renderUserCard();
      return;
    }
    closeUserCard();
    if (await blockMember(c.account, m.name)) {
      jamPanel.overrides.delete(c.account);
      jamPanel.snaps.delete(c.account);
      jamPanel.follows.at = -Infinity;
      jamPanel.followers.at = -Infinity;
    }
  } else if (action === 'room') {
    if (m.room && m.room.kick) {
      if (m.room.locked || !canManage()) return;
      if (!c.kickConfirm) {
        c.kickConfirm = true;
        renderUserCard();
        return;
      }
      closeUserCard();
      removeMember(m.member);
    } else if (m.room && m.room.join) joinAccountRoom(record);
  } else if (action === 'invite') {
    sendInvite(inviteOffer(c.account, m.member, 'card', record));
  } else if (action === 'foh') {
    closeUserCard();
    askToBeFoh(c.account, (m.member && m.member.name) || m.name, m.member, c.place);
  } else if (action === 'report') {
    if (m.mine) return;
    closeUserCard();
    if (m.member) reportMember({ name: m.member.name, id: m.member.id, account: c.account, inRoom: true });
    else reportMember({ name: m.name, account: c.account, inRoom: false });
  }
}

/** Joins the room an account is in, from the hall. */
export function joinAccountRoom(record) {
  if (jamScene() !== 'hall' || !record || !record.room) return;
  const r = record.room;
  closeUserCard();
  closeJamPanel();
  const listed = actions.roomById(r.id);
  if (listed) actions.openRoomCard(listed, 'user');
  else if (r.code) {
    const args = accountIsGm() ? { code: String(r.code), gm: true } : { code: String(r.code) };
    actions.joinRoom(args, '加入' + String(r.owner_name || '') + '的空間…', () => beginEntry(false, null, 'user', 'player'));
  } else openOverlay('hall-join');
}

/** The other character on the tile under the pointer or the tile below it (the pointer may be on the head). */
export function actorAtTile(tx, ty, actors = walk.others) {
  const at = (x, y) => actors.find((a) => a && a.id !== undefined && Math.round(a.x) === x && Math.round(a.y) === y);
  return at(tx, ty) || at(tx, ty + 1) || null;
}

function stageContextMenu(event) {
  if (!engineLive() || stage.key !== 'room' || decorState.on || openPanelName() === 'setup') return;
  const u = decorHost.canvasUnits(event);
  const cam = decorHost.camera();
  const actor = actorAtTile(Math.floor(u.x / 48 - cam.ox), Math.floor(u.y / 48 - cam.oy));
  if (actor) openMemberCard(actor.id);
}

export function installUserCard() {
  Object.assign(jamHost, { openUserCard, closeUserCard, joinAccountRoom });
  const game = document.getElementById('game');
  if (game) game.addEventListener('contextmenu', stageContextMenu);
  onCaptureKey('lobby-users', 'keydown', (event) => {
    if (event.key !== 'Escape' || event.isComposing || !userCard.card || jamPanel.menu || openInGroup('hall-dialog')) return;
    closeUserCard();
    event.preventDefault();
    event.stopImmediatePropagation();
  });
  document.addEventListener('pointerdown', (event) => {
    if (!userCard.card || !userCard.root) return;
    const t = event.target;
    if (userCard.root.contains(t) || (jamPanel.menu && jamPanel.menu.el.contains(t))) return;
    closeUserCard();
  }, true);
}
