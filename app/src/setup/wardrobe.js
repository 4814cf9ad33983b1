// The wardrobe: a full-window dialog that dresses the paper doll part by part, switches to a
// character pack or back, picks the badge and renames the player. Every change is saved at once.
import { registerPanel, closePanel } from '../stage/device.js';
import { displayName, showBanner, hideBanner, setSettings } from '../engine/page-state.js';
import { engineBridge, messageOf, engineCommand, engineRead } from '../engine/engine-bridge.js';
import { el, setText, changed } from '../base/dom.js';
import { lookOptions, skinColors, hairStyles, eyeColors, clothColors, colorNames } from '../avatar/avatar-parts.js';
import { composeFigure, drawFigureBitmap, hairSwatch } from '../avatar/figure.js';
import { readyPack, packName, packVersion, packFrame, drawPackFrame, packFitScale } from '../avatar/character-pack.js';
import { badgeWardrobeSection, ownedBadges, reloadOwnedItems, loadOwnedItems, badgeName, badgeCache } from '../engine/badges.js';
import { accountFlags } from '../engine/account-flags.js';
import { LOOK_FIELDS } from '../avatar/look-code.js';
import {
  playerLook, choosePart, chooseCharacter, lookByName, randomLook, offeredOptions, offeredPacks, wornPack, inRoom, engineMode,
} from '../avatar/player-look.js';
import { frame } from '../base/frame.js';
import { accountMode } from '../engine/selectors.js';

export const CATEGORIES = [
  { tab: '髮型', field: 'hair', colour: 'hairColor' },
  { tab: '膚色', field: 'skin' },
  { tab: '眼睛', field: 'eyeShape', colour: 'eyes' },
  { tab: '上衣', field: 'topStyle', colour: 'top' },
  { tab: '褲子', field: 'bottomStyle', colour: 'bottom' },
  { tab: '鞋子', field: 'shoeStyle', colour: 'shoes' },
  { tab: '完整角色', field: 'character' },
  { tab: '徽章', field: 'badge' },
];
const VIEWS = [['auto', '自動轉'], ['down', '正面'], ['left', '左側'], ['up', '背面'], ['right', '右側']];
const AUTO_LABEL = { down: '正面', left: '側面', up: '背面', right: '側面' };

export const wardrobeState = {
  root: null, category: 0, focusedBefore: null, frame: null, lookAtOpen: null, action: null, actionAt: 0, view: 'auto', signature: '',
  savedName: null, parts: null,
};

const colourBase = (field, id) => {
  if (field === 'hairColor') return hairSwatch(playerLook(), id);
  const table = field === 'eyes' ? eyeColors : clothColors;
  return (table[id] && table[id][0]) || '#888';
};
const skinBase = (id) => (skinColors[id] && skinColors[id][1]) || '#c89070';

function statusText() {
  if (engineMode() && inRoom()) return '出了練團室才能換裝';
  return engineMode() ? '外觀會同步給團員' : '原型模式 · 外觀存在這台電腦';
}

export function shownName() {
  const saved = wardrobeState.savedName;
  return saved && displayName() === saved.from ? saved.name : displayName();
}

function outfitValue(i, look) {
  const c = CATEGORIES[i];
  if (c.field === 'character') return look.character ? packName(look.character) : '紙娃娃';
  if (c.field === 'badge') {
    const b = accountFlags.badge;
    return b && b.item ? badgeName(b.item) + ' · No. ' + b.number : '沒有';
  }
  if (wornPack()) return '不適用';
  const part = lookOptions[c.field][look[c.field]] || '';
  return c.colour ? part + ' · ' + (lookOptions[c.colour][look[c.colour]] || '') : part;
}

function chipColour(i, look) {
  const c = CATEGORIES[i];
  if (c.colour && look[c.colour]) return colourBase(c.colour, look[c.colour]);
  if (c.field === 'skin') return skinBase(look.skin);
  return 'transparent';
}

/* ---------- building ---------- */

function btn(id, group, label, onClick, extra = {}) {
  const b = el('button', { type: 'button', id, 'data-group': group, ...extra }, ...(Array.isArray(label) ? label : [label]));
  b.addEventListener('click', onClick);
  return b;
}

