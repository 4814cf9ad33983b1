// The hall's pure parts: the room street's order, pages and card texts, invite codes,
// and the seat a player enters a room in.
import { regionName } from '../session/region-names.js';
import { micPending, noInputDevice } from '../engine/selectors.js';

export const PAGE_SIZE = 12;
export const CODE_ALPHABET = 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789';

/** Up to six code symbols from pasted text: the first run of at least six, else the first run. */
export function extractCode(text) {
  const runs = String(text ?? '').toUpperCase().match(/[A-HJ-NP-Z2-9]+/g) || [];
  const run = runs.find((r) => r.length >= 6) || runs[0] || '';
  return run.slice(0, 6);
}

/** The code after one typed key (null when the key adds nothing). */
export function typeCode(code, key) {
  if (key === 'Backspace') return code.slice(0, -1);
  const c = typeof key === 'string' && key.length === 1 ? key.toUpperCase() : '';
  if (!c || !CODE_ALPHABET.includes(c)) return null;
  return (code + c).slice(0, 6);
}

/** Own rooms first, then the others as received. */
export function orderRooms(list) {
  const rooms = Array.isArray(list) ? list.filter((r) => r && typeof r === 'object') : [];
  return [...rooms.filter((r) => r.mine === true), ...rooms.filter((r) => r.mine !== true)];
}

export const pageCount = (count) => Math.max(1, Math.ceil(count / PAGE_SIZE));
export const clampPage = (page, count) => Math.min(Math.max(0, page | 0), pageCount(count) - 1);
export const pageOf = (rooms, page) => rooms.slice(page * PAGE_SIZE, (page + 1) * PAGE_SIZE);

export function cardTitle(room) {
  if (room.name) return String(room.name);
  if (room.mine === true) return '我的空間';
  return String(room.owner_name || '') + '的空間';
}

export function timeLeftText(room, now) {
  const closes = room.closes_at ? Date.parse(room.closes_at) : NaN;
  if (room.state === 'starting' || !Number.isFinite(closes)) return '準備中';
  const minutes = Math.max(0, Math.floor((closes - now) / 60000));
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  return '距離結束 ' + (h && m ? h + ' 小時 ' + m + ' 分' : h ? h + ' 小時' : m + ' 分');
}

/** The milliseconds from `now` until the card's time left shows another minute (Infinity: never). */
export function timeLeftChangesIn(room, now) {
  const closes = room.closes_at ? Date.parse(room.closes_at) : NaN;
  if (room.state === 'starting' || !Number.isFinite(closes) || closes - now < 60000) return Infinity;  // '0 分' stays
  return ((closes - now) % 60000) + 1;
}

/** The texts of one room card at time `now` (ms). */
export function cardModel(room, now, gm) {
  const mine = room.mine === true;
  return {
    id: String(room.id),
    title: cardTitle(room),
    owner: mine ? '我開的 · ' + (room.public === true ? '公開' : '私人') : '房主 ' + String(room.owner_name || ''),
    size: typeof room.people === 'number' ? room.people + '/' + room.capacity : room.capacity + ' 人房',
    time: timeLeftText(room, now),
    region: regionName(room.region),
    action: mine ? '回到房間' : gm ? 'GM 進房' : room.public === true ? '公開' : '需要邀請碼',
    lock: gm && !mine && room.public !== true,
    badge: mine ? '我的房間' : room.foh_for_me === true ? '房主請你當音控' : '',
    audience: room.live === true ? '觀眾 ' + (room.audience || 0) : '',
    hasCode: !!room.code,
    closable: !!room.code && (mine || gm),
  };
}

export const SEATS = [['gm', 'GM', ''], ['player', '樂手', '台上滿了'], ['audience', '觀眾', '沒在直播'], ['foh', '音控', '房主沒指定']];

/**
 * The seats offered for a card and the one chosen: {seats, full, seat, needCode, showLive, showPlayer, canGo}.
 * `o`: {card, invite, invited, picked, gm, busy, entryPending, code}.
 */
