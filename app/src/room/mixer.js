// The headphone mixer under the stage: one strip per member (level, pan, mute, solo, hi-cut),
// the masters, the sound engineer's "外場" panel and the listener's faces panel. Which rows it
// shows comes from mixer-model.js.
import { el, setText, setAttr, setProp, changed } from '../base/dom.js';
import { frame, LEVELS_FRAME_MS, LEVELS_PART } from '../base/frame.js';
import { mergeChannel, mergeSpace, setMaster, setLocked, snap, engineLive } from '../engine/page-state.js';
import { channelSettings } from '../engine/selectors.js';
import { engineBridge, engineCommand } from '../engine/engine-bridge.js';
import { showMessage } from '../base/stage-message.js';
import { roleContext, roomLayouts, layoutKeyOf, previewLockText, stepDownButton, stepDown, takeStage, forgetViewAs } from '../session/room-roles.js';
import { memberLook } from '../avatar/look-code.js';
import { levelOf, levelFill, meterChangesIn, barOf, barChangesIn, drawKnob, drawPanKnob, drawFader, drawFace, paintCanvas, levelStore } from './levels.js';
import { linkIconHtml, worstGrade } from '../session/net-grades.js';
import { emoteButtons } from '../session/room-presence.js';
import { drawNetIcon } from '../session/net-icons.js';
import { badgeOf, decorateAvatar } from '../engine/badges.js';
import { sendLiveMix, liveFader, syncEar, liveReadOnlyText, earSwitch } from './live.js';
import { openEchoCard, toggleSelfMute } from './room-messages.js';
import { actions } from '../stage/actions.js';
import { playerLook } from '../avatar/player-look.js';
import { DEFAULT_CHANNEL, demoChannels } from './mixer-model.js';

export const STRIP_RESERVE = 260;
// a strip's meter column: 60 px, 57 of them lit steps under its 3 px cap (drawMeter)
const METER_STEPS = 57;
export const FADER_MIN = -30;
export const FADER_MAX = 24;

/** The dB a fader value sends: its bottom is -∞, sent as -60. */
export const faderDb = (v) => (v <= FADER_MIN ? -60 : v);
/** The fader position of a gain. */
export const faderValue = (db) => Math.max(FADER_MIN, Math.min(FADER_MAX, Math.round(db)));
export const levelText = (db) => (db <= FADER_MIN ? '-∞' : (db > 0 ? '+' : '') + Math.round(db) + ' dB');
/** Pan snapped to 0.05 steps within -1..1, with two decimals. */
export const snapPan = (v) => Math.round(Math.max(-1, Math.min(1, Math.round(v / 0.05) * 0.05)) * 100) / 100;
export const panText = (v) => (Math.abs(v) < 0.005 ? '中' : (v < 0 ? '左' : '右') + ' ' + Math.round(Math.abs(v) * 100));
/** The hi-cut knob's text: OFF, else the corner frequency in kHz. */
export function hicutText(v) {
  if (!v) return 'OFF';
  const f = 16000 * Math.pow(2000 / 16000, (Math.min(v, 100) - 1) / 99);
  return (f >= 9950 ? String(Math.round(f / 1000)) : (f / 1000).toFixed(1)) + 'k';
}
export const reverbText = (v) => (v ? String(v) : '關');

/** The strip's sizes: big mode when the band is 120 px above the reserve; the fader art and knobs. */
export function stripSizes(extra, dpr) {
  const s = dpr >= 2 ? 1.5 : 1;
  const big = extra >= 120;
  return { big, s, faderH: Math.floor((Math.min(52 * s, 54) + Math.max(0, extra) - (big ? 72 : 0)) / s), knob: big ? 34 : 17 };
}

/* ---------- state ---------- */

export const mixer = {
  root: null, head: null, track: null, masterSlot: null, signature: null, strips: new Map(), interacting: false,
  sizeWatch: null, edgesDirty: true,
  mix: 'monitor', room: null, popup: null, drag: null, layout: null, rows: [], panel: 'monitor', locked: null, sizes: stripSizes(0, 1),
  analyticsKinds: new Set(), analyticsTimer: null, sent: new Map(), demo: demoChannels, demoMaster: { db: 0, mute: false, reverb: 0 },
};

/** Leaving the demo room forgets its mixer. */
export function resetDemoMixer() {
  mixer.demo.clear();
  mixer.demoMaster = { db: 0, mute: false, reverb: 0 };
}

export const stripReserve = (showsRoom) => (showsRoom ? STRIP_RESERVE : 0);
export function setStageLayout(L) {
  mixer.layout = L;
  place();
}
export const stripTopY = (showsRoom) => (showsRoom && mixer.layout ? mixer.layout.stripTop : null);

function place() {
  const L = mixer.layout;
  if (!mixer.root || !L) return;
  Object.assign(mixer.root.style, { left: L.left + 'px', top: L.stripTop + 'px', width: L.stripW + 'px', height: L.stripH + 'px' });
  const z = stripSizes(L.stripH - STRIP_RESERVE, Math.max(1, devicePixelRatio || 1));
  mixer.sizes = z;
  mixer.root.classList.toggle('big', z.big);
  mixer.root.style.setProperty('--fader-w', 32 * z.s + 'px');
  mixer.root.style.setProperty('--fader-h', z.faderH * z.s + 'px');
  mixer.root.style.setProperty('--knob', z.knob + 'px');
}

