// Room and space themes: drawn wall and floor sheets with fixed noise, bitmap
// themes with an animated wall, and the tile lookup used by every drawing.
import { images, makeCanvas, prefersReducedMotion } from '../base/images.js';
import { stepsEvery, STAGE_PART } from '../base/frame.js';

export const spaceThemes = [
  { id: 'oat-sage', name: '燕麥錄音室', description: '燕麥白牆・鼠尾草拼接・中性地板', drums: 'drums', builtin: true },
  { id: 'retro-wood', name: '復古木作', description: '暖木板牆・胡桃木地板', drums: 'drums', builtin: true },
  { id: 'industrial-brick', name: '工業灰磚', description: '冷灰裸磚・淺水泥地', drums: 'drums-blue', builtin: true },
  { id: 'dark-rock', name: '暗黑搖滾', description: '炭黑牆面・石墨地磚', drums: 'drums', builtin: true },
  { id: 'sunlit-wood', name: '日光木質', description: '淺橡木牆地・溫暖明亮', drums: 'drums', builtin: true },
  { id: 'fresh-white-brick', name: '清爽白磚', description: '霧白磚牆・冷灰綠地磚', drums: 'drums-blue', builtin: true },
  { id: 'warm-study', name: '暖光書房', description: '暖木牆・固定暖光燈串', drums: 'drums', builtin: true },
  { id: 'neon-night', name: '霓虹夜色', description: '紫色牆面・窗面與霓虹牆飾', drums: 'drums', builtin: true },
  { id: 'amber-studio', name: '琥珀錄音室', description: '酒紅吸音牆・琥珀窗框與青藍流光・煙燻橡木地板', drums: 'drums', builtin: false, bitmap: true },
  { id: 'first-snow-studio', name: '初雪排練室', description: '冰磚拱頂・冰拱窗外的雪景與極光・壓實雪地', drums: 'drums', builtin: false, bitmap: true },
];
export const themeById = (id) => spaceThemes.find((t) => t.id === id) || null;

const P = (wall, joint, trim, floor, seam, light, type) => ({ wall, joint, trim, floor, seam, light, type });
export const themePalettes = {
  'oat-sage': P('#ece7d7', '#b6ae97', '#818c7c', '#a9ad98', '#9ba18a', '#b3b6a3', 'linen'),
  'retro-wood': P('#a77d58', '#795b44', '#695340', '#a38361', '#937354', '#ae8d68', 'wood'),
  'industrial-brick': P('#777e84', '#626971', '#545d66', '#9c9f9c', '#8b918f', '#a2a6a2', 'stone'),
  'dark-rock': P('#3f454e', '#343b43', '#2f3540', '#565c65', '#474e57', '#5c626a', 'stone'),
  'sunlit-wood': P('#edeadc', '#c4bdaa', '#b3a58b', '#c7ab7b', '#b59a70', '#d1b687', 'wood'),
  'fresh-white-brick': P('#e8ebe3', '#d3d9cf', '#a4b3a8', '#c0c8bd', '#aab6ad', '#d7dcd0', 'checker'),
  'warm-study': P('#96734e', '#7c5d3f', '#6a523b', '#ad9269', '#9b815d', '#b89c73', 'wood'),
  'neon-night': P('#9183aa', '#aaa0c2', '#7a9ba9', '#bca991', '#a18d79', '#c8b79e', 'wood'),
};
export const animatedThemes = ['amber-studio', 'first-snow-studio'];

export function tileNoise(a, b, salt = 0) {
  let h = Math.imul(a + salt * 73, 374761393) ^ Math.imul(b + salt * 131, 668265263);
  h = Math.imul(h ^ (h >>> 13), 1274126177);
  return ((h ^ (h >>> 16)) >>> 0) / 4294967295;
}

export function shadeColor(hex, delta) {
  const n = parseInt(hex.slice(1, 7), 16);
  const c = (v) => Math.max(0, Math.min(255, Math.round(v + delta)));
  return 'rgb(' + c((n >> 16) & 255) + ',' + c((n >> 8) & 255) + ',' + c(n & 255) + ')';
}

