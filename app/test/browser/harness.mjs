// Browser test harness: a static server on 127.0.0.1 over the page output and
// Debian's Chromium driven by playwright-core. Every wait is bounded.
import http from 'node:http';
import { readFile, mkdtemp, mkdir, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, extname, normalize, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import * as esbuild from 'esbuild';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const DIST = join(root, 'dist');
export const ARTEFACTS = join(root, 'test-results');

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.json': 'application/json',
  '.png': 'image/png', '.woff2': 'font/woff2', '.txt': 'text/plain; charset=utf-8',
};

export function startServer({ delays = {}, missing = [] } = {}) {
  const server = http.createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = normalize(join(DIST, path));
    if (!file.startsWith(DIST) || missing.includes(path)) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      const wait = delays[path] || 0;
      setTimeout(() => {
        res.writeHead(200, { 'content-type': TYPES[extname(file)] || 'application/octet-stream' });
        res.end(body);
      }, wait);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({ url: 'http://127.0.0.1:' + port + '/app/index.html', close: () => new Promise((r) => { server.close(r); server.closeAllConnections(); }) });
    });
  });
}

export async function launch() {
  const dir = await mkdtemp(join(tmpdir(), 'vt-page-'));
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1100, height: 820 },
    deviceScaleFactor: 1,
    timeout: 30000,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  context.setDefaultTimeout(10000);
  return {
    context,
    async close() {
      await context.close();
      await rm(dir, { recursive: true, force: true });
    },
  };
}

export async function screenshot(page, name) {
  await mkdir(ARTEFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTEFACTS, name + '.png') });
}

// The fake shell over the fake engine as one init script (window.__fakeConfig first).
let fakeShellCode = null;
export function fakeShellScript(config = {}) {
  if (!fakeShellCode) {
    fakeShellCode = esbuild.buildSync({
      entryPoints: [join(root, 'test', 'doubles', 'fake-shell.mjs')], bundle: true, format: 'iife', write: false, logLevel: 'warning',
    }).outputFiles[0].text;
  }
  return 'window.__fakeConfig = ' + JSON.stringify(config) + ';\n' + fakeShellCode;
}
