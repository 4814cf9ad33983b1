// The lobby chat's two views of one store: the panel at the bottom of the hall and the lobby
// tab of the room sidebar's chat box. Each has its own reply, jump, scroll and "@" picker.
// Other people's names and texts only ever become text nodes.
import { el, setText, setInert, setHidden } from '../base/dom.js';
import { engineBridge } from '../engine/engine-bridge.js';
import { openInGroup } from '../stage/overlays.js';
import { createChatView, renderChatView, createMentionPicker, bindChatInput } from './chat-view.js';
import {
  lobbyChat, lobbyHost, syncLobby, lobbyLines, lobbyLoaded, atTop, loadOlder, sendLobby, retryLobby, replyRecord,
  unseenMentions, markMentionsSeen, raiseLatest, startLatest, newMessages, mentionCandidates, lastLineText, knownMessages,
  lowestKnown, quoteExcerpt, LOBBY_MAX, JUMP_PAGES,
} from './lobby-chat.js';
import { openUserCard } from './user-card.js';

export const FLASH_MS = 1500;
export const COLLAPSED_KEY = 'vt-lobby-chat-collapsed';
const BOTTOM_PX = 8;
const FOLLOW_PX = 4;
const SETTLE_RENDERS = 10;

const count = (n) => (n > 99 ? '99+' : String(n));

/* ---------- one view ---------- */

/** A lobby view over its list, reply bar and input; `from` is "lobby" (hall) or "room" (sidebar). */
export function createLobbyView({ from, list, bar, barText, input, host, time }) {
  const view = { from, replyTo: null, jump: null, stick: true, keepOffset: false, picker: null, list, bar, barText, input, chat: null, flash: null };
  view.chat = createChatView(list, {
    look: 'lines', time, retry: (key) => retryLobby(view, key),
    reply: {
      pick: (seq) => pickReply(view, seq),
      jump: (seq) => { view.jump = { seq, pages: 0 }; },
    },
    older: () => loadOlder(view),
    openCard: (account) => openUserCard(account.account_id, { account_id: account.account_id, display_name: account.display_name }),
  });
  view.picker = createMentionPicker(input, { host, candidates: () => mentionCandidates() });
  view.onReset = () => {
    view.picker.forget();
    showReply(view);
  };
  bindChatInput(input, {
    first: (event) => view.picker.key(event), ready: () => engineBridge.native, escape: () => input.blur(),
    send: (said) => {
      sendLobby(view, said);
      showReply(view);
    },
  });
  bar.querySelector('button').addEventListener('click', () => {
    view.replyTo = null;
    showReply(view);
    input.focus();
  });
  lobbyChat.views.push(view);
  return view;
}

function showReply(view) {
  const r = view.replyTo;
  view.bar.hidden = !r;
  setText(view.barText, r ? '回覆 ' + r.name + ':' + quoteExcerpt(r.text) : '');
}

function pickReply(view, seq) {
  const r = replyRecord(seq);
  if (!r) return;
  view.replyTo = r;
  showReply(view);
  view.input.focus();
}

const nearBottom = (list, px) => list.scrollHeight - list.scrollTop - list.clientHeight <= px;

/** After a render: the jumped-to row is centred and flashes, or one more older page is asked for. */
export function runJump(view) {
  const jump = view.jump;
  if (!jump) return;
  const row = view.list.querySelector('[data-key="s' + jump.seq + '"]');
  if (row) {
    view.jump = null;
    const r = row.getBoundingClientRect();
    const l = view.list.getBoundingClientRect();
    view.list.scrollTop += r.top + r.height / 2 - (l.top + l.height / 2);
    row.classList.remove('flash');
    void row.offsetWidth;
    row.classList.add('flash');
    clearTimeout(view.flash);
    view.flash = setTimeout(() => row.classList.remove('flash'), FLASH_MS);
    return;
  }
  if (lobbyChat.fetching) return;
  const known = knownMessages();
  const lowest = lowestKnown(known);
  if (jump.pages >= JUMP_PAGES || !known.length || !(jump.seq < lowest) || atTop(known) || !loadOlder(view)) {
    view.jump = null;
    return;
  }
  jump.pages += 1;
}

