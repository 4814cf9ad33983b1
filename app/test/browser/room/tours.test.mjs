// The room tours over the fake engine and REST API: each group steps through its targets, the
// card stands beside what it points at, a finished tour stays finished, a covering layer hides
// the card until it closes, and broken storage shows the tours on every load. The card's buttons
// and the room's are pressed with the mouse where they are.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, screenshot, runFor, runUntil, untilBooted, openShellPage, enterRoom, setRoom, stageText, beHost, press } from '../harness.mjs';
import { addConversation, peerMessage, conversationList } from '../../doubles/fake-api.mjs';

const suite = browserSuite({ api: true });

const KEYS = { player: 'vt-tour-player-seen', host: 'vt-tour-host-seen', host_live: 'vt-tour-host-live-seen', foh: 'vt-tour-foh-seen' };

/**
 * Opens the page with the tours allowed: the groups in `seen` marked finished, the others not;
 * `store(api store)` runs before the page opens, `prepare(page)` before the room is entered and
 * `entered(page)` after; `config` goes to the fake shell.
 */
async function openWithTours({ seen = [], initScript = null, prepare = null, store = null, entered = null, config = {} } = {}) {
  suite.api.reset();
  if (store) store(suite.api.store);
  const opened = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url, ...config }, { initScript });
  const { page } = opened;
  try {
    await page.evaluate(([keys, done]) => {
      try {
        localStorage.setItem('vt-test-tours', '1');
        for (const [id, key] of Object.entries(keys)) {
          if (done.includes(id)) localStorage.setItem(key, '1');
          else localStorage.removeItem(key);
        }
      } catch { /* broken storage: nothing to prepare */ }
    }, [KEYS, seen]);
    await reboot(page);
    if (prepare) await prepare(page);
    await enterRoom(page);
    if (entered) await entered(page);
  } catch (e) {
    await opened.close();
    throw e;
  }
  return opened;
}

async function reboot(page) {
  await page.reload();
  await untilBooted(page);
}

/** What the card shows, or null while it is hidden. */
const card = (page) => page.evaluate(() => {
  const root = document.getElementById('tour');
  if (!root || root.hidden) return null;
  const q = (s) => root.querySelector(s);
  return {
    tag: q('.tour-tag').textContent, head: q('.tour-head').textContent,
    lines: [...root.querySelectorAll('.tour-line')].map((l) => l.textContent),
    next: q('.tour-next').textContent, help: !q('.tour-help').hidden, side: q('.tour-card').dataset.side,
    dim: root.classList.contains('tour-dim'), pics: root.querySelectorAll('.tour-pics .hp-pic').length,
    focused: document.activeElement === q('.tour-next'),
  };
});
const cardShows = (page) => runUntil(page, async () => (await card(page)) !== null, 3000);
const cardGone = (page) => runUntil(page, async () => (await card(page)) === null, 3000);

/** The highlight frame and the target: the frame 4 px outside the target's union, and the card clear of it. */
async function framesTarget(page, selector) {
  return page.evaluate((sel) => {
    const rects = [...document.querySelectorAll(sel)].filter((n) => n.getClientRects().length && !n.closest('[hidden]')).map((n) => n.getBoundingClientRect());
    if (!rects.length) return 'no target';
    const left = Math.min(...rects.map((r) => r.left));
    const top = Math.min(...rects.map((r) => r.top));
    const right = Math.max(...rects.map((r) => r.right));
    const bottom = Math.max(...rects.map((r) => r.bottom));
    const f = document.querySelector('#tour .tour-frame').getBoundingClientRect();
    const c = document.querySelector('#tour .tour-card').getBoundingClientRect();
    const near = (a, b) => Math.abs(a - b) <= 1.5;
    if (!(near(f.left, left - 4) && near(f.top, top - 4) && near(f.right, right + 4) && near(f.bottom, bottom + 4))) {
      return 'frame ' + JSON.stringify([f.left, f.top, f.right, f.bottom]) + ' around ' + JSON.stringify([left, top, right, bottom]);
    }
    const overlap = c.left < right && c.right > left && c.top < bottom && c.bottom > top;
    const inside = c.left >= 7.5 && c.top >= 7.5 && c.right <= innerWidth - 7.5 && c.bottom <= innerHeight - 7.5;
    return overlap ? 'card over target' : inside ? 'ok' : 'card outside the window';
  }, selector);
}

