// Prototype mode: the page opened without a shell.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startServer, launch, screenshot, pausedClock, DIST } from './harness.mjs';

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

async function openPage(scene = null) {
  // Paused: fake time moves only when a test runs it, however long the page takes to load.
  await pausedClock(browser.context, new Date('2025-01-01T12:00:00+08:00').getTime());
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(server.url);
  // let start-up finish: font, images, first frame (all bounded by the fake clock)
  for (let i = 0; i < 40; i++) {
    await page.clock.runFor(50);
    if (await page.evaluate(() => document.getElementById('boot-screen').hidden && !!window.__vtPage)) break;
  }
  // the hall covers the lobby; the walking and drawing tests use the personal space
  if (scene) {
    await page.evaluate((key) => window.__vtPage.switchScene(key), scene);
    await page.clock.runFor(50);
  }
  return { page, errors };
}

const player = (page) => page.evaluate(() => {
  const p = window.__vtPage.walk.player;
  return { x: p.x, y: p.y, dir: p.dir, moving: p.moving, t0: p.t0 };
});

test('the boot screen hands over to the hall over the lobby; the stage is framed 16 x 10', { timeout: 60000 }, async () => {
  const { page, errors } = await openPage();
  try {
    assert.deepEqual(await page.evaluate(() => ({ hall: document.body.classList.contains('hall'), visible: getComputedStyle(document.getElementById('hall')).display })), { hall: true, visible: 'flex' });
    await screenshot(page, 'prototype-hall');
    await page.evaluate(() => window.__vtPage.switchScene('space'));
    const info = await page.evaluate(() => ({
      bootHidden: document.getElementById('boot-screen').hidden,
      scene: window.__vtPage.stage.key,
      failed: !!document.querySelector('#startfail.show'),
      // the space is framed like the lobby: the canvas shows the 16 x 10 map and nothing below it
      map: [window.__vtPage.view.viewW, window.__vtPage.view.viewH],
      size: [document.getElementById('game').width, document.getElementById('game').height],
      zoom: window.__vtPage.view.zoom,
    }));
    assert.deepEqual(info, { bootHidden: true, scene: 'space', failed: false, map: [768, 480], size: [1024, 640], zoom: 4 / 3 });
    await page.clock.runFor(400); // the fade from black is over
    const probe = await page.evaluate(() => {
      const c = document.getElementById('game');
      const ctx = c.getContext('2d');
      const at = (x, y) => Array.from(ctx.getImageData(x, y, 1, 1).data);
      return { wall: at(520, 60), floor: at(150, 600) };
    });
    const bright = (p) => p[0] + p[1] + p[2];
    assert.ok(bright(probe.wall) > 500, 'the oat wall is light: ' + probe.wall);
    assert.ok(bright(probe.floor) > 300 && bright(probe.floor) < 600, 'the sage floor: ' + probe.floor);
    assert.deepEqual(errors, []);
    await screenshot(page, 'prototype-lobby');
  } finally {
    await page.close();
  }
});

test('canvas text is drawn with the pixel font, pixel for pixel', { timeout: 60000 }, async () => {
  const { page } = await openPage();
  try {
    const probe = JSON.parse(readFileSync(join(DIST, '..', 'build', 'font-probe.json'), 'utf8'));
    const glyph = probe.probes['國'];
    const drawn = await page.evaluate(() => {
      const c = document.createElement('canvas');
      c.width = 40; c.height = 20;
      const ctx = c.getContext('2d');
      window.__vtPage.drawBitmapText(ctx, 1, '國', 4, 12, { color: '#ff0000' });
      const d = ctx.getImageData(0, 0, 40, 20).data;
      const rows = [];
      const values = new Set();
      for (let y = 0; y < 20; y++) {
        let row = '';
        for (let x = 0; x < 40; x++) {
          const i = (y * 40 + x) * 4;
          values.add(d[i] + ',' + d[i + 1] + ',' + d[i + 2] + ',' + d[i + 3]);
          row += d[i + 3] ? '#' : '.';
        }
        rows.push(row);
      }
      return { rows, values: [...values], loaded: document.fonts.check('12px "Cubic 11"') };
    });
    assert.equal(drawn.loaded, true);
    assert.deepEqual(drawn.values.sort(), ['0,0,0,0', '255,0,0,255'], 'one colour, no anti-aliasing');
    // the glyph's top-left lands at (x + left, baseline - ascent)
    const top = 12 - glyph.ascent;
    const cut = drawn.rows.slice(top, top + glyph.rows.length).map((r) => r.slice(4 + glyph.left, 4 + glyph.left + glyph.rows[0].length));
    assert.deepEqual(cut, glyph.rows);
    const inkRows = drawn.rows.filter((r) => r.includes('#')).length;
    assert.equal(inkRows, glyph.rows.length);
  } finally {
    await page.close();
  }
});

