// The page's modules as syntax trees, for the checks that read how the modules call each other.
import { readFileSync, readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import * as acorn from 'acorn';

export const app = join(dirname(fileURLToPath(import.meta.url)), '..', '..');

/** Every module under src/: {file: text}, files relative to src/ with forward slashes. */
export function pageSources() {
  const src = join(app, 'src');
  const files = readdirSync(src, { recursive: true }).filter((f) => f.endsWith('.js')).map((f) => f.split('\\').join('/'));
  return Object.fromEntries(files.map((f) => [f, readFileSync(join(src, f), 'utf8')]));
}

/** The module's syntax tree, with line numbers. */
export const parseModule = (text) => acorn.parse(text, { ecmaVersion: 'latest', sourceType: 'module', locations: true });

/** Calls `visit` on every node of the tree, parents first. */
export function walk(node, visit) {
  if (!node || typeof node.type !== 'string') return;
  visit(node);
  for (const value of Object.values(node)) {
    if (Array.isArray(value)) for (const item of value) walk(item, visit);
    else if (value && typeof value === 'object') walk(value, visit);
  }
}

/** The dotted text of a callee (`engineBridge.command`, `page.actions.joinRoom`), else null. */
export function calleeText(node) {
  if (node.type === 'Identifier') return node.name;
  if (node.type === 'MemberExpression' && !node.computed && node.property.type === 'Identifier') {
    const object = calleeText(node.object);
    return object === null ? null : object + '.' + node.property.name;
  }
  return null;
}

/** The string a literal argument holds, else null. */
export const literal = (node) => (node && node.type === 'Literal' && typeof node.value === 'string' ? node.value : null);
