// The demo room's rental window in each of its states, from the page's query in prototype mode.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, runFor, openDemoRoom } from '../harness.mjs';

const suite = browserSuite({ api: true });

test('demo room: the rental window in each state', { timeout: 120000 }, async () => {
  const extend = '#rent-win [data-rent="extend"]';
  const rent = async (page) => page.evaluate((sel) => {
    const b = document.querySelector(sel);
    const why = document.getElementById('rent-win-why');
    return { clock: document.getElementById('rent-win-clock').textContent, shown: !b.hidden, disabled: b.disabled, label: b.textContent, why: why.hidden ? '' : why.textContent };
  }, extend);
  const cases = [
    ['owner', { clock: '09:52', shown: true, disabled: false, label: '+1 小時', why: '' }, { shown: true, disabled: true, label: '加時中…', why: '' }],
    ['member', { clock: '09:52', shown: false, disabled: false, label: '+1 小時', why: '' }, null],
    ['max', { clock: '09:52', shown: true, disabled: true, label: '+1 小時', why: '已經開到最長 6 小時，不能再加時' }, null],
    ['late', { clock: '00:48', shown: true, disabled: true, label: '+1 小時', why: '剩不到 1 分鐘，已經不能加時' }, null],
    ['busy', { clock: '09:41', shown: true, disabled: false, label: '+1 小時', why: '' }, { shown: true, disabled: true, label: '加時中…', why: '' }],
    ['error', { clock: '09:52', shown: true, disabled: false, label: '+1 小時', why: '' }, { shown: true, disabled: false, label: '+1 小時', why: '加時失敗：連不上帳號伺服器，再試一次' }],
  ];
  for (const [kind, before, after] of cases) {
    const { page, errors } = await openDemoRoom(suite, 'rent-win=' + kind);
    try {
      assert.equal(await page.isVisible('#rent-win'), true, kind);
      assert.deepEqual(await rent(page), before, kind);
      if (kind === 'late') assert.equal(await page.$eval('#rent-win-clock', (n) => n.classList.contains('late')), true);
      if (after) {
        await page.click(extend);
        await runFor(page, 100);
        assert.equal((await rent(page)).label, '加時中…', kind + ' while asking');
        await runFor(page, 900);
        const got = await rent(page);
        delete got.clock;
        assert.deepEqual(got, after, kind);
      }
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  }
});
