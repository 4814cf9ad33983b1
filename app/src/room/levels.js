// Shown levels of the room's meters (peak hold with a steady fall, clip marks), the listener
// bars, and the small pictures the mixer shares: knobs, the pan knob, the fader and faces.
import { composeFigure } from '../avatar/figure.js';
import { memberLook } from '../avatar/look-code.js';
import { readyPack, drawPackAvatar } from '../avatar/character-pack.js';

export const FLOOR_DB = -60;
export const FALL_DB_PER_S = 20;
export const MASTER_CLIP_DB = -1.05;
export const CLIP_HOLD_MS = 1000;
export const BAR_STALE_MS = 700;
// A reading stands for this long unless a newer one comes: the shell tells a level that holds
// still only twice a second, and the engine's readings in between said the same.
export const READING_HOLDS_MS = BAR_STALE_MS;

export const levelFill = (db) => Math.max(0, Math.min(1, (db + 60) / 60));

export function createLevelStore() {
  return { shown: new Map(), held: new Map(), heldAt: 0, streams: undefined, inputs: undefined, last: null, clip: new Map(), bars: new Map(), barsAt: 0, room: null };
}
export const levelStore = createLevelStore();

const raise = (store, key, db) => {
  if (typeof db !== 'number' || !Number.isFinite(db)) return;
  const v = Math.max(FLOOR_DB, db);
  store.held.set(key, v);
  if (!(store.shown.get(key) >= v)) store.shown.set(key, v);
};

// What the last reading holds up at `now`: its level while it stands, falling from its end.
const heldAt = (store, key, now) => {
  const v = store.held.get(key);
  if (v === undefined) return FLOOR_DB;
  return v - (FALL_DB_PER_S * Math.max(0, now - store.heldAt - READING_HOLDS_MS)) / 1000;
};

/** Clears every mark when the room changes. */
function followRoom(store, room) {
  if (store.room === room) return;
  store.room = room;
  store.shown.clear();
  store.held.clear();
  store.clip.clear();
  store.bars.clear();
  store.barsAt = 0;
}

/** One frame: the shown levels fall, a new snapshot raises them. */
export function tickLevels(now, snapshot, store = levelStore) {
  followRoom(store, (snapshot && snapshot.room_id) || null);
  // A reading is new when its lists are: a "state" push keeps the last meters' lists as they were.
  const fresh = !!snapshot && (snapshot.stream_levels !== store.streams || snapshot.input_levels !== store.inputs);
  // a new reading ends the last one's hold
  if (fresh) store.held.clear();
  if (store.last !== null) {
    const fall = (FALL_DB_PER_S * Math.max(0, now - store.last)) / 1000;
    for (const [key, v] of store.shown) store.shown.set(key, Math.max(FLOOR_DB, v - fall, heldAt(store, key, now)));
  }
  store.last = now;
  if (!fresh) return;
  store.streams = snapshot.stream_levels;
  store.inputs = snapshot.input_levels;
  store.heldAt = now;
  for (const entry of Array.isArray(snapshot.stream_levels) ? snapshot.stream_levels : []) {
    if (Array.isArray(entry)) raise(store, entry[0], entry[1]);
  }
  raise(store, 'master', snapshot.monitor_level);
  raise(store, 'live-master', snapshot.live_level);
  for (const [key, db] of [['master', snapshot.monitor_level], ['live-master', snapshot.live_level]]) {
    if (typeof db === 'number' && db >= MASTER_CLIP_DB) store.clip.set(key, now + CLIP_HOLD_MS);
  }
  const levels = Array.isArray(snapshot.input_levels) ? snapshot.input_levels : [];
  const inputs = Array.isArray(snapshot.inputs) ? snapshot.inputs : [];
  let mine = null;
  for (const ch of inputs) {
    const db = levels[ch - 1];
    if (typeof db === 'number' && (mine === null || db > mine)) mine = db;
  }
  if (mine !== null) raise(store, 'me', mine);
}

