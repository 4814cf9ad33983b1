// The hall over the lobby: the top bar, the player's tools, the buttons to open or join a
// room, the audio line with its meter and the room street, a paged list of room cards.
// Room names, codes and owners' names only ever become text nodes.
import { pageState, displayName, showBanner, hideBanner, snap, snapshot } from '../engine/page-state.js';
import { accountIsGm, accountId, signedOut, accountMode } from '../engine/selectors.js';
import { engineBridge, versionLabel, messageOf, engineCommand } from '../engine/engine-bridge.js';
import { el, setText, changed, isTextField, setInert } from '../base/dom.js';
import { stage, switchScene, fitCanvas, showMessage, dismissMessage, onSceneShown } from '../stage/stage.js';
import { registerOverlay, toggleOverlay, escapeOverlays } from '../stage/overlays.js';
import { actions } from '../stage/actions.js';
import { frame, later } from '../base/frame.js';
import { stageMessage } from '../base/stage-message.js';
import { openPanel, openPanelName, drawPixelIcon, panelHost } from '../stage/device.js';
import { onCaptureKey } from '../base/key-capture.js';
import { toggleDecorating, decorState } from '../stage/decorating.js';
import { beginEntry, presence } from '../session/room-presence.js';
import { orderRooms, pageCount, clampPage, pageOf, cardModel, timeLeftChangesIn, cardTitle, streetAfter, deviceLine, latencyText, inputLevel, hallWantsCapture, PAGE_SIZE } from './hall-model.js';
import { meterElement } from './readiness.js';
import { instrumentName, formatLook } from '../avatar/look-code.js';
import { paintStandingFigure } from '../avatar/avatar-face.js';
import { playerLook } from '../avatar/player-look.js';
import { packStateKey } from '../avatar/character-pack.js';
import { hallDialogs, dialogHost } from './hall-dialogs.js';
import { drawSpacePicture, roomSceneFromApi } from '../stage/space.js';
import { updateTips, markTipSeen } from './hall-tips.js';
import { createInstrumentPicker } from './instrument-picker.js';
import { communityGroup, buildCommunity, reportSocialClick, communityAutoOpen } from './hall-community.js';
import { firstVisit } from './hall-tips.js';
import { accountFlags } from '../engine/account-flags.js';
import { showNotice } from '../stage/notices.js';
import { openHelp } from './help.js';

export const hallState = { on: false, dialog: null, built: false, sig: null, el: null, busy: false, lobby: null };
export const roomStreet = { list: null, closed: [], sig: '', owner: undefined, page: 0, navSig: '', fohIds: [] };
const parts = {};
const JOIN_MIN_MS = 800;

export const hallShown = () => hallState.on && !decorState.on;
export const panelOverHall = () => hallShown() && !!openPanelName();

export function enterHall() {
  hallState.on = true;
  if (!hallState.built && typeof document !== 'undefined') build();
  switchScene('lobby');
  renderHall();
}

export function leaveHall() {
  hallState.on = false;
  if (hallState.dialog) hallDialogs.close(false);
  renderHall();
}

/* ---------- building ---------- */

function tab(text, action, extra = {}) {
  return el('button', { type: 'button', class: 'hall-tab', 'data-action': action, ...extra, text });
}

