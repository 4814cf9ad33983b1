// A scriptable stand-in of the engine as the page sees it: every page command with its
// argument checks and refusal texts, a mutable snapshot, the pushed messages and named
// scenarios. Runs in node (unit tests) and in the browser (bundled into the fake shell).
//
//   const engine = createFakeEngine({ scenario: 'in_room', api, emit });
//   await engine.handle('room.move', { x: 3, y: 6, d: 'up' })  // -> {ok} or {error}
//   engine.set({ room_state: ... })                              // pushes "state"
//
// `api(method, path, body)` answers {status, body} (the fake REST server behind it);
// `emit(type, data)` receives every pushed message.

export const METER_KEYS = ['input_levels', 'stream_levels', 'monitor_level', 'live_level', 'report', 'device_latency_ms', 'metronome_beat_one_ago_ms'];

// Every key the page reads, as a production engine signed out shows it.
export function baseState() {
  return {
    mode: 'production', phase: 'running', log_file: 'C:\\Users\\band\\AppData\\Local\\Vantrelo\\Logs\\engine.log', outdated: false,
    clock_skew_ms: null, connection: 'online', signed_in: false, waiting_storage: false, login_error: null, account: null,
    banned: false, name: '', look: '', character: '', blocked: [],
    device: '', audio: null, audio_on: false, audio_error: null, switching: false, no_input: false, mic_pending: false,
    input: null, inputs: [], stereo: false, outputs: [1, 2], returns: [], interface: false,
    input_levels: [], stream_levels: [], monitor_level: -120, live_level: -120, device_latency_ms: [null, null], callback_frames: [64, 64],
    daw_offer: false, muted: false, echo_paused: false, channels: [], master_db: 0, master_mute: false,
    space: { auto_pan: true, reverb: 20 }, net: 'wired',
    room: null, room_id: null, in_room: false, joined: false, host: false, opening: null, refused: null, entry_error: null,
    kicked: false, time_up: false, room_closed: false, listen_stopped: false, foh_revoked: false, replaced: false, pgm_taken: null,
    room_state: null, audience_view: false, live_mix: { master_db: 0, reverb: 0, faders: [] }, ear_live: false, ear_meter: false, ear_cdn: false,
    report: { rtt_ms: null, streams: [] }, quality: [], chat: { lines: [], pending: [] }, looks: {},
    pgm: { music: null, source: null, song_id: null, playing: false, position_s: 0, length_s: 0, loading: null, error: null, pending: null },
    recording: null, metronome_beat_one_ago_ms: null, events: {},
  };
}

const DEVICE = { name: 'Focusrite USB ASIO', backend: 'ASIO', inputs: 2, outputs: 2 };
export const DEVICES = [DEVICE, { name: '喇叭 (Realtek Audio)', backend: 'WASAPI', inputs: 0, outputs: 2 }];
const ME_ACCOUNT = { account_id: '0f3c2a1e-5b7d-4c9a-8e21-6a4b3c2d1e0f', display_name: '測試鼓手', skin: null, character: '', gm: false };
const audioOpen = {
  device: DEVICE.name, audio: { backend: 'ASIO', in_channels: 2, out_channels: 2, buffer: 64, driver_buffer: [32, 1024], in_rate: 48000, out_rate: 48000 },
  audio_on: true, input: 1, inputs: [1], input_levels: [-40, -80], interface: true,
};
const signedIn = { signed_in: true, account: ME_ACCOUNT, name: ME_ACCOUNT.display_name, look: 'h=pixie,hc=red' };

export const ROOM = { code: 'K7RM3Q', id: '7d1e9c40-2b3a-4f5e-9a8b-1c2d3e4f5a6b' };
export function roomMember(id, name, fields = {}) {
  const account = (id.toString(16).padStart(8, '0') + 'a1b2c3d4e5f6a7b8c9d0e1f2a3b4').slice(0, 32);
  return {
    id, name, account, seat: 'player', gm: false, lost: false, muted: false, echo_paused: false, metronome: false, metronome_of: null,
    pgm: null, rtt_ms: 20, net: 'wired', geo: { country: 'TW', region: '臺北市', city: '臺北', asn: 3462, isp: 'HiNet' }, at: null, ...fields,
  };
}
export function roomState(fields = {}) {
  return {
    you: 1, host: 1, foh: null, mixer: null, hidden: false, capacity: 5, remaining_s: 3600, live: null,
    metronome: { on: false, bpm: 100, subdivision: 1, beats: 4, accents: 1, restart: false, of: null },
    pgm: null, members: [roomMember(1, '測試鼓手'), roomMember(2, '阿明'), roomMember(3, '小美')], ...fields,
  };
}

// Named starting points; each is a patch over baseState().
export const scenarios = {
  production_signed_out: {},
  dev_account: { mode: 'dev_account', ...signedIn, ...audioOpen },
  audio_error: { mode: 'dev_account', ...signedIn, audio_error: '錄音介面打不開:裝置被別的程式占用' },
  switching: { mode: 'dev_account', ...signedIn, ...audioOpen, switching: true },
  banned: { ...signedIn, banned: true },
  outdated: { mode: 'dev_account', ...signedIn, ...audioOpen, outdated: true },
  offline: { mode: 'dev_account', ...signedIn, ...audioOpen, connection: 'offline' },
  in_room: {
    mode: 'dev_account', ...signedIn, ...audioOpen, room: ROOM.code, room_id: ROOM.id, in_room: true, joined: true, host: true,
    room_state: roomState(),
  },
};

