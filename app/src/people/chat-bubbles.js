// Speech bubbles over the characters for new room chat lines. Entering a room starts them
// afresh and keeps quiet for a moment, so a room's history is never replayed as bubbles.
import { makeCanvas } from '../base/images.js';
import { fitText } from '../base/bitmap-text.js';
import { frame, STAGE_PART } from '../base/frame.js';

export const QUIET_MS = 3000;
const MAX_LINES = 3;
const CACHE_MAX = 60;
const PAD = 17;
const TAIL = 26;
const FILL = '#fffdf5';
const INK = '#1b1d23';
const TEXT = '#22252d';

export const bubbleState = { room: null, lastSeq: 0, quietUntil: 0, bubbles: new Map(), boxes: [] };

/** How long a line's bubble stays (ms). */
export const bubbleMs = (text) => Math.min(12000, 4000 + 150 * Array.from(String(text)).length);

/** The text scale for c device dots per canvas unit: one font dot covers whole device dots. */
export function bubbleScale(c) {
  const f = Math.max(1, Math.floor(c + 0.001));
  return Math.max(Math.max(1, Math.round(c)), f >= 2 ? f + 1 : f) / c;
}

/** Takes the new lines into bubbles; `self` is the player's member id. */
export function refreshBubbles(key, lines, now, { live, self }) {
  const b = bubbleState;
  const last = lines.length ? lines[lines.length - 1].seq : 0;
  if (key !== b.room) {
    b.room = key;
    b.lastSeq = typeof last === 'number' ? last : 0;
    b.quietUntil = live ? now + QUIET_MS : 0;
    b.bubbles.clear();
    return;
  }
  for (const line of lines) {
    if (!(line.seq > b.lastSeq) || now < b.quietUntil) continue;
    const who = line.from === 'me' || (self !== null && self !== undefined && line.from === self) ? 'me' : line.from;
    b.bubbles.set(String(who), { text: String(line.text ?? ''), until: now + bubbleMs(line.text ?? '') });
  }
  if (typeof last === 'number' && last > b.lastSeq) b.lastSeq = last;
}

/** At most three wrapped lines; the third holds the rest, cut with "…" to the width. */
export function bubbleLines(text, width, wrap, fit) {
  const lines = wrap(text, width);
  if (lines.length <= MAX_LINES) return lines;
  return [...lines.slice(0, MAX_LINES - 1), fit(lines.slice(MAX_LINES - 1).join(''), width)];
}

const angle = (dx, dy) => ((Math.atan2(dy, dx) * 180) / Math.PI + 360) % 360;

/** The bubble's dots: 0 outside, 1 fill, 2 outline; box coordinates start PAD in (and TAIL lower when flipped). */
export function bubbleMask(S, p, tailX, flipped) {
  const w = S + 2 * PAD;
  const h = p + 2 * PAD + TAIL;
  const oy = PAD + (flipped ? TAIL : 0);
  const circles = [];
  const row = (n, y, radii) => {
    for (let k = 0; k < n; k++) circles.push({ x: 6 + (k * (S - 12)) / (n - 1), y, r: radii[k % radii.length] });
  };
  row(Math.max(2, Math.ceil((S - 12) / 22) + 1), 4, [14, 12, 13.5, 12.5]);
  const firstTop = circles[0];
  row(Math.max(2, Math.ceil((S - 12) / 18) + 1), p - 4, [11, 10, 11.5, 10.5]);
  const side = Math.min(12, p / 2 + 3);
  const left = { x: 1, y: p / 2 + 1, r: side };
  circles.push(left, { x: S - 1, y: p / 2 - 1, r: side });
  const tx = Math.min(S - 6, Math.max(2, tailX));
  if (flipped) circles.push({ x: tx + 4, y: -19, r: 3.4 }, { x: tx, y: -23, r: 2.2 });
  else circles.push({ x: tx + 4, y: p + 16, r: 3.4 }, { x: tx, y: p + 23, r: 2.2 });
  const mask = new Uint8Array(w * h);
  for (let j = 0; j < h; j++) {
    for (let i = 0; i < w; i++) {
      const x = i - PAD + 0.5;
      const y = j - oy + 0.5;
      const inside = (x >= 2 && x <= S - 2 && y >= 4 && y <= p - 4) || circles.some((c) => (x - c.x) ** 2 + (y - c.y) ** 2 <= c.r * c.r);
      if (inside) mask[j * w + i] = 1;
    }
  }
  const out = mask.slice();
  for (let j = 0; j < h; j++) {
    for (let i = 0; i < w; i++) {
      if (mask[j * w + i]) continue;
      search: for (let dy = -2; dy <= 2; dy++) {
        for (let dx = -2; dx <= 2; dx++) {
          if (Math.abs(dx) + Math.abs(dy) > 3) continue;
          const ii = i + dx;
          const jj = j + dy;
          if (ii >= 0 && jj >= 0 && ii < w && jj < h && mask[jj * w + ii]) {
            out[j * w + i] = 2;
            break search;
          }
        }
      }
    }
  }
  // puff lines inside the left side circle and the first top circle
  const puffs = [[left, [[100, 150], [162, 180]]], [firstTop, [[205, 225], [235, 250]]]];
  for (const [c, ranges] of puffs) {
    for (let j = 0; j < h; j++) {
      for (let i = 0; i < w; i++) {
        if (out[j * w + i] !== 1) continue;
        const dx = i - PAD + 0.5 - c.x;
        const dy = j - oy + 0.5 - c.y;
        const d = Math.hypot(dx, dy);
        if (d < c.r - 5 || d > c.r - 3) continue;
        const a = angle(dx, dy);
        if (ranges.some(([lo, hi]) => a >= lo && a <= hi)) out[j * w + i] = 2;
      }
    }
  }
  return { w, h, dots: out };
}

