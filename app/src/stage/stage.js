// The stage: one canvas, three scenes, the frame loop that updates and redraws
// every frame, canvas sizing, image loading, the message box and stage input.
import { images } from '../base/images.js';
import { groundTileAt, cutTile } from './space-themes.js';
import {
  catalog, placeItem, drawItem, drawRock, glowBreath, twinkleKey, drawMixerProp, drawPgmProp, pgmKey,
} from './catalog.js';
import {
  defaultLayout, currentSceneView, readSpaceLayout, readSpaceTheme, isItemLit, spawnPoint, spaceContext,
  drawEffect, currentEffect,
} from './space.js';
import {
  walk, makeActor, setScene, setActors, setLayoutObjects, advanceActors, followGoals, keyDown, keyUp,
  clearHeldKeys, clearHeldDirections, facingBlocker, KEY_DIRECTIONS, keepActorsInside,
} from './walking.js';
import { drawBitmapText, textWidth } from '../base/bitmap-text.js';
import { wrapWith } from '../base/text-wrap.js';
import { stageMessage, showMessage, dismissMessage } from '../base/stage-message.js';
import { drawSpotPool, drawSpotBeam } from './spotlight.js';
import { openPanelName, drawOpenPanel, openPanel, panelHost } from './device.js';
import { makeFigure } from '../avatar/figure.js';
import { lookFromName, memberLook } from '../avatar/look-code.js';
import { readyPack, packFrame, drawPackFrame, animationRole, motionStates, sampleFresh, memberLevel, levelSample } from '../avatar/character-pack.js';
import { pageState, displayName } from '../engine/page-state.js';
import { engineBridge } from '../engine/engine-bridge.js';
import { decorHost, decorState, drawDecorOverlay, afterLayout, toggleDecorating, storedSceneLayout } from './decorating.js';
import {
  UNIT_TILE, STAGE_SCALE, REF_W, REF_H, studioLayout, openLayout, spaceLayout, cameraOffset, messageBoxHeight,
} from './stage-layout.js';

export { showMessage, dismissMessage };

export const canvas = typeof document !== 'undefined' ? document.getElementById('game') : null;
export const ctx = canvas ? canvas.getContext('2d') : null;

export const view = { dpr: 1, zoom: 1, viewW: REF_W, viewH: REF_H, columns: 16, rows: 10, camera: { ox: 0, oy: 0 } };
export const stage = { scenes: null, key: null, fade: 0, studio: false, stripHeight: 0 };

// Seams for the modules that arrive later (hall overlay, user card, room duties).
export const stageHooks = {
  hall: null, // {show(), hide(), shown(), panelOver()}
  userCardOpen: () => false,
  openUserCard: (who) => {
    showMessage(who.name + ':嗨!要一起練團嗎?');
  },
  roomDuties: [],
  sceneShown: [], // fn(key) after every scene switch
  overActors: [], // fn(ctx, characters with their label boxes, W, H, now) after the names are drawn
  soloist: () => null, // the character in the spotlight, or null
  chatBubbleBoxes: () => [], // the room chat's speech bubbles on the stage, in canvas units
  sendPosition: () => {},
  roomClosing: [],
  syncPresence: () => {},
  updateSidebar: () => {},
  openWardrobe: () => {},
  playerLook: null, // the player's own look, when the look module is part of the page
  openPgmPlayer: () => {},
  isFohSeat: () => false,
  mixerStrip: () => {},
};

export const labelScale = () => Math.max(1, Math.round(view.dpr * view.zoom)) / (view.dpr * view.zoom);
const base = () => view.dpr * view.zoom;

export function wrapText(text, width, scale) {
  return wrapWith(text, width, (t) => textWidth(t, scale));
}

/* ---------- images ---------- */

