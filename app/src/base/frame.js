// The page's one animation-frame loop; no other module asks for animation frames. Modules
// subscribe to a named phase and every frame runs the phases in FRAME_PHASES order:
//   update      per-frame work of the page's overlays and bars (DOM, timers shown on screen)
//   draw        the stage: its update step, then its picture
//   after-draw  work that follows the stage's frame (the wardrobe preview, the sidebar's tools)
// Within a phase, subscribers run in the order they subscribed (main.js installs in a fixed
// order). A subscriber that throws does not stop the others: its `onError` gets the error, or,
// without one, the error is rethrown from a timer so that it reaches the page's uncaught-error log.
export const FRAME_PHASES = ['update', 'draw', 'after-draw'];

/** A frame loop over `request` (requestAnimationFrame by default); `start()` begins it. */
export function createFrameLoop(request = (fn) => globalThis.requestAnimationFrame(fn)) {
  const phases = new Map(FRAME_PHASES.map((name) => [name, []]));
  const waiting = [];
  let started = false;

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
    request(tick);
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
    /** Starts the loop (once). */
    start() {
      if (started) return;
      started = true;
      request(tick);
    },
  };
}

/** The page's frame loop. */
export const frame = createFrameLoop();
