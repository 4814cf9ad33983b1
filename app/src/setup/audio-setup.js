// The audio-interface setup: two canvas panels ("setup" and its details page "setup-info"),
// the DAW plug-in offer banner and the account's sign-out.
import { registerPanel, openPanel, closePanel, drawPanelButton, drawLcdBox, fillPanelRect, panelState } from '../stage/device.js';
import { pageState, showBanner, hideBanner, markSwitchShown, onChange, snap, selectParts } from '../engine/page-state.js';
import { dawOffered, audioSwitching } from '../engine/selectors.js';
import { engineBridge, messageOf, engineCommand, engineRead } from '../engine/engine-bridge.js';
import { showMessage } from '../base/stage-message.js';
import { textWidth } from '../base/bitmap-text.js';
import { wrapWith } from '../base/text-wrap.js';
import { nextInstrumentOrNone, instrumentName } from '../avatar/look-code.js';
import { playerLook, setInstrument } from '../avatar/player-look.js';
import { inputSummary, activeReturns, returnNoticeText, stereoPairOf, LOUD_DB } from './input-hints.js';
import { el } from '../base/dom.js';
import { blockListView } from './block-list.js';

export const DAW_DEVICE = 'DAW(Vantrelo 外掛)';
export const INSTALL_KEY = '\u0000install-daw';
const PER_PAGE = 8;
const MENU_ROWS = 7;
const ROW_H = 11;
const ARROW = ' \u2192 ';

export const deviceChoice = {
  devices: null, input: null, output: null, inputBackend: null, page: 0, menu: null, menuStart: 0, listedAt: -Infinity,
  infoKind: 'device', infoPage: 0, resume: false, canInstallDaw: false, platform: '', seen: undefined, seenDawOffer: undefined,
};

const clock = () => performance.now();
const attached = () => engineBridge.native && pageState.live;

/** The engine's device text as {input, output}; without the arrow the output is the input. */
export function parseDevice(text) {
  if (!text) return { input: null, output: null };
  const i = text.indexOf(ARROW);
  if (i < 0) return { input: text, output: text };
  return { input: text.slice(0, i), output: text.slice(i + ARROW.length) };
}

export const menuKey = (device) => (device.backend || '') + '\t' + device.name;

function listDevices() {
  if (!attached()) return;
  engineRead('devices.list').then((list) => {
    deviceChoice.devices = Array.isArray(list) ? list.filter((d) => d && typeof d.name === 'string') : [];
    if (!deviceChoice.input && !snap().device) chooseFirstInput();
  }, () => {});
}

function chooseFirstInput() {
  const first = (deviceChoice.devices || []).find((d) => d.inputs > 0);
  if (first) {
    deviceChoice.input = first.name;
    deviceChoice.inputBackend = first.backend || null;
  }
}

export function syncDeviceChoice(t = clock()) {
  const s = snap();
  if (!s.device) {
    if (attached() && t - deviceChoice.listedAt >= 2000) {
      deviceChoice.listedAt = t;
      listDevices();
    }
    if (!deviceChoice.input) chooseFirstInput();
    return;
  }
  if (s.daw_offer !== deviceChoice.seenDawOffer) {
    deviceChoice.seenDawOffer = s.daw_offer;
    listDevices();
  }
  if (s.device === deviceChoice.seen) return;
  const said = parseDevice(deviceChoice.seen);
  const now = parseDevice(s.device);
  const untouched = deviceChoice.input === said.input && (deviceChoice.output || deviceChoice.input) === said.output;
  if (deviceChoice.seen === undefined || untouched) {
    deviceChoice.input = now.input;
    deviceChoice.output = now.output === now.input ? null : now.output;
    deviceChoice.inputBackend = (s.audio && s.audio.backend) || null;
  }
  deviceChoice.seen = s.device;
  listDevices();
}

/** More than one backend other than DAW among the listed devices. */
export function severalBackends(devices = deviceChoice.devices) {
  return new Set((devices || []).map((d) => d.backend).filter((b) => b && b !== 'DAW')).size > 1;
}

