// The hall's pure parts: invite codes, the room street's pages and cards, and the seat defaults.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { extractCode, typeCode, orderRooms, pageCount, clampPage, cardModel, timeLeftText, timeLeftChangesIn, seatChoice, joinArgs, streetAfter, meterCells, hallWantsCapture } from '../../../src/hall/hall-model.js';

test('invite codes from pasted text and typed keys', () => {
  for (const [text, code] of [['邀請碼 k7rm3q,快來', 'K7RM3Q'], ['AB CD2345', 'CD2345'], ['ab', 'AB'], ['0O1I', ''], ['XYZ23456789', 'XYZ234'], [null, '']]) {
    assert.equal(extractCode(text), code, String(text));
  }
  assert.equal(typeCode('K7RM3Q', 'Z'), 'K7RM3Q');
  assert.equal(typeCode('K7', 'r'), 'K7R');
  for (const key of ['0', 'O', '1', 'I', 'Enter', ' ']) assert.equal(typeCode('K7', key), null, key);
  assert.equal(typeCode('K7', 'Backspace'), 'K');
});

test('the room street: own rooms first, pages of 12 clamped, closed rooms kept out until dropped', () => {
  const list = [{ id: 'a' }, { id: 'b', mine: true }, { id: 'c' }];
  assert.deepEqual(orderRooms(list).map((r) => r.id), ['b', 'a', 'c']);
  assert.deepEqual([0, 12, 13, 24, 25].map(pageCount), [1, 1, 2, 2, 3]);
  assert.equal(clampPage(2, 12), 0);
  assert.equal(clampPage(2, 25), 2);
  assert.deepEqual(streetAfter(list, ['c', 'z']), { list: [{ id: 'a' }, { id: 'b', mine: true }], closed: ['c'] });
  assert.deepEqual([-60, -30, 0, 6, null, NaN].map(meterCells), [0, 12, 24, 24, 0, 0]);
});

test('card texts: times left, own rooms, GM and private rooms', () => {
  const now = Date.parse('2026-01-01T00:00:00Z');
  const at = (min) => new Date(now + min * 60000).toISOString();
  const card = (room, gm = false) => cardModel({ capacity: 5, region: 'tokyo', ...room }, now, gm);
  assert.equal(card({ closes_at: at(61) }).time, '距離結束 1 小時 1 分');
  assert.equal(card({ closes_at: at(60) }).time, '距離結束 1 小時');
  assert.equal(card({ closes_at: at(5.5) }).time, '距離結束 5 分');
  assert.equal(card({ closes_at: at(-3) }).time, '距離結束 0 分');
  assert.equal(card({ closes_at: at(90), state: 'starting' }).time, '準備中');
  const own = card({ mine: true, public: true, code: 'K7RM3Q', people: 2 });
  assert.deepEqual([own.title, own.owner, own.size, own.action, own.badge, own.closable, own.region], ['我的空間', '我開的 · 公開', '2/5', '回到房間', '我的房間', true, '東京']);
  const other = card({ owner_name: '阿明' });
  assert.deepEqual([other.title, other.owner, other.size, other.action, other.lock], ['阿明的空間', '房主 阿明', '5 人房', '需要邀請碼', false]);
  const asGm = card({ owner_name: '阿明', code: 'K7RM3Q', live: true }, true);
  assert.deepEqual([asGm.action, asGm.lock, asGm.audience, asGm.closable], ['GM 進房', true, '觀眾 0', true]);
  assert.equal(card({ foh_for_me: true }).badge, '房主請你當音控');
});

