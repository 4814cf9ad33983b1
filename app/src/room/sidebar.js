// The room page's sidebar: the header with the rental clock, the live line, the footer
// buttons; its per-frame update drives the mixer, the room messages and the live controls.
// Also the rental window that warns ten minutes before the end and adds an hour.
import { el, setText, setHidden, setProp } from '../base/dom.js';
import { frame } from '../base/frame.js';
import { roomCode, snap, engineLive, snapshot } from '../engine/page-state.js';
import { blockedMember } from '../engine/selectors.js';
import { engineBridge, versionLabel } from '../engine/engine-bridge.js';
import { roleContext, roomLayouts, layoutKeyOf, applyRoomLayout, sideButtonShown } from '../session/room-roles.js';
import { regionName } from '../session/region-names.js';
import { copyInvite } from '../session/room-invite.js';
import { renderMixer, drawMeters, stripReserve } from './mixer.js';
import { memberRows } from './mixer-model.js';
import { tickLevels } from './levels.js';
import { decorateMemberRows } from '../session/net-grades.js';
import { updateLive, liveCard, copyListenLink, watchFoh } from './live.js';
import { roomHeader, roomInfo, refreshRoomHeader } from '../session/room-info.js';
import {
  closeCard, closeButtonState, openCloseConfirm, closeConfirmOffRoom, echoCard, checkEcho, connectionStatus, checkConnection,
  timeUpFromClock, messages,
} from './room-messages.js';
import { leaveRoom, leaveState } from '../session/room-leave.js';
import { jamTimeText } from '../engine/account-flags.js';
import { airdropCardElement, checkAirdropCard, airdropLeftRoom, airdropInTheWay, airdropState } from '../session/airdrop.js';
import { fitSidebarFont } from './sidebar-font.js';
import { demoRent, demoExtend, demoConnection, demoUnstable, demoAirdrop } from './room-demo.js';
import { showsRoom, setStudioLayout } from '../stage/stage.js';
import { openPanel, openPanelName } from '../stage/device.js';
import { openOverlay, toggleOverlay } from '../stage/overlays.js';
import { actions } from '../stage/actions.js';

export const WARN_S = 600;
export const EXTEND_MIN = 60;
export const MAX_MIN = 360;
export const LAST_S = 60;
export const ZERO_MS = 5000;

export const sidebar = {
  root: null, shown: false, nodes: {}, layoutKey: null, header: roomHeader, gradeState: { room: null, set: {} },
  clock: { room: null, value: null, told: null, at: 0, warned: false, zeroSince: null },
  rent: { open: false, busy: false, error: '', picked: false, left: 0, room: null },
};

// What the sidebar reaches: the room page, the setup panel, help, the stage's room layout and
// the people's chat box.
export const sidebarHost = {
  showsRoom: () => showsRoom(),
  now: () => performance.now(),
  openSetup: () => { if (openPanelName() !== 'setup') openPanel('setup'); },
  openHelp: () => openOverlay('help', 'room'),
  setStudio: (on, strip) => setStudioLayout(on, strip),
  chatBox: () => actions.roomChatBox() || null,
  toolsBox: () => actions.roomToolsBox() || null,
};



/* ---------- markup ---------- */

