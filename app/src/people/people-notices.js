// The people's notices: followed players who came online, and new followers. Each kind is one
// notice for everyone it names; a press opens the user card (one account) or the Jam panel.
import { snap } from '../engine/page-state.js';
import { engineBridge } from '../engine/engine-bridge.js';
import { accountId, blockedAccounts } from '../engine/selectors.js';
import { showNotice, groupName } from '../stage/notices.js';
import { isShown, isFollowing } from './jam-model.js';
import { jamPanel, findAccount, openJamPanel } from './jam-panel.js';
import { openUserCard } from './user-card.js';

export const ONLINE_GAP_MS = 600000;

export const peopleNotices = { owner: undefined, prev: null, seen: new Map(), notified: new Set() };

const shown = (u) => isShown(u, accountId(), blockedAccounts());
const following = (u) => isFollowing(findAccount(u.account_id) || u, jamPanel.overrides);
const followersSeen = () => { if (engineBridge.native) engineBridge.apiCall('PUT', '/v1/me/followers/seen').catch(() => {}); };

/** One frame: a new account forgets what was announced, then both kinds of notice. */
export function peopleNoticeFrame(now) {
  const s = snap();
  const owner = accountId(s);
  if (owner !== peopleNotices.owner) {
    peopleNotices.owner = owner;
    peopleNotices.prev = null;
    peopleNotices.seen.clear();
    peopleNotices.notified.clear();
  }
  onlineNotices(s, now);
  followerNotices(s, owner);
}

/** Followed players who came online since the last list: one notice for all of them. */
export function onlineNotices(s, now) {
  const online = s.events && s.events.online;
  if (!online || !Array.isArray(online.users) || online === (peopleNotices.prev && peopleNotices.prev.list)) return;
  const prev = peopleNotices.prev;
  const truncated = online.truncated === true;
  let fresh = [];
  if (prev && !(prev.truncated && truncated)) {
    fresh = online.users.filter((u) => u && u.online !== false && !prev.ids.has(u.account_id) && shown(u)
      && following(u) && !(peopleNotices.seen.has(u.account_id) && now - peopleNotices.seen.get(u.account_id) < ONLINE_GAP_MS));
  }
  peopleNotices.prev = { list: online, ids: new Set(online.users.map((u) => u && u.account_id)), truncated };
  for (const u of fresh) peopleNotices.seen.set(u.account_id, now);
  if (!fresh.length) return;
  const one = fresh.length === 1;
  showNotice({
    users: fresh, title: groupName(fresh), sub: one ? '上線了 · 點我看看' : '上線了 · 點我看是誰', dot: true,
    click: () => (one ? openUserCard(fresh[0].account_id, fresh[0], 'toast') : openJamPanel('follows')),
  });
}

/** Accounts that followed the player and were not announced in this sign-in: one notice. */
export function followerNotices(s, owner) {
  const seg = s.events && s.events.followers;
  if (!owner || !seg || !Array.isArray(seg.users)) return;
  const fresh = seg.users.filter((u) => u && u.account_id && !peopleNotices.notified.has(u.account_id) && shown(u));
  for (const u of seg.users) if (u && u.account_id) peopleNotices.notified.add(u.account_id);
  if (!fresh.length) return;
  const one = fresh.length === 1;
  showNotice({
    users: fresh, title: groupName(fresh),
    sub: one ? (following(fresh[0]) ? '也追蹤你了 · 你們互追了' : '追蹤了你 · 點我看看') : '追蹤了你 · 點我看是誰',
    click: () => (one ? openUserCard(fresh[0].account_id, fresh[0], 'follow_toast') : openJamPanel('followers')),
  });
  followersSeen();
}