function figureCopy(bitmap, scale) {
  const c = document.createElement('canvas');
  c.width = bitmap.width;
  c.height = bitmap.height;
  const ctx = c.getContext('2d');
  ctx.imageSmoothingEnabled = false;
  ctx.drawImage(bitmap, 0, 0);
  c.style.width = bitmap.width * scale + 'px';
  c.style.height = bitmap.height * scale + 'px';
  c.style.marginTop = -(bitmap.extraTop || 0) * scale + 'px';
  c.style.marginLeft = c.style.marginRight = -(bitmap.extraSide || 0) * scale + 'px';
  return c;
}

// A cut of the doll wearing one option: hair and eyes the head, clothes the body.
const CUTS = { hair: [0, 26, 0, null, 3], eyeShape: [0, 26, 0, null, 3], topStyle: [25, 36, 7, 14, 5], bottomStyle: [25, 37, 7, 14, 5], shoeStyle: [29, 37, 7, 14, 5] };
function optionPicture(field, id) {
  if (field === 'skin') return el('span', { class: 'wd-skin', style: 'background:' + skinBase(id) });
  const look = Object.assign(playerLook(), { [field]: id });
  delete look.character;
  const bitmap = composeFigure(look, 'down', 'stand', 0);
  const u = bitmap.height / 38;
  const [r0, r1, x0, wUnits, px] = CUTS[field];
  const srcW = wUnits === null ? bitmap.width : wUnits * u;
  const c = document.createElement('canvas');
  c.width = Math.round((srcW / u) * px);
  c.height = (r1 - r0 + 1) * px;
  const ctx = c.getContext('2d');
  ctx.imageSmoothingEnabled = false;
  ctx.drawImage(bitmap, x0 * u, r0 * u, srcW, (r1 - r0 + 1) * u, 0, 0, c.width, c.height);
  return c;
}

function build() {
  const root = wardrobeState.root;
  root.textContent = '';
  const nameLabel = el('span', { class: 'wd-name' });
  const nameInput = el('input', { class: 'wd-name-input', maxlength: '15', 'aria-label': '名字', hidden: true });
  const rename = btn('wd-rename', 'ident', '✎ 改名', () => startRename());
  const canvas = el('canvas', { class: 'wd-preview', width: '280', height: '240', 'aria-label': '目前穿搭的預覽' });
  const viewLabel = el('span', { class: 'wd-view-label' });
  const views = el('div', { class: 'wd-views', role: 'group', 'aria-label': '方向' },
    ...VIEWS.map(([v, label]) => btn('view:' + v, 'view', label, () => { wardrobeState.view = v; refresh(); })));
  const motions = el('div', { class: 'wd-motions', role: 'group', 'aria-label': '動作', hidden: true });
  const outfit = el('div', { class: 'wd-outfit' });
  const random = btn('wd-random', 'act', '隨機', () => { if (randomLook()) refresh(); });
  const byName = btn('wd-byname', 'act', '依名字', () => { if (lookByName()) refresh(); });
  const status = el('div', { class: 'wd-status' });
  const tabs = el('div', { class: 'wd-tabs', role: 'tablist', 'aria-label': '外觀分類' },
    ...CATEGORIES.map((c, i) => btn('tab:' + i, 'tab', c.tab, () => { wardrobeState.category = i; refresh(); focusSelected(); }, { role: 'tab' })));
  const close = btn('wd-close', 'close', '完成', () => closePanel());
  const heading = el('div', { class: 'wd-heading' });
  const grid = el('div', { class: 'wd-grid' });
  const colours = el('div', { class: 'wd-colours' });
  const left = el('div', { class: 'wd-left' },
    el('div', { class: 'wd-ident' }, nameLabel, nameInput, rename, el('span', { class: 'wd-caption', text: '一換就存' })),
    el('div', { class: 'wd-preview-box' }, canvas, viewLabel), views, motions,
    el('div', { class: 'wd-caption', text: '目前穿搭 · 點一下跳到該分類' }), outfit, el('div', { class: 'wd-acts' }, random, byName), status);
  const right = el('div', { class: 'wd-right' }, el('div', { class: 'wd-top' }, tabs, close),
    el('div', { class: 'wd-head' }, heading, el('span', { class: 'wd-caption', text: '點一下就換上' })), grid, colours,
    el('div', { class: 'wd-hint' }, '方向鍵選擇 · 空白鍵換上 · Tab 換分類 · Esc 關閉', el('br'), '樂器到「錄音介面設定」換'));
  root.append(el('div', { class: 'wd-body' }, left, right));
  wardrobeState.parts = { nameLabel, nameInput, rename, canvas, viewLabel, views, motions, outfit, random, byName, status, tabs, heading, grid, colours };
  nameInput.addEventListener('blur', () => { if (!nameInput.hidden) commitRename(); });
}

