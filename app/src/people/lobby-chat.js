// The lobby chat's one message store, shared by the hall's panel and the room sidebar's lobby
// tab: the newest stretch comes with every snapshot, older pages and sending go through the
// REST API. Per account the page remembers the highest mention and the newest message seen.
// Without the engine six sample messages stand in and nothing is sent.
import { engineBridge, messageOf } from '../engine/engine-bridge.js';
import { displayName, snapshot } from '../engine/page-state.js';
import { accountId, blockedAccounts } from '../engine/selectors.js';
import { badgeOf, litBadgeKind } from '../engine/badges.js';

export const PAGE_SIZE = 50;
export const LOBBY_MAX = 120;
export const QUOTE_MAX = 30;
export const OLDER_RETRY_MS = 3000;
export const JUMP_PAGES = 3;
export const MENTION_KEY = 'vt-lobby-chat-mention-seen';
export const LATEST_KEY = 'vt-lobby-chat-seen-latest';
export const PROTO_VIEWER = 'fake-me';

/** What the store reaches: the bridge's presence, the snapshot, the clock, the storage. */
export const lobbyHost = {
  native: () => engineBridge.native,
  snap: () => snapshot(),
  now: () => Date.now(),
  storage: () => globalThis.localStorage,
};

const randomNonce = () => Math.floor(Math.random() * 2 ** 31);

export const lobbyChat = {
  owner: undefined, epoch: 0, olderGen: 0, seg: null, segSource: null, segSeen: false, extra: new Map(), top: false, pulled: false,
  fetching: false, retryAt: 0, error: '', nonce: randomNonce(), pending: [], views: [],
  // the stored marks as read once (key -> {account: seq}); prototype mode keeps its own in memory only
  marks: {}, protoMarks: { [MENTION_KEY]: 0, [LATEST_KEY]: 0 },
  // every change of the known messages raises rev; knownMessages() is worked out once per rev
  rev: 0, known: { rev: -1, list: [] },
};
const touched = () => { lobbyChat.rev += 1; };

const isSeq = (v) => typeof v === 'number' && Number.isFinite(v);
const seqOf = (m) => (m && isSeq(m.seq) ? m.seq : null);
const text = (v) => (typeof v === 'string' ? v : v == null ? '' : String(v));

/* ---------- the sample lobby ---------- */

const SAMPLES = [
  ['阿明', '有人要練團嗎?'],
  ['小芬', '我可以,晚上八點?'],
  ['阿傑', '貝斯在線,等我開房', 2],
  ['阿明', '好喔,開好跟我說'],
  ['小芬', '我先去調音'],
  ['阿傑', '@你 要不要一起?', 0, true],
];
let samples = null;

/** The six messages of prototype mode: a minute apart, the last one a minute before the first ask. */
export function sampleMessages(now = lobbyHost.now()) {
  if (samples) return samples;
  samples = SAMPLES.map(([name, said], i) => {
    const m = { seq: i + 1, account_id: 'fake-' + name, name, text: said, nonce: i + 1, said_at: new Date(now - (SAMPLES.length - i) * 60000).toISOString() };
    return m;
  });
  SAMPLES.forEach(([, , replyTo, mentionsMe], i) => {
    if (replyTo) {
      const q = samples[replyTo - 1];
      samples[i].reply_to = { seq: q.seq, account_id: q.account_id, name: q.name, text: q.text };
    }
    if (mentionsMe) samples[i].mentions = [{ account_id: PROTO_VIEWER, name: '你' }];
  });
  return samples;
}

/* ---------- the account and the segment ---------- */

/** The viewer: the signed-in account, "fake-me" in prototype mode, else null. */
export function viewerOf(s = lobbyHost.snap()) {
  return lobbyHost.native() ? accountId(s) : PROTO_VIEWER;
}

const blockedIn = (s) => (lobbyHost.native() ? blockedAccounts(s) : []);

function segmentOf(s) {
  if (!lobbyHost.native()) return sampleMessages();
  const seg = s && s.events && s.events.lobby_chat && s.events.lobby_chat.messages;
  return Array.isArray(seg) ? seg : null;
}

/** A change of account: everything of the old one goes, the stored marks stay. */
export function resetLobby(owner) {
  Object.assign(lobbyChat, {
    owner, epoch: lobbyChat.epoch + 1, seg: null, segSource: null, segSeen: false, top: false, pulled: false, fetching: false, retryAt: 0, error: '', pending: [],
  });
  lobbyChat.extra.clear();
  touched();
  for (const view of lobbyChat.views) {
    Object.assign(view, { replyTo: null, jump: null, keepOffset: false, stick: true });
    if (view.onReset) view.onReset();
  }
}

