// Furniture and props: item records, placement on the tile grid, drawing with
// lit states, glows, animation sheets, and the procedurally drawn props.
import { images, makeCanvas, prefersReducedMotion } from '../base/images.js';
import { changed } from '../base/dom.js';
import { stepsEvery, STAGE_PART } from '../base/frame.js';
import { animatedThemes } from './space-themes.js';

const LINE = '#363745';
const METAL = '#adb4bd';
const LIGHT = '#efe8d6';
const WOOD = '#a77d56';

const B = (id, name, cat, sw, sh, layer, d, extra = {}) => ({
  id, name, cat, img: 'original-' + id, sx: 0, sy: 0, sw, sh, layer, d, price: 0, ...extra,
});

export const builtinItems = [
  B('drums', '鼓組', '樂器', 32, 32, 'floor', 1),
  B('metronome', '節拍器', '樂器', 16, 32, 'floor', 1, { img: 'metronome-2' }),
  B('pgm', '伴奏機', '樂器', 32, 32, 'floor', 1, { img: 'pgm-idle' }),
  B('mixer', '監聽混音器', '樂器', 32, 32, 'floor', 1, { img: 'mixer' }),
  B('drums-blue', '鼓組(藍)', '樂器', 32, 32, 'floor', 1),
  B('cymbal', '鈸', '樂器', 16, 32, 'floor', 1),
  B('amp-wall', '吉他音箱牆', '樂器', 48, 48, 'floor', 1, { wallBase: true }),
  B('bass-stack', '貝斯音箱(頭 + 8×10)', '樂器', 32, 48, 'floor', 1, { wallBase: true }),
  B('bass', '電貝斯', '樂器', 16, 48, 'floor', 1),
  B('guitar-red', '電吉他(紅)', '樂器', 16, 32, 'floor', 1),
  B('keys-double', '雙層鍵盤', '樂器', 32, 32, 'floor', 1),
  B('keys-side', '鍵盤(側放)', '樂器', 16, 32, 'floor', 2),
  B('synth-bass', '斜面合成器貝斯', '樂器', 32, 32, 'floor', 1, { cols: 1 }),
  B('desk', '錄音介面書桌', '家具', 32, 32, 'floor', 1, { img: 'desk-0', selectable: false }),
  B('wardrobe', '換裝衣櫃', '家具', 48, 48, 'floor', 1, { img: 'wardrobe-big', selectable: false }),
  B('sofa-slate', '雙人沙發・深藍灰', '家具', 48, 28, 'floor', 1),
  B('armchair-slate', '單人沙發・藍灰', '家具', 24, 32, 'floor', 1),
  B('rug-purple', '紫色花紋地毯', '地毯', 64, 40, 'rug', 0),
];

const amberRings = [[1, '#ed83221a'], [0.84, '#f997292c'], [0.68, '#ffb94e3b'], [0.52, '#ffc85455'], [0.34, '#ffce6c5a']];

