// Keeps the engine told what the page does and the stage in step with the room: presence
// (`presence.set`), the wait for a requested room entry, audio capture, the own position
// (`room.move`), the other members' positions, and the three emotes in both directions
// with their speech bubbles.
import { pageState, setJoined, setEntry, setMoves, showBanner, hideBanner, displayName, snap, engineLive, setLiveConfirmed } from '../engine/page-state.js';
import { engineBridge, onMoves, engineCommand } from '../engine/engine-bridge.js';
import { micPending, noInputDevice } from '../engine/selectors.js';
import { frame } from '../base/frame.js';
import { showMessage, stageMessage } from '../base/stage-message.js';
import { showsRoom, switchScene } from '../stage/stage.js';
import { anyOpen, wantsCapture } from '../stage/overlays.js';
import { walk, makeActor, addActor, keepActors, setPlayerSub, setPlayerName, setPlayerInstrument, setPlayerSeat } from '../stage/walking.js';
import { memberLook, parseLook } from '../avatar/look-code.js';
import { stageSpots } from '../stage/space.js';
import { mySeat, viewSeat, memberLabel, isHidden } from './room-roles.js';
import { makeCanvas, prefersReducedMotion } from '../base/images.js';
import { el, isField } from '../base/dom.js';

export const ENTRY_LIMIT_MS = 15000;
export const ENTRY_SETTLE_MS = 350;
export const POSITION_RESEND_MS = 1000;
export const CAPTURE_RESEND_MS = 1000;
export const EMOTE_GAP_MS = 1000;
export const EMOTE_REPORT_GAP_MS = 30000;
export const NO_INSTRUMENT_HINT = '請彈幾下,讓 App 找到你的樂器';
export const OUTDATED_TEXT = '這個版本太舊了,進不了練團室。請到 Vantrelo 官網下載新版。';
export const UNREACHABLE_RELAY = '連不上練團伺服器。請確認網路有通,等一下再試。';

// Emote kinds in key order: duration, sheet row, still pose, ms per pose, poses.
export const EMOTES = {
  stick: { label: '螢光棒', key: '1', ms: 5000, row: 0, still: 3, step: 60, poses: [0, 0, 1, 2, 3, 4, 5, 6, 7] },
  clap: { label: '拍手', key: '2', ms: 2000, row: 1, still: 2, step: 60, poses: [0, 0, 1, 2, 1] },
  whistle: { label: '口哨', key: '3', ms: 2000, row: 2, still: 2, step: 120, poses: [0, 1, 2, 3, 3] },
};
const EMOTE_KEYS = { Digit1: 'stick', Numpad1: 'stick', Digit2: 'clap', Numpad2: 'clap', Digit3: 'whistle', Numpad3: 'whistle' };

// What presence reads and reaches (the tests replace some): the room page, the platform, what is open.
export const presenceHost = {
  showsRoom: () => showsRoom(),
  goRoom: () => switchScene('room'),
  platform: () => 'windows',
  wantsCapture: () => wantsCapture(), // the setup panel, the entry or open dialog, the hall with no panel
  overlayOpen: () => !!stageMessage.text || anyOpen(), // anything that takes the keyboard from the stage
  emotesAllowed: () => true,
  clearLiveWarning: () => setLiveConfirmed(false), // the entry dialog's "you will be heard live" mark
  now: () => performance.now(),
  wallNow: () => Date.now(),
};

export const presence = {
  wait: null,                     // {create, capacity, from, seat, since, until}
  sent: null,                     // [in_room, joined] last sent
  position: null,                 // {x, y, d, at}
  capture: null,                  // {on, at}
  micHint: { at: null, gaveUp: false },
  lastEmote: -Infinity,
  reported: {},                   // kind -> time last reported
};


/* ---------- presence ---------- */

