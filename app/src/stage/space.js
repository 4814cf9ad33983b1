// Layouts, the room's scene, the space picture, ambient effects, and saving the
// personal space locally and to the account.
import { catalog, placeItem, drawItem, furnitureId, effectId, themeId as themeApi } from './catalog.js';
import { spaceThemes, themeById, groundTileAt, cutTile } from './space-themes.js';
import { images, makeCanvas, prefersReducedMotion } from '../base/images.js';
import { showMessage } from '../base/stage-message.js';
import { pageState } from '../engine/page-state.js';
import { engineBridge, messageOf } from '../engine/engine-bridge.js';
import { roomId, accountId } from '../engine/selectors.js';
import { ownedItems } from '../engine/badges.js';

export const defaultRoomProps = [
  { id: 'drums', x: 7, y: 5 }, { id: 'cymbal', x: 9, y: 5 }, { id: 'metronome', x: 10, y: 5 },
  { id: 'bass-stack', x: 1, y: 3 }, { id: 'bass', x: 4, y: 4 }, { id: 'synth-bass', x: 4, y: 8 },
  { id: 'amp-wall', x: 12, y: 3 }, { id: 'guitar-red', x: 15, y: 4 }, { id: 'keys-side', x: 13, y: 7 },
  { id: 'keys-double', x: 14, y: 8 },
];
export const stageSpots = [[4, 6], [12, 5], [8, 4], [14, 7], [8, 7], [3, 6], [10, 6], [15, 5]];
export const spawnPoint = [8, 8, 'down'];

export function defaultLayout(theme) {
  const t = themeById(theme);
  const drums = t ? t.drums : 'drums';
  return defaultRoomProps.map((p) => ({ ...p, id: p.id === 'drums' ? drums : p.id }));
}

function blockedTiles(layout, items = catalog) {
  const blocked = new Set();
  for (const entry of layout) {
    const item = items[entry.id];
    if (!item || item.layer !== 'floor') continue;
    const [x, y, w, d] = placeItem(item, entry.x, entry.y).rect;
    for (let i = 0; i < w; i++) for (let j = 0; j < d; j++) blocked.add(x + i + ',' + (y + j));
  }
  return blocked;
}

export function reachableSpots(layout, items = catalog) {
  const blocked = blockedTiles(layout, items);
  const [sx, sy] = spawnPoint;
  const reached = new Set();
  if (blocked.has(sx + ',' + sy)) return reached;
  const spots = new Set(stageSpots.map(([x, y]) => x + ',' + y));
  for (const [tx, ty] of [...stageSpots, [sx, sy]]) {
    const target = tx + ',' + ty;
    if (target === sx + ',' + sy) {
      reached.add(target);
      continue;
    }
    const seen = new Set([sx + ',' + sy]);
    const stack = [[sx, sy]];
    let found = false;
    while (stack.length && !found) {
      const [x, y] = stack.pop();
      for (const [nx, ny] of [[x + 1, y], [x - 1, y], [x, y + 1], [x, y - 1]]) {
        if (nx < 0 || nx > 15 || ny < 4 || ny > 9) continue;
        const k = nx + ',' + ny;
        if (seen.has(k) || blocked.has(k)) continue;
        if (k === target) { found = true; break; }
        if (spots.has(k)) continue;
        seen.add(k);
        stack.push([nx, ny]);
      }
    }
    if (found) reached.add(target);
  }
  return reached;
}

export function blocksStageSpot(layout, entry, items = catalog) {
  const item = items[entry.id];
  if (!item || item.layer !== 'floor') return false;
  const before = reachableSpots(layout, items);
  const after = reachableSpots([...layout, entry], items);
  for (const k of before) if (!after.has(k)) return true;
  return false;
}

export function roomSceneFromApi(scene, items = catalog) {
  const raw = scene || {};
  const id = themeApi.fromApi(raw.theme_id);
  const known = !!(id && themeById(id));
  const theme = known ? id : 'oat-sage';
  const litItems = Array.isArray(raw.lit_items) ? raw.lit_items : [];
  const lit = litItems.map((t) => furnitureId.fromApi(t)).filter((t) => t !== null);
  const wallLit = known && litItems.includes('theme.' + theme);
  let layout;
  if (!known || !Array.isArray(raw.layout)) {
    layout = defaultLayout(theme);
  } else {
    layout = [];
    for (const apiItem of raw.layout) {
      const itemId = apiItem && furnitureId.fromApi(apiItem.item_id);
      if (itemId === null || !Number.isInteger(apiItem.x) || !Number.isInteger(apiItem.y)) continue;
      const entry = { id: itemId, x: apiItem.x, y: apiItem.y };
      if (!blocksStageSpot(layout, entry, items)) layout.push(entry);
    }
  }
  return { theme, layout, lit, wallLit };
}

