// The recorder's rules: which sources are ticked by default, what "record.start" is sent, the
// tab's and the panel's texts for each phase, the member rows and the panel's size. Pure.

export const PROTO_FOLDER = '~/Music/Vantrelo';
export const PROTO_TAKE = '2026-11-08 20.15.03';
export const PROTO_TRACKS = 5;
export const PROTO_BYTES_PER_S = 100000;
export const NO_FOLDER = '還沒選資料夾,第一次開始錄音時會問';
export const WRITE_FAILED = '寫檔失敗';
export const KEPT = '已錄好的檔案已保留';
const FLAGS = ['me', 'pgm', 'metronome', 'mix'];
const DEFAULT_FLAGS = { me: true, pgm: true, metronome: false, mix: true };

const two = (v) => String(v).padStart(2, '0');
/** h:mm:ss from one hour on, else mm:ss. */
export function recordTime(seconds) {
  const t = Math.max(0, Math.floor(Number(seconds) || 0));
  const h = Math.floor(t / 3600);
  const m = Math.floor((t % 3600) / 60);
  return h > 0 ? h + ':' + two(m) + ':' + two(t % 60) : two(m) + ':' + two(t % 60);
}
export const sizeText = (bytes) => (Math.max(0, Number(bytes) || 0) / 1000000).toFixed(1) + ' MB';

/** The saved flags over the defaults. */
export function savedFlags(settings) {
  const saved = settings && settings.record_tracks && typeof settings.record_tracks === 'object' ? settings.record_tracks : {};
  const out = {};
  for (const k of FLAGS) out[k] = typeof saved[k] === 'boolean' ? saved[k] : DEFAULT_FLAGS[k];
  return out;
}

/** Fresh tracks for a room: the saved flags, every other player ticked unless muted in the headphone mix. */
export function defaultTracks(settings, others, mutedInMix) {
  const members = {};
  for (const id of others) members[id] = !mutedInMix(id);
  return { ...savedFlags(settings), members };
}

/** Adds players who joined since (ticked by the same rule). */
export function addJoined(tracks, others, mutedInMix) {
  for (const id of others) if (!(id in tracks.members)) tracks.members[id] = !mutedInMix(id);
}

/** The "tracks" record "record.start" is sent: `members` true without another player or with one ticked; `skip` the others. */
export function startTracks(tracks, others) {
  const skip = others.filter((id) => !tracks.members[id]);
  return { me: tracks.me, members: others.length === 0 || skip.length < others.length, skip, pgm: tracks.pgm, metronome: tracks.metronome, mix: tracks.mix };
}

/** What the settings keep of the choice. */
export const savedTracks = (t, others) => ({ me: t.me, members: startTracks(t, others).members, pgm: t.pgm, metronome: t.metronome, mix: t.mix });

/** The record tab's view for a recording status (null: none yet). */
export function recordBar(rec) {
  const phase = rec ? rec.phase : null;
  if (phase === 'recording') return { label: '錄音中', dot: true, time: recordTime(rec.seconds), main: ['stop', '■ 停止'], side: ['settings', '設定'], gear: false };
  if (phase === 'saved') return { label: '已儲存', dot: false, time: recordTime(rec.seconds), main: ['reveal', '開啟資料夾'], side: ['start', '再錄一段'], gear: true };
  if (phase === 'error') {
    return { label: '錄音中止', dot: false, time: recordTime(rec.seconds), main: ['reveal', '查看檔案'], side: ['start', '重新錄音'], gear: true, note: (rec.error || WRITE_FAILED) + ' · ' + KEPT };
  }
  return { label: '錄音', dot: false, time: '未開始', main: ['start', '● 開始'], side: ['settings', '設定'], gear: false };
}

/** The tab's state text and tone. */
export function recordTabState(rec) {
  const phase = rec ? rec.phase : null;
  if (phase === 'recording') return { text: '● ' + recordTime(rec.seconds), tone: 'rec' };
  if (phase === 'saved') return { text: '已儲存', tone: 'ok' };
  if (phase === 'error') return { text: '錄音中止', tone: 'rec' };
  return { text: '未開始', tone: 'idle' };
}

/** The panel's status line, or ''. */
export function panelStatus(rec) {
  if (!rec) return '';
  if (rec.phase === 'recording') return '錄音中 · 已錄 ' + recordTime(rec.seconds);
  if (rec.phase === 'saved') return '已儲存 · 錄音長度 ' + recordTime(rec.seconds) + ' · ' + rec.tracks + ' 軌';
  if (rec.phase === 'error') return '錄音中止 · 已錄 ' + recordTime(rec.seconds);
  return '';
}

/** The panel's detail lines, each only when it applies. */
export function panelDetails(rec, note) {
  const out = [];
  if (rec && rec.phase === 'recording') out.push('錄音中無法更改,停止後再調整');
  if (rec) {
    if (rec.bytes > 0) out.push('已寫入 ' + sizeText(rec.bytes));
    if (rec.folder) out.push(rec.folder);
    if (rec.dropped > 0) out.push('寫檔跟不上,掉了 ' + rec.dropped + ' 段');
    if (rec.own_glitches > 0) out.push('自己那軌補了 ' + rec.own_glitches + ' 段');
    if (rec.phase === 'error') out.push((rec.error || WRITE_FAILED) + '\n' + KEPT);
  }
  if (note) out.push(note);
  return out;
}

/** A member row's note about mutes. */
export function muteNote(mutedInMix, mutedSend) {
  const parts = [];
  if (mutedInMix) parts.push('耳機已靜音');
  if (mutedSend) parts.push('送出已靜音');
  return parts.length ? parts.join('、') + '／仍可錄製分軌' : '';
}

/** The member rows: the player first (in a player seat), then the other players by id; no devices, no blocked members. */
export function memberRows(rs, blocked, ownName) {
  if (!rs || !Array.isArray(rs.members)) return [];
  const players = rs.members.filter((m) => m && !m.metronome && !m.pgm && (m.seat || 'player') === 'player' && !blocked(m));
  const me = players.find((m) => m.id === rs.you);
  const others = players.filter((m) => m.id !== rs.you).sort((a, b) => a.id - b.id);
  const rows = [];
  if (me) {
    const name = ownName || me.name || '';
    rows.push({ id: me.id, me: true, name: !name || name === '我' ? '我' : name + '(我)', member: me });
  }
  for (const m of others) rows.push({ id: m.id, me: false, name: m.name || '團員', member: m });
  return rows;
}

/** The other players' ids (whom "skip" may name). */
export const otherPlayers = (rows) => rows.filter((r) => !r.me).map((r) => r.id);

/**
 * The panel's box from the stage layout (map left, top, width, strip top), centred over the map
 * and between its top and the strip; big fonts from 820 px on.
 */
export function panelBox(L, height) {
  const width = Math.min(860, L.mapW - 48);
  const maxHeight = Math.min(640, L.stripTop - L.top - 32);
  const h = Math.min(height, maxHeight);
  return {
    width, maxHeight, left: Math.round(L.left + (L.mapW - width) / 2), top: Math.round(L.top + (L.stripTop - L.top - h) / 2),
    big: width >= 820,
  };
}
export const panelFonts = (big) => (big ? { text: 24, title: 36, small: 18, avatar: 48 } : { text: 18, title: 27, small: 14, avatar: 36 });