/** Tells the engine whether the page shows the room and is joined. */
export function syncPresence() {
  if (!engineLive() || presence.wait) return;
  const inRoom = presenceHost.showsRoom();
  setJoined(inRoom);
  const joined = inRoom;
  const s = snap();
  if (presence.sent && presence.sent[0] === inRoom && presence.sent[1] === joined && s.in_room === inRoom && s.joined === joined) return;
  presence.sent = [inRoom, joined];
  engineCommand('presence.set', { in_room: inRoom, joined }).catch(() => { presence.sent = null; });
}

/** Called by the open and join flows after their command succeeded. */
export function beginEntry(create, capacity, from, seat) {
  if (!engineLive()) {
    setEntry(capacity || null, seat || 'player');
    presenceHost.goRoom();
    return;
  }
  if (presence.wait) return;
  const now = presenceHost.now();
  presence.wait = { create: !!create, capacity: capacity || null, from: from || null, seat: seat || null, since: now, until: now + ENTRY_LIMIT_MS };
  showBanner(create ? '開練團室…' : '進練團室…');
  presence.sent = [false, true];
  engineCommand('presence.set', { in_room: false, joined: true }).catch((error) => endEntry((error && error.message) || UNREACHABLE_RELAY));
}

function endEntry(message) {
  presence.wait = null;
  presenceHost.clearLiveWarning();
  hideBanner();
  setJoined(false);
  presence.sent = null;
  syncPresence();
  showMessage(message);
}

/** The text for a refused entry. */
export function refusalText(reason, seat) {
  if (seat === 'audience' && reason === 'no_room') return '房主還沒進房，晚點再試一次～';
  const texts = {
    full: '這間練團室已經滿了。',
    audience_full: '這場直播的觀眾滿了',
    foh_taken: '這間的音控席已經有人了。',
    kicked: '你已經被請出這間練團室了。',
  };
  return texts[reason] || '邀請碼不對,跟團員再確認一次。';
}

/** Runs on every snapshot: ends a pending entry wait one way or the other. */
export function checkEntry(now = presenceHost.now()) {
  const w = presence.wait;
  const s = snap();
  if (!w) {
    if (engineLive() && (s.in_room !== pageState.joined || s.joined !== pageState.joined)) syncPresence();
    return;
  }
  if (now - w.since < ENTRY_SETTLE_MS) return;
  if (s.room_state) {
    const seat = w.seat || 'player';
    if (seat === 'audience') engineBridge.report('listen_join', {});
    else if (!w.create && w.from) engineBridge.report('room_join', { from: w.from });
    setEntry(s.room_state.capacity || w.capacity, seat);
    presence.wait = null;
    hideBanner();
    setJoined(true);
    presenceHost.goRoom();
    return;
  }
  if (s.refused) {
    endEntry(refusalText(s.refused, w.seat));
    return;
  }
  if (s.entry_error) {
    const e = s.entry_error;
    if (e.code === 'rate_limited') {
      const retry = typeof e.retry_after === 'number' ? e.retry_after : 1;
      w.until = Math.max(w.until, now + (retry + 6) * 1000);
    } else {
      endEntry(e.message || UNREACHABLE_RELAY);
      return;
    }
  }
  if (now >= w.until) endEntry(s.outdated ? OUTDATED_TEXT : UNREACHABLE_RELAY);
}

/* ---------- capture ---------- */

/** Whether the page needs the audio input open now. */
export function captureWanted() {
  return (presenceHost.showsRoom() && mySeat() === 'player') || presenceHost.wantsCapture();
}

/** Every frame: sends the capture wish when it changed, or again while the engine disagrees. */
export function syncCapture(now = presenceHost.now()) {
  if (!engineLive()) return;
  const want = captureWanted();
  const s = snap();
  const hint = presence.micHint;
  if (presenceHost.platform() !== 'windows' && want && micPending(s) && !hint.gaveUp) {
    if (hint.at === null) hint.at = now;
    showMicHint(now - hint.at < 10000);
    if (now - hint.at >= 10000) hint.gaveUp = true;
    else frame.wakeAt(hint.at + (now - hint.at < 500 ? 500 : 10000));
    if (now - hint.at < 500) return;
  } else if (hint.at !== null) {
    showMicHint(false);
    if (!want) presence.micHint = { at: null, gaveUp: false };
  }
  const last = presence.capture;
  if (last && last.on === want && s.audio_on === want) return;
  // sent again while the engine disagrees
  if (last && last.on === want && now - last.at < CAPTURE_RESEND_MS) {
    frame.wakeAt(last.at + CAPTURE_RESEND_MS);
    return;
  }
  presence.capture = { on: want, at: now };
  frame.wakeAt(now + CAPTURE_RESEND_MS);
  engineCommand('audio.capture', { on: want }).catch(() => {
    presence.capture = null;
    showMicHint(false);
  });
}