function deviceText(d, several, input) {
  const unknown = input && d.backend === 'ASIO' && !(d.inputs > 0);
  return d.name + (several && d.backend && d.backend !== 'DAW' ? ' · ' + d.backend : '') + (unknown ? '(讀不到軌數)' : '');
}

/** The input menu: [{key, text, dim, device}]. */
export function inputEntries(choice = deviceChoice) {
  const devices = choice.devices || [];
  const several = severalBackends(devices);
  const out = devices.filter((d) => d.inputs > 0 || d.backend === 'ASIO')
    .map((d) => ({ key: menuKey(d), text: deviceText(d, several, true), dim: d.backend === 'ASIO' && !(d.inputs > 0), device: d }));
  if (choice.canInstallDaw && !devices.some((d) => d.backend === 'DAW')) out.push({ key: INSTALL_KEY, text: '＋ 安裝 DAW 外掛…', dim: false, device: null });
  return out;
}

export function outputEntries(choice = deviceChoice) {
  const devices = choice.devices || [];
  const several = severalBackends(devices);
  const backend = choice.inputBackend;
  const sameText = backend === 'DAW' ? '播回 DAW(外掛)' : backend === 'ASIO' && several ? '跟輸入同一個(ASIO 只能開一個驅動)' : '跟輸入同一個';
  const out = [{ key: null, text: sameText, dim: false, device: null }];
  for (const d of devices) {
    if (!(d.outputs > 0) || d.backend === 'DAW' || (several && d.backend !== backend)) continue;
    out.push({ key: menuKey(d), text: deviceText(d, several), dim: false, device: d });
  }
  return out;
}

export const outputOpenable = (choice = deviceChoice) => choice.inputBackend !== 'DAW' && !(choice.inputBackend === 'ASIO' && severalBackends(choice.devices));

function chosenInputKey(choice = deviceChoice) {
  if (!choice.input) return undefined;
  const d = (choice.devices || []).find((x) => x.name === choice.input && (!choice.inputBackend || x.backend === choice.inputBackend));
  return d ? menuKey(d) : undefined;
}

export function chooseEntry(kind, entry, choice = deviceChoice) {
  choice.menu = null;
  if (entry.key === INSTALL_KEY) {
    installDawPlugin();
    return;
  }
  if (kind === 'input') {
    const backend = entry.device.backend || null;
    if (backend !== choice.inputBackend || backend === 'ASIO' || backend === 'DAW') choice.output = null;
    choice.input = entry.device.name;
    choice.inputBackend = backend;
  } else {
    choice.output = entry.device ? entry.device.name : null;
  }
}

export function hasDeviceChange(choice = deviceChoice, s = snap()) {
  if (!choice.input) return false;
  const now = parseDevice(s.device);
  if (choice.input !== now.input || (choice.output || choice.input) !== (now.output || now.input)) return true;
  const engineBackend = s.audio && s.audio.backend;
  return !!(choice.inputBackend && engineBackend && choice.inputBackend !== engineBackend);
}

const backendArg = (b) => (b === 'ASIO' ? 'asio' : b === 'WASAPI' ? 'wasapi' : undefined);

export function applyDeviceChoice() {
  if (!hasDeviceChange()) return;
  closePanel();
  markSwitchShown();
  showBanner('切換錄音介面中…');
  engineBridge.report('audio_setup_change', { what: 'device' });
  const args = { input: deviceChoice.input, output: deviceChoice.output };
  const backend = backendArg(deviceChoice.inputBackend);
  if (backend) args.backend = backend;
  engineCommand('device.set', args).catch((error) => {
    hideBanner();
    showMessage(messageOf(error, '切換錄音介面沒有成功'));
  });
}

