import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import Ajv2020 from 'ajv/dist/2020.js';
import { validateCharacterManifest, checkSchema, packFrame, packRow, animationRole, memberLevel } from '../../../src/avatar/character-pack.js';

const here = dirname(fileURLToPath(import.meta.url));
const chars = join(here, '..', '..', '..', 'assets', 'characters');
const schema = JSON.parse(readFileSync(join(chars, 'manifest.schema.json'), 'utf8'));
const packs = ['shadow', 'tophat-guitarist', 'blues-guitarist', 'beanie-bassist'];
const manifest = (id) => JSON.parse(readFileSync(join(chars, id, 'manifest.json'), 'utf8'));
const base = () => manifest('tophat-guitarist');

test('the four shipped manifests pass the page validator', () => {
  for (const id of packs) assert.deepEqual(validateCharacterManifest(manifest(id), schema), [], id);
});

test('validator messages of the worked examples and more', () => {
  const cases = [
    ['version 2', (m) => { m.version = 2; }, 'manifest.version:要是 1'],
    ['no down', (m) => { m.directions = ['left', 'up', 'right']; m.anchors.pop(); m.bodyHeights.pop(); m.avatar.direction = 'left'; }, 'directions:必須有 down'],
    ['extra field', (m) => { m.foo = 1; }, 'manifest.foo:不認得的欄位'],
    ['cell too small', (m) => { m.cell = [4, 96]; }, 'manifest.cell[0]:不能小於 8'],
    ['missing name', (m) => { delete m.name; }, 'manifest.name:缺少'],
    ['bad id', (m) => { m.id = 'Bad_Id'; }, 'manifest.id:格式不對'],
    ['long name', (m) => { m.name = '名'.repeat(25); }, 'manifest.name:太長'],
    ['columns type', (m) => { m.columns = 2.5; }, 'manifest.columns:要是 integer'],
    ['direction value', (m) => { m.directions[1] = 'north'; }, 'manifest.directions[1]:要是 down、left、up、right 其中一個'],
    ['duplicate direction', (m) => { m.directions[3] = 'left'; }, 'manifest.directions:項目不能重複'],
    ['body height zero', (m) => { m.bodyHeights[0] = 0; }, 'manifest.bodyHeights[0]:要大於 0'],
    ['frameMs too long', (m) => { m.actions.idle.frameMs = 5000; }, 'manifest.actions.idle.frameMs:不能大於 2000'],
    ['action name', (m) => { m.actions.Bad = m.actions.idle; }, 'manifest.actions.Bad:名稱格式不對'],
    ['no actions', (m) => { m.actions = {}; }, 'manifest.actions:項目太少'],
    ['anchor outside', (m) => { m.anchors[2] = [96, 10]; }, 'anchors[2]:腳底基準點要在格內'],
    ['lengths', (m) => { m.bodyHeights.push(3); }, 'anchors、bodyHeights:長度要等於 directions'],
    ['frame missing', (m) => { m.actions.walk.frames = [1, 11]; }, 'actions.walk.frames:引用了不存在的影格'],
    ['role action', (m) => { m.roles.play = 'strum'; }, 'roles.play:沒有叫 strum 的動作'],
    ['avatar frame', (m) => { m.avatar.frame = 11; }, 'avatar.frame:不存在的影格'],
    ['avatar square', (m) => { m.avatar.crop = [0, 0, 10, 12]; }, 'avatar.crop:要是正方形'],
    ['avatar inside', (m) => { m.avatar.crop = [60, 60, 40, 40]; }, 'avatar.crop:要完全在格內'],
  ];
  for (const [name, edit, first] of cases) {
    const m = base();
    edit(m);
    assert.equal(validateCharacterManifest(m, schema)[0], first, name);
  }
});

test('structural messages come in order and stop at a wrong type', () => {
  const m = base();
  m.version = 'one';
  delete m.id;
  m.cell = 'big';
  assert.deepEqual(checkSchema(m, schema, 'manifest', []), ['manifest.id:缺少', 'manifest.version:要是 1', 'manifest.cell:要是 array']);
});

test('ajv agrees with the page validator on every structural case', () => {
  const ajv = new Ajv2020({ strict: false, allErrors: true });
  const validate = ajv.compile(schema);
  const edits = [
    () => {}, (m) => { m.version = 2; }, (m) => { m.foo = 1; }, (m) => { m.cell = [4, 96]; }, (m) => { m.cell = [96]; },
    (m) => { m.cell = [96, 96, 96]; }, (m) => { m.columns = 0; }, (m) => { m.columns = 65; }, (m) => { m.directions = []; },
    (m) => { m.directions = ['down', 'down']; }, (m) => { m.anchors = [[1]]; }, (m) => { m.anchors[0] = [-1, 3]; },
    (m) => { m.gameBodyHeight = 64; }, (m) => { m.gameBodyHeight = 64.5; }, (m) => { m.gameBodyHeight = 0; },
    (m) => { m.roles.extra = 'idle'; }, (m) => { m.roles.idle = '9x'; }, (m) => { m.avatar.crop = [1, 2, 3]; },
    (m) => { m.avatar.crop = [1, 2, 3, -4]; }, (m) => { m.actions.idle.label = ''; }, (m) => { m.actions.idle.label = '一二三四五六七八九'; },
    (m) => { m.actions.idle.frames = []; }, (m) => { m.actions.idle.frames = new Array(65).fill(0); }, (m) => { m.actions.idle.frameMs = 19; },
    (m) => { m.actions.idle.extra = true; }, (m) => { m.image = 'sprites.gif'; }, (m) => { m.image = 'a/b.png'; }, (m) => { m.name = ''; },
    (m) => { m.id = 'a'.repeat(33); }, (m) => { m.id = 'u-made-by-player'; }, (m) => { m.name = '😀'.repeat(24); },
    (m) => { for (let i = 0; i < 17; i++) m.actions['a' + i] = m.actions.idle; },
  ];
  for (const [i, edit] of edits.entries()) {
    for (const id of packs) {
      const m = manifest(id);
      edit(m);
      const page = checkSchema(m, schema, 'manifest', []);
      assert.equal(page.length === 0, validate(m), 'case ' + i + ' of ' + id + ': ' + page.join(' | ') + ' / ' + ajv.errorsText(validate.errors));
    }
  }
});

