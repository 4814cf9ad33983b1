// The room's mixer, meters and knobs, connection grades, live broadcast, sidebar and rental
// clock, room messages, audience row and solo rotation, over the fake engine and REST API.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, screenshot, openShellPage, runFor, runUntil, enterRoom } from './harness.mjs';

const suite = browserSuite({ api: true });

const sent = (page, name) => page.evaluate((n) => window.__fake.sent(n), name);
const setState = (page, patch) => page.evaluate((p) => window.__fake.engine.set(p), patch);
const setRoom = (page, patch) => page.evaluate((p) => { const e = window.__fake.engine; Object.assign(e.state.room_state, p); e.pushState(); }, patch);

async function inRoom(config = {}) {
  suite.api.reset();
  const opened = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url, ...config });
  await enterRoom(opened.page);
  return opened;
}

const strip = (key) => '#mixer-strip .mix-ch[data-key="' + key + '"]';
const stageText = (page) => page.evaluate(() => window.__vtPage.stageText());
const inHall = (page) => page.evaluate(() => window.__vtPage.hallState.on === true && window.__vtPage.stage.key !== 'room');
const lastOf = async (page, name) => (await sent(page, name)).slice(-1)[0];
const canvasPixel = (page, selector, x, y) => page.evaluate(([sel, px, py]) => Array.from(document.querySelector(sel).getContext('2d').getImageData(px, py, 1, 1).data), [selector, x, y]);

