// Direct messages over the fake engine and the fake REST API (no HTTP): which conversations
// show a head, hiding and its queue, the old local dismissals, a thread's pages, read marks and
// sending; and the window stack's sizes.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { pageState } from '../../../src/engine/page-state.js';
import { stageMessage } from '../../../src/base/stage-message.js';
import {
  dmStore, dmHost, forgetDms, visibleConversations, setHide, migrateDismissed, threadOf, loadThread, loadOlderDm, stepThread,
  sendDm, retryDm, dmLines, openConversation, dismissConversation, toggleConversation, openDirectMessage, dmSource, DISMISSED_KEY,
} from '../../../src/people/direct-messages.js';
import {
  windowStack, openWindow, minimizeWindow, isOpen, usableWidth, maxSize, defaultSize, sizeInUse, storedSize, maxWindows, resizeStep,
  clampOffset, keyFromText,
} from '../../../src/people/window-stack.js';
import { useFakeEngineAndApi, useMemoryStorage, settle } from '../doubles-bridge.mjs';
import { addConversation, peerMessage, conversationList } from '../../doubles/fake-api.mjs';

const ME = '0f3c2a1e-5b7d-4c9a-8e21-6a4b3c2d1e0f';
const store = useMemoryStorage();

let api;
let fake;
let clock;
const ids = (list) => list.map((c) => c.id);
const feed = () => fake.engine.set({ events: { ...pageState.state.events, conversations: { conversations: conversationList(api.store) } } });
const calls = (method, tail) => api.requests.filter((r) => r.method === method && r.path.endsWith(tail));
const peer = (name) => ({ account_id: 'acc-' + name, display_name: name });

beforeEach(() => {
  store.clear();
  ({ api, fake } = useFakeEngineAndApi({ scenario: 'dev_account' }));
  clock = 1000000;
  dmHost.now = () => clock;
  windowStack.wins = [];
  forgetDms();
  stageMessage.text = null;
});

test('heads: local conversations first, newest first; hidden ones and blocked peers have none; a new message brings one back', () => {
  const a = addConversation(api.store, peer('a'));
  const b = addConversation(api.store, peer('b'));
  const c = addConversation(api.store, peer('bad'));
  peerMessage(api.store, a.id, 'hi');
  peerMessage(api.store, b.id, 'yo');
  peerMessage(api.store, c.id, 'spam');
  b.hidden_seq = 1;
  fake.engine.set({ blocked: ['acc-bad'] });
  dmStore.local.set('900', { id: 900, kind: 'dm', peer: peer('x'), seq: 0, unread: 0, hidden_seq: 0 });
  dmStore.local.set('901', { id: 901, kind: 'dm', peer: peer('y'), seq: 0, unread: 0, hidden_seq: 0 });
  dmStore.local.set(String(a.id), { id: a.id, kind: 'dm', peer: peer('a'), seq: 0, unread: 0, hidden_seq: 0 });
  feed();
  assert.deepEqual(ids(visibleConversations()), [901, 900, a.id]);
  assert.equal(dmStore.local.has(String(a.id)), false, 'a listed conversation is no longer local');
  peerMessage(api.store, b.id, 'again');
  feed();
  assert.deepEqual(ids(visibleConversations()), [901, 900, a.id, b.id], 'a higher seq than the hide point');
  assert.equal(dmSource.heads().find((h) => h.key === b.id).unread, 2);
});

test('hiding: at once; the service is told in order; a newer point skips the older; a refused hide brings the head back', async () => {
  const a = addConversation(api.store, peer('a'));
  peerMessage(api.store, a.id, 'hi');
  feed();
  dismissConversation(a.id);
  assert.deepEqual(ids(visibleConversations()), [], 'gone at once');
  await settle();
  assert.deepEqual(calls('PUT', '/hidden').map((r) => r.body), [{ seq: 1 }]);
  feed();
  clock += 3001;
  assert.deepEqual(ids(visibleConversations()), [], 'the list says hidden too');
  assert.equal(dmStore.hiding.size, 0, 'a confirmed point is kept 3 s, then the list holds it');

  const first = setHide(a.id, 0);
  const second = setHide(a.id, 1);
  assert.deepEqual(await Promise.all([first, second]), [true, true]);
  assert.deepEqual(calls('PUT', '/hidden').map((r) => r.body), [{ seq: 1 }, { seq: 1 }], 'the replaced one was skipped');

  api.scripted.push({ method: 'PUT', prefix: '/v1/me/conversations/', reply: { status: 500, body: { code: 'x', message: 'no' } }, times: 1 });
  peerMessage(api.store, a.id, 'more');
  feed();
  dismissConversation(a.id);
  assert.deepEqual(ids(visibleConversations()), []);
  await settle();
  assert.deepEqual(ids(visibleConversations()), [a.id], 'the refused hide is dropped');
});

