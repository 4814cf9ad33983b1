// The wardrobe over the fake engine and the fake REST API: opened from its prop, every change
// saved at once, a character pack on the stage figure, renaming.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, screenshot, openShellPage, runFor, runUntil, enterRoom } from '../harness.mjs';

const suite = browserSuite({ api: true });
const sent = (page, name) => page.evaluate((n) => window.__fake.sent(n), name);

// A digest of the stage pixels in a box around the player's figure.
const figureDigest = (page) => page.evaluate(() => {
  const p = window.__vtPage;
  const a = p.walk.player;
  const c = document.getElementById('game');
  const v = p.view;
  const k = c.width / v.viewW;
  const unit = 48 * k;
  const x = Math.round((a.x + v.camera.ox - 0.5) * unit);
  const y = Math.round((a.y + v.camera.oy - 1.5) * unit);
  const d = c.getContext('2d').getImageData(x, y, Math.round(2 * unit), Math.round(2.5 * unit)).data;
  let h = 2166136261;
  for (let i = 0; i < d.length; i += 4) h = Math.imul(h ^ (d[i] * 65536 + d[i + 1] * 256 + d[i + 2]), 16777619) >>> 0;
  return h;
});

test('wardrobe: opens from its prop, 隨機 sends look.set, a pack sends character.set and changes the figure, rename', { timeout: 120000 }, async () => {
  suite.api.reset();
  suite.api.store.released = ['hair.bob', 'hair.pixie', 'character.tophat-guitarist', 'character.shadow'];
  const { page, errors, close } = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url });
  try {
    await runFor(page, 1500);
    assert.ok(suite.api.requests.some((r) => r.path === '/v1/skins'), 'the released skins are read');
    await page.evaluate(() => window.__vtPage.switchScene('space'));  // the figure is drawn on the stage
    await runFor(page, 400);
    const before = await figureDigest(page);
    await page.evaluate(() => window.__vtPage.catalogItem('wardrobe').onUse());
    await runFor(page, 100);
    assert.equal(await page.isVisible('#wardrobe'), true);
    assert.equal(await page.evaluate(() => window.__vtPage.openPanelName()), 'wardrobe');
    assert.equal(await page.textContent('.wd-status'), '外觀會同步給團員');
    // only the released hair styles and the current one are offered
    const hair = await page.evaluate(() => [...document.querySelectorAll('.wd-grid button')].map((b) => b.id));
    assert.deepEqual(hair.sort(), ['choice:hair:bob', 'choice:hair:pixie']);
    await page.click('#wd-random');
    await runFor(page, 200);
    const looks = await sent(page, 'look.set');
    assert.equal(looks.length, 1);
    assert.ok(Buffer.byteLength(looks[0].look) <= 120, looks[0].look);
    assert.equal(await page.evaluate(() => window.__vtPage.pageState.state.look), looks[0].look, 'the engine took it');
    // choosing the colour already worn sends nothing
    await page.click('#outfit\\:0');
    const worn = await page.evaluate(() => document.querySelector('.wd-swatches [aria-pressed="true"]').id);
    await page.click('#' + worn.replace(':', '\\:'));
    await runFor(page, 200);
    assert.equal((await sent(page, 'look.set')).length, 1);

    // a character pack
    await page.click('#tab\\:6');
    await runUntil(page, () => page.isVisible('#pack\\:tophat-guitarist'));
    await page.click('#pack\\:tophat-guitarist');
    await runFor(page, 200);
    assert.deepEqual(await sent(page, 'character.set'), [{ character: 'tophat-guitarist' }]);
    await screenshot(page, 'wardrobe-pack');
    assert.equal(await page.getAttribute('#wd-random', 'aria-disabled'), 'true', 'no random look while a pack is worn');
    await page.click('#wd-random', { force: true });
    await runFor(page, 100);
    assert.equal((await sent(page, 'look.set')).length, 1);

    // rename: the same name after trimming sends nothing; a new one goes to the engine
    await page.click('#wd-rename');
    await page.fill('.wd-name-input', '  測試鼓手 ');
    await page.keyboard.press('Enter');
    await runFor(page, 100);
    assert.deepEqual(await sent(page, 'account.rename'), []);
    await page.click('#wd-rename');
    await page.fill('.wd-name-input', '新的鼓手');
    await page.keyboard.press('Enter');
    await runUntil(page, async () => (await page.textContent('.wd-name')) === '新的鼓手');
    assert.deepEqual(await sent(page, 'account.rename'), [{ name: '新的鼓手' }]);

    await page.keyboard.press('Escape');
    await runFor(page, 100);
    assert.equal(await page.isVisible('#wardrobe'), false);
    assert.equal(await page.evaluate(() => window.__vtPage.openPanelName()), null);
    const changes = await page.evaluate(() => window.__fake.engine.analytics.filter(([n]) => n === 'look_change'));
    assert.equal(changes.length, 1);
    assert.ok(/^[a-zA-Z,]+$/.test(changes[0][1].parts));
    const changed = await runUntil(page, async () => (await figureDigest(page)) !== before, 3000);
    assert.ok(changed, 'the stage figure changed to the pack');
    assert.equal(await page.evaluate(() => window.__vtPage.walk.player.look.character), 'tophat-guitarist');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('wardrobe in a room: parts and packs are refused, the status says why', { timeout: 60000 }, async () => {
  suite.api.reset();
  // an item name from the service with markup in it stays text
  suite.api.store.me.badge = { item: '<img src=x onerror="window.__owned=1">', number: 7, lit: true };
  const { page, errors, close } = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url });
  try {
    await runUntil(page, () => page.evaluate(() => !!window.__vtPage.accountFlags.badge));
    await enterRoom(page);
    await page.evaluate(() => window.__vtPage.openPanel('wardrobe'));
    await runFor(page, 100);
    assert.equal(await page.textContent('#outfit\\:7 .wd-value'), '<img src=x onerror="window.__owned=1"> · No. 7');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#wardrobe img[src="x"]').length + (window.__owned || 0)), 0);
    assert.equal(await page.textContent('.wd-status'), '出了練團室才能換裝');
    await page.click('#wd-random', { force: true });
    await page.click('#wd-byname', { force: true });
    await page.click('#tab\\:6');
    await page.click('#pack\\:', { force: true });
    await runFor(page, 200);
    assert.deepEqual([await sent(page, 'look.set'), await sent(page, 'character.set')], [[], []]);
    // keys: Tab walks the categories, Escape closes
    await page.keyboard.press('Tab');
    assert.equal(await page.getAttribute('#tab\\:7', 'aria-selected'), 'true');
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#wardrobe'), false);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
