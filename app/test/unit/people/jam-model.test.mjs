// The people lists' pure rules: status texts, looks from items, row order, freshening from the
// online list, the stale key, the panel's geometry and the card's jam line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  statusText, sortOnline, sortFollows, refreshRecord, staleKey, isNewFollower, panelGeometry, jamText, isShown, isMutual,
} from '../../../src/people/jam-model.js';
import { lookFromName, accountLook, lookItems } from '../../../src/avatar/look-code.js';

const local = (...parts) => new Date(...parts).getTime();
const iso = (t) => new Date(t).toISOString();

test('status texts: offline by minutes, hours, yesterday and days by the local calendar; online in the lobby or a room', () => {
  const cases = [
    [{}, local(2026, 0, 11, 12, 0), '離線'],
    [{ last_seen_at: 'not a date' }, local(2026, 0, 11, 12, 0), '離線'],
    [{ last_seen_at: iso(local(2026, 0, 11, 11, 1)) }, local(2026, 0, 11, 12, 0), '59 分鐘前在線上'],
    [{ last_seen_at: iso(local(2026, 0, 11, 10, 59)) }, local(2026, 0, 11, 12, 0), '1 小時前在線上'],
    [{ last_seen_at: iso(local(2026, 0, 11, 12, 5)) }, local(2026, 0, 11, 12, 0), '0 分鐘前在線上'],
    [{ last_seen_at: iso(local(2026, 0, 10, 22, 0)) }, local(2026, 0, 11, 0, 10), '昨天'],
    [{ last_seen_at: iso(local(2026, 0, 8, 23, 0)) }, local(2026, 0, 11, 0, 10), '3 天前'],
    [{ online: true }, 0, '大廳'],
    [{ online: true, room: { id: 'r', name: '週五爵士', owner_name: '阿明', hosting: true } }, 0, '開房中 · 週五爵士'],
    [{ online: true, room: { id: 'r', name: null, owner_name: '阿明', hosting: false } }, 0, '在 阿明的空間'],
  ];
  for (const [record, now, text] of cases) assert.equal(statusText(record, now), text, JSON.stringify(record));
});

test('an account look: the name look with the items it names; only accepted values; the character item', () => {
  const base = lookFromName('小美');
  assert.deepEqual(accountLook({ display_name: '小美' }), base);
  const look = accountLook({ display_name: '小美', skin: ['hair.pixie', 'top.not-a-colour', 'nonsense', 'instrument.guitar'], character: 'character.shadow' });
  assert.equal(look.hair, 'pixie');
  assert.equal(look.top, base.top, 'an unknown value leaves the field as the name made it');
  assert.equal(look.character, 'shadow');
  assert.equal(accountLook({ display_name: 'x', character: 'character.../etc' }).character, undefined);
  assert.deepEqual(lookItems('h=pixie,hc=red,c=shadow,zz=1'), { skin: ['hair.pixie', 'hairColor.red'], character: 'character.shadow' });
  assert.deepEqual(accountLook({ display_name: 'y', ...lookItems('h=pixie,c=shadow') }).hair, 'pixie');
});

test('row order: mutual, followed, the rest, online first, then name and id; follow tabs by last seen', () => {
  const list = [
    { account_id: 'd', display_name: 'b', online: true },
    { account_id: 'c', display_name: 'b', online: true },
    { account_id: 'x', display_name: 'z', online: false, following: true },
    { account_id: 'm', display_name: 'y', online: true, following: true, followed_by: true },
    { account_id: 'f', display_name: 'a', online: true, following: true },
  ];
  assert.deepEqual(sortOnline(list, new Map()).map((r) => r.account_id), ['m', 'f', 'x', 'c', 'd']);
  assert.deepEqual(sortOnline(list, new Map([['m', false]])).map((r) => r.account_id), ['f', 'x', 'c', 'd', 'm'], 'the player\'s own change counts');
  assert.equal(isMutual(list[3], new Map([['m', false]])), false);
  const follows = [
    { account_id: 'o1', display_name: 'q', online: false },
    { account_id: 'o2', display_name: 'p', online: false, last_seen_at: '2026-01-01T00:00:00Z' },
    { account_id: 'o3', display_name: 'r', online: false, last_seen_at: '2026-01-02T00:00:00Z' },
    { account_id: 'on', display_name: 'zz', online: true },
  ];
  assert.deepEqual(sortFollows(follows).map((r) => r.account_id), ['on', 'o3', 'o2', 'o1']);
});

test('freshening from the online list, the stale key, new followers, who is shown', () => {
  const online = { users: [{ account_id: 'a', display_name: 'A', online: true, room: null }], truncated: false };
  assert.deepEqual(refreshRecord({ account_id: 'a', online: false, followed_at: 't' }, online), { account_id: 'a', display_name: 'A', online: true, room: null, followed_at: 't' });
  assert.deepEqual(refreshRecord({ account_id: 'b', online: true, room: { id: 1 } }, online), { account_id: 'b', online: false, room: null });
  const cut = { ...online, truncated: true };
  assert.deepEqual(refreshRecord({ account_id: 'b', online: true, room: { id: 1 } }, cut), { account_id: 'b', online: true, room: { id: 1 } });
  const list = [{ account_id: 'z', online: true }, { account_id: 'a', online: true }, { account_id: 'b', online: true }, { account_id: 'c', online: false }];
  assert.equal(staleKey(list, online), 'b,z');
  assert.equal(staleKey(list, cut), '', 'a cut list proves nothing');
  const now = Date.parse('2026-01-02T00:00:00Z');
  assert.equal(isNewFollower({ followed_at: '2026-01-01T00:00:01Z' }, now), true);
  assert.equal(isNewFollower({ followed_at: '2025-12-31T23:59:59Z' }, now), false);
  assert.equal(isShown({ account_id: 'me' }, 'me', []), false);
  assert.equal(isShown({ account_id: 'b' }, 'me', ['b']), false);
  assert.equal(isShown({ account_id: 'c' }, 'me', ['b']), true);
});

test('panel geometry by the area width, expanded, dragged and clamped; jam time lines', () => {
  assert.deepEqual(panelGeometry({ width: 1600, height: 1000 }, false, null), { left: 1162, top: 240, width: 420, height: 540, large: true });
  assert.deepEqual(panelGeometry({ width: 1280, height: 800 }, false, null), { left: 902, top: 240, width: 360, height: 460, large: false });
  assert.deepEqual(panelGeometry({ width: 1100, height: 820 }, true, null), { left: 702, top: 240, width: 380, height: 530, large: true });
  assert.deepEqual(panelGeometry({ width: 1100, height: 500 }, false, { left: -50, top: 900 }), { left: 12, top: 72, width: 320, height: 390, large: false });
  assert.deepEqual(panelGeometry({ width: 300, height: 300 }, false, null), { left: 12, top: 18, width: 276, height: 244, large: false });
  for (const [s, text] of [[3599, '累積 Jam 59 分'], [3600, '累積 Jam 1 小時'], [0, '累積 Jam 0 分'], [-1, ''], [NaN, ''], [null, '']]) assert.equal(jamText(s), text, String(s));
});
