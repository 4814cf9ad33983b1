// Decorating mode: the player arranges items of the personal space on the tile grid and
// picks its theme and effect. The canvas becomes a placement surface (the held item
// follows the pointer, green where it may stand, red with the reason where it may not);
// a panel under the canvas lists the items. Every change is saved locally at once and
// to the account after the space's debounce.
import { catalog, catalogOrder, placeItem, drawItem } from './catalog.js';
import { spaceThemes, themeById } from './space-themes.js';
import {
  blocksStageSpot, readSpaceTheme, writeSpaceTheme, readSpaceLayout, writeSpaceLayout, markSpaceDirty, spaceContext,
  spaceEffects, effectIcon, chosenEffect, saveEffect, themeUsable, drawSpacePicture, defaultLayout, storage,
} from './space.js';
import { walk, clearHeldKeys } from './walking.js';
import { drawBitmapText } from '../base/bitmap-text.js';
import { showMessage } from '../base/stage-message.js';
import { makeCanvas } from '../base/images.js';
import { el, setText, changed, isField } from '../base/dom.js';
import { reloadOwnedItems, loadOwnedItems, onOwnedItemsChange } from '../engine/badges.js';

export const DOOR_BOX = [7, 8, 2, 2];
export const decorState = { on: false, holding: null, fromRoom: false, origin: null, hover: null, tab: '樂器' };

// Filled by the stage: the scene on screen and what of the frame loop decorating uses.
export const decorHost = {
  sceneKey: () => null,
  scene: () => null,
  rebuild: () => {},
  refit: () => {},
  goHall: () => {},
  canvasUnits: () => ({ x: 0, y: 0 }),   // pointer event -> canvas units
  camera: () => ({ ox: 0, oy: 0 }),
  base: () => 1,
  ctx: null,
  canvas: null,
  panelOpen: () => false,
  reloadOwnedItems: () => { reloadOwnedItems(); loadOwnedItems(); },
  ownedItems: () => spaceContext.ownedItems(),
  catalogReady: () => catalogOrder.length > 0,
};

const rectsOverlap = (a, b) => a[0] < b[0] + b[2] && b[0] < a[0] + a[2] && a[1] < b[1] + b[3] && b[1] < a[1] + a[3];

/**
 * The first placement rule an item at anchor (x, y) breaks, or null. `scene` is
 * {w, h, wallRows, objects, floorObjects, layout, actors: [[x, y]]}.
 */
export function placementProblemIn(scene, item, x, y) {
  const p = placeItem(item, x, y);
  const [rx, ry, rw, rd] = p.rect;
  if (rx < 0 || ry < 0 || rx + rw > scene.w || ry + rd > scene.h) return '超出房間';
  const reach = p.reach || p.area;
  if (reach[0] < 0 || reach[0] + reach[2] > scene.w) return '超出房間';
  const c = scene.wallRows;
  if (item.layer === 'wall') {
    if (ry + rd > c) return '只能掛在牆上';
  } else if (ry < (item.wallBase ? c - 1 : c)) {
    return '只能放在地板上';
  }
  const same = [...(scene.objects || []), ...(scene.floorObjects || [])].filter((o) => o.layer === item.layer);
  if (same.some((o) => rectsOverlap(reach, o.reach || o.area))) return '跟其他家具重疊';
  if (item.layer === 'floor') {
    if (scene.actors.some(([ax, ay]) => ax >= rx && ax < rx + rw && ay >= ry && ay < ry + rd)) return '有人站在這裡';
    if (rectsOverlap(p.rect, DOOR_BOX)) return '會擋住門口';
    if (blocksStageSpot(scene.layout || [], { id: item.id, x, y })) return '會擋住團員的站位';
  }
  return null;
}

const wallRowsOf = (key) => (key === 'space' || key === 'room' ? 4 : 2);

function liveScene() {
  const s = walk.scene;
  const actors = [walk.player, ...walk.others].filter(Boolean).map((a) => [a.x, a.y]);
  return { w: s.w, h: s.h, wallRows: wallRowsOf(decorHost.sceneKey()), objects: s.objects, floorObjects: s.floorObjects, layout: s.layout, actors };
}

/** The message of the first rule the item breaks at (x, y) in the scene on screen, or null. */
export const placementProblem = (item, x, y) => placementProblemIn(liveScene(), item, x, y);

