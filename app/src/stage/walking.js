// Tile-by-tile walking: held keys and quick taps, collision, smooth steps, and
// remote members following the positions the room reports.
import { prefersReducedMotion } from '../base/images.js';

/** A standing figure's breath advances a step every BREATH_STEP_MS. */
export const BREATH_STEP_MS = 160;

export const STEP_MS = 170;
export const JUMP_TILES = 4;
export const QUICK_STEP_MS = 0.6 * STEP_MS;
export const MAX_TAPS = 3;

export const KEY_DIRECTIONS = {
  ArrowUp: 'up', KeyW: 'up', ArrowDown: 'down', KeyS: 'down',
  ArrowLeft: 'left', KeyA: 'left', ArrowRight: 'right', KeyD: 'right',
};
const DELTA = { up: [0, -1], down: [0, 1], left: [-1, 0], right: [1, 0] };

export const walk = {
  sceneKey: null,
  scene: { w: 16, h: 10, objects: [], floorObjects: [], exits: [] },
  player: null,
  others: [],
  heldDirections: [],
  heldKeys: new Set(),
};

export function makeActor(look, name, [x, y], dir = 'down') {
  return { look, name, x, y, px: x, py: y, dir, moving: false, t0: 0, from: [x, y], step: 0, taps: [] };
}

export function setScene(key, scene) {
  walk.sceneKey = key;
  walk.scene = scene;
}
export function setActors(player, others = []) {
  walk.player = player;
  walk.others = others;
}
export const addActor = (actor) => { walk.others.push(actor); };
export const keepActors = (predicate) => { walk.others = walk.others.filter(predicate); };
export function setLayoutObjects(layout, objects, floorObjects) {
  walk.scene.layout = layout;
  walk.scene.objects = objects;
  walk.scene.floorObjects = floorObjects;
}
export function setPlayerSub(sub, subColor) {
  if (walk.player) Object.assign(walk.player, { sub, subColor });
}
export const setPlayerName = (name) => { if (walk.player) walk.player.name = name; };
export const setPlayerInstrument = (inst) => { if (walk.player) walk.player.inst = inst; };
export const setPlayerSeat = (seat) => { if (walk.player) walk.player.seat = seat; };
export const setPlayerLook = (look) => { if (walk.player) walk.player.look = look; };

export function keyDown(event) {
  const dir = KEY_DIRECTIONS[event.code];
  if (!dir) return false;
  walk.heldKeys.add(event.code);
  walk.heldDirections = walk.heldDirections.filter((d) => d !== dir);
  walk.heldDirections.push(dir);
  if (!event.repeat && walk.player) {
    walk.player.taps = walk.player.taps || [];
    walk.player.taps.push(dir);
    while (walk.player.taps.length > MAX_TAPS) walk.player.taps.shift();
  }
  if (event.preventDefault) event.preventDefault();
  return true;
}

export function keyUp(code) {
  const dir = KEY_DIRECTIONS[code];
  walk.heldKeys.delete(code);
  if (!dir) return;
  const stillHeld = [...walk.heldKeys].some((c) => KEY_DIRECTIONS[c] === dir);
  if (!stillHeld) walk.heldDirections = walk.heldDirections.filter((d) => d !== dir);
}

export const clearHeldDirections = () => { walk.heldDirections = []; };
export function clearHeldKeys() {
  walk.heldKeys.clear();
  walk.heldDirections = [];
}
export function clearTaps() {
  if (walk.player) walk.player.taps = [];
}
export function clearAllInput() {
  clearHeldKeys();
  clearTaps();
}

function nextDirection() {
  const p = walk.player;
  if (p && p.taps && p.taps.length) return p.taps.shift();
  return walk.heldDirections.length ? walk.heldDirections[walk.heldDirections.length - 1] : null;
}