function fillOutfit(look) {
  const { outfit } = wardrobeState.parts;
  outfit.textContent = '';
  CATEGORIES.forEach((c, i) => {
    outfit.append(btn('outfit:' + i, 'outfit', [el('span', { class: 'wd-chip', style: 'background:' + chipColour(i, look) }),
      el('span', { text: c.tab }), el('span', { class: 'wd-value', text: outfitValue(i, look) })], () => {
      wardrobeState.category = i;
      refresh();
      focusSelected();
    }));
  });
}

function fillGroups() {
  const { views, motions, random, byName } = wardrobeState.parts;
  for (const b of views.children) b.setAttribute('aria-pressed', b.id === 'view:' + wardrobeState.view ? 'true' : 'false');
  const entry = wornPack() ? readyPack(wornPack()) : null;
  const pack = entry && entry.pack;
  motions.textContent = '';
  motions.hidden = !pack;
  if (pack) {
    const current = currentAction(pack);
    for (const action of Object.keys(pack.actions)) {
      motions.append(btn('motion:' + action, 'motion', pack.actions[action].label || action, () => {
        wardrobeState.action = action;
        wardrobeState.actionAt = performance.now();
        refresh();
      }, { 'aria-pressed': action === current ? 'true' : 'false' }));
    }
  }
  const locked = !!wornPack() || inRoom();
  for (const b of [random, byName]) b.classList.toggle('disabled', locked);
  for (const b of [random, byName]) b.setAttribute('aria-disabled', locked ? 'true' : 'false');
}

function currentAction(pack) {
  if (wardrobeState.action && Object.prototype.hasOwnProperty.call(pack.actions, wardrobeState.action)) return wardrobeState.action;
  return pack.roles.idle;
}

function choice(id, label, picture, pressed, onClick, disabled) {
  const b = btn(id, 'grid', [picture, el('span', { text: label })], onClick, { 'aria-pressed': pressed ? 'true' : 'false', class: 'wd-choice' });
  if (disabled) b.classList.add('disabled');
  return b;
}

