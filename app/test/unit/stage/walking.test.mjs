import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import {
  walk, makeActor, setScene, setActors, keyDown, keyUp, advanceActors, followGoals, blockerAt, clearHeldKeys, STEP_MS,
} from '../../../src/stage/walking.js';

const sofa = { id: 'sofa-slate', sw: 48, sh: 28, foot: [5, 6, 3, 1], x: 5, y: 5.25 };
const rug = { id: 'rug-purple', sw: 64, sh: 40, rect: [1, 7, 4, 3] };

function room() {
  setScene('room', { w: 16, h: 10, wall: (x, y) => y < 4, objects: [sofa], floorObjects: [rug], exits: [] });
  const player = makeActor({}, '你', [8, 8]);
  setActors(player, []);
  clearHeldKeys();
  return player;
}
const press = (code, repeat = false) => keyDown({ code, repeat, preventDefault() {} });
const run = (from, to) => { for (let t = from; t <= to; t += 16) advanceActors(t, true); };

beforeEach(room);

test('two taps within one step walk two tiles, the second exactly 170 ms after the first', () => {
  press('ArrowRight'); keyUp('ArrowRight');
  advanceActors(1000, true);
  const first = walk.player.t0;
  assert.equal(walk.player.x, 9);
  press('ArrowRight'); keyUp('ArrowRight');
  run(1016, 1200);
  assert.equal(walk.player.x, 10);
  assert.equal(walk.player.t0, first + STEP_MS);
  run(1216, 1600);
  assert.equal(walk.player.x, 10);
  assert.equal(walk.player.moving, false);
});

test('a held key walks at a steady 170 ms per tile', () => {
  press('ArrowLeft');
  const starts = [];
  for (let t = 0; t <= 700; t += 16) {
    const before = walk.player.x;
    advanceActors(t, true);
    if (walk.player.x !== before) starts.push(walk.player.t0);
  }
  assert.deepEqual(starts, [0, 170, 340, 510, 680]);
});

test('the latest held direction wins and releasing it goes back', () => {
  press('ArrowRight');
  press('ArrowUp');
  advanceActors(0, true); // taps: right, then up
  advanceActors(170, true);
  assert.equal(walk.player.dir, 'up');
  keyUp('ArrowUp');
  walk.player.taps = [];
  advanceActors(340, true);
  assert.equal(walk.player.dir, 'right');
});

test('holding W and ArrowUp and releasing only W keeps walking up', () => {
  press('KeyW');
  press('ArrowUp');
  walk.player.taps = [];
  keyUp('KeyW');
  advanceActors(0, true);
  assert.deepEqual([walk.player.x, walk.player.y, walk.player.dir], [8, 7, 'up']);
});

test('furniture and the wall row stop the character, who only turns', () => {
  walk.player.x = 6; walk.player.y = 7;
  press('ArrowUp'); keyUp('ArrowUp');
  advanceActors(0, true);
  assert.deepEqual([walk.player.x, walk.player.y, walk.player.dir, walk.player.moving], [6, 7, 'up', false]);
  assert.equal(blockerAt(6, 6), sofa);
  walk.player.x = 12; walk.player.y = 4;
  press('ArrowUp'); keyUp('ArrowUp');
  advanceActors(100, true);
  assert.deepEqual([walk.player.y, walk.player.dir], [4, 'up']);
  assert.equal(blockerAt(2, 8), null, 'rugs never block');
  assert.equal(blockerAt(-1, 5), true);
  assert.equal(blockerAt(16, 5), true);
});

test('no input while a message or panel is up: taps are dropped', () => {
  press('ArrowRight'); keyUp('ArrowRight');
  advanceActors(0, false);
  advanceActors(200, true);
  assert.equal(walk.player.x, 8);
});

test('remote members follow their goals: jump beyond 4 tiles, quick steps when far', () => {
  const far = makeActor({}, 'A', [0, 4]);
  const near = makeActor({}, 'B', [10, 6]);
  setActors(walk.player, [far, near]);
  far.goal = { x: 6, y: 4, d: 'left' };
  near.goal = { x: 12, y: 6, d: 'down' };
  followGoals(0);
  assert.deepEqual([far.x, far.y, far.px, far.dir, far.moving], [6, 4, 6, 'left', false]);
  assert.deepEqual([near.x, near.stepMs, near.moving], [11, 102, true]);
  advanceActors(60, true);
  assert.ok(near.px > 10 && near.px < 11);
  advanceActors(102, true);
  followGoals(102);
  assert.deepEqual([near.x, near.stepMs], [12, 170]);
  advanceActors(272, true);
  followGoals(272);
  assert.deepEqual([near.x, near.moving, near.dir], [12, false, 'down']);
});

test('losing focus forgets held keys', () => {
  press('ArrowDown');
  walk.player.taps = [];
  clearHeldKeys();
  advanceActors(0, true);
  assert.deepEqual([walk.player.x, walk.player.y], [8, 8]);
});