/* ---------- local storage ---------- */

export const storage = {
  get(key) {
    try { return globalThis.localStorage.getItem(key); } catch { return null; }
  },
  set(key, value) {
    try { globalThis.localStorage.setItem(key, value); return true; } catch { return false; }
  },
  remove(key) {
    try { globalThis.localStorage.removeItem(key); return true; } catch { return false; }
  },
};

// Layouts that local storage refused to keep (null: back to the default), so that what
// shows and what goes to the account stay the same while storage is broken.
const unstoredLayouts = new Map();

const THEME_KEY = 'vt-space-theme-v1';
export const layoutKey = (theme) => 'vt-space-layout-16x9-' + theme;
const UNSAVED_KEY = 'vt-space-unsaved-v1';

export function readSpaceTheme() {
  const id = storage.get(THEME_KEY);
  return { theme: id && themeById(id) ? id : 'oat-sage' };
}

export function writeSpaceTheme(id) {
  if (!themeById(id)) return;
  if (!storage.set(THEME_KEY, id)) {
    showMessage('本機儲存空間無法寫入，佈景未儲存。');
    return;
  }
  markSpaceDirty({ theme: true });
}

export function validLayout(value) {
  return Array.isArray(value) && value.every((e) => e && typeof e.id === 'string'
    && Number.isInteger(e.x) && e.x >= 0 && e.x <= 15 && Number.isInteger(e.y) && e.y >= 0 && e.y <= 9);
}

export function readSpaceLayout(theme) {
  if (unstoredLayouts.has(theme)) return unstoredLayouts.get(theme) || defaultLayout(theme);
  try {
    const value = JSON.parse(storage.get(layoutKey(theme)));
    if (validLayout(value)) return value;
  } catch { /* default below */ }
  return defaultLayout(theme);
}

export function spaceView(theme, layout = readSpaceLayout(theme)) {
  const lit = layout.map((e) => e.id).filter((id) => catalog[id] && catalog[id].imgOff);
  return { theme, layout, lit, wallLit: true };
}

/* ---------- the scene on screen ---------- */

// What the space reads and reaches: the engine's state and the account's items; the stage and
// decorating (this folder) set the scene, the rebuild and the decorating panel; tests replace
// the REST call.
export const spaceContext = {
  scene: () => 'lobby',
  engine: () => pageState.live,
  roomId: () => roomId(),
  account: () => accountId(),
  ownedItems: () => ownedItems() || [],
  rebuild: () => {},
  refreshDecorPanel: () => {},
  report: (name, params) => engineBridge.report(name, params),
  apiCall: (...args) => (engineBridge.native ? engineBridge.apiCall(...args) : Promise.reject(new Error('連不上伺服器'))),
};

export const roomSceneCache = { id: null, scene: null, view: null, asking: false, retry: null, stale: false, card: null };

export function currentSceneView() {
  if (spaceContext.engine() && spaceContext.roomId() && roomSceneCache.id === spaceContext.roomId()) {
    if (!roomSceneCache.view) roomSceneCache.view = roomSceneFromApi(roomSceneCache.scene);
    return roomSceneCache.view;
  }
  if (spaceContext.engine() && spaceContext.scene() === 'room') return roomSceneFromApi(null);
  const { theme } = readSpaceTheme();
  if (spaceContext.scene() === 'space') return spaceView(theme);
  return { theme, layout: defaultLayout(theme), lit: [], wallLit: false };
}

export function isWallLit() {
  const scene = spaceContext.scene();
  if (scene === 'space') return true;
  if (scene === 'room') return !!currentSceneView().wallLit;
  return false;
}

export function isItemLit(id) {
  const scene = spaceContext.scene();
  if (scene === 'space') return true;
  if (scene === 'room') return currentSceneView().lit.includes(id);
  return false;
}

export function themeUsable(id) {
  const t = themeById(id);
  if (!t) return false;
  return t.builtin || id === readSpaceTheme().theme || spaceContext.ownedItems().includes('theme.' + id);
}

