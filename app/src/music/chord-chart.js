// Chord charts: the text format of a chart body, chord spelling, transposition, scale degrees,
// the chord typography and the chart editor's model. Pure page logic, no engine or server.
import { escapeHtml } from '../base/dom.js';

export const SHARPS = ['C', 'C#', 'D', 'D#', 'E', 'F', 'F#', 'G', 'G#', 'A', 'A#', 'B'];
export const FLATS = ['C', 'Db', 'D', 'Eb', 'E', 'F', 'Gb', 'G', 'Ab', 'A', 'Bb', 'B'];
export const MAJOR_KEYS = ['C', 'Db', 'D', 'Eb', 'E', 'F', 'F#', 'G', 'Ab', 'A', 'Bb', 'B'];
export const MINOR_ROOTS = ['C', 'C#', 'D', 'Eb', 'E', 'F', 'F#', 'G', 'G#', 'A', 'Bb', 'B'];
export const KEY_CHOICES = [...MAJOR_KEYS, ...MINOR_ROOTS.map((r) => r + 'm')];
export const DEGREES = ['1', 'b2', '2', 'b3', '3', '4', '#4', '5', 'b6', '6', 'b7', '7'];
const FLAT_MAJORS = [5, 10, 3, 8, 1, 6];
const LETTER_PC = { C: 0, D: 2, E: 4, F: 5, G: 7, A: 9, B: 11 };

const mod12 = (n) => ((n % 12) + 12) % 12;
const pitchOf = (letter, accidental) => mod12(LETTER_PC[letter] + (accidental === '#' ? 1 : accidental === 'b' ? -1 : 0));

/* ---------- the body text ---------- */

/** Sections and the tokens that are neither "%" nor a chord (first appearance order). */
export function parseChart(body) {
  const sections = [];
  let current = null;
  for (const raw of String(body ?? '').split(/\r?\n/)) {
    const line = raw.trim();
    const head = /^\[(.*)\]$/.exec(line);
    if (head) {
      current = { name: head[1].trim(), bars: [] };
      sections.push(current);
      continue;
    }
    if (!line.startsWith('|')) continue;
    let row = line.slice(1);
    if (row.endsWith('|')) row = row.slice(0, -1);
    if (!current) {
      current = { name: '', bars: [] };
      sections.push(current);
    }
    for (const piece of row.split('|')) current.bars.push(piece.split(/\s+/).filter(Boolean));
  }
  const unknown = [];
  for (const s of sections) {
    for (const bar of s.bars) for (const t of bar) if (t !== '%' && !parseChord(t) && !unknown.includes(t)) unknown.push(t);
  }
  return { sections, unknown };
}

/** The body text of sections: rows of at most four bars, sections apart by one empty line. */
export function formatChart(sections) {
  const blocks = [];
  for (const s of sections || []) {
    const lines = [];
    const name = String(s.name ?? '').trim();
    if (name) lines.push('[' + name + ']');
    for (let i = 0; i < s.bars.length; i += 4) lines.push('| ' + s.bars.slice(i, i + 4).map((b) => b.join(' ')).join(' | ') + ' |');
    if (lines.length) blocks.push(lines.join('\n'));
  }
  return blocks.join('\n\n');
}

/* ---------- chords ---------- */

const QUALITY = String.raw`(?:maj|min|dim|aug|sus|add|m|M|°|ø|Ø|Δ|\+|-|\d|b|#|\/\d+|\([A-Za-z0-9#+\-]*\))*`;
const CHORD = new RegExp(String.raw`^([A-G])([#b]?)(${QUALITY})(?:\/([A-G])([#b]?))?$`);

/** {root, rootText, quality, bass, bassText} or null when the whole token is not a chord. */
export function parseChord(token) {
  const m = CHORD.exec(String(token ?? ''));
  if (!m) return null;
  return {
    root: pitchOf(m[1], m[2]), rootText: m[1] + m[2], quality: m[3],
    bass: m[4] ? pitchOf(m[4], m[5]) : null, bassText: m[4] ? m[4] + m[5] : '',
  };
}