function build() {
  const head = el('div', { class: 'mix-head' },
    el('span', { class: 'mix-title', text: '耳機混音' }), el('span', { class: 'mix-count' }), el('span', { class: 'mix-help' }),
    el('span', { class: 'mix-head-tools' }));
  const track = el('div', { class: 'mix-track' });
  const masters = el('div', { class: 'mix-masters' });
  const scroller = (side) => el('button', {
    type: 'button', class: 'mix-arrow ' + side, hidden: true, 'aria-label': side === 'left' ? '往左捲' : '往右捲',
    'data-tip': side === 'left' ? '往左看其他團員' : '往右看其他團員', text: side === 'left' ? '◀' : '▶',
    onclick: () => {
      const one = track.querySelector('.mix-ch');
      const w = one ? one.getBoundingClientRect().width : 120;
      track.scrollBy({ left: side === 'left' ? -w : w, behavior: 'smooth' });
    },
  });
  const arrows = { left: scroller('left'), right: scroller('right') };
  const marks = { left: el('div', { class: 'mix-edge left', hidden: true }), right: el('div', { class: 'mix-edge right', hidden: true }) };
  const body = el('div', { class: 'mix-body' }, arrows.left, track, arrows.right, marks.left, marks.right, masters);
  const root = el('section', { id: 'mixer-strip', 'aria-label': '耳機混音器', hidden: true }, head, body);
  // The edges' arrows and marks are measured again only when what they depend on moved: the
  // track's scroll, its size or a strip's, the strips themselves or a link's grade.
  const remeasure = () => {
    mixer.edgesDirty = true;
    frame.request();
  };
  track.addEventListener('scroll', () => {
    closePopup(true);
    remeasure();
  });
  const sizeWatch = typeof ResizeObserver === 'function' ? new ResizeObserver(remeasure) : null;
  if (sizeWatch) sizeWatch.observe(track);
  track.addEventListener('wheel', (event) => {
    if (Math.abs(event.deltaY) > Math.abs(event.deltaX) && track.scrollWidth > track.clientWidth) {
      track.scrollLeft += event.deltaY;
      event.preventDefault();
    }
  }, { passive: false });
  document.addEventListener('pointerup', endDrag, true);
  document.addEventListener('pointercancel', endDrag, true);
  document.addEventListener('pointerdown', (event) => {
    const p = mixer.popup;
    if (p && !p.el.contains(event.target) && !event.target.closest('.mix-fx-btn')) closePopup(true);
  }, true);
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && mixer.popup) {
      const button = mixer.popup.button;
      closePopup(true);
      if (button) button.focus();
    }
  }, true);
  document.body.append(root);
  Object.assign(mixer, { root, head, track, masterSlot: masters, arrows, marks, sizeWatch, edgesDirty: true });
  place();
}

/** The head's tool slot (the solo entry and the sound-engineer controls hang there). */
export const headTools = () => mixer.head && mixer.head.querySelector('.mix-head-tools');

/* ---------- sending ---------- */

function noteChange(kind) {
  mixer.analyticsKinds.add(kind);
  clearTimeout(mixer.analyticsTimer);
  mixer.analyticsTimer = setTimeout(() => {
    const track = Array.from(mixer.analyticsKinds).join(',');
    mixer.analyticsKinds.clear();
    engineBridge.report('mixer_change', { track });
  }, 2000);
}
const kindOf = (row) => (row.master ? 'master' : row.device ? (row.metro ? 'metronome' : 'backing') : 'member');

function sendChannel(row, fields) {
  noteChange(kindOf(row));
  if (!engineBridge.native) {
    mixer.demo.set(row.source, { ...DEFAULT_CHANNEL, ...(mixer.demo.get(row.source) || {}), ...fields });
    return;
  }
  mergeChannel(row.source, fields);
  engineCommand('mixer.channel', { source: row.source, ...fields }).catch((error) => showMessage(error.message));
}
function sendMaster(fields) {
  noteChange('master');
  if (!engineBridge.native) {
    Object.assign(mixer.demoMaster, fields);
    return;
  }
  const s = snap();
  setMaster(fields.db !== undefined ? fields.db : s.master_db, fields.mute !== undefined ? fields.mute : s.master_mute);
  if (engineLive()) engineCommand('mixer.master', fields).catch(() => {});
}
function sendSpace(fields) {
  if (!engineBridge.native) {
    Object.assign(mixer.demoMaster, fields);
    return;
  }
  mergeSpace(fields);
  if (engineLive()) engineCommand('mixer.space', fields).catch((error) => showMessage(error.message));
}

/** The current values of a strip. */
export function currentOf(row, panel = mixer.panel, s = snap()) {
  if (panel === 'live') {
    const lm = s.live_mix || {};
    if (row.master) return { db: typeof lm.master_db === 'number' ? lm.master_db : 0, mute: false, reverb: lm.reverb || 0 };
    return liveFader(row.source, row.metro, s);
  }
  if (!engineBridge.native) return row.master ? { ...mixer.demoMaster } : { ...DEFAULT_CHANNEL, ...(mixer.demo.get(row.source) || {}) };
  if (row.master) return { db: s.master_db || 0, mute: !!s.master_mute, reverb: (s.space && s.space.reverb) || 0 };
  return Object.assign({}, DEFAULT_CHANNEL, channelSettings(row.source) || {});
}

