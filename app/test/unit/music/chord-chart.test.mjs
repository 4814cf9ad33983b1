// Chord charts: the body format, chord parsing, transposition, keys, degrees, the chord
// markup, the checks before saving and the editor's model.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  parseChart, formatChart, parseChord, transposeChord, transposeBody, signedInterval, keyRoot, keyIsMinor, keyUsesFlats,
  toDegree, chordHtml, chartProblem, chartEditor, chartClipboard, KEY_CHOICES,
} from '../../../src/music/chord-chart.js';

test('the body format: parsing and writing back', () => {
  const cases = [
    // [body, sections, unknown, written]
    ['| C | G |\n[B]\n| Am |', [{ name: '', bars: [['C'], ['G']] }, { name: 'B', bars: [['Am']] }], [], '| C | G |\n\n[B]\n| Am |'],
    ['| C || G |', [{ name: '', bars: [['C'], [], ['G']] }], [], '| C |  | G |'],
    ['[ 主歌 ]\r\n  | C | G | Am   Em |  | F |\r\nnot a row\n| H7 Cmaj7x H7 % |',
      [{ name: '主歌', bars: [['C'], ['G'], ['Am', 'Em'], [], ['F'], ['H7', 'Cmaj7x', 'H7', '%']] }], ['H7', 'Cmaj7x'],
      '[主歌]\n| C | G | Am Em |  |\n| F | H7 Cmaj7x H7 % |'],
    ['', [], [], ''],
  ];
  for (const [body, sections, unknown, written] of cases) {
    const parsed = parseChart(body);
    assert.deepEqual(parsed.sections, sections, body);
    assert.deepEqual(parsed.unknown, unknown, body);
    assert.equal(formatChart(parsed.sections), written, body);
    assert.deepEqual(parseChart(written).sections, sections, 'written text reads back the same: ' + body);
  }
  assert.equal(formatChart([{ name: '主歌', bars: [['C'], ['G'], ['Am', 'Em'], []] }, { name: '', bars: [['F']] }]), '[主歌]\n| C | G | Am Em |  |\n\n| F |');
});

test('chord tokens: what is a chord, its root, quality and bass', () => {
  const chords = [
    ['C', 0, 'C', '', null], ['F#m7b5', 6, 'F#', 'm7b5', null], ['Bbmaj7/D', 10, 'Bb', 'maj7', 2], ['Cb', 11, 'Cb', '', null],
    ['E7(#9)', 4, 'E', '7(#9)', null], ['C6/9', 0, 'C', '6/9', null], ['Gsus4/A', 7, 'G', 'sus4', 9], ['Bø', 11, 'B', 'ø', null],
    ['AbΔ', 8, 'Ab', 'Δ', null], ['D°7', 2, 'D', '°7', null], ['E#', 5, 'E#', '', null],
  ];
  for (const [t, root, rootText, quality, bass] of chords) {
    const c = parseChord(t);
    assert.ok(c, t);
    assert.deepEqual([c.root, c.rootText, c.quality, c.bass], [root, rootText, quality, bass], t);
  }
  for (const t of ['H7', 'Cmaj7x', '%', 'c', 'C/H', 'Am7/', '', 'C (9)', '<b>C</b>']) assert.equal(parseChord(t), null, t);
});

test('transposition: roots and basses move, qualities stay, non-chords and repeats are kept', () => {
  for (const [t, n, flats, out] of [
    ['Cmaj7/E', 1, true, 'Dbmaj7/F'], ['Cmaj7/E', -3, false, 'Amaj7/C#'], ['Bb7', 2, false, 'C7'], ['F#m', 0, true, 'Gbm'],
    ['H7', 5, true, 'H7'], ['Cmaj7x', 5, true, 'Cmaj7x'], ['%', 3, false, '%'], ['A', 14, false, 'B'], ['Eb', -16, false, 'B'],
  ]) assert.equal(transposeChord(t, n, flats), out, t + ' ' + n);
  for (const [n, d] of [[0, 0], [6, 6], [7, -5], [11, -1], [-1, -1], [-6, 6], [13, 1], [-7, 5]]) assert.equal(signedInterval(n), d, String(n));
  // D to Eb is +1 with flats; E to C is −4 (sharps: C is not a flat key); a repeat stays
  assert.equal(transposeBody('| D A/C# | % |\n[B]\n| Bm7 H7 |', 'D', 'Eb'), '| Eb Bb/D | % |\n\n[B]\n| Cm7 H7 |');
  assert.equal(transposeBody('|E|G#m|', 'E', 'C'), '| C | Em |');
  assert.equal(transposeBody('|E   |G#m|', 'Am', 'A'), '|E   |G#m|', 'same root: the body is kept as written');
  // Am viewed in Bbm stays minor, spelled with flats
  assert.equal(transposeBody('| Am | E7 | C#dim |', 'Am', 'Bbm'), '| Bbm | F7 | Ddim |');
});

