// The room chat in the sidebar over the fake engine (lines as text nodes, the input, sending,
// retrying, following the bottom, minimising, the public-live notice), the chime, and the chat
// line view and "@" picker on a list of their own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, openInRoom, runFor, runUntil, leap, sent, lastSent, setState, setRoom, stageText, countColour, screenshot, pausedClock } from '../harness.mjs';

const suite = browserSuite({ api: true });
const MARKUP = '"><b>x</b>';

const line = (seq, fields = {}) => ({
  seq, from: 2, name: '阿明', text: '第 ' + seq + ' 句', nonce: seq, account: '00000002a1b2c3d4e5f6a7b8c9d0e1f2', said_at: '', mine: false, seat: 'player', ...fields,
});
const setChat = (page, lines, pending = []) => setState(page, { chat: { lines, pending } });
const rows = (page) => page.evaluate(() => [...document.querySelectorAll('#sb-chat-lines > *')].map((r) => ({
  key: r.dataset.key || '', cls: r.className, name: r.querySelector('.lc-name')?.textContent ?? null, text: r.querySelector('.lc-text')?.textContent ?? r.textContent,
  note: r.querySelector('.lc-note')?.textContent ?? null, tip: r.dataset.tip ?? null, nameTag: r.querySelector('.lc-name')?.tagName ?? null,
})));
const atBottom = (page) => page.evaluate(() => {
  const l = document.getElementById('sb-chat-lines');
  return l.scrollHeight - l.scrollTop - l.clientHeight <= 1;
});

