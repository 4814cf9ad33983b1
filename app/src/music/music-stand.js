// The music stand "譜架": the player's own charts and the public library, read in any key as
// chord names or scale degrees, collected, uploaded, edited, withdrawn and shared into the
// room, whose members get an invitation to follow. Titles and names only become text nodes.
import { frame, later } from '../base/frame.js';
import { el, setText, setHidden, setAttr, setProp, changed } from '../base/dom.js';
import { snap } from '../engine/page-state.js';
import { engineBridge, fillPath } from '../engine/engine-bridge.js';
import { roleContext } from '../session/room-roles.js';
import { stage, showsRoom } from '../stage/stage.js';
import { isOverlayOpen } from '../stage/overlays.js';
import {
  parseChart, parseChord, transposeSections, transposeBody, signedInterval, keyRoot, keyIsMinor, keyUsesFlats, keyName, toDegree, chordHtml,
  chartProblem, chartEditor, KEY_CHOICES, MAJOR_KEYS, MINOR_ROOTS,
} from './chord-chart.js';
import { chartEditorView } from './chart-editor.js';
import { createChartStore, PROTO_ROOM } from './chart-store.js';
import { accountId } from '../engine/selectors.js';

export const FONT_MIN = 16;
export const FONT_MAX = 40;
const FONT_STEP = 4;
const SEARCH_MS = 300;
const BATCH_MS = 1500;
const TOAST_MS = 2500;
const PUT_AWAY_MS = 4000;
const MARGIN = 12;
const INVITE_OFFSET = 8;
const STYLE_KEY = 'vt-chart-style';

const fresh = () => ({
  tab: 'book', query: '', bookQuery: '', book: null, pub: null, pubQ: null, bookFailed: false, pubFailed: false,
  pubCache: new Map(), missing: new Set(), selected: null, viewKey: null, view: 'chart', note: '',
  editor: null, editorUi: null, editing: null, render: { key: '', node: null },
  room: { id: null, chart: null, seg: undefined, raw: 'null', shown: null, viewKey: null, following: false, invite: null, view: false },
});

export const musicStand = {
  open: false, tall: false, fontPx: 24, style: 'chord', search: { timer: null, token: 0 }, owner: undefined,
  pending: { transpose: null, style: null }, toast: { text: '', until: 0 }, putAway: { text: '', until: 0 },
  nodes: {}, placeSig: '', dirty: true, ...fresh(),
};

// Where the stand may show: over the hall, or beside the room's sidebar above the mixer strip.
export const standHost = {
  inHall: () => isOverlayOpen('hall'),
  inRoom: () => showsRoom(),
  stripTop: () => (stage.layout ? stage.layout.stripTop : null),
  now: () => performance.now(),
};

const proto = createChartStore();
const native = () => engineBridge.native;
function call(method, template, options = {}) {
  if (native()) return engineBridge.apiCall(method, template, options);
  try {
    return proto.call(method, fillPath(template, options.params || {}), options);
  } catch (error) {
    return Promise.reject(error);
  }
}
const report = (name, params) => engineBridge.report(name, params);
const touch = () => { musicStand.dirty = true; };
const failText = (error, fallback) => (error && error.message ? error.message : fallback);

/* ---------- who and where ---------- */

export function standOwner() {
  if (!native()) return 'proto-me';
  return accountId();
}
const roomId = () => (native() ? snap().room_id || null : PROTO_ROOM);
const sceneOk = () => standHost.inHall() || standHost.inRoom();
const fohSeat = () => standHost.inRoom() && roleContext().fohSeat;
const audienceView = () => native() && snap().audience_view === true;
const isMine = (chart) => !!chart && chart.sharer_id != null && String(chart.sharer_id) === String(standOwner());

/* ---------- keys ---------- */

/** The key a chart is read in, keeping the written key's minor or major. */
export function viewedKey(kind, chart) {
  if (!chart) return 'C';
  const raw = kind === 'book' ? chart.my_key || chart.key : kind === 'room' ? musicStand.room.viewKey || chart.key : musicStand.viewKey || chart.key;
  return keyName(keyRoot(raw), keyIsMinor(chart.key));
}
const writtenKey = (chart) => keyName(keyRoot(chart.key), keyIsMinor(chart.key));

/** Whether two room charts are the same chart, whatever key they are shared in. */
export function chartSignature(chart) {
  if (!chart) return '';
  const home = keyIsMinor(chart.key) ? 'Am' : 'C';
  const from = chart.from || {};
  return JSON.stringify([chart.sharer_id, chart.title, from.kind ?? null, from.id ?? null, transposeBody(chart.body || '', chart.key, home)]);
}

/* ---------- analytics batching ---------- */

function batch(kind, name, params, chartId) {
  const p = musicStand.pending;
  if (kind === 'transpose' && p.transpose && p.transpose.chart !== chartId) flush('transpose');
  if (p[kind]) clearTimeout(p[kind].timer);
  p[kind] = { name, params, chart: chartId, timer: setTimeout(() => flush(kind), BATCH_MS) };
}
function flush(kind) {
  const entry = musicStand.pending[kind];
  if (!entry) return;
  clearTimeout(entry.timer);
  musicStand.pending[kind] = null;
  report(entry.name, entry.params);
}
const dropPending = () => {
  for (const k of ['transpose', 'style']) if (musicStand.pending[k]) clearTimeout(musicStand.pending[k].timer);
  musicStand.pending = { transpose: null, style: null };
};

/* ---------- toast and notes ---------- */

function toast(text) {
  musicStand.toast = { text, until: standHost.now() + TOAST_MS };
  touch();
}
function note(text) {
  musicStand.note = text || '';
  touch();
}

