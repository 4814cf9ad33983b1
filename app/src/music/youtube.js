// A YouTube video's audio as the pending backing track: the address form with the recent songs,
// the one-time tool install, the shell's download with its progress, and the load into the
// engine. Every step carries its attempt's ticket; an answer for a stale ticket is dropped.
import { el, setText, isTextField, setHidden, setAttr, changed } from '../base/dom.js';
import { engineBridge, GENERIC_ERROR } from '../engine/engine-bridge.js';
import { snap, snapshot } from '../engine/page-state.js';
import { accountId } from '../engine/selectors.js';
import { showsRoom } from '../stage/stage.js';
import { backing, youtubeJob, newLoadJob, controlPgm, awaitLoadOutcome } from './backing-load.js';
import {
  videoId, shortLink, NOT_VIDEO, progressPercent, submitText, installText, rememberSong, songsOf,
} from './youtube-model.js';

export const youtubeView = { editing: false, recentOpen: false, recentSel: -1, urlJob: null, nodes: null, recentSig: '' };

const roomNow = () => snap().room_id || null;
const stale = (ticket) => ticket.id !== backing.job || ticket.room !== roomNow();
const failureText = (error) => (typeof error === 'string' ? error : (error && error.message) || GENERIC_ERROR);

/** Whether a fetch or the install holds the shell (the file picker waits meanwhile). */
export const youtubeInstalling = () => youtubeJob.phase === 'tool';
export const youtubeWorking = () => youtubeJob.busy || ['tool', 'video', 'load'].includes(youtubeJob.phase);

/* ---------- an attempt ---------- */

function fail(ticket, error) {
  if (stale(ticket)) return;
  engineBridge.report('backing_youtube', { ok: false });
  youtubeJob.phase = null;
  youtubeJob.error = failureText(error);
}

// One shell call of an attempt: its value, or STOP when it failed or the attempt went stale.
const STOP = Symbol('stop');
async function shellStep(ticket, call) {
  youtubeJob.busy = true;
  let value;
  try {
    value = await call();
  } catch (error) {
    youtubeJob.busy = false;
    fail(ticket, error);
    return STOP;
  }
  youtubeJob.busy = false;
  if (stale(ticket)) {
    if (ticket.id === backing.job) youtubeJob.phase = null;
    return STOP;
  }
  return value;
}

/** Starts an attempt with an address (and a title to show while busy). */
export async function startYoutube(text, label = null) {
  const j = youtubeJob;
  if (!j.can || j.busy || j.phase === 'tool') return;
  const url = String(text ?? '').trim();
  if (videoId(url) === null) {
    j.error = NOT_VIDEO;
    return;
  }
  // A new attempt replaces whatever waits as the pending track.
  newLoadJob();
  controlPgm({ discard: true });
  const ticket = { id: backing.job, room: roomNow() };
  Object.assign(j, { url, error: null, label, ticket });
  const status = await shellStep(ticket, () => engineBridge.youtubeStatus());
  if (status === STOP) return;
  if (!status || !status.ready) {
    j.phase = 'ask';
    j.mb = status && typeof status.mb === 'number' ? status.mb : 0;
    return;
  }
  await fetchVideo(ticket);
}

/** The install box's "下載": the tools, then the video. */
export async function installTools() {
  const j = youtubeJob;
  const ticket = j.ticket;
  if (j.phase !== 'ask' || !ticket || j.busy) return;
  Object.assign(j, { phase: 'tool', done: 0, total: 0 });
  const installed = await shellStep(ticket, () => engineBridge.youtubeInstall());
  if (installed === STOP) return;
  await fetchVideo(ticket);
}

export function declineInstall() {
  if (youtubeJob.phase === 'ask') youtubeJob.phase = null;
}