/** After a render of an open list: the mentions scrolled into sight count as seen. */
function markSeen(view) {
  const unseen = unseenMentions();
  if (!unseen || !unseen.length) return;
  if (nearBottom(view.list, BOTTOM_PX)) {
    markMentionsSeen(unseen[unseen.length - 1].seq);
    return;
  }
  const box = view.list.getBoundingClientRect();
  let top = null;
  for (const m of unseen) {
    const row = view.list.querySelector('[data-key="s' + m.seq + '"]');
    if (!row) continue;
    const r = row.getBoundingClientRect();
    if (r.bottom > box.top && r.top < box.bottom) top = m.seq;
  }
  if (top !== null) markMentionsSeen(top);
}

function renderList(view) {
  const rebuilt = renderChatView(view.chat, lobbyLines(), {
    loaded: lobbyLoaded(), top: atTop(), error: lobbyChat.error, empty: '還沒有人說話,打個招呼吧', stick: view.stick, keepOffset: view.keepOffset,
  });
  if (rebuilt) {
    view.stick = false;
    view.keepOffset = false;
  }
  runJump(view);
  markSeen(view);
}

/** Jumps a view to the first unseen mention; answers its seq, or null. */
function jumpToUnseen(view) {
  const unseen = unseenMentions();
  if (!unseen || !unseen.length) return null;
  view.jump = { seq: unseen[0].seq, pages: 0 };
  return unseen[0].seq;
}

/** The collapsed line: the last stored line, or why there is none. */
function lastText() {
  const lines = lobbyLines();
  if (lines.length) return lastLineText(lines);
  return lobbyLoaded() ? '還沒有人說話' : '載入中…';
}

/* ---------- the hall panel ---------- */

// `stored`: the collapse preference as read once (true, false, or null: the window height decides).
export const hallLobby = { root: null, nodes: null, view: null, stored: undefined };

function readCollapsed() {
  if (hallLobby.stored !== undefined) return hallLobby.stored;
  let v = null;
  try { v = lobbyHost.storage().getItem(COLLAPSED_KEY); } catch { /* the window height decides */ }
  hallLobby.stored = v === '1' ? true : v === '0' ? false : null;
  return hallLobby.stored;
}

/** Collapsed: as the player last left it, else when the window is lower than 640 px. */
export const hallCollapsed = (stored = readCollapsed(), height = window.innerHeight) => (stored === null ? height < 640 : stored);

/** The panel's text size: "l" from 1920 × 1000, "m" from 1600 × 800, else "s". */
export const lobbyFont = (w, h) => (w >= 1920 && h >= 1000 ? 'l' : w >= 1600 && h >= 800 ? 'm' : 's');

function buildHallPanel(body) {
  const title = el('span', { class: 'lc-title', text: '大廳聊天' });
  const last = el('span', { class: 'lc-last' });
  const at = el('button', { type: 'button', class: 'lc-at', hidden: true });
  const toggle = el('button', { type: 'button', class: 'lc-toggle', 'aria-controls': 'lc-body' });
  const list = el('div', { class: 'lc-lines chat-lines' });
  const barText = el('span', { class: 'lc-replytext' });
  const bar = el('div', { class: 'lc-replybar', hidden: true }, barText, el('button', { type: 'button', class: 'lc-replyx', 'aria-label': '取消回覆', text: '✕' }));
  const input = el('input', { type: 'text', class: 'lc-input', maxlength: LOBBY_MAX, spellcheck: 'false', autocomplete: 'off', 'aria-label': '大廳聊天輸入' });
  const wrap = el('div', { class: 'lc-inputwrap' }, input);
  const root = el('section', { class: 'lobby-chat', 'aria-label': '大廳聊天' },
    el('div', { class: 'lc-bar' }, title, last, at, toggle), el('div', { class: 'lc-body', id: 'lc-body' }, list, bar, wrap));
  body.append(root);
  hallLobby.root = root;
  hallLobby.nodes = { title, last, at, toggle, list, input };
  hallLobby.view = createLobbyView({ from: 'lobby', list, bar, barText, input, host: wrap, time: 'each' });
  toggle.addEventListener('click', () => {
    const collapsed = hallCollapsed();
    hallLobby.stored = !collapsed;
    try {
      lobbyHost.storage().setItem(COLLAPSED_KEY, collapsed ? '0' : '1');
    } catch { /* kept for this run only */ }
    hallLobby.view.stick = true;
    renderHallLobby();
  });
  at.addEventListener('click', () => {
    // The jump is set first: opening the list at its bottom would count every mention as seen.
    jumpToUnseen(hallLobby.view);
    if (hallCollapsed()) toggle.click();
    else renderHallLobby();
  });
}