test('keys: roots, minor, flat spelling; the 24 choices', () => {
  for (const [k, root, minor, flats] of [
    ['C', 0, false, false], ['F', 5, false, true], ['F#', 6, false, true], ['Gb', 6, false, true], ['Am', 9, true, false],
    ['Dm', 2, true, true], ['Bbm', 10, true, true], ['C#m', 1, true, false], ['Cmaj', 0, false, false], ['', 0, false, false], [' Ebm ', 3, true, true],
    ['E', 4, false, false],
  ]) assert.deepEqual([keyRoot(k), keyIsMinor(k), keyUsesFlats(k)], [root, minor, flats], k);
  assert.equal(KEY_CHOICES.length, 24);
  assert.deepEqual(KEY_CHOICES.slice(11, 14), ['B', 'Cm', 'C#m']);
});

test('scale degrees count from the relative major', () => {
  for (const [t, key, out] of [
    ['Dm7', 'Am', '2m7'], ['Dm7', 'C', '2m7'], ['Am', 'Am', '6m'], ['E7', 'Am', '37'], ['F#m7b5', 'G', '7m7b5'],
    ['Bb/D', 'F', '4/6'], ['Eb', 'C', 'b3'], ['F#', 'C', '#4'], ['H7', 'C', 'H7'], ['%', 'C', '%'],
  ]) assert.equal(toDegree(t, key), out, t + ' in ' + key);
});

test('chord markup: the quality from its first digit or accidental is raised; other text is escaped', () => {
  for (const [t, known, html] of [
    ['Cmaj7/E', true, 'Cmaj<sup>7</sup>/E'], ['Bø', true, 'Bø'], ['C7b9', true, 'C<sup>7b9</sup>'], ['2m7', true, '2m<sup>7</sup>'],
    ['b3m7/5', true, 'b3m<sup>7</sup>/5'], ['Bbm', true, 'Bbm'], ['F#m7b5', true, 'F#m<sup>7b5</sup>'],
    ['<img src=x>', false, '&lt;img src=x&gt;'], ['H7', false, 'H7'],
  ]) assert.equal(chordHtml(t, known), html, t);
});

test('the checks before saving, in order', () => {
  const sec = (name, bars) => ({ name, bars });
  for (const [title, sections, text] of [
    ['  ', [sec('', [['C']])], '歌名要填。'],
    ['', [sec('', [])], '歌名要填。'],
    ['歌', [sec('A', [['%'], ['H7'], []])], '至少要放一個和弦。'],
    ['歌', [sec('', [['C']]), sec('B', [['G']]), sec(' ', [['F']]), sec('', [])], '第 3 段的段落名要填。'],
    ['歌', [sec('', [['C']]), sec('B', [])], null],
  ]) assert.equal(chartProblem(title, sections), text, JSON.stringify([title, sections]));
});