test('old local dismissals: hidden once when nothing came since, dropped otherwise, kept only where the hide failed', async () => {
  const quiet = addConversation(api.store, peer('quiet'));
  const newer = addConversation(api.store, peer('newer'));
  const done = addConversation(api.store, peer('done'));
  const fails = addConversation(api.store, peer('fails'));
  for (const c of [quiet, newer, done, fails]) peerMessage(api.store, c.id, 'hi');
  peerMessage(api.store, newer.id, 'since');
  done.hidden_seq = 1;
  store.set(DISMISSED_KEY, JSON.stringify({
    [ME]: { [quiet.id]: 1, [newer.id]: 1, [done.id]: 1, [fails.id]: 1, 999: 4, [quiet.id + 100]: 'x' },
    'other-account': { 5: 3 },
  }));
  api.scripted.push({ method: 'PUT', prefix: '/v1/me/conversations/' + fails.id + '/hidden', reply: { status: 500, body: { code: 'x', message: 'no' } }, times: 1 });
  feed();
  visibleConversations();
  assert.equal(migrateDismissed(), null, 'once: the visible list ran it');
  await settle();
  assert.deepEqual(calls('PUT', '/hidden').map((r) => r.path).sort(), ['/v1/me/conversations/' + fails.id + '/hidden', '/v1/me/conversations/' + quiet.id + '/hidden'].sort());
  assert.deepEqual(JSON.parse(store.get(DISMISSED_KEY)), { [ME]: { [fails.id]: 1 }, 'other-account': { 5: 3 } });
  forgetDms();
  store.set(DISMISSED_KEY, JSON.stringify({ [ME]: { [newer.id]: 1 } }));
  visibleConversations();
  await settle();
  assert.equal(store.has(DISMISSED_KEY), false, 'an empty record is removed');
});

test('a thread: the first page, newer ones the list announces, older ones on scrolling up; failures wait', async () => {
  const a = addConversation(api.store, peer('a'));
  for (let i = 0; i < 120; i++) peerMessage(api.store, a.id, 'm' + (i + 1));
  feed();
  const conversation = () => visibleConversations()[0];
  stepThread(a.id, conversation());
  await settle();
  const t = threadOf(a.id);
  assert.deepEqual([t.loaded, t.top, t.seq, t.msgs.length, t.msgs[0].seq], [true, false, 120, 50, 71]);
  assert.equal(calls('PUT', '/read').length, 0);
  stepThread(a.id, conversation());
  await settle();
  assert.equal(calls('PUT', '/read').length, 1, 'the read mark once it holds the last message');
  assert.deepEqual(calls('PUT', '/read')[0].body, { seq: 120 });
  stepThread(a.id, conversation());
  assert.equal(calls('PUT', '/read').length, 1, 'not twice');
  feed();
  assert.equal(conversation().unread, 0);

  peerMessage(api.store, a.id, 'new');
  feed();
  stepThread(a.id, conversation());
  await settle();
  assert.deepEqual([t.seq, t.msgs[t.msgs.length - 1].text], [121, 'new']);
  assert.equal(api.requests.filter((r) => r.path.includes('?after=')).pop().path, '/v1/me/conversations/' + a.id + '/messages?after=120');

  assert.equal(loadOlderDm(a.id), true);
  await settle();
  assert.deepEqual([t.msgs[0].seq, t.top, t.keepOffset], [21, false, true]);
  loadOlderDm(a.id);
  await settle();
  assert.deepEqual([t.msgs[0].seq, t.msgs.length, t.top], [1, 121, true]);
  assert.equal(loadOlderDm(a.id), false, 'at the top');

  // the list says more than the poll finds: wait 1.5 s; a failure: 3 s and its text
  t.want = 125;
  stepThread(a.id, conversation());
  await settle();
  assert.equal(t.retryAt, clock + 1500);
  stepThread(a.id, conversation());
  assert.equal(t.fetching, false, 'not before the retry time');
  clock += 1500;
  api.scripted.push({ method: 'GET', prefix: '/v1/me/conversations/', reply: { status: 500, body: { code: 'x', message: '' } }, times: 1 });
  stepThread(a.id, conversation());
  await settle();
  assert.deepEqual([t.error, t.retryAt], ['API Server 回了 500', clock + 3000]);
});