test('the character walks tile by tile with 170 ms steps and stops at furniture and walls', { timeout: 60000 }, async () => {
  const { page } = await openPage("space");
  try {
    await page.clock.runFor(400);
    assert.deepEqual(await player(page), { x: 8, y: 8, dir: 'down', moving: false, t0: 0 });
    // one tap, one tile
    await page.keyboard.down('ArrowRight');
    await page.keyboard.up('ArrowRight');
    await page.clock.runFor(100);
    const first = await player(page);
    assert.deepEqual([first.x, first.moving], [9, true]);
    // a second tap during the step: the next step starts exactly 170 ms after the first
    await page.keyboard.down('ArrowRight');
    await page.keyboard.up('ArrowRight');
    await page.clock.runFor(100);
    const second = await player(page);
    assert.deepEqual([second.x, second.t0], [10, first.t0 + 170]);
    await page.clock.runFor(300);
    assert.deepEqual(await player(page), { ...second, moving: false });
    // hold left: steady steps until the synth bass at (4, 8) stops the walk at x 5
    await page.keyboard.down('ArrowLeft');
    const starts = [];
    for (let i = 0; i < 80; i++) {
      await page.clock.runFor(16);
      const p = await player(page);
      if (starts[starts.length - 1] !== p.t0) starts.push(p.t0);
    }
    await page.keyboard.up('ArrowLeft');
    const held = await player(page);
    assert.deepEqual([held.x, held.y, held.dir], [5, 8, 'left']);
    const gaps = starts.slice(1).map((t, i) => t - starts[i]);
    assert.deepEqual(gaps.slice(1), new Array(gaps.length - 1).fill(170), 'steps follow each other at exactly 170 ms: ' + starts);
    // hold up: row 3 is wall, so the walk ends on row 4
    await page.keyboard.down('ArrowUp');
    await page.clock.runFor(1200);
    await page.keyboard.up('ArrowUp');
    await page.clock.runFor(300);
    const top = await player(page);
    assert.deepEqual([top.x, top.y, top.dir, top.moving], [5, 4, 'up', false]);
    // hold down: every drawn floor row is walkable, down to the last one (row 9) at the canvas's foot
    await page.keyboard.down('ArrowDown');
    await page.clock.runFor(1500);
    await page.keyboard.up('ArrowDown');
    await page.clock.runFor(300);
    const foot = await player(page);
    assert.deepEqual([foot.x, foot.y, foot.moving], [5, 9, false]);
    await screenshot(page, 'prototype-walked');
  } finally {
    await page.close();
  }
});

test('a canvas panel opens, takes the wheel and keys, and closes on Escape', { timeout: 60000 }, async () => {
  const { page } = await openPage("space");
  try {
    await page.evaluate(() => {
      const state = (window.__panelTest = { level: 50, presses: 0, closed: 0 });
      window.__vtPage.registerPanel('probe', {
        title: '測試面板',
        subtitle: '滾輪與按鍵',
        hint: '按 Esc 關閉',
        initialFocus: () => 'level',
        onClose: () => { state.closed += 1; },
        draw(ui) {
          ui.value({ id: 'level', x: 30, y: 40, w: 20, h: 60, min: 0, max: 100, step: 5, get: () => state.level, set: (v) => { state.level = v; }, fmt: (v) => v + '%' });
          ui.press({ id: 'go', x: 100, y: 40, w: 40, h: 16, onPress: () => { state.presses += 1; } });
          ui.text('音量', 40, 110);
        },
      });
      window.__vtPage.openPanel('probe');
    });
    await page.clock.runFor(100);
    const veil = await page.evaluate(() => Array.from(document.getElementById('game').getContext('2d').getImageData(5, 400, 1, 1).data));
    assert.ok(veil[0] + veil[1] + veil[2] < 200, 'the stage is veiled behind the panel: ' + veil);
    // the value control sits at panel (30..50, 40..100); find it on screen
    const box = await page.evaluate(() => {
      const v = window.__vtPage.view;
      const ox = Math.max(0, Math.round((v.viewW - 768) / 2 / 3) * 3);
      const oy = Math.max(0, Math.round((v.viewH - 528) / 2 / 3) * 3);
      return { x: (ox + 40 * 3) * v.zoom, y: (oy + 70 * 3) * v.zoom };
    });
    await page.mouse.move(box.x, box.y);
    await page.mouse.wheel(0, -100);
    await page.clock.runFor(50);
    await page.mouse.wheel(0, -100);
    await page.clock.runFor(50);
    assert.equal(await page.evaluate(() => window.__panelTest.level), 60);
    // keys: Space grabs the value, ArrowUp raises it, Escape only ends the grab
    await page.keyboard.press('Space');
    await page.keyboard.press('ArrowUp');
    assert.equal(await page.evaluate(() => window.__panelTest.level), 65);
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => window.__vtPage.openPanelName()), 'probe');
    // arrows move the focus to the button on the right; Space presses it
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Space');
    assert.equal(await page.evaluate(() => window.__panelTest.presses), 1);
    // movement keys do not walk while the panel is open
    const before = await player(page);
    await page.keyboard.down('ArrowLeft');
    await page.clock.runFor(400);
    await page.keyboard.up('ArrowLeft');
    assert.deepEqual([(await player(page)).x, (await player(page)).y], [before.x, before.y]);
    await screenshot(page, 'prototype-panel');
    await page.keyboard.press('Escape');
    assert.deepEqual(await page.evaluate(() => [window.__vtPage.openPanelName(), window.__panelTest.closed]), [null, 1]);
  } finally {
    await page.close();
  }
});

