// What a new player trips on, each tried as a person would: over the fake engine and REST API.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, runFor, openInRoom } from './harness.mjs';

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
    await runFor(page, 400);
    assert.equal(await page.textContent('#hud .count'), '3/4 人');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
