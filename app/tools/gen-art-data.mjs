// Generates the bitmap furniture, the two bitmap themes and the gift sheet as
// PNG data URLs for the page bundle. Original pixel art, drawn by code.
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname } from 'node:path';
import { Raster, hex, mixRgb, shade, noise } from './pixel.mjs';

const out = process.argv[2];
const LINE = '#363745';

// Draw with a paint function, then outline the silhouette.
function art(w, h, paint, outline = LINE) {
  const r = new Raster(w, h);
  paint(r);
  r.outline(outline);
  return r;
}

function sofa(r, body, dark, light, w = 48, h = 28) {
  r.rect(2, 4, w - 4, 12, body);            // back
  r.rect(3, 5, w - 6, 2, light);
  for (let x = 6; x < w - 6; x += Math.floor((w - 12) / 2)) r.rect(x, 6, 1, 9, dark);
  r.rect(1, 14, w - 2, 8, body);            // seat
  r.rect(2, 14, w - 4, 2, light);
  r.rect(0, 10, 5, 14, dark); r.rect(w - 5, 10, 5, 14, dark); // arms
  r.rect(1, 10, 3, 2, light); r.rect(w - 4, 10, 3, 2, light);
  r.rect(3, h - 5, 3, 3, '#5a3b25'); r.rect(w - 6, h - 5, 3, 3, '#5a3b25');
}

function rug(r, w, h, base, border, pattern, round) {
  const cx = w / 2, cy = h / 2;
  if (round) {
    r.ellipse(cx, cy, w / 2 - 1, h / 2 - 1, border);
    r.ellipse(cx, cy, w / 2 - 3, h / 2 - 3, base);
    r.ellipse(cx, cy, w / 2 - 9, h / 2 - 7, pattern);
    r.ellipse(cx, cy, w / 2 - 11, h / 2 - 9, base);
    r.ellipse(cx, cy, 6, 4, pattern);
  } else {
    r.rect(1, 1, w - 2, h - 2, border);
    r.rect(3, 3, w - 6, h - 6, base);
    for (let x = 6; x < w - 6; x += 8) for (let y = 6; y < h - 6; y += 8) {
      r.rect(x + 2, y, 1, 5, pattern); r.rect(x, y + 2, 5, 1, pattern);
    }
    for (let x = 2; x < w - 2; x += 3) { r.set(x, 0, border); r.set(x, h - 1, border); }
  }
}

function keys(r, x, y, w, body, white = '#f4f0e4') {
  r.rect(x, y, w, 6, body);
  r.rect(x + 1, y + 2, w - 2, 3, white);
  for (let k = x + 2; k < x + w - 1; k += 2) r.rect(k, y + 2, 1, 3, '#bdb5a4');
  for (let k = x + 2; k < x + w - 2; k += 4) r.rect(k, y + 2, 2, 2, '#23242a');
}

function guitar(r, body, light, stripe) {
  r.rect(7, 2, 3, 3, '#5a3b25');
  r.rect(8, 5, 1, 11, '#c59a62');
  const prof = [2, 3, 4, 4, 3, 3, 4, 5, 5, 5, 5, 4, 4, 3, 2, 1];
  prof.forEach((hw, i) => {
    r.rect(8 - hw, 14 + i, hw * 2 + 1, 1, stripe && i % 3 === 0 ? stripe : body);
    if (hw > 1) r.set(9 - hw, 14 + i, light);
  });
  r.rect(7, 21, 3, 1, '#2a2b33'); r.rect(7, 24, 3, 1, '#2a2b33');
  r.rect(4, 29, 9, 1, '#4a4c58'); r.rect(4, 30, 1, 2, '#4a4c58'); r.rect(12, 30, 1, 2, '#4a4c58');
}