function build() {
  const open = el('button', { type: 'button', class: 'hall-entry', 'data-action': 'open' });
  const instrumentButton = el('button', { type: 'button', class: 'hall-instrument-pick', 'data-action': 'instrument', 'aria-label': '換樂器', text: '換樂器' });
  const nav = el('nav', { class: 'hall-pages', 'aria-label': '房間分頁' });
  const list = el('div', { class: 'hall-rooms', role: 'list' });
  const meter = meterElement();
  const message = el('span', { class: 'hall-message-text' });
  const messageBar = el('div', { class: 'hall-message', hidden: true }, message,
    el('button', { type: 'button', 'data-action': 'dismiss', title: '關掉', text: '×' }));
  const signOut = tab('登出 Google 帳號', 'logout', { class: 'hall-tab hall-logout' });
  const inboxTab = tab('信箱', 'inbox', { 'aria-expanded': 'false', 'aria-controls': 'inbox-panel' });
  const announceTab = tab('公告', 'gm-announce', { 'aria-expanded': 'false', hidden: true });
  const giftTab = tab('寄禮物', 'gm-inbox', { 'aria-expanded': 'false', hidden: true });
  const announceBar = el('div', { class: 'announce-bar', 'data-place': 'lobby', hidden: true });
  inboxTab.append(el('span', { class: 'hall-tab-dot', 'aria-label': '有新信', hidden: true }));
  const root = el('div', { id: 'hall' },
    el('div', { class: 'hall-top' },
      el('span', { class: 'hall-logo', text: 'Vantrelo' }),
      tab('大廳', 'none', { 'aria-current': 'page' }), tab('衣櫃', 'wardrobe'), tab('錄音介面設定', 'setup'), announceTab, giftTab, inboxTab,
      tab('譜架', 'realbook', { 'aria-expanded': 'false', 'aria-controls': 'chart-stand' }), tab('說明', 'help'),
      el('button', { type: 'button', class: 'hall-tab', disabled: true, title: '即將推出', text: '商店(即將推出)' }),
      el('span', { class: 'hall-fill' }), communityGroup(), signOut),
    announceBar,
    el('div', { class: 'hall-tools' },
      el('span', { class: 'hall-id' }, el('canvas', { class: 'hall-figure', 'aria-hidden': 'true' }),
        el('span', { class: 'hall-id-text' }, el('span', { class: 'hall-name' }),
          el('span', { class: 'hall-instrument' }, el('canvas', { class: 'hall-instrument-icon', width: 12, height: 12, 'aria-hidden': 'true' }), el('span', { class: 'hall-instrument-name' })))),
      el('button', { type: 'button', 'data-action': 'wardrobe', text: '衣櫃' }),
      instrumentButton,
      el('button', { type: 'button', 'data-action': 'decorate', text: '布置我的空間' }),
      el('span', { class: 'hall-fill' }),
      open, el('button', { type: 'button', class: 'hall-entry', 'data-action': 'join', text: '輸入邀請碼' }),
      actions.jamToggleButton('hall', { class: 'hall-entry hall-users-toggle' })),
    el('div', { class: 'hall-body' },
      el('div', { class: 'hall-head' },
        el('span', { class: 'hall-note', 'aria-hidden': 'true', text: '♫' }), el('h2', { text: '練團街' }),
        el('span', { class: 'hall-audio' }, el('span', { class: 'hall-device' }), el('span', { class: 'hall-latency' }),
          el('span', { class: 'hall-meter-label', text: '輸入音量' }), meter, el('span', { class: 'hall-meter-text' })),
        nav),
      messageBar,
      el('div', { class: 'hall-empty', text: '目前沒有可顯示的房間。可以開房，或輸入邀請碼加入團員。', hidden: true }),
      list),
    el('div', { class: 'hall-foot' }, el('span', { class: 'hall-version app-version' }), el('button', { type: 'button', class: 'app-update-check', text: '檢查更新' })));
  Object.assign(parts, { root, open, nav, list, meter, message, messageBar, signOut, inboxTab, announceTab, giftTab, announceBar });
  root.addEventListener('click', onClick);
  document.body.appendChild(root);
  hallDialogs.build(root);
  parts.picker = createInstrumentPicker(instrumentButton);
  hallState.el = root;
  hallState.built = true;
}

