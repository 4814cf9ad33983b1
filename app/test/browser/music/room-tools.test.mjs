// The room's tools in the sidebar over the fake shell and engine: the metronome (tab, pop-up on
// the canvas, the stage prop), the backing-track player (drops, the room's clock, whose track a
// control acts on), the recorder and YouTube tracks; each control pressed where it is.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, openInRoom, runFor, runUntil, sent, lastSent, setState, setRoom, stageText, screenshot, openDemoRoom, press } from '../harness.mjs';

const suite = browserSuite({ api: true });

/** The page point of a canvas panel's own unit (x, y). */
const panelPoint = (page, px, py) => page.evaluate(([x, y]) => {
  const v = window.__vtPage.view;
  const r = document.getElementById('game').getBoundingClientRect();
  const ox = Math.max(0, Math.round((v.viewW - 768) / 2 / 3) * 3);
  const oy = Math.max(0, Math.round((v.viewH - 528) / 2 / 3) * 3);
  return { x: r.left + ((ox + x * 3) * r.width) / v.viewW, y: r.top + ((oy + y * 3) * r.height) / v.viewH };
}, [px, py]);
const clickPanel = async (page, x, y) => {
  const p = await panelPoint(page, x, y);
  await page.mouse.click(p.x, p.y);
};
const model = (page) => page.evaluate(() => ({ ...window.__vtPage.tools.metronomeModel }));
const metronomeSets = (page) => sent(page, 'metronome.set');
/**
 * Waits for the shell's `count`-th "youtube" progress event of `stage`, however late the download
 * starts, then runs fake time in steps shorter than the gap between events until the status reads
 * `text`; answers false once the next event came first.
 */
const progressShows = async (page, stage, count, text) => {
  const seen = () => page.evaluate((s) => window.__fake.emitted.filter(([e, p]) => e === 'youtube' && p.stage === s).length, stage);
  if (!(await runUntil(page, async () => (await seen()) >= count, 20000))) return false;
  for (let t = 0; t <= 20000; t += 10) {
    if ((await page.textContent('#backing-player .bp-status')) === text) return true;
    if ((await seen()) > count) return false;
    await page.clock.runFor(10);
  }
  return false;
};
const tool = async (page, name) => {
  await page.click('#sb-tab-' + name);
  await runFor(page, 50);
};