/** Takes a new snapshot segment in (nothing when it is the last one again or empty). */
export function mergeSegment(next) {
  if (!Array.isArray(next)) return;
  lobbyChat.segSeen = true;
  const incoming = next.filter((m) => seqOf(m) !== null);
  if (next === lobbyChat.segSource || !incoming.length) return;
  lobbyChat.segSource = next;
  touched();
  const prev = lobbyChat.seg || [];
  const first = incoming[0].seq;
  const last = incoming[incoming.length - 1].seq;
  const held = new Set(incoming.map((m) => m.seq));
  const gap = prev.length > 0 && prev[prev.length - 1].seq < first;
  const removed = prev.some((m) => m.seq >= first && m.seq <= last && !held.has(m.seq));
  lobbyChat.seg = incoming;
  if (gap || incoming.length < PAGE_SIZE || removed) {
    // The segment is the whole story from here down: older pages are asked again.
    for (const seq of [...lobbyChat.extra.keys()]) if (seq <= last) lobbyChat.extra.delete(seq);
    Object.assign(lobbyChat, { top: false, pulled: false, fetching: false, retryAt: 0, error: '', olderGen: lobbyChat.olderGen + 1 });
    for (const view of lobbyChat.views) view.jump = null;
    return;
  }
  for (const m of prev) if (m.seq < first) lobbyChat.extra.set(m.seq, m);
  for (const seq of held) lobbyChat.extra.delete(seq);
}

/** Follows the account and the snapshot's segment; runs before every use of the store. */
export function syncLobby(s = lobbyHost.snap()) {
  const owner = viewerOf(s);
  if (owner !== lobbyChat.owner) resetLobby(owner);
  mergeSegment(segmentOf(s));
}

/** Every message known, by seq (the segment's copy wins). */
export function knownMessages() {
  if (lobbyChat.known.rev === lobbyChat.rev) return lobbyChat.known.list;
  const all = new Map(lobbyChat.extra);
  for (const m of lobbyChat.seg || []) all.set(m.seq, m);
  const list = [...all.values()].sort((a, b) => a.seq - b.seq);
  lobbyChat.known = { rev: lobbyChat.rev, list };
  return list;
}

const lowestKnown = (known = knownMessages()) => (known.length ? known[0].seq : null);
const highestOf = (list) => list.reduce((top, m) => Math.max(top, m.seq), 0);

/** Nothing older to ask for. */
export function atTop(known = knownMessages()) {
  if (lobbyChat.top || !known.length || lowestKnown(known) <= 1) return true;
  return !lobbyChat.pulled && (lobbyChat.seg || []).length < PAGE_SIZE;
}

/** The first segment arrived (always true without the engine). */
export const lobbyLoaded = () => !lobbyHost.native() || lobbyChat.segSeen;

/* ---------- lines ---------- */

/** A quoted text: white space folded, at most 30 code points and "…" (also at exactly 30: the stored quote may be cut). */
export function quoteExcerpt(raw) {
  const t = text(raw).replace(/\s+/gu, ' ').trim();
  const points = Array.from(t);
  if (points.length > QUOTE_MAX) return points.slice(0, QUOTE_MAX).join('') + '…';
  if (points.length === QUOTE_MAX) return t + '…';
  return t;
}

/** A message mentions the viewer: not their own, and naming them or answering them. */
export function mentionsViewer(message, viewer) {
  if (!viewer || !message || message.account_id === viewer) return false;
  if (Array.isArray(message.mentions) && message.mentions.some((m) => m && m.account_id === viewer)) return true;
  return !!(message.reply_to && message.reply_to.account_id === viewer);
}

function quoteOf(reply, blocked) {
  if (!reply || typeof reply !== 'object') return null;
  const hidden = !reply.name || !reply.text || !reply.account_id || blocked.includes(reply.account_id);
  if (hidden) return { seq: isSeq(reply.seq) ? reply.seq : 0, name: '', text: '', hidden: true };
  return { seq: isSeq(reply.seq) ? reply.seq : 0, name: text(reply.name), text: quoteExcerpt(reply.text), hidden: false };
}

