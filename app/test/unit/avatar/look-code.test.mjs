import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  parseLook, formatLook, lookFromName, memberLook, fnv1a, instrumentName, nextInstrument, nextInstrumentOrNone, walkPose, standPoseChangesAt, LOOK_KEYS,
} from '../../../src/avatar/look-code.js';
import { lookOptions } from '../../../src/avatar/avatar-parts.js';

test('lookFromName hashes code points with FNV-1a (the worked example "abc")', () => {
  assert.deepEqual(lookFromName('abc'), {
    skin: 'porcelain', hair: 'longwave', hairColor: 'red', eyes: 'pink', eyeShape: 'smile',
    topStyle: 'tee', top: 'brown', bottomStyle: 'overall', bottom: 'red', shoeStyle: 'leather', shoes: 'blue',
  });
});

test('FNV-1a runs over code points, not UTF-8 bytes', () => {
  const overBytes = (text) => {
    let h = 2166136261;
    for (const b of Buffer.from(text, 'utf8')) h = Math.imul(h ^ b, 16777619) >>> 0;
    return h >>> 0;
  };
  assert.equal(fnv1a('a'), 0xe40c292c); // the published FNV-1a 32 value of "a"
  assert.equal(fnv1a('abc'), overBytes('abc'));
  for (const name of ['阿明', '小美', '😀x']) assert.notEqual(fnv1a(name), overBytes(name), name);
  assert.equal(fnv1a('國'), Math.imul(2166136261 ^ 0x570b, 16777619) >>> 0);
  assert.notDeepEqual(lookFromName('阿明'), lookFromName('小美'));
});

test('lookFromName only picks ids that exist and leaves the hand-picked ones out', () => {
  for (const name of ['', 'a', '阿明', 'Zoë', 'x'.repeat(50), '🎸']) {
    const look = lookFromName(name);
    for (const [field, value] of Object.entries(look)) assert.ok(Object.hasOwn(lookOptions[field], value), field + '=' + value);
    assert.ok(!['dark', 'deep', 'ebony'].includes(look.skin));
    assert.ok(!['slate', 'ashgold', 'coal'].includes(look.hairColor));
    assert.notEqual(look.eyeShape, 'keen');
    assert.notEqual(look.topStyle, 'suit');
    assert.equal(look.instrument, undefined);
  }
});

test('parseLook cases', () => {
  const cases = [
    ['h=spiky,hc=yellow,e=dark,i=audience,c=Bad_Id', { hair: 'frontspike', hairColor: 'gold', eyes: 'grey' }],
    ['h=bob,h=pixie', { hair: 'pixie' }],
    ['h=bob=x', { hair: 'bob' }],
    ['h=constructor,s=__proto__,t=toString', {}],
    ['zz=1,h,=,h=', {}],
    ['c=tophat-guitarist,i=eg', { character: 'tophat-guitarist', instrument: 'eg' }],
    ['c=' + 'a'.repeat(33), {}],
    ['c=-bad,c=bad-', {}],
    ['s=dark,b=dark', { skin: 'dark', bottom: 'grey' }],
    ['hc=yellow,f=yellow', { hairColor: 'gold', shoes: 'gold' }],
  ];
  for (const [code, want] of cases) assert.deepEqual(parseLook(code), want, code);
  assert.deepEqual(parseLook(null), {});
  assert.deepEqual(parseLook(42), {});
});

test('formatLook writes keys in table order and never the character', () => {
  const example = 'h=bob,hc=gold,s=fair,es=round,e=brown,ts=tee,t=white,bs=pants,b=denim,fs=sneaker,f=black,i=eg';
  assert.equal(formatLook(parseLook(example)), example);
  assert.equal(formatLook({ character: 'shadow' }), '');
  assert.equal(formatLook({ instrument: 'd', hair: 'bob', top: '' }), 'h=bob,i=d');
});

test('the longest look code fits the engine limit of 120 ASCII bytes', () => {
  const longest = {};
  for (const [field] of LOOK_KEYS) {
    longest[field] = Object.keys(lookOptions[field]).reduce((a, b) => (b.length > a.length ? b : a));
  }
  const code = formatLook(longest);
  assert.equal(code, 'h=frontspike,hc=ashgold,s=porcelain,es=sparkle,e=purple,ts=hoodie,t=purple,bs=overall,b=purple,fs=sneaker,f=purple,i=eg');
  assert.equal(code.length, 119);
  assert.match(code, /^[A-Za-z0-9=,._-]{1,120}$/);
  assert.deepEqual(parseLook(code), longest);
});

test('memberLook overlays the code on the name look, falling back to the id', () => {
  const byName = memberLook('阿明', 7, 'h=pixie');
  assert.equal(byName.hair, 'pixie');
  assert.equal(byName.skin, lookFromName('阿明').skin);
  assert.deepEqual(memberLook('', 7, ''), lookFromName('7'));
  assert.deepEqual(memberLook('', 7), lookFromName('7'));
});

test('instrument names and stepping wrap around', () => {
  assert.equal(instrumentName(''), '沒帶樂器');
  assert.equal(instrumentName('audience'), '沒帶樂器');
  assert.equal(instrumentName('eg'), '電吉他');
  assert.equal(instrumentName('zz'), undefined);
  assert.equal(nextInstrument('o', 1), 'd');
  assert.equal(nextInstrument('d', -1), 'o');
  assert.equal(nextInstrument('zz', 1), 'd');
  assert.equal(nextInstrument('zz', -1), 'o');
  assert.equal(nextInstrumentOrNone('', 1), 'd');
  assert.equal(nextInstrumentOrNone('d', -1), 'audience');
  assert.equal(nextInstrumentOrNone('o', 1), 'audience');
});

test('walkPose cycles walk poses and nods on even steps', () => {
  const walking = [0, 1, 2, 3, 4].map((s) => walkPose(true, s));
  assert.deepEqual(walking.map((p) => p.pose), ['walkA', 'stand', 'walkB', 'stand', 'walkA']);
  assert.deepEqual(walking.map((p) => p.bob), [1, 0, 1, 0, 1]);
  assert.deepEqual([0, 5, 6, 7, 8].map((s) => walkPose(false, s).bob), [0, 0, 1, 1, 0]);
});

test('a standing figure\'s next pose change: the pose is the same up to that step and differs at it', () => {
  const still = (s) => JSON.stringify(walkPose(false, s));
  for (let step = -9; step < 24; step++) {
    const next = standPoseChangesAt(step);
    assert.ok(next > step, 'step ' + step);
    for (let s = step; s < next; s++) assert.equal(still(s), still(step), 'step ' + step + ', at ' + s);
    assert.notEqual(still(next), still(step), 'step ' + step + ', at ' + next);
  }
});