export function seatChoice(o) {
  const card = o.card || {};
  const live = card.live === true;
  const seats = o.invite ? ['player'] : [
    ...(o.gm && card.code ? ['gm'] : []), 'player', ...(live ? ['audience'] : []), ...(card.foh_for_me === true ? ['foh'] : []),
  ];
  const full = typeof card.people === 'number' && typeof card.capacity === 'number' && card.people >= card.capacity;
  const has = (s) => seats.includes(s);
  let seat;
  if (o.picked && has(o.picked)) seat = o.picked;
  else if (has('gm')) seat = 'gm';
  else if (o.invited && !full) seat = 'player';
  else if (has('foh')) seat = 'foh';
  else if (has('audience')) seat = 'audience';
  else seat = 'player';
  const needCode = seat === 'player' && !card.code && !o.invite;
  return {
    card, live, seats, full, seat, needCode,
    showLive: seat === 'player' && live,
    showPlayer: seat === 'player',
    canGo: !o.busy && !o.entryPending && (!needCode || String(o.code || '').length === 6),
  };
}

/** The arguments of "room.join" for the chosen seat. */
export function joinArgs(choice, { invite = false, code = '', muted = false } = {}) {
  const card = choice.card;
  if (invite) return muted ? { id: card.id, seat: 'player', muted: true } : { id: card.id, seat: 'player' };
  if (choice.seat === 'gm') return { code: card.code, gm: true };
  if (choice.seat === 'player') {
    const args = { code: card.code || code };
    if (muted) args.muted = true;
    return args;
  }
  return { id: card.id, seat: choice.seat };
}

/** The room street after a new list: closed ids the list no longer holds are forgotten. */
export function streetAfter(list, closed) {
  if (!Array.isArray(list)) return { list: null, closed };
  const ids = new Set(list.map((r) => r && String(r.id)));
  const kept = closed.filter((id) => ids.has(id));
  return { list: list.filter((r) => r && !kept.includes(String(r.id))), closed: kept };
}

/** Lit cells of the 24-cell input meter for a level in dB (0 without one). */
export function meterCells(level) {
  if (typeof level !== 'number' || !Number.isFinite(level)) return 0;
  return Math.ceil(Math.min(1, Math.max(0, (level + 60) / 60)) * 24);
}

/** The audio line under the hall's heading (and in the readiness block) for a snapshot. */
export function deviceLine(s = {}) {
  if (!s.device) return '沒有連到引擎';
  const backend = s.audio && s.audio.backend;
  const head = backend ? backend + ' · ' + s.device : String(s.device);
  const chosen = Array.isArray(s.inputs) ? s.inputs.filter((c) => Number.isInteger(c)) : [];
  const selected = chosen.length ? chosen[0] : Number.isInteger(s.input) ? s.input : null;
  let tail;
  if (noInputDevice(s)) tail = '沒有輸入裝置';
  else if (micPending(s)) tail = '還沒開麥克風權限';
  else if (selected !== null) tail = '第 ' + selected + ' 軌';
  else tail = '偵測樂器中(彈一下)';
  return head + ' · ' + tail;
}

/** The device's input and output latencies together, or an empty text. */
export function latencyText(s = {}) {
  const values = (Array.isArray(s.device_latency_ms) ? s.device_latency_ms : []).filter((v) => typeof v === 'number' && Number.isFinite(v));
  return values.length ? values.reduce((a, b) => a + b, 0).toFixed(1) + ' ms' : '';
}

/** The loudest of the chosen input channels in dB, or null. */
export function inputLevel(s = {}) {
  const levels = Array.isArray(s.input_levels) ? s.input_levels : [];
  const chosen = Array.isArray(s.inputs) ? s.inputs : [];
  const values = chosen.map((c) => levels[c - 1]).filter((v) => typeof v === 'number' && Number.isFinite(v));
  return values.length ? Math.max(...values) : null;
}

/**
 * Whether the hall needs the audio input (its meter shows it): with no panel over it, once the
 * engine runs with a device open and no microphone permission pending.
 */
export const hallWantsCapture = (s = {}, panelOpen = false) =>
  !panelOpen && s.phase === 'running' && !!s.device && !micPending(s);
