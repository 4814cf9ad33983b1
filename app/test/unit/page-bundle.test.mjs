// The two builds of the page: the product's bundle carries no test handle; the test build is the
// same files with a bundle that does.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { EXPECTED_FILES } from '../../tools/build.mjs';
import { app } from './page-sources.mjs';

const read = (folder, file) => readFileSync(join(app, folder, file));

test('the product bundle has no page handle; the test build differs from it in the bundle alone', () => {
  assert.equal(read('dist', 'app/app.min.js').includes('__vtPage'), false, 'dist/ (run node tools/build.mjs first)');
  assert.equal(read('dist-test', 'app/app.min.js').includes('__vtPage'), true, 'dist-test/');
  for (const file of EXPECTED_FILES.filter((f) => f !== 'app/app.min.js')) {
    assert.ok(read('dist', file).equals(read('dist-test', file)), file);
  }
});