export function installDawPlugin() {
  if (!engineBridge.native) return;
  showMessage('安裝 DAW 外掛中…');
  engineBridge.installDawPlugin().then(() => {
    showMessage(deviceChoice.platform === 'windows'
      ? 'DAW 外掛裝好了(支援 VST3 的 DAW,不支援 Pro Tools)。接下來:\n1. 先關掉 Vantrelo(不然 DAW 選不到錄音介面)\n2. 打開 DAW 選好介面,在 master 軌插上「Vantrelo」\n3. 再開 Vantrelo,按「改用」\n   說介面開不起來時,按「換錄音介面」改選 DAW 外掛'
      : 'DAW 外掛裝好了。重開 DAW,在 master 軌插上「Vantrelo」。Logic 已測過,其他 AU / VST3 的 DAW(GarageBand、Ableton、Cubase、Reaper 等)應該也能用;不支援 Pro Tools。外掛需要 macOS 11 以上。');
  }, (error) => showMessage('DAW 外掛沒裝好:' + ((error && error.message) || error)));
}

export function openSetupInfo(kind) {
  deviceChoice.infoKind = kind;
  deviceChoice.infoPage = 0;
  openPanel('setup-info');
}

export function backToSetup() {
  deviceChoice.resume = true;
  openPanel('setup');
}

/* ---------- drawing ---------- */

const selection = (s = snap()) => (Array.isArray(s.inputs) && s.inputs.length ? s.inputs.slice() : Number.isInteger(s.input) ? [s.input] : []);
const levelsOf = (s = snap()) => (Array.isArray(s.input_levels) ? s.input_levels : []);
const loud = (level) => typeof level === 'number' && level > LOUD_DB;

/** Lit meter segments of a level in dBFS (none for an unknown level). */
export const litSegments = (level) => (typeof level === 'number' && Number.isFinite(level) ? Math.round(Math.min(1, Math.max(0, (level + 60) / 60)) * 8) : 0);

function button(d, id, x, y, w, h, label, { lit = false, litColour = '#2f9e5a', colour = '#3a3f4b', onPress, color = '#e6e8ec', inert = false } = {}) {
  drawPanelButton(d.ctx, x, y, w, h, lit, litColour, colour);
  if (label) d.text(label, x + w / 2, y + h - 3, { color: lit ? '#ffffff' : color });
  if (!inert) d.press({ id, x, y, w, h, onPress });
}

function frame(d, x, y, w, h, colour) {
  fillPanelRect(d.ctx, x - 1, y - 1, w + 2, 1, colour);
  fillPanelRect(d.ctx, x - 1, y + h, w + 2, 1, colour);
  fillPanelRect(d.ctx, x - 1, y, 1, h, colour);
  fillPanelRect(d.ctx, x + w, y, 1, h, colour);
}

function divider(d, y) {
  fillPanelRect(d.ctx, 10, y, 236, 1, '#1b1d23');
  fillPanelRect(d.ctx, 10, y + 1, 236, 1, '#3d414c');
}

const SEGMENT = [['#4ade80', '#1f4a2c'], ['#4ade80', '#1f4a2c'], ['#4ade80', '#1f4a2c'], ['#4ade80', '#1f4a2c'], ['#4ade80', '#1f4a2c'],
  ['#facc15', '#5a4d1a'], ['#facc15', '#5a4d1a'], ['#e0483e', '#5a1f1a']];

function drawMeter(d, x, level) {
  fillPanelRect(d.ctx, x, 65, 10, 26, '#14151a');
  const lit = litSegments(level);
  for (let i = 0; i < 8; i++) {
    const y = 65 + 26 - 2 - i * 3 - 1;
    fillPanelRect(d.ctx, x + 1, y, 8, 2, i < lit ? SEGMENT[i][0] : SEGMENT[i][1]);
  }
}

/** Reports the change `what`, then sends it (`request()` sends the command). */
function send(what, showError, request) {
  engineBridge.report('audio_setup_change', { what });
  const p = request();
  p.catch((error) => { if (showError) showMessage(messageOf(error, '沒有改成功')); });
}

