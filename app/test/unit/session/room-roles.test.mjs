// The player's seat and powers from the snapshot, layouts, labels, seat changes and view-as.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { pageState } from '../../../src/engine/page-state.js';
import { accountFlags } from '../../../src/engine/account-flags.js';
import {
  roleContext, layoutKeyOf, memberLabel, switchSeat, chooseViewAs, seatSwitch, seatSwitchRecent, roleHost, normaliseRoomCode, stepDownButton,
  viewAsChoice, forgetViewAs,
} from '../../../src/session/room-roles.js';
import { useFakeEngine } from '../doubles-bridge.mjs';
import { roomState, roomMember, ROOM } from '../../doubles/fake-engine.mjs';

let fake;
beforeEach(() => {
  fake = useFakeEngine({ scenario: 'in_room' });
  accountFlags.list = [];
  roleHost.showsRoom = () => true;
  forgetViewAs();
});

// Puts a room snapshot with the own member (id 1) changed by `own` and the room by `room`.
function inRoom(own = {}, room = {}) {
  const rs = roomState(room);
  Object.assign(rs.members[0], own);
  fake.engine.set({ room_state: rs });
  return rs;
}

const roleCases = [
  ['the host', {}, { host: 1 }, { host: true, gm: false, manage: true, switchView: false }, 'host'],
  ['a GM who is also the host counts as host only', { gm: true }, { host: 1 }, { host: true, gm: false, switchView: false }, 'host'],
  ['a GM', { gm: true }, { host: 2 }, { host: false, gm: true, manage: true, manageLocked: false, switchView: true }, 'host'],
  ['a hidden GM', { gm: true }, { host: 2, hidden: true }, { gm: true, hidden: true, manage: false, manageLocked: true }, 'host'],
  ['a plain player', {}, { host: 2 }, { host: false, gm: false, manage: false, liveMixAllowed: false }, 'player'],
  ['a player picked as sound engineer', {}, { host: 2, foh: 1 }, { pickedFoh: true, liveMixAllowed: true }, 'foh_pick'],
  ['the sound-engineer seat', { seat: 'foh' }, { host: 2 }, { fohSeat: true, mySeat: 'foh', liveMixAllowed: true }, 'foh'],
  ['a listener', { seat: 'audience' }, { host: 2 }, { listener: true, viewSeat: 'audience', liveMixAllowed: false }, 'audience'],
];
for (const [name, own, room, want, layout] of roleCases) {
  test('role: ' + name, () => {
    inRoom(own, room);
    const role = roleContext();
    assert.ok(Object.isFrozen(role));
    for (const [key, value] of Object.entries(want)) assert.equal(role[key], value, key);
    assert.equal(layoutKeyOf(role), layout);
  });
}

test('without the engine every yes/no predicate is false', () => {
  inRoom({ gm: true }, { host: 1, hidden: true });
  pageState.live = false;
  const role = roleContext();
  for (const key of ['listener', 'fohSeat', 'host', 'gm', 'hidden', 'manage', 'manageLocked', 'liveMixAllowed']) assert.equal(role[key], false, key);
});

test('the seat follows the own record; before it exists, the entry seat', () => {
  pageState.entrySeat = 'audience';
  const rs = inRoom();
  fake.engine.set({ room_state: { ...rs, members: rs.members.slice(1) } });
  assert.equal(roleContext().mySeat, 'audience');
  inRoom({ seat: undefined });
  assert.equal(roleContext().mySeat, 'player', 'a record without seat is a player');
  pageState.entrySeat = null;
});

test('member labels', () => {
  inRoom({}, { foh: 3 });
  assert.equal(memberLabel(roomMember(2, '阿明', { gm: true })), '[GM] 阿明');
  assert.equal(memberLabel(roomMember(3, '小美')), '[音控] 小美');
  assert.equal(memberLabel(roomMember(3, '小美'), false), '小美');
  assert.equal(memberLabel(roomMember(4, '', { seat: 'foh' })), '[音控] 編號 4');
});

test('a seat change sends room.seat, reports it and is recent for 5 s', async () => {
  inRoom({}, { host: 2, live: { stream: 's', audience: 0, paused: false } });
  let now = 1000;
  roleHost.now = () => now;
  const seat = await switchSeat('audience');
  assert.equal(seat, 'audience');
  assert.deepEqual(fake.sent('room.seat'), [{ seat: 'audience' }]);
  assert.deepEqual(fake.reports, [['seat_switch', { from: 'player', to: 'audience', ok: true }]]);
  assert.equal(seatSwitch.busy, false);
  assert.equal(roleContext().mySeat, 'audience');
  fake.engine.own().seat = 'player';
  fake.engine.pushState();
  now = 5999;
  assert.equal(seatSwitchRecent(), true);
  now = 6000;
  assert.equal(seatSwitchRecent(), false);
});

