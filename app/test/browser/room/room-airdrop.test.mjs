// The soloist's spotlight on the stage (pixel probes) and the AirDrop card, over the fake engine.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, runFor, runUntil, openInRoom, openShellPage, enterRoom, strip } from '../harness.mjs';

const suite = browserSuite({ api: true });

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
