// The hall's open-room dialog: size, hours, privacy, region, theme and name, "room.open"
// and its cancelling; while the open runs, the preparation scene takes the dialog over.
import { pageState, displayName, snapshot } from '../engine/page-state.js';
import { engineBridge, copyText, messageOf, engineCommand } from '../engine/engine-bridge.js';
import { el, setText } from '../base/dom.js';
import { beginEntry, presence } from '../session/room-presence.js';
import { spaceThemes } from '../stage/space-themes.js';
import { readSpaceTheme, readSpaceLayout, themeUsable } from '../stage/space.js';
import { catalog } from '../stage/catalog.js';
import { REGIONS } from '../session/region-names.js';
import { register, render, close, hallForm, dialogHost, dialogElement, errorLine, hallDialogs, stored, store } from './hall-dialogs.js';
import { planPreparation } from './preparation-plan.js';
import { preparationHtml } from './preparation.js';
import { readinessBlock } from './readiness.js';
import { createOpeningSound } from './opening-sound.js';
import { playerLook } from '../avatar/player-look.js';
import { lookFromName } from '../avatar/look-code.js';
import { paintStandingFigure } from '../avatar/avatar-face.js';
import { opening } from '../engine/selectors.js';

export const openDefaults = { name: '', capacity: 5, hours: 2, public: 1 };
export const openState = { token: 0, cancelled: false, scene: null, sceneFrom: null, started: 0, info: null, fromCard: false, ready: null };
const REGION_KEY = 'vt-open-region-v1';
const NAME_MAX = 15;
export const openingSound = createOpeningSound();
const engineOn = () => !!(engineBridge.native && pageState.live);

const graphemes = (text) => (typeof Intl !== 'undefined' && Intl.Segmenter
  ? [...new Intl.Segmenter('zh-Hant', { granularity: 'grapheme' }).segment(text)].map((s) => s.segment) : Array.from(text));

/** The open's arguments for the form (engine: whether the engine runs). */
export function openArgs(form, engine) {
  const args = { capacity: form.capacity, minutes: form.hours * 60, public: engine && form.public === 1 };
  if (engine) {
    args.theme_id = 'theme.' + spaceThemes[form.theme].id;
    args.region = REGIONS[form.region][0];
    const name = graphemes(String(form.name || '').trim()).slice(0, NAME_MAX).join('');
    if (name) args.name = name;
  }
  return args;
}

export function openingText(s = snapshot()) {
  const open = opening(s);
  return open ? '練團室準備中… ' + (open.seconds || 0) + ' 秒' : '';
}

function choiceGroup(kind, title, values, label, extra = {}) {
  const buttons = values.map((v) => el('button', { type: 'button', class: 'oc-choice', 'data-kind': kind, 'data-value': String(v), role: 'radio', ...(extra.button ? extra.button(v) : {}) },
    ...(extra.content ? extra.content(v) : [el('span', { text: label(v) })])));
  const value = el('span', { class: 'oc-value' });
  const group = el('div', { class: 'oc-group', 'data-group': kind, role: 'radiogroup', 'aria-label': title },
    el('div', { class: 'oc-title' }, el('span', { text: title }), extra.note ? el('span', { class: 'oc-note', text: extra.note }) : null, value), el('div', { class: 'oc-buttons' }, ...buttons));
  group.value = value;
  group.buttons = buttons;
  return group;
}

const seatLabel = (n) => (n === 1 ? '你' : n + ' 人房');

// Each seat of the size row is a character of its own, the same on every computer.
function seatFigure(n) {
  const canvas = el('canvas', { class: 'oc-seat', 'aria-hidden': 'true' });
  try { paintStandingFigure(canvas, lookFromName('座位' + n)); } catch (error) { engineBridge.logError('座位人像', error); }
  return canvas;
}

