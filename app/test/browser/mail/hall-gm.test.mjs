// The game master's hall tabs: announcements with the hall's marquee, and gift campaigns.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, screenshot, openShellPage, runFor } from '../harness.mjs';

const suite = browserSuite({ api: true });

const gmPanel = (page) => page.evaluate(() => {
  const p = document.querySelector('.gm-announce-panel');
  if (!p || p.hidden) return null;
  return {
    head: p.querySelector('.inbox-head span').textContent,
    rows: [...p.querySelectorAll('.gma-row')].map((r) => [r.querySelector('.gma-status').textContent, r.querySelector('.gma-text').textContent, r.querySelector('.gma-time').textContent]),
    note: (p.querySelector('.gma-note') || {}).textContent || '', error: (p.querySelector('.gma-error') || {}).textContent || '',
  };
});

test('GM announcements: the tab only for a GM, adding with the 80-character rule, a start that comes due, editing keeps the times, moving, deleting, the marquee', { timeout: 120000 }, async () => {
  suite.api.reset();
  let r = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url });
  try {
    await runFor(r.page, 300);
    assert.equal(await r.page.evaluate(() => document.querySelector('.hall-top [data-action="gm-announce"]').hidden), true, 'no tab for a player');
  } finally {
    await r.close();
  }
  const gm = { account_id: '0f3c2a1e-5b7d-4c9a-8e21-6a4b3c2d1e0f', display_name: '測試鼓手', skin: null, character: '', gm: true };
  r = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url, snapshot: { account: gm } });
  const { page } = r;
  const press = async (sel) => { await page.click(sel); await runFor(page, 50); };
  const key = async (k) => { await page.keyboard.press(k); await runFor(page, 50); };
  try {
    const now = await page.evaluate(() => Date.now());
    suite.api.store.announcements = [{ id: 1, text: '週末維修', starts_at: new Date(now + 30000 + 345).toISOString(), ends_at: null }];
    await runFor(page, 300);
    await press('.hall-top [data-action="gm-announce"]');
    await runFor(page, 300);
    const shown = await gmPanel(page);
    assert.equal(shown.head, '公告');
    assert.equal(shown.rows[0][0], '還沒開始');
    assert.match(shown.rows[0][2], /^時間 \d{4}-\d\d-\d\d \d\d:\d\d ~ 一直顯示\(台北時間\)$/);
    assert.equal(await page.evaluate(() => document.querySelector('.hall-top [data-action="gm-announce"]').getAttribute('aria-expanded')), 'true');
    // its start comes due without a reload
    await runFor(page, 31000, 500);
    assert.equal((await gmPanel(page)).rows[0][0], '顯示中');
    // a new one: 81 characters are refused, line breaks count as blanks, then it is added
    await press('.gm-announce-panel .gma-new');
    assert.equal((await gmPanel(page)).head, '新增公告');
    await page.fill('.gm-announce-panel textarea', '修'.repeat(80) + '\n');
    assert.equal(await page.evaluate(() => document.querySelector('.gma-count').textContent), '還可以打 0 字', 'a trailing line break is trimmed');
    await page.fill('.gm-announce-panel textarea', '修'.repeat(79) + '\n修');
    assert.equal(await page.evaluate(() => document.querySelector('.gma-count').textContent), '超過 1 字');
    await press('.gm-announce-panel .gma-save');
    assert.equal((await gmPanel(page)).error, '內文最多 80 字');
    await page.fill('.gm-announce-panel textarea', '今晚\n開放新佈景');
    await press('.gm-announce-panel .gma-save');
    await runFor(page, 300);
    assert.deepEqual(suite.api.store.announcements.map((a) => a.text), ['週末維修', '今晚 開放新佈景']);
    assert.deepEqual((await gmPanel(page)).rows.map((x) => x[1]), ['週末維修', '今晚 開放新佈景']);
    // editing the text alone keeps the stored start to the millisecond
    const stored = suite.api.store.announcements[0].starts_at;
    await press('.gm-announce-panel .gma-row:nth-of-type(1) button:nth-of-type(3)');
    assert.equal((await gmPanel(page)).head, '修改公告');
    await page.fill('.gm-announce-panel textarea', '週末維修(延長)');
    await press('.gm-announce-panel .gma-save');
    await runFor(page, 300);
    assert.deepEqual(suite.api.store.announcements[0], { id: 1, text: '週末維修(延長)', starts_at: stored, ends_at: null });
    // moving down, then deleting in two presses
    await press('.gm-announce-panel .gma-row:nth-of-type(1) [aria-label="往下移"]');
    await runFor(page, 300);
    assert.deepEqual(suite.api.store.announcements.map((a) => a.id), [100, 1]);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.gma-row')].map((x) => [x.querySelector('[aria-label="往上移"]').disabled, x.querySelector('[aria-label="往下移"]').disabled])), [[true, false], [false, true]]);
    const del = '.gm-announce-panel .gma-row:nth-of-type(2) .gma-actions button:nth-of-type(4)';
    await press(del);
    assert.equal(await page.evaluate((s) => document.querySelector(s).textContent, del), '確定刪除?');
    await press(del);
    await runFor(page, 300);
    assert.deepEqual(suite.api.store.announcements.map((a) => a.id), [100]);
    // Escape: the form goes back to the list, the list closes the panel
    await press('.gm-announce-panel .gma-new');
    await key('Escape');
    assert.equal((await gmPanel(page)).head, '公告');
    await key('Escape');
    assert.equal(await gmPanel(page), null);
    // the marquee scrolls what the snapshot carries at 60 px a second
    await page.evaluate(() => window.__fake.engine.set({ events: { announcements: { announcements: [{ id: 3, text: '  ' }, { id: 4, text: '今晚維修' }] } } }));
    await runFor(page, 400);
    const x0 = await page.evaluate(() => ({ shown: !document.querySelector('#hall .announce-bar').hidden, text: document.querySelector('.announce-text').textContent, x: new DOMMatrix(getComputedStyle(document.querySelector('.announce-text')).transform).m41 }));
    await runFor(page, 1000);
    const x1 = await page.evaluate(() => new DOMMatrix(getComputedStyle(document.querySelector('.announce-text')).transform).m41);
    assert.deepEqual([x0.shown, x0.text], [true, '今晚維修']);
    assert.ok(Math.abs(x0.x - x1 - 60) <= 1, 'moved ' + (x0.x - x1) + ' px in a second (frames fall where they fall)');
    await screenshot(page, 'hall-marquee');
    assert.deepEqual(r.errors, []);
  } finally {
    await r.close();
  }
});

