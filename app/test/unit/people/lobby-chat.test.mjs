// The lobby chat's store over the fake engine and the fake REST API (no HTTP): merging the
// snapshot's segments, the lines the views show, older pages, sending with its nonce, and the
// two per-account marks.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { engineBridge } from '../../../src/engine/engine-bridge.js';
import { pageState } from '../../../src/engine/page-state.js';
import {
  lobbyChat, lobbyHost, syncLobby, mergeSegment, knownMessages, atTop, lobbyLines, quoteExcerpt, loadOlder, sendLobby, retryLobby,
  unseenMentions, markMentionsSeen, raiseLatest, newMessages, mentionCandidates, sampleMessages, lastLineText, MENTION_KEY, LATEST_KEY,
} from '../../../src/people/lobby-chat.js';
import { useFakeEngineAndApi, useMemoryStorage, settle } from '../doubles-bridge.mjs';
import { seedLobby, lobbySegment, lobbyMessage } from '../../doubles/fake-api.mjs';

const ME = '0f3c2a1e-5b7d-4c9a-8e21-6a4b3c2d1e0f';
const store = useMemoryStorage();

let api;
let fake;
let clock;
const seqs = (list) => list.map((m) => m.seq);
const range = (a, b) => Array.from({ length: b - a + 1 }, (_, i) => a + i);
const msg = (seq, account = 'acc-ann', fields = {}) => ({ seq, account_id: account, name: account, text: 't' + seq, nonce: seq, said_at: '', ...fields });
const segment = (a, b) => range(a, b).map((s) => msg(s));
const setSegment = (messages) => fake.engine.set({ events: { ...pageState.state.events, lobby_chat: { messages } } });
const view = (from = 'lobby') => ({ from, replyTo: null, jump: null, stick: false, keepOffset: false, picker: null });

beforeEach(() => {
  store.clear();
  ({ api, fake } = useFakeEngineAndApi({ scenario: 'dev_account' }));
  clock = 1000000;
  lobbyHost.now = () => clock;
  lobbyChat.views.length = 0;
  lobbyChat.owner = undefined;
  lobbyChat.marks = {};
  syncLobby();
});

test('merging segments: a sliding segment keeps the older pages, a short one, a gap or a removed message throws them away', () => {
  const cases = [
    // [name, previous segment, extra before, next segment, extra after (seqs), older pages reset]
    ['slides by one', segment(51, 100), [10, 20], segment(52, 101), [10, 20, 51], false],
    ['fewer than 50', segment(51, 100), [10, 20, 150], segment(96, 105), [150], true],
    ['a gap', segment(51, 100), [10, 20], segment(151, 200), [], true],
    ['a removed message', segment(51, 100), [10, 20], segment(51, 101).filter((m) => m.seq !== 70), [], true],
  ];
  for (const [name, prev, extra, next, after, reset] of cases) {
    syncLobby();
    mergeSegment(prev);
    for (const s of extra) lobbyChat.extra.set(s, msg(s));
    Object.assign(lobbyChat, { pulled: true, top: true, error: 'x', retryAt: 5 });
    const v = view();
    v.jump = { seq: 3, pages: 1 };
    lobbyChat.views.push(v);
    const gen = lobbyChat.olderGen;
    mergeSegment(next);
    assert.deepEqual([...lobbyChat.extra.keys()].sort((a, b) => a - b), after, name);
    assert.equal(lobbyChat.olderGen !== gen, reset, name + ': generation');
    assert.equal(lobbyChat.pulled, !reset, name + ': pulled');
    assert.equal(v.jump === null, reset, name + ': jump');
    assert.deepEqual(seqs(lobbyChat.seg), seqs(next), name + ': the segment');
    lobbyChat.views.length = 0;
    lobbyChat.owner = undefined;
  }
  syncLobby();
  const seg = segment(1, 60);
  mergeSegment(seg);
  lobbyChat.extra.set(999, msg(999));
  mergeSegment(seg);
  mergeSegment([]);
  assert.ok(lobbyChat.extra.has(999), 'the same array again, or an empty one, changes nothing');
});

test('at the top: set, nothing known, the first message known, or a short segment with no older page', () => {
  const cases = [
    [[], {}, true],
    [segment(51, 100), {}, false],
    [segment(51, 100), { top: true }, true],
    [segment(1, 50), {}, true],
    [segment(71, 100), {}, true],
    [segment(71, 100), { pulled: true }, false],
  ];
  for (const [seg, flags, top] of cases) {
    lobbyChat.owner = undefined;
    syncLobby();
    mergeSegment(seg);
    Object.assign(lobbyChat, flags);
    assert.equal(atTop(), top, JSON.stringify([seg.length, flags]));
  }
});

