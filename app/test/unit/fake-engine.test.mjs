// The test doubles themselves: the fake engine's commands and refusals, its pushes, and
// the fake REST API behind its pass-through.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { createFakeEngine, scenarios, baseState, METER_KEYS, httpApi, roomMember, ROOM } from '../doubles/fake-engine.mjs';
import { startFakeApi } from '../doubles/fake-api.mjs';

const PAGE_COMMANDS = [
  'state.get', 'settings.get', 'settings.save', 'page.log', 'analytics.event', 'api.call',
  'account.sign_in', 'account.sign_out', 'account.rename', 'look.set', 'look.instrument', 'character.set', 'block.set',
  'room.open', 'room.cancel_open', 'room.join', 'room.seat', 'room.view', 'room.reveal', 'room.emote', 'room.move', 'room.leave',
  'presence.set', 'room.solo',
  'audio.capture', 'audio.test_tone', 'audio.time_warning', 'chime', 'devices.list', 'device.set', 'input.set', 'output.set',
  'input.mute', 'input.restore', 'mixer.channel', 'mixer.master', 'mixer.space', 'live.mix', 'live.ear',
  'metronome.set', 'tap', 'pgm.control', 'pgm.load_file', 'record.start', 'record.stop', 'chat.say', 'chat.retry',
];

let api;
after(() => api && api.close());

test('the fake engine knows exactly the 47 page commands', () => {
  assert.equal(PAGE_COMMANDS.length, 47);
  assert.deepEqual(createFakeEngine().commands.slice().sort(), PAGE_COMMANDS.slice().sort());
});

test('every scenario starts from the full snapshot', () => {
  const keys = Object.keys(baseState()).sort();
  for (const name of Object.keys(scenarios)) {
    assert.deepEqual(Object.keys(createFakeEngine({ scenario: name }).state).sort(), keys, name);
  }
  assert.deepEqual(Object.keys(scenarios).sort(), ['audio_error', 'banned', 'dev_account', 'in_room', 'offline', 'outdated', 'production_signed_out', 'switching']);
});

