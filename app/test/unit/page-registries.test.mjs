// The page's shared registries: the frame loop's phases, the overlay registry, the named
// actions and the state listeners.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createFrameLoop, FRAME_PHASES, IDLE_AFTER } from '../../src/base/frame.js';
import { registerOverlay, openOverlay, closeOverlay, toggleOverlay, isOverlayOpen, anyOpen, escapeOverlays, openInGroup, wantsCapture } from '../../src/stage/overlays.js';
import { createActions } from '../../src/stage/actions.js';
import { onChange, onPoll, runStateListeners, applyStartState } from '../../src/engine/page-state.js';
import { engineBridge, createEngineBridge, steadyLevels } from '../../src/engine/engine-bridge.js';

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

/**
 * A frame loop over display frames, timers and a clock the test runs by hand; `input` stands for
 * the window. `step()` runs the display frames asked for so far (one display frame, 16 ms);
 * `advance(ms)` moves the clock, firing the timers that fall due.
 */
function stillLoop() {
  const frames = [];
  const timers = new Map();
  let clock = 0;
  let nextTimer = 1;
  const input = new EventTarget();
  const loop = createFrameLoop(
    (fn) => frames.push(fn),
    (fn, ms) => { timers.set(nextTimer, { fn, at: clock + ms }); return nextTimer++; },
    (handle) => timers.delete(handle),
    () => clock,
  );
  let runs = 0;
  const ranAt = [];
  loop.on('update', (now) => { runs++; ranAt.push(now); });
  const step = () => {
    const asked = frames.splice(0);
    clock += 16;
    for (const fn of asked) fn(clock);
    return asked.length;
  };
  const advance = (ms) => {
    const end = clock + ms;
    for (;;) {
      const due = [...timers].filter(([, t]) => t.at <= end).sort((x, y) => x[1].at - y[1].at)[0];
      if (!due) break;
      timers.delete(due[0]);
      clock = Math.max(clock, due[1].at);
      due[1].fn();
    }
    clock = end;
  };
  /**
   * Runs what is due now, display frames and timers, until nothing is (at most `limit` frames);
   * answers how many frames ran.
   */
  const settle = (limit = 10 * IDLE_AFTER) => {
    const from = runs;
    while (runs - from < limit) {
      if (frames.length) step();
      else if ([...timers.values()].some((t) => t.at <= clock)) advance(0);
      else break;
    }
    return runs - from;
  };
  /** Fires the earliest timer alone, at its time, as a browser does: what it sets runs later. */
  const fireNext = () => {
    const [id, t] = [...timers].sort((x, y) => x[1].at - y[1].at)[0];
    timers.delete(id);
    clock = Math.max(clock, t.at);
    t.fn();
    return t.at;
  };
  return { loop, step, advance, settle, fireNext, input, runs: () => runs, ranAt, timers, frames };
}

test('frame: a still page runs no phase and holds no timer once IDLE_AFTER still frames ran', () => {
  const { loop, advance, settle, input, runs, timers, frames } = stillLoop();
  loop.start(input);
  assert.equal(settle(), IDLE_AFTER, 'the start runs one run of display frames');
  assert.equal(loop.idling(), true);
  const before = runs();
  advance(60000);
  assert.equal(runs(), before, 'a minute of nothing: no phase ran');
  assert.equal(frames.length, 0, 'no display frame is asked for');
  assert.equal(timers.size, 0, 'no timer is kept');
});

test('frame: moving() keeps every display frame; input brings back a run of IDLE_AFTER frames', () => {
  const { loop, step, settle, input, runs } = stillLoop();
  let moves = true;
  loop.on('draw', () => { if (moves) loop.moving(); });
  loop.start(input);
  for (let i = 0; i < 3 * IDLE_AFTER; i++) assert.equal(step(), 1, 'frame ' + i + ' asked for exactly one next frame');
  assert.equal(loop.idling(), false, 'a moving page never idles');
  moves = false;
  assert.equal(settle(), IDLE_AFTER, 'it stops IDLE_AFTER frames after the last move');
  const asleep = runs();
  for (const name of ['keydown', 'pointermove', 'wheel', 'resize']) {
    input.dispatchEvent(new Event(name));
    assert.equal(loop.idling(), false, name + ' wakes the loop');
    assert.equal(settle(), IDLE_AFTER, name + ': one run of still frames, then nothing');
  }
  assert.equal(runs(), asleep + 4 * IDLE_AFTER);
});