function fillCategory(look) {
  const { tabs, heading, grid, colours } = wardrobeState.parts;
  const i = wardrobeState.category;
  const c = CATEGORIES[i];
  for (const t of tabs.children) t.setAttribute('aria-selected', t.id === 'tab:' + i ? 'true' : 'false');
  grid.textContent = '';
  colours.textContent = '';
  const pack = wornPack();
  const locked = inRoom();
  if (c.field === 'badge') {
    setText(heading, c.tab + ' ' + (ownedBadges() || []).length + ' 種');
    grid.append(badgeWardrobeSection(() => refresh()));
    return;
  }
  if (c.field === 'character') {
    const packs = offeredPacks();
    setText(heading, c.tab + ' ' + (packs.length + 1) + ' 種');
    const doll = Object.assign({}, look);
    delete doll.character;
    const pick = (id) => () => { if (chooseCharacter(id)) refresh(); };
    grid.append(choice('pack:', '紙娃娃', figureCopy(composeFigure(doll, 'down', 'stand', 0), 2), !look.character, pick(''), locked));
    for (const id of packs) {
      const bitmap = composeFigure(Object.assign({}, doll, { character: id }), 'down', 'stand', 0);
      grid.append(choice('pack:' + id, packName(id), figureCopy(bitmap, 2), look.character === id, pick(id), locked));
    }
    grid.append(el('div', { class: 'wd-caption', text: '完整角色整隻取代紙娃娃:髮型、膚色、眼睛、衣服都不適用。切回紙娃娃,原本的選擇還在。' }));
    return;
  }
  if (pack) {
    setText(heading, c.tab + ' · 不適用');
    grid.append(el('div', { class: 'wd-caption', text: '目前穿著完整角色「' + packName(pack) + '」,' + c.tab + '不適用。切回紙娃娃才能改,原本的選擇會保留。' }));
    grid.append(choice('pack:', '切回紙娃娃', el('span'), false, () => { if (chooseCharacter('')) refresh(); }, locked));
    return;
  }
  const ids = offeredOptions(c.field, look);
  setText(heading, c.tab + ' ' + ids.length + ' 種');
  for (const id of ids) {
    grid.append(choice('choice:' + c.field + ':' + id, lookOptions[c.field][id], optionPicture(c.field, id), look[c.field] === id,
      () => { if (choosePart(c.field, id)) refresh(); }, engineMode() && locked));
  }
  if (!c.colour) return;
  const colourIds = offeredOptions(c.colour, look);
  const captionText = (c.colour === 'hairColor' ? '髮色' : c.colour === 'eyes' ? '瞳孔顏色' : '顏色') + ' · ' + (lookOptions[c.colour][look[c.colour]] || '');
  colours.append(el('div', { class: 'wd-caption', text: captionText }));
  const native = c.field === 'hair' && hairStyles[look.hair] && hairStyles[look.hair].native;
  if (native) colours.append(btn('wd-native', 'native', '使用原圖配色', () => { if (choosePart('hairColor', native)) refresh(); }));
  const row = el('div', { class: 'wd-swatches' });
  for (const id of colourIds) {
    const name = colorNames[id] || lookOptions[c.colour][id];
    row.append(btn('swatch:' + id, 'swatch', el('span', { class: 'wd-swatch', style: 'background:' + colourBase(c.colour, id) }),
      () => { if (choosePart(c.colour, id)) refresh(); }, { title: name, 'aria-label': name, 'aria-pressed': look[c.colour] === id ? 'true' : 'false' }));
  }
  colours.append(row);
}

export function refresh() {
  if (!wardrobeState.root || !wardrobeState.parts) return;
  const focused = document.activeElement && wardrobeState.root.contains(document.activeElement) ? document.activeElement.id : null;
  const look = playerLook();
  fillOutfit(look);
  fillGroups();
  fillCategory(look);
  setText(wardrobeState.parts.status, wardrobeState.parts.status.dataset.error || statusText());
  refreshName();
  const again = focused && document.getElementById(focused);
  if (again && wardrobeState.root.contains(again)) again.focus();
  else if (focused) focusSelected();
}

function focusSelected() {
  const grid = wardrobeState.parts.grid;
  const target = grid.querySelector('[aria-pressed="true"]') || grid.querySelector('button');
  if (target) target.focus();
}

function refreshName() {
  const { nameLabel, nameInput } = wardrobeState.parts;
  if (nameInput.hidden) setText(nameLabel, shownName());
}

/* ---------- rename ---------- */

function startRename() {
  const { nameLabel, nameInput, rename } = wardrobeState.parts;
  nameLabel.hidden = true;
  rename.hidden = true;
  nameInput.hidden = false;
  nameInput.value = shownName();
  nameInput.focus();
  nameInput.select();
}

function endRename() {
  const { nameLabel, nameInput, rename } = wardrobeState.parts;
  nameInput.hidden = true;
  nameLabel.hidden = false;
  rename.hidden = false;
}

export async function commitRename() {
  const parts = wardrobeState.parts;
  const name = parts.nameInput.value.trim();
  endRename();
  const old = displayName();
  if (!name || name === shownName()) {
    refreshName();
    parts.rename.focus();
    return;
  }
  showBanner('更新名字中…');
  try {
    await engineCommand('account.rename', { name });
    try {
      setSettings(await engineRead('settings.get'));
    } catch {
      // the settings come again with the next read
    }
    wardrobeState.savedName = { name, from: old };
    delete parts.status.dataset.error;
  } catch (error) {
    parts.status.dataset.error = messageOf(error, '改名沒有成功');
  } finally {
    hideBanner();
    setText(parts.status, parts.status.dataset.error || statusText());
    refreshName();
    parts.rename.focus();
  }
}

