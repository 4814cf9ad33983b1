// The HUD bar above the canvas (room count, invite code, the way into the setup) and the
// floating alert under it that tells the player about their own sending.
import { pageState, displayName, roomCode, snap } from '../engine/page-state.js';
import { engineBridge, messageOf } from '../engine/engine-bridge.js';
import { el, changed } from '../base/dom.js';
import { stage, fitCanvas, showMessage } from '../stage/stage.js';
import { openPanel } from '../stage/device.js';
import { viewSeat } from '../session/room-roles.js';
import { copyInvite } from '../session/room-invite.js';
import { frame } from '../base/frame.js';
import { noInputDevice } from '../engine/selectors.js';
import {
  inputHint, returnNotice, activeReturns, returnNoticeText, unsentInputSuggestion, acceptInputHint, dismissInputHint,
} from './input-hints.js';

export const hudState = { signature: null, headerHeight: null, step: 1, alert: null };

/** Present and waiting members: the player counts as present only while the room is shown. */
export function roomCounts(rs, inRoomScene) {
  const members = rs && Array.isArray(rs.members) ? rs.members.filter((m) => m && !m.metronome && !m.pgm && !m.gm) : [];
  const present = members.filter((m) => inRoomScene || m.id !== rs.you).length;
  return { present, waiting: members.length - present };
}

/** A room's capacity as the service gives it: a whole number of seats, or none. */
export const roomCapacity = (v) => (Number.isInteger(v) && v > 0 ? v : null);

const coloured = (colour, text) => el('span', { style: 'color:' + colour, text });
const hudButton = (what, text) => el('button', { type: 'button', 'data-hud': what, text });

function alertElement() {
  if (!hudState.alert) {
    hudState.alert = document.createElement('div');
    hudState.alert.id = 'hud-alert';
    document.body.appendChild(hudState.alert);
  }
  return hudState.alert;
}

function fitFont(header, hud) {
  const dpr = window.devicePixelRatio || 1;
  const apply = () => document.documentElement.style.setProperty('--hud-font', (12 * hudState.step) / dpr + 'px');
  apply();
  while ((header.scrollWidth > header.clientWidth || hud.scrollWidth > hud.clientWidth) && hudState.step > Math.ceil(dpr)) {
    hudState.step -= 1;
    apply();
  }
}

export function resetHudFont() {
  hudState.step = Math.ceil((16 * (window.devicePixelRatio || 1)) / 12);
  const header = document.querySelector('header');
  const hud = document.getElementById('hud');
  if (header && hud) fitFont(header, hud);
}

export function updateHud() {
  const hud = document.getElementById('hud');
  if (!hud) return;
  const header = document.querySelector('header');
  const height = header ? header.getBoundingClientRect().height : 0;
  if (height !== hudState.headerHeight) {
    hudState.headerHeight = height;
    fitCanvas();
  }
  const s = snap();
  const attached = engineBridge.native && pageState.live;
  const joined = !!pageState.joined;
  const inRoom = stage.key === 'room';
  const capacity = roomCapacity(pageState.capacity) || roomCapacity(s.room_state && s.room_state.capacity);
  const { present, waiting } = roomCounts(s.room_state, inRoom);
  const noInput = attached && joined && noInputDevice(s) && viewSeat() === 'player';
  const returns = activeReturns(s);
  if (returns.length) frame.wakeAt(returnNotice.until);  // the notice leaves then
  const code = roomCode();
  const name = displayName();
  if (!changed(hudState, 'signature', [attached, joined, capacity, inputHint.hint, returns, noInput, code, name, present, waiting, inRoom])) return;

  const alert = alertElement();
  const lines = [];
  if (attached && joined && inRoom) {
    if (noInput) lines.push(coloured('#ffb454', '沒有輸入裝置，團員聽不到你。接上錄音介面或麥克風就會自動接上'));
    if (returns.length) lines.push(coloured('#ff7a6b', returnNoticeText(returns)));
    const suggestion = unsentInputSuggestion(inputHint.hint, s.inputs, !!s.stereo);
    if (suggestion) {
      lines.push(coloured('#ffb454', suggestion.text), hudButton('add-input', suggestion.stereo ? '改成立體聲送' : '加進來一起送'), hudButton('skip-input', '不用'));
    }
  }
  alert.replaceChildren(...lines);
  alert.classList.toggle('show', lines.length > 0);
  if (header) alert.style.top = height + 6 + 'px';

  if (!engineBridge.native || !pageState.live) {
    hud.replaceChildren(el('span', { class: 'muted', text: '原型模式(沒有連到引擎,團員是假的)' }));
  } else if (!joined) {
    hud.replaceChildren(el('span', { class: 'muted', text: '還沒進練團室 · ' + name + ' · 在大廳開房,或輸入邀請碼加入團員' }), hudButton('setup', '錄音介面設定'));
  } else {
    const full = capacity && present >= capacity;
    hud.replaceChildren('練團室', el('span', { class: 'count' + (full ? ' full' : ''), text: present + (capacity ? '/' + capacity : '') + ' 人' }),
      waiting > 0 ? el('span', { class: 'muted', text: '另有 ' + waiting + ' 人還沒走進來' }) : '',
      ' · 邀請碼 ', el('b', { text: code }), hudButton('copy', '複製邀請碼'), hudButton('setup', '錄音介面設定'));
  }
  if (header) fitFont(header, hud);
}

/** Wires the HUD's buttons and font and gives it its turn in every frame (the room tours come after it). */
export function installHud() {
  document.addEventListener('click', (event) => {
    const button = event.target && event.target.closest ? event.target.closest('[data-hud]') : null;
    if (!button) return;
    const what = button.getAttribute('data-hud');
    if (what === 'add-input') {
      const done = acceptInputHint();
      if (done) done.then((text) => showMessage(text), (error) => showMessage(messageOf(error, '沒有改成功,再試一次')));
      hudState.signature = null;
    } else if (what === 'skip-input') {
      dismissInputHint();
      hudState.signature = null;
    } else if (what === 'copy') {
      copyInvite();
    } else if (what === 'setup') {
      button.blur();
      openPanel('setup');
    }
  });
  window.addEventListener('resize', resetHudFont);
  resetHudFont();
  frame.on('update', () => updateHud(), (error) => engineBridge.logError('更新 HUD', error));
}
