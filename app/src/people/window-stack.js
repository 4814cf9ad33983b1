// The message window stack in the bottom-right corner of the hall and the room: a column of
// avatar heads, one per conversation, and up to three chat windows beside it. Generic over its
// sources (the direct messages register the one source). All windows share one size, which the
// player changes by dragging any edge and which is stored; windows can be dragged away from
// their place; their text size has three steps.
import { el, setText, changed, setInert } from '../base/dom.js';
import { engineBridge } from '../engine/engine-bridge.js';
import { snapshot } from '../engine/page-state.js';
import { accountId } from '../engine/selectors.js';
import { openInGroup, isOverlayOpen } from '../stage/overlays.js';

export const MAX_WINDOWS = 3;
export const GAP = 8;
export const HEADS_RESERVE = 64 + 16;
export const MIN_SIZE = 300;
export const SIZE_KEY = 'vt-dm-size';
export const FONT_KEY = 'vt-dm-font';
export const FONTS = ['s', 'm', 'l'];
const FONT_WORD = { s: '小', m: '中', l: '大' };
const EDGES = ['n', 'e', 's', 'w', 'ne', 'nw', 'se', 'sw'];

const clamp = (v, lo, hi) => Math.max(lo, Math.min(hi, v));
const storage = () => globalThis.localStorage;

/* ---------- sizes (pure) ---------- */

/** The width the windows may use: the page without the room sidebar. */
export const usableWidth = (pageW, sidebarW, inRoom) => pageW - (inRoom ? sidebarW : 0);

/** The largest window: {w, h}. */
export const maxSize = (usable, pageH) => ({ w: Math.max(MIN_SIZE, usable - HEADS_RESERVE - GAP), h: Math.max(MIN_SIZE, pageH - 80) });

/** The size before the player picks one: wider and taller with the page. */
export function defaultSize(pageW, pageH, max) {
  const w = Math.round(300 + 200 * clamp((pageW - 960) / (1600 - 960), 0, 1));
  const h = Math.round(380 + 100 * clamp((pageH - 640) / (800 - 640), 0, 1));
  return { w: clamp(w, MIN_SIZE, max.w), h: clamp(h, MIN_SIZE, max.h) };
}

/** A stored size counts only when both sides are finite and at least 300. */
export function storedSize(text) {
  try {
    const v = JSON.parse(text);
    if (v && Number.isFinite(v.w) && Number.isFinite(v.h) && v.w >= MIN_SIZE && v.h >= MIN_SIZE) return { w: v.w, h: v.h };
  } catch { /* unreadable: the default */ }
  return null;
}

/** The size in use: the stored one (else the default), within [300, max]. */
export function sizeInUse(stored, pageW, pageH, max) {
  const base = stored || defaultSize(pageW, pageH, max);
  return { w: clamp(base.w, MIN_SIZE, max.w), h: clamp(base.h, MIN_SIZE, max.h) };
}

/** How many windows fit beside the heads (one at least, three at most). */
export const maxWindows = (usable, w) => Math.max(1, Math.min(MAX_WINDOWS, Math.floor((usable - HEADS_RESERVE) / (w + GAP))));

/**
 * One step of a resize from edge `dir`: the new shared size and the dragged window's offset
 * (the row is anchored at the right, so the windows right of it move it too).
 */
export function resizeStep({ dir, dx, dy, start, startPos, usable, pageH, open, right }) {
  let w = start.w + (dir.includes('e') ? dx : 0) - (dir.includes('w') ? dx : 0);
  let h = start.h + (dir.includes('s') ? dy : 0) - (dir.includes('n') ? dy : 0);
  w = clamp(w, MIN_SIZE, Math.max(MIN_SIZE, Math.floor((usable - HEADS_RESERVE) / Math.max(1, open)) - GAP));
  h = clamp(h, MIN_SIZE, maxSize(usable, pageH).h);
  const dw = w - start.w;
  const x = startPos.x + (dir.includes('e') ? dw : 0) + right * dw;
  const y = startPos.y + (dir.includes('s') ? h - start.h : 0);
  return { size: { w, h }, pos: { x, y } };
}

/** An offset that keeps a window (its rectangle without the offset: `base`) inside the page. */
export function clampOffset(pos, base, pageW, pageH) {
  return {
    x: Math.round(clamp(pos.x, -base.left, pageW - base.right)),
    y: Math.round(clamp(pos.y, -base.top, pageH - base.bottom)),
  };
}

/** Head keys travel as text in data attributes; digits come back as numbers. */
export const keyFromText = (text) => (/^\d+$/.test(text) ? Number(text) : text);

/* ---------- state ---------- */

export const windowStack = {
  owner: undefined, wins: [], pos: new Map(), sources: [], size: null, stored: undefined, font: null, drag: null, z: 10,
  records: new Map(), root: null, row: null, heads: null, tip: null, headSig: '', headList: [], shown: false,
};

