// The hall's community links and their pop-up over the fake engine and the fake REST API.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, screenshot, openShellPage, runFor } from '../harness.mjs';

const suite = browserSuite({ api: true });
const shown = (page) => page.evaluate(() => [...document.querySelectorAll('.hall-dialog')].filter((d) => !d.hidden).map((d) => d.dataset.dialog));
const analytics = (page, name) => page.evaluate((n) => window.__fake.engine.analytics.filter(([k]) => k === n).map(([, p]) => p), name);

/** A run with the pop-up allowed; `first` keeps the first-visit marks unset. */
async function run(first) {
  const r = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url });
  await r.page.evaluate((f) => {
    localStorage.clear();
    sessionStorage.clear();
    localStorage.setItem('vt-test-community', '1');
    if (f) localStorage.setItem('vt-test-tips', '1');
  }, first);
  await r.page.reload();
  await runFor(r.page, 1500);
  // a link press goes nowhere in the test (the shell hands it to the system browser)
  await r.page.evaluate(() => document.addEventListener('click', (e) => { if (e.target.closest('a')) e.preventDefault(); }, true));
  return r;
}

test('community: the top bar links, the pop-up once a run, its hide choice and what it reports', { timeout: 120000 }, async () => {
  suite.api.reset();
  let r = await run(false);
  try {
    const { page } = r;
    const top = await page.evaluate(() => {
      const group = document.querySelector('.hall-top .hall-socials');
      return { label: group.getAttribute('aria-label'), links: [...group.querySelectorAll('a')].map((a) => [a.dataset.social, a.getAttribute('aria-label'), a.title, a.href, a.target]) };
    });
    assert.deepEqual(top, {
      label: '官方社群',
      links: [
        ['discord', 'Discord 社群', 'Discord 社群', 'https://vantrelo.app/go/discord', '_blank'],
        ['threads', 'Threads 社群', 'Threads 社群', 'https://vantrelo.app/go/threads', '_blank'],
        ['instagram', 'Instagram 社群', 'Instagram 社群', 'https://vantrelo.app/go/instagram', '_blank'],
      ],
    });
    // not a first visit: the pop-up is open, its close button focused
    assert.deepEqual(await shown(page), ['community']);
    const popup = await page.evaluate(() => {
      const d = document.querySelector('[data-dialog="community"]');
      return { text: d.querySelector('.hall-dialog-box').innerText.replace(/\s+/g, ' ').trim(), focus: document.activeElement.getAttribute('aria-label'), names: [...d.querySelectorAll('a')].map((a) => a.textContent) };
    });
    assert.deepEqual(popup.names, ['Discord', 'Threads', 'Instagram']);
    assert.equal(popup.focus, '關閉');
    for (const part of ['來社群逛逛', '公告、揪團、回報問題都在這裡，順手追蹤一下～', '下次別再出現', 'Esc 關閉 · 勾「下次別再出現」就不會再跳']) assert.ok(popup.text.includes(part), part);
    await screenshot(page, 'hall-community');
    // a link in the pop-up reports where it was pressed
    await page.click('[data-dialog="community"] a[data-social="threads"]');
    assert.deepEqual(await analytics(page, 'social_click'), [{ site: 'threads', from: 'popup' }]);
    // the backdrop closes it without the hide choice: reported, nothing stored, not again this run
    await page.mouse.click(5, 5);
    await runFor(page, 200);
    assert.deepEqual(await shown(page), []);
    assert.deepEqual(await analytics(page, 'social_popup_close'), [{ hide: false }]);
    assert.equal(await page.evaluate(() => localStorage.getItem('vt-community-hide')), null);
    await page.click('.hall-top [data-action="wardrobe"]');
    await runFor(page, 300);
    await page.keyboard.press('Escape');
    await runFor(page, 600);
    assert.deepEqual(await shown(page), [], 'at most once a run');
    await page.click('.hall-top a[data-social="discord"]');
    assert.deepEqual((await analytics(page, 'social_click')).at(-1), { site: 'discord', from: 'top' });
    assert.deepEqual(r.errors, []);
  } finally {
    await r.close();
  }
  // the next run shows it again; ticking "下次別再出現" and Escape keep it away for good
  r = await openShellPage(suite.browser, suite.server.url, { scenario: 'dev_account', apiUrl: suite.api.url });
  try {
    const { page } = r;
    await runFor(page, 1500);
    assert.deepEqual(await shown(page), ['community']);
    await page.click('[data-dialog="community"] .cm-hide');
    await page.keyboard.press('Escape');
    await runFor(page, 100);
    assert.deepEqual(await shown(page), []);
    assert.deepEqual(await analytics(page, 'social_popup_close'), [{ hide: true }]);
    assert.equal(await page.evaluate(() => localStorage.getItem('vt-community-hide')), '1');
    await page.reload();
    await runFor(page, 1500);
    assert.deepEqual(await shown(page), []);
    assert.deepEqual(r.errors, []);
  } finally {
    await r.close();
  }
  // a first visit never shows it
  r = await run(true);
  try {
    await runFor(r.page, 1500);
    assert.equal(await r.page.evaluate(() => !document.getElementById('help-tip').hidden), true, 'a first visit');
    assert.deepEqual(await shown(r.page), []);
    assert.deepEqual(r.errors, []);
  } finally {
    await r.page.evaluate(() => { localStorage.removeItem('vt-test-community'); localStorage.removeItem('vt-test-tips'); });
    await r.close();
  }
});