/** Applies one change of a strip (db, pan, mute, solo, hicut, reverb). */
export function applyChange(row, change, panel = mixer.panel) {
  if (panel === 'live') {
    if (row.master) {
      if (change.db !== undefined) sendLiveMix({ master_db: change.db });
      if (change.reverb !== undefined) sendLiveMix({ reverb: change.reverb });
      return;
    }
    const cur = currentOf(row, 'live');
    const next = { id: row.source, db: cur.db, pan: cur.pan, mute: cur.mute, ...change };
    sendLiveMix({ faders: [{ id: next.id, db: next.db, pan: next.pan, mute: next.mute }] });
    return;
  }
  if (row.master) {
    if (change.reverb !== undefined) sendSpace({ reverb: change.reverb });
    else sendMaster(change);
    return;
  }
  sendChannel(row, change);
}

/* ---------- strips ---------- */

function tipOf(node, text) {
  if (node.dataset.tip !== text) node.dataset.tip = text;
}

function strip(row, panel, lock) {
  const refs = { row };
  const node = el('div', { class: 'mix-ch' + (row.master ? ' master' : '') + (row.device ? ' device' : '') + (row.me ? ' own' : '') + (row.selected ? ' selected' : ''), 'data-key': row.key });
  refs.node = node;
  // name
  const nameBtn = el('button', { type: 'button', class: 'mix-name-btn' });
  const nameText = el('span', { class: 'mix-nm' });
  nameText.textContent = row.stripName || row.name;
  nameBtn.append(el('span', { class: 'mix-inst', 'data-inst': row.inst || '' }), nameText);
  const nameCell = el('div', { class: 'mix-name' }, nameBtn);
  if (!row.master) {
    const face = el('canvas', { class: 'mix-face', width: row.device && !row.metro ? 32 : 24, height: 24 });
    const wrap = el('span', { class: 'mix-face-wrap' }, face);
    if (row.account) decorateAvatar(wrap, badgeOf(row.account));
    nameCell.prepend(wrap);
    if (!row.device) drawFace(face, row.me && roomActions.ownLook() ? roomActions.ownLook() : memberLook(row.name0 || row.name, row.source, row.lookText));
    else paintCanvas(face, (put) => { put(4, 4, 16, 16, row.metro ? '#8b795b' : '#4a4f5c'); put(11, 6, 2, 12, '#f2f2ee'); });
  }
  if (row.pick) nameBtn.addEventListener('click', () => switchPanel(row.key === 'live-master' ? 'live' : 'monitor'));
  else if (!row.master && !row.device) nameBtn.addEventListener('click', () => openCard(row));
  refs.name = nameBtn;
  node.append(nameCell);
  // link
  const link = el('div', { class: 'mix-link' });
  if (row.master) {
    const live = row.key === 'live-master';
    link.append(el('span', { text: live ? '觀眾聽到' : row.pick ? '只有你聽到' : '耳機輸出' }));
    tipOf(link, live ? '外場的總音量，觀眾聽到的就是這個' : row.pick ? '監聽的總音量，只有你自己聽到' : '耳機的總音量，只影響你自己');
  }
  else {
    if (!row.metro) {
      refs.net = el('canvas', { class: 'mix-net', width: 12, height: 12 });
      refs.netKind = null;
      link.append(refs.net);
    }
    refs.linkText = el('span', { class: 'mix-ms' });
    link.append(refs.linkText);
    if (!row.device) {
      refs.bars = el('span', { class: 'mix-bars' });
      link.append(refs.bars);
    }
  }
  refs.link = link;
  refs.label = el('div', { class: 'mix-label' });
  node.append(link, refs.label);
  // level text
  refs.level = row.me && panel === 'monitor' ? el('button', { type: 'button', class: 'mix-lvl', onclick: () => roomActions.openEchoCard() }) : el('div', { class: 'mix-lvl' });
  // buttons
  const btns = el('div', { class: 'mix-btns' });
  if (row.foh) {
    refs.ear = earSwitch(lock);
    btns.append(refs.ear);
  } else if (!(row.me && panel === 'monitor') && !(row.master && panel === 'live')) {
    refs.mute = el('button', { type: 'button', class: 'mix-m', text: 'M', 'aria-label': row.stripName + ' 靜音', onclick: () => toggle(refs, 'mute') });
    btns.append(refs.mute);
    if (!row.master && panel === 'monitor') {
      refs.solo = el('button', { type: 'button', class: 'mix-s', text: 'S', 'aria-label': row.stripName + ' Solo', onclick: () => toggle(refs, 'solo') });
      btns.append(refs.solo);
    }
  }
  if (row.me && panel === 'monitor') {
    refs.selfMute = el('button', { type: 'button', class: 'mix-self', onclick: () => roomActions.toggleSelfMute() },
      el('canvas', { class: 'mix-self-ico', width: 16, height: 12 }), el('span', { text: '靜音自己' }));
    btns.append(refs.selfMute);
  }
  node.append(btns);
  // effect
  const fx = el('div', { class: 'mix-fx' });
  const fxKind = row.master ? 'reverb' : panel === 'monitor' && !row.me && !(row.device && row.metro) ? 'eq' : null;
  if (fxKind) {
    const label = fxKind === 'eq' ? 'EQ' : 'Reverb';
    refs.fx = el('button', {
      type: 'button', class: 'mix-fx-btn', text: label,
      'aria-label': fxKind === 'eq' ? row.stripName + ' EQ' : row.key === 'live-master' && panel === 'live' ? '外場殘響' : '殘響',
      onclick: () => togglePopup(refs, fxKind),
    });
    tipOf(refs.fx, fxKind === 'eq' ? 'EQ:Hi-Cut，削掉刺耳的高頻' : '殘響');
    fx.append(refs.fx);
  }
  node.append(fx);
  // pan
  const pan = el('div', { class: 'mix-pan' });
  if (!row.master && !(row.me && panel === 'monitor')) {
    refs.panKnob = el('canvas', { class: 'mix-knob', width: 17, height: 17 });
    refs.pan = el('input', { type: 'range', min: -1, max: 1, step: 0.05, 'aria-label': row.stripName + ' 左右' });
    refs.pan.addEventListener('input', () => applyChange(row, { pan: snapPan(Number(refs.pan.value)) }));
    refs.pan.addEventListener('dblclick', () => { refs.pan.value = 0; applyChange(row, { pan: 0 }); });
    dragOn(refs.panKnob, refs.pan, 0.02, (v) => applyChange(row, { pan: snapPan(v) }));
    pan.append(refs.panKnob, refs.pan);
  }
  node.append(pan, refs.level);
  // console
  const consoleCell = el('div', { class: 'mix-console' });
  if (row.me && panel === 'monitor') {
    const sd = stepDownButton();
    if (sd.shown) {
      const down = el('button', { type: 'button', class: 'mix-down', text: '下台', onclick: () => stepDown() });
      if (sd.disabled) setLocked(down, sd.title);
      else down.dataset.tip = sd.title;
      consoleCell.append(down);
    }
  }
  if (!(row.me && panel === 'monitor')) {
    refs.faderArt = el('canvas', { class: 'mix-fader-art', width: 32, height: mixer.sizes.faderH });
    refs.fader = el('input', { type: 'range', class: 'mix-fader', min: FADER_MIN, max: FADER_MAX, step: 1, 'aria-label': row.stripName + ' 音量' });
    refs.fader.addEventListener('input', () => applyChange(row, { db: faderDb(Number(refs.fader.value)) }));
    refs.fader.addEventListener('dblclick', () => { refs.fader.value = 0; applyChange(row, { db: 0 }); });
    refs.fader.addEventListener('keydown', (event) => {
      if (event.key === ' ' && refs.mute) { event.preventDefault(); refs.mute.focus(); }
    });
    const faderBox = el('div', { class: 'mix-fader-box' }, refs.faderArt, refs.fader);
    faderBox.addEventListener('pointerdown', () => { mixer.interacting = true; });
    consoleCell.append(faderBox);
  }
  refs.meter = el('div', { class: 'mix-meter', 'aria-label': row.stripName + (row.master ? ' 輸出的音量' : ' 收到的音量（推桿前）'), role: 'meter' },
    el('canvas', { width: 7, height: 60 }));
  consoleCell.append(refs.meter);
  node.append(consoleCell);
  if (lock) {
    for (const b of node.querySelectorAll('button, input')) if (b !== nameBtn) setLocked(b, lock);
  } else if (refs.fader) tipOf(refs.fader, '方向鍵調整，雙擊回 0 dB');
  if (row.pick) node.addEventListener('click', (event) => {
    if (!event.target.closest('button, input')) switchPanel(row.key === 'live-master' ? 'live' : 'monitor');
  });
  return refs;
}