function drums(r, shellC, rimC, headC = '#f4f0e4', leaf = null) {
  r.rect(3, 9, 1, 19, '#adb4bd'); r.rect(28, 7, 1, 21, '#adb4bd');
  r.ellipse(3.5, 8.5, 4, 1.4, '#d9b54a'); r.ellipse(28.5, 6.5, 4, 1.4, '#d9b54a');
  for (const [x, y, w] of [[7, 10, 8], [17, 10, 8]]) {
    r.rect(x, y + 2, w, 5, shellC); r.rect(x, y + 3, w, 1, rimC); r.ellipse(x + w / 2, y + 1.5, w / 2, 1.6, headC);
  }
  r.ellipse(16, 22, 8, 7, shellC); r.ellipse(16, 22, 6.5, 5.7, headC); r.ellipse(16, 22, 2.5, 2, rimC);
  if (leaf) { r.rect(11, 18, 3, 2, leaf); r.rect(18, 25, 3, 2, leaf); r.set(15, 20, '#d6453d'); r.set(16, 20, '#d6453d'); r.set(16, 19, '#d6453d'); }
  r.rect(24, 17, 7, 8, shellC); r.ellipse(27.5, 16.5, 3.5, 1.3, headC);
}

function campfire(r, w, h, t, lit) {
  const cx = w / 2;
  // logs
  r.line(3, h - 4, w - 4, h - 8, '#6e4e34', 3);
  r.line(3, h - 8, w - 4, h - 4, '#8a6444', 3);
  for (let k = 0; k < 6; k++) r.ellipse(cx - 10 + k * 4, h - 3, 2, 1.5, k % 2 ? '#7b8088' : '#959aa3');
  if (!lit) { r.rect(cx - 4, h - 10, 8, 2, '#3a3b46'); return; }
  const layers = [['#e0483e', 1], ['#ff9a3a', 0.75], ['#ffd166', 0.5], ['#fff2c4', 0.25]];
  for (const [c, k] of layers) {
    for (let y = 0; y < h - 6; y++) {
      const rel = y / (h - 6);
      const wob = Math.sin(t * 0.8 + y * 0.5) * 1.5 * (1 - rel);
      const half = (w * 0.28) * k * Math.pow(rel, 0.8);
      if (half < 0.5) continue;
      r.rect(Math.round(cx - half + wob), y, Math.round(half * 2), 1, c);
    }
  }
  for (let k = 0; k < 3; k++) {
    const sy = Math.floor((h - 8) - ((t * 3 + k * 7) % (h - 8)));
    r.set(Math.round(cx - 4 + k * 4 + Math.sin(t + k) * 2), sy, '#ffd166');
  }
}

function lamp(r, lit) {
  r.rect(7, 10, 2, 30, '#4a4c58');
  r.rect(3, 40, 10, 2, '#3a3b46');
  const shadeC = lit ? ['#ff9ad2', '#b48cff', '#8ec9ff'] : ['#6a5a70', '#5a5370', '#4a5a6a'];
  r.poly([[3, 2], [13, 2], [15, 11], [1, 11]], shadeC[1]);
  r.rect(3, 3, 3, 8, shadeC[0]); r.rect(10, 3, 3, 8, shadeC[2]);
  if (lit) r.rect(6, 5, 4, 4, '#fff4ff');
}

function turntable(r, lit) {
  r.rect(1, 8, 30, 14, '#6e4e34'); r.rect(1, 8, 30, 2, '#8a6444');
  r.ellipse(13, 15, 9, 5, '#1c1d22'); r.ellipse(13, 15, 6, 3.4, '#2a2b33'); r.ellipse(13, 15, 2, 1.2, lit ? '#f2b22b' : '#8a6a2a');
  r.line(24, 8, 19, 15, '#adb4bd');
  r.rect(22, 6, 4, 3, lit ? '#ffb84c' : '#6a5a40');
  r.rect(4, 22, 3, 4, '#5a3b25'); r.rect(25, 22, 3, 4, '#5a3b25');
}

function smallAmp(r, valve, lit) {
  r.rect(1, 8, 56, 16, valve ? '#7a4a2a' : '#2e2f38');
  r.rect(3, 10, 52, 12, valve ? '#d8c8a0' : '#3a3d46');
  for (let y = 11; y < 22; y += 2) r.rect(3, y, 30, 1, valve ? '#bfae86' : '#2c2e36');
  for (let k = 0; k < 5; k++) r.ellipse(38 + k * 3.5, 15.5, 1.2, 1.2, '#e8e8e8');
  if (valve) {
    for (const x of [20, 28, 36]) { r.rect(x, 2, 3, 6, lit ? '#ffb46a' : '#6a5a50'); r.rect(x, 1, 3, 1, '#adb4bd'); }
    r.rect(50, 8, 2, 2, lit ? '#ff4a3a' : '#5a2a2a');
  } else {
    r.rect(47, 5, 3, 3, lit ? '#5aa8ff' : '#2a3a55');
  }
}

