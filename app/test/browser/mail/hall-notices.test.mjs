// Notices over the hall: sound-engineer requests, invitations and the inbox's letters, over the
// fake engine and the fake REST API.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, screenshot, openShellPage, runFor, runUntil } from '../harness.mjs';

const suite = browserSuite({ api: true });

const notices = (page) => page.evaluate(() => [...document.querySelectorAll('#notices .online-toast:not(.out)')].map((n) => ({
  title: n.querySelector('.online-toast-name').textContent, sub: n.querySelector('.online-toast-sub').textContent,
  buttons: [...n.querySelectorAll('.online-toast-act')].map((b) => b.textContent + (b.disabled ? '!' : '')),
})));
const noticeButton = (page, title, label) => page.evaluate(([t, l]) => {
  const n = [...document.querySelectorAll('#notices .online-toast:not(.out)')].find((x) => x.querySelector('.online-toast-name').textContent === t);
  [...n.querySelectorAll('.online-toast-act')].find((b) => b.textContent === l).click();
}, [title, label]);
/** Answers the held "room.join" requests: with the fake engine's own outcome, or with `error`. */
const answerJoin = (page, error) => page.evaluate(async (e) => {
  const f = window.__fake;
  for (const [id, r] of [...f.held.entries()].filter(([, x]) => x.cmd === 'room.join')) {
    f.held.delete(id);
    if (e) f.reply(id, { error: e });
    else f.reply(id, await f.engine.handle(r.cmd, r.args));
  }
}, error || null);
const invite = (roomId, name, kind, roomName, owner) => ({ room_id: roomId, room_name: roomName, owner_name: owner, kind, from: { account_id: 'acc-' + name, display_name: name } });

