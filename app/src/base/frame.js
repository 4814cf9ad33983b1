// The page's one animation-frame loop; no other module asks for animation frames. Modules
// subscribe to a named phase and every frame runs the phases in FRAME_PHASES order:
//   update      per-frame work of the page's overlays and bars (DOM, timers shown on screen)
//   draw        the stage: its update step, then its picture
//   after-draw  work that follows the stage's frame (the wardrobe preview, the sidebar's tools)
// Within a phase, subscribers run in the order they subscribed (main.js installs in a fixed
// order). A subscriber that throws does not stop the others: its `onError` gets the error, or,
// without one, the error is rethrown from a timer so that it reaches the page's uncaught-error log.
//
// A frame in which something on screen moves calls `moving()` (the stage when its picture
// changed, the marquee when it scrolled). After IDLE_AFTER frames without one the loop leaves
// the display's frames and runs its phases on a timer, IDLE_MS apart: a still page costs the
// browser no frame at all. Input (keys, pointer, wheel, typing, a resize) or a `moving()` call
// brings it back to every frame at once.
export const FRAME_PHASES = ['update', 'draw', 'after-draw'];
export const IDLE_MS = 100;
export const IDLE_AFTER = 30;
const WAKING_EVENTS = ['keydown', 'keyup', 'pointerdown', 'pointermove', 'pointerup', 'wheel', 'input', 'resize'];

/**
 * A frame loop over `request` (requestAnimationFrame by default) and, while idle, `timer`
 * (setTimeout by default); `start()` begins it.
 */
export function createFrameLoop(
  request = (fn) => globalThis.requestAnimationFrame(fn),
  timer = (fn, ms) => globalThis.setTimeout(fn, ms),
) {
  const phases = new Map(FRAME_PHASES.map((name) => [name, []]));
  const waiting = [];
  let started = false;
  let stillFrames = 0;
  let moved = false;
  let idle = false;
  let turn = 0;  // the number of the one tick that may run next; a stale timer's tick does nothing

  function schedule() {
    const mine = ++turn;
    const run = (t) => { if (mine === turn) tick(t); };
    if (idle) timer(() => run(undefined), IDLE_MS);
    else request(run);
  }

  function wake() {
    stillFrames = 0;
    if (!started || !idle) return;
    idle = false;
    schedule();
  }

  function run(entry, now) {
    try {
      entry.fn(now);
    } catch (error) {
      if (entry.onError) entry.onError(error);
      else setTimeout(() => { throw error; }, 0);
    }
  }

  // A subscriber added during a frame runs from the next one; one removed during a frame stays
  // in its list, marked, until the frame ends.
  let removed = false;
  function tick(t) {
    schedule();
    moved = false;
    const now = typeof t === 'number' ? t : performance.now();
    for (const name of FRAME_PHASES) {
      const list = phases.get(name);
      for (let i = 0, n = list.length; i < n; i++) if (!list[i].gone) run(list[i], now);
    }
    if (removed) {
      removed = false;
      for (const list of phases.values()) for (let i = list.length - 1; i >= 0; i--) if (list[i].gone) list.splice(i, 1);
    }
    for (const done of waiting.splice(0)) done(now);
    stillFrames = moved ? 0 : stillFrames + 1;
    const goIdle = stillFrames >= IDLE_AFTER;
    if (goIdle !== idle) {
      idle = goIdle;
      schedule();
    }
  }

  return {
    /** Runs `fn(now)` in `phase` every frame from the next one on; answers the unsubscribe call. */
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
    /** Resolves with the frame time once the next frame ran all its phases. */
    afterNextFrame() {
      return new Promise((resolve) => waiting.push(resolve));
    },
    /** Something on screen moves this frame: the loop keeps to the display's frames. */
    moving() {
      moved = true;
      wake();
    },
    /** Back to every frame now (the loop idles again after IDLE_AFTER still frames). */
    wake,
    /** Whether the loop runs on its idle timer. */
    idling: () => idle,
    /** Starts the loop (once); input on `target` (the window by default) wakes it. */
    start(target = typeof window !== 'undefined' ? window : null) {
      if (started) return;
      started = true;
      if (target) for (const name of WAKING_EVENTS) target.addEventListener(name, wake, { capture: true, passive: true });
      schedule();
    },
  };
}

/** The page's frame loop. */
export const frame = createFrameLoop();
