// Generates the paper doll's head, eye grids and hi-res hair art as page data.
// Deterministic: the same source always gives the same grids.
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname } from 'node:path';
import { hex, toHex, mixRgb, noise } from './pixel.mjs';

const out = process.argv[2];

/* ---------- heads (56 x 52) ---------- */

function grid(w, h) {
  return Array.from({ length: h }, () => new Array(w).fill('.'));
}
const inEllipse = (x, y, cx, cy, rx, ry) => ((x + 0.5 - cx) / rx) ** 2 + ((y + 0.5 - cy) / ry) ** 2 <= 1;

function paintSkin(g, cx, cy, rx, ry, lightX, lightY) {
  for (let y = 0; y < g.length; y++) for (let x = 0; x < g[0].length; x++) {
    if (!inEllipse(x, y, cx, cy, rx, ry)) continue;
    const nx = (x + 0.5 - cx) / rx, ny = (y + 0.5 - cy) / ry;
    let ch = 'S';
    if (nx * 0.55 + ny * 0.85 > 0.82 || nx * nx + ny * ny > 0.9) ch = 's';
    if (inEllipse(x, y, lightX, lightY, rx * 0.32, ry * 0.22)) ch = 'l';
    g[y][x] = ch;
  }
}

const ROUND_EYE = ['.EEEEE.', 'EEIIIEE', 'EIWWIIE', 'EIWWIIE', 'EIIIIIE', 'EIIIIIE', '.EIIIE.', '..EEE..'];
const ROUND_SIDE = ['.EEE.', 'EEIIE', 'WWIIE', 'WWIIE', 'IIIIE', 'IIIIE', '.III.', '..EE.'];

function stamp(g, rows, x0, y0, mirror = false) {
  rows.forEach((row, r) => {
    const cells = mirror ? row.split('').reverse() : row.split('');
    cells.forEach((ch, c) => { if (ch !== '.') g[y0 + r][x0 + c] = ch; });
  });
}

function frontHead() {
  const g = grid(56, 52);
  for (const ex of [6.5, 48.5]) for (let y = 0; y < 52; y++) for (let x = 0; x < 56; x++) {
    if (inEllipse(x, y, ex, 37, 3, 4.5)) g[y][x] = 's';
  }
  paintSkin(g, 27.5, 32.5, 20.5, 19, 20, 21);
  stamp(g, ROUND_EYE, 15, 31);
  stamp(g, ROUND_EYE, 34, 31, true);
  for (let x = 13; x <= 20; x++) g[40][x] = 'B';
  for (let x = 35; x <= 42; x++) g[40][x] = 'B';
  // mouth: a small open smile
  for (let x = 25; x <= 30; x++) g[44][x] = 'M';
  for (let x = 26; x <= 29; x++) g[45][x] = 'm';
  g[46][27] = 'M'; g[46][28] = 'M';
  // cheek shade that never opens (not touching the mouth)
  g[47][13] = 'm'; g[47][42] = 'm';
  return g.map((r) => r.join(''));
}

function sideHead() {
  const g = grid(56, 52);
  paintSkin(g, 26, 32.5, 18.5, 19, 20, 21);
  // nose
  g[37][7] = 'S'; g[38][7] = 'S'; g[38][6] = 's'; g[39][7] = 's';
  // ear
  for (let y = 31; y <= 41; y++) for (let x = 30; x <= 36; x++) {
    if (inEllipse(x, y, 33.5, 36.5, 3.5, 5.5)) g[y][x] = inEllipse(x, y, 33.5, 36.5, 2, 4) ? 'S' : 's';
  }
  stamp(g, ROUND_SIDE, 17, 31);
  for (let x = 16; x <= 21; x++) g[40][x] = 'B';
  for (let x = 11; x <= 14; x++) g[44][x] = 'M';
  g[45][12] = 'm'; g[45][13] = 'm';
  return g.map((r) => r.join(''));
}

function backHead() {
  const g = grid(56, 52);
  for (const ex of [6.5, 48.5]) for (let y = 0; y < 52; y++) for (let x = 0; x < 56; x++) {
    if (inEllipse(x, y, ex, 37, 3, 4.5)) g[y][x] = 's';
  }
  paintSkin(g, 27.5, 32.5, 20.5, 19, 27.5, 20);
  return g.map((r) => r.join(''));
}

/* ---------- eye grids ---------- */

