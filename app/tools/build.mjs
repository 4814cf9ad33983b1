// Builds the page output folder dist/: exactly the files the shell embeds under /app/; and
// its test build dist-test/, the same files with the tests' page handle (src/page-handle.js)
// in the bundle, which the browser tests serve and a shell built with tests embeds.
// Run: node tools/build.mjs
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, statSync, copyFileSync, readdirSync, cpSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';
import { checkInlineScripts } from './es5-check.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const dist = join(root, 'dist');
const out = join(dist, 'app');
const testDist = join(root, 'dist-test');
const gen = join(root, 'build', 'gen');
const fontCache = join(root, 'build', 'font');
const PCF = '/usr/share/fonts/X11/misc/wenquanyi_9pt.pcf';
const LICENCE = '/usr/share/doc/xfonts-wqy/copyright';
export const PACK_IDS = ['blues-guitarist', 'beanie-bassist', 'tophat-guitarist', 'shadow'];

export const EXPECTED_FILES = [
  'app/index.html', 'app/app.min.js', 'app/fonts/Cubic_11.woff2', 'app/fonts/OFL.txt',
  'app/assets/characters/manifest.schema.json',
  ...PACK_IDS.flatMap((id) => ['app/assets/characters/' + id + '/manifest.json', 'app/assets/characters/' + id + '/sprites.png']),
].sort();

const node = (script, ...args) => execFileSync(process.execPath, [join(root, 'tools', script), ...args], { stdio: 'inherit' });
const newer = (target, sources) => existsSync(target) && sources.every((s) => statSync(s).mtimeMs <= statSync(target).mtimeMs);

function listFiles(dir, base = dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = join(dir, e.name);
    return e.isDirectory() ? listFiles(p, base) : [relative(base, p).split('\\').join('/')];
  });
}

async function main() {
  const html = readFileSync(join(root, 'index.html'), 'utf8');
  checkInlineScripts(html);

  mkdirSync(gen, { recursive: true });
  node('gen-avatar-art.mjs', join(gen, 'avatar-art.js'));
  node('gen-art-data.mjs', join(gen, 'art-data.js'));

  rmSync(dist, { recursive: true, force: true });
  mkdirSync(join(out, 'fonts'), { recursive: true });

  await bundle({ entryPoints: [join(root, 'src', 'main.js')], outfile: join(out, 'app.min.js') });

  copyFileSync(join(root, 'index.html'), join(out, 'index.html'));

  const chars = join(out, 'assets', 'characters');
  node('gen-characters.mjs', chars);
  copyFileSync(join(root, 'assets', 'characters', 'manifest.schema.json'), join(chars, 'manifest.schema.json'));
  for (const id of PACK_IDS) copyFileSync(join(root, 'assets', 'characters', id, 'manifest.json'), join(chars, id, 'manifest.json'));

  mkdirSync(fontCache, { recursive: true });
  const woff2 = join(fontCache, 'Cubic_11.woff2');
  const script = join(root, 'tools', 'build-font.py');
  if (!newer(woff2, [PCF, script, LICENCE])) {
    console.log('page: building the pixel font from ' + PCF);
    execFileSync('/usr/bin/python3', [script, PCF, woff2, join(fontCache, 'OFL.txt'), join(root, 'build', 'font-probe.json'), LICENCE], { stdio: 'inherit' });
  }
  copyFileSync(woff2, join(out, 'fonts', 'Cubic_11.woff2'));
  copyFileSync(join(fontCache, 'OFL.txt'), join(out, 'fonts', 'OFL.txt'));

  checkFiles(dist);

  rmSync(testDist, { recursive: true, force: true });
  cpSync(dist, testDist, { recursive: true });
  await bundle({
    stdin: { contents: "import './src/main.js';\nimport './src/page-handle.js';\n", resolveDir: root, sourcefile: 'test-entry.js' },
    outfile: join(testDist, 'app', 'app.min.js'),
  });
  checkFiles(testDist);
}

const bundle = (options) => esbuild.build({
  bundle: true, minify: true, format: 'iife', target: ['chrome100', 'safari14.1'], legalComments: 'none', charset: 'utf8', logLevel: 'warning', ...options,
});

function checkFiles(folder) {
  const files = listFiles(folder).sort();
  if (JSON.stringify(files) !== JSON.stringify(EXPECTED_FILES)) {
    throw new Error('page output differs from the embedded asset list:\n' + files.join('\n'));
  }
  console.log('page: built ' + files.length + ' files in ' + relative(process.cwd(), folder) + '/');
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  main().catch((e) => {
    console.error(e.message || e);
    process.exit(1);
  });
}
