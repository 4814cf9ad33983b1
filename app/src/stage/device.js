// Canvas panels: small pixel-art boards drawn on the stage canvas, with press and
// value controls collected on every frame, and the page's 12 x 12 icons.
import { frame, stepsEvery, STAGE_PART } from '../base/frame.js';
import { onCaptureKey } from '../base/key-capture.js';
import { drawBitmapText, textWidth, fitText, setTextOffset } from '../base/bitmap-text.js';
import { clearHeldDirections, clearTaps } from './walking.js';
import { makeCanvas } from '../base/images.js';
import { createPicture, redrawn } from '../base/picture.js';
import { stageMessage, dismissMessage } from '../base/stage-message.js';
import { engineBridge } from '../engine/engine-bridge.js';
import { registerOverlay, hasOverlay } from './overlays.js';
import { isField, isTextField } from '../base/dom.js';

export const PANEL_W = 256;
export const PANEL_H = 176;
const BOARD = { x: 6, y: 6, w: 244, h: 156 };

export const panelRegistry = new Map();
export const panelState = { kind: null, focus: null, grabbed: false, drag: null, hover: null, controls: [], pending: new Map() };
let openName = null;
export const openPanelName = () => openName;

// Filled by the stage: the canvas, its device scale and the hooks panels touch.
export const panelHost = {
  canvas: null,
  base: () => 1,
  now: () => performance.now(),
  refreshHall: () => {},
  decorating: () => false,
  setDecorating: () => {},
  inSpace: () => false,
};

// The board is drawn every frame into one canvas, through a recording of its own: only a frame
// that changed it repaints it and tells the stage's picture so.
let panelCanvas = null;
let boardPicture = null;
function board() {
  if (!panelCanvas) {
    panelCanvas = makeCanvas(PANEL_W, PANEL_H);
    boardPicture = createPicture(panelCanvas.getContext('2d'));
  }
  return panelCanvas;
}

/**
 * Adds or replaces a panel; each name is also an overlay of kind "panel" (one panel is open at a
 * time, by this module's rule) that needs the audio input while open when its record says `capture`.
 */
export function registerPanel(name, record) {
  panelRegistry.set(name, record);
  if (hasOverlay(name)) return;
  registerOverlay(name, {
    kind: 'panel', open: () => openPanel(name), close: () => { if (openName === name) closePanel(); }, isOpen: () => openName === name,
    capture: () => !!(panelRegistry.get(name) || {}).capture,
  });
}

const value = (v, ...args) => (typeof v === 'function' ? v(...args) : v);

function finishPanel() {
  const record = panelRegistry.get(panelState.kind);
  commitAll();
  panelState.pending.clear();
  if (record && record.onClose) record.onClose();
  panelState.kind = null;
  panelState.grabbed = false;
  panelState.drag = null;
  if (panelHost.canvas) panelHost.canvas.style.cursor = '';
}

export function openPanel(name) {
  const record = panelRegistry.get(name);
  if (!record) {
    engineBridge.logError('開面板', new Error('沒有登記的面板:' + name));
    return;
  }
  openName = name;
  clearHeldDirections();
  clearTaps();
  if (panelHost.decorating()) panelHost.setDecorating(false);
  if (panelState.kind) finishPanel();
  panelState.kind = name;
  panelState.grabbed = false;
  panelState.drag = null;
  panelState.controls = [];
  if (record.onOpen) record.onOpen();
  panelState.focus = record.initialFocus ? record.initialFocus() : null;
  panelHost.refreshHall();
  // input wakes the frame loop by itself; a panel opened from an answer or a test does not
  frame.request();
}

export function closePanel() {
  openName = null;
  finishPanel();
  if (panelHost.inSpace() && !panelHost.decorating()) panelHost.setDecorating(true);
  panelHost.refreshHall();
  frame.request();
}

/* ---------- values ---------- */