export function loadImage(key, address, tries = 3) {
  const isData = /^data:/i.test(address);
  return new Promise((resolve, reject) => {
    const img = new Image();
    let settled = false;
    const timer = setTimeout(() => {
      if (settled) return;
      settled = true;
      img.onload = img.onerror = null;
      if (tries > 1) {
        const next = isData ? address : address.split('?')[0] + '?retry=' + (4 - tries);
        loadImage(key, next, tries - 1).then(resolve, reject);
      } else {
        reject(new Error('載入逾時:' + address));
      }
    }, 3000);
    img.onload = () => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      images.set(key, img);
      resolve(img);
    };
    img.onerror = () => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      reject(new Error('載入失敗:' + address));
    };
    img.src = isData ? address : encodeURI(address);
  });
}

/* ---------- scenes ---------- */

const wallRows = (x, y) => y < 4;

function fold(col, row) {
  let c = col;
  let r = row;
  if (c < 0) c = ((c % 3) + 3) % 3;
  else if (c > 15) c = 13 + ((c - 16) % 3);
  if (r > 9) r = 6 + ((r - 10) % 4);
  else if (r < 0) r = ((r % 4) + 4) % 4;
  return [c, r];
}

function themedGround(theme) {
  return (x, y, now, wallLit) => {
    const [c, r] = fold(x, y);
    return groundTileAt(c, r, theme(), now, wallLit);
  };
}

const roomTheme = () => currentSceneView().theme;
const spaceTheme = () => readSpaceTheme().theme;

export function buildScenes() {
  const room = {
    name: '練團室', w: 16, h: 10, ground: themedGround(roomTheme), solidGround: wallRows, wall: wallRows,
    objects: [], floorObjects: [], decor: { defaults: () => defaultLayout(roomTheme()), editable: false },
    exits: [], spawn: spawnPoint, npcs: [{ name: '阿明', at: [4, 6] }, { name: '小美', at: [12, 5] }],
  };
  // Until the hall overlay lays itself over the lobby, the lobby is a walkable
  // room of its own: the wall, the default props and the player at the spawn.
  const lobby = {
    name: '大廳', w: 16, h: 10, ground: themedGround(roomTheme), solidGround: wallRows, wall: wallRows,
    objects: [], floorObjects: [], decor: { defaults: () => defaultLayout(roomTheme()), editable: false },
    exits: [], spawn: spawnPoint, npcs: [],
  };
  const space = {
    name: '我的空間', w: 16, h: 10, ground: themedGround(spaceTheme), solidGround: wallRows, wall: wallRows,
    objects: [], floorObjects: [], decor: { defaults: () => defaultLayout(spaceTheme()), editable: true },
    exits: [], spawn: spawnPoint, npcs: [],
  };
  stage.scenes = { room, lobby, space };
  attachPropBehaviours();
  return stage.scenes;
}

export const currentScene = () => (stage.scenes && stage.key ? stage.scenes[stage.key] : null);

export function applyLayout(layout) {
  const scene = currentScene();
  if (!scene) return;
  let list = layout;
  if (!list) {
    if (stage.key === 'space') list = readSpaceLayout(spaceTheme());
    else if (stage.key === 'room' || stage.key === 'lobby') list = currentSceneView().layout;
    else if (scene.decor.editable) list = storedSceneLayout(stage.key, scene.decor.defaults);
    else list = scene.decor.defaults();
  }
  const objects = [];
  const rugs = [];
  const walls = [];
  const used = new Set();
  list.forEach((entry, index) => {
    const item = catalog[entry.id];
    if (!item) return;
    const p = placeItem(item, entry.x, entry.y);
    const o = { ...item, x: p.drawX, y: p.drawY, index, area: p.area, reach: p.reach || p.area, tileX: entry.x, tileY: entry.y };
    if (item.onUse) {
      if (used.has(item.id)) {
        delete o.onUse;
        delete o.label;
      }
      used.add(item.id);
    }
    if (item.layer === 'floor') objects.push({ ...o, foot: p.rect });
    else (item.layer === 'rug' ? rugs : walls).push({ ...o, rect: p.rect });
  });
  scene.layout = list;
  setLayoutObjects(list, objects, [...rugs, ...walls]);
  afterLayout();
}

