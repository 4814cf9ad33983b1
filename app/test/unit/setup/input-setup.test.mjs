// The input hints, the input summary and the setup panel's device choice, over the fake engine.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { pageState } from '../../../src/engine/page-state.js';
import {
  inputHint, returnNotice, inputSummary, stereoPairOf, updateInputHint, unsentInputSuggestion, acceptInputHint, dismissInputHint,
  updateReturnNotice, activeReturns, returnNoticeText,
} from '../../../src/setup/input-hints.js';
import {
  deviceChoice, inputEntries, outputEntries, outputOpenable, chooseEntry, hasDeviceChange, deviceInfoLines, errorLines, litSegments,
  parseDevice, INSTALL_KEY,
} from '../../../src/setup/audio-setup.js';
import { roomCounts } from '../../../src/setup/hud.js';
import { inviteText } from '../../../src/session/room-invite.js';
import { useFakeEngine } from '../doubles-bridge.mjs';

beforeEach(() => {
  inputHint.loud = {};
  inputHint.hint = null;
  inputHint.dismissed.clear();
  Object.assign(returnNotice, { inputs: [], list: [], until: 0 });
});

test('input summary and stereo pair', () => {
  const cases = [
    [[], false, '尚未選擇輸入軌'],
    [[3], false, 'Input 3 · 單聲道'],
    [[1, 2], false, 'Input 1、2 · 混合單聲道'],
    [[1, 2], true, 'Input 1、2 · 立體聲 1/2'],
    [[1, 2, 5], true, 'Input 1、2、5 · 立體聲 1/2，5 置中'],
    [[2, 3], true, 'Input 2、3 · 混合單聲道'],
    [[2, 3, 4], true, 'Input 2、3、4 · 立體聲 3/4，2 置中'],
  ];
  for (const [channels, stereo, text] of cases) assert.equal(inputSummary(channels, stereo), text, JSON.stringify(channels));
  assert.deepEqual(stereoPairOf([2, 3, 4, 5, 6]), [3, 4]);
  assert.equal(stereoPairOf([2, 3]), null);
});

const rounds = (state, n) => { for (let i = 0; i < n; i++) updateInputHint(state); };

test('a loud unsent channel is suggested after five rounds and accepting adds it', async () => {
  const { sent } = useFakeEngine({ scenario: 'dev_account', capturing: true, snapshot: { inputs: [1, 2], input_levels: [-20, -20, -80, -80, -10] } });
  rounds(pageState.state, 4);
  assert.equal(inputHint.hint, null, 'four rounds are not enough');
  rounds(pageState.state, 1);
  assert.equal(inputHint.hint, 5);
  assert.deepEqual(unsentInputSuggestion(5, [1, 2], false), { text: 'Input 5 有聲音,但沒有送出去(團員聽不到)', stereo: false });
  assert.equal(await acceptInputHint(), '已經把 Input 5 加進來,跟 Input 1、Input 2 混在一起送。');
  assert.deepEqual(sent('input.set'), [{ channels: [1, 2, 5] }]);
  assert.equal(inputHint.hint, null);
  assert.equal(acceptInputHint(), null, 'nothing to accept');
});

test('a loud partner of the one selected channel is offered as stereo', async () => {
  const { sent } = useFakeEngine({ scenario: 'dev_account', capturing: true, snapshot: { inputs: [4], stereo: false, input_levels: [-80, -80, -12, -12] } });
  rounds(pageState.state, 5);
  assert.equal(inputHint.hint, 3);
  assert.deepEqual(unsentInputSuggestion(3, [4], false), { text: 'Input 3 跟 Input 4 一起有聲音:是左右聲道嗎?', stereo: true });
  assert.equal(await acceptInputHint(), '已經改成立體聲:Input 3 左、Input 4 右。');
  assert.deepEqual(sent('input.set'), [{ channels: [3, 4], stereo: true }]);
});

test('a dismissed, returned or quiet channel is not suggested; audio off clears everything', () => {
  useFakeEngine({ scenario: 'dev_account', capturing: true, snapshot: { inputs: [1], input_levels: [-80, -10, -10, -80], returns: [3] } });
  rounds(pageState.state, 5);
  assert.equal(inputHint.hint, 2);
  dismissInputHint();
  rounds(pageState.state, 20);
  assert.equal(inputHint.hint, null, 'channel 2 stays dismissed however loud; channel 3 is a return');
  assert.equal(inputHint.loud[3], 0);
  pageState.state.input_levels = [-80, -10, -10, -10];
  rounds(pageState.state, 5);
  assert.equal(inputHint.hint, 4);
  rounds(Object.assign({}, pageState.state, { audio_on: false }), 1);
  assert.deepEqual([inputHint.hint, inputHint.loud], [null, {}]);
  // a counter falls one a round when the sound stops
  rounds(Object.assign({}, pageState.state, { input_levels: [-80, -80, -80, -10] }), 3);
  rounds(Object.assign({}, pageState.state, { input_levels: [-80, -80, -80, -80] }), 2);
  assert.equal(inputHint.loud[4], 1);
});

test('a channel dropped as a return is announced for 6 s, and not during the echo pause', () => {
  updateReturnNotice({ inputs: [1, 2], returns: [] }, 1000);
  assert.deepEqual(activeReturns({}, 1000), []);
  updateReturnNotice({ inputs: [1], returns: [2] }, 2000);
  assert.deepEqual(activeReturns({}, 2000), [2]);
  assert.deepEqual(activeReturns({}, 7999), [2]);
  assert.deepEqual(activeReturns({}, 8000), []);
  assert.deepEqual(activeReturns({ echo_paused: true }, 3000), []);
  assert.equal(returnNoticeText([2, 4]), 'Input 2、Input 4 是耳機裡的聲音(回送),已經不送');
});