export function currentValue(control) {
  const p = panelState.pending.get(control.id);
  if (p && p.commit) return p.v;
  if (p && p.until > panelHost.now()) {
    frame.wakeAt(p.until, STAGE_PART);  // then the control shows the engine's value again
    return p.v;
  }
  return control.get();
}

function commit(id) {
  const p = panelState.pending.get(id);
  if (!p || !p.commit) return;
  clearTimeout(p.timer);
  const fn = p.commit;
  panelState.pending.set(id, { v: p.v, until: panelHost.now() + 900 });
  fn();
}
function commitAll() {
  for (const id of [...panelState.pending.keys()]) commit(id);
}

export function setControlValue(control, raw) {
  const v = Math.round(Math.min(control.max, Math.max(control.min, Math.round(raw / control.step) * control.step)) * 100) / 100;
  if (v === currentValue(control)) return;
  if (control.lazy) {
    const old = panelState.pending.get(control.id);
    if (old && old.timer) clearTimeout(old.timer);
    const record = { v, commit: () => control.set(v) };
    record.timer = setTimeout(() => commit(control.id), 400);
    panelState.pending.set(control.id, record);
  } else {
    panelState.pending.set(control.id, { v, until: panelHost.now() + 900 });
    control.set(v);
  }
}

const sweep = setInterval(() => {
  const t = panelHost.now();
  let gone = false;
  for (const [id, p] of panelState.pending) {
    if (!p.commit && p.until <= t) gone = panelState.pending.delete(id);
  }
  if (gone) frame.request();  // the control shows the engine's value again
}, 1000);
// Outside the browser (the unit tests) the sweep alone keeps nothing running.
if (sweep && typeof sweep.unref === 'function') sweep.unref();

/* ---------- drawing kit ---------- */

export function fillPanelRect(ctx, x, y, w, h, colour) {
  ctx.fillStyle = colour;
  ctx.fillRect(x, y, w, h);
}
export function drawPanelButton(ctx, x, y, w, h, lit, litColour, colour) {
  fillPanelRect(ctx, x, y + 1, w, h, '#0c0d10');
  fillPanelRect(ctx, x, y, w, h, lit ? litColour : colour);
  fillPanelRect(ctx, x, y, w, 1, lit ? '#ffffff80' : '#ffffff20');
}
export function drawLcdBox(ctx, x, y, w, h, fill = '#9fc29a') {
  fillPanelRect(ctx, x, y, w, h, '#14151a');
  fillPanelRect(ctx, x + 1, y + 1, w - 2, h - 2, fill);
  fillPanelRect(ctx, x + 1, y + 1, w - 2, 1, '#00000030');
}

export const iconPalette = {
  G: '#4f8b50', d: '#48483e', k: '#14151a', w: '#f2f2ee', r: '#d6453d', y: '#e8b23a', b: '#3f6fd8',
  n: '#b9773e', m: '#8a4a2a', g: '#b8bec9', R: '#b23a2f', h: '#e58a7c',
};