function onClick(event) {
  reportSocialClick(event.target);
  const target = event.target.closest('[data-action]');
  if (!target || !hallState.el.contains(target) || target.disabled) return;
  const action = target.getAttribute('data-action');
  if (action === 'card') openRoomCard(roomById(target.getAttribute('data-room')), target.getAttribute('data-from'));
  else if (action === 'close-room') hallDialogs.confirmClose(target.getAttribute('data-room'), target.getAttribute('data-gm') === '1');
  else if (action === 'page') showPage(Number(target.getAttribute('data-page')), true);
  else if (action === 'instrument') parts.picker.toggle();
  else if (action === 'wardrobe' || action === 'setup') {
    if (action === 'wardrobe') markTipSeen('wardrobe-tip');
    openPanel(action);
  }
  else if (action === 'decorate') {
    leaveHall();
    switchScene('space');
    toggleDecorating(true);
  } else if (action === 'dismiss') dismissMessage();
  else if (action === 'help') {
    const fromTip = markTipSeen('help-tip');
    openHelp(undefined, fromTip ? 'tip' : 'hall');
  }
  else if (action === 'open') {
    const own = ownRoom();
    if (own) openRoomCard(own, 'mine');
    else hallDialogs.open('open');
  } else if (action === 'join' || action === 'logout') hallDialogs.open(action);
  else if (action === 'inbox') toggleOverlay('inbox', 'button');
  else if (action === 'gm-announce') toggleOverlay('gm-announce');
  else if (action === 'gm-inbox') toggleOverlay('gm-gifts');
  else if (action === 'realbook') toggleOverlay('music-stand');
}

/* ---------- rooms ---------- */

const rooms = () => orderRooms(roomStreet.list || []);
export const roomById = (id) => rooms().find((r) => String(r.id) === String(id)) || null;
const ownRoom = () => rooms().find((r) => r.mine === true && r.code) || null;

function refreshStreet() {
  const s = snap();
  const owner = accountId(s);
  if (owner !== roomStreet.owner) Object.assign(roomStreet, { list: null, closed: [], sig: '', owner, page: 0, navSig: '', fohIds: [] });
  const listed = s.events && s.events.rooms && s.events.rooms.rooms;
  if (Array.isArray(listed)) Object.assign(roomStreet, streetAfter(listed, roomStreet.closed));
}

/**
 * Rooms whose host asks the player to be sound engineer: while the hall shows, each new one
 * raises a notice that opens its card; while it hides they are only noted.
 */
function noticeFohRequests(shown) {
  const s = snap();
  const listed = s.events && s.events.rooms && s.events.rooms.rooms;
  const list = shown ? roomStreet.list : listed;
  if (!Array.isArray(list)) return;
  const asking = list.filter((r) => r && r.foh_for_me === true);
  if (shown) {
    for (const room of asking.filter((r) => !roomStreet.fohIds.includes(String(r.id)))) {
      const id = String(room.id);
      showNotice({
        users: [{ display_name: String(room.owner_name || '') }], title: cardTitle(room) + '的房主請你當音控，點那間房進去',
        click: () => openRoomCard(roomById(id), 'list'),
      });
    }
  }
  roomStreet.fohIds = asking.map((r) => String(r.id));
}

/** The room closed from the hall vanishes at once and stays hidden while the list still holds it. */
export function forgetRoom(id) {
  roomStreet.closed = [...roomStreet.closed, String(id)];
  if (roomStreet.list) roomStreet.list = roomStreet.list.filter((r) => String(r.id) !== String(id));
  renderRooms();
}

function showPage(page, focusNav) {
  roomStreet.page = clampPage(page, rooms().length);
  parts.list.scrollTop = 0;
  renderRooms();
  if (focusNav) {
    const current = parts.nav.querySelector('[aria-current="page"]');
    if (current) current.focus();
  }
}

// The room's own scene as the card's picture (the default room when it has none).
function previewPicture(scene) {
  const canvas = el('canvas', { class: 'rc-preview', 'aria-hidden': 'true' });
  try { drawSpacePicture(canvas, { ...roomSceneFromApi(scene || null), now: 0 }); } catch (error) { engineBridge.logError('房間預覽', error); }
  return canvas;
}

/** The overlay's font sizes: larger middle text where a pixel is smaller. */
export const hallFontSizes = (dpr) => (dpr >= 2 ? ['12px', '18px', '24px', '36px'] : ['12px', '24px', '24px', '36px']);