export function drawDotLine(ctx, points, color, size = 1) {
  ctx.fillStyle = color;
  const o = Math.floor(size / 2);
  for (let i = 1; i < points.length; i++) {
    let [x0, y0] = points[i - 1].map(Math.round);
    const [x1, y1] = points[i].map(Math.round);
    const dx = Math.abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
    const dy = -Math.abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
    let err = dx + dy;
    for (;;) {
      ctx.fillRect(x0 - o, y0 - o, size, size);
      if (x0 === x1 && y0 === y1) break;
      const e2 = 2 * err;
      if (e2 >= dy) { err += dy; x0 += sx; }
      if (e2 <= dx) { err += dx; y0 += sy; }
    }
  }
}

function rect(ctx, color, x, y, w, h) {
  ctx.fillStyle = color;
  ctx.fillRect(x, y, w, h);
}

// One plank: along = the long axis; vertical planks run top to bottom.
function plank(ctx, x, y, w, h, base, salt, vertical) {
  const len = vertical ? h : w;
  const thick = vertical ? w : h;
  rect(ctx, shadeColor(base, (tileNoise(x, y, salt) - 0.5) * 12), x, y, w, h);
  const across = (i, delta) => (vertical ? rect(ctx, shadeColor(base, delta), x + i, y, 1, h) : rect(ctx, shadeColor(base, delta), x, y + i, w, 1));
  across(0, -19);
  if (thick > 1) across(1, 13);
  if (thick > 2) across(thick - 1, -11);
  for (let g = 3; g < thick - 1; g += 3) {
    let pos = Math.floor(tileNoise(g, salt, 3) * 12);
    let k = 0;
    while (pos < len) {
      const n = tileNoise(g * 7 + k, salt, 9);
      const sl = 10 + Math.floor(n * 24);
      const shade = -3 - Math.floor(tileNoise(k, g, salt) * 7);
      if (vertical) rect(ctx, shadeColor(base, shade), x + g, y + pos, 1, Math.min(sl, len - pos));
      else rect(ctx, shadeColor(base, shade), x + pos, y + g, Math.min(sl, len - pos), 1);
      if (n > 0.78 && g + 1 < thick - 1) {
        if (vertical) rect(ctx, shadeColor(base, 7), x + g + 1, y + pos + 2, 1, Math.min(sl - 4, len - pos - 2));
        else rect(ctx, shadeColor(base, 7), x + pos + 2, y + g + 1, Math.min(sl - 4, len - pos - 2), 1);
      }
      pos += sl + 5 + Math.floor(tileNoise(k, g, salt + 1) * 9);
      k += 1;
    }
  }
  if (thick >= 9 && len >= 22 && tileNoise(x, y, salt + 7) > 0.46) {
    const c = Math.floor(thick / 2);
    const p = 6 + Math.floor(tileNoise(y, x, salt) * (len - 12));
    const dark = shadeColor(base, -24);
    const ring = shadeColor(base, -12);
    const at = (a, b, col) => (vertical ? rect(ctx, col, x + a, y + b, 1, 1) : rect(ctx, col, x + b, y + a, 1, 1));
    at(c, p, dark); at(c, p + 1, dark);
    at(c - 1, p - 1, ring); at(c + 1, p + 2, ring);
    at(c - 1, p + 2, ring);
  }
}

function framed(ctx, name, x, y, w, h) {
  const art = images.get('wall-art-' + name);
  if (!art) return;
  rect(ctx, '#665d50', x - 1, y - 1, w + 2, h + 2);
  rect(ctx, '#ece8d8', x, y, w, h);
  ctx.drawImage(art, x + 1, y + 1, w - 2, h - 2);
}

function unframed(ctx, name, x, y, w, h) {
  const art = images.get('wall-art-' + name);
  if (art) ctx.drawImage(art, x, y, w, h);
}

function windowArt(ctx, x, night) {
  const y = 10;
  rect(ctx, night ? '#c4c1ed' : '#ede8d6', x, y, 31, 36);
  const [a, b] = night ? [[107, 126, 191], [152, 161, 226]] : [[145, 183, 197], [190, 218, 232]];
  for (let i = 0; i < 32; i++) {
    const k = i / 31;
    const c = a.map((v, j) => Math.round(v + (b[j] - v) * k));
    rect(ctx, 'rgb(' + c.join(',') + ')', x + 2, y + 2 + i, 27, 1);
  }
  rect(ctx, '#e4dcff', x + 15, y + 2, 1, 32);
  rect(ctx, '#e4dcff', x + 2, y + 17, 27, 1);
  rect(ctx, 'rgba(255,255,255,0.7)', x + 5, y + 5, 3, 1);
  rect(ctx, 'rgba(255,255,255,0.7)', x + 5, y + 6, 1, 3);
  rect(ctx, 'rgba(255,255,255,0.5)', x + 19, y + 21, 2, 1);
  if (night) {
    rect(ctx, '#f4f1c8', x + 22, y + 6, 3, 3);
    rect(ctx, '#ffffff', x + 9, y + 25, 1, 1);
    rect(ctx, '#ffffff', x + 24, y + 28, 1, 1);
  }
  rect(ctx, night ? '#9f95ca' : '#b2b5a8', x - 1, 46, 33, 2);
}

