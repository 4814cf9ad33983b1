// The stage: one canvas, three scenes and the switching between them, the canvas's size in its
// three layouts, and the stage's frame (its update step and its picture, in the frame loop's
// draw phase). Other parts of the page take part through the stage events below; the props
// are in props.js, the stage's input in stage-input.js.
import { images, prefersReducedMotion } from '../base/images.js';
import { frame, STAGE_PART } from '../base/frame.js';
import { createPicture } from '../base/picture.js';
import { changed } from '../base/dom.js';
import { groundTileAt, cutTile } from './space-themes.js';
import { catalog, placeItem, drawItem, drawRock, glowBreath } from './catalog.js';
import { defaultLayout, currentSceneView, readSpaceLayout, readSpaceTheme, isItemLit, spawnPoint, drawEffect, currentEffect } from './space.js';
import { walk, BREATH_STEP_MS, makeActor, setScene, setActors, setLayoutObjects, advanceActors, standStill, followGoals, clearHeldDirections } from './walking.js';
import { drawBitmapText, textWidth } from '../base/bitmap-text.js';
import { wrapWith } from '../base/text-wrap.js';
import { stageMessage, showMessage, dismissMessage } from '../base/stage-message.js';
import { drawSpotPool, drawSpotBeam } from './spotlight.js';
import { openPanelName, drawOpenPanel, panelRegistry } from './device.js';
import { anyOpen, hasOverlay, isOverlayOpen, openOverlay, closeOverlay, stageCovered } from './overlays.js';
import { attachPropBehaviours } from './props.js';
import { makeFigure } from '../avatar/figure.js';
import { lookFromName, standPoseChangesAt } from '../avatar/look-code.js';
import { playerLook } from '../avatar/player-look.js';
import { readyPack, packFrame, drawPackFrame, animationRole, motionStates, sampleFresh, levelSampleEnd, memberLevel, levelSample } from '../avatar/character-pack.js';
import { pageState, displayName, snapshot } from '../engine/page-state.js';
import { engineBridge } from '../engine/engine-bridge.js';
import { drawDecorOverlay, afterLayout, storedSceneLayout } from './decorating.js';
import {
  UNIT_TILE, STAGE_SCALE, REF_W, REF_H, studioLayout, openLayout, spaceLayout, cameraOffset, messageBoxHeight,
} from './stage-layout.js';

export { showMessage, dismissMessage };

export const canvas = typeof document !== 'undefined' ? document.getElementById('game') : null;
const screen = canvas ? canvas.getContext('2d') : null;
// Everything drawn on the stage goes through `ctx`: the canvas is painted only when the
// frame's picture differs from the one it shows.
export const picture = screen ? createPicture(screen) : null;
export const ctx = picture ? picture.ctx : null;

export const view = { dpr: 1, zoom: 1, viewW: REF_W, viewH: REF_H, columns: 16, rows: 10, camera: { ox: 0, oy: 0 } };
export const stage = { scenes: null, key: null, fade: 0, studio: false, stripHeight: 0, layout: null, spotlit: null };

/* ---------- stage events ---------- */

// What other parts of the page hang onto the stage, each run in the order it was added.
const events = { sceneShown: [], roomClosing: [], roomDuties: [], overActors: [], readings: [], studioLayout: [] };

/** `fn(key)` after every scene switch, right after the scene became current. */
export const onSceneShown = (fn) => { events.sceneShown.push(fn); };
/** `fn()` when the room scene is left for another. */
export const onRoomClosing = (fn) => { events.roomClosing.push(fn); };
/** `fn(now)` first in every stage update step: the room's per-frame duties (members, capture, the sidebar). */
export const addRoomDuty = (fn) => { events.roomDuties.push(fn); };
/**
 * `fn(ctx, placed, W, H, now, taken)` after the names are drawn: `placed` are the characters with
 * their label boxes; a layer pushes the boxes it drew into `taken` for the layers after it. A
 * layer that draws from the engine's readings (levels) gives `readings(now)` too: the values it
 * draws from them, as a list (see readingParts).
 */
export const drawOverActors = (fn, readings = null) => {
  events.overActors.push(fn);
  if (readings) events.readings.push(readings);
};
/** `fn(L)` whenever the room layout is fitted (L from studioLayout). */
export const onStudioLayout = (fn) => { events.studioLayout.push(fn); };
/** The character standing in the spotlight this frame, or null (set by the solo rotation). */
export const setSpotlight = (actor) => { stage.spotlit = actor || null; };
/** The stage shows the room scene. */
export const showsRoom = () => stage.key === 'room';