/** The anchor tile of an item held with the pointer over tile (hx, hy). */
export function anchorFor(item, hx, hy) {
  const { w, d } = placeItem(item, 0, 0);
  const x = hx - Math.floor((w - 1) / 2);
  const y = item.layer === 'floor' ? hy - (d - 1) : hy - Math.floor((d - 1) / 2);
  return [x, y];
}

const LAYER_RANK = { floor: 0, wall: 1, rug: 2 };
/** The layout object whose picture covers tile (tx, ty): floor before wall before rugs, then the lowest drawn. */
export function itemUnder(objects, tx, ty) {
  const hits = objects.filter((o) => o.index !== undefined
    && tx >= Math.floor(o.x) && tx < o.x + o.sw / 16 && ty >= Math.floor(o.y) && ty < o.y + o.sh / 16);
  hits.sort((a, b) => LAYER_RANK[a.layer] - LAYER_RANK[b.layer] || b.y - a.y);
  return hits[0] || null;
}

/** Catalogue items the player may place: selectable and built in or owned. */
export function availableItems(owned = decorHost.ownedItems() || []) {
  return catalogOrder.filter((item) => item.selectable !== false && (item.builtin !== false || owned.includes('furniture.' + item.id)));
}

export const ownedEffects = (owned = decorHost.ownedItems() || []) => spaceEffects.filter((e) => owned.includes('effect.' + e.id));

/** The tabs: the items' categories in catalogue order, plus 特效 in the space when an effect is owned. */
export function decorTabs(items, inSpace, effects) {
  const tabs = [];
  for (const item of items) if (!tabs.includes(item.cat)) tabs.push(item.cat);
  if (inSpace && effects.length) tabs.push('特效');
  return tabs;
}

/* ---------- layouts ---------- */

const editable = () => {
  const scene = decorHost.scene();
  return !!(scene && scene.decor && scene.decor.editable);
};
const inSpace = () => decorHost.sceneKey() === 'space';
const sceneLayoutKey = (key) => 'vt-layout-v2-' + key;

function currentLayout() {
  return (walk.scene.layout || []).map((e) => ({ id: e.id, x: e.x, y: e.y }));
}

/** Stores the scene's layout (null: back to its default), rebuilds its objects and, in the space, marks it for the account. */
export function saveLayout(layout) {
  const key = decorHost.sceneKey();
  if (key === 'space') {
    const { theme } = readSpaceTheme();
    writeSpaceLayout(theme, layout);
    decorHost.rebuild();
    markSpaceDirty({ layout: theme });
  } else {
    if (layout) storage.set(sceneLayoutKey(key), JSON.stringify(layout));
    else storage.remove(sceneLayoutKey(key));
    decorHost.rebuild();
  }
}

/** The stored layout of an editable scene other than the space, else a copy of its defaults. */
export function storedSceneLayout(key, defaults) {
  try {
    const value = JSON.parse(storage.get(sceneLayoutKey(key)));
    if (Array.isArray(value)) return value;
  } catch { /* defaults below */ }
  return defaults().map((e) => ({ ...e }));
}

function resetLayout() {
  putBack();
  saveLayout(null);
  refreshDecorPanel();
}

/* ---------- holding ---------- */

/** Ends the hold; an item picked from the room shows again where it was (nothing was saved). */
export function putBack() {
  const o = decorState.origin;
  if (decorState.holding && decorState.fromRoom && o && o.sceneKey === decorHost.sceneKey()) decorHost.rebuild(o.layout);
  decorState.holding = null;
  decorState.fromRoom = false;
  decorState.origin = null;
  refreshDecorPanel();
}

function pickUp(object) {
  const layout = currentLayout();
  decorState.origin = { sceneKey: decorHost.sceneKey(), layout, area: object.area.slice() };
  decorState.holding = object.id;
  decorState.fromRoom = true;
  decorHost.rebuild(layout.filter((e, i) => i !== object.index));
  refreshDecorPanel();
}

const inRect = (r, x, y) => x >= r[0] && x < r[0] + r[2] && y >= r[1] && y < r[1] + r[3];

