// Checks the built page: every sprite sheet has the size its pack fixes, and the
// four manifests pass the page's own validator. Run after the build.
import { readFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { PNG } from 'pngjs';
import { validateCharacterManifest } from '../src/avatar/character-pack.js';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const chars = join(root, 'dist', 'app', 'assets', 'characters');

// id: [sheet width, sheet height, cell, columns]
export const SHEETS = {
  'blues-guitarist': [1824, 384, 96, 19],
  'beanie-bassist': [1056, 384, 96, 11],
  'tophat-guitarist': [1056, 384, 96, 11],
  shadow: [1536, 1024, 256, 6],
};

export function checkAssets(dir = chars) {
  const problems = [];
  const schema = JSON.parse(readFileSync(join(dir, 'manifest.schema.json'), 'utf8'));
  for (const [id, [w, h, cell, columns]] of Object.entries(SHEETS)) {
    const manifest = JSON.parse(readFileSync(join(dir, id, 'manifest.json'), 'utf8'));
    for (const message of validateCharacterManifest(manifest, schema)) problems.push(id + ': ' + message);
    if (manifest.id !== id) problems.push(id + ': manifest 的 id 跟資料夾不同');
    const png = PNG.sync.read(readFileSync(join(dir, id, manifest.image || 'sprites.png')));
    if (png.width !== w || png.height !== h) problems.push(id + ': sheet is ' + png.width + 'x' + png.height + ', wants ' + w + 'x' + h);
    if (manifest.cell[0] !== cell || manifest.cell[1] !== cell || manifest.columns !== columns) problems.push(id + ': cell or columns differ');
    if (png.width !== manifest.cell[0] * manifest.columns || png.height !== manifest.cell[1] * manifest.directions.length) {
      problems.push(id + ': 角色圖集尺寸不符');
    }
  }
  return problems;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const problems = checkAssets();
  for (const p of problems) console.error('asset check: ' + p);
  if (problems.length) process.exit(1);
  console.log('page: ' + Object.keys(SHEETS).length + ' sprite sheets and manifests check out');
}