/* ---------- preview ---------- */

// What the preview draws from besides the look: the worn pack, the packs, the account, the badges.
function previewParts() {
  return [wornPack(), packVersion(), !!accountMode(), accountFlags.badge, ownedBadges() || null, !!badgeCache.owned.failed];
}

// The preview walks and turns: a frame every PREVIEW_FRAME_MS while it shows.
const PREVIEW_FRAME_MS = 100;
function previewFrame(t) {
  if (!wardrobeState.root) return;
  frame.wakeIn(PREVIEW_FRAME_MS);
  if (changed(wardrobeState, 'signature', previewParts())) refresh();
  refreshName();
  const { canvas, viewLabel } = wardrobeState.parts;
  const ctx = canvas.getContext('2d');
  const dirs = ['down', 'left', 'up', 'right'];
  const view = wardrobeState.view === 'auto' ? dirs[Math.floor(t / 1600) % 4] : wardrobeState.view;
  ctx.clearRect(0, 0, 280, 240);
  ctx.imageSmoothingEnabled = false;
  ctx.fillStyle = '#22170f60';
  ctx.fillRect(85, 214, 110, 6);
  const packId = wornPack();
  const entry = packId ? readyPack(packId) : null;
  if (entry) {
    const pack = entry.pack;
    const cell = packFrame(pack, view, currentAction(pack), t - wardrobeState.actionAt);
    drawPackFrame(ctx, entry, cell, 140, 216, packFitScale(pack, view, 280, 5));
  } else {
    const step = Math.floor(t / 140);
    const pose = ['walkA', 'stand', 'walkB', 'stand'][step % 4];
    drawFigureBitmap(ctx, composeFigure(playerLook(), view, pose, step % 2 === 0 ? 1 : 0), 70, 30, 5);
  }
  setText(viewLabel, wardrobeState.view === 'auto' ? AUTO_LABEL[view] : VIEWS.find(([v]) => v === wardrobeState.view)[1]);
}

/* ---------- keys ---------- */

const centre = (b) => {
  const r = b.getBoundingClientRect();
  return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
};

function nearest(from, dir) {
  const group = from.getAttribute('data-group');
  const list = [...wardrobeState.root.querySelectorAll('button[data-group="' + group + '"]')].filter((b) => b !== from && !b.hidden && b.offsetParent !== null);
  const f = centre(from);
  let best = null;
  let bestScore = Infinity;
  for (const b of list) {
    const c = centre(b);
    const horizontal = dir === 'left' || dir === 'right';
    if (horizontal && Math.abs(c.y - f.y) > 1) continue;
    const sign = dir === 'right' || dir === 'down' ? 1 : -1;
    const ahead = (horizontal ? c.x - f.x : c.y - f.y) * sign;
    if (ahead <= 1) continue;
    const score = ahead + 2 * Math.abs(horizontal ? c.y - f.y : c.x - f.x);
    if (score < bestScore) {
      bestScore = score;
      best = b;
    }
  }
  return best;
}

function target(name) {
  const root = wardrobeState.root;
  const q = (s) => root.querySelector(s);
  const i = wardrobeState.category;
  const picks = {
    outfit: () => q('#outfit\\:' + i), tab: () => q('#tab\\:' + i), close: () => q('#wd-close'), rename: () => q('#wd-rename'),
    selected: () => q('.wd-grid [aria-pressed="true"]') || q('.wd-grid button'), native: () => q('#wd-native'),
    swatch: () => q('.wd-swatches [aria-pressed="true"]'), motion: () => q('.wd-motions [aria-pressed="true"]'),
    view: () => q('.wd-views [aria-pressed="true"]'), random: () => q('#wd-random'), lastOutfit: () => q('#outfit\\:' + (CATEGORIES.length - 1)),
  };
  const b = picks[name] && picks[name]();
  return b && !b.hidden && b.offsetParent !== null ? b : null;
}

