// The hall's small modal dialogs: joining by invite code, the entry dialog for a chosen room
// (its seat, its code, entering muted), closing a room and signing out. One record per
// dialog; code entry, pasting, keys and spatial focus are shared.
import { pageState, displayName, showBanner, hideBanner } from '../engine/page-state.js';
import { accountIsGm, accountDisplayName } from '../engine/selectors.js';
import { engineBridge, messageOf, engineCommand } from '../engine/engine-bridge.js';
import { el, setText, changed } from '../base/dom.js';
import { frame as loop } from '../base/frame.js';
import { showMessage } from '../stage/stage.js';
import { stageMessage, dismissMessage } from '../base/stage-message.js';
import { beginEntry, presence } from '../session/room-presence.js';
import { openPanelName, closePanel } from '../stage/device.js';
import { registerOverlay, hasOverlay } from '../stage/overlays.js';
import { readinessBlock } from './readiness.js';
import { CODE_ALPHABET, extractCode, typeCode, seatChoice, joinArgs, SEATS, cardTitle } from './hall-model.js';

export const hallForm = { code: '', joinFrom: 'code', error: '', busy: false, closing: null, closingAsGM: false };
export const entryState = { card: null, from: null, invited: false, invite: false, picked: null, muted: true, reported: false, sig: '', ready: null };
const dialogs = {};
const elements = {};
let lookups = 0;
// Filled by the hall: its state, the room list, closing a room from it, its own-room road.
export const dialogHost = { hall: null, roomById: () => null, forgetRoom: () => {}, openRoomCard: () => {}, joinRoom: null };

// Local storage that may fail: the choice is then not remembered.
export function stored(key) { try { return window.localStorage.getItem(key); } catch { return null; } }
export function store(key, value) { try { window.localStorage.setItem(key, value); } catch { /* not remembered */ } }

/**
 * Registers dialog `name`; it is also the overlay "hall-" + name (kind dialog, group hall-dialog),
 * which needs the audio input while the record's `capture()` says so (its readiness block shows).
 */
export function register(name, record) {
  dialogs[name] = Object.assign({ form: true, backdropClose: false, acceptsCode: () => false, onClose() {}, onKey: () => false, onEnter() {}, tick() {}, reset() {}, capture: () => false }, record);
  if (hasOverlay('hall-' + name)) return;
  registerOverlay('hall-' + name, {
    kind: 'dialog', group: 'hall-dialog',
    open: (...args) => (name === 'entry' ? openEntry(...args) : open(name, ...args)),
    close: () => close(false),
    isOpen: () => current() === name,
    capture: () => dialogs[name].capture(),
  });
}
const current = () => (dialogHost.hall && dialogHost.hall.dialog) || null;
const record = (name) => {
  if (!dialogs[name]) throw new Error('沒登記的視窗:' + name);
  return dialogs[name];
};

/* ---------- code entry ---------- */

function codeEntry(onKey) {
  const cells = Array.from({ length: 6 }, () => el('span', { class: 'code-cell' }));
  const keypad = el('div', { class: 'code-keypad' },
    ...CODE_ALPHABET.split('').map((c) => el('button', { type: 'button', class: 'code-key', 'data-key': c, text: c, onclick: () => onKey(c) })));
  const box = el('div', { class: 'code-entry' }, el('div', { class: 'code-cells', role: 'group', 'aria-label': '邀請碼' }, ...cells), keypad);
  box.render = (code) => cells.forEach((cell, i) => {
    setText(cell, code[i] || '');
    cell.classList.toggle('cursor', i === code.length);
  });
  return box;
}

function typeKey(key) {
  const name = current();
  if (!name || hallForm.busy || !record(name).acceptsCode()) return false;
  const next = typeCode(hallForm.code, key);
  if (next === null) return false;
  hallForm.code = next;
  hallForm.error = '';
  render();
  return true;
}

/** A paste while a dialog takes a code replaces the code with the one found in the text. */
function paste(text) {
  const name = current();
  if (!name || hallForm.busy || !record(name).acceptsCode()) return false;
  hallForm.code = extractCode(text);
  hallForm.error = '';
  render();
  return true;
}

/* ---------- the framework ---------- */

export function dialogElement(name, ...children) {
  const box = el('div', { class: 'hall-dialog-box', role: 'dialog', 'aria-modal': 'true' }, ...children);
  const root = el('div', { class: 'hall-dialog', 'data-dialog': name, hidden: true }, box);
  root.addEventListener('click', (event) => {
    if (event.target === root && record(name).backdropClose) close(true);
  });
  elements[name] = root;
  return root;
}