function fireplace(r, lit) {
  r.rect(0, 2, 48, 41, '#8a4a3a');
  for (let y = 4; y < 42; y += 5) for (let x = (y % 10 ? 0 : 5); x < 48; x += 10) r.rect(x, y, 9, 4, shade('#9a5a48', (noise(x, y, 3) - 0.5) * 18));
  r.rect(0, 0, 48, 4, '#6e4e34'); r.rect(0, 0, 48, 1, '#a77d56');
  r.rect(8, 16, 32, 27, '#1c1214');
  r.poly([[8, 16], [40, 16], [36, 12], [12, 12]], '#6e3a2e');
  r.line(11, 40, 37, 37, '#6e4e34', 3);
  if (lit) campfireInline(r, 12, 20, 24, 20);
}
function campfireInline(r, x0, y0, w, h) {
  const cx = x0 + w / 2;
  for (const [c, k] of [['#e0483e', 1], ['#ff9a3a', 0.7], ['#ffd166', 0.4]]) {
    for (let y = 0; y < h; y++) {
      const half = (w / 2) * k * (y / h);
      if (half >= 0.5) r.rect(Math.round(cx - half), y0 + y, Math.round(half * 2), 1, c);
    }
  }
}

function tree(r) {
  r.rect(14, 40, 4, 6, '#6e4e34');
  for (let k = 0; k < 4; k++) {
    const top = 4 + k * 9, half = 5 + k * 3;
    r.poly([[16, top], [16 + half, top + 12], [16 - half, top + 12]], k % 2 ? '#2f6e44' : '#3a8452');
  }
  r.poly([[16, 0], [18, 4], [14, 4]], '#f2c14e');
  const bulbs = [[12, 12], [20, 15], [9, 22], [23, 25], [14, 28], [7, 34], [25, 34], [18, 36]];
  bulbs.forEach(([x, y], i) => r.rect(x, y, 2, 2, ['#ffd27a', '#e0483e', '#ffd27a', '#7fb2e8'][i % 4]));
  r.rect(2, 40, 8, 7, '#d6453d'); r.rect(5, 40, 2, 7, '#f2c14e');
  r.rect(22, 41, 8, 6, '#3f6fd8'); r.rect(22, 43, 8, 1, '#f2f2ee');
}

function stringLights(r) {
  for (let x = 0; x < 80; x++) r.set(x, 3 + Math.round(Math.abs(Math.sin(x / 13)) * 5), '#4a3a2a');
  for (let x = 4; x < 80; x += 8) {
    const y = 4 + Math.round(Math.abs(Math.sin(x / 13)) * 5);
    r.rect(x - 1, y + 1, 3, 4, '#ffc850'); r.set(x, y + 2, '#fff2c4'); r.set(x, y, '#6a5a40');
  }
}

function snowman(r) {
  r.ellipse(16, 33, 12, 9.5, '#f4f6fa'); r.ellipse(16, 16, 8.5, 8, '#f4f6fa');
  r.ellipse(13, 31, 6, 4, '#ffffff');
  r.rect(7, 22, 18, 4, '#d6453d'); r.rect(19, 25, 4, 9, '#b23a2f');
  r.set(13, 14, '#23242a'); r.set(19, 14, '#23242a');
  r.rect(16, 16, 4, 1, '#f28c28'); r.set(20, 16, '#f28c28');
  r.rect(10, 4, 12, 3, '#23242a'); r.rect(12, 0, 8, 5, '#2e2f38');
  for (const y of [30, 35, 40]) r.set(16, y, '#23242a');
}

