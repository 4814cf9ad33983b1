// The page's two checks catch what they are for: the import rule (dependency-cruiser with the
// page's own rules file) over small planted trees, and the linter (ESLint with the page's own
// config) over planted modules.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, mkdir, writeFile, rm } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { cruise } from 'dependency-cruiser';
import { ESLint } from 'eslint';

const app = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const rules = createRequire(import.meta.url)(join(app, '.dependency-cruiser.cjs'));

// A tree that keeps the rule: a base module, a stage module over it, a feature with its face.
const clean = {
  'base/dom.js': 'export const el = 1;',
  'stage/stage.js': "import { el } from '../base/dom.js';\nexport const stage = el;",
  'hall/hall.js': "import { stage } from '../stage/stage.js';\nexport const hall = stage;",
  'hall/index.js': "import { hall } from './hall.js';\nexport const install = () => hall;",
  'room/sidebar.js': "import { stage } from '../stage/stage.js';\nexport const sidebar = stage;",
  'room/index.js': "import { sidebar } from './sidebar.js';\nexport const install = () => sidebar;",
  'main.js': "import * as hall from './hall/index.js';\nimport * as room from './room/index.js';\nhall.install();\nroom.install();",
};

const cases = [
  { name: 'a tree that keeps the rule', files: {}, broken: [] },
  { name: 'an upward import: base reaches into the stage', files: { 'base/dom.js': "import { stage } from '../stage/stage.js';\nexport const el = stage;" }, broken: ['no-upward-import', 'no-cycle'] },
  { name: 'an upward import: the stage reaches into a feature', files: { 'stage/stage.js': "import { hall } from '../hall/hall.js';\nexport const stage = hall;" }, broken: ['no-upward-import', 'no-cycle'] },
  { name: "a sideways import into another feature's module", files: { 'room/sidebar.js': "import { hall } from '../hall/hall.js';\nexport const sidebar = hall;" }, broken: ['no-feature-import'] },
  { name: "a feature importing another's index.js", files: { 'room/sidebar.js': "import { install } from '../hall/index.js';\nexport const sidebar = install;" }, broken: ['no-feature-import'] },
  { name: "a feature's face importing another's index.js", files: { 'room/index.js': "import { sidebar } from './sidebar.js';\nimport * as hall from '../hall/index.js';\nexport const install = () => [sidebar, hall];" }, broken: ['no-feature-import'] },
  { name: 'main.js past a feature\'s index.js', files: { 'main.js': "import { hall } from './hall/hall.js';\nhall();" }, broken: ['feature-through-index'] },
  { name: 'a feature reaching up to main.js', files: { 'hall/hall.js': "import './../main.js';\nexport const hall = 1;" }, broken: ['no-upward-import', 'no-cycle'] },
  { name: 'a cycle inside one folder', files: { 'hall/hall.js': "import { install } from './index.js';\nexport const hall = install;" }, broken: ['no-cycle'] },
];

async function plant(files) {
  const dir = await mkdtemp(join(tmpdir(), 'vt-rules-'));
  for (const [path, text] of Object.entries({ ...clean, ...files })) {
    await mkdir(dirname(join(dir, 'src', path)), { recursive: true });
    await writeFile(join(dir, 'src', path), text + '\n');
  }
  return dir;
}

for (const c of cases) {
  test('import rule: ' + c.name, async () => {
    const dir = await plant(c.files);
    try {
      const { output } = await cruise(['src'], { ruleSet: rules, validate: true, baseDir: dir, moduleSystems: ['es6'] });
      const broken = [...new Set(output.summary.violations.map((v) => v.rule.name))].sort();
      assert.deepEqual(broken, [...c.broken].sort(), JSON.stringify(output.summary.violations.map((v) => [v.rule.name, v.from, v.to])));
    } finally {
      await rm(dir, { recursive: true, force: true });
    }
  });
}

const lintCases = [
  { name: 'browser globals and used names', text: "import { el } from './base/dom.js';\nrequestAnimationFrame(() => el(document.body, window.innerWidth));\n", broken: [] },
  { name: 'an import nobody uses', text: "import { el, svg } from './base/dom.js';\nel(document.body);\n", broken: ['no-unused-vars'] },
  { name: 'a global that does not exist', text: "export const size = () => innerWidht * 2;\n", broken: ['no-undef'] },
  { name: 'a node global in the page', text: "export const here = () => process.cwd();\n", broken: ['no-undef'] },
];

for (const c of lintCases) {
  test('linter: ' + c.name, async () => {
    const eslint = new ESLint({ cwd: app });
    const [result] = await eslint.lintText(c.text, { filePath: join(app, 'src', 'planted.js') });
    assert.deepEqual([...new Set(result.messages.map((m) => m.ruleId))].sort(), c.broken, JSON.stringify(result.messages));
  });
}
