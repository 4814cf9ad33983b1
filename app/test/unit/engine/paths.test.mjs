// The REST paths the page builds: one encoded segment per parameter, no dot segments,
// no doubled slashes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fillPath, normalisePath, createEngineBridge } from '../../../src/engine/engine-bridge.js';

const cases = [
  ['a plain id', '/v1/rooms/{id}/kicks', { id: 'r1' }, '/v1/rooms/r1/kicks'],
  ['a slash inside a parameter', '/v1/rooms/{id}', { id: 'a/b' }, '/v1/rooms/a%2Fb'],
  ['a parameter of two dots', '/v1/rooms/{id}/kicks', { id: '..' }, '/v1/rooms/%2E%2E/kicks'],
  ['a parameter of one dot', '/v1/rooms/{id}', { id: '.' }, '/v1/rooms/%2E'],
  ['dots inside a name stay', '/v1/me/space/layouts/{theme}', { theme: 'theme.oat-sage' }, '/v1/me/space/layouts/theme.oat-sage'],
  ['dot segments of the template', '/v1/./me/../rooms//x', {}, '/v1/rooms/x'],
  ['the query is kept', '/v1/accounts?ids={ids}', { ids: 'a,b' }, '/v1/accounts?ids=a%2Cb'],
  ['a trailing slash is kept', '/v1/rooms/{id}/', { id: 'x' }, '/v1/rooms/x/'],
  ['a number of 0', '/v1/me/inbox/{id}', { id: 0 }, '/v1/me/inbox/0'],
];
for (const [name, template, params, want] of cases) {
  test('path: ' + name, () => assert.equal(fillPath(template, params), want));
}

// Without its value the path would collapse into another resource (/v1/rooms/kicks).
for (const [name, params] of [['a missing', {}], ['a null', { id: null }], ['an empty', { id: '' }]]) {
  test('path: ' + name + ' parameter is refused', () => {
    assert.throws(() => fillPath('/v1/rooms/{id}/kicks', params), (e) => e.code === 'missing_parameter' && /「id」/.test(e.message));
  });
}

test('a REST call with a missing parameter is refused without reaching the engine', async () => {
  const calls = [];
  const bridge = createEngineBridge({ __VANTRELO_SHELL__: { invoke: async (cmd, args) => { calls.push([cmd, args]); return null; }, listen: async () => () => {} } });
  await assert.rejects(bridge.apiCall('POST', '/v1/rooms/{id}/kicks', { params: {}, body: { account_id: 'a' } }), (e) => e.code === 'missing_parameter');
  assert.deepEqual(calls.filter(([cmd]) => cmd === 'vt_command'), []);
});

test('normalising keeps a clean path unchanged', () => {
  assert.equal(normalisePath('/v1/me/jam-time'), '/v1/me/jam-time');
  assert.equal(normalisePath('/v1//me/'), '/v1/me/');
});
