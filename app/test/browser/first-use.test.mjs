// What a new player trips on, each tried as a person would: over the fake engine and REST API.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, screenshot, openShellPage, runFor, runUntil, openInRoom } from './harness.mjs';

const suite = browserSuite({ api: true });

test('HUD: a room capacity from the service is shown as a number or not at all, never as markup', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openInRoom(suite);
  try {
    // the header shows outside the room scene and the hall: in the lobby after entering
    await page.evaluate(() => {
      window.__vtPage.pageState.capacity = null;
      const e = window.__fake.engine;
      Object.assign(e.state.room_state, { capacity: '<img src=x id=hud-injected onerror="window.__hudHit=1">' });
      e.pushState();
    });
    await runFor(page, 400);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#hud img, #hud-injected').length), 0, 'no element from the service text');
    assert.equal(await page.textContent('#hud .count'), '3 人', 'an unreadable capacity is left out');
    await page.evaluate(() => { const e = window.__fake.engine; e.state.room_state.capacity = 4; e.pushState(); });
    // shown from the page's poll of the engine, 300 ms apart, a frame on
    await runUntil(page, async () => (await page.textContent('#hud .count')) === '3/4 人');
    assert.equal(await page.textContent('#hud .count'), '3/4 人');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

// The canvas's own pixels, and a figure composed by the page for comparison.
const canvasData = (page, selector) => page.evaluate((sel) => {
  const c = document.querySelector(sel);
  return [c.width, c.height, Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data).join()];
}, selector);
const figureData = (page, how) => page.evaluate((h) => {
  const f = window.__vtPage.figures;
  const look = h.name ? f.lookFromName(h.name) : window.__vtPage.playerLook();
  const b = h.icon !== undefined ? f.pixelIcon(h.icon) : f.composeFigure(look, h.dir || 'down', 'stand', 0);
  const c = document.createElement('canvas');
  c.width = b.width;
  c.height = b.height;
  c.getContext('2d').drawImage(b, 0, 0);
  return [c.width, c.height, Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data).join()];
}, how);

test('hall: the player\'s figure facing down, 88px high, and the instrument\'s icon; the size row\'s seat figures', { timeout: 120000 }, async () => {
  suite.api.reset();
  const { page, errors, close } = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url });
  try {
    await runFor(page, 300);
    const box = () => page.evaluate(() => {
      const r = document.querySelector('#hall .hall-figure').getBoundingClientRect();
      const t = document.querySelector('#hall .hall-tools').getBoundingClientRect();
      return { h: r.height, w: r.width, inside: r.top >= t.top && r.bottom <= t.bottom };
    });
    const drawn = await box();
    assert.equal(drawn.h, 88, 'the figure is 88px high');
    assert.ok(drawn.w > 40 && drawn.inside, 'drawn inside the toolbar: ' + JSON.stringify(drawn));
    const down = await figureData(page, {});
    assert.deepEqual(await canvasData(page, '#hall .hall-figure'), down, 'the standing figure facing down');
    assert.notDeepEqual(down, await figureData(page, { dir: 'up' }));
    assert.deepEqual(await canvasData(page, '#hall .hall-instrument-icon'), await figureData(page, { icon: '' }), 'no instrument: the audience icon');
    assert.equal(await page.textContent('#hall .hall-instrument'), '沒帶樂器');
    // a new instrument and a new look repaint both
    await page.evaluate(() => window.__fake.engine.set({ look: 'h=bob,hc=red,i=k' }));
    assert.ok(await runUntil(page, () => page.evaluate(() => document.querySelector('#hall .hall-instrument').textContent === '鍵盤')));
    assert.deepEqual(await canvasData(page, '#hall .hall-instrument-icon'), await figureData(page, { icon: 'k' }));
    assert.deepEqual(await canvasData(page, '#hall .hall-figure'), await figureData(page, {}), 'the new look');
    assert.notDeepEqual(await canvasData(page, '#hall .hall-figure'), down);
    await screenshot(page, 'hall-identity');
    // a character pack that reaches above the figure's box: its figure once it has loaded, the
    // box still 88px high with the rest hanging above it
    await page.evaluate(() => window.__fake.engine.set({ character: 'shadow' }));
    assert.ok(await runUntil(page, async () => (await figureData(page, {}))[1] > 76, 5000), 'the pack loads: a taller bitmap');
    await runFor(page, 100);
    assert.deepEqual(await canvasData(page, '#hall .hall-figure'), await figureData(page, {}), 'the pack\'s figure');
    const pack = await page.evaluate(() => {
      const c = document.querySelector('#hall .hall-figure');
      const top = Number(c.style.getPropertyValue('--figure-top'));
      const r = c.getBoundingClientRect();
      return { top, body: r.height - 88 * top, margin: parseFloat(getComputedStyle(c).marginTop) };
    });
    assert.ok(pack.top > 0, 'the pack reaches above the box: ' + JSON.stringify(pack));
    assert.ok(Math.abs(pack.body - 88) < 0.5 && Math.abs(pack.margin + 88 * pack.top) < 0.5, JSON.stringify(pack));
    await screenshot(page, 'hall-identity-pack');

    // the open dialog's size row: a seat figure and the number on each button, the label as its name
    await page.click('#hall [data-action="open"]');
    await runFor(page, 200);
    const seats = await page.$$eval('[data-dialog="open"] .oc-choice[data-kind="capacity"]', (l) => l.map((b) => [b.textContent, b.getAttribute('aria-label'), !!b.querySelector('canvas.oc-seat')]));
    assert.deepEqual(seats, [['1', '你', true], ['2', '2 人房', true], ['3', '3 人房', true], ['4', '4 人房', true], ['5', '5 人房', true]]);
    for (const n of [1, 3, 5]) {
      assert.deepEqual(await canvasData(page, '[data-dialog="open"] .oc-choice[data-kind="capacity"][data-value="' + n + '"] canvas'), await figureData(page, { name: '座位' + n }), 'seat ' + n);
    }
    const shown = await page.$eval('[data-dialog="open"] .oc-choice[data-kind="capacity"][data-value="3"] canvas', (c) => c.getBoundingClientRect().height);
    assert.ok(shown > 20, 'the seat figure is drawn: ' + shown);
    assert.equal(await page.textContent('[data-dialog="open"] [data-group="capacity"] .oc-value'), '5 人房');
    await screenshot(page, 'open-seat-figures');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('a room the run command asked for that fails: the window shows the join\'s error as any failed join', { timeout: 120000 }, async () => {
  suite.api.reset();
  const { page, errors, close } = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url });
  try {
    await runFor(page, 300);
    // the shell's event, as its start room's "result" came back refused
    await page.evaluate(() => {
      for (const fn of window.__fake.listeners['start-room'] || []) fn({ error: { code: 'no_room', message: '找不到這個邀請碼的練團室', status: 404 } });
    });
    await runFor(page, 200);
    assert.equal(await page.isVisible('#hall .hall-message'), true);
    assert.equal(await page.textContent('#hall .hall-message-text'), '找不到這個邀請碼的練團室');
    // one without a message reads as any refused command does
    await page.click('#hall .hall-message [data-action="dismiss"]');
    await page.evaluate(() => { for (const fn of window.__fake.listeners['start-room'] || []) fn({ error: { code: 'failed' } }); });
    await runFor(page, 200);
    assert.equal(await page.textContent('#hall .hall-message-text'), 'Vantrelo 出了點問題,請再試一次');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