const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

export class Refusal extends Error {
  constructor(code, message, extra = {}) {
    super(message);
    this.code = code;
    Object.assign(this, extra);
  }
}
const bad = (reason) => new Refusal('bad_command', '參數不對:' + reason);
const failed = (message, code = 'failed') => new Refusal(code, message);

const TYPES = {
  string: (v) => typeof v === 'string',
  bool: (v) => typeof v === 'boolean',
  int: (v) => Number.isInteger(v),
  number: (v) => typeof v === 'number' && Number.isFinite(v),
  list: (v) => Array.isArray(v),
  record: (v) => !!v && typeof v === 'object' && !Array.isArray(v),
  any: () => true,
};

// Reads an argument record strictly: required keys, types, no strangers (unless `open`).
function readArgs(args, shape, open = false) {
  const keys = Object.keys(shape);
  if (!keys.length) {
    if (args !== null && args !== undefined && !(TYPES.record(args) && !Object.keys(args).length)) throw bad('這個命令不收參數');
    return {};
  }
  if (!TYPES.record(args)) throw bad('要一個紀錄');
  for (const [key, rule] of Object.entries(shape)) {
    const optional = rule.endsWith('?');
    const types = rule.replace('?', '').split('|');
    if (!Object.prototype.hasOwnProperty.call(args, key)) {
      if (!optional) throw bad('少了 ' + key);
      continue;
    }
    const v = args[key];
    if (!types.some((t) => (t === 'null' ? v === null : TYPES[t](v)))) throw bad(key + ' 的型別不對');
  }
  if (!open) for (const key of Object.keys(args)) if (!shape[key]) throw bad('不認得 ' + key);
  return args;
}

const clamp = (v, lo, hi) => Math.max(lo, Math.min(hi, v));
const EMOTES = ['stick', 'clap', 'whistle'];
const SEATS = ['player', 'audience', 'foh'];
const SOLO = ['join', 'cancel', 'start', 'pass', 'host_pass', 'host_skip'];
const METHODS = ['GET', 'POST', 'PUT', 'PATCH', 'DELETE'];
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/g;
const NET_COMMANDS = ['account.rename', 'room.open', 'room.join', 'room.seat', 'room.leave', 'api.call'];

// The engine's instrument detection adopts a channel this loud (dBFS) while none is chosen.
export const DETECT_DB = -45;

/**
 * `capturing`: the page has already asked for the input (the engine starts with it paused);
 * `settings`: what the settings file holds at start (record_folder, record_tracks, ...).
 * The snapshot's `input_levels` are what the device's inputs hear (`heard`, set through
 * `input_levels` in `set`, `pushMeters` or the snapshot) only while capture is on; with the input
 * paused every channel reads null and nothing is detected, as in the engine.
 */
