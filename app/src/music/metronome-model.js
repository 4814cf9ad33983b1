// The page's copy of the room's metronome and its timing rule, tap tempo and the texts and
// shapes the metronome's controls show. Pure: every function takes the time it works at.

export const TAP_WINDOW = 8;
export const TAP_GAP_MS = 2000;
export const MIN_BPM = 30;
export const MAX_BPM = 300;
export const DEFAULT_BPM = 120;
const ROOM_FIELDS = ['on', 'bpm', 'subdivision', 'beats', 'accents'];

/** A tempo the page sends or shows: rounded, then held to 30..300 BPM. */
export const clampBpm = (v) => Math.min(MAX_BPM, Math.max(MIN_BPM, Math.round(Number(v))));
export const clampBeats = (v) => Math.min(12, Math.max(1, Math.round(Number(v))));

export function createMetronomeModel() {
  return { on: false, bpm: DEFAULT_BPM, subdivision: 1, beats: 4, accents: 1, startedAt: 0 };
}

/**
 * Follows the room's metronome after a poll: copies the five fields when any differs, then
 * re-anchors beat 1 from the beat's age while the room's metronome runs (else, on a change,
 * counts from now). Answers whether something changed. Outside a room the copy is off.
 */
export function syncMetronome(model, room, beatAge, now) {
  const r = room && typeof room === 'object' ? room : { on: false };
  let change = false;
  for (const k of ROOM_FIELDS) {
    if (r[k] === undefined || r[k] === null || r[k] === model[k]) continue;
    model[k] = r[k];
    change = true;
  }
  if (typeof beatAge === 'number' && Number.isFinite(beatAge) && r.on) model.startedAt = now - beatAge;
  else if (change) model.startedAt = now;
  return change;
}

/** A change applied to the copy itself (prototype mode): the accents kept to the bar's beats, beat 1 now or that long ago. */
export function applyLocalChange(model, change, now) {
  for (const k of ROOM_FIELDS) if (change[k] !== undefined) model[k] = change[k];
  model.accents &= (1 << model.beats) - 1;
  model.startedAt = now - (typeof change.beat_one_ago_ms === 'number' ? change.beat_one_ago_ms : 0);
}

/** Beats since the anchored beat 1 (fractional). */
export const beatsSince = (model, now) => ((now - model.startedAt) / 1000) * (model.bpm / 60);

/** The beat sounding now: {index (0 = beat 1), offBeat, accent}, or null while off. */
export function metronomeBeatNow(model, now) {
  if (!model.on || !(model.bpm > 0)) return null;
  const t = beatsSince(model, now);
  const whole = Math.floor(t);
  const beats = Math.max(1, model.beats | 0);
  const index = ((whole % beats) + beats) % beats;
  return { index, offBeat: model.subdivision === 2 && t - whole >= 0.5, accent: !!(model.accents & (1 << index)) };
}

/** The stage prop's picture: one full swing every two beats, resting in the middle while off. */
export function propFrame(model, now) {
  if (!model.on || !(model.bpm > 0)) return 'metronome-2';
  return 'metronome-' + Math.round((Math.sin(beatsSince(model, now) * Math.PI) + 1) * 2);
}

/* ---------- tap tempo ---------- */

export function createTapRecord(track, onTempo) {
  return { taps: [], track, onTempo, timer: null };
}

/** The tempo of a tap series: 60000 over the mean interval of the last eight taps, or null before the second. */
export function tappedTempo(taps) {
  if (taps.length < 2) return null;
  const w = taps.slice(-TAP_WINDOW);
  const mean = (w[w.length - 1] - w[0]) / (w.length - 1);
  return mean > 0 ? clampBpm(60000 / mean) : null;
}

const realTimers = { set: (fn, ms) => setTimeout(fn, ms), clear: (t) => clearTimeout(t) };

/**
 * Adds a tap at `t`. A gap over 2 s ends the previous series (its pending report fires now).
 * A tempo runs `onTempo` and (re)arms the end-of-series report. Answers the tempo or null.
 */
export function addTap(rec, t, report, timers = realTimers) {
  const last = rec.taps[rec.taps.length - 1];
  if (last !== undefined && t - last > TAP_GAP_MS) {
    endTapSeries(rec, report, timers);
    rec.taps = [];
  }
  rec.taps.push(t);
  const tempo = tappedTempo(rec.taps);
  if (tempo !== null) {
    rec.onTempo(tempo);
    if (rec.timer !== null) timers.clear(rec.timer);
    rec.timer = timers.set(() => {
      rec.timer = null;
      report(rec.track);
    }, TAP_GAP_MS);
  }
  return tempo;
}

function endTapSeries(rec, report, timers) {
  if (rec.timer === null) return;
  timers.clear(rec.timer);
  rec.timer = null;
  report(rec.track);
}

/** A tap series runs: at least one tap, the last at most 2 s ago. */
export const tapActive = (rec, now) => rec.taps.length > 0 && now - rec.taps[rec.taps.length - 1] <= TAP_GAP_MS;
/** The tapped tempo while tapping, else null. */
export const tapTempoNow = (rec, now) => (tapActive(rec, now) ? tappedTempo(rec.taps) : null);

/* ---------- texts and shapes ---------- */

/** What a typed tempo sends: the number rounded and held to 30..300 when it differs from `current`, else null. */
export function typedTempo(text, current) {
  const t = String(text ?? '').trim();
  if (!t) return null;
  const v = Number(t);
  if (!Number.isFinite(v)) return null;
  const bpm = clampBpm(v);
  return bpm === current ? null : bpm;
}

export const tempoText = (bpm) => Math.round(bpm) + ' BPM';

/** Who holds the room's metronome: null when it is off or has no holder, else {you, name}. */
export function beatHolder(s) {
  const rs = s && s.room_state;
  const m = rs && rs.metronome;
  if (!m || !m.on || m.of === null || m.of === undefined) return null;
  if (m.of === rs.you) return { you: true, name: '你' };
  const member = (Array.isArray(rs.members) ? rs.members : []).find((x) => x && x.id === m.of);
  return { you: false, name: (member && member.name) || '團員' };
}

/** The sidebar's status line. */
export function metronomeStatus(model, holder) {
  if (!model.on) return '未開始';
  return holder ? holder.name + ' · 播放中' : '播放中';
}

/** The pop-up's subtitle. */
export function panelSubtitle(model, holder, prototype) {
  const base = '全團共用,誰都可以調';
  if (prototype) return base + '(原型模式:沒有聲音)';
  if (!model.on) return base;
  const who = !holder ? '伺服器' : holder.you ? '你掌拍' : holder.name + '掌拍';
  return who + ' · ' + base;
}

/** The accent buttons of the pop-up for `beats` beats, in panel units. */
export function accentButtons(beats) {
  const d = Math.min(17, Math.floor((228 - 2 * (beats - 1)) / beats));
  const left = 128 - Math.floor((beats * (d + 2) - 2) / 2);
  return Array.from({ length: beats }, (_, i) => ({ x: left + i * (d + 2), y: 134, w: d, h: 18 }));
}

/** The change that flips accent bit `i`. */
export const accentToggle = (model, i) => ({ accents: model.accents ^ (1 << i) });