function reindeer(r, angle = 0) {
  const w = r.w, h = r.h;
  const cx = w / 2;
  const rock = (x, y) => [cx + (x - cx) * Math.cos(angle) - (y - h) * Math.sin(angle), h + (x - cx) * Math.sin(angle) + (y - h) * Math.cos(angle)];
  const P = (pts, c) => r.poly(pts.map(([x, y]) => rock(x, y)), c);
  // rockers
  for (let x = 4; x < w - 4; x++) {
    const [px1, py1] = rock(x, h - 3 - Math.round(((x - cx) / (w / 2)) ** 2 * 5));
    r.rect(Math.round(px1), Math.round(py1), 1, 2, '#8a6444');
  }
  P([[cx - 16, h - 20], [cx + 14, h - 20], [cx + 12, h - 10], [cx - 14, h - 10]], '#a0704a');
  P([[cx - 12, h - 12], [cx - 10, h - 12], [cx - 10, h - 5], [cx - 12, h - 5]], '#6e4e34');
  P([[cx + 9, h - 12], [cx + 11, h - 12], [cx + 11, h - 5], [cx + 9, h - 5]], '#6e4e34');
  P([[cx + 10, h - 24], [cx + 20, h - 28], [cx + 22, h - 20], [cx + 12, h - 17]], '#a0704a');
  P([[cx + 19, h - 27], [cx + 23, h - 26], [cx + 23, h - 23], [cx + 19, h - 23]], '#e0483e');
  P([[cx + 12, h - 30], [cx + 20, h - 38], [cx + 22, h - 35], [cx + 16, h - 28]], '#d6453d');
  P([[cx + 19, h - 40], [cx + 23, h - 40], [cx + 23, h - 36], [cx + 19, h - 36]], '#f2f2ee');
  P([[cx + 8, h - 30], [cx + 4, h - 40], [cx + 6, h - 41], [cx + 10, h - 31]], '#6e4e34');
  P([[cx - 18, h - 22], [cx - 14, h - 22], [cx - 14, h - 19], [cx - 18, h - 19]], '#f2f2ee');
}

function igloo(r, lit) {
  r.ellipse(26, 37, 25, 27, '#e6f0f6');
  for (let y = 14; y < 37; y += 6) for (let x = 2; x < 52; x += 8) {
    const off = (y / 6) % 2 ? 4 : 0;
    r.rect(x + off, y, 1, 5, '#b8cad6');
    r.rect(0, y + 5, 52, 1, '#c6d6e0');
  }
  for (let y = 0; y < r.h; y++) for (let x = 0; x < r.w; x++) {
    const dx = (x + 0.5 - 26) / 25, dy = (y + 0.5 - 37) / 27;
    if (dx * dx + dy * dy > 1) r.clear(x, y);
  }
  r.ellipse(26, 37, 8, 12, lit ? '#ffb84c' : '#3a4a5a');
  r.ellipse(26, 37, 5, 9, lit ? '#ffe2a0' : '#2a3440');
}

function santa(r) {
  r.rect(6, 44, 24, 5, '#9aa0ac');
  r.rect(8, 30, 20, 14, '#d6453d'); r.rect(8, 36, 20, 3, '#23242a'); r.rect(16, 36, 4, 3, '#f2c14e');
  r.ellipse(18, 22, 12, 9, '#d6453d');
  r.ellipse(5, 24, 4, 6, '#f3c49b'); r.ellipse(31, 24, 4, 6, '#f3c49b');
  r.ellipse(18, 11, 6, 6, '#f3c49b'); r.rect(12, 13, 12, 6, '#f2f2ee');
  r.set(16, 10, '#23242a'); r.set(20, 10, '#23242a');
  r.poly([[12, 6], [24, 6], [22, 0], [14, 2]], '#d6453d'); r.rect(11, 5, 14, 2, '#f2f2ee'); r.rect(21, 0, 3, 2, '#f2f2ee');
  r.rect(11, 44, 5, 3, '#23242a'); r.rect(20, 44, 5, 3, '#23242a');
}

function stocking(r) {
  r.rect(4, 1, 11, 4, '#f2f2ee');
  r.rect(5, 5, 9, 13, '#d6453d');
  r.poly([[5, 16], [14, 16], [18, 20], [17, 25], [6, 25], [5, 20]], '#d6453d');
  r.rect(14, 21, 4, 4, '#f2f2ee');
  for (const [x, y] of [[7, 8], [11, 11], [8, 14]]) { r.set(x, y, '#f2f2ee'); r.set(x + 1, y, '#f2f2ee'); r.set(x, y + 1, '#f2f2ee'); }
}

