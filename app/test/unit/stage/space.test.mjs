import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { buildCatalog, placeItem, catalog } from '../../../src/stage/catalog.js';
import {
  defaultLayout, reachableSpots, blocksStageSpot, roomSceneFromApi, readSpaceLayout, readSpaceTheme, snowFlakes, giftDrops, stageSpots,
} from '../../../src/stage/space.js';

const store = new Map();
globalThis.localStorage = {
  getItem: (k) => (store.has(k) ? store.get(k) : null),
  setItem: (k, v) => store.set(k, String(v)),
  removeItem: (k) => store.delete(k),
};
buildCatalog();
beforeEach(() => store.clear());

test('placement geometry of the worked examples', () => {
  const keys = placeItem(catalog['keys-side'], 13, 7);
  assert.deepEqual([keys.rect, keys.area, keys.drawY], [[13, 7, 1, 2], [13, 7, 1, 2], 7]);
  const amp = placeItem(catalog['amp-wall'], 12, 3);
  assert.deepEqual([amp.rect, amp.area, amp.drawX, amp.drawY], [[12, 3, 3, 1], [12, 1, 3, 3], 12, 1]);
  const wall = placeItem({ sw: 20, sh: 26, layer: 'wall', d: 0 }, 5, 1);
  assert.deepEqual([wall.rect, wall.area, wall.drawX, wall.drawY], [[5, 1, 2, 2], [5, 1, 2, 2], 5.375, 1.1875]);
  const synth = placeItem(catalog['synth-bass'], 4, 8);
  assert.deepEqual([synth.w, synth.rect, synth.drawX], [1, [4, 8, 1, 1], 3.5]);
  const rocker = placeItem(catalog['reindeer-rocker'], 6, 6);
  assert.ok(rocker.reach[2] > rocker.rect[2], 'the rocking picture reaches wider than its tiles');
  const rug = placeItem(catalog['rug-purple'], 2, 6);
  assert.deepEqual(rug.rect, [2, 6, 4, 3]);
});

test('the default layout keeps every stage spot and the spawn reachable, for every theme drum kit', () => {
  for (const theme of ['oat-sage', 'industrial-brick']) {
    const layout = defaultLayout(theme);
    assert.equal(layout[0].id, theme === 'industrial-brick' ? 'drums-blue' : 'drums');
    assert.equal(reachableSpots(layout).size, 9);
  }
});

test('reachability: a blocked spawn reaches nothing; spots are not walked through', () => {
  assert.equal(reachableSpots([{ id: 'cymbal', x: 8, y: 8 }]).size, 0);
  assert.equal(reachableSpots([{ id: 'rug-purple', x: 7, y: 7 }]).size, 9, 'rugs never block');
  // a wall of drum kits across row 6 except where a spot stands: (8,4) is then only reachable through a spot
  const fence = [0, 2, 4, 6, 10, 12, 14].map((x) => ({ id: 'drums', x, y: 6 }));
  const reached = reachableSpots([...fence, { id: 'cymbal', x: 9, y: 6 }]);
  assert.ok(!reached.has('8,4'), 'the only way up leads through the stage spot at (8,7)... and (8,6) is open only beside spots');
  assert.ok(reached.has('8,7'));
});

test('blocksStageSpot is true only for a floor item that cuts a spot off', () => {
  const layout = defaultLayout('oat-sage');
  assert.equal(blocksStageSpot(layout, { id: 'cymbal', x: 8, y: 8 }), true);
  assert.equal(blocksStageSpot(layout, { id: 'rug-purple', x: 8, y: 8 }), false);
  assert.equal(blocksStageSpot(layout, { id: 'cymbal', x: 0, y: 9 }), false);
  const around = [[7, 4], [9, 4]].map(([x, y]) => ({ id: 'cymbal', x, y }));
  assert.equal(blocksStageSpot([...layout.filter((e) => e.id !== 'drums'), ...around], { id: 'cymbal', x: 8, y: 5 }), true);
});

test('a room scene never walls members off', () => {
  const api = (id, x, y) => ({ item_id: 'furniture.' + id, x, y });
  const scene = roomSceneFromApi({
    theme_id: 'theme.retro-wood',
    layout: [api('cymbal', 8, 8), api('cymbal', 7, 4), api('cymbal', 9, 4), api('cymbal', 8, 5), api('bass', 2, 8), api('nosuch', 3, 3)],
    lit_items: ['furniture.fireplace', 'theme.retro-wood', 'effect.snow-fall'],
  });
  assert.equal(scene.theme, 'retro-wood');
  assert.deepEqual(scene.layout.map((e) => e.id + '@' + e.x + ',' + e.y), ['cymbal@7,4', 'cymbal@9,4', 'bass@2,8', 'nosuch@3,3']);
  assert.deepEqual(scene.lit, ['fireplace']);
  assert.equal(scene.wallLit, true);
  const unknown = roomSceneFromApi({ theme_id: 'theme.moon', layout: [api('bass', 2, 8)] });
  assert.deepEqual([unknown.theme, unknown.layout], ['oat-sage', defaultLayout('oat-sage')]);
  assert.deepEqual(roomSceneFromApi(null).layout, defaultLayout('oat-sage'));
  for (const spot of stageSpots) assert.ok(reachableSpots(scene.layout).has(spot.join(',')));
});