function cardElement(m, scene) {
  const info = el('span', { class: 'rc-info' },
    el('span', { class: 'rc-size', text: m.size }),
    m.audience ? el('span', { class: 'rc-audience', text: m.audience }) : null,
    m.region ? el('span', { class: 'rc-region', text: m.region }) : null,
    m.lock ? el('span', { class: 'rc-lock', text: '私人' }) : null,
    el('span', { class: 'rc-time', text: m.time }));
  const card = el('button', { type: 'button', class: 'room-card', 'data-action': 'card', 'data-room': m.id, 'data-from': m.badge === '我的房間' ? 'mine' : 'list', title: m.title },
    m.badge ? el('span', { class: 'rc-badge', text: m.badge }) : null,
    previewPicture(scene),
    el('span', { class: 'rc-title', text: m.title }),
    el('span', { class: 'rc-owner', text: m.owner }),
    info,
    el('span', { class: 'rc-action ' + (m.hasCode ? 'enter' : 'locked'), text: m.action }));
  const item = el('div', { class: 'room-item', role: 'listitem' }, card);
  if (m.closable) {
    const gmClose = m.badge !== '我的房間';
    item.append(el('button', {
      type: 'button', class: 'rc-close', 'data-action': 'close-room', 'data-room': m.id, 'data-gm': gmClose ? '1' : '0',
      title: gmClose ? '關掉這間房(GM)' : '關房', 'aria-label': gmClose ? '關掉這間房(GM):' + m.title : '關房:' + m.title, text: '關房',
    }));
  }
  return item;
}

function renderRooms() {
  if (!hallState.built) return;
  const all = rooms();
  const count = all.length;
  const pages = pageCount(count);
  roomStreet.page = clampPage(roomStreet.page, count);
  const gm = accountIsGm();
  const shown = pageOf(all, roomStreet.page);
  const now = Date.now();
  const models = shown.map((r) => cardModel(r, now, gm));
  const next = Math.min(...shown.map((r) => timeLeftChangesIn(r, now)));
  if (next < Infinity) frame.wakeIn(next);  // a card's minutes left
  if (changed(roomStreet, 'sig', [models, shown.map((r) => r.scene || null), roomStreet.page, pages, count, gm])) {
    const scroll = parts.list.scrollTop;
    parts.list.replaceChildren(...models.map((m, i) => cardElement(m, shown[i].scene)));
    parts.list.scrollTop = scroll;
    hallState.el.querySelector('.hall-empty').hidden = models.length > 0;
  }
  if (changed(roomStreet, 'navSig', [roomStreet.page, pages, count])) {
    const buttons = [el('span', { class: 'hp-count', text: '共 ' + count + ' 間' }),
      el('button', { type: 'button', 'data-action': 'page', 'data-page': String(roomStreet.page - 1), disabled: roomStreet.page === 0, text: '上一頁' })];
    for (let p = 0; p < pages; p++) {
      buttons.push(el('button', { type: 'button', 'data-action': 'page', 'data-page': String(p), 'aria-current': p === roomStreet.page ? 'page' : null, text: String(p + 1) }));
    }
    buttons.push(el('button', { type: 'button', 'data-action': 'page', 'data-page': String(roomStreet.page + 1), disabled: roomStreet.page >= pages - 1, text: '下一頁' }));
    parts.nav.replaceChildren(...buttons);
  }
}

/* ---------- identity and audio ---------- */

function renderIdentity() {
  const s = snap();
  if (parts.meter.show(inputLevel(s))) setText(hallState.el.querySelector('.hall-meter-text'), parts.meter.lit() + ' / 24 格');
  const look = playerLook();
  const instrument = look.instrument || '';
  if (!changed(hallState, 'sig', [displayName(), formatLook(look), packStateKey(look.character), deviceLine(s), latencyText(s), stageMessage.text, !!openPanelName()])) return;
  setText(hallState.el.querySelector('.hall-name'), displayName());
  paintIdentity(look, instrument);
  setText(hallState.el.querySelector('.hall-device'), deviceLine(s));
  setText(hallState.el.querySelector('.hall-latency'), latencyText(s));
  setText(hallState.el.querySelector('.hall-version'), versionLabel.label || '');
  const showBar = !!stageMessage.text && !openPanelName() && !hallState.dialog;
  parts.messageBar.hidden = !showBar;
  if (showBar) setText(parts.message, stageMessage.text);
}

