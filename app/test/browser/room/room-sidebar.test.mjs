// The room sidebar: the rental clock and window, the room's end reasons, leaving and closing, the
// player's own sound, the echo card, the offline status and the room's other messages.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  browserSuite, openShellPage, runFor, runUntil, leap, enterRoom, openInRoom, sent, lastSent, setState, setRoom, stageText, inHall, beHost, strip,
} from '../harness.mjs';

const suite = browserSuite({ api: true });

test('rental clock: the warning at 600 s, +1 h up to six hours, the time-up; end reasons; leave and close', { timeout: 120000 }, async () => {
  suite.api.reset();
  const { page, errors, close } = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url });
  try {
    const ROOM_ID = '7d1e9c40-2b3a-4f5e-9a8b-1c2d3e4f5a6b';
    suite.api.store.rooms[ROOM_ID] = { id: ROOM_ID, name: '週五練團', region: 'osaka', minutes: 270, public: false, code: 'K7RM3Q' };
    await enterRoom(page);
    await beHost(page);
    await setRoom(page, { remaining_s: 601.5 });
    await runFor(page, 400);
    assert.equal(await page.textContent('#sb-title'), '週五練團 · 大阪 · 邀請碼 K7RM3Q');
    assert.equal(await page.textContent('#sb-clock'), '00:10:01');
    assert.equal(await page.isVisible('#rent-win'), false);
    assert.equal((await sent(page, 'audio.time_warning')).length, 0);
    assert.ok(await runUntil(page, () => page.isVisible('#rent-win'), 2000), 'the window at 600 s, counted down between snapshots');
    assert.match(await page.textContent('#sb-clock'), /^00:(10:00|09:59)$/);
    assert.equal(await page.evaluate(() => document.getElementById('sb-clock').classList.contains('last')), true);
    assert.equal((await sent(page, 'audio.time_warning')).length, 1);
    assert.match(await page.textContent('#rent-win-clock'), /^(10:00|09:59)$/);
    assert.equal(await page.isDisabled('#rent-win [data-rent="extend"]'), false, '270 minutes can be extended');
    await page.click('#rent-win [data-rent="extend"]');
    assert.ok(await runUntil(page, () => suite.api.count('POST', '/v1/rooms/' + ROOM_ID + '/extensions') === 1));
    await runFor(page, 200);
    assert.equal(await page.textContent('#rent-win [data-rent="extend"]'), '加時中…');
    assert.equal(await page.isDisabled('#rent-win [data-rent="extend"]'), true);
    assert.ok((await page.evaluate(() => window.__fake.engine.analytics)).some(([n, p]) => n === 'rental_extend' && p.pick === 'extend'));
    await setRoom(page, { remaining_s: 4200 });
    // shown from the page's poll of the engine, 300 ms apart, a frame on
    await runUntil(page, async () => !(await page.isVisible('#rent-win')));
    assert.equal(await page.isVisible('#rent-win'), false, 'closes above 600 s');
    // 330 minutes rented now: at the next warning +1 h is refused
    await setRoom(page, { remaining_s: 590 });
    await runUntil(page, () => page.isVisible('#rent-win'));
    assert.equal(await page.isVisible('#rent-win'), true, 'warns again');
    assert.equal((await sent(page, 'audio.time_warning')).length, 2);
    assert.equal(await page.textContent('#rent-win-why'), '已經開到最長 6 小時，不能再加時');
    assert.equal(await page.isDisabled('#rent-win [data-rent="extend"]'), true);
    await page.click('#rent-win [data-rent="close"]');
    assert.equal(await page.isVisible('#rent-win'), false);
    // the time-up: the clock at zero for more than 5 s
    await setRoom(page, { remaining_s: 1 });
    await runFor(page, 5500);
    assert.equal(await page.textContent('#sb-clock'), '00:00:00');
    assert.equal(await inHall(page), false, 'not before 5 s at zero');
    await runFor(page, 1000);
    assert.equal(await inHall(page), true);
    assert.equal(await stageText(page), '練團室的租用時間到了,已經回到大廳。');

    // the room's end reasons, each once
    const endings = [
      [{ room_closed: true }, '練團室已經關閉,已經回到大廳。'],
      [{ listen_stopped: true }, '房主停止開放收聽'],
      [{ foh_revoked: true }, '音控席被收回了'],
      [{ replaced: true }, '你在別的裝置進了這個練團室，這台已經離開了'],
      [{ kicked: true }, '你被請出這個練團室了(一分鐘內進不去)。可以開一間新的,或加入別的團。'],
      [{ time_up: true, room_closed: true }, '練團室的租用時間到了,已經回到大廳。'],
    ];
    const clear = { room_closed: false, listen_stopped: false, foh_revoked: false, replaced: false, kicked: false, time_up: false };
    for (const [flags, text] of endings) {
      await page.evaluate(() => window.__vtPage.showMessage(null));
      await enterRoom(page);
      assert.equal(await page.evaluate(() => window.__vtPage.stage.key), 'room');
      await setState(page, flags);
      await runUntil(page, () => inHall(page));
      assert.equal(await inHall(page), true, JSON.stringify(flags));
      assert.equal(await stageText(page), text);
      await page.evaluate(() => window.__vtPage.showMessage(null));
      await setState(page, flags);
      await runFor(page, 400);
      assert.equal(await stageText(page), null, 'once');
      await setState(page, clear);
    }
    // a refusal while joined names the room's size
    await enterRoom(page);
    await setRoom(page, { capacity: 3 });
    await setState(page, { refused: 'full' });
    await runUntil(page, async () => (await stageText(page)) === '房間已經滿了(最多 3 個人)。');
    assert.equal(await stageText(page), '房間已經滿了(最多 3 個人)。');
    await setState(page, { refused: null });

    // leaving sends room.leave
    await page.evaluate(() => window.__vtPage.showMessage(null));
    await enterRoom(page);
    const leaves = (await sent(page, 'room.leave')).length;
    await page.click('#sidebar [data-sb="leave"]');
    await runFor(page, 300);
    assert.equal((await sent(page, 'room.leave')).length, leaves + 1);
    assert.equal(await inHall(page), true);
    // closing asks first, then DELETE; its own room_closed shows nothing more
    suite.api.store.rooms[ROOM_ID] = { id: ROOM_ID, name: '週五練團', region: 'osaka', minutes: 60, public: false };
    await enterRoom(page);
    await beHost(page);
    // the host's button comes with the page's next poll of the engine
    await runUntil(page, () => page.isVisible('#sidebar [data-sb="close-room"]'));
    await page.click('#sidebar [data-sb="close-room"]');
    assert.equal(await page.isVisible('#sb-confirm'), true);
    assert.equal(suite.api.count('DELETE', '/v1/rooms/' + ROOM_ID), 0);
    await page.click('#sb-confirm [data-sb="close-go"]');
    assert.ok(await runUntil(page, () => suite.api.count('DELETE', '/v1/rooms/' + ROOM_ID) === 1));
    await runFor(page, 200);
    assert.equal(await inHall(page), true);
    assert.equal(await stageText(page), '練團室關掉了。');
    await setState(page, { room_closed: true });
    await runFor(page, 400);
    assert.equal(await stageText(page), '練團室關掉了。');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('rental clock: a second the engine tells a little after it began keeps the clock on its own seconds', { timeout: 60000 }, async () => {
  suite.api.reset();
  const { page, errors, close } = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url });
  try {
    await enterRoom(page);
    await setRoom(page, { remaining_s: 100 });
    await runFor(page, 400);
    // The clock's text every 50 ms for 4 s; 1.2 s in, the engine tells the second it has
    // reached by then (98, whole seconds), as it does each second.
    const changes = [];
    let shown = await page.textContent('#sb-clock');
    for (let t = 50; t <= 4000; t += 50) {
      if (t === 1200) await setRoom(page, { remaining_s: 98 });
      await runFor(page, 50);
      const now = await page.textContent('#sb-clock');
      if (now !== shown) changes.push([t, now]);
      shown = now;
    }
    const seconds = changes.map(([, text]) => Number(text.slice(-2)));
    assert.ok(seconds.every((v, i) => i === 0 || v === seconds[i - 1] - 1), 'a second down at each change: ' + JSON.stringify(changes));
    for (let i = 1; i < changes.length; i++) {
      const gap = changes[i][0] - changes[i - 1][0];
      assert.ok(gap >= 900 && gap <= 1100, 'changes a second apart: ' + JSON.stringify(changes));
    }
    assert.ok(changes.length >= 3, JSON.stringify(changes));
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('own sound and connection: self-mute, the echo card with its channels, offline marks and their long mark', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openInRoom(suite);
  try {
    await runFor(page, 300);
    await page.click(strip('me') + ' .mix-self');
    assert.deepEqual(await lastSent(page, 'input.mute'), { on: true });
    await runUntil(page, async () => (await page.textContent(strip('me') + ' .mix-lvl')) === '靜音中');
    assert.equal(await page.getAttribute(strip('me') + ' .mix-self', 'aria-label'), '解除自己樂器的靜音');
    assert.equal(await page.textContent(strip('me') + ' .mix-lvl'), '靜音中');
    await page.click(strip('me') + ' .mix-self');
    assert.deepEqual(await lastSent(page, 'input.mute'), { on: false });
    // echo from an interface's returns: the card names both channels in order
    await setState(page, { echo_paused: true, interface: true, returns: [3, 4] });
    await runUntil(page, () => page.isVisible('#echo-card'));
    assert.equal(await page.isVisible('#echo-card'), true);
    assert.equal(await page.textContent('#echo-title'), '團員會聽到回音，先幫你暫停送出');
    assert.equal(await page.textContent('#echo-card .echo-body'), 'Input 3、Input 4 收到的聲音裡有團員的聲音(常見是介面開了 LOOPBACK)。關掉後按「恢復」。');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.sb), 'echo-restore');
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#echo-card'), false, 'Escape is "先不用"');
    assert.equal(await page.textContent(strip('me') + ' .mix-lvl'), '麥克風暫停');
    await page.click(strip('me') + ' .mix-lvl');
    assert.equal(await page.isVisible('#echo-card'), true, 'the own strip opens it again');
    await page.click('#echo-card [data-sb="echo-restore"]');
    await runFor(page, 400);
    assert.equal((await sent(page, 'input.restore')).length, 1);
    assert.ok((await page.evaluate(() => window.__fake.engine.analytics)).some(([n, p]) => n === 'echo_restore' && p.interface === 'yes'));
    assert.equal(await page.isVisible('#echo-card'), false);
    // offline: the status, the leave button's alert, "long" from 30 s on
    const marks = () => page.evaluate(() => {
      const c = document.getElementById('conn-status').classList;
      return [c.contains('show'), c.contains('offline'), c.contains('long'), document.querySelector('#sidebar .sb-leave').classList.contains('alert')];
    });
    await setState(page, { connection: 'offline' });
    // the 30 s count from when the page's poll shows it, at most a step before it stops here
    await runUntil(page, async () => (await marks())[0]);
    assert.deepEqual(await marks(), [true, true, false, true]);
    await leap(page, 28850);
    assert.deepEqual(await marks(), [true, true, false, true], '29 s: not long yet');
    await leap(page, 1150);
    assert.deepEqual(await marks(), [true, true, true, true], '30 s: long');
    await setState(page, { connection: 'online' });
    await runUntil(page, async () => !(await marks())[0]);
    assert.deepEqual(await marks(), [false, false, false, false]);
    // a player hears when the broadcast turns on; a taken-over backing track names who took it
    await setRoom(page, { live: { stream: 's', audience: 0, paused: false } });
    const liveNote = '房主開始公開直播了，你的聲音會被觀眾聽到。';
    await runUntil(page, async () => (await stageText(page)) === liveNote);
    assert.equal(await stageText(page), liveNote);
    await setState(page, { pgm_taken: '阿明' });
    await runFor(page, 400);
    assert.equal(await stageText(page), '阿明 開始放伴奏,你的伴奏停了(一間練團室同時只放一個人的伴奏)。');
    await page.evaluate(() => window.__vtPage.showMessage(null));
    await setState(page, { pgm_taken: '阿明' });
    await runFor(page, 400);
    assert.equal(await stageText(page), null, 'the same name once');
    // the clock warning waits for a free message box
    await page.evaluate(() => window.__vtPage.showMessage('別的訊息'));
    await setState(page, { clock_skew_ms: 90000 });
    await runFor(page, 400);
    assert.equal(await stageText(page), '別的訊息');
    await page.evaluate(() => window.__vtPage.showMessage(null));
    await runFor(page, 400);
    assert.equal(await stageText(page), '電腦時鐘不準，請到系統設定打開『自動設定時間』');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