test('the editor: palette changes, second chords, repeats, empties, deleting', () => {
  const e = chartEditor('');
  assert.deepEqual(e.sections, [{ name: 'A', bars: [] }]);
  assert.deepEqual(e.range, { section: 0, from: 0, to: 0, count: 0 }, 'starts on the plus cell');
  e.setRoot('D');
  assert.equal(e.text, '[A]\n| D |');
  e.setQuality('m7');
  assert.equal(e.activeQuality, 'm7');
  e.addSecond();
  assert.equal(e.text, '[A]\n| Dm7 D |');
  assert.equal(e.activeChord, 1);
  e.setQuality('7');
  e.addBass('F#');
  e.addBass('A');
  assert.equal(e.text, '[A]\n| Dm7 D7/A |', 'a new bass replaces the old');
  e.setRoot('E');
  assert.equal(e.text, '[A]\n| Dm7 E7/A |', 'root change keeps quality and bass');
  e.addSecond();
  e.addSecond();
  e.addSecond();
  assert.equal(e.sections[0].bars[0].length, 4, 'four chords at most');
  e.move(1);
  assert.equal(e.range.count, 0);
  e.putRepeat();
  e.move(1);
  e.putEmpty();
  assert.deepEqual(e.sections[0].bars.slice(1), [['%'], []]);
  assert.equal(e.selection.i, 3, 'after an empty bar the cursor stays on the new plus cell');
  e.select(0, 1);
  e.addSecond();
  assert.deepEqual(e.sections[0].bars[1], ['%'], 'no second chord after a repeat');
  e.select(0, 0);
  e.select(0, 2, true);
  assert.deepEqual(e.range, { section: 0, from: 0, to: 2, count: 3 });
  e.copy();
  e.clearBar();
  assert.deepEqual(e.sections[0].bars, [[], [], []]);
  e.select(0, 1);
  e.paste();
  assert.equal(e.sections[0].bars.length, 4, 'paste overwrites then appends');
  assert.deepEqual(e.sections[0].bars[2], ['%']);
  assert.deepEqual(e.range, { section: 0, from: 1, to: 3, count: 3 });
  // the clipboard is page-wide
  const other = chartEditor('| C |');
  assert.equal(chartClipboard.bars.length, 3);
  other.paste();
  assert.equal(other.sections[0].bars.length, 4);
  e.deleteBar();
  assert.equal(e.sections[0].bars.length, 1);
  assert.deepEqual(e.selection, { s: 0, i: 1 }, 'cursor at the first removed index, clamped');
  e.deleteBar();
  assert.equal(e.sections[0].bars.length, 0, 'on the plus cell the last bar goes');
  e.deleteBar();
  assert.equal(e.sections[0].bars.length, 0);
});

test('the editor: typing, sections, respelling, selection bounds', () => {
  const e = chartEditor('| C | G |\n[B]\n| Am |');
  assert.deepEqual(e.selection, { s: 0, i: 2 });
  e.select(0, 0);
  e.beginType('C');
  e.typeText(' G Am F E7');
  e.commitType(true);
  assert.deepEqual(e.sections[0].bars[0], ['C', 'G', 'Am', 'F'], 'first four typed chords');
  assert.deepEqual(e.selection, { s: 0, i: 0 }, 'on a real bar the cursor stays');
  e.select(0, 9);
  assert.deepEqual(e.selection, { s: 0, i: 2 }, 'clamped to the plus cell');
  e.beginType('C');
  e.commitType(true);
  assert.deepEqual(e.sections[0].bars, [['C', 'G', 'Am', 'F'], ['G'], ['C']]);
  assert.deepEqual(e.range, { section: 0, from: 3, to: 3, count: 0 }, 'Enter on the plus cell goes on to the next plus cell');
  e.beginType('D');
  e.typeText('m!*7');
  assert.equal(e.typing, 'Dm7', 'only allowed characters are kept');
  e.backspace();
  e.move(-1);
  assert.deepEqual(e.sections[0].bars[3], ['Dm'], 'another operation commits without advancing');
  e.select(0, 1);
  e.beginType('x');
  e.cancelType();
  assert.deepEqual(e.sections[0].bars[1], ['G']);
  e.beginType(' ');
  e.commitType(false);
  assert.deepEqual(e.sections[0].bars[1], [], 'an empty commit on a real bar empties it');
  e.select(5, 0);
  assert.deepEqual(e.selection, { s: 0, i: 1 }, 'no such section: nothing');
  e.select(0, 1);
  e.select(1, 0, true);
  assert.deepEqual(e.range, { section: 0, from: 1, to: 3, count: 3 }, 'extending toward a later section reaches the last bar');
  e.move(-5, true);
  assert.deepEqual(e.range, { section: 0, from: 0, to: 1, count: 2 });
  e.addSection('副歌');
  assert.deepEqual(e.sections.map((s) => s.name), ['', '副歌', 'B']);
  assert.deepEqual(e.selection, { s: 1, i: 0 });
  e.renameSection(1, '  ');
  assert.equal(chartProblem('歌', e.sections), '第 2 段的段落名要填。');
  e.select(2, 0);
  e.setRoot('F#');
  e.respell(true);
  assert.deepEqual(e.sections[2].bars[0], ['Gbm'], 'respelled, not transposed');
  e.deleteSection(0);
  e.deleteSection(0);
  e.deleteSection(0);
  assert.deepEqual(e.sections, [{ name: 'A', bars: [] }], 'the last section becomes a fresh empty A');
  assert.equal(e.hasChords, false);
});
