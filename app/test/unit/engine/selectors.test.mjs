// The snapshot's readings: each selector over a missing snapshot, an empty one and the values the
// engine may send; and a selection of parts, which brings a change listener only what changed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { accountMode, accountDisplayName, opening, channelList, dawOffered, audioSwitching, micPending, noInputDevice } from '../../../src/engine/selectors.js';
import { onChange, runStateListeners, selectParts } from '../../../src/engine/page-state.js';

const channels = [[0, { db: -6 }], [2, { db: 0 }]];
const rows = [
  ['accountMode', accountMode, [[null, null], [{}, null], [{ mode: '' }, null], [{ mode: 'production' }, 'production']]],
  ['accountDisplayName', accountDisplayName, [[null, null], [{ account: null }, null], [{ account: { display_name: 'Amy' } }, 'Amy'], [{ name: 'local', account: {} }, null]]],
  ['opening', opening, [[null, null], [{ opening: null }, null], [{ opening: { code: 'K7RM3Q', seconds: 4 } }, { code: 'K7RM3Q', seconds: 4 }]]],
  ['channelList', channelList, [[null, []], [{ channels: 'x' }, []], [{ channels }, channels]]],
  ['dawOffered', dawOffered, [[null, false], [{ daw_offer: null }, false], [{ daw_offer: { name: 'DAW' } }, true]]],
  ['audioSwitching', audioSwitching, [[null, false], [{ switching: 'yes' }, false], [{ switching: true }, true]]],
  ['micPending', micPending, [[null, false], [{ mic_pending: 1 }, false], [{ mic_pending: true }, true]]],
  ['noInputDevice', noInputDevice, [[null, false], [{ no_input: 'true' }, false], [{ no_input: true }, true]]],
];

for (const [name, select, cases] of rows) {
  test('selector ' + name + ': a missing snapshot, odd values and the engine\'s own', () => {
    for (const [s, want] of cases) assert.deepEqual(select(s), want, JSON.stringify(s));
  });
}

test('a selection of parts calls its listener once per change of a part, never for a new snapshot with the same parts', () => {
  const heard = [];
  const events = { lobby_chat: { messages: [] } };
  onChange(selectParts((s) => s.account, (s) => s.events), ([account, ev]) => heard.push([account, ev === events ? 'same events' : 'new events']));
  const rounds = [
    { account: 'a', events, meters: 1 },
    { account: 'a', events, meters: 2 },   // a meters push: a new snapshot, the same parts
    { account: 'a', events: { ...events }, meters: 2 },
    { account: 'b', events, meters: 3 },
    { account: 'b', events, meters: 4 },
  ];
  for (const s of rounds) runStateListeners(s, { logError: (label, error) => { throw error; } });
  assert.deepEqual(heard, [['a', 'same events'], ['a', 'new events'], ['b', 'same events']]);
});