function brickWall(ctx, p, id) {
  rect(ctx, p.joint, 0, 2, 256, 60);
  const bw = id === 'fresh-white-brick' ? 23 : 22;
  const spread = id === 'fresh-white-brick' ? 3.5 : 7.5;
  for (let course = 0, y = 3; y < 61; course++, y += 9) {
    const shift = course % 2 ? 11 : 0;
    for (let col = -1, x = -shift; x < 256; col++, x += bw) {
      const w = bw - 1;
      const h = Math.min(8, 61 - y);
      const base = shadeColor(p.wall, (tileNoise(col, course, 5) - 0.5) * 2 * spread);
      rect(ctx, base, x, y, w, h);
      rect(ctx, shadeColor(p.wall, 9), x, y, w, 1);
      rect(ctx, shadeColor(p.wall, -10), x, y + h - 1, w, 1);
      rect(ctx, shadeColor(p.wall, -8), x + w - 1, y, 1, h);
      for (let s = 0; s < 9; s++) {
        const sx = x + 1 + Math.floor(tileNoise(col * 9 + s, course, 11) * (w - 3));
        const sy = y + 1 + Math.floor(tileNoise(course * 9 + s, col, 13) * (h - 2));
        const sw = tileNoise(s, col + course, 15) > 0.5 ? 2 : 1;
        rect(ctx, shadeColor(p.wall, tileNoise(s, course, 19) > 0.5 ? -6 : 5), sx, sy, sw, 1);
      }
      if (tileNoise(col, course, 17) > 0.68) {
        const cx = x + 3 + Math.floor(tileNoise(col, course, 21) * (w - 8));
        rect(ctx, p.joint, cx, y + h - 2, 3, 1);
        rect(ctx, p.joint, cx + 1, y + h - 3, 1, 1);
      }
    }
  }
}

