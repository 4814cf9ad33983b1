// Direct messages and their window stack over the fake engine and the fake REST API: "私訊"
// on the user card and in the Jam panel's menu, sending, read marks, hiding a head, the unread
// badge, blocked peers, the windows that fit, resizing, moving, the stored size and text size,
// and the chime for direct messages.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, openShellPage, runFor, runUntil, untilBooted, sent, screenshot, resizeTo, press } from '../harness.mjs';
import { addConversation, peerMessage, conversationList } from '../../doubles/fake-api.mjs';

const suite = browserSuite({ api: true });
const MARKUP = '<img src=x onerror=alert(1)>';

const person = (id, name, fields = {}) => ({ account_id: id, display_name: name, skin: [], online: true, following: false, followed_by: false, ...fields });
const setEvents = (page, patch) => page.evaluate((p) => { const e = window.__fake.engine; e.set({ events: { ...e.state.events, ...p } }); }, patch);
const feedDms = (page) => setEvents(page, { conversations: { conversations: conversationList(suite.api.store) } });
const heads = (page) => page.evaluate(() => [...document.querySelectorAll('#dm .dm-head')].map((h) => ({
  key: h.querySelector('.dm-head-open').dataset.key, label: h.querySelector('.dm-head-open').getAttribute('aria-label'),
  badge: h.querySelector('.dm-badge')?.textContent ?? null, open: h.classList.contains('open'),
})));
const wins = (page) => page.evaluate(() => [...document.querySelectorAll('#dm .dm-win')].sort((a, b) => a.getBoundingClientRect().left - b.getBoundingClientRect().left).map((w) => {
  const r = w.getBoundingClientRect();
  return {
    id: w.dataset.id, name: w.querySelector('.dm-win-name').textContent, w: Math.round(r.width), h: Math.round(r.height), left: r.left, right: r.right, top: r.top, bottom: r.bottom,
    lines: [...w.querySelectorAll('.dm-line .dm-text')].map((t) => t.textContent), note: w.querySelector('.dm-empty')?.textContent ?? null,
  };
}));
const bubbles = (page, id) => page.evaluate((k) => [...document.querySelectorAll('#dm .dm-win[data-id="' + k + '"] .dm-line')].map((l) => ({
  text: l.querySelector('.dm-text').textContent, me: l.classList.contains('me'), state: ['pending', 'failed'].find((c) => l.classList.contains(c)) || '',
  note: l.querySelector('.dm-note')?.textContent ?? '',
})), String(id));
const calls = (method, tail) => suite.api.requests.filter((r) => r.method === method && r.path.endsWith(tail));
const dmOpens = (page) => page.evaluate(() => window.__fake.engine.analytics.filter(([n]) => n === 'dm_open').map(([, p]) => p.from));
const head = (key) => '#dm .dm-head-open[data-key="' + key + '"]';

async function open(viewport) {
  const opened = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url });
  if (viewport) await resizeTo(opened.page, viewport);
  return opened;
}