const cache = new Map();
function bubbleImage(S, p, tailX, flipped) {
  const key = S + ',' + p + ',' + tailX + ',' + flipped;
  let image = cache.get(key);
  if (image) return image;
  if (cache.size > CACHE_MAX) cache.clear();
  const { w, h, dots } = bubbleMask(S, p, tailX, flipped);
  image = makeCanvas(w, h);
  const g = image.getContext('2d');
  for (let j = 0; j < h; j++) {
    for (let i = 0; i < w; i++) {
      const v = dots[j * w + i];
      if (!v) continue;
      g.fillStyle = v === 1 ? FILL : INK;
      g.fillRect(i, j, 1, 1);
    }
  }
  cache.set(key, image);
  return image;
}

/**
 * Draws the bubbles (canvas units) over the placed characters, the player first; answers the
 * drawn rectangles. `text` = {base, wrap(text, width, scale), width(text, scale), draw(text, x, y, scale, color)}.
 */
export function drawChatBubbles(ctx, placed, W, now, text, isPlayer) {
  const b = bubbleState;
  const boxes = [];
  const c = text.base;
  const d = bubbleScale(c);
  const u = Math.round(15 * d);
  const wrapWidth = 168 * d;
  const order = [...placed].sort((x, y) => (isPlayer(y.actor) ? 1 : 0) - (isPlayer(x.actor) ? 1 : 0));
  for (const ch of order) {
    const a = ch.actor;
    const key = isPlayer(a) ? 'me' : String(a.id ?? a.name);
    const bubble = b.bubbles.get(key);
    if (!bubble) continue;
    if (now >= bubble.until) {
      b.bubbles.delete(key);
      continue;
    }
    frame.wakeAt(bubble.until, STAGE_PART);
    const lines = bubbleLines(bubble.text, wrapWidth, (t, w) => text.wrap(t, w, d), (t, w) => fitText(t, w, d));
    if (!lines.length) continue;
    const p = lines.length * u + 10;
    const S = Math.ceil(Math.max(...lines.map((l) => text.width(l, d))) + 18);
    const anchor = ch.cx;
    const headY = ch.footY - (ch.footY - ch.headTop) - (a.name || a.sub ? 40 : 25);
    const left = Math.round(Math.max(4 + PAD, Math.min(W - S - 4 - PAD, anchor - 4)));
    const flipped = headY + 7 - TAIL - p - PAD < 2;
    const top = flipped ? ch.footY + TAIL - 4 : headY + 7 - TAIL - p;
    const image = bubbleImage(S, p, Math.round(anchor - left), flipped);
    const rect = { x: left - PAD, y: top - PAD - (flipped ? TAIL : 0), w: image.width, h: image.height };
    ctx.drawImage(image, rect.x, rect.y);
    boxes.push(rect);
    lines.forEach((line, i) => {
      const y = top + 5 + Math.round(12 * d) + i * u;
      text.draw(line, left + S / 2, y, d, TEXT);
      text.draw(line, left + S / 2 + 1 / c, y, d, TEXT);
    });
  }
  b.boxes = boxes;
  return boxes;
}
