// YouTube backing tracks' rules: which texts are video addresses and their video id, the
// progress texts, and the list of recent songs. Pure.

// The video service's two hosts: its main host and its short-link host.
export const VIDEO_HOSTS = { main: 'youtube.com', short: 'youtu.be' };
export const NOT_VIDEO = '這不是 YouTube 影片的網址';
export const RECENT_MAX = 10;

const escape = (host) => host.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const ADDRESS = new RegExp(
  '^(?:https?://)?(?:(?:www|m|music)\\.)?(?:' + escape(VIDEO_HOSTS.main) + '/(?:watch\\?\\S*?v=|(?:shorts|live)/)|' + escape(VIDEO_HOSTS.short) + '/)'
    + '([A-Za-z0-9_-]{11})\\S*$', 'i');

/** The 11-character video id of a video address (trimmed first), or null. */
export function videoId(text) {
  const m = ADDRESS.exec(String(text ?? '').trim());
  return m ? m[1] : null;
}
export const isVideoAddress = (text) => videoId(text) !== null;
export const shortLink = (id) => 'https://' + VIDEO_HOSTS.short + '/' + id;

/** The percentage of a download phase, or null (the bar is then indeterminate). */
export function progressPercent(job) {
  if ((job.phase !== 'tool' && job.phase !== 'video') || !(job.total > 0)) return null;
  return Math.min(100, Math.max(0, Math.floor((job.done / job.total) * 100)));
}
export const percentText = (pct) => (pct === null ? '' : ' ' + pct + '%');

/** The form's submit button. */
export function submitText(job) {
  const pct = percentText(progressPercent(job));
  if (job.phase === 'tool') return '下載小工具' + pct;
  if (job.phase === 'video') return '下載中' + pct;
  if (job.phase === 'load') return '讀取中…';
  return '載入';
}

/** The player's status line for a YouTube phase (the error comes first, from the player). */
export function phaseText(job) {
  const pct = percentText(progressPercent(job));
  if (job.phase === 'tool') return '下載 YouTube 小工具' + pct;
  if (job.phase === 'video') return '下載影片聲音' + pct;
  if (job.phase === 'load') return '讀取音檔中…';
  return '';
}

export const installText = (mb) => '要下載 YouTube 小工具嗎？第一次使用約 ' + mb + ' MB（yt-dlp、QuickJS）。';

/** A song first, its older entry dropped, at most ten kept. */
export function rememberSong(list, song) {
  return [song, ...list.filter((s) => s.video_id !== song.video_id)].slice(0, RECENT_MAX);
}

/** The songs of a reply: entries with a text id and title, unique by id. */
export function songsOf(reply) {
  const out = [];
  for (const s of (reply && Array.isArray(reply.songs) ? reply.songs : [])) {
    if (!s || typeof s.video_id !== 'string' || typeof s.title !== 'string' || out.some((x) => x.video_id === s.video_id)) continue;
    out.push({ video_id: s.video_id, title: s.title });
  }
  return out;
}