const refusals = [
  ['unknown name', 'dev_account', 'room.fly', null, 'bad_command', '沒有這個命令:room.fly'],
  ['join without code', 'dev_account', 'room.join', {}, 'bad_command', '參數不對:要有 code(或 id 與 seat)'],
  ['join with id alone', 'dev_account', 'room.join', { id: 'r1' }, 'bad_command', '參數不對:要有 code(或 id 與 seat)'],
  ['strange argument', 'dev_account', 'room.move', { x: 1, y: 5, d: 'up', z: 1 }, 'bad_command', '參數不對:不認得 z'],
  ['sign-in in dev mode', 'dev_account', 'account.sign_in', null, 'failed', '不是正式模式,不用登入'],
  ['sign-in unconfigured', 'production_signed_out', 'account.sign_in', null, 'failed', '還沒設定 Google 登入(VANTRELO_GOOGLE_CLIENT_ID、VANTRELO_FIREBASE_API_KEY)'],
  ['sign-out in dev mode', 'dev_account', 'account.sign_out', null, 'failed', '不是正式模式,不用登入'],
  ['rename in a room', 'in_room', 'account.rename', { name: 'x' }, 'in_room', '離開練團室才能改名字'],
  ['empty rename', 'dev_account', 'account.rename', { name: '  ' }, 'failed', '先取個名字(團員會看到)'],
  ['look with a space', 'dev_account', 'look.set', { look: 'h=a b' }, 'failed', '外觀格式不對'],
  ['instrument with a dash', 'dev_account', 'look.instrument', { instrument: 'a-b' }, 'failed', '樂器代碼不對'],
  ['character ending in dash', 'dev_account', 'character.set', { character: 'pack-' }, 'failed', '完整角色代碼不對'],
  ['character in a room', 'in_room', 'character.set', { character: 'shadow' }, 'in_room', '出了練團室才能換裝'],
  ['room of six', 'dev_account', 'room.open', { capacity: 6, minutes: 60, public: true, region: 'tw', theme_id: 'theme.oat-sage' }, 'failed', '人數要 2–5、時間要 1–4 小時'],
  ['seat outside a room', 'dev_account', 'room.seat', { seat: 'audience' }, 'failed', '還沒拿到房間編號,等一下再試'],
  ['audience view for a player', 'in_room', 'room.view', { audience: true }, 'not_gm', '只有 GM 能切到觀眾視角'],
  ['unknown emote', 'in_room', 'room.emote', { kind: 'dance' }, 'bad_command', '參數不對:沒有這種表情'],
  ['emote outside a room', 'dev_account', 'room.emote', { kind: 'clap' }, 'failed', '要在練團室裡才能用表情'],
  ['unknown solo action', 'in_room', 'room.solo', { action: 'steal' }, 'bad_command', '參數不對:沒有這個 Solo 棒次'],
  ['solo outside a room', 'dev_account', 'room.solo', { action: 'join' }, 'failed', '要在練團室裡才能排 Solo 棒次'],
  ['solo without rotation', 'in_room', 'room.solo', { action: 'join' }, 'unsupported', '這間練團室的轉發伺服器還不支援 Solo 棒次'],
  ['tone without audio', 'audio_error', 'audio.test_tone', null, 'no_audio', '錄音介面還沒打開,放不了提示音'],
  ['empty device', 'dev_account', 'device.set', { input: '', output: null }, 'bad_command', '參數不對:要選一台輸入裝置'],
  ['too many faders', 'in_room', 'live.mix', { faders: new Array(21).fill({ id: 1, db: 0, pan: 0, mute: false }) }, 'failed', '一次改太多軌'],
  ['fader not a number', 'in_room', 'live.mix', { faders: [{ id: 1, db: 'loud', pan: 0, mute: false }] }, 'failed', '推桿的值不是數字'],
  ['take with play', 'in_room', 'pgm.control', { take: true, play: true }, 'bad_command', '參數不對:take、discard 要單獨送'],
  ['shared track without seek', 'in_room', 'pgm.control', { owner: 2, song_id: 7 }, 'failed', '要給跳到第幾秒(seek)或播放 / 暫停(play)'],
  ['no shared track', 'in_room', 'pgm.control', { owner: 2, song_id: 7, play: true }, 'failed', '現在沒有共享的伴奏'],
  ['shared track offline', 'offline', 'pgm.control', { owner: 2, song_id: 7, play: true }, 'failed', '還沒連上伺服器'],
  ['record outside a room', 'dev_account', 'record.start', { folder: 'C:\\takes', tracks: {} }, 'failed', '要在練團室裡才能錄音'],
  ['empty chat line', 'in_room', 'chat.say', { text: '\u0007 ' }, 'failed', '空的訊息'],
  ['retry unknown line', 'in_room', 'chat.retry', { nonce: 7 }, 'failed', '找不到沒送出的那一句'],
  ['retry with a text nonce', 'in_room', 'chat.retry', { nonce: 'x' }, 'bad_command', '參數不對:nonce 的型別不對'],
  ['chat line outside a room', 'dev_account', 'chat.say', { text: '嗨' }, 'failed', '空的訊息'],
  ['api method', 'dev_account', 'api.call', { method: 'HEAD', path: '/v1/me' }, 'failed', 'method 只能是 GET、POST、PUT、PATCH、DELETE:HEAD'],
  ['api path', 'dev_account', 'api.call', { method: 'GET', path: '/v2/me' }, 'failed', '只能轉 /v1/ 底下的路徑:/v2/me'],
];
for (const [name, scenario, cmd, args, code, message] of refusals) {
  test('refusal: ' + name, async () => {
    const reply = await createFakeEngine({ scenario }).handle(cmd, args);
    assert.deepEqual(reply, { error: { code, message } });
  });
}