/** The chat line records of every lobby view: the known messages without blocked authors, then the own unsent ones. */
export function lobbyLines(s = lobbyHost.snap(), now = lobbyHost.now()) {
  const native = lobbyHost.native();
  const viewer = viewerOf(s);
  const blocked = blockedIn(s);
  const lines = [];
  for (const m of knownMessages()) {
    if (blocked.includes(m.account_id)) continue;
    const line = {
      key: 's' + m.seq, seq: m.seq, text: text(m.text), name: text(m.name), account: native ? text(m.account_id) : '',
      me: native && !!viewer && m.account_id === viewer, state: '', note: native ? '' : '假的', said_at: text(m.said_at),
      quote: quoteOf(m.reply_to, blocked), mention: mentionsViewer(m, viewer),
      mentions: (Array.isArray(m.mentions) ? m.mentions : []).map((x) => text(x && x.name)).filter(Boolean),
    };
    const badge = native ? badgeOf(m.account_id, now) : undefined;
    if (badge && litBadgeKind(badge)) line.badge = badge;
    lines.push(line);
  }
  const own = (s && s.name) || displayName();
  for (const p of lobbyChat.pending) {
    lines.push({
      key: 'p' + p.nonce, seq: 0, text: p.text, name: own, account: '', me: true, state: p.failed ? 'failed' : 'pending',
      note: p.failed ? '沒送出:' + p.failed + '(點一下重送)' : '傳送中…', said_at: '',
      quote: quoteOf(p.replyTo, blocked), mention: false, mentions: p.mentions.map((x) => x.name),
    });
  }
  return lines;
}

/** The last stored line as the collapsed bar shows it: "<name> <text>". */
export function lastLineText(lines) {
  const stored = lines.filter((l) => !l.state);
  const last = stored.length ? stored[stored.length - 1] : lines[lines.length - 1];
  return last ? last.name + ' ' + last.text : '';
}

/** The "@" candidates: recent authors of the view (newest first), then the players online. */
export function mentionCandidates(s = lobbyHost.snap(), lines = lobbyLines(s)) {
  const viewer = viewerOf(s);
  const blocked = blockedIn(s);
  const out = [];
  const seen = new Set();
  const add = (id, name) => {
    if (!id || !name || id === viewer || blocked.includes(id) || seen.has(id)) return;
    seen.add(id);
    out.push({ account_id: id, name });
  };
  for (const l of lines.filter((x) => !x.state).slice(-PAGE_SIZE).reverse()) add(l.account, l.name);
  const online = s && s.events && s.events.online && s.events.online.users;
  for (const u of Array.isArray(online) ? online : []) add(u && u.account_id, text(u && u.display_name));
  return out;
}

/* ---------- the two marks ---------- */

function readMarks(key) {
  if (lobbyChat.marks[key]) return lobbyChat.marks[key];
  let marks = {};
  try {
    const v = JSON.parse(lobbyHost.storage().getItem(key) || '{}');
    if (v && typeof v === 'object' && !Array.isArray(v)) marks = v;
  } catch { /* unreadable: no marks */ }
  lobbyChat.marks[key] = marks;
  return marks;
}

/** The account's mark, or null when it has none. */
export function readMark(key, account) {
  if (!lobbyHost.native()) return lobbyChat.protoMarks[key];
  const v = readMarks(key)[account];
  return typeof v === 'number' && Number.isFinite(v) ? v : null;
}

/** Raises the account's mark; a mark never goes down. */
export function raiseMark(key, account, seq) {
  if (!account || !isSeq(seq)) return;
  if (!lobbyHost.native()) {
    lobbyChat.protoMarks[key] = Math.max(lobbyChat.protoMarks[key], seq);
    return;
  }
  const marks = readMarks(key);
  const was = marks[account];
  if (typeof was === 'number' && Number.isFinite(was) && seq <= was) return;
  marks[account] = seq;
  try {
    lobbyHost.storage().setItem(key, JSON.stringify(marks));
  } catch { /* the mark is asked again next time */ }
}

// An account's first visit counts everything of the current segment as seen.
function markOrStart(key, viewer) {
  const mark = readMark(key, viewer);
  if (mark !== null) return mark;
  const start = highestOf(lobbyChat.seg || []);
  raiseMark(key, viewer, start);
  return start;
}

/**
 * The messages that mention the viewer above the mention mark, by seq; null while there is no
 * viewer or no segment yet. Blocked authors never count.
 */
export function unseenMentions(s = lobbyHost.snap()) {
  syncLobby(s);
  const viewer = viewerOf(s);
  if (!viewer || !lobbyLoaded()) return null;
  const mark = markOrStart(MENTION_KEY, viewer);
  const blocked = blockedIn(s);
  return knownMessages().filter((m) => m.seq > mark && !blocked.includes(m.account_id) && mentionsViewer(m, viewer));
}

/** Marks the mentions up to `seq` as seen. */
export const markMentionsSeen = (seq, s = lobbyHost.snap()) => raiseMark(MENTION_KEY, viewerOf(s), seq);

/** Starts the newest-seen mark for a first visit; answers it. */
export function startLatest(s = lobbyHost.snap()) {
  const viewer = viewerOf(s);
  return viewer && lobbyLoaded() ? markOrStart(LATEST_KEY, viewer) : null;
}

/** Everything known counts as seen. */
export function raiseLatest(s = lobbyHost.snap()) {
  const viewer = viewerOf(s);
  if (startLatest(s) === null) return;
  raiseMark(LATEST_KEY, viewer, highestOf(knownMessages()));
}