function build() {
  const n = sidebar.nodes;
  n.title = el('span', { id: 'sb-title', class: 'sb-title' });
  n.clock = el('span', { id: 'sb-clock', class: 'sb-lcd', text: '--:--:--' });
  n.copy = el('button', { type: 'button', class: 'sb-copy', 'data-sb': 'invite', 'data-side': 'invite', text: '複製' });
  n.head = el('div', { class: 'sb-panel sb-head' }, n.title, el('div', { class: 'sb-clock-row' }, el('span', { text: '剩餘' }), n.clock), n.copy);
  const head = n.head;
  n.live = el('div', { id: 'sb-live', role: 'status', hidden: true });
  n.setup = el('button', { type: 'button', class: 'sb-setup', 'data-sb': 'setup', 'data-side': 'setup', text: '錄音介面設定' });
  n.chart = el('button', { type: 'button', class: 'sb-chart', 'data-sb': 'chart', 'data-side': 'chart', 'aria-expanded': 'false', 'aria-controls': 'chart-stand', text: '譜架' });
  n.help = el('button', { type: 'button', class: 'sb-help', 'data-sb': 'help', text: '說明' });
  n.users = actions.jamToggleButton('studio', { class: 'sb-users', 'data-sb': 'users' });
  n.liveBtn = el('button', { type: 'button', class: 'sb-live', 'data-sb': 'live', 'data-side': 'live', hidden: true });
  n.liveCopy = el('button', { type: 'button', class: 'sb-live sb-live-copy', 'data-sb': 'live-copy', 'data-side': 'live-copy', hidden: true });
  n.leave = el('button', { type: 'button', class: 'sb-leave', 'data-sb': 'leave', 'data-side': 'leave', text: '離開練團室' });
  n.close = el('button', { type: 'button', class: 'sb-close', 'data-sb': 'close-room', 'data-side': 'close', text: '關房', hidden: true });
  const foot = el('div', { class: 'sb-panel sb-foot' },
    el('div', { class: 'sb-row' }, n.setup, n.users), el('div', { class: 'sb-row' }, n.chart, n.help), el('div', { class: 'sb-row' }, n.liveBtn), el('div', { class: 'sb-row' }, n.liveCopy),
    el('div', { class: 'sb-row' }, n.leave, n.close));
  n.version = el('span', { class: 'app-version' });
  const versionRow = el('div', { class: 'sb-version' }, n.version, el('button', { type: 'button', class: 'app-update-check', text: '檢查更新' }));
  const root = el('aside', { id: 'sidebar' }, head, n.live, sidebarHost.toolsBox(), sidebarHost.chatBox(), foot, versionRow);
  root.addEventListener('click', (event) => {
    const b = event.target.closest('[data-sb]');
    if (!b || b.disabled) return;
    if (event.detail > 0 || b === n.setup) b.blur();
    sideAction(b.getAttribute('data-sb'));
  });
  n.tip = el('div', { id: 'sb-tip', hidden: true });
  n.conn = connectionStatus();
  n.rent = rentWindow();
  document.body.append(root, n.tip, closeCard(), liveCard(), echoCard(), airdropCardElement(), n.rent.root, n.conn);
  installTips();
  sidebar.root = root;
  leaveState.button = n.leave;
}

const SIDE_OF = { invite: 'invite', setup: 'setup', chart: 'chart', live: 'live', 'live-copy': 'live-copy', 'close-room': 'close', leave: 'leave' };
function sideAction(action) {
  const side = SIDE_OF[action];
  if (side && !sideButtonShown(side)) return;
  if (action === 'invite') copyInvite();
  else if (action === 'setup') sidebarHost.openSetup();
  else if (action === 'help') sidebarHost.openHelp();
  else if (action === 'chart') toggleOverlay('music-stand');
  else if (action === 'users') toggleOverlay('jam-panel');
  else if (action === 'live-copy') copyListenLink(roleContext());
  else if (action === 'close-room') openCloseConfirm();
  else if (action === 'leave') leaveRoom();
}