// The player's figure at the toolbar's size (its margins hang outside), the instrument's icon and name.
function paintIdentity(look, instrument) {
  const figure = hallState.el.querySelector('.hall-figure');
  const margins = paintStandingFigure(figure, look);
  figure.style.setProperty('--figure-top', String(margins.top));
  figure.style.setProperty('--figure-side', String(margins.side));
  const icon = hallState.el.querySelector('.hall-instrument-icon').getContext('2d');
  icon.clearRect(0, 0, 12, 12);
  drawPixelIcon(icon, instrument, 0, 0);
  setText(hallState.el.querySelector('.hall-instrument-name'), instrumentName(instrument) || '沒帶樂器');
}

/* ---------- per frame ---------- */

const hallFit = { fit: null };
export function renderHall() {
  const shown = hallShown();
  if (typeof document === 'undefined') return;
  document.body.classList.toggle('hall', shown);
  document.body.classList.toggle('hall-device', shown && !!openPanelName());
  if (changed(hallFit, 'fit', [shown, shown && openPanelName()])) {
    fitCanvas();
  }
  const inLobby = shown && !signedOut();
  reportLobby(inLobby);
  if (hallState.built) renderTips(inLobby);
  if (!shown) {
    noticeFohRequests(false);
    return;
  }
  if (!hallState.built) build();
  communityAutoOpen({
    inLobby, panelOpen: !!openPanelName(), dialogOpen: !!hallState.dialog, first: firstVisit,
    flagsSettled: !engineBridge.native || signedOut() || accountFlags.loaded || accountFlags.failed,
  }, () => hallDialogs.open('community'));
  setInert(hallState.el, !!openPanelName());
  refreshStreet();
  noticeFohRequests(true);
  renderRooms();
  const own = ownRoom();
  setText(parts.open, own ? '回到我的房間' : '＋ 開房');
  parts.signOut.hidden = accountMode() !== 'production';
  if (changed(hallState, 'fontSizes', hallFontSizes(window.devicePixelRatio || 1))) {
    hallFontSizes(window.devicePixelRatio || 1).forEach((v, i) => hallState.el.style.setProperty(['--hall-s', '--hall-m', '--hall-l', '--hall-xl'][i], v));
  }
  renderIdentity();
  hallDialogs.frame();
}

// The tips point at the top bar's tabs.
function renderTips(inLobby) {
  updateTips({
    root: hallState.el, inLobby, panelOpen: !!openPanelName(),
    anchorOf: (tip) => hallState.el.querySelector('.hall-top [data-action="' + tip.anchor + '"]'),
    onClose: () => renderTips(inLobby),
  });
}

function reportLobby(inLobby) {
  if (inLobby === hallState.lobby) return;
  const first = hallState.lobby === null;
  hallState.lobby = inLobby;
  if (first && !inLobby) return;
  engineBridge.report(inLobby ? 'lobby_enter' : 'lobby_leave', {});
}

/* ---------- entering rooms ---------- */

/** A failed join's message, in the hall's message bar (the stage message elsewhere). */
export const showJoinFailure = (error) => showMessage(messageOf(error, '進不去這間練團室'));

/**
 * Sends "room.join" once at a time with the banner shown at least 800 ms; calls `onOk` with the
 * reply, else `onError` with the error (without one the error becomes the stage message).
 */
export async function joinRoom(args, waitText, onOk, onError) {
  if (hallState.busy) return;
  hallState.busy = true;
  const started = performance.now();
  showBanner(waitText);
  try {
    const reply = await engineCommand('room.join', args);
    if (onOk) onOk(reply);
  } catch (error) {
    if (onError) onError(error);
    else showJoinFailure(error);
  } finally {
    const rest = JOIN_MIN_MS - (performance.now() - started);
    if (rest > 0) await new Promise((r) => later(r, rest));
    hallState.busy = false;
    if (!presence.wait) hideBanner();
  }
}