// Bitmap rows: [id, name, cat, w, h, layer, d, options]; pictures come from the art build.
export const furnitureRows = [
  ['sofa-slate', '雙人沙發・深藍灰', '家具', 48, 28, 'floor', 1, {}],
  ['sofa-warmgray', '雙人沙發・暖米灰', '家具', 48, 28, 'floor', 1, {}],
  ['armchair-slate', '單人沙發・藍灰', '家具', 24, 32, 'floor', 1, {}],
  ['rug-round-green', '圓形地毯・橄欖綠', '地毯', 64, 40, 'rug', 0, {}],
  ['rug-purple', '紫色花紋地毯', '地毯', 64, 40, 'rug', 0, {}],
  ['keys-triple', '三層電子琴・木邊', '樂器', 40, 40, 'floor', 1, {}],
  ['synth-bass', '斜面合成器貝斯', '樂器', 32, 32, 'floor', 1, { cols: 1 }],
  ['orange-tabby-amp', '橘色音箱組', '樂器', 32, 56, 'floor', 1, { wallBase: true }],
  ['studio-mic-up', '錄音室麥克風', '樂器', 32, 40, 'floor', 1, { cols: 1 }],
  ['cat-christmas-poster', '聖誕貓咪海報', '牆上', 32, 48, 'wall', 0, { builtin: false }],
  ['christmas-tree-set', '聖誕樹・禮物花圈燈飾組', '植物', 32, 48, 'floor', 1, { builtin: false, twinkle: { staticFromRow: 36 } }],
  ['warm-gold-string-lights', '暖金亮暗燈串', '牆上', 80, 16, 'wall', 0, { builtin: false, twinkle: { staticFromRow: 16 } }],
  ['red-scarf-snowman', '紅圍巾雪人', '家具', 32, 43, 'floor', 1, { builtin: false }],
  ['reindeer-rocker', '戴帽馴鹿搖搖椅', '家具', 46, 43, 'floor', 1, { builtin: false, rock: { w: 58, h: 48, frames: 24, ms: 100, vis: [5, 57] } }],
  ['warm-igloo', '暖光冰磚雪屋', '家具', 52, 37, 'floor', 1, { builtin: false }],
  ['muscle-santa-statue', '肌肉聖誕老人雕像', '家具', 36, 49, 'floor', 1, { builtin: false }],
  ['snowflake-stocking', '雪花聖誕襪', '牆上', 20, 26, 'wall', 0, { builtin: false }],
  ['candy-cane-guitar', '拐杖糖電吉他', '樂器', 16, 32, 'floor', 1, { builtin: false }],
  ['holly-drums', '冬青鼓組', '樂器', 32, 32, 'floor', 1, { builtin: false }],
  ['red-gold-keys', '紅金雙層鍵盤', '樂器', 32, 32, 'floor', 1, { builtin: false }],
  ['amber-turntable', '琥珀黑膠唱盤', '家具', 32, 27, 'floor', 1, { builtin: false, lit: true, glow: {
    back: { x: 2, y: 4, w: 28, h: 18, rings: [[1, '#ffb24a14'], [0.7, '#ffc25a26'], [0.45, '#ffd06c34']] },
    blurs: [{ x: 22, y: 6, w: 4, h: 3, color: '#ffb84ca0', sigma: 2, times: 1 }], cores: [{ x: 23, y: 7, w: 2, h: 1, color: '#ffe2a0' }] } }],
  ['spectrum-floor-lamp', '光譜落地燈', '燈具區', 16, 43, 'floor', 1, { builtin: false, lit: true, glow: {
    back: { x: -10, y: -4, w: 36, h: 28, rings: [[1, '#8ec9ff14'], [0.7, '#b48cff22'], [0.45, '#ff9ad233']] },
    blurs: [{ x: 4, y: 3, w: 8, h: 8, color: '#e8c8ffb0', sigma: 2.5, times: 2 }], cores: [{ x: 6, y: 5, w: 4, h: 4, color: '#fff4ff' }] } }],
  ['campfire-small', '小營火', '燈具區', 33, 27, 'floor', 1, { cols: 2, builtin: false, lit: true,
    frames: { w: 33, h: 27, columns: 8, count: 16, ms: 250 }, glow: {
      back: { x: -8, y: 2, w: 49, h: 26, rings: amberRings },
      blurs: [{ x: 10, y: 10, w: 13, h: 8, color: '#ffad50a0', sigma: 3, times: 2 }], cores: [] } }],
  ['campfire-large', '大營火', '燈具區', 45, 32, 'floor', 1, { cols: 2, builtin: false, lit: true,
    frames: { w: 45, h: 32, columns: 8, count: 16, ms: 250 }, glow: {
      back: { x: -10, y: 2, w: 65, h: 32, rings: amberRings },
      blurs: [{ x: 14, y: 10, w: 17, h: 11, color: '#ffad50b0', sigma: 3.4, times: 2 }], cores: [] } }],
  ['amp-mini-blue', '小音箱・藍色指示燈', '樂器', 58, 25, 'floor', 1, { cols: 2, builtin: false, lit: true, glow: {
    back: null,
    blurs: [{ x: 47, y: 5, w: 3, h: 3, color: '#5aa8ffc0', sigma: 2, times: 1 }, { x: 46, y: 4, w: 5, h: 5, color: '#5aa8ff60', sigma: 3.2, times: 1 }],
    cores: [{ x: 48, y: 6, w: 1, h: 1, color: '#d8ecff' }] } }],
  ['amp-mini-valve', '真空管小音箱', '樂器', 58, 25, 'floor', 1, { cols: 2, builtin: false, lit: true, glow: {
    back: { x: 4, y: -6, w: 50, h: 20, rings: [[1, '#ff9a3a16'], [0.7, '#ffae4a26'], [0.45, '#ffc2603a']] },
    blurs: [{ x: 20, y: 3, w: 3, h: 4, color: '#ff9a3ab0', sigma: 1.8, times: 1 }, { x: 28, y: 3, w: 3, h: 4, color: '#ff9a3ab0', sigma: 1.8, times: 1 },
      { x: 36, y: 3, w: 3, h: 4, color: '#ff9a3ab0', sigma: 1.8, times: 1 }],
    cores: [{ x: 50, y: 8, w: 2, h: 2, color: '#ff4a3a' }] } }],
  ['fireplace', '暖爐壁爐', '家具', 48, 43, 'floor', 1, { builtin: false, lit: true, glow: {
    back: { x: -9, y: 32, w: 66, h: 23, rings: amberRings },
    blurs: [{ x: 4, y: 40, w: 40, h: 3, color: '#ffad50a8', sigma: 3.6, times: 2 }, { x: 12, y: 24, w: 4, h: 7, color: '#ffad6d80', sigma: 2.7, times: 1 },
      { x: 22, y: 20, w: 4, h: 11, color: '#ffac6188', sigma: 2.8, times: 1 }, { x: 32, y: 24, w: 4, h: 7, color: '#ffad6d80', sigma: 2.7, times: 1 }],
    cores: [] } }],
];

export let catalog = {};
export let catalogOrder = [];

export function prefixedId(prefix) {
  return {
    toApi: (id) => prefix + id,
    fromApi: (text) => (typeof text === 'string' && text.startsWith(prefix) ? text.slice(prefix.length) : null),
  };
}
export const furnitureId = prefixedId('furniture.');
export const effectId = prefixedId('effect.');
export const themeId = prefixedId('theme.');