/** A left click on tile (tx, ty) while decorating. */
export function clickTile(tx, ty) {
  const scene = walk.scene;
  if (decorState.holding) {
    const item = catalog[decorState.holding];
    const outside = tx < 0 || ty < 0 || tx >= scene.w || ty >= scene.h;
    if (outside) return putBack();
    if (decorState.fromRoom && decorState.origin && inRect(decorState.origin.area, tx, ty)) return putBack();
    if (!decorState.fromRoom) {
      const under = itemUnder([...(scene.objects || []), ...(scene.floorObjects || [])], tx, ty);
      if (under && under.id === item.id) return putBack();
    }
    const [x, y] = anchorFor(item, tx, ty);
    if (placementProblem(item, x, y)) return undefined;
    saveLayout([...currentLayout(), { id: item.id, x, y }]);
    if (decorState.fromRoom) {
      decorState.holding = null;
      decorState.fromRoom = false;
      decorState.origin = null;
    }
    refreshDecorPanel();
    return undefined;
  }
  const under = itemUnder([...(scene.objects || []), ...(scene.floorObjects || [])], tx, ty);
  if (under) pickUp(under);
  return undefined;
}

/** A right click: put back while holding, else remove the item under the pointer. */
export function rightClickTile(tx, ty) {
  if (decorState.holding) return putBack();
  const under = itemUnder([...(walk.scene.objects || []), ...(walk.scene.floorObjects || [])], tx, ty);
  if (under) saveLayout(currentLayout().filter((e, i) => i !== under.index));
  return undefined;
}

function deleteHeld() {
  if (!decorState.holding || !decorState.fromRoom) return;
  decorState.holding = null;
  decorState.fromRoom = false;
  decorState.origin = null;
  saveLayout(currentLayout());
  refreshDecorPanel();
}

function holdFromList(id) {
  if (decorState.holding === id && !decorState.fromRoom) return putBack();
  putBack();
  decorState.holding = id;
  decorState.fromRoom = false;
  refreshDecorPanel();
  return undefined;
}

/* ---------- turning on and off ---------- */

/** Decorating on, off, or flipped (no argument). */
export function toggleDecorating(on) {
  const want = on === undefined ? !decorState.on : !!on;
  if (want && !editable()) {
    showMessage(decorHost.catalogReady() ? '這裡不能佈置。到大廳按「布置我的空間」。' : '這個場景無法佈置，請到「我的空間」使用佈置功能。');
    return;
  }
  if (want === decorState.on) return;
  if (want) {
    decorState.on = true;
    decorState.holding = null;
    decorState.fromRoom = false;
    decorState.origin = null;
    ui().tip.classList.add('show');
    ui().panel.classList.add('show');
    decorHost.reloadOwnedItems();
    refreshDecorPanel();
    decorHost.refit();
  } else {
    putBack();
    closeThemeMenu(false);
    decorState.on = false;
    ui().tip.classList.remove('show');
    ui().panel.classList.remove('show');
    decorHost.refit();
  }
}

/** After a scene's objects were rebuilt: the B button only in an editable scene, decorating off elsewhere. */
export function afterLayout() {
  if (typeof document === 'undefined') return;
  const button = document.getElementById('decor-btn');
  if (button) button.hidden = !editable();
  if (!editable() && decorState.on) toggleDecorating(false);
}

/* ---------- overlay ---------- */

export function tipText() {
  if (decorState.holding) {
    const item = catalog[decorState.holding];
    return '拿著「' + (item ? item.name : decorState.holding) + '」:點一下放下 · 右鍵／Esc／取消選取' + (decorState.fromRoom ? '（放回原位）；Delete 刪除' : '');
  }
  return '佈置模式:從下方清單選家具,或點房間裡的家具拿起來 · 右鍵刪除';
}

