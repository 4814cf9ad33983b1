// Every visible button holds its text at the page's sizes: in the hall with its dialogs and in the
// room with its sidebar and mixer, at 1100 × 820, a tall window (the mixer's big rows) and full
// HD, at device scales 1 and 2. A text that spills out of its button is read by the box sizes:
// the content's scroll size against the box's client size.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, screenshot, openShellPage, runFor, runUntil, enterRoom, resizeTo } from './harness.mjs';

const suites = { 1: browserSuite({ api: true }), 2: browserSuite({ api: true, deviceScaleFactor: 2 }) };
const SIZES = [[1100, 820], [1100, 1000], [1920, 1080]];

/** The visible buttons whose content is larger than their box: [text, content w × h, box w × h]. */
const spilled = (page) => page.evaluate(() => {
  const out = [];
  for (const b of document.querySelectorAll('button, [role="button"]')) {
    if (!b.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })) continue;
    const r = b.getBoundingClientRect();
    if (!r.width || !r.height || r.bottom < 0 || r.top > innerHeight) continue;
    if (b.scrollHeight > b.clientHeight + 1 || b.scrollWidth > b.clientWidth + 1) {
      out.push([b.textContent.trim().slice(0, 24), b.scrollWidth + '×' + b.scrollHeight, b.clientWidth + '×' + b.clientHeight]);
    }
  }
  return out;
});
/** The own strip's cells whose text boxes overlap another cell's: [cell, cell]. */
const overlapping = (page) => page.evaluate(() => {
  const strip = document.querySelector('#mixer-strip .mix-ch[data-key="me"]');
  if (!strip) return ['no own strip'];
  const boxes = [...strip.children].map((c) => {
    const range = document.createRange();
    range.selectNodeContents(c);
    const t = range.getBoundingClientRect();
    return [c.className, t.height ? t : null];
  }).filter(([, t]) => t);
  const out = [];
  for (let i = 0; i < boxes.length; i++) {
    for (let j = i + 1; j < boxes.length; j++) {
      const [a, p] = boxes[i];
      const [b, q] = boxes[j];
      if (p.top < q.bottom - 1 && q.top < p.bottom - 1 && p.left < q.right - 1 && q.left < p.right - 1) out.push([a, b]);
    }
  }
  return out;
});

for (const dpr of [1, 2]) {
  test('buttons hold their texts at device scale ' + dpr + ': the hall and its dialogs, the room, its sidebar and mixer', { timeout: 240000 }, async () => {
    const suite = suites[dpr];
    suite.api.reset();
    const { page, errors, close } = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url });
    try {
      const found = [];
      const look = async (where) => {
        for (const [w, h] of SIZES) {
          await resizeTo(page, { width: w, height: h });
          await runFor(page, 300);
          for (const s of await spilled(page)) found.push([where, w + '×' + h, ...s]);
        }
      };
      await page.evaluate(() => window.__fake.engine.set({ events: { rooms: { rooms: [{ id: 'r1', name: '練團', owner_name: '阿明', public: true, people: 1, capacity: 5, region: 'taiwan' }] } } }));
      await runFor(page, 400);
      await look('hall');
      for (const [button, dialog] of [['open', 'open'], ['join', 'join']]) {
        await page.click('#hall [data-action="' + button + '"]');
        await runFor(page, 200);
        await look(dialog + ' dialog');
        await page.keyboard.press('Escape');
        await runFor(page, 100);
      }
      await page.click('#hall .room-card');
      assert.ok(await runUntil(page, () => page.isVisible('[data-dialog="entry"]')));
      await look('entry dialog');
      await page.keyboard.press('Escape');
      await runFor(page, 100);

      await enterRoom(page);
      // an idle loopback link: the own strip carries its latency and a label
      await page.evaluate(() => {
        const e = window.__fake.engine;
        for (const m of e.state.room_state.members) m.rtt_ms = m.id === 1 ? 0.4 : 0.3;
        e.pushState();
        const stream = (source, own) => ({ source, own, target_ms: 24, codec_ms: 2.67, paused: false });
        e.pushMeters({ report: { rtt_ms: 0.4, streams: [stream(1, true), stream(2, false), stream(3, false)] } });
      });
      await runFor(page, 11000, 500);
      await look('room');
      for (const [w, h] of SIZES) {
        await resizeTo(page, { width: w, height: h });
        await runFor(page, 300);
        for (const pair of await overlapping(page)) found.push(['own strip', w + '×' + h, ...pair]);
      }
      await resizeTo(page, { width: 1100, height: 820 });
      await runFor(page, 300);
      await screenshot(page, 'text-fit-room-' + dpr);
      assert.deepEqual(found, []);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
}
