// Every canvas panel's controls pressed with the mouse at the places the panels draw them:
// the audio-interface setup (its lists included), its details page and the block list.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, screenshot, openShellPage, runFor, runUntil, pixelAt, sent, lastSent } from '../harness.mjs';

const suite = browserSuite({ api: true });

// The page point of panel pixel (x, y): the 256 × 176 board is drawn 3 canvas units a pixel,
// centred on the view in whole panel pixels and never at a negative offset.
const panelPoint = (page, x, y) => page.evaluate(([px, py]) => {
  const c = document.getElementById('game');
  const r = c.getBoundingClientRect();
  const v = window.__vtPage.view;
  const ox = Math.max(0, Math.round((v.viewW - 768) / 2 / 3) * 3);
  const oy = Math.max(0, Math.round((v.viewH - 528) / 2 / 3) * 3);
  return { x: r.left + ((ox + px * 3) * r.width) / v.viewW, y: r.top + ((oy + py * 3) * r.height) / v.viewH };
}, [x, y]);
/** A mouse click at the centre of the panel box (x, y, w, h). */
async function click(page, x, y, w, h) {
  const p = await panelPoint(page, x + w / 2, y + h / 2);
  await page.mouse.click(p.x, p.y);
  await runFor(page, 100);
}
const hex = (rgba) => '#' + rgba.slice(0, 3).map((v) => v.toString(16).padStart(2, '0')).join('');
const colourAt = async (page, x, y) => {
  const p = await panelPoint(page, x, y);
  return hex(await pixelAt(page, p.x, p.y));
};
/** How many canvas pixels of the panel box have one of the colours (exact). */
const colourCount = (page, box, colours) => page.evaluate(([b, list]) => {
  const c = document.getElementById('game');
  const v = window.__vtPage.view;
  const k = c.width / v.viewW;
  const ox = Math.max(0, Math.round((v.viewW - 768) / 2 / 3) * 3);
  const oy = Math.max(0, Math.round((v.viewH - 528) / 2 / 3) * 3);
  const d = c.getContext('2d').getImageData(Math.round((ox + b.x * 3) * k), Math.round((oy + b.y * 3) * k), Math.round(b.w * 3 * k), Math.round(b.h * 3 * k)).data;
  const want = list.map((h) => [1, 3, 5].map((i) => parseInt(h.slice(i, i + 2), 16)));
  let n = 0;
  for (let i = 0; i < d.length; i += 4) if (want.some(([r, g, bl]) => d[i] === r && d[i + 1] === g && d[i + 2] === bl)) n += 1;
  return n;
}, [box, colours]);
const panel = (page) => page.evaluate(() => window.__vtPage.openPanelName());
const choice = (page) => page.evaluate(() => ({ ...window.__vtPage.deviceChoice, devices: undefined }));
const texts = (page) => page.evaluate(() => window.__vtPage.panelTexts());

const MICS = Array.from({ length: 11 }, (_, i) => ({ name: '麥克風 ' + (i + 1), backend: 'WASAPI', inputs: 2, outputs: 2 }));
const ASIO = { name: 'Focusrite USB ASIO', backend: 'ASIO', inputs: 2, outputs: 2 };
// Rows of the input list (it opens upward above its field at y 114): 11 high, x 52, 176 wide,
// the bottom row ending one pixel above the field.
const ROW = (i, rows) => ({ x: 52, y: 114 - 1 - rows * 11 + i * 11, w: 176, h: 10 });