/** The hall panel, once per hall frame (built into the hall's body the first time). */
export function renderHallLobby(body = null) {
  if (!hallLobby.root) {
    if (!body) return;
    buildHallPanel(body);
  }
  syncLobby();
  const n = hallLobby.nodes;
  const root = hallLobby.root;
  const font = lobbyFont(window.innerWidth, window.innerHeight);
  if (root.dataset.font !== font) root.dataset.font = font;
  const collapsed = hallCollapsed();
  root.classList.toggle('collapsed', collapsed);
  const covered = !!openInGroup('hall-dialog');
  if (root.inert !== covered) {
    setInert(root, covered);
    if (covered && root.contains(document.activeElement)) document.activeElement.blur();
  }
  const native = engineBridge.native;
  n.input.disabled = !native;
  const placeholder = native ? '說點什麼… Enter 送出' : '原型模式:不能送出';
  if (n.input.placeholder !== placeholder) n.input.placeholder = placeholder;
  setText(n.title, native ? '大廳聊天' : '大廳聊天(假的)');
  setText(n.toggle, collapsed ? '展開' : '收起');
  n.toggle.setAttribute('aria-expanded', String(!collapsed));
  raiseLatest();
  const unseen = unseenMentions() || [];
  n.at.hidden = !unseen.length;
  if (unseen.length) {
    const label = unseen.length + ' 則提到你的訊息,點了跳到最早沒看過的';
    if (n.at.title !== label) {
      n.at.title = label;
      n.at.setAttribute('aria-label', label);
    }
    setText(n.at, '@' + count(unseen.length));
  }
  setText(n.last, collapsed ? lastText() : '');
  if (!collapsed) renderList(hallLobby.view);
}

/* ---------- the sidebar's lobby tab ---------- */

export const lobbyPane = {
  tab: 'room', view: null, visible: false, stick: true, anchor: null, height: 0, settle: 0, scrollSet: null, nodes: null, host: null,
};

/**
 * Builds the lobby tab and its pane for the room chat box. `host` reaches the room chat:
 * closeRoomInput(), rerenderRoom(), minimised() and unMinimise().
 */
export function buildLobbyPane(host) {
  const num = el('span', { class: 'sb-tab-num', hidden: true });
  const dot = el('span', { class: 'sb-tab-dot', hidden: true });
  const tab = el('button', { type: 'button', role: 'tab', class: 'sb-tab', id: 'sb-tab-lobby', 'aria-selected': 'false', 'aria-label': '大廳' }, '大廳', num, dot);
  const last = el('div', { id: 'sb-lobby-last', class: 'sb-lobby-last' });
  const list = el('div', { id: 'sb-lobby-lines', class: 'sb-chat-lines sb-lobby-lines chat-lines' });
  const barText = el('span', { class: 'lc-replytext' });
  const bar = el('div', { class: 'lc-replybar sb-lobby-replybar', hidden: true }, barText, el('button', { type: 'button', class: 'lc-replyx', 'aria-label': '取消回覆', text: '✕' }));
  const input = el('input', { id: 'sb-lobby-input', type: 'text', maxlength: LOBBY_MAX, spellcheck: 'false', autocomplete: 'off', 'aria-label': '大廳聊天輸入' });
  const wrap = el('div', { class: 'lc-inputwrap' }, input);
  const pane = el('div', { id: 'sb-lobby-pane', role: 'tabpanel', 'aria-labelledby': 'sb-tab-lobby' }, last, list, bar, wrap);
  lobbyPane.nodes = { tab, num, dot, last, list, input, pane };
  lobbyPane.host = host;
  lobbyPane.view = createLobbyView({ from: 'room', list, bar, barText, input, host: wrap, time: 'tip' });
  const side = () => document.getElementById('sidebar');
  input.addEventListener('focus', () => { if (side()) side().classList.add('lobby-typing'); });
  input.addEventListener('blur', () => { if (side()) side().classList.remove('lobby-typing'); });
  list.addEventListener('scroll', () => {
    if (lobbyPane.scrollSet !== null && Math.abs(list.scrollTop - lobbyPane.scrollSet) < 1) return;
    lobbyPane.stick = nearBottom(list, FOLLOW_PX);
  });
  return { tab, pane };
}

export const lobbyTabShown = () => lobbyPane.tab === 'lobby';

