// The player's place in a room: the seat and powers read from the snapshot, the layout of
// room controls they choose, changing seats, a GM's "看成" (view the room as another role)
// and "現身" (show himself). Every room control asks this module before it shows or acts.
import { pageState, snap, engineLive, snapshot } from '../engine/page-state.js';
import { engineBridge, GENERIC_ERROR, engineCommand } from '../engine/engine-bridge.js';
import { audienceModeFlag } from '../engine/account-flags.js';
import { showMessage } from '../base/stage-message.js';
import { el, setText, setHidden } from '../base/dom.js';
import { roomInfo } from './room-info.js';
import { showsRoom, switchScene } from '../stage/stage.js';

export const SEATS = ['player', 'audience', 'foh'];
export const roleLabels = [['player', '樂手'], ['foh_pick', '音控'], ['host', '房主'], ['foh', '音控席'], ['audience', '觀眾']];
export const previewLockText = '切回自己才能用';
export const SEAT_SWITCH_RECENT_MS = 5000;
const REPORTED_SEAT_ERRORS = ['full', 'audience_full', 'wrong_code', 'not_live', 'audience_off', 'not_foh', 'not_in_room'];

// What each layout shows and hides; an item in neither list is left as it is.
export const roomLayouts = {
  player: {
    head: { show: ['solo', 'view-as'], hide: ['picker', 'leave-foh', 'reveal'] }, panels: ['monitor'], master: ['master'],
    side: { show: ['setup', 'chart', 'invite', 'live-copy', 'leave'], hide: ['live', 'close'] }, tools: { show: ['backing', 'metro', 'record'], hide: [] },
  },
  foh_pick: {
    head: { show: ['picker', 'solo', 'view-as'], hide: ['leave-foh', 'reveal'] }, panels: ['monitor', 'live'], master: ['pick'],
    side: { show: ['setup', 'chart', 'invite', 'live-copy', 'leave'], hide: ['live', 'close'] }, tools: { show: ['backing', 'metro', 'record'], hide: [] },
  },
  host: {
    head: { show: ['picker', 'solo', 'view-as', 'reveal'], hide: ['leave-foh'] }, panels: ['monitor', 'live'], master: ['pick'],
    side: { show: ['setup', 'chart', 'invite', 'live', 'live-copy', 'close', 'leave'], hide: [] }, tools: { show: ['backing', 'metro', 'record'], hide: [] },
  },
  foh: {
    head: { show: ['picker', 'leave-foh', 'view-as'], hide: ['solo', 'reveal'] }, panels: ['live'], master: ['foh-live'],
    side: { show: ['setup', 'invite', 'live-copy', 'leave'], hide: ['chart', 'live', 'close'] }, tools: { show: ['record'], hide: ['backing', 'metro'] },
  },
  audience: {
    head: { show: ['picker', 'view-as'], hide: ['leave-foh', 'solo', 'reveal'] }, panels: ['faces'], master: [],
    side: { show: ['invite', 'live-copy', 'leave'], hide: ['setup', 'chart', 'live', 'close'] }, tools: { show: [], hide: ['backing', 'metro', 'record'] },
  },
};
export const BOTTOM_TABS = ['mixer'];

// What the roles read and reach (the tests replace some): the room page, the hall, the room's header.
export const roleHost = {
  showsRoom: () => showsRoom(),
  goHall: () => switchScene('hall'),
  roomHeader: () => roomInfo(),  // the room-header cache: {public} or null
  codeDialogBusy: () => stageCodeDialogBusy(),
  roomTipUnread: () => false,   // the room tip about the sound engineer
  now: () => Date.now(),
};

export const viewAsChoice = { name: null, room: null, live: null };
export const seatSwitch = { to: null, at: 0, busy: false };
export const fohReturn = { room: null, seat: null };

const roomState = () => snap().room_state || null;

