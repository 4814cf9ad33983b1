// The other members' positions follow the engine's "moves" messages through the frame loop: a
// move that comes shows in the first display frame after it, not at a poll's later turn.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, openShellPage, enterRoom, runFor } from '../harness.mjs';

const suite = browserSuite({ api: true });

test('a move shows in the first display frame after it came', { timeout: 120000 }, async () => {
  suite.api.reset();
  const { page, errors, close } = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url });
  try {
    await page.evaluate(() => { window.__fake.engine.echoMoves = false; });
    await enterRoom(page);
    const actor = () => page.evaluate(() => {
      const a = window.__vtPage.walk.others.find((o) => o.id === 2);
      return a && { x: a.x, y: a.y, dir: a.dir };
    });
    await runFor(page, 1000);
    // a jump of more than 4 tiles places the member at once
    await page.evaluate(() => window.__fake.engine.pushMoves({ 2: { x: 12, y: 9, d: 'up' } }));
    await page.clock.runFor(17);
    assert.deepEqual(await actor(), { x: 12, y: 9, dir: 'up' }, 'drawn in the first frame after the move came');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
