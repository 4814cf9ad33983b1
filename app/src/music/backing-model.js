// The backing-track player's rules: which track the player shows (his own or the room's), the
// room track's clock between snapshots, whose track a control acts on and what it sends, the
// texts, and prototype mode's own track. Pure: every function takes the time it works at.

import { changed } from '../base/dom.js';

export const PROTO_LENGTH_S = 200;
export const PROTO_LOAD_MS = 600;
export const UNHARMED = '目前歌曲不受影響';
export const HIDDEN_PLAY_TEXT = '先現身才能播放伴奏';
export const HIDDEN_OTHERS_TEXT = '先現身才能控制別人的伴奏';
export const AUDIO_ACCEPT = 'audio/*,.mp3,.m4a,.aac,.wav,.aif,.aiff,.flac,.caf';
export const NO_YOUTUBE = '這個版本不能放 YouTube';

/** The name line without a track: it offers YouTube only where the shell can fetch one. */
export const pickHint = (youtube) => (youtube ? '選擇音檔或貼上 YouTube 網址' : '選擇音檔(' + NO_YOUTUBE + ')');

/** "none" (no track), "playing", "ended" or "paused". */
export function playState(p) {
  if (!p || !p.music) return 'none';
  if (p.playing) return 'playing';
  if (p.length_s && p.position_s >= p.length_s) return 'ended';
  return 'paused';
}

/** The track the player shows: his own while there is no room track or the room's is his own and loaded here. */
export function shownPgm(my, room, you) {
  if (!room || (room.owner === you && my && my.music)) return { ...(my || {}), owner: you, local: true };
  return { ...room, local: false };
}

/** The track is "mine": no room track, or the player owns it. */
export const isMine = (room, you) => !room || room.owner === you;

/**
 * The room track's position now: counted on from the last change of its identity (owner, song,
 * position, playing, length), never past its length. `view` keeps {clock, clockAt}.
 */
export function roomPosition(view, room, now) {
  if (changed(view, 'clock', [room.owner, room.song_id, room.position_s, room.playing, room.length_s])) view.clockAt = now;
  if (!room.playing) return room.position_s;
  return Math.min(room.length_s, room.position_s + (now - view.clockAt) / 1000);
}

/** The play button's command: the own track's opposite, or the room track's through its owner. */
export function playCommand(my, room, you) {
  if (isMine(room, you)) return { play: !(my && my.playing) };
  return { owner: room.owner, song_id: room.song_id, play: !room.playing };
}

/** Why the play button may not be pressed now, or null (`noTrack` for a missing track). */
export function playLock(shown, my, room, you, hidden) {
  if (playState(shown) === 'none') return 'noTrack';
  if (!hidden) return null;
  if (!isMine(room, you)) return HIDDEN_OTHERS_TEXT;
  return my && my.playing ? null : HIDDEN_PLAY_TEXT;
}

const clampTo = (seconds, length) => Math.min(Math.max(0, Number(seconds) || 0), Math.max(0, length || 0));

/**
 * The seek a released slider sends: within the own track, or within the room track still playing
 * the same owner and song as when the slider was pressed (`identity`); else null.
 */
export function seekCommand(identity, seconds, my, room, you) {
  if (isMine(room, you)) return { seek: clampTo(seconds, my && my.length_s) };
  if (!identity || room.owner !== identity.owner || room.song_id !== identity.song_id) return null;
  return { owner: room.owner, song_id: room.song_id, seek: clampTo(seconds, room.length_s) };
}

/** Minutes (unpadded) and two-digit seconds. */
export function trackTime(seconds) {
  const t = Math.max(0, Math.floor(Number(seconds) || 0));
  return Math.floor(t / 60) + ':' + String(t % 60).padStart(2, '0');
}

/** An error line: while a track is loaded it says the track plays on. */
export function errorText(message, hasMusic) {
  const text = String(message || '');
  if (!hasMusic || text.includes(UNHARMED)) return text;
  return text.replace(/[。.]$/u, '') + '。' + UNHARMED + '。';
}

/** The owner line of the player's head. */
export function ownerLine(shown, you, members) {
  const state = playState(shown);
  if (state === 'none') return '尚未選歌';
  let who = '你';
  if (!shown.local && shown.owner !== you) {
    const m = (members || []).find((x) => x && x.id === shown.owner);
    who = (m && m.name) || '團員';
  }
  return who + ' · ' + (state === 'playing' ? '播放中' : state === 'ended' ? '已播完' : '已暫停');
}

/** The tab's state text and tone. */
export function backingTabState(shown) {
  const state = playState(shown);
  if (state === 'playing') return { text: '▶ 播放中', tone: 'on' };
  if (state === 'ended') return { text: '播完', tone: 'idle' };
  if (state === 'paused') return { text: 'Ⅱ 暫停', tone: 'idle' };
  return { text: '未選歌', tone: 'idle' };
}

/** The stage prop's picture key for the player's own track. */
export function pgmPropParts(my) {
  const file = !!(my && my.music);
  const playing = !!(my && my.playing);
  const head = file && my.length_s > 0 ? 7 + Math.min(16, Math.floor((my.position_s / my.length_s) * 17)) : null;
  return { file, playing, head };
}

/* ---------- the menu's place ---------- */

/**
 * Where the menu opens: below its button (4 px gap), right-aligned to it, 4 px inside the window,
 * above the button when it would leave the window at the bottom and fits above.
 */
export function menuPlace(button, menuHeight, sidebarWidth, win) {
  const width = Math.max(120, Math.min(sidebarWidth - 16, Math.max(button.width, 160)));
  let left = button.right - width;
  left = Math.max(4, Math.min(win.width - 4 - width, left));
  let top = button.bottom + 4;
  if (top + menuHeight > win.height - 4 && button.top - 4 - menuHeight >= 4) top = button.top - 4 - menuHeight;
  return { left, top, width };
}

/* ---------- prototype mode's track ---------- */

export function createProtoPgm() {
  return { music: null, source: 'file', song_id: 0, playing: false, position_s: 0, length_s: 0, loading: null, error: null, pending: null, since: 0 };
}

/** Moves the prototype's position on with the page clock; it stops at the end. */
export function advanceProto(p, now) {
  if (p.playing) {
    p.position_s = Math.min(p.length_s, p.position_s + (now - p.since) / 1000);
    if (p.position_s >= p.length_s) p.playing = false;
  }
  p.since = now;
  if (!p.music) Object.assign(p, { playing: false, position_s: 0, length_s: 0 });
}

/** Applies a command to the prototype's track. */
export function protoControl(p, cmd, now) {
  advanceProto(p, now);
  if (cmd.take && p.pending) {
    Object.assign(p, { music: p.pending.music, source: p.pending.source, song_id: p.song_id + 1, playing: true, position_s: 0, length_s: PROTO_LENGTH_S, pending: null });
  } else if (cmd.discard) {
    p.pending = null;
  } else if (cmd.unload) {
    Object.assign(p, { music: null, playing: false, position_s: 0, length_s: 0 });
  }
  if (typeof cmd.seek === 'number') p.position_s = clampTo(cmd.seek, p.length_s);
  if (cmd.play === true && p.music && p.length_s > 0) {
    if (p.position_s >= p.length_s) p.position_s = 0;
    p.playing = true;
  } else if (cmd.play === false) p.playing = false;
  p.since = now;
}