let micHintElement = null;
function showMicHint(on) {
  if (typeof document === 'undefined') return;
  if (!micHintElement && on) {
    micHintElement = document.createElement('div');
    micHintElement.id = 'mic-hint';
    micHintElement.textContent = 'macOS 會問能不能用麥克風，請按『允許』';
    document.body.append(micHintElement);
  }
  if (micHintElement) micHintElement.hidden = !on;
}

/* ---------- positions ---------- */

/** After the own walk step on every stage frame: tells the room where the player stands. */
export function sendPosition(now = presenceHost.now()) {
  const p = walk.player;
  if (!engineLive() || !pageState.joined || !presenceHost.showsRoom() || !p) return;
  const last = presence.position;
  const changed = !last || last.x !== p.x || last.y !== p.y || last.d !== p.dir;
  const own = ownRecord();
  const unconfirmed = !own || !own.at;
  // sent again while the room has not taken it
  if (!changed && unconfirmed && now - last.at < POSITION_RESEND_MS) frame.wakeAt(last.at + POSITION_RESEND_MS);
  if (!changed && !(unconfirmed && now - last.at >= POSITION_RESEND_MS)) return;
  presence.position = { x: p.x, y: p.y, d: p.dir, at: now };
  if (unconfirmed) frame.wakeAt(now + POSITION_RESEND_MS);
  engineCommand('room.move', { x: p.x, y: p.y, d: p.dir }).catch(() => { presence.position = null; });
}

function ownRecord() {
  const rs = snap().room_state;
  return rs && Array.isArray(rs.members) ? rs.members.find((m) => m && m.id === rs.you) || null : null;
}

/**
 * Takes the engine's last "moves" map into the page state each frame while in a room, before the
 * stage's turn, and wakes the frame loop when one comes: a move shows in the first frame after it
 * arrived, and a page outside a room keeps no timer for it. Start-up starts it once the engine answered.
 */
export function followMoves(loop = frame) {
  loop.on('update', () => {
    if (engineLive() && pageState.joined && presenceHost.showsRoom()) setMoves(engineBridge._cache.moves || {});
  });
  onMoves(() => loop.wake());
}

const validSpot = (at, w, h) => !!at && Number.isInteger(at.x) && Number.isInteger(at.y) && at.x >= 0 && at.x < w && at.y >= 4 && at.y < h;

/** The members drawn on the stage: all but me, listeners (they sit in the audience row), the metronome, backing tracks and blocked accounts, by id. */
export function stageMembers(s = snap()) {
  const rs = s.room_state;
  if (!rs || !Array.isArray(rs.members)) return [];
  const blocked = Array.isArray(s.blocked) ? s.blocked : [];
  return rs.members
    .filter((m) => m && m.id !== rs.you && m.seat !== 'audience' && !m.metronome && !m.pgm && !(m.account && blocked.includes(m.account)))
    .sort((a, b) => a.id - b.id);
}

/** Where member i stands: [x, y, d], or null to leave him where he is. */
export function memberSpot(member, i, moves, w = 16, h = 10) {
  const at = (moves && moves[member.id]) || member.at || null;
  if (!at) return null;
  if (!validSpot(at, w, h)) {
    const [x, y] = stageSpots[i % stageSpots.length];
    return [x, y, 'down'];
  }
  return [at.x, at.y, at.d || 'down'];
}