export const labelScale = () => Math.max(1, Math.round(view.dpr * view.zoom)) / (view.dpr * view.zoom);
const base = () => view.dpr * view.zoom;

export function wrapText(text, width, scale) {
  return wrapWith(text, width, (t) => textWidth(t, scale));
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

/** Switches to `key` ("hall" shows the hall overlay, which switches to the lobby). */
export function switchScene(key) {
  if (stage.key === 'room' && key !== 'room') for (const fn of events.roomClosing) fn();
  if (key === 'hall') {
    if (hasOverlay('hall')) {
      openOverlay('hall');
      return;
    }
    key = 'lobby';
  } else if (key === 'room') {
    closeOverlay('hall');
  }
  const scene = stage.scenes[key];
  stage.key = key;
  setScene(key, scene);
  for (const fn of events.sceneShown) fn(key);
  clearHeldDirections();
  if (typeof document !== 'undefined') document.body.classList.toggle('personal-space', key === 'space');
  fitCanvas();
  applyLayout();
  if (key === 'lobby' && hasOverlay('hall')) {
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

// A board over the hall is drawn alone on the whole window (the lobby under it is not drawn).
const panelOverHall = () => isOverlayOpen('hall') && !!openPanelName() && !panelIsHtml();
const panelIsHtml = () => { const r = panelRegistry.get(openPanelName()); return !!(r && r.external); };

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
    stage.layout = L;
    for (const fn of events.studioLayout) fn(L);
  } else if (stage.key === 'space' || (stage.key === 'lobby' && !panelOverHall())) {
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
  screen.imageSmoothingEnabled = false;
  picture.invalidate();
}

/* ---------- frame loop ---------- */

/** Whether the player's keys reach the stage: no message, nothing over the stage. */
export const stageTakesInput = () => !stageMessage.text && !anyOpen();

function update(now) {
  for (const fn of events.roomDuties) fn(now);
  if (!walk.player) {
    stage.fade = Math.max(0, stage.fade - 0.06);
    return;
  }
  const kept = advanceActors(now, stageTakesInput(), (exit) => switchScene(exit.to));
  if (kept) {
    followGoals(now);
    stage.fade = Math.max(0, stage.fade - 0.06);
  }
}

// A picture drawn this frame changes smoothly with time (a lit prop's glow breathes).
let smooth = false;

/**
 * Whether the stage shows motion that goes on between frames: a step, a fade, a falling effect,
 * an emote's bubble, a breathing glow.
 */
function inMotion() {
  if (stage.fade > 0 || smooth) return true;
  const actors = walk.player ? [walk.player, ...walk.others] : walk.others;
  if (actors.some((a) => a.moving)) return true;
  if (prefersReducedMotion()) return false;
  return !!currentEffect() || actors.some((a) => a.emote);
}

/**
 * One stage frame: the update step, then the picture, which reaches the canvas only when it
 * changed; under a layer that hides the whole stage nothing is drawn.
 */
export function stageFrame(now) {
  update(now);
  drawStage(now);
}

// The stage's part frame: the picture alone, with the standing figures at their breath's step.
// What changes with time alone (a breath, a prop's turn, a bubble's end) asks for one at its own
// next change while it is drawn.
function stagePart(now) {
  for (const a of walk.player ? [walk.player, ...walk.others] : walk.others) if (!a.moving) standStill(a, now);
  drawStage(now);
}

// What the picture on the canvas was drawn from of the engine's readings, or null when unknown.
let drawnReadings = null;

/**
 * What the stage draws from the engine's readings (the levels, the metronome's beat): the props'
 * pictures, the packed characters' roles and what the layers over them say. Compared value by
 * value; NaN, equal to nothing, stands for a picture that may follow any reading (a board on
 * the stage, a character playing).
 */
function readingParts(now) {
  if (openPanelName() || !walk.player || !currentScene()) return [NaN];
  const parts = [];
  for (const o of [...(walk.scene.floorObjects || []), ...(walk.scene.objects || [])]) {
    const item = catalog[o.id] || o;
    if (!item.animate) continue;
    const key = item.animate(now);
    parts.push(key, typeof key === 'string' ? images.get(key) : null);
  }
  for (const a of [...walk.others, walk.player]) {
    const pack = a.look && a.look.character ? readyPack(a.look.character) : undefined;
    if (!pack) continue;
    const { role } = motionOf(a, now).motion;
    parts.push(role === 'play' ? NaN : role);
  }
  for (const fn of events.readings) parts.push(...fn(now));
  return parts;
}

const sameParts = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);

function drawStage(now) {
  if (stageCovered()) {
    drawnReadings = null;
    return;
  }
  // A frame for new readings alone leaves the picture when nothing it draws from them changed.
  const readings = readingParts(now);
  if (frame.forReadingOnly() && drawnReadings && picture.shows() && sameParts(readings, drawnReadings)) return;
  drawnReadings = null;
  smooth = false;
  picture.begin();
  ctx.setTransform(base(), 0, 0, base(), 0, 0);
  ctx.imageSmoothingEnabled = false;
  try {
    renderFrame(now);
    drawnReadings = readings;
  } finally {
    // Only motion keeps the display's frames: a figure's breath or a playing step is one
    // change at its own time.
    if (picture.commit() && inMotion()) frame.moving();
  }
}

let started = false;
/** Puts the stage's frame into the frame loop's draw phase (once, when start-up has the scenes). */
export function startStage() {
  if (started) return;
  started = true;
  frame.on('draw', stageFrame);
  frame.onPart(STAGE_PART, stagePart);
  // the animations start or stop with the system's reduced-motion setting
  if (typeof matchMedia === 'function') matchMedia('(prefers-reduced-motion: reduce)').addEventListener('change', () => frame.request());
}

const tileToUnits = (v) => Math.round(v * UNIT_TILE);

/**
 * A packed character's animation role at `now`, from its last one, its steps and its level;
 * `fresh`: whether a level sample stands.
 */
function motionOf(actor, now) {
  const fresh = sampleFresh({ showsRoom: stage.key === 'room', live: pageState.live, snapshot: snapshot(), now });
  const level = fresh ? memberLevel(levelSample.state, actor.id, actor === walk.player, snapshot()) : undefined;
  return { fresh, motion: animationRole(motionStates.get(actor), { now, level, fresh, moving: actor.moving, step: actor.step }) };
}

function drawActor(actor, ox, oy, now) {
  const x = tileToUnits(actor.px + ox);
  const bottom = tileToUnits(actor.py + oy + 1);
  const pack = actor.look && actor.look.character ? readyPack(actor.look.character) : undefined;
  if (pack) {
    const { fresh, motion } = motionOf(actor, now);
    motionStates.set(actor, motion);
    const action = pack.pack.roles[motion.role];
    const anim = pack.pack.actions[action];
    const t = motion.role === 'walk' ? actor.step * anim.frameMs : motion.role === 'play' ? motion.elapsed : 0;
    // a playing character changes at its next animation frame or when its play ends
    if (motion.role === 'play') frame.wakeAt(Math.min(now + anim.frameMs - (t % anim.frameMs), motion.until), STAGE_PART);
    // levels older than the sample's life count as none: the role may change then
    if (fresh) frame.wakeAt(levelSampleEnd(), STAGE_PART);
    drawPackFrame(ctx, pack, packFrame(pack.pack, actor.dir, action, t), x + UNIT_TILE / 2, bottom, STAGE_SCALE);
    return bottom - Math.ceil(pack.pack.gameBodyHeight) * STAGE_SCALE;
  }
  if (changed(actor, 'figureKey', actor.look)) actor.figure = makeFigure(actor.look);
  const fig = actor.figure;
  // a standing figure changes at the step where its breath rises or falls
  if (!actor.moving && !prefersReducedMotion()) frame.wakeAt(standPoseChangesAt(actor.step) * BREATH_STEP_MS, STAGE_PART);
  fig.draw(actor.dir, actor.step, actor.moving, x, bottom - fig.h * STAGE_SCALE, ctx, STAGE_SCALE);
  return bottom - fig.h * STAGE_SCALE;
}

function drawObject(o, ox, oy, now) {
  const x = tileToUnits(o.x + ox);
  const y = tileToUnits(o.y + oy);
  if (o.rock && drawRock(ctx, o, x, y, STAGE_SCALE, now)) return;
  const item = catalog[o.id] || o;
  const key = item.animate ? item.animate(now) : item.img;
  if (item.glow && item.imgOff && isItemLit(item.id) && !prefersReducedMotion()) smooth = true;
  drawItem(ctx, item, x, y, STAGE_SCALE, isItemLit, glowBreath(now), key, now);
}

export function renderFrame(now) {
  const W = view.viewW;
  const H = view.viewH;
  const scene = currentScene();
  const hallPanel = isOverlayOpen('hall') && openPanelName();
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
  const lit = stage.spotlit;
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
  const taken = [];
  for (const fn of events.overActors) fn(ctx, placed, W, H, now, taken);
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
