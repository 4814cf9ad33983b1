// The player's readiness before opening or entering a room: the audio line, an input meter,
// the speaker test, the part played, and warnings about what would keep the band from
// hearing the player (no input, nothing heard yet, a wireless network, AirDrop).
import { snap } from '../engine/page-state.js';
import { engineBridge, messageOf } from '../engine/engine-bridge.js';
import { el, setText, changed } from '../base/dom.js';
import { openPanel, pixelIcon } from '../stage/device.js';
import { playerLook, setInstrument } from '../avatar/player-look.js';
import { nextInstrument, instrumentName } from '../avatar/look-code.js';
import { deviceLine, latencyText, inputLevel, meterCells } from './hall-model.js';
import { airdropState, airdropInTheWay, airdropAdvice, onWireless, readAirdropMode } from '../session/airdrop.js';
import { micPending, noInputDevice } from '../engine/selectors.js';

export const SILENT_AFTER_MS = 5000;
export const HEARD_DB = -50;
export const AIRDROP_GAP_MS = 2000;
export const WARNING_SLOTS = ['no_input', 'silent', 'wifi', 'airdrop'];
export const NET_NAMES = { wired: '有線', wifi: 'Wi-Fi', hotspot: '熱點', mobile: '行動網路' };

const NO_DEVICE = '沒有輸入裝置，接上錄音介面或麥克風才聽得到你';
const NO_CHOICE = '還沒選輸入，你彈的聲音不會被送出去。按「改設定」選你的錄音介面輸入。';
const RETURN_ONLY = '選到的是回送軌(耳機裡的聲音)，不是你的樂器。按「改設定」換一軌。';
const SILENT = '還沒聽到你的聲音。彈一下樂器看看音量表有沒有動;沒動的話檢查接線與輸入。';

const chosenInputs = (s) => (Array.isArray(s.inputs) ? s.inputs.filter((c) => Number.isInteger(c)) : []);

/**
 * The warnings for a snapshot and a watch at `now` (ms): {list: [{code, text}], warn}.
 * view: {s, watch: {start, heard}, airdrop: whether AirDrop is in the way}.
 */
export function readinessWarnings(view, now) {
  const s = view.s || {};
  const watch = view.watch || {};
  const list = [];
  if (!micPending(s)) {
    const chosen = chosenInputs(s);
    const returns = Array.isArray(s.returns) ? s.returns : [];
    if (noInputDevice(s)) list.push({ code: 'no_input', text: NO_DEVICE });
    else if (!s.device || !chosen.length) list.push({ code: 'no_input', text: NO_CHOICE });
    else if (s.echo_paused === true || chosen.every((c) => returns.includes(c))) list.push({ code: 'no_input', text: RETURN_ONLY });
    else if (typeof watch.start === 'number' && now - watch.start >= SILENT_AFTER_MS && !watch.heard) list.push({ code: 'silent', text: SILENT });
  }
  if (typeof s.net === 'string' && s.net !== 'wired' && s.net !== 'unknown' && NET_NAMES[s.net]) {
    list.push({ code: 'wifi', text: '你現在用的是' + NET_NAMES[s.net] + '，聲音容易斷斷續續。能接網路線的話，接網路線最穩。' });
  }
  if (view.airdrop) list.push({ code: 'airdrop', text: '你的 AirDrop 開著，聲音可能斷斷續續。' + airdropAdvice + '。' });
  return { list, warn: list.length ? list[0].code : 'none' };
}

/** The watch after one look while the block is shown (or not): when it was first seen, whether it heard anything. */
export function watchAfter(watch, shown, level, now) {
  if (!shown) return { start: null, heard: false };
  return {
    start: typeof watch.start === 'number' ? watch.start : now,
    heard: watch.heard || (typeof level === 'number' && level > HEARD_DB),
  };
}

/** The 24-cell input meter (cells 18-23 warm) and its `show` (level in dB). */
export function meterElement(extra = {}) {
  const cells = Array.from({ length: 24 }, (_, i) => el('span', { class: i >= 18 ? 'hm-cell warm' : 'hm-cell' }));
  const meter = el('span', { class: 'hall-meter', role: 'meter', 'aria-label': '輸入音量', 'aria-valuemin': '0', 'aria-valuemax': '24', 'aria-valuenow': '0', ...extra }, ...cells);
  let lit = -1;
  meter.show = (level) => {
    const n = meterCells(level);
    if (n === lit) return false;
    lit = n;
    cells.forEach((c, i) => c.classList.toggle('on', i < n));
    meter.setAttribute('aria-valuenow', String(n));
    return true;
  };
  meter.lit = () => lit;
  return meter;
}

