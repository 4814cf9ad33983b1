// The page's one animation-frame loop; no other module asks for animation frames. Modules
// subscribe to a named phase and every frame runs the phases in FRAME_PHASES order:
//   update      per-frame work of the page's overlays and bars (DOM, timers shown on screen)
//   draw        the stage: its update step, then its picture
//   after-draw  work that follows the stage's frame (the wardrobe preview, the sidebar's tools)
// Within a phase, subscribers run in the order they subscribed (main.js installs in a fixed
// order). A subscriber that throws does not stop the others: its `onError` gets the error, or,
// without one, the error is rethrown from a timer so that it reaches the page's uncaught-error log.
//
// A still page runs no frame at all. Frames come from:
//   - `moving()`: something on screen moves this frame (the stage when its picture changed, the
//     marquee when it scrolled); the loop keeps to the display's frames until IDLE_AFTER frames
//     pass without one;
//   - `wake()`, and input (keys, pointer, wheel, typing, a resize, the page shown again): the
//     same run of display frames, so that what input starts is seen through;
//   - `request()`: one frame, for a change from outside (an engine message, an answer);
//   - `wakeAt(ms)` / `wakeIn(ms)`: one frame at a time a subscriber needs one (a countdown's
//     next second, a notice's end); one timer stands for the earliest time asked. Only that one
//     is kept: a subscriber asks again, for its next time, from the frame it runs in.
// Off a run of display frames, such one frame runs from a timer (an asked time's in the timer of
// that time): a still page costs the browser no display frame.
//
// A part frame runs only what one named part of the page draws (`onPart`), for a change that
// touches nothing else: the level meters' falls. `wakeAt(ms, part)` and `onGrid(ms, from, part)`
// ask for one; a frame of the whole page asked for the same moment takes its place, as the
// whole page's subscribers draw that part too.
//
// A new reading of the engine's levels brings a frame of the whole page (`readingOnGrid`), as
// levels show in many places; a renderer that draws little of them asks `forReadingOnly()`
// and, in a frame run for nothing else, may keep what it shows when its share is unchanged.
export const FRAME_PHASES = ['update', 'draw', 'after-draw'];
export const IDLE_AFTER = 30;
const WHOLE = Symbol('whole page');
const READING = Symbol('a reading');  // a frame of the whole page for a new reading of the levels
// Level meters are drawn on one grid of this many ms: a new reading and the meters' falls
// share their frames, at most 20 a second.
export const LEVELS_FRAME_MS = 50;
// The parts: the stage's picture alone (a figure's breath, a prop's next frame), and the
// mixer strips' meters alone (a fall between readings).
export const STAGE_PART = 'stage';
export const LEVELS_PART = 'levels';
const WAKING_EVENTS = ['keydown', 'keyup', 'pointerdown', 'pointermove', 'pointerup', 'wheel', 'input', 'resize'];

/**
 * A frame loop over `request` (requestAnimationFrame by default), `timer` and `cancel`
 * (setTimeout and clearTimeout) for asked times, and `clock` (performance.now), the time
 * base of `wakeAt`; `start()` begins it.
 */