export const errorLine = () => el('div', { class: 'hd-error', role: 'alert' });

export function open(name, from = 'code', options = {}) {
  const r = record(name);
  lookups += 1;
  dialogHost.hall.dialog = name;
  hallForm.code = '';
  hallForm.joinFrom = from;
  r.reset(from, options);
  hallForm.error = '';
  hallForm.busy = false;
  render();
  const focus = r.focus && r.focus();
  if (focus) focus.focus();
}

export function close(byUser = false) {
  const name = current();
  if (!name) return;
  if (hallForm.busy && (name === 'close' || name === 'entry')) return;
  lookups += 1;
  record(name).onClose(byUser);
  dialogHost.hall.dialog = null;
  hallForm.busy = false;
  for (const e of Object.values(elements)) e.hidden = true;
}

export function render() {
  const name = current();
  for (const [key, e] of Object.entries(elements)) e.hidden = key !== name;
  if (!name) return;
  const r = record(name);
  const root = elements[name];
  if (r.form && stageMessage.text && !hallForm.error && !hallForm.busy) {
    hallForm.error = stageMessage.text;
    dismissMessage();
  }
  const line = root.querySelector('.hd-error');
  if (line) setText(line, hallForm.error);
  r.render(root);
}

/** The hall's key handler asks first while a dialog is open; true when the key was taken. */
export function key(event) {
  const name = current();
  if (!name) return false;
  const r = record(name);
  if (event.key === 'Escape') {
    if (r.escape && r.escape()) return true;
    close(true);
    event.preventDefault();
    return true;
  }
  if (r.form && r.onKey(event)) return true;
  if (event.key === 'Enter') {
    event.preventDefault();
    r.onEnter(event);
    return true;
  }
  const dirs = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };
  if (dirs[event.key]) {
    event.preventDefault();
    moveFocus(...dirs[event.key]);
    return true;
  }
  if (r.acceptsCode() && !event.metaKey && !event.ctrlKey && (event.key === 'Backspace' || event.key.length === 1)) {
    if (event.target && event.target.tagName === 'INPUT') return false;
    event.preventDefault();
    typeKey(event.key);
    return true;
  }
  return false;
}

/** Moves focus to the nearest enabled button in a direction (distance along plus twice across). */
export function moveFocus(dx, dy) {
  const root = elements[current()];
  if (!root) return;
  const buttons = [...root.querySelectorAll('button')].filter((b) => !b.disabled && !b.closest('[hidden]'));
  if (!buttons.length) return;
  const from = buttons.includes(document.activeElement) ? document.activeElement : buttons[0];
  const centre = (b) => { const r = b.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; };
  const [fx, fy] = centre(from);
  let best = null;
  let bestScore = Infinity;
  for (const b of buttons) {
    if (b === from) continue;
    const [x, y] = centre(b);
    const along = (x - fx) * dx + (y - fy) * dy;
    if (along <= 1) continue;
    const across = Math.abs((x - fx) * dy) + Math.abs((y - fy) * dx);
    const score = along + 2 * across;
    if (score < bestScore) { bestScore = score; best = b; }
  }
  if (best) best.focus();
}

// An open dialog keeps a frame every DIALOG_FRAME_MS: the opening scene's picture and the
// readiness watch change with time alone.
export const DIALOG_FRAME_MS = 100;
function frame() {
  const name = current();
  if (!name) return;
  record(name).tick();
  loop.wakeIn(DIALOG_FRAME_MS);
}

/* ---------- joining by code ---------- */

/** The room with this code: a card, null (no such room) or undefined (cannot tell). */
export async function findRoomByCode(code) {
  if (!engineBridge.native) return undefined;
  let reply;
  try {
    reply = await engineBridge.apiCall('GET', '/v1/rooms?code=' + encodeURIComponent(code));
  } catch {
    return undefined;
  }
  const list = reply && Array.isArray(reply.rooms) ? reply.rooms : null;
  if (!list) return undefined;
  if (!list.length) return null;
  const exact = list.find((r) => r && r.code === code);
  if (exact) return exact;
  if (list.length === 1 && list[0] && !list[0].code) return list[0];
  return undefined;
}