export const instrumentIcons = {
  audience: ['............', '...dddddd...', '..d......d..', 'dkkd....dkkd', 'dkkd....dkkd', 'dkkd....dkkd',
    '.d..hhhh..d.', '....hhhh....', '....hhhh....', '.....hh.....', '...dddddd...', '..dddddddd..'],
  d: ['............', '.g........g.', 'ggg......ggg', '.g.rrrrrr.g.', '.g.wwwwww.g.', '...rrrrrr...',
    '..rwwwwwwr..', '..rwwwwwwr..', '..rwwwwwwr..', '...rrrrrr...', '..g......g..', '.g........g.'],
  b: ['.........mm.', '........mmm.', '.......gg...', '......gg....', '.....gg.....', '....gg......',
    '..bbbb......', '.bbbbbb.....', 'bbbwwbb.....', 'bbbbbbb.....', '.bbbbb......', '..bbb.......'],
  eg: ['..........kk', '.........kk.', '........gg..', '.......gg...', '......gg....', '..rr.gg.....',
    '.rrrrrr.....', '..rrwwr.....', '.rrrrrrr....', 'rrrwwrrr....', '.rrrrrr.....', '..rrr.......'],
  ag: ['.........mm.', '........mm..', '.......nn...', '......nn....', '..nnnnn.....', '.nnnnnnn....',
    'nnnkknnn....', 'nnkkkknn....', 'nnnkknnn....', '.nnnnnnn....', '..nnnnn.....', '............'],
  k: ['............', '............', 'kkkkkkkkkkkk', 'kwkwkkwkwkwk', 'kwkwkkwkwkwk', 'kwkwkkwkwkwk',
    'kwwwwwwwwwwk', 'kwwwwwwwwwwk', 'kkkkkkkkkkkk', '.g........g.', '.g........g.', '............'],
  v: ['....kkkk....', '...kgggk....', '...kgggk....', '...kgggk....', '....kkk.....', '.....g......',
    '.....g......', '.....g......', '.....g......', '....ggg.....', '...ggggg....', '............'],
  w: ['............', '..........yy', '.........yyy', 'yyyyyyyyyyy.', 'y.y.y.y.yy..', 'yyyyyyyyy...',
    '.......yy...', '......yyy...', '.....yyyy...', '....yyyyy...', '.....yyy....', '............'],
  s: ['.....mm.....', '.....nn.....', '.....nn.....', '....nnnn....', '...nnnnnn...', '...nkwwkn...',
    '....nwwn....', '...nnwwnn...', '..nnnwwnnn..', '..nnnwwnnn..', '...nnnnnn...', '....nnnn....'],
  o: ['............', '.....GG.....', '....G..G....', '...G....G...', '...G....G...', '....G..G....',
    '.....GG.....', '....GGGG....', '...G.GG.G...', '.....GG.....', '....G..G....', '...G....G...'],
  unknown: ['............', '....dddd....', '...d....d...', '........d...', '.......d....', '......d.....',
    '.....d......', '.....d......', '............', '.....d......', '.....d......', '............'],
};

const iconCache = new Map();
export function paintIcon(key, rows) {
  const c = makeCanvas(12, 12);
  const ctx = c.getContext('2d');
  rows.forEach((row, y) => {
    for (let x = 0; x < 12; x++) {
      const colour = iconPalette[row[x]];
      if (colour) {
        ctx.fillStyle = colour;
        ctx.fillRect(x, y, 1, 1);
      }
    }
  });
  iconCache.set(key, c);
  return c;
}
export function pixelIcon(key) {
  const k = !key ? 'audience' : instrumentIcons[key] ? key : iconCache.has(key) ? key : 'unknown';
  return iconCache.get(k) || paintIcon(k, instrumentIcons[k]);
}
export const iconCacheHas = (key) => iconCache.has(key);
export function drawPixelIcon(ctx, key, x, y, scale = 1) {
  ctx.imageSmoothingEnabled = false;
  ctx.drawImage(pixelIcon(key), Math.round(x), Math.round(y), 12 * scale, 12 * scale);
}

/* ---------- one frame ---------- */

let offset = { x: 0, y: 0 };
let queued = [];

function drawingInterface(ctx, collected) {
  return {
    ctx,
    value(control) {
      collected.push({ type: 'value', ...control });
      return currentValue(control);
    },
    press(control) {
      collected.push({ type: 'press', ...control });
    },
    text(text, x, y, options = {}) {
      queued.push({ kind: 'text', text, x, y, options });
    },
    icon(key, x, y, scale = 1) {
      queued.push({ kind: 'icon', key, x, y, scale });
    },
    cover(x, y, w, h) {
      queued = queued.filter((q) => !(q.x >= x && q.x < x + w && q.y >= y && q.y < y + h));
      // What starts outside but runs into the covered box is cut at its edge.
      const box = { x, y, w, h };
      for (const q of queued) if (overlaps(extentOf(q), box)) (q.cut || (q.cut = [])).push(box);
    },
  };
}