// art: {furniture: {id: {img, off?, frames?, rock?}}, themes: {id: {wall, wallOff, floor, flow}}, giftSheet}
export function buildCatalog(register = () => {}, art = { furniture: {}, themes: {} }) {
  const items = builtinItems.map((item) => ({ ...item }));
  const byId = Object.fromEntries(items.map((item) => [item.id, item]));
  for (const [id, name, cat, sw, sh, layer, d, options] of furnitureRows) {
    const { lit, ...rest } = options;
    const record = { id, name, cat, img: 'furniture-' + id, sx: 0, sy: 0, sw, sh, layer, d, price: 0, ...rest };
    delete record.selectable;
    const pictures = art.furniture[id] || {};
    if (pictures.img) register('furniture-' + id, pictures.img);
    if (lit) {
      record.imgOff = 'furniture-' + id + '-off';
      if (pictures.off) register(record.imgOff, pictures.off);
    }
    if (record.frames) {
      record.frames = { ...record.frames, img: 'furniture-' + id + '-frames' };
      if (pictures.frames) register(record.frames.img, pictures.frames);
    }
    if (record.rock) {
      record.rock = { ...record.rock, img: 'furniture-' + id + '-rock' };
      if (pictures.rock) register(record.rock.img, pictures.rock);
    }
    if (byId[id]) {
      const old = byId[id];
      Object.assign(old, record);
      delete old.selectable;
    } else {
      items.push(record);
      byId[id] = record;
    }
  }
  for (const theme of animatedThemes) {
    const t = art.themes[theme];
    if (!t) continue;
    register('space-wall-' + theme, t.wall);
    register('space-wall-off-' + theme, t.wallOff);
    register('space-floor-' + theme, t.floor);
    register('space-wall-flow-' + theme, t.flow);
  }
  if (art.giftSheet) register('effect-gift-fall', art.giftSheet);
  if (typeof document !== 'undefined') drawWallArt();
  catalog = byId;
  catalogOrder = items;
  return byId;
}

export function placeItem(item, x, y) {
  const w = item.cols || Math.ceil(item.sw / 16);
  if (item.layer === 'floor') {
    const d = item.d;
    const l = Math.max(d, Math.ceil(item.sh / 16));
    const drawX = x + (w - item.sw / 16) / 2;
    const drawY = y + d - item.sh / 16;
    const out = { w, d, drawX, drawY, rect: [x, y, w, d], area: [x, y + d - l, w, l] };
    if (item.rock) {
      const u = drawX + ((item.sw - item.rock.w) / 2 + item.rock.vis[0]) / 16;
      const end = u + (item.rock.vis[1] - item.rock.vis[0]) / 16;
      const left = Math.min(x, u);
      out.reach = [left, out.area[1], Math.max(x + w, end) - left, l];
    }
    return out;
  }
  const d = Math.ceil(item.sh / 16);
  return {
    w, d, drawX: x + (w - item.sw / 16) / 2, drawY: y + (d - item.sh / 16) / 2, rect: [x, y, w, d], area: [x, y, w, d],
  };
}

export function glowBreath(now) {
  return prefersReducedMotion() ? 1 : 0.85 - 0.15 * Math.cos((2 * Math.PI * now) / 3200);
}

const glowCache = new Map();
function glowCanvas(item, side, scale) {
  const dpr = typeof devicePixelRatio === 'number' ? devicePixelRatio : 1;
  const key = item.id + '|' + side + '|' + scale + '|' + dpr;
  if (glowCache.has(key)) return glowCache.get(key);
  const g = item.glow;
  let out = null;
  if (side === 'back' && g.back) {
    const b = g.back;
    const pad = 1;
    const c = makeCanvas(Math.ceil(b.w * scale) + 2 * pad, Math.ceil(b.h * scale) + 2 * pad);
    const ctx = c.getContext('2d');
    const cx = c.width / 2, cy = c.height / 2;
    b.rings.forEach(([k, color], i) => {
      ctx.beginPath();
      ctx.ellipse(cx, cy, (b.w / 2) * scale * k, (b.h / 2) * scale * k, 0, 0, Math.PI * 2);
      const next = b.rings[i + 1];
      if (next) ctx.ellipse(cx, cy, (b.w / 2) * scale * next[0], (b.h / 2) * scale * next[0], 0, 0, Math.PI * 2);
      ctx.fillStyle = color;
      ctx.fill('evenodd');
    });
    out = { canvas: c, x: b.x * scale - pad, y: b.y * scale - pad };
  } else if (side === 'front' && g.blurs.length) {
    let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
    for (const b of g.blurs) {
      const m = 3 * b.sigma;
      x0 = Math.min(x0, b.x - m); y0 = Math.min(y0, b.y - m);
      x1 = Math.max(x1, b.x + b.w + m); y1 = Math.max(y1, b.y + b.h + m);
    }
    const c = makeCanvas(Math.ceil((x1 - x0) * scale), Math.ceil((y1 - y0) * scale));
    const ctx = c.getContext('2d');
    for (const b of g.blurs) {
      ctx.filter = 'blur(' + 2 * b.sigma * scale / 2 + 'px)';
      ctx.fillStyle = b.color;
      for (let i = 0; i < b.times; i++) ctx.fillRect((b.x - x0) * scale, (b.y - y0) * scale, b.w * scale, b.h * scale);
    }
    ctx.filter = 'none';
    out = { canvas: c, x: x0 * scale, y: y0 * scale };
  }
  glowCache.set(key, out);
  return out;
}