function build(container) {
  const head = el('div', { class: 'hd-title', text: '開房' });
  const sub = el('div', { class: 'hd-sub', text: '揪好 Jam 咖，一起來練團' });
  const sound = el('button', { type: 'button', class: 'vt-sound', hidden: true });
  const groups = {
    capacity: choiceGroup('capacity', '幾人一起玩？', [1, 2, 3, 4, 5], seatLabel, {
      button: (n) => ({ 'aria-label': seatLabel(n), title: seatLabel(n) }),
      content: (n) => [seatFigure(n), el('span', { class: 'oc-num', text: String(n) })],
    }),
    hours: choiceGroup('hours', '要練多久？', [1, 2, 3, 4], (n) => n + 'h', { content: (n) => [el('span', { class: 'oc-num', text: String(n) }), el('small', { text: 'h' })] }),
    public: choiceGroup('public', '誰可以加入？', [0, 1], (v) => (v ? '公開' : '私人')),
    region: choiceGroup('region', '地區', REGIONS.map((_, i) => i), (i) => REGIONS[i][1], { note: '選離團員近的' }),
    theme: choiceGroup('theme', '選擇佈景', spaceThemes.map((_, i) => i), (i) => spaceThemes[i].name, { button: (i) => ({ title: spaceThemes[i].description }) }),
  };
  const name = el('input', { type: 'text', class: 'oc-name', maxlength: String(NAME_MAX), placeholder: '週五爵士即興', 'aria-label': '練團叫什麼名字？' });
  const counter = el('span', { class: 'oc-counter' });
  const nameHint = el('div', { class: 'oc-name-hint' });
  const nameGroup = el('div', { class: 'oc-group', 'data-group': 'name' },
    el('label', { class: 'oc-title' }, el('span', { text: '練團叫什麼名字？' }), el('span', { class: 'oc-note', text: '選填' }), counter), name, nameHint);
  const summary = el('span', { class: 'oc-summary' });
  const tip = el('div', { class: 'oc-tip' });
  const go = el('button', { type: 'button', class: 'hd-go', text: '＋ 開這間', onclick: () => openRoom() });
  const waitText = el('span', { class: 'oc-wait-text' });
  const wait = el('div', { class: 'oc-wait', hidden: true }, waitText, el('button', { type: 'button', class: 'hd-cancel', text: '取消', onclick: () => cancelOpen() }));
  const form = el('div', { class: 'oc-form' }, groups.capacity, groups.hours, groups.public, groups.region, groups.theme, nameGroup,
    el('div', { class: 'hd-foot' }, summary, go), tip, wait);
  const ready = readinessBlock({ label: '錄音介面:', onError: (text) => { hallForm.error = text; render(); } });
  openState.ready = ready;
  const readyBar = el('div', { class: 'oc-ready' }, ready.root);
  const sceneBox = el('div', { class: 'oc-scene', hidden: true });
  const root = dialogElement('open', el('div', { class: 'hd-head' }, head, sound), sub, form, readyBar, sceneBox, errorLine(),
    el('div', { class: 'hd-hint', text: '方向鍵移動 · 空白鍵按下 · Enter 開房 · Esc 關閉' }));
  root.addEventListener('click', (event) => {
    const b = event.target.closest('.oc-choice');
    if (!b || b.disabled || hallForm.busy) return;
    const kind = b.getAttribute('data-kind');
    const value = Number(b.getAttribute('data-value'));
    if (kind === 'capacity' && value === 1) return;  // locked: a room is for more than one
    hallForm[kind] = value;
    render();
  });
  name.addEventListener('input', () => { hallForm.name = name.value; render(); });
  sound.addEventListener('click', () => {
    openingSound.toggle();
    render();
  });
  container.append(root);

  register('open', {
    capture: () => true,
    reset: () => {
      Object.assign(hallForm, openDefaults, { cancelled: false });
      const stored_ = spaceThemes.findIndex((t) => t.id === readSpaceTheme().theme);
      hallForm.theme = stored_ >= 0 && themeUsable(spaceThemes[stored_].id) ? stored_ : 0;
      const region = REGIONS.findIndex(([id]) => id === stored(REGION_KEY));
      hallForm.region = region >= 0 ? region : 0;
      name.value = '';
      stopScene();
      ready.reset();
    },
    onKey: (event) => event.target === name && event.key !== 'Enter' && event.key !== 'Escape',
    onEnter: (event) => { if (!(event && event.isComposing)) openRoom(); },
    escape: () => {
      if (hallForm.busy && opening()) {
        cancelOpen();
        return true;
      }
      return hallForm.busy;
    },
    onClose: () => { openState.token += 1; stopScene(); },
    focus: () => (engineOn() ? name : go),
    tick: () => {
      const open = opening();
      if (hallForm.busy && open && !openState.scene) startScene(open.seconds || 0);
      if (openState.scene) {
        ready.update(false);  // hidden under the scene: its watch starts over
        openState.scene.draw(openState.sceneFrom + (performance.now() - openState.started) / 1000);
        if (!hallForm.busy && !presence.wait) { stopScene(); render(); }
      } else if (hallForm.busy) {
        const text = openingText();
        if (waitText.textContent !== text) render();
      } else ready.update(true);
    },
    render: () => {
      const engine = engineOn();
      const scene = !!openState.scene;
      form.hidden = scene;
      readyBar.hidden = scene;
      sceneBox.hidden = !scene;
      setText(head, scene ? '正在布置練團室' : '開房');
      sub.hidden = scene;
      sound.hidden = !scene;
      setText(sound, openingSound.on ? '♪ 音效：開' : '♪ 音效：關');
      if (hallForm.theme && !themeUsable(spaceThemes[hallForm.theme].id)) hallForm.theme = 0;
      for (const [kind, group] of Object.entries(groups)) {
        const cumulative = kind === 'capacity' || kind === 'hours';
        for (const b of group.buttons) {
          const v = Number(b.getAttribute('data-value'));
          const on = v === hallForm[kind];
          b.classList.toggle('on', on);
          b.classList.toggle('lit', cumulative && v <= hallForm[kind]);
          b.setAttribute('aria-checked', String(on));
          b.disabled = hallForm.busy || (kind === 'capacity' && v === 1);
          if (kind === 'theme') b.hidden = !themeUsable(spaceThemes[v].id);
        }
      }
      setText(groups.capacity.value, hallForm.capacity + ' 人房');
      setText(groups.hours.value, hallForm.hours + ' 小時');
      setText(groups.theme.value, spaceThemes[hallForm.theme].name);
      for (const kind of ['public', 'region', 'theme']) groups[kind].hidden = !engine;
      nameGroup.hidden = !engine;
      setText(counter, graphemes(String(hallForm.name || '').trim()).length + ' / ' + NAME_MAX);
      setText(nameHint, '沒填就顯示「' + displayName() + '的空間」');
      setText(summary, hallForm.capacity + ' 人 · ' + hallForm.hours + ' 小時' + (engine ? ' · ' + (hallForm.public ? '公開' : '私人') + ' · ' + REGIONS[hallForm.region][1] : ''));
      setText(tip, hallForm.public ? '開好後，團員在練團街就找得到這間' : '開好後，把邀請碼傳給團員就能加入');
      go.disabled = hallForm.busy;
      wait.hidden = !(hallForm.busy && !scene);
      setText(waitText, openingText());
    },
  });
}

