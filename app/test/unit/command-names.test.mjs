// The page and the fake engine speak the engine's one command vocabulary: every command name the
// page's modules send, and every command the fake engine answers, is one docs/commands.md lists.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { createFakeEngine } from '../doubles/fake-engine.mjs';
import { app, pageSources, parseModule, walk, calleeText, literal } from './page-sources.mjs';

const BRIDGE = 'engine/engine-bridge.js';

/** The command names docs/commands.md gives a heading each. */
function listedCommands(markdown) {
  return new Set([...markdown.matchAll(/^### `([^`]+)`$/gm)].map((m) => m[1]));
}

// The calls that send an engine command, its name the first argument: the bridge's own
// `command`/`send` inside the bridge, a bridge object's elsewhere, and the page's helpers.
function sendsCommand(callee, file) {
  if (callee === 'engineCommand' || callee === 'engineRead') return true;
  if (callee === 'command' || callee === 'send') return file === BRIDGE;
  return /(^|\.)(engineBridge|bridge)\.(command|send)$/.test(callee);
}

/**
 * The command names that `sources` ({file: text}, files relative to src/) send, as
 * [{file, line, name}], and the calls whose name is not a literal, as [{file, line}]. The
 * bridge forwards a name it was handed: its own calls may name a parameter.
 */
function sentCommands(sources) {
  const sent = [];
  const unreadable = [];
  for (const [file, text] of Object.entries(sources)) {
    walk(parseModule(text), (node) => {
      if (node.type !== 'CallExpression') return;
      const callee = calleeText(node.callee);
      if (callee === null || !sendsCommand(callee, file)) return;
      const first = node.arguments[0];
      const line = node.loc.start.line;
      if (literal(first) !== null) sent.push({ file, line, name: literal(first) });
      else if (!(file === BRIDGE && first && first.type === 'Identifier')) unreadable.push({ file, line });
    });
  }
  return { sent, unreadable };
}

const listed = listedCommands(readFileSync(join(app, '..', 'docs', 'commands.md'), 'utf8'));

const cases = [
  { name: 'a listed name through the page helper', files: { 'room/mixer.js': "engineCommand('mixer.channel', {});" }, sent: ['mixer.channel'], unlisted: [], unreadable: 0 },
  { name: 'a name the reference does not list', files: { 'room/mixer.js': "engineCommand('mixer.chanel', {});" }, sent: ['mixer.chanel'], unlisted: ['mixer.chanel'], unreadable: 0 },
  { name: "a bridge object's command and send", files: { 'people/chime.js': "page.bridge.command('chime', {});\nengineBridge.send('room.fly');" }, sent: ['chime', 'room.fly'], unlisted: ['room.fly'], unreadable: 0 },
  { name: 'a read by name', files: { 'music/recorder.js': "engineRead('settings.get');" }, sent: ['settings.get'], unlisted: [], unreadable: 0 },
  { name: 'a name the check cannot read', files: { 'setup/audio-setup.js': "const which = 'input.set';\nengineCommand(which, {});" }, sent: [], unlisted: [], unreadable: 1 },
  { name: 'the bridge forwarding its parameter, and its own literal', files: { [BRIDGE]: "function send(name) { return command(name); }\ncommand('state.get');" }, sent: ['state.get'], unlisted: [], unreadable: 0 },
  { name: "another module's send and command are not the bridge's", files: { 'people/chat-view.js': "send(said);\ncommand('x');\nsocket.send('y');" }, sent: [], unlisted: [], unreadable: 0 },
];

for (const c of cases) {
  test('command names: ' + c.name, () => {
    const { sent, unreadable } = sentCommands(c.files);
    assert.deepEqual(sent.map((s) => s.name), c.sent);
    assert.deepEqual(sent.filter((s) => !listed.has(s.name)).map((s) => s.name), c.unlisted);
    assert.equal(unreadable.length, c.unreadable);
  });
}

test('command names: every name the page sends is in docs/commands.md, and each is a literal', () => {
  const { sent, unreadable } = sentCommands(pageSources());
  assert.deepEqual(unreadable, [], 'a command sent by a name the check cannot read');
  assert.deepEqual(sent.filter((s) => !listed.has(s.name)), [], 'sent by the page, not in docs/commands.md');
  // the scan reaches the page's helpers and the bridge's own calls alike
  for (const name of ['room.join', 'settings.get', 'state.get', 'page.log', 'room.solo']) {
    assert.ok(sent.some((s) => s.name === name), name + ' is found among the page\'s calls');
  }
});

test('command names: every command the fake engine answers is in docs/commands.md', () => {
  const known = createFakeEngine().commands;
  assert.ok(known.length > 0);
  assert.deepEqual(known.filter((name) => !listed.has(name)), [], 'known to the fake engine, not in docs/commands.md');
});