test('chat.say keeps 120 trimmed code points under a numeric nonce; chat.retry re-queues a failed line', async () => {
  const engine = createFakeEngine({ scenario: 'in_room' });
  assert.deepEqual(await engine.handle('chat.say', { text: '  ' + '鼓'.repeat(130) + '\u0007 ' }), { ok: {} });
  const [line] = engine.state.chat.pending;
  assert.equal(line.text, '鼓'.repeat(120));
  assert.equal(Number.isInteger(line.nonce), true);
  assert.deepEqual(await engine.handle('chat.retry', { nonce: line.nonce }), { error: { code: 'failed', message: '找不到沒送出的那一句' } }, 'not failed yet');
  engine.state.chat.pending[0].failed = true;
  assert.deepEqual(await engine.handle('chat.retry', { nonce: line.nonce }), { ok: {} });
  assert.equal(engine.state.chat.pending[0].failed, false);
});

test('a private room takes the stage only with its code', async () => {
  const engine = createFakeEngine({ scenario: 'in_room' });
  engine.roomPrivate = true;
  engine.own().seat = 'audience';
  assert.deepEqual(await engine.handle('room.seat', { seat: 'player', code: 'AAAAAA' }), { error: { code: 'wrong_code', message: '邀請碼不對' } });
  assert.deepEqual(await engine.handle('room.seat', { seat: 'player', code: 'K7RM3Q' }), { ok: { seat: 'player' } });
  assert.equal(engine.own().seat, 'player');
});

test('pushes: "state" leaves the meter keys out, "meters" carries exactly them', async () => {
  const pushed = [];
  const engine = createFakeEngine({ scenario: 'in_room', emit: (type, data) => pushed.push([type, data]) });
  await engine.handle('room.move', { x: 3, y: 6, d: 'left' });
  engine.pushMeters({ monitor_level: -12 });
  engine.pushMoves({ 2: { x: 5, y: 5, d: 'up' } });
  engine.pushEmote(2, 'clap');
  engine.fatal('錄音介面停了');
  const [state, meters, moves, emote, fatal] = pushed;
  assert.equal(state[0], 'state');
  assert.deepEqual(state[1].room_state.members[0].at, { x: 3, y: 6, d: 'left' });
  for (const key of METER_KEYS) assert.ok(!(key in state[1]), key);
  assert.deepEqual(Object.keys(meters[1]).sort(), METER_KEYS.slice().sort());
  assert.equal(meters[1].monitor_level, -12);
  assert.deepEqual([moves, emote, fatal[0]], [['moves', { 2: { x: 5, y: 5, d: 'up' } }], ['emote', { id: 2, kind: 'clap' }], 'fatal']);
});

test('the input reads only while capture is asked for; detection adopts the loudest channel then', async () => {
  const pushed = [];
  const engine = createFakeEngine({ scenario: 'dev_account', snapshot: { inputs: [], input: null }, emit: (type, data) => pushed.push([type, data]) });
  engine.pushMeters({ input_levels: [-80, -20, -20] });
  assert.deepEqual(pushed.at(-1), ['meters', { ...pushed.at(-1)[1], input_levels: [null, null, null] }], 'paused: nothing read');
  assert.deepEqual(engine.state.inputs, [], 'and nothing detected');
  await engine.handle('audio.capture', { on: true });
  engine.pushMeters();
  assert.deepEqual(pushed.filter(([t]) => t === 'meters').at(-1)[1].input_levels, [-80, -20, -20]);
  assert.deepEqual([engine.state.inputs, engine.state.input], [[3], 3], 'the later of two equals');
  assert.deepEqual(pushed.filter(([t]) => t === 'state').at(-1)[1].inputs, [3], 'the detected channel is pushed');
  engine.pushMeters({ input_levels: [-10, -80, -80] });
  assert.deepEqual(engine.state.inputs, [3], 'a chosen channel stays');
  await engine.handle('audio.capture', { on: false });
  assert.deepEqual((await engine.handle('state.get', { reader: 'bridge' })).ok.input_levels, [null, null, null]);
});

