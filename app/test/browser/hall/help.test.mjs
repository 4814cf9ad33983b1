// The help panel: its topics for the platform, opening and choosing, closing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, screenshot, openShellPage, runFor } from '../harness.mjs';

const suite = browserSuite({ api: true });
const toc = (page) => page.evaluate(() => [...document.querySelectorAll('.hp-toc button')].map((b) => b.textContent + (b.classList.contains('on') ? '*' : '')));
const helpReports = (page) => page.evaluate(() => window.__fake.engine.analytics.filter(([n]) => n.startsWith('help_')));

test('help on Windows: 11 topics from the hall tab, choosing, the backdrop and Escape', { timeout: 120000 }, async () => {
  suite.api.reset();
  const { page, errors, close } = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url });
  try {
    await runFor(page, 200);
    await page.click('#hall [data-action="help"]');
    await runFor(page, 50);
    const topics = await toc(page);
    assert.equal(topics.length, 11);
    assert.deepEqual([topics[0], topics[2], topics.at(-1)], ['聽不到自己的聲音*', '播放 PGM 伴奏', 'Windows 聽不到樂器']);
    const card = await page.evaluate(() => ({
      title: document.querySelector('.hp-card .hp-title').textContent,
      chips: [...document.querySelectorAll('.hp-card .oat-ui')].map((c) => c.textContent),
      keys: [...document.querySelectorAll('.hp-card .hp-key')].map((c) => c.textContent),
      pics: [...document.querySelectorAll('.hp-pic')].map((p) => (p.classList.contains('ok') ? 'ok:' : '') + p.querySelector('.good, .bad').textContent),
      focus: document.activeElement.textContent,
    }));
    assert.deepEqual(card, {
      title: '聽不到自己的聲音：調整錄音介面的監聽旋鈕', chips: ['直接監聽'], keys: ['SSL 2 / 2+', 'Focusrite Scarlett', '其他介面'],
      pics: ['轉到 INPUT聽不到團員', 'ok:轉到中間兩邊都聽得到 ✓', '轉到 USB聽不到自己'], focus: '知道了',
    });
    await page.click('.hp-toc button:has-text("播放 PGM 伴奏")');
    assert.match(await page.textContent('.hp-card'), /貼上影片網址（Ctrl\+V）後按 載入/);
    await page.click('.hp-toc button:has-text("播放 PGM 伴奏")');  // the same topic again reports nothing
    await screenshot(page, 'help-windows');
    await page.click('.hp-card');  // inside the box: stays open
    assert.equal(await page.isVisible('#help-panel'), true);
    await page.mouse.click(5, 5);  // the backdrop closes
    assert.equal(await page.isVisible('#help-panel'), false);
    await page.evaluate(() => window.__vtPage.openHelp('no-such-topic'));
    assert.equal((await toc(page))[0], '聽不到自己的聲音*', 'an unknown topic opens at the first');
    await page.evaluate(() => window.__vtPage.openHelp('wifi'));  // already open: no second report
    // Escape with a hall dialog under the panel closes only the panel
    await page.evaluate(() => document.querySelector('#hall [data-action="join"]').click());
    await page.evaluate(() => window.__vtPage.openHelp());
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#help-panel'), false);
    assert.equal(await page.evaluate(() => window.__vtPage.hallState.dialog), 'join');
    assert.deepEqual(await helpReports(page), [
      ['help_open', { from: 'hall', topic: 'monitor' }], ['help_topic', { topic: 'pgm' }],
      ['help_open', { from: 'link', topic: 'monitor' }],
    ]);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('help elsewhere: 10 topics, ⌘V and the AirDrop steps', { timeout: 60000 }, async () => {
  const page = await suite.browser.context.newPage();
  try {
    await page.goto(suite.server.url);
    await page.waitForFunction(() => document.getElementById('boot-screen').hidden, null, { timeout: 20000 });
    await page.evaluate(() => window.__vtPage.openHelp('wifi'));
    const topics = await toc(page);
    assert.equal(topics.length, 10);
    assert.equal(topics.includes('Windows 聽不到樂器'), false);
    assert.match(await page.textContent('.hp-card'), /AirDrop 與接續互通/);
    // without a shell there is no YouTube, and the backing track's topic says so
    await page.evaluate(() => window.__vtPage.openHelp('pgm'));
    assert.match(await page.textContent('.hp-card'), /可以放自己的音檔\(這個版本不能放 YouTube\)/);
    assert.doesNotMatch(await page.textContent('.hp-card'), /⌘V|貼 YouTube/);
  } finally {
    await page.close();
  }
  suite.api.reset();
  const { page: mac, close } = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url, appInfo: { platform: 'macos' } });
  try {
    await mac.evaluate(() => window.__vtPage.openHelp('pgm'));
    assert.match(await mac.textContent('.hp-card'), /（⌘V）/);
  } finally {
    await close();
  }
});
