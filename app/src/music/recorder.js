// Recording the rehearsal on the player's own computer: the tools' record tab (start, stop, the
// take) and the settings panel "錄音設定" (which sources, which folder). The engine writes the
// files; the page shows the engine's recording status. Prototype mode records nothing.
import { frame } from '../base/frame.js';
import { el, setText, setHidden, setAttr, setProp, changed } from '../base/dom.js';
import { showMessage } from '../base/stage-message.js';
import { engineBridge, messageOf, GENERIC_ERROR, engineCommand, engineRead } from '../engine/engine-bridge.js';
import { pageState, snap, roomCode, displayName, setSettings } from '../engine/page-state.js';
import { blockedMember, channelSettings } from '../engine/selectors.js';
import { drawAvatarFace } from '../avatar/avatar-face.js';
import { memberLook } from '../avatar/look-code.js';
import { playerLook } from '../avatar/player-look.js';
import { roleContext, previewLockText } from '../session/room-roles.js';
import { stage, showsRoom } from '../stage/stage.js';
import {
  PROTO_FOLDER, PROTO_TAKE, PROTO_TRACKS, PROTO_BYTES_PER_S, NO_FOLDER, recordBar, recordTabState, panelStatus, panelDetails, muteNote,
  memberRows, otherPlayers, defaultTracks, addJoined, startTracks, savedTracks, savedFlags, panelBox, panelFonts,
} from './record-model.js';
import { lockControl as lock } from './tools-section.js';

export const recorder = {
  open: false, settings: null, tracks: null, touched: false, room: null, note: '', busy: false, rows: [],
  rowsSig: '', detailSig: '', nodes: null, proto: null, protoSettings: { record_folder: '', record_tracks: null },
};

export const recorderHost = {
  now: () => performance.now(),
  native: () => engineBridge.native,
  layout: () => stage.layout,
};

/* ---------- the status and the choice ---------- */

/** The recording status: the engine's, or prototype mode's own. */
export function currentRecording(now = recorderHost.now()) {
  if (recorderHost.native()) return snap().recording || null;
  const p = recorder.proto;
  if (!p) return null;
  const secs = p.phase === 'recording' ? (now - p.startedAt) / 1000 : p.seconds;
  if (p.phase === 'recording') frame.wakeAt(p.startedAt + (Math.floor(secs) + 1) * 1000);  // its next second
  return { phase: p.phase, seconds: Math.floor(secs), bytes: Math.round(secs * PROTO_BYTES_PER_S), folder: p.folder, tracks: PROTO_TRACKS, dropped: 0, own_glitches: 0, error: null };
}

const mutedInMix = (id) => recorderHost.native() && !!(channelSettings(id) || {}).mute;

function rowsNow() {
  if (!recorderHost.native()) return [{ id: 'me', me: true, name: displayName() === '我' ? '我' : displayName() + '(我)', member: null }];
  return memberRows(snap().room_state, (m) => blockedMember(m), snap().name || displayName());
}

// The last settings read, else those the page read at start-up: a first take of the run starts
// from the saved choice, not from the defaults.
const knownSettings = () => recorder.settings || (recorderHost.native() ? pageState.settings : null);

/** The tracks for the current room: remade for another room, players who joined since added. */
export function ensureTracks() {
  const rows = rowsNow();
  recorder.rows = rows;
  const others = otherPlayers(rows);
  const code = roomCode() || null;
  if (!recorder.tracks || recorder.room !== code) {
    recorder.tracks = defaultTracks(knownSettings(), others, mutedInMix);
    recorder.touched = false;
    recorder.room = code;
  } else addJoined(recorder.tracks, others, mutedInMix);
  return recorder.tracks;
}

async function readSettings() {
  if (!recorderHost.native()) {
    recorder.settings = { ...recorder.protoSettings };
    return recorder.settings;
  }
  const settings = await engineRead('settings.get');
  recorder.settings = settings || {};
  setSettings(settings);
  return recorder.settings;
}

function saveSettings(patch) {
  if (!recorderHost.native()) {
    Object.assign(recorder.protoSettings, patch);
    return Promise.resolve();
  }
  return engineCommand('settings.save', patch).then(() => {
    recorder.settings = { ...(knownSettings() || {}), ...patch };
    setSettings({ ...(pageState.settings || {}), ...patch });
  });
}

/** Takes the saved flags into the choice unless the player changed the boxes. */
function takeSaved() {
  if (recorder.touched || !recorder.tracks) return;
  Object.assign(recorder.tracks, savedFlags(recorder.settings));
}