export function drawItem(ctx, item, x, y, scale, isLit, glowAlpha = 1, imageKey = item.img, now) {
  const lit = item.imgOff ? !!(typeof isLit === 'function' ? isLit(item.id) : isLit) : null;
  ctx.imageSmoothingEnabled = false;
  if (lit && item.glow) {
    const back = glowCanvas(item, 'back', scale);
    if (back) {
      ctx.globalAlpha = glowAlpha;
      ctx.drawImage(back.canvas, Math.round(x + back.x), Math.round(y + back.y));
      ctx.globalAlpha = 1;
    }
  }
  const f = item.frames;
  const sheet = f && images.get(f.img);
  if (lit !== false && f && now != null && sheet && !prefersReducedMotion()) {
    const frame = Math.floor(now / f.ms) % f.count;
    stepsEvery(now, f.ms, STAGE_PART);
    ctx.drawImage(sheet, (frame % f.columns) * f.w, Math.floor(frame / f.columns) * f.h, f.w, f.h, x, y, item.sw * scale, item.sh * scale);
  } else {
    const picture = images.get(lit === false ? item.imgOff : imageKey);
    if (picture) ctx.drawImage(picture, x, y, item.sw * scale, item.sh * scale);
  }
  if (lit && item.glow) {
    const front = glowCanvas(item, 'front', scale);
    if (front) {
      ctx.globalAlpha = glowAlpha;
      ctx.drawImage(front.canvas, Math.round(x + front.x), Math.round(y + front.y));
      ctx.globalAlpha = 1;
    }
    for (const c of item.glow.cores) {
      ctx.fillStyle = c.color;
      ctx.fillRect(Math.round(x + c.x * scale), Math.round(y + c.y * scale), Math.ceil(c.w * scale), Math.ceil(c.h * scale));
    }
  }
}

// Twinkle: odd seconds show the picture, even seconds a dimmed copy.
export function twinkleKey(item, now) {
  if (item.twinkle) stepsEvery(now, 1000, STAGE_PART);
  if (!item.twinkle || Math.floor(now / 1000) % 2 === 1) return item.img;
  const key = item.img + '-dim';
  if (!images.has(key)) {
    const src = images.get(item.img);
    if (!src) return item.img;
    const c = makeCanvas(src.width, src.height);
    const ctx = c.getContext('2d', { willReadFrequently: true });
    ctx.drawImage(src, 0, 0);
    const img = ctx.getImageData(0, 0, c.width, c.height);
    const d = img.data;
    for (let y = 0; y < Math.min(c.height, item.twinkle.staticFromRow); y++) {
      for (let x = 0; x < c.width; x++) {
        const i = (y * c.width + x) * 4;
        if (d[i + 3] && d[i] > 165 && d[i + 1] > 110 && d[i] > 1.2 * d[i + 2]) {
          d[i] *= 0.58; d[i + 1] *= 0.52; d[i + 2] *= 0.48;
        }
      }
    }
    ctx.putImageData(img, 0, 0);
    images.set(key, c);
  }
  return key;
}

export function drawRock(ctx, item, x, y, scale, now) {
  const r = item.rock;
  const sheet = images.get(r.img);
  if (!sheet) return false;
  const frame = Math.floor(now / r.ms) % r.frames;
  stepsEvery(now, r.ms, STAGE_PART);
  const dx = x + ((item.sw - r.w) / 2) * scale;
  const dy = y + (item.sh - r.h) * scale;
  ctx.drawImage(sheet, frame * r.w, 0, r.w, r.h, dx, dy, r.w * scale, r.h * scale);
  return true;
}

/* ---------- procedural pixel art ---------- */

function px(ctx, color, x, y, w = 1, h = 1) {
  ctx.fillStyle = color;
  ctx.fillRect(x, y, w, h);
}

// Draw into a scratch grid, then add a dark outline around every painted pixel.
function outlined(w, h, paint, outline = LINE) {
  const c = makeCanvas(w, h);
  const ctx = c.getContext('2d', { willReadFrequently: true });
  paint(ctx);
  const img = ctx.getImageData(0, 0, w, h);
  const a = (x, y) => x >= 0 && y >= 0 && x < w && y < h && img.data[(y * w + x) * 4 + 3] > 0;
  const edge = [];
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
    if (!a(x, y) && (a(x - 1, y) || a(x + 1, y) || a(x, y - 1) || a(x, y + 1))) edge.push([x, y]);
  }
  ctx.fillStyle = outline;
  for (const [x, y] of edge) ctx.fillRect(x, y, 1, 1);
  return c;
}

function ellipse(ctx, color, cx, cy, rx, ry) {
  ctx.fillStyle = color;
  for (let y = Math.floor(cy - ry); y <= Math.ceil(cy + ry); y++) {
    const t = (y + 0.5 - cy) / ry;
    if (Math.abs(t) > 1) continue;
    const half = rx * Math.sqrt(1 - t * t);
    const x0 = Math.round(cx - half), x1 = Math.round(cx + half);
    if (x1 > x0) ctx.fillRect(x0, y, x1 - x0, 1);
  }
}

