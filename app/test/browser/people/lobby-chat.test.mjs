// The lobby chat over the fake engine and the fake REST API: the hall's panel (the segment,
// older pages, a short segment, sending and its retry, replies, the "@" picker, jumps), the
// room sidebar's lobby tab (the same lines, its marks and counts, Enter), the marks across a
// reload, and the six sample messages of prototype mode.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, openShellPage, openPrototype, enterRoom, runFor, runUntil, screenshot, resizeTo } from '../harness.mjs';
import { seedLobby, lobbySegment, lobbyMessage } from '../../doubles/fake-api.mjs';

const suite = browserSuite({ api: true });
const ME = '0f3c2a1e-5b7d-4c9a-8e21-6a4b3c2d1e0f';
const MARKUP = '<img src=x onerror=alert(1)>';
const LIST = '.lobby-chat .lc-lines';

const setEvents = (page, patch) => page.evaluate((p) => { const e = window.__fake.engine; e.set({ events: { ...e.state.events, ...p } }); }, patch);
const feedLobby = (page, n = 50) => setEvents(page, { lobby_chat: { messages: lobbySegment(suite.api.store, n) } });
const rowsOf = (page, list) => page.evaluate((sel) => [...document.querySelectorAll(sel + ' .lc-line')].map((r) => ({
  key: r.dataset.key, name: r.querySelector('.lc-name')?.textContent ?? '', text: r.querySelector('.lc-text').textContent,
  note: r.querySelector('.lc-note')?.textContent ?? '', cls: r.className,
})), list);
const texts = async (page, list = LIST) => (await rowsOf(page, list)).map((r) => r.text);
const note = (page, list = LIST) => page.evaluate((sel) => document.querySelector(sel + ' .lc-empty')?.textContent ?? null, list);
const rowTop = (page, key, list = LIST) => page.evaluate(([sel, k]) => document.querySelector(sel + ' [data-key="' + k + '"]').getBoundingClientRect().top, [list, key]);
const posts = () => suite.api.requests.filter((r) => r.method === 'POST' && r.path === '/v1/lobby/messages');
const analytics = (page, name) => page.evaluate((n) => window.__fake.engine.analytics.filter(([x]) => x === n).map(([, p]) => p), name);
// The browser's storage lasts for the whole file: each test starts without the lobby's marks.
async function open({ fresh = true } = {}) {
  const opened = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url });
  if (fresh) await opened.page.evaluate(() => { for (const k of Object.keys(localStorage)) if (k.startsWith('vt-lobby-chat')) localStorage.removeItem(k); });
  return opened;
}

/** Scrolls the list to its top with the wheel over it, the older page held until the rows are measured. */
async function wheelToTop(page, list = LIST) {
  const gate = suite.api.hold('GET', '/v1/lobby/messages?');
  const asked = suite.api.requests.length;
  const box = await page.locator(list).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.wheel(0, -100000);
  const top = await runUntil(page, () => page.evaluate((sel) => document.querySelector(sel).scrollTop === 0, list), 1000);
  return { top, gate, asked };
}