// A queued text's or icon's box in panel pixels (a text's glyphs stand on its baseline).
function extentOf(q) {
  if (q.kind === 'icon') return { x: q.x, y: q.y, w: 12 * q.scale, h: 12 * q.scale };
  const scale = q.options.scale || 1;
  const w = Math.min(textWidth(String(q.text), scale) / 3, q.options.maxW || Infinity);
  const align = q.options.align || 'center';
  return { x: align === 'left' ? q.x : align === 'right' ? q.x - w : q.x - w / 2, y: q.y - (10 * scale) / 3, w, h: (12 * scale) / 3 };
}
const overlaps = (a, b) => a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;

// Cuts the covered boxes (panel pixels) out of the canvas until the context is restored.
function clipCuts(ctx, cuts) {
  ctx.save();
  ctx.beginPath();
  ctx.rect(0, 0, ctx.canvas.width, ctx.canvas.height);
  for (const c of cuts) ctx.rect(offset.x + c.x * 3, offset.y + c.y * 3, c.w * 3, c.h * 3);
  ctx.clip('evenodd');
}

function drawQueued(target, base, q) {
  if (q.kind === 'text') {
    const o = q.options;
    const scale = o.scale || 1;
    const text = o.maxW ? fitText(String(q.text), o.maxW * 3, scale) : q.text;
    drawBitmapTextPanel(target, base, text, q.x, q.y, { color: o.color || '#fff', scale, align: o.align || 'center', round: o.round });
  } else {
    drawPixelIcon(target, q.key, offset.x + q.x * 3, offset.y + q.y * 3, q.scale * 3);
  }
}

function drawFrame(ctx, record, collected) {
  const { x, y, w, h } = BOARD;
  fillPanelRect(ctx, x + 2, y + 3, w, h, '#00000080');
  fillPanelRect(ctx, x, y, w, h, '#0c0d10');
  fillPanelRect(ctx, x + 1, y + 1, w - 2, h - 2, '#2c2f38');
  fillPanelRect(ctx, x + 1, y + 1, w - 2, 1, '#555b69');
  fillPanelRect(ctx, x + 1, y + h - 2, w - 2, 1, '#1b1d23');
  for (const [rx, ry] of [[x + 3, y + 3], [x + w - 6, y + 3], [x + 3, y + h - 6], [x + w - 6, y + h - 6]]) {
    fillPanelRect(ctx, rx, ry, 3, 3, '#7d8290');
    fillPanelRect(ctx, rx + 1, ry, 1, 3, '#3a3d46');
  }
  fillPanelRect(ctx, x + 4, 22, w - 8, 1, '#1b1d23');
  fillPanelRect(ctx, x + 4, 23, w - 8, 1, '#3d414c');
  const title = value(record.title) || '';
  queued.push({ kind: 'text', text: title, x: 13, y: 18, options: { scale: 2, align: 'left', color: '#f0f0f0' } });
  const subtitle = value(record.subtitle);
  if (subtitle) {
    const sx = 13 + textWidth(title, 2) / 3 + 6;
    queued.push({ kind: 'text', text: subtitle, x: sx, y: 17, options: { align: 'left', color: '#9aa0ad', maxW: x + w - 24 - sx } });
  }
  const cx = x + w - 18, cy = y + 4;
  const hovered = panelState.hover && panelState.hover.id === 'close';
  fillPanelRect(ctx, cx, cy, 11, 10, hovered ? '#e0483e' : '#4a2a2a');
  ctx.fillStyle = '#ffffff';
  for (let i = 0; i < 6; i++) {
    ctx.fillRect(cx + 2 + i, cy + 2 + i, 1, 1);
    ctx.fillRect(cx + 8 - i, cy + 2 + i, 1, 1);
  }
  collected.push({ type: 'press', id: 'close', frame: true, x: cx, y: cy, w: 11, h: 10, onPress: closePanel });
}