/** A room card: the player's own room is rejoined at once, any other opens the entry dialog. */
export function openRoomCard(room, from) {
  if (!room) return;
  if (room.mine === true && room.code) {
    if (hallState.busy) return;
    if (hallDialogs.ownStarting(room)) return;
    joinRoom({ code: room.code }, '回到我的房間…', () => beginEntry(false, room.capacity, from, 'player'));
    return;
  }
  hallDialogs.openEntry(room, from === 'mine' ? 'list' : from || 'list');
}

/**
 * Once per run: a room the engine joined before the page showed it (the run command's options)
 * is entered the page's own way instead of being left again from the hall.
 */
export function followEngineRoom() {
  const s = snapshot();
  if (hallState.followed || !s || !engineBridge.native) return;
  if (pageState.joined) hallState.followed = true;
  if (hallState.followed || presence.wait) return;
  // The relay's room state may come a moment later; the entry wait takes it from there.
  if (hallShown() && s.in_room === true && s.joined === true) {
    hallState.followed = true;
    beginEntry(false, (s.room_state && s.room_state.capacity) || null, 'start', 'player');
  }
}

/* ---------- keys and paste ---------- */

const STAGE_KEYS = ['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'KeyW', 'KeyA', 'KeyS', 'KeyD', 'Space', 'KeyB'];

function hallKey(event) {
  if (!hallShown() || openPanelName()) return;
  if (hallState.dialog) {
    if (hallDialogs.key(event)) {
      event.stopImmediatePropagation();
      return;
    }
  } else if (parts.picker && parts.picker.key(event)) {
    event.stopImmediatePropagation();
    return;
  } else if (event.key === 'Escape' && escapeOverlays(event)) {
    // The hall's sheets, first one first (the overlay registry's order).
    event.preventDefault();
    return;
  }
  // The stand's chart editor takes arrows and letters itself.
  const inEditor = event.target && event.target.closest && event.target.closest('#chart-stand .chart-editor');
  if (!isTextField(event.target) && !inEditor && STAGE_KEYS.includes(event.code)) event.stopImmediatePropagation();
}

function hallPaste(event) {
  if (!hallShown() || !hallState.dialog) return;
  const text = event.clipboardData ? event.clipboardData.getData('text') : '';
  if (hallDialogs.paste(text)) event.preventDefault();
}

/** The hall's parts other features place their own pieces by (tabs, the top bar, the body, the lobby's announcement bar). */
export function hallElement(name) {
  if (name === 'top-bar') return hallState.el ? hallState.el.querySelector('.hall-top') : null;
  if (name === 'body') return hallState.el ? hallState.el.querySelector('.hall-body') : null;
  const part = name === 'inbox-tab' ? parts.inboxTab : name === 'announce-tab' ? parts.announceTab
    : name === 'gift-tab' ? parts.giftTab : name === 'announce-bar' ? parts.announceBar : null;
  return part || null;
}

export function installHall() {
  Object.assign(dialogHost, { hall: hallState, roomById, forgetRoom, openRoomCard, joinRoom });
  hallDialogs.builders.push(buildCommunity);
  // The hall's page is opaque over the whole stage, except when it shows a canvas panel; its meter
  // wants the input while no panel covers it.
  registerOverlay('hall', {
    kind: 'screen', open: enterHall, close: leaveHall, isOpen: hallShown, covers: () => !openPanelName(),
    capture: () => hallWantsCapture(snap(), !!openPanelName()),
  });
  // A panel that opens or closes over the hall refits the canvas at once.
  panelHost.refreshHall = renderHall;
  onCaptureKey('hall', 'keydown', hallKey);
  document.addEventListener('paste', hallPaste);
  onSceneShown((key) => { if (key === 'room' || key === 'space') { if (hallState.on) leaveHall(); } });
  frame.on('update', () => renderHall(), (error) => engineBridge.logError('大廳', error));
}

export { PAGE_SIZE, stage };