/** Messages above the newest-seen mark that are neither own nor about the viewer (blocked authors left out). */
export function newMessages(s = lobbyHost.snap()) {
  const viewer = viewerOf(s);
  const mark = startLatest(s);
  if (mark === null) return [];
  const blocked = blockedIn(s);
  return knownMessages().filter((m) => m.seq > mark && m.account_id !== viewer && !blocked.includes(m.account_id) && !mentionsViewer(m, viewer));
}

/* ---------- older pages ---------- */

/** Asks for the page before the lowest known message; answers whether a request started. */
export function loadOlder(view, bridge = engineBridge) {
  const known = knownMessages();
  const now = lobbyHost.now();
  if (!lobbyHost.native() || !known.length || lobbyChat.fetching || atTop(known) || now < lobbyChat.retryAt) return false;
  const { epoch, olderGen } = lobbyChat;
  lobbyChat.fetching = true;
  bridge.apiCall('GET', '/v1/lobby/messages?before=' + lowestKnown(known)).then((reply) => {
    if (lobbyChat.epoch !== epoch || lobbyChat.olderGen !== olderGen) return;
    const got = (reply && Array.isArray(reply.messages) ? reply.messages : []).filter((m) => seqOf(m) !== null);
    for (const m of got) if (!(lobbyChat.seg || []).some((x) => x.seq === m.seq)) lobbyChat.extra.set(m.seq, m);
    touched();
    lobbyChat.pulled = true;
    if (got.length < PAGE_SIZE || got[0].seq <= 1) lobbyChat.top = true;
    if (view) view.keepOffset = true;
    lobbyChat.error = '';
  }, (error) => {
    if (lobbyChat.epoch !== epoch) return;
    lobbyChat.retryAt = lobbyHost.now() + OLDER_RETRY_MS;
    lobbyChat.error = messageOf(error, '讀不到更早的訊息,等一下再試。');
  }).finally(() => {
    if (lobbyChat.epoch === epoch && lobbyChat.olderGen === olderGen) lobbyChat.fetching = false;
  });
  return true;
}

/* ---------- sending ---------- */

const rateLimited = (error) => !!error && (error.status === 429 || error.code === 'rate_limited');

function post(view, p, bridge) {
  const { epoch } = lobbyChat;
  view.stick = true;
  const body = { text: p.text, nonce: p.nonce };
  if (p.replyTo) body.reply_to = p.replyTo.seq;
  if (p.mentions.length) body.mentions = p.mentions.map((m) => m.account_id);
  return bridge.apiCall('POST', '/v1/lobby/messages', { body }).then((reply) => {
    if (lobbyChat.epoch !== epoch) return;
    lobbyChat.pending = lobbyChat.pending.filter((x) => x !== p);
    const seq = seqOf(reply);
    if (seq !== null && !(lobbyChat.seg || []).some((m) => m.seq === seq)) {
      lobbyChat.extra.set(seq, reply);
      touched();
    }
    view.stick = true;
    bridge.report('lobby_chat_send', { from: view.from });
  }, (error) => {
    if (lobbyChat.epoch !== epoch) return;
    p.failed = rateLimited(error) ? '說太快了' : messageOf(error, '等一下再試。');
  });
}

/**
 * Sends a line from a view: its reply and the picker's mentions go along. Answers the post's
 * promise, or null when nothing was sent (an empty text, no engine).
 */
export function sendLobby(view, raw, bridge = engineBridge) {
  const said = text(raw).trim();
  if (!said || !lobbyHost.native()) return null;
  lobbyChat.nonce = (lobbyChat.nonce + 1) >>> 0;
  const replyTo = view.replyTo;
  view.replyTo = null;
  const mentions = view.picker ? view.picker.collect(said) : [];
  if (view.picker) view.picker.forget();
  const p = { text: said, nonce: lobbyChat.nonce, failed: '', replyTo, mentions };
  lobbyChat.pending.push(p);
  return post(view, p, bridge);
}

/** A click on a failed line: the same text goes again with the same nonce. */
export function retryLobby(view, key, bridge = engineBridge) {
  const p = lobbyChat.pending.find((x) => 'p' + x.nonce === key && x.failed);
  if (!p) return null;
  p.failed = '';
  return post(view, p, bridge);
}

/** The stored message a reply button answers, as the reply record. */
export function replyRecord(seq, s = lobbyHost.snap()) {
  const blocked = blockedIn(s);
  const m = knownMessages().find((x) => x.seq === seq && !blocked.includes(x.account_id));
  return m ? { seq: m.seq, account_id: text(m.account_id), name: text(m.name), text: text(m.text) } : null;
}

export { lowestKnown };
