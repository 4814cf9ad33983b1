// The chat line view's pure parts (time texts, gap stamps, notes, mention marks) and the
// notification chime's decisions, with the chime command spied on.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { formatChatTime, gapStamps, statusNote, mentionParts, composing } from '../../../src/people/chat-view.js';
import { checkChime, chimeState } from '../../../src/people/chime.js';
import { unseenMentions, markMentionsSeen, lobbyChat } from '../../../src/people/lobby-chat.js';
import { windowStack, openWindow, minimizeWindow } from '../../../src/people/window-stack.js';
import { engineBridge } from '../../../src/engine/engine-bridge.js';
import { useMemoryStorage } from '../doubles-bridge.mjs';

const local = (...parts) => new Date(...parts);

test('time texts: hours and minutes today, month/day before, nothing for a bad time', () => {
  const now = local(2026, 0, 5, 23, 59);
  const cases = [
    [local(2026, 0, 5, 9, 7).toISOString(), '09:07'],
    [local(2026, 0, 5, 0, 0).toISOString(), '00:00'],
    [local(2025, 11, 31, 23, 5).toISOString(), '12/31 23:05'],
    [local(2026, 0, 4, 12, 30).toISOString(), '1/4 12:30'],
    ['not a time', ''],
    ['', ''],
  ];
  for (const [iso, text] of cases) assert.equal(formatChatTime(iso, now), text, iso);
});

test('gap stamps: the first timed line, then only after more than five minutes; untimed lines move nothing', () => {
  const at = (ms) => new Date(Date.UTC(2026, 0, 5, 10, 0) + ms).toISOString();
  const now = new Date(Date.UTC(2026, 0, 5, 12, 0));
  const lines = [
    { said_at: '' }, { said_at: at(0) }, { said_at: at(300000) }, { said_at: 'x' }, { said_at: at(600001) }, { said_at: at(600002) },
  ];
  const stamps = gapStamps(lines, now);
  assert.deepEqual(stamps.map((s) => s !== ''), [false, true, false, false, true, false]);
  assert.equal(stamps[1], formatChatTime(at(0), now));
});

test('status notes: loading, more above, empty', () => {
  const cases = [
    [{ loaded: false }, 3, '載入中…'],
    [{ loaded: false, error: '壞了' }, 0, '壞了'],
    [{ loaded: true, top: false }, 3, '往上捲看更早的'],
    [{ loaded: true, top: false, error: '讀不到' }, 3, '讀不到'],
    [{ loaded: true, top: true, empty: '還沒有人說話' }, 0, '還沒有人說話'],
    [{ loaded: true, top: true, empty: '還沒有人說話' }, 2, null],
    [{ loaded: true, top: true }, 0, null],
  ];
  for (const [status, count, note] of cases) assert.equal(statusNote(status, count), note, JSON.stringify(status));
});

test('mentions: the longest name wins, every occurrence, names taken literally', () => {
  const marked = (text, names) => mentionParts(text, names).map((p) => (p.at ? '[' + p.text + ']' : p.text)).join('');
  assert.equal(marked('@Anna hi @Ann', ['Ann', 'Anna', 'Ann', '']), '[@Anna] hi [@Ann]');
  assert.equal(marked('@a.b and @axb', ['a.b']), '[@a.b] and @axb');
  assert.equal(marked('@(x) ok', ['(x)']), '[@(x)] ok');
  assert.equal(marked('no one', []), 'no one');
  assert.equal(mentionParts('@Ann', ['Ann']).map((p) => p.text).join(''), '@Ann', 'nothing lost');
});

test('an input method composing: isComposing or key code 229', () => {
  assert.equal(composing({ isComposing: true, keyCode: 13 }), true);
  assert.equal(composing({ isComposing: false, keyCode: 229 }), true);
  assert.equal(composing({ isComposing: false, keyCode: 13 }), false);
});

/* ---------- the chime ---------- */

const ME = 'me-account';
const store = useMemoryStorage();

const msg = (seq, account, fields = {}) => ({ seq, account_id: account, name: account, text: 't' + seq, nonce: seq, said_at: '', ...fields });
const mention = (seq, account = 'ann') => msg(seq, account, { mentions: [{ account_id: ME, name: '我' }] });
const snapshot = (messages, conversations, fields = {}) => ({
  signed_in: true, account: { account_id: ME }, blocked: [],
  events: { ...(messages ? { lobby_chat: { messages } } : {}), ...(conversations ? { conversations: { conversations } } : {}) },
  ...fields,
});
const convo = (id, unread, peer = 'p' + id) => ({ id, kind: 'dm', peer: { account_id: peer, display_name: peer }, seq: unread, unread, hidden_seq: 0 });