test('room chat: lines as text, Enter opens the input, sending, the length cap, failed lines, refusals, closing', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openInRoom(suite);
  try {
    await runFor(page, 300);
    assert.deepEqual((await rows(page)).map((r) => r.text), ['還沒有人說話']);
    const said = await page.evaluate(() => { const d = new Date(); d.setHours(9, 5, 0, 0); return d.toISOString(); });
    await setChat(page, [line(1, { name: MARKUP, text: MARKUP, said_at: said }), line(2, { from: 'me', name: '測試鼓手', mine: true, account: '0f3c2a1e-5b7d-4c9a-8e21-6a4b3c2d1e0f', seat: 'audience' })]);
    await runFor(page, 400);
    const [other, own] = await rows(page);
    assert.deepEqual([other.name, other.text, other.nameTag, other.tip], [MARKUP, MARKUP, 'BUTTON', '09:05'], 'a name and a text with markup show literally');
    assert.equal(await page.locator('#sb-chat-lines b').count(), 0, 'no markup became an element');
    assert.equal(other.key, 'K7RM3Q:s1');
    assert.equal(await page.getAttribute('#sb-chat-lines [data-key="K7RM3Q:s1"] .lc-name', 'title'), '看他的小卡');
    assert.deepEqual([own.nameTag, own.tip], ['SPAN', null], 'the own name is not a card link; no time, no tip');
    assert.match(own.cls, /\bme\b/);
    assert.match(own.cls, /\bseat-audience\b/);

    // Enter on the page opens the input; the text is capped at 120
    assert.equal(await page.getAttribute('#sb-chat-input', 'placeholder'), '對房間說… 按 Enter');
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'sb-chat-input');
    assert.equal(await page.getAttribute('#sb-chat-input', 'placeholder'), '對房間說… Enter 送出 · Esc 關閉');
    assert.equal(await page.evaluate(() => document.getElementById('sidebar').classList.contains('chat-typing')), true);
    await page.keyboard.insertText('鼓'.repeat(130));
    assert.equal(await page.inputValue('#sb-chat-input'), '鼓'.repeat(120));
    await page.keyboard.press('Enter');
    await runFor(page, 300);
    assert.deepEqual(await lastSent(page, 'chat.say'), { text: '鼓'.repeat(120) });
    assert.equal(await page.inputValue('#sb-chat-input'), '', 'cleared, still open');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'sb-chat-input');
    await page.keyboard.insertText('  嗨  ');
    await page.keyboard.press('Enter');
    await runFor(page, 400);
    assert.deepEqual(await lastSent(page, 'chat.say'), { text: '嗨' }, 'trimmed');
    let list = await rows(page);
    assert.deepEqual(list.slice(2).map((r) => [r.text, r.note, /pending/.test(r.cls), r.name]), [['鼓'.repeat(120), '傳送中…', true, '測試鼓手'], ['嗨', '傳送中…', true, '測試鼓手']]);

    // the engine gave up on one line: a click on it sends chat.retry with its nonce
    const pending = await page.evaluate(() => window.__fake.engine.state.chat.pending);
    await setChat(page, (await page.evaluate(() => window.__fake.engine.state.chat.lines)), [pending[0], { ...pending[1], failed: true }]);
    await runFor(page, 400);
    list = await rows(page);
    assert.deepEqual([list[3].note, /failed/.test(list[3].cls), list[3].key], ['沒送出(點一下重送)', true, 'K7RM3Q:p' + pending[1].nonce]);
    await page.click('#sb-chat-lines .lc-line.failed');
    await runFor(page, 300);
    assert.deepEqual(await sent(page, 'chat.retry'), [{ nonce: pending[1].nonce }]);
    await page.click('#sb-chat-lines .lc-line.pending');
    await runFor(page, 200);
    assert.equal((await sent(page, 'chat.retry')).length, 1, 'a line still under way is not retried');

    // a refused line shows the engine's reason
    await page.evaluate(() => window.__fake.engine.refuseNext('chat.say', 'failed', '空的訊息'));
    await page.focus('#sb-chat-input');
    await page.keyboard.insertText('再一句');
    await page.keyboard.press('Enter');
    await runFor(page, 300);
    assert.equal(await stageText(page), '訊息送不出去:空的訊息');
    await page.evaluate(() => window.__vtPage.showMessage(null));

    // Enter on an empty input closes it; Escape and blur too; nothing is sent
    const says = (await sent(page, 'chat.say')).length;
    await page.focus('#sb-chat-input');
    await page.keyboard.press('Enter');
    assert.notEqual(await page.evaluate(() => document.activeElement.id), 'sb-chat-input');
    assert.equal(await page.getAttribute('#sb-chat-input', 'placeholder'), '對房間說… 按 Enter');
    await page.focus('#sb-chat-input');
    await page.keyboard.insertText('不送');
    await page.keyboard.press('Escape');
    assert.equal(await page.inputValue('#sb-chat-input'), '', 'Escape empties it');
    assert.equal((await sent(page, 'chat.say')).length, says);
    assert.equal(await page.evaluate(() => document.getElementById('sidebar').classList.contains('chat-typing')), false);

    // an arrow key in the empty input closes it and walks
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'sb-chat-input');
    await page.keyboard.down('ArrowLeft');
    assert.equal(await page.evaluate(() => document.activeElement.id === 'sb-chat-input'), false);
    assert.deepEqual(await page.evaluate(() => window.__vtPage.walk.heldDirections), ['left']);
    await page.keyboard.up('ArrowLeft');
    // with text typed, arrows stay in the input
    await page.keyboard.press('Enter');
    await page.keyboard.insertText('ab');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'sb-chat-input');
    assert.deepEqual(await page.evaluate(() => window.__vtPage.walk.heldDirections), []);
    await page.keyboard.press('Escape');

    // hidden in the room: the input is off and Enter does nothing
    await setRoom(page, { hidden: true });
    // shown from the page's poll of the engine, 300 ms apart, a frame on
    await runUntil(page, () => page.isDisabled('#sb-chat-input'));
    assert.equal(await page.isDisabled('#sb-chat-input'), true);
    assert.equal(await page.getAttribute('#sb-chat-input', 'placeholder'), '先現身才能說話');
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => window.__vtPage.roomChat.open), false);
    await setRoom(page, { hidden: false });
    await runUntil(page, async () => !(await page.isDisabled('#sb-chat-input')));
    assert.equal(await page.isDisabled('#sb-chat-input'), false);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('room chat: following the bottom, a reader scrolled up stays put, minimising, the public-live notice', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openInRoom(suite);
  try {
    const many = Array.from({ length: 30 }, (_, i) => line(i + 1));
    await setChat(page, many);
    await runFor(page, 400);
    assert.equal((await rows(page)).length, 30);
    assert.equal(await atBottom(page), true, 'opens at the newest line');
    await setChat(page, [...many, line(31)]);
    await runFor(page, 400);
    assert.equal(await atBottom(page), true, 'follows a new line');
    await page.evaluate(() => { const l = document.getElementById('sb-chat-lines'); l.scrollTop = 10; l.dispatchEvent(new Event('scroll')); });
    await setChat(page, [...many, line(31), line(32)]);
    await runFor(page, 400);
    assert.equal(await page.evaluate(() => document.getElementById('sb-chat-lines').scrollTop), 10, 'a reader above is not pulled down');
    await page.evaluate(() => { const l = document.getElementById('sb-chat-lines'); l.scrollTop = l.scrollHeight; l.dispatchEvent(new Event('scroll')); });
    await setChat(page, [...many, line(31), line(32), line(33)]);
    await runFor(page, 400);
    assert.equal(await atBottom(page), true, 'back at the bottom it follows again');

    // minimised: one line, "+", stored
    await page.click('#sb-chat-min');
    await runFor(page, 200);
    assert.equal(await page.textContent('#sb-chat-min'), '+');
    assert.deepEqual((await rows(page)).map((r) => r.key), ['K7RM3Q:s33']);
    assert.equal(await page.evaluate(() => document.getElementById('sidebar').classList.contains('chat-min')), true);
    assert.equal(await page.evaluate(() => localStorage.getItem('vt-chat-min')), '1');
    await page.click('#sb-chat-min');
    await runFor(page, 200);
    assert.equal(await page.textContent('#sb-chat-min'), '−');
    assert.equal((await rows(page)).length, 33);
    assert.equal(await page.evaluate(() => localStorage.getItem('vt-chat-min')), '0');

    // as audience: the notice once, after the lines there were, staying there
    const short = [line(1), line(2)];
    await setChat(page, short);
    await page.evaluate(() => { const e = window.__fake.engine; e.state.room_state.members[0].seat = 'audience'; e.pushState(); });
    await runFor(page, 400);
    const notice = '這是公開直播，你的名字和角色在網頁上也看得到';
    assert.deepEqual((await rows(page)).map((r) => r.key), ['K7RM3Q:s1', 'K7RM3Q:s2', 'K7RM3Q:live']);
    const row = (await rows(page))[2];
    assert.deepEqual([row.text, row.name, /system/.test(row.cls)], [notice, null, true], 'a system line without an author');
    await setChat(page, [...short, line(3), line(4)]);
    await runFor(page, 400);
    assert.deepEqual((await rows(page)).map((r) => r.key), ['K7RM3Q:s1', 'K7RM3Q:s2', 'K7RM3Q:live', 'K7RM3Q:s3', 'K7RM3Q:s4']);
    assert.equal((await rows(page)).filter((r) => r.text === notice).length, 1);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('speech bubbles: no bubble for the history, one for a line 3 s later, gone after its time (pixel probes)', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openInRoom(suite);
  try {
    const fill = async () => {
      const r = await page.evaluate(() => { const b = document.getElementById('game').getBoundingClientRect(); return { x: b.left, y: b.top, w: b.width, h: b.height }; });
      return countColour(page, r.x, r.y, r.w, r.h, [255, 253, 245]);
    };
    await runFor(page, 300);
    const bare = await fill();
    const history = Array.from({ length: 20 }, (_, i) => line(i + 1));
    // the room's history arrives as it is entered: a fresh room key, then the lines
    await page.evaluate(() => { const b = window.__vtPage.chatBubbles.bubbleState; b.room = null; });
    await setChat(page, history);
    await runFor(page, 500);
    assert.equal(await fill(), bare, 'the history makes no bubble');
    assert.equal(await page.evaluate(() => window.__vtPage.chatBubbles.bubbleState.bubbles.size), 0);
    await leap(page, 2550);
    await setChat(page, [...history, line(21, { text: '鼓'.repeat(120) })]);
    await runFor(page, 400);
    const shown = await fill();
    assert.ok(shown > bare + 2000, 'a bubble: ' + bare + ' -> ' + shown);
    assert.equal(await page.evaluate(() => window.__vtPage.chatBubbles.bubbleState.boxes.length), 1);
    await screenshot(page, 'room-chat-bubble');
    await leap(page, 10950);
    assert.ok((await fill()) > bare + 2000, 'still there at 11.4 s');
    await leap(page, 1350);
    assert.equal(await fill(), bare, '12 s for 120 characters');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('bubble places: under the feet near the top edge, over the head otherwise, kept inside the sides', { timeout: 60000 }, async () => {
  const { page, errors, close } = await openInRoom(suite);
  try {
    const boxes = await page.evaluate(() => {
      const { drawChatBubbles, bubbleState } = window.__vtPage.chatBubbles;
      const kept = bubbleState.bubbles;
      bubbleState.bubbles = new Map([['7', { text: 'hi', until: 1e15 }], ['8', { text: 'yo', until: 1e15 }], ['9', { text: 'ok', until: 1e15 }]]);
      const ctx = { drawImage: () => {} };
      const placed = [
        { actor: { id: 7, name: 'a' }, cx: 100, headTop: 10, footY: 60 },
        { actor: { id: 8, name: 'b' }, cx: 300, headTop: 200, footY: 250 },
        { actor: { id: 9, name: 'c' }, cx: 2, headTop: 200, footY: 250 },
      ];
      const text = { base: 1, wrap: (t) => [t], width: (t) => t.length * 6, draw: () => {} };
      const out = drawChatBubbles(ctx, placed, 800, 0, text, () => false);
      bubbleState.bubbles = kept;
      return out;
    });
    // p = 15 + 10, S = 12 + 18
    assert.deepEqual(boxes[0], { x: 96 - 17, y: 60 + 26 - 4 - 17 - 26, w: 30 + 34, h: 25 + 60 }, 'flipped: the box starts under the feet');
    assert.deepEqual(boxes[1], { x: 296 - 17, y: 200 - 40 + 7 - 26 - 25 - 17, w: 64, h: 85 }, 'above the head');
    assert.equal(boxes[2].x, 4, 'the box 21 units in from the left side');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('prototype mode: the line stays in the page, as text, with its bubble', { timeout: 60000 }, async () => {
  await pausedClock(suite.browser.context);
  const page = await suite.browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  try {
    await page.goto(suite.server.url);
    for (let i = 0; i < 40 && !(await page.evaluate(() => document.getElementById('boot-screen').hidden && !!window.__vtPage)); i++) await page.clock.runFor(50);
    await page.click('#proto-room');
    await runFor(page, 500);
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('Enter');
    await page.keyboard.insertText(MARKUP);
    await page.keyboard.press('Enter');
    await runFor(page, 200);
    const [row] = await rows(page);
    assert.deepEqual([row.key, row.text, row.name, row.nameTag], ['local:s1', MARKUP, '你', 'SPAN']);
    assert.equal(await page.evaluate(() => window.__vtPage.chatBubbles.bubbleState.bubbles.get('me').text), MARKUP, 'no quiet time in prototype mode');
    assert.deepEqual(errors, []);
  } finally {
    await page.clock.resume();
    await page.close();
  }
});

test('the chime: a new lobby mention or direct message rings once; the own line and the first look never do', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openInRoom(suite);
  try {
    const me = '0f3c2a1e-5b7d-4c9a-8e21-6a4b3c2d1e0f';
    const m = (seq, account, mentions = []) => ({ seq, account_id: account, name: account, text: '@測試鼓手 來', nonce: seq, said_at: '', mentions });
    const at = [{ account_id: me, name: '測試鼓手' }];
    const lobby = (messages, conversations = []) => setState(page, { events: { lobby_chat: { messages }, conversations: { conversations } } });
    const convo = (unread) => ({ id: 9, kind: 'dm', peer: { account_id: 'peer', display_name: '阿明' }, seq: unread, unread, hidden_seq: 0 });
    await lobby([m(1, 'ann', at)], [convo(2)]);
    await runFor(page, 700);
    assert.equal((await sent(page, 'chime')).length, 0, 'what was there at the first look is old');
    await lobby([m(1, 'ann', at), m(2, me, at)], [convo(2)]);
    await runFor(page, 700);
    assert.equal((await sent(page, 'chime')).length, 0, 'the own line');
    await lobby([m(1, 'ann', at), m(2, me, at), m(3, 'bob', at), m(4, 'cat', at)], [convo(2)]);
    await runFor(page, 700);
    assert.deepEqual(await sent(page, 'chime'), [{}], 'two mentions, one chime');
    await lobby([m(1, 'ann', at), m(2, me, at), m(3, 'bob', at), m(4, 'cat', at)], [convo(3)]);
    await runFor(page, 700);
    assert.equal((await sent(page, 'chime')).length, 2, 'a direct message');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('the line view and the "@" picker on their own list', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openInRoom(suite);
  try {
    const result = await page.evaluate(() => {
      const { createChatView, renderChatView } = window.__vtPage.chatView;
      const box = document.createElement('div');
      box.style.cssText = 'position:fixed;left:0;top:0;width:200px;height:120px;overflow:auto;font-size:16px';
      document.body.append(box);
      const picks = [];
      const jumps = [];
      const retries = [];
      const view = createChatView(box, { look: 'lines', time: 'each', reply: { pick: (s) => picks.push(s), jump: (s) => jumps.push(s) }, retry: (k) => retries.push(k) });
      const mk = (seq, fields = {}) => ({ key: 's' + seq, seq, text: 'line ' + seq, name: 'Bo', account: 'acc-bo', me: false, state: '', note: '', said_at: '', quote: null, mention: false, mentions: [], ...fields });
      let lines = Array.from({ length: 20 }, (_, i) => mk(i + 10));
      lines.push(mk(30, { text: '@Anna hi @Ann', mentions: ['Ann', 'Anna'], mention: true, quote: { seq: 12, name: 'Cy', text: 'earlier', hidden: false } }));
      lines.push(mk(31, { name: '', account: '', state: 'system', text: 'system line' }));
      lines.push({ ...mk(32), key: 'p1', state: 'failed', note: '沒送出' });
      const status = { loaded: true, top: false, stick: true };
      const out = {};
      out.first = renderChatView(view, lines, status);
      const nodes = [...box.children];
      box.scrollTop = 40;
      out.again = renderChatView(view, lines, { loaded: true, top: false });
      out.same = nodes.every((n, i) => box.children[i] === n) && box.scrollTop === 40;
      const row30 = box.querySelector('[data-key="s30"]');
      out.atNames = [...row30.querySelectorAll('.lc-at-name')].map((n) => n.textContent);
      out.classes = row30.className;
      out.quote = row30.querySelector('.lc-quote').textContent;
      out.system = [!!box.querySelector('[data-key="s31"] .lc-name'), !!box.querySelector('[data-key="s31"] .lc-reply')];
      out.failedReply = !!box.querySelector('[data-key="p1"] .lc-reply');
      row30.querySelector('.lc-reply').click();
      row30.querySelector('.lc-quote').click();
      box.querySelector('[data-key="p1"]').click();
      Object.assign(out, { picks, jumps, retries });
      // older lines in front: the visible rows stay where they are on screen
      const anchor = box.querySelector('[data-key="s15"]');
      box.scrollTop = anchor.offsetTop - box.offsetTop;
      const before = anchor.getBoundingClientRect().top;
      lines = [...Array.from({ length: 10 }, (_, i) => mk(i)), ...lines];
      renderChatView(view, lines, { loaded: true, top: true, keepOffset: true });
      out.kept = Math.abs(anchor.getBoundingClientRect().top - before) <= 1;
      out.reused = box.querySelector('[data-key="s15"]') === anchor;
      // gap stamps in their own view
      const gapBox = document.createElement('div');
      document.body.append(gapBox);
      const gap = createChatView(gapBox, { look: 'bubbles', time: 'gap' });
      const t0 = Date.UTC(2026, 0, 1, 10);
      const iso = (ms) => new Date(t0 + ms).toISOString();
      renderChatView(gap, [{ key: 'a', text: 'a', said_at: iso(0), me: true }, { key: 'b', text: 'b', said_at: iso(300000), me: false }, { key: 'c', text: 'c', said_at: iso(600001), me: false }], { loaded: true, top: true });
      out.gap = [...gapBox.children].map((n) => n.className.split(' ')[0]);
      box.remove();
      gapBox.remove();
      return out;
    });
    assert.equal(result.first, true);
    assert.equal(result.again, false);
    assert.equal(result.same, true, 'the same lines again change no node and no scroll');
    assert.deepEqual(result.atNames, ['@Anna', '@Ann'], '@Anna as a whole');
    assert.match(result.classes, /\bmention\b/);
    assert.match(result.classes, /\bhas-quote\b/);
    assert.equal(result.quote, 'Cy：earlier');
    assert.deepEqual(result.system, [false, false]);
    assert.equal(result.failedReply, false);
    assert.deepEqual([result.picks, result.jumps, result.retries], [[30], [12], ['p1']]);
    assert.equal(result.kept, true, 'keepOffset keeps the visible rows in place');
    assert.equal(result.reused, true);
    assert.deepEqual(result.gap, ['dm-stamp', 'dm-line', 'dm-line', 'dm-stamp', 'dm-line']);

    // the picker: opens on "@", filters, highlights, inserts; the cap keeps the text
    await page.evaluate(() => {
      const host = document.createElement('div');
      host.id = 'pick-host';
      host.style.cssText = 'position:fixed;left:20px;top:300px;width:300px';
      const input = document.createElement('input');
      input.id = 'pick-input';
      input.maxLength = 15;
      host.append(input);
      document.body.append(host);
      const names = [['a1', 'Anna'], ['a2', '<b>Ann</b>'], ['a3', 'Bob'], ['a4', 'Joanne']];
      window.__picker = window.__vtPage.chatView.createMentionPicker(input, { host, candidates: () => names.map(([account_id, name]) => ({ account_id, name })) });
      input.addEventListener('keydown', (e) => { if (window.__picker.key(e)) window.__consumed = (window.__consumed || 0) + 1; });
    });
    const items = () => page.evaluate(() => [...document.querySelectorAll('#pick-host .mm-item')].map((b) => b.textContent + (b.classList.contains('on') ? '*' : '')));
    await page.focus('#pick-input');
    await page.keyboard.type('hi @');
    assert.deepEqual(await items(), [], '"@" alone opens nothing');
    await page.keyboard.type('an');
    assert.deepEqual(await items(), ['@Anna*', '@<b>Ann</b>', '@Joanne'], 'starts first, then contains');
    await page.keyboard.press('ArrowDown');
    assert.deepEqual(await items(), ['@Anna', '@<b>Ann</b>*', '@Joanne']);
    await page.keyboard.type('n');
    assert.deepEqual(await items(), ['@Anna', '@<b>Ann</b>*', '@Joanne'], 'the same items keep the highlight');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowUp');
    assert.deepEqual(await items(), ['@Anna', '@<b>Ann</b>', '@Joanne*'], 'wraps around upwards');
    await page.keyboard.press('ArrowDown');
    assert.deepEqual(await items(), ['@Anna*', '@<b>Ann</b>', '@Joanne'], 'and downwards');
    assert.equal(await page.getAttribute('#pick-input', 'aria-activedescendant'), 'mm-0');
    await page.keyboard.press('Enter');
    assert.equal(await page.inputValue('#pick-input'), 'hi @Anna ');
    assert.equal(await page.isVisible('#pick-host .mention-menu'), false);
    await page.keyboard.type('@<b');
    assert.deepEqual(await items(), ['@<b>Ann</b>*'], 'a name with markup is text');
    assert.equal(await page.locator('#pick-host .mm-item b').count(), 0);
    await page.keyboard.press('Escape');
    assert.deepEqual(await items(), []);
    assert.equal(await page.inputValue('#pick-input'), 'hi @Anna @<b');
    // choosing past the maximum length leaves the text and closes the menu
    await page.keyboard.press('Backspace');
    await page.keyboard.press('Backspace');
    await page.keyboard.type('J');
    assert.deepEqual(await items(), ['@Joanne*']);
    await page.click('#pick-host .mm-item');
    assert.equal(await page.inputValue('#pick-input'), 'hi @Anna @J', '"@Joanne " would pass 15 characters');
    assert.deepEqual(await items(), []);
    assert.equal(await page.evaluate(() => window.__consumed), 6, 'four arrows, Enter and Escape were the picker\'s');
    const collected = await page.evaluate(() => window.__picker.collect('x @Anna y @Anna z'));
    assert.deepEqual(collected, [{ account_id: 'a1', name: 'Anna' }]);
    assert.deepEqual(await page.evaluate(() => { window.__picker.remember([{ account_id: 'a3', name: 'Bob' }]); return window.__picker.collect('@Bob and @Anna'); }),
      [{ account_id: 'a3', name: 'Bob' }, { account_id: 'a1', name: 'Anna' }], 'by position');
    assert.deepEqual(await page.evaluate(() => { window.__picker.forget(); return window.__picker.collect('@Bob and @Anna'); }), []);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
