// Paper-doll figures: compose a look into a cached 72 x 76 bitmap per direction,
// pose and bob, or hand over to a ready character pack.
import {
  bodyPoses, skinColors, eyeColors, clothColors, topStyles, bottomStyles, shoeStyles, hairStyles, hairColors,
  accessoryColor, WHITE_PAIR, WARM_LIGHT, MOUTH_LINE, MOUTH_OPEN, EYE_HIGHLIGHT, HEAD_WHITE, eyeStyles,
  toneRamp, toneAt, mix, hexToRgb,
} from './avatar-parts.js';
import { walkPose, LOOK_FIELDS } from './look-code.js';
import { makeCanvas } from '../base/images.js';
import { packFigure, readyPack, packBodyHeight } from './character-pack.js';
import { eyeGrids, heads, hairArt } from '../../build/gen/avatar-art.js';

const W = 72;
const H = 76;
const VIEW = { down: 'front', up: 'back', left: 'side', right: 'side' };
const CLASS = { T: 'top', t: 'top', U: 'top', P: 'bottom', p: 'bottom', F: 'shoes', f: 'shoes', w: 'white', R: 'acc', S: 'skin' };

const has = (table, key) => typeof key === 'string' && Object.prototype.hasOwnProperty.call(table, key);
const mirrorRow = (row) => row.split('').reverse().join('');

function dressBody(look, view, pose) {
  const top = topStyles[has(topStyles, look.topStyle) ? look.topStyle : 'tee'];
  const bottom = bottomStyles[has(bottomStyles, look.bottomStyle) ? look.bottomStyle : 'pants'];
  const shoes = shoeStyles[has(shoeStyles, look.shoeStyle) ? look.shoeStyle : 'sneaker'];
  let rows;
  if (view === 'side') rows = bodyPoses.side[pose];
  else if (pose === 'stand') rows = bodyPoses.front.stand;
  else if (pose === 'walkA') rows = bodyPoses.front.walk;
  else rows = bodyPoses.front.walk.map(mirrorRow);
  const grid = rows.map((row) => row.split('').map((ch) => {
    if (ch === '.' || ch === 'S') return ch;
    let letter = ch;
    for (const style of [top, bottom, shoes]) if (style.parts[ch]) letter = style.parts[ch];
    if (ch === '6' && shoes === shoeStyles.boots && bottom.parts[6] && bottom.parts[6] !== 'S') letter = bottom.parts[6];
    return letter;
  }));
  const key = view === 'front' ? 'front' : view === 'back' ? 'back' : 'side';
  for (const style of [top, bottom]) {
    if (!style.detail || !style.detail[key]) continue;
    if (style.standOnly && pose !== 'stand') continue;
    for (const [r, c0, c1, letter] of style.detail[key]) {
      for (let c = c0; c <= c1; c++) {
        if (grid[r][c] !== '.' || style.paintsEmpty) grid[r][c] = letter;
      }
    }
  }
  return grid;
}

