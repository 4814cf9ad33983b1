// The page's shared registries: the frame loop's phases, the overlay registry, the named
// actions and the state listeners.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createFrameLoop, FRAME_PHASES, IDLE_MS, IDLE_AFTER } from '../../src/base/frame.js';
import { registerOverlay, openOverlay, closeOverlay, toggleOverlay, isOverlayOpen, anyOpen, escapeOverlays, openInGroup } from '../../src/stage/overlays.js';
import { createActions } from '../../src/stage/actions.js';
import { onChange, onPoll, runStateListeners, applyStartState } from '../../src/engine/page-state.js';
import { engineBridge } from '../../src/engine/engine-bridge.js';

/** A frame loop over a request function the test calls by hand. */
function manualLoop() {
  let next = null;
  const loop = createFrameLoop((fn) => { next = fn; });
  return { loop, tick: (t) => { const fn = next; next = null; fn(t); }, pending: () => !!next };
}

test('frame: the phases run in their order whatever the subscription order, subscribers in theirs', () => {
  const { loop, tick } = manualLoop();
  const ran = [];
  loop.on('after-draw', () => ran.push('after-draw'));
  loop.on('draw', (now) => ran.push('draw ' + now));
  loop.on('update', () => ran.push('update 1'));
  loop.on('update', () => ran.push('update 2'));
  loop.start();
  tick(16);
  assert.deepEqual(ran, ['update 1', 'update 2', 'draw 16', 'after-draw']);
  assert.deepEqual(FRAME_PHASES, ['update', 'draw', 'after-draw']);
  assert.throws(() => loop.on('render', () => {}), /frame.on:render/);
});

test('frame: a throwing subscriber goes to its handler and the frame goes on; unsubscribing stops it; the next frame is asked first', async () => {
  const { loop, tick, pending } = manualLoop();
  const ran = [];
  const errors = [];
  loop.on('update', () => { throw new Error('broken'); }, (error) => errors.push(error.message));
  const off = loop.on('update', () => ran.push('second'));
  loop.on('draw', () => ran.push('draw'));
  loop.start();
  const after = loop.afterNextFrame();
  tick(1);
  assert.equal(await after, 1, 'resolves once the frame ran');
  assert.equal(pending(), true, 'the next frame was asked for');
  off();
  tick(2);
  assert.deepEqual(ran, ['second', 'draw', 'draw']);
  assert.deepEqual(errors, ['broken', 'broken']);
});

/** A frame loop over display frames and timers the test runs by hand; `input` stands for the window. */
function idleLoop() {
  const frames = [];
  const timers = [];
  const input = new EventTarget();
  const loop = createFrameLoop((fn) => frames.push(fn), (fn, ms) => timers.push({ fn, ms }));
  let t = 0;
  const step = () => {
    // the newest of what was asked for runs; older asks are stale and run to no effect
    const frame = frames.splice(0);
    const timer = timers.splice(0);
    t += 16;
    for (const fn of frame) fn(t);
    for (const { fn } of timer) fn();
    return { frames: frame.length, timers: timer.map((x) => x.ms) };
  };
  return { loop, step, input };
}

test('frame: after IDLE_AFTER still frames the loop runs on a timer; moving() or input brings back every frame', () => {
  const { loop, step, input } = idleLoop();
  let runs = 0;
  let moves = false;
  loop.on('update', () => { runs++; });
  loop.on('draw', () => { if (moves) loop.moving(); });
  loop.start(input);
  for (let i = 0; i < IDLE_AFTER; i++) step();
  assert.equal(runs, IDLE_AFTER);
  assert.equal(loop.idling(), true, 'still frames: the loop idles');
  // idle: no display frame is asked for, the phases run IDLE_MS apart
  for (let i = 0; i < 5; i++) assert.deepEqual(step().timers.includes(IDLE_MS), true);
  assert.equal(runs, IDLE_AFTER + 5);
  // something moves during an idle turn: from the next turn on, every display frame
  moves = true;
  step();
  assert.equal(loop.idling(), false);
  const before = runs;
  for (let i = 0; i < 3 * IDLE_AFTER; i++) step();
  assert.equal(runs, before + 3 * IDLE_AFTER, 'every frame ran once: no stale turn ran twice');
  assert.equal(loop.idling(), false, 'a moving page never idles');
  // it stops moving: idle again after IDLE_AFTER frames; a key press wakes it at once
  moves = false;
  for (let i = 0; i < IDLE_AFTER; i++) step();
  assert.equal(loop.idling(), true);
  const asleep = runs;
  input.dispatchEvent(new Event('keydown'));
  assert.equal(loop.idling(), false);
  const woken = step();
  assert.equal(runs, asleep + 1, 'the stale idle turn did not run beside the woken frame');
  assert.ok(woken.frames >= 1);
});