function drawChannels(d, s) {
  const levels = levelsOf(s);
  const count = levels.length;
  const pages = Math.max(1, Math.ceil(count / PER_PAGE));
  deviceChoice.page = Math.min(Math.max(0, deviceChoice.page), pages - 1);
  const chosen = selection(s);
  const returns = Array.isArray(s.returns) ? s.returns : [];
  const several = pages > 1;
  const first = deviceChoice.page * PER_PAGE;
  for (let i = 0; i < PER_PAGE && first + i < count; i++) {
    const n = first + i + 1;
    const x = several ? 24 + 26 * i : 14 + 29 * i;
    const w = several ? 24 : 26;
    drawMeter(d, x + (w - 10) / 2, levels[n - 1]);
    const selected = chosen.includes(n);
    const returned = returns.includes(n);
    if (returned && !selected) {
      button(d, 'ch:' + n, x, 93, w, 10, '回送', { colour: '#2a2c33', color: '#8b7bc4', inert: true });
      continue;
    }
    button(d, 'ch:' + n, x, 93, w, 10, String(n), {
      lit: selected,
      onPress: () => {
        const next = selected ? chosen.filter((c) => c !== n) : [...chosen, n].sort((a, b) => a - b);
        if (!next.length) return;
        engineBridge.report('audio_setup_change', { what: 'input' });
        engineCommand('input.set', { channels: next }).catch(() => {});
      },
    });
    if (returned) frame(d, x, 93, w, 10, '#a78bfa');
    else if (!selected && loud(levels[n - 1])) frame(d, x, 93, w, 10, '#ffb454');
  }
  if (!several) return;
  const calling = (from, to) => {
    for (let n = from; n <= to; n++) if (loud(levels[n - 1]) && !chosen.includes(n) && !returns.includes(n)) return true;
    return false;
  };
  const pageButton = (id, x, label, enabled, step, orange) => {
    button(d, id, x, 65, 11, 38, label, { colour: enabled ? '#3a3f4b' : '#2a2c33', color: enabled ? '#e6e8ec' : '#5a5f6b', inert: !enabled, onPress: () => { deviceChoice.page += step; } });
    if (orange) frame(d, x, 65, 11, 38, '#ffb454');
  };
  pageButton('page-prev', 10, '◀', deviceChoice.page > 0, -1, calling(1, first));
  pageButton('page-next', 235, '▶', deviceChoice.page < pages - 1, 1, calling(first + PER_PAGE + 1, count));
}

/** Breaks the engine's error into at most three lines of 104 panel pixels. */
export function errorLines(text, width = (t) => textWidth(t) / 3) {
  const lines = wrapWith(String(text), 104, width);
  if (lines.length <= 3) return lines;
  let third = lines.slice(2).join('');
  while (third && width(third + '…') > 104) third = Array.from(third).slice(0, -1).join('');
  return [lines[0], lines[1], third + '…'];
}

function drawMenu(d, kind, fieldY, entries, selectedKey) {
  const count = entries.length;
  const scroll = count > MENU_ROWS;
  if (scroll) deviceChoice.menuStart = Math.min(Math.max(0, deviceChoice.menuStart), count - 6);
  const start = scroll ? deviceChoice.menuStart : 0;
  const shown = scroll ? entries.slice(start, start + 6) : entries;
  const rows = shown.length + (scroll ? 1 : 0);
  const top = fieldY - 1 - rows * ROW_H;
  d.cover(51, top - 1, 178, rows * ROW_H + 2);
  fillPanelRect(d.ctx, 51, top - 1, 178, rows * ROW_H + 2, '#0c0d10');
  shown.forEach((entry, i) => {
    const y = top + i * ROW_H;
    const id = 'menu:' + (start + i);
    if (entry.key === selectedKey && panelState.focus === 'field-' + kind) panelState.focus = id;
    const hot = (panelState.hover && panelState.hover.id === id) || panelState.focus === id;
    const selected = entry.key === selectedKey;
    fillPanelRect(d.ctx, 52, y, 176, ROW_H - 1, selected ? '#2f9e5a' : hot ? '#4a4f5c' : '#2c2f38');
    d.text(entry.text, 56, y + 8, { align: 'left', maxW: 168, color: selected ? '#ffffff' : entry.dim ? '#7a8090' : '#e6e8ec' });
    d.press({ id, top: true, x: 52, y, w: 176, h: ROW_H - 1, onPress: () => { closeMenu(); chooseEntry(kind, entry); } });
  });
  if (scroll) {
    const y = top + shown.length * ROW_H;
    if (start > 0) {
      fillPanelRect(d.ctx, 52, y, 88, ROW_H - 1, '#2c2f38');
      d.text('▲ 上面還有', 96, y + 8, { color: '#e6e8ec' });
      d.press({ id: 'menu-up', top: true, x: 52, y, w: 88, h: ROW_H - 1, onPress: () => { deviceChoice.menuStart = Math.max(0, start - 6); } });
    }
    if (start + 6 < count) {
      fillPanelRect(d.ctx, 140, y, 88, ROW_H - 1, '#2c2f38');
      d.text('▼ 下面還有', 184, y + 8, { color: '#e6e8ec' });
      d.press({ id: 'menu-down', top: true, x: 140, y, w: 88, h: ROW_H - 1, onPress: () => { deviceChoice.menuStart = Math.min(count - 6, start + 6); } });
    }
  }
  // After the rows: a press anywhere else on the board closes the list.
  d.press({ id: 'menu-away', top: true, x: 0, y: 20, w: 256, h: 156, onPress: () => closeMenu() });
}

