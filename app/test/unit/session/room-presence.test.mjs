// Presence, the entry wait, member placement and the emote bubble's geometry.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { pageState } from '../../../src/engine/page-state.js';
import {
  presence, presenceHost, beginEntry, checkEntry, refusalText, stageMembers, memberSpot, placeBubble, tailOf, bubbleFrame,
  OUTDATED_TEXT, UNREACHABLE_RELAY,
} from '../../../src/session/room-presence.js';
import { stageMessage } from '../../../src/base/stage-message.js';
import { useFakeEngine } from '../doubles-bridge.mjs';
import { roomState, roomMember } from '../../doubles/fake-engine.mjs';

// The banner is the only page element these paths touch.
const banner = { style: {}, textContent: '' };
globalThis.document = { createElement: () => banner, body: { appendChild() {} } };
let fake;
let now;
let shown;
beforeEach(() => {
  fake = useFakeEngine({ scenario: 'dev_account' });
  presence.wait = null;
  presence.sent = null;
  now = 0;
  shown = 'lobby';
  Object.assign(presenceHost, { now: () => now, showsRoom: () => shown === 'room', goRoom: () => { shown = 'room'; } });
  stageMessage.text = null;
});

const flush = () => new Promise((r) => setTimeout(r, 0));

test('entering sends presence {in_room: false, joined: true} and waits 350 ms before reading snapshots', async () => {
  beginEntry(false, 5, 'code', 'player');
  await flush();
  assert.deepEqual(fake.sent('presence.set'), [{ in_room: false, joined: true }]);
  fake.engine.enterRoom();
  now = 349;
  checkEntry();
  assert.equal(shown, 'lobby');
  now = 350;
  checkEntry();
  assert.equal(shown, 'room');
  assert.deepEqual(fake.reports, [['room_join', { from: 'code' }]]);
  assert.equal(pageState.joined, true);
  assert.equal(presence.wait, null);
});

test('refusals end the wait with their texts; a kicked player is told so', () => {
  const cases = [
    ['no_room', 'audience', '房主還沒進房，晚點再試一次～'],
    ['no_room', 'player', '邀請碼不對,跟團員再確認一次。'],
    ['full', 'player', '這間練團室已經滿了。'],
    ['audience_full', 'audience', '這場直播的觀眾滿了'],
    ['foh_taken', 'foh', '這間的音控席已經有人了。'],
    ['kicked', 'player', '你已經被請出這間練團室了。'],
  ];
  for (const [reason, seat, text] of cases) assert.equal(refusalText(reason, seat), text, reason + '/' + seat);
  beginEntry(false, 5, 'code', 'player');
  fake.engine.set({ refused: 'kicked' });
  now = 400;
  checkEntry();
  assert.equal(stageMessage.text, '你已經被請出這間練團室了。');
  assert.equal(presence.wait, null);
});

test('an entry that ends with a message forgets that the entry dialog warned of the broadcast', () => {
  pageState.liveConfirmed = true;  // the dialog said the room is live
  beginEntry(false, 5, 'list', 'player');
  fake.engine.set({ refused: 'full' });
  now = 400;
  checkEntry();
  assert.equal(stageMessage.text, '這間練團室已經滿了。');
  assert.equal(pageState.liveConfirmed, false, 'the next room warns again');
});

test('a rate-limited entry with retry_after 4 waits at least 10 s from that snapshot, silently', () => {
  beginEntry(false, 5, 'code', 'player');
  now = 8000;
  fake.engine.set({ entry_error: { code: 'rate_limited', message: '太快了', retry_after: 4 } });
  checkEntry();
  fake.engine.set({ entry_error: null });
  now = 17999;
  checkEntry();
  assert.equal(stageMessage.text, null, 'past the first 15 s, still waiting');
  assert.ok(presence.wait);
  now = 18000;
  checkEntry();
  assert.equal(stageMessage.text, UNREACHABLE_RELAY);
});

test('the deadline: the outdated text when the service refused this version', () => {
  beginEntry(true, 3, null, null);
  fake.engine.set({ outdated: true });
  now = 15000;
  checkEntry();
  assert.equal(stageMessage.text, OUTDATED_TEXT);
});