function toggle(refs, key) {
  const cur = currentOf(refs.row);
  applyChange(refs.row, { [key]: !cur[key] });
}

function openCard(row) {
  if (roomActions.openUserCard) roomActions.openUserCard({ name: row.name0 || row.name, account: row.account, id: row.source });
}

/** Seams the mixer calls out through (room messages, user card). */
// What the strips' buttons do: the echo card, the own mute, a member's card; the own face.
export const roomActions = {
  openEchoCard: () => openEchoCard(), toggleSelfMute: () => toggleSelfMute(), openUserCard: (who) => actions.openUserCard(who), ownLook: () => playerLook(),
};

/* ---------- drags ---------- */

function dragOn(canvas, input, perPx, set) {
  canvas.addEventListener('pointerdown', (event) => {
    event.preventDefault();
    mixer.interacting = true;
    if (canvas.setPointerCapture) try { canvas.setPointerCapture(event.pointerId); } catch { /* gone */ }
    input.focus();
    const start = { y: event.clientY, value: Number(input.value) };
    const move = (e) => {
      const v = Math.max(Number(input.min), Math.min(Number(input.max), start.value + (start.y - e.clientY) * perPx));
      input.value = v;
      set(v);
    };
    mixer.drag = { move, canvas };
    canvas.addEventListener('pointermove', move);
  });
  canvas.addEventListener('dblclick', () => input.dispatchEvent(new Event('dblclick')));
}
function endDrag() {
  const d = mixer.drag;
  if (d) d.canvas.removeEventListener('pointermove', d.move);
  mixer.drag = null;
  mixer.interacting = false;
}