const eyeGrids = {
  dot: { front: ['..................', '..................', '....EE......EE....', '....IW......IW....', '....II......II....', '..................'],
    side: ['........', '........', '...EE...', '...IW...', '...II...'] },
  round: { front: ['..................', '...EEEE....EEEE...', '...IWWI....IWWI...', '...IIII....IIII...', '....EE......EE....', '..................'],
    side: ['........', '...EEE..', '...WII..', '...III..', '....E...'] },
  sparkle: { front: ['..E............E..', '...EEEE....EEEE...', '...EIWI....IWIE...', '...EIJI....IJIE...', '...EIII....IIIE...', '....EE......EE....'],
    side: ['..E.....', '...EEE..', '...WIE..', '...JIE..', '...EE...'] },
  smile: { front: ['..................', '..................', '....EE......EE....', '...E..E....E..E...', '..................', '..................'],
    side: ['........', '........', '...EE...', '..E..E..', '........'] },
  sharp: { front: ['..................', '......E....E......', '...EEEE....EEEE...', '...IWII....IIWI...', '....III....III....', '..................'],
    side: ['........', '.....E..', '...EEE..', '...WII..', '....I...'] },
  sleepy: { front: ['..................', '..................', '...EEEE....EEEE...', '...IIWI....IWII...', '....EE......EE....', '..................'],
    side: ['........', '........', '...EEE..', '...IWI..', '....E...'] },
  droopy: { front: ['..................', '...EEE......EEE...', '...IWIE....EIWI...', '...IIIE....EIII...', '..EE..........EE..', '..................'],
    side: ['........', '...EE...', '...WIE..', '...IIE..', '..EE....'] },
  star: { front: ['..................', '...EEEE....EEEE...', '...IJWI....IWJI...', '...JWJI....IJWJ...', '...IJII....IIJI...', '....EE......EE....'],
    side: ['........', '...EEE..', '...WJI..', '...JWJ..', '...EE...'] },
  keen: { front: ['..................', '..EEEE......EEEE..', '...EIWI....IWIE...', '....EIE....EIE....', '..................', '..................'],
    side: ['........', '..EEEE..', '...WIE..', '...EIE..', '........'] },
  white: { front: ['..................', '...EEEE....EEEE...', '...wIIw....wIIw...', '...wIWw....wWIw...', '....EE......EE....', '..................'],
    side: ['........', '...EEE..', '...WIw..', '...IIw..', '...EE...'] },
};

/* ---------- hair ---------- */

const HAIR_RAMPS = {
  gold: ['#fff1c4', '#f4c984', '#b18b59'], black: ['#5d5568', '#3a3340', '#221d28'], grey: ['#c8ccd4', '#9aa0ac', '#6a707c'],
  brown: ['#b27a52', '#8a5a3c', '#5e3a25'], teal: ['#9af0e0', '#3fb8a8', '#1f6a70'],
};
const WARM = '#fff3d6';
const COOL = '#1c1430';

function palette32(native, n = 32) {
  const [light, base, shadeC] = HAIR_RAMPS[native];
  const stops = [mixRgb(light, WARM, 0.35), hex(light), hex(base), hex(shadeC), mixRgb(shadeC, COOL, 0.55)];
  const out = [];
  for (let i = 0; i < n; i++) {
    const t = (i / (n - 1)) * (stops.length - 1);
    const k = Math.min(stops.length - 2, Math.floor(t));
    out.push(toHex(mixRgb(stops[k], stops[k + 1], t - k)));
  }
  return out;
}

const CX = 35.5; // head centre in the hair frame (head column 27.5 + 8)

