// A renderer knows whether what it shows changed through the one helper, changed() in
// base/dom.js, and a listener of the engine's state through state.onChange with a selector of
// what it reads: no module keeps a signature of its own (a JSON.stringify or a join of its
// inputs, or a field named …sig or …signature) and compares it by hand, no listener selects the
// whole state, and outside engine/ the snapshot is read through its selectors.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSources, parseModule, walk } from './page-sources.mjs';

// The helper itself is where the comparison lives.
const HELPER = 'base/dom.js';
const COMPARE = new Set(['===', '!==', '==', '!=']);
const SIG_NAME = /(^|[a-z_])(sig|Sig|signature|Signature)$/;

const nameOf = (node) => (node.type === 'Identifier' ? node.name
  : node.type === 'MemberExpression' && !node.computed && node.property.type === 'Identifier' ? node.property.name : null);

// JSON.stringify(…) or a ….join(…): a signature built on the spot.
function builtSignature(node) {
  if (!node || node.type !== 'CallExpression' || node.callee.type !== 'MemberExpression' || node.callee.computed) return false;
  const { object, property } = node.callee;
  if (object.type === 'Identifier' && object.name === 'JSON' && property.name === 'stringify') return true;
  return property.name === 'join';
}

// Calls `visit(node, scopes)` on every node, parents first; `scopes` are the functions (and the
// module) around the node, innermost last.
function walkScopes(node, visit, scopes = []) {
  if (!node || typeof node.type !== 'string') return;
  visit(node, scopes);
  const inner = /Function/.test(node.type) || node.type === 'Program' ? [...scopes, node] : scopes;
  for (const value of Object.values(node)) {
    if (Array.isArray(value)) for (const item of value) walkScopes(item, visit, inner);
    else if (value && typeof value === 'object') walkScopes(value, visit, inner);
  }
}

const isStringify = (node) => builtSignature(node) && node.callee.property.name === 'stringify';

/** The listeners of one module that select the whole state (`onChange((s) => s, …)`): their lines. */
export function wholeStateListeners(text) {
  const found = [];
  walk(parseModule(text), (node) => {
    if (node.type !== 'CallExpression' || nameOf(node.callee) !== 'onChange') return;
    const select = node.arguments[0];
    if (select && select.type === 'ArrowFunctionExpression' && select.params.length === 1 && select.params[0].type === 'Identifier'
      && select.body.type === 'Identifier' && select.body.name === select.params[0].name) found.push(node.loc.start.line);
  });
  return found;
}

/** The lines of one module that read `pageState.state` itself. */
export function rawStateReads(text) {
  const found = [];
  walk(parseModule(text), (node) => {
    if (node.type === 'MemberExpression' && !node.computed && node.property.name === 'state' && nameOf(node.object) === 'pageState') {
      found.push(node.loc.start.line);
    }
  });
  return found;
}

/** The hand-made signature checks of one module: [{line, text}] with the line's source. */
export function handMadeChecks(text) {
  const tree = parseModule(text);
  const lines = text.split('\n');
  // The names each scope binds to a built signature (`const key = [a, b].join()`).
  const bound = new Map();
  const bind = (scopes, name) => {
    const scope = scopes[scopes.length - 1];
    if (!bound.has(scope)) bound.set(scope, new Set());
    bound.get(scope).add(name);
  };
  walkScopes(tree, (node, scopes) => {
    if (node.type === 'VariableDeclarator' && node.id.type === 'Identifier' && builtSignature(node.init)) bind(scopes, node.id.name);
    if (node.type === 'AssignmentExpression' && node.left.type === 'Identifier' && builtSignature(node.right)) bind(scopes, node.left.name);
  });
  const signature = (node, scopes) => builtSignature(node) || SIG_NAME.test(nameOf(node) || '')
    || (node.type === 'Identifier' && scopes.some((scope) => bound.has(scope) && bound.get(scope).has(node.name)));
  const found = [];
  const add = (node) => found.push({ line: node.loc.start.line, text: lines[node.loc.start.line - 1].trim() });
  walkScopes(tree, (node, scopes) => {
    // Two values compared by their JSON (two signatures built on the spot) is an equality, not a memo.
    if (node.type === 'BinaryExpression' && COMPARE.has(node.operator)
      && (signature(node.left, scopes) || signature(node.right, scopes)) && !(builtSignature(node.left) && builtSignature(node.right))) add(node);
    // A JSON of some inputs kept in a holder, for a later comparison.
    if (node.type === 'AssignmentExpression' && node.left.type === 'MemberExpression' && isStringify(node.right)) add(node);
  });
  return found;
}

