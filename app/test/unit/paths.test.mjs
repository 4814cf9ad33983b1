// The REST paths the page builds: one encoded segment per parameter, no dot segments,
// no doubled slashes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fillPath, normalisePath } from '../../src/engine/engine-bridge.js';

const cases = [
  ['a plain id', '/v1/rooms/{id}/kicks', { id: 'r1' }, '/v1/rooms/r1/kicks'],
  ['a slash inside a parameter', '/v1/rooms/{id}', { id: 'a/b' }, '/v1/rooms/a%2Fb'],
  ['a parameter of two dots', '/v1/rooms/{id}/kicks', { id: '..' }, '/v1/rooms/%2E%2E/kicks'],
  ['a parameter of one dot', '/v1/rooms/{id}', { id: '.' }, '/v1/rooms/%2E'],
  ['dots inside a name stay', '/v1/me/space/layouts/{theme}', { theme: 'theme.oat-sage' }, '/v1/me/space/layouts/theme.oat-sage'],
  ['an empty parameter', '/v1/rooms/{id}/kicks', {}, '/v1/rooms/kicks'],
  ['dot segments of the template', '/v1/./me/../rooms//x', {}, '/v1/rooms/x'],
  ['the query is kept', '/v1/accounts?ids={ids}', { ids: 'a,b' }, '/v1/accounts?ids=a%2Cb'],
  ['a trailing slash is kept', '/v1/rooms/{id}/members/{who}', { id: 'x' }, '/v1/rooms/x/members/'],
];
for (const [name, template, params, want] of cases) {
  test('path: ' + name, () => assert.equal(fillPath(template, params), want));
}

test('normalising keeps a clean path unchanged', () => {
  assert.equal(normalisePath('/v1/me/jam-time'), '/v1/me/jam-time');
  assert.equal(normalisePath('/v1//me/'), '/v1/me/');
});
