import { test } from 'node:test';
import assert from 'node:assert/strict';
import { tileNoise, shadeColor, groundTileAt, spaceThemes } from '../../../src/stage/space-themes.js';
import { images } from '../../../src/base/images.js';

// An independent reference with BigInt arithmetic, masking to 32 bits by hand.
function referenceNoise(a, b, salt = 0) {
  const M = 0xffffffffn;
  const mul = (x, y) => (BigInt.asUintN(32, BigInt(x)) * BigInt.asUintN(32, BigInt(y))) & M;
  let h = mul(a + salt * 73, 374761393) ^ mul(b + salt * 131, 668265263);
  h = mul(h ^ (h >> 13n), 1274126177);
  return Number((h ^ (h >> 16n)) & M) / 4294967295;
}

test('tile noise matches an independent 32-bit reference and stays in [0, 1]', () => {
  for (let a = -20; a <= 40; a += 3) {
    for (let b = -10; b <= 30; b += 4) {
      for (const salt of [0, 1, 5, 17]) {
        const v = tileNoise(a, b, salt);
        assert.equal(v, referenceNoise(a, b, salt), a + ',' + b + ',' + salt);
        assert.ok(v >= 0 && v <= 1);
      }
    }
  }
  assert.equal(tileNoise(0, 0), 0);
  assert.notEqual(tileNoise(1, 0), tileNoise(0, 1));
});

test('shadeColor adds to each channel and clamps', () => {
  assert.equal(shadeColor('#102030', 5), 'rgb(21,37,53)');
  assert.equal(shadeColor('#fefefe', 10), 'rgb(255,255,255)');
  assert.equal(shadeColor('#050505', -9.6), 'rgb(0,0,0)');
  assert.equal(shadeColor('#808080', 0.5), 'rgb(129,129,129)');
});

test('tile lookup: wall rows and floor rows of a drawn theme, unknown themes', () => {
  for (const id of Object.keys({ 'retro-wood': 1, 'oat-sage': 1 })) {
    images.set('space-wall-' + id, {});
    images.set('space-floor-' + id, {});
  }
  assert.deepEqual(groundTileAt(3, 2, 'retro-wood'), ['space-wall-retro-wood', 3, 2]);
  assert.deepEqual(groundTileAt(3, 6, 'retro-wood'), ['space-floor-retro-wood', 3, 2]);
  assert.deepEqual(groundTileAt(0, 9, 'moon'), ['space-floor-oat-sage', 0, 5]);
  assert.deepEqual(groundTileAt(5, 1, 'amber-studio', 0, true), ['space-wall-oat-sage', 5, 1], 'bitmap theme not loaded yet');
});

test('tile lookup: bitmap theme with its animated wall', () => {
  const t = 'first-snow-studio';
  for (const k of ['space-wall-', 'space-wall-off-', 'space-floor-', 'space-wall-flow-']) images.set(k + t, {});
  assert.deepEqual(groundTileAt(4, 1, t, 1000, false), ['space-wall-off-' + t, 4, 1]);
  assert.deepEqual(groundTileAt(4, 1, t, 8050, true), ['space-wall-flow-' + t, 4, 1], 'frame 0 again after 80 frames');
  assert.deepEqual(groundTileAt(4, 1, t, 250, true), ['space-wall-flow-' + t, 2 * 16 + 4, 1], 'frame 2: column 2, row 0');
  assert.deepEqual(groundTileAt(4, 1, t, 950, true), ['space-wall-flow-' + t, 1 * 16 + 4, 4 + 1], 'frame 9: column 1, row 1');
  assert.deepEqual(groundTileAt(4, 1, t, undefined, true), ['space-wall-' + t, 4, 1]);
  assert.deepEqual(groundTileAt(4, 7, t, 250, true), ['space-floor-' + t, 4, 3]);
  globalThis.matchMedia = () => ({ matches: true });
  try {
    assert.deepEqual(groundTileAt(4, 1, t, 250, true), ['space-wall-' + t, 4, 1], 'reduced motion shows the still wall');
  } finally {
    delete globalThis.matchMedia;
  }
  images.delete('space-wall-off-' + t);
  assert.deepEqual(groundTileAt(4, 1, t, 250, false), ['space-wall-oat-sage', 4, 1]);
});

test('themes are listed in order with the two bitmap themes last', () => {
  assert.equal(spaceThemes.length, 10);
  assert.deepEqual(spaceThemes.filter((t) => !t.builtin).map((t) => t.id), ['amber-studio', 'first-snow-studio']);
});