function drawDrumKit(shell, rim) {
  return outlined(32, 32, (ctx) => {
    // stands and cymbals
    px(ctx, METAL, 3, 9, 1, 19); px(ctx, METAL, 28, 7, 1, 21);
    ellipse(ctx, '#d9b54a', 3.5, 8.5, 4, 1.4); px(ctx, '#f3dc86', 1, 8, 3, 1);
    ellipse(ctx, '#d9b54a', 28.5, 6.5, 4, 1.4); px(ctx, '#f3dc86', 26, 6, 3, 1);
    px(ctx, METAL, 2, 27, 3, 1); px(ctx, METAL, 27, 27, 3, 1);
    // toms
    for (const [x, y, w] of [[7, 10, 8], [17, 10, 8]]) {
      px(ctx, shell, x, y + 2, w, 5); px(ctx, rim, x, y + 3, w, 1);
      ellipse(ctx, LIGHT, x + w / 2, y + 1.5, w / 2, 1.6);
    }
    // floor tom and snare
    px(ctx, shell, 24, 17, 7, 8); px(ctx, rim, 24, 19, 7, 1); ellipse(ctx, LIGHT, 27.5, 16.5, 3.5, 1.3);
    px(ctx, METAL, 25, 25, 1, 3); px(ctx, METAL, 30, 25, 1, 3);
    px(ctx, shell, 2, 18, 6, 4); px(ctx, METAL, 2, 19, 6, 1); ellipse(ctx, LIGHT, 5, 17.5, 3, 1.1);
    px(ctx, METAL, 4, 22, 1, 6);
    // bass drum
    ellipse(ctx, shell, 16, 22, 8, 7);
    ellipse(ctx, '#f4f0e4', 16, 22, 6.5, 5.7);
    ellipse(ctx, rim, 16, 22, 2.5, 2);
    px(ctx, '#ffffff', 12, 18, 2, 1);
    px(ctx, METAL, 10, 28, 2, 1); px(ctx, METAL, 20, 28, 2, 1);
  });
}

function drawCymbal() {
  return outlined(16, 32, (ctx) => {
    px(ctx, METAL, 8, 12, 1, 17);
    px(ctx, METAL, 5, 28, 7, 1); px(ctx, METAL, 4, 29, 2, 1); px(ctx, METAL, 11, 29, 2, 1);
    ellipse(ctx, '#d9b54a', 8.5, 11.5, 7, 2);
    px(ctx, '#f3dc86', 4, 11, 6, 1); px(ctx, '#8f7424', 3, 12, 11, 1);
    px(ctx, '#6b5a2a', 8, 10, 1, 1);
  });
}

// Width profile rows: half-width of the body per step of 16.
function drawStringed(h, body, light, bodyTop, profile, headColor) {
  return outlined(16, h, (ctx) => {
    const neckTop = 2;
    px(ctx, '#5a3b25', 7, neckTop, 3, 3); // head
    px(ctx, headColor, 7, neckTop + 1, 1, 1);
    px(ctx, '#c59a62', 8, neckTop + 3, 1, bodyTop - neckTop - 1); // neck
    px(ctx, '#e8d9b8', 8, neckTop + 3, 1, 1);
    for (let i = 0; i < profile.length; i++) {
      const half = profile[i];
      px(ctx, body, 8 - half, bodyTop + i, half * 2 + 1, 1);
      if (half > 1) px(ctx, light, 8 - half + 1, bodyTop + i, 1, 1);
    }
    const mid = bodyTop + Math.floor(profile.length / 2);
    px(ctx, '#efe8d6', 6, mid - 2, 5, 1); // pickguard/pickups
    px(ctx, '#2a2b33', 7, mid, 3, 1);
    px(ctx, '#2a2b33', 7, mid + 2, 3, 1);
    px(ctx, METAL, 10, mid + 3, 1, 1);
    // stand
    px(ctx, '#4a4c58', 4, h - 4, 1, 3); px(ctx, '#4a4c58', 12, h - 4, 1, 3);
    px(ctx, '#4a4c58', 4, h - 5, 9, 1);
  });
}

function drawAmpWall() {
  return outlined(48, 48, (ctx) => {
    for (const x of [1, 25]) {
      px(ctx, '#2e2f38', x, 2, 22, 9); px(ctx, '#d8c8a0', x + 2, 4, 18, 3);
      for (let k = 0; k < 5; k++) px(ctx, '#23242a', x + 3 + k * 4, 5, 1, 1);
      px(ctx, '#e0483e', x + 19, 8, 1, 1);
      px(ctx, '#3a3b46', x, 12, 23, 34);
      px(ctx, '#b9ab8a', x + 2, 14, 19, 30);
      for (let yy = 15; yy < 44; yy += 2) px(ctx, '#a49676', x + 2, yy, 19, 1);
      ellipse(ctx, '#2c2d36', x + 7, 21, 3.5, 3.5); ellipse(ctx, '#2c2d36', x + 16, 21, 3.5, 3.5);
      ellipse(ctx, '#2c2d36', x + 7, 36, 3.5, 3.5); ellipse(ctx, '#2c2d36', x + 16, 36, 3.5, 3.5);
      px(ctx, '#efe8d6', x + 10, 45, 3, 1);
    }
  });
}