/** Registers a source: {heads, drawFace, toggle, dismiss, step, build, render, attached, forget}. */
export function registerSource(source) {
  windowStack.sources.push(source);
}

const sameKey = (a, b) => String(a) === String(b);
export const isOpen = (key) => windowStack.wins.some((k) => sameKey(k, key));

function trim(max) {
  while (windowStack.wins.length > max) {
    const key = windowStack.wins.shift();
    windowStack.pos.delete(String(key));
  }
}

/** Opens a window (as the newest); answers whether it was not open before. */
export function openWindow(key) {
  const was = isOpen(key);
  windowStack.wins = windowStack.wins.filter((k) => !sameKey(k, key));
  windowStack.wins.push(key);
  trim(currentMax());
  return !was;
}

/** Minimises a window: it closes and forgets where it was dragged. */
export function minimizeWindow(key) {
  windowStack.wins = windowStack.wins.filter((k) => !sameKey(k, key));
  windowStack.pos.delete(String(key));
}

/** Closes every window, drops every offset and resets every source. */
export function forgetStack() {
  windowStack.wins = [];
  windowStack.pos.clear();
  windowStack.drag = null;
  for (const source of windowStack.sources) source.forget();
}

/* ---------- page measures ---------- */

const inRoom = () => document.body.classList.contains('studio');
function sidebarWidth() {
  const side = document.getElementById('sidebar');
  const w = side ? side.getBoundingClientRect().width : 0;
  return w > 0 ? w : 300;
}
const usable = () => (typeof document === 'undefined' ? 1280 : usableWidth(window.innerWidth, inRoom() ? sidebarWidth() : 0, inRoom()));
const pageH = () => (typeof window === 'undefined' ? 800 : window.innerHeight);

function sharedSize() {
  if (windowStack.stored === undefined) {
    let text = null;
    try { text = storage().getItem(SIZE_KEY); } catch { /* no storage: the default */ }
    windowStack.stored = text ? storedSize(text) : null;
  }
  const max = maxSize(usable(), pageH());
  return sizeInUse(windowStack.size || windowStack.stored, typeof window === 'undefined' ? 1280 : window.innerWidth, pageH(), max);
}

function currentMax() {
  return maxWindows(usable(), sharedSize().w);
}

function font() {
  if (windowStack.font === null) {
    let v = null;
    try { v = storage().getItem(FONT_KEY); } catch { /* the default */ }
    windowStack.font = FONTS.includes(v) ? v : 's';
  }
  return windowStack.font;
}

/* ---------- the container ---------- */

function build() {
  const row = el('div', { class: 'dm-wins' });
  const heads = el('div', { class: 'dm-heads' });
  const tip = el('div', { class: 'dm-tip', hidden: true });
  const root = el('div', { id: 'dm', hidden: true }, row, heads, tip);
  document.body.append(root);
  Object.assign(windowStack, { root, row, heads, tip });
  heads.addEventListener('click', (event) => {
    const x = event.target.closest('.dm-x');
    const b = event.target.closest('.dm-head-open');
    const node = x || b;
    if (!node) return;
    const head = windowStack.headList.find((h) => sameKey(h.key, keyFromText(node.dataset.key)));
    if (!head) return;
    if (x) head.src.dismiss(head.key);
    else head.src.toggle(head.key);
  });
  const showTip = (target) => {
    const b = target && target.closest && target.closest('.dm-head-open');
    if (!b) {
      tip.hidden = true;
      return;
    }
    tip.textContent = b.dataset.tip || '';
    tip.hidden = false;
    const r = b.getBoundingClientRect();
    const box = root.getBoundingClientRect();
    tip.style.left = r.left - box.left - 8 - tip.offsetWidth + 'px';
    tip.style.top = r.top - box.top + r.height / 2 - tip.offsetHeight / 2 + 'px';
  };
  heads.addEventListener('pointerover', (event) => showTip(event.target));
  heads.addEventListener('focusin', (event) => showTip(event.target));
  heads.addEventListener('pointerout', () => { tip.hidden = true; });
  heads.addEventListener('focusout', () => { tip.hidden = true; });
}

