// The preparation plan: task lengths, item times and the estimate.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { splitDurations, planPreparation, preparationProgress } from '../../../src/hall/preparation-plan.js';
import { openArgs, openingText } from '../../../src/hall/open-room.js';

const catalog = {
  drum: { cat: '樂器', layer: 'floor' }, amp: { cat: '樂器', layer: 'floor' }, rug: { cat: '地毯', layer: 'rug' },
  poster: { cat: '牆飾', layer: 'wall' }, sofa: { cat: '家具', layer: 'floor' },
};
const lengths = (stages) => Object.fromEntries(stages.map((s) => [s.key, Math.round(s.dur * 1000) / 1000]));

test('task lengths: the item share, its minimum, and stretching to 45 s', () => {
  assert.deepEqual(lengths(planPreparation([{ id: 'drum', x: 1, y: 1 }, { id: 'amp', x: 2, y: 1 }], catalog)), { door: 5, lights: 5, gear: 26, tune: 5, wait: 4 });
  const rugs = Array.from({ length: 10 }, (_, i) => ({ id: 'rug', x: i, y: 5 }));
  const mixed = lengths(planPreparation([...rugs, { id: 'poster', x: 3, y: 0 }], catalog));
  assert.deepEqual([mixed.wall, mixed.rug], [3, 23]);
  const stretched = 45 / 19;  // door, lights, tune and wait alone, in the ratio 5 : 5 : 5 : 4
  assert.deepEqual(lengths(planPreparation([], catalog)), lengths([['door', 5], ['lights', 5], ['tune', 5], ['wait', 4]].map(([key, d]) => ({ key, dur: d * stretched }))));
  assert.deepEqual(splitDurations([1, 1, 10], 26, 3), [3, 3, 20]);
  assert.equal(planPreparation([{ id: 'missing', x: 0, y: 0 }], catalog).length, 4, 'unknown items are left out');
});

test('items come in order of y then x, each at its share of the task', () => {
  const stages = planPreparation([{ id: 'sofa', x: 5, y: 6 }, { id: 'sofa', x: 2, y: 6 }, { id: 'sofa', x: 9, y: 2 }], catalog, true);
  const furniture = stages.find((s) => s.key === 'furniture');
  assert.deepEqual(furniture.items.map((i) => [i.x, i.y]), [[9, 2], [2, 6], [5, 6]]);
  assert.deepEqual(furniture.items.map((i) => i.when), [10 + 26 / 6, 10 + 13, 10 + 26 * 5 / 6]);
  assert.equal(stages.at(-1).say, '好了！叫團員進來吧');
  assert.equal(planPreparation([], catalog, false).at(-1).say, '好了！邀請碼丟給團員吧');
});

test('the estimate and the bar', () => {
  const stages = planPreparation([{ id: 'drum', x: 1, y: 1 }], catalog);
  assert.equal(preparationProgress(stages, 30).eta, '大約還要 15 秒');
  assert.equal(preparationProgress(stages, 41).eta, '快好了…');
  assert.equal(preparationProgress(stages, 5).stage.key, 'lights');
  assert.equal(preparationProgress(stages, 90).progress, 0.95);
  assert.equal(preparationProgress(stages, 12).shown, 0);
  assert.equal(preparationProgress(stages, 24).shown, 1);
});

test('the open arguments and the waiting text', () => {
  const form = { capacity: 4, hours: 3, public: 1, region: 1, theme: 2, name: '  一二三四五六七八九十一二三四五六  ' };
  assert.deepEqual(openArgs(form, true), { capacity: 4, minutes: 180, public: true, theme_id: 'theme.industrial-brick', region: 'hongkong', name: '一二三四五六七八九十一二三四五' });
  assert.deepEqual(openArgs({ ...form, name: '  ' }, true).name, undefined);
  assert.deepEqual(openArgs(form, false), { capacity: 4, minutes: 180, public: false });
  assert.equal(openingText({ opening: { code: 'K7RM3Q', seconds: 12 } }), '練團室準備中… 12 秒');
  assert.equal(openingText({ opening: null }), '');
});
