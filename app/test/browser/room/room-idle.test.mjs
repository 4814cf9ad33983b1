// A room standing still: the page runs a frame only when what it shows changes, and at that
// moment. Whatever the page shows at any time is what a frame run then would show: nothing waits
// for a frame that was never asked for (a clock's next second, a bubble's end, a grade's time).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, runFor, runUntil, openInRoom, setRoom } from '../harness.mjs';

const suite = browserSuite({ api: true });

// What the page shows: the document's markup and a hash of every canvas's pixels. Level meters
// are left out: they are drawn on their own grid, up to a step behind (the mixer's test).
function shown() {
  const hash = (c) => {
    if (!c.width || !c.height) return '0';
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let h = 2166136261;
    for (let i = 0; i < d.length; i += 1) h = Math.imul(h ^ d[i], 16777619);
    return (h >>> 0).toString(16);
  };
  const canvases = [...document.querySelectorAll('canvas')].filter((c) => !c.closest('.mix-meter'));
  const fields = [...document.querySelectorAll('input, textarea, select')].map((f) => f.value).join('|');
  const markup = document.body.innerHTML.replace(/--level: [\d.]+%;?/g, '') + '\nfields: ' + fields;
  return { markup, canvases: canvases.map((c) => (c.id || c.className || c.parentElement.className) + ':' + hash(c)) };
}

/** Where two texts first differ, with a little of each around it. */
function firstDifference(a, b) {
  let i = 0;
  while (i < a.length && a[i] === b[i]) i++;
  return JSON.stringify(a.slice(Math.max(0, i - 80), i + 80)) + '\n  now: ' + JSON.stringify(b.slice(Math.max(0, i - 80), i + 80));
}

/**
 * Opens the page in the fake room with reduced motion: no figure breathes, so no frame comes
 * but for what the test is about.
 */
async function openStill(prepare) {
  const opened = await openInRoom(suite, {}, prepare);
  await opened.page.emulateMedia({ reducedMotion: 'reduce' });
  return opened;
}

/**
 * Runs fake time in uneven steps for `ms`; after each, what the page shows is compared with what
 * a frame run at that moment shows: they must be the same.
 */
async function neverBehind(page, ms, what) {
  const steps = [37, 113, 251, 19, 187, 61, 97, 7, 133, 149];
  let t = 0;
  for (let i = 0; t < ms; i++) {
    const step = steps[i % steps.length];
    await runFor(page, step, step);
    t += step;
    // on a run of display frames every frame shows its own moment
    if (!(await page.evaluate(() => window.__vtPage.frames.idling()))) continue;
    const before = await page.evaluate(shown);
    // one frame at this moment: the loop's next frame comes from a timer due now
    await page.evaluate(() => { window.__forced = false; window.__vtPage.frames.next().then(() => { window.__forced = true; }); });
    for (let k = 0; k < 20 && !(await page.evaluate(() => window.__forced)); k++) await page.clock.runFor(0);
    if (!(await page.evaluate(() => window.__forced))) {
      // a run of display frames began meanwhile, and the frame asked for is its next one
      assert.ok(!(await page.evaluate(() => window.__vtPage.frames.idling())), what + ', ' + t + ' ms in: the frame asked for did not run');
      continue;
    }
    const after = await page.evaluate(shown);
    if (before.markup !== after.markup) assert.fail(what + ', ' + t + ' ms in: a frame changed the page:\n  was: ' + firstDifference(before.markup, after.markup));
    assert.deepEqual(after.canvases, before.canvases, what + ', ' + t + ' ms in: a frame changed a canvas');
  }
}