// A closed list gives the keyboard's focus back to its field.
function closeMenu() {
  if (deviceChoice.menu) panelState.focus = 'field-' + deviceChoice.menu;
  deviceChoice.menu = null;
}

function fieldRow(d, label, kind, y, text, openable) {
  d.text(label, 14, y + 10, { align: 'left', color: '#b6bdc9' });
  const open = deviceChoice.menu === kind;
  drawLcdBox(d.ctx, 52, y, 176, 13, open ? '#b8d8b2' : openable ? '#9fc29a' : '#7d9479');
  d.text(text, 136, y + 10, { color: '#1d2b1d', maxW: 160 });
  d.text(open ? '▲' : '▼', 221, y + 10, { color: '#1d2b1d' });
  if (openable) {
    d.press({
      id: 'field-' + kind, x: 52, y, w: 176, h: 13,
      onPress: () => {
        deviceChoice.menu = open ? null : kind;
        deviceChoice.menuStart = 0;
        if (deviceChoice.menu) {
          const entries = kind === 'input' ? inputEntries() : outputEntries();
          const key = kind === 'input' ? chosenInputKey() : outputKey();
          const at = entries.findIndex((e) => e.key === key);
          if (at >= 6 && entries.length > MENU_ROWS) deviceChoice.menuStart = at;
        }
      },
    });
  }
}

function outputKey() {
  if (!deviceChoice.output) return null;
  const d = outputEntries().find((e) => e.device && e.device.name === deviceChoice.output);
  return d ? d.key : undefined;
}

