// Direct messages: the account's conversations come with every snapshot; a conversation's
// messages are fetched only while its window is open. Closing a head hides the conversation on
// the service until a newer message arrives. This is the window stack's one source.
import { engineBridge, messageOf } from '../engine/engine-bridge.js';
import { snapshot } from '../engine/page-state.js';
import { accountId, blockedAccounts, signedOut } from '../engine/selectors.js';
import { showMessage } from '../base/stage-message.js';
import { el } from '../base/dom.js';
import { frame } from '../base/frame.js';
import { accountLook } from '../avatar/look-code.js';
import { drawAvatarFace } from '../avatar/avatar-face.js';
import { packStateKey, characterFromItemId } from '../avatar/character-pack.js';
import { createChatView, renderChatView, bindChatInput } from './chat-view.js';
import { openWindow, minimizeWindow, isOpen } from './window-stack.js';

export const DM_PAGE = 50;
export const DM_MAX = 300;
export const RETRY_MS = 3000;
export const EMPTY_RETRY_MS = 1500;
export const ACK_KEEP_MS = 3000;
export const DISMISSED_KEY = 'vt-dm-dismissed';

/** What the store reaches: the snapshot, the clock, the storage, the window stack. */
export const dmHost = {
  snap: () => snapshot(),
  now: () => Date.now(),
  storage: () => globalThis.localStorage,
  stack: { open: openWindow, minimize: minimizeWindow, isOpen },
};

export const dmStore = {
  epoch: 0, owner: null, hiding: new Map(), hideQueue: new Map(), legacyDone: false, local: new Map(), threads: new Map(),
};

const randomNonce = () => Math.floor(Math.random() * 2 ** 31);
const isSeq = (v) => typeof v === 'number' && Number.isFinite(v);
const num = (v) => (isSeq(v) ? v : 0);
const idKey = (id) => String(id);
const rateLimited = (error) => !!error && (error.status === 429 || error.code === 'rate_limited');

/** The snapshot's conversation list, or null before its segment arrived. */
export function listedConversations(s = dmHost.snap()) {
  const list = s && s.events && s.events.conversations && s.events.conversations.conversations;
  return Array.isArray(list) ? list.filter((c) => c && (isSeq(c.id) || typeof c.id === 'string')) : null;
}

const listedById = (s, id) => (listedConversations(s) || []).find((c) => idKey(c.id) === idKey(id)) || null;
const hidePoint = (c) => {
  const h = dmStore.hiding.get(idKey(c.id));
  return h ? h.seq : num(c.hidden_seq);
};

/** Resets the store for the signed-in account (a change of account, signing out). */
export function forgetDms(s = dmHost.snap()) {
  dmStore.epoch += 1;
  dmStore.local.clear();
  dmStore.threads.clear();
  dmStore.hiding.clear();
  dmStore.hideQueue.clear();
  dmStore.legacyDone = false;
  dmStore.owner = signedOut(s) ? null : accountId(s);
}

/* ---------- hiding ---------- */

/**
 * Sets a conversation's hide point at once and tells the service after the conversation's
 * earlier hide requests; answers whether the point holds.
 */
export function setHide(id, seq, bridge = engineBridge) {
  const key = idKey(id);
  const record = { seq, ackedAt: null };
  dmStore.hiding.set(key, record);
  if (!bridge.native) return Promise.resolve(true);
  const epoch = dmStore.epoch;
  const before = dmStore.hideQueue.get(key) || Promise.resolve();
  const run = before.then(async () => {
    if (dmStore.epoch !== epoch) return false;
    if (dmStore.hiding.get(key) !== record) return true;
    try {
      await bridge.apiCall('PUT', '/v1/me/conversations/{id}/hidden', { params: { id }, body: { seq } });
      record.ackedAt = dmHost.now();
      return true;
    } catch {
      if (dmStore.epoch === epoch && dmStore.hiding.get(key) === record) dmStore.hiding.delete(key);
      return false;
    }
  });
  dmStore.hideQueue.set(key, run);
  return run;
}

function readDismissed() {
  try {
    const v = JSON.parse(dmHost.storage().getItem(DISMISSED_KEY) || 'null');
    return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
  } catch {
    return null;
  }
}

