// The hall's community links and their pop-up over the fake engine and the fake REST API.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, screenshot, openShellPage, runFor, runUntil } from './harness.mjs';

const suite = browserSuite({ api: true });
const shown = (page) => page.evaluate(() => [...document.querySelectorAll('.hall-dialog')].filter((d) => !d.hidden).map((d) => d.dataset.dialog));
const analytics = (page, name) => page.evaluate((n) => window.__fake.engine.analytics.filter(([k]) => k === n).map(([, p]) => p), name);

/** A run with the pop-up allowed; `first` keeps the first-visit marks unset. */
async function run(first) {
  const r = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url });
  await r.page.evaluate((f) => {
    localStorage.clear();
    sessionStorage.clear();
    localStorage.setItem('vt-test-community', '1');
    if (f) localStorage.setItem('vt-test-tips', '1');
  }, first);
  await r.page.reload();
  await runFor(r.page, 1500);
  // a link press goes nowhere in the test (the shell hands it to the system browser)
  await r.page.evaluate(() => document.addEventListener('click', (e) => { if (e.target.closest('a')) e.preventDefault(); }, true));
  return r;
}

test('community: the top bar links, the pop-up once a run, its hide choice and what it reports', { timeout: 120000 }, async () => {
  suite.api.reset();
  let r = await run(false);
  try {
    const { page } = r;
    const top = await page.evaluate(() => {
      const group = document.querySelector('.hall-top .hall-socials');
      return { label: group.getAttribute('aria-label'), links: [...group.querySelectorAll('a')].map((a) => [a.dataset.social, a.getAttribute('aria-label'), a.title, a.href, a.target]) };
    });
    assert.deepEqual(top, {
      label: '官方社群',
      links: [
        ['discord', 'Discord 社群', 'Discord 社群', 'https://vantrelo.app/go/discord', '_blank'],
        ['threads', 'Threads 社群', 'Threads 社群', 'https://vantrelo.app/go/threads', '_blank'],
        ['instagram', 'Instagram 社群', 'Instagram 社群', 'https://vantrelo.app/go/instagram', '_blank'],
      ],
    });
    // not a first visit: the pop-up is open, its close button focused
    assert.deepEqual(await shown(page), ['community']);
    const popup = await page.evaluate(() => {
      const d = document.querySelector('[data-dialog="community"]');
      return { text: d.querySelector('.hall-dialog-box').innerText.replace(/\s+/g, ' ').trim(), focus: document.activeElement.getAttribute('aria-label'), names: [...d.querySelectorAll('a')].map((a) => a.textContent) };
    });
    assert.deepEqual(popup.names, ['Discord', 'Threads', 'Instagram']);
    assert.equal(popup.focus, '關閉');
    for (const part of ['來社群逛逛', '公告、揪團、回報問題都在這裡，順手追蹤一下～', '下次別再出現', 'Esc 關閉 · 勾「下次別再出現」就不會再跳']) assert.ok(popup.text.includes(part), part);
    await screenshot(page, 'hall-community');
    // a link in the pop-up reports where it was pressed
    await page.click('[data-dialog="community"] a[data-social="threads"]');
    assert.deepEqual(await analytics(page, 'social_click'), [{ site: 'threads', from: 'popup' }]);
    // the backdrop closes it without the hide choice: reported, nothing stored, not again this run
    await page.mouse.click(5, 5);
    await runFor(page, 200);
    assert.deepEqual(await shown(page), []);
    assert.deepEqual(await analytics(page, 'social_popup_close'), [{ hide: false }]);
    assert.equal(await page.evaluate(() => localStorage.getItem('vt-community-hide')), null);
    await page.click('.hall-top [data-action="wardrobe"]');
    await runFor(page, 300);
    await page.keyboard.press('Escape');
    await runFor(page, 600);
    assert.deepEqual(await shown(page), [], 'at most once a run');
    await page.click('.hall-top a[data-social="discord"]');
    assert.deepEqual((await analytics(page, 'social_click')).at(-1), { site: 'discord', from: 'top' });
    assert.deepEqual(r.errors, []);
  } finally {
    await r.close();
  }
  // the next run shows it again; ticking "下次別再出現" and Escape keep it away for good
  r = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url });
  try {
    const { page } = r;
    await runFor(page, 1500);
    assert.deepEqual(await shown(page), ['community']);
    await page.click('[data-dialog="community"] .cm-hide');
    await page.keyboard.press('Escape');
    await runFor(page, 100);
    assert.deepEqual(await shown(page), []);
    assert.deepEqual(await analytics(page, 'social_popup_close'), [{ hide: true }]);
    assert.equal(await page.evaluate(() => localStorage.getItem('vt-community-hide')), '1');
    await page.reload();
    await runFor(page, 1500);
    assert.deepEqual(await shown(page), []);
    assert.deepEqual(r.errors, []);
  } finally {
    await r.close();
  }
  // a first visit never shows it
  r = await run(true);
  try {
    await runFor(r.page, 1500);
    assert.equal(await r.page.evaluate(() => !document.getElementById('help-tip').hidden), true, 'a first visit');
    assert.deepEqual(await shown(r.page), []);
    assert.deepEqual(r.errors, []);
  } finally {
    await r.page.evaluate(() => { localStorage.removeItem('vt-test-community'); localStorage.removeItem('vt-test-tips'); });
    await r.close();
  }
});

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
    await runFor(page, 400);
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
    await runFor(page, 400);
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
    await runFor(page, 400);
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
    await runFor(page, 400);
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
    await runFor(page, 400);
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