function collect() {
  const record = panelRegistry.get(panelState.kind);
  board();
  boardPicture.begin();
  const ctx = boardPicture.ctx;
  ctx.clearRect(0, 0, PANEL_W, PANEL_H);
  queued = [];
  const collected = [];
  drawFrame(ctx, record, collected);
  if (record.draw) record.draw(drawingInterface(ctx, collected));
  const ids = collected.filter((c) => !c.frame).map((c) => c.id);
  if (!ids.includes(panelState.focus)) {
    const initial = record.initialFocus ? record.initialFocus() : null;
    panelState.focus = ids.includes(initial) ? initial : ids[0] ?? null;
  }
  panelState.controls = collected;
  return collected;
}

// The focused control's frame blinks: shown two steps of this many ms, hidden one.
const FOCUS_BLINK_MS = 400;

export function drawOpenPanel(target, viewW, viewH, base) {
  const record = panelRegistry.get(openName);
  if (!openName || !record || record.external) return;
  const collected = collect();
  const ctx = boardPicture.ctx;
  const focused = collected.find((c) => c.id === panelState.focus && !c.frame);
  if (focused) {
    const blink = Math.floor(panelHost.now() / FOCUS_BLINK_MS) % 3 !== 0;
    if (!panelState.grabbed) stepsEvery(panelHost.now(), FOCUS_BLINK_MS, STAGE_PART);
    if (panelState.grabbed || blink) {
      ctx.strokeStyle = panelState.grabbed ? '#ffcc33' : '#ffcc33c0';
      ctx.lineWidth = 1;
      ctx.strokeRect(focused.x - 1.5, focused.y - 1.5, focused.w + 3, focused.h + 3);
    }
  }
  if (boardPicture.commit()) redrawn(board());
  offset = {
    x: Math.max(0, Math.round((viewW - PANEL_W * 3) / 2 / 3) * 3),
    y: Math.max(0, Math.round((viewH - PANEL_H * 3) / 2 / 3) * 3),
  };
  target.fillStyle = '#000000b0';
  target.fillRect(0, 0, viewW, viewH);
  target.imageSmoothingEnabled = false;
  target.drawImage(board(), offset.x, offset.y, PANEL_W * 3, PANEL_H * 3);
  setTextOffset(offset.x, offset.y);
  for (const q of queued) {
    if (!q.cut) {
      drawQueued(target, base, q);
      continue;
    }
    clipCuts(target, q.cut);
    drawQueued(target, base, q);
    target.restore();
  }
  setTextOffset(0, 0);
  const tipControl = panelState.drag ? panelState.drag.control
    : panelState.grabbed ? collected.find((c) => c.id === panelState.focus)
      : panelState.hover && panelState.hover.type === 'value' ? panelState.hover : null;
  if (tipControl && tipControl.fmt) {
    const text = tipControl.fmt(currentValue(tipControl));
    const bw = textWidth(text) + 12;
    let left = (tipControl.x + tipControl.w + 3) * 3;
    if (left + bw > 768 - 6) left = tipControl.x * 3 - bw - 9;
    left += offset.x;
    const top = offset.y + tipControl.y * 3;
    target.fillStyle = '#000000d0';
    target.fillRect(left, top, bw, 22);
    target.strokeStyle = '#ffcc33';
    target.lineWidth = 2;
    target.strokeRect(left + 1, top + 1, bw - 2, 20);
    drawBitmapText(target, base, text, left + 6, top + 15, { color: '#fff' });
  }
  const hint = value(record.hint);
  if (hint) drawBitmapText(target, base, hint, offset.x + 384, offset.y + 513, { color: '#c8c8c8', align: 'center' });
}

// Panel texts are given in panel pixels; the renderer works in canvas units.
function drawBitmapTextPanel(ctx, base, text, x, y, options) {
  drawBitmapText(ctx, base, text, x * 3, y * 3, options);
}

/** The texts the open panel queued on its last frame (for the console and the tests). */
export const panelTexts = () => queued.filter((q) => q.kind === 'text').map((q) => String(q.text));