/** The shared tooltip: any element with a tooltip in the sidebar or the mixer shows it here. */
function installTips() {
  const tip = sidebar.nodes.tip;
  const show = (target) => {
    const node = target && target.closest && target.closest('[data-tip]');
    if (!node || !node.closest('#sidebar, #mixer-strip, .mix-pop, #chart-stand') || !node.dataset.tip) {
      tip.hidden = true;
      return;
    }
    tip.textContent = node.dataset.tip;
    tip.hidden = false;
    const r = node.getBoundingClientRect();
    const w = tip.offsetWidth;
    const h = tip.offsetHeight;
    const left = Math.max(4, Math.min(innerWidth - 4 - w, r.right - w));
    const top = r.top - 4 - h >= 4 ? r.top - 4 - h : Math.min(innerHeight - 4 - h, r.bottom + 4);
    tip.style.left = left + 'px';
    tip.style.top = top + 'px';
  };
  document.addEventListener('mouseover', (event) => show(event.target));
  document.addEventListener('focusin', (event) => show(event.target));
  // A press or a key may open a card or a dialog where the pointer stands: the tip does not stay over it.
  for (const type of ['pointerdown', 'keydown']) document.addEventListener(type, () => { tip.hidden = true; }, true);
}

/* ---------- header ---------- */

/** The header title. */
export function titleText(info, code, live = engineLive()) {
  let text = (info && info.name) || '練團室';
  const region = info && regionName(info.region);
  if (region) text += ' · ' + region;
  if (info && info.public) return text + ' · 公開';
  if (live && !code) return text;
  return text + ' · 邀請碼 ' + code;
}

/* ---------- rental clock ---------- */

export const clockText = (sec) => {
  if (sec === null || sec === undefined) return '--:--:--';
  const t = Math.floor(sec);
  const two = (v) => String(v).padStart(2, '0');
  return two(Math.floor(t / 3600)) + ':' + two(Math.floor((t % 3600) / 60)) + ':' + two(t % 60);
};

/** Remaining seconds now, or null. */
export function remaining(now, s = snap()) {
  const c = sidebar.clock;
  const rs = s.room_state;
  if (c.room !== (s.room || null)) Object.assign(c, { room: s.room || null, value: null, told: null, at: 0, warned: false, zeroSince: null });
  if (!engineBridge.native) {
    const demo = demoRent();
    return demo ? demo.left : null;
  }
  if (!engineLive() || !rs || typeof rs.remaining_s !== 'number') return null;
  const running = () => c.value - (now - c.at) / 1000;
  if (rs.remaining_s !== c.told) {
    c.told = rs.remaining_s;
    // The engine tells whole seconds, each a little after it began: a value the running clock
    // agrees with to within a second keeps the clock's own second, else each telling would move
    // the second's change (and its frame) to the telling's moment, shown for a millisecond.
    if (c.value === null || Math.abs(running() - c.told) >= 1) Object.assign(c, { value: c.told, at: now });
  }
  return Math.max(0, running());
}

function mayExtend(role) {
  if (!engineBridge.native) return !!(demoRent() && demoRent().mayExtend);
  const s = snap();
  return engineLive() && !!s.mode && !!s.room_id && (s.host || role.manage || role.manageLocked);
}

/** Why +1 h is refused now, or null. */
export function extendReason(role, left, minutes) {
  if (role.manageLocked) return '先現身才能加時';
  if (left <= LAST_S) return '剩不到 1 分鐘，已經不能加時';
  if (typeof minutes === 'number' && minutes + EXTEND_MIN > MAX_MIN) return '已經開到最長 6 小時，不能再加時';
  return null;
}

/** "加時失敗：" and the message without its closing marks, then "，再試一次". */
export const extendError = (message) => '加時失敗：' + String(message || '連不上伺服器').replace(/[。.,，\s]+$/u, '') + '，再試一次';

function tickClock(now, role) {
  const left = remaining(now);
  const c = sidebar.clock;
  const n = sidebar.nodes;
  setText(n.clock, clockText(left));
  n.clock.classList.toggle('last', left !== null && left <= WARN_S);
  const r = sidebar.rent;
  if (r.open && r.room !== c.room) closeRent(false);
  if (left === null) return;
  if (left > WARN_S) {
    c.warned = false;
    if (r.open) closeRent(false);
  } else if (!c.warned) {
    c.warned = true;
    Object.assign(r, { open: true, busy: false, error: '', picked: false, room: c.room });
    if (engineLive()) engineBridge.command('audio.time_warning', {}).catch(() => {});
  }
  if (r.open) renderRent(left, role);
  if (left === 0) {
    if (c.zeroSince === null) c.zeroSince = now;
    if (now - c.zeroSince > ZERO_MS) timeUpFromClock();
    else frame.wakeAt(c.zeroSince + ZERO_MS + 1);
  } else {
    c.zeroSince = null;
    // the clock shows whole seconds: one frame when the next one begins
    frame.wakeAt(now + (left - Math.floor(left)) * 1000 + 1);
  }
}