/** Switches the sidebar chat between "room" and "lobby" (un-minimising it first). */
export function switchChatTab(tab) {
  const host = lobbyPane.host;
  if (!host) return;
  if (host.minimised()) host.unMinimise();
  if (tab === lobbyPane.tab) return;
  lobbyPane.tab = tab;
  if (tab === 'lobby') {
    host.closeRoomInput();
    engineBridge.report('room_lobby_tab', {});
  } else {
    if (document.activeElement === lobbyPane.nodes.input) lobbyPane.nodes.input.blur();
    host.rerenderRoom();
  }
}

/** Enter in the room while the lobby tab shows: the lobby input takes the focus. */
export function focusLobbyInput() {
  if (lobbyPane.nodes && !lobbyPane.nodes.input.disabled) lobbyPane.nodes.input.focus();
}

function paneTabs() {
  const n = lobbyPane.nodes;
  const lobby = lobbyTabShown();
  const side = document.getElementById('sidebar');
  if (side) side.classList.toggle('chat-tab-lobby', lobby);
  const select = (tab, on) => {
    if (!tab || tab.getAttribute('aria-selected') === String(on)) return;
    tab.classList.toggle('on', on);
    tab.setAttribute('aria-selected', String(on));
  };
  select(document.getElementById('sb-tab-room'), !lobby);
  select(n.tab, lobby);
  const unseen = unseenMentions() || [];
  const kind = unseen.length ? 'mention' : lobby ? '' : newMessages().length ? 'new' : '';
  setHidden(n.num, kind !== 'mention');
  setText(n.num, kind === 'mention' ? count(unseen.length) : '');
  setHidden(n.dot, kind !== 'new');
  const label = kind === 'mention' ? '大廳,' + unseen.length + ' 則提到你的訊息' : kind === 'new' ? '大廳,有新訊息' : '大廳';
  if (n.tab.getAttribute('aria-label') !== label) n.tab.setAttribute('aria-label', label);
}

function setScroll(list, top) {
  list.scrollTop = top;
  lobbyPane.scrollSet = list.scrollTop;
}

/** The sidebar's lobby pane, first in every sidebar chat frame; answers whether the lobby tab is shown. */
export function renderLobbyPane() {
  if (!lobbyPane.nodes) return false;
  syncLobby();
  startLatest();
  const lobby = lobbyTabShown();
  if (lobby) raiseLatest();
  paneTabs();
  if (!lobby) {
    lobbyPane.visible = false;
    return false;
  }
  const n = lobbyPane.nodes;
  const native = engineBridge.native;
  n.input.disabled = !native;
  const placeholder = native ? '對大廳說… Enter 送出' : '對大廳說…(原型模式:不能送出)';
  if (n.input.placeholder !== placeholder) n.input.placeholder = placeholder;
  if (lobbyPane.host.minimised()) {
    setText(n.last, lastText());
    return true;
  }
  const view = lobbyPane.view;
  const list = n.list;
  if (!lobbyPane.visible) {
    lobbyPane.visible = true;
    const seq = jumpToUnseen(view);
    if (seq !== null) Object.assign(lobbyPane, { stick: false, anchor: seq, settle: SETTLE_RENDERS });
    else {
      Object.assign(lobbyPane, { stick: true, anchor: null, settle: 0 });
      view.stick = true;
    }
  }
  renderList(view);
  const height = list.clientHeight;
  if (height !== lobbyPane.height) {
    lobbyPane.height = height;
    const row = lobbyPane.anchor !== null ? list.querySelector('[data-key="s' + lobbyPane.anchor + '"]') : null;
    if (row) {
      const r = row.getBoundingClientRect();
      const l = list.getBoundingClientRect();
      setScroll(list, list.scrollTop + r.top + r.height / 2 - (l.top + l.height / 2));
    }
  }
  if (lobbyPane.settle > 0) lobbyPane.settle -= 1;
  else lobbyPane.anchor = null;
  if (lobbyPane.anchor === null && lobbyPane.stick && !nearBottom(list, 0)) setScroll(list, list.scrollHeight);
  else lobbyPane.scrollSet = list.scrollTop;
  return true;
}

/** Leaving the room: back to the room tab, nothing shown, the sidebar's lobby classes gone. */
export function resetLobbyPane() {
  if (!lobbyPane.nodes) return;
  if (document.activeElement === lobbyPane.nodes.input) lobbyPane.nodes.input.blur();
  lobbyPane.tab = 'room';
  lobbyPane.visible = false;
  const side = document.getElementById('sidebar');
  if (side) side.classList.remove('chat-tab-lobby', 'lobby-typing');
}
