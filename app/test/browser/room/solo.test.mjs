// The solo rotation: its entry, pop-up and the actions it sends as the snapshot says.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  browserSuite, screenshot, runFor, openInRoom, lastSent, setRoom, stageText, strip,
} from '../harness.mjs';

const suite = browserSuite({ api: true });

test('solo rotation: request, order, start and hand-over as the snapshot says', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openInRoom(suite);
  try {
    const entry = '#mix-strip-solo';
    await runFor(page, 300);
    assert.equal(await page.isDisabled(entry), true, 'a relay without the rotation');
    assert.equal(await page.getAttribute(entry, 'title'), '這間房的轉發伺服器還不支援 Solo 棒次');
    await setRoom(page, { solo: { v: 1, current: null, queue: [] } });
    await runFor(page, 400);
    assert.equal(await page.textContent(entry), 'Solo 棒次 ▴');
    await page.click(entry);
    await runFor(page, 100);
    assert.equal(await page.isVisible('#solo-pop'), true);
    assert.equal(await page.textContent(entry), 'Solo 棒次 ▾');
    assert.equal(await page.textContent('#solo-pop .solo-list'), '還沒有人排隊');
    assert.deepEqual(await page.$$eval('#solo-pop [data-solo]', (l) => l.map((b) => b.textContent)), ['我要排隊']);
    await page.click('#solo-pop [data-solo="join"]');
    assert.deepEqual(await lastSent(page, 'room.solo'), { action: 'join' });
    // the relay put me first: start or cancel
    await setRoom(page, { solo: { v: 2, current: null, queue: [1, 3] } });
    await runFor(page, 400);
    assert.equal(await page.textContent(entry), 'Solo 棒次｜下一位：你 ▾');
    assert.deepEqual(await page.$$eval('#solo-pop .solo-list li', (l) => l.map((li) => li.textContent)), ['下一位你', '之後小美']);
    assert.deepEqual(await page.$$eval('#solo-pop [data-solo]', (l) => l.map((b) => b.textContent)), ['開始我的 Solo', '取消排隊']);
    await page.click('#solo-pop [data-solo="start"]');
    assert.deepEqual(await lastSent(page, 'room.solo'), { action: 'start' });
    // soloing with someone waiting: hand over
    await setRoom(page, { solo: { v: 3, current: 1, queue: [3] } });
    await runFor(page, 400);
    assert.deepEqual(await page.$$eval('#solo-pop .solo-list li', (l) => l.map((li) => [li.className, li.textContent])), [['now me', 'solo中你'], ['', '下一位小美']]);
    assert.deepEqual(await page.$$eval('#solo-pop [data-solo]', (l) => l.map((b) => b.textContent)), ['結束並交棒']);
    await page.click('#solo-pop [data-solo="pass"]');
    assert.deepEqual(await lastSent(page, 'room.solo'), { action: 'pass' });
    // the host hands over for the soloist
    await page.evaluate(() => { const e = window.__fake.engine; e.state.room_state.host = 1; e.state.room_state.solo = { v: 4, current: 2, queue: [] }; e.set({ host: true }); });
    await runFor(page, 400);
    assert.equal(await page.textContent('#solo-pop .solo-host-title'), '房主備援');
    assert.deepEqual(await page.$$eval('#solo-pop [data-solo]', (l) => l.map((b) => b.textContent)), ['我要排隊', '交給下一位']);
    await page.click('#solo-pop [data-solo="host_pass"]');
    assert.deepEqual(await lastSent(page, 'room.solo'), { action: 'host_pass', of: 2 });
    // a refusal shows the engine's text
    await page.evaluate(() => window.__fake.engine.refuseNext('room.solo', 'failed', '參數不對:沒有這個 Solo 棒次'));
    await page.click('#solo-pop [data-solo="join"]');
    await runFor(page, 100);
    assert.equal(await stageText(page), '參數不對:沒有這個 Solo 棒次');
    await page.evaluate(() => window.__vtPage.showMessage(null));
    await page.click('#solo-pop .solo-x');
    await runFor(page, 100);
    assert.equal(await page.isVisible('#solo-pop'), false);
    await screenshot(page, 'mixer-solo');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
