// The room's tools, their pure rules: the metronome's copy, timing, tap tempo and typed tempo;
// the backing-track player's shown track, room clock, commands and texts; the YouTube address
// rule and progress texts; the recorder's tracks, texts and panel box.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  createMetronomeModel, syncMetronome, applyLocalChange, metronomeBeatNow, propFrame, createTapRecord, addTap, tapActive, tapTempoNow,
  typedTempo, clampBpm, beatHolder, panelSubtitle, metronomeStatus, accentButtons,
} from '../../../src/music/metronome-model.js';
import {
  playState, shownPgm, roomPosition, playCommand, playLock, seekCommand, trackTime, errorText, ownerLine, backingTabState, pgmPropParts,
  menuPlace, createProtoPgm, protoControl, advanceProto, HIDDEN_PLAY_TEXT, HIDDEN_OTHERS_TEXT,
} from '../../../src/music/backing-model.js';
import { videoId, isVideoAddress, progressPercent, percentText, submitText, phaseText, rememberSong, songsOf } from '../../../src/music/youtube-model.js';
import {
  recordTime, sizeText, defaultTracks, addJoined, startTracks, recordBar, recordTabState, panelStatus, panelDetails, muteNote, memberRows,
  otherPlayers, panelBox,
} from '../../../src/music/record-model.js';

/* ---------- the metronome ---------- */

test('a typed tempo: numbers rounded and held to 30..300, anything else sends nothing', () => {
  const cases = [['500', 300], ['12', 30], [' 96 ', 96], ['95.6', 96], ['120', null], ['abc', null], ['', null], ['   ', null], ['1e2', 100], ['-4', 30]];
  for (const [text, sent] of cases) assert.equal(typedTempo(text, 120), sent, JSON.stringify(text));
  assert.deepEqual([clampBpm(29.5), clampBpm(300.4), clampBpm(87.5)], [30, 300, 88]);
});

test('tap tempo: two taps 500 ms apart give 120; ten taps use the last eight; a 2.1 s gap starts a new series', () => {
  const timers = [];
  const fake = { set: (fn, ms) => { timers.push({ fn, ms, live: true }); return timers.length - 1; }, clear: (t) => { if (timers[t]) timers[t].live = false; } };
  const tempos = [];
  const reports = [];
  const rec = createTapRecord('metronome', (bpm) => tempos.push(bpm));
  const report = (track) => reports.push(track);
  assert.equal(addTap(rec, 1000, report, fake), null, 'one tap gives no tempo');
  assert.equal(tapTempoNow(rec, 1000), null);
  assert.equal(addTap(rec, 1500, report, fake), 120);
  assert.deepEqual(tempos, [120]);
  // the first two intervals are slow, the last seven 400 ms: eight taps span seven intervals
  const rec2 = createTapRecord('metronome', () => {});
  let t = 0;
  for (const gap of [0, 1000, 1000, 400, 400, 400, 400, 400, 400, 400]) addTap(rec2, (t += gap), () => {}, fake);
  assert.equal(tappedOf(rec2), 150, 'only the last eight taps count');
  // a gap of 2.1 s ends the series: its pending report fires at once, no tapped tempo until the next tap
  const liveBefore = timers.filter((x) => x.live).length;
  assert.equal(addTap(rec, 3600, report, fake), null);
  assert.deepEqual(reports, ['metronome'], 'the ended series reported once');
  assert.equal(timers.filter((x) => x.live).length, liveBefore - 1);
  assert.equal(tapTempoNow(rec, 3600), null);
  assert.equal(tapActive(rec, 3600), true);
  assert.equal(tapActive(rec, 5601), false);
  assert.equal(addTap(rec, 4100, report, fake), 120);
  const pending = timers.filter((x) => x.live && x.ms === 2000);
  pending[pending.length - 1].fn();
  assert.deepEqual(reports, ['metronome', 'metronome'], 'the end-of-series timer reports');
});
const tappedOf = (rec) => tapTempoNow(rec, rec.taps[rec.taps.length - 1]);