test('frame selection: fallback direction and action, negative time, wrapping', () => {
  const m = manifest('beanie-bassist');
  const narrow = { ...m, directions: ['down', 'left'], anchors: m.anchors.slice(0, 2), bodyHeights: m.bodyHeights.slice(0, 2) };
  assert.equal(packRow(narrow, 'up'), 0);
  assert.equal(packRow(m, 'right'), 3);
  const idle = packFrame(m, 'down', 'nosuchaction', 999);
  assert.equal(idle.column, 0);
  assert.equal(packFrame(m, 'left', 'play', -50).column, 7);
  assert.equal(packFrame(m, 'left', 'play', 160 * 5 + 1).column, 8);
  const f = packFrame(m, 'up', 'walk', 120 * 2);
  assert.deepEqual([f.sx, f.sy, f.sw, f.sh], [3 * 96, 2 * 96, 96, 96]);
  assert.equal(f.scale, 35 / 62);
  const tophat = manifest('tophat-guitarist');
  assert.deepEqual([0, 139, 140, 15 * 20, 62 * 20].map((t) => packFrame(tophat, 'down', 'play', t).column), [3, 3, 4, 5, 3]);
});

test('animation role: a loud sample holds play for 180 ms; stale samples fall back', () => {
  let m = animationRole(null, { now: 1000, level: -20, fresh: true, moving: false, step: 0 });
  assert.equal(m.role, 'play');
  assert.equal(m.since, 1000);
  m = animationRole(m, { now: 1100, level: -90, fresh: true, moving: false, step: 0 });
  assert.equal(m.role, 'play');
  assert.equal(m.elapsed, 100);
  m = animationRole(m, { now: 1150, level: -30, fresh: true, moving: false, step: 0 });
  assert.equal(m.since, 1000, 'continuous playing keeps the action running');
  m = animationRole(m, { now: 1331, level: null, fresh: true, moving: false, step: 0 });
  assert.equal(m.role, 'idle');
  assert.equal(animationRole(m, { now: 1400, level: -10, fresh: true, moving: true, step: 3 }).role, 'walk');
  assert.equal(animationRole(m, { now: 1400, level: -10, fresh: false, moving: false, step: 3 }).role, 'idle');
  assert.equal(animationRole(null, { now: 0, level: -46, fresh: true, moving: false }).role, 'idle');
});

test('member levels follow the snapshot rules', () => {
  const snapshot = {
    room: 'K7RM3Q', audio_on: true, inputs: [2, 3],
    room_state: { you: 1, members: [{ id: 1, seat: 'player' }, { id: 2 }, { id: 3, muted: true }, { id: 4, metronome: true }] },
  };
  const sample = { input_levels: [-5, -30, -20], stream_levels: [[2, -12], [3, -3], [4, -1]] };
  assert.equal(memberLevel(sample, 1, true, snapshot), -20);
  assert.equal(memberLevel(sample, 2, false, snapshot), -12);
  assert.equal(memberLevel(sample, 3, false, snapshot), undefined);
  assert.equal(memberLevel(sample, 4, false, snapshot), undefined);
  assert.equal(memberLevel(sample, 9, false, snapshot), undefined);
  assert.equal(memberLevel(sample, 1, true, { ...snapshot, muted: true }), undefined);
  assert.equal(memberLevel(sample, 1, true, { ...snapshot, inputs: [], input: 1 }), -5);
  assert.equal(memberLevel(sample, 1, true, { ...snapshot, room: null }), undefined);
});

test('the API stand-in releases every look option and built-in character the wardrobe offers', async () => {
  const { lookOptions } = await import('../../../src/avatar/avatar-parts.js');
  const { builtInPacks } = await import('../../../src/avatar/character-pack.js');
  const released = JSON.parse(readFileSync(join(here, '..', '..', '..', '..', 'testing', 'fixtures', 'released-skins.json'), 'utf8')).items;
  const offered = [];
  for (const [field, table] of Object.entries(lookOptions)) for (const id of Object.keys(table)) offered.push(field + '.' + id);
  for (const id of builtInPacks()) offered.push('character.' + id);
  assert.deepEqual(offered.filter((id) => !released.includes(id)), [], 'offered, not released by the stand-in');
  assert.deepEqual(released.filter((id) => !offered.includes(id)), [], 'released by the stand-in, offered by no wardrobe');
});