async function fetchVideo(ticket) {
  const j = youtubeJob;
  Object.assign(j, { phase: 'video', done: 0, total: 0 });
  const got = await shellStep(ticket, () => engineBridge.youtubeFetch(j.url));
  if (got === STOP) return;
  const url = j.url;
  const title = (got && got.title) || url;
  j.phase = 'load';
  try {
    await engineBridge.loadPgmPath(got && got.path, title, 'youtube');
  } catch (error) {
    fail(ticket, error);
    return;
  }
  if (stale(ticket)) return;
  j.phase = null;
  const state = snapshot();
  j.loaded = { id: ticket.id, state };
  awaitLoadOutcome((ok) => {
    engineBridge.report('backing_youtube', { ok });
    const pending = snap().pgm && snap().pgm.pending;
    if (ok && !stale(ticket) && pending && pending.source === 'youtube') rememberRecent(videoId(url), title);
  }, state);
}

/** A shell progress event: taken while its stage is the current phase. */
export function youtubeProgress(payload) {
  let p = payload;
  if (typeof p === 'string') {
    try { p = JSON.parse(p); } catch { return; }
  }
  if (!p || p.stage !== youtubeJob.phase) return;
  youtubeJob.done = Number(p.done) || 0;
  youtubeJob.total = Number(p.total) || 0;
}

/* ---------- recent songs ---------- */

function followOwner() {
  const owner = accountId();
  if (owner !== youtubeJob.recentOwner) {
    youtubeJob.recent = [];
    youtubeJob.recentOwner = owner;
  }
  return owner;
}

export function loadRecent() {
  const owner = followOwner();
  if (!youtubeJob.can || !owner) return Promise.resolve();
  return engineBridge.apiCall('GET', '/v1/me/youtube-songs').then((reply) => {
    if (accountId() === owner && youtubeJob.recentOwner === owner) youtubeJob.recent = songsOf(reply);
  }, () => {});
}

function rememberRecent(id, title) {
  const owner = followOwner();
  if (!id || !youtubeJob.can || !owner) return;
  youtubeJob.recent = rememberSong(youtubeJob.recent, { video_id: id, title });
  engineBridge.apiCall('POST', '/v1/me/youtube-songs', { body: { video_id: id, title } }).catch(() => {});
}

export function forgetRecent(id) {
  const owner = followOwner();
  if (!youtubeJob.can || !owner) return;
  youtubeJob.recent = youtubeJob.recent.filter((s) => s.video_id !== id);
  engineBridge.apiCall('DELETE', '/v1/me/youtube-songs/{videoId}', { params: { videoId: id } }).catch(() => loadRecent());
}

function playRecent(song) {
  if (!youtubeJob.can || youtubeWorking()) return;
  youtubeView.recentOpen = false;
  youtubeView.urlJob = null;
  startYoutube(shortLink(song.video_id), song.title);
}

/* ---------- the address form ---------- */

const recentShown = () => {
  const v = youtubeView;
  return v.editing && v.recentOpen && youtubeJob.recent.length > 0 && !v.nodes.input.value && !youtubeWorking();
};

export function openUrlForm() {
  if (!youtubeJob.can || youtubeWorking()) return;
  youtubeView.editing = true;
  youtubeView.recentOpen = true;
  youtubeView.recentSel = -1;
  loadRecent();
  renderUrlForm();
  youtubeView.nodes.input.focus();
}

export function closeUrlForm() {
  Object.assign(youtubeView, { editing: false, recentOpen: false, recentSel: -1 });
}

function submit() {
  const n = youtubeView.nodes;
  if (youtubeWorking()) return;
  const text = n.input.value;
  youtubeView.recentOpen = false;
  const before = backing.job;
  startYoutube(text);
  youtubeView.urlJob = backing.job !== before ? { id: backing.job, text } : null;
}

