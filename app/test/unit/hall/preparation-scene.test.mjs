// The preparation scene as a function of time: the door light, the flicker, puffs, the walk,
// the sounds it plays when started at 0 s or joined later, and the same picture without sound.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { flickerAlpha, doorLight, puffSquares, avatarTarget, stepAvatar, createPreparationScene } from '../../../src/hall/preparation-scene.js';
import { planPreparation } from '../../../src/hall/preparation-plan.js';

const catalog = {
  drum: { cat: '樂器', layer: 'floor', sw: 32 }, rug: { cat: '地毯', layer: 'rug', sw: 48 }, poster: { cat: '牆飾', layer: 'wall', sw: 16 },
};
const layout = [{ id: 'rug', x: 3, y: 6 }, { id: 'poster', x: 5, y: 1 }, { id: 'drum', x: 10, y: 5 }, { id: 'drum', x: 2, y: 7 }];

function fakeCtx(log) {
  return new Proxy({}, {
    get: (target, key) => {
      if (key in target) return target[key];
      if (key === 'measureText') return (text) => ({ width: text.length * 8 });
      if (key === 'createLinearGradient') return () => ({ addColorStop() {} });
      return (...args) => log.push([key, ...args]);
    },
    set: (target, key, value) => { target[key] = value; return true; },
  });
}
function scene({ sound = true } = {}) {
  const played = [];
  const paints = [];
  const log = [];
  const canvas = { getContext: () => fakeCtx(log) };
  const s = createPreparationScene({
    canvas, themeId: 'oat-sage', layout, look: null, isPublic: false, catalog, stages: planPreparation(layout, catalog),
    sound: sound ? new Proxy({}, { get: (_, effect) => (...args) => played.push([effect, ...args]) }) : null,
    random: () => 0.5, makeCanvas: () => ({}), paintBackground: (_, shown) => paints.push(shown.length),
  });
  return { s, played, paints, log };
}
const run = (sc, from, to, step = 0.05) => { for (let t = from; t <= to + 1e-9; t += step) sc.s.draw(t); };

test('the door light grows over 4 s; the lamp flickers, then the room is lit', () => {
  assert.deepEqual(doorLight(0), { s: 0, top: 160, left: 120, right: 144, strip: 0 });
  assert.deepEqual(doorLight(2), { s: 0.5, top: 128, left: 100, right: 164, strip: 12 });
  assert.deepEqual(doorLight(9), doorLight(4));
  assert.deepEqual([0, 0.29, 0.3, 0.49, 0.5, 0.79, 0.8, 0.99, 1.0, 1.24, 1.25, 3].map(flickerAlpha), [1, 1, 0.15, 0.15, 0.95, 0.95, 0.2, 0.2, 0.9, 0.9, 0, 0]);
});

test('a puff: six squares spreading and fading over half a second', () => {
  const start = puffSquares({ x: 100, y: 50 }, 0);
  assert.equal(start.length, 6);
  assert.deepEqual(start[0], { x: 104, y: 48, alpha: 1 });
  const half = puffSquares({ x: 100, y: 50 }, 0.25);
  assert.deepEqual([half[0].x, half[0].alpha], [109, 0.5]);
  assert.deepEqual(puffSquares({ x: 100, y: 50 }, 0.5), []);
});

test('the walk: fixed spots, the next item, 2.6 tiles a second, stopping facing the task', () => {
  const stages = planPreparation(layout, catalog);
  const by = (key) => stages.find((s) => s.key === key);
  assert.deepEqual(avatarTarget(by('lights'), 6, catalog), { x: 1.5, y: 6.6, dir: 'up' });
  assert.deepEqual(avatarTarget(by('wait'), 44, catalog), { x: 7.5, y: 8.6, dir: 'down' });
  assert.deepEqual(avatarTarget(by('wall'), by('wall').start, catalog), { x: 5.5, y: 5.3, dir: 'up' });
  const gear = by('gear');
  // the drums come by y: (10, 5) first, then (2, 7); after the last, its own spot stays the target
  assert.deepEqual(avatarTarget(gear, gear.start, catalog), { x: 11.9, y: 6.2, dir: 'up' });
  assert.deepEqual(avatarTarget(gear, gear.start + gear.dur, catalog), { x: 3.9, y: 8.2, dir: 'up' });
  let av = { x: 7.5, y: 9.2, dir: 'up', step: 0, lastStep: 0, moving: false };
  av = stepAvatar(av, { x: 1.5, y: 9.2, dir: 'up' }, 0.5);
  assert.deepEqual([Math.round(av.x * 100) / 100, av.dir, av.moving], [6.2, 'left', true]);
  for (let i = 0; i < 10; i++) av = stepAvatar(av, { x: 1.5, y: 9.2, dir: 'up' }, 0.5);
  assert.deepEqual([av.x, av.dir, av.moving], [1.5, 'up', false]);
});

test('from 0 s every stage sound and item sound plays once; joined at 20 s nothing before it does', () => {
  const fresh = scene();
  run(fresh, 0, 45, 0.1);
  const names = fresh.played.map(([e]) => e);
  assert.equal(names.filter((e) => e === 'door').length, 1);
  assert.equal(names.filter((e) => e === 'lights').length, 1);
  assert.equal(names.filter((e) => e === 'ready').length, 1);
  assert.equal(names.filter((e) => e === 'thud').length, 1, 'the rug');
  assert.equal(names.filter((e) => e === 'pop').length, 3, 'the poster and two drums');
  assert.ok(names.filter((e) => e === 'tune').length >= 6, 'notes every 0.7 s while tuning');
  assert.deepEqual(fresh.paints, [0, 1, 2, 3, 4], 'the background is painted again for each new item');

  const late = scene();
  late.s.draw(20);
  assert.deepEqual(late.played, [], 'no door, lights or item sounds when joined later');
  const placed = late.paints[0];
  assert.ok(placed >= 2, 'items already due are shown at once');
  run(late, 20.05, 45, 0.1);
  const lateNames = late.played.map(([e]) => e);
  assert.ok(!lateNames.includes('door') && !lateNames.includes('lights') && !lateNames.includes('thud'));
  assert.equal(lateNames.filter((e) => e === 'pop').length, 4 - placed, 'only items still to come pop');
  assert.equal(lateNames.filter((e) => e === 'ready').length, 1);
});

test('time going back starts the scene over; without sound it draws the same', () => {
  const a = scene();
  const b = scene({ sound: false });
  for (const t of [0, 3, 6, 12, 30, 2, 5]) {
    const pa = a.s.draw(t);
    const pb = b.s.draw(t);
    assert.deepEqual(pa, pb);
  }
  assert.deepEqual(a.log.map(([k]) => k), b.log.map(([k]) => k), 'the same drawing calls');
  assert.deepEqual(a.paints.slice(-1), [0], 'after going back the room is empty again');
});