/** The "meters" push's member levels for a listener's bars. */
export function takeBarLevels(list, now, listener, store = levelStore) {
  if (!listener) {
    store.bars.clear();
    return;
  }
  store.bars.clear();
  for (const entry of Array.isArray(list) ? list : []) {
    if (!Array.isArray(entry) || typeof entry[1] !== 'number') continue;
    store.bars.set(entry[0], entry[1]);
    if (entry[1] >= MASTER_CLIP_DB) store.clip.set('bar:' + entry[0], now + CLIP_HOLD_MS);
  }
  store.barsAt = now;
}

export const levelKey = (row) => (row.master ? row.key : row.me || row.mine ? 'me' : row.id);

/** {db, clip} of a mixer strip. */
export function levelOf(row, now, store = levelStore) {
  const key = levelKey(row);
  const db = store.shown.has(key) ? store.shown.get(key) : FLOOR_DB;
  const clip = row.master ? (store.clip.get(key) || 0) > now : db >= 0;
  return { db, clip };
}

/**
 * Milliseconds until a strip's meter, drawn in `steps` lit steps with its clip mark, next looks
 * different by time alone: its level falls a step, or its clip mark ends; Infinity when it rests
 * at the floor. A rise comes with a new reading, which brings its own frame.
 */
export function meterChangesIn(row, now, steps, store = levelStore) {
  const { db, clip } = levelOf(row, now, store);
  let next = Infinity;
  const lit = Math.round(levelFill(db) * steps);
  // a level that a standing reading holds up falls from the reading's end
  const key = levelKey(row);
  const holdEnd = store.heldAt + READING_HOLDS_MS;
  const wait = store.held.has(key) && store.held.get(key) >= db && holdEnd > now ? holdEnd - now : 0;
  // Math.round keeps `lit` while fill * steps >= lit - 0.5
  if (lit > 0) next = wait + ((db - (((lit - 0.5) / steps) * 60 - 60)) * 1000) / FALL_DB_PER_S;
  if (clip) next = Math.min(next, row.master ? store.clip.get(key) - now : wait + (db * 1000) / FALL_DB_PER_S);
  // a hair past the crossing, so that the frame it brings sees the change
  return next === Infinity ? next : Math.max(0, next) + 1;
}

/** {fill, clip} of a listener bar. */
export function barOf(id, now, store = levelStore) {
  if (!store.bars.has(id) || now - store.barsAt > BAR_STALE_MS) return { fill: 0, clip: false };
  return { fill: levelFill(store.bars.get(id)), clip: (store.clip.get('bar:' + id) || 0) > now };
}

/** Milliseconds until a listener bar next looks different by time alone (its level goes stale, its clip mark ends); Infinity when never. */
export function barChangesIn(id, now, store = levelStore) {
  if (!store.bars.has(id) || now - store.barsAt > BAR_STALE_MS) return Infinity;
  let next = store.barsAt + BAR_STALE_MS - now;
  const clip = store.clip.get('bar:' + id) || 0;
  if (clip > now) next = Math.min(next, clip - now);
  // a hair past, so that the frame it brings sees the change
  return Math.max(0, next) + 1;
}

/* ---------- pictures ---------- */

const dot = (put, x, y, c) => put(Math.round(x), Math.round(y), 1, 1, c);

/** A rotary knob of radius 5 centred at (cx, cy); value -1..1 turns ±135° from straight up. */
export function drawKnob(put, cx, cy, value, lit) {
  for (let y = -5; y <= 5; y++) {
    for (let x = -5; x <= 5; x++) {
      const d = Math.hypot(x, y);
      if (d > 5.4) continue;
      const edge = d > 4.5;
      put(cx + x, cy + y, 1, 1, edge ? '#15161b' : x + y < -3 ? '#6c7280' : '#4a4f5c');
    }
  }
  const a = (value * 135 * Math.PI) / 180;
  for (let r = 1; r <= 4; r++) dot(put, cx + Math.sin(a) * r, cy - Math.cos(a) * r, '#f2f2ee');
  put(cx, cy - 7, 1, 1, lit ? '#ffcc33' : '#6b7080');
}