async function joinByCode() {
  if (hallForm.code.length !== 6 || hallForm.busy) return;
  const code = hallForm.code;
  const from = hallForm.joinFrom;
  hallForm.busy = true;
  hallForm.error = '';
  render();
  const token = lookups;
  const found = await findRoomByCode(code);
  if (token !== lookups || current() !== 'join') return;
  if (found === null) hallForm.error = '邀請碼不對';
  else if (found && found.mine === true && found.code) {
    hallForm.busy = false;
    close(false);
    dialogHost.openRoomCard(found, 'mine');
    return;
  } else if (found) {
    hallForm.busy = false;
    const card = !found.code && accountIsGm() ? { ...found, code } : found;
    openEntry(card, from, { code, invited: true });
    return;
  } else {
    try {
      await engineCommand('room.join', { code });
      hallForm.busy = false;
      close(false);
      beginEntry(false, null, from, 'player');
      return;
    } catch (error) {
      hallForm.error = messageOf(error, '進不去這間練團室');
    }
  }
  hallForm.busy = false;
  render();
}

function buildJoin(container) {
  const entry = codeEntry((c) => typeKey(c));
  const go = el('button', { type: 'button', class: 'hd-go', text: '進房', onclick: () => joinByCode() });
  const root = dialogElement('join',
    el('div', { class: 'hd-title', text: '輸入邀請碼' }),
    el('div', { class: 'hd-sub', text: '可以直接打字，或 Cmd+V 貼上整段訊息' }),
    entry, errorLine(),
    el('div', { class: 'hd-foot' }, el('span', { text: '沒有 0、O、1、I,不會打錯' }),
      el('button', { type: 'button', class: 'hd-delete', text: '刪除', onclick: () => typeKey('Backspace') }), go),
    el('div', { class: 'hd-hint', text: '方向鍵移動 · 空白鍵按下 · Enter 進房 · Esc 關閉' }));
  container.append(root);
  register('join', {
    acceptsCode: () => true,
    onEnter: () => joinByCode(),
    focus: () => root.querySelector('.code-key'),
    render: () => {
      entry.render(hallForm.code);
      go.disabled = hallForm.code.length !== 6 || hallForm.busy;
    },
  });
}

/* ---------- the entry dialog ---------- */

const entryPending = () => !!presence.wait;
function choice() {
  const listed = entryState.card && dialogHost.roomById(entryState.card.id);
  return seatChoice({
    card: listed || entryState.card, invite: entryState.invite, invited: entryState.invited, picked: entryState.picked,
    gm: accountIsGm(), busy: hallForm.busy, entryPending: entryPending(), code: hallForm.code,
  });
}

// What the entry dialog draws from: the card's facts, the wait, the seat, the form.
function entryParts(c) {
  const card = c.card || {};
  return [card.people, card.capacity, card.live, card.audience, card.foh_for_me, !!card.code, entryPending(), c.seat, hallForm.busy];
}

function reportEntry(ok, c) {
  if (entryState.reported) return;
  entryState.reported = true;
  const ready = entryState.ready.state;
  const params = { from: entryState.from, seat: c.seat, ok, warn: ready.warnings.warn, tone: ready.tone };
  if (c.seat === 'player') params.muted = entryState.muted;
  engineBridge.report('room_entry', params);
}

const GONE = ['no_invite', 'room_closed', 'no_room', 'wrong_code'];
async function enterChosenRoom() {
  const c = choice();
  if (!c.canGo) return;
  const args = joinArgs(c, { invite: entryState.invite, code: hallForm.code, muted: c.seat === 'player' && entryState.muted });
  reportEntry(true, c);
  hallForm.busy = true;
  hallForm.error = '';
  render();
  try {
    await engineCommand('room.join', args);
    pageState.liveConfirmed = c.seat !== 'player' || c.live;
    const seat = c.seat === 'gm' ? 'player' : c.seat;
    hallForm.busy = false;
    beginEntry(false, c.card.capacity, entryState.from, c.seat === 'player' || c.seat === 'gm' ? undefined : seat);
  } catch (error) {
    const gone = entryState.invite && error && (GONE.includes(error.code) || error.status === 404 || error.status === 410);
    hallForm.error = gone ? '邀請失效了' : messageOf(error, '進不去這間練團室');
  }
  hallForm.busy = false;
  render();
}

