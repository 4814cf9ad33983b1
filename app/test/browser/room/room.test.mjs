// The room over the fake engine and the fake REST API: entering, seats and view-as,
// positions both ways, emotes, member actions, account flags, jam time and badges.
// The browser runs in a UTC−3:30 zone (the report mail writes it).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, screenshot, openShellPage, runFor, runUntil, leap, countColour, tileCentre, enterRoom, openInRoom } from '../harness.mjs';

const suite = browserSuite({ api: true, timezoneId: 'America/St_Johns' });

const sent = (page, name) => page.evaluate((n) => window.__fake.sent(n), name);
const count = async (page, name) => (await sent(page, name)).length;


test('entering, seats, view-as and positions both ways', { timeout: 120000 }, async () => {
  suite.api.reset();
  const { page, errors, close } = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url });
  try {
    await page.evaluate(() => { window.__fake.engine.echoMoves = false; });
    await enterRoom(page);
    assert.equal(await page.evaluate(() => window.__vtPage.stage.key), 'room');
    const presence = await sent(page, 'presence.set');
    assert.deepEqual(presence.slice(-2), [{ in_room: false, joined: true }, { in_room: true, joined: true }]);
    assert.equal(await page.evaluate(() => window.__vtPage.pageState.joined), true);

    // standing still, the own position is sent again every second until the room reports it
    const movesAt = await count(page, 'room.move');
    assert.ok(movesAt >= 1);
    await runFor(page, 2000);
    assert.equal(await count(page, 'room.move'), movesAt + 2, 'resent every 1000 ms while the own record has no position');
    await page.evaluate(() => {
      const f = window.__fake;
      f.engine.echoMoves = true;
      f.engine.own().at = { x: 8, y: 8, d: 'down' };
      f.engine.pushState();
    });
    await runFor(page, 400);
    const settled = await count(page, 'room.move');
    await runFor(page, 1500);
    assert.equal(await count(page, 'room.move'), settled, 'nothing while standing once the room knows');
    await page.keyboard.down('ArrowRight');
    await page.keyboard.up('ArrowRight');
    await runFor(page, 400);
    assert.deepEqual((await sent(page, 'room.move')).slice(settled), [{ x: 9, y: 8, d: 'right' }], 'one move for one tile');
    await page.keyboard.down('ArrowUp');   // facing up into the drums' row: a turn, then a step
    await page.keyboard.up('ArrowUp');
    await runFor(page, 400);
    assert.deepEqual((await sent(page, 'room.move')).slice(settled + 1)[0], { x: 9, y: 7, d: 'up' });
    // a turn against the cymbal at (9, 5) is sent; pressing into it again changes nothing and sends nothing
    for (const key of ['ArrowUp', 'ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowUp']) {
      await page.keyboard.down(key);
      await page.keyboard.up(key);
      await runFor(page, 400);
    }
    assert.deepEqual((await sent(page, 'room.move')).slice(settled + 2), [
      { x: 9, y: 6, d: 'up' }, { x: 8, y: 6, d: 'left' }, { x: 9, y: 6, d: 'right' }, { x: 9, y: 6, d: 'up' },
    ]);

    // "moves" pushes place the other members: one step walks, more than 4 tiles jumps
    const actor = () => page.evaluate(() => {
      const a = window.__vtPage.walk.others.find((o) => o.id === 2);
      return a && { x: a.x, y: a.y, dir: a.dir, moving: a.moving, name: a.name };
    });
    assert.deepEqual(await actor(), { x: 4, y: 6, dir: 'down', moving: false, name: '阿明' }, 'no position yet: the first stage spot');
    await page.evaluate(() => window.__fake.engine.pushMoves({ 2: { x: 5, y: 6, d: 'left' } }));
    await runFor(page, 150);
    const step = await actor();
    assert.deepEqual([step.x, step.y, step.moving], [5, 6, true]);
    await runFor(page, 400);
    await page.evaluate(() => window.__fake.engine.pushMoves({ 2: { x: 12, y: 9, d: 'up' } }));
    await runFor(page, 150);
    assert.deepEqual(await actor(), { x: 12, y: 9, dir: 'up', moving: false, name: '阿明' });

    // the seat and powers follow the snapshot; a seat change sends the command
    const role = () => page.evaluate(() => {
      const r = window.__vtPage.roles.roleContext();
      return { seat: r.mySeat, host: r.host, gm: r.gm, layout: window.__vtPage.roles.layoutKeyOf(r), viewAs: r.viewAs };
    });
    assert.deepEqual(await role(), { seat: 'player', host: false, gm: false, layout: 'player', viewAs: null });
    await page.evaluate(() => { const f = window.__fake; f.engine.own().seat = 'audience'; f.engine.pushState(); });
    await runFor(page, 400);
    assert.deepEqual((await role()).layout, 'audience');
    // taking the stage in a private room asks for the code; a pasted invitation keeps only the code
    await page.evaluate(() => { window.__fake.engine.roomPrivate = true; window.__vtPage.roles.takeStage(); });
    await runFor(page, 300);
    assert.equal(await page.isVisible('#stage-code'), true);
    await page.fill('#stage-code input', 'AAAAAB');
    await page.click('#stage-code button[type="submit"]');
    await runFor(page, 300);
    assert.equal(await page.textContent('#stage-code .stage-code-error'), '邀請碼不對');
    await page.fill('#stage-code input', '來練團!邀請碼 k7rm3q,點 https://vantrelo.app/j 進來');
    assert.equal(await page.inputValue('#stage-code input'), 'K7RM3Q');
    await page.click('#stage-code button[type="submit"]');
    await runFor(page, 400);
    assert.deepEqual((await sent(page, 'room.seat')).slice(-1), [{ seat: 'player', code: 'K7RM3Q' }]);
    assert.equal(await page.isVisible('#stage-code'), false);
    assert.equal((await role()).seat, 'player');

    // while a seat change runs, the seat buttons say so and wait
    const relabel = await page.evaluate(async () => {
      const b = document.createElement('button');
      b.dataset.mix = 'unstage';
      b.textContent = '下台';
      document.body.append(b);
      const change = window.__vtPage.roles.switchSeat('audience');
      const during = [b.textContent, b.disabled];
      await change;
      return { during, after: [b.textContent, b.disabled] };
    });
    assert.deepEqual(relabel, { during: ['換身分中', true], after: ['下台', false] });
    await page.evaluate(() => window.__vtPage.roles.switchSeat('player', 'K7RM3Q'));
    // a GM views the room as another role through the "看成" menu
    await page.evaluate(() => {
      const f = window.__fake;
      f.engine.own().gm = true;
      f.engine.pushState();
      const box = document.createElement('div');
      box.id = 'head-probe';
      box.style.cssText = 'position: fixed; top: 0; left: 0; z-index: 40'; // above the room's mixer
      document.body.append(box);
      window.__viewAs = window.__vtPage.roles.viewAsControl(box);
    });
    await runFor(page, 400);
    await page.evaluate(() => window.__viewAs.update());
    assert.equal(await page.textContent('#head-probe .view-as'), '看成 ▾');
    await page.click('#head-probe .view-as');
    const items = await page.$$eval('#head-probe [role="menuitemradio"]', (list) => list.map((b) => [b.textContent, b.disabled, b.title]));
    assert.deepEqual(items, [['樂手', false, ''], ['音控', false, ''], ['✓ 房主', false, ''], ['音控席', false, ''], ['觀眾', true, '沒開放收聽，沒有觀眾的畫面']]);
    await page.click('#head-probe [data-role="foh"]');
    assert.deepEqual(await role(), { seat: 'player', host: false, gm: true, layout: 'foh', viewAs: 'foh' });
    assert.equal(await page.textContent('#head-probe .view-as'), '看成:音控席 ▾');
    await screenshot(page, 'room-entered');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('emotes: key 1 at most once a second, its bubble lasts 5 s', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openInRoom(suite);
  try {
    await runFor(page, 600);  // the fade into the room is over
    const head = await tileCentre(page, 8, 6);
    const size = (await tileCentre(page, 9, 6)).x - head.x;
    const whiteAbove = () => countColour(page, head.x - 1.5 * size, head.y - 1.5 * size, 3 * size, 2 * size, [255, 255, 255]);
    const before = await whiteAbove();
    await page.keyboard.press('Digit1');
    await runFor(page, 200);
    await page.keyboard.press('Digit1');
    await runFor(page, 300);
    assert.deepEqual(await sent(page, 'room.emote'), [{ kind: 'stick' }], 'the second press within a second is dropped');
    const during = await whiteAbove();
    assert.ok(during > before + 200, 'a white bubble over the player: ' + before + ' -> ' + during);
    await screenshot(page, 'room-emote');
    await leap(page, 4000);
    assert.ok((await whiteAbove()) > before + 200, 'still there at 4.5 s');
    await leap(page, 600);
    const after = await whiteAbove();
    assert.ok(after <= before + 20, 'gone after 5 s: ' + before + ' -> ' + after);
    await page.keyboard.press('Digit2');
    await runFor(page, 100);
    assert.deepEqual((await sent(page, 'room.emote')).slice(-1), [{ kind: 'clap' }]);
    // the buttons: labelled with their keys; a hidden GM can neither click nor press them
    const buttons = await page.evaluate(() => {
      const control = window.__vtPage.presence.emoteButtons();
      document.body.append(control.group);
      window.__emotes = control;
      const f = window.__fake;
      f.engine.own().gm = true;
      f.engine.state.room_state.hidden = true;
      f.engine.pushState();
      return [...control.group.querySelectorAll('button')].map((b) => b.getAttribute('aria-label'));
    });
    assert.deepEqual(buttons, ['螢光棒(快捷鍵 1)', '拍手(快捷鍵 2)', '口哨(快捷鍵 3)']);
    await runFor(page, 1400);
    await page.evaluate(() => window.__emotes.update());
    assert.deepEqual(await page.$$eval('.emote-group button', (list) => list.map((b) => [b.disabled, b.title])), new Array(3).fill([true, '先現身才能用表情']));
    const emotesBefore = await count(page, 'room.emote');
    await page.keyboard.press('Digit3');
    await runFor(page, 100);
    assert.equal(await count(page, 'room.emote'), emotesBefore, 'hidden: the key sends nothing');
    // another member's emote arrives as an event
    await page.evaluate(() => window.__fake.engine.pushEmote(2, 'whistle'));
    await runFor(page, 100);
    assert.equal(await page.evaluate(() => window.__vtPage.walk.others.find((a) => a.id === 2).emote.kind), 'whistle');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('member actions, account flags, jam time and badges', { timeout: 120000 }, async () => {
  suite.api.reset();
  suite.api.store.me.flags = ['audience-mode', 3];
  suite.api.store.jamSeconds = 3725;
  const { page, errors, close } = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url });
  try {
    assert.ok(await runUntil(page, () => page.evaluate(() => window.__vtPage.accountFlags.loaded)));
    await runFor(page, 2500);
    assert.equal(suite.api.requests.filter((r) => r.method === 'GET' && r.path === '/v1/me').length, 1, '/v1/me once per sign-in');
    assert.equal(suite.api.count('GET', '/v1/me/jam-time'), 0, 'no jam time outside a room');
    assert.deepEqual(await page.evaluate(() => window.__vtPage.accountFlags.list), ['audience-mode']);
    await enterRoom(page);
    assert.ok(await runUntil(page, () => page.evaluate(() => window.__vtPage.jamTime.seconds !== null)));
    assert.equal(suite.api.count('GET', '/v1/me/jam-time'), 1);
    assert.equal(await page.evaluate(() => window.__vtPage.jamTime.seconds), 3725);

    // block: the message at once (the audience-mode flag adds the broadcast line), then block.set
    const blocked = await page.evaluate(() => window.__vtPage.actions.blockMember('acc-2', '阿明'));
    assert.equal(blocked, true);
    assert.deepEqual(await sent(page, 'block.set'), [{ account_id: 'acc-2', blocked: true }]);

    // report: the mail to support only, its subject and body in this UTC−3:30 zone
    const mail = await page.evaluate(() => {
      const a = window.__vtPage.actions;
      a.actionHost.openMail = (url) => { window.__mail = url; };
      a.actionHost.now = () => new Date('2026-12-17T02:05:00Z');
      a.reportMember({ name: '阿明', id: 2, account: 'acc-2', inRoom: true });
      const u = new URL(window.__mail);
      return { to: u.protocol + u.pathname, keys: [...u.searchParams.keys()], subject: u.searchParams.get('subject'), body: u.searchParams.get('body') };
    });
    assert.deepEqual(mail, {
      to: 'mailto:support@vantrelo.app', keys: ['subject', 'body'], subject: 'Vantrelo 檢舉:阿明(邀請碼 K7RM3Q)',
      body: '時間:2026-12-16 22:35(UTC-3.5)\r\n邀請碼:K7RM3Q\r\n被檢舉的人:阿明(編號 2)\r\n檢舉人:測試鼓手\r\n\r\n發生了什麼事:\r\n\r\n\r\n(請附上聊天畫面的截圖:Vantrelo 不保存聊天內容和聲音)',
    });

    // remove: the success text waits for the server; a refusal shows its error
    const gate = suite.api.hold('POST', '/v1/rooms/');
    await page.evaluate(() => { window.__removed = window.__vtPage.actions.removeMember({ name: '阿明', account: 'acc-2' }); });
    await runFor(page, 300);
    assert.notEqual(await page.evaluate(() => window.__vtPage.stageText()), '已經請 阿明 離開練團室。');
    gate.release();
    assert.equal(await page.evaluate(() => window.__removed), true);
    assert.equal(await page.evaluate(() => window.__vtPage.stageText()), '已經請 阿明 離開練團室。');
    assert.deepEqual(suite.api.store.kicks.map((k) => k.account_id), ['acc-2']);
    suite.api.script('POST', '/v1/rooms/', { status: 403, body: { code: 'not_host', message: '只有房主能請人離開' } }, 1);
    assert.equal(await page.evaluate(() => window.__vtPage.actions.removeMember({ name: '小美', account: 'acc-3' })), false);
    assert.equal(await page.evaluate(() => window.__vtPage.stageText()), '只有房主能請人離開');

    // badges: 120 ids in batches of 50, 50 and 20; within 300 s nothing more; no class outside the list
    suite.api.store.badges = { [uuid(7)]: { item: 'badge.founder-amber', number: 7, lit: true } };
    await page.evaluate((ids) => { for (const id of ids) window.__vtPage.badges.badgeOf(id); }, Array.from({ length: 120 }, (_, i) => uuid(i + 1)));
    await runUntil(page, () => suite.api.requests.filter((r) => r.path.startsWith('/v1/accounts?ids=')).length === 3 && page.evaluate(() => window.__vtPage.badges.badgeCache.asking.size === 0));
    const asked = suite.api.requests.filter((r) => r.path.startsWith('/v1/accounts?ids='));
    assert.deepEqual(asked.map((r) => r.path.split('=')[1].split(',').length), [50, 50, 20]);
    await page.evaluate((ids) => { for (const id of ids) window.__vtPage.badges.badgeOf(id); }, Array.from({ length: 120 }, (_, i) => uuid(i + 1)));
    await runFor(page, 300);
    assert.equal(suite.api.requests.filter((r) => r.path.startsWith('/v1/accounts?ids=')).length, 3, 'a cache hit asks nothing');
    const lamps = await page.evaluate((id) => {
      const b = window.__vtPage.badges;
      const good = b.badgeLamp(b.badgeOf(id));
      return { good: good && good.className, outside: b.badgeLamp({ item: 'badge.x', kind: 'evil', lit: true }) };
    }, uuid(7));
    assert.deepEqual(lamps, { good: 'vt-lamp amber', outside: null });

    // the wardrobe's badges: owned ones only; choosing one patches the skins and asks /v1/me again
    suite.api.store.items = ['badge.founder-blue', 'badge.founder-amber'];
    suite.api.store.me.badge = { item: 'badge.founder-blue', number: 12, lit: true };
    await page.evaluate(() => { window.__vtPage.refreshAccount(); window.__vtPage.badges.loadOwnedItems(); });
    assert.ok(await runUntil(page, () => page.evaluate(() => !!window.__vtPage.badges.ownedItems() && window.__vtPage.accountFlags.badge?.number === 12)));
    const section = await page.evaluate(() => {
      const box = document.createElement('div');
      box.id = 'badge-probe';
      box.style.cssText = 'position: fixed; top: 0; left: 0; z-index: 40'; // above the room's mixer
      document.body.append(box);
      box.append(window.__vtPage.badges.badgeWardrobeSection());
      const avatar = document.createElement('div');
      avatar.append(document.createElement('canvas'));
      window.__vtPage.badges.decorateAvatar(avatar, { item: 'badge.founder-amber', lit: true });
      return {
        caption: box.querySelector('.badge-caption').textContent,
        choices: [...box.querySelectorAll('button')].map((b) => [b.id, b.getAttribute('aria-pressed'), b.textContent]),
        avatar: avatar.className, frame: avatar.querySelectorAll('.vt-av-frame').length,
      };
    });
    assert.deepEqual(section, {
      caption: '創團徽章 No. 12 · 名字旁的燈、頭像的框、小卡的徽章都會換成選的這一個',
      choices: [['badge:badge.founder-blue', 'true', '藍燈創團徽章'], ['badge:badge.founder-amber', 'false', '琥珀創團徽章']],
      avatar: 'vt-av amber lit', frame: 1,
    });
    const meBefore = suite.api.requests.filter((r) => r.method === 'GET' && r.path === '/v1/me').length;
    await page.click('[id="badge:badge.founder-amber"]');
    assert.ok(await runUntil(page, () => suite.api.requests.filter((r) => r.method === 'GET' && r.path === '/v1/me').length === meBefore + 1));
    await runUntil(page, () => page.evaluate(() => !window.__vtPage.accountFlags.loading));
    assert.deepEqual(suite.api.store.skins, [{ items: [{ slot: 'badge', id: 'badge.founder-amber' }] }]);
    assert.equal(suite.api.requests.filter((r) => r.method === 'GET' && r.path === '/v1/me').length, meBefore + 1);
    assert.deepEqual(await page.evaluate(() => window.__vtPage.accountFlags.badge), { item: 'badge.founder-amber', number: 12, lit: true });
    assert.deepEqual(await page.evaluate(() => window.__vtPage.accountFlags.list), ['audience-mode'], 'the flags are not read again');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

function uuid(n) {
  return n.toString(16).padStart(8, '0') + '-1111-4222-8333-444455556666';
}