/** Every stage frame on the room page: the own labels and the other members' characters. */
export function applyMembers() {
  if (!engineLive() || !presenceHost.showsRoom()) return;
  const s = snap();
  const own = ownRecord();
  const hint = s.input === null && viewSeat() === 'player' && !noInputDevice(s) && !micPending(s);
  setPlayerSub(hint ? NO_INSTRUMENT_HINT : null, hint ? '#ffb454' : null);
  setPlayerName(own ? memberLabel({ ...own, name: displayName() }) : displayName());
  setPlayerInstrument(parseLook(s.look || '').instrument || null);
  setPlayerSeat(mySeat());
  const members = stageMembers(s);
  const ids = new Set(members.map((m) => m.id));
  keepActors((a) => a.id === undefined || ids.has(a.id));
  const looks = s.looks || {};
  const scene = walk.scene;
  members.forEach((m, i) => {
    const spot = memberSpot(m, i, pageState.moves, scene.w, scene.h);
    const label = memberLabel(m);
    const lookText = looks[m.id] || '';
    let actor = walk.others.find((a) => a.id === m.id);
    if (!actor) {
      const [x, y, d] = spot || [...stageSpots[i % stageSpots.length], 'down'];
      actor = makeActor(memberLook(m.name, m.id, lookText), label, [x, y], d);
      actor.id = m.id;
      actor.lookText = lookText;
      addActor(actor);
    } else if (spot) {
      actor.goal = { x: spot[0], y: spot[1], d: spot[2] };
    }
    if (actor.name !== label || actor.lookText !== lookText) {
      actor.look = memberLook(m.name, m.id, lookText);
      actor.lookText = lookText;
    }
    actor.name = label;
    actor.inst = parseLook(lookText).instrument || null;
    actor.seat = m.seat || 'player';
    actor.sub = null;
  });
}

/* ---------- emotes ---------- */

/** Starts an emote on the player's character and tells the room. */
export function playEmote(kind, source) {
  if (!EMOTES[kind] || !presenceHost.showsRoom() || !walk.player || isHidden()) return false;
  const now = presenceHost.now();
  if (now - presence.lastEmote < EMOTE_GAP_MS) return false;
  presence.lastEmote = now;
  walk.player.emote = { kind, start: now };
  if (engineLive()) {
    engineBridge.command('room.emote', { kind }).then(() => {
      const wall = presenceHost.wallNow();
      if (presence.reported[kind] !== undefined && wall - presence.reported[kind] < EMOTE_REPORT_GAP_MS) return;
      presence.reported[kind] = wall;
      engineBridge.report('room_emote', { kind, seat: mySeat(), from: source });
    }, (error) => engineBridge.logError('表情', error));
  }
  return true;
}

/** An "emote" event from the engine: another member's emote on the room page. */
export function receiveEmote(data) {
  if (!data || !EMOTES[data.kind] || !presenceHost.showsRoom()) return;
  const actor = walk.others.find((a) => a.id === data.id);
  if (actor) actor.emote = { kind: data.kind, start: presenceHost.now() };
}

/** The emote keys 1, 2 and 3 on the room page. */
export function emoteKeyDown(event) {
  const kind = EMOTE_KEYS[event.code];
  if (!kind || event.repeat || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey || event.isComposing) return;
  if (isField(event.target) || presenceHost.overlayOpen() || !presenceHost.emotesAllowed() || !presenceHost.showsRoom()) return;
  event.preventDefault();
  playEmote(kind, 'key');
}

/* ---------- the bubble ---------- */

const BOX_W = 27;
const BOX_H = 21;
const overlaps = (a, b, m) => a.x < b.x + b.w + m && b.x < a.x + a.w + m && a.y < b.y + b.h + m && b.y < a.y + a.h + m;

/**
 * Places one bubble for a character (all in canvas units, s per bubble unit):
 * {cx, labelTop, headTop, footY} and the hard and soft boxes; answers {x, y, above} or null.
 */