const seatCache = { members: undefined, you: undefined, seat: 'player', gm: false, own: null };
function ownFacts() {
  const rs = roomState();
  const members = rs ? rs.members : undefined;
  const you = rs ? rs.you : undefined;
  if (members !== seatCache.members || you !== seatCache.you) {
    const own = Array.isArray(members) ? members.find((m) => m && m.id === you) || null : null;
    seatCache.members = members;
    seatCache.you = you;
    seatCache.own = own;
    seatCache.seat = own ? (SEATS.includes(own.seat) ? own.seat : 'player') : (pageState.entrySeat || 'player');
    seatCache.gm = !!(own && own.gm === true);
  }
  return seatCache;
}

/** The player's seat: the own record's, else the entry's choice, else player. */
export const mySeat = () => ownFacts().seat;
export const isHidden = () => engineLive() && !!(roomState() && roomState().hidden === true);
export function isHost() {
  const rs = roomState();
  return engineLive() && !!rs && rs.host !== null && rs.host !== undefined && rs.host === rs.you;
}
export const isGm = () => engineLive() && ownFacts().gm && !isHost();
export const canManage = () => isHost() || (isGm() && !isHidden());
export const manageLocked = () => isGm() && isHidden();
export function pickedFoh() {
  const rs = roomState();
  return !!rs && rs.foh !== null && rs.foh !== undefined && rs.foh === rs.you;
}
export const audienceView = () => engineLive() && snap().audience_view === true;
export const viewSeat = () => (audienceView() ? 'audience' : mySeat());
export const isListener = () => engineLive() && viewSeat() === 'audience';
export const liveControlsOffered = () => isGm() || audienceModeFlag();
const broadcastOn = () => !!(roomState() && roomState().live);

export function seatSwitchRecent(now = roleHost.now()) {
  const seat = mySeat();
  if (seat === 'audience' || seat === 'foh') return true;
  const to = seatSwitch.to;
  return (to === 'audience' || to === 'foh') && (seatSwitch.at === 0 || now - seatSwitch.at < SEAT_SWITCH_RECENT_MS);
}

function liveMixAllowed() {
  if (!engineLive() || audienceView() || !roomState()) return false;
  const seat = mySeat();
  if (seat === 'foh') return true;
  if (seat !== 'player') return false;
  if (pickedFoh()) return true;
  return canManage() && (liveControlsOffered() || broadcastOn());
}

/** The effective view-as key or null. */
export function viewAs() {
  if (audienceView()) return 'audience';
  validateViewAs();
  return viewAsChoice.name;
}

function validateViewAs() {
  if (viewAsChoice.name === null) return;
  const s = snap();
  const live = broadcastOn();
  const ok = engineLive() && isGm() && roleHost.showsRoom() && s.room_id === viewAsChoice.room && s.connection === 'online'
    && !(viewAsChoice.live && !live);
  if (!ok) Object.assign(viewAsChoice, { name: null, room: null, live: null });
  else viewAsChoice.live = live;
}

/** The player's role record, frozen. */
export function roleContext() {
  const gm = isGm();
  const allowed = liveMixAllowed();
  const va = gm || audienceView() ? viewAs() : null;
  return Object.freeze({
    mySeat: mySeat(),
    viewSeat: viewSeat(),
    listener: isListener(),
    fohSeat: engineLive() && mySeat() === 'foh',
    host: isHost(),
    gm,
    hidden: isHidden(),
    manage: canManage(),
    manageLocked: manageLocked(),
    pickedFoh: pickedFoh(),
    live: broadcastOn(),
    liveMixAllowed: allowed,
    liveMixReadOnly: !allowed && engineLive() && !!roomState() && manageLocked() && mySeat() === 'player' && (liveControlsOffered() || broadcastOn()),
    switchView: gm,
    viewAs: va,
    preview: va !== null,
  });
}

/** The layout key for a role record. */
export function layoutKeyOf(role) {
  if (role.viewAs) return role.viewAs;
  if (role.listener) return 'audience';
  if (role.fohSeat) return 'foh';
  if (role.host || role.gm) return 'host';
  if (role.pickedFoh && role.mySeat === 'player') return 'foh_pick';
  return 'player';
}

/** The label of a member on the stage and in lists. */
export function memberLabel(member, pick = true) {
  const name = member && member.name ? member.name : '編號 ' + (member ? member.id : '');
  if (member && member.gm) return '[GM] ' + name;
  const rs = roomState();
  if (member && (member.seat === 'foh' || (pick && rs && rs.foh !== null && rs.foh !== undefined && rs.foh === member.id))) return '[音控] ' + name;
  return name;
}