export function drawSpacePicture(canvas, view) {
  canvas.width = 256;
  canvas.height = 160;
  const ctx = canvas.getContext('2d');
  ctx.imageSmoothingEnabled = false;
  for (let row = 0; row < 10; row++) {
    for (let col = 0; col < 16; col++) {
      const [key, cc, cr] = groundTileAt(col, row, view.theme, view.now, view.wallLit);
      const sheet = images.get(key);
      if (sheet) ctx.drawImage(cutTile(sheet, cc, cr), col * 16, row * 16);
    }
  }
  const order = { rug: 0, wall: 1, floor: 2 };
  const placed = view.layout
    .filter((e) => catalog[e.id])
    .map((e) => ({ e, item: catalog[e.id], p: placeItem(catalog[e.id], e.x, e.y) }))
    .sort((a, b) => order[a.item.layer] - order[b.item.layer] || (a.p.rect[1] + a.p.rect[3]) - (b.p.rect[1] + b.p.rect[3]));
  for (const { item, p } of placed) {
    drawItem(ctx, item, p.drawX * 16, p.drawY * 16, 1, view.lit.includes(item.id), 1, item.img, view.now);
  }
}

/* ---------- ambient effects ---------- */

export const spaceEffects = [
  { id: 'snow-fall', name: '初雪飄落', cat: '特效' },
  { id: 'gift-fall', name: '禮物雨', cat: '特效' },
];
const GIFTS = [[23, 31], [153, 16], [218, 45], [96, 65], [190, 102], [43, 83], [239, 97], [68, 123], [136, 136], [163, 137], [25, 163], [208, 167], [54, 150], [122, 58], [77, 16]];

// Board positions (art px) of every flake at time t; kept pure for the tests.
export function snowFlakes(t) {
  const out = [];
  for (let k = 0; k < 27; k++) {
    const x0 = (97 * k + 17) % 256;
    const y0 = (53 * k + 12) % 176;
    const speed = k % 3 === 1 ? 44 : 22;
    const sway = Math.sin((Math.PI * t) / 4 + k) * (3 + (k % 4)) + Math.sin((Math.PI * t) / 2 + 0.7 * k) * 1.5;
    const x = Math.floor((x0 + sway + 256) % 256);
    const y = Math.floor((y0 + t * speed) % 176) - 8;
    const kind = k % 9 === 0 ? 'star' : k % 3 === 0 ? 'plus' : 'dot';
    const angle = 0.21 * k + (k % 2 === 0 ? 1 : -1) * ((Math.PI * t) / 16);
    out.push({ k, x, y, kind, color: k % 4 === 0 ? '#c7dfea' : '#f8f7e9', angle });
  }
  return out;
}

export function giftDrops(t) {
  return GIFTS.map(([x0, y0], k) => {
    const speed = k % 5 === 2 ? 44 : 22;
    const f = Math.sin((Math.PI * t) / 4 + 2.39996 * k);
    return {
      k, kind: k % 3, column: f < -0.5 ? 0 : f > 0.5 ? 2 : 1,
      x: Math.round(x0 + f * (2 + (k % 4))) - 6, y: Math.round((y0 + t * speed) % 176) - 14,
    };
  });
}

export function drawEffect(ctx, id, now, { x = 0, y = 0, scale = 1, reducedMotion = prefersReducedMotion() } = {}) {
  const t = reducedMotion ? 0 : (now % 8000) / 1000;
  ctx.save();
  ctx.beginPath();
  ctx.rect(x, y, 256 * scale, 160 * scale);
  ctx.clip();
  if (id === 'snow-fall') {
    const dot = (bx, by, color) => {
      ctx.fillStyle = color;
      ctx.fillRect(Math.round(x + bx * scale), Math.round(y + by * scale), Math.ceil(scale), Math.ceil(scale));
    };
    for (const f of snowFlakes(t)) {
      if (f.kind === 'dot') dot(f.x, f.y, f.color);
      else if (f.kind === 'plus') {
        for (const [a, b] of [[0, 0], [1, 0], [-1, 0], [0, 1], [0, -1]]) dot(f.x + a, f.y + b, f.color);
      } else {
        dot(f.x, f.y, f.color);
        for (let arm = 0; arm < 8; arm++) {
          const ang = f.angle + (arm * Math.PI) / 4;
          const len = arm % 2 === 0 ? 3 : 2;
          for (let r = 1; r <= len; r++) dot(f.x + Math.round(Math.cos(ang) * r), f.y + Math.round(Math.sin(ang) * r), f.color);
        }
      }
    }
  } else if (id === 'gift-fall') {
    const sheet = images.get('effect-gift-fall');
    if (!sheet) { ctx.restore(); return false; }
    ctx.imageSmoothingEnabled = false;
    for (const g of giftDrops(t)) {
      ctx.drawImage(sheet, g.column * 13, g.kind * 13, 13, 13, Math.round(x + g.x * scale), Math.round(y + g.y * scale), 13 * scale, 13 * scale);
    }
  } else {
    ctx.restore();
    return false;
  }
  ctx.restore();
  return true;
}