export function placeBubble(ch, hard, soft, W, H, s) {
  const w = BOX_W * s;
  const h = BOX_H * s;
  const offsets = [0, 18, -18, 27, -27];
  const snapX = (off) => Math.max(0, Math.min(Math.floor((W - w) / s) * s, Math.round((ch.cx - w / 2 + off * s) / s) * s));
  const row = (y, above) => offsets.map((off) => ({ x: snapX(off), y, w, h, above }));
  const aboveY = Math.floor(ch.labelTop / s) * s - h - s;
  let candidates = row(aboveY, true);
  const first = candidates[0];
  const hits = hard.filter((b) => overlaps(first, b, s));
  if (hits.length) {
    const top = Math.min(...hits.map((b) => b.y));
    candidates = candidates.concat(row(Math.floor(top / s) * s - h - s, true));
  }
  candidates = candidates.concat(row(Math.ceil(ch.footY / s) * s + s, false));
  const inside = candidates.filter((c) => c.x >= s && c.y >= s && c.x + c.w <= W - s && c.y + c.h <= H - s && !hard.some((b) => overlaps(c, b, s)));
  if (!inside.length) return null;
  return inside.find((c) => !soft.some((b) => overlaps(c, b, s))) || inside[0];
}

/** The bubble's size stage and pose at `elapsed` ms of an emote lasting `ms`. */
export function bubbleFrame(kind, elapsed, reduced = prefersReducedMotion()) {
  const e = EMOTES[kind];
  if (reduced) return { stage: 2, pose: e.still };
  const t = Math.min(elapsed, e.ms - elapsed);
  const stage = t < 45 ? 0 : t < 105 ? 1 : 2;
  return { stage, pose: e.poses[Math.floor(elapsed / e.step) % e.poses.length] };
}

/** The tail's unit x in the box and its variant (0 centred, 1 shifted right, 2 shifted left). */
export function tailOf(boxX, cx, inset, s) {
  const want = Math.round((cx - boxX) / s) - 2;
  const lo = inset + 3;
  const hi = BOX_W - inset - 8;
  const x = Math.max(lo, Math.min(hi, want));
  if (x === want) return { x, variant: 0 };
  return want > hi ? { x, variant: 1 } : { x: x - 2, variant: 2 };
}

let sheet = null;
/** The emote sheet "room-emotes" (216 x 72): poses per kind, bubbles and tails. */
export function emoteSheet() {
  if (sheet) return sheet;
  sheet = makeCanvas(216, 72);
  const g = sheet.getContext('2d');
  const r = (x, y, w, h, c) => { g.fillStyle = c; g.fillRect(x, y, w, h); };
  const bubble = (x, y, w, h) => { r(x + 1, y, w - 2, h, '#222'); r(x, y + 1, w, h - 2, '#222'); r(x + 1, y + 1, w - 2, h - 2, '#fff'); };
  for (let pose = 0; pose < 8; pose++) {
    const x0 = pose * 27;
    bubble(x0, 0, 27, 18);
    // glow stick swinging
    const sx = x0 + 9 + Math.round(Math.sin((pose / 8) * Math.PI * 2) * 4);
    r(sx, 3, 3, 10, pose % 2 ? '#7cf27c' : '#b4ff6a');
    r(sx + 1, 13, 1, 3, '#555');
    if (pose < 5) {
      bubble(x0, 18, 27, 18);
      const gap = [6, 3, 1, 3, 5][pose];
      r(x0 + 13 - gap - 4, 22, 4, 9, '#f2c18d');
      r(x0 + 14 + gap, 22, 4, 9, '#f2c18d');
      if (gap <= 1) r(x0 + 11, 20, 5, 1, '#ffcc33');
    }
    if (pose < 4) {
      bubble(x0, 36, 27, 18);
      r(x0 + 5, 43, 6, 4, '#c0c6d0');
      for (let n = 0; n <= pose; n++) r(x0 + 13 + n * 3, 46 - n * 3, 2, 2, '#3a7bd5');
    }
  }
  bubble(8, 54, 11, 7);
  r(12, 56, 3, 3, '#ccc');
  bubble(27 + 3, 54, 21, 13);
  r(27 + 12, 58, 3, 5, '#ccc');
  for (let v = 0; v < 3; v++) {
    const shift = [0, 2, -2][v];
    // tails under a bubble above the character (column 2) and over one below it (column 3)
    r(54 + 1, 54 + v * 4, 5, 1, '#fff');
    r(54 + 2 + Math.max(0, shift), 55 + v * 4, 3, 1, '#222');
    r(54 + 3 + shift, 56 + v * 4, 1, 2, '#222');
    r(81 + 3 + shift, 54 + v * 4, 1, 2, '#222');
    r(81 + 2 + Math.max(0, shift), 56 + v * 4, 3, 1, '#222');
    r(81 + 1, 57 + v * 4, 5, 1, '#fff');
  }
  return sheet;
}