test('quote excerpts: white space folded, cut at 30 code points, "…" also at exactly 30', () => {
  const cases = [
    ['  a \n\t b  ', 'a b'],
    ['x'.repeat(29), 'x'.repeat(29)],
    ['x'.repeat(30), 'x'.repeat(30) + '…'],
    ['x'.repeat(31), 'x'.repeat(30) + '…'],
    ['🎸'.repeat(31), '🎸'.repeat(30) + '…'],
  ];
  for (const [text, out] of cases) assert.equal(quoteExcerpt(text), out, JSON.stringify(text));
});

test('lines: blocked authors left out, a reply to one hidden, mentions and own lines marked, names and texts as given', () => {
  const markup = '<img src=x onerror=alert(1)>';
  fake.engine.set({ blocked: ['acc-bad'] });
  setSegment([
    msg(1, 'acc-bad'),
    msg(2, 'acc-ann', { text: markup, name: markup }),
    msg(3, 'acc-bob', { reply_to: { seq: 1, account_id: 'acc-bad', name: 'bad', text: 'x' } }),
    msg(4, 'acc-bob', { reply_to: { seq: 2, account_id: 'acc-ann', name: 'Ann', text: 'a   b' }, mentions: [{ account_id: ME, name: '測試鼓手' }] }),
    msg(5, ME, { mentions: [{ account_id: ME, name: '測試鼓手' }] }),
    msg(6, 'acc-cat', { reply_to: { seq: 5, account_id: ME, name: '測試鼓手', text: 'hi' } }),
  ]);
  syncLobby();
  const lines = lobbyLines();
  assert.deepEqual(lines.map((l) => l.key), ['s2', 's3', 's4', 's5', 's6']);
  assert.equal(lines[0].text, markup);
  assert.equal(lines[0].name, markup);
  assert.deepEqual(lines[1].quote, { seq: 1, name: '', text: '', hidden: true });
  assert.deepEqual(lines[2].quote, { seq: 2, name: 'Ann', text: 'a b', hidden: false });
  assert.deepEqual(lines.map((l) => l.mention), [false, false, true, false, true], 'named or answered, never the own line');
  assert.deepEqual(lines.map((l) => l.me), [false, false, false, true, false]);
  assert.deepEqual(lines[2].mentions, ['測試鼓手']);
  assert.equal(lastLineText(lines), 'acc-cat t6');
});

test('prototype mode: the six sample messages, a minute apart, as fake lines without accounts', () => {
  engineBridge.native = false;
  try {
    lobbyChat.owner = undefined;
    syncLobby();
    const samples = sampleMessages();
    assert.deepEqual(samples.map((m) => m.name), ['阿明', '小芬', '阿傑', '阿明', '小芬', '阿傑']);
    const at = samples.map((m) => Date.parse(m.said_at));
    assert.deepEqual(at.slice(1).map((t, i) => t - at[i]), [60000, 60000, 60000, 60000, 60000]);
    const lines = lobbyLines();
    assert.deepEqual(lines.map((l) => l.text), ['有人要練團嗎?', '我可以,晚上八點?', '貝斯在線,等我開房', '好喔,開好跟我說', '我先去調音', '@你 要不要一起?']);
    assert.ok(lines.every((l) => l.note === '假的' && l.account === '' && !l.me));
    assert.deepEqual(lines[2].quote, { seq: 2, name: '小芬', text: '我可以,晚上八點?', hidden: false });
    assert.equal(lines[5].mention, true);
    assert.deepEqual(seqs(unseenMentions()), [6], 'the mark counts as 0');
    markMentionsSeen(6);
    assert.deepEqual(unseenMentions(), []);
    assert.equal(store.size, 0, 'nothing stored');
    assert.equal(sendLobby(view(), 'hi'), null, 'nothing is sent');
  } finally {
    engineBridge.native = true;
  }
});