function drawBassStack() {
  return outlined(32, 48, (ctx) => {
    px(ctx, '#2e2f38', 3, 1, 26, 8); px(ctx, METAL, 5, 3, 22, 3);
    for (let k = 0; k < 6; k++) px(ctx, '#23242a', 6 + k * 3, 4, 1, 1);
    px(ctx, '#4ade80', 26, 6, 1, 1);
    px(ctx, '#3a3b46', 1, 10, 30, 37);
    px(ctx, '#2b2c34', 3, 12, 26, 33);
    for (let r = 0; r < 5; r++) for (let c = 0; c < 2; c++) {
      ellipse(ctx, '#4a4c58', 9.5 + c * 13, 15.5 + r * 6.4, 2.8, 2.6);
      px(ctx, '#6c6f7c', 9 + c * 13, 15 + r * 6, 1, 1);
    }
    px(ctx, '#efe8d6', 14, 45, 4, 1);
  });
}

function drawKeysDouble() {
  return outlined(32, 32, (ctx) => {
    px(ctx, METAL, 5, 14, 1, 16); px(ctx, METAL, 26, 14, 1, 16);
    px(ctx, METAL, 3, 29, 5, 1); px(ctx, METAL, 24, 29, 5, 1);
    for (const [y, body] of [[8, '#2e2f38'], [16, '#8a3a34']]) {
      px(ctx, body, 1, y, 30, 6);
      px(ctx, '#f4f0e4', 2, y + 2, 28, 3);
      for (let k = 3; k < 30; k += 2) px(ctx, '#bdb5a4', k, y + 2, 1, 3);
      for (let k = 3; k < 29; k += 4) px(ctx, '#23242a', k, y + 2, 2, 2);
      px(ctx, '#4ade80', 27, y + 1, 1, 1);
    }
  });
}

function drawKeysSide() {
  return outlined(16, 32, (ctx) => {
    px(ctx, METAL, 3, 14, 1, 16); px(ctx, METAL, 12, 14, 1, 16);
    px(ctx, '#2e2f38', 4, 2, 8, 26);
    px(ctx, '#f4f0e4', 6, 3, 4, 24);
    for (let k = 4; k < 27; k += 2) px(ctx, '#bdb5a4', 6, k, 4, 1);
    for (let k = 5; k < 26; k += 3) px(ctx, '#23242a', 6, k, 2, 1);
    px(ctx, '#4ade80', 11, 3, 1, 1);
  });
}

function drawSynthBass() {
  return outlined(32, 32, (ctx) => {
    px(ctx, METAL, 6, 18, 1, 12); px(ctx, METAL, 25, 18, 1, 12);
    px(ctx, '#3a2f4a', 2, 10, 28, 9);
    px(ctx, '#5b4a70', 2, 10, 28, 2);
    for (let k = 0; k < 6; k++) { ellipse(ctx, '#e8d9b8', 6 + k * 4, 13.5, 1.2, 1.2); }
    px(ctx, '#f4f0e4', 3, 16, 26, 2);
    for (let k = 4; k < 29; k += 3) px(ctx, '#23242a', k, 16, 1, 1);
    px(ctx, '#facc15', 27, 12, 1, 1);
  });
}