// Hair silhouettes per style: returns {front, side, back} predicates and fringe edges.
function shapes(style) {
  const S = {
    bob: { cap: [29, 24.5, 27], fringe: (x) => 27 + Math.round(Math.abs(x - CX) * 0.18) + (noise(x, 1, 3) > 0.6 ? 1 : 0), len: 50, inner: 17, back: 52, sideFr: 28 },
    sidepart: { cap: [28, 25, 27.5], fringe: (x) => (x < 44 ? 24 + Math.round((44 - x) * 0.35) : 22 + Math.round((x - 44) * 0.9)), len: 42, inner: 18, back: 46, sideFr: 27, volume: 2 },
    frontspike: { cap: [30, 23, 25], fringe: (x) => 22 + (noise(x >> 1, 2, 5) > 0.5 ? 1 : 0), len: 34, inner: 20, back: 40, sideFr: 23, spikes: [[27, 6, 5], [35.5, 4, 6], [44, 6, 5], [20, 12, 4], [51, 12, 4]] },
    longwave: { cap: [29, 24.5, 27], fringe: (x) => 22 + Math.round(Math.abs(x - CX) < 3 ? 2 : 6 - Math.abs(x - CX) * 0.15), part: true, len: 62, inner: 16, back: 62, sideFr: 24, wave: true },
    softcrop: { cap: [30, 23.5, 25.5], fringe: (x) => 28 + (((x >> 2) % 2) ? 1 : -1), len: 36, inner: 19, back: 42, sideFr: 29 },
    hime: { cap: [29, 24.5, 27], fringe: () => 29, len: 70, inner: 15, back: 70, sideFr: 29, hime: true },
    comma: { cap: [30, 23.5, 25.5], fringe: (x) => (x < 40 ? 30 - Math.round(Math.max(0, x - 30) * 0.3) : 24), len: 36, inner: 19, back: 42, sideFr: 28, comma: true },
    hush: { cap: [29, 24, 26.5], fringe: (x) => 26 + (noise(x >> 1, 3, 7) > 0.5 ? 2 : 0), len: 46, inner: 18, back: 50, sideFr: 27, layered: true },
    jellyfish: { cap: [29, 24, 27], fringe: () => 27, len: 40, inner: 17, back: 70, sideFr: 27, jelly: true },
    pixie: { cap: [31, 22.5, 24.5], fringe: (x) => 25 - Math.round((x - 24) * 0.12), len: 34, inner: 20, back: 40, sideFr: 25 },
    tealspike: { cap: [31, 23, 24], fringe: (x) => 23 + (noise(x >> 1, 4, 9) > 0.5 ? 1 : 0), len: 32, inner: 20, back: 40, sideFr: 24,
      spikes: [[24, 2, 6], [31, 0, 6], [38, 0, 6], [45, 2, 6], [17, 9, 5], [52, 9, 5]] },
  }[style];
  const [cy, rx, ry] = S.cap;
  const vol = S.volume || 0;
  const cap = (x, y, cxx = CX) => inEllipse(x, y, cxx, cy - vol, rx + vol * 0.5, ry + vol);
  const spikeAt = (x, y, list, shift = 0) => (list || []).some(([sx, tip, half]) => {
    const X = sx + shift;
    const depth = (y - tip) / Math.max(1, cy - ry + 6 - tip);
    return y >= tip && y < cy && Math.abs(x + 0.5 - X) <= half * Math.min(1, Math.max(0, depth));
  });
  const front = (x, y) => {
    const d = Math.abs(x + 0.5 - CX);
    if (spikeAt(x, y, S.spikes)) return true;
    if (!cap(x, y) && !(y > cy && d >= S.inner && d <= rx + 1.5 && y <= S.len)) return false;
    if (y <= S.fringe(x)) return true;
    if (S.hime && d >= 13 && d <= 19 && y <= 48) return true;
    if (S.comma && x >= 20 && x <= 27 && y <= 36 && y >= 24) return true;
    if (d >= S.inner) {
      if (S.jelly) return y <= (d > 19 ? S.len + 12 : S.len);
      if (S.wave) return y <= S.len + Math.round(Math.sin(y / 4) * 1.5) && d <= rx + 1 + Math.sin(y / 5) * 1.5;
      return y <= S.len && (y <= cy + ry * 0.6 || d <= rx + 0.5);
    }
    return false;
  };
  const sideCx = CX - 1;
  const side = (x, y) => {
    if (spikeAt(x, y, S.spikes, 2)) return true;
    const inCap = cap(x, y, sideCx + 1);
    if (inCap && y <= S.sideFr) return true;
    if (inCap && x >= 40) return true;
    if (S.hime && x >= 18 && x <= 26 && y > S.sideFr && y <= 48) return true;
    if (S.comma && x >= 14 && x <= 22 && y > S.sideFr && y <= 36) return true;
    const backLen = S.jelly ? S.back - 6 : S.len;
    if (x >= 38 && x <= sideCx + rx + 1 && y > cy && y <= backLen) return true;
    return false;
  };
  const back = (x, y) => {
    const d = Math.abs(x + 0.5 - CX);
    if (spikeAt(x, y, S.spikes)) return true;
    if (cap(x, y)) return y <= S.back;
    return y > cy && y <= S.back && d <= rx + (S.wave ? 1.5 + Math.sin(y / 5) : 0.5);
  };
  return { front, side, back, S, cy, ry };
}