/* ---------- loading ---------- */

function guard(fn) {
  const owner = musicStand.owner;
  return (value) => { if (musicStand.owner === owner) fn(value); };
}

export function loadBook() {
  const done = new Promise((resolve) => {
    call('GET', '/v1/me/charts').then(guard((reply) => {
      musicStand.book = Array.isArray(reply && reply.charts) ? reply.charts : [];
      musicStand.bookFailed = false;
      touch();
      resolve(true);
    }), guard(() => {
      musicStand.bookFailed = true;
      touch();
      resolve(false);
    }));
  });
  return done;
}

function searchPublic(now) {
  const s = musicStand.search;
  clearTimeout(s.timer);
  s.token += 1;
  const token = s.token;
  const q = musicStand.query.trim();
  const go = () => {
    const path = q ? '/v1/charts?q=' + encodeURIComponent(q) : '/v1/charts';
    call('GET', path).then(guard((reply) => {
      if (token !== s.token) return;
      const list = (Array.isArray(reply && reply.charts) ? reply.charts : []).slice().sort((a, b) => (b.favs || 0) - (a.favs || 0));
      for (const c of list) musicStand.pubCache.set(String(c.id), c);
      musicStand.pub = list;
      musicStand.pubQ = q;
      musicStand.pubFailed = false;
      touch();
    }), guard(() => {
      if (token !== s.token) return;
      musicStand.pubFailed = true;
      musicStand.pubQ = q;
      touch();
    }));
  };
  if (now || !q) go();
  else s.timer = later(go, SEARCH_MS);
}

/** A public chart by id: from the cache or fetched once; a 404 marks it gone. */
async function publicChart(id) {
  const key = String(id);
  if (musicStand.pubCache.has(key)) return musicStand.pubCache.get(key);
  const c = await call('GET', '/v1/charts/{id}', { params: { id: key } });
  musicStand.pubCache.set(key, c);
  return c;
}

function fetchSource(id) {
  const key = String(id);
  if (musicStand.pubCache.has(key) || musicStand.missing.has(key)) return;
  musicStand.missing.add(key);
  call('GET', '/v1/charts/{id}', { params: { id: key } }).then(guard((c) => {
    musicStand.missing.delete(key);
    musicStand.pubCache.set(key, c);
    touch();
  }), guard((error) => {
    // Gone stays gone; any other failure is asked again on the next selection.
    if (!(error && error.status === 404)) musicStand.missing.delete(key);
  }));
}

/* ---------- the selection ---------- */

function bookChart(id) {
  return (musicStand.book || []).find((c) => String(c.id) === String(id)) || null;
}
function pubChart(id) {
  return (musicStand.pub || []).find((c) => String(c.id) === String(id)) || musicStand.pubCache.get(String(id)) || null;
}
/** The shown chart: {kind, id, chart} or null. */
export function shownChart() {
  const sel = musicStand.selected;
  if (!sel) return null;
  const chart = sel.kind === 'book' ? bookChart(sel.id) : sel.kind === 'pub' ? pubChart(sel.id) : musicStand.room.shown;
  return chart ? { kind: sel.kind, id: sel.id, chart } : null;
}

function leaveForm() {
  musicStand.view = 'chart';
  musicStand.editor = null;
  musicStand.editorUi = null;
  musicStand.editing = null;
  musicStand.nodes.form = null;
}

export function selectChart(kind, id) {
  const sel = musicStand.selected;
  if (sel && sel.kind === kind && String(sel.id) === String(id)) {
    if (musicStand.view !== 'chart') leaveForm();
    touch();
    return;
  }
  flush('transpose');
  musicStand.note = '';
  musicStand.viewKey = null;
  if (musicStand.view !== 'chart') leaveForm();
  musicStand.selected = { kind, id };
  const room = musicStand.room;
  if (kind === 'room') {
    room.shown = room.chart;
    room.viewKey = null;
    room.following = !isMine(room.chart);
  } else report('chart_open', { from: kind === 'book' ? 'book' : 'search', in_room: standHost.inRoom() ? 'room' : 'hall' });
  if (kind === 'book') {
    const c = bookChart(id);
    if (c && c.chart_id != null) fetchSource(c.chart_id);
  }
  touch();
}

/* ---------- open and close ---------- */

export function openStand() {
  if (musicStand.open || !sceneOk() || fohSeat()) return false;
  checkOwner();
  musicStand.open = true;
  loadBook();
  if (musicStand.tab === 'pub') searchPublic(true);
  touch();
  return true;
}

export function closeStand() {
  if (!musicStand.open) return;
  musicStand.open = false;
  flush('transpose');
  flush('style');
  musicStand.viewKey = null;
  const tip = document.getElementById('sb-tip');
  if (tip) tip.hidden = true;
  touch();
}

export function toggleStand() {
  if (musicStand.open) closeStand();
  else openStand();
}

/** Escape in the hall closes the stand while it shows a chart (not a form). */
export function standEscape() {
  if (!musicStand.open || !standShown() || musicStand.view !== 'chart') return false;
  closeStand();
  return true;
}

export const standShown = () => musicStand.open && sceneOk();

function checkOwner() {
  const owner = standOwner();
  if (owner === musicStand.owner) return;
  musicStand.owner = owner;
  dropPending();
  clearTimeout(musicStand.search.timer);
  musicStand.search.token += 1;
  Object.assign(musicStand, fresh());
  if (musicStand.open) {
    loadBook();
    if (musicStand.tab === 'pub') searchPublic(true);
  }
  touch();
}

/* ---------- reading in another key ---------- */

