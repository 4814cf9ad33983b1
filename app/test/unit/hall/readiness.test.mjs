// The readiness checks before a room: warnings in their order, the silence watch, AirDrop,
// and the audio line they sit beside.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readinessWarnings, watchAfter } from '../../../src/hall/readiness.js';
import { airdropInTheWay } from '../../../src/session/airdrop.js';
import { deviceLine, latencyText, inputLevel } from '../../../src/hall/hall-model.js';

const ready = { device: 'Focusrite USB', audio: { backend: 'ASIO' }, inputs: [1], input_levels: [-40, -80], returns: [], net: 'wired' };
const codes = (s, watch = {}, now = 0, airdrop = false) => readinessWarnings({ s, watch, airdrop }, now).list.map((w) => w.code).join(',') || 'none';

test('readiness warnings: the input problem first, then the network, then AirDrop', () => {
  const cases = [
    [{ ...ready }, {}, 'none'],
    [{ ...ready, no_input: true, inputs: [] }, {}, 'no_input'],
    [{ ...ready, device: '' }, {}, 'no_input'],
    [{ ...ready, inputs: [] }, {}, 'no_input'],
    [{ ...ready, echo_paused: true }, {}, 'no_input'],
    [{ ...ready, inputs: [3, 4], returns: [3, 4] }, {}, 'no_input'],
    [{ ...ready, inputs: [1, 3], returns: [3] }, {}, 'none'],
    // microphone permission pending: no input warnings at all, even with nothing chosen
    [{ ...ready, mic_pending: true, inputs: [] }, { start: 0, heard: false }, 'none'],
    [{ ...ready, net: 'wifi' }, {}, 'wifi'],
    [{ ...ready, net: 'unknown' }, {}, 'none'],
    [{ ...ready, net: 'mobile', inputs: [] }, {}, 'no_input,wifi'],
  ];
  for (const [s, watch, want] of cases) assert.equal(codes(s, watch), want, JSON.stringify(s));
  const texts = readinessWarnings({ s: { ...ready, net: 'hotspot', inputs: [] }, watch: {}, airdrop: true }, 0);
  assert.equal(texts.warn, 'no_input');
  assert.deepEqual(texts.list.map((w) => w.text), [
    '還沒選輸入，你彈的聲音不會被送出去。按「改設定」選你的錄音介面輸入。',
    '你現在用的是熱點，聲音容易斷斷續續。能接網路線的話，接網路線最穩。',
    '你的 AirDrop 開著，聲音可能斷斷續續。到系統設定 → 一般 → AirDrop 與接續互通，設成「均不允許」。',
  ]);
  assert.equal(readinessWarnings({ s: ready, watch: {} }, 0).warn, 'none');
  assert.equal(readinessWarnings({ s: { ...ready, echo_paused: true }, watch: {} }, 0).list[0].text, '選到的是回送軌(耳機裡的聲音)，不是你的樂器。按「改設定」換一軌。');
});

test('the silence watch: a warning after 5 s without a level over -50 dB; hiding starts over', () => {
  let w = watchAfter({ start: null, heard: false }, true, -80, 1000);
  assert.deepEqual(w, { start: 1000, heard: false });
  assert.equal(codes(ready, w, 5999), 'none');
  assert.equal(codes(ready, w, 6000), 'silent');
  assert.equal(readinessWarnings({ s: ready, watch: w }, 6000).list[0].text, '還沒聽到你的聲音。彈一下樂器看看音量表有沒有動;沒動的話檢查接線與輸入。');
  w = watchAfter(w, true, -50, 2000);
  assert.equal(w.heard, false, '-50 dB itself is not heard');
  w = watchAfter(w, true, -49.5, 3000);
  assert.deepEqual(w, { start: 1000, heard: true });
  w = watchAfter(w, true, null, 9000);
  assert.equal(codes(ready, w, 9000), 'none', 'once heard it stays heard');
  assert.deepEqual(watchAfter(w, false, -10, 9100), { start: null, heard: false });
  // a device problem hides the silence warning: it says more
  assert.equal(codes({ ...ready, inputs: [] }, { start: 0, heard: false }, 10000), 'no_input');
});

test('AirDrop is in the way only on a Mac on wireless with AirDrop not off', () => {
  const cases = [
    ['macos', 'wifi', 'Everyone', true], ['macos', 'hotspot', 'Contacts Only', true], ['macos', 'mobile', 'missing', true],
    ['macos', 'wifi', 'Off', false], ['macos', 'wired', 'Everyone', false], ['macos', 'wifi', null, false],
    ['windows', 'wifi', 'Everyone', false], ['', 'wifi', 'Everyone', false],
  ];
  for (const [platform, net, mode, want] of cases) assert.equal(airdropInTheWay(platform, net, mode), want, [platform, net, mode].join());
});

test('the audio line: backend, device, the selected input; latency; the loudest chosen input', () => {
  assert.equal(deviceLine({}), '沒有連到引擎');
  assert.equal(deviceLine(ready), 'ASIO · Focusrite USB · 第 1 軌');
  assert.equal(deviceLine({ device: 'USB Mic', input: 2, inputs: [] }), 'USB Mic · 第 2 軌');
  assert.equal(deviceLine({ ...ready, no_input: true }), 'ASIO · Focusrite USB · 沒有輸入裝置');
  assert.equal(deviceLine({ ...ready, mic_pending: true }), 'ASIO · Focusrite USB · 還沒開麥克風權限');
  assert.equal(deviceLine({ ...ready, inputs: [], input: null }), 'ASIO · Focusrite USB · 偵測樂器中(彈一下)');
  assert.equal(latencyText({ device_latency_ms: [5.5, 12] }), '17.5 ms');
  assert.equal(latencyText({ device_latency_ms: [null, 3] }), '3.0 ms');
  assert.equal(latencyText({ device_latency_ms: [null, null] }), '');
  assert.equal(inputLevel({ inputs: [1, 2], input_levels: [-40, -20] }), -20);
  assert.equal(inputLevel({ inputs: [2], input_levels: [-40, null] }), null);
});