/* ---------- effect pop-up ---------- */

function togglePopup(refs, kind) {
  if (mixer.popup && mixer.popup.key === refs.row.key && mixer.popup.kind === kind) {
    closePopup(true);
    return;
  }
  closePopup(true);
  const row = refs.row;
  const panel = mixer.panel;
  const cur = currentOf(row, panel);
  const value = kind === 'eq' ? cur.hicut || 0 : cur.reverb || 0;
  const knob = el('canvas', { class: 'mix-knob', width: 17, height: 17 });
  const input = el('input', { type: 'range', min: 0, max: 100, step: kind === 'eq' ? 1 : 5, 'aria-label': kind === 'eq' ? 'Hi-Cut' : '殘響' });
  input.value = value;
  const text = el('span', { class: 'mix-pop-val' });
  const help = kind === 'eq'
    ? 'Hi-Cut:削掉這一軌刺耳的高頻,往右轉切越多(OFF → 16k → 2k Hz);雙擊回到 OFF,只影響你的耳機'
    : row.key === 'live-master' && panel === 'live'
      ? '外場殘響:觀眾聽到的團員聲音加一點練團室的回音(伴奏、節拍器不加),整間房一份,0 = 關;雙擊回到 0,不影響你自己的監聽'
      : '殘響:團員的聲音加一點練團室的回音(節拍器、伴奏不加),0 = 關;雙擊回到 0';
  const box = el('div', { class: 'mix-pop', role: 'dialog', 'aria-label': kind === 'eq' ? 'EQ' : 'Reverb' },
    el('div', { class: 'mix-pop-row' }, el('span', { text: kind === 'eq' ? 'Hi-Cut' : '殘響' }), el('span', { class: 'mix-pop-knob' }, knob, input), text),
    el('p', { class: 'mix-pop-help', text: help }));
  const p = { kind, key: row.key, row, panel, el: box, button: refs.fx, input, knob, text, pending: null, timer: null };
  const show = () => {
    const v = Number(input.value);
    setText(text, kind === 'eq' ? hicutText(v) : reverbText(v));
    paintCanvas(knob, (put) => drawKnob(put, 8, 9, (v / 100) * 2 - 1, v > 0));
  };
  const commit = (v) => {
    if (kind === 'eq') applyChange(row, { hicut: v }, panel);
    else {
      p.pending = v;
      clearTimeout(p.timer);
      p.timer = setTimeout(() => flush(p), 400);
    }
  };
  input.addEventListener('input', () => { show(); commit(Number(input.value)); });
  input.addEventListener('dblclick', () => { input.value = 0; show(); p.pending = null; clearTimeout(p.timer); applyChange(row, kind === 'eq' ? { hicut: 0 } : { reverb: 0 }, panel); });
  input.addEventListener('wheel', (event) => {
    event.preventDefault();
    const step = Number(input.step);
    input.value = Math.max(0, Math.min(100, Number(input.value) + (event.deltaY < 0 ? step : -step)));
    show();
    commit(Number(input.value));
  }, { passive: false });
  dragOn(knob, input, 1, (v) => { input.value = Math.round(v / Number(input.step)) * Number(input.step); show(); commit(Number(input.value)); });
  show();
  document.body.append(box);
  const r = refs.fx.getBoundingClientRect();
  const w = box.offsetWidth;
  const left = Math.max(8, Math.min(innerWidth - 8 - w, r.left + r.width / 2 - w / 2));
  box.style.left = left + 'px';
  box.style.top = Math.max(8, r.top - 4 - box.offsetHeight) + 'px';
  mixer.popup = p;
  input.focus();
}

function flush(p) {
  clearTimeout(p.timer);
  p.timer = null;
  if (p.pending !== null) {
    const v = p.pending;
    p.pending = null;
    applyChange(p.row, { reverb: v }, p.panel);
  }
}

export function closePopup(apply = true) {
  const p = mixer.popup;
  if (!p) return;
  if (apply) flush(p);
  else clearTimeout(p.timer);
  p.el.remove();
  mixer.popup = null;
}
export const openPopupName = () => (mixer.popup ? mixer.popup.kind : '');

/* ---------- render ---------- */

function switchPanel(panel) {
  mixer.mix = panel;
}

function panelFor(layout, role) {
  if (layout.panels.length === 1) return layout.panels[0];
  if (role.fohSeat) return 'live';
  if (mixer.mix === 'live' && (role.liveMixAllowed || role.liveMixReadOnly) && layout.panels.includes('live')) return 'live';
  return 'monitor';
}

