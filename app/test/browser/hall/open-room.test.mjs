// The open-room dialog and the preparation scene over the fake engine, under fake time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, screenshot, openShellPage, runFor, runUntil } from '../harness.mjs';

const suite = browserSuite({ api: true });

const form = (page) => page.evaluate(() => {
  const d = document.querySelector('[data-dialog="open"]');
  const on = (kind) => [...d.querySelectorAll('.oc-choice[data-kind="' + kind + '"]')].filter((b) => b.classList.contains('on')).map((b) => b.getAttribute('aria-label') || b.textContent);
  const lit = (kind) => [...d.querySelectorAll('.oc-choice[data-kind="' + kind + '"]')].filter((b) => b.classList.contains('lit')).map((b) => b.dataset.value).join('');
  return {
    capacity: on('capacity'), hours: on('hours'), lit: lit('capacity') + '|' + lit('hours'), public: on('public'), region: on('region'),
    locked: d.querySelector('.oc-choice[data-kind="capacity"][data-value="1"]').disabled,
    summary: d.querySelector('.oc-summary').textContent, tip: d.querySelector('.oc-tip').textContent,
    counter: d.querySelector('.oc-counter').textContent, placeholder: d.querySelector('.oc-name').placeholder, error: d.querySelector('.hd-error').textContent,
  };
});
const scene = (page) => page.evaluate(() => {
  const d = document.querySelector('[data-dialog="open"]');
  return {
    head: d.querySelector('.hd-title').textContent, eta: d.querySelector('.vt-eta') && d.querySelector('.vt-eta').textContent,
    now: [...d.querySelectorAll('.vt-step.now')].map((s) => s.textContent), code: d.querySelector('.vt-invite-code') && d.querySelector('.vt-invite-code').textContent,
  };
});

