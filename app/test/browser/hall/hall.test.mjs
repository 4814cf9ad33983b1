// The hall over the fake engine and the fake REST API: the room street with its pages and
// columns, and the road into a room by invite code.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, screenshot, openShellPage, runFor, runUntil, resizeTo } from '../harness.mjs';

const suite = browserSuite({ api: true });
const HOSTILE = '<img src=x onerror=alert(1)>';

function rooms(n, now) {
  const list = [];
  for (let i = 0; i < n; i++) {
    list.push({
      id: 'r' + i, name: i === 3 ? HOSTILE : '房間' + i, owner_name: i === 5 ? '<b>阿明</b>' : '團長' + i, code: i % 2 ? 'ABCD2' + (i % 10) : undefined,
      public: i % 2 === 1, people: 1, capacity: 5, region: 'taiwan', closes_at: new Date(now + 61 * 60000 + 30000).toISOString(),
    });
  }
  return list;
}

const cards = (page) => page.evaluate(() => [...document.querySelectorAll('#hall .room-card')].map((c) => c.querySelector('.rc-title').textContent));
const dialogShown = (page) => page.evaluate(() => [...document.querySelectorAll('.hall-dialog')].filter((d) => !d.hidden).map((d) => d.dataset.dialog));
const codeShown = (page, dialog) => page.evaluate((d) => [...document.querySelectorAll('.hall-dialog[data-dialog="' + d + '"] .code-cell')].map((c) => c.textContent).join(''), dialog);
const paste = (page, text) => page.evaluate((t) => {
  const data = new DataTransfer();
  data.setData('text/plain', t);
  document.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
}, text);

