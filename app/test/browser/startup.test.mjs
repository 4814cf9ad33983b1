// The start-up watches over the fake shell: the sign-in panel and its loop, the audio-open
// hint and failure, and the start-failure screen's way into the setup panel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, screenshot, openShellPage, runFor, runUntil, fakeShellScript, pausedClock } from './harness.mjs';
import { roomState } from '../doubles/fake-engine.mjs';

const suite = browserSuite();

const panelShown = (page) => page.evaluate(() => {
  const el = document.getElementById('signin');
  return el ? el.classList.contains('show') : null;
});
const visible = (page, selector) => page.evaluate((s) => {
  const el = document.querySelector(s);
  return !!el && el.getClientRects().length > 0;
}, selector);
const analytics = (page, name) => page.evaluate((n) => window.__fake.engine.analytics.filter(([e]) => e === n).length, name);

test('sign-in panel: shown while a production engine is signed out, gone within 1 s of signing in', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openShellPage(suite.browser, suite.server.url, { scenario: 'production_signed_out' });
  try {
    assert.equal(await page.evaluate(() => document.getElementById('boot-screen').hidden), true);
    assert.equal(await panelShown(page), true);
    assert.equal(await visible(page, '.signin-google'), true);
    assert.equal(await visible(page, '.signin-waiting'), false);
    await screenshot(page, 'signin');

    // the stored sign-in still being read: only the waiting line
    await page.evaluate(() => window.__fake.engine.set({ waiting_storage: true }));
    await runFor(page, 1100);
    assert.deepEqual(await Promise.all(['.signin-google', '.signin-hint', '.signin-waiting'].map((s) => visible(page, s))), [false, false, true]);
    await page.evaluate(() => window.__fake.engine.set({ waiting_storage: false, login_error: '登入逾時了,再試一次' }));
    await runFor(page, 3100);
    assert.equal(await page.textContent('.signin-error'), '登入逾時了,再試一次');
    assert.equal(await analytics(page, 'sign_in_fail'), 1, 'the same error on many rounds is reported once');
    await page.evaluate(() => window.__fake.engine.set({ login_error: null }));
    await runFor(page, 1100);
    assert.equal(await visible(page, '.signin-error'), false);

    // a refused start shows its text; a started one offers the address to copy
    await page.click('.signin-google');
    await runUntil(page, () => visible(page, '.signin-error'));
    assert.match(await page.textContent('.signin-error'), /還沒設定 Google 登入/);
    assert.equal(await analytics(page, 'sign_in_fail'), 2);
    await page.evaluate(() => { window.__fake.engine.signInConfigured = true; });
    await page.click('.signin-google');
    await runUntil(page, () => visible(page, '.signin-help'));
    assert.deepEqual((await page.evaluate(() => window.__fake.sent('account.sign_in'))).length, 2);
    await page.click('.signin-copy');
    await runUntil(page, async () => (await page.textContent('.signin-copy')) === '已複製');
    const copied = await page.evaluate(() => window.__fake.calls.filter(([c]) => c === 'plugin:clipboard-manager|write_text').map(([, a]) => a.text));
    assert.deepEqual(copied, ['https://accounts.google.com/o/oauth2/v2/auth?state=fake']);

    await page.evaluate(() => window.__fake.engine.set({ signed_in: true, name: '測試鼓手', account: { account_id: '0f3c2a1e-5b7d-4c9a-8e21-6a4b3c2d1e0f', display_name: '測試鼓手' } }));
    await runFor(page, 1000);
    assert.equal(await panelShown(page), false, 'hidden within 1 s of fake time');
    // signing out brings the panel back
    await page.evaluate(() => { window.__signedOut = window.__vtPage.signOut(); });
    await runFor(page, 100);
    assert.deepEqual(await page.evaluate(() => window.__fake.sent('account.sign_out')), [{}]);
    assert.equal(await analytics(page, 'sign_out'), 1);
    assert.equal(await page.evaluate(() => document.getElementById('banner').style.display), 'none', 'the banner goes in every case');
    await runFor(page, 1000);
    assert.equal(await panelShown(page), true);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }

  const dev = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account' });
  try {
    await runFor(dev.page, 3000);
    assert.equal(await panelShown(dev.page), null, 'a development-account engine never builds the panel');
  } finally {
    await dev.close();
  }
});