/** Hides, once per owner, the conversations an older page kept hidden itself; keeps only the failures. */
export function migrateDismissed(s = dmHost.snap(), bridge = engineBridge) {
  const owner = dmStore.owner;
  const listed = listedConversations(s);
  if (dmStore.legacyDone || !owner || !listed) return null;
  dmStore.legacyDone = true;
  const stored = readDismissed();
  const mine = stored && stored[owner] && typeof stored[owner] === 'object' ? stored[owner] : null;
  if (!mine) return Promise.resolve();
  const tries = [];
  for (const [id, seq] of Object.entries(mine)) {
    const c = listed.find((x) => idKey(x.id) === id);
    if (!c || !isSeq(seq) || num(c.seq) > seq || num(c.hidden_seq) >= num(c.seq)) continue;
    tries.push(setHide(c.id, seq, bridge).then((ok) => [id, ok]));
  }
  return Promise.all(tries).then((results) => {
    const failed = new Set(results.filter(([, ok]) => !ok).map(([id]) => id));
    const now = readDismissed();
    if (!now) return;
    const left = Object.fromEntries(Object.entries(now[owner] || {}).filter(([id]) => failed.has(id)));
    if (Object.keys(left).length) now[owner] = left;
    else delete now[owner];
    try {
      if (Object.keys(now).length) dmHost.storage().setItem(DISMISSED_KEY, JSON.stringify(now));
      else dmHost.storage().removeItem(DISMISSED_KEY);
    } catch { /* cleaned next run */ }
  });
}

/* ---------- the visible list ---------- */

/** The conversations that show a head: local ones (newest first), then the listed ones above their hide point; no blocked peer. */
export function visibleConversations(s = dmHost.snap(), now = dmHost.now()) {
  const listed = listedConversations(s);
  if (listed) {
    const ids = new Set(listed.map((c) => idKey(c.id)));
    for (const id of [...dmStore.local.keys()]) if (ids.has(id)) dmStore.local.delete(id);
    for (const [id, h] of [...dmStore.hiding]) {
      if (!ids.has(id) || (h.ackedAt !== null && now - h.ackedAt > ACK_KEEP_MS)) dmStore.hiding.delete(id);
      else if (h.ackedAt !== null) frame.wakeIn(h.ackedAt + ACK_KEEP_MS - now + 1);
    }
  }
  migrateDismissed(s);
  const blocked = blockedAccounts(s);
  const peerOk = (c) => !!(c.peer && c.peer.account_id) && !blocked.includes(c.peer.account_id);
  const local = [...dmStore.local.values()].reverse().filter(peerOk);
  return local.concat((listed || []).filter((c) => peerOk(c) && num(c.seq) > hidePoint(c)));
}

/* ---------- threads ---------- */

export function threadOf(id) {
  const key = idKey(id);
  let t = dmStore.threads.get(key);
  if (!t) {
    t = {
      msgs: [], seq: 0, top: false, loaded: false, fetching: false, retryAt: 0, error: '', want: 0, nonce: randomNonce(), pending: [],
      readSent: 0, readRetryAt: 0, focus: false, keepOffset: false,
    };
    dmStore.threads.set(key, t);
  }
  return t;
}

/** One page of a thread: "first", "newer" or "older"; answers whether a request started. */
export function loadThread(id, which, bridge = engineBridge) {
  const t = threadOf(id);
  if (!bridge.native || t.fetching) return false;
  const query = which === 'newer' ? '?after=' + t.seq : which === 'older' ? '?before=' + t.msgs[0].seq : '';
  const epoch = dmStore.epoch;
  t.fetching = true;
  bridge.apiCall('GET', '/v1/me/conversations/{id}/messages' + query, { params: { id } }).then((reply) => {
    if (dmStore.epoch !== epoch) return;
    const got = (reply && Array.isArray(reply.messages) ? reply.messages : []).filter((m) => m && isSeq(m.seq)).sort((a, b) => a.seq - b.seq);
    const short = got.length < DM_PAGE || (got.length > 0 && got[0].seq <= 1);
    if (which === 'first') {
      t.msgs = got;
      t.seq = got.length ? got[got.length - 1].seq : 0;
      t.top = short;
      t.loaded = true;
    } else if (which === 'newer') {
      let added = 0;
      for (const m of got) {
        if (m.seq <= t.seq) continue;
        t.msgs.push(m);
        t.seq = m.seq;
        added += 1;
      }
      if (!added) t.retryAt = dmHost.now() + EMPTY_RETRY_MS;
    } else {
      const first = t.msgs.length ? t.msgs[0].seq : Infinity;
      t.msgs = got.filter((m) => m.seq < first).concat(t.msgs);
      t.top = short;
      t.keepOffset = true;
    }
    t.error = '';
  }, (error) => {
    if (dmStore.epoch !== epoch) return;
    t.retryAt = dmHost.now() + RETRY_MS;
    t.error = messageOf(error, '讀不到訊息,等一下再試。');
  }).finally(() => {
    if (dmStore.epoch === epoch) t.fetching = false;
  });
  return true;
}

