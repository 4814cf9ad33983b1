// Every canvas text: rasterised once at the font's native 12 px without
// anti-aliasing, then scaled by whole device pixels.
import { frame } from './frame.js';
export const FONT = '12px "Cubic 11"';
export const EMOJI_FONT = '12px "Apple Color Emoji", "Noto Color Emoji", "Segoe UI Emoji"';
const BASELINE = 10;
const HEIGHT = 14;
const CACHE_LIMIT = 800;

let segmenter = null;
export function splitGraphemes(text) {
  const s = String(text);
  if (segmenter === null) {
    segmenter = typeof Intl !== 'undefined' && Intl.Segmenter ? new Intl.Segmenter(undefined, { granularity: 'grapheme' }) : false;
  }
  if (segmenter) return Array.from(segmenter.segment(s), (g) => g.segment);
  return Array.from(s);
}

const EMOJI = /\p{Emoji_Presentation}|\uFE0F|[\u{1F1E6}-\u{1F1FF}]|\u20E3/u;
export const isEmoji = (g) => EMOJI.test(g);

let scratch = null;
function scratchContext() {
  if (!scratch) scratch = document.createElement('canvas').getContext('2d', { willReadFrequently: true });
  return scratch;
}

// Overridable for tests outside a browser.
export const measure = {
  width(text, emoji) {
    const ctx = scratchContext();
    ctx.font = emoji ? EMOJI_FONT : FONT;
    return ctx.measureText(text).width;
  },
};

export function textRuns(text) {
  const runs = [];
  let x = 0;
  let plain = null;
  for (const g of splitGraphemes(text)) {
    if (isEmoji(g)) {
      plain = null;
      runs.push({ text: g, emoji: true, x: 0, w: 0 });
    } else if (plain) {
      plain.text += g;
    } else {
      plain = { text: g, emoji: false, x: 0, w: 0 };
      runs.push(plain);
    }
  }
  for (const run of runs) {
    run.x = x;
    run.w = measure.width(run.text, run.emoji);
    x += run.w;
  }
  return { runs, width: x };
}

export function textWidth(text, factor = 1) {
  return Math.ceil(textRuns(text).width) * factor;
}

export function fitText(text, maxWidth, factor = 1) {
  if (textWidth(text, factor) <= maxWidth) return text;
  const g = splitGraphemes(text);
  while (g.length > 1 && textWidth(g.join('') + '…', factor) > maxWidth) g.pop();
  return g.join('') + '…';
}

export function snapTextScale(base, scale = 1, round = false) {
  return (round ? Math.max(1, Math.round(base * scale)) : Math.max(1, Math.floor(base * scale + 0.001))) / base;
}

function threshold(ctx, w, h) {
  const img = ctx.getImageData(0, 0, w, h);
  const d = img.data;
  for (let i = 3; i < d.length; i += 4) d[i] = d[i] >= 128 ? 255 : 0;
  ctx.putImageData(img, 0, 0);
  return img;
}

function inkBox(img, w, h) {
  let l = w, r = -1, t = h, b = -1;
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      if (img.data[(y * w + x) * 4 + 3]) {
        if (x < l) l = x;
        if (x > r) r = x;
        if (y < t) t = y;
        if (y > b) b = y;
      }
    }
  }
  return r < 0 ? { l: 0, r: w - 1, t: 0, b: h - 1 } : { l, r, t, b };
}

function canvas(w, h) {
  const c = document.createElement('canvas');
  c.width = w;
  c.height = h;
  return c;
}

function recolor(source, color) {
  const c = canvas(source.width, source.height);
  const ctx = c.getContext('2d');
  ctx.drawImage(source, 0, 0);
  ctx.globalCompositeOperation = 'source-in';
  ctx.fillStyle = color;
  ctx.fillRect(0, 0, c.width, c.height);
  return c;
}

const cache = new Map();
export const textCacheSize = () => cache.size;