test('sending: the reply and the picked mentions go along, the own message shows once, then from the segment', async () => {
  seedLobby(api.store, 10);
  setSegment(lobbySegment(api.store));
  syncLobby();
  const v = view();
  v.replyTo = { seq: 3, account_id: 'acc-ann', name: 'Ann', text: 'm3' };
  const forgotten = [];
  v.picker = { collect: () => [{ account_id: 'acc-bob', name: 'Bob' }], forget: () => forgotten.push(1) };
  api.store.accounts.push({ account_id: 'acc-bob', display_name: 'Bob' });
  const sending = sendLobby(v, '  @Bob 來練團  ');
  assert.equal(v.replyTo, null);
  assert.equal(forgotten.length, 1);
  assert.equal(v.stick, true);
  let lines = lobbyLines();
  assert.deepEqual(lines.slice(-1).map((l) => [l.state, l.note, l.text, l.quote.name]), [['pending', '傳送中…', '@Bob 來練團', 'Ann']]);
  await sending;
  const post = api.requests.find((r) => r.method === 'POST');
  assert.deepEqual(Object.keys(post.body).sort(), ['mentions', 'nonce', 'reply_to', 'text']);
  assert.deepEqual([post.body.text, post.body.reply_to, post.body.mentions], ['@Bob 來練團', 3, ['acc-bob']]);
  assert.equal(post.body.nonce, lobbyChat.nonce);
  assert.deepEqual(fake.reports.slice(-1), [['lobby_chat_send', { from: 'lobby' }]]);
  lines = lobbyLines();
  assert.deepEqual(lines.filter((l) => l.text === '@Bob 來練團').map((l) => l.key), ['s11'], 'once, from what the post answered');
  setSegment(lobbySegment(api.store));
  syncLobby();
  assert.deepEqual(lobbyLines().filter((l) => l.text === '@Bob 來練團').map((l) => l.key), ['s11'], 'once, from the segment');
  assert.equal(lobbyChat.extra.has(11), false);
  const plain = view();
  await sendLobby(plain, 'plain');
  assert.deepEqual(Object.keys(api.requests.filter((r) => r.method === 'POST').pop().body).sort(), ['nonce', 'text'], 'no reply, no mentions: left out');
  assert.equal(sendLobby(plain, '   '), null);
});

test('sending too fast reads "說太快了"; the retry goes with the same nonce; other failures keep their message', async () => {
  seedLobby(api.store, 3);
  setSegment(lobbySegment(api.store));
  syncLobby();
  api.store.lobbyRate = { limit: 1, windowS: 60 };
  const v = view('room');
  await sendLobby(v, 'one');
  await sendLobby(v, 'two');
  const failed = lobbyLines().filter((l) => l.state === 'failed');
  assert.deepEqual(failed.map((l) => l.note), ['沒送出:說太快了(點一下重送)']);
  const posts = () => api.requests.filter((r) => r.method === 'POST').map((r) => r.body.nonce);
  api.store.lobbyRate = null;
  await retryLobby(v, failed[0].key);
  assert.equal(posts()[2], posts()[1], 'the same nonce');
  assert.deepEqual(lobbyLines().filter((l) => l.state), []);
  assert.equal(retryLobby(v, failed[0].key), null, 'nothing left to retry');
  api.scripted.push({ method: 'POST', prefix: '/v1/lobby/messages', reply: { status: 500, body: { code: 'broken', message: '伺服器壞了' } }, times: 1 });
  await sendLobby(v, 'three');
  assert.deepEqual(lobbyLines().filter((l) => l.state).map((l) => l.note), ['沒送出:伺服器壞了(點一下重送)']);
});

test('older pages: asked before the lowest known seq, a short page reaches the top, a failure waits 3 s; an old account\'s reply is dropped', async () => {
  seedLobby(api.store, 120);
  setSegment(lobbySegment(api.store));
  syncLobby();
  const v = view();
  assert.equal(atTop(), false);
  assert.equal(loadOlder(v), true);
  assert.equal(loadOlder(v), false, 'one at a time');
  await settle();
  assert.equal(api.requests.pop().path, '/v1/lobby/messages?before=71');
  assert.deepEqual(seqs(knownMessages()), range(21, 120));
  assert.equal(v.keepOffset, true);
  assert.equal(atTop(), false);
  api.scripted.push({ method: 'GET', prefix: '/v1/lobby/messages', reply: { status: 503, body: { code: 'down', message: '' } }, times: 1 });
  loadOlder(v);
  await settle();
  assert.equal(lobbyChat.error, 'API Server 回了 503');
  assert.equal(loadOlder(v), false, 'not before the retry time');
  clock += 3000;
  assert.equal(loadOlder(v), true);
  await settle();
  assert.equal(api.requests.pop().path, '/v1/lobby/messages?before=21');
  assert.deepEqual(seqs(knownMessages()), range(1, 120));
  assert.equal(lobbyChat.top, true);
  assert.equal(lobbyChat.error, '');
  assert.equal(loadOlder(v), false, 'at the top');

  // a reply that comes back after the account changed is dropped
  lobbyChat.owner = undefined;
  syncLobby();
  setSegment(lobbySegment(api.store));
  syncLobby();
  loadOlder(v);
  fake.engine.set({ account: { ...pageState.state.account, account_id: 'someone-else' } });
  syncLobby();
  await settle();
  assert.equal(lobbyChat.extra.size, 0);
});