test('a failed read mark is tried again after 3 s', async () => {
  const a = addConversation(api.store, peer('a'));
  peerMessage(api.store, a.id, 'hi');
  feed();
  api.scripted.push({ method: 'PUT', prefix: '/v1/me/conversations/' + a.id + '/read', reply: { status: 500, body: { code: 'x', message: 'no' } }, times: 1 });
  const c = () => visibleConversations()[0];
  stepThread(a.id, c());
  await settle();
  stepThread(a.id, c());
  await settle();
  assert.equal(calls('PUT', '/read').length, 1);
  stepThread(a.id, c());
  assert.equal(calls('PUT', '/read').length, 1, 'waits');
  clock += 3000;
  stepThread(a.id, c());
  await settle();
  assert.equal(calls('PUT', '/read').length, 2);
  feed();
  assert.equal(c().unread, 0);
});

test('sending: appended right after the last loaded message, else left to the next poll; too fast reads its own text; a retry keeps the nonce', async () => {
  const a = addConversation(api.store, peer('a'));
  peerMessage(api.store, a.id, 'hi');
  feed();
  stepThread(a.id, visibleConversations()[0]);
  await settle();
  const t = threadOf(a.id);
  const sending = sendDm(a.id, '  你好  ');
  assert.deepEqual(dmLines(a.id).map((l) => [l.key.startsWith('p'), l.state, l.note, l.text, l.me]), [[false, '', '', 'hi', false], [true, 'pending', '傳送中…', '你好', true]]);
  await sending;
  assert.deepEqual(dmLines(a.id).map((l) => [l.key, l.text, l.me]), [['s1', 'hi', false], ['s2', '你好', true]]);

  peerMessage(api.store, a.id, 'meanwhile');
  await sendDm(a.id, 'later');
  assert.deepEqual(t.msgs.map((m) => m.seq), [1, 2], 'not out of order');
  assert.equal(t.want, 4);
  feed();
  stepThread(a.id, visibleConversations()[0]);
  await settle();
  assert.deepEqual(t.msgs.map((m) => m.text), ['hi', '你好', 'meanwhile', 'later']);

  api.store.dmRate = { limit: 0, windowS: 60 };
  await sendDm(a.id, 'fast');
  const failed = dmLines(a.id).filter((l) => l.state === 'failed');
  assert.deepEqual(failed.map((l) => l.note), ['沒送出:傳太快了,等幾秒再送。(點一下重送)']);
  api.store.dmRate = null;
  await retryDm(a.id, failed[0].key);
  const posts = calls('POST', '/messages').map((r) => r.body.nonce);
  assert.equal(posts[posts.length - 1], posts[posts.length - 2]);
  assert.equal(dmLines(a.id).filter((l) => l.state).length, 0);
  assert.equal(sendDm(a.id, '   '), null);
});

test('opening from a card: a new conversation shows at once, a hidden one comes back, an unknown account is explained', async () => {
  api.store.accounts.push({ account_id: 'acc-new', display_name: '新朋友', skin: ['hair.pixie'] });
  feed();
  assert.equal(await openDirectMessage('acc-new', '新朋友', ['hair.pixie'], ''), true);
  const id = api.store.conversations[0].id;
  assert.deepEqual(ids(visibleConversations()), [id], 'local until the list has it');
  assert.equal(visibleConversations()[0].peer.display_name, '新朋友');
  assert.equal(isOpen(id), true);
  assert.deepEqual(fake.reports.filter(([n]) => n === 'dm_open'), [['dm_open', { from: 'card' }]]);
  assert.equal(await openDirectMessage('acc-new', '新朋友'), false, 'already open: no second report');
  assert.equal(fake.reports.filter(([n]) => n === 'dm_open').length, 1);

  peerMessage(api.store, id, 'hi');
  feed();
  dismissConversation(id);
  await settle();
  feed();
  assert.deepEqual(ids(visibleConversations()), []);
  await openDirectMessage('acc-new', '新朋友');
  assert.deepEqual(ids(visibleConversations()), [id], 'hide point 0 at once');
  await settle();
  assert.deepEqual(calls('PUT', '/hidden').map((r) => r.body), [{ seq: 1 }, { seq: 0 }]);

  assert.equal(await openDirectMessage('acc-nobody', '誰'), false);
  assert.equal(stageMessage.text, '找不到這個人,他可能已經不在了。');
  assert.equal(await openDirectMessage(ME, '我'), false);
  assert.equal(stageMessage.text, '不能私訊自己');

  // a reply after the account changed is dropped
  const gate = openDirectMessage('acc-new', '新朋友');
  forgetDms();
  assert.equal(await gate, false);
});

