// The stage paints its canvas only when its picture changes: not under the hall's room list,
// not while nothing moves (reduced motion stills the animations), at once after a change, and
// every frame while a character walks; a still page asks for no display frames.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launch, untilBooted, untilReal, pausedClock, motionTo } from '../harness.mjs';

let server;
let browser;
before(async () => {
  server = await startServer();
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

// Before the page's script: counts the display frames the page asked for, and the turns of its
// frame loop (display frames or idle timer turns, each at its own page time) in which the
// stage's canvas got a drawing call.
function countPaints() {
  const counts = { frames: 0, painted: 0, calls: 0, last: -1, times: [] };
  window.__paintCounts = counts;
  const raf = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (fn) => raf((t) => { counts.frames++; fn(t); });
  const proto = CanvasRenderingContext2D.prototype;
  for (const name of ['fillRect', 'clearRect', 'strokeRect', 'drawImage', 'fill', 'stroke', 'fillText', 'putImageData']) {
    const own = proto[name];
    proto[name] = function (...args) {
      if (this.canvas && this.canvas.id === 'game') {
        counts.calls++;
        const turn = performance.now();
        if (counts.last !== turn) {
          counts.last = turn;
          counts.painted++;
          counts.times.push(turn);
        }
      }
      return own.apply(this, args);
    };
  }
}

async function openPage({ reducedMotion = 'reduce' } = {}) {
  await pausedClock(browser.context, new Date('2025-01-01T12:00:00+08:00').getTime());
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.emulateMedia({ reducedMotion });
  await page.addInitScript(countPaints);
  await page.goto(server.url);
  await untilBooted(page);
  return { page, errors };
}

const counts = (page) => page.evaluate(() => ({ ...window.__paintCounts }));
/** The frames run and the frames painted since `before` (counts). */
async function since(page, before) {
  const after = await counts(page);
  return { frames: after.frames - before.frames, painted: after.painted - before.painted, times: after.times.slice(before.times.length) };
}

/** The frames run and the frames painted over `ms` of page time. */
async function over(page, ms) {
  const before = await counts(page);
  await page.clock.runFor(ms);
  return since(page, before);
}

test('under the hall\'s room list the stage draws nothing, while the marquee scrolls every frame; a canvas panel over the hall is drawn', { timeout: 120000 }, async () => {
  const { page, errors } = await openPage({ reducedMotion: 'no-preference' });
  try {
    assert.equal(await page.evaluate(() => document.body.classList.contains('hall')), true);
    // the prototype's sample announcement scrolls across the hall's bar: every display frame runs
    const bar = () => page.evaluate(() => document.querySelector('#hall [role="marquee"] .announce-text').style.transform);
    await over(page, 1000);
    const from = await bar();
    const idle = await over(page, 2000);
    assert.notEqual(await bar(), from, 'the marquee moved');
    assert.ok(idle.frames >= 100, 'the marquee kept the display frames coming: ' + JSON.stringify(idle));
    assert.equal(idle.painted, 0, 'frames painted under the opaque hall: ' + JSON.stringify(idle));
    // the window changes size: the canvas is cleared and fitted again, but stays hidden and undrawn
    const size = () => page.evaluate(() => document.getElementById('game').width);
    const wide = await size();
    const unsized = await counts(page);
    await page.setViewportSize({ width: 1300, height: 900 });
    // the browser sends the resize at its next rendering step, in real time, whatever the page's clock
    await untilReal(page, async () => (await size()) !== wide, 30000);
    await page.clock.runFor(500);
    const resized = await since(page, unsized);
    assert.notEqual(await size(), wide, 'the canvas was fitted to the new size');
    assert.equal(resized.painted, 0, 'the resized stage was drawn under the hall: ' + JSON.stringify(resized));
    // the blocked list, a canvas panel opened over the hall, is drawn above it
    await page.evaluate(() => window.__vtPage.openPanel('blocked'));
    const shown = await over(page, 200);
    assert.equal(await page.evaluate(() => window.__vtPage.openPanelName()), 'blocked');
    assert.ok(shown.painted >= 1, 'the panel was drawn: ' + JSON.stringify(shown));

    await page.evaluate(() => window.__vtPage.closePanel());
    await over(page, 200);
    assert.equal((await over(page, 1000)).painted, 0, 'the hall covers the stage again');
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test('a still stage paints once and then not again until something on it changes', { timeout: 120000 }, async () => {
  const { page, errors } = await openPage();
  try {
    await page.evaluate(() => window.__vtPage.switchScene('space'));
    // the scene's fade-in moves; after it the picture stands
    const first = await over(page, 1500);
    assert.ok(first.painted >= 1, 'the scene was drawn: ' + JSON.stringify(first));
    const still = await over(page, 2000);
    assert.equal(still.painted, 0, 'frames painted on a still stage: ' + JSON.stringify(still));
    assert.ok(still.frames <= 1, 'the still stage asked for display frames: ' + JSON.stringify(still));
    // a message on the stage is drawn at once, once
    await page.evaluate(() => window.__vtPage.showMessage('測試訊息'));
    const message = await over(page, 500);
    assert.equal(message.painted, 1, 'the message was drawn once: ' + JSON.stringify(message));
    await page.keyboard.press('Space');
    const dismissed = await over(page, 500);
    assert.ok(dismissed.painted >= 1, 'the dismissed message was taken off: ' + JSON.stringify(dismissed));
    assert.ok(!(await page.evaluate(() => window.__vtPage.stageText())), 'the message was dismissed');
    assert.equal((await over(page, 1000)).painted, 0);
    // with motion, the standing figure breathes: a few frames a second are painted, no more,
    // each when its breath's step is due (every 160 ms of page time), and no display frame is
    // asked for (a breath is a change at a time, not motion)
    await motionTo(page, 'no-preference');
    await over(page, 500);
    const breathing = await over(page, 2560);
    assert.ok(breathing.painted >= 2 && breathing.painted <= 8, 'frames painted while standing: ' + JSON.stringify(breathing));
    assert.ok(breathing.frames <= 1, 'the breathing stage asked for display frames: ' + JSON.stringify(breathing));
    for (const t of breathing.times) assert.ok(t % 160 < 5, 'a breath drawn ' + (t % 160) + ' ms after its step: ' + JSON.stringify(breathing));
    // a canvas panel over the still stage: its focused control's frame blinks (two 400 ms steps
    // shown, one hidden), a paint at each change, at its time, and no display frame asked for
    await motionTo(page, 'reduce');
    await page.evaluate(() => window.__vtPage.openPanel('blocked'));
    await over(page, 500);
    const blinking = await over(page, 2400);
    assert.ok(blinking.painted >= 3 && blinking.painted <= 5, 'paints while the focus blinks: ' + JSON.stringify(blinking));
    assert.ok(blinking.frames <= 1, 'the blinking panel asked for display frames: ' + JSON.stringify(blinking));
    for (const t of blinking.times) assert.ok(t % 400 < 5, 'a blink drawn ' + (t % 400) + ' ms after its step: ' + JSON.stringify(blinking));
    await page.evaluate(() => window.__vtPage.closePanel());
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test('a walking character is drawn every frame it moves, and the stage stills when it stops', { timeout: 120000 }, async () => {
  const { page, errors } = await openPage();
  try {
    await page.evaluate(() => window.__vtPage.switchScene('space'));
    await over(page, 1500);
    const from = await page.evaluate(() => window.__vtPage.walk.player.px);
    await page.keyboard.down('ArrowRight');
    const walking = await over(page, 600);
    await page.keyboard.up('ArrowRight');
    const to = await page.evaluate(() => window.__vtPage.walk.player.px);
    assert.ok(to > from, 'the player walked: ' + from + ' -> ' + to);
    assert.ok(walking.frames >= 30 && walking.painted >= walking.frames - 2, 'frames painted while walking: ' + JSON.stringify(walking));
    await over(page, 1000);
    assert.equal((await over(page, 1000)).painted, 0, 'the stage stilled after the walk');
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});