test('api.call goes through the fake REST server with statuses and codes unchanged', async () => {
  api = await startFakeApi();
  const engine = createFakeEngine({ scenario: 'dev_account', api: httpApi(api.url) });
  api.store.me.flags = ['audience-mode'];
  const me = await engine.handle('api.call', { method: 'GET', path: '/v1/me' });
  assert.deepEqual(me.ok.flags, ['audience-mode']);
  api.script('POST', '/v1/rooms/', { status: 429, body: { code: 'rate_limited', message: '太快了' }, retry_after: 7 }, 1);
  const limited = await engine.handle('api.call', { method: 'POST', path: '/v1/rooms/r1/kicks', body: { account_id: 'a' } });
  assert.deepEqual(limited, { error: { code: 'rate_limited', message: '太快了', status: 429, retry_after: 7 } });
  const kicked = await engine.handle('api.call', { method: 'POST', path: '/v1/rooms/r1/kicks', body: { account_id: 'a' } });
  assert.deepEqual([kicked, api.store.kicks], [{ ok: {} }, [{ room: 'r1', account_id: 'a' }]]);
  api.script('GET', '/v1/me/items', { status: 200, text: '<html>' }, 1);
  const broken = await engine.handle('api.call', { method: 'GET', path: '/v1/me/items' });
  assert.match(broken.error.message, /^API Server 回了 /);
  const banned = createFakeEngine({ scenario: 'banned', api: httpApi(api.url) });
  assert.deepEqual((await banned.handle('api.call', { method: 'GET', path: '/v1/me' })).error.status, 403);
  assert.deepEqual(api.requests.map((r) => r.method + ' ' + r.path),
    ['GET /v1/me', 'POST /v1/rooms/r1/kicks', 'POST /v1/rooms/r1/kicks', 'GET /v1/me/items']);
});

test('a broadcast the service opened or stopped for this room shows in the room state once the relay reports it', async () => {
  const rest = await startFakeApi();
  try {
    const pushes = [];
    let waiting = null;
    const engine = createFakeEngine({
      scenario: 'in_room', api: httpApi(rest.url),
      emit: (type, data) => {
        if (type !== 'state') return;
        pushes.push(data);
        if (waiting && waiting.until(data)) waiting.go(data);
      },
    });
    engine.liveMs = 20;
    const pushed = (until) => new Promise((go, fail) => {
      const bound = setTimeout(() => fail(new Error('no such push within 5 s')), 5000);
      waiting = { until, go: (data) => { clearTimeout(bound); waiting = null; go(data); } };
    });
    const call = (method, id) => engine.handle('api.call', { method, path: '/v1/rooms/' + id + '/live' });
    // a refused request and another room's broadcast leave this room off the air
    rest.script('PUT', '/v1/rooms/' + ROOM.id + '/live', { status: 500, body: { code: 'failed', message: '伺服器忙線' } }, 1);
    assert.equal((await call('PUT', ROOM.id)).error.message, '伺服器忙線');
    assert.deepEqual(await call('PUT', 'another-room'), { ok: {} });
    // a timer of the relay's delay set now runs after any report those calls set off
    await new Promise((go) => setTimeout(go, engine.liveMs));
    assert.deepEqual([engine.state.room_state.live, pushes.length], [null, 0]);
    const on = pushed((d) => d.room_state.live !== null);
    assert.deepEqual(await call('PUT', ROOM.id), { ok: {} });
    assert.equal(engine.state.room_state.live, null, 'the relay reports it a moment later');
    assert.deepEqual((await on).room_state.live, { stream: 's-1', audience: 0, paused: false });
    // stopped: off the air, and the listeners are back in the hall
    engine.state.room_state.members.push(roomMember(5, '聽眾甲', { seat: 'audience' }));
    engine.state.room_state.live.audience = 1;
    const off = pushed((d) => d.room_state.live === null);
    assert.deepEqual(await call('DELETE', ROOM.id), { ok: {} });
    assert.deepEqual((await off).room_state.members.map((m) => m.id), [1, 2, 3]);
    assert.deepEqual(rest.store.live, [['another-room', true], [ROOM.id, true], [ROOM.id, false]]);
  } finally {
    await rest.close();
  }
});

