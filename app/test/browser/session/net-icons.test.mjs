// The connection-kind icon in each mixer strip's link cell, over the fake engine.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, runUntil, openInRoom, strip, screenshot } from '../harness.mjs';

const suite = browserSuite({ api: true });

const BLUE = [0x3f, 0x6f, 0xd8];
const GREY = [0x48, 0x48, 0x3e];
const GREEN = [0x4f, 0x8b, 0x50];

test('link cells: wifi shows blue arcs, wired a plug tree without them, an unknown kind the question mark', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openInRoom(suite);
  try {
    const kinds = (list) => page.evaluate((l) => {
      const e = window.__fake.engine;
      l.forEach((net, i) => { e.state.room_state.members[i + 1].net = net; });
      e.pushState();
    }, list);
    // what the icon's upper rows (where the arcs are) and a few marked pixels show
    const probe = (key) => page.$eval(strip(key) + ' .mix-link canvas.mix-net', (c) => {
      const d = c.getContext('2d').getImageData(0, 0, 12, 12).data;
      const at = (x, y) => Array.from(d.slice((y * 12 + x) * 4, (y * 12 + x) * 4 + 4));
      let blueTop = 0;
      for (let y = 0; y < 7; y++) for (let x = 0; x < 12; x++) {
        const [r, g, b, a] = at(x, y);
        if (a === 255 && r === 0x3f && g === 0x6f && b === 0xd8) blueTop++;
      }
      return { blueTop, arc: at(0, 3), stem: at(5, 3), mark: at(8, 3), bar: at(10, 1) };
    });
    await kinds(['wifi', 'wired']);
    // the strips show the engine's state from the page's poll, 300 ms apart, a frame on
    await runUntil(page, async () => (await probe(2)).blueTop >= 10 && (await probe(3)).blueTop === 0);
    let wifi = await probe(2);
    let wired = await probe(3);
    await screenshot(page, 'net-icons');
    assert.ok(wifi.blueTop >= 10, 'wifi: blue arcs (' + wifi.blueTop + ' px)');
    assert.deepEqual(wifi.arc, [...BLUE, 255]);
    assert.equal(wired.blueTop, 0, 'wired: no blue where the arcs would be');
    assert.deepEqual(wired.stem, [...GREY, 255], 'wired: the plug tree is drawn');
    assert.deepEqual((await probe('me')).stem, [...GREY, 255], 'my own strip shows my own wired link');
    // a change of kind redraws; an unknown kind draws the question mark
    await kinds(['mobile', 'unknown']);
    await runUntil(page, async () => (await probe(2)).blueTop === 0 && (await probe(3)).stem[3] === 0);
    wifi = await probe(2);
    wired = await probe(3);
    assert.equal(wifi.blueTop, 0, 'mobile: the arcs are gone');
    assert.deepEqual(wifi.bar, [...GREEN, 255], 'mobile: green bars');
    assert.deepEqual(wired.mark, [...GREY, 255], 'unknown: the question mark');
    assert.equal(wired.stem[3], 0, 'unknown: not the plug tree');
    // the master and the metronome have no network icon
    await page.evaluate(() => {
      const e = window.__fake.engine;
      const m = e.state.room_state.members;
      m.push({ ...m[1], id: 9, name: '節拍器', metronome: true, metronome_of: null, net: 'wifi' });
      e.state.room_state.metronome.on = true;
      e.pushState();
    });
    await runUntil(page, async () => !!(await page.$(strip(9))));
    assert.ok(await page.$(strip(9)), 'the metronome has a strip');
    assert.equal(await page.$(strip(9) + ' .mix-net'), null);
    assert.equal(await page.$(strip('master') + ' .mix-net'), null);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