/** Drawn by the frame loop after the scene; toX/toY map tile coordinates to canvas units. */
export function drawDecorOverlay(toX, toY) {
  if (!decorState.on) return;
  const parts = ui();
  setText(parts.tipText, tipText());
  const canvas = decorHost.canvas;
  if (canvas && parts.tip.style.width !== canvas.style.width) parts.tip.style.width = canvas.style.width;
  if (canvas && parts.tip.style.marginLeft !== canvas.style.marginLeft) parts.tip.style.marginLeft = canvas.style.marginLeft;
  const ctx = decorHost.ctx;
  const hover = decorState.hover;
  if (!ctx || !hover) return;
  if (decorState.holding) {
    const item = catalog[decorState.holding];
    if (!item) return;
    const [x, y] = anchorFor(item, hover[0], hover[1]);
    const problem = placementProblem(item, x, y);
    const p = placeItem(item, x, y);
    const [ax, ay, aw, ah] = p.area;
    ctx.fillStyle = problem ? 'rgba(255,60,60,0.35)' : 'rgba(60,255,120,0.3)';
    ctx.fillRect(toX(ax), toY(ay), toX(ax + aw) - toX(ax), toY(ay + ah) - toY(ay));
    ctx.globalAlpha = 0.75;
    drawItem(ctx, item, toX(p.drawX), toY(p.drawY), 3, () => true, 1, item.img);
    ctx.globalAlpha = 1;
    if (problem) {
      drawBitmapText(ctx, decorHost.base(), problem, (toX(ax) + toX(ax + aw)) / 2, toY(ay) - 8, { color: '#ff8080', outline: '#000', align: 'center', round: true });
    }
    return;
  }
  const under = itemUnder([...(walk.scene.objects || []), ...(walk.scene.floorObjects || [])], hover[0], hover[1]);
  if (under) {
    ctx.strokeStyle = '#ffe066';
    ctx.lineWidth = 3;
    const x = toX(under.x);
    const y = toY(under.y);
    ctx.strokeRect(x - 1.5, y - 1.5, under.sw * 3 + 3, under.sh * 3 + 3);
  }
}

/* ---------- panel ---------- */

let parts = null;
function ui() {
  if (parts) return parts;
  const tipText = el('span', { class: 'decor-tip-text' });
  const tip = el('div', { id: 'decor-tip' }, tipText);
  const tabs = el('div', { class: 'decor-tabs', role: 'tablist' });
  const select = el('select', { id: 'decor-theme', 'aria-label': '佈景' });
  const triggerPic = makeCanvas(64, 40);
  const triggerName = el('span', { class: 'decor-theme-name' });
  const trigger = el('button', { type: 'button', id: 'decor-theme-trigger', 'aria-haspopup': 'listbox', 'aria-label': '選擇佈景', hidden: true },
    triggerPic, triggerName, ' ▾');
  const themeLabel = el('label', { class: 'decor-theme' }, '佈景 ', select, trigger);
  const cancel = el('button', { type: 'button', 'data-act': 'cancel', text: '取消選取・Esc' });
  const reset = el('button', { type: 'button', 'data-act': 'reset', text: '還原預設擺設' });
  const done = el('button', { type: 'button', 'data-act': 'done', text: '完成・回大廳' });
  const left = el('button', { type: 'button', class: 'decor-arrow', 'aria-label': '往左看家具', text: '◀' });
  const right = el('button', { type: 'button', class: 'decor-arrow', 'aria-label': '往右看家具', text: '▶' });
  const row = el('div', { class: 'decor-row' });
  const note = el('div', { class: 'decor-note', text: '按左右箭頭、滾動滾輪或按住拖拉查看更多家具。佈置會存在你的帳號，換電腦也還在；開房時帶進練團室。' });
  const panel = el('div', { id: 'decor-panel' },
    el('div', { class: 'decor-head' }, tabs, themeLabel, cancel, reset, done),
    el('div', { class: 'decor-list' }, left, row, right), note);
  const menu = el('div', { id: 'decor-theme-menu', role: 'listbox', 'aria-label': '選擇佈景', hidden: true });
  parts = { tip, tipText, panel, tabs, select, trigger, triggerPic, triggerName, themeLabel, cancel, reset, done, left, right, row, menu, signature: '' };
  const canvas = decorHost.canvas;
  if (canvas && canvas.parentNode) {
    canvas.after(tip);
    tip.after(panel);
  } else {
    document.body.append(tip, panel);
  }
  document.body.append(menu);
  wirePanel(parts);
  return parts;
}

