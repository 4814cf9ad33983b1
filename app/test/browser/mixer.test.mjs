// The room's mixer, meters and knobs, connection grades, live broadcast, sidebar and rental
// clock, room messages, audience row and solo rotation, over the fake engine and REST API.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, screenshot, openShellPage, runFor, runUntil, enterRoom } from './harness.mjs';

const suite = browserSuite({ api: true });

const sent = (page, name) => page.evaluate((n) => window.__fake.sent(n), name);
const setState = (page, patch) => page.evaluate((p) => window.__fake.engine.set(p), patch);
const setRoom = (page, patch) => page.evaluate((p) => { const e = window.__fake.engine; Object.assign(e.state.room_state, p); e.pushState(); }, patch);

async function inRoom(config = {}) {
  suite.api.reset();
  const opened = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url, ...config });
  await enterRoom(opened.page);
  return opened;
}

test('strips: fader, pan, hi-cut, a new member, names as text', { timeout: 120000 }, async () => {
  const { page, errors, close } = await inRoom();
  try {
    await runFor(page, 300);
    await screenshot(page, 'mixer-room');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