function shareBody(chart, fromKey, toKey) {
  return transposeBody(chart.body || '', fromKey, toKey);
}

async function putRoomChart(payload) {
  const id = roomId();
  const reply = await call('PUT', '/v1/rooms/{id}/chart', { params: { id }, body: payload });
  if (!audienceView() && reply && typeof reply === 'object') {
    const room = musicStand.room;
    room.chart = reply;
    changed(room, 'raw', reply);
    if (!room.shown || isMine(room.shown) || musicStand.selected?.kind !== 'room') room.shown = reply;
    room.viewKey = null;
  }
  touch();
  return reply;
}

/** Re-shares the room chart when the player shared this very chart. */
function reshareIfShared(kind, id, chart, key) {
  const rc = musicStand.room.chart;
  if (!standHost.inRoom() || !rc || !isMine(rc) || !rc.from || rc.from.kind !== kind || String(rc.from.id) !== String(id)) return;
  putRoomChart({ title: chart.title, key, body: shareBody(chart, chart.key, key), from: { kind, id: chart.id } }).catch((e) => note(failText(e, '沒有分享出去,等一下再試。')));
}

export function setViewKey(key) {
  const shown = shownChart();
  if (!shown) return;
  const { kind, chart } = shown;
  const next = keyName(keyRoot(key), keyIsMinor(chart.key));
  if (keyRoot(next) === keyRoot(viewedKey(kind, chart))) return;
  const steps = signedInterval(keyRoot(next) - keyRoot(chart.key));
  batch('transpose', 'chart_transpose', { steps }, kind + ':' + shown.id);
  if (kind === 'book') {
    const before = chart.my_key;
    chart.my_key = next;
    call('PUT', '/v1/me/charts/{id}', { params: { id: chart.id }, body: { my_key: next } }).then(guard((reply) => {
      if (reply && reply.id != null) Object.assign(chart, reply);
      touch();
    }), guard((e) => {
      chart.my_key = before;
      note(failText(e, 'key 沒有存起來,等一下再試。'));
    }));
    reshareIfShared('book', chart.id, chart, next);
  } else if (kind === 'pub') {
    musicStand.viewKey = next;
    reshareIfShared('pub', chart.id, chart, next);
  } else {
    const room = musicStand.room;
    if (isMine(chart)) {
      putRoomChart({ title: chart.title, key: next, body: shareBody(chart, chart.key, next), ...(chart.from ? { from: chart.from } : {}) })
        .catch((e) => note(failText(e, '沒有分享出去,等一下再試。')));
    } else {
      room.viewKey = next;
      room.following = false;
    }
  }
  touch();
}

function stepKey(delta) {
  const shown = shownChart();
  if (shown) setViewKey(MAJOR_KEYS[(keyRoot(viewedKey(shown.kind, shown.chart)) + delta + 12) % 12]);
}

function setStyle(style) {
  if (musicStand.style === style) return;
  musicStand.style = style;
  try { localStorage.setItem(STYLE_KEY, style); } catch { /* private mode */ }
  batch('style', 'chart_style', { style });
  touch();
}

/* ---------- collecting, removing, withdrawing ---------- */

const collectedId = (pubId) => (musicStand.book || []).some((c) => c.chart_id != null && String(c.chart_id) === String(pubId));

export async function collect(pubId, key) {
  const owner = musicStand.owner;
  try {
    if (!musicStand.book) await loadBook();
    if (owner !== musicStand.owner) return;
    const pub = await publicChart(pubId);
    if (owner !== musicStand.owner || collectedId(pubId)) return;
    let mine = await call('POST', '/v1/me/charts', { body: { chart_id: pub.id } });
    if (keyRoot(key) !== keyRoot(pub.key)) mine = await call('PUT', '/v1/me/charts/{id}', { params: { id: mine.id }, body: { my_key: key } });
    if (owner !== musicStand.owner) return;
    pub.favs = (pub.favs || 0) + 1;
    const listed = (musicStand.pub || []).find((c) => String(c.id) === String(pub.id));
    if (listed && listed !== pub) listed.favs = pub.favs;
    musicStand.book = [mine, ...(musicStand.book || []).filter((c) => String(c.id) !== String(mine.id))];
    toast('收藏了「' + pub.title + '」,用 ' + key + ' 記');
  } catch (e) {
    if (owner === musicStand.owner) note(failText(e, '收藏沒有成功,等一下再試。'));
  }
}

async function removeMine(chart) {
  flush('transpose');
  try {
    await call('DELETE', '/v1/me/charts/{id}', { params: { id: chart.id } });
    musicStand.book = (musicStand.book || []).filter((c) => c !== chart);
    musicStand.selected = null;
    toast('已從我的譜拿掉「' + chart.title + '」');
  } catch (e) {
    note(failText(e, '沒有拿掉,等一下再試。'));
  }
}

async function withdraw(chart) {
  flush('transpose');
  try {
    await call('DELETE', '/v1/charts/{id}', { params: { id: chart.id } });
    musicStand.missing.add(String(chart.id));
    musicStand.pubCache.delete(String(chart.id));
    musicStand.pub = (musicStand.pub || []).filter((c) => String(c.id) !== String(chart.id));
    musicStand.selected = null;
    toast('「' + chart.title + '」已下架;收藏的人手上那份不受影響');
  } catch (e) {
    note(failText(e, '沒有下架,等一下再試。'));
  }
}

/* ---------- sharing into the room ---------- */