const iconCache = new Map();
export function effectIcon(id) {
  if (iconCache.has(id)) return iconCache.get(id);
  let url = null;
  if (id === 'snow-fall') {
    const r = (x, y, w, h, c) => `<rect x="${x}" y="${y}" width="${w}" height="${h}" fill="${c}"/>`;
    let body = r(0, 0, 13, 13, '#2b3a55');
    body += r(3, 6, 7, 1, '#f8f7e9') + r(6, 3, 1, 7, '#f8f7e9') + r(4, 4, 1, 1, '#f8f7e9') + r(8, 4, 1, 1, '#f8f7e9') + r(4, 8, 1, 1, '#f8f7e9') + r(8, 8, 1, 1, '#f8f7e9');
    for (const [x, y] of [[2, 2], [10, 3], [3, 10], [11, 11], [1, 7]]) body += r(x, y, 1, 1, '#c7dfea');
    url = 'data:image/svg+xml,' + encodeURIComponent(`<svg xmlns="http://www.w3.org/2000/svg" width="13" height="13" shape-rendering="crispEdges">${body}</svg>`);
  } else if (id === 'gift-fall') {
    const sheet = images.get('effect-gift-fall');
    if (!sheet) return null;
    const c = makeCanvas(13, 13);
    c.getContext('2d').drawImage(sheet, 13, 26, 13, 13, 0, 0, 13, 13);
    url = c.toDataURL('image/png');
  }
  if (url) iconCache.set(id, url);
  return url;
}

/* ---------- effect saving ---------- */

export const effectSave = { account: null, confirmed: null, want: null, seq: 0, saves: 0, epoch: 0, pending: null };

function bringEffectToAccount() {
  const account = spaceContext.account();
  if (account !== effectSave.account) {
    effectSave.account = account;
    effectSave.confirmed = null;
    effectSave.want = null;
    effectSave.pending = null;
    effectSave.epoch += 1;
  }
  return account;
}

export function chosenEffect() {
  bringEffectToAccount();
  return effectSave.want || effectSave.confirmed || null;
}

export function currentEffect() {
  const scene = spaceContext.scene();
  if (scene === 'space') return chosenEffect();
  if (scene === 'room' && roomSceneCache.id && roomSceneCache.id === spaceContext.roomId() && roomSceneCache.scene) {
    const id = effectId.fromApi(roomSceneCache.scene.effect_id);
    return id && spaceEffects.some((e) => e.id === id) ? id : null;
  }
  return null;
}

export function saveEffect(id) {
  const account = bringEffectToAccount();
  if (id !== null && !spaceEffects.some((e) => e.id === id)) return null;
  if (!account) {
    effectSave.confirmed = id;
    return null;
  }
  effectSave.want = id;
  const seq = ++effectSave.seq;
  const epoch = effectSave.epoch;
  const request = spaceContext.apiCall('PUT', '/v1/me/space/effect', { body: { effect_id: id ? effectId.toApi(id) : null } })
    .then(() => {
      if (epoch !== effectSave.epoch) return;
      effectSave.confirmed = id;
      effectSave.saves += 1;
      if (seq === effectSave.seq) effectSave.want = null;
    }, (error) => {
      if (epoch !== effectSave.epoch || seq !== effectSave.seq) return;
      effectSave.want = null;
      showMessage('特效沒存到:' + (messageOf(error, '連不上伺服器')));
      spaceContext.refreshDecorPanel();
    })
    .finally(() => {
      if (effectSave.pending === request) effectSave.pending = null;
    });
  effectSave.pending = request;
  return request;
}

export const pendingEffectSave = () => effectSave.pending;