function wirePanel(p) {
  p.cancel.addEventListener('click', () => putBack());
  p.reset.addEventListener('click', () => resetLayout());
  p.done.addEventListener('click', () => {
    const space = inSpace();
    toggleDecorating(false);
    if (space) decorHost.goHall();
  });
  p.select.addEventListener('change', () => changeTheme(p.select.value));
  p.panel.addEventListener('click', (event) => {
    if (!event.target.closest('button, select, label, .decor-item')) putBack();
  });
  p.tabs.addEventListener('click', (event) => {
    const b = event.target.closest('button[data-tab]');
    if (!b) return;
    putBack();
    decorState.tab = b.dataset.tab;
    p.row.scrollLeft = 0;
    refreshDecorPanel();
  });
  p.row.addEventListener('click', (event) => {
    if (p.dragged) {
      p.dragged = false;
      event.stopPropagation();
      return;
    }
    const b = event.target.closest('button[data-item], button[data-effect]');
    if (!b) return;
    if (b.dataset.item) holdFromList(b.dataset.item);
    else {
      saveEffect(b.dataset.effect === '' ? null : b.dataset.effect);
      refreshDecorPanel();
    }
  }, true);
  const step = () => {
    const first = p.row.querySelector('.decor-item');
    const itemW = first ? first.getBoundingClientRect().width : 168;
    return Math.max(itemW, p.row.clientWidth - itemW);
  };
  const scrollBy = (dx) => {
    const max = p.row.scrollWidth - p.row.clientWidth;
    p.row.scrollTo({ left: Math.max(0, Math.min(max, p.row.scrollLeft + dx)), behavior: 'smooth' });
  };
  p.left.addEventListener('click', () => scrollBy(-step()));
  p.right.addEventListener('click', () => scrollBy(step()));
  p.row.addEventListener('scroll', () => updateArrows());
  p.row.addEventListener('wheel', (event) => {
    if (p.row.scrollWidth - p.row.clientWidth <= 1 || Math.abs(event.deltaY) <= Math.abs(event.deltaX)) return;
    event.preventDefault();
    p.row.scrollLeft += event.deltaY;
  }, { passive: false });
  p.row.addEventListener('pointerdown', (event) => {
    if (!inSpace() || event.button !== 0 || event.pointerType !== 'mouse') return;
    p.drag = { x: event.clientX, left: p.row.scrollLeft, id: event.pointerId, moving: false };
  });
  p.row.addEventListener('pointermove', (event) => {
    const d = p.drag;
    if (!d || d.id !== event.pointerId) return;
    if (!d.moving && Math.abs(event.clientX - d.x) > 5) {
      d.moving = true;
      try { p.row.setPointerCapture(event.pointerId); } catch { /* the pointer is gone */ }
    }
    if (d.moving) p.row.scrollLeft = d.left - (event.clientX - d.x);
  });
  const endDrag = () => {
    if (p.drag && p.drag.moving) p.dragged = true;
    p.drag = null;
  };
  p.row.addEventListener('pointerup', endDrag);
  p.row.addEventListener('pointercancel', endDrag);
  p.trigger.addEventListener('click', () => (p.menu.hidden ? openThemeMenu() : closeThemeMenu(true)));
  p.trigger.addEventListener('keydown', (event) => {
    if ((event.key === 'ArrowDown' || event.key === 'ArrowUp') && p.menu.hidden) {
      event.preventDefault();
      openThemeMenu();
    }
  });
  p.menu.addEventListener('click', (event) => {
    const o = event.target.closest('[role="option"]');
    if (o) pickTheme(o.dataset.theme);
  });
  window.addEventListener('resize', () => { if (!p.menu.hidden) placeThemeMenu(); });
}

function changeTheme(id) {
  putBack();
  writeSpaceTheme(id);
  decorHost.rebuild();
  refreshDecorPanel();
}

function updateArrows() {
  const p = ui();
  const overflow = p.row.scrollWidth - p.row.clientWidth;
  const show = inSpace() && overflow > 1;
  p.left.hidden = !show;
  p.right.hidden = !show;
  p.left.disabled = p.row.scrollLeft <= 1;
  p.right.disabled = p.row.scrollLeft >= overflow - 1;
}

function itemPicture(item, scale) {
  const c = makeCanvas(item.sw * scale, item.sh * scale);
  c.className = 'decor-sprite';
  drawItem(c.getContext('2d'), item, 0, 0, scale, () => true, 1, item.img);
  return c;
}