function drawWallArtPiece(name) {
  if (name === 'notice-board') {
    const c = makeCanvas(32, 32);
    const ctx = c.getContext('2d');
    px(ctx, WOOD, 0, 0, 32, 32); px(ctx, '#a58d73', 2, 2, 28, 28);
    for (let i = 0; i < 14; i++) px(ctx, '#947c62', 3 + ((i * 7) % 26), 3 + ((i * 11) % 26), 1, 1);
    const notes = [[5, 5, 10, 9, '#f5ef9a', '#e0483e'], [17, 7, 10, 11, '#efe8d6', '#3f6fd8'], [8, 17, 11, 10, '#f3c0c8', '#4f8b50']];
    for (const [x, y, w, h, paper, pin] of notes) {
      px(ctx, '#00000030', x + 1, y + 1, w, h); px(ctx, paper, x, y, w, h);
      for (let k = y + 3; k < y + h - 1; k += 2) px(ctx, '#8a8070', x + 2, k, w - 4, 1);
      px(ctx, pin, x + Math.floor(w / 2), y + 1, 1, 1);
    }
    return c;
  }
  const [w, h, variant] = { 'painting-sun': [28, 13, 1], 'painting-green': [21, 13, 3], 'poster-1': [16, 32, 1], 'poster-2': [16, 32, 2], 'poster-3': [16, 32, 3] }[name];
  const c = makeCanvas(w, h);
  const ctx = c.getContext('2d');
  px(ctx, WOOD, 0, 0, w, h); px(ctx, '#efe8d6', 1, 1, w - 2, h - 2);
  const iw = w - 4, ih = h - 4;
  const bg = { 1: '#708c9a', 2: '#806a86', 3: '#536666' }[variant];
  px(ctx, bg, 2, 2, iw, ih);
  if (variant === 1) {
    ellipse(ctx, '#f2c14e', 2 + iw * 0.68, 2 + ih * 0.3, Math.max(1.5, iw * 0.14), Math.max(1.5, iw * 0.14));
    const hills = ['#5f7d55', '#4f6b47', '#3f5a3b'];
    hills.forEach((color, i) => {
      for (let x = 0; x < iw; x++) {
        const top = Math.round(ih * (0.55 + i * 0.14) + Math.sin((x + i * 5) / (2 + i)) * 1.2);
        if (top < ih) px(ctx, color, 2 + x, 2 + top, 1, ih - top);
      }
    });
  } else if (variant === 2) {
    for (let k = 0; k < Math.min(iw, ih); k++) {
      px(ctx, '#e6c9a8', 2 + k, 2 + Math.floor(k * ih / iw * 0.6) + 2, 1, 1);
      px(ctx, '#c9a5d0', 2 + iw - 1 - k, 2 + Math.floor(k * ih / iw * 0.6) + Math.floor(ih * 0.3), 1, 1);
    }
    ellipse(ctx, '#f0e2c8', 2 + iw / 2, 2 + ih * 0.62, iw * 0.28, ih * 0.12);
    px(ctx, '#d8cbb6', 3, 2 + ih - 3, iw - 2, 1);
  } else {
    for (let s = 0; s < 4; s++) {
      const x = 2 + Math.round(((s + 0.5) * iw) / 4);
      const top = 2 + Math.round(ih * (0.25 + (s % 2) * 0.15));
      px(ctx, '#9cc48a', x, top, 1, 2 + ih - top);
      px(ctx, '#c8e0a8', x - 1, top, 1, 1); px(ctx, '#c8e0a8', x + 1, top + 1, 1, 1);
      px(ctx, '#f0d27a', x, top - 1, 1, 1);
    }
  }
  return c;
}

export const WALL_ART = ['notice-board', 'painting-sun', 'painting-green', 'poster-1', 'poster-2', 'poster-3'];
export function drawWallArt() {
  for (const name of WALL_ART) if (!images.has('wall-art-' + name)) images.set('wall-art-' + name, drawWallArtPiece(name));
}

export function drawBuiltinProp(id) {
  switch (id) {
    case 'drums': return drawDrumKit('#a17c53', '#d2ae72');
    case 'drums-blue': return drawDrumKit('#54889b', '#86b5c5');
    case 'cymbal': return drawCymbal();
    case 'bass': return drawStringed(48, '#3b8190', '#72b0b7', 27, [2, 3, 4, 4, 5, 5, 4, 3, 3, 4, 5, 5, 5, 4, 3, 2], '#e8d9b8');
    case 'guitar-red': return drawStringed(32, '#b44f4d', '#df8370', 13, [2, 3, 4, 4, 3, 3, 4, 5, 5, 5, 5, 4, 4, 3, 2, 1], '#e8d9b8');
    case 'amp-wall': return drawAmpWall();
    case 'bass-stack': return drawBassStack();
    case 'keys-double': return drawKeysDouble();
    case 'keys-side': return drawKeysSide();
    case 'synth-bass': return drawSynthBass();
    default: throw new Error('缺少原創物件繪圖：' + id);
  }
}

export function drawBuiltinProps() {
  for (const item of catalogOrder) {
    if (item.img === 'original-' + item.id && !images.has(item.img)) images.set(item.img, drawBuiltinProp(item.id));
  }
}

function drawMetronome(offset) {
  return outlined(16, 32, (ctx) => {
    // small table
    px(ctx, '#8a6444', 2, 22, 12, 2); px(ctx, '#6e4e34', 3, 24, 1, 7); px(ctx, '#6e4e34', 12, 24, 1, 7);
    // pyramid body
    for (let r = 0; r < 14; r++) {
      const half = 1 + Math.floor(r / 3);
      px(ctx, WOOD, 8 - half, 8 + r, half * 2, 1);
      px(ctx, '#c59a62', 8 - half, 8 + r, 1, 1);
    }
    px(ctx, '#efe8d6', 6, 15, 4, 5);
    // pendulum from the pivot at (8, 19) upwards
    for (let r = 0; r < 12; r++) {
      const x = 8 + Math.round((offset * r) / 4);
      px(ctx, '#363745', x, 19 - r, 1, 1);
    }
    px(ctx, '#d9b54a', 7 + Math.round((offset * 6) / 4), 11, 3, 2);
  });
}

