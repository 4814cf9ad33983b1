// The backing-track player "伴奏機" in the tools' backing tab: the track the player shows with
// the room's clock, play and pause, the seek slider, the pick menu (YouTube, a file, clearing),
// the pending track with take and cancel, and the status line. Files come from the shell's
// dialog or a drop on the window; in prototype mode from the browser.
import { el, setText, setHidden, setProp } from '../base/dom.js';
import { frame } from '../base/frame.js';
import { engineBridge } from '../engine/engine-bridge.js';
import { snapshot } from '../engine/page-state.js';
import { roomMembers } from '../engine/selectors.js';
import { roleContext, previewLockText } from '../session/room-roles.js';
import { showsRoom } from '../stage/stage.js';
import {
  playState, shownPgm, isMine, roomPosition, playCommand, playLock, seekCommand, trackTime, errorText, ownerLine, menuPlace, AUDIO_ACCEPT, pickHint,
} from './backing-model.js';
import { backing, backingHost, youtubeJob, myPgm, roomPgm, ownId, newLoadJob, controlPgm, awaitLoadOutcome, protoLoad } from './backing-load.js';
import { urlFormElements, renderUrlForm, openUrlForm, closeUrlForm, youtubeWorking, youtubeInstalling } from './youtube.js';
import { phaseText } from './youtube-model.js';
import { lockControl as lockButton } from './tools-section.js';

export const player = { nodes: null, view: { clock: null, clockAt: 0 }, seekIdentity: null, seeking: false, menuOpen: false, failure: null };

const TAKE_LOCK_HIDDEN = '先現身才能播放伴奏';

/* ---------- what shows ---------- */

/** The shown track with its position now (a room track counted on between snapshots). */
export function currentTrack(now = backingHost.now()) {
  const my = myPgm();
  const room = roomPgm();
  const shown = shownPgm(my, room, ownId());
  if (!shown.local && room) shown.position_s = roomPosition(player.view, room, now);
  return shown;
}

/* ---------- loading ---------- */

// A refused pick or load: its text stays until the next attempt or change of the track (the
// next snapshot, which comes within 100 ms in a room, would otherwise wipe it unseen).
function loadFailed(error) {
  engineBridge.report('backing_file', { ok: false });
  player.failure = { job: backing.job, text: (error && error.message) || String(error) };
}
const failureText = () => (player.failure && player.failure.job === backing.job ? player.failure.text : '');

/** "選檔案": the shell's dialog (connected) or the browser's file input (prototype). */
export async function pickFile() {
  if (youtubeInstalling()) return;
  closeMenu();
  youtubeJob.error = null;
  if (!backingHost.native()) {
    player.nodes.file.click();
    return;
  }
  player.failure = null;
  const start = snapshot();
  try {
    const loaded = await engineBridge.loadPgmFile();
    if (!loaded) return;
    const job = newLoadJob();
    awaitLoadOutcome((ok) => { if (job === backing.job) engineBridge.report('backing_file', { ok }); }, start);
  } catch (error) {
    loadFailed(error);
  }
}

/** A file dropped on the window (the first path), only while the room shows. */
export async function loadDropped(path) {
  if (!showsRoom() || !path || youtubeInstalling()) return;
  youtubeJob.error = null;
  player.failure = null;
  const start = snapshot();
  try {
    await engineBridge.loadPgmPath(path);
    const job = newLoadJob();
    awaitLoadOutcome((ok) => { if (job === backing.job) engineBridge.report('backing_file', { ok }); }, start);
  } catch (error) {
    loadFailed(error);
  }
}

function protoChosen(file) {
  if (!file) return;
  protoLoad(file.name, newLoadJob());
}

/* ---------- actions ---------- */

function togglePlay() {
  const shown = currentTrack();
  if (playLock(shown, myPgm(), roomPgm(), ownId(), roleContext().hidden) || roleContext().preview) return;
  controlPgm(playCommand(myPgm(), roomPgm(), ownId()));
}

const loading = () => !!(myPgm() && myPgm().loading) || youtubeWorking();

function take() {
  const my = myPgm();
  if (!my || !my.pending || roleContext().hidden || roleContext().preview || loading()) return;
  closeUrlForm();
  player.failure = null;
  controlPgm({ take: true });
}