test('stored layouts are taken only when every entry is whole and on the grid', () => {
  const key = 'vt-space-layout-16x9-oat-sage';
  const cases = [
    [[{ id: 'bass', x: 16, y: 4 }], false], [[{ id: 'bass', x: 3, y: 4.5 }], false], [[{ x: 3, y: 4 }], false],
    [{ id: 'bass' }, false], [[{ id: 'bass', x: 0, y: 9 }, { id: 'cymbal', x: 15, y: 0 }], true], [[], true],
  ];
  for (const [value, kept] of cases) {
    localStorage.setItem(key, JSON.stringify(value));
    assert.deepEqual(readSpaceLayout('oat-sage'), kept ? value : defaultLayout('oat-sage'), JSON.stringify(value));
  }
  localStorage.setItem(key, '{not json');
  assert.deepEqual(readSpaceLayout('oat-sage'), defaultLayout('oat-sage'));
  localStorage.setItem('vt-space-theme-v1', 'moon');
  assert.equal(readSpaceTheme().theme, 'oat-sage');
  localStorage.setItem('vt-space-theme-v1', 'dark-rock');
  assert.equal(readSpaceTheme().theme, 'dark-rock');
});

test('effects loop seamlessly every 8 seconds', () => {
  assert.deepEqual(snowFlakes(8).map((f) => [f.x, f.y]), snowFlakes(0).map((f) => [f.x, f.y]));
  assert.equal(snowFlakes(0).length, 27);
  assert.deepEqual(snowFlakes(0).slice(0, 3).map((f) => f.kind), ['star', 'dot', 'dot']);
  assert.equal(snowFlakes(1)[1].y, Math.floor((53 + 12 + 44) % 176) - 8, 'flake 1 falls 44 px a second');
  assert.deepEqual(giftDrops(8).map((g) => [g.x, g.y, g.column]), giftDrops(0).map((g) => [g.x, g.y, g.column]));
  assert.equal(giftDrops(0)[2].y, 45 - 14);
});

test('with local storage refusing writes, the layout sent to the account is the one shown', async () => {
  const { writeSpaceLayout, markSpaceDirty, pushSpaceChanges, spaceSync, spaceContext } = await import('../../../src/stage/space.js');
  const sentCalls = [];
  spaceContext.apiCall = (method, path, options) => { sentCalls.push([method, path, options]); return Promise.resolve({}); };
  spaceSync.account = 'acc';
  spaceSync.loaded = 'acc';
  const setItem = globalThis.localStorage.setItem;
  globalThis.localStorage.setItem = () => { throw new Error('QuotaExceededError'); };
  try {
    const shown = [...defaultLayout('oat-sage'), { id: 'cymbal', x: 5, y: 6 }];
    writeSpaceLayout('oat-sage', shown);
    assert.deepEqual(readSpaceLayout('oat-sage'), shown, 'the page shows the new layout');
    markSpaceDirty({ layout: 'oat-sage' });
    clearTimeout(spaceSync.timer);
    await pushSpaceChanges('acc', false);
    const put = sentCalls.find(([method]) => method === 'PUT');
    assert.deepEqual(put[2].body.items.slice(-1), [{ item_id: 'furniture.cymbal', x: 5, y: 6 }]);
    assert.equal(put[2].body.items.length, shown.length);
  } finally {
    globalThis.localStorage.setItem = setItem;
    writeSpaceLayout('oat-sage', null);
    spaceSync.account = null;
    spaceSync.loaded = null;
  }
});

test('beside the engine and outside a room the room code is empty, never the sample code', async () => {
  const { roomCode, pageState } = await import('../../../src/engine/page-state.js');
  const { engineBridge } = await import('../../../src/engine/engine-bridge.js');
  const native = engineBridge.native;
  try {
    engineBridge.native = false;
    assert.equal(roomCode(), 'K7RM3Q', 'prototype mode shows the sample');
    engineBridge.native = true;
    pageState.state = { room: null };
    assert.equal(roomCode(), '');
    pageState.state = { room: 'AB23CD' };
    assert.equal(roomCode(), 'AB23CD');
  } finally {
    engineBridge.native = native;
    pageState.state = null;
  }
});