let sentChimes;
const bridge = {
  native: true,
  command: (name, args) => {
    sentChimes.push([name, args]);
    return Promise.resolve({});
  },
  logError: (label) => sentChimes.push(['log', label]),
};

beforeEach(() => {
  store.clear();
  sentChimes = [];
  Object.assign(chimeState, { owner: null, mentionSeq: null, dmUnread: null });
  // the lobby store of a signed-in page, and no window open
  engineBridge.native = true;
  lobbyChat.owner = undefined;
  lobbyChat.marks = {};
  windowStack.wins = [];
});

test('lobby mentions: the first check never chimes, a new mention does, two at once chime once, own and blocked lines never', () => {
  const base = [msg(1, 'ann'), mention(2)];
  assert.equal(checkChime(snapshot(base), bridge), false, 'a mention older than the first visit');
  assert.deepEqual(unseenMentions(snapshot(base)), [], 'counted as seen');
  assert.equal(checkChime(snapshot([...base, msg(3, 'bob')]), bridge), false, 'a line that names nobody');
  assert.equal(checkChime(snapshot([...base, msg(3, 'bob'), mention(4), mention(5, 'bob')]), bridge), true);
  assert.deepEqual(sentChimes, [['chime', {}]], 'one chime for two mentions');
  assert.equal(checkChime(snapshot([...base, msg(3, 'bob'), mention(4), mention(5, 'bob')]), bridge), false, 'the same mentions again');
  const own = msg(6, ME, { mentions: [{ account_id: ME, name: '我' }] });
  assert.equal(checkChime(snapshot([...base, own]), bridge), false, 'the own line mentioning oneself');
  const reply = msg(7, 'cat', { reply_to: { seq: 6, account_id: ME, name: '我', text: 'x' } });
  assert.equal(checkChime(snapshot([...base, own, reply]), bridge), true, 'an answer to the own line');
  assert.equal(checkChime(snapshot([...base, mention(8, 'dan')], null, { blocked: ['dan'] }), bridge), false, 'a blocked author');
  assert.equal(sentChimes.length, 2);
});

test('lobby mentions: seen ones leave the list, a later one chimes again; a new account starts quiet', async () => {
  checkChime(snapshot([msg(1, 'ann')]), bridge);
  assert.equal(checkChime(snapshot([msg(1, 'ann'), mention(2)]), bridge), true);
  markMentionsSeen(2, snapshot([msg(1, 'ann'), mention(2)]));
  assert.deepEqual(unseenMentions(snapshot([msg(1, 'ann'), mention(2)])), []);
  assert.equal(checkChime(snapshot([msg(1, 'ann'), mention(2)]), bridge), false, 'the list went down');
  assert.equal(checkChime(snapshot([msg(1, 'ann'), mention(2), mention(3)]), bridge), true, 'a higher seq');
  const other = { ...snapshot([msg(1, 'ann'), mention(2), mention(3), mention(4)]), account: { account_id: 'someone-else' } };
  assert.equal(checkChime(other, bridge), false, 'another account: baselines again');
  assert.equal(checkChime({ signed_in: false, account: null }, bridge), false);
  assert.equal(chimeState.owner, null);
});

test('direct messages: more unread in a closed window chimes; open window, reading, blocked peers do not', () => {
  assert.equal(checkChime(snapshot(null, [convo(1, 4), convo(2, 0)]), bridge), false, 'the first check');
  assert.equal(checkChime(snapshot(null, [convo(1, 5), convo(2, 0)]), bridge), true);
  openWindow(1);
  assert.equal(checkChime(snapshot(null, [convo(1, 6), convo(2, 0)]), bridge), false, 'its window is open');
  minimizeWindow(1);
  assert.equal(checkChime(snapshot(null, [convo(1, 0), convo(2, 0)]), bridge), false, 'read');
  assert.equal(checkChime(snapshot(null, [convo(1, 0), convo(2, 1, 'bad')], { blocked: ['bad'] }), bridge), false, 'a blocked peer');
  assert.equal(checkChime(snapshot(null, [convo(1, 0), convo(3, 1)]), bridge), true, 'a new conversation');
  assert.deepEqual(sentChimes, [['chime', {}], ['chime', {}]]);
});

test('the chime is asked only with the engine, and a failing check is logged as "提示音"', () => {
  const quiet = { ...bridge, native: false };
  checkChime(snapshot(null, [convo(1, 0)]), quiet);
  assert.equal(checkChime(snapshot(null, [convo(1, 2)]), quiet), true);
  assert.deepEqual(sentChimes, []);
  const broken = snapshot(null, null);
  Object.defineProperty(broken, 'events', { get() { throw new Error('boom'); } });
  assert.equal(checkChime(broken, bridge), false);
  assert.deepEqual(sentChimes, [['log', '提示音']]);
});