/**
 * One readiness block. `label`: the heading before the device line; `onError` gets a failed
 * instrument change. `update(shown, now)` returns true when the block needs re-rendering.
 */
export function readinessBlock({ label, onError }) {
  const state = { watch: { start: null, heard: false }, tone: false, toneMsg: '', warnings: { list: [], warn: 'none' }, sig: '' };
  const device = el('span', { class: 'rd-device' });
  const latency = el('span', { class: 'rd-latency' });
  const meter = meterElement();
  const toneMsg = el('span', { class: 'rd-tone-msg' });
  const icon = el('canvas', { class: 'rd-icon', width: '12', height: '12' });
  const instrument = el('span', { class: 'rd-instrument' });
  const step = (k) => () => {
    const next = nextInstrument(playerLook().instrument || '', k);
    Promise.resolve().then(() => setInstrument(next)).catch((error) => onError(messageOf(error, '樂器沒有存好')));
  };
  const slots = Object.fromEntries(WARNING_SLOTS.map((code) => [code, el('div', { class: 'rd-warn', 'data-warn': code, role: 'status', hidden: true })]));
  const root = el('div', { class: 'readiness' },
    el('div', { class: 'rd-line' }, el('span', { class: 'rd-label', text: label }), device, latency,
      el('button', { type: 'button', class: 'rd-setup', text: '改設定', onclick: () => openPanel('setup') })),
    el('div', { class: 'rd-line' }, el('span', { text: '輸入音量' }), meter,
      el('button', { type: 'button', class: 'rd-tone', text: '測試喇叭', onclick: () => playTestTone(state, () => render()) }), toneMsg),
    el('div', { class: 'rd-line' }, el('span', { text: '分部' }),
      el('button', { type: 'button', class: 'rd-prev', 'aria-label': '上一個分部', text: '◀', onclick: step(-1) }),
      icon, instrument,
      el('button', { type: 'button', class: 'rd-next', 'aria-label': '下一個分部', text: '▶', onclick: step(1) })),
    ...WARNING_SLOTS.map((code) => slots[code]));

  let drawnIcon = null;
  function render() {
    const s = snap();
    setText(device, deviceLine(s));
    setText(latency, latencyText(s));
    setText(toneMsg, state.toneMsg);
    const code = playerLook().instrument || '';
    const name = code ? instrumentName(code) : undefined;
    setText(instrument, name || '—');
    if (drawnIcon !== code) {
      drawnIcon = code;
      const ctx = icon.getContext('2d');
      ctx.clearRect(0, 0, 12, 12);
      if (name) ctx.drawImage(pixelIcon(code), 0, 0);
    }
    for (const code_ of WARNING_SLOTS) {
      const w = state.warnings.list.find((x) => x.code === code_);
      slots[code_].hidden = !w;
      setText(slots[code_], w ? w.text : '');
    }
  }

  /** One frame: the watch, the warnings and the meter; true when the texts changed. */
  function update(shown, now = performance.now()) {
    const s = snap();
    const level = inputLevel(s);
    state.watch = watchAfter(state.watch, shown, level, now);
    if (!shown) return false;
    if (airdropState.platform === 'macos' && onWireless(s.net)) readAirdropMode(AIRDROP_GAP_MS, now);
    state.warnings = readinessWarnings({ s, watch: state.watch, airdrop: airdropInTheWay(airdropState.platform, s.net, airdropState.mode) }, now);
    meter.show(level);
    if (!changed(state, 'sig', [deviceLine(s), latencyText(s), playerLook().instrument || '', state.warnings.list.map((w) => w.code), state.toneMsg])) return false;
    render();
    return true;
  }

  /** A fresh start: nothing heard, the tone not tried. */
  function reset() {
    Object.assign(state, { watch: { start: null, heard: false }, tone: false, toneMsg: '', warnings: { list: [], warn: 'none' }, sig: '' });
    render();
  }

  return { root, state, update, reset, render };
}

/** "測試喇叭": marks the tone as tried; a failure shows under the button. */
export function playTestTone(state, rendered) {
  state.tone = true;
  state.toneMsg = '';
  rendered();
  if (!engineBridge.native) return Promise.resolve();
  return engineBridge.command('audio.test_tone', {}).catch((error) => {
    state.toneMsg = messageOf(error, '放不出測試音');
    rendered();
  });
}