test('a closing engine refuses the net commands and the pass-through', async () => {
  const engine = createFakeEngine({ scenario: 'in_room' });
  engine.closing = true;
  for (const [cmd, args] of [['room.leave', null], ['api.call', { method: 'GET', path: '/v1/me' }], ['account.rename', { name: 'x' }]]) {
    assert.deepEqual(await engine.handle(cmd, args), { error: { code: 'failed', message: '引擎正在結束' } }, cmd);
  }
  assert.deepEqual(await engine.handle('room.move', { x: 1, y: 5, d: 'up' }), { ok: {} }, 'the others still answer');
});

test('the shared backing track: another song, or someone else\'s while hidden', async () => {
  const engine = createFakeEngine({ scenario: 'in_room' });
  engine.state.room_state.pgm = { owner: 2, song_id: 7, music: '歌', source: 'file', playing: false, position_s: 0, length_s: 100 };
  assert.equal((await engine.handle('pgm.control', { owner: 2, song_id: 8, play: true })).error.message, '伴奏已經換歌了,請再試一次');
  engine.state.room_state.hidden = true;
  assert.equal((await engine.handle('pgm.control', { owner: 2, song_id: 7, seek: 3 })).error.message, '隱身中不能控制別人的伴奏,先現身');
  engine.state.room_state.hidden = false;
  assert.deepEqual(await engine.handle('pgm.control', { owner: 2, song_id: 7, seek: 3 }), { ok: {} });
});

test('metronome.set as the engine and the relay run it: the tempo range, the holder by the account flag, beat 1', async () => {
  const engine = createFakeEngine({ scenario: 'in_room' });
  let now = 1000000;
  engine.clock = () => now;
  assert.deepEqual(await engine.handle('metronome.set', { bpm: 500 }), { error: { code: 'bad_command', message: '參數不對:bpm 要在 30–300 之間' } });
  assert.equal((await engine.handle('metronome.set', { own: null })).error.code, 'bad_command', 'own null is refused');
  await engine.handle('metronome.set', { on: true, own: true });
  const m = engine.state.room_state.metronome;
  assert.equal(m.on, true);
  assert.equal(m.of, null, 'without the flag the metronome is nobody\'s');
  assert.ok(!engine.state.room_state.members.some((x) => x.metronome), 'nor does this engine click');
  now += 250;
  assert.equal((await engine.handle('state.get', { reader: 't' })).ok.metronome_beat_one_ago_ms, null, 'no clicker here, no beat age');
  engine.state.account = { ...engine.state.account, flags: ['metronome-from-player'] };
  await engine.handle('metronome.set', { on: true, own: true, bpm: 120, beat_one_ago_ms: 40 });
  assert.equal(m.of, 1);
  assert.ok(engine.state.room_state.members.some((x) => x.metronome && x.metronome_of === 1), 'the holder streams its clicks');
  assert.equal((await engine.handle('state.get', { reader: 't' })).ok.metronome_beat_one_ago_ms, 40, 'the tap places beat 1');
  now += 2000 + 100;
  assert.equal((await engine.handle('state.get', { reader: 't' })).ok.metronome_beat_one_ago_ms, 140, 'within the 2 s bar of 4 at 120 BPM');
  await engine.handle('metronome.set', { on: false });
  assert.equal((await engine.handle('state.get', { reader: 't' })).ok.metronome_beat_one_ago_ms, null);
  assert.ok(!engine.state.room_state.members.some((x) => x.metronome));
});