async function share(kind, chart) {
  const key = viewedKey(kind, chart);
  try {
    await putRoomChart({ title: chart.title, key, body: shareBody(chart, chart.key, key), from: { kind, id: chart.id } });
    report('chart_share', { from: kind });
    toast('請房裡的人看「' + chart.title + '」');
  } catch (e) {
    note(failText(e, '沒有分享出去,等一下再試。'));
  }
}

async function takeBack() {
  try {
    await call('DELETE', '/v1/rooms/{id}/chart', { params: { id: roomId() } });
    if (!native()) applyRoomChart(null);
    toast('收回了');
  } catch (e) {
    note(failText(e, '沒有收回,等一下再試。'));
  }
}

/* ---------- following the room ---------- */

function applyRoomChart(chart) {
  const room = musicStand.room;
  const before = room.chart;
  room.chart = chart;
  changed(room, 'raw', chart ?? null);
  if (!chart) {
    room.following = false;
    room.invite = null;
    room.shown = null;
    if (musicStand.selected && musicStand.selected.kind === 'room') musicStand.selected = null;
    const role = standHost.inRoom() ? roleContext() : null;
    if (before && !isMine(before) && role && !role.listener && !role.fohSeat) {
      musicStand.putAway = { text: (before.sharer_name || '') + '收起了譜', until: standHost.now() + PUT_AWAY_MS };
    }
  } else if (isMine(chart)) {
    const looking = musicStand.selected && musicStand.selected.kind === 'room' && room.shown && !isMine(room.shown);
    if (!looking) {
      room.shown = chart;
      room.viewKey = null;
    }
  } else if (before && chartSignature(before) === chartSignature(chart)) {
    if (room.following) {
      room.shown = chart;
      room.viewKey = null;
    } else if (room.invite) room.invite = chart;
  } else {
    room.following = false;
    room.invite = chart;
  }
  touch();
}

function followRoom() {
  const room = musicStand.room;
  const inRoom = standHost.inRoom();
  const id = inRoom ? roomId() : null;
  const events = snap().events;
  const seg = native() ? (events && events.room_chart) || null : room.seg;
  const view = audienceView();
  if (id === room.id && seg === room.seg && view === room.view) return;
  if (id !== room.id) Object.assign(room, fresh().room);
  room.id = id;
  room.seg = seg;
  room.view = view;
  if (!native()) return;
  const chart = !view && seg && String(seg.room_id) === String(id) ? seg.chart || null : null;
  if (changed(room, 'raw', chart ?? null)) applyRoomChart(chart);
}

function answerInvite(yes) {
  const room = musicStand.room;
  const chart = room.invite;
  if (!chart) return;
  room.invite = null;
  report('chart_share_accept', { ok: yes ? 'yes' : 'no' });
  if (yes) {
    if (!musicStand.open) openStand();
    musicStand.selected = null;
    selectChart('room', 'room');
    room.shown = chart;
    room.following = true;
  }
  touch();
}

/* ---------- upload and edit ---------- */

function openForm(mode, kind, chart) {
  flush('transpose');
  musicStand.view = mode;
  musicStand.editing = chart ? { kind, id: chart.id } : null;
  musicStand.note = '';
  musicStand.editor = chartEditor(chart ? chart.body : '');
  musicStand.nodes.form = buildForm(mode, kind, chart);
  touch();
}

function buildForm(mode, kind, chart) {
  const title = el('input', { class: 'cs-f-title', maxlength: '80', placeholder: '例:Blue Bossa', 'aria-label': '歌名' });
  title.value = chart ? chart.title : '';
  const key = el('select', { class: 'cs-f-key', 'aria-label': 'Key' }, ...KEY_CHOICES.map((k) => el('option', { value: k, text: k })));
  const startKey = chart ? chart.key : 'C';
  key.value = KEY_CHOICES.includes(startKey) ? startKey : keyName(keyRoot(startKey), keyIsMinor(startKey));
  const edBox = el('div', { class: 'cs-f-editor' });
  const error = el('span', { class: 'cs-f-error', role: 'alert' });
  const save = el('button', { type: 'button', class: 'cs-f-save', text: mode === 'upload' ? '上傳成公版' : '存檔' });
  const cancel = el('button', { type: 'button', class: 'cs-f-cancel', text: '取消' });
  const hint = mode === 'upload' ? '上傳後就是公版:所有登入的人都看得到、能收藏。會同時放一份進你的譜。'
    : kind === 'book' ? '改的是你自己這一份,不影響公版。' : '改公版不會影響已經收藏的人手上那份。';
  const form = el('div', { class: 'cs-form' },
    el('label', { class: 'cs-f-row' }, el('span', { text: '歌名' }), title),
    el('label', { class: 'cs-f-row' }, el('span', { text: 'Key' }), key),
    edBox, el('p', { class: 'cs-f-note', text: hint }), el('div', { class: 'cs-f-foot' }, save, cancel, error));
  const editor = musicStand.editor;
  musicStand.editorUi = chartEditorView(edBox, editor, { useFlats: keyUsesFlats(key.value), onChange: () => { error.textContent = ''; } });
  key.addEventListener('change', () => {
    editor.respell(keyUsesFlats(key.value));
    musicStand.editorUi.setFlats(keyUsesFlats(key.value));
  });
  cancel.addEventListener('click', () => {
    leaveForm();
    touch();
  });
  let busy = false;
  save.addEventListener('click', async () => {
    if (busy) return;
    editor.commitType(false);
    const problem = chartProblem(title.value, editor.sections);
    if (problem) {
      error.textContent = problem;
      return;
    }
    const body = { title: title.value.trim(), key: key.value, body: editor.text };
    busy = true;
    save.disabled = true;
    try {
      await saveForm(mode, kind, chart, body);
    } catch (e) {
      error.textContent = failText(e, '沒有存起來,等一下再試。');
    } finally {
      busy = false;
      save.disabled = false;
    }
  });
  return form;
}

