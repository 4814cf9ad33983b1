// The room chat in the sidebar's chat box: the engine owns the lines (it posts, retries and
// receives them); the page sends "chat.say" / "chat.retry" and shows the snapshot's `chat`.
// Without the engine the lines stay in the page.
import { el, changed, setText, setProp } from '../base/dom.js';
import { messageOf, engineCommand } from '../engine/engine-bridge.js';
import { displayName, snap, engineLive } from '../engine/page-state.js';
import { badgeOf, litBadgeKind } from '../engine/badges.js';
import { showMessage, stageMessage } from '../base/stage-message.js';
import { onCaptureKey } from '../base/key-capture.js';
import { walk, keyDown, clearHeldKeys, KEY_DIRECTIONS } from '../stage/walking.js';
import { createChatView, renderChatView, composing } from './chat-view.js';
import { refreshBubbles, drawChatBubbles, bubbleState } from './chat-bubbles.js';
import { accountId } from '../engine/selectors.js';
import { roleContext } from '../session/room-roles.js';
import { showsRoom, view, wrapText } from '../stage/stage.js';
import { drawBitmapText, textWidth } from '../base/bitmap-text.js';
import { openPanelName } from '../stage/device.js';
import { decorState } from '../stage/decorating.js';
import { openUserCard, openCardOf } from './user-card.js';
import { buildLobbyPane, renderLobbyPane, switchChatTab, lobbyTabShown, focusLobbyInput, resetLobbyPane } from './lobby-views.js';

export const CHAT_MAX = 120;
const FOLLOW_PX = 4;
const MIN_KEY = 'vt-chat-min';
export const LIVE_NOTICE = '這是公開直播，你的名字和角色在網頁上也看得到';

const readMin = () => {
  try {
    return localStorage.getItem(MIN_KEY) === '1';
  } catch {
    return false;
  }
};

export const roomChat = {
  open: false, min: readMin(), local: [], liveNote: null, stick: true, sig: null,
  nodes: null, view: null,
};



/** The room the lines belong to: the room code, else "#" + id; "local" without the engine. */
export function roomKey(s = snap(), live = engineLive()) {
  if (!live) return 'local';
  if (s.room) return s.room;
  return s.room_id ? '#' + s.room_id : '';
}

const hidden = () => !!roleContext().hidden;
const audience = (role) => role.viewSeat === 'audience' || role.viewAs === 'audience';
const lit = (badge) => (badge && litBadgeKind(badge) ? badge : undefined);

/** The chat line records of the room list. */
export function roomLines({ s = snap(), live = engineLive(), role = roleContext(), local = roomChat.local, now = Date.now() } = {}) {
  const key = roomKey(s, live);
  const chat = (live && s.chat) || {};
  const stored = live ? (Array.isArray(chat.lines) ? chat.lines : []) : local;
  const rows = stored.map((line, i) => {
    const row = {
      key: key + ':s' + (typeof line.seq === 'number' ? line.seq : i), text: String(line.text ?? ''), name: line.name ? String(line.name) : '?',
      account: live && typeof line.account === 'string' ? line.account : '', me: line.from === 'me' || line.mine === true,
      state: '', note: '', said_at: typeof line.said_at === 'string' ? line.said_at : '',
    };
    if (line.seat && line.seat !== 'player') row.seat = line.seat;
    const badge = live ? lit(badgeOf(line.account, now)) : undefined;
    if (badge) row.badge = badge;
    return row;
  });
  if (audience(role)) {
    const last = stored.length ? stored[stored.length - 1].seq : 0;
    if (!roomChat.liveNote || roomChat.liveNote.room !== key) roomChat.liveNote = { room: key, after: typeof last === 'number' ? last : 0 };
    const after = roomChat.liveNote.after;
    let at = stored.findIndex((line) => !(line.seq <= after));
    if (at < 0) at = rows.length;
    rows.splice(at, 0, { key: key + ':live', text: LIVE_NOTICE, name: '', account: '', me: false, state: 'system', note: '', said_at: '' });
  }
  if (live) {
    const own = lit(badgeOf(accountId(s), now));
    for (const p of Array.isArray(chat.pending) ? chat.pending : []) {
      const row = {
        key: key + ':p' + p.nonce, text: String(p.text ?? ''), name: displayName(), account: '', me: true,
        state: p.failed ? 'failed' : 'pending', note: p.failed ? '沒送出(點一下重送)' : '傳送中…', said_at: '',
      };
      if (own) row.badge = own;
      rows.push(row);
    }
  }
  return rows;
}