function mastersFor(layout, role, panel) {
  const out = [];
  for (const m of layout.master) {
    if (m === 'master' || (m === 'pick' && !(role.liveMixAllowed || role.liveMixReadOnly))) out.push({ key: 'master', master: true, name: '總音量', stripName: '總音量' });
    else if (m === 'pick') {
      out.push({ key: 'master', master: true, pick: true, name: '監聽', stripName: '監聽', selected: panel === 'monitor', panelOf: 'monitor' });
      out.push({ key: 'live-master', master: true, pick: true, name: '外場', stripName: '外場', selected: panel === 'live', panelOf: 'live' });
    } else if (m === 'foh-live') out.push({ key: 'live-master', master: true, foh: true, name: '外場', stripName: '外場', selected: true, panelOf: 'live' });
  }
  return out;
}

/** Draws the mixer for this frame. */
export function renderMixer({ shown, rows = [], title = '', roomUnstable = null, now = performance.now() }) {
  if (!mixer.root) {
    if (!shown) return;
    build();
  }
  const s = snap();
  if (mixer.room !== (s.room_id || null)) {
    mixer.room = s.room_id || null;
    mixer.mix = 'monitor';
  }
  const role = shown ? roleContext() : null;
  const layout = role ? roomLayouts[layoutKeyOf(role)] : null;
  if (!shown || !layout) {
    if (!mixer.root.hidden) mixer.root.hidden = true;
    closePopup(true);
    return;
  }
  if (mixer.root.hidden) {
    mixer.root.hidden = false;
    mixer.edgesDirty = true;
  }
  const panel = panelFor(layout, role);
  mixer.panel = panel;
  mixer.root.classList.toggle('live-mix', panel === 'live');
  mixer.root.classList.toggle('listening', panel === 'faces');
  const lock = panel === 'live' ? liveReadOnlyText(role) : null;
  syncEar(role, panel);
  let all;
  if (panel === 'faces') all = rows.filter((r) => !r.device && !(r.me && role.viewAs === 'audience' && r.hidden));
  else if (panel === 'live') all = rows.map((r) => (r.me ? { ...r, key: String(r.source), me: false, mine: true, id: r.source } : r)).concat(mastersFor(layout, role, panel));
  else all = rows.concat(mastersFor(layout, role, panel));
  mixer.rows = all;
  mixer.root.style.setProperty('--mix-masters', String(all.filter((r) => r.master).length));
  // While the player drags a control the strips stay as they are.
  if (!mixer.interacting && changed(mixer, 'signature', [panel, role.viewAs, lock, all.map((r) => [r.key, r.stripName, r.lookText, r.inst, r.me, r.mine, r.device, r.master, r.selected, r.pick, r.foh, r.account && badgeOf(r.account)])])) {
    if (mixer.popup && !all.some((r) => r.key === mixer.popup.key)) closePopup(true);
    mixer.strips.clear();
    mixer.track.replaceChildren();
    mixer.masterSlot.replaceChildren();
    mixer.edgesDirty = true;
    if (mixer.sizeWatch) {
      mixer.sizeWatch.disconnect();
      mixer.sizeWatch.observe(mixer.track);
    }
    if (panel === 'faces') buildFaces(all, role);
    else {
      for (const row of all) {
        const refs = strip(row, panel, row.master && row.key === 'master' ? null : lock);
        mixer.strips.set(row.key, refs);
        (row.master ? mixer.masterSlot : mixer.track).append(refs.node);
        if (mixer.sizeWatch && !row.master) mixer.sizeWatch.observe(refs.node);
      }
    }
  }
  // head
  setText(mixer.head.querySelector('.mix-count'), title);
  setText(mixer.head.querySelector('.mix-help'), helpLine(panel, role, lock, roomUnstable));
  if (panel === 'faces') updateFaces(now);
  else updateStrips(all, panel, now);
  if (mixer.edgesDirty) {
    mixer.edgesDirty = false;
    updateEdges();
  }
}

/** The scroll arrows where more strips lie on a side, and the marks where a troubled link lies beyond. */
function updateEdges() {
  const t = mixer.track;
  const left = t.scrollLeft;
  const right = left + t.clientWidth;
  const set = (node, on) => { if (node.hidden === on) node.hidden = !on; };
  set(mixer.arrows.left, left > 1);
  set(mixer.arrows.right, t.scrollWidth - right > 1);
  let markLeft = false;
  let markRight = false;
  const seen = t.getBoundingClientRect();
  for (const refs of mixer.strips.values()) {
    if (!refs.link || refs.row.master || !(refs.link.classList.contains('bad') || refs.link.classList.contains('warn'))) continue;
    const r = refs.node.getBoundingClientRect();
    if (r.right <= seen.left + 1) markLeft = true;
    if (r.left >= seen.right - 1) markRight = true;
  }
  set(mixer.marks.left, markLeft);
  set(mixer.marks.right, markRight);
}

function helpLine(panel, role, lock, unstable) {
  if (panel === 'live' && !unstable) {
    if (role.preview) return '現在看的是外場(' + previewLockText + ')';
    if (role.fohSeat && snap().ear_cdn) return '現在聽的是觀眾聽到的直播(約晚 8 秒)';
    if (lock) return '現在看的是外場，耳機也改聽外場(' + lock + ')';
    return '現在調的是外場，耳機也改聽外場';
  }
  return unstable || '只影響你自己的耳機';
}

