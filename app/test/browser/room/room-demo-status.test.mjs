// The demo room's connection status, room-unstable text and AirDrop card from the page's query, and
// the sidebar's font sizes over the fake engine.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, runFor, openInRoom, openDemoRoom, resizeTo } from '../harness.mjs';

const suite = browserSuite({ api: true });

test('demo room: the faked connection, the room-unstable text, the AirDrop card', { timeout: 120000 }, async () => {
  const { page, errors } = await openDemoRoom(suite, 'connection=offline-long&room-unstable=1&airdrop-tip=1');
  try {
    assert.deepEqual(await page.$eval('#conn-status', (n) => ['show', 'offline', 'long'].map((c) => n.classList.contains(c))), [true, true, true]);
    assert.equal(await page.$eval('#sidebar [data-sb="leave"]', (n) => n.classList.contains('alert')), true);
    assert.equal(await page.textContent('#mixer-strip .mix-help'), '伺服器可能不穩，不是大家的網路');
    assert.equal(await page.isVisible('#airdrop-card'), true);
    assert.equal(await page.isVisible('#rent-win'), false, 'no rental window without its parameter');
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
  const plain = await openDemoRoom(suite, 'connection=offline');
  try {
    assert.deepEqual(await plain.page.$eval('#conn-status', (n) => ['show', 'offline', 'long'].map((c) => n.classList.contains(c))), [true, true, false]);
    assert.equal(await plain.page.textContent('#mixer-strip .mix-help'), '只影響你自己的耳機');
    assert.equal(await plain.page.isVisible('#airdrop-card'), false);
  } finally {
    await plain.page.close();
  }
});

test('sidebar font: the largest pixel-font size at which no button, the clock or the header overflows; again from the top when the width changes', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openInRoom(suite);
  try {
    const fit = () => page.evaluate(() => {
      const root = document.getElementById('sidebar');
      const nodes = [...root.querySelectorAll('button'), root.querySelector('.sb-lcd'), root.querySelector('.sb-head')];
      const over = nodes.filter((n) => n.scrollWidth > n.clientWidth + 0.5 || n.scrollHeight > n.clientHeight + 0.5).map((n) => n.textContent);
      return { font: root.style.getPropertyValue('--sb-font'), px: getComputedStyle(root).fontSize, width: root.clientWidth, over };
    });
    const results = [];
    for (const width of [900, 1100, 1600]) {
      await resizeTo(page, { width, height: 820 });
      await runFor(page, 400);
      const now = await fit();
      assert.equal(now.px, now.font, 'the sidebar takes the size');
      assert.deepEqual(now.over, [], 'nothing overflows at ' + now.font + ' in ' + now.width + ' px');
      if (now.font !== '24px') {
        await page.evaluate(() => { document.getElementById('sidebar').style.setProperty('--sb-font', '24px'); });
        assert.notDeepEqual((await fit()).over, [], 'a size up would not fit');
        await page.evaluate((f) => { document.getElementById('sidebar').style.setProperty('--sb-font', f); }, now.font);
      }
      results.push(now);
    }
    assert.ok(results.some((r) => r.font === '12px'), JSON.stringify(results));
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