export function transposeChord(token, semitones, useFlats) {
  const c = parseChord(token);
  if (!c) return token;
  const table = useFlats ? FLATS : SHARPS;
  const bass = c.bass === null ? '' : '/' + table[mod12(c.bass + semitones)];
  return table[mod12(c.root + semitones)] + c.quality + bass;
}

export function transposeSections(sections, semitones, useFlats) {
  return sections.map((s) => ({ name: s.name, bars: s.bars.map((bar) => bar.map((t) => (t === '%' ? t : transposeChord(t, semitones, useFlats)))) }));
}

/** n modulo 12 as −5..+6. */
export function signedInterval(n) {
  const m = mod12(n);
  return m > 6 ? m - 12 : m;
}

/* ---------- keys ---------- */

export function keyRoot(key) {
  const m = /^([A-G])([#b]?)/.exec(String(key ?? '').trim());
  return m ? pitchOf(m[1], m[2]) : 0;
}

export function keyIsMinor(key) {
  const t = String(key ?? '').trim();
  return t.endsWith('m') && !t.endsWith('maj');
}

export const flatsFor = (root, minor) => FLAT_MAJORS.includes(mod12(minor ? root + 3 : root));
export const keyUsesFlats = (key) => flatsFor(keyRoot(key), keyIsMinor(key));

/** The key name on a pitch class, major or minor. */
export const keyName = (root, minor) => (minor ? MINOR_ROOTS[mod12(root)] + 'm' : MAJOR_KEYS[mod12(root)]);

export function transposeBody(body, fromKey, toKey) {
  const d = signedInterval(keyRoot(toKey) - keyRoot(fromKey));
  if (d === 0) return body;
  return formatChart(transposeSections(parseChart(body).sections, d, keyUsesFlats(toKey)));
}

/** The token as scale degrees of the key (counted from its relative major's tonic). */
export function toDegree(token, key) {
  const c = parseChord(token);
  if (!c) return token;
  const tonic = keyIsMinor(key) ? keyRoot(key) + 3 : keyRoot(key);
  const deg = (pc) => DEGREES[mod12(pc - tonic)];
  return deg(c.root) + c.quality + (c.bass === null ? '' : '/' + deg(c.bass));
}

const DEGREE_TOKEN = /^([#b]?[1-7])(.*?)(\/[#b]?[1-7])?$/;

/** Markup of a token: root and the quality's start inline, the rest of the quality raised. */
export function chordHtml(token, known) {
  const text = String(token ?? '');
  if (!known) return escapeHtml(text);
  let root;
  let quality;
  let bass;
  const c = parseChord(text);
  if (c) [root, quality, bass] = [c.rootText, c.quality, c.bassText ? '/' + c.bassText : ''];
  else {
    const m = DEGREE_TOKEN.exec(text);
    if (!m) return escapeHtml(text);
    [root, quality, bass] = [m[1], m[2], m[3] || ''];
  }
  const cut = quality.search(/[0-9#b]/);
  const inline = cut < 0 ? quality : quality.slice(0, cut);
  const raised = cut < 0 ? '' : quality.slice(cut);
  return escapeHtml(root + inline) + (raised ? '<sup>' + escapeHtml(raised) + '</sup>' : '') + escapeHtml(bass);
}

/* ---------- checking before saving ---------- */

export function chartProblem(title, sections) {
  if (!String(title ?? '').trim()) return '歌名要填。';
  if (!sections.some((s) => s.bars.some((bar) => bar.some((t) => parseChord(t))))) return '至少要放一個和弦。';
  const i = sections.findIndex((s, n) => n > 0 && !String(s.name ?? '').trim());
  if (i > 0) return '第 ' + (i + 1) + ' 段的段落名要填。';
  return null;
}

/* ---------- the editor's model ---------- */

// Copied bars are shared by every editor while the page runs.
export const chartClipboard = { bars: [] };

const TYPE_KEEP = /[A-Za-z0-9#/°øØ+\-()% ]/;
export const typeAllowed = (ch) => typeof ch === 'string' && ch.length === 1 && TYPE_KEEP.test(ch);
const keepTyped = (text) => Array.from(String(text ?? '')).filter(typeAllowed).join('');
const clamp = (v, lo, hi) => Math.max(lo, Math.min(hi, v));
const MAX_CHORDS = 4;

export function chartEditor(body) {
  const parsed = parseChart(body).sections;
  const ed = {
    sections: parsed.length ? parsed : [{ name: 'A', bars: [] }],
    cur: { s: 0, a: 0, f: 0, k: null },
    buf: null,
  };
  ed.cur.a = ed.cur.f = ed.sections[0].bars.length;

  const sec = () => ed.sections[ed.cur.s];
  const count = () => sec().bars.length;
  const onPlus = () => ed.cur.a === ed.cur.f && ed.cur.f >= count();
  const lo = () => Math.min(ed.cur.a, ed.cur.f);
  const hi = () => Math.max(ed.cur.a, ed.cur.f);
  const selectedBars = () => {
    const out = [];
    for (let i = lo(); i <= Math.min(hi(), count() - 1); i++) out.push(i);
    return out;
  };
  const place = (i) => { ed.cur.a = ed.cur.f = i; ed.cur.k = null; };
  const currentIndex = () => {
    const bar = sec().bars[ed.cur.f];
    if (!bar || !bar.length) return null;
    return ed.cur.k !== null && ed.cur.k < bar.length ? ed.cur.k : bar.length - 1;
  };
  const chordOf = (t) => (t && t !== '%' ? parseChord(t) : null);
  const compose = (token, change) => {
    const c = chordOf(token);
    const root = change.root ?? (c ? c.rootText : 'C');
    const quality = change.quality ?? (c ? c.quality : '');
    return root + quality + (c && c.bassText ? '/' + c.bassText : '');
  };
  const commit = (advance) => {
    if (ed.buf === null) return;
    const tokens = ed.buf.trim().split(/\s+/).filter(Boolean).slice(0, MAX_CHORDS);
    ed.buf = null;
    const bars = sec().bars;
    if (ed.cur.f < bars.length) bars[ed.cur.f] = tokens;
    else if (tokens.length) {
      bars.push(tokens);
      place(advance ? bars.length : bars.length - 1);
    }
  };
  const change = (what) => {
    commit(false);
    const bars = sec().bars;
    if (onPlus()) {
      bars.push([compose(null, what)]);
      place(bars.length - 1);
      ed.cur.k = 0;
      return;
    }
    const bar = bars[ed.cur.f];
    if (!bar) return;
    if (!bar.length) {
      bar.push(compose(null, what));
      ed.cur.k = 0;
      return;
    }
    const i = currentIndex();
    bar[i] = compose(bar[i], what);
    ed.cur.k = i;
  };

  const api = {
    select(section, bar, extend) {
      commit(false);
      if (!Number.isInteger(section) || section < 0 || section >= ed.sections.length) return;
      if (extend && ed.cur.a < count()) {
        const target = section < ed.cur.s ? 0 : section > ed.cur.s ? count() - 1 : bar;
        ed.cur.f = clamp(target, 0, count() - 1);
        ed.cur.k = null;
        return;
      }
      ed.cur.s = section;
      place(clamp(bar, 0, count()));
    },
    move(delta, extend) {
      commit(false);
      if (extend && ed.cur.a < count()) {
        ed.cur.f = clamp(ed.cur.f + delta, 0, count() - 1);
        ed.cur.k = null;
      } else place(clamp(ed.cur.f + delta, 0, count()));
    },
    setRoot: (note) => change({ root: note }),
    setQuality: (q) => change({ quality: q }),
    addSecond() {
      commit(false);
      const bar = sec().bars[ed.cur.f];
      if (onPlus() || !bar || bar.length < 1 || bar.length >= MAX_CHORDS || bar[0] === '%') return;
      const c = chordOf(bar[bar.length - 1]);
      bar.push(c ? c.rootText : 'C');
      ed.cur.k = bar.length - 1;
    },
    putRepeat() {
      commit(false);
      if (onPlus()) {
        sec().bars.push(['%']);
        place(count() - 1);
      } else for (const i of selectedBars()) sec().bars[i] = ['%'];
    },
    putEmpty() {
      commit(false);
      if (onPlus()) {
        sec().bars.push([]);
        place(count());
      } else for (const i of selectedBars()) sec().bars[i] = [];
    },
    clearBar() {
      commit(false);
      for (const i of selectedBars()) sec().bars[i] = [];
    },
    deleteBar() {
      commit(false);
      const bars = sec().bars;
      if (!bars.length) return;
      if (onPlus()) {
        bars.pop();
        place(bars.length);
        return;
      }
      const from = lo();
      const picked = selectedBars();
      bars.splice(from, picked.length);
      place(clamp(from, 0, bars.length));
    },
    addBass(note) {
      commit(false);
      let bar;
      let i;
      if (onPlus()) {
        bar = sec().bars[count() - 1];
        i = bar ? bar.length - 1 : -1;
      } else {
        bar = sec().bars[ed.cur.f];
        i = currentIndex();
      }
      if (!bar || i === null || i < 0 || !chordOf(bar[i])) return;
      bar[i] = bar[i].replace(/\/[A-G][#b]?$/, '') + '/' + note;
    },
    copy() {
      commit(false);
      const picked = selectedBars();
      if (picked.length) chartClipboard.bars = picked.map((i) => sec().bars[i].slice());
    },
    paste() {
      commit(false);
      const clip = chartClipboard.bars;
      if (!clip.length) return;
      const bars = sec().bars;
      const start = clamp(lo(), 0, bars.length);
      clip.forEach((bar, n) => {
        if (start + n < bars.length) bars[start + n] = bar.slice();
        else bars.push(bar.slice());
      });
      ed.cur.a = start;
      ed.cur.f = start + clip.length - 1;
      ed.cur.k = null;
    },
    addSection(name) {
      commit(false);
      ed.sections.splice(ed.cur.s + 1, 0, { name, bars: [] });
      ed.cur.s += 1;
      place(0);
    },
    renameSection(i, name) {
      if (ed.sections[i]) ed.sections[i].name = name;
    },
    deleteSection(i) {
      commit(false);
      if (!ed.sections[i]) return;
      ed.sections.splice(i, 1);
      if (!ed.sections.length) ed.sections.push({ name: 'A', bars: [] });
      ed.cur.s = 0;
      place(ed.sections[0].bars.length);
    },
    respell(useFlats) {
      commit(false);
      for (const s of ed.sections) s.bars = s.bars.map((bar) => bar.map((t) => transposeChord(t, 0, useFlats)));
    },
    beginType(ch) {
      commit(false);
      place(clamp(lo(), 0, count()));
      ed.buf = keepTyped(ch);
    },
    typeText(text) {
      if (ed.buf === null) api.beginType(text);
      else ed.buf += keepTyped(text);
    },
    backspace() {
      if (ed.buf !== null) ed.buf = Array.from(ed.buf).slice(0, -1).join('');
    },
    commitType: (advance) => commit(!!advance),
    cancelType() { ed.buf = null; },
    get typing() { return ed.buf; },
    get range() {
      return { section: ed.cur.s, from: lo(), to: hi(), count: onPlus() ? 0 : selectedBars().length };
    },
    get text() { return formatChart(ed.sections); },
    get hasChords() { return ed.sections.some((s) => s.bars.some((bar) => bar.some((t) => parseChord(t)))); },
    get sections() { return ed.sections; },
    get selection() { return { s: ed.cur.s, i: ed.cur.f }; },
    get activeQuality() {
      if (onPlus()) return null;
      const i = currentIndex();
      const c = i === null ? null : chordOf(sec().bars[ed.cur.f][i]);
      return c ? c.quality : null;
    },
    get activeChord() {
      const bar = sec().bars[ed.cur.f];
      return bar && bar.length > 1 ? currentIndex() : -1;
    },
  };
  return api;
}