test('audio watch: the start hint after 3 s, the failure after 120 s; a switchable failure opens the setup', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openShellPage(suite.browser, suite.server.url, {
    scenario: 'dev_account', snapshot: { device: '', audio: null, audio_on: false, input_levels: [] },
  });
  try {
    await runFor(page, 2000);
    assert.equal(await visible(page, '#starthint'), false);
    await runFor(page, 1400);
    assert.equal(await visible(page, '#starthint'), true);
    assert.equal(await page.textContent('#starthint'), '錄音介面還沒打開，請確認麥克風或錄音介面有接上');
    await runFor(page, 114000, 4000);
    assert.equal(await visible(page, '#startfail'), false, 'not before two minutes');
    await runFor(page, 3000, 500);
    assert.equal(await visible(page, '#startfail'), true);
    assert.equal(await page.textContent('.startfail-reason'), '錄音介面兩分鐘都沒有打開。');
    assert.equal(await visible(page, '.startfail-switch'), false, 'not switchable');
    assert.equal(await visible(page, '#starthint'), false);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }

  const failing = await openShellPage(suite.browser, suite.server.url, { scenario: 'audio_error' });
  const p = failing.page;
  try {
    await runFor(p, 400);
    assert.equal(await visible(p, '#startfail'), true);
    assert.equal(await p.textContent('.startfail-reason'), '錄音介面打不開:裝置被別的程式占用');
    assert.equal(await p.textContent('.startfail-path'), 'C:\\Users\\band\\AppData\\Local\\Vantrelo\\Logs\\engine.log');
    await p.click('.startfail-switch');
    await runFor(p, 700);
    assert.equal(await visible(p, '#startfail'), false, 'dismissed while the player chooses');
    assert.equal(await p.evaluate(() => window.__vtPage.openPanelName()), 'setup');
    // the switch worked: the failure clears itself
    await p.evaluate(() => window.__fake.engine.set({ device: 'Focusrite USB ASIO', audio_error: null }));
    await runFor(p, 400);
    assert.equal(await p.evaluate(() => window.__vtPage.startupState.failed), null);
    // a fatal engine message comes back as a switchable failure
    await p.evaluate(() => window.__fake.engine.fatal('錄音介面被拔掉了'));
    await runFor(p, 100);
    assert.equal(await p.textContent('.startfail-reason'), '錄音介面被拔掉了');
    assert.equal(await visible(p, '.startfail-switch'), true);
    assert.deepEqual(failing.errors, []);
  } finally {
    await failing.close();
  }
});

test('an engine that can no longer serve stays on the failure screen, with only the way out', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account' });
  try {
    await runFor(page, 400);
    assert.equal(await visible(page, '#startfail'), false);
    // as the engine sends it when its command or control thread ended by an exception
    const text = '引擎的 commands 執行緒出錯停了(std::bad_alloc:std::bad_alloc),請結束 Vantrelo 再重新打開';
    await page.evaluate((t) => window.__fake.engine.fatal(t, { restart: true }), text);
    await runFor(page, 100);
    assert.equal(await visible(page, '#startfail'), true);
    assert.equal(await page.textContent('.startfail-reason'), text);
    assert.equal(await visible(page, '.startfail-switch'), false, 'a device switch mends nothing here');
    assert.equal(await visible(page, '.startfail-quit'), true);
    // the engine's other threads still push its state, a device included: the screen stays
    await runFor(page, 3000);
    assert.equal(await visible(page, '#startfail'), true);
    assert.equal(await page.textContent('.startfail-reason'), text);
    // an audio failure later does not replace it
    await page.evaluate(() => window.__fake.engine.fatal('錄音介面被拔掉了'));
    await runFor(page, 100);
    assert.equal(await page.textContent('.startfail-reason'), text);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('an engine already in a room: its metronome is the page\'s before the first state poll', { timeout: 120000 }, async () => {
  const metronome = { on: true, bpm: 137, subdivision: 2, beats: 3, accents: 0b101, restart: false, of: 2 };
  // Fake time never moves here: the poll, 300 ms after the readiness check, cannot run.
  await pausedClock(suite.browser.context);
  const page = await suite.browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.addInitScript(fakeShellScript({ scenario: 'in_room', snapshot: { room_state: roomState({ metronome }) } }));
  try {
    await page.goto(suite.server.url);
    // the scenes are built after the engine check and its room state (loopback replies land in real time)
    const built = () => page.evaluate(() => !!(window.__vtPage && window.__vtPage.stage.key));
    for (const end = Date.now() + 60000; !(await built()) && Date.now() < end;) await new Promise((r) => setTimeout(r, 5));
    assert.equal(await built(), true, 'the start-up reached its scenes');
    const seen = await page.evaluate(() => ({ live: window.__vtPage.pageState.live, model: { ...window.__vtPage.tools.metronomeModel }, now: performance.now() }));
    assert.equal(seen.live, true);
    assert.deepEqual(seen.model, { on: true, bpm: 137, subdivision: 2, beats: 3, accents: 0b101, startedAt: seen.now });
    assert.deepEqual(errors, []);
  } finally {
    await page.clock.resume();
    await page.close();
  }
});
