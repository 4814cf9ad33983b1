// The player's own sending: a channel with sound that is not sent, a channel the engine
// dropped because it is the headphone feed coming back, and the input summary text.
import { snapshot } from '../engine/page-state.js';
import { engineCommand } from '../engine/engine-bridge.js';

export const LOUD_DB = -35;
export const RETURN_NOTICE_MS = 6000;

export const inputHint = { loud: {}, dismissed: new Set(), hint: null };
export const returnNotice = { inputs: [], list: [], until: 0 };

const now = () => (typeof performance !== 'undefined' ? performance.now() : Date.now());
const selectedOf = (s) => (s && Array.isArray(s.inputs) ? s.inputs.filter((c) => Number.isInteger(c)) : []);
const returnsOf = (s) => (s && Array.isArray(s.returns) ? s.returns : []);
const inputList = (channels) => channels.map((c) => 'Input ' + c).join('、');

export function stereoPairOf(channels) {
  const list = Array.isArray(channels) ? channels : [];
  const odd = list.filter((n) => n % 2 === 1 && list.includes(n + 1)).sort((a, b) => a - b);
  return odd.length ? [odd[0], odd[0] + 1] : null;
}

export function inputSummary(channels, stereo) {
  const list = Array.isArray(channels) ? channels : [];
  if (!list.length) return '尚未選擇輸入軌';
  const base = 'Input ' + list.join('、');
  const pair = stereo ? stereoPairOf(list) : null;
  if (!pair) return base + (list.length > 1 ? ' · 混合單聲道' : ' · 單聲道');
  const rest = list.filter((c) => !pair.includes(c));
  return base + ' · 立體聲 ' + pair[0] + '/' + pair[1] + (rest.length ? '，' + rest.join('、') + ' 置中' : '');
}

/** One poll round of the unsent-input watch. */
export function updateInputHint(s = snapshot()) {
  const selected = selectedOf(s);
  if (!s || s.audio_on === false || !Array.isArray(s.input_levels) || !selected.length) {
    inputHint.loud = {};
    inputHint.hint = null;
    return;
  }
  const returns = returnsOf(s);
  const blocked = (n) => selected.includes(n) || inputHint.dismissed.has(n) || returns.includes(n);
  s.input_levels.forEach((level, i) => {
    const n = i + 1;
    const count = inputHint.loud[n] || 0;
    if (blocked(n)) inputHint.loud[n] = 0;
    else if (typeof level === 'number' && level > LOUD_DB) inputHint.loud[n] = Math.min(10, count + 1);
    else inputHint.loud[n] = Math.max(0, count - 1);
  });
  if (inputHint.hint !== null && !blocked(inputHint.hint)) return;
  const ready = Object.keys(inputHint.loud).map(Number).filter((n) => inputHint.loud[n] >= 5).sort((a, b) => a - b);
  inputHint.hint = ready.length ? ready[0] : null;
}

const partnerOf = (h) => (h % 2 === 1 ? h + 1 : h - 1);

export function unsentInputSuggestion(hint, inputs, stereo) {
  if (hint === null || hint === undefined) return null;
  const selected = Array.isArray(inputs) ? inputs : [];
  const p = partnerOf(hint);
  const pair = stereoPairOf([...selected, hint].sort((a, b) => a - b));
  if (!stereo && selected.includes(p) && pair && pair.includes(hint) && pair.includes(p)) {
    return { text: 'Input ' + hint + ' 跟 Input ' + p + ' 一起有聲音:是左右聲道嗎?', stereo: true };
  }
  return { text: 'Input ' + hint + ' 有聲音,但沒有送出去(團員聽不到)', stereo: false };
}

export function acceptInputHint(s = snapshot()) {
  const h = inputHint.hint;
  if (h === null) return null;
  const selected = selectedOf(s);
  const suggestion = unsentInputSuggestion(h, selected, !!(s && s.stereo));
  const channels = [...new Set([...selected, h])].sort((a, b) => a - b);
  inputHint.loud[h] = 0;
  inputHint.hint = null;
  if (suggestion.stereo) {
    const [a, b] = [Math.min(h, partnerOf(h)), Math.max(h, partnerOf(h))];
    return engineCommand('input.set', { channels, stereo: true }).then(() => '已經改成立體聲:Input ' + a + ' 左、Input ' + b + ' 右。');
  }
  return engineCommand('input.set', { channels }).then(() => '已經把 Input ' + h + ' 加進來,跟 ' + inputList(selected) + ' 混在一起送。');
}

export function dismissInputHint() {
  if (inputHint.hint === null) return;
  inputHint.dismissed.add(inputHint.hint);
  inputHint.hint = null;
}

/** One poll round of the returned-input watch. */
export function updateReturnNotice(s = snapshot(), t = now()) {
  const selected = selectedOf(s);
  const returns = returnsOf(s);
  const dropped = returnNotice.inputs.filter((c) => !selected.includes(c) && returns.includes(c));
  if (dropped.length) {
    returnNotice.list = dropped;
    returnNotice.until = t + RETURN_NOTICE_MS;
  }
  returnNotice.inputs = selected;
}

export function activeReturns(s = snapshot(), t = now()) {
  if (t >= returnNotice.until || (s && s.echo_paused === true)) return [];
  return returnNotice.list.slice();
}

export const returnNoticeText = (list) => inputList(list) + ' 是耳機裡的聲音(回送),已經不送';