function buildEntry(container) {
  const title = el('div', { class: 'hd-title' });
  const info = el('div', { class: 'hd-info' });
  const seatLabel = el('span', { class: 'hd-seat-label' });
  const seats = el('div', { class: 'hd-seats' });
  const entry = codeEntry((c) => typeKey(c));
  const codeBlock = el('div', { class: 'hd-code' }, el('div', { text: '這間是私人房，輸入邀請碼' }), entry,
    el('div', { class: 'hd-foot' }, el('span', { text: '沒有 0、O、1、I,不會打錯' }),
      el('button', { type: 'button', class: 'hd-delete', text: '刪除', onclick: () => typeKey('Backspace') })));
  const liveLine = el('div', { class: 'hd-live', text: '這間正在公開直播，你的聲音會被觀眾聽到' });
  const mute = el('input', { type: 'checkbox', class: 'hd-mute' });
  mute.addEventListener('change', () => {
    entryState.muted = mute.checked;
    store('vt-entry-mute', mute.checked ? '1' : '0');
  });
  const ready = readinessBlock({ label: '錄音介面', onError: (text) => { hallForm.error = text; render(); } });
  entryState.ready = ready;
  const playerBlock = el('div', { class: 'hd-player' }, codeBlock, ready.root, liveLine, el('label', {}, mute, '進房時靜音自己'));
  const summary = el('span', { class: 'hd-summary' });
  const go = el('button', { type: 'button', class: 'hd-go', text: '進房', onclick: () => enterChosenRoom() });
  const root = dialogElement('entry', title, info, el('div', { class: 'hd-ask' }, '用什麼身分進去？', seatLabel), seats, playerBlock, errorLine(),
    el('div', { class: 'hd-foot' }, summary, go),
    el('div', { class: 'hd-hint', text: '方向鍵移動 · 空白鍵按下 · Enter 進房 · Esc 關閉' }));
  seats.addEventListener('click', (event) => {
    const b = event.target.closest('[data-seat]');
    if (!b || b.disabled) return;
    entryState.picked = b.getAttribute('data-seat');
    render();
  });
  container.append(root);
  register('entry', {
    acceptsCode: () => choice().needCode,
    capture: () => choice().showPlayer,
    reset: (from, options) => {
      Object.assign(entryState, {
        card: options.card || null, from, invited: !!options.invited, invite: !!options.invite, picked: null, reported: false, sig: '',
        muted: stored('vt-entry-mute') !== '0',
      });
      ready.reset();
    },
    onEnter: (event) => {
      const t = event && event.target;
      if (t && t.tagName === 'BUTTON' && t.classList.contains('hd-cancel')) t.click();
      else enterChosenRoom();
    },
    onClose: (byUser) => { if (byUser) reportEntry(false, choice()); },
    focus: () => seats.querySelector('[aria-checked="true"]'),
    tick: () => {
      const c = choice();
      const parts = entryParts(c);
      ready.update(c.showPlayer);
      if (changed(entryState, 'sig', parts)) render();
    },
    render: () => {
      const c = choice();
      const card = c.card;
      changed(entryState, 'sig', entryParts(c));
      setText(title, card ? (card.name ? String(card.name) : card.owner_name ? String(card.owner_name) + '的空間' : cardTitle(card)) : '輸入邀請碼進房');
      const bits = [];
      if (card) {
        if (card.owner_name) bits.push(el('span', { text: '房主 ' + String(card.owner_name) }));
        if (typeof card.capacity === 'number') bits.push(el('span', { text: typeof card.people === 'number' ? '台上 ' + card.people + '/' + card.capacity : '台上 ' + card.capacity + ' 人房' }));
        if (card.live === true) bits.push(el('span', { class: 'hd-live-badge', text: '直播中 觀眾 ' + (card.audience || 0) }));
      }
      // The facts read apart: a quiet dot between them.
      info.replaceChildren(...bits.flatMap((b, i) => (i ? [el('span', { class: 'hd-info-sep', 'aria-hidden': 'true', text: ' · ' }), b] : [b])));
      const label = (SEATS.find(([k]) => k === c.seat) || [])[1] || '';
      setText(seatLabel, label);
      setText(summary, label);
      const offered = card ? SEATS.filter(([k]) => k !== 'gm' || c.seats.includes('gm')) : SEATS.filter(([k]) => k === 'player');
      seats.classList.toggle('with-gm', c.seats.includes('gm'));
      seats.replaceChildren(...offered.map(([k, name, reason]) => {
        const available = c.seats.includes(k);
        const warn = k === 'player' && c.full ? '台上滿了' : available ? '' : reason;
        return el('button', { type: 'button', role: 'radio', 'data-seat': k, 'aria-checked': String(k === c.seat), disabled: !available },
          el('span', { class: 'hd-seat-name', text: name }), warn ? el('span', { class: 'hd-seat-why', text: warn }) : null);
      }));
      playerBlock.hidden = !c.showPlayer;
      codeBlock.hidden = !c.needCode;
      entry.render(hallForm.code);
      liveLine.hidden = !c.showLive;
      mute.checked = entryState.muted;
      go.disabled = !c.canGo;
    },
  });
}