/**
 * Draws the running emotes of the characters after all characters (canvas units):
 * chars: [{actor, cx, labelTop, headTop, footY, labelBox}], hard: boxes of the chat bubbles.
 */
export function drawEmoteBubbles(ctx, chars, hard, W, H, s, now = presenceHost.now()) {
  const soft = [];
  for (const ch of chars) {
    soft.push({ x: ch.cx - 12 * s, y: ch.headTop, w: 24 * s, h: ch.footY - ch.headTop });
    if (ch.labelBox) soft.push(ch.labelBox);
  }
  const image = emoteSheet();
  ctx.imageSmoothingEnabled = false;
  for (const ch of chars) {
    const em = ch.actor.emote;
    if (!em) continue;
    const e = EMOTES[em.kind];
    const elapsed = now - em.start;
    if (!e || elapsed >= e.ms) {
      ch.actor.emote = null;
      continue;
    }
    const place = placeBubble(ch, hard, soft, W, H, s);
    if (!place) continue;
    soft.push(place);
    const { stage, pose } = bubbleFrame(em.kind, elapsed);
    const height = [7, 13, 18][stage];
    const inset = [8, 3, 0][stage];
    const top = place.above ? 18 - height : 3;
    if (stage === 2) ctx.drawImage(image, pose * 27, e.row * 18, 27, 18, place.x, place.y + top * s, 27 * s, 18 * s);
    else ctx.drawImage(image, stage * 27, 54, 27, height, place.x, place.y + top * s, 27 * s, height * s);
    const tail = tailOf(place.x, ch.cx, inset, s);
    const column = place.above ? 2 : 3;
    ctx.drawImage(image, column * 27, 54 + tail.variant * 4, 7, 4, place.x + tail.x * s, place.y + (place.above ? 17 : 0) * s, 7 * s, 4 * s);
  }
}

const ICON_CELLS = { stick: [3, 0], clap: [2, 1], whistle: [2, 2] };
export const HIDDEN_EMOTE_TEXT = '先現身才能用表情';

/** The "表情" group of three emote buttons (for the mixer's listen panel); call `update` on every refresh. */
export function emoteButtons() {
  const buttons = Object.entries(EMOTES).map(([kind, e]) => {
    const icon = makeCanvas(27, 18);
    const [col, row] = ICON_CELLS[kind];
    icon.getContext('2d').drawImage(emoteSheet(), col * 27, row * 18, 27, 18, 0, 0, 27, 18);
    const b = el('button', { type: 'button', class: 'emote-btn', 'data-emote': kind, 'aria-label': e.label + '(快捷鍵 ' + e.key + ')' },
      icon, el('span', { text: e.label }), el('kbd', { text: e.key }));
    b.addEventListener('click', () => playEmote(kind, 'button'));
    return b;
  });
  const group = el('div', { role: 'group', 'aria-label': '表情', class: 'emote-group' }, ...buttons);
  return {
    group,
    update() {
      const hidden = isHidden();
      for (const b of buttons) {
        b.disabled = hidden;
        b.title = hidden ? HIDDEN_EMOTE_TEXT : '';
      }
    },
  };
}
