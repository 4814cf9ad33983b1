// The Jam panel, the user card and their notices over the fake engine and the fake REST API.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, screenshot, openShellPage, runFor, runUntil, beHost, setRoom, sent, stageText, openInRoom } from '../harness.mjs';

const suite = browserSuite({ api: true });
const MARKUP = '<img src=x onerror=alert(1)>';
const ROOM_ID = '7d1e9c40-2b3a-4f5e-9a8b-1c2d3e4f5a6b';

const person = (id, name, fields = {}) => ({ account_id: id, display_name: name, skin: [], online: true, following: false, followed_by: false, ...fields });
const setOnline = (page, users, truncated = false) => page.evaluate(([u, t]) => {
  const e = window.__fake.engine;
  e.set({ events: { ...e.state.events, online: { users: u, truncated: t } } });
}, [users, truncated]);
const setEvents = (page, patch) => page.evaluate((p) => { const e = window.__fake.engine; e.set({ events: { ...e.state.events, ...p } }); }, patch);
const rows = (page) => page.evaluate(() => [...document.querySelectorAll('#hall-jam-panel .hall-user')].filter((b) => b.offsetParent !== null).map((b) => ({
  name: b.querySelector('.hall-user-name').textContent, status: b.querySelector('.hall-user-status').textContent,
  tags: [...b.querySelectorAll('.hall-user-tag')].map((t) => t.textContent),
})));
const note = (page) => page.evaluate(() => { const n = [...document.querySelectorAll('#hall-jam-panel .hall-users-note')].find((x) => x.offsetParent !== null); return n ? n.textContent : null; });
const card = (page) => page.evaluate(() => {
  const c = document.querySelector('.hall-card');
  if (!c || c.hidden) return null;
  const vis = (sel) => { const n = c.querySelector(sel); return !!n && !n.hidden && n.offsetParent !== null; };
  return {
    name: c.querySelector('.hall-card-name').textContent, state: vis('.hall-card-state') ? c.querySelector('.hall-card-state').textContent : null,
    room: vis('.hall-card-room') ? c.querySelector('.hall-card-room').textContent : null,
    actions: vis('.hall-card-actions') ? [...c.querySelectorAll('.hall-card-actions button')].map((b) => b.textContent) : null,
    hint: vis('.hall-card-hint'), foh: vis('.hall-card-foh') ? c.querySelector('.hall-card-foh button').disabled : null,
    invite: vis('.hall-card-invite') ? c.querySelector('.hall-card-invite button').textContent + (c.querySelector('.hall-card-invite button').disabled ? '!' : '') : null,
    tags: [...c.querySelectorAll('.hall-user-tag')].filter((t) => !t.hidden).map((t) => t.textContent), jam: vis('.hall-card-jam') ? c.querySelector('.hall-card-jam').textContent : null,
  };
});
const cardButton = (page, label) => page.evaluate((l) => [...document.querySelectorAll('.hall-card button')].find((b) => b.textContent === l && b.offsetParent !== null).click(), label);
const notices = (page) => page.evaluate(() => [...document.querySelectorAll('#notices .online-toast:not(.out)')].map((n) => ({
  title: n.querySelector('.online-toast-name').textContent, sub: n.querySelector('.online-toast-sub').textContent,
})));

