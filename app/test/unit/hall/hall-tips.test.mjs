// The first-visit decision and which hall tip shows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { firstVisit, tipsShown, tipState, TIPS } from '../../../src/hall/hall-tips.js';

const stores = (local = {}, session = {}) => {
  const wrap = (m) => ({ get: (k) => (k in m ? m[k] : null), set: (k, v) => { m[k] = v; } });
  return { local: wrap(local), session: wrap(session), localData: local, sessionData: session };
};

test('the first visit: decided once a run and remembered for the run', () => {
  const cases = [
    [{}, {}, true],
    [{ 'vt-lobby-visited': '1' }, {}, false],
    [{ 'vt-help-tip-seen': '1' }, {}, false],
    [{ 'vt-lobby-visited': '1' }, { 'vt-first-lobby': '1' }, true],
  ];
  for (const [local, session, want] of cases) {
    tipState.first = null;
    const s = stores({ ...local }, { ...session });
    assert.equal(firstVisit(s), want, JSON.stringify([local, session]));
    assert.equal(s.localData['vt-lobby-visited'], '1');
    assert.equal(s.sessionData['vt-first-lobby'], want ? '1' : undefined);
    s.localData['vt-lobby-visited'] = '1';
    assert.equal(firstVisit(s), want, 'asked again in the same run');
  }
  tipState.first = null;
});

test('tips in order: the help tip on a first visit, then the wardrobe tip; never over a panel', () => {
  const shown = (seenIds, first, extra = {}) => tipsShown({
    seen: (tip) => seenIds.includes(tip.id), first, inLobby: true, panelOpen: false, anchored: () => true, ...extra,
  });
  assert.deepEqual(TIPS.map((t) => t.id), ['help-tip', 'wardrobe-tip']);
  assert.deepEqual(shown([], true), [true, false], 'first run: only the help tip');
  assert.deepEqual(shown(['help-tip'], true), [false, true], 'after closing it the wardrobe tip');
  assert.deepEqual(shown([], false), [false, true], 'a later run: the wardrobe tip at once');
  assert.deepEqual(shown(['wardrobe-tip'], false), [false, false]);
  assert.deepEqual(shown([], false, { panelOpen: true }), [false, false]);
  assert.deepEqual(shown([], true, { inLobby: false }), [false, false]);
  assert.deepEqual(shown([], true, { anchored: (t) => t.id !== 'help-tip' }), [false, false]);
});

test('the instrument menu: ten items, arrows by one and by a row of five, kept inside the window', async () => {
  const { pickerCodes, pickerMove, pickerShift } = await import('../../../src/hall/instrument-picker.js');
  assert.deepEqual(pickerCodes(), ['d', 'b', 'eg', 'ag', 'k', 'v', 'w', 's', 'o', '']);
  const moves = [[0, 'ArrowRight', 1], [0, 'ArrowLeft', 0], [4, 'ArrowRight', 5], [2, 'ArrowDown', 7], [7, 'ArrowDown', 7], [7, 'ArrowUp', 2], [9, 'ArrowRight', 9], [3, 'Enter', 3]];
  for (const [from, key, to] of moves) assert.equal(pickerMove(from, key, 10), to, from + key);
  assert.equal(pickerShift(100, 300, 1000), 0);
  assert.equal(pickerShift(800, 300, 1095), 0, 'passing the edge by 5 px is left alone');
  assert.equal(pickerShift(800, 300, 1000), 108, 'back to 8 px inside');
  assert.equal(pickerShift(50, 600, 500), 42, 'never past the left edge');
});