function attachPropBehaviours() {
  const metronome = catalog.metronome;
  if (metronome) {
    metronome.label = '節拍器';
    metronome.animate = () => {
      const s = pageState.state;
      const m = s && s.room_state && s.room_state.metronome;
      if (!m || !m.on || !m.bpm || typeof s.metronome_beat_one_ago_ms !== 'number') return 'metronome-2';
      const b = (s.metronome_beat_one_ago_ms / 1000) * (m.bpm / 60);
      return 'metronome-' + Math.round((Math.sin(b * Math.PI) + 1) * 2);
    };
    metronome.onUse = () => {
      if (!stageHooks.isFohSeat()) openPanel('metronome');
    };
  }
  if (catalog.pgm) {
    catalog.pgm.label = '伴奏機';
    catalog.pgm.animate = () => {
      const p = pageState.state && pageState.state.pgm;
      const file = !!(p && p.music);
      const playing = !!(p && p.playing);
      const head = p && p.length_s > 0 ? 7 + Math.min(16, Math.floor((p.position_s / p.length_s) * 17)) : null;
      return drawPgmProp(pgmKey(file, playing, head), { file, playing, head });
    };
    catalog.pgm.onUse = () => stageHooks.openPgmPlayer();
  }
  if (catalog.mixer) {
    catalog.mixer.label = '監聽混音器';
    catalog.mixer.animate = () => {
      const list = (pageState.state && pageState.state.channels) || [];
      drawMixerProp(list.map(([, c]) => c || {}));
      return 'mixer';
    };
  }
  if (catalog.desk) {
    catalog.desk.label = '錄音介面';
    catalog.desk.animate = () => {
      const s = pageState.state;
      if (!engineBridge.native || !s || !Array.isArray(s.input_levels) || !s.input_levels.length) return 'desk-0';
      const chosen = Array.isArray(s.inputs) && s.inputs.length ? s.inputs.map((c) => s.input_levels[c - 1]) : s.input_levels;
      const values = chosen.filter((v) => typeof v === 'number' && Number.isFinite(v));
      if (!values.length) return 'desk-0';
      const top = Math.max(...values);
      return top < -50 ? 'desk-0' : top < -12 ? 'desk-1' : top < -3 ? 'desk-2' : 'desk-3';
    };
    catalog.desk.onUse = () => openPanel('setup');
  }
  if (catalog.wardrobe) {
    catalog.wardrobe.label = '衣櫃';
    catalog.wardrobe.onUse = () => stageHooks.openWardrobe();
  }
  for (const item of Object.values(catalog)) {
    if (item.twinkle) item.animate = (now) => twinkleKey(item, now);
  }
}

function playerLook() {
  if (stageHooks.playerLook) return stageHooks.playerLook();
  const s = pageState.state;
  const look = memberLook(displayName(), '', s && s.look);
  if (s && s.character) look.character = s.character;
  return look;
}

export function switchScene(key) {
  if (stage.key === 'room' && key !== 'room') for (const fn of stageHooks.roomClosing) fn();
  if (key === 'hall') {
    if (stageHooks.hall) {
      stageHooks.hall.show();
      return;
    }
    key = 'lobby';
  } else if (key === 'room' && stageHooks.hall) {
    stageHooks.hall.hide();
  }
  const scene = stage.scenes[key];
  stage.key = key;
  setScene(key, scene);
  for (const fn of stageHooks.sceneShown) fn(key);
  clearHeldDirections();
  if (typeof document !== 'undefined') document.body.classList.toggle('personal-space', key === 'space');
  stageHooks.updateSidebar();
  fitCanvas();
  stageHooks.syncPresence();
  applyLayout();
  if (key === 'lobby' && stageHooks.hall) {
    setActors(null, []);
    stage.fade = 0;
    return;
  }
  const [sx, sy, dir] = scene.spawn;
  const player = makeActor(playerLook(), displayName(), [sx, sy], dir);
  const others = !engineBridge.native || key !== 'room'
    ? scene.npcs.map((n) => makeActor(lookFromName(n.name), n.name, n.at, 'down'))
    : [];
  setActors(player, others);
  stage.fade = 1;
}