/** Presses a control of the open panel as a click on it would. */
export function pressControl(id) {
  const c = panelState.controls.find((x) => x.id === id && x.type === 'press');
  if (!c) return false;
  if (!c.frame) panelState.focus = c.id;
  if (c.onPress) c.onPress();
  // as a pointer's or a key's press would, it brings the frame that shows it
  frame.request();
  return true;
}

/**
 * Where a press control of the open panel lies in the page, for a pointer that presses it:
 * { at: [x, y], canvas } at its centre when the panel's own hit test finds it there, else { why }.
 */
export function controlPlace(id) {
  const c = panelState.controls.find((x) => x.id === id && x.type === 'press');
  const canvas = panelHost.canvas;
  if (!c || !canvas) return { why: 'no control ' + id + ' in the open panel' };
  const r = canvas.getBoundingClientRect();
  const px = c.x + c.w / 2, py = c.y + c.h / 2;
  const x = r.left + ((px * 3 + offset.x) * r.width) / (canvas.width / panelHost.base());
  const y = r.top + ((py * 3 + offset.y) * r.height) / (canvas.height / panelHost.base());
  const hit = hitTest(px, py);
  if (!hit || hit.id !== id) return { why: 'control ' + id + ' is covered by ' + (hit ? hit.id : 'nothing') };
  return { at: [x, y], canvas };
}

/* ---------- pointer ---------- */

function pointer(event) {
  const c = panelHost.canvas;
  const r = c.getBoundingClientRect();
  const unitsX = ((event.clientX - r.left) * (c.width / panelHost.base())) / r.width;
  const unitsY = ((event.clientY - r.top) * (c.height / panelHost.base())) / r.height;
  return { x: (unitsX - offset.x) / 3, y: (unitsY - offset.y) / 3 };
}

export function hitTest(x, y, controls = panelState.controls) {
  const inside = (c) => x >= c.x - 1 && x < c.x + c.w + 1 && y >= c.y - 1 && y < c.y + c.h + 1;
  return controls.find((c) => c.top && inside(c)) || controls.find(inside) || null;
}

const faderValue = (c, x) => c.min + ((x - c.left) / c.len) * (c.max - c.min);

export function installPanelPointer(canvas) {
  canvas.addEventListener('pointerdown', (event) => {
    if (!openName || event.button !== 0) return;
    const record = panelRegistry.get(openName);
    if (!record || record.external) return;
    event.preventDefault();
    const p = pointer(event);
    const c = hitTest(p.x, p.y);
    if (!c) return;
    if (!c.frame) panelState.focus = c.id;
    panelState.grabbed = false;
    if (c.type === 'press') c.onPress && c.onPress();
    else {
      panelState.drag = { control: c, startY: p.y, startValue: currentValue(c) };
      if (c.drag === 'hfader') setControlValue(c, faderValue(c, p.x));
    }
  });
  window.addEventListener('pointermove', (event) => {
    if (!openName) return;
    const p = pointer(event);
    const drag = panelState.drag;
    if (drag) {
      const c = drag.control;
      if (c.drag === 'hfader') setControlValue(c, faderValue(c, p.x));
      else setControlValue(c, drag.startValue + (drag.startY - p.y) * (c.perPx ?? (c.max - c.min) / 40));
      return;
    }
    const onCanvas = event.target === canvas;
    panelState.hover = onCanvas ? hitTest(p.x, p.y) : null;
    const h = panelState.hover;
    canvas.style.cursor = !h ? '' : h.type === 'value' ? (h.drag === 'hfader' ? 'ew-resize' : 'ns-resize') : 'pointer';
  });
  window.addEventListener('pointerup', () => {
    const drag = panelState.drag;
    if (!drag) return;
    if (drag.control.lazy) commit(drag.control.id);
    panelState.drag = null;
  });
  canvas.addEventListener('dblclick', (event) => {
    if (!openName) return;
    const p = pointer(event);
    const c = hitTest(p.x, p.y);
    if (c && c.type === 'value' && c.def !== undefined) {
      setControlValue(c, c.def);
      commit(c.id);
    }
  });
  canvas.addEventListener('wheel', (event) => {
    if (!openName) return;
    const p = pointer(event);
    const c = hitTest(p.x, p.y);
    if (!c || c.type !== 'value') return;
    event.preventDefault();
    setControlValue(c, currentValue(c) + (event.deltaY < 0 ? c.step : -c.step));
  }, { passive: false });
}