function wallArt(ctx, id) {
  switch (id) {
    case 'oat-sage':
      rect(ctx, '#a5aa99', 0, 48, 256, 12);
      rect(ctx, '#b5ae98', 0, 46, 256, 2);
      framed(ctx, 'poster-1', 58, 14, 11, 17);
      break;
    case 'retro-wood':
      framed(ctx, 'poster-2', 66, 9, 15, 22);
      framed(ctx, 'painting-sun', 115, 21, 24, 13);
      break;
    case 'industrial-brick':
      framed(ctx, 'poster-3', 90, 6, 12, 19);
      unframed(ctx, 'notice-board', 116, 20, 25, 18);
      framed(ctx, 'poster-2', 165, 16, 12, 18);
      framed(ctx, 'poster-1', 211, 7, 12, 18);
      break;
    case 'dark-rock':
      framed(ctx, 'poster-3', 25, 9, 16, 25);
      framed(ctx, 'poster-2', 78, 7, 16, 25);
      framed(ctx, 'poster-1', 132, 10, 16, 25);
      framed(ctx, 'poster-3', 187, 8, 16, 25);
      break;
    case 'sunlit-wood':
      rect(ctx, '#edeadd', 0, 3, 256, 57);
      for (let x = 0; x < 256; x += 48) rect(ctx, '#c4bba5', x, 3, 1, 57);
      windowArt(ctx, 52, false);
      windowArt(ctx, 155, false);
      framed(ctx, 'painting-green', 211, 12, 20, 20);
      break;
    case 'fresh-white-brick':
      windowArt(ctx, 47, false);
      unframed(ctx, 'notice-board', 150, 14, 40, 32);
      framed(ctx, 'poster-1', 113, 14, 12, 19);
      break;
    case 'warm-study': {
      const sag = (x) => 7 + Math.round(Math.abs(Math.sin(x / 51)) * 8);
      const pts = [];
      for (let x = 5; x <= 250; x += 5) pts.push([x, sag(x)]);
      drawDotLine(ctx, pts, '#4a3a2a');
      for (let x = 13; x <= 250; x += 18) {
        const y = sag(x) + 2;
        ctx.fillStyle = 'rgba(255,214,128,0.18)';
        ctx.fillRect(x - 3, y - 2, 7, 7);
        ctx.fillStyle = 'rgba(255,214,128,0.35)';
        ctx.fillRect(x - 2, y - 1, 5, 5);
        rect(ctx, '#5a4632', x, y - 1, 1, 1);
        rect(ctx, '#ffd27a', x - 1, y, 3, 3);
        rect(ctx, '#fff2c4', x, y + 1, 1, 1);
      }
      break;
    }
    case 'neon-night': {
      windowArt(ctx, 55, true);
      windowArt(ctx, 170, true);
      const cx = 128, cy = 27;
      const head = [];
      for (let a = 0; a <= 32; a++) {
        const t = (a / 32) * Math.PI * 2;
        head.push([cx + Math.cos(t) * 13, cy + 2 + Math.sin(t) * 10]);
      }
      const ears = [[cx - 12, cy - 3], [cx - 10, cy - 14], [cx - 4, cy - 7], [cx + 4, cy - 7], [cx + 10, cy - 14], [cx + 12, cy - 3]];
      const layers = [[9, 'rgba(255,92,200,0.10)'], [5, 'rgba(255,92,200,0.22)'], [3, 'rgba(255,120,214,0.55)'], [1, '#ffd6f4']];
      for (const [size, color] of layers) {
        drawDotLine(ctx, head, color, size);
        drawDotLine(ctx, ears, color, size);
        drawDotLine(ctx, [[cx - 8, cy + 1], [cx - 6, cy - 1], [cx - 4, cy + 1]], color, size);
        drawDotLine(ctx, [[cx + 4, cy + 1], [cx + 6, cy - 1], [cx + 8, cy + 1]], color, size);
        drawDotLine(ctx, [[cx - 4, cy + 6], [cx - 2, cy + 8], [cx, cy + 6], [cx + 2, cy + 8], [cx + 4, cy + 6]], color, size);
      }
      break;
    }
    default:
  }
}

function drawWallSheet(id) {
  const p = themePalettes[id];
  const c = makeCanvas(256, 64);
  const ctx = c.getContext('2d');
  rect(ctx, p.wall, 0, 0, 256, 64);
  if (id === 'industrial-brick' || id === 'fresh-white-brick' || id === 'dark-rock') {
    brickWall(ctx, p, id);
  } else if (id === 'retro-wood' || id === 'warm-study') {
    const widths = [19, 15, 22, 17, 20];
    for (let x = 0, i = 0; x < 256; x += widths[i % 5], i++) plank(ctx, x, 3, widths[i % 5], 59, p.wall, i + 1, true);
  } else {
    for (let x = 0; x < 256; x += 48) {
      rect(ctx, p.joint, x, 3, 1, 57);
      rect(ctx, shadeColor(p.wall, 6), x + 1, 3, 1, 57);
    }
    if (id === 'oat-sage') rect(ctx, '#c5c7b2', 0, 45, 256, 1);
  }
  rect(ctx, p.joint, 0, 0, 256, 2);
  rect(ctx, shadeColor(p.wall, 14), 0, 2, 256, 1);
  rect(ctx, shadeColor(p.trim, 18), 0, 60, 256, 1);
  rect(ctx, p.trim, 0, 61, 256, 3);
  wallArt(ctx, id);
  return c;
}