function colourBody(grid, look) {
  const skin = skinColors[has(skinColors, look.skin) ? look.skin : 'fair'];
  const pair = (id, fallback) => clothColors[has(clothColors, id) ? id : fallback];
  const ramps = {
    top: toneRamp(...pair(look.top, 'white')), bottom: toneRamp(...pair(look.bottom, 'denim')),
    shoes: toneRamp(...pair(look.shoes, 'black')), white: toneRamp(...WHITE_PAIR), acc: toneRamp(...accessoryColor),
    skin: toneRamp(skin[1], skin[2]),
  };
  const h = grid.length, w = grid[0].length;
  const cls = (x, y) => (x < 0 || y < 0 || x >= w || y >= h || grid[y][x] === '.' ? null : CLASS[grid[y][x]]);
  const out = grid.map((row) => row.map(() => null));
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const ch = grid[y][x];
      if (ch === '.') continue;
      const c = CLASS[ch];
      if (ch === 'S') { out[y][x] = skin[1]; continue; }
      if (ch === 'U') { out[y][x] = toneAt(ramps.top, 1); continue; }
      if (ch === 'R') { out[y][x] = cls(x, y + 1) === 'acc' ? accessoryColor[0] : accessoryColor[1]; continue; }
      let tone = ch === 't' || ch === 'p' || ch === 'f' ? 3 : 2;
      const above = cls(x, y - 1), right = cls(x + 1, y), below = cls(x, y + 1);
      if (tone === 2) {
        if (above !== c && right === c) tone = 1;
        else if (right !== c || below !== c) tone = 3;
      }
      if (tone === 3 && right !== c && below !== c && c !== 'white') tone = 4;
      out[y][x] = toneAt(ramps[c], tone);
    }
  }
  // outline
  const order = ['acc', 'top', 'white', 'bottom', 'shoes', 'skin'];
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      if (grid[y][x] !== '.') continue;
      const around = [[x, y - 1], [x - 1, y], [x + 1, y], [x, y + 1]].map(([a, b]) => cls(a, b)).filter(Boolean);
      if (!around.length) continue;
      const c = order.find((k) => around.includes(k)) || around[0];
      const ramp = ramps[c];
      const filledBelow = cls(x, y + 1) !== null;
      const emptyAbove = cls(x, y - 1) === null;
      out[y][x] = filledBelow && emptyAbove ? mix(ramp.base, ramp.sh, 0.35) : mix(ramp.sh, ramp.ol, 0.2);
    }
  }
  return out;
}

// Head with the chosen eyes placed; returns a grid of letters.
export function placeEyes(view, style) {
  const head = heads[view].map((row) => row.split(''));
  if (view === 'back') return head;
  const boxes = view === 'front' ? [[15, 31, 7, 8, 2, 'L'], [34, 31, 7, 8, 3, 'R']] : [[17, 31, 5, 8, 1, 'S']];
  const known = has(eyeStyles, style) ? style : 'round';
  let stamped = head.map((r) => r.slice());
  if (known !== 'round') {
    for (const row of stamped) for (let x = 0; x < row.length; x++) if ('EIW'.includes(row[x])) row[x] = 'S';
    const grid = eyeGrids[known][view];
    grid.forEach((row, r) => {
      for (let c = 0; c < row.length; c++) {
        const ch = row[c];
        if (ch === '.') continue;
        const hx = view === 'front' ? 9 + 2 * c + (c >= 9 ? 1 : 0) : 11 + 2 * c;
        const hy = 29 + 2 * r;
        for (let dy = 0; dy < 2; dy++) for (let dx = 0; dx < 2; dx++) {
          if (stamped[hy + dy] && stamped[hy + dy][hx + dx] !== undefined && stamped[hy + dy][hx + dx] !== '.') stamped[hy + dy][hx + dx] = ch;
        }
      }
    });
  }
  const face = stamped.map((row) => row.map((ch) => ('EIiWwJ'.includes(ch) ? 'S' : ch)));
  if (known !== 'round') {
    for (let r = 0; r < stamped.length; r++) {
      for (let c = 0; c < stamped[r].length; c++) {
        const ch = stamped[r][c];
        if (!'EIiWwJ'.includes(ch)) continue;
        const nc = view === 'front' && c >= 28 ? c - 1 : c + 1;
        const nr = 32 + Math.floor(((r - 31) * 7) / 8);
        if (face[nr] && face[nr][nc] !== undefined && face[nr][nc] !== '.') face[nr][nc] = ch;
      }
    }
  }
  for (const [x, y, w, , p, side] of boxes) {
    const dcol = side === 'R' ? x - 1 : x + 1;
    if (known === 'round') {
      for (let k = 0; k < 7; k++) {
        const sr = y + Math.floor(((k + 0.5) * 8) / 7);
        for (let i = 0; i < w; i++) face[y + 1 + k][dcol + i] = stamped[sr][x + i];
      }
      const q = view === 'front' ? 2 : 1;
      for (const r of [y + 3, y + 4]) for (let i = 0; i < q; i++) face[r][dcol + p + i] = 'W';
    }
    for (let r = 39; r <= 41; r++) for (let c = x - 1; c <= x + w; c++) if (face[r][c] === 'B') face[r][c] = 'S';
    for (let r = 39; r <= 40; r++) for (let c = dcol; c < dcol + w; c++) if (face[r][c] !== '.') face[r][c] = 'B';
  }
  return face;
}