function discard() {
  newLoadJob();
  controlPgm({ discard: true });
}

function clearSong() {
  const my = myPgm();
  closeMenu();
  if (!my || !my.music || loading()) return;
  player.failure = null;
  controlPgm({ unload: true });
}

function startSeek() {
  const room = roomPgm();
  player.seeking = true;
  player.seekIdentity = room ? { owner: room.owner, song_id: room.song_id } : null;
}

function endSeek() {
  const seconds = Number(player.nodes.slider.value);
  const cmd = seekCommand(player.seekIdentity, seconds, myPgm(), roomPgm(), ownId());
  player.seeking = false;
  player.seekIdentity = null;
  if (cmd && !roleContext().preview) controlPgm(cmd);
}

/** The stage prop: the backing tab, scrolled into view, its play button focused; a text when the seat has none. */
export function focusPlayer(selectBacking) {
  if (!showsRoom()) return undefined;
  if (!selectBacking()) return '音控席沒有伴奏機';
  const n = player.nodes;
  n.root.scrollIntoView({ block: 'nearest' });
  (n.play.disabled ? n.menuBtn : n.play).focus();
  return undefined;
}

/* ---------- the menu ---------- */

function menuItems() {
  return [...player.nodes.menu.querySelectorAll('[role="menuitem"]')].filter((b) => !b.hidden && !b.disabled);
}

export function openMenu(focusFirst = false) {
  const n = player.nodes;
  player.menuOpen = true;
  renderMenu();
  n.menu.hidden = false;
  n.menuBtn.setAttribute('aria-expanded', 'true');
  placeMenu();
  if (focusFirst && menuItems()[0]) menuItems()[0].focus();
}

export function closeMenu(refocus = false) {
  const n = player.nodes;
  if (!n || !player.menuOpen) return;
  player.menuOpen = false;
  n.menu.hidden = true;
  n.menuBtn.setAttribute('aria-expanded', 'false');
  if (refocus) n.menuBtn.focus();
}

function placeMenu() {
  const n = player.nodes;
  const b = n.menuBtn.getBoundingClientRect();
  const sidebar = n.root.closest('#sidebar');
  const sidebarWidth = sidebar ? sidebar.getBoundingClientRect().width : 300;
  const win = { width: innerWidth, height: innerHeight };
  // The menu lives in the page's body; it takes the size of the sidebar's text beside it.
  n.menu.style.fontSize = getComputedStyle(n.menuBtn).fontSize;
  n.menu.style.width = menuPlace(b, 0, sidebarWidth, win).width + 'px';
  const at = menuPlace(b, n.menu.offsetHeight, sidebarWidth, win);
  n.menu.style.left = at.left + 'px';
  n.menu.style.top = at.top + 'px';
}

function menuKey(event) {
  const items = menuItems();
  const i = items.indexOf(document.activeElement);
  let next = null;
  if (event.key === 'ArrowDown') next = items[(i + 1) % items.length];
  else if (event.key === 'ArrowUp') next = items[(i - 1 + items.length) % items.length];
  else if (event.key === 'Home') next = items[0];
  else if (event.key === 'End') next = items[items.length - 1];
  else if (event.key === 'Escape') {
    event.preventDefault();
    event.stopPropagation();
    closeMenu(true);
    return;
  } else if (event.key === 'Tab') {
    closeMenu();
    return;
  }
  if (next) {
    event.preventDefault();
    next.focus();
  }
}

function renderMenu() {
  const n = player.nodes;
  const my = myPgm();
  setHidden(n.youtube, !youtubeJob.can);
  setProp(n.youtube, 'disabled', youtubeWorking());
  setProp(n.pick, 'disabled', youtubeInstalling());
  setProp(n.clear, 'disabled', !(my && my.music) || loading());
}

/* ---------- markup ---------- */