test('following the room: five fields copied, beat 1 re-anchored by the beat age on every poll', () => {
  const m = createMetronomeModel();
  assert.equal(syncMetronome(m, { on: true, bpm: 120, subdivision: 1, beats: 4, accents: 1 }, 250, 10000), true);
  assert.equal(m.startedAt, 9750);
  // beat 1 for the next 250 ms, then beat 2
  assert.equal(metronomeBeatNow(m, 10249).index, 0);
  assert.equal(metronomeBeatNow(m, 10251).index, 1);
  assert.equal(syncMetronome(m, { on: true, bpm: 120, subdivision: 1, beats: 4, accents: 1 }, 50, 10300), false, 'no change');
  assert.equal(m.startedAt, 10250, 're-anchored anyway');
  // a change without an age counts from now; an unchanged one without an age keeps the anchor
  syncMetronome(m, { on: true, bpm: 90, subdivision: 2, beats: 3, accents: 5 }, undefined, 20000);
  assert.deepEqual([m.bpm, m.subdivision, m.beats, m.accents, m.startedAt], [90, 2, 3, 5, 20000]);
  syncMetronome(m, { on: true, bpm: 90, subdivision: 2, beats: 3, accents: 5 }, null, 21000);
  assert.equal(m.startedAt, 20000);
  // eighth notes: the second half of each beat is the off-beat
  assert.deepEqual([metronomeBeatNow(m, 20000 + 300).offBeat, metronomeBeatNow(m, 20000 + 400).offBeat], [false, true]);
  assert.equal(metronomeBeatNow(m, 20000 + 1400).accent, true, 'beat 3 of a mask 101 is accented');
  syncMetronome(m, null, null, 30000);
  assert.equal(m.on, false, 'outside a room the copy is off');
  assert.equal(metronomeBeatNow(m, 30001), null);
});

test('the stage prop swings from the model each frame: at 120 BPM its frames change inside one 300 ms poll', () => {
  const m = createMetronomeModel();
  syncMetronome(m, { on: true, bpm: 120, subdivision: 1, beats: 4, accents: 1 }, 0, 0);
  // one swing per two beats: sin(pi t) crosses 0.25 and 0.75 at t = 0.0804 and 0.2699 beats
  const frames = [];
  for (let t = 0; t <= 500; t += 1000 / 60) frames.push([Math.round(t), propFrame(m, t)]);
  const changes = frames.filter((f, i) => i > 0 && f[1] !== frames[i - 1][1]).map(([t, k]) => [t, k]);
  assert.deepEqual(changes.map(([, k]) => k), ['metronome-3', 'metronome-4', 'metronome-3', 'metronome-2']);
  const expected = [40, 135, 365, 460];
  changes.forEach(([t], i) => assert.ok(Math.abs(t - expected[i]) <= 17, 'change ' + i + ' at ' + t + ' ms'));
  const beforePoll = new Set(frames.filter(([t]) => t < 300).map(([, k]) => k));
  assert.equal(beforePoll.size, 3, 'three pictures before the next poll, not one');
  // the next poll's age agrees with the engine's clock: no jump
  syncMetronome(m, { on: true, bpm: 120, subdivision: 1, beats: 4, accents: 1 }, 300, 300);
  assert.equal(propFrame(m, 316), frames.find(([t]) => t === 317)[1]);
  m.on = false;
  assert.equal(propFrame(m, 100), 'metronome-2', 'resting while off');
});

test('prototype changes: accents kept to the beats, beat 1 now or that long ago', () => {
  const m = createMetronomeModel();
  applyLocalChange(m, { beats: 7, accents: 0b1010101 }, 100);
  applyLocalChange(m, { beats: 3 }, 200);
  assert.equal(m.accents, 0b101);
  applyLocalChange(m, { on: true, own: true, bpm: 96, beat_one_ago_ms: 40 }, 1000);
  assert.deepEqual([m.on, m.bpm, m.startedAt], [true, 96, 960]);
});