function mouthOpen(face) {
  const open = new Set();
  const stack = [];
  for (let y = 0; y < face.length; y++) for (let x = 0; x < face[y].length; x++) if (face[y][x] === 'M') stack.push([x, y]);
  while (stack.length) {
    const [x, y] = stack.pop();
    for (const [a, b] of [[x + 1, y], [x - 1, y], [x, y + 1], [x, y - 1]]) {
      if (face[b] && face[b][a] === 'm' && !open.has(a + ',' + b)) {
        open.add(a + ',' + b);
        stack.push([a, b]);
      }
    }
  }
  return open;
}

const lum = (hex) => {
  const [r, g, b] = hexToRgb(hex);
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
};

export function hairPalette(style, colour) {
  const art = hairArt[style];
  if (colour === art.native) return art.palette;
  const ramp = (hairColors[colour] || hairColors.brown)[3];
  const ls = art.palette.map(lum);
  const max = Math.max(...ls), min = Math.min(...ls);
  return art.palette.map((_, i) => {
    const c = max === min ? 0 : ((max - ls[i]) / (max - min)) * 4;
    const f = Math.min(3, Math.floor(c));
    return mix(ramp[f], ramp[f + 1], c - f);
  });
}

export function hairSwatch(look, colour) {
  const style = has(hairArt, look.hair) ? look.hair : 'bob';
  const sorted = hairPalette(style, colour).slice().sort((a, b) => lum(b) - lum(a));
  return sorted[Math.floor(sorted.length / 2)];
}

const SCALP = {
  front: (x, y) => y <= 18,
  side: (x, y) => y <= 20 || (x >= 32 && y < 39) || (x >= 36 && y < 44),
  back: (x, y) => y < 48 && (y < 38 || (x >= 14 && x <= 41)),
};

const DEFAULT_SYMBOLS = '0123456789ABCDEFGHIJKLMNOPQRSTUV';