function catPoster(r) {
  r.rect(0, 0, 32, 48, '#a77d56'); r.rect(2, 2, 28, 44, '#2b3a55');
  for (let i = 0; i < 20; i++) r.set(3 + Math.floor(noise(i, 1, 3) * 26), 3 + Math.floor(noise(i, 2, 5) * 20), '#f8f7e9');
  r.ellipse(16, 30, 9, 8, '#f28c28'); r.poly([[8, 26], [10, 18], [13, 24]], '#f28c28'); r.poly([[24, 26], [22, 18], [19, 24]], '#f28c28');
  r.rect(10, 22, 12, 3, '#d6453d'); r.rect(19, 18, 4, 5, '#d6453d'); r.rect(21, 17, 2, 2, '#f2f2ee');
  r.set(13, 29, '#23242a'); r.set(19, 29, '#23242a'); r.rect(15, 32, 2, 1, '#e58a7c');
  r.rect(4, 40, 24, 4, '#3a8452'); r.rect(8, 41, 16, 1, '#f2c14e');
}

function mic(r) {
  r.rect(15, 14, 2, 24, '#adb4bd'); r.rect(9, 37, 14, 2, '#4a4c58'); r.rect(8, 39, 3, 1, '#4a4c58'); r.rect(21, 39, 3, 1, '#4a4c58');
  r.ellipse(16, 8, 5, 7, '#2e2f38'); r.ellipse(16, 8, 4, 6, '#9aa0ac');
  for (let y = 3; y < 14; y += 2) r.rect(12, y, 9, 1, '#7b8088');
  r.rect(11, 14, 10, 2, '#4a4c58');
}

function tabbyAmp(r) {
  r.rect(2, 20, 28, 36, '#f28c28');
  for (let y = 24; y < 54; y += 6) r.rect(2, y, 28, 2, '#d0701a');
  r.rect(5, 24, 22, 26, '#3a3b46'); r.ellipse(16, 37, 8, 8, '#2c2d36'); r.ellipse(16, 37, 3, 3, '#4a4c58');
  r.rect(4, 4, 24, 14, '#f28c28'); r.poly([[4, 5], [8, 0], [11, 5]], '#f28c28'); r.poly([[28, 5], [24, 0], [21, 5]], '#f28c28');
  r.rect(6, 8, 20, 6, '#2e2f38'); r.set(10, 10, '#4ade80'); r.set(22, 10, '#4ade80');
  for (let k = 0; k < 4; k++) r.ellipse(9 + k * 5, 16, 1, 1, '#e8e8e8');
}