test('frame: request() brings exactly one frame, however many ask before it runs', () => {
  const { loop, step, settle, input, runs, frames } = stillLoop();
  loop.start(input);
  settle();
  const before = runs();
  loop.request();
  loop.request();
  loop.request();
  assert.equal(frames.length, 0, 'a still page\'s one frame asks for no display frame');
  assert.equal(settle(), 1);
  assert.equal(runs(), before + 1);
  assert.equal(loop.idling(), true, 'one frame does not start a run of display frames');
  // asked during a run of display frames: no frame beside the run's
  input.dispatchEvent(new Event('keydown'));
  step();
  loop.request();
  assert.equal(settle(), IDLE_AFTER - 1);
});

test('frame: wakeAt brings one frame at its time; of several asked times the earliest wins; a past time runs now', () => {
  const { loop, advance, settle, input, runs, ranAt, timers } = stillLoop();
  loop.start(input);
  settle();
  /** The frames that ran over `ms` of the clock. */
  const over = (ms) => {
    const from = runs();
    advance(ms);
    settle();
    return runs() - from;
  };
  const t0 = ranAt[ranAt.length - 1];
  loop.wakeAt(t0 + 5000);
  loop.wakeIn(2000);   // the clock stands at t0: at t0 + 2000
  loop.wakeAt(t0 + 3000);
  assert.equal(timers.size, 1, 'one timer for the earliest time');
  assert.equal(over(1999), 0, 'nothing before the earliest time');
  assert.equal(over(1), 1, 'one frame at it');
  assert.equal(ranAt[ranAt.length - 1], t0 + 2000, 'at its time');
  // the later asks are not kept: a subscriber asks again from the frame it ran in
  assert.equal(over(10000), 0);
  assert.equal(timers.size, 0);
  let next = 1000;
  loop.on('update', (now) => { if (next) loop.wakeAt(now + next); });
  loop.request();
  settle();
  assert.equal(timers.size, 1, 'asked from its frame');
  for (let i = 0; i < 5; i++) assert.equal(over(1000), 1, 'turn ' + i + ': one frame a second');
  next = 0;
  over(1000);
  assert.equal(over(60000), 0, 'it stopped asking: no frame');
  loop.wakeAt(-1);
  assert.equal(settle(), 1, 'a time already past runs at once');
});

test('frame: an asked time\'s frame runs in that time\'s timer, a part\'s too; on a run of display frames it is the next one', () => {
  const { loop, step, settle, fireNext, input, runs, ranAt, timers, frames } = stillLoop();
  const parts = [];
  loop.onPart('levels', (now) => parts.push(now));
  loop.start(input);
  settle();
  const t0 = ranAt[ranAt.length - 1];
  const cases = [
    { part: undefined, at: t0 + 1000, wholeFrames: 1, partFrames: 0 },
    { part: 'levels', at: t0 + 2050, wholeFrames: 0, partFrames: 1 },
  ];
  for (const c of cases) {
    const from = { whole: runs(), parts: parts.length };
    loop.wakeAt(c.at, c.part);
    assert.equal(fireNext(), c.at);
    const label = (c.part || 'the whole page') + ' at ' + c.at;
    assert.equal(runs() - from.whole, c.wholeFrames, label + ': frames of the whole page in the timer');
    assert.equal(parts.length - from.parts, c.partFrames, label + ': part frames in the timer');
    assert.equal([...ranAt, ...parts].pop(), c.at, label + ': at its time');
    assert.equal(timers.size, 0, label + ': no second timer for it');
    assert.equal(loop.idling(), true);
  }
  // awake: the asked time goes to the run's next display frame, not a frame of its own
  input.dispatchEvent(new Event('keydown'));
  step();
  const before = runs();
  loop.wakeIn(5);
  fireNext();
  assert.equal(runs(), before, 'no frame beside the run\'s');
  assert.equal(frames.length, 1, 'the run\'s next frame is asked for');
  assert.equal(settle(), IDLE_AFTER - 1);
});

