import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { checkInlineScripts } from '../../tools/es5-check.mjs';

const html = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'index.html'), 'utf8');

test('the boot watchdog parses as ES5, and the check does catch newer syntax', () => {
  assert.equal(checkInlineScripts(html), 1);
  for (const bad of ['let a = 1;', 'var f = () => 1;', 'var s = `x`;', 'var {a} = o;', 'class A {}']) {
    assert.throws(() => checkInlineScripts('<script>' + bad + '</script><script src="app.min.js"></script>'), /not ES5/, bad);
  }
});

test('the document carries the fixed body elements in order', () => {
  const body = html.slice(html.indexOf('<body>'));
  const marks = ['id="boot-screen" role="status"', '<header><span id="hud"></span>', '<canvas id="game">',
    '<section id="wardrobe" role="dialog" aria-modal="true" aria-label="衣櫃" hidden>', '<script src="app.min.js"></script>\n</body>'];
  const at = marks.map((m) => body.indexOf(m));
  assert.ok(at.every((i) => i >= 0), JSON.stringify(at));
  assert.deepEqual(at, [...at].sort((a, b) => a - b));
  assert.match(html, /<html lang="zh-Hant">/);
  assert.match(html, /正在開啟練團街…/);
});