test('notices: a host asking for a sound engineer, their timer and hover, and the press that opens the room', { timeout: 120000 }, async () => {
  suite.api.reset();
  const { page, errors, close } = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url });
  try {
    const list = [
      { id: 'r1', name: '<b>週五爵士</b>', owner_name: '阿明', public: true, people: 2, capacity: 5, foh_for_me: true, live: true, audience: 3 },
      { id: 'r2', name: '別的房', owner_name: '小美', public: true, people: 1, capacity: 5 },
    ];
    await page.evaluate((l) => window.__fake.engine.set({ events: { rooms: { rooms: l } } }), list);
    // shown from the page's poll of the engine, 300 ms apart, a frame on
    await runUntil(page, async () => (await notices(page)).length === 1);
    assert.deepEqual(await notices(page), [{ title: '<b>週五爵士</b>的房主請你當音控，點那間房進去', sub: '', buttons: [] }]);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#notices b').length), 0, 'the name stays text');
    const place = await page.evaluate(() => {
      const c = document.getElementById('notices').getBoundingClientRect();
      return { width: c.width, right: Math.round(window.innerWidth - c.right), below: Math.round(c.top - document.querySelector('#hall .hall-top').getBoundingClientRect().bottom) };
    });
    assert.deepEqual(place, { width: 280, right: 18, below: 12 });
    await screenshot(page, 'hall-notice');
    // the same request again raises nothing; it leaves after 5 s
    await page.evaluate((l) => window.__fake.engine.set({ events: { rooms: { rooms: l.map((r) => ({ ...r })) } } }), list);
    await runFor(page, 4000);
    assert.equal((await notices(page)).length, 1);
    await runFor(page, 1600);
    assert.deepEqual(await notices(page), []);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#notices .online-toast').length), 0, 'removed after its leave');
    // a request noted while the hall is away raises nothing when it comes back
    await page.evaluate(() => window.__vtPage.switchScene('space'));
    await runFor(page, 200);
    list.push({ id: 'r3', name: '藍調夜', owner_name: '阿傑', public: true, people: 1, capacity: 4, foh_for_me: true });
    await page.evaluate((l) => window.__fake.engine.set({ events: { rooms: { rooms: l } } }), list);
    await runFor(page, 400);
    await page.evaluate(() => window.__vtPage.switchScene('hall'));
    await runFor(page, 400);
    assert.deepEqual(await notices(page), []);
    // a new one while the hall shows: hovering holds it, a press opens that room's card
    list.push({ id: 'r4', name: '週日早午餐', owner_name: '阿傑', public: true, people: 1, capacity: 4, foh_for_me: true });
    await page.evaluate((l) => window.__fake.engine.set({ events: { rooms: { rooms: l } } }), list);
    await runUntil(page, async () => (await notices(page)).length === 1);
    assert.deepEqual((await notices(page)).map((n) => n.title), ['週日早午餐的房主請你當音控，點那間房進去']);
    await page.hover('#notices .online-toast');
    await runFor(page, 7000);
    assert.equal((await notices(page)).length, 1, 'held while the pointer is over it');
    await page.click('#notices .online-toast');
    await runFor(page, 400);
    const entry = await page.evaluate(() => ({
      dialog: [...document.querySelectorAll('.hall-dialog')].filter((d) => !d.hidden).map((d) => d.dataset.dialog),
      title: document.querySelector('[data-dialog="entry"] .hd-title').textContent,
      seat: document.querySelector('[data-dialog="entry"] [aria-checked="true"]').dataset.seat,
    }));
    assert.deepEqual(entry, { dialog: ['entry'], title: '週日早午餐', seat: 'foh' });
    assert.deepEqual(await notices(page), []);
    await page.keyboard.press('Escape');
    // another account: the notices of the last one go at once
    list.push({ id: 'r5', name: '深夜藍調', owner_name: '阿傑', public: true, people: 1, capacity: 4, foh_for_me: true });
    await page.evaluate((l) => window.__fake.engine.set({ events: { rooms: { rooms: l } } }), list);
    await runUntil(page, async () => (await notices(page)).length === 1);
    assert.equal((await notices(page)).length, 1);
    await page.evaluate(() => window.__fake.engine.set({ account: { account_id: 'another-account', display_name: '別人', skin: null, character: '', gm: false }, events: {} }));
    await runUntil(page, () => page.evaluate(() => document.querySelectorAll('#notices .online-toast').length === 0));
    assert.equal(await page.evaluate(() => document.querySelectorAll('#notices .online-toast').length), 0);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('invitations: one notice each until answered, declining one that is gone, no audio leads to the entry dialog, a full stage, then in', { timeout: 120000 }, async () => {
  suite.api.reset();
  const { page, errors, close } = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url, manual: ['room.join'] });
  try {
    const received = [invite('r9', '小美', 'room', '', '小美'), invite('r9', '小美', 'room', '', '小美'), invite('r8', '<i>阿明</i>', 'stage', '藍調夜', '阿明')];
    await page.evaluate((r) => window.__fake.engine.set({ events: { invites: { received: r, sent: [] } } }), received);
    await runUntil(page, async () => (await notices(page)).length === 2);
    assert.deepEqual(await notices(page), [
      { title: '小美邀請你來 jam', sub: '小美的空間', buttons: ['進去', '拒絕'] },
      { title: '<i>阿明</i>請你上台', sub: '藍調夜', buttons: ['上台', '拒絕'] },
    ]);
    await screenshot(page, 'hall-invitations');
    await runFor(page, 6000);
    assert.equal((await notices(page)).length, 2, 'invitations stay');
    // declining an invitation the service no longer has: "邀請失效了", then it leaves after 2 s
    await noticeButton(page, '<i>阿明</i>請你上台', '拒絕');
    await runFor(page, 300);
    assert.deepEqual((await notices(page))[1], { title: '<i>阿明</i>請你上台', sub: '邀請失效了', buttons: ['上台!', '拒絕!'] });
    assert.ok(suite.api.requests.some((r) => r.method === 'DELETE' && r.path === '/v1/rooms/r8/invites/me'));
    await runFor(page, 2400);
    assert.deepEqual((await notices(page)).map((n) => n.title), ['小美邀請你來 jam']);
    // without an input the accept opens the entry dialog with only the player seat, from the invitation
    await page.evaluate(() => window.__fake.engine.set({ no_input: true, inputs: [], input: null }));
    await runFor(page, 400);
    await noticeButton(page, '小美邀請你來 jam', '進去');
    await runFor(page, 300);
    const entry = await page.evaluate(() => ({
      title: document.querySelector('[data-dialog="entry"]:not([hidden]) .hd-title').textContent,
      seats: [...document.querySelectorAll('[data-dialog="entry"] [data-seat]')].map((b) => b.dataset.seat + (b.disabled ? '!' : '')),
      from: window.__vtPage.entryState.from, invite: window.__vtPage.entryState.invite,
    }));
    assert.deepEqual(entry, { title: '小美的空間', seats: ['player', 'audience!', 'foh!'], from: 'invite', invite: true });
    await page.keyboard.press('Escape');
    await page.evaluate(() => window.__fake.engine.set({ no_input: false, inputs: [1], input: 1 }));
    await runFor(page, 400);
    // with the audio ready it joins at once: a full stage keeps the notice, the next try goes in
    await noticeButton(page, '小美邀請你來 jam', '進去');
    await runFor(page, 100);
    assert.deepEqual((await notices(page))[0].buttons, ['進去!', '拒絕!']);
    assert.equal(await page.evaluate(() => document.getElementById('banner').textContent), '進練團室…');
    await answerJoin(page, { code: 'full', message: '台上滿了,等一下再試' });
    await runFor(page, 1000);
    assert.deepEqual(await notices(page), [{ title: '小美邀請你來 jam', sub: '台上滿了', buttons: ['進去', '拒絕'] }]);
    await noticeButton(page, '小美邀請你來 jam', '進去');
    await runFor(page, 100);
    await answerJoin(page);
    assert.ok(await runUntil(page, () => page.evaluate(() => window.__vtPage.stage.key === 'room'), 4000), 'the room scene');
    assert.deepEqual(await page.evaluate(() => window.__fake.sent('room.join')), [{ id: 'r9', seat: 'player' }, { id: 'r9', seat: 'player' }]);
    await runFor(page, 400);
    assert.deepEqual(await notices(page), []);
    // the snapshot still lists it for a moment: no second notice; once it is gone, a new one shows again
    await page.evaluate(() => window.__fake.engine.set({ events: { invites: { received: [], sent: [] } } }));
    await runFor(page, 200);
    await page.evaluate((r) => window.__fake.engine.set({ events: { invites: { received: r, sent: [] } } }), [invite('r5', '阿傑', 'room', '早午餐', '阿傑')]);
    await runUntil(page, async () => (await notices(page)).length === 1);
    assert.deepEqual((await notices(page)).map((n) => n.title), ['阿傑邀請你來 jam'], 'shown in the room too');
    await page.evaluate(() => window.__fake.engine.set({ events: { invites: { received: [], sent: [] } } }));
    await runFor(page, 600);
    assert.deepEqual(await notices(page), [], 'withdrawn');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

const panel = (page) => page.evaluate(() => {
  const p = document.getElementById('inbox-panel');
  if (!p || p.hidden) return null;
  return [...p.querySelectorAll('.inbox-msg')].map((m) => ({
    title: m.querySelector('.inbox-title').textContent, cls: m.className,
    items: [...m.querySelectorAll('.inbox-item')].map((i) => i.title),
    buttons: [...m.querySelectorAll('.inbox-actions > *')].map((b) => b.textContent + (b.disabled ? '!' : '')),
  }));
});

test('inbox: the tab and its dot, gift and expiry notices, opening marks seen, claiming, an expired claim, deleting in two presses', { timeout: 120000 }, async () => {
  suite.api.reset();
  const DAY = 86400000;
  const H = 3600000;
  let r = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url });
  const now = await r.page.evaluate(() => Date.now());
  // tomorrow 10:00 in Taipei: two days left today
  const tomorrow10 = new Date((Math.floor((now + 8 * H) / DAY) + 1) * DAY - 8 * H + 10 * H).toISOString();
  const letters = (seen) => ({
    unseen: seen ? 0 : 1, claim_version: 1,
    messages: [
      { id: 'L2', title: '舊信', body: '謝謝', items: ['effect.snow-fall'], seen_at: '2026-01-01T00:00:00Z', claimed_at: '2026-01-02T00:00:00Z', expired: false },
      { id: 'L3', title: '限時禮', body: '快領', items: ['furniture.cymbal'], seen_at: '2026-01-01T00:00:00Z', claimed_at: null, expired: false, expires_at: tomorrow10 },
      { id: 'L1', title: '新年禮物', body: '新年快樂\n一起練團', items: ['furniture.cymbal', 'effect.gift-fall', 'mystery.thing'], seen_at: seen ? '2026-01-03T00:00:00Z' : null, claimed_at: null, expired: false },
    ],
  });
  try {
    const { page } = r;
    await page.evaluate((l) => window.__fake.engine.set({ events: { inbox: l } }), letters(false));
    await runUntil(page, async () => (await notices(page)).length === 2);
    assert.deepEqual((await notices(page)).map((n) => [n.title, n.sub]), [['你收到新年禮物了!', '點我打開信箱'], ['限時禮即將過期', '點我打開信箱']]);
    assert.equal(await page.evaluate(() => !document.querySelector('.hall-top [data-action="inbox"] .hall-tab-dot').hidden), true, 'the unread dot');
    // the gift notice opens the inbox and the inbox is marked seen
    await page.click('#notices .online-toast');
    await runFor(page, 300);
    assert.deepEqual(await page.evaluate(() => window.__fake.engine.analytics.filter(([n]) => n === 'inbox_open').map(([, p]) => p)), [{ from: 'gift_toast' }]);
    assert.equal(suite.api.store.inbox.seen, 1);
    const tab = await page.evaluate(() => {
      const t = document.querySelector('.hall-top [data-action="inbox"]');
      const p = document.getElementById('inbox-panel').getBoundingClientRect();
      return { on: t.classList.contains('on'), expanded: t.getAttribute('aria-expanded'), left: Math.round(p.left - t.getBoundingClientRect().left), below: Math.round(p.top - document.querySelector('#hall .hall-top').getBoundingClientRect().bottom), width: p.width, focus: document.activeElement.getAttribute('aria-label') };
    });
    assert.deepEqual(tab, { on: true, expanded: 'true', left: 0, below: 6, width: 360, focus: '關掉信箱' });
    assert.deepEqual(await panel(page), [
      { title: '舊信', cls: 'inbox-msg claimed', items: ['初雪飄落'], buttons: ['刪除', '已領取!'] },
      { title: '限時禮', cls: 'inbox-msg', items: ['鈸'], buttons: ['領取'] },
      { title: '新年禮物', cls: 'inbox-msg', items: ['鈸', '禮物雨', 'mystery.thing'], buttons: ['領取'] },
    ]);
    await screenshot(page, 'hall-inbox');
    // claiming: furniture into the decorating list; a letter the service says expired turns grey
    await page.click('#inbox-panel .inbox-claim[data-letter="L1"]');
    await runFor(page, 300);
    assert.deepEqual(suite.api.store.inbox.claims, ['L1']);
    assert.deepEqual((await notices(page)).map((n) => [n.title, n.sub]), [['限時禮即將過期', '點我打開信箱'], ['家具放進佈置清單了', '到「布置我的空間」擺擺看']]);
    suite.api.script('POST', '/v1/me/inbox/L3/claim', { status: 410, body: { code: 'inbox_expired', message: '過期了' } });
    await page.click('#inbox-panel .inbox-claim[data-letter="L3"]');
    await runFor(page, 300);
    const after = await panel(page);
    assert.deepEqual(after.map((m) => [m.title, m.cls, m.buttons]), [
      ['舊信', 'inbox-msg claimed', ['刪除', '已領取!']],
      ['限時禮', 'inbox-msg expired', ['刪除', '已過期!']],
      ['新年禮物', 'inbox-msg claimed', ['刪除', '已領取!']],
    ]);
    // deleting takes two presses; cancel goes back
    await page.click('#inbox-panel [data-letter="L2"][data-role="delete"]');
    assert.deepEqual((await panel(page))[0].buttons, ['刪掉這封信?', '刪除', '取消', '已領取!']);
    await page.click('#inbox-panel [data-letter="L2"][data-role="cancel"]');
    assert.deepEqual((await panel(page))[0].buttons, ['刪除', '已領取!']);
    await page.click('#inbox-panel [data-letter="L2"][data-role="delete"]');
    await page.click('#inbox-panel [data-letter="L2"][data-role="confirm"]');
    await runFor(page, 300);
    assert.deepEqual(suite.api.store.inbox.deleted, ['L2']);
    assert.deepEqual((await panel(page)).map((m) => m.title), ['限時禮', '新年禮物']);
    // Escape closes it and gives the focus back to the tab
    await page.keyboard.press('Escape');
    await runFor(page, 100);
    assert.equal(await panel(page), null);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-action')), 'inbox');
    assert.deepEqual(r.errors, []);
  } finally {
    await r.close();
  }
  // the same day again: no second expiry notice, and a seen letter gets no gift notice
  r = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url });
  try {
    await r.page.evaluate((l) => window.__fake.engine.set({ events: { inbox: l } }), letters(true));
    await runFor(r.page, 400);
    assert.deepEqual(await notices(r.page), []);
    assert.equal(await r.page.evaluate(() => document.querySelector('.hall-top [data-action="inbox"] .hall-tab-dot').hidden), true);
    // the tab opens it (from "button") and closes it again
    await r.page.click('.hall-top [data-action="inbox"]');
    await runFor(r.page, 100);
    assert.notEqual(await panel(r.page), null);
    await r.page.click('.hall-top [data-action="inbox"]');
    await runFor(r.page, 100);
    assert.equal(await panel(r.page), null);
    assert.deepEqual(await r.page.evaluate(() => window.__fake.engine.analytics.filter(([n]) => n === 'inbox_open').map(([, p]) => p)), [{ from: 'button' }]);
    assert.deepEqual(r.errors, []);
  } finally {
    await r.close();
  }
});