const pieces = {
  'sofa-slate': () => art(48, 28, (r) => sofa(r, '#4a5670', '#38425a', '#5e6b88')),
  'sofa-warmgray': () => art(48, 28, (r) => sofa(r, '#b3a796', '#958a7a', '#c8bdad')),
  'armchair-slate': () => art(24, 32, (r) => {
    r.rect(3, 6, 18, 14, '#5a6a88'); r.rect(4, 7, 16, 2, '#7080a0'); r.rect(2, 18, 20, 8, '#5a6a88');
    r.rect(0, 13, 4, 14, '#46546e'); r.rect(20, 13, 4, 14, '#46546e'); r.rect(3, 27, 3, 4, '#5a3b25'); r.rect(18, 27, 3, 4, '#5a3b25');
  }),
  'rug-round-green': () => art(64, 40, (r) => rug(r, 64, 40, '#7d8a4a', '#5e6a36', '#a3ae6a', true), '#4a5230'),
  'rug-purple': () => art(64, 40, (r) => rug(r, 64, 40, '#6a4a86', '#4e3566', '#a88ac4', false), '#3a2850'),
  'keys-triple': () => art(40, 40, (r) => {
    r.rect(5, 22, 2, 16, '#adb4bd'); r.rect(33, 22, 2, 16, '#adb4bd'); r.rect(2, 38, 36, 1, '#8a6444');
    keys(r, 1, 4, 38, '#6e4e34'); keys(r, 1, 11, 38, '#2e2f38'); keys(r, 1, 18, 38, '#2e2f38');
    r.rect(0, 4, 1, 20, '#a77d56'); r.rect(39, 4, 1, 20, '#a77d56');
  }),
  'synth-bass': () => art(32, 32, (r) => {
    r.rect(6, 20, 1, 10, '#adb4bd'); r.rect(25, 20, 1, 10, '#adb4bd');
    r.poly([[2, 12], [30, 8], [30, 20], [2, 20]], '#3a2f4a');
    for (let k = 0; k < 6; k++) r.ellipse(7 + k * 4, 12.5, 1.2, 1.2, '#e8d9b8');
    keys(r, 2, 15, 28, '#3a2f4a'); r.set(28, 10, '#facc15');
  }),
  'orange-tabby-amp': () => art(32, 56, tabbyAmp),
  'studio-mic-up': () => art(32, 40, mic),
  'cat-christmas-poster': () => art(32, 48, catPoster),
  'christmas-tree-set': () => art(32, 48, tree),
  'warm-gold-string-lights': () => { const r = new Raster(80, 16); stringLights(r); return r; },
  'red-scarf-snowman': () => art(32, 43, snowman),
  'reindeer-rocker': () => art(46, 43, (r) => reindeer(r, 0)),
  'warm-igloo': () => art(52, 37, (r) => igloo(r, true)),
  'muscle-santa-statue': () => art(36, 49, santa),
  'snowflake-stocking': () => art(20, 26, stocking),
  'candy-cane-guitar': () => art(16, 32, (r) => guitar(r, '#f2f2ee', '#ffffff', '#d6453d')),
  'holly-drums': () => art(32, 32, (r) => drums(r, '#2f6e44', '#d6453d', '#f4f0e4', '#3a8452')),
  'red-gold-keys': () => art(32, 32, (r) => {
    r.rect(5, 14, 1, 16, '#d9b54a'); r.rect(26, 14, 1, 16, '#d9b54a');
    keys(r, 1, 8, 30, '#b23a2f'); keys(r, 1, 16, 30, '#b23a2f'); r.rect(1, 8, 30, 1, '#f2c14e'); r.rect(1, 16, 30, 1, '#f2c14e');
  }),
  'amber-turntable': (lit) => art(32, 27, (r) => turntable(r, lit)),
  'spectrum-floor-lamp': (lit) => art(16, 43, (r) => lamp(r, lit)),
  'campfire-small': (lit, t = 0) => art(33, 27, (r) => campfire(r, 33, 27, t, lit)),
  'campfire-large': (lit, t = 0) => art(45, 32, (r) => campfire(r, 45, 32, t, lit)),
  'amp-mini-blue': (lit) => art(58, 25, (r) => smallAmp(r, false, lit)),
  'amp-mini-valve': (lit) => art(58, 25, (r) => smallAmp(r, true, lit)),
  fireplace: (lit) => art(48, 43, (r) => fireplace(r, lit)),
};
const LIT = ['amber-turntable', 'spectrum-floor-lamp', 'campfire-small', 'campfire-large', 'amp-mini-blue', 'amp-mini-valve', 'fireplace', 'warm-igloo'];

const furnitureArt = {};
for (const [id, make] of Object.entries(pieces)) {
  const entry = { img: make(true).dataUrl() };
  if (LIT.includes(id) && id !== 'warm-igloo') entry.off = make(false).dataUrl();
  if (id === 'campfire-small' || id === 'campfire-large') {
    const [w, h] = id === 'campfire-small' ? [33, 27] : [45, 32];
    const sheet = new Raster(w * 8, h * 2);
    for (let f = 0; f < 16; f++) sheet.blit(make(true, (f / 16) * Math.PI * 2 * 2), (f % 8) * w, Math.floor(f / 8) * h);
    entry.frames = sheet.dataUrl();
  }
  if (id === 'reindeer-rocker') {
    const sheet = new Raster(58 * 24, 48);
    for (let f = 0; f < 24; f++) {
      const frame = new Raster(58, 48);
      reindeer(frame, Math.sin((f / 24) * Math.PI * 2) * 0.12);
      frame.outline(LINE);
      sheet.blit(frame, f * 58, 0);
    }
    entry.rock = sheet.dataUrl();
  }
  furnitureArt[id] = entry;
}