test('open form: defaults, the locked size, the arguments and the engine refusal', { timeout: 120000 }, async () => {
  suite.api.reset();
  const { page, errors, close } = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url });
  try {
    await runFor(page, 200);
    await page.click('#hall [data-action="open"]');
    await runFor(page, 100);
    assert.deepEqual(await form(page), {
      capacity: ['5 人房'], hours: ['2h'], lit: '12345|12', public: ['公開'], region: ['台灣'], locked: true,
      summary: '5 人 · 2 小時 · 公開 · 台灣', tip: '開好後，團員在練團街就找得到這間', counter: '0 / 15', placeholder: '週五爵士即興', error: '',
    });
    await screenshot(page, 'open-form');
    await page.evaluate(() => window.__fake.engine.refuseNext('room.open', 'failed', '人數要 2–5、時間要 1–4 小時'));
    await page.click('.oc-choice[data-kind="hours"][data-value="3"]');
    await page.click('.oc-choice[data-kind="public"][data-value="0"]');
    await page.click('.oc-choice[data-kind="region"][data-value="2"]');
    await page.fill('.oc-name', '   ');
    await page.click('[data-dialog="open"] .hd-go');
    assert.ok(await runUntil(page, async () => (await form(page)).error === '人數要 2–5、時間要 1–4 小時'), 'the refusal is shown in the dialog');
    assert.deepEqual((await page.evaluate(() => window.__fake.sent('room.open'))).at(-1),
      { capacity: 5, minutes: 180, public: false, theme_id: 'theme.oat-sage', region: 'tokyo' });
    assert.equal(await page.evaluate(() => localStorage.getItem('vt-open-region-v1')), 'tokyo');
    // a name is trimmed and sent
    await page.fill('.oc-name', ' 週五爵士即興 ');
    assert.equal((await form(page)).counter, '6 / 15');
    await page.click('[data-dialog="open"] .hd-go');
    assert.ok(await runUntil(page, () => page.evaluate(() => window.__vtPage.stage.key === 'room'), 4000), 'the new room is entered');
    assert.equal((await page.evaluate(() => window.__fake.sent('room.open'))).at(-1).name, '週五爵士即興');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('preparation: the texts at 5 s and after 40 s, a rate-limited entry waits longer, cancelling', { timeout: 120000 }, async () => {
  suite.api.reset();
  const { page, errors, close } = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url });
  try {
    await runFor(page, 200);
    await page.evaluate(() => { window.__fake.engine.openHeld = { code: 'K7RM3Q', seconds: 5 }; });
    await page.click('#hall [data-action="open"]');
    await page.click('.oc-choice[data-kind="public"][data-value="0"]');
    await page.click('[data-dialog="open"] .hd-go');
    assert.ok(await runUntil(page, async () => (await scene(page)).eta !== null), 'the scene takes the dialog over');
    assert.deepEqual(await scene(page), { head: '正在布置練團室', eta: '大約還要 40 秒', now: ['開燈'], code: 'K7RM3Q' });
    await screenshot(page, 'open-preparation');
    const lit = () => page.evaluate(() => {
      const c = document.querySelector('.vt-scene');
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let bright = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i] + d[i + 1] + d[i + 2] > 120) bright += 1;
      return bright / (d.length / 4);
    });
    assert.ok((await lit()) < 0.05, 'before the lamp is on only the door light shows');
    await page.click('[data-dialog="open"] .vt-sound');
    assert.deepEqual(await page.evaluate(() => [document.querySelector('.vt-sound').textContent, localStorage.getItem('vt-opening-sound')]), ['♪ 音效：關', 'off']);
    await page.click('[data-dialog="open"] .vt-sound');
    // Into the middle of the last task, waiting for the members (41 to 45 s): the scene showed
    // from about 5 s on, so 36 s more would land on the task's first moment.
    await runFor(page, 38000, 500);
    assert.deepEqual(await scene(page), { head: '正在布置練團室', eta: '快好了…', now: ['等團員'], code: 'K7RM3Q' });
    assert.ok((await lit()) > 0.3, 'the room is lit and drawn');
    await screenshot(page, 'open-preparation-late');

    // the open answers, but the relay is busy: the entry wait stretches past its 15 s
    await page.evaluate(() => {
      const e = window.__fake.engine;
      e.joinOutcome = { entry_error: { code: 'rate_limited', message: '太多人在開房', retry_after: 20 } };
      e.releaseOpen();
    });
    await runFor(page, 16000, 500);
    assert.equal(await page.evaluate(() => window.__vtPage.stageText()), null, 'no failure after 16 s');
    assert.equal(await page.evaluate(() => !!window.__vtPage.presence.presence.wait), true, 'still waiting');
    await page.evaluate(() => { const e = window.__fake.engine; e.joinOutcome = null; e.enterRoom({ create: true }); });
    assert.ok(await runUntil(page, () => page.evaluate(() => window.__vtPage.stage.key === 'room'), 4000), 'entered once the relay lets it');

    // a second open, cancelled: "room.cancel_open" goes out and the failed open shows no error
    await page.evaluate(() => { window.__vtPage.switchScene('hall'); window.__fake.engine.leaveRoom(); window.__fake.engine.openHeld = { code: 'ABCDEF', seconds: 0 }; });
    await runFor(page, 300);
    await page.click('#hall [data-action="open"]');
    await page.click('[data-dialog="open"] .hd-go');
    assert.ok(await runUntil(page, async () => (await scene(page)).eta !== null));
    await page.click('.vt-cancel');
    await runFor(page, 100);
    assert.deepEqual(await page.evaluate(() => window.__fake.sent('room.cancel_open')), [{}]);
    await page.evaluate(() => window.__fake.engine.releaseOpen({ code: 'cancelled', message: '已取消開房' }));
    await runFor(page, 300);
    assert.deepEqual(await page.evaluate(() => {
      const d = document.querySelector('[data-dialog="open"]');
      return { form: !d.querySelector('.oc-form').hidden, error: d.querySelector('.hd-error').textContent, go: d.querySelector('.hd-go').disabled };
    }), { form: true, error: '', go: false });
    assert.deepEqual(await page.evaluate(() => window.__fake.engine.analytics.filter(([n]) => n === 'room_open_cancel')), [['room_open_cancel', {}]]);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
