import { test } from 'node:test';
import assert from 'node:assert/strict';
import { quantise, studioLayout, openLayout, spaceLayout, cameraOffset, messageBoxHeight } from '../../../src/stage/stage-layout.js';

test('the hall layout of a 1100 x 820 window at device scale 1', () => {
  const L = openLayout(1100, 820, 0, 1);
  assert.equal(L.zoom, 4 / 3);
  assert.deepEqual([L.cssW, L.cssH], [1100, 820]);
  assert.ok(Math.abs(L.viewW - 825) < 1e-9 && Math.abs(L.viewH - 615) < 1e-9);
});

test('zoom snaps so that one stage pixel covers whole device pixels', () => {
  for (const dpr of [1, 2, 3]) {
    for (let z = 0.2; z < 4; z += 0.037) {
      const q = quantise(z, dpr);
      const devicePerArtPixel = q * 3 * dpr;
      assert.ok(q <= Math.max(z, 1 / dpr) + 1e-12);
      assert.ok(Math.abs(devicePerArtPixel - Math.round(devicePerArtPixel)) < 1e-9 || q === 1 / dpr, z + '@' + dpr);
    }
  }
  assert.equal(quantise(1, 1), 1);
  assert.equal(quantise(0.1, 2), 0.5);
});

test('the room layout with a mixer strip (worked example)', () => {
  const L = studioLayout(1100, 820, 1, 260);
  assert.deepEqual(
    { zoom: L.zoom, mapW: L.mapW, mapH: L.mapH, sidebar: L.sidebar, left: L.left, top: L.top, stripTop: L.stripTop, stripW: L.stripW, stripH: L.stripH },
    { zoom: 1, mapW: 768, mapH: 480, sidebar: 332, left: 0, top: 0, stripTop: 480, stripW: 768, stripH: 340 });
});

test('the sidebar is never narrower than 300 nor wider than 480', () => {
  for (let W = 640; W <= 3000; W += 37) {
    for (const H of [500, 820, 1400]) {
      for (const strip of [0, 260]) {
        const L = studioLayout(W, H, 1, strip);
        assert.ok(L.sidebar >= 300 && L.sidebar <= 480, W + 'x' + H);
        assert.ok(L.left + L.mapW + L.right + L.sidebar <= W + 1, 'fits ' + W);
      }
    }
  }
});

test('the personal space is centred at whole stage pixels', () => {
  const L = spaceLayout(1000, 700, 30, 1);
  assert.equal(L.zoom, 1);
  assert.equal(L.marginLeft, 116);
});

test('camera: centred when the view is wider, clamped at the edges', () => {
  assert.deepEqual(cameraOffset(8, 8, 16, 10, 17.1875, 12.8125), { ox: 0.625, oy: 0 });
  assert.deepEqual(cameraOffset(0, 0, 16, 10, 8, 5), { ox: -0, oy: -0 });
  assert.deepEqual(cameraOffset(15, 9, 16, 10, 8, 5), { ox: -8, oy: -5 });
  assert.deepEqual(cameraOffset(8, 5, 16, 10, 8, 5), { ox: -4.5, oy: -3 });
});

test('the message box grows with its lines', () => {
  assert.deepEqual([1, 2, 4, 10].map(messageBoxHeight), [96, 96, 156, 336]);
});