/** The reader scrolled to the top: the page before the first loaded message. */
export function loadOlderDm(id, bridge = engineBridge) {
  const t = threadOf(id);
  if (!t.loaded || t.top || t.fetching || !t.msgs.length || dmHost.now() < t.retryAt) return false;
  return loadThread(id, 'older', bridge);
}

/** An open window's turn: the first page, newer messages the list says exist, the read mark. */
export function stepThread(id, conversation, bridge = engineBridge) {
  const t = threadOf(id);
  const now = dmHost.now();
  t.want = Math.max(t.want, num(conversation.seq));
  // a failed load or read mark is tried again at its retry time
  if (!t.fetching && now < t.retryAt && (!t.loaded || t.want > t.seq)) frame.wakeIn(t.retryAt - now);
  if (!t.loaded) {
    if (!t.fetching && now >= t.retryAt) loadThread(id, 'first', bridge);
    return;
  }
  if (t.want > t.seq && !t.fetching && now >= t.retryAt) loadThread(id, 'newer', bridge);
  const unread = num(conversation.unread) > 0 && t.seq >= num(conversation.seq) && t.readSent < t.seq && bridge.native;
  if (unread && now < t.readRetryAt) frame.wakeIn(t.readRetryAt - now);
  if (unread && now >= t.readRetryAt) {
    t.readSent = t.seq;
    const epoch = dmStore.epoch;
    bridge.apiCall('PUT', '/v1/me/conversations/{id}/read', { params: { id }, body: { seq: t.seq } }).catch(() => {
      if (dmStore.epoch !== epoch) return;
      t.readSent = 0;
      t.readRetryAt = dmHost.now() + RETRY_MS;
    });
  }
}

/* ---------- sending ---------- */

function post(id, t, p, bridge) {
  const epoch = dmStore.epoch;
  return bridge.apiCall('POST', '/v1/me/conversations/{id}/messages', { params: { id }, body: { text: p.text, nonce: p.nonce } }).then((reply) => {
    if (dmStore.epoch !== epoch) return;
    t.pending = t.pending.filter((x) => x !== p);
    if (!reply || !isSeq(reply.seq)) return;
    t.want = Math.max(t.want, reply.seq);
    // Only right after the last loaded one; otherwise the poll for newer messages brings it in order.
    if (t.loaded && reply.seq === t.seq + 1) {
      t.msgs.push(reply);
      t.seq = reply.seq;
    }
  }, (error) => {
    if (dmStore.epoch !== epoch) return;
    p.failed = rateLimited(error) ? '傳太快了,等幾秒再送。' : messageOf(error, '等一下再試。');
  });
}

/** Sends a line into a conversation; answers the post's promise, or null when nothing was sent. */
export function sendDm(id, raw, bridge = engineBridge) {
  const said = String(raw ?? '').trim();
  if (!said || !bridge.native) return null;
  const t = threadOf(id);
  t.nonce = (t.nonce + 1) >>> 0;
  const p = { text: said, nonce: t.nonce, failed: '' };
  t.pending.push(p);
  return post(id, t, p, bridge);
}

/** A click on a failed line: it goes again with the same nonce. */
export function retryDm(id, key, bridge = engineBridge) {
  const t = threadOf(id);
  const p = t.pending.find((x) => 'p' + x.nonce === key && x.failed);
  if (!p) return null;
  p.failed = '';
  return post(id, t, p, bridge);
}

/** The chat lines of a window: the loaded messages, then the unsent ones. */
export function dmLines(id, s = dmHost.snap()) {
  const t = threadOf(id);
  const viewer = accountId(s);
  const lines = t.msgs.map((m) => ({
    key: 's' + m.seq, text: String(m.text ?? ''), name: '', account: '', me: !!viewer && m.account_id === viewer, state: '', note: '',
    said_at: typeof m.said_at === 'string' ? m.said_at : '',
  }));
  for (const p of t.pending) {
    lines.push({
      key: 'p' + p.nonce, text: p.text, name: '', account: '', me: true, state: p.failed ? 'failed' : 'pending',
      note: p.failed ? '沒送出:' + p.failed + '(點一下重送)' : '傳送中…', said_at: '',
    });
  }
  return lines;
}

/* ---------- opening and closing ---------- */