test('the metronome: typed, tapped, dragged, wheeled and double-clicked tempos; start and stop; the beat lights', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openInRoom(suite);
  try {
    await tool(page, 'metro');
    assert.equal(await page.getAttribute('#sb-tool-metro', 'role'), 'tabpanel');
    assert.equal(await page.textContent('#metro-bar .mb-tempo'), '100 BPM', 'the room\'s tempo');
    assert.equal(await page.textContent('#sb-tab-metro .sb-tool-state'), '關 · 100 BPM');
    for (const [typed, sentBpm] of [['500', 300], ['12', 30]]) {
      await page.click('#metro-bar .mb-tempo');
      assert.equal(await page.isVisible('#metro-bar .mb-field'), true);
      await page.fill('#metro-bar .mb-field', typed);
      await page.press('#metro-bar .mb-field', 'Enter');
      await runFor(page, 350);
      assert.deepEqual(await lastSent(page, 'metronome.set'), { bpm: sentBpm }, typed);
    }
    const before = (await metronomeSets(page)).length;
    await page.click('#metro-bar .mb-tempo');
    await page.fill('#metro-bar .mb-field', 'abc');
    await page.press('#metro-bar .mb-field', 'Enter');
    await page.click('#metro-bar .mb-tempo');
    await page.fill('#metro-bar .mb-field', '88');
    await page.press('#metro-bar .mb-field', 'Escape');
    assert.equal(await page.textContent('#metro-bar .mb-tempo'), '30 BPM', 'Escape restores the display');
    assert.equal((await metronomeSets(page)).length, before, 'nothing sent for "abc" or a cancelled field');
    // − and + step one from the room's tempo
    await page.click('#metro-bar [data-mb="up"]');
    await runFor(page, 350);
    assert.deepEqual(await lastSent(page, 'metronome.set'), { bpm: 31 });

    // two taps 500 ms apart: 120 BPM, claiming the metronome with half the round trip as beat 1's age
    await page.evaluate(() => { window.__fake.engine.state.report = { rtt_ms: 37, streams: [] }; window.__fake.engine.pushMeters(); });
    await page.click('#metro-bar [data-mb="tap"]');
    await runFor(page, 500);
    await page.click('#metro-bar [data-mb="tap"]');
    await runFor(page, 50);
    assert.deepEqual(await lastSent(page, 'metronome.set'), { on: true, own: true, bpm: 120, beat_one_ago_ms: 19 });
    assert.deepEqual(await sent(page, 'tap'), [{ track: 'metronome' }, { track: 'metronome' }]);
    assert.equal(await page.getAttribute('#metro-bar [data-mb="tap"]', 'aria-pressed'), 'true');
    await runFor(page, 2200);
    assert.ok((await page.evaluate(() => window.__fake.engine.analytics)).some(([n, p]) => n === 'tap_tempo' && p.track === 'metronome'));
    const m = await model(page);
    assert.deepEqual([m.on, m.bpm], [true, 120], 'the room\'s answer is in the copy');
    assert.equal(await page.textContent('#metro-bar .mb-main'), '■ 停止');
    assert.equal(await page.textContent('#metro-bar .mb-status'), '播放中');
    assert.equal(await page.textContent('#sb-tab-metro .sb-tool-state'), '● 120 BPM');
    // the lights follow the beat: beat 1 lit as an accent, then beat 2 as a plain beat
    const lights = () => page.$$eval('#metro-bar .mb-light', (ls) => ls.map((l) => l.getAttribute('data-lit')));
    await setRoom(page, {});
    await page.evaluate(() => window.__fake.engine.handle('metronome.set', { beat_one_ago_ms: 0 }));
    await page.evaluate(() => window.__vtPage.engineBridge.snapshot());
    await runFor(page, 320);
    const seen = new Set();
    for (let i = 0; i < 48; i++) {
      seen.add((await lights()).join(','));
      await runFor(page, 50);
    }
    assert.ok(seen.has('accent,,,') && seen.has(',beat,,'), [...seen].join(' | '));

    // the pop-up: the tempo dragged up ten units, the wheel, a double click
    await page.click('#metro-bar [data-mb="settings"]');
    await runFor(page, 100);
    assert.equal(await page.evaluate(() => window.__vtPage.openPanelName()), 'metronome');
    assert.ok((await page.evaluate(() => window.__vtPage.panelTexts())).includes('伺服器 · 全團共用,誰都可以調'), 'nobody holds it: the server clicks');
    const from = await panelPoint(page, 67, 70);
    const to = await panelPoint(page, 67, 60);
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(to.x, to.y, { steps: 4 });
    await runFor(page, 100);
    await page.mouse.up();
    await runFor(page, 100);
    assert.deepEqual(await lastSent(page, 'metronome.set'), { bpm: 130 }, 'one BPM per unit, sent at release');
    await runFor(page, 1000);
    await page.mouse.move(from.x, from.y);
    await page.mouse.wheel(0, -100);
    await runFor(page, 100);
    await page.mouse.wheel(0, -100);
    await runFor(page, 200);
    assert.deepEqual(await lastSent(page, 'metronome.set'), { bpm: 130 }, 'the wheel waits 400 ms');
    await runFor(page, 400);
    assert.deepEqual(await lastSent(page, 'metronome.set'), { bpm: 132 });
    await runFor(page, 1000);
    await page.mouse.dblclick(from.x, from.y);
    await runFor(page, 100);
    assert.deepEqual(await lastSent(page, 'metronome.set'), { bpm: 120 }, 'a double click returns 120');
    // note value, beats and accents where they are drawn
    await clickPanel(page, 136 + 56 + 26, 50);
    await runFor(page, 100);
    assert.deepEqual(await lastSent(page, 'metronome.set'), { subdivision: 2 });
    await clickPanel(page, 200, 82);
    await runFor(page, 100);
    assert.deepEqual(await lastSent(page, 'metronome.set'), { beats: 5 });
    await runFor(page, 400);
    const beats = (await model(page)).beats;
    assert.equal(beats, 5);
    // five beats: d = 17, left = 128 - floor((5 * 19 - 2) / 2) = 82; beat 2 at x 101
    await clickPanel(page, 101 + 8, 140);
    await runFor(page, 100);
    assert.deepEqual(await lastSent(page, 'metronome.set'), { accents: 0b11 });
    await screenshot(page, 'tools-metronome-panel');
    // stop from the pop-up's power button
    await clickPanel(page, 39, 37);
    await runFor(page, 400);
    assert.deepEqual(await lastSent(page, 'metronome.set'), { on: false });
    assert.ok((await page.evaluate(() => window.__fake.engine.analytics)).some(([n, p]) => n === 'metronome_toggle' && p.on === false && p.from === 'panel'));
    assert.equal((await model(page)).on, false);
    await page.keyboard.press('Escape');
    await runFor(page, 50);
    assert.equal(await page.evaluate(() => window.__vtPage.openPanelName()), null);
    // the tab list by the keyboard; leaving the tab with the tempo field open commits it
    const current = () => page.evaluate(() => [document.querySelector('#sb-tools [aria-selected="true"]').id, document.activeElement.id]);
    await page.focus('#sb-tab-metro');
    for (const [key, id] of [['ArrowRight', 'sb-tab-record'], ['ArrowRight', 'sb-tab-backing'], ['ArrowLeft', 'sb-tab-record'], ['Home', 'sb-tab-backing'], ['End', 'sb-tab-record']]) {
      await page.keyboard.press(key);
      assert.deepEqual(await current(), [id, id], key);
    }
    await tool(page, 'metro');
    await page.click('#metro-bar .mb-tempo');
    await page.fill('#metro-bar .mb-field', '140');
    await page.click('#sb-tab-record');
    await runFor(page, 100);
    assert.deepEqual(await lastSent(page, 'metronome.set'), { bpm: 140 });
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('the metronome prop swings every frame from the copy, not once a poll', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openInRoom(suite);
  try {
    // the player holds it (his account may), so his engine's clicker gives beat 1's age; started
    // through the page's road, whose snapshot read after it carries the age
    await page.evaluate(() => {
      const e = window.__fake.engine;
      e.state.account = { ...e.state.account, flags: ['metronome-from-player'] };
      return window.__vtPage.engineBridge.send('metronome.set', { on: true, own: true, bpm: 120, beat_one_ago_ms: 0 });
    });
    await runFor(page, 700);
    // where the engine puts beat 1, on the page's clock
    const barStart = await page.evaluate(async () => {
      const reply = await window.__fake.engine.handle('state.get', { reader: 'test' });
      return performance.now() - reply.ok.metronome_beat_one_ago_ms;
    });
    // the prop's pictures over one beat, a frame every 20 ms of the page's clock (polls every 300 ms)
    const frames = [];
    for (let i = 0; i < 25; i++) {
      frames.push(await page.evaluate(() => ({ key: window.__vtPage.catalogItem('metronome').animate(performance.now()), now: performance.now() })));
      await page.clock.runFor(20);
    }
    const keys = frames.map((f) => f.key);
    const changes = keys.filter((k, i) => i > 0 && k !== keys[i - 1]).length;
    assert.ok(changes >= 3, 'half a swing in one beat passes at least three pictures: ' + keys.join(' '));
    // each picture is the swing of the room's beat at that moment (one full swing every two beats)
    const swing = (t) => 'metronome-' + Math.round((Math.sin(((t - barStart) / 500) * Math.PI) + 1) * 2);
    for (const f of frames) assert.ok([swing(f.now - 2), swing(f.now), swing(f.now + 2)].includes(f.key), f.now + ': ' + f.key + ' for ' + swing(f.now));
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('seats: the unseen player sees start and tap disabled with the reason; the sound engineer has the recorder alone', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openInRoom(suite);
  try {
    await setRoom(page, { hidden: true });
    await runFor(page, 400);
    await tool(page, 'metro');
    assert.equal(await page.isDisabled('#metro-bar [data-mb="main"]'), true);
    assert.equal(await page.getAttribute('#metro-bar [data-mb="main"]', 'title'), '先現身才能開節拍器');
    assert.equal(await page.isDisabled('#metro-bar [data-mb="tap"]'), true);
    assert.match(await page.getAttribute('#metro-bar [data-mb="tap"]', 'title'), /^先現身才能/);
    // someone else started it: the unseen player may stop it
    await page.evaluate(() => { const e = window.__fake.engine; e.state.room_state.metronome.on = true; e.state.room_state.metronome.of = 2; e.pushState(); });
    await page.evaluate(() => window.__vtPage.engineBridge.snapshot());
    await runFor(page, 400);
    assert.equal(await page.isDisabled('#metro-bar [data-mb="main"]'), false);
    assert.equal(await page.textContent('#metro-bar .mb-status'), '阿明 · 播放中');
    await page.click('#metro-bar [data-mb="main"]');
    await runFor(page, 100);
    assert.deepEqual(await lastSent(page, 'metronome.set'), { on: false });
    // the unseen player's take and play of his own track are refused with the reason
    await tool(page, 'backing');
    await page.evaluate(() => { const e = window.__fake.engine; e.files['C:\\m\\a.wav'] = { length_s: 90 }; e.loadMs = 0; });
    await page.evaluate(() => window.__fake.drop(['C:\\m\\a.wav']));
    await runUntil(page, () => page.isVisible('#backing-player .bp-pending'));
    assert.equal(await page.isDisabled('#backing-player .bp-take'), true);
    assert.equal(await page.getAttribute('#backing-player .bp-take', 'title'), '先現身才能播放伴奏');

    // the sound engineer's seat: the record tab alone, no tab row; the metronome's pop-up closes; the prop says why
    await setRoom(page, { hidden: false });
    await tool(page, 'metro');
    await page.click('#metro-bar [data-mb="settings"]');
    await runFor(page, 100);
    assert.equal(await page.evaluate(() => window.__vtPage.openPanelName()), 'metronome');
    await page.evaluate(() => { const e = window.__fake.engine; e.own().seat = 'foh'; e.pushState(); });
    await runFor(page, 700);
    assert.equal(await page.evaluate(() => window.__vtPage.openPanelName()), null, 'closed in the engineer\'s seat');
    const off = await page.$$eval('#sb-tools [role="tab"]', (tabs) => tabs.map((t) => t.id + ':' + t.classList.contains('sb-off')));
    assert.deepEqual(off, ['sb-tab-backing:true', 'sb-tab-metro:true', 'sb-tab-record:false']);
    assert.equal(await page.evaluate(() => document.querySelector('#sb-tools .sb-tool-tabs').classList.contains('sb-off')), true);
    assert.equal(await page.isVisible('#record-bar'), true, 'the record tab is current');
    assert.equal(await page.evaluate(() => window.__vtPage.catalogItem('metronome').onUse()), '音控席沒有節拍器');
    assert.equal(await page.evaluate(() => window.__vtPage.catalogItem('pgm').onUse()), '音控席沒有伴奏機');
    // the audience sees no tools at all
    await page.evaluate(() => { const e = window.__fake.engine; e.own().seat = 'audience'; e.pushState(); });
    await runFor(page, 400);
    assert.equal(await page.evaluate(() => document.getElementById('sb-tools').classList.contains('sb-off')), true);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('a GM viewing the room as a player sees every tool, each control disabled with "切回自己才能用"', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openInRoom(suite);
  try {
    await page.evaluate(() => { const e = window.__fake.engine; e.own().gm = true; e.pushState(); });
    await runFor(page, 400);
    await page.evaluate(() => window.__vtPage.roles.chooseViewAs('player'));
    await runFor(page, 100);
    for (const [tab, selector] of [['backing', '#backing-player .bp-menu-btn'], ['metro', '#metro-bar [data-mb="main"]'], ['metro', '#metro-bar [data-mb="up"]'], ['record', '#record-bar .rb-main']]) {
      await tool(page, tab);
      assert.equal(await page.isDisabled(selector), true, selector);
      assert.equal(await page.getAttribute(selector, 'title'), '切回自己才能用', selector);
    }
    await page.evaluate(() => window.__vtPage.roles.chooseViewAs('host'));
    await runFor(page, 100);
    assert.equal(await page.isDisabled('#record-bar .rb-main'), false, 'back as himself');
    assert.equal(await page.getAttribute('#record-bar .rb-main', 'title'), '');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('the backing-track player: a dropped file loads, is taken and plays; the room\'s track by its owner', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openInRoom(suite);
  try {
    await page.evaluate(() => { const e = window.__fake.engine; e.files['C:\\Music\\練習 曲.wav'] = { length_s: 200 }; e.loadMs = 2000; });
    assert.equal(await page.textContent('#backing-player .bp-owner'), '尚未選歌');
    assert.equal(await page.textContent('#sb-tab-backing .sb-tool-state'), '未選歌');
    await page.evaluate(() => window.__fake.drop(['C:\\Music\\練習 曲.wav', 'C:\\Music\\other.wav']));
    assert.ok(await runUntil(page, async () => (await sent(page, 'pgm.load_file')).length === 1));
    assert.deepEqual(await sent(page, 'pgm.load_file'), [{ path: 'C:\\Music\\練習 曲.wav', name: '練習 曲.wav', source: 'file' }], 'the first path only');
    await runFor(page, 400);
    assert.equal(await page.textContent('#backing-player .bp-status'), '讀取音檔中…');
    assert.ok(await runUntil(page, () => page.isVisible('#backing-player .bp-pending'), 3000));
    assert.equal(await page.isVisible('#backing-player .bp-status'), false);
    assert.equal(await page.textContent('#backing-player .bp-pending-name'), '練習 曲.wav');
    assert.equal(await page.textContent('#backing-player .bp-take'), '播放這首');
    assert.equal(await page.textContent('#backing-player .bp-pending-help'), '準備好了，按播放才開始');
    await runFor(page, 400);
    assert.ok((await page.evaluate(() => window.__fake.engine.analytics)).some(([n, p]) => n === 'backing_file' && p.ok === true));
    await page.click('#backing-player .bp-take');
    await runFor(page, 400);
    assert.deepEqual(await lastSent(page, 'pgm.control'), { take: true });
    assert.equal(await page.textContent('#backing-player .bp-owner'), '你 · 播放中');
    assert.equal(await page.textContent('#backing-player .bp-play'), 'Ⅱ 暫停');
    assert.equal(await page.textContent('#sb-tab-backing .sb-tool-state'), '▶ 播放中');
    assert.equal(await page.textContent('#backing-player .bp-source'), '本機檔案');
    // pause, then seek where the slider is pressed
    await page.click('#backing-player .bp-play');
    await runFor(page, 400);
    assert.deepEqual(await lastSent(page, 'pgm.control'), { play: false });
    assert.match(await page.textContent('#backing-player .bp-owner'), /^你 · 已暫停$/);
    const box = await page.locator('#backing-player .bp-slider').boundingBox();
    await page.mouse.click(box.x + box.width * 0.5, box.y + box.height / 2);
    await runFor(page, 100);
    const seek = await lastSent(page, 'pgm.control');
    assert.ok(seek && Math.abs(seek.seek - 100) < 8 && Object.keys(seek).length === 1, JSON.stringify(seek));
    await screenshot(page, 'tools-backing-own');

    // another member takes the room's track: his name, the room's clock, play and seek through the relay
    await setRoom(page, { pgm: { owner: 2, song_id: 7, music: '阿明的伴奏', source: 'youtube', playing: true, position_s: 10, length_s: 200 } });
    await runFor(page, 350);
    await page.evaluate(() => window.__vtPage.showMessage(null));
    const at = await page.inputValue('#backing-player .bp-slider');
    await runFor(page, 2500);
    const later = Number(await page.inputValue('#backing-player .bp-slider'));
    assert.ok(Math.abs(later - Number(at) - 2.5) < 0.15, at + ' then ' + later);
    assert.equal(await page.textContent('#backing-player .bp-owner'), '阿明 · 播放中');
    assert.equal(await page.textContent('#backing-player .bp-name'), '阿明的伴奏');
    assert.equal(await page.textContent('#backing-player .bp-source'), 'YouTube');
    await page.click('#backing-player .bp-play');
    await runFor(page, 400);
    assert.deepEqual(await lastSent(page, 'pgm.control'), { owner: 2, song_id: 7, play: false });
    await page.mouse.click(box.x + box.width * 0.25, box.y + box.height / 2);
    await runFor(page, 100);
    const other = await lastSent(page, 'pgm.control');
    assert.deepEqual([other.owner, other.song_id, Math.abs(other.seek - 50) < 8], [2, 7, true], JSON.stringify(other));
    const relayed = await page.evaluate(() => window.__fake.engine.seekRequests);
    assert.equal(relayed.length, 2, 'both asked of the owner through the relay');
    // the owner changes the song while the slider is held: no seek
    const count = (await sent(page, 'pgm.control')).length;
    await page.mouse.move(box.x + box.width * 0.6, box.y + box.height / 2);
    await page.mouse.down();
    await setRoom(page, { pgm: { owner: 2, song_id: 8, music: '下一首', source: 'file', playing: true, position_s: 0, length_s: 100 } });
    await runFor(page, 350);
    await page.mouse.move(box.x + box.width * 0.7, box.y + box.height / 2);
    await page.mouse.up();
    await runFor(page, 400);
    assert.equal((await sent(page, 'pgm.control')).length, count, 'the seek of the old song is dropped');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('the player\'s errors and its pick menu: the shell\'s dialog, a refused load, clearing', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openInRoom(suite, { pickAudioFile: 'C:\\Music\\missing.wav' });
  try {
    await page.evaluate(() => { const e = window.__fake.engine; e.files['C:\\m\\a.wav'] = { length_s: 30 }; e.files['C:\\m\\bad.txt'] = { error: '這個檔案讀不懂(試試 mp3、m4a、wav)' }; e.loadMs = 0; });
    await page.click('#backing-player .bp-menu-btn');
    assert.equal(await page.isVisible('#backing-menu'), true);
    assert.equal(await page.getAttribute('#backing-player .bp-menu-btn', 'aria-expanded'), 'true');
    assert.equal(await page.isDisabled('#backing-menu [data-bp="clear"]'), true, 'nothing to clear');
    const menu = await page.locator('#backing-menu').boundingBox();
    const button = await page.locator('#backing-player .bp-menu-btn').boundingBox();
    assert.ok(Math.abs(menu.y - (button.y + button.height + 4)) <= 1 || Math.abs(menu.y + menu.height - (button.y - 4)) <= 1, JSON.stringify([menu, button]));
    assert.ok(Math.abs(menu.x + menu.width - (button.x + button.width)) <= 1 || menu.x + menu.width <= 1100 - 4 + 1);
    await page.click('#backing-menu [data-bp="file"]');
    assert.ok(await runUntil(page, async () => (await page.evaluate(() => window.__fake.calls.filter(([c]) => c === 'app_pick_audio_file').length)) === 1));
    await runFor(page, 400);
    assert.match(await page.textContent('#backing-player .bp-status'), /^讀不到「C:\\Music\\missing\.wav」/);
    assert.ok((await page.evaluate(() => window.__fake.engine.analytics)).some(([n, p]) => n === 'backing_file' && p.ok === false));
    // a track playing, then a file that does not read: the error says the track plays on
    await page.evaluate(() => window.__fake.drop(['C:\\m\\a.wav']));
    await runUntil(page, () => page.isVisible('#backing-player .bp-pending'));
    await page.click('#backing-player .bp-take');
    await runFor(page, 400);
    await page.evaluate(() => window.__fake.drop(['C:\\m\\bad.txt']));
    await runFor(page, 400);
    assert.equal(await page.textContent('#backing-player .bp-status'), '這個檔案讀不懂(試試 mp3、m4a、wav)。目前歌曲不受影響。');
    assert.equal(await page.evaluate(() => document.querySelector('#backing-player .bp-status').classList.contains('error')), true);
    assert.equal(await page.textContent('#backing-player .bp-owner'), '你 · 播放中');
    // the menu by the keyboard, then clearing the track
    await page.focus('#backing-player .bp-menu-btn');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), '貼 YouTube');
    await page.keyboard.press('ArrowUp');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), '清除歌曲');
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#backing-menu'), false);
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('bp-menu-btn')), true);
    await page.click('#backing-player .bp-menu-btn');
    await page.click('#backing-menu [data-bp="clear"]');
    await runFor(page, 400);
    assert.deepEqual(await lastSent(page, 'pgm.control'), { unload: true });
    assert.equal(await page.textContent('#backing-player .bp-owner'), '尚未選歌');
    // the stage prop: the backing tab, the play button focused
    await page.click('#sb-tab-record');
    await page.evaluate(() => window.__vtPage.catalogItem('pgm').onUse());
    assert.equal(await page.getAttribute('#sb-tab-backing', 'aria-selected'), 'true');
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('bp-menu-btn')), true, 'the menu button while play is off');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('the recorder: the first start asks for a folder, the choice of tracks, 01:05, stop, reveal, the saved settings', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openInRoom(suite, { pickFolder: 'D:\\錄音' });
  try {
    await tool(page, 'record');
    assert.equal(await page.textContent('#sb-tab-record .sb-tool-state'), '未開始');
    await page.click('#record-bar .rb-side');
    await runFor(page, 400);
    assert.equal(await page.isVisible('#record-panel'), true);
    assert.equal(await page.getAttribute('#record-bar .rb-side', 'aria-expanded'), 'true');
    const rows = await page.$$eval('#record-panel .rp-member .rp-name', (ns) => ns.map((n) => n.textContent));
    assert.deepEqual(rows, ['測試鼓手(我)', '阿明', '小美']);
    // each source's face is a look: mine the player's own, none the default face
    const faces = await page.evaluate(() => {
      const f = window.__vtPage.figures;
      const pixels = (c) => Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data).join();
      const drawn = (look, size) => {
        const c = document.createElement('canvas');
        c.width = c.height = size;
        f.drawAvatarFace(c, look);
        return pixels(c);
      };
      return [...document.querySelectorAll('#record-panel .rp-member')].map((row) => {
        const face = row.querySelector('.rp-face');
        const mine = row.querySelector('input').dataset.rpMember === 'me';
        return [mine && pixels(face) === drawn(window.__vtPage.playerLook(), face.width), pixels(face) === drawn(undefined, face.width)];
      });
    });
    assert.deepEqual(faces, [[true, false], [false, false], [false, false]], 'my own face is my look; no face is the default one');
    assert.equal(await page.textContent('#record-panel .rp-folder'), '還沒選資料夾,第一次開始錄音時會問');
    assert.equal(await page.textContent('#record-panel .rp-count'), '6 項可勾');
    await page.click('#record-panel input[data-rp-member="3"]');
    await page.click('#record-panel input[data-rp-flag="metronome"]');
    await screenshot(page, 'tools-record-panel');
    await page.click('#record-panel .rp-done');
    assert.equal(await page.isVisible('#record-panel'), false);
    await page.click('#record-bar .rb-main');
    assert.ok(await runUntil(page, async () => (await sent(page, 'record.start')).length === 1));
    assert.deepEqual(await sent(page, 'record.start'), [{ folder: 'D:\\錄音', tracks: { me: true, members: true, skip: [3], pgm: true, metronome: true, mix: true } }]);
    const settings = await page.evaluate(() => window.__fake.engine.settings);
    assert.equal(settings.record_folder, 'D:\\錄音');
    assert.deepEqual(settings.record_tracks, { me: true, members: true, pgm: true, metronome: true, mix: true });
    const takeTime = () => page.textContent('#record-bar .rb-time');
    assert.ok(await runUntil(page, async () => (await takeTime()) === '00:01', 1500), 'the take at 1 s');
    // A minute on at once, as when the page was not drawn: the bar shows the engine's own count.
    await page.clock.fastForward(63500);
    assert.ok(await runUntil(page, async () => (await takeTime()) === '01:05', 1500), 'the take at 65 s');
    assert.equal(await page.textContent('#record-bar .rb-label'), '錄音中');
    assert.equal(await page.textContent('#sb-tab-record .sb-tool-state'), '● 01:05');
    await page.click('#record-bar .rb-main');
    // The engine answers at once; the bar shows it from the page's next poll (300 ms apart), a frame on.
    const label = () => page.textContent('#record-bar .rb-label');
    await runUntil(page, async () => (await label()) === '已儲存');
    assert.deepEqual(await sent(page, 'record.stop'), [null]);
    assert.equal(await label(), '已儲存');
    assert.equal(await page.textContent('#record-bar .rb-main'), '開啟資料夾');
    const folder = await page.evaluate(() => window.__fake.engine.state.recording.folder);
    assert.match(folder, /^D:\\錄音\/\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d$/);
    await page.click('#record-bar .rb-main');
    await runFor(page, 100);
    assert.deepEqual((await page.evaluate(() => window.__fake.calls)).filter(([c]) => c === 'app_reveal_path').pop(), ['app_reveal_path', { path: folder }]);
    // a second take: the folder is known, no dialog; a refusal opens the panel with its note
    await page.evaluate(() => window.__fake.engine.refuseNext('record.start', 'failed', '硬碟剩不到 1 GB,騰出空間再錄'));
    await page.click('#record-bar .rb-side');
    await runFor(page, 300);
    assert.equal(await stageText(page), '硬碟剩不到 1 GB,騰出空間再錄');
    assert.equal(await page.isVisible('#record-panel'), true);
    assert.match(await page.textContent('#record-panel .rp-details'), /硬碟剩不到 1 GB/);
    assert.equal((await page.evaluate(() => window.__fake.calls.filter(([c]) => c === 'app_pick_folder').length)), 1);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('the recorder\'s first take of a run starts from the saved choice and keeps it saved', { timeout: 120000 }, async () => {
  // Saved by an earlier run: the player and the others, the metronome; no backing track, no mix.
  const saved = { me: true, members: true, pgm: false, metronome: true, mix: false };
  const { page, errors, close } = await openInRoom(suite, { settings: { record_folder: 'D:\\錄音', record_tracks: saved } });
  try {
    await tool(page, 'record');
    await page.click('#record-bar .rb-main');  // "● 開始", the settings panel never opened
    assert.ok(await runUntil(page, async () => (await sent(page, 'record.start')).length === 1));
    assert.deepEqual(await sent(page, 'record.start'), [{ folder: 'D:\\錄音', tracks: { ...saved, skip: [] } }]);
    assert.ok(await runUntil(page, async () => (await sent(page, 'settings.save')).some((a) => a.record_tracks)), 'the choice is saved after the start');
    assert.deepEqual((await page.evaluate(() => window.__fake.engine.settings)).record_tracks, saved, 'still the saved choice');
    assert.equal((await page.evaluate(() => window.__fake.calls.filter(([c]) => c === 'app_pick_folder').length)), 0, 'the folder is known');
    // The panel opened afterwards shows the same boxes.
    await page.click('#record-bar .rb-side');
    await runFor(page, 300);
    const boxes = await page.$$eval('#record-panel input[data-rp-flag]', (ns) => Object.fromEntries(ns.map((n) => [n.dataset.rpFlag, n.checked])));
    assert.deepEqual(boxes, { pgm: false, metronome: true, mix: false });
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('YouTube tracks: the install asked once, both downloads\' progress, the load, the recent songs; a failure\'s text', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openInRoom(suite, {}, (store) => {
    store.youtubeSongs = [{ video_id: 'aaaaaaaaaaa', title: '舊歌 A' }, { video_id: 'bbbbbbbbbbb', title: '舊歌 B' }];
  });
  try {
    await page.click('#backing-player .bp-menu-btn');
    await page.click('#backing-menu [data-bp="youtube"]');
    assert.ok(await runUntil(page, () => page.isVisible('#backing-recent-list')));
    assert.deepEqual(await page.$$eval('#backing-recent-list .br-title', (ns) => ns.map((n) => n.textContent)), ['舊歌 A', '舊歌 B']);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'backing-url-input');
    // forget one where its × is
    await page.click('#backing-recent-list [aria-label="刪除 舊歌 B"]');
    assert.ok(await runUntil(page, () => suite.api.store.youtubeSongs.length === 1));
    assert.deepEqual(await page.$$eval('#backing-recent-list .br-title', (ns) => ns.map((n) => n.textContent)), ['舊歌 A']);
    // not a video
    await page.fill('#backing-url-input', 'https://vimeo.com/123');
    await page.click('#backing-url .bu-go');
    await runFor(page, 100);
    assert.equal(await page.textContent('#backing-player .bp-status'), '這不是 YouTube 影片的網址');
    assert.equal((await page.evaluate(() => window.__fake.calls.filter(([c]) => c.startsWith('youtube_')).length)), 0);
    // a shorts address: the tools are missing, asked once, installed with progress, then the video
    await page.fill('#backing-url-input', '  https://www.youtube.com/shorts/dQw4w9WgXcQ  ');
    await page.click('#backing-url .bu-go');
    assert.ok(await runUntil(page, () => page.isVisible('#backing-install')));
    assert.equal(await page.textContent('#backing-install .bi-text'), '要下載 YouTube 小工具嗎？第一次使用約 20 MB（yt-dlp、QuickJS）。');
    await page.click('#backing-install [data-bu="install"]');
    assert.ok(await progressShows(page, 'tool', 1, '下載 YouTube 小工具 25%'));
    assert.equal(await page.textContent('#backing-url .bu-go'), '下載小工具 25%');
    assert.equal(await page.getAttribute('#backing-url .bu-progress', 'aria-valuenow'), '25');
    assert.equal(await page.isDisabled('#backing-url-input'), true);
    assert.ok(await progressShows(page, 'video', 2, '下載影片聲音 50%'));
    assert.deepEqual((await page.evaluate(() => window.__fake.calls)).filter(([c]) => c === 'youtube_fetch'), [['youtube_fetch', { url: 'https://www.youtube.com/shorts/dQw4w9WgXcQ' }]]);
    await screenshot(page, 'tools-youtube-progress');
    assert.ok(await runUntil(page, () => page.isVisible('#backing-player .bp-pending'), 3000));
    assert.deepEqual(await lastSent(page, 'pgm.load_file'), { path: 'C:\\Users\\band\\AppData\\Local\\Temp\\vantrelo-youtube\\demo.m4a', name: 'Demo Song (Backing Track)', source: 'youtube' });
    assert.ok(await runUntil(page, () => suite.api.store.youtubeSongs[0].video_id === 'dQw4w9WgXcQ'), 'remembered');
    assert.deepEqual(suite.api.store.youtubeSongs[0], { video_id: 'dQw4w9WgXcQ', title: 'Demo Song (Backing Track)' });
    assert.equal(await page.inputValue('#backing-url-input'), '', 'the field empties when its track arrived');
    assert.deepEqual((await sent(page, 'pgm.control')).filter((c) => c.discard), [{ discard: true }], 'the attempt dropped what was pending');
    assert.ok((await page.evaluate(() => window.__fake.engine.analytics)).some(([n, p]) => n === 'backing_youtube' && p.ok === true));
    // a live address, the tools now in place: straight to the video, which fails with the shell's text
    await page.evaluate(() => { window.__fake.youtube.fetchError = '這支影片不能看(可能是私人、已刪除,或有年齡、地區限制)'; });
    await page.fill('#backing-url-input', 'https://youtube.com/live/abcdefghijk?si=x');
    await page.press('#backing-url-input', 'Enter');
    assert.ok(await runUntil(page, async () => (await page.textContent('#backing-player .bp-status')).startsWith('這支影片不能看'), 3000));
    assert.equal(await page.isVisible('#backing-install'), false);
    assert.equal(await page.isVisible('#backing-player .bp-pending'), false, 'the attempt discarded the pending track');
    // the recent list by the keyboard: an empty field, ArrowDown, Enter plays the short link
    await page.evaluate(() => { window.__fake.youtube.fetchError = null; });
    await page.fill('#backing-url-input', '');
    await page.press('#backing-url-input', 'ArrowDown');
    await runFor(page, 50);
    assert.equal(await page.getAttribute('#backing-recent-0', 'aria-selected'), 'true');
    await page.press('#backing-url-input', 'Enter');
    assert.ok(await runUntil(page, async () => (await page.evaluate(() => window.__fake.calls.filter(([c]) => c === 'youtube_fetch').length)) === 3));
    assert.deepEqual((await page.evaluate(() => window.__fake.calls)).filter(([c]) => c === 'youtube_fetch').pop(), ['youtube_fetch', { url: 'https://youtu.be/dQw4w9WgXcQ' }]);
    assert.ok(await runUntil(page, () => page.isVisible('#backing-player .bp-pending'), 3000));
    assert.equal(await page.textContent('#backing-player .bp-pending-name'), 'Demo Song (Backing Track)');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('without the shell\'s YouTube tools the player and its menu offer files alone and say why; the help too', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openInRoom(suite, { appInfo: { youtube: false } });
  try {
    await tool(page, 'backing');
    assert.ok(await runUntil(page, async () => (await page.textContent('#backing-player .bp-name')) === '選擇音檔(這個版本不能放 YouTube)'));
    await press(page, '#backing-player .bp-menu-btn');
    assert.deepEqual(await page.$$eval('#backing-menu [role="menuitem"]', (l) => l.filter((b) => b.checkVisibility()).map((b) => b.textContent)), ['選檔案', '清除歌曲']);
    await page.keyboard.press('Escape');
    await press(page, '#sidebar [data-sb="help"]');
    await press(page, '#help-panel [data-topic="pgm"]');
    const pgm = await page.textContent('#help-panel .hp-card');
    assert.ok(pgm.includes('可以放自己的音檔(這個版本不能放 YouTube)'), pgm);
    assert.ok(!pgm.includes('貼 YouTube'), 'no way to a video offered: ' + pgm);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('prototype mode: a chosen file loads for 600 ms and plays from 0:00 of 3:20; a simulated take', { timeout: 120000 }, async () => {
  const { page, errors } = await openDemoRoom(suite, '');
  try {
    await page.setInputFiles('input.bp-file', { name: 'demo.mp3', mimeType: 'audio/mpeg', buffer: Buffer.from('ID3') });
    await runFor(page, 100);
    assert.equal(await page.textContent('#backing-player .bp-status'), '讀取音檔中…');
    await runFor(page, 450);
    assert.equal(await page.textContent('#backing-player .bp-status'), '讀取音檔中…', 'still loading before its 600 ms');
    assert.equal(await page.isVisible('#backing-player .bp-pending'), false);
    // shown within a turn of the frame loop, which may idle by then
    assert.ok(await runUntil(page, () => page.isVisible('#backing-player .bp-pending'), 3000), 'the pending track shows');
    await page.click('#backing-player .bp-take');
    await runFor(page, 100);
    assert.equal(await page.textContent('#backing-player .bp-time'), '0:00 / 3:20');
    assert.equal(await page.textContent('#backing-player .bp-owner'), '你 · 播放中');
    await runFor(page, 2100);
    assert.equal(await page.textContent('#backing-player .bp-time'), '0:02 / 3:20');
    await tool(page, 'record');
    await page.click('#record-bar .rb-main');
    await runFor(page, 3100);
    assert.equal(await page.textContent('#record-bar .rb-time'), '00:03');
    await page.click('#record-bar .rb-side');
    await runFor(page, 100);
    assert.match(await page.textContent('#record-panel .rp-details'), /~\/Music\/Vantrelo\/2026-11-08 20\.15\.03/);
    assert.match(await page.textContent('#record-panel .rp-details'), /已寫入 0\.3 MB/);
    await page.click('#record-panel .rp-done');
    await page.click('#record-bar .rb-main');
    await runFor(page, 100);
    assert.equal(await page.textContent('#record-bar .rb-label'), '已儲存');
    await tool(page, 'metro');
    await page.click('#metro-bar [data-mb="main"]');
    await runFor(page, 100);
    assert.equal(await page.textContent('#metro-bar .mb-main'), '■ 停止');
    await screenshot(page, 'tools-prototype');
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});