function shadeHair(mask, w, h, top, symbols, n) {
  const rows = [];
  for (let y = 0; y < h; y++) {
    let row = '';
    for (let x = 0; x < w; x++) {
      if (!mask(x, y)) { row += '.'; continue; }
      const edge = !mask(x - 1, y) || !mask(x + 1, y) || !mask(x, y - 1) || !mask(x, y + 1);
      const lit = ((x - CX) / 30) * 0.45 + ((y - top) / 50) * 0.9;
      let idx = 6 + lit * 20;
      const strand = noise(x, Math.floor(y / 5), 11) - 0.5;
      idx += strand * 6 + (((x + (y >> 3)) % 4) === 0 ? 2 : 0);
      const band = Math.abs(y - (top + 9 + Math.sin(x / 6) * 1.5)) < 1.6;
      if (band && noise(x, y, 13) > 0.25) idx -= 9;
      if (edge) idx = Math.max(idx + 8, n - 4);
      idx = Math.max(0, Math.min(n - 1, Math.round(idx)));
      row += symbols[idx];
    }
    rows.push(row);
  }
  return rows;
}

function shadowRows(mask, headTest, w, h) {
  const rows = [];
  for (let y = 0; y < h; y++) {
    let row = '';
    for (let x = 0; x < w; x++) {
      if (mask(x, y) || !headTest(x - 8, y)) { row += '.'; continue; }
      if (mask(x, y - 1) || mask(x, y - 2) && !mask(x, y - 1)) row += mask(x, y - 1) ? '2' : '1';
      else if (mask(x - 1, y) || mask(x + 1, y)) row += '1';
      else row += '.';
    }
    rows.push(row);
  }
  return rows;
}

const STYLE_META = [
  ['bob', 'gold', 64, true, true, 0], ['sidepart', 'gold', 64, true, true, 0], ['frontspike', 'black', 64, false, true, 2],
  ['longwave', 'grey', 64, true, true, 0], ['softcrop', 'brown', 64, false, false, 1], ['hime', 'black', 72, false, false, 0],
  ['comma', 'brown', 64, false, false, 2], ['hush', 'grey', 64, false, false, 1], ['jellyfish', 'black', 72, false, false, 0],
  ['pixie', 'brown', 64, false, false, 3], ['tealspike', null, 76, false, false, 0],
];

const DEFAULT_SYMBOLS = '0123456789ABCDEFGHIJKLMNOPQRSTUV';

const heads = { front: frontHead(), side: sideHead(), back: backHead() };
const headMask = (view) => (x, y) => x >= 0 && y >= 0 && x < 56 && y < 52 && heads[view][y][x] !== '.';

const hairArt = {};
for (const [id, native, rows, undercoat, shadows, topRow] of STYLE_META) {
  const { front, side, back, cy, ry } = shapes(id);
  const n = id === 'tealspike' ? 96 : 32;
  const palette = palette32(native || 'teal', n);
  let symbols = DEFAULT_SYMBOLS;
  if (n > 32) for (let i = 32; i < n; i++) symbols += String.fromCharCode(0xe000 + i - 32);
  const top = cy - ry;
  const inFrame = (fn) => (x, y) => x >= 0 && y >= 0 && x < 72 && y < rows && fn(x, y);
  const views = {
    front: shadeHair(inFrame(front), 72, rows, top, symbols, n),
    side: shadeHair(inFrame(side), 72, rows, top, symbols, n),
    back: shadeHair(inFrame(back), 72, rows, top, symbols, n),
  };
  const shadowViews = shadows ? {
    front: shadowRows(inFrame(front), headMask('front'), 72, rows),
    side: shadowRows(inFrame(side), headMask('side'), 72, rows),
    back: shadowRows(inFrame(back), headMask('back'), 72, rows),
  } : { front: null, side: null, back: null };
  hairArt[id] = { native, palette, symbols: n > 32 ? symbols : undefined, views, shadows: shadowViews, undercoat, topRow };
}

mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, '// Generated by tools/gen-avatar-art.mjs; do not edit.\n'
  + 'export const heads = ' + JSON.stringify(heads) + ';\n'
  + 'export const eyeGrids = ' + JSON.stringify(eyeGrids) + ';\n'
  + 'export const hairArt = ' + JSON.stringify(hairArt) + ';\n');