/** Opens a conversation's window (showing it again when it was hidden); answers whether it was not open. */
export function openConversation(id, s = dmHost.snap()) {
  const c = listedById(s, id);
  if (c && !(num(c.seq) > hidePoint(c))) setHide(c.id, 0);
  threadOf(id).focus = true;
  return dmHost.stack.open(id);
}

/** The head's or the window's "×": the window closes and the conversation hides up to its last message. */
export function dismissConversation(id, s = dmHost.snap()) {
  const visible = visibleConversations(s).some((c) => idKey(c.id) === idKey(id));
  dmHost.stack.minimize(id);
  dmStore.local.delete(idKey(id));
  const c = listedById(s, id);
  if (visible && c) setHide(c.id, num(c.seq));
}

/** The head: an open window minimises, a closed one opens. */
export function toggleConversation(id, bridge = engineBridge) {
  if (dmHost.stack.isOpen(id)) {
    dmHost.stack.minimize(id);
    return;
  }
  if (openConversation(id)) bridge.report('dm_open', { from: 'head' });
}

/** "私訊" on a user card or in the Jam panel's menu: finds or makes the conversation and opens it. */
export async function openDirectMessage(accountIdOf, displayName, skin, character, bridge = engineBridge) {
  if (!bridge.native) {
    showMessage('連不到 Vantrelo。');
    return false;
  }
  const epoch = dmStore.epoch;
  let reply;
  try {
    reply = await bridge.apiCall('POST', '/v1/me/dms/{accountId}', { params: { accountId: accountIdOf } });
  } catch (error) {
    if (dmStore.epoch !== epoch) return false;
    showMessage(error && error.status === 404 ? '找不到這個人,他可能已經不在了。' : messageOf(error, '現在不能私訊,等一下再試。'));
    return false;
  }
  if (dmStore.epoch !== epoch) return false;
  const id = reply && reply.conversation_id;
  if (!isSeq(id) && typeof id !== 'string') {
    showMessage('現在不能私訊,等一下再試。');
    return false;
  }
  if (!listedById(dmHost.snap(), id)) {
    const peer = { account_id: accountIdOf, display_name: String(displayName || ''), skin: Array.isArray(skin) ? skin : [] };
    if (character) peer.character = character;
    dmStore.local.set(idKey(id), { id, kind: 'dm', peer, seq: 0, unread: 0, hidden_seq: 0 });
  }
  const opened = openConversation(id);
  if (opened) bridge.report('dm_open', { from: 'card' });
  return opened;
}

/* ---------- the window stack's source ---------- */

const peerCharacter = (peer) => {
  const c = peer && typeof peer.character === 'string' ? peer.character : '';
  return characterFromItemId(c) || c;
};

export const dmSource = {
  heads: () => visibleConversations().map((c) => {
    const name = String(c.peer.display_name || '');
    const character = peerCharacter(c.peer);
    return {
      key: c.id, title: name, unread: num(c.unread), aria: '私訊 ' + name,
      face: JSON.stringify([c.peer.skin || [], c.peer.character || '', packStateKey(character)]), data: c,
    };
  }),
  drawFace: (canvas, head) => drawAvatarFace(canvas, accountLook(head.data.peer)),
  toggle: (key) => toggleConversation(key),
  dismiss: (key) => dismissConversation(key),
  step: (key, head) => stepThread(key, head.data),
  build(key) {
    const list = el('div', { class: 'dm-lines' });
    const input = el('input', { type: 'text', class: 'dm-input', maxlength: DM_MAX, spellcheck: 'false', autocomplete: 'off', placeholder: '說點什麼… Enter 送出' });
    const view = createChatView(list, { look: 'bubbles', time: 'gap', reply: null, retry: (k) => retryDm(key, k), older: () => loadOlderDm(key) });
    bindChatInput(input, { ready: () => engineBridge.native, send: (said) => sendDm(key, said), escape: () => dmHost.stack.minimize(key) });
    return { nodes: [list, input], list, input, view };
  },
  render(key, win) {
    const t = threadOf(key);
    const keepOffset = t.keepOffset;
    t.keepOffset = false;
    renderChatView(win.body.view, dmLines(key), {
      loaded: t.loaded, top: t.top, error: t.error, empty: '還沒有訊息,打個招呼吧', stick: win.first, keepOffset,
    });
  },
  attached(key, win) {
    const t = threadOf(key);
    if (!t.focus) return;
    t.focus = false;
    win.body.input.focus();
  },
  forget: () => forgetDms(),
};