test('room street: 13 rooms on 2 pages of 12, columns by width, names stay text', { timeout: 120000 }, async () => {
  suite.api.reset();
  const { page, errors, close } = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url });
  try {
    await page.evaluate(() => { window.__alerts = 0; window.alert = () => { window.__alerts += 1; }; });
    await page.evaluate((list) => window.__fake.engine.set({ events: { rooms: { rooms: list } } }), rooms(13, await page.evaluate(() => Date.now())));
    await runFor(page, 400);
    assert.equal(await page.evaluate(() => document.body.classList.contains('hall')), true);
    const first = await cards(page);
    assert.equal(first.length, 12);
    assert.equal(first[3], HOSTILE, 'the hostile name is shown as its own text');
    const nav = await page.evaluate(() => [...document.querySelectorAll('.hall-pages > *')].map((b) => b.textContent + (b.disabled ? '!' : '')));
    assert.deepEqual(nav, ['共 13 間', '上一頁!', '1', '2', '下一頁']);
    const card = await page.evaluate(() => {
      const c = document.querySelectorAll('#hall .room-card')[5];
      return { owner: c.querySelector('.rc-owner').textContent, time: c.querySelector('.rc-time').textContent, action: c.querySelector('.rc-action').textContent };
    });
    assert.deepEqual(card, { owner: '房主 <b>阿明</b>', time: '距離結束 1 小時 1 分', action: '公開' });
    assert.equal(await page.evaluate(() => document.querySelectorAll('#hall img, #hall b').length), 0, 'no markup from room records');
    // each card shows its room's scene: a dark-rock room differs from the default picture
    await page.evaluate((list) => {
      list[0].scene = { theme_id: 'theme.dark-rock' };
      window.__fake.engine.set({ events: { rooms: { rooms: list } } });
    }, rooms(13, await page.evaluate(() => Date.now())));
    await runFor(page, 400);
    const previews = await page.evaluate(() => {
      const pics = [...document.querySelectorAll('#hall canvas.rc-preview')];
      const mean = (c) => { const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data; let n = 0; for (let i = 0; i < d.length; i += 4) n += d[i] + d[i + 1] + d[i + 2]; return n / (d.length / 4); };
      return { count: pics.length, size: pics[0].width + 'x' + pics[0].height, rock: mean(pics[0]), plain: mean(pics[1]), fonts: ['--hall-s', '--hall-m', '--hall-l', '--hall-xl'].map((v) => document.getElementById('hall').style.getPropertyValue(v)) };
    });
    assert.deepEqual([previews.count, previews.size, previews.fonts], [12, '256x160', ['12px', '24px', '24px', '36px']]);
    assert.ok(previews.plain > 0 && previews.rock < previews.plain - 20, 'the dark room is darker than the default one: ' + JSON.stringify(previews));
    await screenshot(page, 'hall-street');

    await page.click('.hall-pages button:has-text("下一頁")');
    await runFor(page, 100);
    assert.deepEqual(await cards(page), ['房間12']);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), '2', 'focus stays on the navigation');
    // the list shrinks to one page: the page is clamped
    await page.evaluate((list) => window.__fake.engine.set({ events: { rooms: { rooms: list } } }), rooms(12, await page.evaluate(() => Date.now())));
    assert.ok(await runUntil(page, async () => (await cards(page)).length === 12), 'back on one page of 12');

    const columns = [];
    for (const width of [1300, 1200, 850, 500]) {
      await resizeTo(page, { width, height: 820 });
      await runFor(page, 100);
      columns.push(await page.evaluate(() => getComputedStyle(document.querySelector('.hall-rooms')).gridTemplateColumns.split(' ').length));
    }
    assert.deepEqual(columns, [4, 3, 2, 1]);
    assert.equal(await page.evaluate(() => window.__alerts), 0);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('join by code: the pasted message gives K7RM3Q, a wrong code, the entry dialog and the room', { timeout: 120000 }, async () => {
  suite.api.reset();
  const { page, errors, close } = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url });
  try {
    await runFor(page, 200);
    await page.click('#hall [data-action="join"]');
    await runFor(page, 100);
    assert.deepEqual(await dialogShown(page), ['join']);
    await paste(page, '邀請碼 k7rm3q,快來');
    assert.equal(await codeShown(page, 'join'), 'K7RM3Q');
    await page.keyboard.press('Z');
    await page.keyboard.press('Backspace');
    await page.keyboard.press('0');
    await page.keyboard.press('I');
    assert.equal(await codeShown(page, 'join'), 'K7RM3', 'a seventh key is dropped, Backspace deletes, 0 and I are no code symbols');
    await paste(page, 'AB CD2345');
    assert.equal(await codeShown(page, 'join'), 'CD2345');

    // no room has this code
    await page.keyboard.press('Enter');
    assert.ok(await runUntil(page, () => page.evaluate(() => document.querySelector('[data-dialog="join"] .hd-error').textContent === '邀請碼不對')));

    // a private room found by its code: the entry dialog, the player seat, entering muted
    suite.api.store.rooms.r9 = { id: 'r9', name: '週五爵士即興', owner_name: '阿明', public: false, people: 2, capacity: 5, secret_code: 'K7RM3Q' };
    await paste(page, '邀請碼 k7rm3q,快來');
    await page.click('[data-dialog="join"] .hd-go');
    assert.ok(await runUntil(page, async () => (await dialogShown(page))[0] === 'entry'));
    const entry = await page.evaluate(() => {
      const d = document.querySelector('[data-dialog="entry"]');
      return {
        title: d.querySelector('.hd-title').textContent, info: d.querySelector('.hd-info').innerText,
        seats: [...d.querySelectorAll('[data-seat]')].map((b) => b.dataset.seat + (b.getAttribute('aria-checked') === 'true' ? '*' : '')),
        mute: d.querySelector('.hd-mute').checked, go: d.querySelector('.hd-go').disabled,
      };
    });
    assert.deepEqual(entry, { title: '週五爵士即興', info: '房主 阿明 · 台上 2/5', seats: ['player*', 'audience', 'foh'], mute: true, go: false });
    await screenshot(page, 'hall-entry');
    await page.click('[data-dialog="entry"] .hd-go');
    assert.ok(await runUntil(page, () => page.evaluate(() => window.__vtPage.stage.key === 'room'), 4000), 'the room scene');
    assert.deepEqual((await page.evaluate(() => window.__fake.sent('room.join'))).at(-1), { code: 'K7RM3Q', muted: true });
    const entries = await page.evaluate(() => window.__fake.engine.analytics.filter(([n]) => n === 'room_entry'));
    assert.deepEqual(entries, [['room_entry', { from: 'code', seat: 'player', ok: true, warn: 'none', tone: false, muted: true }]]);
    assert.equal(await page.evaluate(() => document.body.classList.contains('hall')), false);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('a room the engine joined before the page showed is entered, and left with room.leave', { timeout: 120000 }, async () => {
  suite.api.reset();
  const { page, errors, close } = await openShellPage(suite.browser, suite.server.url, { scenario: 'in_room', apiUrl: suite.api.url });
  try {
    assert.ok(await runUntil(page, () => page.evaluate(() => window.__vtPage.stage.key === 'room'), 4000), 'the room scene');
    assert.deepEqual((await page.evaluate(() => window.__fake.sent('presence.set'))).filter((p) => !p.joined), [], 'the room is never left from the hall');
    await page.click('#sidebar .sb-leave');
    assert.ok(await runUntil(page, () => page.evaluate(() => document.body.classList.contains('hall')), 3000), 'back in the hall');
    assert.equal((await page.evaluate(() => window.__fake.sent('room.leave'))).length, 1);
    assert.equal(await page.evaluate(() => window.__fake.engine.state.room_state), null);
    await runFor(page, 1000);
    assert.equal(await page.evaluate(() => window.__vtPage.stage.key), 'lobby', 'not followed back into the room');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('closing the own room from the hall: a failure keeps the dialog, success hides the card while the list still holds it', { timeout: 120000 }, async () => {
  suite.api.reset();
  const { page, errors, close } = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url });
  try {
    const list = [{ id: 'r1', name: '別人的房', owner_name: '阿明', public: true, capacity: 5 }, { id: 'r2', mine: true, code: 'K7RM3Q', public: false, capacity: 4, state: 'open' }];
    suite.api.store.rooms.r2 = { id: 'r2' };
    await page.evaluate((rooms) => window.__fake.engine.set({ events: { rooms: { rooms } } }), list);
    await runFor(page, 400);
    assert.deepEqual(await cards(page), ['我的空間', '別人的房'], 'the own room comes first');
    assert.equal(await page.textContent('#hall [data-action="open"]'), '回到我的房間');
    suite.api.script('DELETE', '/v1/rooms/r2', { status: 500, body: { code: 'failed', message: '伺服器忙線' } }, 1);
    await page.click('#hall .rc-close');
    assert.deepEqual(await dialogShown(page), ['close']);
    await page.click('[data-dialog="close"] .hd-ok');
    assert.ok(await runUntil(page, () => page.evaluate(() => document.querySelector('[data-dialog="close"] .hd-error').textContent === '伺服器忙線')));
    assert.deepEqual(await dialogShown(page), ['close'], 'a failed close leaves the dialog open');
    await page.click('[data-dialog="close"] .hd-ok');
    assert.ok(await runUntil(page, async () => (await dialogShown(page)).length === 0), 'closed');
    assert.deepEqual(await cards(page), ['別人的房']);
    await runFor(page, 600);
    assert.deepEqual(await cards(page), ['別人的房'], 'hidden while the long-poll still lists it');
    assert.equal(suite.api.store.rooms.r2, undefined);
    assert.equal(await page.textContent('#hall [data-action="open"]'), '＋ 開房');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('readiness: the audio line, a wireless warning, silence after 5 s, the speaker test, the part, and what the entry reports', { timeout: 120000 }, async () => {
  suite.api.reset();
  const { page, errors, close } = await openShellPage(suite.browser, suite.server.url,
    { scenario: 'dev_account', apiUrl: suite.api.url, snapshot: { net: 'wifi', input_levels: [-80, -80], look: 'h=pixie,i=d' } });
  const ready = (dialog) => page.evaluate((d) => {
    const r = document.querySelector('[data-dialog="' + d + '"] .readiness');
    return {
      shown: !!r && !r.closest('[hidden]'), label: r.querySelector('.rd-label').textContent, device: r.querySelector('.rd-device').textContent,
      part: r.querySelector('.rd-instrument').textContent, tone: r.querySelector('.rd-tone-msg').textContent,
      warn: [...r.querySelectorAll('.rd-warn')].filter((w) => !w.hidden).map((w) => w.dataset.warn),
    };
  }, dialog);
  try {
    await page.evaluate(() => window.__fake.engine.set({ events: { rooms: { rooms: [{ id: 'r1', name: '練團', owner_name: '阿明', public: true, people: 1, capacity: 5, region: 'taiwan' }] } } }));
    await runFor(page, 300);
    // the open form carries the block in its bar
    await page.click('#hall [data-action="open"]');
    await runFor(page, 200);
    assert.deepEqual(await ready('open'), { shown: true, label: '錄音介面:', device: 'ASIO · Focusrite USB ASIO · 第 1 軌', part: '鼓', tone: '', warn: ['wifi'] });
    await page.keyboard.press('Escape');

    // the entry dialog: the player seat shows it; the silence warning comes after 5 s without sound
    await page.click('#hall .room-card');
    await runFor(page, 200);
    assert.deepEqual(await ready('entry'), { shown: true, label: '錄音介面', device: 'ASIO · Focusrite USB ASIO · 第 1 軌', part: '鼓', tone: '', warn: ['wifi'] });
    await runFor(page, 5000, 250);
    assert.deepEqual((await ready('entry')).warn, ['silent', 'wifi']);
    await screenshot(page, 'hall-readiness');
    // a sound over -50 dB clears it for the rest of the dialog
    await page.evaluate(() => window.__fake.engine.pushMeters({ input_levels: [-30, -80] }));
    await runFor(page, 400);
    await page.evaluate(() => window.__fake.engine.pushMeters({ input_levels: [-80, -80] }));
    await runFor(page, 400);
    assert.deepEqual((await ready('entry')).warn, ['wifi']);

    // the part steps through the look's instruments
    await page.click('[data-dialog="entry"] .rd-next');
    assert.ok(await runUntil(page, async () => (await ready('entry')).part === '貝斯'));
    assert.deepEqual((await page.evaluate(() => window.__fake.sent('look.instrument'))).at(-1), { instrument: 'b' });

    // the speaker test: its refusal under the button
    await page.evaluate(() => window.__fake.engine.refuseNext('audio.test_tone', 'no_audio', '錄音介面還沒打開,放不了提示音'));
    await page.click('[data-dialog="entry"] .rd-tone');
    assert.ok(await runUntil(page, async () => (await ready('entry')).tone === '錄音介面還沒打開,放不了提示音'));
    assert.deepEqual(await page.evaluate(() => window.__fake.sent('audio.test_tone')), [{}]);

    // closing by the player reports the entry with the first warning and the tried tone
    await page.keyboard.press('Escape');
    await runFor(page, 200);
    const entries = await page.evaluate(() => window.__fake.engine.analytics.filter(([n]) => n === 'room_entry'));
    assert.deepEqual(entries, [['room_entry', { from: 'list', seat: 'player', ok: false, warn: 'wifi', tone: true, muted: true }]]);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('before any room the input is heard: the hall\'s meter, the open dialog\'s readiness and the setup panel\'s detection', { timeout: 120000 }, async () => {
  suite.api.reset();
  // The engine starts with its input paused; only what the page asks for opens it.
  const { page, errors, close } = await openShellPage(suite.browser, suite.server.url,
    { scenario: 'dev_account', apiUrl: suite.api.url, snapshot: { inputs: [1], input_levels: [-80, -80] } });
  const meter = () => page.evaluate(() => Number(document.querySelector('#hall .hall-meter').getAttribute('aria-valuenow')));
  const captured = () => page.evaluate(() => (window.__fake.sent('audio.capture').at(-1) || {}).on);
  const play = (levels) => page.evaluate((l) => window.__fake.engine.pushMeters({ input_levels: l }), levels);
  try {
    await runFor(page, 300);
    assert.equal(await captured(), true, 'the hall with no panel asks for the input');
    await play([-30, -80]);
    assert.ok(await runUntil(page, async () => (await meter()) === 12), 'the hall meter follows the player: ' + (await meter()));
    await screenshot(page, 'hall-meter-before-a-room');

    // The open dialog: the player plays on; no "nothing heard" warning after its 5 s.
    await page.click('#hall [data-action="open"]');
    await runFor(page, 200);
    await play([-30, -80]);
    await runFor(page, 6000, 250);
    const warned = await page.evaluate(() => [...document.querySelectorAll('[data-dialog="open"] .rd-warn')].filter((w) => !w.hidden).map((w) => w.dataset.warn));
    assert.deepEqual(warned, [], 'heard while the dialog is open');
    assert.equal(await captured(), true);
    await page.keyboard.press('Escape');
    await runFor(page, 200);

    // The setup panel before a room: with no channel chosen the engine detects the one played.
    await page.evaluate(() => window.__fake.engine.set({ inputs: [], input: null, input_levels: [-80, -80] }));
    await page.click('#hall [data-action="setup"]');
    await runFor(page, 300);
    assert.equal(await page.evaluate(() => window.__vtPage.openPanelName()), 'setup');
    assert.ok((await page.evaluate(() => window.__vtPage.panelTexts())).includes('偵測中:彈一下樂器,或直接按一軌'));
    await play([-80, -20]);
    assert.ok(await runUntil(page, async () => (await page.evaluate(() => window.__vtPage.panelTexts())).includes('Input 2 · 單聲道')),
      'the detected channel shows');
    assert.equal(await captured(), true);
    // A panel that closes or opens over the hall moves the canvas over it at once, not a frame later.
    const laid = await page.evaluate(() => {
      window.__vtPage.closePanel();
      const closed = document.body.classList.contains('hall-device');
      window.__vtPage.openPanel('setup');
      return [closed, document.body.classList.contains('hall-device')];
    });
    assert.deepEqual(laid, [false, true]);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('first-visit tips: the help tip under its tab, then the wardrobe tip; a later run shows only the wardrobe tip', { timeout: 120000 }, async () => {
  suite.api.reset();
  const tips = (page) => page.evaluate(() => ['help-tip', 'wardrobe-tip'].map((id) => {
    const t = document.getElementById(id);
    return t && !t.hidden ? id : null;
  }).filter(Boolean));
  let run = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url });
  try {
    await run.page.evaluate(() => { localStorage.clear(); sessionStorage.clear(); localStorage.setItem('vt-test-tips', '1'); });
    await run.page.reload();
    await runFor(run.page, 1500);
    assert.deepEqual(await tips(run.page), ['help-tip']);
    const place = await run.page.evaluate(() => {
      const tip = document.getElementById('help-tip').getBoundingClientRect();
      const tab = document.querySelector('.hall-top [data-action="help"]');
      const r = tab.getBoundingClientRect();
      return { below: Math.round(tip.top - r.bottom), marked: tab.classList.contains('hall-tip-on'), text: document.getElementById('help-tip').textContent };
    });
    assert.deepEqual(place, { below: 12, marked: true, text: '第一次來嗎？聽不到自己、怎麼放伴奏、DAW 怎麼接，按這裡都查得到。×' });
    await screenshot(run.page, 'hall-tip');
    // the help tab opens help "from the tip" and marks it seen
    await run.page.click('.hall-top [data-action="help"]');
    await runFor(run.page, 200);
    assert.deepEqual((await run.page.evaluate(() => window.__fake.engine.analytics.filter(([n]) => n === 'help_open'))).map(([, p]) => p.from), ['tip']);
    await run.page.keyboard.press('Escape');
    await runFor(run.page, 200);
    assert.deepEqual(await tips(run.page), ['wardrobe-tip']);
    assert.equal(await run.page.evaluate(() => localStorage.getItem('vt-help-tip-seen')), '1');
    assert.deepEqual(run.errors, []);
  } finally {
    await run.close();
  }
  // a later run: not a first visit, the wardrobe tip until it is closed
  run = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url });
  try {
    await runFor(run.page, 1500);
    assert.deepEqual(await tips(run.page), ['wardrobe-tip']);
    await run.page.click('#wardrobe-tip .ht-close');
    await runFor(run.page, 200);
    assert.deepEqual(await tips(run.page), []);
    assert.equal(await run.page.evaluate(() => localStorage.getItem('vt-wardrobe-tip-seen')), '1');
    assert.deepEqual(run.errors, []);
  } finally {
    await run.close();
  }
});

test('the instrument menu: the current one checked and focused, arrows, a pick is saved, Escape and a press outside close it', { timeout: 120000 }, async () => {
  suite.api.reset();
  const { page, errors, close } = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url, snapshot: { look: 'h=pixie,i=eg' } });
  const menu = () => page.evaluate(() => {
    const m = document.querySelector('.ip-menu');
    return { open: !m.hidden, focus: document.activeElement.textContent, checked: [...m.querySelectorAll('[aria-checked="true"]')].map((b) => b.textContent) };
  });
  try {
    await runFor(page, 300);
    await page.click('#hall [data-action="instrument"]');
    assert.deepEqual(await menu(), { open: true, focus: '電吉他', checked: ['電吉他'] });
    assert.equal(await page.evaluate(() => document.querySelectorAll('.ip-item').length), 10);
    await page.keyboard.press('ArrowDown');
    assert.equal((await menu()).focus, '弦樂');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowUp');
    assert.equal((await menu()).focus, '木吉他');
    await page.keyboard.press('Escape');
    assert.deepEqual(await menu(), { open: false, focus: '換樂器', checked: ['電吉他'] });
    // a pick goes to the engine and the hall shows it
    await page.click('#hall [data-action="instrument"]');
    await page.click('.ip-item[data-code="k"]');
    assert.ok(await runUntil(page, () => page.evaluate(() => document.querySelector('.hall-instrument').textContent === '鍵盤')));
    assert.deepEqual(await page.evaluate(() => window.__fake.sent('look.instrument')), [{ instrument: 'k' }]);
    assert.equal((await menu()).open, false);
    // the same one again sends nothing; a press outside closes
    await page.click('#hall [data-action="instrument"]');
    await page.click('.ip-item[data-code="k"]');
    await page.click('#hall [data-action="instrument"]');
    await page.mouse.click(600, 600);
    assert.equal((await menu()).open, false);
    assert.deepEqual(await page.evaluate(() => window.__fake.sent('look.instrument')), [{ instrument: 'k' }]);
    await screenshot(page, 'hall-instrument');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
