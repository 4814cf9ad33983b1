// When the engine plays its notification chime: a new lobby message that mentions or answers
// the player, or a new direct message in a conversation whose window is not open. The
// baselines start at the first check of each account, so nothing old ever chimes; blocked
// authors never count.
import { engineBridge } from '../engine/engine-bridge.js';
import { snapshot } from '../engine/page-state.js';
import { accountId, blockedAccounts } from '../engine/selectors.js';
import { unseenMentions } from './lobby-chat.js';
import { listedConversations } from './direct-messages.js';
import { isOpen } from './window-stack.js';

export const chimeState = { owner: null, mentionSeq: null, dmUnread: null };

// What the chime reads besides the snapshot: the lobby's unseen mentions and the open windows.
export const chimeHost = { unseenMentions: (s) => unseenMentions(s), windowOpen: (id) => isOpen(id) };

/** One check; answers whether the chime was asked for. */
export function checkChime(s = snapshot(), bridge = engineBridge) {
  try {
    const owner = accountId(s);
    if (owner !== chimeState.owner) Object.assign(chimeState, { owner, mentionSeq: null, dmUnread: null });
    if (!owner) return false;
    let ring = false;
    const mentions = chimeHost.unseenMentions(s);
    if (mentions) {
      const t = mentions.length ? mentions[mentions.length - 1].seq : 0;
      const was = chimeState.mentionSeq;
      if (was !== null && t > was) ring = true;
      chimeState.mentionSeq = Math.max(was === null ? t : was, t);
    }
    const list = listedConversations(s);
    if (list) {
      const blocked = blockedAccounts(s);
      const was = chimeState.dmUnread;
      const now = new Map();
      for (const c of list) {
        if (!c.peer || !c.peer.account_id || blocked.includes(c.peer.account_id)) continue;
        const unread = Number(c.unread) || 0;
        now.set(String(c.id), unread);
        if (was && unread > (was.get(String(c.id)) || 0) && !chimeHost.windowOpen(c.id)) ring = true;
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