function statusText(row) {
  if (row.master || row.device) return '';
  if (row.lost) return '斷線';
  if (row.me) return row.selfMuted ? '靜音中' : row.echoPaused ? '麥克風暫停' : row.hidden ? '隱身中' : '';
  return row.selfMuted ? '靜音中' : row.echoPaused ? '回音，暫停中' : !row.sound ? '沒有聲音' : '';
}

function updateStrips(rows, panel, now) {
  const soloed = panel === 'monitor' && rows.some((r) => !r.master && currentOf(r, panel).solo);
  for (const row of rows) {
    const refs = mixer.strips.get(row.key);
    if (!refs) continue;
    refs.row = row;
    const cur = currentOf(row, panel);
    const silent = row.me && panel === 'monitor' ? !!row.selfMuted : cur.mute || (soloed && !row.master && !cur.solo);
    // name and tooltip
    const status = statusText(row);
    tipOf(refs.name, [row.stripName, status || (row.master ? row.lock || '' : ''), row.device ? row.tip || '' : ''].filter(Boolean).join('\n'));
    refs.name.classList.toggle('lost', !!row.lost);
    refs.name.classList.toggle('quiet', !row.master && (silent || !!row.selfMuted || !!row.echoPaused));
    refs.node.classList.toggle('silent', !!silent);
    // link
    if (refs.linkText) {
      const ms = row.lost ? '—' : row.link && typeof row.link.ms === 'number' ? Math.round(row.link.ms) + ' ms' : '—';
      setText(refs.linkText, ms);
      if (refs.net && refs.netKind !== (row.net || '')) {
        refs.netKind = row.net || '';
        drawNetIcon(refs.net, row.net);
      }
      const worst = worstGrade(row.link);
      const grade = row.lost || worst === 'red' ? 'bad' : worst === 'yellow' ? 'warn' : '';
      if (refs.gradeShown !== grade) {
        refs.gradeShown = grade;
        mixer.edgesDirty = true;  // a troubled link beyond an edge marks that edge
      }
      refs.link.classList.toggle('bad', grade === 'bad');
      refs.link.classList.toggle('warn', grade === 'warn');
      if (refs.bars) {
        const html = linkIconHtml(row.link ? { ...row.link, lost: row.lost } : { lost: row.lost });
        // the markup as written, not as the document reads it back (which differs)
        if (refs.barsHtml !== html) {
          refs.barsHtml = html;
          refs.bars.innerHTML = html;
        }
      }
      if (row.tip) tipOf(refs.link, row.tip);
    }
    setText(refs.label, row.device ? row.note || '' : row.link && row.link.labels ? row.link.labels.join('、') : '');
    // level text
    if (row.me && panel === 'monitor') {
      const t = row.echoPaused ? '麥克風暫停' : row.hidden ? '隱身中' : row.selfMuted ? '靜音中' : '直接監聽';
      setText(refs.level, t);
      refs.level.classList.toggle('warn', t !== '直接監聽');
      setProp(refs.level, 'disabled', t !== '麥克風暫停');
      tipOf(refs.level, t === '麥克風暫停' ? '你的麥克風收到了團員的聲音，已暫停送出，按一下看怎麼恢復' : '');
      if (refs.selfMute) {
        refs.selfMute.classList.toggle('on', !!row.selfMuted);
        setAttr(refs.selfMute, 'aria-pressed', row.selfMuted ? 'true' : 'false');
        setAttr(refs.selfMute, 'aria-label', row.selfMuted ? '解除自己樂器的靜音' : '靜音自己的樂器，伴奏照常傳送');
        setProp(refs.selfMute, 'disabled', !!row.hidden);
        if (refs.selfMuteDrawn !== !!row.selfMuted) {
          refs.selfMuteDrawn = !!row.selfMuted;
          paintCanvas(refs.selfMute.querySelector('canvas'), (put) => {
            put(2, 3, 4, 6, '#30291d');
            put(6, 1, 3, 10, '#30291d');
            if (row.selfMuted) for (let i = 0; i < 6; i++) { put(10 + i, 3 + i, 1, 1, '#b23a2f'); put(15 - i, 3 + i, 1, 1, '#b23a2f'); }
          });
        }
      }
    } else setText(refs.level, levelText(cur.db));
    if (refs.mute) { refs.mute.classList.toggle('on', !!cur.mute); setAttr(refs.mute, 'aria-pressed', cur.mute ? 'true' : 'false'); }
    if (refs.solo) { refs.solo.classList.toggle('on', !!cur.solo); setAttr(refs.solo, 'aria-pressed', cur.solo ? 'true' : 'false'); }
    if (refs.fx) refs.fx.classList.toggle('on', (refs.fx.textContent === 'EQ' ? cur.hicut : cur.reverb) > 0);
    if (refs.pan) {
      const p = cur.pan || 0;
      if (document.activeElement !== refs.pan || !mixer.interacting) if (Number(refs.pan.value) !== p) refs.pan.value = p;
      const key = 'p' + p;
      if (refs.panDrawn !== key) { refs.panDrawn = key; paintCanvas(refs.panKnob, (put) => drawPanKnob(put, 8, 9, p)); }
      tipOf(refs.pan, mixer.drag ? panText(p) : panText(p) + ' · 上下拖或方向鍵，雙擊回中間');
    }
    if (refs.fader) {
      const v = faderValue(cur.db);
      if (!mixer.interacting && Number(refs.fader.value) !== v) refs.fader.value = v;
      const h = mixer.sizes.faderH;
      const key = 'f' + refs.fader.value + ':' + h;
      if (refs.faderDrawn !== key) {
        refs.faderDrawn = key;
        if (refs.faderArt.height !== h) refs.faderArt.height = h;
        paintCanvas(refs.faderArt, (put) => drawFader(put, 32, h, Number(refs.fader.value)));
      }
    }
    refs.meter.classList.toggle('dim', !!silent);
    drawStripMeter(refs, row, now);
  }
}