test('tours: a player steps through the first-time tour by its buttons, each step framed; a finished tour never repeats', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openWithTours();
  try {
    // the room's relay carries the solo queue: its step applies
    await setRoom(page, { solo: { v: 1, current: null, queue: [] } });
    assert.ok(await cardShows(page), 'the player tour starts in the room');
    const targets = ['#mixer-strip', '#mixer-strip .mix-track > .mix-ch.own', '#mixer-strip .mix-strip-solo', '#sb-tab-backing, #sb-tool-backing', '#sb-tab-record', '#sidebar [data-sb="chart"]'];
    const heads = [];
    for (let i = 0; i < targets.length; i++) {
      await runFor(page, 150);
      const c = await card(page);
      assert.equal(c.tag, '第一次進練團室 · ' + (i + 1) + ' / 6');
      assert.equal(c.next, i === targets.length - 1 ? '知道了' : '下一步');
      assert.equal(c.help, true);
      assert.equal(c.dim, false, 'a target on screen: no dimming');
      assert.equal(await framesTarget(page, targets[i]), 'ok', 'step ' + (i + 1) + ' frames ' + targets[i]);
      if (i === 0) assert.equal(c.focused, true, 'the next button has the focus');
      if (i === 1) {
        assert.equal(c.pics, 3, 'the three monitor-knob pictures');
        assert.deepEqual(c.lines, ['Vantrelo 不會把你的聲音傳回耳機。', '把錄音介面的 MONITOR MIX 旋鈕轉到 INPUT & USB 之間，', '就能同時聽到自己和團員。', '沒有這顆旋鈕，就上網查你的介面怎麼調監聽比例～']);
        await screenshot(page, 'tour-player-step2');
      }
      heads.push(c.head);
      await press(page, '#tour .tour-next');
    }
    assert.deepEqual(heads, ['這是你的耳機混音', '聽不到自己，要調錄音介面', '輪流 Solo 可以排棒次', '放 YouTube 或音檔當伴奏', '把這次練團錄下來', '譜架：找譜、一起看譜']);
    assert.ok(await cardGone(page), '知道了 ends the tour');
    assert.equal(await page.evaluate(() => localStorage.getItem('vt-tour-player-seen')), '1');
    // out of the room and in again, and after a reload: never again
    await page.evaluate(() => window.__vtPage.leaveRoom());
    await runFor(page, 500);
    await enterRoom(page);
    await runFor(page, 600);
    assert.equal(await card(page), null);
    await reboot(page);
    await enterRoom(page);
    await runFor(page, 600);
    assert.equal(await card(page), null, 'the seen key holds across loads');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('tours: Esc ends the tour as its last button does; an open message window steps aside for the card and comes back', { timeout: 120000 }, async () => {
  let chat = null;
  const { page, errors, close } = await openWithTours({
    store: (s) => {
      chat = addConversation(s, { account_id: 'acc-m', display_name: '小美' });
      peerMessage(s, chat.id, '晚上練?');
    },
    // a message window open in the hall, before the room
    prepare: async (p) => {
      await p.evaluate((list) => { const e = window.__fake.engine; e.set({ events: { ...e.state.events, conversations: { conversations: list } } }); }, conversationList(suite.api.store));
      const head = '#dm .dm-head-open[data-key="' + chat.id + '"]';
      assert.ok(await runUntil(p, () => p.isVisible(head)));
      await press(p, head);
      assert.ok(await runUntil(p, () => p.isVisible('#dm .dm-win')));
    },
  });
  // where the mixer is not the element under the pointer, on a grid over it
  const mixerCovered = () => page.evaluate(() => {
    const r = document.getElementById('mixer-strip').getBoundingClientRect();
    const out = [];
    for (let fx = 0.05; fx < 1; fx += 0.1) {
      for (let fy = 0.05; fy < 1; fy += 0.1) {
        const x = r.left + fx * r.width;
        const y = r.top + fy * r.height;
        const e = document.elementFromPoint(x, y);
        if (!e || !(e.closest('#mixer-strip') || e.closest('#tour'))) out.push([Math.round(x), Math.round(y), e && (e.id || e.className)]);
      }
    }
    return out;
  });
  try {
    assert.ok(await cardShows(page));
    assert.equal((await card(page)).head, '這是你的耳機混音');
    assert.deepEqual(await mixerCovered(), [], 'the whole mixer the card points at is seen');
    await screenshot(page, 'tour-over-message-window');
    // with the focus outside the card, Esc first brings it back to the card, as any key does
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('Escape');
    await runFor(page, 200);
    assert.ok(await cardShows(page), 'an Esc from outside the card keeps it');
    assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.className), 'tour-next');
    await page.keyboard.press('Escape');
    assert.ok(await cardGone(page), 'Esc ends the tour');
    assert.equal(await page.evaluate(() => localStorage.getItem('vt-tour-player-seen')), '1', 'as finished');
    assert.ok(await runUntil(page, () => page.isVisible('#dm .dm-win')), 'the window is back');
    assert.equal(await page.textContent('#dm .dm-win .dm-win-name'), '小美');
    await press(page, '#dm .dm-win .dm-min');
    assert.equal(await page.isVisible('#dm .dm-win'), false, 'and answers the pointer');
    // out of the room and in again: the tour stays finished
    await page.evaluate(() => window.__vtPage.leaveRoom());
    await runFor(page, 500);
    await enterRoom(page);
    await runFor(page, 600);
    assert.equal(await card(page), null);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('tours: without the solo queue its step is left out; leaving midway restarts at the first step; a target scrolled away dims; 看完整說明 opens the topic and ends the tour', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openWithTours();
  try {
    assert.ok(await cardShows(page));
    assert.equal((await card(page)).tag, '第一次進練團室 · 1 / 5');
    await press(page, '#tour .tour-next');
    await press(page, '#tour .tour-next');
    assert.equal((await card(page)).head, '放 YouTube 或音檔當伴奏');
    await page.evaluate(() => window.__vtPage.leaveRoom());
    assert.ok(await cardGone(page), 'the card goes with the room');
    assert.equal(await page.evaluate(() => localStorage.getItem('vt-tour-player-seen')), null, 'not marked seen');
    await enterRoom(page);
    assert.ok(await cardShows(page));
    assert.equal((await card(page)).head, '這是你的耳機混音', 'back at the first step');
    await press(page, '#tour .tour-next');
    // the own strip scrolled out of the mixer's view: the card centred over a dimmed page
    await page.evaluate(() => {
      const e = window.__fake.engine;
      const m = e.state.room_state.members;
      for (let id = 4; id <= 12; id++) m.push({ ...m[1], id, name: '團員' + id, account: (id.toString(16).padStart(8, '0') + 'a1b2c3d4e5f6a7b8c9d0e1f2').slice(0, 32) });
      e.state.room_state.capacity = 12;
      e.pushState();
    });
    assert.ok(await runUntil(page, () => page.evaluate(() => document.querySelectorAll('#mixer-strip .mix-track > .mix-ch').length === 12)));
    await page.evaluate(() => { const t = document.querySelector('#mixer-strip .mix-track'); t.scrollLeft = t.scrollWidth; });
    assert.ok(await runUntil(page, async () => (await card(page)).dim));
    assert.equal((await card(page)).side, 'center');
    assert.equal(await page.isVisible('#tour .tour-frame'), false);
    await page.evaluate(() => { document.querySelector('#mixer-strip .mix-track').scrollLeft = 0; });
    assert.ok(await runUntil(page, async () => !(await card(page)).dim));
    assert.equal(await framesTarget(page, '#mixer-strip .mix-track > .mix-ch.own'), 'ok');
    await press(page, '#tour .tour-help');
    assert.ok(await cardGone(page));
    assert.deepEqual(await page.evaluate(() => [window.__vtPage.helpState.open, window.__vtPage.helpState.topic]), [true, 'monitor']);
    assert.equal(await page.evaluate(() => localStorage.getItem('vt-tour-player-seen')), '1');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('tours: without the shell\'s YouTube tools the backing-track step offers files alone and says why', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openWithTours({ config: { appInfo: { youtube: false } } });
  try {
    assert.ok(await cardShows(page));
    await press(page, '#tour .tour-next');
    await press(page, '#tour .tour-next');
    const c = await card(page);
    assert.equal(c.head, '放音檔當伴奏');
    assert.deepEqual(c.lines, ['按「選曲」選自己的音檔。', '這個版本不能放 YouTube。', '按播放後，房裡每個人會同時聽到。', '誰都可以放、暫停、拖進度！']);
    assert.equal(await framesTarget(page, '#sb-tab-backing, #sb-tool-backing'), 'ok');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('tours: a help panel opened over a step hides the card, which comes back at the same step; no tour starts or shows over a covering layer', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openWithTours({
    prepare: (p) => p.evaluate(() => { window.__vtPage.showMessage('請彈幾下'); }),
  });
  try {
    await runFor(page, 800);
    assert.equal(await card(page), null, 'no tour starts over the stage message');
    await page.evaluate(() => window.__vtPage.showMessage(null));
    assert.ok(await cardShows(page));
    await press(page, '#tour .tour-next');
    assert.equal((await card(page)).tag, '第一次進練團室 · 2 / 5');
    // the sidebar's help button, pressed where it is while the card shows
    await press(page, '#sidebar [data-sb="help"]');
    assert.equal(await page.isVisible('#help-panel'), true);
    assert.ok(await cardGone(page), 'the help panel hides the card');
    await press(page, '#help-panel .hp-close');
    assert.ok(await cardShows(page), 'closing the help brings it back');
    assert.equal((await card(page)).tag, '第一次進練團室 · 2 / 5', 'at the same step');
    // each covering layer hides it while it is open
    const layers = [
      ['the stage message', () => window.__vtPage.showMessage('連不上'), () => window.__vtPage.showMessage(null)],
      ['a canvas panel', () => window.__vtPage.openPanel('setup'), () => window.__vtPage.closePanel()],
      ['the music stand', () => window.__vtPage.openStand(), () => document.querySelector('[aria-label="關閉譜架"]').click()],
      ['a user card', () => window.__vtPage.openMemberCard(2, { name: '阿明' }), () => document.querySelector('[data-card="close"]').click()],
    ];
    for (const [name, open, shut] of layers) {
      await page.evaluate(open);
      assert.ok(await cardGone(page), name + ' hides the card');
      const blocking = await page.evaluate(() => document.getElementById('tour').hidden);
      assert.equal(blocking, true);
      await page.evaluate(shut);
      assert.ok(await cardShows(page), name + ' closed: the card is back');
    }
    assert.equal((await card(page)).head, '聽不到自己，要調錄音介面');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('tours: a sound engineer in the foh seat gets two steps, 1 / 2; a picked engineer on stage gets three and no seat notice while it is pending', { timeout: 120000 }, async () => {
  let opened = await openWithTours({ seen: ['player'] });
  try {
    const { page } = opened;
    await runFor(page, 600);
    assert.equal(await card(page), null, 'the player tour was seen');
    await page.evaluate(() => {
      const e = window.__fake.engine;
      e.state.room_state.live = { stream: 'st', audience: 0, paused: false };
      e.state.room_state.members[0].seat = 'foh';
      e.state.room_state.foh = 1;
      e.pushState();
    });
    assert.ok(await cardShows(page), 'the foh tour starts');
    let c = await card(page);
    assert.deepEqual([c.tag, c.head, c.lines], ['房主請你當音控 · 1 / 2', '你現在是音控', ['觀眾聽到的聲音由你來調！']]);
    assert.equal(await framesTarget(page, '#mixer-strip .mix-body'), 'ok');
    await press(page, '#tour .tour-next');
    c = await card(page);
    assert.deepEqual([c.tag, c.head, c.next], ['房主請你當音控 · 2 / 2', '這一軌是觀眾聽到的', '知道了']);
    assert.equal(await framesTarget(page, '#mixer-strip .mix-masters [data-key="live-master"]'), 'ok');
    await screenshot(page, 'tour-foh-seat');
    await press(page, '#tour .tour-next');
    assert.ok(await cardGone(page));
    assert.equal(await page.evaluate(() => localStorage.getItem('vt-tour-foh-seen')), '1');
    assert.deepEqual(opened.errors, []);
  } finally {
    await opened.close();
  }
  // picked while on stage: the seat notice waits for the tour; once it was seen, the notice shows
  for (const seenFoh of [false, true]) {
    opened = await openWithTours({ seen: seenFoh ? ['player', 'foh'] : ['player'] });
    try {
      const { page } = opened;
      await runFor(page, 600);
      // on the air first (its own notice is read and put away), then picked
      await setRoom(page, { live: { stream: 'st', audience: 0, paused: false } });
      assert.ok(await runUntil(page, async () => (await stageText(page)) !== null));
      await page.evaluate(() => window.__vtPage.showMessage(null));
      await setRoom(page, { foh: 1 });
      await runFor(page, 800);
      if (seenFoh) {
        assert.equal(await stageText(page), '房主請你當音控，點「外場」調觀眾聽到的聲音');
        assert.equal(await card(page), null);
      } else {
        assert.equal(await stageText(page), null, 'the seat notice stays quiet while the tour is pending');
        assert.ok(await cardShows(page));
        const c = await card(page);
        assert.deepEqual([c.tag, c.head, c.lines.length], ['房主請你當音控 · 1 / 3', '你現在是音控', 2]);
      }
      assert.deepEqual(opened.errors, []);
    } finally {
      await opened.close();
    }
  }
});

test('tours: a host with another player gets the host tour, its names framed in the mixer', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openWithTours({ seen: ['player'] });
  try {
    await page.evaluate(() => { const e = window.__fake.engine; e.state.room_state.host = 1; e.set({ host: true }); });
    assert.ok(await cardShows(page));
    const c = await card(page);
    assert.deepEqual([c.tag, c.head, c.next], ['你是房主', '點團員的名牌可以請他離開', '知道了'], 'without live controls the live step is left out');
    assert.equal(await framesTarget(page, '#mixer-strip .mix-track > .mix-ch:not(.own):not(.device):not(.master) > .mix-name'), 'ok');
    await press(page, '#tour .tour-next');
    assert.ok(await cardGone(page));
    assert.equal(await page.evaluate(() => localStorage.getItem('vt-tour-host-seen')), '1');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('tours: with local storage broken the tour shows on every load and finishing it fails nothing', { timeout: 120000 }, async () => {
  const breakStorage = () => {
    const fail = () => { throw new DOMException('storage is off', 'SecurityError'); };
    Object.defineProperty(window, 'localStorage', { configurable: true, get: fail });
  };
  const { page, errors, close } = await openWithTours({ initScript: breakStorage });
  try {
    for (let load = 0; load < 2; load++) {
      if (load > 0) {
        await reboot(page);
        await enterRoom(page);
      }
      assert.ok(await cardShows(page), 'load ' + (load + 1) + ': the tour shows');
      assert.equal((await card(page)).tag, '第一次進練團室 · 1 / 5');
      for (let i = 0; i < 5; i++) await press(page, '#tour .tour-next');
      assert.ok(await cardGone(page), 'finished without a fault');
    }
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

// The host's tours with the live controls offered (the account's flag): the band's names, then the
// live switch; on the air, the audience row once a listener is in.
const NAMES = '#mixer-strip .mix-track > .mix-ch:not(.own):not(.device):not(.master) > .mix-name';
const LIVE = '#sidebar [data-sb="live"]';
const ROW = '#audience-row .aud-scroll';
const HOST_STEPS = [
  { target: NAMES, tag: '你是房主 · 1 / 2', head: '點團員的名牌可以請他離開', lines: ['點推桿上面團員的名牌，會打開他的小卡。', '掛機不在的人可以請他離開！'], next: '下一步' },
  { target: LIVE, tag: '你是房主 · 2 / 2', head: '開直播、找人當音控', lines: ['按這裡開放觀眾進來聽。', '之後可以指定一個人當音控，', '幫觀眾調聲音！'], next: '知道了' },
];
const HOST_LIVE_STEP = { target: ROW, tag: '你是房主 · 開直播後', head: '點觀眾可以請他當音控', lines: ['右上角是進來聽的觀眾。', '點頭像會打開他的小卡，', '可以請他當音控！'], next: '知道了' };
const seenMarks = (page) => page.evaluate((keys) => Object.fromEntries(Object.entries(keys).map(([id, key]) => [id, localStorage.getItem(key)])), KEYS);
const withLiveControls = (store) => { store.me.flags = ['audience-mode']; };

/**
 * Opens the page in the room with the live controls offered and, once the account's flags are in
 * and `beforeHost(page)` ran, makes the player the host.
 */
function openAsHost(beforeHost = null) {
  return openWithTours({
    seen: ['player'], store: withLiveControls,
    entered: async (page) => {
      assert.ok(await runUntil(page, () => page.evaluate(() => window.__vtPage.accountFlags.list.includes('audience-mode'))), 'the flags are read');
      if (beforeHost) await beforeHost(page);
      await beHost(page);
    },
  });
}

/**
 * The card shows `step`: its texts and buttons, framing its target with the card beside it. A card
 * may start in the frame before its target is laid out (the audience row comes after the tours in
 * a frame): it is read once it stands by a target.
 */
async function showsStep(page, step, what) {
  await runUntil(page, async () => { const c = await card(page); return !!c && !c.dim; });
  const c = await card(page);
  assert.ok(c, what + ': the card shows');
  assert.deepEqual({ tag: c.tag, head: c.head, lines: c.lines, next: c.next, help: c.help, dim: c.dim },
    { tag: step.tag, head: step.head, lines: step.lines, next: step.next, help: true, dim: false }, what);
  assert.equal(await framesTarget(page, step.target), 'ok', what + ' frames ' + step.target);
}

/** A listener comes into the room on the air, in the audience seat. */
const listenerIn = (page) => page.evaluate(() => {
  const e = window.__fake.engine;
  const m = e.state.room_state.members;
  m.push({ ...m[1], id: 5, name: '聽眾甲', seat: 'audience', account: '00000005a1b2c3d4e5f6a7b8c9d0e1f2' });
  e.state.room_state.live.audience = 1;
  e.pushState();
});
// The sidebar's live line is written in the frame's stage step, after the tours' turn in the same
// frame: once it reads a state, the tours have seen that state too.
const liveLine = (page) => page.evaluate(() => document.getElementById('sb-live').textContent);

test('tours: a host with live controls steps through the host tour to its live switch, opens the broadcast there, and gets the host_live tour once a listener is in', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openAsHost();
  try {
    assert.ok(await cardShows(page), 'the host tour starts');
    for (const [i, step] of HOST_STEPS.entries()) {
      await showsStep(page, step, 'host step ' + (i + 1));
      if (i === 1) await screenshot(page, 'tour-host-live-step');
      await press(page, '#tour .tour-next');
    }
    assert.ok(await cardGone(page), '知道了 ends the host tour');
    assert.deepEqual(await seenMarks(page), { player: '1', host: '1', host_live: null, foh: null });
    // the live switch the tour pointed at, pressed where it is, then the confirmation's go
    await press(page, LIVE);
    assert.ok(await runUntil(page, () => page.isVisible('#live-ask')), 'the confirmation opens');
    await press(page, '#live-ask [data-live="go"]');
    assert.ok(await runUntil(page, async () => (await liveLine(page)).startsWith('● 直播中')), 'the relay reports the broadcast');
    assert.deepEqual(suite.api.store.live.map(([, on]) => on), [true]);
    assert.equal(await liveLine(page), '● 直播中 · 樂手 3 · 觀眾 0 · 從網頁觀看 0');
    assert.equal(await card(page), null, 'on the air with nobody listening: no tour');
    await listenerIn(page);
    assert.ok(await cardShows(page), 'a listener in: the host_live tour starts');
    await showsStep(page, HOST_LIVE_STEP, 'host_live');
    await screenshot(page, 'tour-host-on-air');
    await press(page, '#tour .tour-next');
    assert.ok(await cardGone(page));
    assert.deepEqual(await seenMarks(page), { player: '1', host: '1', host_live: '1', foh: null });
    // after a reload, on the air with a listener again: neither host tour comes back
    await reboot(page);
    await enterRoom(page);
    await beHost(page);
    await setRoom(page, { live: { stream: 's-2', audience: 0, paused: false } });
    await listenerIn(page);
    assert.ok(await runUntil(page, async () => (await liveLine(page)) === '● 直播中 · 樂手 3 · 觀眾 1 · 從網頁觀看 0'));
    assert.equal(await page.isVisible('#audience-row .aud-face[data-aud="5"]'), true);
    assert.equal(await card(page), null, 'the seen keys hold across loads');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('tours: on the air with a listener from the start, the host tour comes first and host_live after it; a help page opened from a step holds the next tour back until it closes', { timeout: 120000 }, async () => {
  // the room goes on the air and a listener comes in while the player is still a member; he reads
  // the on-air notice and clicks it away
  const { page, errors, close } = await openAsHost(async (p) => {
    await setRoom(p, { live: { stream: 's-1', audience: 0, paused: false } });
    await listenerIn(p);
    assert.ok(await runUntil(p, async () => (await stageText(p)) === '房主開始公開直播了，你的聲音會被觀眾聽到。'));
    const box = await p.locator('#game').boundingBox();
    await p.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    assert.ok(await runUntil(p, async () => (await stageText(p)) === null));
    assert.ok(await runUntil(p, () => p.isVisible('#audience-row .aud-face[data-aud="5"]')));
  });
  try {
    // made host: both host tours apply, and the host tour goes first
    assert.ok(await cardShows(page));
    await showsStep(page, HOST_STEPS[0], 'host before host_live');
    await press(page, '#tour .tour-next');
    await showsStep(page, HOST_STEPS[1], 'the live step on the air');
    assert.equal(await page.textContent(LIVE), '● 直播中');
    // 看完整說明 ends the host tour at its topic; host_live waits behind the help page
    await press(page, '#tour .tour-help');
    assert.deepEqual(await page.evaluate(() => [window.__vtPage.helpState.open, window.__vtPage.helpState.topic]), [true, 'host']);
    assert.deepEqual(await seenMarks(page), { player: '1', host: '1', host_live: null, foh: null });
    assert.equal(await card(page), null, 'no tour over the help page');
    await press(page, '#help-panel .hp-close');
    assert.ok(await cardShows(page), 'the help page closed: host_live');
    await showsStep(page, HOST_LIVE_STEP, 'host_live after host');
    await press(page, '#tour .tour-help');
    assert.ok(await cardGone(page));
    assert.deepEqual(await page.evaluate(() => [window.__vtPage.helpState.open, window.__vtPage.helpState.topic]), [true, 'host']);
    assert.deepEqual(await seenMarks(page), { player: '1', host: '1', host_live: '1', foh: null });
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
