// Account flags, weekly jam time and the badge cache, against a scripted pass-through.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { pageState } from '../../../src/engine/page-state.js';
import { engineBridge } from '../../../src/engine/engine-bridge.js';
import { accountFlags, jamTime, tickAccountFlags, tickJamTime, refreshAccount, jamTimeText, audienceModeFlag } from '../../../src/engine/account-flags.js';
import { badgeCache, badgeOf, pumpBadges, noteBadges, badgeKindOf, litBadgeKind, avatarBadgeClass, avatarFrameMarkup, loadOwnedItems, ownedItems, switchBadge, BADGE_KINDS } from '../../../src/engine/badges.js';

const ME = '0f3c2a1e-5b7d-4c9a-8e21-6a4b3c2d1e0f';
const uuid = (n) => n.toString(16).padStart(8, '0') + '-0000-4000-8000-000000000000';
const flush = () => new Promise((r) => setTimeout(r, 0));

// The pass-through: every call is recorded; replies come from `answers` or are held.
let calls;
let answers;
function apiCall(method, path, options = {}) {
  return new Promise((ok, fail) => {
    const call = { method, path, body: options.body, ok, fail };
    calls.push(call);
    const a = answers[method + ' ' + path.split('?')[0]];
    if (a === 'hold') return;
    if (a instanceof Error) fail(a);
    else ok(typeof a === 'function' ? a(path) : a);
  });
}
beforeEach(() => {
  calls = [];
  answers = {};
  engineBridge.native = true;
  engineBridge.apiCall = apiCall;
  pageState.state = { signed_in: true, account: { account_id: ME }, room_state: null };
  tickAccountFlags();
  pageState.state = null;
  tickAccountFlags();
  pumpBadges();
  pageState.state = { signed_in: true, account: { account_id: ME }, room_state: null };
  calls = [];
});

test('flags are read once per sign-in; refreshAccount refreshes only the badge', async () => {
  answers['GET /v1/me'] = { flags: ['audience-mode', 7, 'x'], badge: { item: 'badge.founder-blue', number: 3, lit: true } };
  tickAccountFlags();
  await flush();
  tickAccountFlags();
  await flush();
  assert.equal(calls.length, 1);
  assert.deepEqual(accountFlags.list, ['audience-mode', 'x'], 'non-text flags are dropped');
  assert.equal(audienceModeFlag(), true);
  answers['GET /v1/me'] = { flags: [], badge: 'none' };
  refreshAccount();
  await flush();
  assert.deepEqual([calls.length, accountFlags.list, accountFlags.badge], [2, ['audience-mode', 'x'], null]);
});

test('a reply whose flags are not a list gives none; a late answer after sign-out is dropped', async () => {
  answers['GET /v1/me'] = { flags: 'audience-mode' };
  tickAccountFlags();
  await flush();
  assert.deepEqual(accountFlags.list, []);
  pageState.state = null;
  tickAccountFlags();
  pageState.state = { signed_in: true, account: { account_id: ME } };
  answers['GET /v1/me'] = 'hold';
  tickAccountFlags();
  pageState.state = { signed_in: false };
  tickAccountFlags();
  calls[calls.length - 1].ok({ flags: ['audience-mode'], badge: { item: 'b' } });
  await flush();
  assert.deepEqual([accountFlags.list, accountFlags.badge, accountFlags.loaded], [[], null, false]);
});

test('refreshAccount during a fetch runs one more right after it', async () => {
  answers['GET /v1/me'] = 'hold';
  tickAccountFlags();
  refreshAccount();
  assert.equal(calls.length, 1);
  calls[0].ok({ flags: ['a'], badge: { item: 'one' } });
  await flush();
  assert.equal(calls.length, 2);
  calls[1].ok({ flags: ['b'], badge: { item: 'two' } });
  await flush();
  assert.deepEqual([accountFlags.list, accountFlags.badge], [['a'], { item: 'two' }]);
});