test('the holder, the status and the pop-up subtitle', () => {
  const s = (of, on = true) => ({ room_state: { you: 1, members: [{ id: 1, name: '我' }, { id: 2, name: '阿明' }], metronome: { on, of } } });
  assert.deepEqual(beatHolder(s(1)), { you: true, name: '你' });
  assert.deepEqual(beatHolder(s(2)), { you: false, name: '阿明' });
  assert.deepEqual(beatHolder(s(9)), { you: false, name: '團員' });
  assert.equal(beatHolder(s(undefined)), null);
  assert.equal(beatHolder(s(2, false)), null);
  const on = { on: true };
  assert.equal(metronomeStatus({ on: false }, null), '未開始');
  assert.equal(metronomeStatus(on, { name: '阿明' }), '阿明 · 播放中');
  assert.equal(metronomeStatus(on, null), '播放中');
  assert.equal(panelSubtitle(on, { you: true }, false), '你掌拍 · 全團共用,誰都可以調');
  assert.equal(panelSubtitle(on, { you: false, name: '阿明' }, false), '阿明掌拍 · 全團共用,誰都可以調');
  assert.equal(panelSubtitle(on, null, false), '伺服器 · 全團共用,誰都可以調');
  assert.equal(panelSubtitle({ on: false }, null, false), '全團共用,誰都可以調');
  assert.equal(panelSubtitle(on, null, true), '全團共用,誰都可以調(原型模式:沒有聲音)');
});

test('the accent buttons fill the panel centred, at most 17 units wide', () => {
  assert.deepEqual(accentButtons(4).map((b) => [b.x, b.w]), [[91, 17], [110, 17], [129, 17], [148, 17]]);
  const twelve = accentButtons(12);
  assert.equal(twelve[0].w, 17);
  const wide = accentButtons(12).map((b) => b.x + b.w);
  assert.ok(twelve[0].x >= 14 && wide[11] <= 242, 'inside the board');
  assert.deepEqual(accentButtons(1), [{ x: 120, y: 134, w: 17, h: 18 }]);
});

/* ---------- the backing-track player ---------- */

const room = (fields = {}) => ({ owner: 2, song_id: 7, music: '別人的歌', source: 'file', playing: true, position_s: 10, length_s: 12, ...fields });
const mine = (fields = {}) => ({ music: '我的歌', source: 'file', song_id: 3, playing: false, position_s: 5, length_s: 100, loading: null, error: null, pending: null, ...fields });

test('the room clock: 10.0 s shows 12.5 s 2.5 s later, never more than its length, and restarts on a change', () => {
  const view = { clock: null, clockAt: 0 };
  const r = room({ length_s: 200 });
  assert.equal(roomPosition(view, r, 1000), 10);
  assert.equal(roomPosition(view, r, 3500), 12.5);
  assert.equal(roomPosition(view, room({ length_s: 11 }), 3500), 10, 'a new identity counts from now');
  assert.equal(roomPosition(view, room({ length_s: 11 }), 9000), 11, 'held at the length');
  assert.equal(roomPosition(view, room({ length_s: 11, playing: false }), 9000), 10, 'paused');
});

test('whose track: the shown record, the play and seek commands, the unseen player\'s limits', () => {
  assert.equal(shownPgm(mine(), null, 1).local, true, 'no room track: mine');
  assert.equal(shownPgm(mine(), room({ owner: 1 }), 1).local, true, 'my shared track as I have it');
  assert.equal(shownPgm(mine(), room(), 1).owner, 2, 'another member\'s');
  assert.deepEqual(playCommand(mine(), null, 1), { play: true });
  assert.deepEqual(playCommand(mine({ playing: true }), room({ owner: 1 }), 1), { play: false });
  assert.deepEqual(playCommand(mine(), room(), 1), { owner: 2, song_id: 7, play: false });
  // seeks: clamped to the track; another's only while the room still plays the same song
  assert.deepEqual(seekCommand(null, 140, mine(), null, 1), { seek: 100 });
  assert.deepEqual(seekCommand({ owner: 2, song_id: 7 }, -3, mine(), room(), 1), { owner: 2, song_id: 7, seek: 0 });
  assert.deepEqual(seekCommand({ owner: 2, song_id: 7 }, 30, mine(), room(), 1), { owner: 2, song_id: 7, seek: 12 });
  assert.equal(seekCommand({ owner: 2, song_id: 7 }, 5, mine(), room({ song_id: 8 }), 1), null, 'the song changed meanwhile');
  assert.equal(seekCommand({ owner: 2, song_id: 7 }, 5, mine(), room({ owner: 3 }), 1), null, 'another owner meanwhile');
  const cases = [
    // [shown, my, room, hidden, lock]
    [{ music: null }, mine(), null, false, 'noTrack'],
    [mine(), mine(), null, false, null],
    [mine(), mine(), null, true, HIDDEN_PLAY_TEXT],
    [mine({ playing: true }), mine({ playing: true }), null, true, null],
    [room(), mine(), room(), true, HIDDEN_OTHERS_TEXT],
    [room({ playing: false }), mine(), room({ playing: false }), true, HIDDEN_OTHERS_TEXT],
  ];
  for (const [shown, my, r, hidden, lock] of cases) assert.equal(playLock(shown, my, r, 1, hidden), lock, JSON.stringify([shown, hidden]));
});

