// The people lists' rules without the document: where an account is, the order of the rows,
// and freshening records from the online list.

export const SEARCH_DELAY_MS = 300;
export const FOLLOW_RELOAD_MS = 30000;
export const NEW_FOLLOWER_MS = 86400000;
export const LOCAL_INVITE_MS = 5000;
/** How often a shown status ("… minutes ago") is brought up to date: within a second of its change. */
export const STATUS_FRAME_MS = 1000;

const lastSeen = (record) => {
  const t = record && typeof record.last_seen_at === 'string' ? Date.parse(record.last_seen_at) : NaN;
  return Number.isFinite(t) ? t : null;
};

// A local calendar date as a day count.
const localDay = (t) => {
  const d = new Date(t);
  return Math.floor(Date.UTC(d.getFullYear(), d.getMonth(), d.getDate()) / 86400000);
};

/** Where an account is, as its row and the card say it. */
export function statusText(record, now) {
  if (!record || record.online !== true) {
    const seen = lastSeen(record);
    if (seen === null) return '離線';
    const minutes = Math.max(0, Math.floor((now - seen) / 60000));
    if (minutes < 60) return minutes + ' 分鐘前在線上';
    const days = localDay(now) - localDay(seen);
    if (days <= 0) return Math.floor(minutes / 60) + ' 小時前在線上';
    if (days === 1) return '昨天';
    return days + ' 天前';
  }
  const room = record.room;
  if (!room || typeof room !== 'object') return '大廳';
  const name = room.name ? String(room.name) : String(room.owner_name || '') + '的空間';
  return room.hosting === true ? '開房中 · ' + name : '在 ' + name;
}

/** Whether the player follows the account: the player's own change while the server catches up, else the record. */
export const isFollowing = (record, overrides) => {
  const id = record && record.account_id;
  if (overrides && overrides.has(id)) return overrides.get(id);
  return !!(record && record.following === true);
};
export const isMutual = (record, overrides) => isFollowing(record, overrides) && !!(record && record.followed_by === true);

/** Whether an account is shown at all: never the player, never a blocked account. */
export const isShown = (record, me, blocked) => !!record && typeof record.account_id === 'string'
  && record.account_id !== me && !(Array.isArray(blocked) && blocked.includes(record.account_id));

const byCodeUnits = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
const tieBreak = (a, b) => byCodeUnits(String(a.display_name || ''), String(b.display_name || '')) || byCodeUnits(String(a.account_id), String(b.account_id));

/** The order of the online list and the search results. */
export function sortOnline(list, overrides) {
  const rank = (r) => (isMutual(r, overrides) ? 0 : isFollowing(r, overrides) ? 1 : 2);
  return list.slice().sort((a, b) => rank(a) - rank(b) || (b.online === true) - (a.online === true) || tieBreak(a, b));
}

/** The order of the two follow tabs: online first, then the most recently seen. */
export function sortFollows(list) {
  return list.slice().sort((a, b) => {
    const on = (b.online === true) - (a.online === true);
    if (on) return on;
    if (a.online !== true) {
      const ta = lastSeen(a) ?? -Infinity;
      const tb = lastSeen(b) ?? -Infinity;
      if (ta !== tb) return tb > ta ? 1 : -1;
    }
    return tieBreak(a, b);
  });
}

/** A record brought up to date by the online list ({users, truncated} or null). */
export function refreshRecord(record, online) {
  if (!record || !online || !Array.isArray(online.users)) return record;
  const there = online.users.find((u) => u && u.account_id === record.account_id);
  if (there) return record.followed_at !== undefined ? { ...there, followed_at: record.followed_at } : there;
  if (record.online === true && online.truncated !== true) return { ...record, online: false, room: null };
  return record;
}

/** The ids a follow list claims online that a complete online list lacks, as one key ('' for none). */
export function staleKey(list, online) {
  if (!Array.isArray(list) || !online || !Array.isArray(online.users) || online.truncated === true) return '';
  const ids = new Set(online.users.map((u) => u && u.account_id));
  return list.filter((r) => r && r.online === true && !ids.has(r.account_id)).map((r) => String(r.account_id)).sort().join(',');
}

/** Whether a follower followed within the last day. */
export function isNewFollower(record, now) {
  const t = record && typeof record.followed_at === 'string' ? Date.parse(record.followed_at) : NaN;
  return Number.isFinite(t) && now - t <= NEW_FOLLOWER_MS && now - t >= 0;
}

/** The panel's size and place in an area {width, height}. */
export function panelGeometry(area, expanded, dragged) {
  let w = area.width >= 1600 ? 420 : area.width >= 1280 ? 360 : 320;
  let h = area.width >= 1600 ? 540 : area.width >= 1280 ? 460 : 390;
  if (expanded) {
    w += 60;
    h += 140;
  }
  w = Math.min(w, area.width - 24);
  h = Math.min(h, area.height - 56);
  const left = Math.max(12, Math.min(dragged ? dragged.left : area.width - w - 18, area.width - w - 12));
  const top = Math.max(12, Math.min(dragged ? dragged.top : 240, area.height - h - 38));
  return { left, top, width: w, height: h, large: area.width >= 1600 || !!expanded };
}

/** The card's jam line: hours from an hour on, else minutes; '' when unknown. */
export function jamText(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return '';
  const minutes = Math.floor(seconds / 60);
  return minutes >= 60 ? '累積 Jam ' + Math.floor(minutes / 60) + ' 小時' : '累積 Jam ' + minutes + ' 分';
}