function onFieldKey(event) {
  if (event.isComposing) return;
  const v = youtubeView;
  const songs = youtubeJob.recent;
  if ((event.key === 'ArrowDown' || event.key === 'ArrowUp') && !v.nodes.input.value && !youtubeWorking() && songs.length) {
    event.preventDefault();
    v.recentOpen = true;
    const down = event.key === 'ArrowDown';
    if (v.recentSel < 0) v.recentSel = down ? 0 : songs.length - 1;
    else v.recentSel = (v.recentSel + (down ? 1 : -1) + songs.length) % songs.length;
  } else if (event.key === 'Enter') {
    event.preventDefault();
    if (recentShown() && v.recentSel >= 0 && songs[v.recentSel]) playRecent(songs[v.recentSel]);
    else submit();
  } else if (event.key === 'Escape') {
    event.preventDefault();
    event.stopPropagation();
    if (recentShown()) v.recentOpen = false;
    else closeUrlForm();
  }
  renderUrlForm();
}

/** Builds the form, the recent list and the install box once. */
export function urlFormElements() {
  if (youtubeView.nodes) return youtubeView.nodes;
  const n = {};
  n.cancel = el('button', { type: 'button', class: 'bu-cancel', 'data-bu': 'cancel', text: '取消' });
  n.input = el('input', {
    type: 'text', id: 'backing-url-input', class: 'bu-input', placeholder: '貼上 YouTube 網址', 'aria-label': 'YouTube 影片網址',
    role: 'combobox', 'aria-controls': 'backing-recent-list', 'aria-expanded': 'false', 'aria-autocomplete': 'list', spellcheck: 'false', autocomplete: 'off',
  });
  n.go = el('button', { type: 'button', class: 'bu-go', 'data-bu': 'go', text: '載入' });
  n.fill = el('div', { class: 'bu-fill' });
  n.bar = el('div', { class: 'bu-progress', role: 'progressbar', 'aria-label': '下載進度', 'aria-valuemin': '0', 'aria-valuemax': '100', hidden: true }, n.fill);
  n.list = el('div', { id: 'backing-recent-list', class: 'backing-recent', role: 'listbox', 'aria-label': '最近貼的歌', hidden: true });
  n.form = el('div', { id: 'backing-url', class: 'backing-url', hidden: true },
    el('div', { class: 'bu-head' }, el('span', { text: 'YouTube 網址' }), n.cancel),
    el('div', { class: 'bu-row' }, n.input, n.go), n.bar, n.list);
  n.installText = el('p', { class: 'bi-text' });
  n.install = el('div', { id: 'backing-install', class: 'backing-install', hidden: true }, n.installText,
    el('div', { class: 'bi-row' }, el('button', { type: 'button', 'data-bu': 'install', text: '下載' }), el('button', { type: 'button', 'data-bu': 'decline', text: '不要' })));
  const click = (event) => {
    const b = event.target.closest('[data-bu]');
    if (!b || b.disabled) return;
    const what = b.getAttribute('data-bu');
    if (what === 'cancel') closeUrlForm();
    else if (what === 'go') submit();
    else if (what === 'install') installTools();
    else if (what === 'decline') declineInstall();
    else if (what === 'forget') forgetRecent(b.getAttribute('data-video'));
    else if (what === 'recent') {
      const song = youtubeJob.recent.find((s) => s.video_id === b.getAttribute('data-video'));
      if (song) playRecent(song);
    }
    renderUrlForm();
  };
  n.form.addEventListener('click', click);
  n.install.addEventListener('click', click);
  // A press inside the list keeps the focus in the field.
  n.list.addEventListener('mousedown', (event) => event.preventDefault());
  n.input.addEventListener('keydown', onFieldKey);
  n.input.addEventListener('focus', () => { if (!n.input.value) youtubeView.recentOpen = true; });
  n.input.addEventListener('click', () => { if (!n.input.value) youtubeView.recentOpen = true; });
  n.input.addEventListener('input', () => {
    youtubeView.recentOpen = !n.input.value;
    youtubeView.recentSel = -1;
  });
  n.input.addEventListener('blur', (event) => {
    if (!(event.relatedTarget && n.list.contains(event.relatedTarget))) youtubeView.recentOpen = false;
  });
  youtubeView.nodes = n;
  return n;
}