/* ---------- sizing ---------- */

function headerHeight() {
  let h = 0;
  for (const sel of ['header', '#decor-tip.show', '#decor-panel.show']) {
    const el = document.querySelector(sel);
    if (el && el.offsetParent !== null) h += el.getBoundingClientRect().height;
  }
  return h;
}

export function setStudioLayout(on, stripHeight = 0) {
  stage.studio = !!on;
  stage.stripHeight = stripHeight;
  document.body.classList.toggle('studio', stage.studio);
  fitCanvas();
}

export function fitCanvas() {
  if (!canvas) return;
  const dpr = Math.max(1, Math.round(window.devicePixelRatio || 1));
  view.dpr = dpr;
  const root = document.documentElement.style;
  let cssW;
  let cssH;
  canvas.style.marginTop = '';
  canvas.style.marginLeft = '';
  if (stage.studio) {
    const L = studioLayout(innerWidth, innerHeight, dpr, stage.stripHeight);
    view.zoom = L.zoom;
    cssW = L.mapW;
    cssH = L.mapH;
    view.viewW = REF_W;
    view.viewH = REF_H;
    canvas.style.marginTop = L.top + 'px';
    canvas.style.marginLeft = L.left + 'px';
    root.setProperty('--sb-w', L.sidebar + 'px');
    root.setProperty('--map-cx', L.left + L.mapW / 2 + 'px');
    root.setProperty('--map-cy', L.top + L.mapH / 2 + 'px');
    root.setProperty('--map-w', L.mapW + 'px');
    root.setProperty('--map-h', L.mapH + 'px');
    stageHooks.mixerStrip(L);
  } else if (stage.key === 'space' || stage.key === 'lobby') {
    const L = spaceLayout(innerWidth, innerHeight, headerHeight(), dpr);
    view.zoom = L.zoom;
    cssW = L.cssW;
    cssH = L.cssH;
    view.viewW = L.viewW;
    view.viewH = L.viewH;
    canvas.style.marginLeft = L.marginLeft + 'px';
  } else {
    const L = openLayout(innerWidth, innerHeight, headerHeight(), dpr);
    view.zoom = L.zoom;
    cssW = L.cssW;
    cssH = L.cssH;
    view.viewW = L.viewW;
    view.viewH = L.viewH;
  }
  view.columns = view.viewW / UNIT_TILE;
  view.rows = view.viewH / UNIT_TILE;
  canvas.style.width = cssW + 'px';
  canvas.style.height = cssH + 'px';
  canvas.width = Math.round(cssW * dpr);
  canvas.height = Math.round(cssH * dpr);
  root.setProperty('--game-w', Math.max(REF_W * view.zoom, 320) + 'px');
  ctx.imageSmoothingEnabled = false;
}

/* ---------- frame loop ---------- */

const allowInput = () => !stageMessage.text && !openPanelName() && !stageHooks.userCardOpen();

function update(now) {
  for (const fn of stageHooks.roomDuties) fn(now);
  if (!walk.player) {
    stage.fade = Math.max(0, stage.fade - 0.06);
    return;
  }
  const kept = advanceActors(now, allowInput(), (exit) => switchScene(exit.to));
  if (kept) {
    stageHooks.sendPosition(walk.player);
    followGoals(now);
    stage.fade = Math.max(0, stage.fade - 0.06);
  }
}

export function frameLoop(t) {
  requestAnimationFrame(frameLoop);
  const now = typeof t === 'number' ? t : performance.now();
  update(now);
  ctx.setTransform(base(), 0, 0, base(), 0, 0);
  ctx.imageSmoothingEnabled = false;
  renderFrame(now);
}