// A strip's meter at `now`. A falling meter drops a step about 19 times a second; the strips'
// meters fall out of step with each other, so their next steps are drawn together, on the
// meters' grid, in a frame of the meters alone.
function drawStripMeter(refs, row, now) {
  const lv = levelOf(row, now);
  const fill = levelFill(lv.db);
  const level = (fill * 100).toFixed(1) + '%';
  if (refs.levelShown !== level) {
    refs.levelShown = level;
    refs.meter.style.setProperty('--level', level);
  }
  refs.meter.classList.toggle('clip', lv.clip);
  const key = Math.round(fill * METER_STEPS) + (lv.clip ? 'c' : '');
  if (refs.meterDrawn !== key) {
    refs.meterDrawn = key;
    paintCanvas(refs.meter.firstChild, (put) => drawMeter(put, 7, 60, fill, lv.clip));
  }
  const due = meterChangesIn(row, now, METER_STEPS);
  if (due < Infinity) frame.onGrid(LEVELS_FRAME_MS, now + due, LEVELS_PART);
}

/** The strips' meters alone, as they stand at `now` (the meters' part frame). */
export function drawMeters(now) {
  if (!mixer.root || mixer.root.hidden || mixer.panel === 'faces') return;
  for (const refs of mixer.strips.values()) if (refs.meter) drawStripMeter(refs, refs.row, now);
}

/** The meter column: green to 75 %, yellow to 95 %, red above, cut at the fill, with its cap. */
export function drawMeter(put, w, h, fill, clip) {
  const body = h - 3;
  const lit = Math.round(fill * body);
  for (let i = 0; i < lit; i++) {
    const t = (i + 0.5) / body;
    put(0, h - 1 - i, w, 1, t < 0.75 ? '#86ae70' : t < 0.95 ? '#e2ba46' : '#dd473b');
  }
  put(0, 0, w, 3, clip ? '#ed493d' : '#716958');
}

/* ---------- faces panel ---------- */

function buildFaces(rows, role) {
  const faces = el('div', { class: 'mix-faces' });
  for (const row of rows) {
    const face = el('canvas', { width: 24, height: 24 });
    drawFace(face, memberLook(row.name0 || row.name, row.source, row.lookText));
    const bar = el('div', { class: 'mix-face-bar' });
    const node = el('div', { class: 'mix-face-strip', 'data-key': row.key }, face, el('span', { class: 'mix-nm', text: row.stripName }), bar);
    if (row.lost) node.dataset.tip = row.stripName + '\n斷線';
    faces.append(node);
    mixer.strips.set(row.key, { row, node, bar });
  }
  const slider = el('input', { type: 'range', class: 'listen-vol', min: FADER_MIN, max: FADER_MAX, step: 1, 'aria-label': '音量' });
  slider.dataset.tip = '方向鍵調整，雙擊回原音量';
  slider.value = faderValue(snap().master_db || 0);
  slider.addEventListener('input', () => sendMaster({ db: faderDb(Number(slider.value)) }));
  slider.addEventListener('dblclick', () => { slider.value = 0; sendMaster({ db: 0 }); });
  const mute = el('button', { type: 'button', class: 'listen-mute', text: '靜音', onclick: () => sendMaster({ mute: !snap().master_mute }) });
  const stageBtn = el('button', {
    type: 'button', class: 'listen-stage', text: role.viewAs === 'audience' ? '回到台上' : '上台',
    onclick: () => (role.preview ? forgetViewAs() : takeStage()),
  });
  const emotes = emoteButtons();
  const listen = el('div', { class: 'listen-panel' }, stageBtn, el('span', { text: '你在聽直播(約晚 8 秒)' }), slider, mute, emotes.group);
  mixer.track.append(faces, listen);
  mixer.listen = { listen, slider, mute, emotes };
}

function updateFaces(now) {
  for (const refs of mixer.strips.values()) {
    const b = barOf(refs.row.source, now);
    refs.bar.style.setProperty('--level', (b.fill * 100).toFixed(1) + '%');
    refs.bar.classList.toggle('clip', b.clip);
    const due = barChangesIn(refs.row.source, now);
    if (due < Infinity) frame.wakeIn(due);
  }
  if (mixer.listen) {
    mixer.listen.listen.classList.toggle('muted', !!snap().master_mute);
    mixer.listen.emotes.update();
  }
}

export { levelStore };
