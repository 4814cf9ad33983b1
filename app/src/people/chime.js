// When the engine plays its notification chime: a new lobby message that mentions or answers
// the player, or a new direct message in a conversation whose window is not open. The
// baselines start at the first check of each account, so nothing old ever chimes.
import { engineBridge } from '../engine/engine-bridge.js';
import { pageState } from '../engine/page-state.js';
import { accountId } from '../engine/selectors.js';

const SEEN_KEY = 'vt-lobby-chat-mention-seen';

export const chimeState = { owner: null, mentionSeq: null, dmUnread: null };

// Filled by the page: whether a conversation's window is open.
export const chimeHost = { windowOpen: () => false };

const ownAccount = (s) => accountId(s);

/** A lobby message mentions the viewer: not their own, and naming them or answering them. */
export function mentionsViewer(message, viewer) {
  if (!viewer || !message || message.account_id === viewer) return false;
  if (Array.isArray(message.mentions) && message.mentions.some((m) => m && m.account_id === viewer)) return true;
  return !!(message.reply_to && message.reply_to.account_id === viewer);
}

function readMarks() {
  try {
    const marks = JSON.parse(localStorage.getItem(SEEN_KEY) || '{}');
    return marks && typeof marks === 'object' && !Array.isArray(marks) ? marks : {};
  } catch {
    return {};
  }
}

/** Raises the account's seen mark; it never goes down. */
export function markMentionsSeen(account, seq) {
  const marks = readMarks();
  const was = Number(marks[account]);
  if (Number.isFinite(was) && seq <= was) return;
  marks[account] = seq;
  try {
    localStorage.setItem(SEEN_KEY, JSON.stringify(marks));
  } catch { /* the mark stays in memory's reach only */ }
}

/**
 * The lobby messages that mention the viewer above the seen mark, by seq; null without a
 * segment. An account without a mark counts everything of its first segment as seen.
 */
export function unseenMentions(s, viewer = ownAccount(s)) {
  const segment = s && s.events && s.events.lobby_chat && s.events.lobby_chat.messages;
  if (!viewer || !Array.isArray(segment)) return null;
  const blocked = Array.isArray(s.blocked) ? s.blocked : [];
  let mark = Number(readMarks()[viewer]);
  if (!Number.isFinite(mark)) {
    mark = segment.reduce((top, m) => (typeof m.seq === 'number' && m.seq > top ? m.seq : top), 0);
    markMentionsSeen(viewer, mark);
  }
  return segment.filter((m) => typeof m.seq === 'number' && m.seq > mark && !blocked.includes(m.account_id) && mentionsViewer(m, viewer))
    .sort((a, b) => a.seq - b.seq);
}

/** One check; answers whether the chime was asked for. */
export function checkChime(s = pageState.state, bridge = engineBridge) {
  try {
    const owner = ownAccount(s);
    if (owner !== chimeState.owner) Object.assign(chimeState, { owner, mentionSeq: null, dmUnread: null });
    if (!owner) return false;
    let ring = false;
    const mentions = unseenMentions(s, owner);
    if (mentions) {
      const t = mentions.length ? mentions[mentions.length - 1].seq : 0;
      const was = chimeState.mentionSeq;
      if (was !== null && t > was) ring = true;
      chimeState.mentionSeq = Math.max(was === null ? t : was, t);
    }
    const list = s.events && s.events.conversations && s.events.conversations.conversations;
    if (Array.isArray(list)) {
      const blocked = Array.isArray(s.blocked) ? s.blocked : [];
      const was = chimeState.dmUnread;
      const now = new Map();
      for (const c of list) {
        if (!c || !c.peer || !c.peer.account_id || blocked.includes(c.peer.account_id)) continue;
        const unread = Number(c.unread) || 0;
        now.set(c.id, unread);
        if (was && unread > (was.get(c.id) || 0) && !chimeHost.windowOpen(c.id)) ring = true;
      }
      chimeState.dmUnread = now;
    }
    if (ring && bridge.native) bridge.command('chime', {}).catch(() => {});
    return ring;
  } catch (error) {
    bridge.logError('提示音', error);
    return false;
  }
}
