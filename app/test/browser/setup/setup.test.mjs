// The HUD bar, the input hints, the audio-interface setup panel and the block list over the
// fake engine and the fake REST API.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, screenshot, openShellPage, runFor, runUntil, enterRoom } from '../harness.mjs';

const suite = browserSuite({ api: true });

const sent = (page, name) => page.evaluate((n) => window.__fake.sent(n), name);
const texts = (page) => page.evaluate(() => window.__vtPage.panelTexts());
const press = async (page, id) => {
  assert.equal(await page.evaluate((c) => window.__vtPage.pressControl(c), id), true, 'no control ' + id);
  await runFor(page, 100);
};
const alertText = (page) => page.evaluate(() => {
  const a = document.getElementById('hud-alert');
  return a && a.classList.contains('show') ? a.textContent : '';
});


test('HUD: the room count, the invite copy to the clipboard and the three input hints', { timeout: 120000 }, async () => {
  suite.api.reset();
  const { page, errors, close } = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url });
  try {
    await runFor(page, 200);
    assert.equal(await page.textContent('#hud'), '還沒進練團室 · 測試鼓手 · 在大廳開房,或輸入邀請碼加入團員錄音介面設定');
    await page.click('#hall [data-action="setup"]');  // the hall covers the header
    await runFor(page, 100);
    assert.equal(await page.evaluate(() => window.__vtPage.openPanelName()), 'setup');
    await page.keyboard.press('Escape');
    await enterRoom(page);
    assert.equal(await page.textContent('#hud'), '練團室3/5 人 · 邀請碼 K7RM3Q複製邀請碼錄音介面設定');

    await page.evaluate(() => document.querySelector('[data-hud="copy"]').click());
    await runFor(page, 100);
    const invite = '一起來 Vantrelo 練團!在大廳按「輸入邀請碼」,輸入 K7RM3Q';
    const copied = await page.evaluate(() => window.__fake.calls.filter(([c]) => c === 'plugin:clipboard-manager|write_text').map(([, a]) => a.text));
    assert.deepEqual(copied, [invite]);
    assert.equal(await page.evaluate(() => window.__vtPage.stageText()), '已複製:「' + invite + '」貼給團員就能進來。');
    await page.evaluate(() => window.__vtPage.showMessage(null));

    // a channel with sound that is not sent: suggested after about 1.5 s, accepted with one press
    await page.evaluate(() => {
      const e = window.__fake.engine;
      e.set({ inputs: [1, 2], input: 1, stereo: false, audio_on: true });
      e.pushMeters({ input_levels: [-20, -20, -80, -80, -10, -80] });
    });
    await runFor(page, 900);
    assert.equal(await alertText(page), '', 'not after three rounds');
    await runFor(page, 900);
    assert.equal(await alertText(page), 'Input 5 有聲音,但沒有送出去(團員聽不到)加進來一起送不用');
    await screenshot(page, 'hud-input-hint');
    await page.click('[data-hud="add-input"]');
    await runFor(page, 200);
    assert.deepEqual((await sent(page, 'input.set')).at(-1), { channels: [1, 2, 5] });
    assert.equal(await page.evaluate(() => window.__vtPage.stageText()), '已經把 Input 5 加進來,跟 Input 1、Input 2 混在一起送。');
    await page.evaluate(() => window.__vtPage.showMessage(null));

    // a channel the engine dropped as the headphone feed coming back
    await page.evaluate(() => window.__fake.engine.set({ inputs: [1, 5], returns: [2] }));
    await runFor(page, 400);
    assert.equal(await alertText(page), 'Input 2 是耳機裡的聲音(回送),已經不送');
    await runFor(page, 6000, 500);
    assert.equal(await alertText(page), '', 'the notice lasts 6 s');

    // no input device at all
    await page.evaluate(() => window.__fake.engine.set({ no_input: true }));
    await runFor(page, 400);
    assert.equal(await alertText(page), '沒有輸入裝置，團員聽不到你。接上錄音介面或麥克風就會自動接上');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

const MICS = Array.from({ length: 11 }, (_, i) => ({ name: '麥克風 ' + (i + 1), backend: 'WASAPI', inputs: 2, outputs: 2 }));
const DEVICES = [{ name: 'Focusrite USB ASIO', backend: 'ASIO', inputs: 2, outputs: 2 }, ...MICS, { name: 'DAW(Vantrelo 外掛)', backend: 'DAW', inputs: 2, outputs: 2 }];

test('setup panel: 13 devices scroll, a choice is applied with its backend, channels toggle, the DAW offer', { timeout: 120000 }, async () => {
  suite.api.reset();
  const { page, errors, close } = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url });
  try {
    await page.evaluate((list) => { window.__fake.engine.devices = list; }, DEVICES);
    await page.evaluate(() => window.__vtPage.openPanel('setup'));
    await runFor(page, 300);
    assert.ok((await texts(page)).includes('Focusrite USB ASIO · ASIO'), 'the open device in the input row');
    assert.ok((await texts(page)).includes('Input 1 · 單聲道'));
    await press(page, 'field-input');
    // the list is drawn last, over the board
    const shown = (t) => t.slice(t.indexOf('黑名單列表') + 1).filter((x) => !x.startsWith('▲') && !x.startsWith('▼'));
    let t = await texts(page);
    assert.deepEqual(shown(t), ['Focusrite USB ASIO · ASIO', ...MICS.slice(0, 5).map((m) => m.name + ' · WASAPI')]);
    assert.ok(t.includes('▼ 下面還有') && !t.includes('▲ 上面還有'));
    await screenshot(page, 'setup-device-list');
    await press(page, 'menu-down');
    t = await texts(page);
    assert.deepEqual(shown(t), MICS.slice(5, 11).map((m) => m.name + ' · WASAPI'), 'entries 7-12');
    assert.ok(t.includes('▼ 下面還有') && t.includes('▲ 上面還有'));
    await press(page, 'menu-down');
    t = await texts(page);
    assert.deepEqual(shown(t), [...MICS.slice(6, 11).map((m) => m.name + ' · WASAPI'), 'DAW(Vantrelo 外掛)'], 'entries 8-13');
    assert.ok(!t.includes('▼ 下面還有') && t.includes('▲ 上面還有'));
    await page.keyboard.press('Escape');
    await runFor(page, 100);
    assert.equal(await page.evaluate(() => [window.__vtPage.openPanelName(), window.__vtPage.deviceChoice.menu]).then((x) => x.join()), 'setup,', 'Escape closes only the list');

    // pick 麥克風 9 and apply
    await press(page, 'field-input');
    await press(page, 'menu-down');
    await press(page, 'menu-down');
    await press(page, 'menu:9');
    assert.ok((await texts(page)).includes('麥克風 9 · WASAPI'));
    await press(page, 'apply');
    assert.deepEqual((await sent(page, 'device.set')).at(-1), { input: '麥克風 9', output: null, backend: 'wasapi' });
    assert.equal(await page.evaluate(() => window.__vtPage.openPanelName()), null, 'applying closes the panel');
    assert.equal(await page.evaluate(() => window.__vtPage.engineBridge && document.getElementById('banner').textContent), '切換錄音介面中…');
    await runFor(page, 600);
    assert.equal(await page.evaluate(() => document.getElementById('banner').style.display), 'none', 'the banner goes when switching ends');

    // channel toggles
    await page.evaluate(() => window.__fake.engine.set({ inputs: [1], input_levels: [-40, -80] }));
    await page.evaluate(() => window.__vtPage.openPanel('setup'));
    await runFor(page, 400);
    await press(page, 'ch:2');
    await runFor(page, 400);
    assert.deepEqual((await sent(page, 'input.set')).at(-1), { channels: [1, 2] });
    await press(page, 'ch:1');
    await runFor(page, 400);
    assert.deepEqual((await sent(page, 'input.set')).at(-1), { channels: [2] });
    const before = (await sent(page, 'input.set')).length;
    await press(page, 'ch:2');
    await runFor(page, 400);
    assert.equal((await sent(page, 'input.set')).length, before, 'the last channel cannot be removed');
    await press(page, 'redetect');
    assert.deepEqual((await sent(page, 'input.set')).at(-1), { channel: null });
    await press(page, 'info');
    assert.equal(await page.evaluate(() => window.__vtPage.openPanelName()), 'setup-info');
    assert.ok((await texts(page)).includes('音訊系統：ASIO'));
    await page.keyboard.press('Escape');
    await runFor(page, 100);
    assert.equal(await page.evaluate(() => window.__vtPage.openPanelName()), 'setup');
    await page.keyboard.press('Escape');

    // the DAW plug-in offer
    await page.evaluate(() => window.__fake.engine.set({ daw_offer: true }));
    await runFor(page, 400);
    assert.equal(await page.isVisible('#daw-offer'), true);
    await page.click('#daw-offer button:has-text("改用")');
    await runFor(page, 100);
    assert.deepEqual((await sent(page, 'device.set')).at(-1), { input: 'DAW(Vantrelo 外掛)', output: null });
    assert.equal(await page.isVisible('#daw-offer'), false);
    assert.deepEqual(await page.evaluate(() => window.__fake.engine.analytics.filter(([n]) => n === 'audio_setup_change').map(([, p]) => p.what)),
      ['device', 'input', 'input', 'device']);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

const uuid = (n) => n.toString(16).padStart(8, '0') + '-0000-4000-8000-000000000000';

test('block list: five a page from GET /v1/me/blocks; unblocking removes the row and sends block.set', { timeout: 120000 }, async () => {
  suite.api.reset();
  const ids = [1, 2, 3, 4, 5, 6].map(uuid);
  suite.api.store.blocks = ids.slice(0, 5).map((id, i) => ({ account_id: id, display_name: '封鎖的人' + (i + 1) }));
  const { page, errors, close } = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url, snapshot: { blocked: ids } });
  try {
    await page.evaluate(() => window.__vtPage.openPanel('setup'));
    await runFor(page, 100);
    await press(page, 'blocked');
    assert.equal(await page.evaluate(() => window.__vtPage.openPanelName()), 'blocked');
    await runUntil(page, async () => (await texts(page)).includes('封鎖的人1'));
    let t = await texts(page);
    assert.deepEqual(t.filter((x) => x.startsWith('封鎖的人')), ['封鎖的人1', '封鎖的人2', '封鎖的人3', '封鎖的人4', '封鎖的人5']);
    assert.ok(t.includes('1 / 2') && t.includes('6 人'));
    assert.ok(suite.api.requests.some((r) => r.method === 'GET' && r.path === '/v1/me/blocks'));
    await screenshot(page, 'block-list');
    await press(page, 'blocked-next');
    t = await texts(page);
    assert.ok(t.includes('讀取中…') && t.includes('2 / 2'), 'the sixth, whose name the service did not give');
    await press(page, 'unblock:' + ids[5]);
    await runFor(page, 300);
    assert.deepEqual((await sent(page, 'block.set')).at(-1), { account_id: ids[5], blocked: false });
    t = await texts(page);
    assert.ok(t.includes('封鎖的人1') && !t.includes('2 / 2') && !t.includes('1 / 2'), 'back on the only page');
    assert.equal(await page.evaluate(() => window.__vtPage.pageState.state.blocked.length), 5);
    for (const id of ids.slice(0, 5)) {
      await press(page, 'unblock:' + id);
      await runFor(page, 200);
    }
    t = await texts(page);
    assert.ok(t.includes('沒有封鎖任何人') && !t.includes('0 人'));
    await press(page, 'back-setup');
    assert.equal(await page.evaluate(() => window.__vtPage.openPanelName()), 'setup');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