async function saveForm(mode, kind, chart, body) {
  const owner = musicStand.owner;
  if (mode === 'upload') {
    const made = await call('POST', '/v1/charts', { body });
    if (owner !== musicStand.owner) return;
    musicStand.pubCache.set(String(made.id), made);
    leaveForm();
    musicStand.tab = 'pub';
    musicStand.query = '';
    musicStand.selected = null;
    selectChart('pub', made.id);
    loadBook();
    searchPublic(true);
    toast('「' + body.title + '」上傳成公版,也放進你的譜了');
  } else if (kind === 'book') {
    const myKey = body.key === chart.key ? chart.my_key ?? null : body.key;
    const reply = await call('PUT', '/v1/me/charts/{id}', { params: { id: chart.id }, body: { ...body, my_key: myKey } });
    if (owner !== musicStand.owner) return;
    Object.assign(chart, reply && typeof reply === 'object' ? reply : { ...body, my_key: myKey });
    leaveForm();
    toast('存好了');
  } else {
    const reply = await call('PUT', '/v1/charts/{id}', { params: { id: chart.id }, body });
    if (owner !== musicStand.owner) return;
    Object.assign(chart, reply && typeof reply === 'object' ? reply : body);
    musicStand.pubCache.set(String(chart.id), chart);
    leaveForm();
    toast('公版改好了');
  }
}

/* ---------- markup ---------- */

function build() {
  const n = musicStand.nodes;
  const btn = (text, act, extra = {}) => el('button', { type: 'button', 'data-cs': act, ...extra, text });
  n.sub = el('span', { class: 'cs-sub' });
  n.smaller = btn('A-', 'font-down', { title: '字小' });
  n.bigger = btn('A+', 'font-up', { title: '字大' });
  n.tall = btn('＋', 'tall', { title: '拉到視窗底' });
  n.roomEntry = btn('', 'room', { class: 'cs-room-entry', hidden: true });
  n.tabBook = btn('我的譜', 'tab-book', { role: 'tab', class: 'cs-tab' });
  n.tabPub = btn('公版譜庫', 'tab-pub', { role: 'tab', class: 'cs-tab' });
  n.search = el('input', { class: 'cs-search', type: 'search', maxlength: '50', placeholder: '搜歌名' });
  n.list = el('div', { class: 'cs-list', role: 'list' });
  n.main = el('div', { class: 'cs-main' });
  n.toast = el('div', { class: 'cs-toast', role: 'status' });
  n.root = el('section', { id: 'chart-stand', role: 'dialog', 'aria-label': '譜架', hidden: true },
    el('div', { class: 'cs-head' }, el('h2', { text: '譜架' }), n.sub, el('span', { class: 'cs-fill' }), n.smaller, n.bigger, n.tall,
      btn('×', 'close', { title: '關閉', 'aria-label': '關閉譜架' })),
    el('div', { class: 'cs-body' },
      el('div', { class: 'cs-side' }, n.roomEntry, el('div', { class: 'cs-tabs', role: 'tablist' }, n.tabBook, n.tabPub), n.search, n.list,
        btn('＋ 上傳一份公版', 'upload', { class: 'cs-upload' })),
      n.main),
    n.toast);
  n.inviteText = el('span', { class: 'ci-text' });
  n.invite = el('div', { id: 'chart-invite', role: 'alertdialog', hidden: true }, n.inviteText,
    el('button', { type: 'button', 'data-ci': 'yes', text: '同意' }), el('button', { type: 'button', 'data-ci': 'no', text: '不要' }));
  n.putAway = el('div', { id: 'chart-put-away', role: 'status', hidden: true });
  n.root.addEventListener('click', onClick);
  n.invite.addEventListener('click', (event) => {
    const b = event.target.closest('[data-ci]');
    if (b) answerInvite(b.getAttribute('data-ci') === 'yes');
  });
  n.search.addEventListener('input', () => {
    const text = n.search.value.slice(0, 50);
    if (musicStand.tab === 'pub') {
      musicStand.query = text;
      searchPublic(false);
    } else musicStand.bookQuery = text;
    touch();
  });
  document.body.append(n.root, n.invite, n.putAway);
}

function onClick(event) {
  const b = event.target.closest('[data-cs]');
  if (!b || b.disabled) return;
  const act = b.getAttribute('data-cs');
  const shown = shownChart();
  if (act === 'close') closeStand();
  else if (act === 'font-down') musicStand.fontPx = Math.max(FONT_MIN, musicStand.fontPx - FONT_STEP);
  else if (act === 'font-up') musicStand.fontPx = Math.min(FONT_MAX, musicStand.fontPx + FONT_STEP);
  else if (act === 'tall') musicStand.tall = !musicStand.tall;
  else if (act === 'tab-book' || act === 'tab-pub') switchTab(act === 'tab-pub' ? 'pub' : 'book');
  else if (act === 'pick') selectChart(b.getAttribute('data-kind'), b.getAttribute('data-id'));
  else if (act === 'room') selectChart('room', 'room');
  else if (act === 'upload') openForm('upload', 'pub', null);
  else if (act === 'key') setViewKey(b.getAttribute('data-key'));
  else if (act === 'flat') stepKey(-1);
  else if (act === 'sharp') stepKey(1);
  else if (act === 'home' && shown) setViewKey(shown.chart.key);
  else if (act === 'style-chord' || act === 'style-degree') setStyle(act === 'style-degree' ? 'degree' : 'chord');
  else if (act === 'follow') {
    const room = musicStand.room;
    room.following = true;
    room.shown = room.chart;
    room.viewKey = null;
  } else if (!shown) return;
  else if (act === 'collect') collect(shown.kind === 'room' ? shown.chart.from.id : shown.chart.id, viewedKey(shown.kind, shown.chart));
  else if (act === 'edit') openForm('edit', shown.kind, shown.chart);
  else if (act === 'remove') removeMine(shown.chart);
  else if (act === 'withdraw') withdraw(shown.chart);
  else if (act === 'share') share(shown.kind, shown.chart);
  else if (act === 'take-back') takeBack();
  touch();
}