/* ---------- the input ---------- */

const placeholder = () => (hidden() ? '先現身才能說話' : roomChat.open ? '對房間說… Enter 送出 · Esc 關閉' : '對房間說… 按 Enter');

function classes() {
  const side = document.getElementById('sidebar');
  if (side) {
    side.classList.toggle('chat-min', roomChat.min);
    side.classList.toggle('chat-typing', roomChat.open);
  }
  if (roomChat.nodes) setText(roomChat.nodes.min, roomChat.min ? '+' : '−');
}

export function openInput() {
  const n = roomChat.nodes;
  if (!n) return;
  if (lobbyTabShown()) {
    focusLobbyInput();
    return;
  }
  if (hidden()) return;
  if (!roomChat.open) {
    roomChat.open = true;
    clearHeldKeys();
    n.input.value = '';
  }
  n.input.placeholder = placeholder();
  if (document.activeElement !== n.input) n.input.focus();
  classes();
}

export function closeInput() {
  const n = roomChat.nodes;
  if (!n) return;
  const was = roomChat.open;
  roomChat.open = false;
  if (document.activeElement === n.input) n.input.blur();
  if (was) n.input.value = '';
  n.input.placeholder = placeholder();
  classes();
}

const refusal = (error) => showMessage('訊息送不出去:' + (messageOf(error, '等一下再試。')));

export function sendLine(raw) {
  const text = String(raw).trim();
  if (!text) return;
  if (roomChat.nodes) roomChat.nodes.input.value = '';
  roomChat.stick = true;
  if (engineLive()) {
    engineCommand('chat.say', { text }).catch(refusal);
    return;
  }
  const seq = roomChat.local.length ? roomChat.local[roomChat.local.length - 1].seq + 1 : 1;
  roomChat.local.push({ seq, from: 'me', name: displayName(), text: Array.from(text).slice(0, CHAT_MAX).join(''), nonce: 0 });
}

/** A click on a failed row: the engine posts that pending line again. */
export function retryLine(key) {
  if (!engineLive()) return;
  const room = roomKey();
  const chat = snap().chat || {};
  const line = (chat.pending || []).find((p) => room + ':p' + p.nonce === key && p.failed);
  if (!line) return;
  engineCommand('chat.retry', { nonce: line.nonce }).catch(refusal);
}

function onKey(event) {
  if (composing(event)) return;
  const input = roomChat.nodes.input;
  if (event.key === 'Enter') {
    event.preventDefault();
    if (input.value.trim()) sendLine(input.value);
    else closeInput();
  } else if (event.key === 'Escape') {
    event.preventDefault();
    closeInput();
  } else if (KEY_DIRECTIONS[event.code] && event.code.startsWith('Arrow') && !input.value && openPanelName() !== 'setup') {
    closeInput();
    keyDown(event);
  }
}

// Enter anywhere on the room page (not in a field or on a button) opens the input.
function pageEnter(event) {
  if (event.key !== 'Enter' || event.repeat || roomChat.open || !showsRoom()) return;
  const t = event.target;
  if (t && t.closest && t.closest('input, select, textarea, button')) return;
  if (stageMessage.text || decorState.on) return;
  event.preventDefault();
  event.stopImmediatePropagation();
  openInput();
}

/* ---------- the chat box ---------- */