function renderHeads(heads) {
  const sig = heads.map((h) => [String(h.key), h.title, h.face, h.unread, isOpen(h.key)]);
  if (!changed(windowStack, 'headSig', sig)) return;
  windowStack.tip.hidden = true;
  windowStack.heads.replaceChildren(...heads.map((h, i) => {
    const face = el('canvas', { class: 'dm-face', width: 24, height: 24, 'aria-hidden': 'true' });
    try { h.src.drawFace(face, h); } catch (error) { engineBridge.logError('私訊頭像', error); }
    const unread = h.unread > 0;
    const open = el('button', {
      type: 'button', class: 'dm-head-open', 'data-toggle': '1', 'data-key': String(h.key), 'data-src': String(i), title: h.title,
      'data-tip': unread ? h.title + ' · ' + h.unread + ' 則未讀' : h.title, 'aria-label': unread ? h.aria + ',' + h.unread + ' 則未讀' : h.aria,
    }, face);
    const head = el('div', { class: 'dm-head' + (isOpen(h.key) ? ' open' : '') }, open,
      el('button', { type: 'button', class: 'dm-x', 'data-key': String(h.key), title: '關掉', 'aria-label': '關掉這個頭像', text: '×' }));
    if (unread) head.append(el('span', { class: 'dm-badge', text: h.unread > 99 ? '99+' : String(h.unread) }));
    return head;
  }));
}

/* ---------- windows ---------- */

function fontButton(b) {
  const f = font();
  const next = FONTS[(FONTS.indexOf(f) + 1) % FONTS.length];
  setText(b, '字 ' + FONT_WORD[f]);
  const label = '字級:' + FONT_WORD[f] + ',按一下換成' + FONT_WORD[next];
  if (b.title !== label) {
    b.title = label;
    b.setAttribute('aria-label', label);
  }
}

function cycleFont() {
  windowStack.font = FONTS[(FONTS.indexOf(font()) + 1) % FONTS.length];
  try { storage().setItem(FONT_KEY, windowStack.font); } catch { /* this run only */ }
  stackFrame();
}

function raise(rec) {
  windowStack.z += 1;
  rec.element.style.zIndex = String(windowStack.z);
}

function makeWindow(key, head) {
  const name = el('span', { class: 'dm-win-name' });
  const fontB = el('button', { type: 'button', class: 'dm-btn dm-font' });
  const min = el('button', { type: 'button', class: 'dm-btn dm-min', title: '縮小', 'aria-label': '縮小', text: '－' });
  const close = el('button', { type: 'button', class: 'dm-btn dm-close', title: '關閉', 'aria-label': '關閉', text: '×' });
  const bar = el('div', { class: 'dm-win-head' }, name, fontB, min, close);
  const body = head.src.build(key);
  const element = el('div', { class: 'dm-win', 'data-id': String(key) }, bar, ...body.nodes,
    ...EDGES.map((d) => el('div', { class: 'dm-resize', 'data-dir': d })));
  const rec = { key, element, name, fontB, body, src: head.src, first: true };
  fontB.addEventListener('click', () => cycleFont());
  min.addEventListener('click', () => { minimizeWindow(key); stackFrame(); });
  close.addEventListener('click', () => { rec.src.dismiss(key); stackFrame(); });
  bar.addEventListener('pointerdown', (event) => {
    if (event.button !== 0 || event.target.closest('button')) return;
    bar.setPointerCapture(event.pointerId);
    raise(rec);
    const at = windowStack.pos.get(String(key)) || { x: 0, y: 0 };
    windowStack.drag = { kind: 'move', key, sx: event.clientX, sy: event.clientY, pos: { ...at } };
  });
  for (const handle of element.querySelectorAll('.dm-resize')) {
    handle.addEventListener('pointerdown', (event) => {
      if (event.button !== 0) return;
      event.preventDefault();
      handle.setPointerCapture(event.pointerId);
      raise(rec);
      const at = windowStack.pos.get(String(key)) || { x: 0, y: 0 };
      windowStack.drag = { kind: 'resize', key, dir: handle.dataset.dir, sx: event.clientX, sy: event.clientY, size: { ...sharedSize() }, pos: { ...at } };
    });
  }
  element.addEventListener('pointermove', (event) => dragMove(event));
  element.addEventListener('pointerup', () => dragEnd());
  element.addEventListener('pointercancel', () => dragEnd());
  return rec;
}

function dragMove(event) {
  const d = windowStack.drag;
  if (!d) return;
  const dx = event.clientX - d.sx;
  const dy = event.clientY - d.sy;
  if (d.kind === 'move') {
    windowStack.pos.set(String(d.key), { x: d.pos.x + dx, y: d.pos.y + dy });
  } else {
    const index = windowStack.wins.findIndex((k) => sameKey(k, d.key));
    const step = resizeStep({
      dir: d.dir, dx, dy, start: d.size, startPos: d.pos, usable: usable(), pageH: pageH(),
      open: windowStack.wins.length, right: windowStack.wins.length - 1 - index,
    });
    windowStack.size = step.size;
    windowStack.pos.set(String(d.key), step.pos);
  }
  placeAll();
}

function dragEnd() {
  const d = windowStack.drag;
  windowStack.drag = null;
  if (d && d.kind === 'resize' && windowStack.size) {
    try { storage().setItem(SIZE_KEY, JSON.stringify(windowStack.size)); } catch { /* this run only */ }
  }
}

