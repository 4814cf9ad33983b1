// Fake-shell mode: the shell's interface and a scripted engine.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, startServer, screenshot, fakeShellScript, untilBooted, pausedClock } from '../harness.mjs';

const suite = browserSuite({ api: true });

// A paused clock (pausedClock) belongs to the browser context all pages share: a test that
// pauses it resumes it before it ends (see `closePaused`).
async function closePaused(page) {
  await page.clock.resume();
  await page.close();
}

async function openPage(config = {}, { until = 'booted', paused = false } = {}) {
  // The fake shell answers through timers, so most tests let fake time flow; those that
  // count time to a limit pause it.
  if (paused) await pausedClock(suite.browser.context);
  const page = await suite.browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.addInitScript(fakeShellScript(config));
  if (!paused) await page.clock.install();
  await page.goto(suite.server.url);
  if (until === 'booted') await untilBooted(page);
  return { page, errors };
}

const bootReports = (page) => page.evaluate(() => window.__fake.calls.filter(([c]) => c === 'vt_boot_failed').map(([, a]) => a));

test('commands carry request ids and out-of-order replies reach the right caller', { timeout: 60000 }, async () => {
  const { page, errors } = await openPage({ manual: ['x.first', 'x.second', 'x.fails'] });
  try {
    const early = await page.evaluate(() => window.__fake.commands.slice(0, 2));
    assert.deepEqual(early, [
      { id: 1, cmd: 'state.get', args: { reader: 'bridge' } },
      { id: 2, cmd: 'settings.get', args: null },
    ]);
    assert.deepEqual(await page.evaluate(() => window.__fake.calls.filter(([c]) => c === 'vt_booted').length), 1);
    await page.evaluate(() => {
      const bridge = window.__vtPage.engineBridge;
      const t = (window.__t = { settled: [] });
      t.first = bridge.command('x.first', { n: 1 });
      t.second = bridge.command('x.second');
      t.first.then((v) => t.settled.push(['first', v]));
      t.second.then((v) => t.settled.push(['second', v]));
      t.failure = bridge.command('x.fails', { n: 3 }).catch((e) => ({ message: e.message, code: e.code, status: e.status }));
    });
    await page.clock.runFor(1);  // the fake shell takes the three requests
    const result = await page.evaluate(async () => {
      const t = window.__t;
      const held = [...window.__fake.held.entries()].map(([id, r]) => [id, r.cmd, r.args]);
      const [a, b, c] = held.map(([id]) => id);
      window.__fake.reply(b, { ok: 'two' });
      window.__fake.reply(999, { ok: 'nobody asked' });
      window.__fake.reply(c, { error: { code: 'failed', status: 409 } });
      window.__fake.reply(a, { ok: { one: 1 } });
      await Promise.all([t.first, t.second]);
      return { held, settled: t.settled, failure: await t.failure };
    });
    const ids = result.held.map(([id]) => id);
    assert.equal(ids[1], ids[0] + 1);
    assert.equal(ids[2], ids[1] + 1);
    assert.deepEqual(result.held.map(([, cmd, args]) => [cmd, args]), [['x.first', { n: 1 }], ['x.second', null], ['x.fails', { n: 3 }]]);
    assert.deepEqual(result.settled, [['second', 'two'], ['first', { one: 1 }]]);
    assert.deepEqual(result.failure, { message: 'Vantrelo 出了點問題,請再試一次', code: 'failed', status: 409 });
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test('pushed "state" and "meters" update the cached snapshot', { timeout: 60000 }, async () => {
  const { page } = await openPage();
  try {
    const seen = await page.evaluate(async () => {
      const bridge = window.__vtPage.engineBridge;
      const before = (await bridge.snapshot()).name;
      const callsBefore = window.__fake.commands.filter((c) => c.cmd === 'state.get').length;
      window.__fake.emit('state', { name: '新名字', room: null, look: 'h=bob' });
      window.__fake.emit('meters', { input_levels: [-12, -30], stream_levels: [[4, -18]] });
      window.__fake.emit('meters', { input_levels: [-6] });
      window.__fake.emit('moves', { 4: { x: 3, y: 5, d: 'up' } });
      const state = await bridge.snapshot();
      const moves = bridge.moves();
      window.__fake.emit('moves', null);
      return {
        before, name: state.name, look: state.look, levels: state.input_levels, streams: state.stream_levels, moves,
        movesAfter: bridge.moves(),
        crossed: window.__fake.commands.filter((c) => c.cmd === 'state.get').length - callsBefore,
      };
    });
    assert.deepEqual(seen, {
      before: '測試鼓手', name: '新名字', look: 'h=bob', levels: [-6], streams: [[4, -18]], moves: { 4: { x: 3, y: 5, d: 'up' } },
      movesAfter: {}, crossed: 0,
    });
    await page.clock.runFor(700);
    assert.deepEqual(await page.evaluate(() => [window.__vtPage.pageState.live, window.__vtPage.pageState.state.name]), [true, '新名字']);
  } finally {
    await page.close();
  }
});

test('a start error stays on screen with its log path and is reported once', { timeout: 60000 }, async () => {
  const startError = { message: '引擎建不起來:<b>data</b> 資料夾不能寫', log: 'C:\\Users\\band\\Logs\\Vantrelo.log' };
  const { page } = await openPage({ startError });
  try {
    await page.clock.runFor(500);
    const read = () => page.evaluate(() => ({
      shown: !!document.querySelector('#startfail.show'),
      reason: document.querySelector('.startfail-reason')?.textContent,
      path: document.querySelector('.startfail-path')?.textContent,
      markup: document.querySelectorAll('#startfail b').length,
      boot: document.getElementById('boot-screen').hidden,
    }));
    const want = { shown: true, reason: startError.message, path: startError.log, markup: 0, boot: true };
    assert.deepEqual(await read(), want);
    // a minute later (watchdog limit, any stalled question) the real cause is still what shows
    await page.clock.runFor(60000);
    assert.deepEqual(await read(), want);
    assert.deepEqual(await bootReports(page), [{ step: 'engine_state', error: startError.message }]);
    await screenshot(page, 'shell-start-error');
  } finally {
    await page.close();
  }
});

test('a shell that never answers gives the stalled text after 15 s', { timeout: 60000 }, async () => {
  const { page } = await openPage({ stall: true }, { until: 'none', paused: true });
  try {
    await page.clock.runFor(14900);
    assert.equal(await page.evaluate(() => !!document.querySelector('#startfail.show')), false);
    assert.equal(await page.evaluate(() => document.getElementById('boot-screen').hidden), false);
    await page.clock.runFor(200);
    const shown = await page.evaluate(() => ({
      reason: document.querySelector('#startfail.show .startfail-reason')?.textContent,
      boot: document.getElementById('boot-screen').hidden,
    }));
    assert.deepEqual(shown, { reason: '卡在「問引擎有沒有建起來」:15 秒都沒有回應。', boot: true });
    await page.clock.runFor(30000);
    assert.deepEqual(await bootReports(page), [{ step: 'engine_state', error: '卡在「問引擎有沒有建起來」:15 秒都沒有回應。' }]);
  } finally {
    await closePaused(page);
  }
});

test('boot watchdog: a page that never opens shows the cannot-start screen after 20 s of painted time', { timeout: 60000 }, async () => {
  const missing = await startServer({ missing: ['/app/app.min.js'] });
  await pausedClock(suite.browser.context);
  const page = await suite.browser.context.newPage();
  try {
    await page.addInitScript(fakeShellScript());
    await page.goto(missing.url, { waitUntil: 'domcontentloaded' });
    await page.clock.runFor(19000);
    assert.equal(await page.evaluate(() => document.querySelector('.boot-box').className), 'boot-box');
    await page.clock.runFor(1600);
    const screenText = await page.evaluate(() => [...document.querySelectorAll('.boot-box > *')].map((e) => e.textContent));
    assert.equal(screenText[0], 'Vantrelo 開不起來');
    assert.match(screenText[1], /^載入失敗:http:\/\/127\.0\.0\.1:\d+\/app\/app\.min\.js$/);
    assert.match(screenText[2], /^WebKit 537\.36$/);
    assert.equal(screenText[3], '紀錄檔:C:\\Users\\band\\AppData\\Local\\Vantrelo\\Logs\\Vantrelo.log(出問題時請把這個檔傳給我們)');
    assert.equal(screenText[4], '結束 Vantrelo');
    const reports = await bootReports(page);
    assert.equal(reports.length, 1);
    assert.equal(reports[0].step, 'page_error');
    // report and fail again: nothing more reaches the shell
    await page.evaluate(() => { window.__vtBoot.report('x', 'y'); window.__vtBoot.fail('x', 'y'); });
    assert.equal((await bootReports(page)).length, 1);
    await page.click('.boot-quit');
    assert.equal(await page.evaluate(() => window.__fake.calls.filter(([c]) => c === 'app_quit').length), 1);
    await screenshot(page, 'watchdog-cannot-start');
  } finally {
    await closePaused(page);
    await missing.close();
  }
});

test('boot watchdog: errors are capped, hidden time is not counted', { timeout: 60000 }, async () => {
  const missing = await startServer({ missing: ['/app/app.min.js'] });
  await pausedClock(suite.browser.context);
  const page = await suite.browser.context.newPage();
  try {
    await page.addInitScript(fakeShellScript());
    await page.goto(missing.url, { waitUntil: 'domcontentloaded' });
    const errors = await page.evaluate(() => {
      for (let i = 0; i < 7; i++) window.dispatchEvent(new ErrorEvent('error', { message: (i ? 'e' + i : 'x'.repeat(400)) }));
      return window.__vtBoot.errors.slice();
    });
    assert.equal(errors.length, 5, 'only the first five are kept');
    assert.match(errors[0], /^載入失敗:http:/);
    assert.deepEqual(errors.slice(1), ['x'.repeat(300), 'e1', 'e2', 'e3'], 'each cut to 300 characters');
    // frames stop while the window is not painted: nothing is booked for that time
    await page.clock.runFor(5000);
    const booked = await page.evaluate(() => window.__vtBoot.visibleMs);
    await page.evaluate(() => { window.requestAnimationFrame = () => 0; });
    await page.clock.runFor(60000);
    const after = await page.evaluate(() => window.__vtBoot.visibleMs);
    assert.ok(after - booked < 1100, 'at most the last frame gap: ' + booked + ' -> ' + after);
    assert.equal(await page.evaluate(() => document.querySelector('.boot-box').className), 'boot-box');
  } finally {
    await closePaused(page);
    await missing.close();
  }
});

test('commands by name, REST templates and the rate-limited page log', { timeout: 60000 }, async () => {
  const { page } = await openPage({ apiUrl: suite.api.url });
  try {
    const out = await page.evaluate(async () => {
      const bridge = window.__vtPage.engineBridge;
      const since = window.__fake.commands.length;
      await bridge.command('settings.get');
      await bridge.send('settings.save', { name: '新' });
      await bridge.send('room.join', { code: 'K7RM3Q' });
      await bridge.apiCall('GET', '/v1/rooms/{id}/members/{who}', { params: { id: 'a b/c', who: '..' } }).catch(() => {}); // the fake REST API has no such path
      await bridge.apiCall('PUT', '/v1/me/space', { body: { theme_id: 'theme.oat-sage' } });
      const unknown = await bridge.send('room.fly', {}).catch((e) => e.message);
      for (let i = 0; i < 1000; i++) bridge.logError('測試', new Error('同一個錯'));
      await new Promise((r) => setTimeout(r, 0));
      const sent = window.__fake.commands.slice(since);
      return {
        unknown,
        // the page's own start-up reads may land in between, and its jam-time read once a second
        // after the join: they are not this test's calls
        cmds: sent.filter((c) => c.cmd !== 'page.log' && c.cmd !== 'state.get'
          && !(c.cmd === 'api.call' && c.args.method === 'GET' && ['/v1/me', '/v1/me/space', '/v1/skins', '/v1/meta', '/v1/me/jam-time'].includes(c.args.path))).map((c) => [c.cmd, c.args]),
        refreshed: sent.filter((c) => c.cmd === 'state.get').length,
        logs: sent.filter((c) => c.cmd === 'page.log').map((c) => c.args.text),
      };
    });
    assert.deepEqual(out.cmds, [
      ['settings.get', null],
      ['settings.save', { name: '新' }],
      ['room.join', { code: 'K7RM3Q' }],
      ['api.call', { method: 'GET', path: '/v1/rooms/a%20b%2Fc/members/%2E%2E' }],
      ['api.call', { method: 'PUT', path: '/v1/me/space', body: { theme_id: 'theme.oat-sage' } }],
      ['room.fly', {}],
    ]);
    assert.equal(out.refreshed, 2, 'each sent command refreshes the snapshot in the background, a refused one does not');
    assert.equal(out.unknown, '沒有這個命令:room.fly', 'the engine refuses a name it does not know');
    assert.deepEqual(out.logs, [
      '測試:Error: 同一個錯', '測試:Error: 同一個錯(第 10 次)', '測試:Error: 同一個錯(第 100 次)', '測試:Error: 同一個錯(第 1000 次)',
    ]);
  } finally {
    await page.close();
  }
});
