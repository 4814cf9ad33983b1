// A canvas that is painted only when its picture changes. A frame draws into `ctx`, a stand-in
// for the canvas's 2D context that writes the frame's calls into a list; `commit()` compares
// that list with the list last put on the canvas and replays it there only when they differ.
// An unchanged frame costs the browser no paint, no compositing and no new frame buffer.
//
// Pictures (images, canvases) are compared by identity: a canvas drawn through `ctx` must not
// be painted over later (every picture cache of the page makes a new canvas for a new picture),
// unless each new drawing of it is told with `redrawn(canvas)`: its count is then part of the
// picture.
// Gradients are compared by their arguments and colour stops.

const METHODS = [
  'fillRect', 'clearRect', 'strokeRect', 'drawImage', 'setTransform', 'resetTransform', 'save', 'restore',
  'beginPath', 'closePath', 'moveTo', 'lineTo', 'rect', 'arc', 'ellipse', 'quadraticCurveTo', 'bezierCurveTo',
  'fill', 'stroke', 'clip', 'translate', 'scale', 'rotate', 'fillText', 'strokeText',
];
const PROPS = [
  'fillStyle', 'strokeStyle', 'globalAlpha', 'lineWidth', 'lineCap', 'lineJoin', 'imageSmoothingEnabled',
  'imageSmoothingQuality', 'globalCompositeOperation', 'font', 'textAlign', 'textBaseline',
];
const SAVE = METHODS.indexOf('save');
const RESTORE = METHODS.indexOf('restore');
const DRAW_IMAGE = METHODS.indexOf('drawImage');
const STAMP = METHODS.length + PROPS.length;  // a redrawn canvas's count: compared, never replayed

const stamps = new WeakMap();
/** `canvas`, drawn into pictures, was painted anew in place. */
export function redrawn(canvas) {
  stamps.set(canvas, (stamps.get(canvas) || 0) + 1);
}

class RecordedGradient {
  constructor(kind, args) {
    this.kind = kind;
    this.args = args;
    this.stops = [];
    this.made = null;
  }

  addColorStop(offset, color) {
    this.stops.push(offset, color);
  }

  same(other) {
    if (!(other instanceof RecordedGradient) || other.kind !== this.kind) return false;
    const a = this.args.concat(this.stops);
    const b = other.args.concat(other.stops);
    return a.length === b.length && a.every((v, i) => v === b[i]);
  }

  make(target) {
    if (!this.made) {
      this.made = target[this.kind](...this.args);
      for (let i = 0; i < this.stops.length; i += 2) this.made.addColorStop(this.stops[i], this.stops[i + 1]);
    }
    return this.made;
  }
}

const same = (a, b) => a === b || (a instanceof RecordedGradient && a.same(b));

// A plain loop: a still stage compares its whole list every frame it is drawn.
function unchanged(list, shown) {
  if (list.length !== shown.length) return false;
  for (let i = 0; i < list.length; i++) if (list[i] !== shown[i] && !same(list[i], shown[i])) return false;
  return true;
}

/**
 * The recording stand-in for `target` (a CanvasRenderingContext2D). Each op is stored flat:
 * its number (methods first, then properties), its argument count, its arguments.
 */
export function createPicture(target) {
  let ops = [];
  let shown = null;  // the list on the canvas, or null when the canvas must be painted anyway
  let state = {};
  const stack = [];
  let paints = 0;
  let records = 0;

  const ctx = { canvas: target.canvas };
  METHODS.forEach((name, code) => {
    ctx[name] = (...args) => {
      if (code === SAVE) stack.push({ ...state });
      else if (code === RESTORE && stack.length) state = stack.pop();
      else if (code === DRAW_IMAGE && stamps.has(args[0])) ops.push(STAMP, 1, stamps.get(args[0]));
      ops.push(code, args.length, ...args);
    };
  });
  PROPS.forEach((name, i) => {
    const code = METHODS.length + i;
    Object.defineProperty(ctx, name, {
      get: () => state[name],
      set: (value) => {
        state[name] = value;
        ops.push(code, 1, value);
      },
    });
  });
  ctx.createLinearGradient = (...args) => new RecordedGradient('createLinearGradient', args);
  ctx.createRadialGradient = (...args) => new RecordedGradient('createRadialGradient', args);
  ctx.measureText = (text) => {
    const kept = target.font;
    target.font = state.font;
    const metrics = target.measureText(text);
    target.font = kept;
    return metrics;
  };

  function replay(list) {
    for (let i = 0; i < list.length;) {
      const code = list[i];
      const n = list[i + 1];
      const args = list.slice(i + 2, i + 2 + n);
      i += 2 + n;
      for (let k = 0; k < n; k++) if (args[k] instanceof RecordedGradient) args[k] = args[k].make(target);
      if (code === STAMP) continue;
      if (code < METHODS.length) target[METHODS[code]](...args);
      else target[PROPS[code - METHODS.length]] = args[0];
    }
  }

  return {
    ctx,
    /** Starts a frame's list from the canvas's present state. */
    begin() {
      records++;
      ops = [];
      stack.length = 0;
      state = {};
      for (const name of PROPS) state[name] = target[name];
    },
    /** Ends the frame: paints it when it differs from the picture shown; answers whether it painted. */
    commit() {
      const list = ops;
      ops = [];
      if (shown && unchanged(list, shown)) return false;
      replay(list);
      shown = list;
      paints++;
      return true;
    },
    /** The canvas was cleared or resized: the next frame paints whatever it holds. */
    invalidate() {
      shown = null;
    },
    /** Whether the canvas shows a committed picture (none yet, or cleared since). */
    shows: () => shown !== null,
    /** How many frames were painted (for tests and the console). */
    paints: () => paints,
    /** How many frames were recorded, painted or not (for tests and the console). */
    records: () => records,
  };
}