/** The pan knob: the knob and its ring, gold from centre to the value. */
export function drawPanKnob(put, cx, cy, pan) {
  const steps = 90;
  for (let i = 0; i <= steps; i++) {
    const t = -1 + (2 * i) / steps;
    const a = (t * 135 * Math.PI) / 180;
    const on = pan >= 0 ? t >= 0 && t <= pan : t <= 0 && t >= pan;
    for (const r of [7.2, 8]) dot(put, cx + Math.sin(a) * r, cy - Math.cos(a) * r, on && Math.abs(pan) > 0.005 ? '#d99a2b' : '#a8977a');
  }
  drawKnob(put, cx, cy, pan, Math.abs(pan) <= 0.005);
}

/** The fader art of width w and height h with the cap at db (-30 at the bottom). */
export function drawFader(put, w, h, db) {
  const top = 5;
  const bottom = h - 5;
  const yOf = (v) => Math.round(bottom - ((v + 30) / 54) * (bottom - top));
  const mid = Math.floor(w / 2);
  for (let v = 24; v >= -30; v -= 6) {
    const y = yOf(v);
    const long = v % 12 === 0 ? 5 : 3;
    const c = v === 0 ? '#ffcc33' : '#b7bcc6';
    const thick = v === 0 ? 2 : 1;
    put(mid - 4 - long, y, long, thick, c);
    put(mid + 4, y, long, thick, c);
  }
  put(mid - 2, top, 4, bottom - top, '#14151a');
  put(mid - 1, top, 2, bottom - top, '#000');
  const y = yOf(Math.max(-30, Math.min(24, db)));
  put(mid - 6, y - 4, 13, 9, '#d8d8d0');
  put(mid - 6, y, 13, 1, '#30291d');
}

/** Draws a look's face onto a canvas (pack avatar when the pack is ready, else the figure's head). */
export function drawFace(canvas, look) {
  const ctx = canvas.getContext('2d');
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  ctx.imageSmoothingEnabled = false;
  if (!look) return;
  if (look.character && readyPack(look.character)) {
    drawPackAvatar(ctx, look, 0, 0, canvas.width);
    return;
  }
  const plain = Object.assign({}, look);
  delete plain.character;
  const bitmap = composeFigure(plain, 'down', 'stand', 0);
  const u = bitmap.height / 38;
  const side = ((bitmap.width / u - 28) / 2) * u;
  ctx.drawImage(bitmap, side + 2 * u, 0, 24 * u, 24 * u, 0, 0, canvas.width, canvas.height);
}

export const faceLook = (member, ownLook) => (member.me && ownLook ? ownLook : memberLook(member.name, member.id, member.look));

/** Paints `draw(put)` onto a canvas, smoothing off. */
export function paintCanvas(canvas, draw) {
  const ctx = canvas.getContext('2d');
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.imageSmoothingEnabled = false;
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  draw((x, y, w, h, c) => {
    ctx.fillStyle = c;
    ctx.fillRect(x, y, w, h);
  });
}

/** A listener's level bar over a character: 28 segments in a 30 x 5 unit frame, its top-left at (x, y). */
export function drawLevelBar(put, x, y, fill, clip) {
  put(x, y, 30, 5, '#16161d');
  const green = levelFill(-12);
  const orange = levelFill(-3);
  for (let i = 0; i < 28; i++) {
    const t = (i + 0.5) / 28;
    const lit = i / 28 < fill;
    put(x + 1 + i, y + 1, 1, 3, !lit ? '#5a564c' : clip || t >= orange ? '#dd473b' : t < green ? '#86ae70' : '#ee9a3a');
  }
}