/* ---------- bitmap themes ---------- */

function amberWall(lit, t) {
  const r = new Raster(256, 64);
  r.rect(0, 0, 256, 64, lit ? '#5a1e28' : '#3a141a');
  for (let x = 0; x < 256; x += 16) for (let y = 4; y < 56; y += 13) {
    const c = shade(lit ? '#6e2632' : '#481a22', (noise(x, y, 5) - 0.5) * 14);
    r.rect(x + 1, y, 14, 12, c);
    r.rect(x + 1, y, 14, 1, shade(c, 14));
    for (let k = 0; k < 3; k++) r.rect(x + 3, y + 3 + k * 3, 10, 1, shade(c, -10));
  }
  r.rect(0, 0, 256, 3, '#2a0e12');
  r.rect(0, 58, 256, 6, '#7a4a2a'); r.rect(0, 58, 256, 1, '#a87248');
  for (const wx of [44, 180]) {
    r.rect(wx, 10, 34, 36, lit ? '#d89a3a' : '#7a5428');
    for (let y = 0; y < 30; y++) {
      const k = y / 29;
      const sky = lit ? mixRgb('#1f3a5a', '#3a7a8a', k) : mixRgb('#0e1a2a', '#1a2a36', k);
      r.rect(wx + 2, 12 + y, 30, 1, sky);
    }
    if (lit && t !== null) {
      for (let x = 0; x < 30; x++) {
        const y = 20 + Math.round(Math.sin((x + t * 0.8) / 4) * 4 + Math.sin((x - t * 0.5) / 7) * 2);
        r.set(wx + 2 + x, 12 + y, '#7fe8e0'); r.set(wx + 2 + x, 13 + y, '#3fb8a8');
      }
    }
    r.rect(wx + 16, 12, 2, 30, lit ? '#d89a3a' : '#7a5428');
    r.rect(wx - 1, 46, 36, 2, '#a87248');
  }
  if (lit && t !== null) {
    for (let x = 0; x < 256; x++) {
      const y = 52 + Math.round(Math.sin((x - t * 2) / 10) * 1.5);
      r.set(x, y, [63, 184, 168, 120 + Math.round(Math.sin((x + t * 3) / 9) * 60)]);
    }
  }
  return r;
}

function amberFloor() {
  const r = new Raster(256, 96);
  for (let row = 0; row < 96; row += 8) {
    let x = -Math.floor(noise(row, 2, 3) * 30);
    let k = 0;
    while (x < 256) {
      const len = 28 + Math.floor(noise(row, k, 5) * 30);
      const c = shade('#5e4634', (noise(row, k, 7) - 0.5) * 16);
      r.rect(x, row, len, 8, c); r.rect(x, row, len, 1, shade(c, 10)); r.rect(x, row + 7, len, 1, shade(c, -14));
      r.rect(x, row, 1, 8, '#3a2a1e');
      for (let g = 0; g < 3; g++) r.rect(x + 4 + Math.floor(noise(k, g, row) * (len - 10)), row + 2 + g * 2, 6, 1, shade(c, -7));
      x += len; k += 1;
    }
  }
  r.rect(0, 0, 256, 2, [20, 10, 8, 70]);
  return r;
}