function switchTab(tab) {
  if (musicStand.tab === tab) return;
  musicStand.tab = tab;
  if (tab === 'pub' && (musicStand.pub === null || musicStand.pubQ !== musicStand.query.trim())) searchPublic(true);
}

const dateText = (iso) => {
  const d = new Date(iso || '');
  if (Number.isNaN(d.getTime())) return '';
  const two = (v) => String(v).padStart(2, '0');
  return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate());
};

const HEART = 'M6 11 1.5 6.5A2.6 2.6 0 0 1 6 3a2.6 2.6 0 0 1 4.5 3.5z';
function heart() {
  const s = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  s.setAttribute('viewBox', '0 0 12 12');
  s.setAttribute('width', '12');
  s.setAttribute('height', '12');
  s.setAttribute('aria-hidden', 'true');
  const p = document.createElementNS('http://www.w3.org/2000/svg', 'path');
  p.setAttribute('d', HEART);
  p.setAttribute('fill', 'currentColor');
  s.append(p);
  return s;
}
const favTip = (n) => (n > 0 ? n + ' 個人收藏了這份譜' : '還沒有人收藏');

function renderList() {
  const n = musicStand.nodes;
  const pubTab = musicStand.tab === 'pub';
  n.tabBook.setAttribute('aria-selected', String(!pubTab));
  n.tabPub.setAttribute('aria-selected', String(pubTab));
  const text = pubTab ? musicStand.query : musicStand.bookQuery;
  if (n.search.value !== text) n.search.value = text;
  n.search.setAttribute('aria-label', pubTab ? '搜公版譜庫' : '搜我的譜');
  const sel = musicStand.selected;
  const rows = [];
  let empty = '';
  const fake = !native();
  if (!pubTab) {
    const filter = musicStand.bookQuery.trim().toLowerCase();
    const list = musicStand.book;
    if (musicStand.bookFailed && !list) empty = '讀不到我的譜,關掉再打開試試。';
    else if (!list) empty = '載入中…';
    else if (!list.length) empty = '我的譜還是空的。到「公版譜庫」收藏,或上傳一份。';
    else {
      const shown = list.filter((c) => String(c.title || '').toLowerCase().includes(filter));
      if (!shown.length) empty = '沒有符合的譜。';
      for (const c of shown) {
        const v = viewedKey('book', c);
        const keys = '原調 ' + c.key + (keyRoot(v) !== keyRoot(c.key) ? ' → 我看 ' + v : '');
        rows.push(row('book', c, [el('span', { class: 'cs-r-title', text: c.title }), el('span', { class: 'cs-r-key', text: v }),
          el('span', { class: 'cs-r-meta', text: keys })], fake));
      }
    }
    setText(n.sub, '我的譜 · ' + (list ? list.length : 0) + ' 首');
  } else {
    const list = musicStand.pub;
    if (musicStand.pubFailed) empty = '讀不到公版譜庫,等一下再試。';
    else if (!list) empty = '載入中…';
    else if (!list.length) empty = musicStand.pubQ ? '沒有符合的譜。' : '公版譜庫還沒有譜。上傳第一份吧。';
    else {
      for (const c of list) {
        const tag = String(c.uploader_id) === String(musicStand.owner) ? '我上傳的' : collectedId(c.id) ? '已收藏' : '';
        rows.push(row('pub', c, [el('span', { class: 'cs-r-title', text: c.title }), el('span', { class: 'cs-r-key', text: c.key }),
          el('span', { class: 'cs-r-meta' }, el('span', { text: (c.uploader_name || '') + ' · ' }),
            el('span', { class: 'cs-fav', 'data-tip': favTip(c.favs || 0) }, heart(), el('span', { text: String(c.favs || 0) }))),
          tag ? el('span', { class: 'cs-tag', text: tag }) : null], fake));
      }
    }
    setText(n.sub, '公版譜庫 · ' + (list ? list.length : 0) + ' 份 · 依收藏排序');
  }
  function row(kind, c, parts, proto) {
    const on = sel && sel.kind === kind && String(sel.id) === String(c.id);
    return el('button', { type: 'button', role: 'listitem', class: on ? 'cs-row on' : 'cs-row', 'data-cs': 'pick', 'data-kind': kind, 'data-id': c.id },
      ...parts, proto ? el('span', { class: 'cs-tag cs-fake', text: '假的' }) : null);
  }
  n.list.replaceChildren(...(empty ? [el('p', { class: 'cs-empty', text: empty })] : []), ...rows);
  const rc = musicStand.room.chart;
  n.roomEntry.hidden = !rc || !standHost.inRoom();
  if (rc) {
    n.roomEntry.replaceChildren(el('span', { text: '房裡的譜' }), el('span', { class: 'cs-r-meta', text: isMine(rc) ? '你分享的' : (rc.sharer_name || '') + ' 分享的' }));
    n.roomEntry.classList.toggle('on', !!(sel && sel.kind === 'room'));
  }
}