/** Builds the player once (the backing tab's content). */
export function playerElement() {
  if (player.nodes) return player.nodes.root;
  const n = {};
  n.source = el('span', { class: 'bp-source' });
  n.owner = el('span', { class: 'bp-owner' });
  n.name = el('div', { class: 'bp-name' });
  n.slider = el('input', { type: 'range', class: 'bp-slider', min: '0', max: '1', step: '0.1', value: '0', 'aria-label': '伴奏播放進度', disabled: true });
  n.time = el('span', { class: 'bp-time', text: '0:00 / 0:00' });
  n.play = el('button', { type: 'button', class: 'bp-play', 'data-bp': 'play', text: '▶ 播放', disabled: true });
  n.menuBtn = el('button', { type: 'button', class: 'bp-menu-btn', 'data-bp': 'menu', 'aria-haspopup': 'menu', 'aria-expanded': 'false', 'aria-controls': 'backing-menu', text: '選曲 ▾' });
  n.pendingName = el('div', { class: 'bp-pending-name' });
  n.pendingHelp = el('div', { class: 'bp-pending-help' });
  n.take = el('button', { type: 'button', class: 'bp-take', 'data-bp': 'take', text: '播放這首' });
  n.discard = el('button', { type: 'button', class: 'bp-discard', 'data-bp': 'discard', text: '取消' });
  n.pending = el('div', { class: 'bp-pending', hidden: true },
    el('div', { class: 'bp-pending-head' }, el('span', { class: 'bp-pending-label', text: '待播放' }), el('span', { class: 'bp-pending-own', text: '只有你看得到' })),
    n.pendingName, n.pendingHelp, el('div', { class: 'bp-row' }, n.discard, n.take));
  n.status = el('div', { class: 'bp-status', role: 'status', hidden: true });
  const yt = urlFormElements();
  n.root = el('div', { id: 'backing-player', class: 'backing-player', role: 'group', 'aria-label': '伴奏播放器' },
    el('div', { class: 'bp-head' }, el('span', { class: 'bp-label', text: '伴奏機' }), n.source, n.owner),
    n.name, el('div', { class: 'bp-progress' }, n.slider, n.time), el('div', { class: 'bp-row bp-transport' }, n.play, n.menuBtn),
    n.pending, yt.form, yt.install, n.status);
  n.youtube = el('button', { type: 'button', role: 'menuitem', 'data-bp': 'youtube', text: '貼 YouTube' });
  n.pick = el('button', { type: 'button', role: 'menuitem', 'data-bp': 'file', text: '選檔案' });
  n.clear = el('button', { type: 'button', role: 'menuitem', 'data-bp': 'clear', title: '清除你這台已選的歌曲', text: '清除歌曲' });
  n.menu = el('div', { id: 'backing-menu', class: 'backing-menu', role: 'menu', 'aria-label': '選曲', hidden: true }, n.youtube, n.pick, n.clear);
  n.file = el('input', { type: 'file', accept: AUDIO_ACCEPT, hidden: true, class: 'bp-file' });
  const act = (event) => {
    const b = event.target.closest('[data-bp]');
    if (!b || b.disabled) return;
    const what = b.getAttribute('data-bp');
    if (what === 'play') togglePlay();
    else if (what === 'menu') (player.menuOpen ? closeMenu() : openMenu());
    else if (what === 'take') take();
    else if (what === 'discard') discard();
    else if (what === 'youtube') { closeMenu(); openUrlForm(); }
    else if (what === 'file') pickFile();
    else if (what === 'clear') clearSong();
  };
  n.root.addEventListener('click', act);
  n.menu.addEventListener('click', act);
  n.menu.addEventListener('keydown', menuKey);
  n.menuBtn.addEventListener('keydown', (event) => {
    if (event.key === 'ArrowDown' && !player.menuOpen) {
      event.preventDefault();
      openMenu(true);
    }
  });
  n.slider.addEventListener('pointerdown', startSeek);
  n.slider.addEventListener('keydown', (event) => { if (!player.seeking && event.key.startsWith('Arrow')) startSeek(); });
  n.slider.addEventListener('input', () => { if (!player.seeking) startSeek(); });
  n.slider.addEventListener('change', endSeek);
  n.file.addEventListener('change', () => {
    protoChosen(n.file.files && n.file.files[0]);
    n.file.value = '';
  });
  document.addEventListener('pointerdown', (event) => {
    if (player.menuOpen && !n.menu.contains(event.target) && !n.menuBtn.contains(event.target)) closeMenu();
  }, true);
  window.addEventListener('resize', () => closeMenu());
  document.addEventListener('scroll', (event) => { if (event.target && event.target.contains && event.target.contains(n.root)) closeMenu(); }, true);
  document.body.append(n.menu, n.file);
  player.nodes = n;
  return n.root;
}

