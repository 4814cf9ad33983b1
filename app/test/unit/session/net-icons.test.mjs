// The connection-kind icons: painted 12 x 12 from the icon palette into the one icon cache, a
// different picture per kind, none for an unknown kind, whose caller draws the question mark.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { netIcon, drawNetIcon, netIconRows } from '../../../src/session/net-icons.js';
import { netIcon as sharedNetIcon, connectionKindNames } from '../../../src/session/net-grades.js';
import { iconPalette, iconCacheHas, pixelIcon } from '../../../src/stage/device.js';

// A canvas that keeps what was painted into it, pixel by pixel, and what was drawn onto it.
function recordingCanvas(w, h) {
  const pixels = Array.from({ length: h }, () => Array(w).fill(null));
  const drawn = [];
  const ctx = {
    fillStyle: null, imageSmoothingEnabled: true,
    fillRect(x, y, rw, rh) {
      for (let j = y; j < y + rh; j++) for (let i = x; i < x + rw; i++) {
        assert.ok(i >= 0 && i < w && j >= 0 && j < h, 'painted outside the canvas at ' + i + ',' + j);
        pixels[j][i] = this.fillStyle;
      }
    },
    clearRect(x, y, rw, rh) {
      for (let j = y; j < y + rh; j++) for (let i = x; i < x + rw; i++) pixels[j][i] = null;
      drawn.length = 0;
    },
    drawImage(image, x, y) { drawn.push({ image, x, y }); },
  };
  return { width: w, height: h, pixels, drawn, getContext: () => ctx };
}
// makeCanvas sizes the canvas after creating it, so the pixel grid is made on first use.
const created = [];
globalThis.document = {
  createElement(tag) {
    assert.equal(tag, 'canvas');
    const canvas = {
      width: 0, height: 0, pixels: null, real: null,
      getContext() {
        if (!this.real) {
          this.real = recordingCanvas(this.width, this.height);
          this.pixels = this.real.pixels;
        }
        return this.real.getContext();
      },
    };
    created.push(canvas);
    return canvas;
  },
};

const KINDS = Object.keys(connectionKindNames);

test('each connection kind is a 12 x 12 picture in palette colours, cached under "net-" + kind, all different', () => {
  assert.deepEqual(KINDS.sort(), ['hotspot', 'mobile', 'wifi', 'wired']);
  for (const kind of KINDS) {
    const rows = netIconRows[kind];
    assert.equal(rows.length, 12, kind);
    rows.forEach((row, y) => {
      assert.equal(row.length, 12, kind + ' row ' + y);
      for (const ch of row) assert.ok(ch === '.' || Object.hasOwn(iconPalette, ch), kind + ' row ' + y + ': "' + ch + '" is not in the palette');
    });
  }
  const palette = new Set(Object.values(iconPalette));
  const pictures = new Map();
  for (const kind of KINDS) {
    assert.equal(iconCacheHas('net-' + kind), false, kind + ' is painted only when first asked for');
    const icon = netIcon(kind);
    assert.ok(icon, kind);
    assert.equal(icon.width, 12, kind);
    assert.equal(icon.height, 12, kind);
    const used = icon.pixels.flat().filter(Boolean);
    assert.ok(used.length >= 12, kind + ' paints a picture');
    for (const c of used) assert.ok(palette.has(c), kind + ' uses ' + c + ', which is not a palette colour');
    assert.equal(iconCacheHas('net-' + kind), true, kind);
    const before = created.length;
    assert.equal(netIcon(kind), icon, kind + ' comes from the cache the second time');
    assert.equal(pixelIcon('net-' + kind), icon, 'the pixel icons find it in the same cache');
    assert.equal(created.length, before, 'nothing painted again');
    pictures.set(kind, JSON.stringify(icon.pixels));
  }
  assert.equal(new Set(pictures.values()).size, KINDS.length, 'every kind looks different');
  assert.equal(sharedNetIcon, netIcon, 'the diagnostics hand out the same icons');
  // the kinds' colours: wifi and hotspot blue, mobile green, wired the dark grey with blue plugs
  const colours = (kind) => new Set(netIcon(kind).pixels.flat().filter(Boolean));
  assert.deepEqual([...colours('wifi')], [iconPalette.b]);
  assert.deepEqual([...colours('hotspot')], [iconPalette.b]);
  assert.deepEqual([...colours('mobile')], [iconPalette.G]);
  assert.ok(colours('wired').has(iconPalette.d) && colours('wired').has(iconPalette.b));
});

test('an unknown kind has no icon; the caller draws the question mark instead', () => {
  for (const kind of ['unknown', '', undefined, null, 'ethernet', 'toString', '__proto__']) {
    assert.equal(netIcon(kind), null, String(kind));
    assert.equal(iconCacheHas('net-' + kind), false, String(kind));
  }
  const target = recordingCanvas(12, 12);
  drawNetIcon(target, 'unknown');
  assert.deepEqual(target.drawn.map((d) => d.image), [pixelIcon('unknown')]);
  drawNetIcon(target, 'wifi');
  assert.deepEqual(target.drawn.map((d) => d.image), [netIcon('wifi')], 'cleared and redrawn for a new kind');
  drawNetIcon(target, undefined);
  assert.deepEqual(target.drawn.map((d) => d.image), [pixelIcon('unknown')]);
});
