// Two small caches of the signed-in account, polled once a second: its feature flags and
// badge (`GET /v1/me`, the flags read once per sign-in) and the time it jammed this week
// (`GET /v1/me/jam-time`, while in a room, at most once a minute). Generations drop the
// answers that come back after a sign-out or after leaving the room.
import { pageState } from './page-state.js';
import { engineBridge } from './engine-bridge.js';
import { signedIn } from './selectors.js';
import { frame } from '../base/frame.js';

export const accountFlags = { list: [], badge: null, loaded: false, loading: false, failed: false, again: false, gen: 0 };
export const jamTime = { seconds: null, at: -Infinity, loading: false, gen: 0 };
export const JAM_TIME_EVERY_MS = 60000;

const wallNow = () => Date.now();

/** True when the account's flags contain "audience-mode". */
export const audienceModeFlag = () => accountFlags.list.includes('audience-mode');

async function fetchAccount() {
  const first = !accountFlags.loaded && !accountFlags.failed;
  accountFlags.loading = true;
  accountFlags.again = false;
  const gen = accountFlags.gen;
  try {
    const me = await engineBridge.apiCall('GET', '/v1/me');
    if (gen !== accountFlags.gen) return;
    accountFlags.badge = me && typeof me.badge === 'object' && me.badge !== null && !Array.isArray(me.badge) ? me.badge : null;
    if (first) {
      accountFlags.list = me && Array.isArray(me.flags) ? me.flags.filter((f) => typeof f === 'string') : [];
      accountFlags.loaded = true;
    }
  } catch {
    if (gen === accountFlags.gen && first) accountFlags.failed = true;
  } finally {
    if (gen === accountFlags.gen) {
      accountFlags.loading = false;
      if (accountFlags.again) fetchAccount();
    }
  }
}

/** One turn of the flags timer. */
export function tickAccountFlags() {
  if (!signedIn()) {
    if (accountFlags.loaded || accountFlags.loading) accountFlags.gen += 1;
    // what showed the flags or the badge shows them gone
    if (accountFlags.loaded || accountFlags.loading || accountFlags.failed) frame.request();
    Object.assign(accountFlags, { loaded: false, loading: false, failed: false, again: false, list: [], badge: null });
    return;
  }
  if (accountFlags.loading || ((accountFlags.loaded || accountFlags.failed) && !accountFlags.again) || !engineBridge.native) return;
  fetchAccount();
}

/** Asks `/v1/me` again at once (after the badge or the items changed); refreshes the badge only. */
export function refreshAccount() {
  accountFlags.again = true;
  if (!accountFlags.loading && signedIn() && engineBridge.native) fetchAccount();
}

/** One turn of the jam-time timer. */
export function tickJamTime(now = wallNow()) {
  if (!signedIn() || !(pageState.state && pageState.state.room_state)) {
    if (jamTime.at !== -Infinity || jamTime.loading) {
      jamTime.gen += 1;
      frame.request();
    }
    Object.assign(jamTime, { seconds: null, at: -Infinity, loading: false });
    return;
  }
  if (jamTime.loading || now - jamTime.at < JAM_TIME_EVERY_MS || !engineBridge.native) return;
  jamTime.loading = true;
  const gen = jamTime.gen;
  const started = now;
  engineBridge.apiCall('GET', '/v1/me/jam-time').then((reply) => {
    if (gen !== jamTime.gen) return;
    const s = reply && reply.jam_seconds;
    jamTime.seconds = typeof s === 'number' && Number.isFinite(s) && s >= 0 ? s : null;
  }, () => {
    if (gen === jamTime.gen) jamTime.seconds = null;
  }).finally(() => {
    if (gen !== jamTime.gen) return;
    jamTime.loading = false;
    jamTime.at = started;
  });
}

/** "本週 Jam …" for the player's network tooltip, or null. */
export function jamTimeText(seconds = jamTime.seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return null;
  const m = Math.floor(seconds / 60);
  const h = Math.floor(m / 60);
  const r = m % 60;
  return h > 0 ? '本週 Jam ' + h + ' 小時 ' + r + ' 分' : '本週 Jam ' + r + ' 分';
}

/** Starts both timers for the life of the page. */
export function startAccountTimers() {
  setInterval(() => {
    tickAccountFlags();
    tickJamTime();
  }, 1000);
}