test('the head toggles its window and reports an opening; signing out forgets everything', async () => {
  const a = addConversation(api.store, peer('a'));
  peerMessage(api.store, a.id, 'hi');
  feed();
  toggleConversation(a.id);
  assert.equal(isOpen(a.id), true);
  assert.deepEqual(fake.reports.filter(([n]) => n === 'dm_open'), [['dm_open', { from: 'head' }]]);
  toggleConversation(a.id);
  assert.equal(isOpen(a.id), false);
  openConversation(a.id);
  stepThread(a.id, visibleConversations()[0]);
  const epoch = dmStore.epoch;
  fake.engine.set({ signed_in: false, account: null });
  forgetDms();
  await settle();
  assert.equal(dmStore.epoch, epoch + 1);
  assert.deepEqual([dmStore.threads.size, dmStore.owner], [0, null], 'the first page that came back later went nowhere');
});

/* ---------- the window stack's sizes ---------- */

test('window sizes: 400 px wide and two windows at 1280, three at full width; stored sizes below 300 are ignored', () => {
  const cases = [
    // [page width, page height, in room, default size, windows that fit]
    [1280, 800, false, { w: 400, h: 480 }, 2],
    [1920, 1080, false, { w: 500, h: 480 }, 3],
    [960, 640, false, { w: 300, h: 380 }, 2],
    [1280, 800, true, { w: 400, h: 480 }, 1],
    [700, 500, false, { w: 300, h: 380 }, 2],
    [600, 400, false, { w: 300, h: 320 }, 1],
  ];
  for (const [w, h, room, size, fit] of cases) {
    const usable = usableWidth(w, 400, room);
    const got = sizeInUse(null, w, h, maxSize(usable, h));
    assert.deepEqual(got, size, JSON.stringify([w, h, room]));
    assert.equal(maxWindows(usable, got.w), fit, JSON.stringify([w, h, room]));
  }
  assert.deepEqual(storedSize('{"w":320,"h":310}'), { w: 320, h: 310 });
  for (const bad of ['{"w":299,"h":400}', '{"w":400}', 'nope', '{"w":"400","h":400}', 'null']) assert.equal(storedSize(bad), null, bad);
  assert.deepEqual(sizeInUse({ w: 5000, h: 5000 }, 1280, 800, maxSize(1280, 800)), { w: 1192, h: 720 }, 'within the maximum');
});

test('resizing from each edge: all windows take the size, the dragged one stays under the pointer', () => {
  const base = { start: { w: 400, h: 400 }, startPos: { x: 0, y: 0 }, usable: 1920, pageH: 1080, open: 3 };
  const cases = [
    // [edge, dx, dy, windows right of it, size, offset]
    ['e', 50, 0, 0, { w: 450, h: 400 }, { x: 50, y: 0 }],
    ['w', -50, 0, 0, { w: 450, h: 400 }, { x: 0, y: 0 }],
    ['w', -50, 0, 2, { w: 450, h: 400 }, { x: 100, y: 0 }],
    ['n', 0, -30, 1, { w: 400, h: 430 }, { x: 0, y: 0 }],
    ['se', 20, 40, 1, { w: 420, h: 440 }, { x: 40, y: 40 }],
    ['e', -500, 0, 0, { w: 300, h: 400 }, { x: -100, y: 0 }],
    ['e', 900, 0, 0, { w: 605, h: 400 }, { x: 205, y: 0 }],
  ];
  for (const [dir, dx, dy, right, size, pos] of cases) {
    assert.deepEqual(resizeStep({ ...base, dir, dx, dy, right }), { size, pos }, JSON.stringify([dir, dx, dy, right]));
  }
  assert.deepEqual(clampOffset({ x: 500, y: -900 }, { left: 1000, right: 1400, top: 300, bottom: 780 }, 1600, 800), { x: 200, y: -300 });
  assert.deepEqual(clampOffset({ x: -2000, y: 10 }, { left: 1000, right: 1400, top: 300, bottom: 780 }, 1600, 800), { x: -1000, y: 10 });
  assert.deepEqual([keyFromText('12'), keyFromText('a1')], [12, 'a1']);
});

test('the stack opens a window as the newest and closes the oldest beyond what fits', () => {
  for (const k of [1, 2, 3]) openWindow(k);
  assert.deepEqual(windowStack.wins, [2, 3], 'two fit in a 1280 px page');
  assert.equal(openWindow(2), false, 'already open');
  assert.deepEqual(windowStack.wins, [3, 2]);
  minimizeWindow(3);
  assert.deepEqual(windowStack.wins, [2]);
});