function place(rec) {
  const size = sharedSize();
  const w = size.w + 'px';
  const h = size.h + 'px';
  if (rec.element.style.width !== w) rec.element.style.width = w;
  if (rec.element.style.height !== h) rec.element.style.height = h;
  const id = String(rec.key);
  const pos = windowStack.pos.get(id);
  if (pos && pos.x === 0 && pos.y === 0) windowStack.pos.delete(id);
  const at = windowStack.pos.get(id);
  if (!at) {
    if (rec.element.style.transform) rec.element.style.transform = '';
    return;
  }
  rec.element.style.transform = 'translate(' + at.x + 'px, ' + at.y + 'px)';
  const r = rec.element.getBoundingClientRect();
  const base = { left: r.left - at.x, right: r.right - at.x, top: r.top - at.y, bottom: r.bottom - at.y };
  const fixed = clampOffset(at, base, window.innerWidth, window.innerHeight);
  if (fixed.x !== at.x || fixed.y !== at.y) {
    windowStack.pos.set(id, fixed);
    rec.element.style.transform = 'translate(' + fixed.x + 'px, ' + fixed.y + 'px)';
  }
}

function placeAll() {
  for (const rec of windowStack.records.values()) place(rec);
}

function renderWindows(heads) {
  const open = new Set(windowStack.wins.map(String));
  for (const [id, rec] of windowStack.records) {
    if (!open.has(id)) {
      rec.element.remove();
      windowStack.records.delete(id);
    }
  }
  const f = font();
  if (windowStack.row.dataset.font !== f) windowStack.row.dataset.font = f;
  windowStack.wins.forEach((key, i) => {
    const head = heads.find((h) => sameKey(h.key, key));
    const id = String(key);
    let rec = windowStack.records.get(id);
    if (!rec) {
      rec = makeWindow(key, head);
      windowStack.records.set(id, rec);
    }
    setText(rec.name, head.title);
    fontButton(rec.fontB);
    if (rec.element.parentNode !== windowStack.row) windowStack.row.append(rec.element);
    const order = String(i);
    if (rec.element.style.order !== order) rec.element.style.order = order;
    place(rec);
    rec.src.render(key, rec, head);
    rec.first = false;
    rec.src.attached(key, rec);
  });
}

/* ---------- every frame ---------- */

// Nothing to show: the stack hides, measuring nothing (the room's frame stays free of forced
// layouts); with nothing left open (no heads, or no owner) it also drops what it showed.
function hideStack(clear) {
  if (!windowStack.root.hidden) windowStack.root.hidden = true;
  if (!clear) return;
  renderHeads([]);
  for (const rec of windowStack.records.values()) rec.element.remove();
  windowStack.records.clear();
}

/** The stack's owner: the signed-in account, "prototype" without the engine, else null. */
export const stackOwner = (s = snapshot()) => (engineBridge.native ? accountId(s) : 'prototype');

export function stackFrame() {
  if (engineBridge.native && !snapshot()) return;
  const owner = stackOwner();
  if (owner !== windowStack.owner) {
    windowStack.owner = owner;
    forgetStack();
  }
  const body = document.body.classList;
  const shows = (body.contains('hall') || body.contains('studio')) && !!owner;
  if (!shows) {
    if (windowStack.root) hideStack(!owner);
    return;
  }
  if (!windowStack.root) build();
  const heads = [];
  for (const src of windowStack.sources) for (const h of src.heads()) heads.push({ ...h, src });
  windowStack.headList = heads;
  windowStack.wins = windowStack.wins.filter((k) => heads.some((h) => sameKey(h.key, k)));
  if (!heads.length) {
    hideStack(true);
    return;
  }
  // A room tour points at what the windows would cover (the mixer): they step aside meanwhile,
  // unread, and come back as they were.
  if (isOverlayOpen('room-tour')) {
    if (windowStack.root.contains(document.activeElement)) document.activeElement.blur();
    hideStack(false);
    return;
  }
  trim(currentMax());
  for (const key of windowStack.wins) {
    const head = heads.find((h) => sameKey(h.key, key));
    head.src.step(key, head);
  }
  const root = windowStack.root;
  if (root.hidden) root.hidden = false;
  root.classList.toggle('in-room', inRoom());
  if (inRoom()) {
    const right = 12 + sidebarWidth() + 'px';
    if (root.style.right !== right) root.style.right = right;
  } else if (root.style.right) root.style.right = '';
  const covered = !!openInGroup('hall-dialog');
  if (root.inert !== covered) {
    setInert(root, covered);
    if (covered && root.contains(document.activeElement)) document.activeElement.blur();
  }
  root.classList.toggle('covered', covered);
  renderHeads(heads);
  renderWindows(heads);
}
