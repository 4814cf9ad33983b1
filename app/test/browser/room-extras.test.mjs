// The room's smaller pieces over the fake engine: the mixer's big mode and device latency lines,
// the listener's emote buttons, the update flow, the soloist's spotlight and the AirDrop card.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, runFor, runUntil, openInRoom, openShellPage, enterRoom, sent, strip } from './harness.mjs';

const suite = browserSuite({ api: true });

const box = (page, selector) => page.$eval(selector, (n) => { const r = n.getBoundingClientRect(); return { w: r.width, h: r.height }; });

test('mixer: big mode once the band is 120 px above 260, with taller rows, fader and knobs', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openInRoom(suite);
  try {
    const sizes = [];
    for (const height of [560, 900]) {
      await page.setViewportSize({ width: 1100, height });
      await runFor(page, 300);
      const band = await page.evaluate(() => window.__vtPage.mixer.layout.stripH);
      const big = await page.evaluate(() => document.getElementById('mixer-strip').classList.contains('big'));
      const extra = band - 260;
      assert.equal(big, extra >= 120, 'band ' + band);
      const art = await box(page, strip(2) + ' .mix-fader-art');
      const canvasH = await page.$eval(strip(2) + ' .mix-fader-art', (c) => c.height);
      assert.equal(art.h, 52 + extra - (big ? 72 : 0), 'fader art height in band ' + band);
      assert.equal(canvasH, art.h, 'the fader is drawn at its own height');
      assert.equal((await box(page, strip(2) + ' .mix-name')).h, big ? 60 : 44);
      assert.equal((await box(page, strip(2) + ' .mix-pan .mix-knob')).w, big ? 34 : 17);
      sizes.push({ big, width: (await box(page, strip(2))).w });
    }
    assert.deepEqual(sizes.map((s) => s.big), [false, true], 'the two heights give both modes');
    assert.ok(sizes[1].width > sizes[0].width, 'big strips are wider');
    // the fader still sends its value in big mode
    await page.$eval(strip(2) + ' .mix-fader', (n) => { n.value = '-12'; n.dispatchEvent(new Event('input', { bubbles: true })); });
    await runFor(page, 200);
    assert.deepEqual((await sent(page, 'mixer.channel')).slice(-1)[0], { source: 2, db: -12 });
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('mixer: device strips show how late they are; none for my own device', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openInRoom(suite);
  try {
    await page.evaluate(() => {
      const e = window.__fake.engine;
      const rs = e.state.room_state;
      const base = rs.members[1];
      rs.metronome.on = true;
      rs.members.push({ ...base, id: 9, name: 'metronome', metronome: true, metronome_of: null, rtt_ms: null });
      rs.members.push({ ...base, id: 10, name: 'track', pgm: { of: 2, track: 'music' }, rtt_ms: null });
      rs.members.push({ ...base, id: 11, name: 'mine', pgm: { of: 1, track: 'music' }, rtt_ms: null });
      rs.members[1].rtt_ms = 30;
      e.pushState();
      e.pushMeters({ report: {
        rtt_ms: 20,
        streams: [
          { source: 9, own: false, target_ms: 30, codec_ms: 5, paused: false },
          { source: 2, own: false, target_ms: 20, codec_ms: 5, paused: false },
          { source: 10, own: false, target_ms: 60, codec_ms: 5, paused: false },
        ],
      } });
    });
    await runFor(page, 400);
    // shared metronome: 20/2 + 30 + 5; the member's track: as late as that member, (20+30)/2 + 20 + 5
    assert.equal(await page.textContent(strip(9) + ' .mix-ms'), '45 ms');
    assert.equal(await page.textContent(strip(9) + ' .mix-label'), '全團同一組');
    assert.equal(await page.getAttribute(strip(9) + ' .mix-name-btn', 'data-tip'), '節拍器\n延遲：45');
    assert.equal(await page.$eval(strip(9) + ' .mix-link', (n) => n.className), 'mix-link warn', '45 ms is yellow');
    assert.equal(await page.textContent(strip(10) + ' .mix-ms'), '50 ms');
    assert.equal(await page.textContent(strip(10) + ' .mix-label'), '阿明放的');
    assert.equal(await page.getAttribute(strip(10) + ' .mix-name-btn', 'data-tip'), '伴奏\n延遲：50');
    assert.equal(await page.textContent(strip(11) + ' .mix-ms'), '—');
    assert.equal(await page.textContent(strip(11) + ' .mix-label'), '你放的');
    assert.equal(await page.getAttribute(strip(11) + ' .mix-name-btn', 'data-tip'), '伴奏');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('listener: the faces panel carries the three emote buttons, which send the emote; hidden, they are locked', { timeout: 120000 }, async () => {
  suite.api.reset();
  const { page, errors, close } = await openInRoom(suite);
  try {
    await page.evaluate(() => { const e = window.__fake.engine; e.own().seat = 'audience'; e.state.room_state.live = { stream: 's', audience: 1, paused: false }; e.pushState(); });
    await runFor(page, 400);
    assert.equal(await page.evaluate(() => document.getElementById('mixer-strip').classList.contains('listening')), true);
    const buttons = '#mixer-strip .listen-panel [role="group"][aria-label="表情"] button';
    assert.deepEqual(await page.$$eval(buttons, (l) => l.map((b) => b.getAttribute('aria-label'))), ['螢光棒(快捷鍵 1)', '拍手(快捷鍵 2)', '口哨(快捷鍵 3)']);
    await page.click(buttons + '[data-emote="clap"]');
    await runFor(page, 200);
    assert.deepEqual(await sent(page, 'room.emote'), [{ kind: 'clap' }]);
    await page.click(buttons + '[data-emote="whistle"]');
    await runFor(page, 200);
    assert.equal((await sent(page, 'room.emote')).length, 1, 'one emote a second');
    await runFor(page, 1000);
    await page.click(buttons + '[data-emote="whistle"]');
    await runFor(page, 200);
    assert.deepEqual((await sent(page, 'room.emote')).slice(-1)[0], { kind: 'whistle' });
    assert.equal((await page.$$eval(buttons + ' canvas', (l) => l.length)), 3, 'each with its icon');
    await page.evaluate(() => { const e = window.__fake.engine; e.state.room_state.hidden = true; e.pushState(); });
    await runFor(page, 400);
    assert.deepEqual(await page.$$eval(buttons, (l) => l.map((b) => [b.disabled, b.title])), Array(3).fill([true, '先現身才能用表情']));
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

const shellCalls = (page, name) => page.evaluate((n) => window.__fake.calls.filter(([c]) => c === n).length, name);
const answer = (page, command, value, error) => page.evaluate(([c, v, e]) => window.__fake.answer(c, v, e), [command, value, error]);
const ucText = (page) => page.evaluate(() => document.querySelector('#update-check .uc-text').innerText);
const updates = (page) => page.evaluate(() => window.__fake.engine.analytics.filter(([n]) => n === 'in_app_update').map(([, p]) => p));

test('檢查更新: check, download, install and failure from the sidebar; then the lock screen of an outdated version', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openInRoom(suite, { holdShell: ['app_update_check', 'app_update_download', 'app_update_install'] });
  try {
    await runFor(page, 300);
    const button = '#sidebar .app-update-check';
    assert.equal(await page.textContent('#sidebar .app-version'), 'Vantrelo v3.16.0');
    await page.click(button);
    await runFor(page, 100);
    assert.equal(await page.isVisible('#update-check .uc-box[role="dialog"]'), true);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), '關閉');
    assert.equal(await page.evaluate(() => document.getElementById('sidebar').inert), true, 'the page behind is inert');
    assert.equal(await ucText(page), '正在檢查更新…');
    assert.equal(await shellCalls(page, 'app_update_check'), 1);
    assert.ok(await answer(page, 'app_update_check', '3.17.0'));
    await runFor(page, 100);
    assert.equal(await ucText(page), '正在下載新版 3.17.0…');
    assert.deepEqual(await updates(page), [{ ok: true, from: 'manual' }]);
    // closed and opened again during the download: no second download
    await page.keyboard.press('Escape');
    await runFor(page, 100);
    assert.equal(await page.isVisible('#update-check'), false);
    assert.equal(await page.evaluate(() => document.getElementById('sidebar').inert), false);
    await page.click(button);
    await runFor(page, 100);
    assert.equal(await ucText(page), '正在下載新版 3.17.0…');
    assert.equal(await shellCalls(page, 'app_update_download'), 1);
    assert.ok(await answer(page, 'app_update_download', '3.17.0'));
    await runFor(page, 100);
    assert.equal(await ucText(page), '新版 3.17.0 下載好了。\n更新時會離開練團室。');
    assert.equal(await page.textContent('#update-check .uc-go'), '重開 Vantrelo 並更新');
    await page.click('#update-check .uc-go');
    await runFor(page, 100);
    assert.equal(await shellCalls(page, 'app_update_install'), 1);
    assert.equal(await ucText(page), '正在更新…');
    assert.equal(await page.isVisible('#update-check .uc-go'), false);
    assert.ok(await answer(page, 'app_update_install', null, '安裝檔壞了。'));
    await runFor(page, 100);
    assert.equal(await ucText(page), '更新失敗:安裝檔壞了。\n請到 Vantrelo 官網(vantrelo.app)下載新版。');
    assert.equal(await page.textContent('#update-check .uc-go'), '到官網下載');
    assert.deepEqual((await updates(page)).slice(-1), [{ ok: false, from: 'manual' }]);
    // after a failure, opening again checks from the start; nothing newer
    await page.click('#update-check .uc-x');
    await runFor(page, 100);
    await page.click(button);
    await runFor(page, 100);
    assert.equal(await shellCalls(page, 'app_update_check'), 2);
    assert.ok(await answer(page, 'app_update_check', null));
    await runFor(page, 100);
    assert.equal(await ucText(page), '已經是最新版(v3.16.0)。');
    // the service refuses this version: the lock screen closes the dialog and covers everything
    await page.evaluate(() => window.__fake.engine.set({ outdated: true }));
    await runFor(page, 400);
    assert.equal(await page.isVisible('#appupdate'), true);
    assert.equal(await page.isVisible('#update-check'), false);
    assert.equal(await page.textContent('#appupdate h2'), 'Vantrelo 版本太舊了');
    assert.equal(await page.textContent('#appupdate-text'), '要更新到新版才能繼續用。');
    assert.equal(await page.textContent('#appupdate-go'), '立即更新');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'appupdate-go');
    assert.equal(await page.evaluate(() => document.getElementById('sidebar').inert && document.getElementById('mixer-strip').inert), true);
    await page.evaluate(() => document.querySelector('#sidebar .app-update-check').click());
    await runFor(page, 100);
    assert.equal(await page.isVisible('#update-check'), false, 'no dialog over the lock screen');
    await page.keyboard.press('Escape');
    await page.click('#appupdate-go');
    await runFor(page, 100);
    assert.equal(await page.isVisible('#appupdate'), true, 'Escape leaves the lock screen up');
    assert.equal(await page.textContent('#appupdate-text'), '正在下載新版…');
    assert.deepEqual((await updates(page)).slice(-1), [{ ok: true, from: 'forced' }]);
    assert.equal(await shellCalls(page, 'app_update_check'), 2, 'the lock screen downloads without asking');
    assert.ok(await answer(page, 'app_update_download', '3.17.0'));
    await runFor(page, 100);
    assert.equal(await page.textContent('#appupdate-text'), '新版 3.17.0 下載好了。');
    assert.equal(await page.textContent('#appupdate-go'), '重開 Vantrelo 並更新');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

// Canvas pixels at points given in tiles relative to a character's feet centre.
const probe = (page, id, points) => page.evaluate(([who, pts]) => {
  const p = window.__vtPage;
  const a = who === 'me' ? p.walk.player : p.walk.others.find((o) => o.id === who);
  const c = document.getElementById('game');
  const ctx = c.getContext('2d');
  const { ox, oy } = p.view.camera;
  return pts.map(([dx, dy]) => {
    const x = Math.round((a.px + ox + 0.5 + dx) * 48);
    const y = Math.round((a.py + oy + 1 + dy) * 48);
    return Array.from(ctx.getImageData(x, y, 1, 1).data).slice(0, 3);
  });
}, [id, points]);
// the pool right of the feet, the beam high above the head, the tag's box over the name
const SPOT_POINTS = [[0.6, -0.09], [0, -3.6]];
const warmer = (after, before) => after.every((v, i) => v >= before[i]) && after.reduce((a, b) => a + b) - before.reduce((a, b) => a + b) >= 6;

test('spotlight: the soloist stands in a pool of light under a beam, and the light moves at the hand-over', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openInRoom(suite);
  try {
    await runFor(page, 600);
    const dark2 = await probe(page, 2, SPOT_POINTS);
    const dark3 = await probe(page, 3, SPOT_POINTS);
    await runFor(page, 200);
    assert.deepEqual(await probe(page, 2, SPOT_POINTS), dark2, 'the stage holds still between frames');
    await page.evaluate(() => { const e = window.__fake.engine; Object.assign(e.state.room_state, { solo: { v: 1, current: 2, queue: [3] } }); e.pushState(); });
    await runFor(page, 400);
    const lit2 = await probe(page, 2, SPOT_POINTS);
    assert.ok(warmer(lit2[0], dark2[0]), 'pool ' + JSON.stringify([dark2[0], lit2[0]]));
    assert.ok(warmer(lit2[1], dark2[1]), 'beam ' + JSON.stringify([dark2[1], lit2[1]]));
    assert.ok(lit2[0][0] - dark2[0][0] > lit2[1][0] - dark2[1][0], 'the pool is brighter than the faint top of the beam');
    assert.deepEqual(await probe(page, 3, SPOT_POINTS), dark3, 'the one waiting is not lit');
    // hand-over: the light follows the new soloist
    await page.evaluate(() => { const e = window.__fake.engine; Object.assign(e.state.room_state, { solo: { v: 2, current: 3, queue: [] } }); e.pushState(); });
    await runFor(page, 400);
    assert.deepEqual(await probe(page, 2, SPOT_POINTS), dark2, 'the last soloist is dark again');
    const lit3 = await probe(page, 3, SPOT_POINTS);
    assert.ok(warmer(lit3[0], dark3[0]) && warmer(lit3[1], dark3[1]), JSON.stringify([dark3, lit3]));
    // the player's own solo lights the player's character; nobody soloing, no light
    const darkMe = await probe(page, 'me', SPOT_POINTS);
    await page.evaluate(() => { const e = window.__fake.engine; Object.assign(e.state.room_state, { solo: { v: 3, current: 1, queue: [] } }); e.pushState(); });
    await runFor(page, 400);
    assert.ok(warmer((await probe(page, 'me', SPOT_POINTS))[0], darkMe[0]));
    await page.evaluate(() => { const e = window.__fake.engine; Object.assign(e.state.room_state, { solo: { v: 4, current: null, queue: [] } }); e.pushState(); });
    await runFor(page, 400);
    assert.deepEqual(await probe(page, 3, SPOT_POINTS), dark3);
    assert.deepEqual(await probe(page, 'me', SPOT_POINTS), darkMe);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('AirDrop card: on a Mac whose AirDrop borrows the Wi-Fi of an unsteady upload; ok, fixed, never; the echo card first', { timeout: 120000 }, async () => {
  suite.api.reset();
  suite.api.store.meta.signal.on_s = 2;
  suite.api.store.meta.signal.off_s = 3;
  const { page, errors, close } = await openShellPage(suite.browser, suite.server.url, {
    scenario: 'dev_account', apiUrl: suite.api.url, appInfo: { platform: 'macos' }, shellAnswers: { airdrop_mode: 'Everyone' },
  });
  try {
    await enterRoom(page);
    assert.ok(await runUntil(page, () => page.evaluate(() => window.__vtPage.thresholdLoad.loaded), 3000));
    await page.evaluate(() => {
      const e = window.__fake.engine;
      e.set({ net: 'wifi', quality: [{ id: 1, up: { lost_pct: 5, late_pct: 0, jitter_ms: 2 }, down: { lost_pct: 0, late_pct: 0, jitter_ms: 2 } }] });
    });
    const card = '#airdrop-card';
    const tips = () => page.evaluate(() => window.__fake.engine.analytics.filter(([n]) => n === 'airdrop_tip').map(([, p]) => p));
    const readings = () => page.evaluate(() => window.__fake.calls.filter(([c]) => c === 'airdrop_mode').length);
    await runFor(page, 1000);
    assert.equal(await page.isVisible(card), false, 'not before the upload shows red');
    assert.ok(await runUntil(page, () => page.isVisible(card), 2500));
    assert.equal(await page.textContent(card + ' h3'), '你的 AirDrop 開著，它會每 0.5 秒借用 Wi-Fi,聲音可能斷斷續續');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), '知道了');
    assert.match(await page.getAttribute(strip('me') + ' .mix-link', 'data-tip'), /可能是 AirDrop 在借用 Wi-Fi:到系統設定 → 一般 → AirDrop 與接續互通，設成「均不允許」/);
    const r0 = await readings();
    await runFor(page, 3000);
    const r1 = await readings();
    assert.ok(r1 - r0 >= 2 && r1 - r0 <= 4, 'read about every second while open: ' + (r1 - r0));
    await page.keyboard.press('Escape');
    await runFor(page, 200);
    assert.equal(await page.isVisible(card), false);
    assert.deepEqual(await tips(), [{ action: 'ok', airdrop: 'everyone' }]);
    await runFor(page, 2000);
    assert.equal(await page.isVisible(card), false, 'dismissed for this room');
    // leaving the room forgets the dismissal; AirDrop turned off closes the card as fixed
    await page.evaluate(() => window.__vtPage.switchScene('lobby'));
    await runFor(page, 300);
    await enterRoom(page);
    assert.ok(await runUntil(page, () => page.isVisible(card), 3000), 'again in a new visit');
    await page.evaluate(() => { window.__fake.shellAnswers.airdrop_mode = 'Off'; });
    assert.ok(await runUntil(page, async () => !(await page.isVisible(card)), 2500));
    assert.deepEqual((await tips()).slice(-1), [{ action: 'fixed', airdrop: 'everyone' }]);
    // back on, but the echo card is up: it goes first
    await page.evaluate(() => { window.__fake.shellAnswers.airdrop_mode = 'Contacts Only'; window.__fake.engine.set({ echo_paused: true }); });
    await runFor(page, 6000);
    assert.equal(await page.isVisible('#echo-card'), true);
    assert.equal(await page.isVisible(card), false);
    await page.evaluate(() => window.__fake.engine.set({ echo_paused: false }));
    assert.ok(await runUntil(page, () => page.isVisible(card), 1500));
    await page.click(card + ' [data-airdrop="never"]');
    await runFor(page, 200);
    assert.deepEqual((await tips()).slice(-1), [{ action: 'never', airdrop: 'contacts' }]);
    assert.equal(await page.evaluate(() => localStorage.getItem('vt-airdrop-tip-never')), '1');
    await page.evaluate(() => window.__vtPage.switchScene('lobby'));
    await runFor(page, 300);
    await enterRoom(page);
    await runFor(page, 3000);
    assert.equal(await page.isVisible(card), false, 'never again');
    assert.deepEqual(errors, []);
  } finally {
    await page.evaluate(() => localStorage.removeItem('vt-airdrop-tip-never')).catch(() => {});
    await close();
  }
});

// Prototype mode (no shell) with the page's query, in the demo room.
async function openDemo(query) {
  const page = await suite.browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const start = Date.now();
  await page.clock.install({ time: start });
  await page.clock.pauseAt(start + 1000);
  await page.goto(suite.server.url + '?' + query);
  for (let i = 0; i < 40; i++) {
    await page.clock.runFor(50);
    if (await page.evaluate(() => document.getElementById('boot-screen').hidden && !!window.__vtPage)) break;
  }
  await page.click('#proto-room');
  await runFor(page, 600);
  assert.equal(await page.evaluate(() => window.__vtPage.stage.key), 'room');
  return { page, errors };
}

test('demo room: the rental window in each state, the faked connection, the room-unstable text, the AirDrop card', { timeout: 120000 }, async () => {
  const extend = '#rent-win [data-rent="extend"]';
  const rent = async (page) => page.evaluate((sel) => {
    const b = document.querySelector(sel);
    const why = document.getElementById('rent-win-why');
    return { clock: document.getElementById('rent-win-clock').textContent, shown: !b.hidden, disabled: b.disabled, label: b.textContent, why: why.hidden ? '' : why.textContent };
  }, extend);
  const cases = [
    ['owner', { clock: '09:52', shown: true, disabled: false, label: '+1 小時', why: '' }, { shown: true, disabled: true, label: '加時中…', why: '' }],
    ['member', { clock: '09:52', shown: false, disabled: false, label: '+1 小時', why: '' }, null],
    ['max', { clock: '09:52', shown: true, disabled: true, label: '+1 小時', why: '已經開到最長 6 小時，不能再加時' }, null],
    ['late', { clock: '00:48', shown: true, disabled: true, label: '+1 小時', why: '剩不到 1 分鐘，已經不能加時' }, null],
    ['busy', { clock: '09:41', shown: true, disabled: false, label: '+1 小時', why: '' }, { shown: true, disabled: true, label: '加時中…', why: '' }],
    ['error', { clock: '09:52', shown: true, disabled: false, label: '+1 小時', why: '' }, { shown: true, disabled: false, label: '+1 小時', why: '加時失敗：連不上帳號伺服器，再試一次' }],
  ];
  for (const [kind, before, after] of cases) {
    const { page, errors } = await openDemo('rent-win=' + kind);
    try {
      assert.equal(await page.isVisible('#rent-win'), true, kind);
      assert.deepEqual(await rent(page), before, kind);
      if (kind === 'late') assert.equal(await page.$eval('#rent-win-clock', (n) => n.classList.contains('late')), true);
      if (after) {
        await page.click(extend);
        await runFor(page, 100);
        assert.equal((await rent(page)).label, '加時中…', kind + ' while asking');
        await runFor(page, 900);
        const got = await rent(page);
        delete got.clock;
        assert.deepEqual(got, after, kind);
      }
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  }
  const { page, errors } = await openDemo('connection=offline-long&room-unstable=1&airdrop-tip=1');
  try {
    assert.deepEqual(await page.$eval('#conn-status', (n) => ['show', 'offline', 'long'].map((c) => n.classList.contains(c))), [true, true, true]);
    assert.equal(await page.$eval('#sidebar [data-sb="leave"]', (n) => n.classList.contains('alert')), true);
    assert.equal(await page.textContent('#mixer-strip .mix-help'), '伺服器可能不穩，不是大家的網路');
    assert.equal(await page.isVisible('#airdrop-card'), true);
    assert.equal(await page.isVisible('#rent-win'), false, 'no rental window without its parameter');
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
  const plain = await openDemo('connection=offline');
  try {
    assert.deepEqual(await plain.page.$eval('#conn-status', (n) => ['show', 'offline', 'long'].map((c) => n.classList.contains(c))), [true, true, false]);
    assert.equal(await plain.page.textContent('#mixer-strip .mix-help'), '只影響你自己的耳機');
    assert.equal(await plain.page.isVisible('#airdrop-card'), false);
  } finally {
    await plain.page.close();
  }
});

test('sidebar font: the largest pixel-font size at which no button, the clock or the header overflows; again from the top when the width changes', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openInRoom(suite);
  try {
    const fit = () => page.evaluate(() => {
      const root = document.getElementById('sidebar');
      const nodes = [...root.querySelectorAll('button'), root.querySelector('.sb-lcd'), root.querySelector('.sb-head')];
      const over = nodes.filter((n) => n.scrollWidth > n.clientWidth + 0.5 || n.scrollHeight > n.clientHeight + 0.5).map((n) => n.textContent);
      return { font: root.style.getPropertyValue('--sb-font'), px: getComputedStyle(root).fontSize, width: root.clientWidth, over };
    });
    const results = [];
    for (const width of [1100, 1600]) {
      await page.setViewportSize({ width, height: 820 });
      await runFor(page, 400);
      const now = await fit();
      assert.equal(now.px, now.font, 'the sidebar takes the size');
      assert.deepEqual(now.over, [], 'nothing overflows at ' + now.font + ' in ' + now.width + ' px');
      if (now.font !== '24px') {
        await page.evaluate(() => { document.getElementById('sidebar').style.setProperty('--sb-font', '24px'); });
        assert.notDeepEqual((await fit()).over, [], 'a size up would not fit');
        await page.evaluate((f) => { document.getElementById('sidebar').style.setProperty('--sb-font', f); }, now.font);
      }
      results.push(now);
    }
    assert.ok(results.some((r) => r.font === '12px'), JSON.stringify(results));
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