test('a still room shows its changes when they come: the rental clock, the grades, the stage', { timeout: 240000 }, async () => {
  const { page, errors, close } = await openStill();
  try {
    await runFor(page, 2000);
    await neverBehind(page, 15000, 'a still room');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('a room standing still shows a speech bubble\'s end and a link\'s grade at their times', { timeout: 240000 }, async () => {
  const { page, errors, close } = await openStill((store) => {
    store.meta.signal.on_s = 2;
    store.meta.signal.off_s = 3;
  });
  try {
    // no rental clock: its seconds would bring frames of their own
    await setRoom(page, { remaining_s: null });
    await runFor(page, 4000);
    // a member says a line: its bubble over his head stays for its time and then goes
    await page.evaluate(() => {
      const e = window.__fake.engine;
      e.set({ chat: { lines: [{ seq: 1, from: 2, name: '阿明', text: '大家好', nonce: 1, account: '00000002a1b2c3d4e5f6a7b8c9d0e1f2', said_at: '', mine: false, seat: 'player' }], pending: [] } });
    });
    await runFor(page, 400);
    const bubbles = () => page.evaluate(() => window.__vtPage.chatBubbles.bubbleState.boxes.length);
    assert.equal(await bubbles(), 1, 'the bubble is drawn');
    await neverBehind(page, 6000, 'a speech bubble');
    assert.equal(await bubbles(), 0, 'the bubble is gone');
    // a member's link goes yellow, shown after on_s, and green again after off_s
    const latency = (ms) => page.evaluate((v) => {
      const e = window.__fake.engine;
      e.pushMeters({ report: { rtt_ms: 10, streams: [{ source: 2, own: false, target_ms: v - 10, codec_ms: 0, paused: false }] } });
      e.pushState();
    }, ms);
    await latency(30);
    await neverBehind(page, 4000, 'a yellow link');
    await latency(10);
    await neverBehind(page, 5000, 'a green link');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('a room standing still shows the take\'s seconds, the room\'s track as it plays and a listener\'s bars going stale', { timeout: 240000 }, async () => {
  const { page, errors, close } = await openStill();
  try {
    await setRoom(page, { remaining_s: null });
    await runFor(page, 4000);
    // another member's track plays: the player's clock and slider move with it
    await setRoom(page, { pgm: { owner: 2, song_id: 7, music: '阿明的伴奏', source: 'file', playing: true, position_s: 10, length_s: 200 } });
    await runFor(page, 400);
    await page.click('#sb-tab-backing');
    await neverBehind(page, 4000, 'the room\'s track playing');
    await setRoom(page, { pgm: null });
    // a take: the recorder's seconds
    await page.evaluate(() => { window.__fake.engine.handle('record.start', { folder: 'D:\\錄音', tracks: { me: true, members: true, skip: [], pgm: true, metronome: false, mix: true } }); });
    await runFor(page, 400);
    await page.click('#sb-tab-record');
    await neverBehind(page, 4000, 'a take');
    await page.evaluate(() => { window.__fake.engine.handle('record.stop', null); });
    await runFor(page, 400);
    // a listener: the bars over the players, empty once their level is 700 ms old
    await page.evaluate(() => { const e = window.__fake.engine; e.own().seat = 'audience'; e.state.room_state.live = { stream: 's', audience: 1, paused: false }; e.pushState(); });
    await runFor(page, 600);
    await page.evaluate(() => window.__fake.engine.pushMeters({ stream_levels: [[2, -6], [3, -50]] }));
    // a reading is drawn on the meters' 50 ms grid
    await runFor(page, 60, 60);
    await neverBehind(page, 2000, 'a listener\'s bars');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

/** The frames the page's loop ran and the layouts the document made over `ms` of fake time. */
async function costOver(page, cdp, ms) {
  const layouts = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'LayoutCount').value;
  const frames = () => page.evaluate(() => window.__vtPage.frames.count());
  const before = { frames: await frames(), layouts: await layouts() };
  await runFor(page, ms);
  return { frames: (await frames()) - before.frames, layouts: (await layouts()) - before.layouts };
}

test('a room standing still runs no frames of its own, a steady meter none between its readings, and falling meters lay nothing out', { timeout: 240000 }, async () => {
  const { page, errors, close } = await openStill();
  try {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    // no rental clock: its seconds would bring frames of their own
    await setRoom(page, { remaining_s: null });
    await runFor(page, 4000);
    const still = await costOver(page, cdp, 5000);
    assert.ok(still.frames <= 2, 'frames in 5 s of a still room: ' + JSON.stringify(still));
    // a change in the room's state brings one frame, which shows it, and no second one for the
    // poll that reads it after (the rental clock, told whole seconds, next changes a second later)
    await setRoom(page, { remaining_s: 3600 });
    const told = await costOver(page, cdp, 500);
    assert.equal(told.frames, 1, 'frames for one change: ' + JSON.stringify(told));
    const clock = await page.evaluate(() => document.querySelector('.sb-clock-row').textContent);
    assert.match(clock, /00:59:\d\d|01:00:00/, 'the frame showed the change: ' + clock);
    await setRoom(page, { remaining_s: null });
    await runFor(page, 1000);
    // frames of the whole page with nothing changed write nothing, so they lay nothing out
    const forced = { layouts: 0 };
    const layouts = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'LayoutCount').value;
    const before = await layouts();
    for (let i = 0; i < 10; i++) {
      await page.evaluate(() => { window.__forced = false; window.__vtPage.frames.next().then(() => { window.__forced = true; }); });
      for (let k = 0; k < 20 && !(await page.evaluate(() => window.__forced)); k++) await page.clock.runFor(0);
    }
    forced.layouts = (await layouts()) - before;
    assert.ok(forced.layouts <= 1, 'layouts in 10 frames of a still room: ' + JSON.stringify(forced));
    // a member playing at a steady level, told twice a second as the shell tells a level that
    // holds still: the meter stands, and brings no frames between the readings
    const steady = { frames: 0, layouts: 0 };
    for (let i = 0; i < 6; i++) {
      await page.evaluate(() => window.__fake.engine.pushMeters({ stream_levels: [[2, -40]] }));
      const half = await costOver(page, cdp, 500);
      if (i > 0) for (const k of Object.keys(steady)) steady[k] += half[k];
    }
    assert.ok(steady.frames <= 5, 'frames while a steady level is told again: ' + JSON.stringify(steady));
    // a member's meter falls from -6 dB: a frame on each step of its grid, none of them laying
    // the page out (a meter's frame draws the meters alone and measures nothing)
    await page.evaluate(() => {
      const e = window.__fake.engine;
      e.pushMeters({ stream_levels: [[2, -6]] });
    });
    await runFor(page, 200);
    await page.evaluate(() => window.__fake.engine.pushMeters({ stream_levels: [[2, -120]] }));
    const falling = await costOver(page, cdp, 1000);
    assert.ok(falling.frames >= 15, 'the meter fell in its frames: ' + JSON.stringify(falling));
    assert.ok(falling.layouts <= 2, 'layouts while a meter falls: ' + JSON.stringify(falling));
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('a still room draws no stage picture for readings it shows only off the stage, and draws those it shows on it', { timeout: 240000 }, async () => {
  const { page, errors, close } = await openStill();
  try {
    // no rental clock: its seconds would bring frames of their own
    await setRoom(page, { remaining_s: null });
    await runFor(page, 4000);
    const counts = () => page.evaluate(() => ({ frames: window.__vtPage.frames.count(), records: window.__vtPage.stagePicture.records() }));
    const push = (levels) => page.evaluate((l) => window.__fake.engine.pushMeters({ stream_levels: l }), levels);
    /** Readings of member 2 at `levels` in turn, 150 ms apart; the frames run and the stage's recordings meanwhile. */
    async function readings(levels) {
      const from = await counts();
      for (const db of levels) {
        await push([[2, db]]);
        await runFor(page, 150, 50);
      }
      const to = await counts();
      return { frames: to.frames - from.frames, records: to.records - from.records };
    }
    // member 2 plays softly at a level that wobbles from reading to reading, as a steady tone's
    // does: the mixer's meter follows it in a frame for each reading, the stage shows none of it
    const soft = await readings([-50, -50.3, -50, -50.4, -50.1, -50.3, -50, -50.2, -50.4, -50]);
    assert.ok(soft.frames >= 10, 'a frame for each reading: ' + JSON.stringify(soft));
    assert.ok(soft.records <= 1, 'stage pictures recorded for readings it does not show: ' + JSON.stringify(soft));
    const shown = await page.evaluate(() => window.__vtPage.levelStore.shown.get(2));
    assert.ok(shown > -51 && shown < -49, 'the mixer shows the level: ' + shown);
    // member 2 as a packed character: it plays while its level is loud, drawn from each reading,
    // and stands while soft, with no picture for a soft reading
    await page.evaluate(() => { const e = window.__fake.engine; e.set({ looks: { ...(e.state.looks || {}), 2: 'c=tophat-guitarist' } }); });
    const wears = () => page.evaluate(() => window.__vtPage.walk.others.some((a) => a.id === 2 && a.look.character === 'tophat-guitarist'));
    assert.ok(await runUntil(page, wears, 20000), 'member 2 wears the character');
    await runFor(page, 1000);
    const packed = await readings([-50, -50.3, -50, -50.2]);
    assert.ok(packed.records <= 1, 'stage pictures for a standing character\'s soft readings: ' + JSON.stringify(packed));
    // the first loud reading starts the play in its own frame, on the meters' 50 ms grid
    const paints = () => page.evaluate(() => window.__vtPage.stagePicture.paints());
    const still = await paints();
    await push([[2, -20]]);
    await runFor(page, 60, 60);
    assert.ok((await paints()) > still, 'the character started playing with the reading');
    const loud = await readings([-20.3, -20, -20.2, -20]);
    assert.ok(loud.records >= 4, 'a stage picture for each reading of a playing character: ' + JSON.stringify(loud));
    // a listener sees the players' levels as bars over their heads: each reading is drawn
    await page.evaluate(() => { const e = window.__fake.engine; e.own().seat = 'audience'; e.state.room_state.live = { stream: 's', audience: 1, paused: false }; e.pushState(); });
    await runFor(page, 600);
    const bars = await readings([-6, -30, -12, -40]);
    assert.ok(bars.records >= 4, 'a stage picture for each reading a listener\'s bars show: ' + JSON.stringify(bars));
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