test('"私訊" on the user card and in the Jam panel\'s menu opens the conversation; sending, the peer\'s answer, the read mark', { timeout: 120000 }, async () => {
  suite.api.reset();
  suite.api.store.accounts.push({ account_id: 'acc-m', display_name: '小美', skin: [] }, { account_id: 'acc-z', display_name: MARKUP, skin: [] });
  const { page, errors, close } = await open();
  try {
    await feedDms(page);
    await setEvents(page, { online: { users: [person('acc-m', '小美'), person('acc-z', MARKUP)], truncated: false } });
    await runFor(page, 400);
    await page.click('#hall .hall-users-toggle');
    await runFor(page, 200);
    await page.click('#hall-jam-panel .hall-user[data-id="acc-m"]');
    await runFor(page, 200);
    await page.click('.hall-card .hall-card-actions button:has-text("私訊")');
    assert.ok(await runUntil(page, async () => (await wins(page)).length === 1));
    assert.equal(await page.isVisible('.hall-card'), false, 'the card closed');
    assert.deepEqual(calls('POST', '/v1/me/dms/acc-m').length, 1);
    assert.ok(await runUntil(page, async () => (await wins(page))[0].note === '還沒有訊息,打個招呼吧'));
    const [win] = await wins(page);
    assert.equal(win.name, '小美');
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('dm-input')), true, 'the input has the focus');
    assert.deepEqual(await heads(page), [{ key: win.id, label: '私訊 小美', badge: null, open: true }], 'a head at once, before the list has it');

    // sending
    await page.keyboard.type('  嗨,晚上練?  ');
    await page.keyboard.press('Enter');
    assert.ok(await runUntil(page, async () => (await bubbles(page, win.id)).some((b) => b.text === '嗨,晚上練?' && b.me && !b.state)));
    assert.deepEqual(calls('POST', '/messages').map((r) => r.body.text), ['嗨,晚上練?']);
    await feedDms(page);

    // the peer answers while the window is open: fetched, marked read, no chime
    peerMessage(suite.api.store, Number(win.id), '好啊 ' + MARKUP);
    await feedDms(page);
    assert.ok(await runUntil(page, async () => (await bubbles(page, win.id)).some((b) => b.text === '好啊 ' + MARKUP && !b.me)));
    assert.ok(await runUntil(page, () => calls('PUT', '/read').length === 1));
    assert.deepEqual(calls('PUT', '/read')[0].body, { seq: 2 });
    assert.equal(await page.locator('#dm img').count(), 0, 'the text stays text');
    await feedDms(page);
    await runFor(page, 400);
    assert.equal((await sent(page, 'chime')).length, 0, 'its window is open');

    // the row menu's "私訊 <name>"
    await page.click('#hall-jam-panel .hall-user[data-id="acc-z"]', { button: 'right' });
    await page.click('.hall-user-menu [data-menu="dm"]');
    assert.ok(await runUntil(page, async () => (await wins(page)).length === 2));
    assert.equal(await page.locator('.hall-user-menu-item[data-menu="dm"]').count(), 0, 'the menu closed');
    assert.deepEqual((await wins(page)).map((w) => w.name), ['小美', MARKUP]);
    assert.deepEqual(await dmOpens(page), ['card', 'card']);
    await screenshot(page, 'dm-windows');

    // minimising keeps the head; the head opens it again
    await page.click('#dm .dm-win[data-id="' + win.id + '"] .dm-min');
    await runFor(page, 100);
    assert.deepEqual((await wins(page)).map((w) => w.name), [MARKUP]);
    await page.click(head(win.id));
    await runFor(page, 200);
    assert.deepEqual((await wins(page)).map((w) => w.name), [MARKUP, '小美']);
    assert.deepEqual(await dmOpens(page), ['card', 'card', 'head']);

    // signing out takes every head and window away; back in, the listed heads return (the empty
    // conversation made from the menu was only the page's) and no window
    const account = await page.evaluate(() => window.__fake.engine.state.account);
    await page.evaluate(() => window.__fake.engine.set({ signed_in: false, account: null }));
    assert.ok(await runUntil(page, () => page.evaluate(() => document.getElementById('dm').hidden && !document.querySelector('#dm .dm-win'))));
    await page.evaluate((a) => window.__fake.engine.set({ signed_in: true, account: a }), account);
    await feedDms(page);
    assert.ok(await runUntil(page, async () => (await heads(page)).length === 1));
    assert.equal((await heads(page))[0].label, '私訊 小美');
    assert.deepEqual(await wins(page), []);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('an open window stays under the hall\'s dialogs: the open-room dialog\'s controls where it stands are seen and pressed', { timeout: 120000 }, async () => {
  suite.api.reset();
  const c = addConversation(suite.api.store, { account_id: 'acc-m', display_name: '小美' });
  peerMessage(suite.api.store, c.id, '晚上練?');
  const { page, errors, close } = await open();
  const openDialog = async () => {
    await press(page, '#hall [data-action="open"]');
    await runFor(page, 300);
  };
  const closeDialog = async () => {
    await page.keyboard.press('Escape');
    await runFor(page, 200);
    assert.equal(await page.isVisible('[data-dialog="open"]'), false);
  };
  try {
    await feedDms(page);
    assert.ok(await runUntil(page, async () => (await heads(page)).length === 1));
    await press(page, head(c.id));
    assert.ok(await runUntil(page, async () => (await wins(page)).length === 1));
    await openDialog();
    // the dialog's controls that stand where the window is
    const under = await page.evaluate(() => {
      const w = document.querySelector('#dm .dm-win').getBoundingClientRect();
      return [...document.querySelectorAll('[data-dialog="open"] button')].filter((b) => {
        const r = b.getBoundingClientRect();
        return r.width && b.checkVisibility() && r.right > w.left && r.left < w.right && r.bottom > w.top && r.top < w.bottom;
      }).map((b) => (b.classList.contains('rd-tone') ? '.rd-tone' : b.dataset.kind === 'theme' ? '.oc-choice[data-kind="theme"][data-value="' + b.dataset.value + '"]' : null)).filter(Boolean);
    });
    assert.ok(under.includes('.rd-tone') && under.some((k) => k.includes('theme')), 'the window stands where 測試喇叭 and a theme are: ' + under);
    await screenshot(page, 'dm-under-open-dialog');
    const looks = () => Promise.all(under.map(async (sel) => page.locator('[data-dialog="open"] ' + sel).screenshot()));
    const withWindow = await looks();
    // the window's "×" lies under the dialog too
    const x = await page.locator('#dm .dm-win .dm-close').boundingBox();
    assert.equal(await page.evaluate(([px, py]) => !!document.elementFromPoint(px, py).closest('#dm'), [x.x + x.width / 2, x.y + x.height / 2]), false);
    // the same controls with the window put away look the same: the window was drawn under them
    await closeDialog();
    await press(page, '#dm .dm-win .dm-min');
    assert.deepEqual(await wins(page), []);
    await openDialog();
    const without = await looks();
    assert.deepEqual(withWindow.map((b, i) => b.equals(without[i])), under.map(() => true), 'the controls are seen over the window: ' + under);
    // pressed where they are, they answer
    await closeDialog();
    await press(page, head(c.id));
    assert.equal((await wins(page)).length, 1);
    await openDialog();
    const theme = under.find((k) => k.includes('theme')).match(/data-value="(\d+)"/)[1];
    await press(page, '[data-dialog="open"] .oc-choice[data-kind="theme"][data-value="' + theme + '"]');
    assert.equal(await page.evaluate(() => String(window.__vtPage.hallForm.theme)), theme, 'the theme chosen');
    await press(page, '[data-dialog="open"] .rd-tone');
    assert.ok(await runUntil(page, async () => (await sent(page, 'audio.test_tone')).length === 1), 'the tone played');
    await closeDialog();
    await press(page, '#dm .dm-win .dm-close');
    assert.deepEqual(await wins(page), [], 'with the dialog gone, the window\'s "×" answers');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('heads: "99+" over 99 unread, read marks, a blocked peer has none, "×" hides until the next message; the chime for a closed window only', { timeout: 120000 }, async () => {
  suite.api.reset();
  const busy = addConversation(suite.api.store, { account_id: 'acc-busy', display_name: '話很多' });
  const bad = addConversation(suite.api.store, { account_id: 'acc-bad', display_name: '被封的人' });
  for (let i = 0; i < 120; i++) peerMessage(suite.api.store, busy.id, 'm' + (i + 1));
  peerMessage(suite.api.store, bad.id, 'spam');
  const { page, errors, close } = await open();
  try {
    await page.evaluate(() => window.__fake.engine.set({ blocked: ['acc-bad'] }));
    await feedDms(page);
    assert.ok(await runUntil(page, async () => (await heads(page)).length === 1));
    assert.deepEqual(await heads(page), [{ key: String(busy.id), label: '私訊 話很多,120 則未讀', badge: '99+', open: false }], 'the blocked peer has no head');
    await page.hover(head(busy.id));
    assert.equal(await page.textContent('#dm .dm-tip'), '話很多 · 120 則未讀');
    await screenshot(page, 'dm-heads');
    assert.equal((await sent(page, 'chime')).length, 0, 'the first look never chimes');

    // a blocked peer's message never chimes; another one in a closed window does
    peerMessage(suite.api.store, bad.id, 'more spam');
    await feedDms(page);
    await runFor(page, 400);
    assert.equal((await sent(page, 'chime')).length, 0);
    peerMessage(suite.api.store, busy.id, 'm121');
    await feedDms(page);
    assert.ok(await runUntil(page, async () => (await sent(page, 'chime')).length === 1));

    // opening reads the newest page and marks it read; the badge goes with the next list
    await page.click(head(busy.id));
    assert.ok(await runUntil(page, async () => ((await wins(page))[0] || { lines: [] }).lines.length === 50));
    assert.ok(await runUntil(page, () => calls('PUT', '/read').length === 1));
    assert.deepEqual(calls('PUT', '/read')[0].body, { seq: 121 });
    await feedDms(page);
    assert.ok(await runUntil(page, async () => (await heads(page))[0].badge === null));
    // older pages on scrolling up
    const list = '#dm .dm-win .dm-lines';
    const box = await page.locator(list).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(0, -100000);
    assert.ok(await runUntil(page, async () => (await wins(page))[0].lines.length === 100, 3000));
    assert.equal(calls('GET', '/messages?before=72').length, 1);

    // "×" on the head hides the conversation up to its last message, at once
    await page.hover(head(busy.id));
    await page.click('#dm .dm-head .dm-x');
    await runFor(page, 100);
    assert.deepEqual([await heads(page), await wins(page)], [[], []]);
    assert.ok(await runUntil(page, () => calls('PUT', '/hidden').length === 1));
    assert.deepEqual(calls('PUT', '/hidden')[0].body, { seq: 121 });
    await feedDms(page);
    await runFor(page, 3500);
    assert.deepEqual(await heads(page), [], 'the list says hidden too');
    peerMessage(suite.api.store, busy.id, 'm122');
    await feedDms(page);
    assert.ok(await runUntil(page, async () => (await heads(page)).length === 1));
    assert.equal((await heads(page))[0].badge, '1');
    assert.ok(await runUntil(page, async () => (await sent(page, 'chime')).length === 2), 'a closed window chimes');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('the window stack: three at full width; at 1280 px 400 wide, two fit and a third closes the oldest; resizing, moving, the stored size and text size', { timeout: 120000 }, async () => {
  suite.api.reset();
  const cs = ['一號', '二號', '三號'].map((name, i) => addConversation(suite.api.store, { account_id: 'acc-' + i, display_name: name }));
  for (const c of cs) peerMessage(suite.api.store, c.id, '哈囉 ' + c.peer.display_name);
  let opened = await open({ width: 1920, height: 1080 });
  try {
    const { page } = opened;
    await page.evaluate(() => { localStorage.removeItem('vt-dm-size'); localStorage.removeItem('vt-dm-font'); });
    await feedDms(page);
    assert.ok(await runUntil(page, async () => (await heads(page)).length === 3));
    for (const c of cs) {
      await page.click(head(c.id));
      await runFor(page, 100);
    }
    let ws = await wins(page);
    assert.deepEqual(ws.map((w) => w.name), ['一號', '二號', '三號'], 'oldest at the left');
    assert.ok(ws.every((w) => w.w === 500), 'the default width at full width: ' + ws.map((w) => w.w));
    assert.ok(ws.every((w, i) => i === 0 || Math.round(w.left - ws[i - 1].right) === 8), '8 px apart');
    await screenshot(opened.page, 'dm-three-windows');

    await resizeTo(page, { width: 1280, height: 800 });
    await runFor(page, 200);
    ws = await wins(page);
    assert.deepEqual(ws.map((w) => [w.name, w.w, w.h]), [['二號', 400, 480], ['三號', 400, 480]], 'two fit, the oldest closed');
    await page.click(head(cs[0].id));
    await runFor(page, 200);
    assert.deepEqual((await wins(page)).map((w) => w.name), ['三號', '一號'], 'a third closes the oldest');

    // the left edge of the newest window: every window takes the width, the edge follows the pointer
    ws = await wins(page);
    const edge = await page.locator('#dm .dm-win[data-id="' + cs[0].id + '"] .dm-resize[data-dir="w"]').boundingBox();
    const x = edge.x + edge.width / 2;
    const y = edge.y + edge.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x - 30, y, { steps: 3 });
    await page.mouse.move(x - 60, y, { steps: 3 });
    await page.mouse.up();
    await runFor(page, 100);
    const resized = await wins(page);
    assert.deepEqual(resized.map((w) => w.w), [460, 460]);
    assert.ok(Math.abs(resized[1].left - (ws[1].left - 60)) <= 1 && Math.abs(resized[1].right - ws[1].right) <= 1, 'the dragged window grew to the left');
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('vt-dm-size'))), { w: 460, h: 480 });

    // the text size: 小 → 中, stored
    const font = '#dm .dm-win[data-id="' + cs[0].id + '"] .dm-font';
    assert.equal(await page.textContent(font), '字 小');
    assert.equal(await page.getAttribute(font, 'title'), '字級:小,按一下換成中');
    await page.click(font);
    await runFor(page, 100);
    assert.equal(await page.textContent(font), '字 中');
    assert.equal(await page.evaluate(() => localStorage.getItem('vt-dm-font')), 'm');
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('#dm .dm-input')).fontSize), '18px');

    // dragged by its head bar past the top right corner, the window snaps back inside
    const bar = await page.locator('#dm .dm-win[data-id="' + cs[0].id + '"] .dm-win-name').boundingBox();
    await page.mouse.move(bar.x + 10, bar.y + bar.height / 2);
    await page.mouse.down();
    await page.mouse.move(bar.x + 400, bar.y - 900, { steps: 5 });
    await page.mouse.up();
    await runFor(page, 100);
    const moved = (await wins(page)).find((w) => w.id === String(cs[0].id));
    assert.ok(moved.top >= -0.5 && moved.right <= 1280.5, JSON.stringify(moved));
    assert.ok(moved.top < 2, 'moved up to the edge');
    await screenshot(page, 'dm-resized');
  } finally {
    await opened.close();
  }

  // another start: the size and the text size are kept, a stored size below 300 is not
  opened = await open({ width: 1280, height: 800 });
  try {
    const { page } = opened;
    await feedDms(page);
    assert.ok(await runUntil(page, async () => (await heads(page)).length === 3));
    await page.click(head(cs[1].id));
    await runFor(page, 200);
    assert.equal((await wins(page))[0].w, 460);
    assert.equal(await page.textContent('#dm .dm-font'), '字 中');
  } finally {
    await opened.close();
  }
  opened = await open({ width: 1280, height: 800 });
  try {
    const { page } = opened;
    await page.evaluate(() => localStorage.setItem('vt-dm-size', JSON.stringify({ w: 250, h: 600 })));
    await page.reload();
    await untilBooted(page);
    await feedDms(page);
    assert.ok(await runUntil(page, async () => (await heads(page)).length === 3));
    await page.click(head(cs[2].id));
    await runFor(page, 200);
    assert.deepEqual((await wins(page)).map((w) => [w.w, w.h]), [[400, 480]], 'the default again');
  } finally {
    await opened.close();
  }
});