export function blockerAt(x, y, ignore) {
  const s = walk.scene;
  if (x < 0 || y < 0 || x >= s.w || y >= s.h) return true;
  if (s.wall && s.wall(x, y)) return true;
  for (const o of s.objects || []) {
    if (o.foot) {
      const [fx, fy, fw, fd] = o.foot;
      if (x >= fx && x < fx + fw && y >= fy && y < fy + fd) return o;
    } else if (o.block) {
      const [bx, by, bw, bh] = o.block;
      const ox = Math.floor(o.x) + bx, oy = Math.floor(o.y) + by;
      if (x >= ox && x < ox + bw && y >= oy && y < oy + bh) return o;
    } else {
      const ox = Math.floor(o.x), oy = Math.floor(o.y);
      if (x >= ox && x < ox + Math.ceil(o.sw / 16) && y >= oy && y < oy + Math.ceil(o.sh / 16)) return o;
    }
  }
  for (const a of [walk.player, ...walk.others]) {
    if (a && a !== ignore && a.x === x && a.y === y) return a;
  }
  return null;
}

export function facingBlocker() {
  const p = walk.player;
  if (!p) return null;
  const [dx, dy] = DELTA[p.dir];
  return blockerAt(p.x + dx, p.y + dy, p);
}

const inRange = (v, r) => (Array.isArray(r) ? v >= r[0] && v <= r[1] : v === r);

function stepActor(actor, dir, now, onExit) {
  actor.dir = dir;
  if (actor === walk.player) {
    const exit = (walk.scene.exits || []).find((e) => e.dir === dir && inRange(actor.x, e.x) && inRange(actor.y, e.y));
    if (exit) {
      onExit(exit);
      return 'exit';
    }
  }
  const [dx, dy] = DELTA[dir];
  if (blockerAt(actor.x + dx, actor.y + dy, actor)) return 'blocked';
  actor.from = [actor.x, actor.y];
  actor.x += dx;
  actor.y += dy;
  actor.moving = true;
  actor.t0 = now;
  return 'step';
}

/** A standing actor at `now`: on its tile, at the step of its breath (none under reduced motion). */
export function standStill(a, now) {
  a.px = a.x;
  a.py = a.y;
  a.step = prefersReducedMotion() ? 0 : Math.floor(now / BREATH_STEP_MS);
}

export function advanceActors(now, allowInput, onExit = () => {}) {
  const p = walk.player;
  if (!allowInput && p) p.taps = [];
  if (p && p.moving && allowInput && now - p.t0 >= STEP_MS) {
    const dir = nextDirection();
    if (dir) {
      const end = p.t0 + STEP_MS;
      p.moving = false;
      p.px = p.x;
      p.py = p.y;
      if (stepActor(p, dir, now - end < STEP_MS ? end : now, onExit) === 'exit') return false;
    }
  }
  for (const a of [p, ...walk.others]) {
    if (!a) continue;
    if (a.moving) {
      const k = Math.min(1, (now - a.t0) / (a.stepMs || STEP_MS));
      a.px = a.from[0] + (a.x - a.from[0]) * k;
      a.py = a.from[1] + (a.y - a.from[1]) * k;
      a.step = Math.floor(now / 110);
      if (k >= 1) {
        a.moving = false;
        a.px = a.x;
        a.py = a.y;
      }
    } else standStill(a, now);
  }
  if (p && !p.moving && allowInput) {
    const dir = nextDirection();
    if (dir && stepActor(p, dir, now, onExit) === 'exit') return false;
  }
  return true;
}

export function followGoals(now) {
  for (const a of walk.others) {
    if (a.moving || !a.goal) continue;
    const dx = a.goal.x - a.x;
    const dy = a.goal.y - a.y;
    const n = Math.abs(dx) + Math.abs(dy);
    if (n === 0) {
      if (a.goal.d) a.dir = a.goal.d;
    } else if (n > JUMP_TILES) {
      a.x = a.px = a.goal.x;
      a.y = a.py = a.goal.y;
      if (a.goal.d) a.dir = a.goal.d;
    } else {
      const dir = dx !== 0 ? (dx > 0 ? 'right' : 'left') : dy > 0 ? 'down' : 'up';
      const [sx, sy] = DELTA[dir];
      a.dir = dir;
      a.from = [a.x, a.y];
      a.x += sx;
      a.y += sy;
      a.moving = true;
      a.t0 = now;
      a.stepMs = n > 1 ? QUICK_STEP_MS : STEP_MS;
    }
  }
}

export function keepActorsInside() {
  const h = walk.scene.h;
  for (const a of [walk.player, ...walk.others]) {
    if (a && a.y >= h - 1) {
      a.y = a.py = h - 2;
      a.moving = false;
      a.px = a.x;
    }
  }
}