function rentWindow() {
  const clock = el('div', { id: 'rent-win-clock', text: '10:00' });
  const why = el('p', { id: 'rent-win-why', hidden: true });
  const extend = el('button', { type: 'button', 'data-rent': 'extend', text: '+1 小時', hidden: true, onclick: () => extendRoom() });
  const close = el('button', { type: 'button', 'data-rent': 'close', text: '關閉', onclick: () => closeRent(true) });
  const root = el('div', { id: 'rent-win', role: 'dialog', 'aria-labelledby': 'rent-win-title', hidden: true },
    el('h3', { id: 'rent-win-title', text: '練團室時間快到了' }), clock, el('p', { text: '時間到大家會回到大廳' }), why, el('div', { class: 'rent-foot' }, extend, close));
  return { root, clock, why, extend, close };
}

function renderRent(left, role) {
  const r = sidebar.rent;
  const w = sidebar.nodes.rent;
  r.left = left;
  setHidden(w.root, false);
  const t = Math.floor(left);
  setText(w.clock, String(Math.floor(t / 60)).padStart(2, '0') + ':' + String(t % 60).padStart(2, '0'));
  w.clock.classList.toggle('late', left < LAST_S);
  const can = mayExtend(role);
  setHidden(w.extend, !can);
  const reason = extendReason(role, left, rentedMinutes());
  const line = reason || r.error;
  setText(w.why, line || '');
  setHidden(w.why, !line);
  setProp(w.extend, 'disabled', r.busy || r.picked || !!reason);
  setText(w.extend, r.busy || r.picked ? '加時中…' : '+1 小時');
  setProp(w.close, 'disabled', r.busy);
}

async function extendRoom() {
  const r = sidebar.rent;
  const role = roleContext();
  if (!mayExtend(role) || r.busy || r.picked || extendReason(role, r.left, rentedMinutes())) return;
  const id = snap().room_id;
  r.busy = true;
  r.error = '';
  renderRent(r.left, role);
  try {
    const reply = engineBridge.native ? await engineBridge.apiCall('POST', '/v1/rooms/{id}/extensions', { params: { id } }) : await demoExtend(demoRent().kind);
    r.busy = false;
    if (reply && typeof reply.minutes === 'number' && sidebar.header.id === id && sidebar.header.info) sidebar.header.info.minutes = reply.minutes;
    r.picked = true;
    engineBridge.report('rental_extend', { pick: 'extend' });
  } catch (error) {
    r.busy = false;
    r.error = extendError(error && error.message);
  }
  if (r.open) renderRent(r.left, roleContext());
}

function rentedMinutes() {
  if (!engineBridge.native) return demoRent() ? demoRent().minutes : null;
  const info = roomInfo();
  return info && info.minutes;
}

function closeRent(byUser) {
  const r = sidebar.rent;
  if (byUser && r.busy) return;
  const role = roleContext();
  if (byUser && mayExtend(role) && !role.manageLocked && !r.picked) engineBridge.report('rental_extend', { pick: 'cancel' });
  r.open = false;
  if (sidebar.nodes.rent) sidebar.nodes.rent.root.hidden = true;
}

/** Builds the sidebar once (it stays for the life of the page). */
export function installSidebar() {
  if (!sidebar.root) build();
  return sidebar.root;
}

/* ---------- per frame ---------- */

