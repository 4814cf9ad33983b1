// The named actions are one written list (ACTION_NAMES): each registered once by its owner, and
// every call and every `has` names one of them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ACTION_NAMES } from '../../../src/stage/actions.js';
import { pageSources, parseModule, walk, calleeText, literal } from '../page-sources.mjs';

const OWN = new Set(['register', 'has']);

// The registry's names in a module: `page.actions`, `actions` taken from `page` by
// destructuring, and the name the module imports it by from the stage's actions.js.
function registryNames(tree) {
  const names = new Set(['page.actions']);
  for (const node of tree.body) {
    if (node.type !== 'ImportDeclaration' || !/^(\.\.\/stage|\.)\/actions\.js$/.test(node.source.value)) continue;
    for (const s of node.specifiers) if (s.type === 'ImportSpecifier' && s.imported.name === 'actions') names.add(s.local.name);
  }
  walk(tree, (node) => {
    if (node.type !== 'VariableDeclarator' || node.id.type !== 'ObjectPattern' || calleeText(node.init || {}) !== 'page') return;
    for (const p of node.id.properties) if (p.type === 'Property' && p.key.name === 'actions') names.add(p.value.name);
  });
  return names;
}

// Another thing declared under the registry's name in a module that imports it.
function shadows(tree, registry) {
  const found = [];
  walk(tree, (node) => {
    if (node.type === 'VariableDeclarator' && node.id.type === 'Identifier' && registry.has(node.id.name)) found.push(node);
  });
  return found;
}

/** What `sources` ({file: text}) do with the registry, checked against `names`: the problems found. */
function actionProblems(sources, names) {
  const registered = new Map();
  const problems = [];
  for (const [file, text] of Object.entries(sources)) {
    const tree = parseModule(text);
    const registry = registryNames(tree);
    for (const node of shadows(tree, registry)) problems.push(file + ':' + node.loc.start.line + ' declares another ' + node.id.name);
    walk(tree, (node) => {
      if (node.type !== 'CallExpression' || node.callee.type !== 'MemberExpression') return;
      const owner = calleeText(node.callee.object);
      if (owner === null || !registry.has(owner) || node.callee.computed) return;
      const method = node.callee.property.name;
      const at = file + ':' + node.loc.start.line;
      if (!OWN.has(method)) {
        if (!names.includes(method)) problems.push(at + ' calls ' + method + ', which no owner registers (not in ACTION_NAMES)');
        return;
      }
      const name = literal(node.arguments[0]);
      if (name === null) problems.push(at + ' ' + method + ' by a name the check cannot read');
      else if (!names.includes(name)) problems.push(at + ' ' + method + ' ' + name + ', not in ACTION_NAMES');
      else if (method === 'register') registered.set(name, [...(registered.get(name) || []), at]);
    });
  }
  for (const name of names) {
    const at = registered.get(name) || [];
    if (at.length !== 1) problems.push(name + ' registered ' + at.length + ' times' + (at.length ? ': ' + at.join(', ') : ''));
  }
  return problems;
}

const owner = "export function install(page) { page.actions.register('joinRoom', () => {}); page.actions.register('openUserCard', () => {}); }";
const caller = "import { actions } from '../stage/actions.js';\nexport const go = () => actions.joinRoom('K7RM3Q');";
const cases = [
  { name: 'each name registered once, called by name', files: {}, problems: [] },
  { name: 'a call of an action nobody registers', files: { 'room/caller.js': caller + "\nactions.joinRom('K7RM3Q');" }, problems: ['room/caller.js:3 calls joinRom, which no owner registers (not in ACTION_NAMES)'] },
  { name: 'a name registered twice', files: { 'room/index.js': "export function install(page) { page.actions.register('joinRoom', () => {}); }" }, problems: ['joinRoom registered 2 times: hall/index.js:1, room/index.js:1'] },
  { name: 'a listed name nobody registers', files: { 'hall/index.js': "export function install(page) { page.actions.register('joinRoom', () => {}); }" }, problems: ['openUserCard registered 0 times'] },
  { name: 'a registration off the list', files: { 'music/index.js': "export function install(page) { page.actions.register('focusPlayer', () => {}); }" }, problems: ['music/index.js:1 register focusPlayer, not in ACTION_NAMES'] },
  { name: 'asking for a name off the list', files: { 'room/tour.js': "import { actions } from '../stage/actions.js';\nactions.has('helpFontSize');" }, problems: ['room/tour.js:2 has helpFontSize, not in ACTION_NAMES'] },
  { name: 'a name the check cannot read', files: { 'room/caller.js': caller + "\nconst which = 'joinRoom';\nactions.has(which);" }, problems: ['room/caller.js:4 has by a name the check cannot read'] },
  { name: 'another object called actions is not the registry', files: { 'people/user-card.js': "const actions = document.createElement('div');\nactions.append('x');" }, problems: [] },
  { name: 'the registry taken from the page record', files: { 'people/index.js': "export function install(page) { const { actions } = page; actions.register('openUserCard', () => {}); actions.openUserCrad(); }" }, problems: ['people/index.js:1 calls openUserCrad, which no owner registers (not in ACTION_NAMES)', 'openUserCard registered 2 times: hall/index.js:1, people/index.js:1'] },
  { name: "a local under the registry's name", files: { 'room/caller.js': caller + "\nfunction row() { const actions = document.createElement('div'); actions.append('x'); }" }, problems: ['room/caller.js:3 declares another actions', 'room/caller.js:3 calls append, which no owner registers (not in ACTION_NAMES)'] },
];

for (const c of cases) {
  test('action names: ' + c.name, () => {
    const sources = { 'hall/index.js': owner, 'room/caller.js': caller, ...c.files };
    assert.deepEqual(actionProblems(sources, ['joinRoom', 'openUserCard']), c.problems);
  });
}

test('action names: the page registers each listed action once and calls only listed ones', () => {
  assert.deepEqual(actionProblems(pageSources(), ACTION_NAMES), []);
});