/* ---------- account space sync ---------- */

export const spaceSync = { account: null, loading: false, loaded: null, timer: null, dirty: { theme: false, layouts: new Set() } };

function readUnsaved() {
  try {
    const value = JSON.parse(storage.get(UNSAVED_KEY));
    return value && typeof value === 'object' ? value : {};
  } catch {
    return {};
  }
}

function writeUnsaved(all) {
  for (const [account, entry] of Object.entries(all)) {
    if (!entry.theme && (!entry.layouts || !Object.keys(entry.layouts).length)) delete all[account];
  }
  if (Object.keys(all).length) storage.set(UNSAVED_KEY, JSON.stringify(all));
  else storage.remove(UNSAVED_KEY);
}

/** Keeps the theme's layout (null: the default) in storage, or in memory when storage fails. */
export function writeSpaceLayout(theme, layout) {
  const kept = layout ? storage.set(layoutKey(theme), JSON.stringify(layout)) : storage.remove(layoutKey(theme));
  if (kept) unstoredLayouts.delete(theme);
  else unstoredLayouts.set(theme, layout ? JSON.parse(JSON.stringify(layout)) : null);
}

function storedLayoutOrNull(theme) {
  if (unstoredLayouts.has(theme)) return unstoredLayouts.get(theme);
  try {
    const value = JSON.parse(storage.get(layoutKey(theme)));
    return validLayout(value) ? value : null;
  } catch {
    return null;
  }
}

export function markSpaceDirty({ theme = false, layout = null } = {}) {
  const account = spaceSync.account;
  if (!account || spaceSync.loaded !== account) return;
  const all = readUnsaved();
  const entry = all[account] || { layouts: {} };
  entry.layouts = entry.layouts || {};
  if (theme) {
    entry.theme = readSpaceTheme().theme;
    spaceSync.dirty.theme = true;
  }
  if (layout) {
    entry.layouts[layout] = storedLayoutOrNull(layout);
    spaceSync.dirty.layouts.add(layout);
  }
  all[account] = entry;
  writeUnsaved(all);
  clearTimeout(spaceSync.timer);
  spaceSync.timer = setTimeout(() => {
    if (spaceSync.account === account) pushSpaceChanges(account, true);
  }, 400);
}

const sameJson = (a, b) => JSON.stringify(a) === JSON.stringify(b);

export async function pushSpaceChanges(account, report) {
  const { theme, layouts } = spaceSync.dirty;
  spaceSync.dirty = { theme: false, layouts: new Set() };
  const jobs = [];
  const forget = (part, sent) => {
    const all = readUnsaved();
    const entry = all[account];
    if (!entry) return;
    if (part === 'theme') {
      if (entry.theme === sent) delete entry.theme;
    } else if (entry.layouts && Object.prototype.hasOwnProperty.call(entry.layouts, part) && sameJson(entry.layouts[part], sent)) {
      delete entry.layouts[part];
    }
    writeUnsaved(all);
  };
  if (theme) {
    const id = readSpaceTheme().theme;
    jobs.push(spaceContext.apiCall('PUT', '/v1/me/space', { body: { theme_id: themeApi.toApi(id) } }).then(() => forget('theme', id)));
  }
  for (const t of layouts) {
    const stored = storedLayoutOrNull(t);
    const path = '/v1/me/space/layouts/{theme}';
    const params = { theme: themeApi.toApi(t) };
    const call = stored
      ? spaceContext.apiCall('PUT', path, { params, body: { items: stored.map((e) => ({ item_id: furnitureId.toApi(e.id), x: e.x, y: e.y })) } })
      : spaceContext.apiCall('DELETE', path, { params });
    jobs.push(call.then(() => forget(t, stored)));
  }
  const results = await Promise.allSettled(jobs);
  const failed = results.find((r) => r.status === 'rejected');
  if (failed) {
    showMessage('個人空間沒存到,下次登入再存:' + ((failed.reason && failed.reason.message) || '連不上伺服器'));
  } else if (report && jobs.length) {
    spaceContext.report('space_save', { theme, layout: layouts.size > 0 });
  }
}