function originLine(kind, chart) {
  if (kind === 'book') {
    const date = dateText(chart.created_at);
    if (chart.chart_id == null) return '自己上傳的 · ' + date;
    const src = musicStand.pubCache.get(String(chart.chart_id));
    return src && src.uploader_name ? '收藏自 ' + src.uploader_name + ' 的公版 · ' + date : '收藏自公版 · ' + date;
  }
  if (kind === 'room') return isMine(chart) ? '房裡的譜 · 你分享的' : '房裡的譜 · ' + (chart.sharer_name || '') + ' 分享的';
  return (chart.uploader_name || '') + ' 上傳 · ' + dateText(chart.created_at) + ' · ' + (chart.favs || 0);
}

function chartBody(kind, id, chart, key) {
  if (!changed(musicStand.render, 'key', [kind, kind === 'room' ? chart.version : id, chart.key, keyRoot(key), (chart.body || '').length, chart.updated_at, musicStand.style, chart.body])) {
    return musicStand.render.node;
  }
  const parsed = parseChart(chart.body || '');
  const d = signedInterval(keyRoot(key) - keyRoot(chart.key));
  const sections = d === 0 ? parsed.sections : transposeSections(parsed.sections, d, keyUsesFlats(key));
  const box = el('div', { class: 'cs-chart' });
  if (parsed.unknown.length) box.append(el('p', { class: 'cs-warn', text: '認不出的和弦(照原樣、不轉):' + parsed.unknown.join('、') }));
  let number = 0;
  for (const s of sections) {
    if (s.name) box.append(el('h4', { class: 'cs-sec', text: s.name }));
    const grid = el('div', { class: 'cs-bars' });
    for (const bar of s.bars) {
      number += 1;
      const cell = el('div', { class: 'cs-bar' }, el('span', { class: 'cs-bar-n', text: String(number) }));
      for (const t of bar) {
        if (t === '%') {
          cell.append(el('span', { class: 'cs-chord cs-repeat', title: '同上一小節', text: '%' }));
          continue;
        }
        const known = !!parseChord(t);
        const shown = known && musicStand.style === 'degree' ? toDegree(t, key) : t;
        const span = el('span', { class: known ? 'cs-chord' : 'cs-chord cs-bad' });
        // Markup comes only from chordHtml, which escapes every piece of the token.
        span.innerHTML = chordHtml(shown, known);
        cell.append(span);
      }
      grid.append(cell);
    }
    box.append(grid);
  }
  if (!number) box.append(el('p', { class: 'cs-empty', text: '還沒有小節。' }));
  musicStand.render.node = box;
  return box;
}

function renderMain() {
  const n = musicStand.nodes;
  if (musicStand.view !== 'chart' && n.form) {
    if (n.main.firstChild !== n.form) n.main.replaceChildren(n.form);
    return;
  }
  const shown = shownChart();
  if (!shown) {
    n.main.replaceChildren(el('p', { class: 'cs-hint' }, '左邊點一首歌就會在這裡顯示。', el('br'), '公版的譜可以直接看、轉調,按「收藏」才會進我的譜。'));
    return;
  }
  const { kind, chart } = shown;
  const key = viewedKey(kind, chart);
  const written = writtenKey(chart);
  const minor = keyIsMinor(chart.key);
  const names = minor ? MINOR_ROOTS.map((r) => r + 'm') : MAJOR_KEYS;
  const keyRow = el('div', { class: 'cs-keys' }, ...names.map((k) => {
    const b = el('button', { type: 'button', class: 'cs-key', 'data-cs': 'key', 'data-key': k, 'aria-pressed': String(keyRoot(k) === keyRoot(key)), text: k });
    if (keyRoot(k) === keyRoot(chart.key)) {
      b.classList.add('orig');
      b.title = '原調';
    }
    return b;
  }),
  el('button', { type: 'button', 'data-cs': 'flat', title: '降半音', text: '♭' }),
  el('button', { type: 'button', 'data-cs': 'sharp', title: '升半音', text: '♯' }),
  el('button', { type: 'button', 'data-cs': 'home', disabled: keyRoot(key) === keyRoot(chart.key), text: '回原調 ' + written }),
  el('button', { type: 'button', 'data-cs': 'style-chord', 'aria-pressed': String(musicStand.style === 'chord'), text: '和弦' }),
  el('button', { type: 'button', 'data-cs': 'style-degree', 'aria-pressed': String(musicStand.style === 'degree'), text: '級數' }));
  const room = musicStand.room;
  if (kind === 'room' && !isMine(chart) && !room.following) keyRow.append(el('button', { type: 'button', 'data-cs': 'follow', text: '跟著 ' + (chart.sharer_name || '') }));
  const d = signedInterval(keyRoot(key) - keyRoot(chart.key));
  keyRow.append(el('span', { class: 'cs-shift', text: d === 0 ? '原調' : '轉了 ' + (d > 0 ? '+' : '-') + Math.abs(d) + ' 個半音' }));
  const chartNode = chartBody(kind, shown.id, chart, key);
  chartNode.style.fontSize = musicStand.fontPx + 'px';
  const footBox = el('div', { class: 'cs-foot' });
  const foot = { append: (...parts) => footBox.append(...parts.filter(Boolean)) };
  const inRoom = standHost.inRoom();
  const rc = room.chart;
  const shareButton = () => (inRoom ? el('button', { type: 'button', 'data-cs': 'share', text: rc && isMine(rc) ? '換成這份' : '邀請大家看這份' }) : null);
  const collectButton = (pubId) => (collectedId(pubId)
    ? el('button', { type: 'button', disabled: true, text: '已在我的譜' })
    : el('button', { type: 'button', 'data-cs': 'collect', text: '收藏(用 ' + key + ' 記)' }));
  if (kind === 'book') {
    foot.append(el('span', { text: '這是你自己的一份,key 會記住。' }), shareButton(),
      el('button', { type: 'button', 'data-cs': 'edit', text: '改內容' }), el('button', { type: 'button', 'data-cs': 'remove', text: '從我的譜拿掉' }));
  } else if (kind === 'pub') {
    const own = String(chart.uploader_id) === String(musicStand.owner);
    foot.append(el('span', { text: '公版 · 所有登入的人都看得到' }), shareButton(),
      own ? el('button', { type: 'button', 'data-cs': 'edit', text: '改公版' }) : null,
      own ? el('button', { type: 'button', 'data-cs': 'withdraw', text: '下架' }) : null, collectButton(chart.id));
  } else {
    const role = inRoom ? roleContext() : {};
    foot.append(el('span', { text: isMine(chart) ? '房裡的人看的是這份' : '不會進我的譜' }));
    if (isMine(chart) || role.manage || role.manageLocked) {
      const locked = !isMine(chart) && role.manageLocked;
      foot.append(el('button', { type: 'button', 'data-cs': 'take-back', disabled: locked, 'data-tip': locked ? '先現身才能收回' : null, text: '收回' }));
    }
    if (chart.from && chart.from.kind === 'pub') foot.append(collectButton(chart.from.id));
  }
  n.main.replaceChildren(el('h3', { class: 'cs-title', text: chart.title }), el('p', { class: 'cs-origin', text: originLine(kind, chart) }),
    keyRow, chartNode, el('p', { class: 'cs-note', role: 'alert', text: musicStand.note }), footBox);
}

