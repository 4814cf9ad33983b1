// The suspended account's screen over the fake engine: everything under it is out of reach of
// the pointer and the keyboard, later elements too, but the update screen; its two ways out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, screenshot, openShellPage, runFor, runUntil, sent } from '../harness.mjs';
import { addConversation, peerMessage, conversationList } from '../../doubles/fake-api.mjs';

const suite = browserSuite({ api: true });

/** Body children that can still be reached: not inert and not the two screens. */
const reachable = (page) => page.evaluate(() => [...document.body.children]
  .filter((c) => !c.inert && c.id !== 'banned' && c.id !== 'appupdate' && !['SCRIPT', 'STYLE'].includes(c.tagName)).map((c) => c.id || c.tagName));
const active = (page) => page.evaluate(() => { const a = document.activeElement; return a ? a.textContent || a.id || a.tagName : null; });
const keyPrevented = (page, key) => page.evaluate((k) => {
  const e = new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true });
  (document.activeElement || document.body).dispatchEvent(e);
  return e.defaultPrevented;
}, key);

test('banned: the screen covers the page, nothing under it is reached, later dialogs neither; 登出 signs out and gives it all back', { timeout: 120000 }, async () => {
  suite.api.reset();
  const talk = addConversation(suite.api.store, { account_id: 'acc-m', display_name: '小美' });
  peerMessage(suite.api.store, talk.id, '在嗎');
  const { page, errors, close } = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url, snapshot: { mode: 'production' } });
  try {
    // a conversation's head stands in the corner: a part that sets its own inertness every frame
    await page.evaluate((list) => { const e = window.__fake.engine; e.set({ events: { ...e.state.events, conversations: { conversations: list } } }); }, conversationList(suite.api.store));
    assert.ok(await runUntil(page, () => page.isVisible('#dm .dm-head')), 'the head shows');
    assert.equal(await page.isVisible('#hall'), true);
    await page.evaluate(() => window.__fake.engine.set({ banned: true }));
    assert.ok(await runUntil(page, () => page.isVisible('#banned')), 'the screen shows with the next poll');
    assert.equal(await page.textContent('#banned h2'), '這個帳號已被停權');
    assert.equal(await page.textContent('#banned p'), '如有疑問,請寫信到 support@vantrelo.app 申訴。');
    assert.deepEqual(await page.$$eval('#banned button', (l) => l.map((b) => b.textContent)), ['登出', '關掉 App']);
    assert.equal(await page.getAttribute('#banned [role="alertdialog"]', 'aria-labelledby'), 'banned-title');
    assert.equal(await active(page), '登出', 'focus on 登出');
    await screenshot(page, 'banned-screen');
    // frames later nothing under it came back (the hall makes itself usable every frame otherwise)
    await runFor(page, 600);
    assert.deepEqual(await reachable(page), []);
    assert.equal(await page.evaluate(() => { const b = document.querySelector('#hall [data-action="join"]'); b.focus(); return document.activeElement === b; }), false, 'a hall button cannot be focused');
    // a dialog another part opens now cannot be focused, and keys never reach it
    await page.evaluate(() => window.__vtPage.openHelp());
    await runFor(page, 200);
    assert.equal(await page.evaluate(() => !!document.querySelector('#help-panel')), true, 'help opened under the screen');
    assert.deepEqual(await reachable(page), []);
    assert.equal(await page.evaluate(() => document.activeElement && !!document.activeElement.closest('#banned')), true, 'the focus stays on the screen');
    assert.equal(await page.evaluate(() => { const b = document.querySelector('#help-panel button'); b.focus(); return document.activeElement === b; }), false);
    // the update-check dialog is not opened over it
    await page.evaluate(() => document.querySelector('#hall .app-update-check').click());
    await runFor(page, 100);
    assert.equal(await page.evaluate(() => !!document.querySelector('#update-check:not([hidden])')), false);
    // Tab goes round the two buttons; Backspace does nothing; keys aimed elsewhere do nothing
    await page.keyboard.press('Tab');
    assert.equal(await active(page), '關掉 App');
    await page.keyboard.press('Tab');
    assert.equal(await active(page), '登出');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await active(page), '關掉 App');
    assert.equal(await keyPrevented(page, 'Backspace'), true);
    assert.equal(await keyPrevented(page, 'Enter'), false, 'the screen\'s own buttons take Enter');
    assert.equal(await page.evaluate(() => {
      const e = new KeyboardEvent('keydown', { key: 'ArrowUp', code: 'ArrowUp', bubbles: true, cancelable: true });
      document.querySelector('#hall').dispatchEvent(e);
      return e.defaultPrevented;
    }), true, 'a key aimed under the screen');
    // 關掉 App asks the shell to quit
    await page.click('#banned .banned-quit');
    await runFor(page, 100);
    assert.equal(await page.evaluate(() => window.__fake.calls.filter(([c]) => c === 'app_quit').length), 1);
    // 登出: the banner while it runs, then the engine drops the sign-in and the ban with it
    await page.click('#banned .banned-logout');
    assert.equal(await page.textContent('#banner'), '登出中…');
    assert.ok(await runUntil(page, async () => (await sent(page, 'account.sign_out')).length === 1));
    assert.deepEqual(await page.evaluate(() => window.__fake.engine.analytics.filter(([n]) => n === 'sign_out')), [['sign_out', {}]]);
    assert.ok(await runUntil(page, async () => !(await page.isVisible('#banned'))), 'the screen goes with the ban');
    assert.deepEqual(await page.evaluate(() => ['hall', 'help-panel'].map((id) => document.getElementById(id)).filter((e) => e && e.inert).map((e) => e.id)), [],
      'what it locked is usable again');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('banned with the update screen: the update stays usable above it; hiding the ban leaves the page locked under the update screen', { timeout: 120000 }, async () => {
  suite.api.reset();
  const { page, errors, close } = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url, holdShell: ['app_update_download'] });
  try {
    await runFor(page, 300);
    await page.evaluate(() => window.__fake.engine.set({ banned: true }));
    assert.ok(await runUntil(page, () => page.isVisible('#banned')));
    await page.evaluate(() => window.__fake.engine.set({ outdated: true }));
    assert.ok(await runUntil(page, () => page.isVisible('#appupdate-go')), 'the update screen over the ban');
    assert.equal(await page.evaluate(() => document.getElementById('appupdate').inert), false);
    assert.equal(await page.textContent('#appupdate-go'), '立即更新');
    assert.equal(await active(page), '立即更新', 'the update button has the focus');
    assert.equal(await keyPrevented(page, 'Enter'), false, 'keys on the update screen do what they do');
    await page.click('#appupdate-go');
    await runFor(page, 100);
    assert.equal(await page.evaluate(() => window.__fake.calls.filter(([c]) => c === 'app_update_download').length), 1, 'the click reached the update');
    // the ban ends while the update screen is up: the page under it stays locked
    await page.evaluate(() => window.__fake.engine.set({ banned: false }));
    assert.ok(await runUntil(page, async () => !(await page.isVisible('#banned'))));
    await runFor(page, 600);
    assert.deepEqual(await reachable(page), []);
    assert.equal(await page.evaluate(() => document.getElementById('hall').inert), true);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