function snowWall(lit, t) {
  const r = new Raster(256, 64);
  r.rect(0, 0, 256, 64, lit ? '#cfe4f0' : '#8aa0b0');
  for (let y = 2; y < 58; y += 8) {
    const off = (y / 8) % 2 ? 8 : 0;
    for (let x = -off; x < 256; x += 16) {
      const c = shade(lit ? '#dcedf6' : '#96acbc', (noise(x, y, 9) - 0.5) * 12);
      r.rect(x + 1, y + 1, 14, 6, c); r.rect(x + 1, y + 1, 14, 1, shade(c, 12));
    }
  }
  for (const ax of [40, 168]) {
    for (let y = 8; y < 50; y++) for (let x = 0; x < 48; x++) {
      const dx = x - 24, dy = y - 26;
      const inside = y >= 26 ? Math.abs(dx) < 20 : dx * dx + dy * dy < 400;
      if (!inside) continue;
      const k = (y - 8) / 42;
      let c = lit ? mixRgb('#10204a', '#30508a', k) : mixRgb('#0a1228', '#18284a', k);
      if (lit && t !== null) {
        const band = Math.sin((x + t * 0.9) / 6) * 3 + 18 + Math.sin((x - t * 0.4) / 9) * 2;
        if (Math.abs(y - band) < 3) c = mixRgb(c, '#6af0b8', 0.7 - Math.abs(y - band) * 0.2);
        if (Math.abs(y - band - 5) < 2) c = mixRgb(c, '#b48cff', 0.4);
      }
      if (y > 42 - Math.round(Math.sin(x / 5) * 2)) c = hex('#eef6fa');
      r.set(ax + x, y, c);
    }
    if (lit && t !== null) for (let k = 0; k < 6; k++) {
      const sx = ax + 6 + ((k * 7 + Math.floor(t / 2)) % 36), sy = 12 + ((k * 11 + t) % 28);
      r.set(sx, sy, '#ffffff');
    }
    r.line(ax + 4, 26, ax + 44, 26, lit ? '#a8d8f0' : '#6a8aa0');
  }
  r.rect(0, 0, 256, 2, '#9ab8cc');
  r.rect(0, 58, 256, 6, '#b8d4e4'); r.rect(0, 58, 256, 1, '#f0f8fc');
  return r;
}

function snowFloor() {
  const r = new Raster(256, 96);
  r.rect(0, 0, 256, 96, '#e8f1f6');
  for (let i = 0; i < 260; i++) {
    const x = Math.floor(noise(i, 1, 17) * 256), y = Math.floor(noise(i, 2, 19) * 96);
    r.set(x, y, noise(i, 3, 23) > 0.5 ? '#cddde8' : '#ffffff');
  }
  for (let i = 0; i < 30; i++) {
    const x = Math.floor(noise(i, 4, 29) * 250), y = 4 + Math.floor(noise(i, 5, 31) * 88);
    r.rect(x, y, 5, 1, '#d4e2ec'); r.rect(x + 1, y + 1, 3, 1, '#f6fbfd');
  }
  r.rect(0, 0, 256, 2, [40, 70, 90, 60]);
  return r;
}

function themeSet(wallFn, floorFn) {
  const flow = new Raster(2048, 640);
  for (let f = 0; f < 80; f++) flow.blit(wallFn(true, f), (f % 8) * 256, Math.floor(f / 8) * 64);
  return { wall: wallFn(true, null).dataUrl(), wallOff: wallFn(false, null).dataUrl(), floor: floorFn().dataUrl(), flow: flow.dataUrl() };
}

const themeArt = { 'amber-studio': themeSet(amberWall, amberFloor), 'first-snow-studio': themeSet(snowWall, snowFloor) };

/* ---------- gift sheet: 3 x 3 cells of 13 x 13 ---------- */

const gifts = new Raster(39, 39);
const giftColours = [['#d6453d', '#f2c14e'], ['#3f6fd8', '#f2f2ee'], ['#3a8452', '#d6453d']];
for (let kind = 0; kind < 3; kind++) for (let col = 0; col < 3; col++) {
  const cell = new Raster(13, 13);
  const [box, ribbon] = giftColours[kind];
  const tilt = col - 1;
  cell.poly([[2 + tilt, 4], [11 + tilt, 4 - tilt], [11 - tilt, 12], [2 - tilt, 12 + tilt]].map(([x, y]) => [Math.max(0, x), Math.max(0, y)]), box);
  cell.rect(6, 3, 1, 9, ribbon); cell.rect(2, 7, 9, 1, ribbon);
  cell.rect(4, 1, 2, 2, ribbon); cell.rect(7, 1, 2, 2, ribbon);
  cell.outline('#2b2330');
  gifts.blit(cell, col * 13, kind * 13);
}

mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, '// Generated by tools/gen-art-data.mjs; do not edit.\n'
  + 'export const furnitureArt = ' + JSON.stringify(furnitureArt) + ';\n'
  + 'export const themeArt = ' + JSON.stringify(themeArt) + ';\n'
  + 'export const giftSheet = ' + JSON.stringify(gifts.dataUrl()) + ';\n');