test('the player\'s texts', () => {
  const message = '這個檔案讀不懂(試試 mp3、m4a、wav)';
  assert.equal(errorText(message, true), message + '。目前歌曲不受影響。');
  assert.equal(errorText(message, false), message);
  assert.equal(errorText('讀不到檔案。', true), '讀不到檔案。目前歌曲不受影響。');
  assert.equal(errorText('tool failed.', true), 'tool failed。目前歌曲不受影響。');
  assert.equal(errorText('已經換了,目前歌曲不受影響', true), '已經換了,目前歌曲不受影響');
  assert.deepEqual([trackTime(0), trackTime(200), trackTime(65.9), trackTime(3725)], ['0:00', '3:20', '1:05', '62:05']);
  const members = [{ id: 2, name: '阿明' }];
  assert.equal(ownerLine({ music: null }, 1, members), '尚未選歌');
  assert.equal(ownerLine({ ...room(), local: false }, 1, members), '阿明 · 播放中');
  assert.equal(ownerLine({ ...room({ owner: 5, playing: false }), local: false }, 1, members), '團員 · 已暫停');
  assert.equal(ownerLine({ ...mine({ position_s: 100 }), local: true, owner: 1 }, 1, members), '你 · 已播完');
  const states = [[{ music: null }, '未選歌'], [room(), '▶ 播放中'], [mine({ position_s: 100 }), '播完'], [mine(), 'Ⅱ 暫停']];
  for (const [p, text] of states) assert.equal(backingTabState(p).text, text);
  assert.deepEqual([playState(null), playState(mine({ position_s: 100, playing: true }))], ['none', 'playing']);
  assert.deepEqual(pgmPropParts(mine({ position_s: 50 })), { file: true, playing: false, head: 15 });
  assert.deepEqual(pgmPropParts(mine({ position_s: 100 })), { file: true, playing: false, head: 23 });
  assert.deepEqual(pgmPropParts(null), { file: false, playing: false, head: null });
});

test('the pick menu\'s place: under its button, right-aligned, flipped above near the bottom, inside the window', () => {
  const win = { width: 1000, height: 700 };
  const b = { left: 800, right: 900, top: 300, bottom: 320, width: 100 };
  assert.deepEqual(menuPlace(b, 90, 300, win), { left: 740, top: 324, width: 160 });
  assert.deepEqual(menuPlace({ ...b, top: 650, bottom: 670 }, 90, 300, win), { left: 740, top: 556, width: 160 });
  assert.equal(menuPlace({ ...b, right: 130, left: 30 }, 90, 300, win).left, 4);
  assert.equal(menuPlace({ ...b, width: 400, right: 990, left: 590 }, 90, 300, win).width, 284, 'no wider than the sidebar less 16');
  assert.equal(menuPlace({ ...b, width: 50 }, 90, 100, win).width, 120, 'at least 120');
});

test('prototype mode\'s track: 3:20 from 0:00 when taken, running with the clock, stopped at its end', () => {
  const p = createProtoPgm();
  p.pending = { music: 'a.mp3', source: 'file' };
  protoControl(p, { take: true }, 0);
  assert.deepEqual([p.music, p.playing, p.position_s, p.length_s], ['a.mp3', true, 0, 200]);
  advanceProto(p, 30000);
  assert.equal(p.position_s, 30);
  protoControl(p, { seek: 250 }, 30000);
  assert.equal(p.position_s, 200);
  advanceProto(p, 31000);
  assert.equal(p.playing, false, 'ended');
  protoControl(p, { play: true }, 32000);
  assert.deepEqual([p.playing, p.position_s], [true, 0], 'play at the end starts again');
  protoControl(p, { unload: true }, 33000);
  assert.deepEqual([p.music, p.playing, p.position_s, p.length_s], [null, false, 0, 0]);
  protoControl(p, { play: true }, 34000);
  assert.equal(p.playing, false, 'play needs a track');
});