/** Rebuilds the panel when what it shows changed. */
export function refreshDecorPanel() {
  if (!decorState.on || typeof document === 'undefined') return;
  const p = ui();
  const space = inSpace();
  const items = availableItems();
  const effects = space ? ownedEffects() : [];
  const tabs = decorTabs(items, space, effects);
  if (!tabs.includes(decorState.tab)) decorState.tab = tabs[0] || '樂器';
  const { theme } = readSpaceTheme();
  const usable = spaceThemes.filter((t) => themeUsable(t.id));
  const chosen = chosenEffect();
  const parts = [space, tabs, decorState.tab, decorState.holding, decorState.fromRoom, items.map((i) => i.id),
    effects.map((e) => e.id), chosen, theme, usable.map((t) => t.id)];
  p.cancel.disabled = !decorState.holding;
  setText(p.tipText, tipText());
  if (!changed(p, 'signature', parts)) return;
  p.tabs.replaceChildren(...tabs.map((t) => el('button', {
    type: 'button', role: 'tab', 'data-tab': t, class: t === decorState.tab ? 'on' : '', 'aria-selected': t === decorState.tab ? 'true' : 'false', text: t,
  })));
  p.themeLabel.hidden = !space;
  p.select.replaceChildren(...usable.map((t) => el('option', { value: t.id, text: t.name })));
  p.select.value = theme;
  p.select.hidden = space;
  p.trigger.hidden = !space;
  const current = themeById(theme);
  setText(p.triggerName, current ? current.name : theme);
  p.trigger.setAttribute('aria-label', current ? '選擇佈景：' + current.name : '選擇佈景');
  drawSpacePicture(p.triggerPic, { theme, layout: readSpaceLayout(theme), lit: [], wallLit: true, now: 0 });
  p.triggerPic.style.width = '64px';
  p.triggerPic.style.height = '40px';
  if (decorState.tab === '特效') {
    const off = el('button', { type: 'button', class: 'decor-item' + (chosen ? '' : ' on'), 'data-effect': '' },
      el('span', { class: 'decor-effect-box', text: '✕' }), el('span', { text: '關閉' }));
    p.row.replaceChildren(off, ...effects.map((e) => el('button', { type: 'button', class: 'decor-item' + (chosen === e.id ? ' on' : ''), 'data-effect': e.id },
      el('img', { class: 'decor-effect-box', alt: '', src: effectIcon(e.id) || '' }), el('span', { text: e.name }))));
  } else {
    const scale = space ? 3 : 2;
    p.row.replaceChildren(...items.filter((i) => i.cat === decorState.tab).map((item) => el('button', {
      type: 'button', class: 'decor-item' + (decorState.holding === item.id && !decorState.fromRoom ? ' on' : ''), 'data-item': item.id,
    }, itemPicture(item, scale), el('span', { text: item.name }))));
  }
  updateArrows();
  decorHost.refit();
}

/* ---------- theme menu ---------- */

function menuOptions() {
  return [...ui().menu.querySelectorAll('[role="option"]')].filter((o) => !o.hidden);
}

export function openThemeMenu() {
  const p = ui();
  const { theme } = readSpaceTheme();
  p.menu.replaceChildren(...spaceThemes.map((t) => {
    const pic = makeCanvas(256, 160);
    drawSpacePicture(pic, { theme: t.id, layout: defaultLayout(t.id), lit: [], wallLit: true, now: 0 });
    const o = el('div', { role: 'option', tabindex: '-1', 'data-theme': t.id, 'aria-selected': t.id === theme ? 'true' : 'false', hidden: !themeUsable(t.id) },
      pic, el('span', { text: t.name }));
    return o;
  }));
  p.menu.hidden = false;
  clearHeldKeys();
  placeThemeMenu();
  const options = menuOptions();
  const focus = options.find((o) => o.dataset.theme === theme) || options[0];
  if (focus) focus.focus();
}

function placeThemeMenu() {
  const p = ui();
  const r = p.trigger.getBoundingClientRect();
  const width = Math.min(440, innerWidth - 24);
  const roomAbove = r.top - 12;
  const roomBelow = innerHeight - r.bottom - 12;
  const above = roomAbove > roomBelow;
  const height = Math.max(40, Math.min(above ? roomAbove : roomBelow, 480));
  p.menu.style.width = width + 'px';
  p.menu.style.maxHeight = height + 'px';
  const shown = Math.min(height, p.menu.scrollHeight || height);
  p.menu.style.left = Math.max(12, Math.min(r.left, innerWidth - width - 12)) + 'px';
  p.menu.style.top = Math.max(8, above ? r.top - shown - 8 : r.bottom + 8) + 'px';
}

