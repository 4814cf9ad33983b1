// The opening sounds over a recording stand-in of the audio context: what each effect plays,
// nothing while off, the loop's scheduling, and stopping.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createOpeningSound, MELODY, BASS } from '../../../src/hall/opening-sound.js';

function param(value = 0) {
  const p = { value, events: [] };
  for (const kind of ['setValueAtTime', 'linearRampToValueAtTime', 'exponentialRampToValueAtTime']) p[kind] = (v, t) => { p.events.push([kind, v, t]); };
  return p;
}
function fakeAudio() {
  const made = [];
  class Ctx {
    constructor() { this.currentTime = 0; this.sampleRate = 8000; this.state = 'running'; this.destination = {}; this.suspended = 0; made.push(this); this.nodes = []; }
    node(kind, extra) {
      const n = { kind, connect() {}, disconnect() { n.disconnected = true; }, start(t) { n.startAt = t; }, stop(t) { n.stopAt = t === undefined ? 'now' : t; }, ...extra };
      this.nodes.push(n);
      return n;
    }
    createGain() { return this.node('gain', { gain: param(1) }); }
    createOscillator() { return this.node('osc', { type: 'sine', frequency: param(440) }); }
    createBiquadFilter() { return this.node('filter', { type: 'lowpass', frequency: param(350) }); }
    createBufferSource() { return this.node('noise', {}); }
    createBuffer(_, n) { return { getChannelData: () => new Float32Array(n) }; }
    suspend() { this.suspended += 1; this.state = 'suspended'; return Promise.resolve(); }
    resume() { this.state = 'running'; return Promise.resolve(); }
  }
  const timers = [];
  const store = new Map();
  const deps = {
    AudioContext: Ctx,
    storage: { get: (k) => (store.has(k) ? store.get(k) : null), set: (k, v) => store.set(k, v) },
    setInterval: (fn) => { timers.push(fn); return timers.length; },
    clearInterval: (id) => { timers[id - 1] = null; },
    setTimeout: (fn) => fn(),
  };
  return { made, timers, store, deps, ctx: () => made[0] };
}
const oscs = (ctx) => ctx.nodes.filter((n) => n.kind === 'osc').map((n) => [n.type, n.frequency.events[0][1], Math.round(n.startAt * 1000) / 1000]);

test('each effect plays what it should, and nothing while off', () => {
  const f = fakeAudio();
  const sound = createOpeningSound(f.deps);
  assert.equal(sound.on, true, 'on unless stored off');
  sound.unlock();
  sound.door();
  assert.deepEqual(oscs(f.ctx()), [['sawtooth', 95, 0], ['square', 600, 0.75]]);
  const saw = f.ctx().nodes.find((n) => n.kind === 'osc');
  assert.deepEqual(saw.frequency.events[1], ['exponentialRampToValueAtTime', 150, 0.7]);
  const filter = f.ctx().nodes.find((n) => n.kind === 'filter');
  assert.deepEqual([filter.type, filter.frequency.value], ['highpass', 800]);
  f.ctx().nodes.length = 0;
  sound.tune(5);
  sound.ready();
  assert.deepEqual(oscs(f.ctx()), [['triangle', 55, 0], ['square', 523, 0], ['square', 659, 0.11], ['square', 784, 0.22], ['square', 1047, 0.33], ['square', 1047, 0.5]]);
  f.ctx().nodes.length = 0;
  sound.setOn(false);
  assert.equal(f.store.get('vt-opening-sound'), 'off');
  for (const effect of ['door', 'lights', 'thud', 'pop', 'tune', 'ready', 'meow']) sound[effect](1);
  assert.equal(f.ctx().nodes.length, 0, 'silent while off');
  assert.equal(createOpeningSound(f.deps).on, false, 'the choice is remembered');
});

test('the loop: steps 0.3 s apart from 0.1 s, the melody, the bass, and stopping', () => {
  const f = fakeAudio();
  const sound = createOpeningSound(f.deps);
  sound.unlock();
  sound.start();
  const ctx = f.ctx();
  const at = (t) => { ctx.currentTime = t; for (const fn of f.timers) if (fn) fn(); };
  at(0.05);
  at(1.0);
  const melody = ctx.nodes.filter((n) => n.kind === 'osc' && n.type === 'square').map((n) => [n.frequency.events[0][1], Math.round(n.startAt * 100) / 100]);
  const expected = [];
  for (let k = 0; k * 0.3 + 0.1 < 1.3; k++) if (MELODY[k]) expected.push([MELODY[k], Math.round((0.1 + k * 0.3) * 100) / 100]);
  assert.deepEqual(melody, expected, 'scheduled up to 0.3 s ahead');
  assert.equal(ctx.nodes.filter((n) => n.kind === 'osc' && n.type === 'triangle')[0].frequency.events[0][1], BASS[0]);
  assert.equal(MELODY.length, 64);
  assert.equal(BASS.length, 64);
  // turning the sound off stops the loop and what plays; on again restarts it while playing
  sound.setOn(false);
  const before = ctx.nodes.length;
  at(3);
  assert.equal(ctx.nodes.length, before, 'no steps while off');
  sound.setOn(true);
  at(3.2);
  assert.ok(ctx.nodes.length > before, 'the loop runs again');
  sound.stop();
  assert.ok(ctx.nodes.filter((n) => n.startAt !== undefined).every((n) => n.stopAt !== undefined), 'every sound is stopped');
  assert.equal(ctx.suspended, 1, 'the context is suspended afterwards');
  const count = ctx.nodes.length;
  at(5);
  assert.equal(ctx.nodes.length, count, 'no loop after stop');
});