const tileToUnits = (v) => Math.round(v * UNIT_TILE);

function drawActor(actor, ox, oy, now) {
  const x = tileToUnits(actor.px + ox);
  const bottom = tileToUnits(actor.py + oy + 1);
  const pack = actor.look && actor.look.character ? readyPack(actor.look.character) : undefined;
  if (pack) {
    const fresh = sampleFresh({ showsRoom: stage.key === 'room', live: pageState.live, snapshot: pageState.state, now });
    const self = actor === walk.player;
    const level = fresh ? memberLevel(levelSample.state, actor.id, self, pageState.state) : undefined;
    const motion = animationRole(motionStates.get(actor), { now, level, fresh, moving: actor.moving, step: actor.step });
    motionStates.set(actor, motion);
    const action = pack.pack.roles[motion.role];
    const anim = pack.pack.actions[action];
    const t = motion.role === 'walk' ? actor.step * anim.frameMs : motion.role === 'play' ? motion.elapsed : 0;
    drawPackFrame(ctx, pack, packFrame(pack.pack, actor.dir, action, t), x + UNIT_TILE / 2, bottom, STAGE_SCALE);
    return bottom - Math.ceil(pack.pack.gameBodyHeight) * STAGE_SCALE;
  }
  const key = JSON.stringify(actor.look);
  if (actor.figureKey !== key) {
    actor.figureKey = key;
    actor.figure = makeFigure(actor.look);
  }
  const fig = actor.figure;
  fig.draw(actor.dir, actor.step, actor.moving, x, bottom - fig.h * STAGE_SCALE, ctx, STAGE_SCALE);
  return bottom - fig.h * STAGE_SCALE;
}

function drawObject(o, ox, oy, now) {
  const x = tileToUnits(o.x + ox);
  const y = tileToUnits(o.y + oy);
  if (o.rock && drawRock(ctx, o, x, y, STAGE_SCALE, now)) return;
  const item = catalog[o.id] || o;
  const key = item.animate ? item.animate(now) : item.img;
  drawItem(ctx, item, x, y, STAGE_SCALE, isItemLit, glowBreath(now), key, now);
}

