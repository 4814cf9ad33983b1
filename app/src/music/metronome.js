// The room's shared metronome on the page: the local copy that follows the room, the changes
// the page sends, tap tempo, the sidebar's metronome tab (metro-bar) and the pop-up drawn as
// the canvas panel "metronome". Without the shell the copy runs on its own, silently.
import { el, setText } from '../base/dom.js';
import { showMessage } from '../base/stage-message.js';
import { engineBridge, messageOf, GENERIC_ERROR, engineCommand } from '../engine/engine-bridge.js';
import { snap } from '../engine/page-state.js';
import { roleContext, previewLockText } from '../session/room-roles.js';
import { registerPanel, openPanel, closePanel, openPanelName, drawPanelButton, drawLcdBox, fillPanelRect, currentValue } from '../stage/device.js';
import {
  createMetronomeModel, syncMetronome, applyLocalChange, metronomeBeatNow, propFrame, createTapRecord, addTap, tapActive, tapTempoNow,
  typedTempo, tempoText, beatHolder, metronomeStatus, panelSubtitle, accentButtons, accentToggle, clampBpm, clampBeats, DEFAULT_BPM,
} from './metronome-model.js';
import { lockControl as lock } from './tools-section.js';

export const metronomeModel = createMetronomeModel();

// What the metronome reads of its surroundings (the tests replace the clock).
export const metronomeHost = {
  now: () => performance.now(),
  native: () => engineBridge.native,
};

export const START_LOCK_TEXT = '先現身才能開節拍器';
export const TAP_LOCK_TEXT = '先現身才能跟著點';

/* ---------- sending ---------- */

/** Sends a change to the room (or applies it to the copy in prototype mode). */
export function sendMetronome(change) {
  if (!metronomeHost.native()) {
    applyLocalChange(metronomeModel, change, metronomeHost.now());
    return Promise.resolve();
  }
  return engineCommand('metronome.set', change).catch((error) => showMessage(messageOf(error, GENERIC_ERROR)));
}

/** An unseen player may stop or change a running metronome, not start one. */
export const canUseMetronome = (role = roleContext()) => metronomeModel.on || !role.hidden;

/** Why a control of the metronome cannot be used now (a start or a tap when `starting`), or null. */
export function metronomeLock(starting, role = roleContext()) {
  if (role.preview) return previewLockText;
  if (starting && !canUseMetronome(role)) return starting === 'tap' ? TAP_LOCK_TEXT : START_LOCK_TEXT;
  return null;
}

export function toggleMetronome(from) {
  const on = !metronomeModel.on;
  if (metronomeLock(on ? 'start' : false)) return;
  sendMetronome(on ? { on: true, own: true } : { on: false });
  engineBridge.report('metronome_toggle', { on, from });
}

const halfRoundTrip = () => {
  if (!metronomeHost.native()) return 0;
  const rtt = snap().report && snap().report.rtt_ms;
  return typeof rtt === 'number' && Number.isFinite(rtt) && rtt > 0 ? Math.round(rtt / 2) : 0;
};

// The tap marks beat 1 at the moment of the tap; half the round trip is the beat's age at the relay.
export const metronomeTaps = createTapRecord('metronome', (bpm) => {
  if (!canUseMetronome()) return;
  sendMetronome({ on: true, own: true, bpm, beat_one_ago_ms: halfRoundTrip() });
});

export function tapMetronome() {
  if (metronomeLock('tap')) return;
  addTap(metronomeTaps, metronomeHost.now(), (track) => engineBridge.report('tap_tempo', { track }));
  if (metronomeHost.native()) engineCommand('tap', { track: 'metronome' }).catch(() => {});
}

const nudge = (step, from = metronomeModel.bpm) => sendMetronome({ bpm: clampBpm(from + step) });

/* ---------- following the room ---------- */