function renderRecent(shown) {
  const n = youtubeView.nodes;
  const songs = youtubeJob.recent;
  const sel = Math.min(youtubeView.recentSel, songs.length - 1);
  if (!changed(youtubeView, 'recentSig', [shown, songs, sel])) return;
  n.list.hidden = !shown;
  n.input.setAttribute('aria-expanded', shown ? 'true' : 'false');
  if (!shown) {
    n.input.removeAttribute('aria-activedescendant');
    return;
  }
  n.list.replaceChildren(...songs.map((song, i) => el('div', {
    id: 'backing-recent-' + i, role: 'option', class: 'backing-recent-item' + (i === sel ? ' selected' : ''), 'aria-selected': i === sel ? 'true' : 'false',
  }, el('button', { type: 'button', class: 'br-title', 'data-bu': 'recent', 'data-video': song.video_id, tabindex: '-1', title: song.title, text: song.title }),
  el('button', { type: 'button', class: 'br-forget', 'data-bu': 'forget', 'data-video': song.video_id, tabindex: '-1', 'aria-label': '刪除 ' + song.title, text: '×' }))));
  if (sel >= 0) n.input.setAttribute('aria-activedescendant', 'backing-recent-' + sel);
  else n.input.removeAttribute('aria-activedescendant');
  const f = n.input;
  Object.assign(n.list.style, { left: f.offsetLeft + 'px', top: f.offsetTop + f.offsetHeight - 1 + 'px', width: f.offsetWidth + 'px' });
}

/** Every frame the player renders: the form, its progress, the list and the install box. */
export function renderUrlForm() {
  const n = youtubeView.nodes;
  if (!n) return;
  const j = youtubeJob;
  const v = youtubeView;
  followOwner();
  // The submitted attempt's track arrived: the field empties if it still holds what was sent.
  if (v.urlJob && j.loaded && j.loaded.id === v.urlJob.id && snapshot() !== j.loaded.state) {
    const pending = snap().pgm && snap().pgm.pending;
    if (pending && pending.source === 'youtube') {
      if (n.input.value === v.urlJob.text) n.input.value = '';
      v.urlJob = null;
    }
  }
  setHidden(n.form, !v.editing);
  const working = youtubeWorking();
  const blocked = working || j.phase === 'tool' || j.phase === 'video' || j.phase === 'load';
  setText(n.cancel, j.busy ? '收起' : '取消');
  const placeholder = j.busy ? j.label || j.url || '貼上 YouTube 網址' : '貼上 YouTube 網址';
  if (n.input.placeholder !== placeholder) n.input.placeholder = placeholder;
  if (n.input.disabled !== blocked) n.input.disabled = blocked;
  if (n.go.disabled !== blocked) n.go.disabled = blocked;
  setText(n.go, submitText(j));
  const pct = progressPercent(j);
  setHidden(n.bar, !(j.busy || j.phase === 'load'));
  setAttr(n.bar, 'aria-valuenow', pct === null ? null : String(pct));
  n.bar.classList.toggle('indeterminate', pct === null);
  n.fill.style.width = pct === null ? '' : pct + '%';
  renderRecent(v.editing && recentShown());
  setHidden(n.install, j.phase !== 'ask');
  if (j.phase === 'ask') setText(n.installText, installText(j.mb));
}

/** A paste on the room page that is not aimed at a text field starts an attempt. */
export function pasteAnywhere(event) {
  if (!showsRoom() || !youtubeJob.can || youtubeWorking() || isTextField(event.target)) return;
  const text = event.clipboardData && event.clipboardData.getData('text');
  if (!text) return;
  event.preventDefault();
  startYoutube(text);
}

/** Leaving the room scene: the form closes (the attempt is already stale). */
export function youtubeLeftRoom() {
  closeUrlForm();
  youtubeView.urlJob = null;
}