export function createFrameLoop(
  request = (fn) => globalThis.requestAnimationFrame(fn),
  timer = (fn, ms) => globalThis.setTimeout(fn, ms),
  cancel = (handle) => globalThis.clearTimeout(handle),
  clock = () => performance.now(),
) {
  const phases = new Map(FRAME_PHASES.map((name) => [name, []]));
  const waiting = [];
  let started = false;
  let asked = false;    // a display frame is asked for and has not run yet
  let soon = null;      // the timer of one frame off the display's frames
  let running = 0;      // display frames left in the current run (0: the loop is still)
  let moved = false;
  // The next frame runs the whole page when asked for a new reading or for anything else.
  let forReading = false;
  let forOther = false;
  let readingOnly = false;      // the frame running now runs for a reading alone
  const wantedParts = new Set(); // else the parts it runs
  const parts = new Map();      // part name -> its subscribers
  const wakes = new Map();      // part name, or WHOLE -> the earliest time asked
  let wakeTime = Infinity;
  let wakeHandle = null;
  let frames = 0;

  // On a run of display frames the next one is asked for; a still page's one frame comes from
  // a timer, as a display frame would cost the browser a frame of its own.
  function ask() {
    forOther = true;
    schedule();
  }

  function schedule() {
    if (!started) return;
    if (running > 0) {
      if (soon !== null) {
        cancel(soon);
        soon = null;
      }
      if (asked) return;
      asked = true;
      request((t) => {
        asked = false;
        tick(t);
      });
    } else if (!asked && soon === null) {
      soon = timer(() => {
        soon = null;
        tick(undefined);
      }, 0);
    }
  }

  function wake() {
    running = IDLE_AFTER;
    ask();
  }

  function run(entry, now) {
    try {
      entry.fn(now);
    } catch (error) {
      if (entry.onError) entry.onError(error);
      else setTimeout(() => { throw error; }, 0);
    }
  }

  function wakeAt(at, part = WHOLE) {
    // a frame of the whole page draws a new reading too: the two share one time, the earlier
    if (part === READING && wakes.has(WHOLE) && wakes.get(WHOLE) <= at) return;
    if (part === WHOLE && wakes.has(READING) && at <= wakes.get(READING)) wakes.delete(READING);
    if (!(at < (wakes.has(part) ? wakes.get(part) : Infinity))) return;
    wakes.set(part, at);
    arm();
  }

  // One timer, for the earliest time asked. When it fires, what is due runs in that timer, so
  // at its time: a second timer for it would come later (nested timers wait 4 ms at least) and
  // let the page show the time past without its frame. On a run of display frames it goes to
  // the run's next frame.
  function arm() {
    let next = Infinity;
    for (const at of wakes.values()) if (at < next) next = at;
    if (next === wakeTime) return;
    if (wakeHandle !== null) cancel(wakeHandle);
    wakeHandle = null;
    wakeTime = next;
    if (next === Infinity) return;
    wakeHandle = timer(() => {
      wakeHandle = null;
      wakeTime = Infinity;
      const now = clock();
      let due = false;
      for (const [part, at] of [...wakes]) {
        if (at > now) continue;
        wakes.delete(part);
        if (part === WHOLE) forOther = true;
        else if (part === READING) forReading = true;
        else wantedParts.add(part);
        due = true;
      }
      arm();
      if (!due || !started) return;
      if (running > 0 || asked) {
        schedule();
        return;
      }
      if (soon !== null) {
        cancel(soon);
        soon = null;
      }
      tick(undefined);
    }, Math.max(0, next - clock()));
  }

  // A subscriber added during a frame runs from the next one; one removed during a frame stays
  // in its list, marked, until the frame ends.
  let removed = false;
  function tick(t) {
    frames++;
    moved = false;
    const now = typeof t === 'number' ? t : clock();
    if (!forReading && !forOther && running === 0) {
      const names = [...wantedParts];
      wantedParts.clear();
      for (const name of names) for (const entry of parts.get(name) || []) if (!entry.gone) run(entry, now);
      return;
    }
    // a part due now is drawn by this frame: it is not for the reading alone
    readingOnly = forReading && !forOther && running === 0 && wantedParts.size === 0;
    forReading = false;
    forOther = false;
    wantedParts.clear();
    for (const name of FRAME_PHASES) {
      const list = phases.get(name);
      for (let i = 0, n = list.length; i < n; i++) if (!list[i].gone) run(list[i], now);
    }
    readingOnly = false;
    if (removed) {
      removed = false;
      for (const list of [...phases.values(), ...parts.values()]) for (let i = list.length - 1; i >= 0; i--) if (list[i].gone) list.splice(i, 1);
    }
    for (const done of waiting.splice(0)) done(now);
    if (moved) running = IDLE_AFTER;
    else if (running > 0) running--;
    if (running > 0) ask();
  }

  return {
    /** Runs `fn(now)` in `phase` on every frame from the next one on; answers the unsubscribe call. */
    on(phase, fn, onError = null) {
      const list = phases.get(phase);
      if (!list) throw new Error('frame.on:' + phase + ' 不在 FRAME_PHASES(frame)');
      const entry = { fn, onError, gone: false };
      list.push(entry);
      return () => {
        entry.gone = true;
        removed = true;
      };
    },
    /**
     * Runs `fn(now)` in each part frame of `name` (never in a frame of the whole page, whose own
     * subscribers draw that part); answers the unsubscribe call.
     */
    onPart(name, fn, onError = null) {
      if (!parts.has(name)) parts.set(name, []);
      const entry = { fn, onError, gone: false };
      parts.get(name).push(entry);
      return () => {
        entry.gone = true;
        removed = true;
      };
    },
    /** Resolves with the frame time once the next frame ran all its phases (asks for that frame). */
    afterNextFrame() {
      const done = new Promise((resolve) => waiting.push(resolve));
      ask();
      return done;
    },
    /** Something on screen moves this frame: the loop keeps to the display's frames. */
    moving() {
      moved = true;
      wake();
    },
    /** Back to every display frame now (the loop stops again after IDLE_AFTER still frames). */
    wake,
    /** One frame soon: something the page shows may have changed. */
    request: ask,
    /**
     * One frame at `at` (the clock's time, performance.now()) or soon after; the earliest asked
     * time wins. With `part`, a part frame of it.
     */
    wakeAt: (at, part) => wakeAt(at, part === undefined ? WHOLE : part),
    /** One frame in `ms`. */
    wakeIn: (ms) => wakeAt(clock() + ms),
    /** One frame (of `part`, when given) at the first multiple of `ms` of the clock at or after `from` (now by default). */
    onGrid: (ms, from = clock(), part) => wakeAt(Math.ceil(from / ms) * ms, part === undefined ? WHOLE : part),
    /** A frame of the whole page for a new reading of the levels, on the grid of `ms` as `onGrid`. */
    readingOnGrid: (ms, from = clock()) => wakeAt(Math.ceil(from / ms) * ms, READING),
    /**
     * Whether the frame running now is one of the whole page asked for by nothing but new
     * readings: no other change, input, asked time or part is due in it.
     */
    forReadingOnly: () => readingOnly,
    /** How many frames have run. */
    count: () => frames,
    /** Whether the loop runs and asks for no display frame (a frame may still come from a timer). */
    idling: () => running === 0 && !asked,
    /** Starts the loop (once) with one frame; input on `target` (the window by default) wakes it. */
    start(target = typeof window !== 'undefined' ? window : null) {
      if (started) return;
      started = true;
      if (target) for (const name of WAKING_EVENTS) target.addEventListener(name, wake, { capture: true, passive: true });
      const doc = target && target.document;
      if (doc) doc.addEventListener('visibilitychange', () => { if (!doc.hidden) wake(); });
      wake();
    },
  };
}

/** The page's frame loop. */
export const frame = createFrameLoop();

/**
 * For a picture that changes every `ms` of the clock (an animation's frames): one frame of the
 * page's loop (of `part` when given) when its next frame is due after `now`.
 */
export function stepsEvery(now, ms, part) {
  frame.wakeAt((Math.floor(now / ms) + 1) * ms, part);
}

/** setTimeout for work that changes what the page shows: a frame of the page's loop follows it. */
export function later(fn, ms) {
  return setTimeout(() => {
    try {
      fn();
    } finally {
      frame.request();
    }
  }, ms);
}
