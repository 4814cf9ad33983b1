// The preparation scene's picture: the dark room lit through the door, the flickering lamp,
// the player's character walking to each task, puffs where items appear, notes while tuning,
// and a speech bubble. A pure function of the elapsed time, so it can start at any second
// and never replays a sound that belongs before it.
import { drawSpacePicture, spaceView } from '../stage/space.js';
import { composeFigure, drawFigureBitmap } from '../avatar/figure.js';
import { walkPose } from '../avatar/look-code.js';
import { preparationProgress } from './preparation-plan.js';

export const SCALE = 2;
const ART_W = 256;
const ART_H = 160;
const WALK_TILES_S = 2.6;
const STEP_S = 0.16;
const PUFF_S = 0.5;
const NOTE_EVERY_S = 0.7;
const NOTE_S = 1.8;
const SAY_S = 4.5;
const TARGETS = { door: [7.5, 8.6, 'up'], lights: [1.5, 6.6, 'up'], tune: [7.5, 7.8, 'up'], wait: [7.5, 8.6, 'down'] };
const START = { x: 7.5, y: 9.2, dir: 'up' };

/** Darkness alpha over the room once the lights task started `f` seconds ago: a flickering lamp. */
export function flickerAlpha(f) {
  if (f < 0.3) return 1;
  if (f < 0.5) return 0.15;
  if (f < 0.8) return 0.95;
  if (f < 1.0) return 0.2;
  if (f < 1.25) return 0.9;
  return 0;
}

/** The light through the door before the lights are on, in art pixels. */
export function doorLight(t) {
  const s = Math.min(1, Math.max(0, t) / 4);
  return { s, top: ART_H - 64 * s, left: 120 - 40 * s, right: 144 + 40 * s, strip: 24 * s };
}

/** The six squares of a puff `age` seconds old (art pixels; none once it is over). */
export function puffSquares(puff, age) {
  if (age < 0 || age >= PUFF_S) return [];
  const a = age / PUFF_S;
  const r = 6 + 10 * a;
  return Array.from({ length: 6 }, (_, i) => ({
    x: puff.x + r * Math.cos((i * Math.PI) / 3) - 2, y: puff.y + r * Math.sin((i * Math.PI) / 3) - 2, alpha: 1 - a,
  }));
}

/** Where the avatar heads at `t`: the task's fixed spot, or its next item still to come (else its last). */
export function avatarTarget(stage, t, catalog) {
  const fixed = TARGETS[stage.key];
  if (!stage.items.length) return fixed ? { x: fixed[0], y: fixed[1], dir: fixed[2] } : { x: 7.5, y: 8.6, dir: 'up' };
  const item = stage.items.find((it) => it.when > t) || stage.items[stage.items.length - 1];
  const info = catalog[item.id] || {};
  const width = info.sw || 16;
  const wall = info.layer === 'wall';
  return {
    x: Math.min(15.4, Math.max(0.6, item.x + width / 32 + (wall ? 0 : 0.9))),
    y: wall ? 5.3 : Math.min(9.4, Math.max(4.8, item.y + 1.2)),
    dir: 'up',
  };
}

/** The avatar after `dt` seconds walking toward `target` at 2.6 tiles a second. */
export function stepAvatar(av, target, dt) {
  const dx = target.x - av.x;
  const dy = target.y - av.y;
  const dist = Math.hypot(dx, dy);
  if (dist <= 0.05) return { ...av, x: target.x, y: target.y, dir: target.dir, moving: false };
  const go = Math.min(dist, WALK_TILES_S * dt);
  const dir = Math.abs(dx) > Math.abs(dy) ? (dx > 0 ? 'right' : 'left') : dy > 0 ? 'down' : 'up';
  const next = { ...av, x: av.x + (dx / dist) * go, y: av.y + (dy / dist) * go, dir, moving: true };
  next.lastStep = av.moving ? av.lastStep + dt : 0;
  if (next.lastStep >= STEP_S) {
    next.lastStep -= STEP_S;
    next.step = av.step + 1;
  }
  if (Math.hypot(target.x - next.x, target.y - next.y) <= 0.05) Object.assign(next, { x: target.x, y: target.y, dir: target.dir, moving: false });
  return next;
}