function commandFailed(error) {
  recorder.note = messageOf(error, GENERIC_ERROR);
  showMessage(recorder.note);
  openRecordPanel();
}

/* ---------- start, stop, folders ---------- */

export async function startRecording() {
  if (recorder.busy || roleContext().preview) return;
  recorder.busy = true;
  try {
    ensureTracks();
    recorder.note = '';
    const settings = await readSettings();
    takeSaved();
    let folder = settings && settings.record_folder;
    if (!folder) {
      folder = recorderHost.native() ? await engineBridge.pickFolder() : PROTO_FOLDER;
      if (!folder) return; // the dialog was cancelled: nothing starts, nothing shows
      await saveSettings({ record_folder: folder });
    }
    ensureTracks();
    const others = otherPlayers(recorder.rows);
    const tracks = startTracks(recorder.tracks, others);
    if (recorderHost.native()) await engineBridge.command('record.start', { folder, tracks });
    else recorder.proto = { phase: 'recording', startedAt: recorderHost.now(), seconds: 0, folder: folder + '/' + PROTO_TAKE };
    saveSettings({ record_tracks: savedTracks(recorder.tracks, others) }).catch(() => {});
  } catch (error) {
    commandFailed(error);
  } finally {
    recorder.busy = false;
  }
}

export async function stopRecording() {
  if (roleContext().preview) return;
  if (!recorderHost.native()) {
    const rec = currentRecording();
    if (rec && rec.phase === 'recording') recorder.proto = { ...recorder.proto, phase: 'saved', seconds: rec.seconds };
    return;
  }
  try {
    await engineBridge.command('record.stop');
  } catch (error) {
    commandFailed(error);
  }
}

function reveal(path) {
  if (!path) return;
  if (!recorderHost.native()) {
    showMessage('原型模式:沒有資料夾可以開');
    return;
  }
  engineBridge.revealPath(path).catch((error) => showMessage(messageOf(error, '打不開資料夾')));
}

async function changeFolder() {
  const rec = currentRecording();
  if (rec && rec.phase === 'recording') return;
  try {
    const folder = recorderHost.native() ? await engineBridge.pickFolder() : PROTO_FOLDER;
    if (!folder) return;
    await saveSettings({ record_folder: folder });
    recorder.settings = { ...(recorder.settings || {}), record_folder: folder };
  } catch (error) {
    commandFailed(error);
  }
}

/* ---------- the record tab ---------- */

function barElement() {
  const n = {};
  n.dot = el('span', { class: 'rb-dot', 'aria-hidden': 'true', hidden: true });
  n.label = el('span', { class: 'rb-label', text: '錄音' });
  n.time = el('span', { class: 'rb-time', text: '未開始' });
  n.gear = el('button', { type: 'button', class: 'rb-gear', 'data-rb': 'settings', 'aria-expanded': 'false', 'aria-controls': 'record-panel', text: '設定', hidden: true });
  n.main = el('button', { type: 'button', class: 'rb-main', 'data-rb': 'start', text: '● 開始' });
  n.side = el('button', { type: 'button', class: 'rb-side', 'data-rb': 'settings', 'aria-controls': 'record-panel', 'aria-expanded': 'false', text: '設定' });
  n.note = el('div', { class: 'rb-note', hidden: true });
  n.root = el('div', { id: 'record-bar', class: 'record-bar', role: 'group', 'aria-label': '錄音' },
    el('div', { class: 'rb-head' }, n.dot, n.label, n.time, n.gear), el('div', { class: 'rb-row' }, n.main, n.side), n.note);
  n.root.addEventListener('click', (event) => {
    const b = event.target.closest('[data-rb]');
    if (!b || b.disabled) return;
    const what = b.getAttribute('data-rb');
    if (what === 'start') startRecording();
    else if (what === 'stop') stopRecording();
    else if (what === 'reveal') reveal(currentRecording() && currentRecording().folder);
    else if (what === 'settings') (recorder.open ? closeRecordPanel() : openRecordPanel());
  });
  return n;
}

function setAction(button, [action, label]) {
  if (button.getAttribute('data-rb') !== action) button.setAttribute('data-rb', action);
  setText(button, label);
}