export function renderFrame(now) {
  const W = view.viewW;
  const H = view.viewH;
  const scene = currentScene();
  const hallPanel = stageHooks.hall && stageHooks.hall.shown() && openPanelName();
  if (hallPanel) {
    ctx.clearRect(0, 0, W, H);
    drawOpenPanel(ctx, W, H, base());
    if (stageMessage.text) drawMessageBox(W, H);
    return;
  }
  if (!walk.player || !scene) {
    ctx.fillStyle = '#1b1b22';
    ctx.fillRect(0, 0, W, H);
    return;
  }
  const cam = cameraOffset(walk.player.px, walk.player.py, scene.w, scene.h, view.columns, view.rows);
  view.camera = cam;
  const { ox, oy } = cam;
  ctx.fillStyle = stage.key === 'room' || stage.key === 'space' ? '#e9e3d4' : '#101014';
  ctx.fillRect(0, 0, W, H);
  const wallLit = stage.key === 'space' || (stage.key === 'room' && currentSceneView().wallLit);
  const firstCol = Math.floor(-ox) - 1;
  const lastCol = Math.ceil(view.columns - ox) + 1;
  const firstRow = Math.floor(-oy) - 1;
  const lastRow = Math.ceil(view.rows - oy) + 1;
  for (let row = firstRow; row <= lastRow; row++) {
    for (let col = firstCol; col <= lastCol; col++) {
      const [key, cc, cr] = scene.ground(col, row, now, wallLit);
      const sheet = images.get(key);
      if (!sheet) continue;
      const x = tileToUnits(col + ox);
      const y = tileToUnits(row + oy);
      const w = tileToUnits(col + ox + 1) - x;
      const h = tileToUnits(row + oy + 1) - y;
      if (/^space-wall-flow-/.test(key)) ctx.drawImage(sheet, cc * 16, cr * 16, 16, 16, x, y, w, h);
      else ctx.drawImage(cutTile(sheet, cc, cr), x, y, w, h);
    }
  }
  for (const o of walk.scene.floorObjects || []) drawObject(o, ox, oy, now);
  const drawables = [];
  const lit = stageHooks.soloist();
  if (lit) {
    const at = () => [tileToUnits(lit.px + ox + 0.5), tileToUnits(lit.py + oy + 1)];
    drawSpotPool(ctx, ...at(), UNIT_TILE);
    drawables.push({ key: lit.py + 1 - 1e-6, draw: () => drawSpotBeam(ctx, ...at(), UNIT_TILE) });
  }
  for (const o of walk.scene.objects || []) {
    const key = o.foot ? o.foot[1] + o.foot[3] : o.y + Math.ceil(o.sh / 16);
    drawables.push({ key, draw: () => drawObject(o, ox, oy, now) });
  }
  const heads = new Map();
  for (const a of [...walk.others, walk.player]) {
    drawables.push({ key: a.py + 1, draw: () => heads.set(a, drawActor(a, ox, oy, now)) });
  }
  drawables.sort((a, b) => a.key - b.key);
  for (const d of drawables) d.draw();
  const effect = currentEffect();
  if (effect) drawEffect(ctx, effect, now, { x: tileToUnits(ox), y: tileToUnits(oy), scale: STAGE_SCALE });
  const ls = labelScale();
  const placed = [];
  for (const a of [...walk.others, walk.player]) {
    const top = heads.get(a);
    if (top === undefined) continue;
    const cx = tileToUnits(a.px + ox + 0.5);
    const second = a.sub || null;
    const y = top - 6 - (second ? 15 * ls : 0);
    drawBitmapText(ctx, base(), a.name, cx, y, { color: a === walk.player ? '#ffe066' : '#fff', scale: ls, align: 'center', outline: '#000', round: true });
    if (second) drawBitmapText(ctx, base(), second, cx, y + 15 * ls, { color: a.subColor || '#9fe0a0', scale: ls, align: 'center', outline: '#000', round: true });
    const labelW = Math.max(textWidth(a.name, ls), second ? textWidth(second, ls) : 0);
    const labelTop = y - 12 * ls;
    placed.push({ actor: a, cx, headTop: top, footY: tileToUnits(a.py + oy + 1), labelTop, labelBox: { x: cx - labelW / 2, y: labelTop, w: labelW, h: top - labelTop } });
  }
  for (const fn of stageHooks.overActors) fn(ctx, placed, W, H, now);
  for (const o of [...(walk.scene.objects || []), ...(walk.scene.floorObjects || [])]) {
    if (!o.label) continue;
    const cx = tileToUnits(o.x + ox + o.sw / 32);
    const top = tileToUnits(o.y + oy);
    drawBitmapText(ctx, base(), o.label, cx, Math.max(top - 6, 58), { color: '#aee6ff', scale: ls, align: 'center', outline: '#000', round: true });
  }
  if (stage.key !== 'room') {
    const name = scene.name;
    ctx.fillStyle = 'rgba(0,0,0,0.55)';
    ctx.fillRect(8, 8, textWidth(name, 2) + 16, 36);
    drawBitmapText(ctx, base(), name, 16, 34, { scale: 2, color: '#fff' });
  }
  drawDecorOverlay((tx) => tileToUnits(tx + ox), (ty) => tileToUnits(ty + oy));
  if (openPanelName()) drawOpenPanel(ctx, W, H, base());
  if (stageMessage.text) drawMessageBox(W, H);
  if (stage.fade > 0) {
    ctx.fillStyle = 'rgba(0,0,0,' + stage.fade + ')';
    ctx.fillRect(0, 0, W, H);
  }
}

