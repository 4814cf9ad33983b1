// The room's live broadcast: the confirmation, the listening link, the sound engineer's live mix and
// listening feed, and the audience row.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  browserSuite, screenshot, runFor, runUntil, openInRoom, tileCentre, countColour, sent, lastSent, setState, setRoom, stageText, beHost, strip,
} from '../harness.mjs';

const suite = browserSuite({ api: true });

test('live: the REST call only after the confirmation; the link; the engineer sends live.mix and live.ear; listeners in the audience row', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openInRoom(suite, {}, (store) => { store.me.flags = ['audience-mode']; });
  try {
    await beHost(page);
    await page.evaluate(() => window.__vtPage.refreshAccount());
    const liveBtn = '#sidebar [data-sb="live"]';
    assert.ok(await runUntil(page, () => page.isVisible(liveBtn), 3000), 'the live button shows for a host with live controls');
    assert.equal(await page.textContent(liveBtn), '開放觀眾');
    await page.click(liveBtn);
    assert.equal(await page.isVisible('#live-ask'), true);
    assert.equal(await page.textContent('#live-ask-text'), '開放觀眾?\n直播是公開的，任何人都能進來聽。');
    await runFor(page, 300);
    assert.deepEqual(suite.api.store.live, [], 'nothing sent before the confirmation');
    await page.click('#live-ask [data-live="cancel"]');
    assert.equal(await page.isVisible('#live-ask'), false);
    assert.deepEqual(suite.api.store.live, []);
    await page.click(liveBtn);
    await page.click('#live-ask [data-live="go"]');
    assert.ok(await runUntil(page, () => suite.api.store.live.length === 1));
    assert.equal(suite.api.store.live[0][1], true);
    await runFor(page, 200);
    assert.equal(await page.textContent(liveBtn), '開始直播中…');
    await setRoom(page, { live: { stream: 'st 1', audience: 0, paused: false } });
    // shown from the page's poll of the engine, 300 ms apart, a frame on
    await runUntil(page, async () => (await page.textContent(liveBtn)) === '● 直播中');
    assert.equal(await page.textContent(liveBtn), '● 直播中');
    assert.equal(await page.textContent('#sb-live'), '● 直播中 · 樂手 3 · 觀眾 0 · 從網頁觀看 0');
    // the listening link, over https
    await page.click('#sidebar [data-sb="live-copy"]');
    await runFor(page, 100);
    const copied = await page.evaluate(() => window.__fake.calls.filter((c) => c[0] === 'plugin:clipboard-manager|write_text').map((c) => c[1].text));
    assert.deepEqual(copied, ['https://vantrelo.app/live/?s=st%201']);
    assert.equal(await page.textContent('#sidebar [data-sb="live-copy"]'), '已複製收聽連結');
    await runFor(page, 1600);
    assert.equal(await page.textContent('#sidebar [data-sb="live-copy"]'), '複製收聽連結');
    // listeners show in the audience row; a blocked one never does
    await page.evaluate(() => {
      const e = window.__fake.engine;
      const m = e.state.room_state.members;
      m.push({ ...m[1], id: 6, name: '聽眾乙', seat: 'audience', account: '00000006a1b2c3d4e5f6a7b8c9d0e1f2' });
      m.push({ ...m[1], id: 5, name: '聽眾甲', seat: 'audience', account: '00000005a1b2c3d4e5f6a7b8c9d0e1f2' });
      e.state.room_state.live.audience = 2;
      e.pushState();
    });
    const faces = () => page.$$eval('#audience-row .aud-face', (l) => l.map((b) => b.dataset.aud));
    await runUntil(page, async () => (await faces()).length === 2);
    assert.deepEqual(await page.$$eval('#audience-row .aud-face', (l) => l.map((b) => [b.dataset.aud, b.getAttribute('aria-label')])), [['5', '聽眾甲(觀眾)'], ['6', '聽眾乙(觀眾)']]);
    assert.deepEqual(await page.evaluate(() => window.__vtPage.walk.others.map((a) => a.name)), ['阿明', '小美'], 'listeners do not walk on the stage');
    await setState(page, { blocked: ['00000006a1b2c3d4e5f6a7b8c9d0e1f2'] });
    await runUntil(page, async () => (await faces()).length === 1);
    assert.deepEqual(await faces(), ['5']);
    // the chosen engineer in a player seat picks "外場": his own row becomes a live strip
    await page.evaluate(() => { const e = window.__fake.engine; e.state.room_state.host = 2; e.state.room_state.foh = 1; e.state.room_state.mixer = 1; e.set({ host: false }); });
    await runUntil(page, async () => !!(await page.$(strip('live-master'))));
    assert.deepEqual(await page.$$eval('#mixer-strip .mix-ch', (l) => l.map((n) => n.dataset.key)), ['me', '2', '3', 'master', 'live-master']);
    await page.click(strip('live-master') + ' .mix-name-btn');
    await runFor(page, 200);
    assert.deepEqual(await page.$$eval('#mixer-strip .mix-ch', (l) => l.map((n) => n.dataset.key)), ['1', '2', '3', 'master', 'live-master']);
    assert.equal(await page.evaluate(() => document.getElementById('mixer-strip').classList.contains('live-mix')), true);
    assert.deepEqual(await lastSent(page, 'live.ear'), { live: true, meter: true }, 'the headphones carry the live mix');
    const ears = (await sent(page, 'live.ear')).length;
    await runFor(page, 1500);
    assert.equal((await sent(page, 'live.ear')).length, ears, 'nothing more once the snapshot agrees');
    assert.equal(await page.textContent('#mixer-strip .mix-help'), '現在調的是外場，耳機也改聽外場');
    assert.equal(await page.$(strip(2) + ' .mix-s'), null, 'no solo in the live panel');
    await page.fill(strip(1) + ' .mix-fader', '3');
    assert.deepEqual(await lastSent(page, 'live.mix'), { faders: [{ id: 1, db: 3, pan: 0, mute: false }] }, 'my own row is a normal live strip');
    await page.fill(strip(2) + ' .mix-fader', '-10');
    assert.deepEqual(await lastSent(page, 'live.mix'), { faders: [{ id: 2, db: -10, pan: 0, mute: false }] });
    await runFor(page, 400);
    await page.click(strip(2) + ' .mix-m');
    assert.deepEqual(await lastSent(page, 'live.mix'), { faders: [{ id: 2, db: -10, pan: 0, mute: true }] }, 'the row\'s values merged with the change');
    assert.equal(await page.getAttribute(strip('live-master') + ' .mix-link', 'data-tip'), '外場的總音量，觀眾聽到的就是這個');
    assert.equal(await page.getAttribute(strip('master') + ' .mix-link', 'data-tip'), '監聽的總音量，只有你自己聽到');
    await page.fill(strip('live-master') + ' .mix-fader', '-30');
    assert.deepEqual(await lastSent(page, 'live.mix'), { master_db: -60 });
    // the sound engineer's seat: the live panel alone, with the listening switch
    await page.evaluate(() => { const e = window.__fake.engine; e.own().seat = 'foh'; e.pushState(); });
    await runFor(page, 600);
    assert.deepEqual(await page.$$eval('#mixer-strip .mix-ch', (l) => l.map((n) => n.dataset.key)), ['2', '3', 'live-master']);
    await page.click(strip('live-master') + ' .ear-cdn');
    assert.deepEqual(await lastSent(page, 'live.ear'), { live: true, meter: true, cdn: true });
    await runUntil(page, async () => (await page.textContent('#mixer-strip .mix-help')) === '現在聽的是觀眾聽到的直播(約晚 8 秒)');
    assert.equal(await page.evaluate(() => window.__fake.engine.state.ear_cdn), true);
    assert.equal(await page.textContent('#mixer-strip .mix-help'), '現在聽的是觀眾聽到的直播(約晚 8 秒)');
    assert.ok((await page.evaluate(() => window.__fake.engine.analytics)).some(([n, p]) => n === 'foh_listen' && p.to === 'cdn'));
    await screenshot(page, 'mixer-live');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('the sound-engineer picker: the host chooses a member and nobody; the label follows the snapshot', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openInRoom(suite, {}, (store) => { store.me.flags = ['audience-mode']; });
  try {
    await beHost(page);
    await page.evaluate(() => window.__vtPage.refreshAccount());
    const picker = '#mixer-strip .mix-picker';
    assert.ok(await runUntil(page, () => page.isVisible(picker), 3000));
    assert.equal(await page.textContent(picker), '音控:沒有人 ▾');
    await page.click(picker);
    await runFor(page, 100);
    const items = () => page.$$eval('#mixer-strip .mix-picker-menu [role="menuitemradio"]', (l) => l.map((b) => [b.textContent, b.getAttribute('aria-checked')]));
    assert.deepEqual(await items(), [['✓ 沒有人(照現在的推桿)', 'true'], ['測試鼓手(你)', 'false'], ['阿明', 'false'], ['小美', 'false']]);
    await page.click('#mixer-strip .mix-picker-menu >> text=阿明');
    assert.ok(await runUntil(page, () => suite.api.store.foh.length === 1));
    assert.deepEqual(suite.api.store.foh[0], ['7d1e9c40-2b3a-4f5e-9a8b-1c2d3e4f5a6b', '00000002a1b2c3d4e5f6a7b8c9d0e1f2']);
    await runFor(page, 200);
    assert.equal(await stageText(page), '請 阿明 當音控了');
    assert.equal(await page.textContent(picker), '音控:阿明(不在房裡) ▾', 'a pending choice before the room names him');
    await setRoom(page, { foh: 2, mixer: null, live: { stream: 's', audience: 0, paused: false } });
    await runFor(page, 400);
    assert.equal(await page.textContent(picker), '音控:阿明(沒在混) ▾');
    await page.evaluate(() => { const e = window.__fake.engine; e.state.room_state.members[1].lost = true; e.pushState(); });
    await runFor(page, 400);
    assert.equal(await page.textContent(picker), '音控:阿明(暫時離線) ▾');
    await setRoom(page, { mixer: 2 });
    await runFor(page, 400);
    assert.equal(await page.textContent(picker), '音控:阿明 ▾');
    assert.equal(await page.textContent('#sb-live'), '● 直播中 · 樂手 3 · 觀眾 0 · 從網頁觀看 0\n音控 阿明');
    await page.click(picker);
    await runFor(page, 100);
    assert.deepEqual((await items()).map(([, checked]) => checked), ['false', 'false', 'true', 'false'], 'the engineer is checked');
    await page.click('#mixer-strip .mix-picker-menu >> text=沒有人(照現在的推桿)');
    assert.ok(await runUntil(page, () => suite.api.store.foh.length === 2));
    assert.deepEqual(suite.api.store.foh[1][1], null);
    await runFor(page, 200);
    assert.equal(await stageText(page), '音控收回了，現在沒有人');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('a listener sees level bars over the players, empty once the level is 700 ms old', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openInRoom(suite);
  try {
    await page.evaluate(() => { const e = window.__fake.engine; e.own().seat = 'audience'; e.state.room_state.live = { stream: 's', audience: 1, paused: false }; e.pushState(); });
    await runFor(page, 600);
    assert.equal(await page.evaluate(() => window.__vtPage.roles.roleContext().listener), true);
    const spot = await page.evaluate(() => { const a = window.__vtPage.walk.others.find((o) => o.id === 2); return [a.x, a.y]; });
    const at = await tileCentre(page, spot[0], spot[1]);
    const box = [at.x - 60, at.y - 160, 120, 160];
    await page.evaluate(() => window.__fake.engine.pushMeters({ stream_levels: [[2, -6], [3, -50]] }));
    await runFor(page, 100);
    const green = await countColour(page, ...box, [0x86, 0xae, 0x70]);
    const orange = await countColour(page, ...box, [0xee, 0x9a, 0x3a]);
    assert.ok(green > 0 && orange > 0, 'green and orange segments lit at -6 dB (' + green + ', ' + orange + ')');
    assert.equal(await countColour(page, ...box, [0xdd, 0x47, 0x3b]), 0, 'no red below -3 dB');
    await runFor(page, 800);
    assert.equal(await countColour(page, ...box, [0x86, 0xae, 0x70]), 0, 'stale after 700 ms');
    assert.ok(await countColour(page, ...box, [0x5a, 0x56, 0x4c]) > 0, 'the unlit segments stay');
    await screenshot(page, 'listener-bars');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