/** Shows and hides the room controls under `root` by the current layout (data-head, data-side, data-tool, data-panel, data-master, data-bottom-tab). */
export function applyRoomLayout(root = document, key = layoutKeyOf(roleContext())) {
  const layout = roomLayouts[key];
  const toggle = (attr, { show, hide }) => {
    for (const node of root.querySelectorAll('[' + attr + ']')) {
      const name = node.getAttribute(attr);
      if (show.includes(name)) setHidden(node, false);
      else if (hide.includes(name)) setHidden(node, true);
    }
  };
  toggle('data-head', layout.head);
  toggle('data-side', layout.side);
  toggle('data-tool', layout.tools);
  for (const node of root.querySelectorAll('[data-panel]')) setHidden(node, !layout.panels.includes(node.getAttribute('data-panel')));
  for (const node of root.querySelectorAll('[data-master]')) setHidden(node, !layout.master.includes(node.getAttribute('data-master')));
  for (const node of root.querySelectorAll('[data-bottom-tab]')) if (BOTTOM_TABS.includes(node.getAttribute('data-bottom-tab'))) setHidden(node, false);
  return key;
}

/** Whether a side button is shown by the current layout (a click on a hidden one does nothing). */
export const sideButtonShown = (name) => roomLayouts[layoutKeyOf(roleContext())].side.show.includes(name);

/* ---------- seat changes ---------- */

/** Changes the player's seat; resolves the seat now held. */
export async function switchSeat(seat, code) {
  if (!engineLive()) throw new Error(GENERIC_ERROR);
  const from = mySeat();
  seatSwitch.busy = true;
  seatSwitch.to = seat;
  seatSwitch.at = 0;
  relabelBusy();
  try {
    const reply = await engineBridge.command('room.seat', code === undefined ? { seat } : { seat, code });
    seatSwitch.at = roleHost.now();
    engineBridge.report('seat_switch', { from, to: seat, ok: true });
    return reply && reply.seat;
  } catch (error) {
    seatSwitch.to = null;
    if (REPORTED_SEAT_ERRORS.includes(error && error.code)) engineBridge.report('seat_switch', { from, to: seat, ok: false });
    throw error;
  } finally {
    seatSwitch.busy = false;
    relabelBusy();
  }
}

const BUSY_BUTTONS = '[data-mix="stage"], [data-mix="unstage"], [data-mix="leave-foh"]';
/** Relabels the seat buttons while a change runs (also run on every frame while busy). */
export function relabelBusy(root = typeof document !== 'undefined' ? document : null) {
  if (!root) return;
  for (const b of root.querySelectorAll(BUSY_BUTTONS)) {
    if (seatSwitch.busy) {
      if (b.dataset.label === undefined) b.dataset.label = b.textContent;
      setText(b, '換身分中');
      b.disabled = true;
    } else if (b.dataset.label !== undefined) {
      setText(b, b.dataset.label);
      delete b.dataset.label;
      b.disabled = false;
    }
  }
}

const showFailure = (error) => showMessage((error && error.message) || GENERIC_ERROR);

/** Turns the audience view on or off (a GM listening as the audience). */
export function setAudienceView(on) {
  if (!engineLive()) return Promise.resolve();
  return engineBridge.command('room.view', { audience: !!on }).catch(showFailure);
}

/** A GM's view-as choice: a layout key, or null for the own role. */
export function chooseViewAs(name) {
  if (!engineLive() || !isGm()) return undefined;
  const key = name === 'host' ? null : name;
  if (key === 'audience') {
    if (!broadcastOn() || audienceView()) return undefined;
    return setAudienceView(true);
  }
  Object.assign(viewAsChoice, { name: key, room: snap().room_id || null, live: broadcastOn() });
  if (audienceView()) return setAudienceView(false);
  return undefined;
}

/** Leaving the room page forgets the view-as choice. */
export const forgetViewAs = () => Object.assign(viewAsChoice, { name: null, room: null, live: null });