function makeCanvas(w, h) {
  const c = document.createElement('canvas');
  c.width = w;
  c.height = h;
  return c;
}

/**
 * The scene on a 512 × 320 canvas. o: {canvas, themeId, layout, look, isPublic, sound, catalog, stages,
 * and for tests random, makeCanvas, paintBackground (canvas, layout)}.
 * `draw(t)` paints the frame at `t` seconds and answers the progress.
 */
export function createPreparationScene(o) {
  const ctx = o.canvas.getContext('2d');
  const bg = (o.makeCanvas || makeCanvas)(ART_W, ART_H);
  const paintBackground = o.paintBackground || ((canvas, layout) => drawSpacePicture(canvas, { ...spaceView(o.themeId, layout), now: 0 }));
  const random = o.random || Math.random;
  const items = o.stages.flatMap((s) => s.items);
  let st;

  function reset() {
    st = { first: true, lastT: null, stage: null, shownCount: -1, puffs: [], notes: [], lastNote: null, tuneN: 0, avatar: { ...START, step: 0, lastStep: 0, moving: false } };
  }
  reset();

  function repaint(shown) {
    const layout = items.slice(0, shown).map(({ id, x, y }) => ({ id, x, y }));
    paintBackground(bg, layout);
  }

  function play(effect, ...args) {
    if (o.sound && typeof o.sound[effect] === 'function') o.sound[effect](...args);
  }

  function paintDarkness(t, stage) {
    const lights = o.stages.find((s) => s.key === 'lights');
    const lightsAt = lights ? lights.start : 0;
    const W = ART_W * SCALE;
    const H = ART_H * SCALE;
    if (t < lightsAt) {
      ctx.fillStyle = 'rgba(8,9,12,1)';
      ctx.fillRect(0, 0, W, H);
      const d = doorLight(t);
      const g = ctx.createLinearGradient(0, H, 0, d.top * SCALE);
      g.addColorStop(0, 'rgba(255,226,140,0.55)');
      g.addColorStop(1, 'rgba(255,226,140,0)');
      ctx.fillStyle = g;
      ctx.beginPath();
      ctx.moveTo(120 * SCALE, H);
      ctx.lineTo(144 * SCALE, H);
      ctx.lineTo(d.right * SCALE, d.top * SCALE);
      ctx.lineTo(d.left * SCALE, d.top * SCALE);
      ctx.closePath();
      ctx.fill();
      ctx.fillStyle = '#f6e3a1';
      ctx.fillRect(120 * SCALE, H - 4 * SCALE, d.strip * SCALE, 4 * SCALE);
      return;
    }
    const alpha = stage ? flickerAlpha(t - lightsAt) : 0;
    if (alpha > 0) {
      ctx.fillStyle = 'rgba(8,9,12,' + alpha + ')';
      ctx.fillRect(0, 0, W, H);
    }
  }

  function paintBubble(text, headX, headTop) {
    ctx.font = '16px "Cubic 11", monospace';
    const w = Math.ceil(ctx.measureText(text).width) + 20;
    const h = 32;
    const W = ART_W * SCALE;
    const x = Math.round(Math.min(W - 4 - w, Math.max(4, headX - w / 2)));
    const y = Math.round(Math.max(4, headTop - 12 - h));
    ctx.fillStyle = '#2b2a26';
    ctx.fillRect(x, y, w, h);
    ctx.fillStyle = '#fffaf0';
    ctx.fillRect(x + 2, y + 2, w - 4, h - 4);
    const tx = Math.round(Math.min(x + w - 12, Math.max(x + 12, headX)));
    ctx.fillStyle = '#2b2a26';
    ctx.fillRect(tx - 4, y + h, 8, 2);
    ctx.fillRect(tx - 2, y + h + 2, 4, 2);
    ctx.fillStyle = '#fffaf0';
    ctx.fillRect(tx - 2, y + h - 2, 4, 2);
    ctx.fillStyle = '#48483e';
    ctx.textBaseline = 'middle';
    ctx.textAlign = 'left';
    ctx.fillText(text, x + 10, y + h / 2);
  }

  function draw(tIn) {
    const t = Math.max(0, Number(tIn) || 0);
    if (st.lastT !== null && t < st.lastT) reset();
    const p = preparationProgress(o.stages, t);
    const first = st.first;
    if (p.stage.key !== st.stage) {
      st.stage = p.stage.key;
      if (!first || t < 1) {
        if (p.stage.key === 'door') play('door');
        else if (p.stage.key === 'lights') play('lights');
        else if (p.stage.key === 'wait') play('ready');
      }
    }
    if (p.shown !== st.shownCount) {
      if (!first) {
        items.slice(Math.max(0, st.shownCount), p.shown).forEach((it, k) => {
          const info = o.catalog[it.id] || {};
          st.puffs.push({ x: it.x * 16 + (info.sw || 16) / 2, y: it.y * 16 + 8, t });
          if (info.layer === 'rug') play('thud');
          else play('pop', k);
        });
      }
      st.shownCount = p.shown;
      repaint(p.shown);
    }
    const target = avatarTarget(p.stage, t, o.catalog);
    if (first) {
      Object.assign(st.avatar, { x: target.x, y: target.y, dir: target.dir, moving: false });
      if (t >= 1) st.lastNote = t;
    } else {
      const dt = t - st.lastT;
      if (dt > 0 && dt < 1) st.avatar = stepAvatar(st.avatar, target, dt);
    }
    // notes while tuning
    if (p.stage.key === 'tune' && (st.lastNote === null || t - st.lastNote >= NOTE_EVERY_S)) {
      st.lastNote = t;
      play('tune', st.tuneN);
      st.tuneN += 1;
      st.notes.push({ x: st.avatar.x * 16 * SCALE + (random() * 16 - 8), y: (st.avatar.y * 16 - 38) * SCALE + (random() * 16 - 8), t, g: random() < 0.5 ? '♪' : '♫' });
    }
    st.first = false;
    st.lastT = t;
    st.puffs = st.puffs.filter((pf) => t - pf.t < PUFF_S);
    st.notes = st.notes.filter((n) => t - n.t < NOTE_S);

    // paint
    ctx.imageSmoothingEnabled = false;
    ctx.drawImage(bg, 0, 0, ART_W * SCALE, ART_H * SCALE);
    for (const pf of st.puffs) {
      for (const sq of puffSquares(pf, t - pf.t)) {
        ctx.fillStyle = 'rgba(255,250,235,' + sq.alpha + ')';
        ctx.fillRect(Math.round(sq.x * SCALE), Math.round(sq.y * SCALE), 4 * SCALE, 4 * SCALE);
      }
    }
    paintDarkness(t, p.stage);
    const av = st.avatar;
    const { pose, bob } = av.moving ? walkPose(true, av.step) : { pose: 'stand', bob: 0 };
    const footX = av.x * 16 * SCALE;
    const footY = av.y * 16 * SCALE;
    const top = footY - 38 * SCALE;
    if (o.look) drawFigureBitmap(ctx, composeFigure(o.look, av.dir, pose, bob), footX - 14 * SCALE, top, SCALE);
    ctx.font = '20px "Cubic 11", monospace';
    ctx.textAlign = 'center';
    ctx.textBaseline = 'alphabetic';
    for (const n of st.notes) {
      const a = (t - n.t) / NOTE_S;
      ctx.fillStyle = 'rgba(255,224,102,' + (1 - a) + ')';
      ctx.fillText(n.g, n.x + 4 * Math.sin(6 * a), n.y - 30 * a);
    }
    if (t - p.stage.start < SAY_S && p.stage.say) paintBubble(p.stage.say, footX, top);
    return p;
  }

  return { draw, reset, stop() {} };
}