export async function loadAccountSpace() {
  const account = spaceContext.account();
  if (!account) {
    spaceSync.account = null;
    spaceSync.loaded = null;
    return;
  }
  if (spaceSync.account !== account) {
    spaceSync.account = account;
    spaceSync.loaded = null;
  }
  if (spaceSync.loaded === account || spaceSync.loading) return;
  spaceSync.loading = true;
  const epoch = effectSave.epoch;
  const savesBefore = effectSave.saves;
  try {
    const reply = await spaceContext.apiCall('GET', '/v1/me/space');
    if (spaceContext.account() !== account || effectSave.epoch !== epoch) return;
    spaceSync.loaded = account;
    if (effectSave.saves === savesBefore) {
      const e = effectId.fromApi(reply && reply.effect_id);
      effectSave.confirmed = e && spaceEffects.some((x) => x.id === e) ? e : null;
      spaceContext.refreshDecorPanel();
    }
    const remote = {
      theme: themeApi.fromApi(reply && reply.theme_id),
      layouts: {},
    };
    for (const [key, items] of Object.entries((reply && reply.layouts) || {})) {
      const t = themeApi.fromApi(key);
      if (!t || !Array.isArray(items)) continue;
      remote.layouts[t] = items.map((i) => ({ id: furnitureId.fromApi(i.item_id), x: i.x, y: i.y })).filter((i) => i.id);
    }
    const unsaved = readUnsaved()[account];
    if (unsaved) {
      if (unsaved.theme) remote.theme = unsaved.theme;
      for (const [t, layout] of Object.entries(unsaved.layouts || {})) {
        if (layout === null) delete remote.layouts[t];
        else remote.layouts[t] = layout;
      }
    }
    if (remote.theme && themeById(remote.theme)) storage.set(THEME_KEY, remote.theme);
    for (const t of spaceThemes) writeSpaceLayout(t.id, remote.layouts[t.id] || null);
    if (spaceContext.scene() === 'space') spaceContext.rebuild();
    if (unsaved) {
      if (unsaved.theme) spaceSync.dirty.theme = true;
      for (const t of Object.keys(unsaved.layouts || {})) spaceSync.dirty.layouts.add(t);
      pushSpaceChanges(account, false);
    }
  } catch {
    // retried on the next tick
  } finally {
    spaceSync.loading = false;
  }
}

/* ---------- the room's scene from the service ---------- */

export function fetchRoomScene({ inRoomScene, entering, rooms }) {
  if (!inRoomScene && !entering) {
    if (roomSceneCache.id) roomSceneCache.stale = true;
    return;
  }
  const id = spaceContext.roomId();
  if (id && !roomSceneCache.asking && roomSceneCache.id === id && Array.isArray(rooms)) {
    const card = rooms.find((r) => r && r.id === id);
    const cardLit = card && card.scene && Array.isArray(card.scene.lit_items) ? card.scene.lit_items : null;
    if (cardLit && !sameJson(cardLit, roomSceneCache.card)) {
      roomSceneCache.card = cardLit;
      if (roomSceneCache.scene) {
        if (cardLit.length) roomSceneCache.scene.lit_items = cardLit.slice();
        else delete roomSceneCache.scene.lit_items;
        if (roomSceneCache.view) {
          const v = roomSceneFromApi(roomSceneCache.scene);
          roomSceneCache.view.lit = v.lit;
          roomSceneCache.view.wallLit = v.wallLit;
        }
      }
    }
  }
  if (!id || (roomSceneCache.id === id && !roomSceneCache.stale) || roomSceneCache.asking || !spaceContext.engine()) return;
  if (roomSceneCache.retry && roomSceneCache.retry.id === id && Date.now() - roomSceneCache.retry.at < 5000) return;
  roomSceneCache.asking = true;
  spaceContext.apiCall('GET', '/v1/rooms/{id}', { params: { id } }).then((room) => {
    Object.assign(roomSceneCache, { id, scene: (room && room.scene) || null, view: null, stale: false, retry: null });
    const card = Array.isArray(rooms) ? rooms.find((r) => r && r.id === id) : null;
    roomSceneCache.card = card && card.scene ? card.scene.lit_items || null : null;
    if (spaceContext.scene() === 'room') spaceContext.rebuild();
  }, (error) => {
    if (error && error.status === 404) {
      Object.assign(roomSceneCache, { id, scene: null, view: null, stale: false, retry: null });
      if (spaceContext.scene() === 'room') spaceContext.rebuild();
    } else {
      roomSceneCache.retry = { id, at: Date.now() };
    }
  }).finally(() => {
    roomSceneCache.asking = false;
  });
}