function paintDoll(look, direction, pose, bob) {
  const view = VIEW[direction] || 'front';
  const right = direction === 'right';
  const c = makeCanvas(W, H);
  const ctx = c.getContext('2d');
  const dot = (x, y, colour, size = 1) => {
    ctx.fillStyle = colour;
    ctx.fillRect(x, y, size, size);
  };
  // body: the dressed pose at unit (3, 26) of a 28 x 38 grid
  const letters = Array.from({ length: 38 }, () => new Array(28).fill('.'));
  dressBody(look, view, pose).forEach((row, y) => row.forEach((ch, x) => { letters[26 + y][3 + x] = ch; }));
  const grown = colourBody(letters, look);
  for (let y = 0; y < 38; y++) {
    const row = right ? grown[y].slice().reverse() : grown[y];
    for (let x = 0; x < 28; x++) if (row[x]) dot(8 + 2 * x, 2 * y, row[x], 2);
  }
  // head
  const skin = skinColors[has(skinColors, look.skin) ? look.skin : 'fair'];
  const eye = eyeColors[has(eyeColors, look.eyes) ? look.eyes : 'brown'];
  const face = placeEyes(view, look.eyeShape);
  const open = mouthOpen(face);
  const colours = {
    S: skin[1], s: skin[2], l: mix(skin[1], WARM_LIGHT, 0.3), B: skin[3], M: MOUTH_LINE, E: eye[1], I: eye[0], i: eye[1],
    J: mix(eye[0], WARM_LIGHT, 0.25), W: EYE_HIGHLIGHT, w: HEAD_WHITE,
  };
  const hx = (x) => (right ? 8 + 55 - x : 8 + x);
  face.forEach((row, y) => row.forEach((ch, x) => {
    if (ch === '.') return;
    const colour = ch === 'm' ? (open.has(x + ',' + y) ? MOUTH_OPEN : skin[2]) : colours[ch];
    if (colour) dot(hx(x), y + 2 * bob, colour);
  }));
  // hair
  const style = has(hairArt, look.hair) ? look.hair : 'bob';
  const art = hairArt[style];
  const palette = hairPalette(style, look.hairColor);
  const symbols = art.symbols || DEFAULT_SYMBOLS;
  const symbolIndex = new Map([...symbols].map((s, i) => [s, i]));
  const fx = (x) => (right ? 71 - x : x);
  if (art.undercoat) {
    const sorted = palette.slice().sort((a, b) => hexToRgb(b)[0] - hexToRgb(a)[0]);
    const under = sorted[Math.floor(sorted.length * 0.7)];
    face.forEach((row, y) => row.forEach((ch, x) => {
      if (ch !== '.' && SCALP[view](x, y)) dot(hx(x), y + 2 * bob, under);
    }));
  }
  const shadows = art.shadows[view];
  if (shadows) {
    shadows.forEach((row, y) => {
      for (let x = 0; x < row.length; x++) {
        const ch = row[x];
        if (ch !== '1' && ch !== '2') continue;
        const under = face[y] && face[y][x - 8];
        if (under === 'S' || under === 's' || under === 'l') dot(fx(x), y + 2 * bob, mix(skin[1], skin[2], ch === '2' ? 0.85 : 0.5));
      }
    });
  }
  art.views[view].forEach((row, y) => {
    [...row].forEach((ch, x) => {
      if (ch === '.') return;
      const i = symbolIndex.get(ch);
      if (i !== undefined && palette[i]) dot(fx(x), y + 2 * bob, palette[i]);
    });
  });
  return c;
}

const dollCache = new Map();
export const dollCacheSize = () => dollCache.size;

function dollKey(look, direction, pose, bob) {
  const clean = {};
  for (const f of LOOK_FIELDS) if (look[f] !== undefined) clean[f] = look[f];
  return JSON.stringify(clean) + '|' + direction + '|' + pose + '|' + bob;
}

export function composeFigure(look, direction = 'down', pose = 'stand', bob = 0) {
  if (look && look.character) {
    const fig = packFigure(look.character, direction, pose);
    if (fig) return fig;
  }
  const key = dollKey(look || {}, direction, pose, bob);
  let bitmap = dollCache.get(key);
  if (!bitmap) {
    bitmap = paintDoll(look || {}, direction, pose, bob);
    bitmap.extraTop = 0;
    bitmap.extraSide = 0;
    dollCache.set(key, bitmap);
  }
  return bitmap;
}

export function drawFigureBitmap(ctx, bitmap, x, y, scale) {
  const extraTop = bitmap.extraTop || 0;
  const u = (bitmap.height - extraTop) / 38;
  const w = bitmap.width / u;
  ctx.imageSmoothingEnabled = false;
  ctx.drawImage(bitmap, x - ((w - 28) * scale) / 2, y - (extraTop / u) * scale, w * scale, (bitmap.height / u) * scale);
}

export function topRowOf(look) {
  const style = look && has(hairStyles, look.hair) ? look.hair : 'bob';
  const art = hairArt[style];
  return art ? art.topRow : 0;
}

export function makeFigure(look) {
  const pack = look && look.character ? packBodyHeight(look.character) : undefined;
  const h = pack !== undefined ? pack : 37 - topRowOf(look);
  return {
    look,
    h,
    draw(direction, step, moving, x, y, ctx, scale) {
      const { pose, bob } = walkPose(moving, step);
      const bitmap = composeFigure(look, direction, pose, bob);
      const usesPack = look && look.character && readyPack(look.character);
      drawFigureBitmap(ctx, bitmap, x - 6 * scale, y - (usesPack ? 37 - h : topRowOf(look)) * scale, scale);
    },
  };
}