test('overlays: opening a member of a group closes its open others; one that did not open closes nothing', () => {
  const open = new Set();
  const record = (name, kind, group, opens = true) => ({
    kind, group, open: () => { if (opens) open.add(name); }, close: () => open.delete(name), isOpen: () => open.has(name),
  });
  registerOverlay('t-inbox', record('t-inbox', 'sheet', 't-mail'));
  registerOverlay('t-news', record('t-news', 'sheet', 't-mail'));
  registerOverlay('t-locked', record('t-locked', 'sheet', 't-mail', false));
  registerOverlay('t-stand', record('t-stand', 'sheet'));
  assert.equal(openOverlay('t-inbox'), true);
  assert.equal(openOverlay('t-stand'), true);
  assert.equal(openOverlay('t-news'), true);
  assert.deepEqual([...open].sort(), ['t-news', 't-stand'], 'the inbox closed, the stand (no group) stayed');
  assert.equal(openOverlay('t-locked'), false);
  assert.equal(openInGroup('t-mail'), 't-news', 'nothing closed for an overlay that stayed shut');
  toggleOverlay('t-news');
  assert.equal(isOverlayOpen('t-news'), false);
  closeOverlay('t-stand');
  assert.throws(() => registerOverlay('t-stand', record('t-stand', 'sheet')), /已經登記過了/);
  assert.throws(() => registerOverlay('t-odd', record('t-odd', 'window')), /OVERLAY_KINDS/);
});

test('overlays: only panels, dialogs and cards count as over the stage; an unknown name is logged and ignored', () => {
  const state = { sheet: false, screen: false, card: false };
  for (const kind of ['sheet', 'screen', 'card']) {
    registerOverlay('t-any-' + kind, { kind, open: () => { state[kind] = true; }, close: () => { state[kind] = false; }, isOpen: () => state[kind] });
  }
  const cases = [[['sheet'], false], [['screen'], false], [['sheet', 'card'], true]];
  for (const [kinds, over] of cases) {
    for (const k of Object.keys(state)) state[k] = kinds.includes(k);
    assert.equal(anyOpen(), over, kinds.join('+'));
  }
  for (const k of Object.keys(state)) state[k] = false;
  const logged = [];
  const logError = engineBridge.logError;
  engineBridge.logError = (label, error) => logged.push(label + ':' + error.message);
  try {
    assert.equal(openOverlay('metronome'), false);
  } finally {
    engineBridge.logError = logError;
  }
  assert.deepEqual(logged, ['開視窗:沒有登記的視窗:metronome']);
});

test('overlays: Escape goes to the open ones of the order, first that takes it; one that declines passes it on', () => {
  const closed = [];
  const sheet = (name, takes) => ({ kind: 'sheet', close: () => closed.push(name), isOpen: () => true, ...(takes === undefined ? {} : { onKey: () => takes }) });
  registerOverlay('t-esc-a', { kind: 'sheet', close: () => {}, isOpen: () => false });
  registerOverlay('t-esc-b', sheet('t-esc-b', false));
  registerOverlay('t-esc-c', sheet('t-esc-c'));
  registerOverlay('t-esc-d', sheet('t-esc-d'));
  assert.equal(escapeOverlays({ key: 'Escape' }, ['t-esc-a', 't-esc-b', 't-esc-c', 't-esc-d']), true);
  assert.deepEqual(closed, ['t-esc-c'], 'the shut one is skipped, the declining one passes, the first without onKey closes');
  assert.equal(escapeOverlays({ key: 'Escape' }, ['t-esc-a', 't-esc-b']), false);
});

test('actions: an owner registers once; a call without owner is logged and answers undefined', () => {
  const missing = [];
  const actions = createActions((name) => missing.push(name));
  actions.register('joinRoom', (code, seat) => code + '/' + seat);
  assert.equal(actions.joinRoom('K7RM3Q', 'player'), 'K7RM3Q/player');
  assert.equal(actions.has('joinRoom'), true);
  assert.equal(actions.openUserCard({ id: 3 }), undefined);
  assert.deepEqual(missing, ['openUserCard']);
  assert.throws(() => actions.register('joinRoom', () => {}), /已經有人登記了/);
  assert.throws(() => actions.register('register', () => {}), /保留字/);
});

test('state listeners: a selection listener runs when its selection changed, a poll listener every round; one that throws is logged and the rest run', () => {
  const heard = [];
  const logged = [];
  const bridge = { logError: (label, error) => logged.push(label + ':' + error.message) };
  onChange((s) => s.room, (room) => heard.push('room ' + room));
  onPoll(() => { throw new Error('broken'); }, '壞掉的');
  onPoll((s) => heard.push('poll ' + s.round));
  const rounds = [{ room: 'A', round: 1 }, { room: 'A', round: 2 }, { room: 'B', round: 3 }];
  for (const s of rounds) runStateListeners(s, bridge);
  assert.deepEqual(heard, ['room A', 'poll 1', 'poll 2', 'room B', 'poll 3']);
  assert.deepEqual(logged, ['壞掉的:broken', '壞掉的:broken', '壞掉的:broken']);
});

test('state listeners at start-up: only the poll listeners marked for it run, once, with the state; they run again with every round', () => {
  const heard = [];
  const logged = [];
  const bridge = { logError: (label, error) => logged.push(label + ':' + error.message) };
  onPoll((s) => heard.push('watch ' + s.round));
  onPoll(() => { throw new Error('broken'); }, '壞掉的開頭', { atStart: true });
  onPoll((s) => heard.push('room ' + s.round), '房間', { atStart: true });
  onChange((s) => s.round, (round) => heard.push('changed ' + round));
  applyStartState({ round: 0 }, bridge);
  assert.deepEqual(heard, ['room 0']);
  assert.deepEqual(logged, ['壞掉的開頭:broken']);
  runStateListeners({ round: 1 }, bridge);
  assert.deepEqual(heard.filter((h) => h.endsWith(' 1')), ['watch 1', 'room 1', 'changed 1'], 'the first round still reaches every listener');
});