/** Prototype mode: a file dropped by the browser on the room scene. */
export function browserDrop(event) {
  if (backingHost.native() || !showsRoom()) return;
  const file = event.dataTransfer && event.dataTransfer.files && event.dataTransfer.files[0];
  if (file) protoChosen(file);
}

/* ---------- per frame ---------- */

/** Every frame while the room shows. Answers the tab's state {text, tone} source: the shown track. */
export function renderPlayer(role = roleContext(), now = backingHost.now()) {
  const n = player.nodes;
  if (!n) return null;
  const my = myPgm();
  const room = roomPgm();
  const you = ownId();
  const shown = currentTrack(now);
  const state = playState(shown);
  const members = roomMembers();
  setText(n.source, state === 'none' ? '' : shown.source === 'youtube' ? 'YouTube' : '本機檔案');
  setText(n.owner, ownerLine(shown, you, members));
  const name = shown.music || (shown.local && my && my.loading) || pickHint(youtubeJob.can);
  setText(n.name, name);
  if (n.name.title !== (shown.music || '')) n.name.title = shown.music || '';
  const length = shown.length_s > 0 ? shown.length_s : 0;
  const sliderOff = state === 'none' || !length || role.preview;
  if (n.slider.disabled !== sliderOff) n.slider.disabled = sliderOff;
  const max = String(length || 1);
  if (n.slider.max !== max) n.slider.max = max;
  if (!player.seeking) {
    const v = String(Math.round((shown.position_s || 0) * 10) / 10);
    if (n.slider.value !== v) n.slider.value = v;
  }
  const pos = player.seeking ? Number(n.slider.value) : shown.position_s || 0;
  setText(n.time, trackTime(pos) + ' / ' + trackTime(length));
  const playing = state === 'playing';
  // a playing track's slider shows rounded tenths of a second, its clock whole seconds: a frame
  // when the next of either is reached
  if (playing && !player.seeking && length) {
    const p = shown.position_s || 0;
    const next = Math.min((Math.floor(p * 10 + 0.5) + 0.5) / 10, Math.floor(p) + 1);
    if (p < length) frame.wakeIn((next - p) * 1000 + 1);
  }
  setText(n.play, playing ? 'Ⅱ 暫停' : '▶ 播放');
  n.play.classList.toggle('is-playing', playing);
  const playReason = role.preview && state !== 'none' ? previewLockText : playLock(shown, my, room, you, role.hidden);
  lockButton(n.play, playReason === 'noTrack' ? true : playReason);
  // the pending track: only the player's own, until it is taken
  const pending = my && my.pending;
  setHidden(n.pending, !pending);
  if (pending) {
    setText(n.pendingName, pending.music);
    const replacing = !!(my && my.music);
    setText(n.take, replacing ? '插播這首' : '播放這首');
    setText(n.pendingHelp, replacing ? '按插播才會切換目前歌曲' : '準備好了，按播放才開始');
    lockButton(n.take, role.preview ? previewLockText : role.hidden ? TAKE_LOCK_HIDDEN : loading());
  }
  lockButton(n.menuBtn, role.preview ? previewLockText : null);
  lockButton(n.discard, role.preview ? previewLockText : null);
  if (role.preview && player.menuOpen) closeMenu();
  if (player.menuOpen) renderMenu();
  renderUrlForm();
  const error = youtubeJob.error || failureText() || (my && my.error) || '';
  const status = error ? errorText(error, !!(my && my.music)) : phaseText(youtubeJob) || (my && my.loading ? '讀取音檔中…' : '');
  setText(n.status, status);
  setHidden(n.status, !status);
  n.status.classList.toggle('error', !!error);
  return shown;
}

/** Whether the pending track, the play state and the mine rule agree (for the page's handle). */
export const playerFacts = () => {
  const shown = currentTrack();
  return { shown, state: playState(shown), mine: isMine(roomPgm(), ownId()), job: backing.job };
};