test('jam panel: the online list, its order and count, search after 300 ms, following at once and undone on refusal, markup names as text', { timeout: 120000 }, async () => {
  suite.api.reset();
  const recent = new Date(Date.now() - 3600000).toISOString();
  suite.api.store.people = [person('acc-ab', 'abby', { online: false, last_seen_at: new Date(Date.now() - 59 * 60000).toISOString() })];
  suite.api.store.followers = [person('acc-f1', '阿寶', { online: false, followed_at: recent }), person('acc-f2', '老李', { online: false, followed_at: '2020-01-01T00:00:00Z' })];
  suite.api.store.jamTimes = { 'acc-ab': 3599 };
  const { page, errors, close } = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url });
  try {
    const toggle = '#hall .hall-users-toggle';
    assert.equal(await page.textContent(toggle), '找 Jam 咖');
    await setOnline(page, [
      person('acc-x', MARKUP, { room: { id: 'r1', name: null, owner_name: MARKUP, hosting: true, code: 'ABC123' } }),
      person('acc-m', '小美', { following: true, followed_by: true }),
      person('acc-z', '阿明', { following: true }),
      person('0f3c2a1e-5b7d-4c9a-8e21-6a4b3c2d1e0f', '測試鼓手'),
      person('acc-blocked', '被封的人'),
    ]);
    await page.evaluate(() => window.__fake.engine.set({ blocked: ['acc-blocked'] }));
    await runFor(page, 600);
    assert.equal(await page.textContent(toggle), '找 Jam 咖 (3)', 'neither the player nor a blocked account counts');
    assert.equal(await page.getAttribute(toggle, 'aria-expanded'), 'false');
    await page.click(toggle);
    await runFor(page, 200);
    assert.equal(await page.getAttribute(toggle, 'aria-expanded'), 'true');
    assert.equal(await page.evaluate(() => document.activeElement.className), 'hall-users-search');
    assert.equal(await page.textContent('#hall-jam-panel .hall-users-count'), '(3 人在線)');
    assert.deepEqual(await rows(page), [
      { name: '小美', status: '大廳', tags: ['互追'] },
      { name: '阿明', status: '大廳', tags: [] },
      { name: MARKUP, status: '🎸 開房中 · ' + MARKUP + '的空間', tags: [] },
    ]);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#hall-jam-panel img, .hall-card img:not([hidden])').length), 0, 'the markup name made no image');
    assert.equal(await page.evaluate(() => document.querySelector('#hall-jam-panel .hall-user.hosting').dataset.id), 'acc-x');
    await screenshot(page, 'jam-panel-online');

    // the markup name on the card stays text; its room row offers to join
    await page.click('#hall-jam-panel .hall-user[data-id="acc-x"]');
    await runFor(page, 200);
    let c = await card(page);
    assert.equal(c.name, MARKUP);
    assert.equal(c.state, '在線 · 開房中 · ' + MARKUP + '的空間');
    assert.equal(c.room, '🎸 他開了公開房「' + MARKUP + '的空間」加入');
    assert.equal(await page.evaluate(() => document.querySelectorAll('.hall-card img:not([hidden])').length), 0);
    await page.keyboard.press('Escape');
    await runFor(page, 100);
    assert.equal(await card(page), null, 'Escape closes the card first');
    assert.equal(await page.isVisible('#hall-jam-panel'), true);

    // search: a blank text asks nothing; "ab" typed quickly asks once, 300 ms after the last key
    await page.fill('#hall-jam-panel .hall-users-search', '   ');
    await runFor(page, 600);
    assert.equal(suite.api.count('GET', '/v1/accounts?q='), 0);
    await page.fill('#hall-jam-panel .hall-users-search', '');
    await page.type('#hall-jam-panel .hall-users-search', 'ab');
    await runFor(page, 50);
    assert.equal(await note(page), '搜尋中…');
    await runFor(page, 200);
    assert.equal(suite.api.count('GET', '/v1/accounts?q='), 0, 'not before 300 ms');
    assert.ok(await runUntil(page, async () => (await rows(page)).length === 1, 1000));
    assert.deepEqual(suite.api.requests.filter((r) => r.path.startsWith('/v1/accounts?q=')).map((r) => r.path), ['/v1/accounts?q=ab']);
    assert.deepEqual(await rows(page), [{ name: 'abby', status: '59 分鐘前在線上', tags: [] }]);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#hall-jam-panel .hall-users-tabs .on').length), 0, 'no tab while searching');

    // following from the card: at once in "追蹤", before the list comes back
    await page.click('#hall-jam-panel .hall-user[data-id="acc-ab"]');
    assert.ok(await runUntil(page, async () => ((await card(page)) || {}).jam === '累積 Jam 59 分', 1000));
    c = await card(page);
    assert.deepEqual(c.actions, ['私訊', '追蹤', '封鎖']);
    assert.equal(c.state, '離線 · 59 分鐘前在線上');
    const gate = suite.api.hold('GET', '/v1/me/follows');
    await cardButton(page, '追蹤');
    assert.ok(await runUntil(page, () => suite.api.store.followCalls.length === 1));
    assert.deepEqual(suite.api.store.followCalls, [['PUT', 'acc-ab']]);
    await runFor(page, 100);
    assert.deepEqual((await card(page)).actions, ['私訊', '取消追蹤', '封鎖']);
    await page.keyboard.press('Escape');
    await page.fill('#hall-jam-panel .hall-users-search', '');
    await page.click('#hall-jam-panel [data-tab="follows"]');
    await runFor(page, 200);
    assert.deepEqual((await rows(page)).map((r) => r.name), ['abby'], 'the followed account shows before the list loads');
    gate.release();
    await runFor(page, 400);
    assert.deepEqual((await rows(page)).map((r) => r.name), ['abby']);

    // a refused unfollow of a new follow: it comes back and the message shows
    suite.api.script('PUT', '/v1/me/follows/acc-f1', { status: 500, body: { code: 'failed', message: '伺服器忙線' } }, 1);
    await page.click('#hall-jam-panel [data-tab="followers"]');
    assert.ok(await runUntil(page, async () => (await rows(page)).length === 2, 2000));
    assert.deepEqual(await rows(page), [
      { name: '老李', status: '離線', tags: [] },
      { name: '阿寶', status: '離線', tags: ['新'] },
    ], 'by name in code-unit order; "新" only for the follower of the last day');
    await page.click('#hall-jam-panel [data-tab="follows"]');
    await page.click('#hall-jam-panel [data-tab="followers"]');
    await runFor(page, 200);
    await page.click('#hall-jam-panel .hall-user[data-id="acc-f1"]', { button: 'right' });
    await page.click('.hall-user-menu [data-menu="follow"]');
    await runFor(page, 100);
    await page.click('#hall-jam-panel [data-tab="follows"]');
    await runFor(page, 50);
    assert.ok(await runUntil(page, async () => (await stageText(page)) === '伺服器忙線', 2000));
    await runFor(page, 400);
    assert.deepEqual((await rows(page)).map((r) => r.name), ['abby'], 'the refused follow is gone again');
    assert.equal(suite.api.count('PUT', '/v1/me/follows/acc-f1'), 1, 'the refused follow was asked');
    assert.deepEqual(suite.api.store.follows.map((f) => f.account_id), ['acc-ab']);

    // unfollowing from the row menu
    await page.click('#hall-jam-panel .hall-user[data-id="acc-ab"]', { button: 'right' });
    assert.equal(await page.textContent('.hall-user-menu [data-menu="follow"]'), '取消追蹤');
    await page.click('.hall-user-menu [data-menu="follow"]');
    assert.ok(await runUntil(page, () => suite.api.store.followCalls.length === 2));
    assert.deepEqual(suite.api.store.followCalls[1], ['DELETE', 'acc-ab']);
    await runFor(page, 200);
    assert.equal(await note(page), '還沒有追蹤的人。搜尋名字、點一個人就能追蹤。');
    // A change is reported once the service has answered it, which a busy machine may bring late.
    const reported = () => page.evaluate(() => window.__fake.engine.received.filter(([n]) => n === 'analytics.event').map(([, a]) => a.name + (a.params.from ? ':' + a.params.from : '')));
    assert.ok(await runUntil(page, async () => (await reported()).includes('follow_change:menu'), 10000));
    const analytics = await reported();
    assert.ok(analytics.includes('jam_panel_open'), analytics.join());
    assert.ok(analytics.includes('follow_change:card') && analytics.includes('follow_change:menu'), analytics.join());

    // the close button hides it and gives the focus back to the toggle
    await page.click('#hall-jam-panel .hall-users-close');
    await runFor(page, 100);
    assert.equal(await page.isVisible('#hall-jam-panel'), false);
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('hall-users-toggle')), true);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('user card in the room: own card, an audience member invited onto the stage, a player, blocking in two presses, the engineer request', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openInRoom(suite, {}, (store) => { store.me.flags = ['audience-mode']; });
  try {
    await beHost(page);
    assert.ok(await runUntil(page, () => page.evaluate(() => window.__vtPage.accountFlags.list.includes('audience-mode'))));
    const rs = await page.evaluate(() => window.__fake.engine.state.room_state);
    const amin = rs.members[1];
    const mei = rs.members[2];
    await setRoom(page, { members: rs.members.map((m) => (m.id === 3 ? { ...m, seat: 'audience', name: MARKUP } : m)) });
    await runFor(page, 600);

    // the own card: no actions, no hint, no room row
    await page.evaluate(() => window.__vtPage.openMemberCard(1, { me: true }));
    await runFor(page, 200);
    let c = await card(page);
    assert.deepEqual([c.name, c.state, c.actions, c.hint, c.room, c.invite, c.foh], ['測試鼓手', '在線 · 在練團室', null, false, null, null, null]);
    await page.keyboard.press('Escape');

    // a player: no invitation, the kick row, the engineer offer
    await page.evaluate(() => window.__vtPage.openMemberCard(2));
    await runFor(page, 200);
    c = await card(page);
    assert.equal(c.name, '阿明');
    assert.deepEqual(c.actions, ['私訊', '追蹤', '封鎖']);
    assert.equal(c.invite, null, 'a player already on the stage gets no invitation');
    assert.equal(c.room, '可以請不在的人離開請他離開練團室');
    assert.equal(c.foh, false, 'the engineer request is offered and enabled');
    await cardButton(page, '請他當音控');
    assert.ok(await runUntil(page, () => suite.api.store.foh.length === 1));
    assert.deepEqual(suite.api.store.foh, [[ROOM_ID, amin.account]]);
    await runFor(page, 100);
    assert.equal(await stageText(page), '請 阿明 當音控了，他照樣當樂手、由他推流');
    await page.evaluate(() => window.__vtPage.showMessage(null));
    await page.evaluate(() => window.__vtPage.openMemberCard(2));
    await runFor(page, 200);
    assert.equal((await card(page)).foh, null, 'not offered again for the pending choice');

    // block and kick each take two presses, and the first of one does not arm the other
    await cardButton(page, '封鎖');
    c = await card(page);
    assert.deepEqual(c.actions, ['私訊', '追蹤', '確認封鎖']);
    assert.equal(c.room, '可以請不在的人離開請他離開練團室');
    await cardButton(page, '確認封鎖');
    await runFor(page, 300);
    assert.equal(await card(page), null);
    assert.deepEqual((await sent(page, 'block.set')).slice(-1)[0], { account_id: amin.account, blocked: true });

    // an audience member (named with markup): "請他上台" sends the invitation, then "已邀請"
    await page.evaluate(() => window.__vtPage.openMemberCard(3));
    await runFor(page, 200);
    c = await card(page);
    assert.equal(c.name, MARKUP);
    assert.equal(c.invite, '請他上台');
    assert.equal(await page.evaluate(() => document.querySelectorAll('.hall-card img:not([hidden])').length), 0);
    await cardButton(page, '請他上台');
    assert.ok(await runUntil(page, () => suite.api.store.sentInvites.length === 1));
    assert.deepEqual(suite.api.store.sentInvites, [{ room: ROOM_ID, account_id: mei.account }]);
    await runFor(page, 100);
    assert.equal((await card(page)).invite, '已邀請!');
    const from = await page.evaluate(() => window.__fake.engine.received.filter(([n, a]) => n === 'analytics.event' && a.name === 'room_invite').map(([, a]) => a.params.from));
    assert.deepEqual(from, ['audience']);
    await screenshot(page, 'user-card-room');
    // the snapshot reports it declined: one message
    await setEvents(page, { invites: { sent: [], received: [] } });
    assert.ok(await runUntil(page, () => page.evaluate(() => window.__vtPage.sentInvites.declinedSeen !== null)), 'the first look only records');
    await setEvents(page, { invites: { sent: [{ room_id: ROOM_ID, account_id: mei.account, display_name: MARKUP, status: 'declined' }], received: [] } });
    assert.ok(await runUntil(page, async () => (await stageText(page)) === MARKUP + '拒絕了邀請', 2000), 'the refusal is told once the snapshot shows it');

    // the sidebar's toggle opens the panel in the room; a member without an account cannot be opened
    await page.keyboard.press('Escape');
    await page.evaluate(() => window.__vtPage.showMessage(null));
    await page.click('#sidebar [data-sb="users"]');
    await runFor(page, 200);
    assert.equal(await page.getAttribute('#sidebar [data-sb="users"]', 'aria-expanded'), 'true');
    assert.equal(await page.isVisible('#hall-jam-panel'), true);
    await setRoom(page, { members: rs.members.map((m) => (m.id === 2 ? { ...m, account: null } : m)) });
    await runFor(page, 600);
    await page.evaluate(() => window.__vtPage.openMemberCard(2));
    await runFor(page, 100);
    assert.equal(await stageText(page), '現在還不能看這個人的資料,請稍後再試。');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('jam panel in the hall invites into the own open room; notices for a followed player coming online and for a new follower, once each', { timeout: 120000 }, async () => {
  suite.api.reset();
  suite.api.store.me.flags = ['audience-mode'];
  const { page, errors, close } = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url });
  try {
    await setEvents(page, { rooms: { rooms: [{ id: 'own-1', name: '我的房', owner_name: '測試鼓手', mine: true, state: 'open', code: 'OWN111', public: false, people: 1, capacity: 5 }] } });
    await setOnline(page, [person('acc-a', '阿明', { following: true })]);
    await runFor(page, 600);
    assert.deepEqual(await notices(page), [], 'players already online at sign-in raise nothing');
    await page.click('#hall .hall-users-toggle');
    await runFor(page, 200);
    assert.equal(await page.textContent('#hall-jam-panel .hall-user-invite'), '邀請進房');
    assert.equal(await page.getAttribute('#hall-jam-panel .hall-user-invite', 'aria-label'), '邀請進房 阿明');
    await page.click('#hall-jam-panel .hall-user-invite');
    assert.ok(await runUntil(page, () => suite.api.store.sentInvites.length === 1));
    assert.deepEqual(suite.api.store.sentInvites, [{ room: 'own-1', account_id: 'acc-a' }]);
    await runFor(page, 200);
    assert.equal(await page.textContent('#hall-jam-panel .hall-user-invite'), '已邀請');
    assert.equal(await page.isDisabled('#hall-jam-panel .hall-user-invite'), true);
    // with live controls offered the card asks him to be the own room's sound engineer
    assert.ok(await runUntil(page, () => page.evaluate(() => window.__vtPage.accountFlags.list.includes('audience-mode'))));
    await page.click('#hall-jam-panel .hall-user[data-id="acc-a"]');
    await runFor(page, 200);
    assert.equal((await card(page)).invite, '已邀請!');
    await cardButton(page, '請他當音控');
    assert.ok(await runUntil(page, () => suite.api.store.foh.length === 1));
    assert.deepEqual(suite.api.store.foh, [['own-1', 'acc-a']]);
    await runFor(page, 100);
    assert.equal(await stageText(page), '請 阿明 當音控了，他在大廳會看到通知');
    assert.equal(await card(page), null);
    await page.evaluate(() => window.__vtPage.showMessage(null));
    await page.click('#hall-jam-panel .hall-users-close');

    // a followed player comes online: one notice; an unfollowed one raises none
    await setOnline(page, [person('acc-a', '阿明', { following: true }), person('acc-b', MARKUP, { following: true }), person('acc-c', '路人')]);
    await runFor(page, 600);
    assert.deepEqual(await notices(page), [{ title: MARKUP, sub: '上線了 · 點我看看' }]);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#notices img').length), 0, 'the markup name stays text');
    // off and on again within 10 minutes: nothing new
    await setOnline(page, [person('acc-a', '阿明', { following: true })]);
    await runFor(page, 600);
    await setOnline(page, [person('acc-a', '阿明', { following: true }), person('acc-b', MARKUP, { following: true })]);
    await runFor(page, 600);
    assert.equal((await notices(page)).length, 1);
    // pressing it opens the card
    await page.click('#notices .online-toast');
    await runFor(page, 200);
    assert.equal((await card(page)).name, MARKUP);
    await page.keyboard.press('Escape');

    // a new follower: one notice, the seen call, and not again for the same segment
    await setEvents(page, { followers: { users: [person('acc-n', '新朋友')] } });
    await runFor(page, 600);
    assert.deepEqual((await notices(page)).map((n) => n.title + '|' + n.sub), ['新朋友|追蹤了你 · 點我看看']);
    assert.ok(await runUntil(page, () => suite.api.store.followersSeen === 1));
    await setEvents(page, { followers: { users: [person('acc-n', '新朋友')] } });
    await runFor(page, 600);
    assert.equal((await notices(page)).filter((n) => n.title === '新朋友').length, 1);
    await setEvents(page, { followers: { users: [person('acc-n', '新朋友'), person('acc-a', '阿明', { following: true }), person('acc-q', '阿強')] } });
    await runFor(page, 600);
    assert.deepEqual((await notices(page)).slice(-1)[0], { title: '阿明 和另外 1 位', sub: '追蹤了你 · 點我看是誰' });
    await page.click('#notices .online-toast:last-child');
    await runFor(page, 200);
    assert.equal(await page.isVisible('#hall-jam-panel'), true);
    assert.equal(await page.textContent('#hall-jam-panel .hall-users-tabs .on'), '追蹤我的');
    assert.equal(suite.api.store.followersSeen, 2);

    // joining a followed player's room by its code from the card closes card and panel
    await setOnline(page, [person('acc-h', '阿傑', { following: true, room: { id: 'elsewhere', name: '藍調夜', owner_name: '阿傑', hosting: true, code: 'ZZZ999' } })]);
    await page.click('#hall-jam-panel [data-tab="online"]');
    await runFor(page, 600);
    await page.click('#hall-jam-panel .hall-user[data-id="acc-h"]');
    await runFor(page, 200);
    assert.equal((await card(page)).room, '🎸 他開了公開房「藍調夜」加入');
    await cardButton(page, '加入');
    await runFor(page, 100);
    assert.deepEqual((await sent(page, 'room.join')).slice(-1)[0], { code: 'ZZZ999' });
    assert.equal(await card(page), null);
    assert.equal(await page.isVisible('#hall-jam-panel'), false);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('jam panel geometry: dragged by its head, the card to its left, the notices out of its way; Escape; one reload for a stale list; cut lists raise no notices; the stage opens a card', { timeout: 120000 }, async () => {
  suite.api.reset();
  suite.api.store.follows = [person('acc-gone', '已下線', { following: true })];
  const { page, errors, close } = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url });
  try {
    await setOnline(page, [person('acc-a', '阿明', { following: true })], true);
    await runFor(page, 600);
    await page.click('#hall .hall-users-toggle');
    await runFor(page, 200);
    const rect = (sel) => page.evaluate((s) => { const r = document.querySelector(s).getBoundingClientRect(); return { left: Math.round(r.left), top: Math.round(r.top), right: Math.round(r.right), bottom: Math.round(r.bottom) }; }, sel);
    let panel = await rect('#hall-jam-panel');
    assert.deepEqual(panel, { left: 762, top: 240, right: 1082, bottom: 630 }, '320 × 390, 18 px from the right, at 240');

    // the card opens to the left of the panel, top aligned
    await page.click('#hall-jam-panel .hall-user[data-id="acc-a"]');
    await runFor(page, 200);
    const cardRect = await rect('.hall-card');
    assert.equal(cardRect.right, panel.left - 10);
    assert.equal(cardRect.top, panel.top);
    assert.equal(cardRect.right - cardRect.left, 380);
    await page.keyboard.press('Escape');

    // dragged up by its head; the notice column then stands 10 px left of it
    await page.mouse.move(panel.left + 40, panel.top + 12);
    await page.mouse.down();
    await page.mouse.move(panel.left + 40, panel.top - 170, { steps: 4 });
    await page.mouse.up();
    await runFor(page, 100);
    panel = await rect('#hall-jam-panel');
    assert.deepEqual([panel.left, panel.top], [762, 58], 'moved with the pointer (252 → 70)');
    // a complete list after a cut one: only the followed newcomer is announced
    await setOnline(page, [person('acc-a', '阿明', { following: true }), person('acc-b', '小美', { following: true })], true);
    await runFor(page, 600);
    assert.deepEqual(await notices(page), [], 'two cut lists in a row announce nobody');
    await setOnline(page, [person('acc-a', '阿明', { following: true }), person('acc-b', '小美', { following: true }), person('acc-c', '阿傑', { following: true })]);
    await runFor(page, 600);
    assert.deepEqual(await notices(page), [{ title: '阿傑', sub: '上線了 · 點我看看' }]);
    const column = await rect('#notices');
    assert.equal(column.right, panel.left - 10, 'the column keeps out of the panel');

    // the follows tab: the list claims someone online whom the complete online list lacks: one reload only
    await setOnline(page, [person('acc-a', '阿明', { following: true }), person('acc-b', '小美', { following: true }), person('acc-c', '阿傑', { following: true })]);
    suite.api.store.follows = [person('acc-gone', '已下線', { following: true, online: true })];
    await page.click('#hall-jam-panel [data-tab="follows"]');
    assert.ok(await runUntil(page, () => suite.api.count('GET', '/v1/me/follows') >= 1));
    await runFor(page, 1500);
    assert.equal(suite.api.count('GET', '/v1/me/follows'), 2, 'the first load and one reload for the stale entry');
    assert.deepEqual(await rows(page), [{ name: '已下線', status: '離線', tags: [] }], 'shown offline by the complete online list');

    // Escape in the hall closes the panel
    await page.focus('#hall-jam-panel .hall-users-search');
    await page.keyboard.press('Escape');
    await runFor(page, 100);
    assert.equal(await page.isVisible('#hall-jam-panel'), false);
    await runFor(page, 5600);
    assert.deepEqual(await notices(page), [], 'the notice has left after its 5 s');

    // a card opened in the hall closes on entering a room; in the room the stage opens one by right click
    await page.click('#hall .hall-users-toggle');
    await runFor(page, 100);
    await page.click('#hall-jam-panel [data-tab="online"]');
    await runFor(page, 100);
    await page.click('#hall-jam-panel .hall-user[data-id="acc-a"]');
    await runFor(page, 100);
    assert.equal((await card(page)).name, '阿明');
    await page.evaluate(async () => {
      await window.__vtPage.engineBridge.send('room.join', { code: 'K7RM3Q' });
      window.__vtPage.presence.beginEntry(false, 5, 'code', 'player');
    });
    assert.ok(await runUntil(page, () => page.evaluate(() => window.__vtPage.stage.key === 'room'), 4000));
    await runFor(page, 300);
    assert.equal(await card(page), null);
    assert.equal(await page.isVisible('#hall-jam-panel'), true, 'the panel goes along into the room');
    const spot = await page.evaluate(() => { const a = window.__vtPage.walk.others.find((x) => x.id === 2); return [Math.round(a.x), Math.round(a.y)]; });
    const at = await page.evaluate(([x, y]) => {
      const v = window.__vtPage.view;
      const r = document.getElementById('game').getBoundingClientRect();
      return { x: r.left + ((x + v.camera.ox + 0.5) * 48 * r.width) / v.viewW, y: r.top + ((y - 1 + v.camera.oy + 0.5) * 48 * r.height) / v.viewH };
    }, spot);
    await page.mouse.click(at.x, at.y, { button: 'right' });
    await runFor(page, 200);
    assert.equal((await card(page)).name, '阿明', 'the tile above the feet (the head) opens the card');
    // back in the hall the panel is closed
    await page.evaluate(() => window.__vtPage.switchScene('hall'));
    await runFor(page, 200);
    assert.equal(await page.isVisible('#hall-jam-panel'), false);
    assert.equal(await card(page), null);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
