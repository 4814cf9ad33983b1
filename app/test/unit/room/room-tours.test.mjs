// The room tours' rules that need no page: where the card goes, the tag, the groups' order, the
// seen marks over broken storage, which steps apply, and the blocking layers' order.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import {
  placeCard, tagText, registerTour, tourState, tourHost, isSeen, fohTourPending, availableSteps, unionRect, clipRect, roomTours,
} from '../../../src/room/tour.js';
import { blockingDialog, registerBlocking, BLOCKING_ORDER } from '../../../src/stage/blocking.js';
import { showMessage } from '../../../src/base/stage-message.js';

function memoryStorage(values = {}) {
  const map = new Map(Object.entries(values));
  return { getItem: (k) => (map.has(k) ? map.get(k) : null), setItem: (k, v) => map.set(k, String(v)), map };
}

beforeEach(() => {
  Object.assign(tourState, { groups: [], seen: new Map(), group: null, allSeen: false });
});

test('tours: the card goes right, left, below or above the target where it fits 8 px inside at a 14 px gap, else centred', () => {
  const W = 1000;
  const H = 800;
  const cases = [
    // [target, expected side, expected left, expected top]
    [{ left: 100, top: 300, width: 100, height: 50 }, 'right', 214, 225],
    [{ left: 700, top: 300, width: 200, height: 50 }, 'left', 386, 225],
    [{ left: 50, top: 100, width: 900, height: 50 }, 'below', 350, 164],
    [{ left: 50, top: 500, width: 900, height: 290 }, 'above', 350, 286],
    [{ left: 0, top: 0, width: 1000, height: 800 }, 'center', 350, 300],
    [null, 'center', 350, 300],
    // vertically centred on the target, kept inside the window
    [{ left: 100, top: 0, width: 100, height: 20 }, 'right', 214, 8],
  ];
  for (const [target, side, left, top] of cases) {
    const at = placeCard(300, 200, target, W, H);
    assert.deepEqual([at.side, at.left, at.top], [side, left, top], JSON.stringify(target));
    if (target && side !== 'center') {
      const overlaps = at.left < target.left + target.width && at.left + 300 > target.left && at.top < target.top + target.height && at.top + 200 > target.top;
      assert.equal(overlaps, false, 'the card leaves the target free: ' + side);
    }
  }
  // a card larger than the window stays at the margin
  assert.deepEqual(placeCard(1200, 900, null, W, H), { left: 8, top: 8, side: 'center' });
});

test('tours: rectangles unite into their bounding box and cut to a box', () => {
  assert.equal(unionRect([]), null);
  assert.deepEqual(unionRect([{ left: 10, top: 20, width: 5, height: 5 }, { left: 30, top: 5, width: 10, height: 10 }]), { left: 10, top: 5, width: 30, height: 20 });
  assert.deepEqual(clipRect({ left: -10, top: 10, width: 40, height: 10 }, { left: 0, top: 0, width: 20, height: 100 }), { left: 0, top: 10, width: 20, height: 10 });
  assert.equal(clipRect({ left: 30, top: 10, width: 10, height: 10 }, { left: 0, top: 0, width: 20, height: 100 }), null, 'scrolled away');
});

test('tours: the tag carries the step counter when there are several steps; a tag function makes its own', () => {
  assert.equal(tagText({ tag: '你是房主' }, 1, 2), '你是房主 · 1 / 2');
  assert.equal(tagText({ tag: '你是房主 · 開直播後' }, 1, 1), '你是房主 · 開直播後');
  const foh = roomTours().find((g) => g.id === 'foh');
  assert.equal(typeof foh.tag, 'function');
  assert.match(tagText(foh, 1, 2), / · 1 \/ 2$/);
  assert.doesNotMatch(tagText(foh, 1, 1), /\//);
});

test('tours: groups stand in priority order whatever the order they come in; one id registers once; allSeen clears', () => {
  const group = (id) => ({ id, seenKey: 'k-' + id, tag: id, when: () => true, steps: [] });
  tourState.allSeen = true;
  for (const id of ['foh', 'extra', 'player', 'host_live', 'host']) registerTour(group(id));
  assert.deepEqual(tourState.groups.map((g) => g.id), ['player', 'host', 'host_live', 'foh', 'extra']);
  assert.equal(tourState.allSeen, false);
  const again = group('host');
  registerTour(again);
  assert.deepEqual(tourState.groups.map((g) => g.id), ['player', 'host', 'host_live', 'foh', 'extra']);
  assert.equal(tourState.groups[1], again, 'the new record replaces the old');
  assert.deepEqual(roomTours().map((g) => [g.id, g.seenKey]), [
    ['player', 'vt-tour-player-seen'], ['host', 'vt-tour-host-seen'], ['host_live', 'vt-tour-host-live-seen'], ['foh', 'vt-tour-foh-seen'],
  ]);
});

test('tours: the seen mark is read once per load; broken storage counts as unseen; the foh tour is pending until seen', () => {
  const saved = tourHost.storage;
  try {
    const store = memoryStorage({ 'vt-tour-player-seen': '1', 'vt-tour-foh-seen': '0' });
    tourHost.storage = () => store;
    const [player, , , foh] = roomTours();
    assert.equal(fohTourPending(), false, 'no foh group registered');
    registerTour(player);
    registerTour(foh);
    assert.equal(isSeen(player), true);
    assert.equal(isSeen(foh), false, 'only "1" means seen');
    assert.equal(fohTourPending(), true);
    store.map.set('vt-tour-foh-seen', '1');
    assert.equal(fohTourPending(), true, 'read once per page load');
    tourState.seen.clear();
    assert.equal(fohTourPending(), false);
    tourHost.storage = () => { throw new Error('SecurityError'); };
    tourState.seen.clear();
    assert.equal(isSeen(player), false);
    assert.equal(fohTourPending(), true);
  } finally {
    tourHost.storage = saved;
  }
});

test('tours: a step applies without a check, with a true one or with one that throws', () => {
  const steps = [
    { head: 'a' },
    { head: 'b', available: () => false },
    { head: 'c', available: () => true },
    { head: 'd', available: () => { throw new Error('broken'); } },
  ];
  assert.deepEqual(availableSteps({ steps }).map((s) => s.head), ['a', 'c', 'd']);
});

test('blocking layers: the first open one in their order names itself; an unknown name is refused', () => {
  assert.equal(BLOCKING_ORDER[0], 'message');
  assert.equal(blockingDialog(), '');
  let rent = true;
  registerBlocking('rent', () => rent);
  let echo = false;
  registerBlocking('echo-ask', () => echo);
  assert.equal(blockingDialog(), 'rent');
  echo = true;
  assert.equal(blockingDialog(), 'echo-ask', 'the echo card comes before the rental window');
  showMessage('連不上');
  assert.equal(blockingDialog(), 'message');
  showMessage(null);
  rent = false;
  echo = false;
  assert.equal(blockingDialog(), '');
  assert.throws(() => registerBlocking('dialog', () => true), /registerBlocking:dialog/);
});