test('image loading retries three times, and never appends a query to a data URL', { timeout: 60000 }, async () => {
  const { page } = await openPage();
  try {
    await page.evaluate(() => {
      window.__srcs = [];
      window.Image = class {
        set src(v) { window.__srcs.push(v); }
      };
      window.__results = {};
      const track = (key, address) => window.__vtPage.loadImage(key, address).then(() => { window.__results[key] = 'ok'; }, (e) => { window.__results[key] = e.message; });
      track('a', 'assets/pic.png?v=3');
      track('b', 'data:image/png;base64,iVBORw0KGgo=');
    });
    await page.clock.runFor(9100);
    const { srcs, results } = await page.evaluate(() => ({ srcs: window.__srcs, results: window.__results }));
    assert.deepEqual(srcs.filter((s) => !s.startsWith('data:')), ['assets/pic.png?v=3', 'assets/pic.png?retry=1', 'assets/pic.png?retry=2']);
    assert.deepEqual(srcs.filter((s) => s.startsWith('data:')), new Array(3).fill('data:image/png;base64,iVBORw0KGgo='));
    assert.deepEqual(results, { a: '載入逾時:assets/pic.png?retry=2', b: '載入逾時:data:image/png;base64,iVBORw0KGgo=' });
  } finally {
    await page.close();
  }
});

test('prototype mode has a road into a room and back', { timeout: 60000 }, async () => {
  const { page, errors } = await openPage();
  try {
    assert.equal(await page.textContent('#proto-room'), '進練團室(試玩)');
    await page.click('#proto-room');
    await page.clock.runFor(500);
    const room = await page.evaluate(() => ({
      scene: window.__vtPage.stage.key, others: window.__vtPage.walk.others.map((a) => a.name), button: document.getElementById('proto-room').textContent,
    }));
    assert.deepEqual(room, { scene: 'room', others: ['阿明', '小美'], button: '回大廳' });
    // the mixer shows the demo band; its settings stay in the page until the room is left
    assert.equal(await page.textContent('#mixer-strip .mix-count'), '團員 7');
    assert.deepEqual(await page.$$eval('#mixer-strip .mix-ch', (l) => l.map((n) => n.dataset.key)), ['me', '2', '3', '4', '5', '6', '7', 'master']);
    assert.deepEqual(await page.$$eval('#mixer-strip .mix-ch .mix-label', (l) => l.map((n) => n.textContent)),
      ['', '上傳不穩', '下載不穩', '上傳、下載都不穩', '有點延遲', '延遲太高，會拖拍', '斷線', '']);
    await page.fill('#mixer-strip .mix-ch[data-key="2"] .mix-fader', '-7');
    await page.clock.runFor(100);
    assert.equal(await page.textContent('#mixer-strip .mix-ch[data-key="2"] .mix-lvl'), '-7 dB');
    await screenshot(page, 'prototype-room');
    await page.click('#proto-room');
    await page.clock.runFor(100);
    assert.equal(await page.evaluate(() => window.__vtPage.stage.key), 'lobby');
    await page.click('#proto-room');
    await page.clock.runFor(500);
    assert.equal(await page.textContent('#mixer-strip .mix-ch[data-key="2"] .mix-lvl'), '0 dB', 'the demo mixer starts over');
    await page.click('#proto-room');
    await page.clock.runFor(100);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});