/** After every poll: the room's metronome into the copy; the pop-up closes in the sound engineer's seat. */
export function followRoom(s, role = roleContext()) {
  if (!metronomeHost.native()) return;
  const rs = s && s.room_state;
  syncMetronome(metronomeModel, rs && rs.metronome, s && s.metronome_beat_one_ago_ms, metronomeHost.now());
  if (role.fohSeat && openPanelName() === 'metronome') closePanel();
}

/** The stage prop's picture this frame (computed from the copy, so it swings smoothly between polls). */
export const metronomePropFrame = (now = metronomeHost.now()) => propFrame(metronomeModel, now);

/** Leaving the room scene: the prototype's metronome stops. */
export function metronomeLeftRoom() {
  if (!metronomeHost.native()) Object.assign(metronomeModel, createMetronomeModel());
}

/* ---------- the sidebar's tab ---------- */

export const metroBar = { nodes: null, field: false };

/** Builds the metronome tab's content once. */
export function metroBarElement() {
  if (metroBar.nodes) return metroBar.nodes.root;
  const n = {};
  n.lights = el('span', { class: 'mb-lights', 'aria-hidden': 'true' });
  n.status = el('span', { class: 'mb-status', role: 'status' });
  n.down = el('button', { type: 'button', class: 'mb-step', 'data-mb': 'down', 'aria-label': '慢 1 BPM', text: '−' });
  n.tempo = el('button', { type: 'button', class: 'mb-tempo', 'data-mb': 'tempo', 'aria-label': '速度,點一下輸入', text: tempoText(DEFAULT_BPM) });
  n.field = el('input', { type: 'text', class: 'mb-field', inputmode: 'numeric', maxlength: '3', 'aria-label': '速度(BPM,30–300)', hidden: true, spellcheck: 'false', autocomplete: 'off' });
  n.up = el('button', { type: 'button', class: 'mb-step', 'data-mb': 'up', 'aria-label': '快 1 BPM', text: '+' });
  n.tap = el('button', { type: 'button', class: 'mb-tap', 'data-mb': 'tap', 'aria-pressed': 'false', text: '跟著點' });
  n.main = el('button', { type: 'button', class: 'mb-main', 'data-mb': 'main', 'data-tip-idle': '全團共用', 'data-tip': '全團共用', text: '● 開始' });
  n.settings = el('button', { type: 'button', class: 'mb-settings', 'data-mb': 'settings', 'aria-label': '節拍器設定', text: '設定' });
  n.root = el('div', { id: 'metro-bar', class: 'metro-bar' },
    el('div', { class: 'mb-head' }, el('span', { class: 'mb-label', text: '節拍器' }), n.lights, n.status),
    el('div', { class: 'mb-row mb-transport' }, n.down, n.tempo, n.field, n.up),
    el('div', { class: 'mb-row mb-actions' }, n.tap, n.main, n.settings));
  n.root.addEventListener('click', (event) => {
    const b = event.target.closest('[data-mb]');
    if (!b || b.disabled) return;
    const what = b.getAttribute('data-mb');
    if (what === 'down') nudge(-1);
    else if (what === 'up') nudge(1);
    else if (what === 'tempo') openTempoField();
    else if (what === 'tap') tapMetronome();
    else if (what === 'main') toggleMetronome('sidebar');
    else if (what === 'settings') {
      // The pop-up takes the keys (arrows, Space, Escape), which a focused button would keep.
      b.blur();
      openPanel('metronome');
    }
  });
  n.field.addEventListener('keydown', (event) => {
    if (event.isComposing) return;
    if (event.key === 'Enter') {
      event.preventDefault();
      commitTempoField();
    } else if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      cancelTempoField();
    }
  });
  n.field.addEventListener('blur', () => commitTempoField());
  metroBar.nodes = n;
  return n.root;
}

export function openTempoField() {
  const n = metroBar.nodes;
  if (!n || metroBar.field || tapActive(metronomeTaps, metronomeHost.now())) return;
  metroBar.field = true;
  n.field.value = String(Math.round(metronomeModel.bpm));
  n.tempo.hidden = true;
  n.field.hidden = false;
  n.field.focus();
  n.field.select();
}