/** Takes the stage from the audience: at once in a public room, with the code in a private one. */
export async function takeStage() {
  if (!engineLive() || roleHost.codeDialogBusy()) return;
  let isPublic = null;
  const header = roleHost.roomHeader();
  if (header && typeof header.public === 'boolean') isPublic = header.public;
  const id = snap().room_id;
  if (isPublic === null && id) {
    try {
      const room = await engineBridge.apiCall('GET', '/v1/rooms/{id}', { params: { id } });
      isPublic = !!(room && room.public === true);
    } catch {
      isPublic = false;
    }
  }
  if (isPublic) await switchSeat('player').catch(showFailure);
  else openStageCodeDialog();
}

/** Steps down into the audience (not while previewing). */
export function stepDown() {
  if (!engineLive() || roleContext().preview) return Promise.resolve();
  return switchSeat('audience').catch(showFailure);
}

/** The own strip's "下台" button: {shown, disabled, title}. */
export function stepDownButton() {
  const role = roleContext();
  if (!engineLive() || !role.live || role.mySeat !== 'player' || role.host || role.gm) return { shown: false, disabled: true, title: '' };
  if (role.preview) return { shown: true, disabled: true, title: previewLockText };
  return { shown: true, disabled: false, title: '在同一條連線變成觀眾，空出位子' };
}

/** Leaves the sound-engineer seat: back to the remembered seat, else to the hall. */
export async function leaveFohSeat() {
  const s = snap();
  if (fohReturn.seat && fohReturn.room === s.room_id) {
    try {
      await switchSeat(fohReturn.seat);
      fohReturn.room = null;
      fohReturn.seat = null;
    } catch (error) {
      if (['not_live', 'audience_off', 'not_in_room', 'no_room', 'room_closed'].includes(error && error.code)) roleHost.goHall();
      else showFailure(error);
    }
    return;
  }
  roleHost.goHall();
}

/** Asks the relay to show a hidden player. */
export function revealSelf() {
  if (!engineLive() || !isHidden() || roleContext().preview) return Promise.resolve();
  return engineCommand('room.reveal', {}).catch(showFailure);
}

/* ---------- seat notices ---------- */

const noticeState = { room: null, picked: false, seat: null, state: null };
/** Once per changed snapshot in the room: tells the player the host made them the sound engineer. */
export function seatNotices() {
  const s = snapshot();
  if (!s || s === noticeState.state) return;
  noticeState.state = s;
  const rs = s.room_state;
  if (!engineLive() || !rs || !roleHost.showsRoom()) {
    Object.assign(noticeState, { room: null, picked: false, seat: null });
    return;
  }
  const sameRoom = noticeState.room === s.room_id;
  const picked = pickedFoh();
  const seat = mySeat();
  if (sameRoom && !isHost()) {
    if (picked && !noticeState.picked && seat === 'player' && !roleHost.roomTipUnread()) showMessage('房主請你當音控，點「外場」調觀眾聽到的聲音');
    if (noticeState.seat === 'audience' && seat === 'foh') {
      fohReturn.room = s.room_id;
      fohReturn.seat = 'audience';
      showMessage('房主請你當音控，已經換到音控席');
    }
  }
  Object.assign(noticeState, { room: s.room_id, picked, seat });
}

/* ---------- invite codes ---------- */

const CODE_RUN = /[A-HJ-NP-Z2-9]+/g;
/** A typed or pasted room code: upper-cased, the first run of 6+ code characters (else the first run), cut to 6. */
export function normaliseRoomCode(text) {
  const runs = String(text || '').toUpperCase().match(CODE_RUN) || [];
  const run = runs.find((r) => r.length >= 6) || runs[0] || '';
  return run.slice(0, 6);
}

/* ---------- the stage-code dialog ---------- */