/** Opens the entry dialog for a card from the list or a look-up. */
export function openEntry(card, from, options = {}) {
  open('entry', from, { card, ...options });
  if (options.code && !card.code) hallForm.code = options.code;
  render();
}

/* ---------- closing a room, signing out ---------- */

function buildClose(container) {
  const cancel = el('button', { type: 'button', class: 'hd-cancel', text: '取消', onclick: () => close(true) });
  const ok = el('button', { type: 'button', class: 'hd-ok', text: '關房', onclick: () => closeRoom() });
  const root = dialogElement('close', el('div', { class: 'hd-title', text: '關掉這間練團室?' }),
    el('div', { class: 'hd-text', text: '關掉這間練團室?房裡的人都會回到大廳。' }), errorLine(),
    el('div', { class: 'hd-foot' }, cancel, ok), el('div', { class: 'hd-hint', text: '方向鍵移動 · 空白鍵或 Enter 按下 · Esc 取消' }));
  container.append(root);
  register('close', {
    onEnter: (event) => { if (event && event.target && event.target.tagName === 'BUTTON') event.target.click(); },
    escape: () => hallForm.busy,
    focus: () => cancel,
    render: () => { cancel.disabled = hallForm.busy; ok.disabled = hallForm.busy; },
  });
}

export function confirmClose(roomId, asGm) {
  open('close');
  hallForm.closing = roomId;
  hallForm.closingAsGM = !!asGm;
}

async function closeRoom() {
  if (hallForm.busy || !hallForm.closing) return;
  hallForm.busy = true;
  render();
  const id = hallForm.closing;
  try {
    if (!engineBridge.native) throw new Error('');
    await engineBridge.apiCall('DELETE', hallForm.closingAsGM ? '/v1/gm/rooms/{id}' : '/v1/rooms/{id}', { params: { id } });
    hallForm.busy = false;
    dialogHost.forgetRoom(id);
    close(false);
    return;
  } catch (error) {
    hallForm.error = messageOf(error, '關房失敗,等一下再試。');
  }
  hallForm.busy = false;
  render();
}

/** Signs the account out (the hall's logout dialog). */
export function signOut() {
  if (openPanelName()) closePanel();
  showBanner('登出中…');
  engineBridge.report('sign_out', {});
  return engineCommand('account.sign_out', {}).catch((error) => showMessage(messageOf(error, '登出沒有成功,再試一次')))
    .finally(() => hideBanner());
}

function buildLogout(container) {
  const text = el('div', { class: 'hd-text' });
  const cancel = el('button', { type: 'button', class: 'hd-cancel', text: '取消', onclick: () => close(true) });
  const ok = el('button', { type: 'button', class: 'hd-ok', text: '登出', onclick: () => { close(false); signOut(); } });
  const root = dialogElement('logout', el('div', { class: 'hd-title', text: '登出 Google 帳號?' }), text,
    el('div', { class: 'hd-text', text: '只是登出，不會刪掉帳號，名字、衣櫃、開著的房間都還在。要換另一個 Google 帳號，也是先登出再登入。' }), errorLine(),
    el('div', { class: 'hd-foot' }, cancel, ok));
  container.append(root);
  register('logout', {
    onEnter: (event) => { if (event && event.target && event.target.tagName === 'BUTTON') event.target.click(); },
    focus: () => cancel,
    render: () => {
      const name = accountDisplayName();
      setText(text, '登出後，這台 Mac 不會再記住你的 Google 帳號' + (name ? '(' + name + ')' : '') + ',下次打開 Vantrelo 要重新用 Google 登入。');
    },
  });
}

/* ---------- the hall's handle ---------- */

export const hallDialogs = {
  builders: [buildJoin, buildEntry, buildClose, buildLogout],
  build(container) {
    const layer = el('div', { class: 'hall-dialogs' });
    container.append(layer);
    for (const b of hallDialogs.builders) b(layer);
  },
  open, close, render, key, paste, frame, openEntry, confirmClose,
  // Set by the open dialog: shows the preparation scene of an own room still starting (true when it took over).
  ownStarting: () => false,
};

export { displayName, showMessage };