function drawMessageBox(W, H) {
  const lines = wrapText(stageMessage.text, W - 64, 2);
  const o = messageBoxHeight(lines.length);
  ctx.fillStyle = '#fff';
  ctx.fillRect(12, H - o - 12, W - 24, o);
  ctx.strokeStyle = '#304060';
  ctx.lineWidth = 6;
  ctx.strokeRect(15 + 3, H - o - 9 + 3, W - 30 - 6, o - 6 - 6);
  lines.forEach((line, i) => drawBitmapText(ctx, base(), line, 32, H - o + 26 + 30 * i, { color: '#222', scale: 2 }));
  drawBitmapText(ctx, base(), '▼', W - 46, H - 24, { color: '#304060', scale: 2 });
  drawBitmapText(ctx, base(), '點一下或按空白鍵', W - 54, H - 28, { color: '#222', align: 'right' });
}

/* ---------- input ---------- */

const editable = (t) => !!t && (t.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT', 'BUTTON'].includes(t.tagName));

function act() {
  if (stageMessage.text) {
    dismissMessage();
    return;
  }
  if (openPanelName() || stageHooks.userCardOpen() || !walk.player) return;
  const target = facingBlocker();
  if (!target || target === true) return;
  if (target.look) {
    if (target.id !== undefined || !engineBridge.native) stageHooks.openUserCard(target);
    else showMessage(target.name + ':嗨!要一起練團嗎?');
    return;
  }
  if (typeof target.onUse === 'function') {
    const text = target.onUse();
    if (typeof text === 'string' && text) showMessage(text);
  }
}

export function installStageInput() {
  window.addEventListener('keydown', (event) => {
    const t = event.target;
    if (event.code === 'Backspace' && !(t && (t.isContentEditable || ['INPUT', 'TEXTAREA'].includes(t.tagName)))) event.preventDefault();
    if (editable(t)) return;
    if (KEY_DIRECTIONS[event.code]) {
      keyDown(event);
      return;
    }
    if (event.code === 'Space') {
      event.preventDefault();
      if (!event.repeat) act();
    }
  });
  window.addEventListener('keyup', (event) => keyUp(event.code));
  window.addEventListener('blur', () => clearHeldKeys());
  canvas.addEventListener('pointerdown', (event) => {
    if (!stageMessage.text) return;
    dismissMessage();
    event.stopImmediatePropagation();
    event.preventDefault();
    const swallow = (e) => {
      e.stopImmediatePropagation();
      e.preventDefault();
    };
    canvas.addEventListener('click', swallow, { capture: true, once: true });
  }, true);
  window.addEventListener('contextmenu', (event) => {
    const t = event.target;
    if (t && (t.isContentEditable || ['INPUT', 'TEXTAREA'].includes(t.tagName))) return;
    const sel = window.getSelection && window.getSelection();
    if (sel && String(sel) && t && t.closest && t.closest('.chat-lines')) return;
    event.preventDefault();
  });
  window.addEventListener('dragover', (e) => e.preventDefault());
  window.addEventListener('drop', (e) => e.preventDefault());
  window.addEventListener('resize', () => {
    fitCanvas();
    if (currentScene()) {
      applyLayout();
      keepActorsInside();
    }
  });
  panelHost.canvas = canvas;
  panelHost.base = base;
  panelHost.inSpace = () => stage.key === 'space';
  panelHost.decorating = () => decorState.on;
  panelHost.setDecorating = (on) => toggleDecorating(on);
  Object.assign(decorHost, {
    sceneKey: () => stage.key,
    scene: () => currentScene(),
    rebuild: (layout) => applyLayout(layout),
    refit: () => fitCanvas(),
    goHall: () => switchScene('hall'),
    canvasUnits: (event) => {
      const r = canvas.getBoundingClientRect();
      return { x: ((event.clientX - r.left) * view.viewW) / r.width, y: ((event.clientY - r.top) * view.viewH) / r.height };
    },
    camera: () => view.camera,
    base,
    ctx,
    canvas,
    panelOpen: () => !!openPanelName(),
  });
  spaceContext.scene = () => stage.key;
  spaceContext.rebuild = () => applyLayout();
}