export function updateSidebar(now = sidebarHost.now()) {
  if (!sidebar.root) build();
  const shown = sidebarHost.showsRoom();
  const n = sidebar.nodes;
  if (shown !== sidebar.shown) {
    sidebar.shown = shown;
    document.body.classList.toggle('studio', shown);
    sidebarHost.setStudio(shown, stripReserve(shown));
    if (!shown) closeRent(false);
  }
  if (!shown) {
    checkConnection(n.conn, n.leave, false, now);
    closeConfirmOffRoom();
    renderMixer({ shown: false });
    checkEcho(false);
    airdropLeftRoom();
    // The room's tools close their own panels when the room hides (their frame step and onRoomClosing).
    return;
  }
  const role = roleContext();
  const key = layoutKeyOf(role);
  // the layout shows and hides the side buttons once per change of it; the updates below then
  // narrow what it shows, and writing both every frame would flip those buttons twice a frame
  if (sidebar.layoutKey !== key) {
    sidebar.layoutKey = key;
    applyRoomLayout(sidebar.root, key);
  }
  const side = roomLayouts[key].side;
  setHidden(n.setup, !side.show.includes('setup'));
  n.help.classList.toggle('sb-wide', n.chart.hidden);
  n.users.classList.toggle('sb-wide', n.setup.hidden);
  const close = closeButtonState(snap(), role);
  setHidden(n.close, !close || !side.show.includes('close'));
  if (close) {
    setProp(n.close, 'disabled', !!close.lock);
    setProp(n.close, 'title', close.lock || '');
  }
  refreshRoomHeader();
  const info = roomInfo();
  const code = roomCode();
  setText(n.title, titleText(info, code));
  setHidden(n.copy, !!(info && info.public) || (engineLive() && !code) || !side.show.includes('invite'));
  setText(n.version, versionLabel.label);
  watchFoh(role);
  updateLive({ button: n.liveBtn, status: n.live, copy: n.liveCopy }, role);
  tickClock(now, role);
  checkConnection(n.conn, n.leave, true, now, engineBridge.native ? null : demoConnection());
  if (engineLive()) tickLevels(now, latestLevels());
  checkEcho(true);
  const band = memberRows();
  const decorated = decorateMemberRows(band.rows, {
    snapshot: snap(), now: Date.now(), blocked: blockedMember, gradeState: sidebar.gradeState, jam: () => jamTimeText(),
    airdrop: (net) => airdropInTheWay(airdropState.platform, net, airdropState.mode),
  });
  // a grade shown after its on or off time
  if (decorated.changesIn < Infinity) frame.wakeIn(decorated.changesIn + 1);
  const me = decorated.rows.find((r) => r.me);
  if (me && !engineBridge.native && demoAirdrop()) Object.assign(airdropState, { platform: 'macos', mode: 'Everyone' });
  if (me && (engineLive() || (!engineBridge.native && demoAirdrop()))) {
    const link = me.link || {};
    checkAirdropCard({ roomId: snap().room_id, net: me.net, up: link.up, down: link.down, unstable: !!decorated.room, echoOpen: messages.echo.open, now });
  }
  const unstable = engineBridge.native ? decorated.room : demoUnstable();
  renderMixer({ shown: true, rows: decorated.rows, title: band.title, roomUnstable: unstable, now });
}

// The meters read the bridge's snapshot as the last message left it, not the page's copy of the
// last poll: a new reading ends the last one's hold in the frame it brings.
const latestLevels = () => (engineBridge._cache && engineBridge._cache.state) || snapshot();

/** The meters' part frame: the shown levels fall, and only the strips' meters are drawn again. */
export function updateMeters(now) {
  if (!sidebar.shown) return;
  if (engineLive()) tickLevels(now, latestLevels());
  drawMeters(now);
}

/** After the frame's last writes to the sidebar (the chat, the head tools): one size step of its font. */
export function fitSidebar() {
  if (sidebar.shown) fitSidebarFont(sidebar.root, [sidebar.nodes.clock, sidebar.nodes.head]);
}