function closeTempoField() {
  const n = metroBar.nodes;
  metroBar.field = false;
  n.field.hidden = true;
  n.tempo.hidden = false;
}

/** Enter or leaving the field: a number is sent, held to 30..300; anything else changes nothing. */
export function commitTempoField() {
  if (!metroBar.field) return;
  const bpm = typedTempo(metroBar.nodes.field.value, Math.round(metronomeModel.bpm));
  closeTempoField();
  if (bpm !== null && !metronomeLock(false)) sendMetronome({ bpm });
}

export function cancelTempoField() {
  if (metroBar.field) closeTempoField();
}

/** The tab's state text and tone for the tool tabs. */
export function metroTabState() {
  const text = tempoText(metronomeModel.bpm);
  return metronomeModel.on ? { text: '● ' + text, tone: 'on' } : { text: '關 · ' + text, tone: 'idle' };
}

/** Every frame while the room shows (and the tab is built). */
export function renderMetroBar(role = roleContext()) {
  const n = metroBar.nodes;
  if (!n) return;
  const now = metronomeHost.now();
  const m = metronomeModel;
  const beat = metronomeBeatNow(m, now);
  const tapped = tapActive(metronomeTaps, now);
  const tapBpm = tapTempoNow(metronomeTaps, now);
  const beats = Math.max(1, m.beats | 0);
  while (n.lights.childElementCount < beats) n.lights.append(el('span', { class: 'mb-light', 'data-lit': '' }));
  while (n.lights.childElementCount > beats) n.lights.lastChild.remove();
  for (let i = 0; i < beats; i++) {
    const lit = beat && beat.index === i ? (beat.accent ? 'accent' : 'beat') : '';
    const light = n.lights.children[i];
    if (light.getAttribute('data-lit') !== lit) light.setAttribute('data-lit', lit);
  }
  setText(n.status, metronomeStatus(m, metronomeHost.native() ? beatHolder(snap()) : null));
  setText(n.tempo, tempoText(tapped && tapBpm !== null ? tapBpm : m.bpm));
  const pressed = tapped ? 'true' : 'false';
  if (n.tap.getAttribute('aria-pressed') !== pressed) n.tap.setAttribute('aria-pressed', pressed);
  setText(n.main, m.on ? '■ 停止' : '● 開始');
  n.main.classList.toggle('on', m.on);
  lock(n.main, metronomeLock(m.on ? false : 'start', role));
  lock(n.tap, metronomeLock('tap', role));
  const change = metronomeLock(false, role);
  lock(n.down, change);
  lock(n.up, change);
  lock(n.tempo, change);
  lock(n.settings, change);
}

/* ---------- the pop-up ---------- */

const NOTE_VALUES = [[1, '四分'], [2, '八分']];
const STEPS = [-5, -1, 1, 5];

const bpmControl = {
  type: 'value', id: 'bpm', x: 14, y: 50, w: 106, h: 40, min: 30, max: 300, step: 1, def: DEFAULT_BPM, perPx: 1, lazy: true,
  get: () => Math.round(metronomeModel.bpm),
  set: (v) => { if (!metronomeLock(false)) sendMetronome({ bpm: clampBpm(v) }); },
};

function panelButton(d, id, x, y, w, h, label, { lit = false, litColour = '#2f9e5a', onPress, locked = null } = {}) {
  drawPanelButton(d.ctx, x, y, w, h, lit && !locked, litColour, locked ? '#2a2d35' : '#3a3f4b');
  d.text(label, x + w / 2, y + h - 3, { color: locked ? '#6b7080' : lit ? '#ffffff' : '#e6e8ec' });
  // A locked control says why instead of doing nothing.
  d.press({ id, x, y, w, h, onPress: locked ? () => showMessage(locked) : onPress });
}