test('HUD counts: the joined player still in the lobby is waiting; invite text', () => {
  const rs = { you: 1, members: [{ id: 1 }, { id: 2 }, { id: 9, metronome: true }, { id: 8, pgm: { on: true } }, { id: 7, gm: true }] };
  assert.deepEqual(roomCounts(rs, false), { present: 1, waiting: 1 });
  assert.deepEqual(roomCounts(rs, true), { present: 2, waiting: 0 });
  assert.deepEqual(roomCounts(null, true), { present: 0, waiting: 0 });
  assert.equal(inviteText('K7RM3Q'), '一起來 Vantrelo 練團!在大廳按「輸入邀請碼」,輸入 K7RM3Q');
});

const DEVICES = [
  { name: 'Focusrite USB ASIO', backend: 'ASIO', inputs: 2, outputs: 2 },
  { name: 'ASIO4ALL', backend: 'ASIO', inputs: 0, outputs: 2 },
  { name: '麥克風 (USB)', backend: 'WASAPI', inputs: 1, outputs: 0 },
  { name: '喇叭 (Realtek Audio)', backend: 'WASAPI', inputs: 0, outputs: 2 },
];

test('device menus: ASIO beside WASAPI, the install entry, switching backends resets the output', () => {
  useFakeEngine({ scenario: 'dev_account' });
  Object.assign(deviceChoice, { devices: DEVICES, input: 'Focusrite USB ASIO', inputBackend: 'ASIO', output: null, canInstallDaw: true });
  assert.deepEqual(inputEntries().map((e) => [e.text, e.dim]), [
    ['Focusrite USB ASIO · ASIO', false], ['ASIO4ALL · ASIO(讀不到軌數)', true], ['麥克風 (USB) · WASAPI', false], ['＋ 安裝 DAW 外掛…', false],
  ]);
  assert.equal(inputEntries().at(-1).key, INSTALL_KEY);
  assert.deepEqual(outputEntries().map((e) => e.text), ['跟輸入同一個(ASIO 只能開一個驅動)', 'Focusrite USB ASIO · ASIO', 'ASIO4ALL · ASIO']);
  assert.equal(outputOpenable(), false);
  assert.equal(hasDeviceChange(), false, 'the engine has this device open');
  chooseEntry('input', inputEntries()[2]);
  assert.deepEqual([deviceChoice.input, deviceChoice.inputBackend, deviceChoice.output], ['麥克風 (USB)', 'WASAPI', null]);
  assert.equal(outputOpenable(), true);
  chooseEntry('output', outputEntries()[1]);
  assert.equal(deviceChoice.output, '喇叭 (Realtek Audio)');
  assert.equal(hasDeviceChange(), true);
  assert.deepEqual(outputEntries().map((e) => e.text), ['跟輸入同一個', '喇叭 (Realtek Audio) · WASAPI']);
  chooseEntry('input', inputEntries()[0]);
  assert.equal(deviceChoice.output, null, 'an ASIO input resets the output');
  deviceChoice.devices = [...DEVICES, { name: 'DAW(Vantrelo 外掛)', backend: 'DAW', inputs: 2, outputs: 2 }];
  assert.ok(!inputEntries().some((e) => e.key === INSTALL_KEY), 'no install entry once the plug-in is listed');
  assert.deepEqual(parseDevice('A → B'), { input: 'A', output: 'B' });
  assert.deepEqual(parseDevice('A'), { input: 'A', output: 'A' });
});

test('details lines: fixed and ranged ASIO buffers, frames and latency', () => {
  const base = {
    device: 'Focusrite USB ASIO', outputs: [3, 4], callback_frames: [64, 128], device_latency_ms: [2.345, null],
    audio: { backend: 'ASIO', out_channels: 4, in_rate: 48000, out_rate: 0, driver_buffer: [512, 512] },
  };
  assert.deepEqual(deviceInfoLines(base, {}), [
    '輸入裝置：Focusrite USB ASIO', '輸出裝置：Focusrite USB ASIO(3/4)', '音訊系統：ASIO', '介面每次給：輸入 64 格、輸出 128 格（2.7 ms）',
    'Focusrite USB ASIO 目前固定用 512 格，Vantrelo 改不了。', '要調小，請打開它的廠商控制程式（例如 BOSS、Focusrite 的驅動設定）把 buffer 調小。',
    '裝置收音延遲：2.3 ms', '裝置播放延遲：—',
  ]);
  const ranged = deviceInfoLines({ ...base, audio: { ...base.audio, driver_buffer: [64, 2048] } }, {});
  assert.equal(ranged[4], 'Focusrite USB ASIO 可以用：64–2048 格');
  assert.equal(deviceInfoLines({}, {})[0], '輸入裝置：—');
});

test('meter segments and the three-line engine error', () => {
  assert.deepEqual([-120, -60, -30, -7.5, 0, 6, null].map(litSegments), [0, 0, 4, 7, 8, 8, 0]);
  const width = (t) => Array.from(t).length * 4;
  assert.deepEqual(errorLines('短錯誤', width), ['短錯誤']);
  const lines = errorLines('錄'.repeat(100), width);
  assert.equal(lines.length, 3);
  assert.ok(lines[2].endsWith('…') && width(lines[2]) <= 104);
});