/* ---------- YouTube ---------- */

test('video addresses: watch with a playlist first, shorts, live, short links; refusals', () => {
  const id = 'dQw4w9WgXcQ';
  const yes = [
    ['https://www.youtube.com/watch?list=PL59FEE129ADFF2B12&index=3&v=' + id, id],
    ['youtube.com/shorts/' + id, id],
    ['https://m.youtube.com/live/' + id + '?feature=share', id],
    ['https://youtu.be/' + id + '?t=42', id],
    ['  HTTP://MUSIC.YOUTUBE.COM/watch?v=' + id + '  ', id],
    ['http://www.youtu.be/a_b-c_d-e_f', 'a_b-c_d-e_f'],
  ];
  for (const [text, want] of yes) assert.equal(videoId(text), want, text);
  const no = ['https://youtu.be/' + id + ' and more', 'https://youtu.be/dQw4w9WgXc', 'https://vimeo.com/watch?v=' + id,
    'https://www.youtube.com/channel/' + id, 'https://www.youtube.com/watch?list=PL1', 'https://example.com/?u=youtu.be/' + id, ''];
  for (const text of no) assert.equal(isVideoAddress(text), false, text);
});

test('progress: floor of done over total, clamped; none outside the download phases', () => {
  const cases = [
    [{ phase: 'tool', done: 5, total: 20 }, 25, '下載小工具 25%', '下載 YouTube 小工具 25%'],
    [{ phase: 'video', done: 999, total: 1000 }, 99, '下載中 99%', '下載影片聲音 99%'],
    [{ phase: 'video', done: 1200, total: 1000 }, 100, '下載中 100%', '下載影片聲音 100%'],
    [{ phase: 'video', done: 10, total: 0 }, null, '下載中', '下載影片聲音'],
    [{ phase: 'load', done: 10, total: 10 }, null, '讀取中…', '讀取音檔中…'],
    [{ phase: null, done: 0, total: 0 }, null, '載入', ''],
  ];
  for (const [job, pct, button, status] of cases) {
    assert.equal(progressPercent(job), pct, JSON.stringify(job));
    assert.equal(submitText(job), button);
    assert.equal(phaseText(job), status);
  }
  assert.equal(percentText(null), '');
});

test('recent songs: first, unique, at most ten; a reply\'s list read strictly', () => {
  let list = [];
  for (let i = 0; i < 12; i++) list = rememberSong(list, { video_id: 'v' + i, title: 't' + i });
  assert.equal(list.length, 10);
  assert.equal(list[0].video_id, 'v11');
  list = rememberSong(list, { video_id: 'v5', title: '新標題' });
  assert.deepEqual(list.slice(0, 2).map((s) => s.video_id), ['v5', 'v11']);
  assert.equal(list.filter((s) => s.video_id === 'v5').length, 1);
  assert.deepEqual(songsOf({ songs: [{ video_id: 'a', title: 'A' }, { video_id: 'a', title: 'again' }, { video_id: 3 }, null] }), [{ video_id: 'a', title: 'A' }]);
  assert.deepEqual(songsOf(null), []);
});

/* ---------- the recorder ---------- */

test('record times and sizes', () => {
  assert.deepEqual([recordTime(65), recordTime(0), recordTime(3599), recordTime(3600), recordTime(36061)], ['01:05', '00:00', '59:59', '1:00:00', '10:01:01']);
  assert.deepEqual([sizeText(100000), sizeText(1234567890), sizeText(0)], ['0.1 MB', '1234.6 MB', '0.0 MB']);
});