test('frame: a frame asked for new readings alone says so; one asked for anything else too does not', () => {
  const cases = [
    { name: 'a reading alone', ask: () => {}, alone: true },
    { name: 'two readings', ask: (loop, at) => loop.readingOnGrid(50, at), alone: true },
    { name: 'a reading and a change', ask: (loop) => loop.request(), alone: false },
    { name: 'a reading and a time asked for the same moment', ask: (loop, at) => loop.wakeAt(at), alone: false },
    { name: 'a reading and a part due at the same moment', ask: (loop, at) => loop.wakeAt(at, 'stage'), alone: false },
    { name: 'a reading on a run of display frames', ask: (loop, at, input) => input.dispatchEvent(new Event('keydown')), alone: false, run: true },
  ];
  for (const c of cases) {
    const { loop, settle, advance, input, ranAt } = stillLoop();
    const seen = [];
    loop.on('draw', () => seen.push(loop.forReadingOnly()));
    loop.onPart('stage', () => seen.push('part:' + loop.forReadingOnly()));
    loop.start(input);
    settle();
    seen.length = 0;
    // on the grid's next step: the reading is due now, with whatever else the case asks
    const at = Math.ceil((ranAt[ranAt.length - 1] + 1) / 50) * 50;
    advance(at - ranAt[ranAt.length - 1]);
    loop.readingOnGrid(50);
    c.ask(loop, at, input);
    advance(0);  // the timers due now fire before a display frame, as in a browser
    settle();
    assert.ok(seen.length >= 1, c.name + ': a frame ran');
    assert.equal(seen[0], c.alone, c.name + ': ' + JSON.stringify(seen));
    assert.ok(seen.slice(1).every((v) => v === false), c.name + ': the frames after it: ' + JSON.stringify(seen));
    // (a run's frames come at the display's times)
    if (!c.run) assert.ok(ranAt.includes(at), c.name + ': the reading\'s frame ran on the grid: ' + JSON.stringify(ranAt));
    assert.equal(loop.forReadingOnly(), false, c.name + ': outside a frame');
  }
  // a reading and a time asked for the whole page share one frame, at the earlier of the two,
  // whichever was asked first, as before readings had times of their own
  for (const first of ['reading', 'time']) {
    for (const [reading, time] of [[150, 120], [150, 150], [100, 150]]) {  // readings on the 50 ms grid
      const { loop, settle, advance, input, runs, ranAt } = stillLoop();
      const seen = [];
      loop.on('draw', () => seen.push(loop.forReadingOnly()));
      loop.start(input);
      settle();
      const from = Math.ceil(ranAt[ranAt.length - 1] / 50) * 50 + 50;
      advance(from - ranAt[ranAt.length - 1]);
      seen.length = 0;
      const before = runs();
      const asks = { reading: () => loop.readingOnGrid(50, from + reading), time: () => loop.wakeAt(from + time) };
      asks[first]();
      asks[first === 'reading' ? 'time' : 'reading']();
      advance(200);
      settle();
      const label = first + ' first, the reading at +' + reading + ', the time at +' + time;
      const one = time <= reading;
      assert.equal(runs() - before, one ? 1 : 2, label + ': frames ' + JSON.stringify(ranAt.slice(-2)));
      assert.equal(ranAt[ranAt.length - (one ? 1 : 2)], from + Math.min(reading, time), label + ': the first frame at the earlier time');
      assert.deepEqual(seen, one ? [false] : [true, false], label);
    }
  }
  // a part frame alone is no frame of the whole page
  const { loop, settle, fireNext, input, ranAt } = stillLoop();
  const seen = [];
  loop.onPart('stage', () => seen.push(loop.forReadingOnly()));
  loop.start(input);
  settle();
  loop.wakeAt(ranAt[ranAt.length - 1] + 100, 'stage');
  fireNext();
  assert.deepEqual(seen, [false]);
});

test('meters: each level within the steady band of the one told before stays as told', () => {
  const last = { input_levels: [-40.5, null, -12], stream_levels: [[3, -20], [7, null]], monitor_level: -6, live_level: null };
  const cases = [
    ['nothing moved', { input_levels: [-40.5, null, -12], monitor_level: -6 }, { input_levels: [-40.5, null, -12], monitor_level: -6 }],
    ['inside the band each way', { input_levels: [-40.46, null, -12.049], monitor_level: -5.96 }, { input_levels: [-40.5, null, -12], monitor_level: -6 }],
    ['just beyond the band', { input_levels: [-40.56, null, -11.94], monitor_level: -7 }, { input_levels: [-40.56, null, -11.94], monitor_level: -7 }],
    ['silence and sound come through', { input_levels: [null, -50, -12.01] }, { input_levels: [null, -50, -12] }],
    ['a channel the last lacked', { input_levels: [-40.5, null, -12, -3] }, { input_levels: [-40.5, null, -12, -3] }],
    ['streams by their id, not their place', { stream_levels: [[7, -30], [3, -20.02], [9, -1]] }, { stream_levels: [[7, -30], [3, -20], [9, -1]] }],
    ['the live mix', { live_level: -3 }, { live_level: -3 }],
  ];
  for (const [name, data, want] of cases) assert.deepEqual(steadyLevels(data, last), want, name);
  assert.deepEqual(steadyLevels({ monitor_level: -6.01 }, null), { monitor_level: -6.01 }, 'nothing told before');
});

