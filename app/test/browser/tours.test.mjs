// The room tours over the fake engine and REST API: each group steps through its targets, the
// card stands beside what it points at, a finished tour stays finished, a covering layer hides
// the card until it closes, and broken storage shows the tours on every load. The card's buttons
// and the room's are pressed with the mouse where they are.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, screenshot, runFor, runUntil, untilBooted, openShellPage, enterRoom, setRoom, stageText } from './harness.mjs';

const suite = browserSuite({ api: true });

const KEYS = { player: 'vt-tour-player-seen', host: 'vt-tour-host-seen', host_live: 'vt-tour-host-live-seen', foh: 'vt-tour-foh-seen' };

/**
 * Opens the page with the tours allowed: the groups in `seen` marked finished, the others not;
 * `prepare(page)` runs before the room is entered.
 */
async function openWithTours({ seen = [], initScript = null, prepare = null } = {}) {
  suite.api.reset();
  const opened = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url }, { initScript });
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

/** Presses an element with the mouse at its centre (the element under that point must be it). */
async function press(page, selector) {
  const box = await page.locator(selector).boundingBox();
  assert.ok(box, selector + ' is on screen');
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  const hit = await page.evaluate(([px, py, sel]) => {
    const e = document.elementFromPoint(px, py);
    return !!e && !!e.closest(sel);
  }, [x, y, selector]);
  assert.ok(hit, selector + ' is the element under the pointer');
  await page.mouse.click(x, y);
  await runFor(page, 100);
}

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