function startScene(seconds) {
  const info = openState.info || { isPublic: false, name: '我的空間', theme: 'oat-sage' };
  const layout = readSpaceLayout(info.theme);
  const stages = planPreparation(layout, catalog, info.isPublic);
  const code = (opening() || {}).code || '';
  const sceneEl = preparationHtml({
    isPublic: info.isPublic, name: info.name, code,
    onCancel: () => cancelOpen(),
    onCopy: (button) => copyText(code).then(() => {
      setText(button, '已複製');
      setTimeout(() => setText(button, '複製'), 1500);
    }, (error) => engineBridge.logError('複製邀請碼', error)),
  }, stages, { themeId: info.theme, layout, look: playerLook(), sound: openingSound, catalog });
  const box = dialogHost.hall.el.querySelector('.oc-scene');
  box.replaceChildren(sceneEl);
  openingSound.start();
  Object.assign(openState, { scene: sceneEl, sceneFrom: seconds, started: performance.now() });
  render();
}

function stopScene() {
  if (!openState.scene) return;
  openState.scene = null;
  openingSound.stop();
  const box = dialogHost.hall && dialogHost.hall.el && dialogHost.hall.el.querySelector('.oc-scene');
  if (box) box.replaceChildren();
  if (openState.fromCard && dialogHost.hall.dialog === 'open') {
    openState.fromCard = false;
    close(false);
  }
}

export async function openRoom() {
  if (hallForm.busy) return;
  const token = (openState.token += 1);
  hallForm.busy = true;
  hallForm.cancelled = false;
  hallForm.error = '';
  const engine = engineOn();
  const args = openArgs(hallForm, engine);
  openState.info = { isPublic: args.public, name: args.name || '我的空間', theme: spaceThemes[hallForm.theme].id };
  openingSound.unlock();
  if (engine) store(REGION_KEY, args.region);
  render();
  try {
    await engineCommand('room.open', args);
    if (token !== openState.token) return;
    beginEntry(true, args.capacity, 'open', 'player');
  } catch (error) {
    if (token === openState.token && !hallForm.cancelled) hallForm.error = messageOf(error, '開不了練團室');
  }
  if (token !== openState.token) return;
  hallForm.busy = false;
  render();
}

/** Cancels a running open: only while the engine reports it. */
export function cancelOpen() {
  if (!hallForm.busy || !opening()) return;
  hallForm.cancelled = true;
  engineBridge.report('room_open_cancel', {});
  engineCommand('room.cancel_open', {}).catch(() => { /* the open's own answer decides */ });
}

/** Returning to an own room that is still starting shows its preparation first. */
function ownStarting(room) {
  openingSound.unlock();
  if (room.state !== 'starting') return false;
  hallDialogs.open('open');
  openState.info = { isPublic: room.public === true, name: room.name || '我的空間', theme: readSpaceTheme().theme };
  openState.fromCard = true;
  hallForm.busy = true;
  startScene(0);
  dialogHost.joinRoom({ code: room.code }, '回到我的房間…', () => beginEntry(false, room.capacity, 'mine', 'player')).finally(() => {
    hallForm.busy = false;
  });
  return true;
}

export function installOpenRoom() {
  hallDialogs.builders.unshift(build);
  hallDialogs.ownStarting = ownStarting;
}
