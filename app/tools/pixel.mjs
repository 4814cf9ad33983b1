// A tiny RGBA raster for the art generators: deterministic, no anti-aliasing.
import { PNG } from 'pngjs';

export function hex(c) {
  if (Array.isArray(c)) return c.length === 4 ? c : [...c, 255];
  const s = c.replace('#', '');
  const n = parseInt(s.slice(0, 6), 16);
  const a = s.length >= 8 ? parseInt(s.slice(6, 8), 16) : 255;
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255, a];
}
export const toHex = ([r, g, b]) => '#' + [r, g, b].map((v) => Math.max(0, Math.min(255, Math.round(v))).toString(16).padStart(2, '0')).join('');
export function mixRgb(a, b, k) {
  const x = hex(a), y = hex(b);
  return [0, 1, 2, 3].map((i) => Math.round(x[i] + (y[i] - x[i]) * k));
}
export const shade = (c, d) => { const x = hex(c); return [x[0] + d, x[1] + d, x[2] + d, x[3]].map((v, i) => (i < 3 ? Math.max(0, Math.min(255, Math.round(v))) : v)); };

// Deterministic noise, same mixing as the page's tile noise.
export function noise(a, b, salt = 0) {
  let h = Math.imul(a + salt * 73, 374761393) ^ Math.imul(b + salt * 131, 668265263);
  h = Math.imul(h ^ (h >>> 13), 1274126177);
  return ((h ^ (h >>> 16)) >>> 0) / 4294967295;
}

export class Raster {
  constructor(w, h) {
    this.w = w;
    this.h = h;
    this.data = new Uint8ClampedArray(w * h * 4);
  }
  get(x, y) {
    if (x < 0 || y < 0 || x >= this.w || y >= this.h) return [0, 0, 0, 0];
    const i = (y * this.w + x) * 4;
    return [this.data[i], this.data[i + 1], this.data[i + 2], this.data[i + 3]];
  }
  alpha(x, y) {
    return x < 0 || y < 0 || x >= this.w || y >= this.h ? 0 : this.data[(y * this.w + x) * 4 + 3];
  }
  set(x, y, c) {
    x = Math.round(x); y = Math.round(y);
    if (x < 0 || y < 0 || x >= this.w || y >= this.h) return;
    const [r, g, b, a] = hex(c);
    const i = (y * this.w + x) * 4;
    if (a === 255) {
      this.data[i] = r; this.data[i + 1] = g; this.data[i + 2] = b; this.data[i + 3] = 255;
      return;
    }
    if (a === 0) return;
    const da = this.data[i + 3] / 255, sa = a / 255;
    const oa = sa + da * (1 - sa);
    for (const [k, v] of [[0, r], [1, g], [2, b]]) this.data[i + k] = Math.round((v * sa + this.data[i + k] * da * (1 - sa)) / oa);
    this.data[i + 3] = Math.round(oa * 255);
  }
  clear(x, y) {
    if (x < 0 || y < 0 || x >= this.w || y >= this.h) return;
    this.data.fill(0, (y * this.w + x) * 4, (y * this.w + x) * 4 + 4);
  }
  rect(x, y, w, h, c) {
    for (let j = 0; j < h; j++) for (let i = 0; i < w; i++) this.set(x + i, y + j, c);
  }
  ellipse(cx, cy, rx, ry, c) {
    for (let y = Math.floor(cy - ry - 1); y <= Math.ceil(cy + ry + 1); y++) {
      for (let x = Math.floor(cx - rx - 1); x <= Math.ceil(cx + rx + 1); x++) {
        const dx = (x + 0.5 - cx) / rx, dy = (y + 0.5 - cy) / ry;
        if (dx * dx + dy * dy <= 1) this.set(x, y, c);
      }
    }
  }
  line(x0, y0, x1, y1, c, size = 1) {
    x0 = Math.round(x0); y0 = Math.round(y0); x1 = Math.round(x1); y1 = Math.round(y1);
    const dx = Math.abs(x1 - x0), sx = x0 < x1 ? 1 : -1, dy = -Math.abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
    let err = dx + dy;
    const o = Math.floor(size / 2);
    for (;;) {
      this.rect(x0 - o, y0 - o, size, size, c);
      if (x0 === x1 && y0 === y1) break;
      const e2 = 2 * err;
      if (e2 >= dy) { err += dy; x0 += sx; }
      if (e2 <= dx) { err += dx; y0 += sy; }
    }
  }
  poly(points, c) {
    const ys = points.map((p) => p[1]);
    for (let y = Math.floor(Math.min(...ys)); y <= Math.ceil(Math.max(...ys)); y++) {
      const cy = y + 0.5;
      const xs = [];
      for (let i = 0; i < points.length; i++) {
        const [ax, ay] = points[i], [bx, by] = points[(i + 1) % points.length];
        if ((ay <= cy && by > cy) || (by <= cy && ay > cy)) xs.push(ax + ((cy - ay) / (by - ay)) * (bx - ax));
      }
      xs.sort((a, b) => a - b);
      for (let k = 0; k + 1 < xs.length; k += 2) {
        for (let x = Math.ceil(xs[k] - 0.5); x < Math.ceil(xs[k + 1] - 0.5); x++) this.set(x, y, c);
      }
    }
  }
  // Outline every transparent pixel that touches a painted one (4-neighbours).
  outline(c, test = (x, y) => this.alpha(x, y) > 0) {
    const edge = [];
    for (let y = 0; y < this.h; y++) for (let x = 0; x < this.w; x++) {
      if (!test(x, y) && (test(x - 1, y) || test(x + 1, y) || test(x, y - 1) || test(x, y + 1))) edge.push([x, y]);
    }
    for (const [x, y] of edge) this.set(x, y, typeof c === 'function' ? c(x, y) : c);
    return this;
  }
  blit(src, dx, dy, { flip = false } = {}) {
    for (let y = 0; y < src.h; y++) for (let x = 0; x < src.w; x++) {
      const p = src.get(flip ? src.w - 1 - x : x, y);
      if (p[3]) this.set(dx + x, dy + y, p);
    }
  }
  scaled(k) {
    const r = new Raster(this.w * k, this.h * k);
    for (let y = 0; y < r.h; y++) for (let x = 0; x < r.w; x++) {
      const p = this.get(Math.floor(x / k), Math.floor(y / k));
      if (p[3]) r.set(x, y, p);
    }
    return r;
  }
  map(fn) {
    for (let y = 0; y < this.h; y++) for (let x = 0; x < this.w; x++) {
      const p = this.get(x, y);
      if (p[3]) {
        const q = fn(p, x, y);
        if (q) { const i = (y * this.w + x) * 4; const v = hex(q); this.data.set(v, i); }
      }
    }
    return this;
  }
  png() {
    const png = new PNG({ width: this.w, height: this.h });
    png.data = Buffer.from(this.data.buffer);
    return PNG.sync.write(png, { colorType: 6, deflateLevel: 9 });
  }
  dataUrl() {
    return 'data:image/png;base64,' + this.png().toString('base64');
  }
}