function drawSetup(d) {
  if (!attached()) {
    drawLcdBox(d.ctx, 30, 60, 196, 44);
    d.text('原型模式:沒有連到引擎', 128, 78, { color: '#1d2b1d' });
    d.text('用 Vantrelo App 打開才能設定錄音介面', 128, 94, { color: '#1d2b1d' });
    return;
  }
  syncDeviceChoice();
  const s = snap();
  const menu = deviceChoice.menu;
  const list = d;
  // While a list is open its rows are the board's only controls: the rest is drawn, not pressed.
  if (menu) d = { ...d, press() {} };
  button(d, 'info', 199, 10, 28, 10, '詳細資訊', { onPress: () => openSetupInfo('device') });

  // instrument row
  d.text('樂器', 14, 37, { align: 'left', color: '#b6bdc9' });
  const code = playerLook().instrument || '';
  const step = (k) => () => {
    const next = nextInstrumentOrNone(code, k);
    setInstrument(next === 'audience' ? '' : next).catch((error) => showMessage(messageOf(error, '樂器沒有存好')));
  };
  button(d, 'inst-prev', 40, 29, 12, 12, '◀', { onPress: step(-1) });
  drawLcdBox(d.ctx, 54, 25, 56, 20);
  const name = instrumentName(code);
  d.icon(code || 'audience', 56, 29, 1);
  d.text(name === undefined ? '選樂器' : name, 90, 39, { color: '#1d2b1d', maxW: 36 });
  button(d, 'inst-next', 112, 29, 12, 12, '▶', { onPress: step(1) });
  if (s.device && s.audio_error) errorLines(s.audio_error).forEach((line, i) => d.text(line, 126, 28 + 8 * i + 4, { align: 'left', color: '#ff7a6b' }));
  divider(d, 47);

  // input summary, stereo, re-detect
  const chosen = selection(s);
  const returns = activeReturns(s);
  const summary = inputSummary(chosen, !!s.stereo);
  if (returns.length) d.text(returnNoticeText(returns), 54, 59, { align: 'left', color: '#ff7a6b', maxW: 88 });
  else if (!chosen.length) d.text('偵測中:彈一下樂器,或直接按一軌', 14, 59, { align: 'left', scale: 1.5, round: true, maxW: 128, color: Math.floor(clock() / 500) % 2 ? '#8a7a3a' : '#facc15' });
  else d.text(summary, 14, 59, { align: 'left', scale: 1.5, round: true, maxW: 128, color: '#4ade80' });
  d.press({ id: 'summary', x: 14, y: 51, w: 128, h: 12, onPress: () => openSetupInfo('inputs') });
  const pair = stereoPairOf(chosen);
  button(d, 'stereo', 146, 51, 34, 12, '立體聲', {
    lit: !!s.stereo, inert: !pair, color: pair ? '#e6e8ec' : '#5a5f6b',
    onPress: () => send('input', true, () => engineCommand('input.set', { channels: chosen, stereo: !s.stereo })),
  });
  button(d, 'redetect', 184, 51, 62, 12, '重新偵測', { onPress: () => { engineCommand('input.set', { channel: null }).catch(() => {}); } });
  drawChannels(d, s);
  d.text('點選輸入軌，可加入麥克風或其他樂器' + (textWidth(summary, 1.5) / 3 > 128 ? ' · 點摘要看全部' : ''), 14, 106.5, { align: 'left', color: '#b6bdc9', maxW: 232 });
  divider(d, 108);

  // device rows
  const inEntries = inputEntries();
  const inKey = chosenInputKey();
  const inEntry = inEntries.find((e) => e.key === inKey);
  fieldRow(d, '輸入', 'input', 114, inEntry ? inEntry.text : '(讀取中)', true);
  const outEntries = outputEntries();
  const outKey = outputKey();
  const outEntry = outEntries.find((e) => e.key === outKey);
  fieldRow(d, '輸出', 'output', 130, outEntry ? outEntry.text : '(讀取中)', outputOpenable());

  // bottom row
  const pending = hasDeviceChange();
  const outChannels = (s.audio && s.audio.out_channels) || 0;
  let applyX = 52;
  if (outChannels > 2 && !pending) {
    d.text('送到耳機輸出', 14, 155, { align: 'left', color: '#9aa0ad' });
    const pairs = [];
    for (let c = 1; c <= outChannels; c += 2) pairs.push(c + 1 <= outChannels ? [c, c + 1] : [c]);
    const w = Math.min(16, Math.floor((78 - 2 * (pairs.length - 1)) / pairs.length));
    const current = Array.isArray(s.outputs) && s.outputs.length ? s.outputs : [1, 2];
    pairs.forEach((p, i) => {
      button(d, 'out:' + p.join('/'), 52 + i * (w + 2), 146, w, 12, p.join('/'), {
        lit: p.join('/') === current.join('/'),
        onPress: () => { if (!deviceChoice.menu) send('output', true, () => engineCommand('output.set', { channels: p })); },
      });
    });
    applyX = 132;
  }
  if (pending) button(d, 'apply', applyX, 146, 176 - applyX, 12, '套用', { lit: true, onPress: applyDeviceChoice });
  else button(d, 'apply', applyX, 146, 176 - applyX, 12, '沒有變更', { colour: '#2f3a33', color: '#7d8a80', inert: true });
  button(d, 'blocked', 180, 146, 66, 12, '黑名單列表', { onPress: () => { blockListView.page = 0; openPanel('blocked'); } });

  if (menu === 'input' && deviceChoice.platform === 'windows' && inEntries.some((e) => e.key === INSTALL_KEY)) {
    fillPanelRect(d.ctx, 52, 130, 176, 30, '#a87b52');
    fillPanelRect(d.ctx, 53, 131, 174, 28, '#3a281c');
    fillPanelRect(d.ctx, 56, 128, 4, 2, '#a87b52');
    d.cover(52, 130, 176, 30);
    d.cover(0, 140, 52, 20);
    ['1 裝好外掛,先關掉 Vantrelo(不然 DAW 選不到介面)', '2 開 DAW 選錄音介面,master 軌插上「Vantrelo」', '3 再開 Vantrelo 按「改用」;說開不起來就選 DAW 外掛']
      .forEach((line, i) => d.text(line, 56, 138 + 9 * i, { align: 'left', color: i ? '#eee8df' : '#ffcf6b', maxW: 170 }));
  }
  if (menu === 'input') drawMenu(list, 'input', 114, inEntries, inKey);
  else if (menu === 'output') drawMenu(list, 'output', 130, outEntries, outKey);
}