test('unseen mentions: a first visit counts the old ones as seen, blocked authors never count, marks only grow', () => {
  setSegment([msg(1), msg(2, 'acc-ann', { mentions: [{ account_id: ME, name: '我' }] })]);
  assert.deepEqual(unseenMentions(), []);
  assert.deepEqual(JSON.parse(store.get(MENTION_KEY)), { [ME]: 2 });
  setSegment([msg(1), msg(2, 'acc-ann', { mentions: [{ account_id: ME, name: '我' }] }), msg(3, 'acc-bob', { reply_to: { seq: 1, account_id: ME, name: '我', text: 'x' } }),
    msg(4, 'acc-bad', { mentions: [{ account_id: ME, name: '我' }] }), msg(5, ME, { mentions: [{ account_id: ME, name: '我' }] }), msg(6, 'acc-cat')]);
  fake.engine.set({ blocked: ['acc-bad'] });
  assert.deepEqual(seqs(unseenMentions()), [3]);
  markMentionsSeen(3);
  markMentionsSeen(1);
  assert.deepEqual(JSON.parse(store.get(MENTION_KEY)), { [ME]: 3 }, 'never down');
  assert.deepEqual(unseenMentions(), []);

  // the newest-seen mark: new messages are others' lines that do not mention the viewer
  assert.deepEqual(seqs(newMessages()), [], 'a first visit starts at the segment\'s top');
  store.set(LATEST_KEY, JSON.stringify({ [ME]: 1, other: 'x' }));
  lobbyChat.marks = {}; // as the next run reads them
  assert.deepEqual(seqs(newMessages()), [6], 'not the mentions, the blocked or the own lines');
  raiseLatest();
  assert.deepEqual(JSON.parse(store.get(LATEST_KEY)), { [ME]: 6, other: 'x' });
  assert.deepEqual(newMessages(), []);
  store.set(MENTION_KEY, '{not json');
  lobbyChat.marks = {};
  assert.ok(Array.isArray(unseenMentions()), 'an unreadable mark counts as none');

  fake.engine.set({ events: {} });
  lobbyChat.owner = undefined;
  assert.equal(unseenMentions(), null, 'no segment yet');
  setSegment([]);
  assert.deepEqual(unseenMentions(), [], 'an empty segment is a segment');
});

test('"@" candidates: recent authors newest first, then the players online; never the viewer, a blocked account or one twice', () => {
  fake.engine.set({ blocked: ['acc-bad'], events: { online: { users: [{ account_id: 'acc-zed', display_name: 'Zed' }, { account_id: 'acc-ann', display_name: 'Ann' }, { account_id: 'acc-bad', display_name: 'Bad' }] } } });
  setSegment([msg(1, 'acc-ann', { name: 'Ann' }), msg(2, ME, { name: '我' }), msg(3, 'acc-bad', { name: 'Bad' }), msg(4, 'acc-bob', { name: 'Bob' })]);
  syncLobby();
  assert.deepEqual(mentionCandidates(), [
    { account_id: 'acc-bob', name: 'Bob' }, { account_id: 'acc-ann', name: 'Ann' }, { account_id: 'acc-zed', name: 'Zed' },
  ]);
});

test('a change of account empties the store and the views, and keeps each account\'s marks', () => {
  seedLobby(api.store, 5);
  lobbyMessage(api.store, { account_id: 'acc-ann', name: 'Ann', text: 'hey', mentions: [{ account_id: ME, name: '我' }] });
  setSegment(lobbySegment(api.store).slice(0, 5));
  unseenMentions();
  setSegment(lobbySegment(api.store));
  const v = view();
  const forgotten = [];
  v.onReset = () => forgotten.push(1);
  v.replyTo = { seq: 1 };
  lobbyChat.views.push(v);
  lobbyChat.pending.push({ text: 'x', nonce: 1, failed: 'y', replyTo: null, mentions: [] });
  assert.deepEqual(seqs(unseenMentions()), [6]);
  const epoch = lobbyChat.epoch;
  fake.engine.set({ signed_in: false, account: null, events: {} });
  syncLobby();
  assert.equal(lobbyChat.epoch, epoch + 1);
  assert.deepEqual([lobbyChat.seg, lobbyChat.pending.length, v.replyTo, v.stick, forgotten.length], [null, 0, null, true, 1]);
  assert.equal(unseenMentions(), null);
  assert.deepEqual(JSON.parse(store.get(MENTION_KEY)), { [ME]: 5 }, 'the mark stays');
});