let dialog = null;
function buildDialog() {
  const input = el('input', { type: 'text', autocomplete: 'off', spellcheck: 'false', 'aria-label': '邀請碼' });
  const error = el('div', { class: 'stage-code-error', 'aria-live': 'polite' });
  const cancel = el('button', { type: 'button', text: '取消' });
  const submit = el('button', { type: 'submit', text: '上台' });
  const form = el('form', {}, el('div', { class: 'stage-code-title', text: '這是私人房，輸入邀請碼才能上台' }), input, error, el('div', { class: 'stage-code-actions' }, cancel, submit));
  const root = el('div', { id: 'stage-code', role: 'dialog', 'aria-label': '輸入邀請碼上台', hidden: true }, form);
  const d = { root, input, error, submit, busy: false };
  // A pasted invitation message keeps only its code.
  input.addEventListener('input', () => {
    const code = normaliseRoomCode(input.value);
    if (input.value !== code) input.value = code;
  });
  cancel.addEventListener('click', () => closeStageCodeDialog());
  root.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      closeStageCodeDialog();
    }
  });
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (d.busy) return;
    const code = normaliseRoomCode(input.value);
    if (!code) {
      setText(error, '請輸入邀請碼');
      return;
    }
    d.busy = true;
    submit.disabled = true;
    try {
      await switchSeat('player', code);
      d.busy = false;
      closeStageCodeDialog();
    } catch (e) {
      setText(error, e && e.code === 'wrong_code' ? '邀請碼不對' : (e && e.message) || GENERIC_ERROR);
    } finally {
      d.busy = false;
      submit.disabled = false;
    }
  });
  document.body.append(root);
  return d;
}

export function openStageCodeDialog() {
  if (!dialog) dialog = buildDialog();
  dialog.input.value = '';
  setText(dialog.error, '');
  dialog.root.hidden = false;
  dialog.input.focus();
}

export function closeStageCodeDialog() {
  if (!dialog || dialog.busy) return;
  dialog.root.hidden = true;
}

export const stageCodeDialogOpen = () => !!dialog && !dialog.root.hidden;
export const stageCodeDialogBusy = () => !!dialog && dialog.busy;

/* ---------- the mixer head's view-as and reveal ---------- */

/** Builds the "看成" button and its menu into `container` (the mixer head); call `update` on every refresh. */
export function viewAsControl(container) {
  const button = el('button', { type: 'button', class: 'view-as', 'data-head': 'view-as', title: '照別的身分的樣子看，不換身分', 'aria-haspopup': 'menu' });
  const menu = el('div', { role: 'menu', 'aria-label': '看成', class: 'view-as-menu', hidden: true });
  const reveal = el('button', { type: 'button', class: 'reveal', 'data-head': 'reveal', title: '讓房裡的人看到你', text: '現身' });
  container.append(button, menu, reveal);
  const control = {
    button, menu, reveal, onOpen: () => {},
    update() {
      const role = roleContext();
      const key = layoutKeyOf(role);
      const shows = roomLayouts[key].head.show;
      setHidden(button, !(shows.includes('view-as') && role.gm));
      const current = role.viewAs || 'host';
      const label = role.preview ? '看成:' + roleLabels.find(([k]) => k === current)[1] + ' ▾' : '看成 ▾';
      setText(button, label);
      if (!button.hidden && !menu.hidden) fillMenu(current, role.live);
      if (button.hidden) setHidden(menu, true);
      setHidden(reveal, !(shows.includes('reveal') && role.hidden));
    },
    close() { menu.hidden = true; },
  };
  const fillMenu = (current, live) => {
    menu.replaceChildren(...roleLabels.map(([k, label]) => {
      const item = el('button', {
        type: 'button', role: 'menuitemradio', 'data-role': k, 'aria-checked': k === current ? 'true' : 'false', text: (k === current ? '✓ ' : '') + label,
      });
      if (k === 'audience' && !live) {
        item.disabled = true;
        item.title = '沒開放收聽，沒有觀眾的畫面';
      }
      return item;
    }));
  };
  button.addEventListener('click', () => {
    if (menu.hidden) {
      control.onOpen();
      const role = roleContext();
      fillMenu(role.viewAs || 'host', role.live);
      menu.hidden = false;
    } else {
      menu.hidden = true;
    }
  });
  menu.addEventListener('click', (event) => {
    const item = event.target.closest('[data-role]');
    if (!item || item.disabled) return;
    menu.hidden = true;
    chooseViewAs(item.dataset.role);
    control.update();
  });
  reveal.addEventListener('click', () => { revealSelf(); });
  control.update();
  return control;
}
