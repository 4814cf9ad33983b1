// The room's headphone mixer: strips, meters and knobs, and the connection grades, over the fake
// engine and REST API.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PNG } from 'pngjs';
import {
  browserSuite, screenshot, runFor, runUntil, openInRoom, sent, lastSent, strip, canvasPixel, resizeTo,
} from '../harness.mjs';

const suite = browserSuite({ api: true });

test('strips: the fader, pan, hi-cut; a drag outlives a new member; names stay text', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openInRoom(suite);
  try {
    await runFor(page, 300);
    assert.equal(await page.textContent('#mixer-strip .mix-count'), '團員 3/5');
    assert.deepEqual(await page.$$eval('#mixer-strip .mix-ch', (l) => l.map((n) => n.dataset.key)), ['me', '2', '3', 'master'], 'myself first, then by id, then the master');
    assert.equal(await page.isVisible(strip('me') + ' .mix-fader'), false, 'no fader on my own strip');
    assert.equal(await page.textContent(strip('me') + ' .mix-lvl'), '直接監聽');
    assert.equal(await page.getAttribute(strip('master') + ' .mix-link', 'data-tip'), '耳機的總音量，只影響你自己');
    // the fader's bottom sends -60 dB and reads -∞; a double-click returns to 0 dB
    await page.fill(strip(2) + ' .mix-fader', '-30');
    assert.deepEqual(await lastSent(page, 'mixer.channel'), { source: 2, db: -60 });
    await runFor(page, 100);
    assert.equal(await page.textContent(strip(2) + ' .mix-lvl'), '-∞');
    await page.dispatchEvent(strip(2) + ' .mix-fader', 'dblclick');
    assert.deepEqual(await lastSent(page, 'mixer.channel'), { source: 2, db: 0 });
    await page.fill(strip(3) + ' .mix-fader', '6');
    await runFor(page, 400);
    assert.equal(await page.textContent(strip(3) + ' .mix-lvl'), '+6 dB');
    assert.deepEqual(await page.evaluate(() => window.__fake.engine.state.channels.find((c) => c[0] === 3)[1].db), 6, 'the engine took it');
    // pan: snapped, sent with two decimals, its text and knob
    await page.fill(strip(2) + ' .mix-pan input', '-0.35');
    assert.deepEqual(await lastSent(page, 'mixer.channel'), { source: 2, pan: -0.35 });
    await runFor(page, 400);
    assert.match(await page.getAttribute(strip(2) + ' .mix-pan input', 'data-tip'), /^左 35 · 上下拖或方向鍵，雙擊回中間$/);
    const knob = strip(2) + ' .mix-knob';
    assert.deepEqual((await canvasPixel(page, knob, 3, 3)).slice(0, 3), [0xd9, 0x9a, 0x2b], 'the ring is gold between centre and the value');
    assert.deepEqual((await canvasPixel(page, knob, 14, 3)).slice(0, 3), [0xa8, 0x97, 0x7a], 'plain on the right');
    assert.equal((await canvasPixel(page, knob, 8, 2))[3] > 0 && (await canvasPixel(page, knob, 8, 2))[0] === 0x6b, true, 'the lamp is off off centre');
    // hi-cut: 1, 100 and 0 read 16k, 2.0k and OFF, each sent
    await page.click(strip(2) + ' .mix-fx-btn');
    assert.equal(await page.isVisible('.mix-pop[aria-label="EQ"]'), true);
    const readings = [];
    for (const v of ['1', '100', '0']) {
      await page.fill('.mix-pop input', v);
      readings.push(await page.textContent('.mix-pop .mix-pop-val'));
    }
    assert.deepEqual(readings, ['16k', '2.0k', 'OFF']);
    assert.deepEqual((await sent(page, 'mixer.channel')).slice(-3), [{ source: 2, hicut: 1 }, { source: 2, hicut: 100 }, { source: 2, hicut: 0 }]);
    await page.keyboard.press('Escape');
    assert.equal(await page.$('.mix-pop'), null);
    // solo: every other member strip goes silent, the master does not
    await page.click(strip(3) + ' .mix-s');
    await runFor(page, 400);
    assert.deepEqual(await page.$$eval('#mixer-strip .mix-ch', (l) => l.map((n) => [n.dataset.key, n.classList.contains('silent')])),
      [['me', false], ['2', true], ['3', false], ['master', false]]);
    // a drag in progress is not cut by a snapshot that adds a member
    const box = await page.locator(strip(2) + ' .mix-fader-box').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.evaluate(() => { window.__held = document.querySelector('#mixer-strip .mix-ch[data-key="2"]'); });
    await page.evaluate(() => {
      const e = window.__fake.engine;
      e.state.room_state.members.push({ ...e.state.room_state.members[1], id: 4, name: '"><b>x</b>', account: '00000004a1b2c3d4e5f6a7b8c9d0e1f2' });
      e.pushState();
    });
    await runFor(page, 400);
    assert.equal(await page.$(strip(4)), null, 'not while the pointer is down');
    assert.equal(await page.evaluate(() => window.__held.isConnected), true);
    await page.mouse.up();
    await runFor(page, 100);
    assert.equal(await page.textContent(strip(4) + ' .mix-nm'), '"><b>x</b>');
    assert.equal(await page.$$eval('#mixer-strip b', (l) => l.length), 0, 'the name is text, not markup');
    assert.equal(await page.textContent('#mixer-strip .mix-count'), '團員 4/5');
    await page.hover(strip(4) + ' .mix-name-btn');
    assert.match(await page.textContent('#sb-tip'), /^"><b>x<\/b>/);
    assert.equal(await page.$$eval('#sb-tip *', (l) => l.length), 0);
    await screenshot(page, 'mixer-strips');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('my own strip at the window\'s left edge: its frame is drawn there, with its cells and buttons inside it', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openInRoom(suite);
  try {
    await runFor(page, 300);
    const own = await page.evaluate((sel) => {
      const s = document.querySelector(sel);
      const r = s.getBoundingClientRect();
      const frame = parseFloat(getComputedStyle(s).borderLeftWidth);
      const touched = [];
      for (let y = r.top + 3; y < r.bottom - 3; y += 4) {
        const e = document.elementFromPoint(r.left + 0.5, y);
        if (e !== s) touched.push([Math.round(y), e.className]);
      }
      const inside = [...s.querySelectorAll('.mix-self, .mix-lvl, .mix-name, .mix-link')].map((n) => [n.className, n.getBoundingClientRect().left - r.left]);
      return { left: r.left, top: r.top, height: r.height, frame, touched, inside };
    }, strip('me'));
    assert.equal(own.left, 0, 'the strip starts at the window\'s edge');
    assert.ok(own.frame >= 2, 'a frame of its own: ' + own.frame);
    assert.deepEqual(own.touched, [], 'nothing of the strip but its frame at x = 0');
    for (const [what, x] of own.inside) assert.ok(x >= own.frame, what + ' stands inside the frame: ' + x);
    // the frame's gold on screen, down the whole edge
    const png = PNG.sync.read(await page.screenshot({ clip: { x: 0, y: Math.ceil(own.top), width: 1, height: Math.floor(own.height) - 1 } }));
    const off = [];
    for (let y = 0; y < png.height; y++) {
      const [r, g, b] = png.data.subarray(y * png.width * 4, y * png.width * 4 + 3);
      if (Math.abs(r - 0xb1) > 8 || Math.abs(g - 0x8a) > 8 || Math.abs(b - 0x42) > 8) off.push(y);
    }
    assert.deepEqual(off, [], 'gold at x = 0 from the strip\'s top to its bottom');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('meters: -6 dB falls to -26 dB in one second of fake time, drawn on the strip', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openInRoom(suite);
  try {
    await runFor(page, 300);
    await page.evaluate(() => {
      const e = window.__fake.engine;
      e.pushMeters({ stream_levels: [[2, -6]] });
    });
    assert.ok(await runUntil(page, () => page.evaluate(() => window.__vtPage.levelStore.shown.get(2) > -7), 1000));
    const reading = () => page.evaluate(() => ({ db: window.__vtPage.levelStore.shown.get(2), at: window.__vtPage.levelStore.last, now: performance.now() }));
    const r0 = await reading();
    // the engine's next reading finds silence (a reading told again would hold the level)
    await page.evaluate(() => window.__fake.engine.pushMeters({ stream_levels: [[2, -120]] }));
    await runFor(page, 1000);
    const r1 = await reading();
    const v0 = r0.db;
    const v1 = r1.db;
    // the fall follows the time between the two frames, whatever their number
    assert.ok(Math.abs(v0 - v1 - (20 * (r1.at - r0.at)) / 1000) < 0.01, 'fell ' + (v0 - v1) + ' dB in ' + (r1.at - r0.at) + ' ms');
    // the levels as they stand at the second's start and end (the frames run on the meters' grid)
    const standing = (r) => r.db - (20 * (r.now - r.at)) / 1000;
    assert.ok(Math.abs(standing(r0) - standing(r1) - 20) < 0.6, 'fell ' + (standing(r0) - standing(r1)) + ' dB');
    assert.ok(standing(r1) <= -25.4 && standing(r1) >= -27, 'at ' + standing(r1));
    assert.ok(r1.now - r1.at <= 100, 'the last frame ran ' + (r1.now - r1.at) + ' ms before the end');
    // the meter column: lit up to (-26 + 60) / 60 of its 57 rows, green there, dark above
    const meter = strip(2) + ' .mix-meter canvas';
    assert.deepEqual((await canvasPixel(page, meter, 3, 59 - 29)).slice(0, 3), [0x86, 0xae, 0x70]);
    assert.equal((await canvasPixel(page, meter, 3, 59 - 35))[3], 0);
    assert.equal(await page.evaluate((s) => document.querySelector(s).style.getPropertyValue('--level'), strip(2) + ' .mix-meter'), (((v1 + 60) / 60) * 100).toFixed(1) + '%');
    // a falling meter brings a frame for its steps, on the meters' 50 ms grid: at any moment
    // what it shows is at most one step behind the level as it stands then
    const step = (db) => Math.round(((db + 60) / 60) * 57);
    for (let i = 0; i < 24; i++) {
      await runFor(page, 13, 13);
      const r = await reading();
      const nowDb = r.db - (20 * (r.now - r.at)) / 1000;
      assert.ok(step(r.db) - step(nowDb) <= 1, 'drawn at step ' + step(r.db) + ' ' + (r.now - r.at) + ' ms ago, the level now at step ' + step(nowDb));
    }
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('connection grades: the thresholds of GET /v1/meta, inclusive latency bounds, on/off times', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openInRoom(suite, {}, (store) => {
    store.meta.signal.on_s = 2;
    store.meta.signal.off_s = 3;
  });
  try {
    assert.ok(await runUntil(page, () => page.evaluate(() => window.__vtPage.thresholdLoad.loaded), 3000), 'the thresholds loaded');
    assert.equal(suite.api.count('GET', '/v1/meta'), 1);
    const latency = (ms) => page.evaluate((v) => {
      const e = window.__fake.engine;
      e.state.room_state.members[1].rtt_ms = 10;
      e.pushMeters({ report: { rtt_ms: 10, streams: [{ source: 2, own: false, target_ms: v - 10, codec_ms: 0, paused: false }] } });
      e.pushState();
    }, ms);
    const link = () => page.$eval(strip(2) + ' .mix-link', (n) => [n.querySelector('.mix-ms').textContent, n.classList.contains('warn') ? 'yellow' : n.classList.contains('bad') ? 'red' : 'green']);
    await latency(25);
    await runFor(page, 500);
    assert.deepEqual(await link(), ['25 ms', 'green'], '25 ms is green');
    await latency(25.1);
    await runFor(page, 1500);
    assert.deepEqual(await link(), ['25 ms', 'green'], '25.1 ms is yellow, shown only after on_s');
    await runFor(page, 1000);
    assert.deepEqual(await link(), ['25 ms', 'yellow']);
    await latency(50);
    await runFor(page, 500);
    assert.deepEqual(await link(), ['50 ms', 'yellow'], '50 ms is yellow');
    await latency(50.1);
    await runFor(page, 500);
    assert.deepEqual(await link(), ['50 ms', 'red'], '50.1 ms is red, at once from yellow');
    assert.match(await page.getAttribute(strip(2) + ' .mix-link', 'data-tip'), /你們之間延遲約 50 ms/);
    await latency(20);
    await runFor(page, 2500);
    assert.deepEqual(await link(), ['20 ms', 'red'], 'green again waits off_s');
    await runFor(page, 1000);
    assert.deepEqual(await link(), ['20 ms', 'green']);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('scrolling the strips: arrows where more strips lie, marks where a troubled link lies beyond', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openInRoom(suite);
  try {
    await resizeTo(page, { width: 760, height: 820 });
    await page.evaluate(() => {
      const e = window.__fake.engine;
      const m = e.state.room_state.members;
      for (const id of [4, 5, 6, 7]) m.push({ ...m[1], id, name: '團員' + id, account: '0000000' + id + 'a1b2c3d4e5f6a7b8c9d0e1f2' });
      m[m.length - 1].lost = true;
      e.state.room_state.capacity = 8;
      e.pushState();
    });
    await runFor(page, 400);
    const edges = () => page.evaluate(() => ['.mix-arrow.left', '.mix-arrow.right', '.mix-edge.left', '.mix-edge.right'].map((s) => !document.querySelector('#mixer-strip ' + s).hidden));
    assert.deepEqual(await edges(), [false, true, false, true], 'more strips on the right, one of them lost');
    assert.equal(await page.getAttribute('#mixer-strip .mix-arrow.right', 'aria-label'), '往右捲');
    await page.evaluate(() => { const t = document.querySelector('#mixer-strip .mix-track'); t.scrollLeft = t.scrollWidth; });
    await runFor(page, 100);
    assert.deepEqual(await edges(), [true, false, false, false], 'at the right end: the lost strip is in view');
    await page.click('#mixer-strip .mix-arrow.left');
    assert.ok(await runUntil(page, () => page.evaluate(() => { const t = document.querySelector('#mixer-strip .mix-track'); return t.scrollLeft + t.clientWidth < t.scrollWidth - 50; }), 3000), 'one strip back to the left');
    const until = async (want, what) => {
      let seen = null;
      const held = await runUntil(page, async () => JSON.stringify(seen = await edges()) === JSON.stringify(want), 3000);
      assert.ok(held, what + ': ' + JSON.stringify(seen));
    };
    await until([true, true, false, true], 'one strip back: the lost one lies beyond the right edge');
    // The edges follow what changes under them with nothing scrolled: a link's grade, the window's width.
    await page.evaluate(() => { const e = window.__fake.engine; e.state.room_state.members.at(-1).lost = false; e.pushState(); });
    await until([true, true, false, false], 'the member beyond the edge is back');
    await page.evaluate(() => { const e = window.__fake.engine; e.state.room_state.members.at(-1).lost = true; e.pushState(); });
    await until([true, true, false, true], 'lost again');
    await page.evaluate(() => { const t = document.querySelector('#mixer-strip .mix-track'); t.scrollLeft = t.scrollWidth; });
    await until([true, false, false, false], 'at the right end again');
    await resizeTo(page, { width: 680, height: 820 });
    await until([true, true, false, false], 'a narrower window: the right end out of view');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