function drawDesk(level) {
  const led = ['#15161b', '#4ade80', '#facc15', '#e0483e'][level];
  return outlined(32, 32, (ctx) => {
    px(ctx, WOOD, 1, 17, 30, 3); px(ctx, '#8a6444', 1, 20, 30, 1);
    px(ctx, '#6e4e34', 2, 21, 2, 10); px(ctx, '#6e4e34', 28, 21, 2, 10);
    // monitor
    px(ctx, '#2e2f38', 5, 3, 16, 11); px(ctx, '#1c2a3a', 6, 4, 14, 9);
    const wave = [5, 3, 6, 2, 7, 4, 5, 2, 6, 3, 5, 4];
    wave.forEach((h, i) => px(ctx, '#7fb2e8', 7 + i, 8 - Math.floor(h / 2), 1, h));
    px(ctx, '#4a4c58', 12, 14, 2, 3); px(ctx, '#4a4c58', 10, 16, 6, 1);
    // audio interface
    px(ctx, '#b23a2f', 22, 12, 8, 5); px(ctx, '#d6453d', 22, 12, 8, 1);
    ellipse(ctx, '#e8e8e8', 24.5, 14.5, 1.2, 1.2);
    px(ctx, led, 28, 14, 1, 1);
  });
}

function drawWardrobe() {
  return outlined(48, 48, (ctx) => {
    px(ctx, '#8a6444', 2, 2, 44, 44);
    px(ctx, WOOD, 4, 6, 16, 38); px(ctx, WOOD, 28, 6, 16, 38);
    px(ctx, '#c59a62', 4, 6, 16, 1); px(ctx, '#c59a62', 28, 6, 16, 1);
    px(ctx, '#6e4e34', 2, 2, 44, 3);
    // mirror between the doors
    px(ctx, '#a8c4cc', 21, 8, 6, 34); px(ctx, '#e4f0f2', 22, 10, 1, 10); px(ctx, '#d0e2e6', 24, 24, 1, 6);
    px(ctx, '#d9b54a', 18, 24, 1, 3); px(ctx, '#d9b54a', 29, 24, 1, 3);
    for (const x of [6, 30]) { px(ctx, '#96704c', x, 9, 12, 14); px(ctx, '#96704c', x, 26, 12, 15); }
    px(ctx, '#5a3b25', 3, 46, 3, 1); px(ctx, '#5a3b25', 42, 46, 3, 1);
  });
}

// What the mixer prop's image was drawn from.
const mixerProp = { sig: null };
export function drawMixerProp(channels = []) {
  if (!changed(mixerProp, 'sig', channels.map((c) => [c.db, c.mute, c.solo])) && images.get('mixer')) return;
  const c = outlined(32, 32, (ctx) => {
    px(ctx, '#4a4c58', 4, 24, 1, 6); px(ctx, '#4a4c58', 27, 24, 1, 6);
    px(ctx, '#2e2f38', 2, 6, 28, 18); px(ctx, '#3a3d46', 3, 7, 26, 16);
    const n = channels.length;
    if (!n) {
      px(ctx, '#1b1d23', 6, 15, 20, 1);
      return;
    }
    const r = Math.min(6, Math.floor(24 / Math.max(1, n)));
    const s = Math.max(1, Math.min(3, r - 1));
    const first = 16 - Math.floor((r * n) / 2) + Math.floor(r / 2);
    channels.forEach((ch, i) => {
      const x = first + i * r;
      px(ctx, ch.solo ? '#f2b22b' : ch.mute ? '#e0483e' : '#b8d040', x, 8, 1, 1);
      px(ctx, '#15161b', x, 10, 1, 6);
      const db = ch.mute ? -30 : Math.max(-30, Number(ch.db) || 0);
      const row = 14 - Math.round(((db + 30) / 54) * 4);
      px(ctx, '#e6e8ec', x - Math.floor(s / 2), row, s, 1);
    });
  });
  images.set('mixer', c);
}

export function drawPgmProp(key, { file, playing, head }) {
  if (images.has(key)) return key;
  const c = outlined(32, 32, (ctx) => {
    px(ctx, '#8a6444', 3, 20, 26, 2); px(ctx, '#6e4e34', 4, 22, 2, 9); px(ctx, '#6e4e34', 26, 22, 2, 9);
    px(ctx, '#2e2f38', 4, 8, 24, 12); px(ctx, '#101520', 6, 9, 20, 8);
    const heights = [3, 5, 4, 6, 7, 5, 3, 4, 6, 8, 7, 5, 4, 6, 5, 3, 4];
    heights.forEach((h, i) => {
      const x = 7 + i;
      const color = !file ? '#33405c' : head != null && x <= head ? '#4ade80' : '#7fb2e8';
      px(ctx, color, x, 13 - Math.floor(h / 2), 1, h);
    });
    if (head != null) px(ctx, '#f0f0f0', head, 9, 1, 8);
    px(ctx, playing ? '#4ade80' : file ? '#facc15' : '#3a3f4b', 25, 18, 1, 1);
    ellipse(ctx, '#adb4bd', 9, 18.5, 1, 1);
  });
  images.set(key, c);
  return key;
}

export function pgmKey(file, playing, head) {
  return 'pgm-' + (file ? 1 : 0) + '-' + (playing ? 1 : 0) + '-' + (head == null ? 'x' : head);
}

export function initPropArt() {
  for (let n = 0; n <= 4; n++) images.set('metronome-' + n, drawMetronome(n - 2));
  for (let n = 0; n <= 3; n++) images.set('desk-' + n, drawDesk(n));
  images.set('wardrobe-big', drawWardrobe());
  drawMixerProp([]);
  images.set('pgm-idle', images.get(drawPgmProp(pgmKey(false, false, null), { file: false, playing: false, head: null })));
  drawBuiltinProps();
}