/* ---------- keys ---------- */


function moveFocus(dir) {
  const controls = panelState.controls.filter((c) => !c.frame);
  const from = controls.find((c) => c.id === panelState.focus);
  if (!from) {
    if (controls[0]) panelState.focus = controls[0].id;
    return;
  }
  const fx = from.x + from.w / 2, fy = from.y + from.h / 2;
  const horizontal = dir === 'left' || dir === 'right';
  const sign = dir === 'right' || dir === 'down' ? 1 : -1;
  let best = null;
  let bestScore = Infinity;
  for (const c of controls) {
    if (c === from) continue;
    const cx = c.x + c.w / 2, cy = c.y + c.h / 2;
    const ahead = (horizontal ? cx - fx : cy - fy) * sign;
    if (ahead <= 0.5) continue;
    const overlap = horizontal
      ? c.y < from.y + from.h && c.y + c.h > from.y
      : c.x < from.x + from.w && c.x + c.w > from.x;
    const score = ahead + (overlap ? 0 : 2 * Math.abs(horizontal ? cy - fy : cx - fx));
    if (score < bestScore) {
      bestScore = score;
      best = c;
    }
  }
  if (best) panelState.focus = best.id;
}

export function panelKeyDown(event) {
  if (!openName) return;
  const record = panelRegistry.get(openName);
  if (!record) return;
  const handled = () => {
    event.preventDefault();
    event.stopImmediatePropagation();
  };
  if (stageMessage.text && event.code === 'Space' && !isTextField(event.target)) {
    if (!event.repeat) dismissMessage();
    handled();
    return;
  }
  if (record.external) {
    if (isTextField(event.target) && record.root && !record.root.contains(event.target)) return;
    if (record.onKey) record.onKey(event);
    event.stopImmediatePropagation();
    return;
  }
  if (isField(event.target, true)) return;
  if (record.onKey && record.onKey(event) === true) {
    handled();
    return;
  }
  if (!panelState.controls.length) collect();
  const focused = panelState.controls.find((c) => c.id === panelState.focus);
  const key = event.key;
  if (key === 'Escape') {
    if (panelState.grabbed) {
      panelState.grabbed = false;
      commitAll();
    } else {
      closePanel();
    }
    handled();
    return;
  }
  const arrows = { ArrowLeft: 'left', ArrowRight: 'right', ArrowUp: 'up', ArrowDown: 'down' };
  if (arrows[key]) {
    const dir = arrows[key];
    if (panelState.grabbed && focused && focused.type === 'value') {
      if (focused.drag === 'hfader') {
        if (dir === 'left' || dir === 'right') setControlValue(focused, currentValue(focused) + (dir === 'right' ? focused.step : -focused.step));
      } else if (dir === 'up' || dir === 'down') {
        setControlValue(focused, currentValue(focused) + (dir === 'up' ? focused.step : -focused.step));
      }
    } else {
      moveFocus(dir);
    }
    handled();
    return;
  }
  if (event.code === 'Space' && !event.repeat) {
    if (focused && focused.type === 'press') focused.onPress && focused.onPress();
    else if (focused && focused.type === 'value') {
      panelState.grabbed = !panelState.grabbed;
      if (!panelState.grabbed) commitAll();
    }
    handled();
  }
}

export function installPanelKeys() {
  onCaptureKey('device', 'keydown', panelKeyDown);
}
