// Draws the four built-in character packs' sprite sheets: rows are directions
// (down, left, up, right), columns are frames. Original pixel art, drawn by code.
import { writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { Raster, shade, mixRgb } from './pixel.mjs';

const outDir = process.argv[2];
const DIRS = ['down', 'left', 'up', 'right'];

const PACKS = {
  'tophat-guitarist': {
    cell: 96, anchor: [48, 82], heights: [52, 51, 51, 51], columns: 11,
    frames: (c) => (c === 0 ? { } : c <= 2 ? { walk: c === 1 ? 0.25 : 0.75 } : { play: (c - 3) / 8 }),
    look: { skin: '#f3c49b', hair: '#3a3340', top: '#3b3842', top2: '#b23a2f', legs: '#24212a', shoes: '#5a3b25', hat: 'tophat', hatC: '#24212a', band: '#b23a2f',
      inst: 'guitar', body: '#d0484a', body2: '#f0c24a', neck: '#8a5a3c', hatH: 12 },
  },
  'blues-guitarist': {
    cell: 96, anchor: [48, 82], heights: [65, 65, 65, 65], columns: 19,
    frames: (c) => (c === 0 ? {} : c <= 6 ? { walk: (c - 1) / 6 } : { play: (c - 7) / 12 }),
    look: { skin: '#9a6440', hair: '#221d28', top: '#4a6ed0', top2: '#eeebf2', legs: '#36456a', shoes: '#24212a', hat: 'fedora', hatC: '#5e3a25', band: '#f0c24a',
      inst: 'guitar', body: '#8a5a3c', body2: '#f4c984', neck: '#5e3a25', hatH: 9, beard: true },
  },
  'beanie-bassist': {
    cell: 96, anchor: [48, 82], heights: [62, 62, 62, 62], columns: 11,
    frames: (c) => (c === 0 ? {} : c <= 6 ? { walk: (c - 1) / 6 } : { play: (c - 7) / 4 }),
    look: { skin: '#fcd5b0', hair: '#c8483e', top: '#4f9a5e', top2: '#f0c24a', legs: '#4a5f8a', shoes: '#eeebf2', hat: 'beanie', hatC: '#f08cb8', band: '#eeebf2',
      inst: 'bass', body: '#3b8190', body2: '#72b0b7', neck: '#c59a62', hatH: 8 },
  },
  shadow: {
    cell: 256, anchor: [128, 245], heights: [178, 182, 178, 179], columns: 6,
    frames: (c) => (c === 0 ? {} : c <= 2 ? { walk: c === 1 ? 0.25 : 0.75 } : { swing: (c - 3) / 3 }),
    look: { shadow: true, hatH: 0 },
  },
};

function drawFigure(r, pack, dir, pose, H) {
  const L = pack.look;
  const [ax, ay] = pack.anchor;
  const u = H / 52;
  const out = L.shadow ? '#120a1c' : '#2a1f2d';
  const body = L.shadow ? '#1c1228' : null;
  const figH = H - (L.hatH || 0) * u;
  const legH = Math.round(figH * 0.27);
  const torsoH = Math.round(figH * 0.3);
  const headR = Math.round(figH * 0.22);
  const walk = pose.walk;
  const bob = walk !== undefined ? (Math.sin(walk * Math.PI * 4) > 0 ? -Math.round(u) : 0) : pose.play !== undefined ? (Math.sin(pose.play * Math.PI * 2) > 0.3 ? -Math.round(u) : 0) : 0;
  const side = dir === 'left' || dir === 'right';
  const cx = ax;
  const hipY = ay - legH;
  const shoulderY = hipY - torsoH + bob;
  const headCy = shoulderY - headR + Math.round(2 * u);
  const c = (colour) => body || colour;
  // legs
  const stride = walk !== undefined ? Math.sin(walk * Math.PI * 2) : 0;
  const legW = Math.max(3, Math.round(4.5 * u));
  if (side) {
    for (const s of [-1, 1]) {
      const off = Math.round(stride * s * 5 * u);
      r.poly([[cx - legW / 2, hipY], [cx + legW / 2, hipY], [cx + legW / 2 + off, ay - 2 * u], [cx - legW / 2 + off, ay - 2 * u]], c(shade(L.legs || '#000', s > 0 ? -12 : 0)));
      r.rect(Math.round(cx - legW / 2 + off - 2 * u), Math.round(ay - 3 * u), Math.round(legW + 3 * u), Math.round(3 * u), c(L.shoes));
    }
  } else {
    for (const s of [-1, 1]) {
      const lift = walk !== undefined && stride * s > 0.3 ? Math.round(2 * u) : 0;
      const x = cx + s * Math.round(3.2 * u) - legW / 2;
      r.rect(Math.round(x), hipY, legW, legH - lift - Math.round(2 * u), c(L.legs));
      r.rect(Math.round(x - (s < 0 ? u : 0)), Math.round(ay - 3 * u - lift), Math.round(legW + u), Math.round(3 * u), c(L.shoes));
    }
  }
  // torso
  const tw = Math.round((side ? 10 : 14) * u);
  r.poly([[cx - tw / 2, shoulderY + 2 * u], [cx + tw / 2, shoulderY + 2 * u], [cx + tw / 2 + u, hipY + u], [cx - tw / 2 - u, hipY + u]], c(L.top));
  if (!L.shadow) {
    r.rect(Math.round(cx - tw / 2), Math.round(hipY - 2 * u), tw, Math.round(2 * u), shade(L.top, -20));
    if (!side && dir === 'down') r.poly([[cx - 2 * u, shoulderY + 2 * u], [cx + 2 * u, shoulderY + 2 * u], [cx, shoulderY + 6 * u]], L.top2);
  }
  // instrument behind arms, in front of torso (not seen from the back)
  const strum = pose.play !== undefined ? Math.sin(pose.play * Math.PI * 2 * (pack.columns > 12 ? 2 : 1)) : 0;
  const drawInstrument = () => {
    if (!L.inst) return;
    const bass = L.inst === 'bass';
    const bx = side ? cx - (dir === 'left' ? 3 * u : -3 * u) : cx + 3 * u;
    const by = hipY - 3 * u;
    const neckLen = (bass ? 24 : 18) * u;
    const nx = side ? (dir === 'left' ? -1 : 1) : -1;
    if (dir !== 'up') {
      r.line(bx, by, bx + nx * neckLen, by - neckLen * 0.75, L.neck, Math.max(2, Math.round(1.6 * u)));
      r.rect(Math.round(bx + nx * neckLen - 2 * u), Math.round(by - neckLen * 0.75 - 2 * u), Math.round(4 * u), Math.round(3 * u), shade(L.neck, -25));
      r.ellipse(bx + (side ? 0 : 1 * u), by + u, (side ? 4 : 7) * u, 5.5 * u, L.body);
      r.ellipse(bx - (side ? 0 : 2 * u), by - 3 * u, (side ? 3 : 5) * u, 3.5 * u, L.body);
      r.ellipse(bx, by, 1.6 * u, 1.6 * u, '#2a2b33');
      r.rect(Math.round(bx - 2 * u), Math.round(by + 2 * u), Math.round(4 * u), Math.max(1, Math.round(u)), L.body2);
    } else {
      r.line(cx - 6 * u, shoulderY + 2 * u, cx + 6 * u, hipY - 2 * u, '#5e3a25', Math.max(1, Math.round(u)));
      r.line(bx + 6 * u, by - 6 * u, bx + 10 * u, by - neckLen * 0.8, L.neck, Math.max(2, Math.round(1.6 * u)));
    }
  };
  drawInstrument();
  // arms
  const armW = Math.max(2, Math.round(3 * u));
  const skin = c(L.skin || '#000');
  if (L.shadow) {
    const swing = pose.swing;
    const a = swing !== undefined ? -1.2 + swing * 2.6 : 0.35;
    const len = 16 * u;
    const sx = cx + (dir === 'left' ? -tw / 2 : tw / 2), sy = shoulderY + 4 * u;
    const hx = sx + Math.sin(a) * len * (dir === 'left' ? -1 : 1), hy = sy + Math.cos(a) * len;
    r.line(sx, sy, hx, hy, body, armW);
    r.line(cx - tw / 2, sy, cx - tw / 2 - 2 * u, sy + len, body, armW);
    // the knife
    const kx = hx + Math.sin(a - 0.9) * 9 * u * (dir === 'left' ? -1 : 1), ky = hy + Math.cos(a - 0.9) * 9 * u;
    r.line(hx, hy, kx, ky, '#c9ccd6', Math.max(2, Math.round(1.3 * u)));
    r.line(hx, hy, hx + (kx - hx) * 0.3, hy + (ky - hy) * 0.3, '#3a2a3a', Math.max(2, Math.round(1.6 * u)));
  } else if (L.inst && dir !== 'up') {
    const handY = hipY - 3 * u + strum * 3 * u;
    const sx = cx + (side ? 0 : tw / 2);
    r.line(sx, shoulderY + 4 * u, cx + (side ? (dir === 'left' ? -2 : 2) : 4) * u, handY, c(L.top), armW);
    r.ellipse(cx + (side ? (dir === 'left' ? -2 : 2) : 4) * u, handY, 1.8 * u, 1.8 * u, skin);
    if (!side) {
      r.line(cx - tw / 2, shoulderY + 4 * u, cx - 10 * u, hipY - 9 * u, c(L.top), armW);
      r.ellipse(cx - 10 * u, hipY - 9 * u, 1.8 * u, 1.8 * u, skin);
    }
  } else {
    for (const s of side ? [0] : [-1, 1]) {
      const swingA = walk !== undefined ? Math.sin(walk * Math.PI * 2) * 3 * u * (s || 1) : 0;
      const x = cx + s * (tw / 2 + u);
      r.line(x, shoulderY + 4 * u, x + swingA, hipY, c(L.top), armW);
      r.ellipse(x + swingA, hipY + u, 1.8 * u, 1.8 * u, skin);
    }
  }
  // head
  if (L.shadow) {
    r.ellipse(cx, headCy, headR, headR * 1.05, body);
    r.poly([[cx - headR * 0.9, headCy - headR * 0.2], [cx - headR * 1.1, headCy - headR * 1.4], [cx - headR * 0.3, headCy - headR * 0.9]], body);
    r.poly([[cx + headR * 0.9, headCy - headR * 0.2], [cx + headR * 1.1, headCy - headR * 1.4], [cx + headR * 0.3, headCy - headR * 0.9]], body);
  } else {
    r.ellipse(cx, headCy, headR, headR * 0.95, L.skin);
    r.ellipse(cx + (side ? (dir === 'left' ? 2 : -2) * u : 0), headCy - headR * 0.45, headR * 1.02, headR * 0.6, L.hair);
    if (dir === 'up') r.ellipse(cx, headCy + headR * 0.1, headR, headR * 0.8, L.hair);
  }
  // face
  const eye = L.shadow ? '#ff3a4a' : '#2a1f2d';
  const ey = headCy + headR * 0.2;
  const ew = Math.max(1, Math.round(1.6 * u)), eh = Math.max(2, Math.round(2.4 * u));
  if (dir === 'down') {
    r.rect(Math.round(cx - headR * 0.42 - ew / 2), Math.round(ey), ew, eh, eye);
    r.rect(Math.round(cx + headR * 0.42 - ew / 2), Math.round(ey), ew, eh, eye);
    if (!L.shadow) {
      r.rect(Math.round(cx - headR * 0.55), Math.round(ey + eh + u), Math.round(2 * u), Math.max(1, Math.round(u)), shade(L.skin, -30));
      r.rect(Math.round(cx + headR * 0.4), Math.round(ey + eh + u), Math.round(2 * u), Math.max(1, Math.round(u)), shade(L.skin, -30));
      if (L.beard) r.ellipse(cx, headCy + headR * 0.75, headR * 0.45, headR * 0.25, L.hair);
      else r.rect(Math.round(cx - u), Math.round(ey + eh + 2.5 * u), Math.round(2 * u), Math.max(1, Math.round(u)), '#ad3153');
    }
  } else if (side) {
    const sx = dir === 'left' ? cx - headR * 0.55 : cx + headR * 0.55;
    r.rect(Math.round(sx - ew / 2), Math.round(ey), ew, eh, eye);
    if (L.beard) r.ellipse(dir === 'left' ? cx - headR * 0.5 : cx + headR * 0.5, headCy + headR * 0.7, headR * 0.35, headR * 0.22, L.hair);
  }
  // hats
  const hatBase = headCy - headR * 0.55;
  if (L.hat === 'tophat') {
    const hh = L.hatH * u;
    r.rect(Math.round(cx - headR * 1.15), Math.round(hatBase - 2 * u), Math.round(headR * 2.3), Math.round(2.5 * u), L.hatC);
    r.rect(Math.round(cx - headR * 0.7), Math.round(hatBase - hh), Math.round(headR * 1.4), Math.round(hh - u), L.hatC);
    r.rect(Math.round(cx - headR * 0.7), Math.round(hatBase - 4.5 * u), Math.round(headR * 1.4), Math.round(2 * u), L.band);
    r.rect(Math.round(cx - headR * 0.55), Math.round(hatBase - hh + u), Math.max(1, Math.round(u)), Math.round(hh - 6 * u), shade(L.hatC, 30));
  } else if (L.hat === 'fedora') {
    r.ellipse(cx, hatBase, headR * 1.35, 2.2 * u, L.hatC);
    r.poly([[cx - headR * 0.75, hatBase], [cx + headR * 0.75, hatBase], [cx + headR * 0.6, hatBase - L.hatH * u], [cx - headR * 0.6, hatBase - L.hatH * u]], L.hatC);
    r.rect(Math.round(cx - headR * 0.75), Math.round(hatBase - 2.5 * u), Math.round(headR * 1.5), Math.round(1.5 * u), L.band);
  } else if (L.hat === 'beanie') {
    r.ellipse(cx, hatBase + u, headR * 1.05, headR * 0.75, L.hatC);
    r.rect(Math.round(cx - headR * 1.05), Math.round(hatBase + 2 * u), Math.round(headR * 2.1), Math.round(3 * u), L.band);
    r.ellipse(cx, hatBase - headR * 0.7, 2.4 * u, 2.4 * u, L.band);
  }
  // outline, then a rim light on the shadow
  r.outline(out);
  if (L.shadow) r.outline((x, y) => mixRgb('#6a3a8a', '#120a1c', ((x + y) % 5) / 6));
}

const manifests = {};
for (const [id, pack] of Object.entries(PACKS)) {
  const sheet = new Raster(pack.cell * pack.columns, pack.cell * 4);
  DIRS.forEach((dir, row) => {
    for (let col = 0; col < pack.columns; col++) {
      const cell = new Raster(pack.cell, pack.cell);
      drawFigure(cell, pack, dir === 'right' ? 'left' : dir, pack.frames(col), pack.heights[row]);
      sheet.blit(cell, col * pack.cell, row * pack.cell, { flip: dir === 'right' });
    }
  });
  mkdirSync(join(outDir, id), { recursive: true });
  writeFileSync(join(outDir, id, 'sprites.png'), sheet.png());
  manifests[id] = [sheet.w, sheet.h];
}
console.log(JSON.stringify(manifests));