function renderBar(rec, role) {
  const n = recorder.nodes.bar;
  const v = recordBar(rec);
  setHidden(n.dot, !v.dot);
  setText(n.label, v.label);
  setText(n.time, v.time);
  setAction(n.main, v.main);
  setAction(n.side, v.side);
  setHidden(n.gear, !v.gear);
  const starts = (b) => b.getAttribute('data-rb') === 'start';
  for (const b of [n.main, n.side]) {
    const sends = starts(b) || b.getAttribute('data-rb') === 'stop';
    lock(b, role.preview && sends ? previewLockText : starts(b) && recorder.busy);
  }
  const expanded = recorder.open ? 'true' : 'false';
  for (const b of [n.side, n.gear]) {
    const opener = b.getAttribute('data-rb') === 'settings' && !b.hidden;
    setAttr(b, 'aria-expanded', opener ? expanded : null);
  }
  setHidden(n.note, !v.note);
  if (v.note) setText(n.note, v.note);
}

/* ---------- the settings panel ---------- */

function panelElement() {
  const n = {};
  n.close = el('button', { type: 'button', class: 'rp-close', 'data-rp': 'close', 'aria-label': '關閉錄音設定', text: '×' });
  n.status = el('div', { class: 'rp-status', role: 'status', hidden: true });
  n.count = el('span', { class: 'rp-count' });
  n.rows = el('div', { class: 'rp-rows' });
  const box = (key, label, hint) => {
    const input = el('input', { type: 'checkbox', 'data-rp-flag': key });
    n[key] = input;
    return el('label', { class: 'rp-row rp-flag' }, input, el('span', { class: 'rp-name', text: label }), hint ? el('span', { class: 'rp-hint', text: hint }) : null);
  };
  n.folder = el('div', { class: 'rp-folder' });
  n.change = el('button', { type: 'button', 'data-rp': 'change', text: '更改' });
  n.openFolder = el('button', { type: 'button', 'data-rp': 'open', text: '開啟' });
  n.details = el('div', { class: 'rp-details' });
  n.body = el('div', { class: 'rp-body' },
    el('div', { class: 'rp-sec' }, el('span', { class: 'rp-sec-title', text: '要錄哪些聲音' }), n.count),
    n.rows, box('pgm', '伴奏'), box('metronome', '節拍器'), box('mix', '混音檔', '依你勾選的來源混音,不含殘響與耳機總音量'),
    el('div', { class: 'rp-sec' }, el('span', { class: 'rp-sec-title', text: '儲存位置' }), el('span', { class: 'rp-hint', text: '只存在你的電腦' })),
    el('div', { class: 'rp-folder-row' }, n.folder, n.change, n.openFolder), n.details);
  n.root = el('div', { id: 'record-panel', class: 'record-panel', role: 'dialog', 'aria-label': '錄音設定', hidden: true },
    el('div', { class: 'rp-head' }, el('h3', { class: 'rp-title', text: '錄音設定' }), n.close), n.status, n.body,
    el('div', { class: 'rp-foot' }, el('span', { class: 'rp-small', text: '輸出 WAV 48 kHz／24-bit · 取樣率自動轉換' }), el('button', { type: 'button', 'data-rp': 'close', class: 'rp-done', text: '完成' })));
  n.root.addEventListener('click', (event) => {
    const b = event.target.closest('[data-rp]');
    if (!b || b.disabled) return;
    const what = b.getAttribute('data-rp');
    if (what === 'close') closeRecordPanel();
    else if (what === 'change') changeFolder();
    else if (what === 'open') reveal(recorder.settings && recorder.settings.record_folder);
  });
  n.root.addEventListener('change', (event) => {
    const t = event.target;
    if (!t || t.type !== 'checkbox' || !recorder.tracks) return;
    recorder.touched = true;
    if (t.dataset.rpFlag) recorder.tracks[t.dataset.rpFlag] = t.checked;
    else if (t.dataset.rpMember === 'me') recorder.tracks.me = t.checked;
    else if (t.dataset.rpMember) recorder.tracks.members[Number(t.dataset.rpMember)] = t.checked;
  });
  // Keys pressed inside stay inside; Escape closes.
  n.root.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && !event.isComposing) {
      event.preventDefault();
      closeRecordPanel();
    }
    event.stopPropagation();
  });
  return n;
}

export function openRecordPanel() {
  if (!showsRoom() || !recorder.nodes) return;
  ensureTracks();
  recorder.open = true;
  recorder.rowsSig = '';
  recorder.nodes.panel.root.hidden = false;
  readSettings().then(() => takeSaved(), () => {});
  renderPanel(currentRecording());
  recorder.nodes.panel.close.focus();
}

export function closeRecordPanel() {
  if (!recorder.open) return;
  recorder.open = false;
  if (recorder.nodes) recorder.nodes.panel.root.hidden = true;
}