function drawMetronome(d) {
  const m = metronomeModel;
  const now = metronomeHost.now();
  const role = roleContext();
  const tapping = tapActive(metronomeTaps, now);
  const change = metronomeLock(false, role);
  panelButton(d, 'power', 14, 30, 50, 14, m.on ? '停止' : '開始', {
    lit: m.on, onPress: () => toggleMetronome('panel'), locked: metronomeLock(m.on ? false : 'start', role),
  });
  fillPanelRect(d.ctx, 18, 35, 3, 3, m.on ? '#7dff9a' : '#1b1d23');
  panelButton(d, 'tap', 68, 30, 52, 14, '跟著點', { lit: tapping, litColour: '#c99a1e', onPress: tapMetronome, locked: metronomeLock('tap', role) });

  // the tempo: a value control (drag, wheel, double click) over its display
  const shown = d.value(bpmControl);
  drawLcdBox(d.ctx, 14, 50, 106, 40, m.on || tapping ? '#b9e3a8' : '#7f9a7a');
  if (tapping) {
    const tapped = tapTempoNow(metronomeTaps, now);
    d.text(tapped === null ? '…' : String(tapped), 60, 80, { scale: 4, color: '#1d2b1d' });
    d.text('點了 ' + metronomeTaps.taps.length + ' 下', 67, 88, { color: '#1d2b1d' });
  } else {
    d.text(String(shown), 60, 82, { scale: 4, color: '#1d2b1d' });
  }
  d.text('BPM', 106, 82, { color: '#1d2b1d' });
  STEPS.forEach((step, k) => {
    const label = (step > 0 ? '+' : '−') + Math.abs(step);
    panelButton(d, 'step' + step, 14 + 27 * k, 96, 25, 12, label, { onPress: () => nudge(step, currentValue(bpmControl)), locked: change });
  });

  d.text('音符', 136, 39, { align: 'left', color: '#9aa0ad' });
  NOTE_VALUES.forEach(([value, label], k) => {
    panelButton(d, 'note' + value, 136 + 56 * k, 43, 52, 14, label, {
      lit: m.subdivision === value, litColour: '#c99a1e', onPress: () => sendMetronome({ subdivision: value }), locked: change,
    });
  });
  d.text('每小節', 136, 71, { align: 'left', color: '#9aa0ad' });
  panelButton(d, 'beats-down', 136, 75, 16, 14, '−', { onPress: () => sendMetronome({ beats: clampBeats(m.beats - 1) }), locked: change });
  drawLcdBox(d.ctx, 155, 75, 34, 14);
  d.text(m.beats + ' 拍', 172, 86, { color: '#1d2b1d' });
  panelButton(d, 'beats-up', 192, 75, 16, 14, '+', { onPress: () => sendMetronome({ beats: clampBeats(m.beats + 1) }), locked: change });

  d.text('重音', 14, 124, { align: 'left', color: '#9aa0ad' });
  d.text('點一下切換,可以複選', 242, 124, { align: 'right', color: '#7d8290' });
  const beat = metronomeBeatNow(m, now);
  accentButtons(m.beats).forEach((b, i) => {
    const accented = !!(m.accents & (1 << i));
    panelButton(d, 'accent' + i, b.x, b.y, b.w, b.h, String(i + 1), {
      lit: accented, litColour: '#d0702a', onPress: () => sendMetronome(accentToggle(metronomeModel, i)), locked: change,
    });
    const current = beat && beat.index === i;
    const colour = !current ? '#1b1d23' : beat.offBeat ? '#7a6420' : accented ? '#ffd24a' : '#ffffff';
    fillPanelRect(d.ctx, b.x + 2, 129, b.w - 4, 3, colour);
  });
}

/** Registers the pop-up with the canvas panels. */
export function installMetronomePanel() {
  registerPanel('metronome', {
    title: '節拍器',
    subtitle: () => panelSubtitle(metronomeModel, beatHolder(snap()), !metronomeHost.native()),
    hint: () => metronomeLock(false) || '拖或滾輪調速度 · 雙擊回到 120 · Esc 關閉',
    initialFocus: () => 'power',
    draw: drawMetronome,
  });
}