// Where the focus jumps when its group has nothing further that way.
const JUMPS = {
  grid: { left: ['outfit'], up: ['tab'], down: ['native', 'swatch', 'close'] },
  native: { left: ['outfit'], up: ['selected'], down: ['swatch', 'close'] },
  swatch: { left: ['outfit'], up: ['native', 'selected'], down: ['close'] },
  tab: { left: ['outfit'], right: ['close'], down: ['selected'] },
  outfit: { right: ['selected'], up: ['motion', 'view', 'rename'], down: ['random'] },
  view: { right: ['selected'], up: ['rename'], down: ['motion', 'outfit'] },
  ident: { right: ['selected'], down: ['view', 'motion', 'outfit'] },
  motion: { right: ['selected'], up: ['view', 'rename'], down: ['outfit'] },
  act: { right: ['close'], up: ['lastOutfit'], down: ['close'] },
  close: { left: ['tab'], down: ['tab'] },
};

function moveFocus(dir) {
  const from = document.activeElement;
  if (!from || !wardrobeState.root.contains(from) || !from.getAttribute('data-group')) {
    const b = target('selected') || target('tab');
    if (b) b.focus();
    return;
  }
  let to = nearest(from, dir);
  if (!to) {
    const jumps = (JUMPS[from.getAttribute('data-group')] || {})[dir] || [];
    for (const name of jumps) {
      to = target(name);
      if (to) break;
    }
  }
  if (to) to.focus();
}

export function wardrobeKey(event) {
  const parts = wardrobeState.parts;
  if (!parts) return;
  if (event.target === parts.nameInput) {
    if (event.isComposing) return;
    if (event.key === 'Enter' && !event.repeat) {
      event.preventDefault();
      commitRename();
    } else if (event.key === 'Escape' && !event.repeat) {
      event.preventDefault();
      endRename();
      refreshName();
      parts.rename.focus();
    }
    return;
  }
  event.preventDefault();
  const arrows = { ArrowLeft: 'left', ArrowRight: 'right', ArrowUp: 'up', ArrowDown: 'down' };
  if (event.key === 'Escape') {
    if (!event.repeat) closePanel();
  } else if (event.key === 'Tab') {
    const n = CATEGORIES.length;
    wardrobeState.category = (wardrobeState.category + (event.shiftKey ? n - 1 : 1)) % n;
    refresh();
    focusSelected();
  } else if ((event.key === ' ' || event.key === 'Enter') && !event.repeat) {
    const b = document.activeElement;
    if (b && wardrobeState.root.contains(b) && b.tagName === 'BUTTON') b.click();
  } else if (arrows[event.key]) {
    moveFocus(arrows[event.key]);
  }
}

/* ---------- open and close ---------- */

function onOpen() {
  const root = wardrobeState.root;
  Object.assign(wardrobeState, {
    category: 0, focusedBefore: document.activeElement, lookAtOpen: playerLook(), action: null, actionAt: performance.now(), view: 'auto', signature: '',
  });
  reloadOwnedItems();
  loadOwnedItems();
  build();
  root.hidden = false;
  changed(wardrobeState, 'signature', previewParts());
  refresh();
  focusSelected();
  // The preview draws after the stage's frame while the wardrobe is open.
  if (!wardrobeState.frame) wardrobeState.frame = frame.on('after-draw', previewFrame);
}

function onClose() {
  const before = wardrobeState.lookAtOpen || {};
  const now = playerLook();
  const changed = LOOK_FIELDS.filter((f) => f !== 'instrument' && (before[f] || '') !== (now[f] || '')).sort();
  if (changed.length) engineBridge.report('look_change', { parts: changed.join(',') });
  const root = wardrobeState.root;
  root.hidden = true;
  if (wardrobeState.frame) wardrobeState.frame();
  wardrobeState.frame = null;
  const back = wardrobeState.focusedBefore;
  if (back && typeof back.focus === 'function') back.focus();
  root.textContent = '';
  wardrobeState.parts = null;
}

export function installWardrobe() {
  wardrobeState.root = document.getElementById('wardrobe');
  registerPanel('wardrobe', { title: '衣櫃', external: true, root: wardrobeState.root, onOpen, onClose, onKey: wardrobeKey });
}