test('frame: an engine message, a shell event and an answer each bring one frame, before the answer\'s caller goes on', async () => {
  const { loop, settle, advance, input, runs, ranAt } = stillLoop();
  loop.start(input);
  settle();
  const listeners = new Map();
  let answer = null;
  const shell = {
    invoke: (cmd, args) => new Promise((resolve) => { answer = () => resolve({ cmd, args }); }),
    listen: async (event, fn) => { listeners.set(event, fn); return () => {}; },
  };
  const bridge = createEngineBridge({ __VANTRELO_SHELL__: shell }, () => loop.request(), () => loop.onGrid(50));
  await new Promise((resolve) => setImmediate(resolve));
  settle();  // the answers of the bridge's own start (app_info)
  const before = runs();
  listeners.get('vt')(JSON.stringify({ type: 'state', data: { mode: 'lobby' } }));
  assert.equal(settle(), 1, 'a state message: one frame');
  listeners.get('vt')(JSON.stringify({ type: 'moves', data: {} }));
  listeners.get('vt')(JSON.stringify({ type: 'emote', data: {} }));
  assert.equal(settle(), 1, 'two messages before a frame: one frame');
  const meters = (level) => JSON.stringify({ type: 'meters', data: { input_level_db: level } });
  // a meters message brings its frame on the meters' grid, within 50 ms
  const onGrid = () => {
    const from = runs();
    settle();
    advance(50);
    settle();
    if (runs() > from) assert.equal(ranAt[ranAt.length - 1] % 50, 0, 'the frame ran on the grid: ' + ranAt[ranAt.length - 1]);
    return runs() - from;
  };
  listeners.get('vt')(meters(-40));
  assert.equal(onGrid(), 1, 'meters: one frame');
  const changes = bridge._cache.changes;
  listeners.get('vt')(meters(-40));
  assert.equal(onGrid(), 0, 'the same meters again: none');
  assert.equal(bridge._cache.changes, changes, 'nor for the state poll, which reads the changes');
  listeners.get('vt')(meters(-38));
  listeners.get('vt')(meters(-37));
  assert.equal(onGrid(), 1, 'changed meters, twice before the grid: one frame');
  assert.equal(bridge._cache.changes, changes + 2, 'each changed meters counts for the poll');
  // a steady tone's peak read a hundredth of a dB apart in turn: no frame, the first level kept
  const tone = (db, received) => JSON.stringify({ type: 'meters', data: { monitor_level: db, report: { received } } });
  listeners.get('vt')(tone(-40.54, 1));
  assert.equal(onGrid(), 1, 'a new level: one frame');
  listeners.get('vt')(tone(-40.55, 1));
  listeners.get('vt')(tone(-40.540000915527344, 1));
  listeners.get('vt')(tone(-40.58, 1));
  assert.equal(onGrid(), 0, 'levels within the steady band: none');
  assert.equal(bridge._cache.state.monitor_level, -40.54);
  listeners.get('vt')(tone(-40.55, 2));
  assert.equal(onGrid(), 1, 'the same level beside a changed report: one frame');
  assert.equal(bridge._cache.state.monitor_level, -40.54);
  listeners.get('vt')(tone(-40.6, 2));
  assert.equal(onGrid(), 1, 'a level that moved by the band: one frame');
  assert.equal(bridge._cache.state.monitor_level, -40.6);
  listeners.get('vt')('not json');
  assert.equal(settle(), 0, 'a message that is not one: none');
  const dropped = [];
  bridge.onFileDrop((path) => dropped.push(path));
  await new Promise((resolve) => setImmediate(resolve));
  listeners.get('file-drop')({ paths: ['/tmp/a.wav'] });
  assert.deepEqual(dropped, ['/tmp/a.wav']);
  assert.equal(settle(), 1, 'a shell event: one frame');
  const asked = bridge.airdropMode();
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(settle(), 0, 'no frame while the answer is awaited');
  answer();
  let framesAsked = null;
  await asked.then(() => { framesAsked = settle(); });
  assert.equal(framesAsked, 1, 'the answer asked for its frame by the time its caller went on');
  assert.equal(runs(), before + 9, 'no other frame');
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

test('overlays: the input is wanted while an open overlay says so, not by a closed one or one without a say', () => {
  const open = { meter: false, asks: false, quiet: false };
  let asks = true;
  registerOverlay('t-cap-meter', { kind: 'screen', close: () => {}, isOpen: () => open.meter, capture: () => true });
  registerOverlay('t-cap-asks', { kind: 'dialog', close: () => {}, isOpen: () => open.asks, capture: () => asks });
  registerOverlay('t-cap-quiet', { kind: 'panel', close: () => {}, isOpen: () => open.quiet });
  assert.equal(wantsCapture(), false, 'nothing open');
  open.quiet = true;
  assert.equal(wantsCapture(), false, 'an open overlay without a say');
  open.asks = true;
  assert.equal(wantsCapture(), true);
  asks = false;
  assert.equal(wantsCapture(), false, 'an open one that no longer needs it');
  open.meter = true;
  assert.equal(wantsCapture(), true);
  open.meter = false;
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
  assert.throws(() => actions.register('openUserCrad', () => {}), /不在 ACTION_NAMES/, 'a name off the list');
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
