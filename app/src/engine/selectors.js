// Readings of the engine's snapshot. Each selector is a pure function of the snapshot it is
// given (the current one when left out) and answers the same for the same snapshot, so every
// module that asks "who is signed in?" or "which members are in the room?" gets one answer by
// one rule. State is written only through page-state's setters.
import { pageState } from './page-state.js';

const current = () => pageState.state;
const finite = (v) => typeof v === 'number' && Number.isFinite(v);

/* ---------- the account ---------- */

/** How the engine signs in ('production', 'dev_account'), or null before it said. */
export const accountMode = (s = current()) => (s && s.mode) || null;
/** The signed-in account's display name as the account holds it, or null. */
export const accountDisplayName = (s = current()) => (s && s.account && s.account.display_name) || null;

/** The engine reports an account signed in. */
export const signedIn = (s = current()) => !!s && s.signed_in === true;
/** The engine reports nobody signed in (false while there is no snapshot yet). */
export const signedOut = (s = current()) => !!s && s.signed_in === false;
/** The signed-in account's id, or null: the one rule every module uses. */
export const accountId = (s = current()) => (signedIn(s) && s.account && s.account.account_id) || null;
/** The signed-in account carries the GM flag. */
export const accountIsGm = (s = current()) => !!(s && s.account && s.account.gm === true);
/** The accounts the player blocked. */
export const blockedAccounts = (s = current()) => (s && Array.isArray(s.blocked) ? s.blocked : []);
/** True when `member.account` is set and blocked. */
export const blockedMember = (member, s = current()) => !!(member && member.account && blockedAccounts(s).includes(member.account));

/* ---------- the devices ---------- */

/** No input device is open. */
export const noInputDevice = (s = current()) => !!s && s.no_input === true;
/** The system still asks for the microphone. */
export const micPending = (s = current()) => !!s && s.mic_pending === true;
/** The snapshot's channel list ([source, settings] pairs), empty without one. */
export const channelList = (s = current()) => (s && Array.isArray(s.channels) ? s.channels : []);
/** The engine offers the DAW plug-in as the audio device. */
export const dawOffered = (s = current()) => !!s && !!s.daw_offer;
/** The engine is switching audio interfaces. */
export const audioSwitching = (s = current()) => !!s && s.switching === true;
/** The settings of `source` in the snapshot's channel list ([source, settings] pairs), or null. */
export function channelSettings(source, s = current()) {
  const list = s && s.channels;
  const entry = Array.isArray(list) ? list.find((e) => e && e[0] === source) : null;
  return entry ? entry[1] : null;
}

/* ---------- the room ---------- */

/** The room the engine is opening ({code, seconds}), or null. */
export const opening = (s = current()) => (s && s.opening) || null;

/** The room's id while the engine is in one, else null. */
export const roomId = (s = current()) => (s && s.room_id) || null;
/** The relay's record of the room, or null. */
export const roomState = (s = current()) => (s && s.room_state) || null;
/** The room's members (empty outside a room). */
export function roomMembers(s = current()) {
  const rs = roomState(s);
  return rs && Array.isArray(rs.members) ? rs.members : [];
}
/** The player's own member record, or null. */
export function ownMember(s = current()) {
  const rs = roomState(s);
  return rs ? roomMembers(s).find((m) => m && m.id === rs.you) || null : null;
}

export const SEATS = ['player', 'audience', 'foh'];
/** The player's seat: the own record's, else the seat chosen on entry, else player. */
export function ownSeat(s = current(), entrySeat = pageState.entrySeat) {
  const own = ownMember(s);
  if (own) return SEATS.includes(own.seat) ? own.seat : 'player';
  return entrySeat || 'player';
}

/** Latency with another member (half of both round trips, the jitter target and the codec), or null. */
export function mutualLatency(report, member) {
  if (!report || !finite(report.rtt_ms) || !member || !finite(member.rtt_ms)) return null;
  const stream = (report.streams || []).find((x) => x.source === member.id && !x.own);
  if (!stream || !finite(stream.target_ms)) return null;
  return (report.rtt_ms + member.rtt_ms) / 2 + stream.target_ms + (stream.codec_ms || 0);
}
/** The player's latency with `member` from the snapshot's link report, or null. */
export const memberLatencyMs = (member, s = current()) => mutualLatency(s && s.report, member);