test('a failed seat change is reported only for the listed codes, and propagates', async () => {
  inRoom({}, { host: 2 });
  fake.engine.refuseNext('room.seat', 'failed', '不行');
  await assert.rejects(switchSeat('audience'), { message: '不行' });
  fake.engine.refuseNext('room.seat', 'full', '滿了');
  await assert.rejects(switchSeat('player'), { code: 'full' });
  assert.deepEqual(fake.reports, [['seat_switch', { from: 'player', to: 'player', ok: false }]]);
  assert.equal(seatSwitch.to, null);
});

test('view-as: a choice is dropped in another room, offline, and when the broadcast stops', () => {
  const live = { stream: 's', audience: 0, paused: false };
  const cases = [
    ['another room', { room_id: 'other' }],
    ['offline', { connection: 'offline' }],
    ['the broadcast stops', null],
  ];
  for (const [name, patch] of cases) {
    fake.engine.set({ connection: 'online', room_id: ROOM.id });
    inRoom({ gm: true }, { host: 2, live });
    chooseViewAs('player');
    assert.equal(roleContext().viewAs, 'player', name);
    if (!patch) inRoom({ gm: true }, { host: 2, live: null });
    else fake.engine.set(patch);
    assert.equal(roleContext().viewAs, null, name);
  }
  inRoom({ gm: true }, { host: 2, live: null });
  chooseViewAs('audience');
  assert.deepEqual(fake.sent('room.view'), [], 'audience while the broadcast is off does nothing');
  chooseViewAs('host');
  assert.equal(viewAsChoice.name, null, 'host is the own role');
});

test('the step-down button', () => {
  inRoom({}, { host: 2, live: { stream: 's', audience: 1, paused: false } });
  assert.deepEqual(stepDownButton(), { shown: true, disabled: false, title: '在同一條連線變成觀眾，空出位子' });
  inRoom({}, { host: 1, live: { stream: 's', audience: 1, paused: false } });
  assert.equal(stepDownButton().shown, false, 'the host gets none');
});

test('room codes from typed or pasted text', () => {
  const cases = [
    ['k7rm3q', 'K7RM3Q'],
    ['來練團!邀請碼 K7RM3Q,點 https://vantrelo.app/j', 'K7RM3Q'],
    ['ab K7RM3QX', 'K7RM3Q'],
    ['io01', ''],
    ['ab', 'AB'],
  ];
  for (const [text, want] of cases) assert.equal(normaliseRoomCode(text), want, text);
});

test('seat notices: picked as sound engineer in the player seat; moved from the audience to the desk', async () => {
  const { seatNotices, fohReturn } = await import('../../../src/session/room-roles.js');
  const { stageMessage } = await import('../../../src/base/stage-message.js');
  stageMessage.text = null;
  inRoom({}, { host: 2 });
  seatNotices();
  assert.equal(stageMessage.text, null);
  inRoom({}, { host: 2, foh: 1 });
  seatNotices();
  assert.equal(stageMessage.text, '房主請你當音控，點「外場」調觀眾聽到的聲音');
  stageMessage.text = null;
  inRoom({ seat: 'audience' }, { host: 2 });
  seatNotices();
  inRoom({ seat: 'foh' }, { host: 2, foh: 1 });
  seatNotices();
  assert.equal(stageMessage.text, '房主請你當音控，已經換到音控席', 'only the desk notice, not the 外場 one');
  assert.deepEqual({ ...fohReturn }, { room: ROOM.id, seat: 'audience' });
});

test('layouts show and hide the room controls they name and leave the others', async () => {
  const { applyRoomLayout } = await import('../../../src/session/room-roles.js');
  const node = (attr, name) => ({ hidden: null, getAttribute: (a) => (a === attr ? name : null) });
  const nodes = {
    '[data-head]': [node('data-head', 'solo'), node('data-head', 'picker'), node('data-head', 'elsewhere')],
    '[data-side]': [node('data-side', 'setup'), node('data-side', 'close')],
    '[data-tool]': [node('data-tool', 'metro')],
    '[data-panel]': [node('data-panel', 'monitor'), node('data-panel', 'faces')],
    '[data-master]': [node('data-master', 'master'), node('data-master', 'pick')],
    '[data-bottom-tab]': [node('data-bottom-tab', 'mixer')],
  };
  const root = { querySelectorAll: (sel) => nodes[sel] };
  const shown = () => Object.fromEntries(Object.values(nodes).flat().map((n) => [n.getAttribute('data-head') || n.getAttribute('data-side') || n.getAttribute('data-tool')
    || n.getAttribute('data-panel') || n.getAttribute('data-master') || n.getAttribute('data-bottom-tab'), n.hidden]));
  applyRoomLayout(root, 'player');
  assert.deepEqual(shown(), { solo: false, picker: true, elsewhere: null, setup: false, close: true, metro: false, monitor: false, faces: true, master: false, pick: true, mixer: false });
  applyRoomLayout(root, 'audience');
  assert.deepEqual(shown(), { solo: true, picker: false, elsewhere: null, setup: true, close: true, metro: true, monitor: true, faces: false, master: true, pick: true, mixer: false });
});