export function createFakeEngine({ scenario = 'dev_account', snapshot = {}, api = null, emit = () => {}, capturing = false, settings = {} } = {}) {
  if (!scenarios[scenario]) throw new Error('no such scenario: ' + scenario);
  const state = Object.assign(baseState(), clone(scenarios[scenario]), clone(snapshot));
  let chatNonce = 1; // the engine's own counter of room chat lines (uint32)
  const engine = {
    state,
    settings: { server: 'relay.vantrelo.test', room: '', name: state.name, ...clone(settings) }, // the settings file
    received: [],          // every command as [name, args]
    analytics: [],
    logs: [],
    refusals: new Map(),   // command name -> list of Refusal to answer next
    roomPrivate: false,
    closing: false,        // the engine is shutting down: the net commands and api.call refuse
    signInConfigured: false,
    echoMoves: true,       // the relay echoes the own position into the own member's `at`
    moves: {},
    devices: clone(DEVICES), // what "devices.list" answers
    joinOutcome: null,     // null: enter; {refused} or {entry_error}: the entry fails that way
    openHeld: null,        // {code, seconds}: "room.open" reports `opening` and waits for releaseOpen
    clock: () => Date.now(), // the engine's clock (the browser tests' fake clock)
    files: {},             // path -> {length_s} or {error}: what "pgm.load_file" finds there
    loadMs: 50,            // how long a backing-track file takes to load
    liveMs: 1000,          // how long the relay takes to report a broadcast the service opened or stopped
    seekRequests: [],      // seeks and plays of another member's track, as sent to the relay
    takeFolders: [],       // the take folders "record.start" made
    recordPlans: [],       // the plan of each take
    pumpMs: 100,           // while something runs (a take, the own track, the metronome): pushes as the engine's event pump does
    releaseOpen: null,     // (error?) ends a held open: entered, or refused with {code, message}
    heard: clone(state.input_levels) || [], // what each input channel hears (dBFS or null)
    capturing,             // the last capture wish ("audio.capture"): the input runs only then
    /** Answers the command as the engine would: {ok} or {error}. */
    async handle(name, args) {
      engine.received.push([name, clone(args)]);
      try {
        const queued = engine.refusals.get(name);
        if (queued && queued.length) throw queued.shift();
        const handler = commands[name];
        if (!handler) throw new Refusal('bad_command', '沒有這個命令:' + name);
        if (engine.closing && NET_COMMANDS.includes(name)) throw failed('引擎正在結束');
        const ok = await handler(args === undefined ? null : args);
        return { ok: ok === undefined ? {} : ok };
      } catch (error) {
        const e = { code: error.code || 'failed', message: error.message };
        if (error.status) e.status = error.status;
        if (error.retry_after) e.retry_after = error.retry_after;
        return { error: e };
      }
    },
    /** Makes the next call of `name` fail with this code and message. */
    refuseNext(name, code, message, extra = {}) {
      if (!engine.refusals.has(name)) engine.refusals.set(name, []);
      engine.refusals.get(name).push(new Refusal(code, message, extra));
    },
    /** Changes the snapshot and pushes "state" (`input_levels`: what the inputs hear). */
    set(patch) {
      Object.assign(state, hear(patch));
      engine.pushState();
    },
    pushState() {
      refresh();
      const data = clone(state);
      for (const key of METER_KEYS) delete data[key];
      emit('state', data);
      pump();
    },
    pushMeters(patch = {}) {
      Object.assign(state, hear(patch));
      const before = JSON.stringify(state.inputs);
      refresh();
      emit('meters', Object.fromEntries(METER_KEYS.map((k) => [k, clone(state[k])])));
      if (JSON.stringify(state.inputs) !== before) engine.pushState();  // a channel was detected
    },
    pushMoves(map) {
      engine.moves = clone(map);
      emit('moves', clone(map));
    },
    pushEmote(id, kind) { emit('emote', { id, kind }); },
    fatal(message, { restart = false } = {}) { emit('fatal', restart ? { message, log: state.log_file, restart: true } : { message, log: state.log_file }); },
    /** Puts the player into the room as the relay would report it. */
    enterRoom({ seat = 'player', create = false, code = ROOM.code } = {}) {
      const rs = roomState();
      rs.members[0].seat = seat;
      if (!create) rs.host = 2;
      engine.set({ room: code, room_id: ROOM.id, host: create, room_state: rs, refused: null, entry_error: null });
    },
    leaveRoom() {
      engine.set({ room: null, room_id: null, room_state: null, host: false, audience_view: false });
    },
    own() {
      const rs = state.room_state;
      return rs ? rs.members.find((m) => m.id === rs.you) || null : null;
    },
  };

  const production = () => state.mode === 'production';
  const requireRoom = (message) => { if (!state.room_state) throw failed(message); };

  async function apiCall(method, path, body) {
    if (!api) throw failed('連不上伺服器', 'unreachable');
    if (state.banned) throw new Refusal('banned', '這個帳號被停權了', { status: 403 });
    if (state.outdated) throw new Refusal('app_outdated', '這個版本太舊了,請到官網下載新版', { status: 426 });
    const reply = await api(method, path, body);
    if (reply.status >= 200 && reply.status < 300) {
      if (reply.text === undefined) return reply.body;
      try { return JSON.parse(reply.text); } catch { throw failed('API Server 回了 ' + reply.status + ' 但內容不是 JSON'); }
    }
    const b = reply.body && typeof reply.body === 'object' ? reply.body : {};
    const extra = { status: reply.status };
    if (reply.retry_after) extra.retry_after = reply.retry_after;
    throw new Refusal(b.code || 'http_' + reply.status, b.message || 'API Server 回了 ' + reply.status, extra);
  }

  const commands = {
    'state.get': (a) => { readArgs(a, { reader: 'string' }); refresh(); return clone(state); },
    'settings.get': (a) => { readArgs(a, {}); return clone(engine.settings); },
    'settings.save': (a) => {
      const f = readArgs(a, { look: 'string?', name: 'string?', record_folder: 'string?', record_tracks: 'record?' });
      if (f.record_tracks) f.record_tracks = { me: true, members: true, pgm: true, metronome: false, mix: true, ...readFlags(f.record_tracks) };
      Object.assign(engine.settings, clone(f));
    },
    'page.log': (a) => { engine.logs.push(String(readArgs(a, { text: 'string' }).text).slice(0, 2000)); },
    'analytics.event': (a) => { const { name, params } = readArgs(a, { name: 'string', params: 'record?' }); engine.analytics.push([name, clone(params || {})]); },
    'api.call': (a) => {
      const { method, path, body } = readArgs(a, { method: 'string', path: 'string', body: 'any?' });
      if (!METHODS.includes(method)) throw failed('method 只能是 GET、POST、PUT、PATCH、DELETE:' + method);
      if (!path.startsWith('/v1/')) throw failed('只能轉 /v1/ 底下的路徑:' + path);
      return apiCall(method, path, body).then((reply) => {
        relayBroadcast(method, path);
        return reply;
      });
    },
    'account.sign_in': (a) => {
      readArgs(a, {});
      if (!production()) throw failed('不是正式模式,不用登入');
      if (!engine.signInConfigured) throw failed('還沒設定 Google 登入(VANTRELO_GOOGLE_CLIENT_ID、VANTRELO_FIREBASE_API_KEY)');
      const url = 'https://accounts.google.com/o/oauth2/v2/auth?state=fake';
      emit('open_url', { url });
      return { url };
    },
    'account.sign_out': (a) => {
      readArgs(a, {});
      if (!production()) throw failed('不是正式模式,不用登入');
      engine.set({ signed_in: false, account: null, banned: false, room: null, room_id: null, room_state: null });
    },
    'account.rename': (a) => {
      const name = readArgs(a, { name: 'string' }).name.trim();
      if (state.room_state) throw failed('離開練團室才能改名字', 'in_room');
      if (!name) throw failed('先取個名字(團員會看到)');
      const account = { ...(state.account || ME_ACCOUNT), display_name: name };
      engine.set({ account, name });
      return clone(account);
    },
    'look.set': (a) => {
      const look = readArgs(a, { look: 'string' }).look.trim();
      if (!/^[A-Za-z0-9=,._-]{1,120}$/.test(look)) throw failed('外觀格式不對');
      engine.set({ look });
    },
    'look.instrument': (a) => {
      const code = readArgs(a, { instrument: 'string' }).instrument;
      if (!/^[A-Za-z0-9]*$/.test(code)) throw failed('樂器代碼不對');
      const parts = String(state.look || '').split(',').filter((p) => p && !p.startsWith('i='));
      if (code) parts.push('i=' + code);
      const look = parts.join(',');
      if (code && !/^[A-Za-z0-9=,._-]{1,120}$/.test(look)) throw failed('樂器代碼不對');
      engine.set({ look });
    },
    'character.set': (a) => {
      const id = readArgs(a, { character: 'string' }).character.trim();
      if (id && !/^[a-z0-9](?:[a-z0-9-]{0,30}[a-z0-9])?$/.test(id)) throw failed('完整角色代碼不對');
      if (state.room_state) throw failed('出了練團室才能換裝', 'in_room');
      engine.set({ character: id });
    },
    'block.set': (a) => {
      const { account_id: id, blocked } = readArgs(a, { account_id: 'string', blocked: 'bool' });
      const list = state.blocked.filter((x) => x !== id);
      if (blocked) list.push(id);
      engine.set({ blocked: list });
    },
    'room.open': (a) => {
      const f = readArgs(a, { capacity: 'int', minutes: 'int', public: 'bool', region: 'string', theme_id: 'string', name: 'string?' });
      if (f.capacity < 2 || f.capacity > 5 || f.minutes < 60 || f.minutes > 240) throw failed('人數要 2–5、時間要 1–4 小時');
      if (engine.openHeld) return holdOpen(engine.openHeld);
      enterLater({ create: true, seat: 'player' });
    },
    'room.cancel_open': (a) => { readArgs(a, {}); },
    'room.join': (a) => {
      const f = readArgs(a, { code: 'string?', gm: 'bool?', muted: 'bool?', id: 'string?', seat: 'string?' });
      if (!f.code && !(f.id && f.seat)) throw bad('要有 code(或 id 與 seat)');
      if (f.seat && !SEATS.includes(f.seat)) throw bad('沒有這種座位');
      enterLater({ create: false, seat: f.seat || 'player' });
    },
    'room.seat': (a) => {
      const { seat, code } = readArgs(a, { seat: 'string', code: 'string?' });
      if (!SEATS.includes(seat)) throw bad('沒有這種座位');
      if (!state.room_id) throw failed('還沒拿到房間編號,等一下再試');
      const me = engine.own();
      if (!me) throw failed('還沒進到練團室');
      if (seat === 'player' && me.seat !== 'player' && engine.roomPrivate && code !== state.room) throw failed('邀請碼不對', 'wrong_code');
      me.seat = seat;
      engine.pushState();
      return { seat };
    },
    'room.view': (a) => {
      const { audience } = readArgs(a, { audience: 'bool' });
      const me = engine.own();
      if (!me || !me.gm) throw failed('只有 GM 能切到觀眾視角', 'not_gm');
      if (audience && !(state.room_state && state.room_state.live)) throw failed('房間沒有開放收聽,沒有直播可聽', 'not_live');
      engine.set({ audience_view: audience });
    },
    'room.reveal': (a) => {
      readArgs(a, {});
      if (state.room_state) { state.room_state.hidden = false; engine.pushState(); }
    },
    'room.emote': (a) => {
      const { kind } = readArgs(a, { kind: 'string' });
      if (!EMOTES.includes(kind)) throw bad('沒有這種表情');
      requireRoom('要在練團室裡才能用表情');
    },
    'room.move': (a) => {
      const { x, y, d } = readArgs(a, { x: 'int', y: 'int', d: 'string' });
      if (x < 0 || x > 255 || y < 0 || y > 255) throw bad('x、y 要在 0–255');
      if (!['up', 'down', 'left', 'right'].includes(d)) throw bad('d 只能是 up、down、left、right');
      const me = engine.own();
      if (me && engine.echoMoves) { me.at = { x, y, d }; engine.pushState(); }
    },
    'room.leave': (a) => {
      readArgs(a, {});
      if (engine.leaving) throw failed('正在離開練團室,等一下', 'leaving');
      engine.leaveRoom();
      engine.set({ in_room: false, joined: false });
    },
    'presence.set': (a) => {
      const { in_room: inRoom, joined } = readArgs(a, { in_room: 'bool', joined: 'bool' });
      const patch = { in_room: inRoom, joined };
      if (!joined) Object.assign(patch, { room: null, room_id: null, room_state: null, host: false });
      engine.set(patch);
    },
    'room.solo': (a) => {
      const { action } = readArgs(a, { action: 'string', of: 'int?' });
      if (!SOLO.includes(action)) throw bad('沒有這個 Solo 棒次');
      requireRoom('要在練團室裡才能排 Solo 棒次');
      if (!state.room_state.solo) throw failed('這間練團室的轉發伺服器還不支援 Solo 棒次', 'unsupported');
    },
    'audio.capture': (a) => {
      engine.capturing = readArgs(a, { on: 'bool' }).on;
      engine.set({ audio_on: engine.capturing && !!state.device });
    },
    'audio.test_tone': (a) => { readArgs(a, {}); if (!state.device) throw failed('錄音介面還沒打開,放不了提示音', 'no_audio'); },
    'audio.time_warning': (a) => { readArgs(a, {}); if (!state.device) throw failed('錄音介面還沒打開,放不了提示音', 'no_audio'); },
    chime: (a) => { readArgs(a, {}); },
    'devices.list': (a) => { readArgs(a, {}); return clone(engine.devices); },
    'device.set': (a) => {
      const { input } = readArgs(a, { input: 'string', output: 'string|null?', backend: 'string?' });
      if (!input) throw bad('要選一台輸入裝置');
      engine.set({ switching: true });
      setTimeout(() => engine.set({ switching: false, device: input, audio_error: null }), 50);
    },
    'input.set': (a) => {
      const f = readArgs(a, { channels: 'list?', stereo: 'bool?', channel: 'null?' });
      if (Object.prototype.hasOwnProperty.call(f, 'channel')) { engine.set({ inputs: [], input: null }); return; }
      const ch = f.channels;
      if (!ch || !ch.length || !ch.every((c, i) => Number.isInteger(c) && c >= 1 && (i === 0 || c > ch[i - 1]))) throw bad('channels 要由小到大、至少一個');
      engine.set({ inputs: ch.slice(), input: ch[0], stereo: f.stereo === undefined ? state.stereo : f.stereo });
    },
    'output.set': (a) => {
      const { channels } = readArgs(a, { channels: 'list' });
      if (channels.length !== 2 || !channels.every((c) => Number.isInteger(c) && c >= 1)) throw bad('channels 要一對輸出聲道');
      engine.set({ outputs: channels.slice() });
    },
    'input.mute': (a) => { engine.set({ muted: readArgs(a, { on: 'bool' }).on }); },
    'input.restore': (a) => { readArgs(a, {}); engine.set({ echo_paused: false }); },
    'mixer.channel': (a) => {
      const f = readArgs(a, { source: 'int', db: 'number?', mute: 'bool?', solo: 'bool?', hicut: 'number?', pan: 'number?' });
      const { source, ...fields } = f;
      if (fields.hicut !== undefined) fields.hicut = clamp(fields.hicut, 0, 100);
      if (fields.pan !== undefined) fields.pan = clamp(fields.pan, -1, 1);
      if (fields.db !== undefined) fields.db = clamp(fields.db, -60, 12);
      const list = state.channels.filter((c) => c[0] !== source);
      const old = state.channels.find((c) => c[0] === source);
      list.push([source, { db: 0, mute: false, solo: false, pan: 0, hicut: 0, ...(old ? old[1] : {}), ...fields }]);
      engine.set({ channels: list });
    },
    'mixer.master': (a) => {
      const f = readArgs(a, { db: 'number?', mute: 'bool?' });
      engine.set({ master_db: f.db === undefined ? state.master_db : clamp(f.db, -60, 12), master_mute: f.mute === undefined ? state.master_mute : f.mute });
    },
    'mixer.space': (a) => {
      const f = readArgs(a, { auto_pan: 'bool?', hear_self: 'bool?', reverb: 'number?' });
      requireRoom('要在練團室裡才能調空間');
      engine.set({ space: { ...state.space, ...f } });
    },
    'live.mix': (a) => {
      const f = readArgs(a, { master_db: 'number?', reverb: 'number?', faders: 'list?' });
      if (f.faders && f.faders.length > 20) throw failed('一次改太多軌');
      if (f.faders && !f.faders.every((x) => x && TYPES.number(x.db) && TYPES.number(x.pan))) throw failed('推桿的值不是數字');
      const mix = { ...state.live_mix };
      if (f.master_db !== undefined) mix.master_db = clamp(f.master_db, -60, 24);
      if (f.reverb !== undefined) mix.reverb = clamp(f.reverb, 0, 100);
      if (f.faders) mix.faders = clone(f.faders);
      engine.set({ live_mix: mix });
    },
    'live.ear': (a) => {
      const f = readArgs(a, { live: 'bool', meter: 'bool', cdn: 'bool?' });
      engine.set({ ear_live: f.live, ear_meter: f.meter, ear_cdn: !!f.cdn && f.live });
    },
    'metronome.set': (a) => {
      const f = readArgs(a, { on: 'bool?', bpm: 'number?', subdivision: 'int?', beats: 'int?', accents: 'int?', beat_one_ago_ms: 'int|null?', own: 'bool?' });
      if (f.bpm !== undefined && !(f.bpm >= 30 && f.bpm <= 300)) throw bad('bpm 要在 30–300 之間');
      for (const [k, top] of [['subdivision', 255], ['beats', 255], ['accents', 0xffff], ['beat_one_ago_ms', 0xffffffff]]) {
        if (f[k] !== undefined && f[k] !== null && !(f[k] >= 0 && f[k] <= top)) throw bad(k + ' 超出範圍');
      }
      // The engine gives the metronome to the player only with the account's flag, from a player seat.
      const me = engine.own();
      const own = f.own === true && !!state.account && (state.account.flags || []).includes('metronome-from-player')
        && !!me && (me.seat || 'player') === 'player' && !state.audience_view;
      if (state.room_state) relayMetronome({ ...f, own });
    },
    tap: (a) => {
      const { track } = readArgs(a, { track: 'string' });
      if (track !== 'metronome') throw bad('track 只能是 metronome');
    },
    'pgm.control': (a) => {
      const f = readArgs(a, { play: 'bool?', seek: 'number?', take: 'bool?', unload: 'bool?', discard: 'bool?', song_id: 'int?', owner: 'int?' });
      const others = Object.keys(f).filter((k) => f[k] !== undefined);
      if (f.take === true || f.discard === true) {
        if (others.length > 1 || (f.take === true && f.discard === true)) throw bad('take、discard 要單獨送');
      }
      if (f.take) {
        if (!connected()) throw failed('還沒連上伺服器');
        if (!pgm.pending) throw failed('沒有待播放的歌');
        installTrack(pgm.pending);
        pgm.pending = null;
        playOwn();
        return;
      }
      if (f.discard) {
        pgm.job += 1;
        Object.assign(pgm, { pending: null, loading: null, error: null });
        engine.pushState();
        return;
      }
      if (f.unload) installTrack(null);
      let shared = false;
      if (f.owner !== undefined && f.song_id !== undefined) {
        if (f.seek === undefined && f.play === undefined) throw failed('要給跳到第幾秒(seek)或播放 / 暫停(play)');
        if (!connected()) throw failed('還沒連上伺服器');
        tick();
        const room = state.room_state.pgm;
        if (!room) throw failed('現在沒有共享的伴奏');
        if (room.song_id !== f.song_id || room.owner !== f.owner) throw failed('伴奏已經換歌了,請再試一次');
        const seek = f.seek === undefined ? undefined : clamp(f.seek, 0, Math.max(room.length_s, 0));
        if (f.owner === state.room_state.you && f.song_id === pgm.song_id) {
          if (seek !== undefined) pgm.position = Math.min(seek, pgm.length);
        } else {
          if (state.room_state.hidden) throw failed('隱身中不能控制別人的伴奏,先現身');
          // The owner's engine takes the request through the relay; here the room answers at once.
          engine.seekRequests.push({ owner: f.owner, song_id: f.song_id, seconds: seek ?? null, playing: f.play ?? null });
          if (seek !== undefined) room.position_s = seek;
          if (f.play !== undefined) room.playing = f.play && room.length_s > 0;
          engine.pushState();
          return;
        }
        shared = true;
      }
      if (f.seek !== undefined && !shared) pgm.position = Math.min(Math.max(0, f.seek), pgm.length);
      if (f.play === true) {
        if (!connected()) throw failed('還沒連上伺服器');
        playOwn();
      } else if (f.play === false) {
        tick();
        pgm.playing = false;
      }
      announce();
    },
    'pgm.load_file': (a) => {
      const { path, name, source } = readArgs(a, { source: 'string?', path: 'string', name: 'string?' });
      if (source !== undefined && source !== 'file' && source !== 'youtube') throw bad('source 只能是 file 或 youtube');
      const file = engine.files[path];
      if (!file) throw failed('讀不到「' + path + '」:No such file or directory');
      const label = String(name || '').trim() || path.split(/[/\\]/).pop();
      const job = (pgm.job += 1);
      Object.assign(pgm, { pending: null, loading: label, error: null });
      engine.pushState();
      setTimeout(() => {
        if (job !== pgm.job) return;
        pgm.loading = null;
        if (file.error) pgm.error = file.error;
        else pgm.pending = { music: label, source: source || 'file', length_s: file.length_s };
        engine.pushState();
      }, engine.loadMs);
    },
    'record.start': (a) => {
      const { folder, tracks } = readArgs(a, { folder: 'string', tracks: 'record?' });
      const plan = readTracks(tracks || {});
      requireRoom('要在練團室裡才能錄音');
      if (take) throw failed('已經在錄音了');
      if (!folder) throw failed('還沒選錄音要存在哪個資料夾');
      const name = takeName(new Date(engine.clock()));
      let path = folder.replace(/[/\\]+$/, '') + '/' + name;
      for (let k = 2; engine.takeFolders.includes(path); k++) path = folder.replace(/[/\\]+$/, '') + '/' + name + '-' + k;
      engine.takeFolders.push(path);
      const players = state.room_state.members.filter((m) => m.id !== state.room_state.you && !m.metronome && !m.pgm && (m.seat || 'player') === 'player');
      const members = plan.members ? players.filter((m) => !plan.skip.includes(m.id)).length : 0;
      const files = (plan.me ? 1 : 0) + (plan.pgm ? 1 : 0) + (plan.metronome ? 1 : 0) + (plan.mix ? 1 : 0) + members;
      take = { folder: path, files, startedAt: engine.clock(), plan };
      engine.recordPlans.push(clone(plan));
      engine.set({ recording: recordingNow() });
      pump();
    },
    'record.stop': (a) => {
      readArgs(a, {});
      if (!take) return;
      const summary = recordingNow();
      take = null;
      engine.set({ recording: { ...summary, phase: 'saved' } });
    },
    'chat.say': (a) => {
      const text = readArgs(a, { text: 'string' }).text.trim().replace(CONTROL, '');
      const kept = Array.from(text).slice(0, 120).join('');
      if (!kept || !state.in_room) throw failed('空的訊息');
      const nonce = chatNonce;
      chatNonce = (chatNonce + 1) >>> 0;
      engine.set({ chat: { ...state.chat, pending: [...state.chat.pending, { nonce, text: kept, failed: false }] } });
    },
    'chat.retry': (a) => {
      const { nonce } = readArgs(a, { nonce: 'int' });
      const line = state.chat.pending.find((p) => p.nonce === nonce && p.failed);
      if (!line || !state.in_room) throw failed('找不到沒送出的那一句');
      engine.set({ chat: { ...state.chat, pending: state.chat.pending.map((p) => (p === line ? { ...p, failed: false } : p)) } });
    },
  };
  engine.commands = Object.keys(commands);

  /* ---------- the room's tools, as the engine and the relay run them ---------- */

  // The own backing track (the engine's), the metronome's bar start at the relay, the running take.
  const pgm = { music: null, source: 'file', song_id: 0, playing: false, position: 0, length: 0, at: 0, loading: null, error: null, pending: null, owned: false, job: 0 };
  engine.track = pgm;
  let barStart = null;
  let take = null;
  const METRONOME_DEVICE = 100;
  const PGM_DEVICE = 101;

  const connected = () => !!state.room_state && state.connection === 'online';
  function tick() {
    const now = engine.clock();
    if (pgm.playing) {
      pgm.position = Math.min(pgm.length, pgm.position + (now - pgm.at) / 1000);
      if (pgm.position >= pgm.length) pgm.playing = false;
    }
    pgm.at = now;
  }
  const ownShared = () => ({ owner: state.room_state.you, song_id: pgm.song_id, music: pgm.music, source: pgm.source, playing: pgm.playing, position_s: pgm.position, length_s: pgm.length });
  function device(id, fields, on) {
    const rs = state.room_state;
    rs.members = rs.members.filter((m) => m.id !== id);
    if (on) rs.members.push(roomMember(id, '', { rtt_ms: null, net: null, geo: null, account: null, ...fields }));
  }
  // The owner's engine keeps the room's record of its track up to date.
  function announce() {
    tick();
    const rs = state.room_state;
    if (rs && pgm.owned) {
      rs.pgm = pgm.length ? ownShared() : null;
      if (!pgm.length) pgm.owned = false;
      device(PGM_DEVICE, { pgm: { track: 'music', of: rs.you } }, pgm.owned);
    }
    engine.pushState();
  }
  function installTrack(track) {
    tick();
    Object.assign(pgm, { playing: false, song_id: pgm.song_id + 1, position: 0, length: track ? track.length_s : 0, music: track ? track.music : null, source: track ? track.source : 'file' });
  }
  function playOwn() {
    tick();
    if (pgm.position >= pgm.length) pgm.position = 0;
    pgm.playing = pgm.length > 0;
    if (pgm.length > 0) pgm.owned = true;
    announce();
    pump();
  }
  function relayMetronome(f) {
    const m = state.room_state.metronome;
    const now = engine.clock();
    let restart = false;
    if (typeof f.on === 'boolean') {
      if (f.on && !m.on) restart = true;
      m.on = f.on;
    }
    if (f.bpm !== undefined) m.bpm = f.bpm;
    for (const k of ['subdivision', 'beats', 'accents']) if (f[k] !== undefined) m[k] = f[k];
    if (f.own) m.of = state.room_state.you;
    const ago = typeof f.beat_one_ago_ms === 'number' ? f.beat_one_ago_ms : null;
    if (ago !== null) {
      barStart = now - ago;
      restart = true;
    }
    if (restart) {
      m.restart = (m.restart + 1) % 256;
      if (barStart === null || ago === null) barStart = now;
    }
    // The holder's engine alone makes the clicks, streamed on a child link of its own.
    device(METRONOME_DEVICE, { metronome: true, metronome_of: state.room_state.you }, m.on && m.of === state.room_state.you);
    engine.pushState();
    pump();
  }
  // Beat 1's age comes from the engine's own clicker, which runs while it holds the metronome.
  function beatAge() {
    const m = state.room_state && state.room_state.metronome;
    if (!m || !m.on || m.of !== state.room_state.you || barStart === null || !(m.bpm > 0) || !(m.beats > 0)) return null;
    const bar = (m.beats * 60000) / m.bpm;
    return Math.floor((engine.clock() - barStart) % bar);
  }
  function readFlags(t) {
    const out = {};
    for (const k of ['me', 'members', 'pgm', 'metronome', 'mix']) {
      if (t[k] === undefined) continue;
      if (typeof t[k] !== 'boolean') throw bad(k + ' 的型別不對');
      out[k] = t[k];
    }
    return out;
  }
  function readTracks(t) {
    if (t.skip !== undefined && !(Array.isArray(t.skip) && t.skip.every((id) => Number.isInteger(id) && id >= 0 && id <= 0xffff))) throw bad('skip 的型別不對');
    return { me: true, members: true, pgm: true, metronome: false, mix: true, ...readFlags(t), skip: (t.skip || []).slice() };
  }
  const two = (v) => String(v).padStart(2, '0');
  const takeName = (d) => d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + ' ' + two(d.getHours()) + '.' + two(d.getMinutes()) + '.' + two(d.getSeconds());
  function recordingNow() {
    const seconds = Math.floor((engine.clock() - take.startedAt) / 1000);
    return { phase: 'recording', seconds, bytes: seconds * 144000 * take.files, folder: take.folder, tracks: take.files, dropped: 0, own_glitches: 0, error: null };
  }
  // The engine's event pump: every 100 ms a "state" when the snapshot changed and the meters;
  // here it runs only while a take, the own track or the metronome changes the snapshot.
  let pumping = null;
  let lastPushed = '';
  const running = () => !!take || pgm.playing || !!(state.room_state && state.room_state.metronome && state.room_state.metronome.on);
  function pump() {
    if (pumping !== null) return;
    const step = () => {
      pumping = null;
      if (!running()) return;
      refresh();
      const data = clone(state);
      for (const key of METER_KEYS) delete data[key];
      const text = JSON.stringify(data);
      if (text !== lastPushed) {
        lastPushed = text;
        emit('state', data);
      }
      emit('meters', Object.fromEntries(METER_KEYS.map((k) => [k, clone(state[k])])));
      pumping = setTimeout(step, engine.pumpMs);
      if (pumping && typeof pumping.unref === 'function') pumping.unref();
    };
    pumping = setTimeout(step, engine.pumpMs);
    if (pumping && typeof pumping.unref === 'function') pumping.unref();
  }
  engine.pump = pump;

  // A patch's `input_levels` is what the inputs hear; the snapshot shows it as refresh() says.
  // Answers a copy of the patch without them.
  function hear(patch) {
    const rest = clone(patch) || {};
    if (Object.prototype.hasOwnProperty.call(rest, 'input_levels')) {
      engine.heard = rest.input_levels || [];
      delete rest.input_levels;
    }
    return rest;
  }

  // The input as the engine reads it: levels only while it runs, and the detection of a first
  // channel while none is chosen (the loudest above DETECT_DB, the later one of equals).
  function listen() {
    const running = engine.capturing && !!state.device && state.no_input !== true;
    state.input_levels = engine.heard.map((level) => (running ? level : null));
    const chosen = (Array.isArray(state.inputs) && state.inputs.length) || Number.isInteger(state.input);
    if (!running || chosen) return;
    let best = null;
    engine.heard.forEach((level, i) => {
      if (typeof level === 'number' && level >= DETECT_DB && (best === null || level >= engine.heard[best])) best = i;
    });
    if (best !== null) Object.assign(state, { inputs: [best + 1], input: best + 1, stereo: false });
  }

  // What the snapshot shows of them now.
  function refresh() {
    listen();
    tick();
    state.pgm = {
      music: pgm.music, source: pgm.source, song_id: pgm.song_id, playing: pgm.playing, position_s: pgm.position, length_s: pgm.length,
      loading: pgm.loading, error: pgm.error, pending: pgm.pending ? { music: pgm.pending.music, source: pgm.pending.source } : null,
    };
    if (state.room_state && pgm.owned && state.room_state.pgm && state.room_state.pgm.owner === state.room_state.you) Object.assign(state.room_state.pgm, ownShared());
    state.metronome_beat_one_ago_ms = beatAge();
    if (take) state.recording = recordingNow();
  }

  // The service tells the room's relay of a broadcast it opened or stopped, and the relay's room
  // state shows it a moment later: on the air with no listener yet, or off with the listeners
  // sent back to the hall. Until then the page shows its request as pending.
  let streams = 0;
  function relayBroadcast(method, path) {
    const m = /^\/v1\/rooms\/([^/]+)\/live$/.exec(path);
    if (!m || (method !== 'PUT' && method !== 'DELETE') || decodeURIComponent(m[1]) !== state.room_id) return;
    const on = method === 'PUT';
    const room = state.room_id;
    setTimeout(() => {
      const rs = state.room_state;
      if (!rs || state.room_id !== room || !!rs.live === on) return;
      if (on) rs.live = { stream: 's-' + (streams += 1), audience: 0, paused: false };
      else {
        rs.live = null;
        rs.members = rs.members.filter((x) => x.id === rs.you || x.seat !== 'audience');
      }
      engine.pushState();
    }, engine.liveMs);
  }

  function holdOpen({ code, seconds = 0 }) {
    engine.set({ opening: { code, seconds } });
    return new Promise((resolve, reject) => {
      engine.releaseOpen = (error) => {
        engine.releaseOpen = null;
        engine.set({ opening: null });
        if (error) reject(new Refusal(error.code, error.message));
        else {
          enterLater({ create: true, seat: 'player' });
          resolve({ code });
        }
      };
    });
  }

  function enterLater(how) {
    setTimeout(() => {
      const o = engine.joinOutcome;
      if (o) engine.set({ refused: o.refused || null, entry_error: o.entry_error || null });
      else engine.enterRoom(how);
    }, 20);
  }
  listen();
  return engine;
}

/** The engine side of the pass-through: a fetch of the fake API answering {status, body|text, retry_after}. */
export function httpApi(baseUrl, fetchFn = globalThis.fetch) {
  return async (method, path, body) => {
    const init = { method, headers: {} };
    if (body !== undefined) {
      init.body = JSON.stringify(body);
      init.headers['content-type'] = 'application/json';
    }
    const res = await fetchFn(baseUrl + path, init);
    const text = await res.text();
    const retry = res.headers.get('retry-after');
    let parsed;
    try { parsed = text ? JSON.parse(text) : null; } catch { return { status: res.status, text, retry_after: retry ? Number(retry) : undefined }; }
    return { status: res.status, body: parsed, retry_after: retry ? Number(retry) : undefined };
  };
}