test('setup panel by mouse: the input list\'s rows, its scroll rows and the board around it; the hint stays off the list', { timeout: 120000 }, async () => {
  suite.api.reset();
  const { page, errors, close } = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url });
  try {
    await page.evaluate((list) => { window.__fake.engine.devices = list; }, [ASIO, ...MICS, { name: 'DAW(Vantrelo 外掛)', backend: 'DAW', inputs: 2, outputs: 2 }]);
    await page.click('#hall .hall-top [data-action="setup"]');
    assert.ok(await runUntil(page, async () => (await texts(page)).includes('Focusrite USB ASIO · ASIO')), 'the open device in the input row');
    // over the hall the board is drawn alone on the whole window: all of it and its hint show
    assert.deepEqual(await page.evaluate(() => {
      const v = window.__vtPage.view;
      const r = document.getElementById('game').getBoundingClientRect();
      return [v.viewW >= 768 && v.viewH >= 528, r.bottom <= innerHeight && r.right <= innerWidth];
    }), [true, true]);
    await click(page, 52, 114, 176, 13);
    assert.equal((await choice(page)).menu, 'input', 'the field opens its list');
    await runFor(page, 100);
    // 13 entries: six rows and the scroll row; the open device's row is lit where it is drawn
    assert.equal(await colourAt(page, 60, ROW(0, 7).y + 5), '#2f9e5a');
    const r2 = ROW(2, 7);
    await page.mouse.move(...Object.values(await panelPoint(page, r2.x + 100, r2.y + 5)));
    await runFor(page, 100);
    assert.equal(await colourAt(page, 60, r2.y + 5), '#4a4f5c', 'the row under the pointer is lit');
    // nothing of the board is drawn over the list: the summary (#4ade80), the footer line
    // (#b6bdc9) and the instrument icon run under it
    const list = { x: 51, y: ROW(0, 7).y - 1, w: 178, h: 7 * 11 + 1 };
    assert.equal(await colourCount(page, list, ['#4ade80', '#b6bdc9', '#e58a7c']), 0, 'the board\'s texts stay under the list');
    await screenshot(page, 'setup-list-mouse');
    // the scroll rows: "▼ 下面還有" on the right half, "▲ 上面還有" on the left
    const scroll = ROW(6, 7);
    await click(page, 140, scroll.y, 88, 10);
    assert.equal((await choice(page)).menuStart, 6, 'entries 7-12');
    await click(page, 52, scroll.y, 88, 10);
    assert.equal((await choice(page)).menuStart, 0, 'back up');
    await click(page, 140, scroll.y, 88, 10);
    await click(page, 140, scroll.y, 88, 10);
    assert.equal((await choice(page)).menuStart, 7, 'entries 8-13');
    // a row: 麥克風 9 is the third row from entry 8
    const r = ROW(2, 7);
    await click(page, r.x, r.y, r.w, r.h);
    let c = await choice(page);
    assert.deepEqual([c.menu, c.input, c.inputBackend], [null, '麥克風 9', 'WASAPI'], 'the row is chosen and the list closes');
    assert.ok((await texts(page)).includes('麥克風 9 · WASAPI'));
    // a press on the board outside an open list only closes it
    await click(page, 52, 114, 176, 13);
    const before = (await sent(page, 'input.set')).length;
    await click(page, 14, 51, 20, 12);  // the input summary, under the board-wide press area
    c = await choice(page);
    assert.deepEqual([c.menu, await panel(page), (await sent(page, 'input.set')).length], [null, 'setup', before], 'closed, and the summary did not open');
    // "套用" applies the choice
    await click(page, 52, 146, 124, 12);
    assert.deepEqual(await lastSent(page, 'device.set'), { input: '麥克風 9', output: null, backend: 'wasapi' });
    assert.equal(await panel(page), null);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('setup panel by mouse: instrument, channels and their pages, stereo, re-detect, output pairs, details, block list, close', { timeout: 120000 }, async () => {
  suite.api.reset();
  const { page, errors, close } = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url });
  try {
    const levels = Array.from({ length: 16 }, (_, i) => (i === 11 ? -20 : -80));
    // a name long enough that the details take two pages
    const name = 'Headset Microphone (Evolve2 85 Wireless Stereo Bluetooth Hands-Free AG Audio Device #2)';
    await page.evaluate(([input_levels, device]) => {
      const e = window.__fake.engine;
      e.devices = [{ name: device, backend: 'ASIO', inputs: 16, outputs: 4 }];
      e.set({ device, inputs: [1], audio: { ...e.state.audio, out_channels: 4, driver_buffer: [512, 512] }, outputs: [1, 2] });
      e.pushMeters({ input_levels });
    }, [levels, name]);
    await page.click('#hall .hall-top [data-action="setup"]');
    // the next poll round brings the 16 channels
    assert.ok(await runUntil(page, () => page.evaluate(() => window.__vtPage.panelState.controls.some((c) => c.id === 'page-next'))));
    // the instrument row: "▶" and "◀" step through the parts
    await click(page, 112, 29, 12, 12);
    assert.ok(await runUntil(page, async () => (await sent(page, 'look.instrument')).length === 1));
    assert.deepEqual(await lastSent(page, 'look.instrument'), { instrument: 'd' });
    await click(page, 40, 29, 12, 12);
    assert.ok(await runUntil(page, async () => (await sent(page, 'look.instrument')).length === 2));
    assert.deepEqual(await lastSent(page, 'look.instrument'), { instrument: '' });
    // 16 channels on two pages (x 24, 26 apart); sound on channel 12 frames "▶" in orange
    assert.equal(await colourAt(page, 234.5, 80), '#ffb454', 'the next page calls');
    await click(page, 24 + 26, 93, 24, 10);  // channel 2
    assert.deepEqual(await lastSent(page, 'input.set'), { channels: [1, 2] });
    await runFor(page, 300);
    await click(page, 235, 65, 11, 38);  // "▶"
    assert.equal((await choice(page)).page, 1);
    await click(page, 24 + 26 * 3, 93, 24, 10);  // channel 12
    assert.deepEqual(await lastSent(page, 'input.set'), { channels: [1, 2, 12] });
    await click(page, 10, 65, 11, 38);  // "◀"
    assert.equal((await choice(page)).page, 0);
    await page.evaluate(() => window.__fake.engine.set({ inputs: [1, 2] }));
    await runFor(page, 400);
    await click(page, 146, 51, 34, 12);  // "立體聲"
    assert.deepEqual(await lastSent(page, 'input.set'), { channels: [1, 2], stereo: true });
    await click(page, 184, 51, 62, 12);  // "重新偵測"
    assert.deepEqual(await lastSent(page, 'input.set'), { channel: null });
    // output pairs at y 146 from x 52, 16 wide with 2-pixel gaps; the pointer on one changes the hint
    await click(page, 70, 146, 16, 12);
    assert.deepEqual(await lastSent(page, 'output.set'), { channels: [3, 4] });
    // the summary opens the inputs' details; "返回" comes back
    await click(page, 14, 51, 128, 12);
    assert.equal(await panel(page), 'setup-info');
    assert.equal((await choice(page)).infoKind, 'inputs');
    await click(page, 186, 140, 56, 14);
    assert.equal(await panel(page), 'setup');
    // "詳細資訊": nine lines on two pages, turned with "▶" and "◀"
    await click(page, 199, 10, 28, 10);
    assert.deepEqual([await panel(page), (await choice(page)).infoKind], ['setup-info', 'device']);
    assert.ok((await texts(page)).includes('1 / 2'));
    await click(page, 60, 140, 40, 14);
    assert.ok((await texts(page)).includes('2 / 2'));
    await click(page, 14, 140, 40, 14);
    assert.ok((await texts(page)).includes('1 / 2'));
    await click(page, 186, 140, 56, 14);
    // "黑名單列表" opens the block list; its "返回" comes back; the frame's "×" closes
    await click(page, 180, 146, 66, 12);
    assert.equal(await panel(page), 'blocked');
    await click(page, 186, 140, 56, 14);
    assert.equal(await panel(page), 'setup');
    await click(page, 232, 10, 11, 10);
    assert.equal(await panel(page), null, 'the close button');
    assert.deepEqual(await page.evaluate(() => window.__fake.engine.analytics.filter(([n]) => n === 'audio_setup_change').map(([, p]) => p.what)),
      ['input', 'input', 'input', 'output']);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('setup panel by mouse: the output list, the plug-in entry with its steps card, and the block list\'s pages', { timeout: 120000 }, async () => {
  suite.api.reset();
  const ids = [1, 2, 3, 4, 5, 6].map((n) => n.toString(16).padStart(8, '0') + '-0000-4000-8000-000000000000');
  suite.api.store.blocks = ids.map((id, i) => ({ account_id: id, display_name: '封鎖的人' + (i + 1) }));
  const { page, errors, close } = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url, snapshot: { blocked: ids } });
  try {
    await page.evaluate(() => {
      const e = window.__fake.engine;
      e.devices = [{ name: '耳機麥克風', backend: 'WASAPI', inputs: 2, outputs: 2 }, { name: '喇叭', backend: 'WASAPI', inputs: 0, outputs: 2 }];
      e.set({ device: '耳機麥克風', audio: { ...e.state.audio, backend: 'WASAPI' } });
    });
    await page.click('#hall .hall-top [data-action="setup"]');
    assert.ok(await runUntil(page, async () => (await texts(page)).includes('耳機麥克風')));
    // the output list opens above its field at y 130: "跟輸入同一個" and 喇叭
    await click(page, 52, 130, 176, 13);
    assert.equal((await choice(page)).menu, 'output');
    await click(page, 52, 130 - 1 - 11, 176, 10);  // the bottom row: 喇叭
    assert.deepEqual([(await choice(page)).menu, (await choice(page)).output], [null, '喇叭']);
    // the input list ends with the plug-in entry; on Windows its steps card covers the output row
    await click(page, 52, 114, 176, 13);
    assert.deepEqual((await texts(page)).slice(-2), ['耳機麥克風', '＋ 安裝 DAW 外掛…']);
    assert.equal(await colourAt(page, 54, 150), '#3a281c', 'the steps card');
    await screenshot(page, 'setup-install-entry');
    await click(page, 52, 114 - 1 - 11, 176, 10);
    assert.ok(await runUntil(page, () => page.evaluate(() => window.__fake.calls.some(([c]) => c === 'app_install_daw_plugin'))), 'the install through the shell');
    assert.ok(await runUntil(page, async () => /^DAW 外掛裝好了/.test(await page.evaluate(() => window.__vtPage.stageText() || ''))));
    await page.evaluate(() => window.__vtPage.showMessage(null));
    // the block list: five a page; "▶" turns to the sixth, whose "解除" lifts the block
    await click(page, 180, 146, 66, 12);
    assert.ok(await runUntil(page, async () => (await texts(page)).includes('封鎖的人1')));
    await click(page, 60, 140, 40, 14);
    assert.ok((await texts(page)).includes('封鎖的人6') && (await texts(page)).includes('2 / 2'));
    await click(page, 14, 140, 40, 14);
    assert.ok((await texts(page)).includes('1 / 2'));
    await click(page, 60, 140, 40, 14);
    await click(page, 180, 30, 62, 16);
    assert.ok(await runUntil(page, async () => (await sent(page, 'block.set')).length === 1));
    assert.deepEqual(await lastSent(page, 'block.set'), { account_id: ids[5], blocked: false });
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('setup panel by keyboard: the open list focuses the chosen row, arrows move, Space picks, the focus comes back to the field', { timeout: 120000 }, async () => {
  suite.api.reset();
  const { page, errors, close } = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url });
  try {
    await page.evaluate((list) => { window.__fake.engine.devices = list; }, [ASIO, ...MICS.slice(0, 3)]);
    await page.click('#hall .hall-top [data-action="setup"]');
    assert.ok(await runUntil(page, async () => (await texts(page)).includes('Focusrite USB ASIO · ASIO')));
    const focus = () => page.evaluate(() => window.__vtPage.panelState.focus);
    // from "◀" of the instrument row down to the input field
    for (let i = 0; i < 8 && (await focus()) !== 'field-input'; i++) {
      await page.keyboard.press('ArrowDown');
      await runFor(page, 50);
    }
    assert.equal(await focus(), 'field-input');
    await page.keyboard.press('Space');
    await runFor(page, 100);
    assert.deepEqual([(await choice(page)).menu, await focus()], ['input', 'menu:0'], 'the chosen row has the focus');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await runFor(page, 100);
    assert.equal(await focus(), 'menu:2');
    await page.keyboard.press('Space');
    await runFor(page, 100);
    const c = await choice(page);
    assert.deepEqual([c.menu, c.input, await focus()], [null, '麥克風 2', 'field-input']);
    await page.keyboard.press('Space');
    await page.keyboard.press('Escape');
    await runFor(page, 100);
    assert.deepEqual([(await choice(page)).menu, await panel(page), await focus()], [null, 'setup', 'field-input'], 'Escape closes only the list');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
