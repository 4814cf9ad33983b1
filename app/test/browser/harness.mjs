// Browser test harness: a static server on 127.0.0.1 over the page output and
// Debian's Chromium driven by playwright-core. Every wait is bounded.
import http from 'node:http';
import { readFile, mkdtemp, mkdir, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, extname, normalize, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import * as esbuild from 'esbuild';
import { before, after } from 'node:test';
import { startFakeApi } from '../doubles/fake-api.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const DIST = join(root, 'dist-test');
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

/** How the tests' Chromium starts, alone or as the run's shared one (browser-server.mjs). */
// The bound of a page load: four browsers at once on a busy machine.
export const PAGE_LOAD_MS = 60000;

/**
 * Fake time for the context's pages, paused about a second after `time`: it moves only when a
 * test runs it. The clock belongs to the context; once installed it flows with real time in the
 * pages already open until the pause, and a pause at a moment such a clock has passed throws.
 * So the pause is set from the clock's own time: `time` plus the real time since the install
 * (a busy machine can take seconds between the two calls), and later still should the pause
 * reach a page after that moment.
 */
export async function pausedClock(context, time = Date.now()) {
  const installed = Date.now();
  await context.clock.install({ time });
  for (let margin = 1000; ; margin *= 2) {
    try {
      await context.clock.pauseAt(time + (Date.now() - installed) + margin);
      return;
    } catch (e) {
      if (!/fast-forward to the past/.test(e.message) || margin >= PAGE_LOAD_MS) throw e;
    }
  }
}

export const BROWSER_OPTIONS = {
  executablePath: '/usr/bin/chromium',
  headless: true,
  timeout: 30000,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
};

/**
 * A browser context for one test file: a fresh context in the run's shared Chromium when
 * VT_PAGE_BROWSER names its endpoint (scripts/test-page.sh starts one), otherwise a Chromium of
 * its own with a temporary profile.
 */
export async function launch({ timezoneId, deviceScaleFactor = 1 } = {}) {
  const look = { viewport: { width: 1100, height: 820 }, deviceScaleFactor, ...(timezoneId ? { timezoneId } : {}) };
  let context;
  let release;
  const shared = process.env.VT_PAGE_BROWSER;
  if (shared) {
    const browser = await chromium.connect(shared, { timeout: 30000 });
    context = await browser.newContext(look);
    release = async () => { await context.close(); await browser.close(); };
  } else {
    const dir = await mkdtemp(join(tmpdir(), 'vt-page-'));
    context = await chromium.launchPersistentContext(dir, { ...BROWSER_OPTIONS, ...look });
    release = async () => { await context.close(); await rm(dir, { recursive: true, force: true }); };
  }
  context.setDefaultTimeout(10000);
  // Every load and reload gets the page-load bound, not the actions' shorter one.
  context.setDefaultNavigationTimeout(PAGE_LOAD_MS);
  // The hall's first-visit tips would cover the toolbar, the community pop-up the whole hall and
  // the room tours the room: seen and hidden, unless a test asks for them.
  await context.addInitScript(() => {
    try {
      if (localStorage.getItem('vt-test-tips') !== '1') for (const k of ['vt-help-tip-seen', 'vt-wardrobe-tip-seen']) localStorage.setItem(k, '1');
      if (localStorage.getItem('vt-test-community') !== '1') localStorage.setItem('vt-community-hide', '1');
      // The room tours likewise, unless the test is about them.
      if (localStorage.getItem('vt-test-tours') !== '1') for (const k of ['player', 'host', 'host-live', 'foh']) localStorage.setItem('vt-tour-' + k + '-seen', '1');
    } catch { /* no storage: nothing to see */ }
  });
  return { context, close: release };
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

/**
 * Opens the page over the fake shell and runs fake time until it has booted (untilBooted); a page
 * that does not boot is closed and the error goes up with its page errors. `initScript` (a
 * function) runs in the page before the shell's script, on every load.
 */
export async function openShellPage(browser, url, config = {}, { initScript = null } = {}) {
  // Paused: fake time moves only when the test runs it; loopback replies land in real time.
  await pausedClock(browser.context);
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  if (initScript) await page.addInitScript(initScript);
  await page.addInitScript(fakeShellScript(config));
  const close = async () => { await page.clock.resume(); await page.close(); };
  try {
    await page.goto(url);
    await untilBooted(page);
  } catch (e) {
    await close();
    throw new Error(e.message + (errors.length ? ' (page errors: ' + errors.join('; ') + ')' : ''), { cause: e });
  }
  return { page, errors, close };
}

/**
 * Runs fake time in 50 ms steps until `done()` (a node-side check, may be async) holds, for at
 * most `limitMs` of real time; answers whether it held. For what the browser does in real time,
 * however late on a busy machine: files over loopback, the resize after a new viewport size.
 */
export async function untilReal(page, done, limitMs = 60000) {
  const end = Date.now() + limitMs;
  for (;;) {
    await page.clock.runFor(50);
    if (await done()) return true;
    if (Date.now() > end) return false;
    await new Promise((r) => setTimeout(r, 5));
  }
}

/** Runs fake time until the page has booted, however late its files arrive; throws if it did not. */
export async function untilBooted(page, limitMs = 60000) {
  const booted = () => page.evaluate(() => document.getElementById('boot-screen').hidden && !!window.__vtPage);
  if (!(await untilReal(page, booted, limitMs))) throw new Error('the page did not boot');
}

/**
 * Gives the page a new viewport size and waits in real time until the browser's resize has
 * reached it at that size: the browser sends it at its next rendering step, whatever the page's
 * clock, and the page's own resize handlers (installed at start, before this listener) have run
 * by then. A size the page already has sends nothing and waits for nothing.
 */
export async function resizeTo(page, { width, height }, limitMs = 30000) {
  const seen = await page.evaluate(() => {
    if (!window.__vtResizedTo) window.addEventListener('resize', () => { window.__vtResizedTo = innerWidth + 'x' + innerHeight; });
    window.__vtResizedTo = 'none since';
    return innerWidth + 'x' + innerHeight;
  });
  await page.setViewportSize({ width, height });
  if (seen === width + 'x' + height) return;
  const arrived = () => page.evaluate((want) => window.__vtResizedTo === want, width + 'x' + height);
  if (!(await untilReal(page, arrived, limitMs))) throw new Error('the resize to ' + width + '×' + height + ' never reached the page');
}

/**
 * Sets the emulated reduced-motion preference and waits in real time until the page has seen
 * the change: the browser fires the media query's change at its next rendering step, whatever
 * the page's clock, and the page's own listeners (installed at start, before this one) have run
 * by then. A preference the page already has fires nothing and waits for nothing.
 */
export async function motionTo(page, reducedMotion, limitMs = 30000) {
  const want = reducedMotion === 'reduce';
  const had = await page.evaluate(() => {
    const query = matchMedia('(prefers-reduced-motion: reduce)');
    if (!window.__vtMotionSeen) {
      window.__vtMotionSeen = true;
      query.addEventListener('change', (e) => { window.__vtMotionIs = e.matches; });
    }
    window.__vtMotionIs = 'none since';
    return query.matches;
  });
  await page.emulateMedia({ reducedMotion });
  if (had === want) return;
  const seen = () => page.evaluate((w) => window.__vtMotionIs === w, want);
  if (!(await untilReal(page, seen, limitMs))) throw new Error('the reduced-motion change to ' + reducedMotion + ' never reached the page');
}

/** Runs fake time in small steps so that loopback replies land between them. */
export async function runFor(page, ms, step = 50) {
  for (let t = 0; t < ms; t += step) {
    await page.clock.runFor(Math.min(step, ms - t));
    await new Promise((r) => setTimeout(r, 2));
  }
}

/**
 * Moves fake time on by `ms` in one jump: the timers due in between fire once, at its end, as
 * after a sleep of the machine. For a span in which the page only waits for time to pass (what
 * it shows follows from the time since a moment it noted), with nothing to come over loopback.
 */
export async function leap(page, ms) {
  await page.clock.fastForward(ms);
  await page.clock.runFor(50);
}

/**
 * Runs fake time in 50 ms steps until `done()` (a node-side check, may be async) holds, at most
 * `limitMs` of fake time; answers whether it held. For waits on loopback replies.
 */
export async function runUntil(page, done, limitMs = 3000) {
  for (let t = 0; t <= limitMs; t += 50) {
    if (await done()) return true;
    await page.clock.runFor(50);
    await new Promise((r) => setTimeout(r, 5));
  }
  return !!(await done());
}

/** Joins the fake room by code the way the join flow does, and waits for the room scene. */
export async function enterRoom(page) {
  await page.evaluate(async () => {
    await window.__vtPage.engineBridge.send('room.join', { code: 'K7RM3Q' });
    window.__vtPage.presence.beginEntry(false, 5, 'code', 'player');
  });
  for (let i = 0; i < 40 && (await page.evaluate(() => window.__vtPage.stage.key)) !== 'room'; i++) await runFor(page, 100);
  await runFor(page, 200);
}

/** The page coordinates of the centre of stage tile (tx, ty). */
export function tileCentre(page, tx, ty) {
  return page.evaluate(([x, y]) => {
    const v = window.__vtPage.view;
    const r = document.getElementById('game').getBoundingClientRect();
    return { x: r.left + ((x + v.camera.ox + 0.5) * 48 * r.width) / v.viewW, y: r.top + ((y + v.camera.oy + 0.5) * 48 * r.height) / v.viewH };
  }, [tx, ty]);
}

/** The canvas pixel [r, g, b, a] under page point (x, y). */
export function pixelAt(page, x, y) {
  return page.evaluate(([px, py]) => {
    const c = document.getElementById('game');
    const r = c.getBoundingClientRect();
    const cx = Math.floor(((px - r.left) * c.width) / r.width);
    const cy = Math.floor(((py - r.top) * c.height) / r.height);
    return Array.from(c.getContext('2d').getImageData(cx, cy, 1, 1).data);
  }, [x, y]);
}

/** How many canvas pixels in the box around page point (x, y) have colour [r, g, b] (within 8). */
export function countColour(page, x, y, w, h, [r, g, b]) {
  return page.evaluate(([px, py, pw, ph, cr, cg, cb]) => {
    const c = document.getElementById('game');
    const rect = c.getBoundingClientRect();
    const k = c.width / rect.width;
    const d = c.getContext('2d').getImageData(Math.floor((px - rect.left) * k), Math.floor((py - rect.top) * k), Math.ceil(pw * k), Math.ceil(ph * k)).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) if (Math.abs(d[i] - cr) < 8 && Math.abs(d[i + 1] - cg) < 8 && Math.abs(d[i + 2] - cb) < 8) n += 1;
    return n;
  }, [x, y, w, h, r, g, b]);
}

/** Registers the file's page server, browser and (when asked) fake REST API; the fields fill in before the tests. */
export function browserSuite({ api = false, timezoneId, deviceScaleFactor } = {}) {
  const suite = { server: null, browser: null, api: null };
  before(async () => {
    suite.server = await startServer();
    suite.browser = await launch({ timezoneId, deviceScaleFactor });
    if (api) suite.api = await startFakeApi();
  });
  after(async () => {
    await suite.browser?.close();
    await suite.server?.close();
    await suite.api?.close();
  });
  return suite;
}

/**
 * Presses an element with the mouse at its centre, as a person does: the element under that
 * point must be it (or inside it), not a layer over it; then fake time runs on 100 ms.
 */
export async function press(page, selector) {
  const box = await page.locator(selector).boundingBox();
  if (!box) throw new Error(selector + ' is not on screen');
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  const over = await page.evaluate(([px, py, sel]) => {
    const e = document.elementFromPoint(px, py);
    return !e ? 'nothing' : e.closest(sel) ? '' : (e.id ? '#' + e.id : e.className || e.tagName);
  }, [x, y, selector]);
  if (over) throw new Error(selector + ' is under ' + over + ' at its centre');
  await page.mouse.click(x, y);
  await runFor(page, 100);
}

/* ---------- the room over the fake engine ---------- */

export const sent = (page, name) => page.evaluate((n) => window.__fake.sent(n), name);
export const lastSent = async (page, name) => (await sent(page, name)).slice(-1)[0];
export const setState = (page, patch) => page.evaluate((p) => window.__fake.engine.set(p), patch);
export const setRoom = (page, patch) => page.evaluate((p) => { const e = window.__fake.engine; Object.assign(e.state.room_state, p); e.pushState(); }, patch);
export const stageText = (page) => page.evaluate(() => window.__vtPage.stageText());
export const inHall = (page) => page.evaluate(() => window.__vtPage.hallState.on === true && window.__vtPage.stage.key !== 'room');
/** Makes the player the room's host. */
export const beHost = (page) => page.evaluate(() => { const e = window.__fake.engine; e.state.room_state.host = 1; e.set({ host: true }); });
/** The mixer strip of a key. */
export const strip = (key) => '#mixer-strip .mix-ch[data-key="' + key + '"]';
/** The [r, g, b, a] of a canvas element's own pixel (x, y). */
export const canvasPixel = (page, selector, x, y) => page.evaluate(([sel, px, py]) => Array.from(document.querySelector(sel).getContext('2d').getImageData(px, py, 1, 1).data), [selector, x, y]);

/**
 * Opens the page over the fake shell and REST API of `suite` (reset first, then `prepare(store)`)
 * and joins the fake room; a page that does not get in is closed before the error goes up.
 */
export async function openInRoom(suite, config = {}, prepare = () => {}) {
  suite.api.reset();
  prepare(suite.api.store);
  const opened = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url, ...config });
  try {
    await enterRoom(opened.page);
  } catch (e) {
    await opened.close();
    throw e;
  }
  return opened;
}

/** Opens the page in prototype mode (no shell) with `query`, on a paused clock, until it has booted. */
export async function openPrototype(suite, query = '') {
  await pausedClock(suite.browser.context);
  const page = await suite.browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(suite.server.url + (query ? '?' + query : ''));
  await untilBooted(page);
  return { page, errors };
}

/** Opens the page in prototype mode (no shell) with `query` and goes into the demo room. */
export async function openDemoRoom(suite, query) {
  const { page, errors } = await openPrototype(suite, query);
  await page.click('#proto-room');
  await runFor(page, 600);
  if ((await page.evaluate(() => window.__vtPage.stage.key)) !== 'room') throw new Error('the demo room did not open');
  return { page, errors };
}
