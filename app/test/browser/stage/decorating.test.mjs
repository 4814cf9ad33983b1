// Decorating the personal space, account flags and badges, over the fake engine and the
// fake REST API.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, screenshot, openShellPage, runFor, runUntil, tileCentre, pixelAt, countColour } from '../harness.mjs';

const suite = browserSuite({ api: true });

const MESSAGE_RED = [255, 128, 128];

// Holds `id` from the list (its tab first) and hovers tile (tx, ty); answers what the overlay shows.
async function holdAndHover(page, tab, id, tx, ty) {
  if (await page.evaluate((item) => window.__vtPage.decor.decorState.holding !== item, id)) {
    await page.click('.decor-tabs button[data-tab="' + tab + '"]');
    await page.click('.decor-item[data-item="' + id + '"]');
  }
  const at = await tileCentre(page, tx, ty);
  await page.mouse.move(at.x, at.y);
  await runFor(page, 50);
  return page.evaluate(() => {
    const d = window.__vtPage.decor;
    return { holding: d.decorState.holding, hover: d.decorState.hover, tip: document.querySelector('.decor-tip-text').textContent };
  });
}

test('decorating: placement messages, the edge, one save after the debounce, Escape', { timeout: 120000 }, async () => {
  suite.api.reset();
  suite.api.store.items = ['furniture.snowflake-stocking', 'effect.snow-fall'];
  const { page, errors, close } = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url });
  try {
    await runFor(page, 1500);  // the account's space is read
    await page.click('#hall [data-action="decorate"]');
    assert.ok(await runUntil(page, () => page.evaluate(() => document.querySelectorAll('.decor-tabs button').length === 5)), 'the owned wall item and effect bring their tabs');
    await runFor(page, 400);  // the fade into the space is over
    const opened = await page.evaluate(() => ({
      scene: window.__vtPage.stage.key, on: window.__vtPage.decor.decorState.on,
      panel: getComputedStyle(document.getElementById('decor-panel')).display,
      tabs: [...document.querySelectorAll('.decor-tabs button')].map((b) => b.textContent),
      tip: document.querySelector('.decor-tip-text').textContent,
    }));
    assert.deepEqual(opened, {
      scene: 'space', on: true, panel: 'block', tabs: ['樂器', '家具', '地毯', '牆上', '特效'],
      tip: '佈置模式:從下方清單選家具,或點房間裡的家具拿起來 · 右鍵刪除',
    });
    assert.equal(suite.api.count('GET', '/v1/me/items'), 1, 'owned items are loaded once when decorating starts');
    // B does nothing while decorating the space
    await page.keyboard.press('KeyB');
    assert.equal(await page.evaluate(() => window.__vtPage.decor.decorState.on), true);

    // the four messages, each where its rule is the first to fail, drawn in red over a red area
    const expect = [
      ['牆上', 'snowflake-stocking', 3, 6, '只能掛在牆上'],
      ['樂器', 'cymbal', 8, 5, '跟其他家具重疊'],
      ['樂器', 'cymbal', 8, 9, '會擋住門口'],
      ['家具', 'sofa-slate', 14, 6, '會擋住團員的站位'],
      ['家具', 'sofa-slate', 15, 6, '超出房間'],
    ];
    for (const [tab, id, tx, ty, message] of expect) {
      const seen = await holdAndHover(page, tab, id, tx, ty);
      assert.equal(seen.holding, id);
      const problem = await page.evaluate(([x, y, item]) => {
        const d = window.__vtPage.decor;
        return d.placementProblem(window.__vtPage.catalogItem(item), ...window.__vtPage.anchorFor(item, x, y));
      }, [tx, ty, id]);
      assert.equal(problem, message, id + ' at ' + tx + ',' + ty);
      const centre = await tileCentre(page, tx, ty);
      const tile = await tileCentre(page, 1, 1);
      const size = (await tileCentre(page, 2, 2)).x - tile.x;
      const reds = await countColour(page, centre.x - 3 * size, centre.y - 3 * size, 6 * size, 3 * size, MESSAGE_RED);
      assert.ok(reds > 20, 'the message is drawn in #ff8080 above the area: ' + reds);
      if (message === '超出房間') await screenshot(page, 'decorating-refused');
    }
    // a free spot is green, and placing twice within the debounce saves once
    // (the stocking's picture is narrower than its 2 x 2 area, so the area's corner shows the tint alone)
    const corner = await tileCentre(page, 3, 1);
    const size = (await tileCentre(page, 2, 2)).x - (await tileCentre(page, 1, 1)).x;
    const probe = [corner.x - size / 2 + 2, corner.y - size / 2 + 2];
    await holdAndHover(page, '牆上', 'snowflake-stocking', 10, 8);
    const plain = await pixelAt(page, ...probe);
    await holdAndHover(page, '牆上', 'snowflake-stocking', 3, 1);
    const tinted = await pixelAt(page, ...probe);
    assert.ok(tinted[1] > plain[1] && tinted[0] < plain[0], 'the allowed area is tinted green: ' + plain + ' -> ' + tinted);
    await holdAndHover(page, '樂器', 'cymbal', 5, 6);
    const putsBefore = suite.api.count('PUT', '/v1/me/space/layouts/');
    let at = await tileCentre(page, 5, 6);
    await page.mouse.click(at.x, at.y);
    at = await tileCentre(page, 6, 6);
    await page.mouse.move(at.x, at.y);
    await page.mouse.click(at.x, at.y);
    await runFor(page, 300);
    assert.equal(suite.api.count('PUT', '/v1/me/space/layouts/'), putsBefore, 'nothing before the debounce');
    assert.ok(await runUntil(page, () => suite.api.count('PUT', '/v1/me/space/layouts/') > putsBefore, 1000));
    await runFor(page, 600);
    const puts = suite.api.requests.filter((r) => r.method === 'PUT' && r.path.startsWith('/v1/me/space/layouts/'));
    assert.equal(puts.length - putsBefore, 1, 'saved once');
    const saved = puts[puts.length - 1];
    assert.equal(saved.path, '/v1/me/space/layouts/theme.oat-sage');
    const cymbals = saved.body.items.filter((i) => i.item_id === 'furniture.cymbal').map((i) => [i.x, i.y]);
    assert.deepEqual(cymbals.slice(-2), [[5, 6], [6, 6]]);
    assert.equal(await page.evaluate(() => window.__vtPage.decor.decorState.holding), 'cymbal', 'an item from the list stays held');
    // pick up the sofa-free drums from the room and press Escape: nothing saved, the drums stay
    await page.keyboard.press('Escape');
    at = await tileCentre(page, 7, 5);
    await page.mouse.click(at.x, at.y);
    const picked = await page.evaluate(() => [window.__vtPage.decor.decorState.holding, window.__vtPage.decor.tipText()]);
    assert.deepEqual(picked, ['drums', '拿著「鼓組」:點一下放下 · 右鍵／Esc／取消選取（放回原位）；Delete 刪除']);
    await page.keyboard.press('Escape');
    await runFor(page, 600);
    assert.equal(suite.api.count('PUT', '/v1/me/space/layouts/'), putsBefore + 1, 'Escape saves nothing');
    assert.ok(await page.evaluate(() => window.__vtPage.walk.scene.layout.some((e) => e.id === 'drums')));
    const layoutIds = () => page.evaluate(() => window.__vtPage.walk.scene.layout.map((e) => e.id + '@' + e.x + ',' + e.y));
    // a right click removes the item under the pointer; Delete removes the one picked up
    at = await tileCentre(page, 6, 6);
    await page.mouse.click(at.x, at.y, { button: 'right' });
    assert.ok(!(await layoutIds()).includes('cymbal@6,6'));
    at = await tileCentre(page, 7, 5);
    await page.mouse.click(at.x, at.y);
    await page.keyboard.press('Delete');
    assert.ok(!(await layoutIds()).some((e) => e.startsWith('drums@')));
    assert.ok(await runUntil(page, () => suite.api.count('PUT', '/v1/me/space/layouts/') > putsBefore + 1, 1000));
    const last = suite.api.requests.filter((r) => r.method === 'PUT' && r.path.startsWith('/v1/me/space/layouts/')).pop();
    assert.deepEqual(last.body.items.map((i) => i.item_id + '@' + i.x + ',' + i.y), await layoutIds().then((ids) => ids.map((id) => 'furniture.' + id)));
    // the theme menu: opened on its trigger, arrows move, Enter picks
    await page.click('#decor-theme-trigger');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.theme), 'oat-sage');
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.theme), 'retro-wood');
    await page.keyboard.press('Enter');
    assert.ok(await runUntil(page, () => suite.api.requests.some((r) => r.method === 'PUT' && r.path === '/v1/me/space'), 1000));
    assert.deepEqual(await page.evaluate(() => [document.getElementById('decor-theme-menu').hidden, document.querySelector('.decor-theme-name').textContent]), [true, '復古木作']);
    assert.deepEqual(suite.api.requests.filter((r) => r.method === 'PUT' && r.path === '/v1/me/space').map((r) => r.body), [{ theme_id: 'theme.retro-wood' }]);
    await screenshot(page, 'decorating-theme');
    // the effects tab: the owned effect is chosen and saved to the account
    await page.click('.decor-tabs button[data-tab="特效"]');
    assert.deepEqual(await page.$$eval('.decor-row .decor-item', (list) => list.map((b) => b.textContent)), ['✕關閉', '初雪飄落']);
    await page.click('.decor-item[data-effect="snow-fall"]');
    assert.ok(await runUntil(page, () => suite.api.store.space.effect_id === 'effect.snow-fall', 1000));
    assert.ok(await runUntil(page, () => page.evaluate(() => document.querySelector('.decor-item[data-effect="snow-fall"]').classList.contains('on')), 1000));
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