/* ---------- speech bubbles ---------- */

test('bubble times and text scales', async () => {
  const { bubbleMs, bubbleScale } = await import('../../../src/people/chat-bubbles.js');
  for (const [text, ms] of [['', 4000], ['嗨', 4150], ['x'.repeat(40), 10000], ['x'.repeat(53), 11950], ['鼓'.repeat(120), 12000]]) assert.equal(bubbleMs(text), ms, text.length);
  for (const [c, d] of [[1, 1], [2, 1.5], [1.5, 2 / 1.5], [3, 4 / 3], [0.5, 2]]) assert.ok(Math.abs(bubbleScale(c) - d) < 1e-9, String(c));
});

test('bubbles: a room entered shows no history and keeps quiet for 3 s; then every new line speaks, own ones as "me"', async () => {
  const { refreshBubbles, bubbleState } = await import('../../../src/people/chat-bubbles.js');
  const l = (seq, from, text = 'l' + seq) => ({ seq, from, text });
  const history = Array.from({ length: 20 }, (_, i) => l(i + 1, 2));
  refreshBubbles('ROOM1', history, 1000, { live: true, self: 1 });
  assert.equal(bubbleState.bubbles.size, 0);
  refreshBubbles('ROOM1', [...history, l(21, 3)], 3999, { live: true, self: 1 });
  assert.equal(bubbleState.bubbles.size, 0, 'still quiet');
  refreshBubbles('ROOM1', [...history, l(21, 3), l(22, 2, '嗨')], 4000, { live: true, self: 1 });
  assert.deepEqual([...bubbleState.bubbles], [['2', { text: '嗨', until: 8150 }]], 'the quiet line is not made up later');
  refreshBubbles('ROOM1', [...history, l(21, 3), l(22, 2), l(23, 1, 'a'), l(24, 'me', 'b')], 5000, { live: true, self: 1 });
  assert.deepEqual(bubbleState.bubbles.get('me'), { text: 'b', until: 9150 });
  refreshBubbles('ROOM2', [l(1, 2)], 6000, { live: true, self: 1 });
  assert.equal(bubbleState.bubbles.size, 0, 'another room starts afresh');
  refreshBubbles('local', [], 0, { live: false, self: null });
  refreshBubbles('local', [l(1, 'me')], 1, { live: false, self: null });
  assert.equal(bubbleState.bubbles.has('me'), true, 'no quiet time without the engine');
});

test('bubbles: at most three lines, the third cut with "…"; the tail below or, flipped, above the box', async () => {
  const { bubbleLines, bubbleMask } = await import('../../../src/people/chat-bubbles.js');
  const wrap = (t, w) => t.match(new RegExp('.{1,' + w + '}', 'gu'));
  const fit = (t, w) => (t.length > w ? t.slice(0, w - 1) + '…' : t);
  assert.deepEqual(bubbleLines('abcdefghij', 4, wrap, fit), ['abcd', 'efgh', 'ij']);
  assert.deepEqual(bubbleLines('abcdefghijklmn', 4, wrap, fit), ['abcd', 'efgh', 'ijk…']);
  const S = 60;
  const p = 25;
  const at = (m, flipOff, x, y) => m.dots[Math.floor(y + 17 + flipOff) * m.w + Math.floor(x + 17)];
  const down = bubbleMask(S, p, 10, false);
  assert.deepEqual([down.w, down.h], [S + 34, p + 60]);
  assert.equal(at(down, 0, 10, p + 23), 1, 'the small tail dot under the box');
  assert.equal(at(down, 0, 14, p + 16), 1);
  assert.equal(at(down, 0, 40, p + 23), 0);
  const up = bubbleMask(S, p, 10, true);
  assert.equal(at(up, 26, 10, -23), 1, 'flipped: over the box');
  assert.equal(at(up, 26, 14, p + 16), 0, 'and no tail under it');
  // every filled dot has the outline or more fill around it: nothing filled touches the edge
  for (const m of [down, up]) {
    for (let j = 0; j < m.h; j++) {
      for (let i = 0; i < m.w; i++) {
        if (m.dots[j * m.w + i] !== 1) continue;
        assert.ok(i > 0 && j > 0 && i < m.w - 1 && j < m.h - 1, 'fill at the edge ' + i + ',' + j);
        for (const [dx, dy] of [[1, 0], [-1, 0], [0, 1], [0, -1]]) assert.notEqual(m.dots[(j + dy) * m.w + i + dx], 0, 'fill next to nothing');
      }
    }
  }
  assert.ok(down.dots.includes(2) && down.dots.includes(1));
});