test('stage members: not me, not the metronome or backing tracks, not blocked, by id', () => {
  const rs = roomState({ members: [roomMember(1, '我'), roomMember(5, '五'), roomMember(3, '三'), roomMember(4, '節拍器', { metronome: true }), roomMember(6, '伴奏', { pgm: { track: 'music', of: 3 } }), roomMember(7, '被封鎖')] });
  const s = { room_state: rs, blocked: [rs.members[5].account] };
  assert.deepEqual(stageMembers(s).map((m) => m.id), [3, 5]);
});

test('member spots: a position in the wall rows falls back to the default spot facing down', () => {
  const m = roomMember(2, '阿明', { at: { x: 3, y: 2, d: 'up' } });
  assert.deepEqual(memberSpot(m, 1, {}), [12, 5, 'down']);
  assert.deepEqual(memberSpot(m, 1, { 2: { x: 6, y: 7, d: 'left' } }), [6, 7, 'left'], 'the moves map wins');
  assert.deepEqual(memberSpot(m, 9, { 2: { x: 1.5, y: 7 } }), [12, 5, 'down'], 'spots wrap every 8');
  assert.equal(memberSpot(roomMember(2, '阿明'), 0, {}), null, 'no position: stays where he is');
});

test('the bubble goes above the label, moves aside from soft boxes, and below when the top is out', () => {
  const s = 3;
  const ch = { cx: 300, labelTop: 200, footY: 330 };
  const a = placeBubble(ch, [], [], 768, 480, s);
  assert.deepEqual([a.above, a.y, a.x % s], [true, 198 - 63 - 3, 0], 'on the 3-unit grid above the label');
  const aside = placeBubble(ch, [], [{ x: a.x, y: a.y, w: 27, h: 63 }], 768, 480, s);
  assert.equal(aside.x - a.x, 18 * s, 'the first offset to the right');
  const low = placeBubble({ cx: 300, labelTop: 40, footY: 150 }, [], [], 768, 480, s);
  assert.deepEqual([low.above, low.y], [false, 153]);
  const hard = [{ x: 200, y: 100, w: 300, h: 100 }];
  const over = placeBubble(ch, hard, [], 768, 480, s);
  assert.deepEqual([over.above, over.y], [true, 99 - 63 - 3], 'above the chat bubble in the way');
});

test('tail clamping and variants; size stages and the pose list', () => {
  assert.deepEqual(tailOf(0, 13.5 * 3, 0, 3), { x: 12, variant: 0 });
  assert.deepEqual(tailOf(0, 80, 8, 3), { x: 11, variant: 1 });
  assert.deepEqual(tailOf(0, 0, 8, 3), { x: 9, variant: 2 });
  assert.deepEqual(bubbleFrame('stick', 10, false), { stage: 0, pose: 0 });
  assert.deepEqual(bubbleFrame('stick', 60, false), { stage: 1, pose: 0 });
  assert.deepEqual(bubbleFrame('stick', 180, false), { stage: 2, pose: 2 });
  assert.deepEqual(bubbleFrame('stick', 4990, false).stage, 0, 'it shrinks before it ends');
  assert.deepEqual(bubbleFrame('clap', 500, true), { stage: 2, pose: 2 });
});

test('capture: wanted in the player seat on the room page, sent again after 1 s while the engine disagrees', async () => {
  const { syncCapture } = await import('../../../src/session/room-presence.js');
  fake = useFakeEngine({ scenario: 'audio_error' });
  presence.capture = null;
  shown = 'room';
  fake.engine.enterRoom();
  now = 0;
  syncCapture();
  await flush();
  syncCapture();
  now = 999;
  syncCapture();
  assert.deepEqual(fake.sent('audio.capture'), [{ on: true }], 'no device: audio_on stays false, but not before a second');
  now = 1000;
  syncCapture();
  assert.equal(fake.sent('audio.capture').length, 2);
  shown = 'lobby';
  syncCapture();
  assert.deepEqual(fake.sent('audio.capture').slice(-1), [{ on: false }]);
});