/** Builds the chat box once; the sidebar places it. */
export function chatBox() {
  if (roomChat.nodes) return roomChat.nodes.box;
  const tab = el('button', { type: 'button', role: 'tab', class: 'sb-tab on', id: 'sb-tab-room', 'aria-selected': 'true', text: '房間' });
  const min = el('button', { type: 'button', id: 'sb-chat-min', 'data-sb': 'chat-min', 'data-tip': '展開 / 縮成一行', 'aria-label': '展開 / 縮成一行', text: '−' });
  const lines = el('div', { id: 'sb-chat-lines', class: 'sb-chat-lines chat-lines' });
  const input = el('input', { id: 'sb-chat-input', type: 'text', maxlength: CHAT_MAX, spellcheck: 'false', autocomplete: 'off', 'aria-label': '房間聊天輸入' });
  const lobby = buildLobbyPane({
    closeRoomInput: () => closeInput(), rerenderRoom: () => { roomChat.sig = null; roomChat.stick = true; },
    minimised: () => roomChat.min, unMinimise: () => toggleMin(),
  });
  const box = el('div', { id: 'sb-chat', class: 'sb-panel sb-chat' },
    el('div', { class: 'sb-chat-bar' }, el('div', { class: 'sb-tabs', role: 'tablist', 'aria-label': '聊天' }, tab, lobby.tab), min), lines, input, lobby.pane);
  tab.addEventListener('click', () => switchChatTab('room'));
  lobby.tab.addEventListener('click', () => switchChatTab('lobby'));
  roomChat.nodes = { box, min, lines, input };
  roomChat.view = createChatView(lines, {
    look: 'lines', time: 'tip', reply: null, retry: retryLine,
    // A line names its author's account: the card opens on that account (by name in prototype mode).
    openCard: (account) => (account.account_id
      ? openUserCard(account.account_id, { account_id: account.account_id, display_name: account.display_name }, 'room')
      : openCardOf({ name: account.display_name })),
  });
  min.addEventListener('click', () => toggleMin());
  lines.addEventListener('scroll', () => {
    roomChat.stick = lines.scrollHeight - lines.scrollTop - lines.clientHeight <= FOLLOW_PX;
  });
  input.addEventListener('keydown', onKey);
  input.addEventListener('focus', () => openInput());
  input.addEventListener('blur', () => { if (roomChat.open) closeInput(); });
  input.placeholder = placeholder();
  onCaptureKey('chat', 'keydown', pageEnter);
  classes();
  return box;
}

export function toggleMin() {
  roomChat.min = !roomChat.min;
  try {
    localStorage.setItem(MIN_KEY, roomChat.min ? '1' : '0');
  } catch { /* kept for this run only */ }
  roomChat.stick = true;
  classes();
}

/** Every sidebar frame: the input's state and the lines. */
export function renderRoomChat() {
  const n = roomChat.nodes;
  if (!n) return;
  if (renderLobbyPane()) return;
  const off = hidden();
  setProp(n.input, 'disabled', off);
  if (off && roomChat.open) closeInput();
  setProp(n.input, 'placeholder', placeholder());
  classes();
  const all = roomLines();
  const lines = roomChat.min ? all.slice(-1) : all;
  const follow = roomChat.stick || roomChat.min;
  if (changed(roomChat, 'sig', [roomChat.min, lines])) {
    renderChatView(roomChat.view, lines, { loaded: true, top: true, empty: '還沒有人說話', stick: follow });
  } else if (follow && n.lines.scrollHeight - n.lines.scrollTop - n.lines.clientHeight > FOLLOW_PX) {
    n.lines.scrollTop = n.lines.scrollHeight;
  }
}

/** Leaving the room: the input closes. */
export function leaveRoomChat() {
  closeInput();
  resetLobbyPane();
}

/** Every frame: an open input outside the room scene closes. */
export function roomChatFrame() {
  if (roomChat.open && !showsRoom()) closeInput();
}

/** The stage's bubbles for the room's lines (called on every room frame). */
export function stageBubbles(ctx, placed, W, now, text, isPlayer) {
  const live = engineLive();
  const s = snap();
  const lines = live ? ((s.chat && Array.isArray(s.chat.lines) && s.chat.lines) || []) : roomChat.local;
  refreshBubbles(roomKey(s, live), lines, now, { live, self: s.room_state ? s.room_state.you : null });
  return drawChatBubbles(ctx, placed, W, now, text, isPlayer);
}

/** The stage layer of the room's speech bubbles; the emote bubbles after it keep clear of the boxes it leaves in `taken`. */
export function drawRoomChatBubbles(ctx, placed, W, H, now, taken) {
  if (!showsRoom()) return;
  const base = view.dpr * view.zoom;
  stageBubbles(ctx, placed, W, now, {
    base, wrap: wrapText, width: textWidth,
    draw: (text, x, y, scale, color) => drawBitmapText(ctx, base, text, x, y, { color, scale, align: 'center' }),
  }, (a) => a === walk.player);
  taken.push(...bubbleState.boxes);
}