test('the tracks sent: the skip list of unticked players, members by who is ticked', () => {
  const settings = { record_tracks: { me: false, members: false, pgm: true, metronome: true, mix: false } };
  const t = defaultTracks(settings, [2, 7], (id) => id === 7);
  assert.deepEqual(t, { me: false, pgm: true, metronome: true, mix: false, members: { 2: true, 7: false } }, 'saved flags; a player muted in the mix unticked');
  assert.deepEqual(startTracks(t, [2, 7]), { me: false, members: true, skip: [7], pgm: true, metronome: true, mix: false });
  t.members[2] = false;
  assert.deepEqual(startTracks(t, [2, 7]).members, false);
  assert.deepEqual(startTracks(t, [2, 7]).skip, [2, 7]);
  assert.deepEqual(startTracks(defaultTracks(null, [], () => false), []), { me: true, members: true, skip: [], pgm: true, metronome: false, mix: true });
  addJoined(t, [2, 7, 9], () => false);
  assert.equal(t.members[9], true, 'a player who joined later is ticked');
  assert.equal(t.members[2], false, 'the others keep the choice');
});

test('the record tab and panel by phase', () => {
  const none = recordBar(null);
  assert.deepEqual([none.label, none.time, none.main, none.side, none.gear], ['錄音', '未開始', ['start', '● 開始'], ['settings', '設定'], false]);
  const rec = { phase: 'recording', seconds: 65, bytes: 2500000, folder: '/r/t', tracks: 3, dropped: 2, own_glitches: 0, error: null };
  assert.deepEqual([recordBar(rec).label, recordBar(rec).time, recordBar(rec).main[1], recordTabState(rec).text], ['錄音中', '01:05', '■ 停止', '● 01:05']);
  assert.equal(panelStatus(rec), '錄音中 · 已錄 01:05');
  assert.deepEqual(panelDetails(rec, ''), ['錄音中無法更改,停止後再調整', '已寫入 2.5 MB', '/r/t', '寫檔跟不上,掉了 2 段']);
  const saved = { ...rec, phase: 'saved', dropped: 0 };
  assert.deepEqual([recordBar(saved).main, recordBar(saved).side, recordBar(saved).gear], [['reveal', '開啟資料夾'], ['start', '再錄一段'], true]);
  assert.equal(panelStatus(saved), '已儲存 · 錄音長度 01:05 · 3 軌');
  const error = { ...rec, phase: 'error', error: null, own_glitches: 4 };
  assert.equal(recordBar(error).note, '寫檔失敗 · 已錄好的檔案已保留');
  assert.deepEqual([recordBar(error).main[1], recordBar(error).side[1], recordTabState(error).text], ['查看檔案', '重新錄音', '錄音中止']);
  assert.deepEqual(panelDetails(error, '硬碟滿了').slice(-3), ['自己那軌補了 4 段', '寫檔失敗\n已錄好的檔案已保留', '硬碟滿了']);
  assert.deepEqual([muteNote(true, true), muteNote(false, true), muteNote(false, false)], ['耳機已靜音、送出已靜音／仍可錄製分軌', '送出已靜音／仍可錄製分軌', '']);
});

test('member rows: me first in a player seat, the other players by id; no devices, listeners or blocked members', () => {
  const rs = {
    you: 4,
    members: [{ id: 9, name: '九' }, { id: 4, name: '小安' }, { id: 2, name: '二' }, { id: 5, name: '', metronome: true }, { id: 6, pgm: { track: 'music', of: 2 } },
      { id: 7, name: '聽眾', seat: 'audience' }, { id: 8, name: '音控', seat: 'foh' }, { id: 3, name: '封鎖', account: 'x' }],
  };
  const rows = memberRows(rs, (m) => m.account === 'x', '小安');
  assert.deepEqual(rows.map((r) => r.name), ['小安(我)', '二', '九']);
  assert.deepEqual(otherPlayers(rows), [2, 9]);
  assert.equal(memberRows({ ...rs, you: 4 }, () => false, '我')[0].name, '我');
  assert.deepEqual(memberRows({ ...rs, you: 8 }, () => false, '音控').map((r) => r.name), ['二', '封鎖', '小安', '九'], 'not a row from the sound engineer\'s seat');
});

test('the settings panel\'s box: centred over the map, between its top and the strip, big fonts from 820 px', () => {
  const L = { left: 20, top: 10, mapW: 1000, stripTop: 700 };
  assert.deepEqual(panelBox(L, 400), { width: 860, maxHeight: 640, left: 90, top: 155, big: true });
  const small = panelBox({ left: 0, top: 0, mapW: 800, stripTop: 500 }, 900);
  assert.deepEqual([small.width, small.maxHeight, small.top, small.big], [752, 468, 16, false]);
});
