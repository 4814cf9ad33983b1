// The headphone mixer's big mode and device latency lines, and the listener's emote buttons, over
// the fake engine.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, runFor, runUntil, openInRoom, sent, strip, resizeTo } from '../harness.mjs';

const suite = browserSuite({ api: true });

const box = (page, selector) => page.$eval(selector, (n) => { const r = n.getBoundingClientRect(); return { w: r.width, h: r.height }; });

test('mixer: big mode once the band is 120 px above 260, with taller rows, fader and knobs', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openInRoom(suite);
  try {
    const sizes = [];
    for (const height of [560, 900]) {
      await resizeTo(page, { width: 1100, height });
      await runFor(page, 300);
      const band = await page.evaluate(() => window.__vtPage.mixer.layout.stripH);
      const big = await page.evaluate(() => document.getElementById('mixer-strip').classList.contains('big'));
      const extra = band - 260;
      assert.equal(big, extra >= 120, 'band ' + band);
      const art = await box(page, strip(2) + ' .mix-fader-art');
      const canvasH = await page.$eval(strip(2) + ' .mix-fader-art', (c) => c.height);
      assert.equal(art.h, 52 + extra - (big ? 72 : 0), 'fader art height in band ' + band);
      assert.equal(canvasH, art.h, 'the fader is drawn at its own height');
      assert.equal((await box(page, strip(2) + ' .mix-name')).h, big ? 60 : 44);
      assert.equal((await box(page, strip(2) + ' .mix-pan .mix-knob')).w, big ? 34 : 17);
      sizes.push({ big, width: (await box(page, strip(2))).w });
    }
    assert.deepEqual(sizes.map((s) => s.big), [false, true], 'the two heights give both modes');
    assert.ok(sizes[1].width > sizes[0].width, 'big strips are wider');
    // the fader still sends its value in big mode
    await page.$eval(strip(2) + ' .mix-fader', (n) => { n.value = '-12'; n.dispatchEvent(new Event('input', { bubbles: true })); });
    await runFor(page, 200);
    assert.deepEqual((await sent(page, 'mixer.channel')).slice(-1)[0], { source: 2, db: -12 });
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('mixer: device strips show how late they are; none for my own device', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openInRoom(suite);
  try {
    await page.evaluate(() => {
      const e = window.__fake.engine;
      const rs = e.state.room_state;
      const base = rs.members[1];
      rs.metronome.on = true;
      rs.members.push({ ...base, id: 9, name: 'metronome', metronome: true, metronome_of: null, rtt_ms: null });
      rs.members.push({ ...base, id: 10, name: 'track', pgm: { of: 2, track: 'music' }, rtt_ms: null });
      rs.members.push({ ...base, id: 11, name: 'mine', pgm: { of: 1, track: 'music' }, rtt_ms: null });
      rs.members[1].rtt_ms = 30;
      e.pushState();
      e.pushMeters({ report: {
        rtt_ms: 20,
        streams: [
          { source: 9, own: false, target_ms: 30, codec_ms: 5, paused: false },
          { source: 2, own: false, target_ms: 20, codec_ms: 5, paused: false },
          { source: 10, own: false, target_ms: 60, codec_ms: 5, paused: false },
        ],
      } });
    });
    await runFor(page, 400);
    // shared metronome: 20/2 + 30 + 5; the member's track: as late as that member, (20+30)/2 + 20 + 5
    assert.equal(await page.textContent(strip(9) + ' .mix-ms'), '45 ms');
    assert.equal(await page.textContent(strip(9) + ' .mix-label'), '全團同一組');
    assert.equal(await page.getAttribute(strip(9) + ' .mix-name-btn', 'data-tip'), '節拍器\n延遲：45');
    assert.equal(await page.$eval(strip(9) + ' .mix-link', (n) => n.className), 'mix-link warn', '45 ms is yellow');
    assert.equal(await page.textContent(strip(10) + ' .mix-ms'), '50 ms');
    assert.equal(await page.textContent(strip(10) + ' .mix-label'), '阿明放的');
    assert.equal(await page.getAttribute(strip(10) + ' .mix-name-btn', 'data-tip'), '伴奏\n延遲：50');
    assert.equal(await page.textContent(strip(11) + ' .mix-ms'), '—');
    assert.equal(await page.textContent(strip(11) + ' .mix-label'), '你放的');
    assert.equal(await page.getAttribute(strip(11) + ' .mix-name-btn', 'data-tip'), '伴奏');
    // the owner's name is text, whatever it holds
    await page.evaluate(() => { const e = window.__fake.engine; e.state.room_state.members[1].name = '"><b>x'; e.pushState(); });
    // shown from the page's poll of the engine, 300 ms apart, a frame on
    await runUntil(page, async () => (await page.textContent(strip(10) + ' .mix-label')) !== '阿明放的');
    assert.equal(await page.textContent(strip(10) + ' .mix-label'), '"><b>x放的');
    assert.equal(await page.$$eval(strip(10) + ' .mix-label b', (l) => l.length), 0);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('listener: the faces panel carries the three emote buttons, which send the emote; hidden, they are locked', { timeout: 120000 }, async () => {
  suite.api.reset();
  const { page, errors, close } = await openInRoom(suite);
  try {
    await page.evaluate(() => { const e = window.__fake.engine; e.own().seat = 'audience'; e.state.room_state.live = { stream: 's', audience: 1, paused: false }; e.pushState(); });
    await runUntil(page, () => page.evaluate(() => document.getElementById('mixer-strip').classList.contains('listening')));
    assert.equal(await page.evaluate(() => document.getElementById('mixer-strip').classList.contains('listening')), true);
    const buttons = '#mixer-strip .listen-panel [role="group"][aria-label="表情"] button';
    assert.deepEqual(await page.$$eval(buttons, (l) => l.map((b) => b.getAttribute('aria-label'))), ['螢光棒(快捷鍵 1)', '拍手(快捷鍵 2)', '口哨(快捷鍵 3)']);
    await page.click(buttons + '[data-emote="clap"]');
    await runFor(page, 200);
    assert.deepEqual(await sent(page, 'room.emote'), [{ kind: 'clap' }]);
    await page.click(buttons + '[data-emote="whistle"]');
    await runFor(page, 200);
    assert.equal((await sent(page, 'room.emote')).length, 1, 'one emote a second');
    await runFor(page, 1000);
    await page.click(buttons + '[data-emote="whistle"]');
    await runFor(page, 200);
    assert.deepEqual((await sent(page, 'room.emote')).slice(-1)[0], { kind: 'whistle' });
    assert.equal((await page.$$eval(buttons + ' canvas', (l) => l.length)), 3, 'each with its icon');
    await page.evaluate(() => { const e = window.__fake.engine; e.state.room_state.hidden = true; e.pushState(); });
    await runUntil(page, () => page.$$eval(buttons, (l) => l.every((b) => b.disabled)));
    assert.deepEqual(await page.$$eval(buttons, (l) => l.map((b) => [b.disabled, b.title])), Array(3).fill([true, '先現身才能用表情']));
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
