// The page's size and the script time of one frame in the room scene, for the page's test build
// in app/dist-test/ (the benchmark drives the page through the tests' page handle) against a
// peer build (another such folder, e.g. one built from main), measured in the same run, rounds
// interleaved so that a busy machine weighs on both alike.
//
//   cd app && node tools/build.mjs && node ../bench/page_bench.mjs --peer /path/to/peer/dist-test
//
// Frame time is the script time of one frame in prototype mode's room scene with the demo
// members: every animation-frame callback of the page, run for a frame by the benchmark itself.
// It prints the median and the 90th percentile of each build and their ratios, and the median
// of the per-round ratios (each round measures both builds back to back), and the layouts and
// style recalculations a frame forces (counted by the browser, so the machine's load cannot blur them).
import http from 'node:http';
import { createRequire } from 'node:module';
import { readFile, stat, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, extname, normalize, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const appDir = join(dirname(fileURLToPath(import.meta.url)), '..', 'app');
const { chromium } = createRequire(join(appDir, 'package.json'))('playwright-core');

const args = process.argv.slice(2);
const opt = (name, fallback) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : fallback; };
const builds = [['this', join(appDir, 'dist-test')], ['peer', opt('--peer', null)]].filter(([, dir]) => dir).map(([name, dir]) => ({ name, dir: resolve(dir), samples: [], rounds: [], counts: {} }));
const rounds = Number(opt('--rounds', 6));
const framesPerRound = Number(opt('--frames', 240));

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.json': 'application/json', '.png': 'image/png', '.woff2': 'font/woff2' };
function serve(dir) {
  const server = http.createServer(async (req, res) => {
    const file = normalize(join(dir, decodeURIComponent(new URL(req.url, 'http://x').pathname)));
    try {
      if (!file.startsWith(dir)) throw new Error('outside');
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': TYPES[extname(file)] || 'application/octet-stream' }).end(body);
    } catch { res.writeHead(404).end(); }
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok({ url: 'http://127.0.0.1:' + server.address().port + '/app/index.html', server })));
}

// Installed before the page's own script. run(n) holds the page's frame callbacks (whatever
// asks for the next animation frame), then calls them for n frames back to back, 1/60 s apart,
// and answers each frame's script time; then it hands them back to the browser. Driving the
// frames ourselves leaves out the browser's frame scheduling, which a busy machine makes uneven.
const probe = () => {
  const raf = window.requestAnimationFrame.bind(window);
  const p = { held: null };
  window.__frameProbe = p;
  window.requestAnimationFrame = (fn) => {
    if (!p.held) return raf(fn);
    p.held.push(fn);
    return 0;
  };
  p.run = (n) => new Promise((done) => {
    p.held = [];
    // Requested after the page's own callbacks: by the time it runs they have asked again, and are held.
    raf((t0) => {
      const times = [];
      let t = t0;
      for (let i = 0; i < n; i++) {
        const due = p.held;
        p.held = [];
        t += 1000 / 60;
        const start = performance.now();
        for (const fn of due) fn(t);
        times.push(performance.now() - start);
      }
      const due = p.held;
      p.held = null;
      for (const fn of due) raf(fn);
      done(times);
    });
  });
};

async function sample(context, build, frames) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  try {
    await page.goto(build.url);
    await page.waitForFunction(() => document.getElementById('boot-screen').hidden && window.__vtPage, null, { timeout: 60000 });
    await page.click('#proto-room');
    await page.waitForFunction(() => window.__vtPage.stage.key === 'room' && window.__vtPage.stage.fade === 0, null, { timeout: 60000 });
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    const counts = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    const before = await counts();
    const times = await page.evaluate((n) => window.__frameProbe.run(n), frames);
    const after = await counts();
    if (errors.length) throw new Error(build.name + ': page errors: ' + errors.join('; '));
    for (const key of ['LayoutCount', 'RecalcStyleCount']) build.counts[key] = (build.counts[key] || 0) + after[key] - before[key];
    build.counts.frames = (build.counts.frames || 0) + frames;
    return times;
  } finally {
    await page.close();
  }
}

const quantile = (list, q) => { const s = [...list].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(q * s.length))]; };

async function main() {
  for (const b of builds) {
    Object.assign(b, await serve(b.dir));
    b.bytes = (await stat(join(b.dir, 'app', 'app.min.js'))).size;
  }
  const profile = await mkdtemp(join(tmpdir(), 'vt-page-bench-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true, viewport: { width: 1100, height: 820 }, deviceScaleFactor: 1,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  await context.addInitScript(probe);
  await context.addInitScript(() => { for (const k of ['vt-help-tip-seen', 'vt-wardrobe-tip-seen', 'vt-community-hide']) localStorage.setItem(k, '1'); });
  try {
    for (let r = 0; r < rounds; r++) {
      for (const b of r % 2 ? [...builds].reverse() : builds) {
        const times = await sample(context, b, framesPerRound);
        b.samples.push(...times);
        b.rounds.push(quantile(times, 0.5));
      }
    }
  } finally {
    await context.close();
    await rm(profile, { recursive: true, force: true });
    for (const b of builds) b.server.close();
  }
  const [me, peer] = builds;
  for (const b of builds) {
    b.median = quantile(b.samples, 0.5);
    b.p90 = quantile(b.samples, 0.9);
    const per = (key) => (b.counts[key] / b.counts.frames).toFixed(2);
    console.log(`${b.name.padEnd(5)} ${b.dir}\n      app.min.js ${b.bytes} bytes; room frame script time over ${b.samples.length} frames: median ${b.median.toFixed(3)} ms, p90 ${b.p90.toFixed(3)} ms; layouts ${per('LayoutCount')}, style recalcs ${per('RecalcStyleCount')} a frame`);
  }
  if (peer) {
    // Each round measures both builds back to back: the median of the rounds' ratios leaves out
    // most of the load that changes between rounds.
    const paired = me.rounds.map((m, i) => m / peer.rounds[i]);
    // Load only ever adds time: the quietest round of each build is the steadiest figure.
    const least = (b) => Math.min(...b.rounds);
    console.log(`quietest round's median: this ${least(me).toFixed(3)} ms, peer ${least(peer).toFixed(3)} ms, ratio ${(least(me) / least(peer)).toFixed(3)}`);
    console.log(`ratio this/peer: bundle ${(me.bytes / peer.bytes).toFixed(4)}, frame median ${(me.median / peer.median).toFixed(3)}, frame p90 ${(me.p90 / peer.p90).toFixed(3)}, paired rounds ${quantile(paired, 0.5).toFixed(3)} (${paired.map((x) => x.toFixed(2)).join(' ')})`);
  }
}

main().catch((e) => { console.error(e.stack || e.message || e); process.exit(1); });