test('the hall\'s lobby panel: the segment, older pages on scrolling up with the rows kept in place, a short segment throws them away, markup as text', { timeout: 120000 }, async () => {
  suite.api.reset();
  seedLobby(suite.api.store, 120);
  lobbyMessage(suite.api.store, { account_id: 'acc-x', name: MARKUP, text: MARKUP });
  const { page, errors, close } = await open();
  try {
    assert.equal(await note(page), '載入中…', 'before the first segment');
    await feedLobby(page);
    assert.ok(await runUntil(page, async () => (await texts(page)).length === 50));
    assert.equal(await note(page), '往上捲看更早的');
    assert.equal(await page.textContent('.lobby-chat .lc-title'), '大廳聊天');
    assert.equal(await page.getAttribute('.lobby-chat .lc-input', 'placeholder'), '說點什麼… Enter 送出');
    assert.equal(await page.getAttribute('.lobby-chat .lc-toggle', 'aria-expanded'), 'true');
    const last = (await rowsOf(page, LIST)).pop();
    assert.deepEqual([last.name, last.text], [MARKUP, MARKUP]);
    assert.equal(await page.locator('.lobby-chat img').count(), 0, 'no markup became an element');
    assert.equal(await page.evaluate((sel) => { const l = document.querySelector(sel); return l.scrollHeight - l.scrollTop - l.clientHeight <= 1; }, LIST), true, 'at the bottom');
    await screenshot(page, 'lobby-chat-hall');

    // the wheel up to the top asks for the page before the lowest known message
    let wheel = await wheelToTop(page);
    assert.ok(wheel.top);
    const before = await rowTop(page, 's72');
    wheel.gate.release();
    assert.ok(await runUntil(page, async () => (await texts(page)).length === 100, 3000));
    assert.deepEqual(suite.api.requests.filter((r) => r.path.startsWith('/v1/lobby/messages?')).map((r) => r.path), ['/v1/lobby/messages?before=72']);
    assert.ok(Math.abs((await rowTop(page, 's72')) - before) <= 1, 'the rows on screen stay where they were');
    wheel = await wheelToTop(page);
    wheel.gate.release();
    assert.ok(await runUntil(page, async () => (await texts(page)).length === 121, 3000));
    assert.equal(await note(page), null, 'the first message is known: nothing more above');
    assert.equal((await texts(page))[0], 'm1');

    // a segment of fewer than 50 is the whole history from here down
    await feedLobby(page, 10);
    assert.ok(await runUntil(page, async () => (await texts(page)).length === 10));
    assert.deepEqual((await rowsOf(page, LIST)).map((r) => r.key)[0], 's112');
    assert.equal(await note(page), null);

    // collapsed: the last line in the bar, stored for the next visit
    await page.click('.lobby-chat .lc-toggle');
    await runFor(page, 100);
    assert.equal(await page.textContent('.lobby-chat .lc-last'), MARKUP + ' ' + MARKUP);
    assert.equal(await page.isVisible(LIST), false);
    assert.equal(await page.evaluate(() => localStorage.getItem('vt-lobby-chat-collapsed')), '1');
    await page.click('.lobby-chat .lc-toggle');
    await runFor(page, 100);
    assert.equal(await page.isVisible(LIST), true);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('sending from the hall: pending then stored once, "說太快了" and a click resends the same nonce, a reply, the "@" picker, a jump to the quote', { timeout: 120000 }, async () => {
  suite.api.reset();
  seedLobby(suite.api.store, 5);
  suite.api.store.accounts.push({ account_id: 'acc-bob', display_name: 'Bob' });
  const { page, errors, close } = await open();
  try {
    await feedLobby(page);
    assert.ok(await runUntil(page, async () => (await texts(page)).length === 5));
    await page.click('.lobby-chat .lc-input');
    await page.keyboard.type('大家好');
    const gate = suite.api.hold('POST', '/v1/lobby/messages');
    await page.keyboard.press('Enter');
    assert.ok(await runUntil(page, async () => (await rowsOf(page, LIST)).some((r) => r.text === '大家好' && r.note === '傳送中…' && /pending/.test(r.cls))));
    assert.equal(await page.inputValue('.lobby-chat .lc-input'), '');
    gate.release();
    assert.ok(await runUntil(page, async () => (await rowsOf(page, LIST)).some((r) => r.key === 's6' && r.text === '大家好' && r.note === '')));
    await feedLobby(page);
    await runFor(page, 100);
    assert.deepEqual((await texts(page)).filter((t) => t === '大家好'), ['大家好'], 'once, now from the segment');
    assert.deepEqual(await analytics(page, 'lobby_chat_send'), [{ from: 'lobby' }]);

    // too fast: the line stays, failed; a click on it sends it again with the same nonce
    suite.api.store.lobbyRate = { limit: 1, windowS: 600 };
    await page.keyboard.type('再一句');
    await page.keyboard.press('Enter');
    assert.ok(await runUntil(page, async () => (await rowsOf(page, LIST)).some((r) => r.note === '沒送出:說太快了(點一下重送)')));
    suite.api.store.lobbyRate = null;
    await page.click(LIST + ' .lc-line.failed');
    assert.ok(await runUntil(page, async () => (await rowsOf(page, LIST)).some((r) => r.key === 's7' && r.text === '再一句')));
    const [, second, third] = posts().map((r) => r.body.nonce);
    assert.equal(third, second, 'the retry keeps the nonce');
    assert.equal((await rowsOf(page, LIST)).filter((r) => r.cls.includes('failed')).length, 0);

    // a reply: the row's "回覆" shows the bar, the post names the quoted message
    await page.hover(LIST + ' [data-key="s3"]');
    await page.click(LIST + ' [data-key="s3"] .lc-reply');
    assert.equal(await page.textContent('.lobby-chat .lc-replybar .lc-replytext'), '回覆 Ann:m3');
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('lc-input')), true);
    // the "@" picker: "@Bo" offers Bob, Enter picks him
    await page.keyboard.type('好 @Bo');
    assert.ok(await runUntil(page, () => page.isVisible('.lobby-chat .mention-menu .mm-item')));
    assert.deepEqual(await page.$$eval('.lobby-chat .mention-menu .mm-item', (items) => items.map((i) => i.textContent)), ['@Bob']);
    await page.keyboard.press('Enter');
    assert.equal(await page.inputValue('.lobby-chat .lc-input'), '好 @Bob ');
    await page.keyboard.type('來');
    await page.keyboard.press('Enter');
    assert.ok(await runUntil(page, () => posts().length === 4));
    assert.deepEqual(posts()[3].body, { text: '好 @Bob 來', nonce: posts()[3].body.nonce, reply_to: 3, mentions: ['acc-bob'] });
    assert.equal(await page.isVisible('.lobby-chat .lc-replybar'), false);
    assert.ok(await runUntil(page, async () => (await rowsOf(page, LIST)).some((r) => r.key === 's8')));
    assert.equal(await page.textContent(LIST + ' [data-key="s8"] .lc-at-name'), '@Bob');

    // the quote jumps to the message it answers
    await page.click(LIST + ' [data-key="s8"] .lc-quote');
    await runFor(page, 100);
    assert.match(await page.getAttribute(LIST + ' [data-key="s3"]', 'class'), /\bflash\b/);
    await screenshot(page, 'lobby-chat-sent');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('the sidebar\'s lobby tab: the hall\'s lines, new-message dot from the mark kept across a reload, "99+" mentions, Enter types into the lobby, leaving resets it', { timeout: 120000 }, async () => {
  suite.api.reset();
  seedLobby(suite.api.store, 60);
  let first = await open();
  try {
    await feedLobby(first.page);
    assert.ok(await runUntil(first.page, async () => (await texts(first.page)).length === 50));
    assert.ok(await runUntil(first.page, () => first.page.evaluate((me) => JSON.parse(localStorage.getItem('vt-lobby-chat-seen-latest') || '{}')[me] === 60, ME)));
  } finally {
    await first.close();
  }
  seedLobby(suite.api.store, 3);
  const { page, errors, close } = await open({ fresh: false });
  try {
    // the segment comes only in the room: the newest seen is still 60, so three are new
    await enterRoom(page);
    await feedLobby(page);
    const tab = '#sb-tab-lobby';
    assert.ok(await runUntil(page, () => page.isVisible(tab + ' .sb-tab-dot')));
    assert.equal(await page.getAttribute(tab, 'aria-label'), '大廳,有新訊息');
    assert.equal(await page.isVisible('#sb-lobby-pane'), false);

    // a hundred mentions above the mention mark: "99+"
    for (let i = 0; i < 100; i++) lobbyMessage(suite.api.store, { account_id: 'acc-ann', name: 'Ann', text: '@測試鼓手 ' + i, mentions: [{ account_id: ME, name: '測試鼓手' }] });
    await feedLobby(page, 100);
    assert.ok(await runUntil(page, async () => (await page.textContent(tab + ' .sb-tab-num')) === '99+'));
    assert.equal(await page.getAttribute(tab, 'aria-label'), '大廳,100 則提到你的訊息');
    assert.equal(await page.isVisible(tab + ' .sb-tab-dot'), false);
    await screenshot(page, 'lobby-tab-mentions');

    // the tab: the first unseen mention comes into view; the lines are the hall's
    await page.click(tab);
    await runFor(page, 200);
    assert.deepEqual(await analytics(page, 'room_lobby_tab'), [{}]);
    assert.equal(await page.getAttribute(tab, 'aria-selected'), 'true');
    assert.equal(await page.isVisible('#sb-chat-lines'), false);
    const side = '#sb-lobby-lines';
    const seen = await page.evaluate(() => {
      const l = document.getElementById('sb-lobby-lines').getBoundingClientRect();
      const r = document.querySelector('#sb-lobby-lines [data-key="s64"]').getBoundingClientRect();
      return r.bottom > l.top && r.top < l.bottom;
    });
    assert.equal(seen, true, 'the first unseen mention is in view');
    assert.ok(Number(await page.textContent(tab + ' .sb-tab-num')) < 100, 'the mentions in view count as seen');
    const keys = (await rowsOf(page, side)).map((r) => r.key);
    assert.deepEqual(keys.slice(keys.indexOf('s64')), Array.from({ length: 100 }, (_, i) => 's' + (64 + i)));

    // Enter on the room page types into the lobby
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'sb-lobby-input');
    assert.equal(await page.evaluate(() => document.getElementById('sidebar').classList.contains('lobby-typing')), true);
    await page.keyboard.type('從房間來');
    await page.keyboard.press('Enter');
    assert.ok(await runUntil(page, async () => (await texts(page, side)).includes('從房間來')));
    assert.ok(await runUntil(page, async () => (await analytics(page, 'lobby_chat_send')).length === 1));
    assert.deepEqual(await analytics(page, 'lobby_chat_send'), [{ from: 'room' }]);
    await screenshot(page, 'lobby-tab');

    // the room tab again, then leaving resets the pane
    await page.click('#sb-tab-room');
    await runFor(page, 100);
    assert.equal(await page.isVisible('#sb-chat-lines'), true);
    await page.click(tab);
    await runFor(page, 100);
    await page.evaluate(() => window.__vtPage.leaveRoom());
    assert.ok(await runUntil(page, () => page.evaluate(() => window.__vtPage.stage.key !== 'room'), 3000));
    await runFor(page, 200);
    assert.deepEqual(await page.evaluate(() => [window.__vtPage.lobbyPane.tab, document.getElementById('sidebar').classList.contains('chat-tab-lobby')]), ['room', false]);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('the hall and the sidebar show the same lobby lines; the hall\'s "@" button jumps to the first unseen mention', { timeout: 120000 }, async () => {
  suite.api.reset();
  seedLobby(suite.api.store, 30);
  const { page, errors, close } = await open();
  try {
    await resizeTo(page, { width: 1100, height: 600 });
    await feedLobby(page);
    assert.ok(await runUntil(page, async () => (await page.textContent('.lobby-chat .lc-last')) === 'Bob m30'), 'collapsed below 640 px');
    for (let i = 0; i < 2; i++) lobbyMessage(suite.api.store, { account_id: 'acc-ann', name: 'Ann', text: 'hi ' + i, mentions: [{ account_id: ME, name: '測試鼓手' }] });
    for (let i = 0; i < 20; i++) lobbyMessage(suite.api.store, { account_id: 'acc-bob', name: 'Bob', text: 'later ' + i });
    await feedLobby(page);
    assert.ok(await runUntil(page, () => page.isVisible('.lobby-chat .lc-at')));
    assert.equal(await page.getAttribute('.lobby-chat .lc-at', 'title'), '2 則提到你的訊息,點了跳到最早沒看過的');
    await page.click('.lobby-chat .lc-at');
    await runFor(page, 200);
    assert.equal(await page.isVisible(LIST), true, 'expanded');
    assert.match(await page.getAttribute(LIST + ' [data-key="s31"]', 'class'), /\bflash\b/);
    assert.match(await page.getAttribute(LIST + ' [data-key="s31"]', 'class'), /\bmention\b/);
    const hall = await texts(page);
    await resizeTo(page, { width: 1100, height: 820 });
    await enterRoom(page);
    await page.click('#sb-tab-lobby');
    await runFor(page, 200);
    assert.deepEqual(await texts(page, '#sb-lobby-lines'), hall);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('a jump to a quoted message loads up to three older pages for it, then gives up quietly', { timeout: 120000 }, async () => {
  suite.api.reset();
  seedLobby(suite.api.store, 300);
  const far = suite.api.store.lobby[9];
  const near = suite.api.store.lobby[209];
  lobbyMessage(suite.api.store, { account_id: 'acc-cat', name: 'Cat', text: '回很久以前', reply_to: { seq: far.seq, account_id: far.account_id, name: far.name, text: far.text } });
  lobbyMessage(suite.api.store, { account_id: 'acc-cat', name: 'Cat', text: '回不久以前', reply_to: { seq: near.seq, account_id: near.account_id, name: near.name, text: near.text } });
  const { page, errors, close } = await open();
  try {
    await feedLobby(page);
    assert.ok(await runUntil(page, async () => (await texts(page)).length === 50));
    const older = () => suite.api.requests.filter((r) => r.path.startsWith('/v1/lobby/messages?before=')).map((r) => r.path.split('=')[1]);
    // seq 210: one page further back, then it flashes
    await page.click(LIST + ' [data-key="s302"] .lc-quote');
    // asked without waiting: the row comes only with a later frame of the paused clock
    assert.ok(await runUntil(page, () => page.evaluate((sel) => !!document.querySelector(sel)?.classList.contains('flash'), LIST + ' [data-key="s210"]'), 3000));
    assert.deepEqual(older(), ['253']);
    // seq 10: three more pages, then nothing more is asked and nothing flashes
    await page.click(LIST + ' [data-key="s301"] .lc-quote');
    assert.ok(await runUntil(page, () => older().length === 4, 3000));
    await runFor(page, 600);
    assert.deepEqual(older(), ['253', '203', '153', '103']);
    assert.equal(await page.evaluate(() => window.__vtPage.hallLobby.view.jump), null);
    assert.equal(await page.locator(LIST + ' [data-key="s10"]').count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('prototype mode: the six sample messages in the hall and in the demo room\'s lobby tab; nothing can be sent', { timeout: 120000 }, async () => {
  const { page, errors } = await openPrototype(suite);
  try {
    await runFor(page, 200);
    const samples = ['有人要練團嗎?', '我可以,晚上八點?', '貝斯在線,等我開房', '好喔,開好跟我說', '我先去調音', '@你 要不要一起?'];
    assert.deepEqual(await texts(page), samples);
    assert.deepEqual((await rowsOf(page, LIST)).map((r) => r.name), ['阿明', '小芬', '阿傑', '阿明', '小芬', '阿傑']);
    assert.ok((await rowsOf(page, LIST)).every((r) => r.note === '假的'));
    assert.equal(await page.textContent('.lobby-chat .lc-title'), '大廳聊天(假的)');
    assert.equal(await page.isDisabled('.lobby-chat .lc-input'), true);
    assert.equal(await page.getAttribute('.lobby-chat .lc-input', 'placeholder'), '原型模式:不能送出');
    assert.equal(await page.locator(LIST + ' button.lc-name').count(), 0, 'sample names open no card');
    assert.equal(await page.textContent(LIST + ' [data-key="s3"] .lc-quote'), '小芬：我可以,晚上八點?');
    assert.match(await page.getAttribute(LIST + ' [data-key="s6"]', 'class'), /\bmention\b/);
    await screenshot(page, 'lobby-chat-prototype');
    await page.click('#proto-room');
    await runFor(page, 600);
    await page.click('#sb-tab-lobby');
    await runFor(page, 200);
    assert.deepEqual(await texts(page, '#sb-lobby-lines'), samples);
    assert.equal(await page.getAttribute('#sb-lobby-input', 'placeholder'), '對大廳說…(原型模式:不能送出)');
    assert.equal(await page.isDisabled('#sb-lobby-input'), true);
    await screenshot(page, 'lobby-tab-prototype');
    assert.deepEqual(errors, []);
  } finally {
    await page.clock.resume();
    await page.close();
  }
});