const cases = [
  { name: 'a JSON signature kept and compared', text: 'const v = {};\nexport function draw(a) {\n  const sig = JSON.stringify([a]);\n  if (sig === v.sig) return;\n  v.sig = sig;\n}', lines: [4] },
  { name: 'a joined key kept in a closure', text: 'let last = null;\nexport function draw(a, b) {\n  const key = [a, b].join();\n  if (key === last) return;\n  last = key;\n}', lines: [4] },
  { name: 'a stored signature compared with a literal', text: "const s = { headSig: '' };\nexport const empty = () => s.headSig !== '[]';", lines: [2] },
  { name: 'a signature from a function, compared with the stored one', text: 'const w = {};\nconst signature = () => 1;\nexport function f() {\n  const now = signature();\n  if (now !== w.signature) w.signature = now;\n}', lines: [5] },
  { name: 'a JSON kept in a holder and compared later', text: 'const room = {};\nexport function set(c) { room.raw = JSON.stringify(c); }\nexport const same = (c) => JSON.stringify(c) === room.raw;', lines: [2, 3] },
  { name: 'a row signature compared with the kept row\'s', text: 'export function keep(old, rowSig) {\n  return old && old.sig === rowSig;\n}', lines: [2] },
  { name: 'the one helper', text: "import { changed } from '../base/dom.js';\nconst v = {};\nexport function draw(a) {\n  if (!changed(v, 'sig', [a])) return;\n}", lines: [] },
  { name: 'a reset of the helper\'s field', text: "const v = { sig: '' };\nexport function reset() { v.sig = ''; }", lines: [] },
  { name: 'two values compared by their JSON', text: 'export const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);', lines: [] },
  { name: 'two paths compared by their joins', text: "export const lit = (p, q) => p.join('/') === q.join('/');", lines: [] },
  { name: 'a key bound in another function', text: "export function a(x) { const key = [x].join(); return key; }\nexport const b = (event, key) => key === 'room';", lines: [] },
  { name: 'a text joined into a field', text: "export function f(ed, list) { ed.text = list.join(''); }", lines: [] },
  { name: 'a JSON written to storage', text: "export function save(s, v) { s.setItem('k', JSON.stringify(v)); }", lines: [] },
];

for (const c of cases) {
  test('hand-made change checks are found: ' + c.name, () => {
    assert.deepEqual(handMadeChecks(c.text).map((f) => f.line), c.lines);
  });
}

test('no module keeps a signature of its own: renderers use changed(), listeners state.onChange', () => {
  const found = [];
  for (const [file, text] of Object.entries(pageSources())) {
    if (file === HELPER) continue;
    for (const f of handMadeChecks(text)) found.push('src/' + file + ':' + f.line + ': ' + f.text);
  }
  assert.deepEqual(found, [], 'hand-made change checks (use changed() from base/dom.js, or state.onChange):\n' + found.join('\n'));
});

test('listeners of the whole state and raw reads of the snapshot are found', () => {
  const text = [
    "import { pageState, onChange } from '../engine/page-state.js';",
    'onChange((s) => s, () => {});',
    'onChange((s) => s.banned, () => {});',
    'page.state.onChange((state) => state, () => {});',
    'export const name = () => pageState.state && pageState.state.name;',
    'export const live = () => pageState.live;',
  ].join('\n');
  assert.deepEqual(wholeStateListeners(text), [2, 4]);
  assert.deepEqual(rawStateReads(text), [5, 5]);
});

test('every listener selects what it reads; outside engine/ the snapshot is read through its selectors', () => {
  const found = [];
  for (const [file, text] of Object.entries(pageSources())) {
    for (const line of wholeStateListeners(text)) found.push('src/' + file + ':' + line + ': a listener of the whole state');
    if (!file.startsWith('engine/')) for (const line of rawStateReads(text)) found.push('src/' + file + ':' + line + ': reads pageState.state');
  }
  assert.deepEqual(found, []);
});