test('the seat default on joining', () => {
  const full = { id: 'r', people: 5, capacity: 5 };
  const cases = [
    // [what, options, seat]
    ['not live, from the list', { card: { id: 'r' } }, 'player'],
    ['live, from the list', { card: { id: 'r', live: true } }, 'audience'],
    ['live with the engineer seat offered', { card: { id: 'r', live: true, foh_for_me: true } }, 'foh'],
    ['full, came with a code, engineer offered', { card: { ...full, foh_for_me: true, live: true }, invited: true }, 'foh'],
    ['full, came with a code, live', { card: { ...full, live: true }, invited: true }, 'audience'],
    ['full, came with a code, neither', { card: full, invited: true }, 'player'],
    ['not full, came with a code, live', { card: { id: 'r', live: true, people: 2, capacity: 5 }, invited: true }, 'player'],
    ['GM, the card has a code', { card: { id: 'r', code: 'K7RM3Q', live: true }, gm: true }, 'gm'],
    ['GM, no code', { card: { id: 'r' }, gm: true }, 'player'],
    ['the pick wins when offered', { card: { id: 'r', live: true }, picked: 'player' }, 'player'],
    ['a pick not offered is ignored', { card: { id: 'r' }, picked: 'audience' }, 'player'],
    ['an invitation offers only the player seat', { card: { id: 'r', live: true, foh_for_me: true }, invite: true }, 'player'],
  ];
  for (const [what, options, seat] of cases) assert.equal(seatChoice(options).seat, seat, what);
  const c = seatChoice({ card: full, invited: true });
  assert.deepEqual([c.full, c.needCode, c.canGo], [true, true, false]);
  assert.equal(seatChoice({ card: full, code: 'K7RM3Q' }).canGo, true);
  assert.equal(seatChoice({ card: { id: 'r', code: 'K7RM3Q' }, entryPending: true }).canGo, false);
});

test('room.join arguments per seat', () => {
  const card = { id: 'r', code: 'K7RM3Q', live: true, foh_for_me: true };
  const at = (o, extra) => joinArgs(seatChoice({ card, ...o }), extra);
  assert.deepEqual(at({ gm: true }), { code: 'K7RM3Q', gm: true });
  assert.deepEqual(at({ picked: 'player' }, { muted: true }), { code: 'K7RM3Q', muted: true });
  assert.deepEqual(at({ picked: 'player' }, { muted: false }), { code: 'K7RM3Q' });
  assert.deepEqual(at({ picked: 'audience' }, { muted: true }), { id: 'r', seat: 'audience' });
  assert.deepEqual(at({ picked: 'foh' }), { id: 'r', seat: 'foh' });
  assert.deepEqual(joinArgs(seatChoice({ card: { id: 'r' } }), { code: 'ABCDEF' }), { code: 'ABCDEF' });
  assert.deepEqual(joinArgs(seatChoice({ card, invite: true }), { invite: true, muted: true }), { id: 'r', seat: 'player', muted: true });
});

test('a card asks for its next frame when its time left shows another minute, and not before', () => {
  const now = Date.parse('2025-03-01T12:00:00Z');
  const closing = (minutes) => ({ closes_at: new Date(now + minutes * 60000).toISOString() });
  for (const minutes of [61, 60, 5.5, 59.999, 1, 1.001]) {
    const room = closing(minutes);
    const wait = timeLeftChangesIn(room, now);
    assert.ok(wait > 0 && wait <= 60000, minutes + ': ' + wait);
    assert.equal(timeLeftText(room, now + wait - 1), timeLeftText(room, now), minutes + ': the same text until then');
    assert.notEqual(timeLeftText(room, now + wait), timeLeftText(room, now), minutes + ': another text at it');
  }
  for (const room of [closing(-3), closing(0), closing(0.25), closing(0.9999), { ...closing(90), state: 'starting' }, {}]) {
    assert.equal(timeLeftChangesIn(room, now), Infinity, JSON.stringify(room));
  }
});

test('the hall wants the input with no panel over it, a running engine, a device and no permission pending', () => {
  const running = { phase: 'running', device: 'Focusrite USB ASIO', mic_pending: false };
  const cases = [
    ['running with a device', running, false, true],
    ['a panel over the hall', running, true, false],
    ['the engine still starting', { ...running, phase: 'starting' }, false, false],
    ['no device open', { ...running, device: '' }, false, false],
    ['microphone permission pending', { ...running, mic_pending: true }, false, false],
    ['no snapshot', {}, false, false],
  ];
  for (const [name, s, panel, want] of cases) assert.equal(hallWantsCapture(s, panel), want, name);
});