test('jam time: fetched at once in a room, again after 60 s, reset on leaving', async () => {
  answers['GET /v1/me/jam-time'] = { jam_seconds: 3725 };
  tickJamTime(1000);
  assert.equal(calls.length, 0, 'not in a room');
  pageState.state.room_state = { you: 1 };
  tickJamTime(1000);
  await flush();
  assert.equal(jamTimeText(), '本週 Jam 1 小時 2 分');
  tickJamTime(60999);
  assert.equal(calls.length, 1);
  tickJamTime(61000);
  assert.equal(calls.length, 2);
  await flush();
  pageState.state.room_state = null;
  tickJamTime(61001);
  assert.deepEqual([jamTime.seconds, jamTime.at], [null, -Infinity]);
  pageState.state.room_state = { you: 1 };
  tickJamTime(61002);
  assert.equal(calls.length, 3, 'entering again fetches at once');
});

test('jam-time texts', () => {
  for (const [s, want] of [[3725, '本週 Jam 1 小時 2 分'], [59, '本週 Jam 0 分'], [-1, null], [null, null], ['60', null], [NaN, null]]) {
    assert.equal(jamTimeText(s), want, String(s));
  }
});

test('120 ids are fetched in batches of 50, 50 and 20; a cache hit within 300 s asks nothing', async () => {
  answers['GET /v1/accounts'] = (path) => ({ users: path.split('=')[1].split(',').map((id) => ({ account_id: id, badge: { item: 'badge.founder-amber', lit: true } })) });
  const ids = Array.from({ length: 120 }, (_, i) => uuid(i + 1));
  for (const id of ids) badgeOf(id, 0);
  badgeOf('not-a-uuid', 0);
  for (let i = 0; i < 4; i++) {
    pumpBadges(0);
    await flush();
  }
  assert.deepEqual(calls.map((c) => c.path.split('=')[1].split(',').length), [50, 50, 20]);
  assert.equal(calls[0].path, '/v1/accounts?ids=' + ids.slice(0, 50).join(','));
  const at = badgeCache.known.get(ids[0]).at;
  assert.deepEqual(badgeOf(ids[0], at + 299999), { item: 'badge.founder-amber', lit: true });
  pumpBadges(at + 299999);
  assert.equal(calls.length, 3, 'fresh: no request');
  badgeOf(ids[0], at + 300000);
  pumpBadges(at + 300000);
  assert.equal(calls.length, 4, 'stale after 300 s');
  assert.equal(badgeOf('not-a-uuid', 0), undefined);
  assert.ok(!calls.some((c) => c.path.includes('not-a-uuid')));
});

test('a failed batch is asked again 30 s later; the own badge comes from /v1/me', async () => {
  answers['GET /v1/accounts'] = new Error('down');
  badgeOf(uuid(5), 0);
  pumpBadges(0);
  await flush();
  const at = badgeCache.known.get(uuid(5)).at;
  const now = Date.now();
  assert.ok(Math.abs(at - (now - 300000 + 30000)) < 1000);
  accountFlags.badge = { item: 'badge.founder-blue', lit: true };
  noteBadges([{ account_id: ME, badge: { item: 'other' } }], 0);
  assert.deepEqual(badgeOf(ME, 0), { item: 'badge.founder-blue', lit: true });
});

test('a kind outside the catalogue gets no class; unlit badges show nothing', () => {
  assert.deepEqual(BADGE_KINDS, ['blue', 'amber']);
  assert.equal(badgeKindOf({ item: 'badge.founder-blue', lit: true }), 'blue');
  assert.equal(badgeKindOf({ item: '" onload="x', kind: 'amber', lit: true }), undefined);
  assert.equal(avatarBadgeClass({ item: 'badge.evil', kind: 'red x', lit: true }), ' vt-av');
  assert.equal(avatarBadgeClass({ item: 'badge.founder-amber', lit: true }), ' vt-av amber lit');
  assert.equal(litBadgeKind({ item: 'badge.founder-amber', lit: false }), undefined);
  assert.equal(avatarFrameMarkup({ item: 'badge.founder-amber', lit: false }), '');
});

test('owned items load once; switching to the current badge sends nothing', async () => {
  answers['GET /v1/me/items'] = { items: ['badge.founder-blue', 3, 'furniture.fireplace'] };
  loadOwnedItems();
  await flush();
  assert.deepEqual(ownedItems(), ['badge.founder-blue', 'furniture.fireplace']);
  accountFlags.badge = { item: 'badge.founder-blue', number: 9, lit: true };
  const before = calls.length;
  assert.equal(switchBadge('badge.founder-blue'), false);
  assert.equal(switchBadge('badge.founder-amber'), false, 'not owned');
  assert.equal(calls.length, before);
});
