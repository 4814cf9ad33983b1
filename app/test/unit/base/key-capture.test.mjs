import { test } from 'node:test';
import assert from 'node:assert/strict';
import { onCaptureKey } from '../../../src/base/key-capture.js';

const target = new EventTarget();
const order = [];

test('handlers run by position, registration order within a module, and a stop ends the round', async () => {
  onCaptureKey('hall', 'keydown', () => order.push('hall'), target);
  onCaptureKey('help', 'keydown', (e) => { order.push('help'); if (e.key === 'Escape') e.stopImmediatePropagation(); }, target);
  onCaptureKey('lobby-users', 'keydown', () => order.push('users-1'), target);
  onCaptureKey('lobby-users', 'keydown', () => { order.push('users-2'); throw new Error('boom'); }, target);
  onCaptureKey('banned', 'keydown', (e) => { order.push('banned'); if (e.key === 'b') e.stopImmediatePropagation(); }, target);
  let later = 0;
  target.addEventListener('keydown', () => { later += 1; });
  const deferred = [];
  const realTimeout = globalThis.setTimeout;
  globalThis.setTimeout = (fn) => { deferred.push(fn); return 0; };

  const send = (key) => { order.length = 0; const e = new Event('keydown'); e.key = key; target.dispatchEvent(e); return [...order]; };
  let first;
  try {
    first = send('x');
  } finally {
    globalThis.setTimeout = realTimeout;
  }
  assert.deepEqual(first, ['banned', 'users-1', 'users-2', 'help', 'hall'], 'a throwing handler does not stop the next');
  assert.equal(deferred.length, 1);
  assert.throws(deferred[0], { message: 'boom' }, 'the error is thrown again from a timer, for the page log');
  globalThis.setTimeout = (fn) => { deferred.push(fn); return 0; };
  assert.deepEqual(send('Escape'), ['banned', 'users-1', 'users-2', 'help']);
  assert.deepEqual(send('b'), ['banned']);
  globalThis.setTimeout = realTimeout;
  assert.equal(later, 1, 'a stopped event reaches no later listener');
});

test('an unknown module is refused at registration', () => {
  assert.throws(() => onCaptureKey('updates', 'keydown', () => {}, target), { message: 'onCaptureKey:updates 不在 KEY_CAPTURE_ORDER(key-capture)' });
});