test('the backing track as the engine runs it: load, pending, take for the room, play, seek, unload', async () => {
  const engine = createFakeEngine({ scenario: 'in_room' });
  let now = 5000;
  engine.clock = () => now;
  engine.loadMs = 0;
  engine.files['/m/a.wav'] = { length_s: 100 };
  engine.files['/m/bad.txt'] = { error: '這個檔案讀不懂(試試 mp3、m4a、wav)' };
  assert.deepEqual(await engine.handle('pgm.load_file', { path: '/m/none.wav' }), { error: { code: 'failed', message: '讀不到「/m/none.wav」:No such file or directory' } });
  assert.equal((await engine.handle('pgm.load_file', { path: '/m/a.wav', source: 'tape' })).error.code, 'bad_command');
  await engine.handle('pgm.load_file', { path: '/m/a.wav' });
  assert.equal(engine.state.pgm.loading, 'a.wav');
  await new Promise((r) => setTimeout(r, 5));
  assert.deepEqual([engine.state.pgm.loading, engine.state.pgm.pending], [null, { music: 'a.wav', source: 'file' }]);
  assert.equal(engine.state.room_state.pgm, null, 'pending is the player\'s alone');
  await engine.handle('pgm.control', { take: true });
  const shared = engine.state.room_state.pgm;
  assert.deepEqual([shared.owner, shared.music, shared.playing, shared.length_s], [1, 'a.wav', true, 100]);
  assert.ok(engine.state.room_state.members.some((x) => x.pgm && x.pgm.of === 1 && x.pgm.track === 'music'));
  now += 10000;
  await engine.handle('pgm.control', { play: false });
  assert.deepEqual([engine.state.pgm.playing, engine.state.pgm.position_s, engine.state.room_state.pgm.position_s], [false, 10, 10]);
  await engine.handle('pgm.control', { seek: 500 });
  assert.equal(engine.state.pgm.position_s, 100, 'a seek stays within the track');
  await engine.handle('pgm.control', { play: true });
  assert.equal(engine.state.pgm.position_s, 0, 'play at the end starts again');
  await engine.handle('pgm.load_file', { path: '/m/bad.txt', name: '壞檔' });
  await new Promise((r) => setTimeout(r, 5));
  assert.deepEqual([engine.state.pgm.error, engine.state.pgm.music], ['這個檔案讀不懂(試試 mp3、m4a、wav)', 'a.wav'], 'a failed load leaves the track');
  await engine.handle('pgm.control', { unload: true });
  assert.deepEqual([engine.state.pgm.music, engine.state.room_state.pgm], [null, null]);
});

test('record.start as the engine runs it: the take folder by the start time, one file per chosen source', async () => {
  const engine = createFakeEngine({ scenario: 'in_room' });
  let now = new Date(2026, 10, 8, 20, 15, 3).getTime();
  engine.clock = () => now;
  assert.equal((await engine.handle('record.start', { folder: '/rec', tracks: null })).error.code, 'bad_command', 'null tracks are refused');
  assert.equal((await engine.handle('record.start', { folder: '', tracks: {} })).error.message, '還沒選錄音要存在哪個資料夾');
  await engine.handle('record.start', { folder: '/rec/', tracks: { me: true, members: true, skip: [3], pgm: false, metronome: false, mix: true } });
  assert.deepEqual(engine.state.recording, { phase: 'recording', seconds: 0, bytes: 0, folder: '/rec/2026-11-08 20.15.03', tracks: 3, dropped: 0, own_glitches: 0, error: null });
  assert.equal((await engine.handle('record.start', { folder: '/rec', tracks: {} })).error.message, '已經在錄音了');
  now += 65000;
  await engine.handle('record.stop', null);
  assert.equal(engine.state.recording.phase, 'saved');
  assert.equal(engine.state.recording.seconds, 65);
  await engine.handle('record.start', { folder: '/rec', tracks: {} });
  assert.equal(engine.state.recording.tracks, 5, 'the defaults: me, both members, backing track, mix');
  assert.deepEqual(await engine.handle('record.stop', null), { ok: {} });
  assert.deepEqual(await engine.handle('record.stop', null), { ok: {} }, 'also when nothing records');
});