function drawFloorSheet(id) {
  const p = themePalettes[id];
  const c = makeCanvas(256, 96);
  const ctx = c.getContext('2d');
  rect(ctx, p.floor, 0, 0, 256, 96);
  if (p.type === 'wood') {
    for (let row = 0; row * 10 < 96; row++) {
      let x = -Math.floor(tileNoise(row, 3, 5) * 40);
      let k = 0;
      while (x < 256) {
        const len = 31 + Math.floor(tileNoise(row, k, 7) * 29);
        plank(ctx, x, row * 10, len, 10, p.floor, row * 16 + k + 1, false);
        rect(ctx, p.seam, x, row * 10, 1, 10);
        x += len;
        k += 1;
      }
    }
  } else if (p.type === 'stone' || p.type === 'checker') {
    const [sw, sh] = p.type === 'stone' ? [32, 20] : [16, 16];
    const spread = p.type === 'stone' ? 6.5 : 1.5;
    for (let row = 0; row * sh < 96; row++) {
      for (let col = 0; col * sw < 256; col++) {
        const x = col * sw, y = row * sh;
        const base = p.type === 'checker' && (row + col) % 2 === 0 ? p.light : p.floor;
        rect(ctx, shadeColor(base, (tileNoise(col, row, 23) - 0.5) * 2 * spread), x, y, sw, sh);
        rect(ctx, p.seam, x, y, sw, 1);
        rect(ctx, p.seam, x, y, 1, sh);
        rect(ctx, shadeColor(base, 10), x + 1, y + 1, sw - 1, 1);
        rect(ctx, shadeColor(base, -9), x + 1, y + sh - 1, sw - 1, 1);
        if (p.type === 'stone' && tileNoise(col, row, 29) > 0.6) {
          const cx = x + 6 + Math.floor(tileNoise(row, col, 31) * (sw - 14));
          const cy = y + 5 + Math.floor(tileNoise(col, row, 37) * (sh - 10));
          drawDotLine(ctx, [[cx, cy], [cx + 3, cy + 2], [cx + 5, cy + 2]], shadeColor(base, -16));
          drawDotLine(ctx, [[cx + 3, cy + 2], [cx + 4, cy + 5]], shadeColor(base, -13));
        }
      }
    }
    if (p.type === 'stone') {
      for (let s = 0; s < 30; s++) {
        rect(ctx, shadeColor(p.floor, tileNoise(s, 1, 41) > 0.5 ? -12 : 9),
          Math.floor(tileNoise(s, 2, 43) * 256), Math.floor(tileNoise(s, 3, 47) * 96), 1, 1);
      }
    }
  } else {
    ctx.fillStyle = shadeColor(p.floor, -4);
    for (let x = 0; x < 256; x += 8) ctx.fillRect(x, 0, 1, 96);
    for (let y = 0; y < 96; y += 8) ctx.fillRect(0, y, 256, 1);
  }
  rect(ctx, '#26332e2b', 0, 0, 256, 1);
  rect(ctx, '#26332e15', 0, 1, 256, 1);
  return c;
}

export function buildThemeTiles(themeId, wall) {
  const id = themePalettes[themeId] ? themeId : 'oat-sage';
  const key = (wall ? 'space-wall-' : 'space-floor-') + id;
  let sheet = images.get(key);
  if (!sheet) {
    sheet = wall ? drawWallSheet(id) : drawFloorSheet(id);
    images.set(key, sheet);
  }
  return sheet;
}

let lastNow = null;
let lastFrame = 0;
export function groundTileAt(col, row, themeId, now, wallLit = false) {
  const wallRow = row < 4;
  if (animatedThemes.includes(themeId)) {
    const lit = images.get('space-wall-' + themeId);
    const floor = images.get('space-floor-' + themeId);
    const off = images.get('space-wall-off-' + themeId);
    if (lit && floor && (!wallRow || wallLit || off)) {
      if (wallRow && !wallLit) return ['space-wall-off-' + themeId, col, row];
      const flow = images.get('space-wall-flow-' + themeId);
      if (wallRow && now != null && flow && !prefersReducedMotion()) {
        if (now !== lastNow) {
          lastNow = now;
          lastFrame = Math.floor(now / 100) % 80;
          stepsEvery(now, 100, STAGE_PART);
        }
        return ['space-wall-flow-' + themeId, (lastFrame % 8) * 16 + col, Math.floor(lastFrame / 8) * 4 + row];
      }
      return wallRow ? ['space-wall-' + themeId, col, row] : ['space-floor-' + themeId, col, row - 4];
    }
  }
  const id = themePalettes[themeId] ? themeId : 'oat-sage';
  buildThemeTiles(id, wallRow);
  return wallRow ? ['space-wall-' + id, col, row] : ['space-floor-' + id, col, row - 4];
}

const cuts = new WeakMap();
export function cutTile(image, cellCol, cellRow) {
  let map = cuts.get(image);
  if (!map) {
    map = new Map();
    cuts.set(image, map);
  }
  const key = cellCol + ',' + cellRow;
  let tile = map.get(key);
  if (!tile) {
    tile = makeCanvas(16, 16);
    tile.getContext('2d').drawImage(image, cellCol * 16, cellRow * 16, 16, 16, 0, 0, 16, 16);
    map.set(key, tile);
  }
  return tile;
}