function setupHint() {
  const hover = panelState.hover && panelState.hover.id;
  if (hover && hover.startsWith('out:')) return '耳機接在錄音介面的哪一對輸出就按哪一對(預設 1/2),其他輸出不會有聲音 · Esc 關閉';
  const s = snap();
  const backend = deviceChoice.inputBackend || (s.audio && s.audio.backend);
  if (backend === 'WASAPI' && severalBackends()) return 'WASAPI 延遲比 ASIO 高 · 軌數比介面少?關掉 Windows 的「啟用音訊增強」 · Esc 關閉';
  if (backend === 'WASAPI') return '軌數比介面少?到 Windows 聲音設定關掉「啟用音訊增強」 · Esc 關閉';
  return '樂器插 HI-Z / INST · 用力彈時燈在綠黃之間最好 · Esc 關閉';
}


/* ---------- details page ---------- */

const one = (v) => (Math.round(v * 10) / 10).toFixed(1);

export function deviceInfoLines(s = snap(), choice = deviceChoice) {
  const audio = s.audio || {};
  const now = parseDevice(s.device);
  const input = now.input || choice.input || null;
  const output = now.output || input;
  const lines = ['輸入裝置：' + (input || '—')];
  let out = '輸出裝置：' + (output || '—');
  if (audio.out_channels > 2 && Array.isArray(s.outputs)) out += '(' + s.outputs.join('/') + ')';
  lines.push(out, '音訊系統：' + (audio.backend || '—'));
  const frames = s.callback_frames;
  let given = '—';
  if (Array.isArray(frames) && typeof frames[0] === 'number' && typeof frames[1] === 'number') {
    const rate = (r) => (typeof r === 'number' && r > 0 ? r : 48000);
    const ms = Math.max(frames[0] / rate(audio.in_rate), frames[1] / rate(audio.out_rate)) * 1000;
    given = '輸入 ' + frames[0] + ' 格、輸出 ' + frames[1] + ' 格（' + one(ms) + ' ms）';
  }
  lines.push('介面每次給：' + given + (audio.backend === 'DAW' ? '（DAW 的緩衝）' : ''));
  const buffer = audio.driver_buffer;
  if (audio.backend === 'ASIO' && Array.isArray(buffer) && buffer.length === 2) {
    const [min, max] = buffer;
    if (min === max && min > 256) {
      lines.push(input + ' 目前固定用 ' + min + ' 格，Vantrelo 改不了。', '要調小，請打開它的廠商控制程式（例如 BOSS、Focusrite 的驅動設定）把 buffer 調小。');
    } else {
      lines.push(input + ' 可以用：' + (min === max ? min : min + '–' + max) + ' 格');
    }
  }
  const latency = Array.isArray(s.device_latency_ms) ? s.device_latency_ms : [];
  const ms = (v) => (typeof v === 'number' && Number.isFinite(v) ? one(v) + ' ms' : '—');
  lines.push('裝置收音延遲：' + ms(latency[0]), '裝置播放延遲：' + ms(latency[1]));
  return lines;
}

