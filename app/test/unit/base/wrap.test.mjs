import { test } from 'node:test';
import assert from 'node:assert/strict';
import { wrapWith } from '../../../src/base/text-wrap.js';

// 6 units per ASCII character, 12 per other character.
const width = (t) => [...t].reduce((w, c) => w + (c.codePointAt(0) < 128 ? 6 : 12), 0);

test('wrapping cases', () => {
  const cases = [
    ['hello world', 36, ['hello ', 'world']],
    ['練團室今天開門', 36, ['練團室', '今天開', '門']],
    ['a'.repeat(20), 36, ['aaaaaa', 'aaaaaa', 'aaaaaa', 'aa']],
    ['第一行\n\n第三', 120, ['第一行', '', '第三']],
    ['', 50, ['']],
    ['按 Space 鍵', 48, ['按 Space', '鍵']],
    ['ok 好的 ok', 24, ['ok ', '好的', 'ok']],
    ['     ', 12, ['  ']],
  ];
  for (const [text, w, want] of cases) assert.deepEqual(wrapWith(text, w, width), want, JSON.stringify(text));
});

test('a 200-character ASCII word is broken between characters and nothing is lost', () => {
  const word = 'x'.repeat(200);
  const lines = wrapWith(word, 600, width);
  assert.equal(lines.join(''), word);
  assert.ok(lines.every((l) => width(l) <= 600));
  assert.equal(lines.length, 2);
});