export function textBitmap(text, color, outline) {
  const key = text + '\0' + color + '\0' + (outline || '');
  const hit = cache.get(key);
  if (hit) return hit;
  if (cache.size >= CACHE_LIMIT) cache.clear();
  const pad = outline ? 1 : 0;
  const { runs, width } = textRuns(text);
  const w = Math.max(1, Math.ceil(width)) + 2 * pad;
  const h = HEIGHT + 2 * pad;

  const plain = canvas(w, h);
  const pctx = plain.getContext('2d', { willReadFrequently: true });
  pctx.font = FONT;
  pctx.textBaseline = 'alphabetic';
  pctx.fillStyle = '#fff';
  for (const run of runs) if (!run.emoji) pctx.fillText(run.text, pad + run.x, pad + BASELINE);
  const ink = inkBox(threshold(pctx, w, h), w, h);

  let emoji = null;
  if (runs.some((r) => r.emoji)) {
    emoji = canvas(w, h);
    const ectx = emoji.getContext('2d', { willReadFrequently: true });
    ectx.font = EMOJI_FONT;
    for (const run of runs) if (run.emoji) ectx.fillText(run.text, pad + run.x, pad + BASELINE);
    threshold(ectx, w, h);
  }

  const out = canvas(w, h);
  const octx = out.getContext('2d');
  octx.imageSmoothingEnabled = false;
  if (outline) {
    for (let dy = -1; dy <= 1; dy++) {
      for (let dx = -1; dx <= 1; dx++) {
        if (!dx && !dy) continue;
        octx.drawImage(plain, dx, dy);
        if (emoji) octx.drawImage(emoji, dx, dy);
      }
    }
    octx.globalCompositeOperation = 'source-in';
    octx.fillStyle = outline;
    octx.fillRect(0, 0, w, h);
    octx.globalCompositeOperation = 'source-over';
  }
  octx.drawImage(recolor(plain, color), 0, 0);
  if (emoji) octx.drawImage(emoji, 0, 0);
  out.pad = pad;
  out.ink = ink;
  cache.set(key, out);
  return out;
}

const offset = { x: 0, y: 0 };
export function setTextOffset(x, y) {
  offset.x = x;
  offset.y = y;
}

let inkMiddle = null;
function inkMiddleOf() {
  if (inkMiddle === null) {
    const b = textBitmap('國', '#fff', null);
    inkMiddle = (b.ink.t + b.ink.b + 1) / 2;
  }
  return inkMiddle;
}

export function drawBitmapText(ctx, base, text, x, y, {
  color = '#fff', scale = 1, align = 'left', outline = null, round = false, ink = false,
} = {}) {
  if (text === '' || text == null) return;
  const bitmap = textBitmap(String(text), color, outline);
  const u = Math.round(snapTextScale(base, scale, round) * base);
  const width = bitmap.width * u;
  const h = (x + offset.x) * base;
  const yy = (y + offset.y) * base;
  let left;
  let top;
  if (ink) {
    const P = (bitmap.ink.r - bitmap.ink.l + 1) * u;
    left = (align === 'center' ? h - P / 2 : align === 'right' ? h - P : h) - bitmap.ink.l * u;
    top = yy - (inkMiddleOf() + bitmap.pad) * u;
  } else {
    left = align === 'center' ? h - width / 2 : align === 'right' ? h - width : h - bitmap.pad * u;
    top = yy - (BASELINE + bitmap.pad) * u;
  }
  ctx.save();
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.imageSmoothingEnabled = false;
  ctx.drawImage(bitmap, Math.round(left), Math.round(top), bitmap.width * u, bitmap.height * u);
  ctx.restore();
}

export function waitForFont(onSlow) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      if (onSlow) onSlow('3 秒都沒載好,改用系統字型');
      resolve();
    }, 3000);
    const done = () => {
      clearTimeout(timer);
      frame.request();  // text drawn before the font came is drawn again
      resolve();
    };
    try {
      document.fonts.load(FONT, '練團').then(done, done);
    } catch {
      // no font loading interface: the timer decides
    }
  });
}