test('GM gift campaigns: the list, the checks in order, picking an attachment, finding a recipient, what is sent, Escape and the inbox', { timeout: 120000 }, async () => {
  suite.api.reset();
  const gm = { account_id: '0f3c2a1e-5b7d-4c9a-8e21-6a4b3c2d1e0f', display_name: '測試鼓手', skin: null, character: '', gm: true };
  const r = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url, snapshot: { account: gm } });
  const { page } = r;
  const press = async (sel) => { await page.click(sel); await runFor(page, 50); };
  const view = () => page.evaluate(() => {
    const p = document.getElementById('gm-inbox-panel');
    return p && !p.hidden ? { head: p.querySelector('.inbox-head span').textContent, error: (p.querySelector('.gma-error') || {}).textContent || '' } : null;
  });
  try {
    suite.api.store.people = [{ account_id: '11112222333344445555aaaabbbbcccc', display_name: '阿明' }, { account_id: '9999888877776666', display_name: '小美' }];
    suite.api.store.campaigns = [{
      id: 5, title: '聖誕禮物', body: '聖誕快樂', items: ['furniture.warm-igloo', 'mystery.thing'], audience: 'accounts', sent: 3, claimed: 1,
      recipients: [{ account_id: '9999888877776666', display_name: '小美', received: true }],
      send_from: '2025-12-24T16:00:00Z', send_to: '2025-12-31T16:00:00Z', expires_at: null,
    }];
    await press('.hall-top [data-action="gm-inbox"]');
    await runFor(page, 300);
    const row = await page.evaluate(() => {
      const s = document.querySelector('#gm-inbox-panel .gmi-row');
      return { title: s.querySelector('.inbox-title').textContent, meta: s.querySelector('.gmi-meta').innerText.split('\n'), buttons: [...s.querySelectorAll('.gma-actions button')].map((b) => b.textContent), pics: [...s.querySelectorAll('.gmi-pic')].map((p) => p.title || p.textContent) };
    });
    assert.deepEqual(row, {
      title: '聖誕禮物', meta: ['寄送 2025-12-25 00:00 ~ 2026-01-01 00:00(台北時間)', '過期 不過期', '範圍:指定的人(1 人)\u3000寄出 3 封\u3000領取 1 封'],
      buttons: ['修改'], pics: ['暖光冰磚雪屋', 'mystery.thing'],
    });
    // a new campaign: each check in turn
    await press('#gm-inbox-panel .gmi-new');
    assert.deepEqual(await view(), { head: '新增活動', error: '' });
    await press('#gm-inbox-panel .gma-save');
    assert.equal((await view()).error, '標題不能是空的');
    await page.fill('#gm-inbox-panel .gmi-title', '  春季禮物 ');
    await page.fill('#gm-inbox-panel .gmi-body', '收下吧');
    await press('#gm-inbox-panel .gma-save');
    assert.equal((await view()).error, '至少勾一件附件家具');
    // the picker: find by name, tick, back
    await press('#gm-inbox-panel .gmi-pick');
    assert.equal((await view()).head, '挑附件');
    assert.equal(await page.evaluate(() => document.querySelector('#gm-inbox-panel .gmi-tabs button').textContent), '全部');
    await page.fill('#gm-inbox-panel .gmi-find', '雪屋');
    await runFor(page, 50);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#gm-inbox-panel .gmi-tile')].map((t) => t.dataset.item)), ['furniture.warm-igloo']);
    await press('#gm-inbox-panel .gmi-tile input');
    assert.equal(await page.evaluate(() => document.querySelector('#gm-inbox-panel .gmi-tile').classList.contains('on')), true);
    await press('#gm-inbox-panel .gmi-done');
    assert.equal((await view()).head, '新增活動');
    // chosen people: none is refused, a search 300 ms after typing finds one
    await press('#gm-inbox-panel input[value="accounts"]');
    await press('#gm-inbox-panel .gma-save');
    assert.equal((await view()).error, '至少選一位收件人');
    await page.fill('#gm-inbox-panel .gmi-search', '阿');
    await runFor(page, 50);
    assert.ok((await page.evaluate(() => document.querySelector('#gm-inbox-panel .gmi-people').textContent)).includes('搜尋中…'));
    await runFor(page, 400);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#gm-inbox-panel .gmi-person')].map((p) => p.textContent)), ['阿明 · bbbbcccc']);
    await press('#gm-inbox-panel .gmi-person input');
    assert.ok((await page.evaluate(() => document.querySelector('#gm-inbox-panel .gmi-people').textContent)).includes('收件人(1 人)'));
    const before = await page.evaluate(() => ({ from: document.querySelector('.gmi-from').value, to: document.querySelector('.gmi-to').value, expires: document.querySelector('.gmi-expires').value }));
    await press('#gm-inbox-panel .gma-save');
    await runFor(page, 300);
    const sent = suite.api.requests.filter((q) => q.method === 'POST' && q.path === '/v1/gm/inbox/campaigns').map((q) => q.body);
    assert.equal(sent.length, 1);
    const now = await page.evaluate(() => Date.now());
    const hour = Math.floor(now / 3600000) * 3600000;
    assert.deepEqual(sent[0], {
      title: '春季禮物', body: '收下吧', items: ['furniture.warm-igloo'], audience: 'accounts', recipients: ['11112222333344445555aaaabbbbcccc'],
      send_from: new Date(hour).toISOString(), send_to: new Date(hour + 7 * 86400000).toISOString(), expires_at: new Date(hour + 7 * 86400000).toISOString(),
    });
    assert.equal(before.to, before.expires, 'the expiry follows the end');
    assert.deepEqual(await view(), { head: '寄禮物', error: '' });
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#gm-inbox-panel .gmi-row .inbox-title')].map((t) => t.textContent)), ['聖誕禮物', '春季禮物']);
    // an unsent campaign is deleted in two presses
    await press('#gm-inbox-panel .gmi-row:nth-of-type(2) .gmi-delete');
    assert.equal(await page.evaluate(() => document.querySelector('#gm-inbox-panel .gmi-delete').textContent), '確定刪除?');
    await press('#gm-inbox-panel .gmi-delete');
    await runFor(page, 300);
    assert.deepEqual(suite.api.store.campaigns.map((c) => c.id), [5]);
    // opening the inbox closes it; Escape closes it from the list
    await press('.hall-top [data-action="inbox"]');
    assert.equal(await view(), null);
    await press('.hall-top [data-action="inbox"]');
    await press('.hall-top [data-action="gm-inbox"]');
    await runFor(page, 200);
    await page.keyboard.press('Escape');
    await runFor(page, 50);
    assert.equal(await view(), null);
    assert.deepEqual(r.errors, []);
  } finally {
    await r.close();
  }
});