function rowLook(row) {
  if (row.me || !row.member) return playerLook();
  const looks = snap().looks || {};
  return memberLook(row.member.name, row.member.id, looks[row.member.id] || row.member.look);
}

function renderRows(rec, fonts) {
  const n = recorder.nodes.panel;
  const rs = snap().room_state;
  const rows = recorder.rows;
  const notes = rows.map((r) => muteNote(!r.me && mutedInMix(r.id), r.me ? !!snap().muted : !!(r.member && r.member.muted)));
  if (changed(recorder, 'rowsSig', [rows.map((r) => [r.id, r.name]), notes, rows.map(rowLook), fonts.avatar, rs ? rs.you : null])) {
    n.rows.replaceChildren(...rows.map((r, i) => {
      const face = el('canvas', { class: 'rp-face', width: String(fonts.avatar), height: String(fonts.avatar) });
      drawAvatarFace(face, rowLook(r));
      return el('label', { class: 'rp-row rp-member' }, el('input', { type: 'checkbox', 'data-rp-member': r.me ? 'me' : String(r.id) }), face,
        el('span', { class: 'rp-name', text: r.name }), notes[i] ? el('span', { class: 'rp-hint', text: notes[i] }) : null);
    }));
  }
  const recording = !!rec && rec.phase === 'recording';
  for (const input of n.rows.querySelectorAll('input[data-rp-member]')) {
    const key = input.dataset.rpMember;
    const on = key === 'me' ? recorder.tracks.me : recorder.tracks.members[Number(key)] !== false;
    if (input.checked !== on) input.checked = on;
    if (input.disabled !== recording) input.disabled = recording;
  }
  for (const key of ['pgm', 'metronome', 'mix']) {
    if (n[key].checked !== !!recorder.tracks[key]) n[key].checked = !!recorder.tracks[key];
    if (n[key].disabled !== recording) n[key].disabled = recording;
  }
}

function renderPanel(rec) {
  const n = recorder.nodes.panel;
  ensureTracks();
  const L = recorderHost.layout();
  const area = L || { left: 0, top: 0, mapW: Math.max(0, innerWidth - 300), stripTop: innerHeight };
  const first = panelBox(area, n.root.offsetHeight || 0);
  const fonts = panelFonts(first.big);
  n.root.style.setProperty('--rp-text', fonts.text + 'px');
  n.root.style.setProperty('--rp-title', fonts.title + 'px');
  n.root.style.setProperty('--rp-small', fonts.small + 'px');
  n.root.style.width = first.width + 'px';
  n.root.style.maxHeight = first.maxHeight + 'px';
  renderRows(rec, fonts);
  const status = panelStatus(rec);
  setText(n.status, status);
  setHidden(n.status, !status);
  const recording = !!rec && rec.phase === 'recording';
  const folder = recorder.settings && recorder.settings.record_folder;
  setText(n.folder, folder || NO_FOLDER);
  setProp(n.change, 'disabled', recording);
  setProp(n.openFolder, 'disabled', !folder);
  const details = panelDetails(rec, recorder.note);
  if (changed(recorder, 'detailSig', details)) {
    n.details.replaceChildren(...details.map((line) => el('div', { class: 'rp-detail', text: line })));
  }
  const scrolls = n.body.scrollHeight > n.body.clientHeight + 1;
  setText(n.count, scrolls ? '可上下捲動' : recorder.rows.length + 3 + ' 項可勾');
  const placed = panelBox(area, n.root.offsetHeight);
  n.root.style.left = placed.left + 'px';
  n.root.style.top = placed.top + 'px';
}

/* ---------- per frame ---------- */

/** Builds the tab's content (once); the panel joins the page beside it. */
export function recordBarElement() {
  if (recorder.nodes) return recorder.nodes.bar.root;
  recorder.nodes = { bar: barElement(), panel: panelElement() };
  document.body.append(recorder.nodes.panel.root);
  return recorder.nodes.bar.root;
}

/** Every frame while the room shows: the tab (and the panel while open). Answers the tab's state. */
export function renderRecorder(role = roleContext(), now = recorderHost.now()) {
  if (!recorder.nodes) return null;
  const rec = currentRecording(now);
  renderBar(rec, role);
  if (recorder.open) renderPanel(rec);
  return recordTabState(rec);
}

export const recordTab = (now = recorderHost.now()) => recordTabState(currentRecording(now));

/** Leaving the room scene or the sidebar hiding: the panel closes. */
export function recorderLeftRoom() {
  closeRecordPanel();
}