export function closeThemeMenu(refocus) {
  if (!parts || parts.menu.hidden) return;
  parts.menu.hidden = true;
  if (refocus) parts.trigger.focus();
}

function pickTheme(id) {
  const p = ui();
  p.select.value = id;
  closeThemeMenu(true);
  changeTheme(id);
}

function themeMenuKey(event) {
  if (!parts || parts.menu.hidden) return;
  const options = menuOptions();
  const i = options.indexOf(document.activeElement);
  const moves = { ArrowRight: 1, ArrowLeft: -1, ArrowDown: 2, ArrowUp: -2 };
  const take = () => {
    event.preventDefault();
    event.stopImmediatePropagation();
  };
  if (moves[event.key] !== undefined) {
    take();
    const next = options[Math.max(0, Math.min(options.length - 1, (i < 0 ? 0 : i) + moves[event.key]))];
    if (next) next.focus();
  } else if (event.key === 'Home' || event.key === 'End') {
    take();
    const next = event.key === 'Home' ? options[0] : options[options.length - 1];
    if (next) next.focus();
  } else if (event.key === 'Enter' || event.key === ' ') {
    take();
    if (options[i]) pickTheme(options[i].dataset.theme);
  } else if (event.key === 'Escape') {
    take();
    closeThemeMenu(true);
  } else if (event.key === 'Tab') {
    closeThemeMenu(false);
  }
}

/* ---------- input ---------- */


function pointerTile(event) {
  const u = decorHost.canvasUnits(event);
  const cam = decorHost.camera();
  return [Math.floor(u.x / 48 - cam.ox), Math.floor(u.y / 48 - cam.oy)];
}

function decorKeyDown(event) {
  if (event.code === 'KeyB' && !event.repeat && !isField(event.target) && !decorHost.panelOpen()) {
    event.preventDefault();
    if (!(inSpace() && decorState.on)) toggleDecorating();
    return;
  }
  if (!decorState.on) return;
  if (event.code === 'Escape' && decorState.holding) {
    putBack();
  } else if ((event.code === 'Delete' || event.code === 'Backspace') && decorState.holding && decorState.fromRoom && !isField(event.target)) {
    event.preventDefault();
    deleteHeld();
  }
}

/** Wires the canvas, the keys and the page for decorating (once, after the stage). */
export function installDecorating() {
  spaceContext.refreshDecorPanel = () => refreshDecorPanel();
  onOwnedItemsChange(() => refreshDecorPanel());
  const canvas = decorHost.canvas;
  window.addEventListener('keydown', themeMenuKey, true);
  window.addEventListener('keydown', decorKeyDown);
  canvas.addEventListener('pointermove', (event) => {
    if (decorState.on) decorState.hover = pointerTile(event);
  });
  canvas.addEventListener('pointerleave', () => { decorState.hover = null; });
  canvas.addEventListener('click', (event) => {
    if (!decorState.on || event.button !== 0) return;
    const [tx, ty] = pointerTile(event);
    decorState.hover = [tx, ty];
    clickTile(tx, ty);
  });
  canvas.addEventListener('contextmenu', (event) => {
    if (!decorState.on) return;
    event.preventDefault();
    const [tx, ty] = pointerTile(event);
    rightClickTile(tx, ty);
  });
  document.addEventListener('pointerdown', (event) => {
    const t = event.target;
    if (parts && !parts.menu.hidden && !parts.menu.contains(t) && !parts.trigger.contains(t)) closeThemeMenu(false);
    if (!decorState.on || !decorState.holding) return;
    if (t === canvas || (parts && (parts.panel.contains(t) || parts.menu.contains(t)))) return;
    if (t.closest && t.closest('button, input, select, textarea, a')) return;
    putBack();
  });
  const button = el('button', { type: 'button', id: 'decor-btn', text: '佈置(B)', hidden: true });
  button.addEventListener('click', () => toggleDecorating());
  const header = document.querySelector('header');
  if (header) header.append(button);
}