test('strips: the fader, pan, hi-cut; a drag outlives a new member; names stay text', { timeout: 120000 }, async () => {
  const { page, errors, close } = await inRoom();
  try {
    await runFor(page, 300);
    assert.equal(await page.textContent('#mixer-strip .mix-count'), '團員 3/5');
    assert.deepEqual(await page.$$eval('#mixer-strip .mix-ch', (l) => l.map((n) => n.dataset.key)), ['me', '2', '3', 'master'], 'myself first, then by id, then the master');
    assert.equal(await page.isVisible(strip('me') + ' .mix-fader'), false, 'no fader on my own strip');
    assert.equal(await page.textContent(strip('me') + ' .mix-lvl'), '直接監聽');
    // the fader's bottom sends -60 dB and reads -∞; a double-click returns to 0 dB
    await page.fill(strip(2) + ' .mix-fader', '-30');
    assert.deepEqual(await lastOf(page, 'mixer.channel'), { source: 2, db: -60 });
    await runFor(page, 100);
    assert.equal(await page.textContent(strip(2) + ' .mix-lvl'), '-∞');
    await page.dispatchEvent(strip(2) + ' .mix-fader', 'dblclick');
    assert.deepEqual(await lastOf(page, 'mixer.channel'), { source: 2, db: 0 });
    await page.fill(strip(3) + ' .mix-fader', '6');
    await runFor(page, 400);
    assert.equal(await page.textContent(strip(3) + ' .mix-lvl'), '+6 dB');
    assert.deepEqual(await page.evaluate(() => window.__fake.engine.state.channels.find((c) => c[0] === 3)[1].db), 6, 'the engine took it');
    // pan: snapped, sent with two decimals, its text and knob
    await page.fill(strip(2) + ' .mix-pan input', '-0.35');
    assert.deepEqual(await lastOf(page, 'mixer.channel'), { source: 2, pan: -0.35 });
    await runFor(page, 400);
    assert.match(await page.getAttribute(strip(2) + ' .mix-pan input', 'data-tip'), /^左 35 · 上下拖或方向鍵，雙擊回中間$/);
    const knob = strip(2) + ' .mix-knob';
    assert.deepEqual((await canvasPixel(page, knob, 3, 3)).slice(0, 3), [0xd9, 0x9a, 0x2b], 'the ring is gold between centre and the value');
    assert.deepEqual((await canvasPixel(page, knob, 14, 3)).slice(0, 3), [0xa8, 0x97, 0x7a], 'plain on the right');
    assert.equal((await canvasPixel(page, knob, 8, 2))[3] > 0 && (await canvasPixel(page, knob, 8, 2))[0] === 0x6b, true, 'the lamp is off off centre');
    // hi-cut: 1, 100 and 0 read 16k, 2.0k and OFF, each sent
    await page.click(strip(2) + ' .mix-fx-btn');
    assert.equal(await page.isVisible('.mix-pop[aria-label="EQ"]'), true);
    const readings = [];
    for (const v of ['1', '100', '0']) {
      await page.fill('.mix-pop input', v);
      readings.push(await page.textContent('.mix-pop .mix-pop-val'));
    }
    assert.deepEqual(readings, ['16k', '2.0k', 'OFF']);
    assert.deepEqual((await sent(page, 'mixer.channel')).slice(-3), [{ source: 2, hicut: 1 }, { source: 2, hicut: 100 }, { source: 2, hicut: 0 }]);
    await page.keyboard.press('Escape');
    assert.equal(await page.$('.mix-pop'), null);
    // solo: every other member strip goes silent, the master does not
    await page.click(strip(3) + ' .mix-s');
    await runFor(page, 400);
    assert.deepEqual(await page.$$eval('#mixer-strip .mix-ch', (l) => l.map((n) => [n.dataset.key, n.classList.contains('silent')])),
      [['me', false], ['2', true], ['3', false], ['master', false]]);
    // a drag in progress is not cut by a snapshot that adds a member
    const box = await page.locator(strip(2) + ' .mix-fader-box').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.evaluate(() => { window.__held = document.querySelector('#mixer-strip .mix-ch[data-key="2"]'); });
    await page.evaluate(() => {
      const e = window.__fake.engine;
      e.state.room_state.members.push({ ...e.state.room_state.members[1], id: 4, name: '"><b>x</b>', account: '00000004a1b2c3d4e5f6a7b8c9d0e1f2' });
      e.pushState();
    });
    await runFor(page, 400);
    assert.equal(await page.$(strip(4)), null, 'not while the pointer is down');
    assert.equal(await page.evaluate(() => window.__held.isConnected), true);
    await page.mouse.up();
    await runFor(page, 100);
    assert.equal(await page.textContent(strip(4) + ' .mix-nm'), '"><b>x</b>');
    assert.equal(await page.$$eval('#mixer-strip b', (l) => l.length), 0, 'the name is text, not markup');
    assert.equal(await page.textContent('#mixer-strip .mix-count'), '團員 4/5');
    await page.hover(strip(4) + ' .mix-name-btn');
    assert.match(await page.textContent('#sb-tip'), /^"><b>x<\/b>/);
    assert.equal(await page.$$eval('#sb-tip *', (l) => l.length), 0);
    await screenshot(page, 'mixer-strips');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('meters: -6 dB falls to -26 dB in one second of fake time, drawn on the strip', { timeout: 120000 }, async () => {
  const { page, errors, close } = await inRoom();
  try {
    await runFor(page, 300);
    await page.evaluate(() => {
      const e = window.__fake.engine;
      e.pushMeters({ stream_levels: [[2, -6]] });
      e.state.stream_levels = [[2, -120]]; // later full reads find silence
    });
    assert.ok(await runUntil(page, () => page.evaluate(() => window.__vtPage.levelStore.shown.get(2) > -7), 1000));
    const v0 = await page.evaluate(() => window.__vtPage.levelStore.shown.get(2));
    await runFor(page, 1000);
    const v1 = await page.evaluate(() => window.__vtPage.levelStore.shown.get(2));
    assert.ok(Math.abs(v0 - v1 - 20) < 0.6, 'fell ' + (v0 - v1) + ' dB');
    assert.ok(v1 <= -25.4 && v1 >= -27, 'at ' + v1);
    // the meter column: lit up to (-26 + 60) / 60 of its 57 rows, green there, dark above
    const meter = strip(2) + ' .mix-meter canvas';
    assert.deepEqual((await canvasPixel(page, meter, 3, 59 - 29)).slice(0, 3), [0x86, 0xae, 0x70]);
    assert.equal((await canvasPixel(page, meter, 3, 59 - 35))[3], 0);
    assert.equal(await page.evaluate((s) => document.querySelector(s).style.getPropertyValue('--level'), strip(2) + ' .mix-meter'), (((v1 + 60) / 60) * 100).toFixed(1) + '%');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('connection grades: the thresholds of GET /v1/meta, inclusive latency bounds, on/off times', { timeout: 120000 }, async () => {
  suite.api.reset();
  suite.api.store.meta.signal.on_s = 2;
  suite.api.store.meta.signal.off_s = 3;
  const { page, errors, close } = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url });
  try {
    await enterRoom(page);
    assert.ok(await runUntil(page, () => page.evaluate(() => window.__vtPage.thresholdLoad.loaded), 3000), 'the thresholds loaded');
    assert.equal(suite.api.count('GET', '/v1/meta'), 1);
    const latency = (ms) => page.evaluate((v) => {
      const e = window.__fake.engine;
      e.state.room_state.members[1].rtt_ms = 10;
      e.pushMeters({ report: { rtt_ms: 10, streams: [{ source: 2, own: false, target_ms: v - 10, codec_ms: 0, paused: false }] } });
      e.pushState();
    }, ms);
    const link = () => page.$eval(strip(2) + ' .mix-link', (n) => [n.querySelector('.mix-ms').textContent, n.classList.contains('warn') ? 'yellow' : n.classList.contains('bad') ? 'red' : 'green']);
    await latency(25);
    await runFor(page, 500);
    assert.deepEqual(await link(), ['25 ms', 'green'], '25 ms is green');
    await latency(25.1);
    await runFor(page, 1500);
    assert.deepEqual(await link(), ['25 ms', 'green'], '25.1 ms is yellow, shown only after on_s');
    await runFor(page, 1000);
    assert.deepEqual(await link(), ['25 ms', 'yellow']);
    await latency(50);
    await runFor(page, 500);
    assert.deepEqual(await link(), ['50 ms', 'yellow'], '50 ms is yellow');
    await latency(50.1);
    await runFor(page, 500);
    assert.deepEqual(await link(), ['50 ms', 'red'], '50.1 ms is red, at once from yellow');
    assert.match(await page.getAttribute(strip(2) + ' .mix-link', 'data-tip'), /你們之間延遲約 50 ms/);
    await latency(20);
    await runFor(page, 2500);
    assert.deepEqual(await link(), ['20 ms', 'red'], 'green again waits off_s');
    await runFor(page, 1000);
    assert.deepEqual(await link(), ['20 ms', 'green']);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

const beHost = (page) => page.evaluate(() => { const e = window.__fake.engine; e.state.room_state.host = 1; e.set({ host: true }); });

test('live: the REST call only after the confirmation; the link; the engineer sends live.mix and live.ear; listeners in the audience row', { timeout: 120000 }, async () => {
  suite.api.reset();
  suite.api.store.me.flags = ['audience-mode'];
  const { page, errors, close } = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url });
  try {
    await enterRoom(page);
    await beHost(page);
    await page.evaluate(() => window.__vtPage.refreshAccount());
    const liveBtn = '#sidebar [data-sb="live"]';
    assert.ok(await runUntil(page, () => page.isVisible(liveBtn), 3000), 'the live button shows for a host with live controls');
    assert.equal(await page.textContent(liveBtn), '開放觀眾');
    await page.click(liveBtn);
    assert.equal(await page.isVisible('#live-ask'), true);
    assert.equal(await page.textContent('#live-ask-text'), '開放觀眾?\n直播是公開的，任何人都能進來聽。');
    await runFor(page, 300);
    assert.deepEqual(suite.api.store.live, [], 'nothing sent before the confirmation');
    await page.click('#live-ask [data-live="cancel"]');
    assert.equal(await page.isVisible('#live-ask'), false);
    assert.deepEqual(suite.api.store.live, []);
    await page.click(liveBtn);
    await page.click('#live-ask [data-live="go"]');
    assert.ok(await runUntil(page, () => suite.api.store.live.length === 1));
    assert.equal(suite.api.store.live[0][1], true);
    await runFor(page, 200);
    assert.equal(await page.textContent(liveBtn), '開始直播中…');
    await setRoom(page, { live: { stream: 'st 1', audience: 0, paused: false } });
    await runFor(page, 400);
    assert.equal(await page.textContent(liveBtn), '● 直播中');
    assert.equal(await page.textContent('#sb-live'), '● 直播中 · 樂手 3 · 觀眾 0 · 從網頁觀看 0');
    // the listening link, over https
    await page.click('#sidebar [data-sb="live-copy"]');
    await runFor(page, 100);
    const copied = await page.evaluate(() => window.__fake.calls.filter((c) => c[0] === 'plugin:clipboard-manager|write_text').map((c) => c[1].text));
    assert.deepEqual(copied, ['https://vantrelo.app/live/?s=st%201']);
    assert.equal(await page.textContent('#sidebar [data-sb="live-copy"]'), '已複製收聽連結');
    await runFor(page, 1600);
    assert.equal(await page.textContent('#sidebar [data-sb="live-copy"]'), '複製收聽連結');
    // listeners show in the audience row; a blocked one never does
    await page.evaluate(() => {
      const e = window.__fake.engine;
      const m = e.state.room_state.members;
      m.push({ ...m[1], id: 6, name: '聽眾乙', seat: 'audience', account: '00000006a1b2c3d4e5f6a7b8c9d0e1f2' });
      m.push({ ...m[1], id: 5, name: '聽眾甲', seat: 'audience', account: '00000005a1b2c3d4e5f6a7b8c9d0e1f2' });
      e.state.room_state.live.audience = 2;
      e.pushState();
    });
    await runFor(page, 400);
    assert.deepEqual(await page.$$eval('#audience-row .aud-face', (l) => l.map((b) => [b.dataset.aud, b.getAttribute('aria-label')])), [['5', '聽眾甲(觀眾)'], ['6', '聽眾乙(觀眾)']]);
    assert.deepEqual(await page.evaluate(() => window.__vtPage.walk.others.map((a) => a.name)), ['阿明', '小美'], 'listeners do not walk on the stage');
    await setState(page, { blocked: ['00000006a1b2c3d4e5f6a7b8c9d0e1f2'] });
    await runFor(page, 400);
    assert.deepEqual(await page.$$eval('#audience-row .aud-face', (l) => l.map((b) => b.dataset.aud)), ['5']);
    // the chosen engineer in a player seat picks "外場": his own row becomes a live strip
    await page.evaluate(() => { const e = window.__fake.engine; e.state.room_state.host = 2; e.state.room_state.foh = 1; e.state.room_state.mixer = 1; e.set({ host: false }); });
    await runFor(page, 400);
    assert.deepEqual(await page.$$eval('#mixer-strip .mix-ch', (l) => l.map((n) => n.dataset.key)), ['me', '2', '3', 'master', 'live-master']);
    await page.click(strip('live-master') + ' .mix-name-btn');
    await runFor(page, 200);
    assert.deepEqual(await page.$$eval('#mixer-strip .mix-ch', (l) => l.map((n) => n.dataset.key)), ['1', '2', '3', 'master', 'live-master']);
    assert.equal(await page.evaluate(() => document.getElementById('mixer-strip').classList.contains('live-mix')), true);
    assert.deepEqual(await lastOf(page, 'live.ear'), { live: true, meter: true }, 'the headphones carry the live mix');
    const ears = (await sent(page, 'live.ear')).length;
    await runFor(page, 1500);
    assert.equal((await sent(page, 'live.ear')).length, ears, 'nothing more once the snapshot agrees');
    assert.equal(await page.textContent('#mixer-strip .mix-help'), '現在調的是外場，耳機也改聽外場');
    assert.equal(await page.$(strip(2) + ' .mix-s'), null, 'no solo in the live panel');
    await page.fill(strip(1) + ' .mix-fader', '3');
    assert.deepEqual(await lastOf(page, 'live.mix'), { faders: [{ id: 1, db: 3, pan: 0, mute: false }] }, 'my own row is a normal live strip');
    await page.fill(strip(2) + ' .mix-fader', '-10');
    assert.deepEqual(await lastOf(page, 'live.mix'), { faders: [{ id: 2, db: -10, pan: 0, mute: false }] });
    await runFor(page, 400);
    await page.click(strip(2) + ' .mix-m');
    assert.deepEqual(await lastOf(page, 'live.mix'), { faders: [{ id: 2, db: -10, pan: 0, mute: true }] }, 'the row\'s values merged with the change');
    await page.fill(strip('live-master') + ' .mix-fader', '-30');
    assert.deepEqual(await lastOf(page, 'live.mix'), { master_db: -60 });
    // the sound engineer's seat: the live panel alone, with the listening switch
    await page.evaluate(() => { const e = window.__fake.engine; e.own().seat = 'foh'; e.pushState(); });
    await runFor(page, 600);
    assert.deepEqual(await page.$$eval('#mixer-strip .mix-ch', (l) => l.map((n) => n.dataset.key)), ['2', '3', 'live-master']);
    await page.click(strip('live-master') + ' .ear-cdn');
    assert.deepEqual(await lastOf(page, 'live.ear'), { live: true, meter: true, cdn: true });
    await runFor(page, 400);
    assert.equal(await page.evaluate(() => window.__fake.engine.state.ear_cdn), true);
    assert.equal(await page.textContent('#mixer-strip .mix-help'), '現在聽的是觀眾聽到的直播(約晚 8 秒)');
    assert.ok((await page.evaluate(() => window.__fake.engine.analytics)).some(([n, p]) => n === 'foh_listen' && p.to === 'cdn'));
    await screenshot(page, 'mixer-live');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('rental clock: the warning at 600 s, +1 h up to six hours, the time-up; end reasons; leave and close', { timeout: 120000 }, async () => {
  suite.api.reset();
  const { page, errors, close } = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url });
  try {
    const ROOM_ID = '7d1e9c40-2b3a-4f5e-9a8b-1c2d3e4f5a6b';
    suite.api.store.rooms[ROOM_ID] = { id: ROOM_ID, name: '週五練團', region: 'osaka', minutes: 270, public: false, code: 'K7RM3Q' };
    await enterRoom(page);
    await beHost(page);
    await setRoom(page, { remaining_s: 601.5 });
    await runFor(page, 400);
    assert.equal(await page.textContent('#sb-title'), '週五練團 · 大阪 · 邀請碼 K7RM3Q');
    assert.equal(await page.textContent('#sb-clock'), '00:10:01');
    assert.equal(await page.isVisible('#rent-win'), false);
    assert.equal((await sent(page, 'audio.time_warning')).length, 0);
    assert.ok(await runUntil(page, () => page.isVisible('#rent-win'), 2000), 'the window at 600 s, counted down between snapshots');
    assert.match(await page.textContent('#sb-clock'), /^00:(10:00|09:59)$/);
    assert.equal(await page.evaluate(() => document.getElementById('sb-clock').classList.contains('last')), true);
    assert.equal((await sent(page, 'audio.time_warning')).length, 1);
    assert.match(await page.textContent('#rent-win-clock'), /^(10:00|09:59)$/);
    assert.equal(await page.isDisabled('#rent-win [data-rent="extend"]'), false, '270 minutes can be extended');
    await page.click('#rent-win [data-rent="extend"]');
    assert.ok(await runUntil(page, () => suite.api.count('POST', '/v1/rooms/' + ROOM_ID + '/extensions') === 1));
    await runFor(page, 200);
    assert.equal(await page.textContent('#rent-win [data-rent="extend"]'), '加時中…');
    assert.equal(await page.isDisabled('#rent-win [data-rent="extend"]'), true);
    assert.ok((await page.evaluate(() => window.__fake.engine.analytics)).some(([n, p]) => n === 'rental_extend' && p.pick === 'extend'));
    await setRoom(page, { remaining_s: 4200 });
    await runFor(page, 300);
    assert.equal(await page.isVisible('#rent-win'), false, 'closes above 600 s');
    // 330 minutes rented now: at the next warning +1 h is refused
    await setRoom(page, { remaining_s: 590 });
    await runFor(page, 300);
    assert.equal(await page.isVisible('#rent-win'), true, 'warns again');
    assert.equal((await sent(page, 'audio.time_warning')).length, 2);
    assert.equal(await page.textContent('#rent-win-why'), '已經開到最長 6 小時，不能再加時');
    assert.equal(await page.isDisabled('#rent-win [data-rent="extend"]'), true);
    await page.click('#rent-win [data-rent="close"]');
    assert.equal(await page.isVisible('#rent-win'), false);
    // the time-up: the clock at zero for more than 5 s
    await setRoom(page, { remaining_s: 1 });
    await runFor(page, 5500);
    assert.equal(await page.textContent('#sb-clock'), '00:00:00');
    assert.equal(await inHall(page), false, 'not before 5 s at zero');
    await runFor(page, 1000);
    assert.equal(await inHall(page), true);
    assert.equal(await stageText(page), '練團室的租用時間到了,已經回到大廳。');

    // the room's end reasons, each once
    const endings = [
      [{ room_closed: true }, '練團室已經關閉,已經回到大廳。'],
      [{ listen_stopped: true }, '房主停止開放收聽'],
      [{ foh_revoked: true }, '音控席被收回了'],
      [{ replaced: true }, '你在別的裝置進了這個練團室，這台已經離開了'],
      [{ kicked: true }, '你被請出這個練團室了(一分鐘內進不去)。可以開一間新的,或加入別的團。'],
      [{ time_up: true, room_closed: true }, '練團室的租用時間到了,已經回到大廳。'],
    ];
    const clear = { room_closed: false, listen_stopped: false, foh_revoked: false, replaced: false, kicked: false, time_up: false };
    for (const [flags, text] of endings) {
      await page.evaluate(() => window.__vtPage.showMessage(null));
      await enterRoom(page);
      assert.equal(await page.evaluate(() => window.__vtPage.stage.key), 'room');
      await setState(page, flags);
      await runFor(page, 400);
      assert.equal(await inHall(page), true, JSON.stringify(flags));
      assert.equal(await stageText(page), text);
      await page.evaluate(() => window.__vtPage.showMessage(null));
      await setState(page, flags);
      await runFor(page, 400);
      assert.equal(await stageText(page), null, 'once');
      await setState(page, clear);
    }
    // a refusal while joined names the room's size
    await enterRoom(page);
    await setRoom(page, { capacity: 3 });
    await setState(page, { refused: 'full' });
    await runFor(page, 400);
    assert.equal(await stageText(page), '房間已經滿了(最多 3 個人)。');
    await setState(page, { refused: null });

    // leaving sends room.leave
    await page.evaluate(() => window.__vtPage.showMessage(null));
    await enterRoom(page);
    const leaves = (await sent(page, 'room.leave')).length;
    await page.click('#sidebar [data-sb="leave"]');
    await runFor(page, 300);
    assert.equal((await sent(page, 'room.leave')).length, leaves + 1);
    assert.equal(await inHall(page), true);
    // closing asks first, then DELETE; its own room_closed shows nothing more
    suite.api.store.rooms[ROOM_ID] = { id: ROOM_ID, name: '週五練團', region: 'osaka', minutes: 60, public: false };
    await enterRoom(page);
    await beHost(page);
    await runFor(page, 300);
    await page.click('#sidebar [data-sb="close-room"]');
    assert.equal(await page.isVisible('#sb-confirm'), true);
    assert.equal(suite.api.count('DELETE', '/v1/rooms/' + ROOM_ID), 0);
    await page.click('#sb-confirm [data-sb="close-go"]');
    assert.ok(await runUntil(page, () => suite.api.count('DELETE', '/v1/rooms/' + ROOM_ID) === 1));
    await runFor(page, 200);
    assert.equal(await inHall(page), true);
    assert.equal(await stageText(page), '練團室關掉了。');
    await setState(page, { room_closed: true });
    await runFor(page, 400);
    assert.equal(await stageText(page), '練團室關掉了。');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('solo rotation: request, order, start and hand-over as the snapshot says', { timeout: 120000 }, async () => {
  const { page, errors, close } = await inRoom();
  try {
    const entry = '#mix-strip-solo';
    await runFor(page, 300);
    assert.equal(await page.isDisabled(entry), true, 'a relay without the rotation');
    assert.equal(await page.getAttribute(entry, 'title'), '這間房的轉發伺服器還不支援 Solo 棒次');
    await setRoom(page, { solo: { v: 1, current: null, queue: [] } });
    await runFor(page, 400);
    assert.equal(await page.textContent(entry), 'Solo 棒次 ▴');
    await page.click(entry);
    await runFor(page, 100);
    assert.equal(await page.isVisible('#solo-pop'), true);
    assert.equal(await page.textContent(entry), 'Solo 棒次 ▾');
    assert.equal(await page.textContent('#solo-pop .solo-list'), '還沒有人排隊');
    assert.deepEqual(await page.$$eval('#solo-pop [data-solo]', (l) => l.map((b) => b.textContent)), ['我要排隊']);
    await page.click('#solo-pop [data-solo="join"]');
    assert.deepEqual(await lastOf(page, 'room.solo'), { action: 'join' });
    // the relay put me first: start or cancel
    await setRoom(page, { solo: { v: 2, current: null, queue: [1, 3] } });
    await runFor(page, 400);
    assert.equal(await page.textContent(entry), 'Solo 棒次｜下一位：你 ▾');
    assert.deepEqual(await page.$$eval('#solo-pop .solo-list li', (l) => l.map((li) => li.textContent)), ['下一位你', '之後小美']);
    assert.deepEqual(await page.$$eval('#solo-pop [data-solo]', (l) => l.map((b) => b.textContent)), ['開始我的 Solo', '取消排隊']);
    await page.click('#solo-pop [data-solo="start"]');
    assert.deepEqual(await lastOf(page, 'room.solo'), { action: 'start' });
    // soloing with someone waiting: hand over
    await setRoom(page, { solo: { v: 3, current: 1, queue: [3] } });
    await runFor(page, 400);
    assert.deepEqual(await page.$$eval('#solo-pop .solo-list li', (l) => l.map((li) => [li.className, li.textContent])), [['now me', 'solo中你'], ['', '下一位小美']]);
    assert.deepEqual(await page.$$eval('#solo-pop [data-solo]', (l) => l.map((b) => b.textContent)), ['結束並交棒']);
    await page.click('#solo-pop [data-solo="pass"]');
    assert.deepEqual(await lastOf(page, 'room.solo'), { action: 'pass' });
    // the host hands over for the soloist
    await page.evaluate(() => { const e = window.__fake.engine; e.state.room_state.host = 1; e.state.room_state.solo = { v: 4, current: 2, queue: [] }; e.set({ host: true }); });
    await runFor(page, 400);
    assert.equal(await page.textContent('#solo-pop .solo-host-title'), '房主備援');
    assert.deepEqual(await page.$$eval('#solo-pop [data-solo]', (l) => l.map((b) => b.textContent)), ['我要排隊', '交給下一位']);
    await page.click('#solo-pop [data-solo="host_pass"]');
    assert.deepEqual(await lastOf(page, 'room.solo'), { action: 'host_pass', of: 2 });
    // a refusal shows the engine's text
    await page.evaluate(() => window.__fake.engine.refuseNext('room.solo', 'failed', '參數不對:沒有這個 Solo 棒次'));
    await page.click('#solo-pop [data-solo="join"]');
    await runFor(page, 100);
    assert.equal(await stageText(page), '參數不對:沒有這個 Solo 棒次');
    await page.evaluate(() => window.__vtPage.showMessage(null));
    await page.click('#solo-pop .solo-x');
    await runFor(page, 100);
    assert.equal(await page.isVisible('#solo-pop'), false);
    await screenshot(page, 'mixer-solo');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