function drawInfo(d) {
  const s = snap();
  const source = deviceChoice.infoKind === 'inputs' ? [inputSummary(selection(s), !!s.stereo)] : deviceInfoLines(s);
  const lines = source.flatMap((line) => wrapWith(line, 212, (t) => textWidth(t) / 3));
  const pages = Math.max(1, Math.ceil(lines.length / 8));
  deviceChoice.infoPage = ((deviceChoice.infoPage % pages) + pages) % pages;
  lines.slice(deviceChoice.infoPage * 8, deviceChoice.infoPage * 8 + 8).forEach((line, i) => d.text(line, 20, 38 + 12 * i, { align: 'left', color: '#e6e8ec' }));
  if (pages > 1) {
    button(d, 'info-prev', 14, 140, 40, 14, '◀', { onPress: () => { deviceChoice.infoPage -= 1; } });
    button(d, 'info-next', 60, 140, 40, 14, '▶', { onPress: () => { deviceChoice.infoPage += 1; } });
    d.text(deviceChoice.infoPage + 1 + ' / ' + pages, 140, 151, { color: '#9aa0ad' });
  }
  button(d, 'info-back', 186, 140, 56, 14, '返回', { onPress: backToSetup });
}

/* ---------- DAW offer ---------- */

const offer = { el: null, dismissed: false };

export function updateDawOffer(s = snap()) {
  if (!s.daw_offer) offer.dismissed = false;
  const show = !!s.daw_offer && !offer.dismissed && s.switching !== true;
  if (!show && !offer.el) return;
  if (!offer.el) {
    const use = el('button', { type: 'button', text: '改用' });
    const skip = el('button', { type: 'button', text: '不用' });
    offer.el = el('div', { id: 'daw-offer', hidden: true }, el('span', { text: '偵測到 DAW 外掛,要改用它嗎?' }), use, skip);
    skip.addEventListener('click', () => { offer.dismissed = true; updateDawOffer(); });
    use.addEventListener('click', () => {
      offer.dismissed = true;
      updateDawOffer();
      engineBridge.report('audio_setup_change', { what: 'device' });
      engineCommand('device.set', { input: DAW_DEVICE, output: null }).catch((error) => showMessage(messageOf(error, '改用 DAW 外掛沒有成功')));
    });
    document.body.appendChild(offer.el);
  }
  offer.el.hidden = !show;
}

/* ---------- registration ---------- */

export function installAudioSetup() {
  // Both pages of the panel show the input's meters and the instrument's detection.
  registerPanel('setup', {
    title: '錄音介面設定',
    capture: true,
    hint: setupHint,
    initialFocus: () => 'inst-prev',
    onOpen: () => {
      if (deviceChoice.resume) {
        deviceChoice.resume = false;
        return;
      }
      deviceChoice.seen = undefined;
      deviceChoice.menu = null;
      const first = selection()[0];
      deviceChoice.page = first ? Math.floor((first - 1) / PER_PAGE) : 0;
      if (attached()) syncDeviceChoice();
    },
    onKey: (event) => {
      if (deviceChoice.menu && event.key === 'Escape') {
        closeMenu();
        return true;
      }
      return false;
    },
    draw: drawSetup,
  });
  registerPanel('setup-info', {
    capture: true,
    title: () => (deviceChoice.infoKind === 'inputs' ? '已選輸入軌' : '詳細資訊'),
    hint: '裝置延遲不包含網路延遲 · Esc 返回',
    initialFocus: () => 'info-back',
    onKey: (event) => {
      if (event.key !== 'Escape') return false;
      backToSetup();
      return true;
    },
    draw: drawInfo,
  });
  onChange(selectParts(dawOffered, audioSwitching), () => updateDawOffer());
  if (engineBridge.native) {
    engineBridge.appInfo().then((info) => {
      deviceChoice.canInstallDaw = !!(info && info.daw_plugin);
      deviceChoice.platform = (info && info.platform) || '';
    }, () => {});
  }
}
