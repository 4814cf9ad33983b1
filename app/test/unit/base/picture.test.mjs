import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createPicture, redrawn } from '../../../src/base/picture.js';

// A 2D context that keeps every call it gets, as text, and the state a real one keeps.
function fakeContext() {
  const calls = [];
  const target = {
    canvas: { id: 'game' },
    fillStyle: '#000', strokeStyle: '#000', globalAlpha: 1, lineWidth: 1, lineCap: 'butt', lineJoin: 'miter',
    imageSmoothingEnabled: true, imageSmoothingQuality: 'low', globalCompositeOperation: 'source-over',
    font: '10px sans-serif', textAlign: 'start', textBaseline: 'alphabetic',
    calls,
    createLinearGradient: (...args) => {
      const g = { args, stops: [], addColorStop: (o, c) => g.stops.push([o, c]) };
      return g;
    },
    measureText: (text) => ({ width: text.length * parseInt(target.font, 10) }),
  };
  const saved = [];
  const props = ['fillStyle', 'globalAlpha', 'font'];
  for (const name of ['fillRect', 'drawImage', 'save', 'restore', 'setTransform', 'beginPath', 'fill']) {
    target[name] = (...args) => {
      calls.push(name + '(' + args.map((a) => (typeof a === 'object' ? a.name : a)).join(',') + ')');
      if (name === 'save') saved.push(props.map((p) => target[p]));
      if (name === 'restore' && saved.length) saved.pop().forEach((v, i) => { target[props[i]] = v; });
    };
  }
  return new Proxy(target, {
    set(t, key, value) {
      if (key !== 'calls') calls.push(String(key) + '=' + (typeof value === 'object' ? 'gradient:' + JSON.stringify(value.stops) : value));
      t[key] = value;
      return true;
    },
  });
}

function frame(picture, draw) {
  picture.begin();
  draw(picture.ctx);
  return picture.commit();
}

test('a frame reaches the canvas only when its picture differs from the one shown', () => {
  const target = fakeContext();
  const picture = createPicture(target);
  const sheet = { name: 'sheet' };
  const other = { name: 'other' };
  const scene = (x, image = sheet, colour = '#123') => (ctx) => {
    ctx.fillStyle = colour;
    ctx.fillRect(0, 0, 10, 10);
    ctx.drawImage(image, 0, 0, 16, 16, x, 4, 48, 48);
  };
  const cases = [
    // [what the frame draws, whether it paints, why]
    [scene(4), true, 'the first frame'],
    [scene(4), false, 'the same picture again'],
    [scene(4), false, 'and again'],
    [scene(5), true, 'a character one unit on'],
    [scene(5, other), true, 'another picture at the same place'],
    [scene(5, other, '#124'), true, 'another colour'],
    [scene(5, other, '#124'), false, 'still'],
    [(ctx) => { scene(5, other, '#124')(ctx); ctx.fillRect(1, 1, 1, 1); }, true, 'one more call'],
  ];
  for (const [draw, paints, why] of cases) {
    const before = target.calls.length;
    assert.equal(frame(picture, draw), paints, why);
    assert.equal(target.calls.length > before, paints, why + ': the canvas got calls only when painted');
  }
  assert.equal(picture.paints(), 5);
  // what reached the canvas is what the frame drew, in its order
  target.calls.length = 0;
  frame(picture, scene(9));
  assert.deepEqual(target.calls, ['fillStyle=#123', 'fillRect(0,0,10,10)', 'drawImage(sheet,0,0,16,16,9,4,48,48)']);
});

test('a cleared canvas is painted again even when the picture is the same', () => {
  const target = fakeContext();
  const picture = createPicture(target);
  const draw = (ctx) => ctx.fillRect(1, 2, 3, 4);
  assert.equal(frame(picture, draw), true);
  assert.equal(frame(picture, draw), false);
  picture.invalidate();
  assert.equal(frame(picture, draw), true);
  assert.equal(frame(picture, draw), false);
});

test('gradients are compared by their arguments and stops, and made once per painted frame', () => {
  const target = fakeContext();
  const picture = createPicture(target);
  const draw = (alpha) => (ctx) => {
    const g = ctx.createLinearGradient(0, 0, 0, 100);
    g.addColorStop(0, 'rgba(255,255,255,0.1)');
    g.addColorStop(1, 'rgba(255,255,255,' + alpha + ')');
    ctx.fillStyle = g;
    ctx.fill();
  };
  assert.equal(frame(picture, draw(0.5)), true);
  assert.match(target.calls.join(' '), /fillStyle=gradient:\[\[0,"rgba\(255,255,255,0.1\)"\],\[1,"rgba\(255,255,255,0.5\)"\]\] fill\(\)/);
  assert.equal(frame(picture, draw(0.5)), false, 'a new gradient object with the same stops');
  assert.equal(frame(picture, draw(0.6)), true, 'another stop');
});

test('the stand-in answers its state as drawn so far, saved and restored, starting from the canvas\'s own', () => {
  const target = fakeContext();
  target.globalAlpha = 0.25;
  target.calls.length = 0;
  const picture = createPicture(target);
  const seen = [];
  frame(picture, (ctx) => {
    seen.push(ctx.globalAlpha);
    ctx.save();
    ctx.globalAlpha = 0.5;
    ctx.font = '20px x';
    seen.push(ctx.globalAlpha, ctx.measureText('abc').width);
    ctx.restore();
    seen.push(ctx.globalAlpha, ctx.font);
  });
  assert.deepEqual(seen, [0.25, 0.5, 60, 0.25, '10px sans-serif']);
  assert.equal(target.font, '10px sans-serif', 'measuring left the canvas\'s font as it was');
  assert.deepEqual(target.calls.slice(-4), ['save()', 'globalAlpha=0.5', 'font=20px x', 'restore()']);
  assert.equal(picture.ctx.canvas, target.canvas);
});

test('a canvas repainted in place shows anew only when told so, and the count itself is not replayed', () => {
  const target = fakeContext();
  const picture = createPicture(target);
  const board = { name: 'board' };
  const scene = (ctx) => ctx.drawImage(board, 0, 0, 768, 528);
  assert.equal(frame(picture, scene), true, 'the first frame');
  assert.equal(frame(picture, scene), false, 'the board untouched');
  redrawn(board);
  assert.equal(frame(picture, scene), true, 'the board painted anew');
  assert.equal(frame(picture, scene), false, 'and then still');
  assert.deepEqual(target.calls, ['drawImage(board,0,0,768,528)', 'drawImage(board,0,0,768,528)']);
});
