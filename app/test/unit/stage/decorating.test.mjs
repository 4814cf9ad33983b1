// Placement rules, anchors and picking of decorating mode, on plain scene records.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { buildCatalog, catalog, placeItem } from '../../../src/stage/catalog.js';
import { placementProblemIn, anchorFor, itemUnder, decorTabs, availableItems } from '../../../src/stage/decorating.js';

buildCatalog();

// The scene as applyLayout builds it from a layout, with the actors standing on tiles.
function sceneOf(layout, actors = []) {
  const objects = [];
  const floorObjects = [];
  layout.forEach((e, index) => {
    const item = catalog[e.id];
    const p = placeItem(item, e.x, e.y);
    const o = { ...item, x: p.drawX, y: p.drawY, index, area: p.area, reach: p.reach || p.area };
    if (item.layer === 'floor') objects.push({ ...o, foot: p.rect });
    else floorObjects.push({ ...o, rect: p.rect });
  });
  return { w: 16, h: 10, wallRows: 4, objects, floorObjects, layout, actors };
}

const cases = [
  ['a wall item reaching row 4', [], [], 'snowflake-stocking', 3, 3, '只能掛在牆上'],
  ['a wall item inside the wall rows', [], [], 'snowflake-stocking', 3, 2, null],
  ['a rug on row 3', [], [], 'rug-purple', 2, 3, '只能放在地板上'],
  ['amp-wall with its footprint on row 3', [], [], 'amp-wall', 2, 3, null],
  ['a sofa on row 3', [], [], 'sofa-slate', 2, 3, '只能放在地板上'],
  ['a floor item on the door tile (8, 9)', [], [], 'cymbal', 8, 9, '會擋住門口'],
  ['the spawn tile while the player stands there', [], [[8, 8]], 'cymbal', 8, 8, '有人站在這裡'],
  ['the spawn tile once the player left', [], [[3, 5]], 'cymbal', 8, 8, '會擋住門口'],
  ['two rugs overlapping', [{ id: 'rug-purple', x: 2, y: 6 }], [], 'rug-round-green', 3, 7, '跟其他家具重疊'],
  ['a sofa on a rug (other layer)', [{ id: 'rug-purple', x: 1, y: 7 }], [], 'sofa-slate', 1, 8, null],
  ['two floor items overlapping', [{ id: 'sofa-slate', x: 2, y: 6 }], [], 'cymbal', 3, 6, '跟其他家具重疊'],
  ['reindeer-rocker at x 13 reaching past column 15', [], [], 'reindeer-rocker', 13, 6, '超出房間'],
  ['a footprint below the last row', [], [], 'sofa-slate', 2, 10, '超出房間'],
  ['a footprint past the right edge', [], [], 'sofa-slate', 14, 6, '超出房間'],
  // (4, 6) is a stage spot; tiles (3, 5) (5, 5) (4, 7) already taken leave (4, 5) as the last way in
  ['closing the last path to a stage spot', [{ id: 'cymbal', x: 3, y: 6 }, { id: 'cymbal', x: 5, y: 6 }, { id: 'cymbal', x: 4, y: 7 }], [], 'cymbal', 4, 5, '會擋住團員的站位'],
];
for (const [name, layout, actors, id, x, y, want] of cases) {
  test('placement: ' + name, () => {
    assert.equal(placementProblemIn(sceneOf(layout, actors), catalog[id], x, y), want);
  });
}

test('the anchor puts a floor item\'s front row under the pointer, centred across', () => {
  assert.deepEqual(anchorFor(catalog['sofa-slate'], 6, 7), [5, 7]);     // 3 wide, 1 deep
  assert.deepEqual(anchorFor(catalog['keys-side'], 6, 7), [6, 6]);      // 1 wide, 2 deep
  assert.deepEqual(anchorFor(catalog['rug-purple'], 6, 7), [5, 6]);     // 4 x 3 rug: centred
});

test('the item under the pointer: floor before wall before rug, then the lowest drawn', () => {
  const scene = sceneOf([{ id: 'rug-purple', x: 2, y: 6 }, { id: 'sofa-slate', x: 2, y: 7 }, { id: 'cymbal', x: 3, y: 8 }]);
  const all = [...scene.objects, ...scene.floorObjects];
  assert.equal(itemUnder(all, 2, 7).id, 'sofa-slate');
  assert.equal(itemUnder(all, 5, 8).id, 'rug-purple');
  assert.equal(itemUnder(all, 3, 7).id, 'cymbal', 'the cymbal stands lower and is drawn over the sofa');
  assert.equal(itemUnder(all, 12, 8), null);
});

test('tabs follow the available items; the effects tab needs an owned effect and the space', () => {
  const builtIn = availableItems([]);
  assert.ok(builtIn.every((i) => i.builtin !== false && i.selectable !== false));
  assert.ok(!builtIn.some((i) => i.id === 'desk'), 'the desk is not selectable');
  assert.ok(availableItems(['furniture.fireplace']).some((i) => i.id === 'fireplace'));
  assert.deepEqual(decorTabs(builtIn, true, []), ['樂器', '家具', '地毯']);
  assert.deepEqual(decorTabs(builtIn, true, [{ id: 'snow-fall' }]), ['樂器', '家具', '地毯', '特效']);
  assert.deepEqual(decorTabs(builtIn, false, [{ id: 'snow-fall' }]), ['樂器', '家具', '地毯']);
});