/* ---------- per frame ---------- */

function place() {
  const n = musicStand.nodes;
  const hall = standHost.inHall();
  const side = document.getElementById('sidebar');
  const sideW = side && side.offsetWidth ? side.offsetWidth : 300;
  const areaW = hall ? innerWidth : innerWidth - sideW;
  const canvas = document.getElementById('game');
  const stageBottom = canvas ? canvas.getBoundingClientRect().bottom : innerHeight;
  const stripTop = hall ? null : standHost.stripTop();
  const manage = !hall && standHost.inRoom() ? roleContext().manage : false;
  if (!changed(musicStand, 'placeSig', [hall, musicStand.open, musicStand.tall, areaW, innerHeight, stageBottom, stripTop, manage])) return;
  let bottom = musicStand.tall || hall ? innerHeight - MARGIN : Math.min(stageBottom, innerHeight);
  if (!hall && stripTop != null) bottom = Math.min(bottom, stripTop - MARGIN);
  Object.assign(n.root.style, {
    left: MARGIN + 'px', top: MARGIN + 'px', width: Math.max(0, areaW - 2 * MARGIN) + 'px', height: Math.max(0, bottom - MARGIN) + 'px',
  });
  n.area = { width: areaW };
}

function placeInvite(shownStand) {
  const n = musicStand.nodes;
  if (shownStand) {
    const r = n.root.getBoundingClientRect();
    const head = n.root.querySelector('.cs-head').getBoundingClientRect();
    n.invite.style.top = head.bottom + 'px';
    n.invite.style.left = '';
    n.invite.style.right = Math.max(0, innerWidth - r.right + INVITE_OFFSET) + 'px';
  } else {
    const side = document.getElementById('sidebar');
    const sideW = side && side.offsetWidth ? side.offsetWidth : 300;
    n.invite.style.top = MARGIN + 'px';
    n.invite.style.left = '';
    n.invite.style.right = sideW + MARGIN + 'px';
  }
}

export function standFrame(now = standHost.now()) {
  const n = musicStand.nodes;
  if (!n.root) build();
  checkOwner();
  if (musicStand.open && fohSeat()) closeStand();
  followRoom();
  const shown = standShown();
  setHidden(n.root, !shown);
  const inRoom = standHost.inRoom();
  const invite = musicStand.room.invite;
  setHidden(n.invite, !invite || !inRoom);
  if (invite && inRoom) {
    setText(n.inviteText, (invite.sharer_name || '') + '邀請你看《' + invite.title + '》');
    placeInvite(shown);
  }
  const pa = musicStand.putAway;
  setHidden(n.putAway, !(pa.text && now < pa.until && inRoom));
  if (!n.putAway.hidden) {
    setText(n.putAway, pa.text);
    frame.wakeAt(pa.until);
  }
  for (const b of document.querySelectorAll('[data-action="realbook"], [data-sb="chart"]')) setAttr(b, 'aria-expanded', String(shown));
  if (!shown) return;
  place();
  const t = musicStand.toast;
  const toastOn = !!t.text && now < t.until;
  setText(n.toast, toastOn ? t.text : '');
  setHidden(n.toast, !toastOn);
  if (toastOn) frame.wakeAt(t.until);
  setProp(n.smaller, 'disabled', musicStand.fontPx <= FONT_MIN);
  setProp(n.bigger, 'disabled', musicStand.fontPx >= FONT_MAX);
  setText(n.tall, musicStand.tall ? '−' : '＋');
  setProp(n.tall, 'title', musicStand.tall ? '回到預設高度' : '拉到視窗底');
  if (!musicStand.dirty) return;
  musicStand.dirty = false;
  renderList();
  renderMain();
}

/** Reads the stored chart style. */
export function installMusicStand() {
  try {
    if (localStorage.getItem(STYLE_KEY) === 'degree') musicStand.style = 'degree';
  } catch { /* private mode */ }
}
