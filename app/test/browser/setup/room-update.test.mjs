// "檢查更新" and the lock screen of an outdated version, through the fake shell's update commands.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, runFor, openInRoom } from '../harness.mjs';

const suite = browserSuite({ api: true });

const shellCalls = (page, name) => page.evaluate((n) => window.__fake.calls.filter(([c]) => c === n).length, name);
const answer = (page, command, value, error) => page.evaluate(([c, v, e]) => window.__fake.answer(c, v, e), [command, value, error]);
const ucText = (page) => page.evaluate(() => document.querySelector('#update-check .uc-text').innerText);
const updates = (page) => page.evaluate(() => window.__fake.engine.analytics.filter(([n]) => n === 'in_app_update').map(([, p]) => p));

test('檢查更新: check, download, install and failure from the sidebar; then the lock screen of an outdated version', { timeout: 120000 }, async () => {
  const { page, errors, close } = await openInRoom(suite, { holdShell: ['app_update_check', 'app_update_download', 'app_update_install'] });
  try {
    await runFor(page, 300);
    const button = '#sidebar .app-update-check';
    assert.equal(await page.textContent('#sidebar .app-version'), 'Vantrelo v3.16.0');
    await page.click(button);
    await runFor(page, 100);
    assert.equal(await page.isVisible('#update-check .uc-box[role="dialog"]'), true);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), '關閉');
    assert.equal(await page.evaluate(() => document.getElementById('sidebar').inert), true, 'the page behind is inert');
    assert.equal(await ucText(page), '正在檢查更新…');
    // the emote keys stay silent while the dialog is up
    await page.keyboard.press('Digit1');
    await runFor(page, 200);
    assert.equal((await page.evaluate(() => window.__fake.sent('room.emote'))).length, 0);
    assert.equal(await shellCalls(page, 'app_update_check'), 1);
    assert.ok(await answer(page, 'app_update_check', '3.17.0'));
    await runFor(page, 100);
    assert.equal(await ucText(page), '正在下載新版 3.17.0…');
    assert.deepEqual(await updates(page), [{ ok: true, from: 'manual' }]);
    // closed and opened again during the download: no second download
    await page.keyboard.press('Escape');
    await runFor(page, 100);
    assert.equal(await page.isVisible('#update-check'), false);
    assert.equal(await page.evaluate(() => document.getElementById('sidebar').inert), false);
    await page.click(button);
    await runFor(page, 100);
    assert.equal(await ucText(page), '正在下載新版 3.17.0…');
    assert.equal(await shellCalls(page, 'app_update_download'), 1);
    assert.ok(await answer(page, 'app_update_download', '3.17.0'));
    await runFor(page, 100);
    assert.equal(await ucText(page), '新版 3.17.0 下載好了。\n更新時會離開練團室。');
    assert.equal(await page.textContent('#update-check .uc-go'), '重開 Vantrelo 並更新');
    await page.click('#update-check .uc-go');
    await runFor(page, 100);
    assert.equal(await shellCalls(page, 'app_update_install'), 1);
    assert.equal(await ucText(page), '正在更新…');
    assert.equal(await page.isVisible('#update-check .uc-go'), false);
    assert.ok(await answer(page, 'app_update_install', null, '安裝檔壞了。'));
    await runFor(page, 100);
    assert.equal(await ucText(page), '更新失敗:安裝檔壞了。\n請到 Vantrelo 官網(vantrelo.app)下載新版。');
    assert.equal(await page.textContent('#update-check .uc-go'), '到官網下載');
    assert.deepEqual((await updates(page)).slice(-1), [{ ok: false, from: 'manual' }]);
    // after a failure, opening again checks from the start; nothing newer
    await page.click('#update-check .uc-x');
    await runFor(page, 100);
    await page.click(button);
    await runFor(page, 100);
    assert.equal(await shellCalls(page, 'app_update_check'), 2);
    assert.ok(await answer(page, 'app_update_check', null));
    await runFor(page, 100);
    assert.equal(await ucText(page), '已經是最新版(v3.16.0)。');
    // the service refuses this version: the lock screen closes the dialog and covers everything
    await page.evaluate(() => window.__fake.engine.set({ outdated: true }));
    await runFor(page, 400);
    assert.equal(await page.isVisible('#appupdate'), true);
    assert.equal(await page.isVisible('#update-check'), false);
    assert.equal(await page.textContent('#appupdate h2'), 'Vantrelo 版本太舊了');
    assert.equal(await page.textContent('#appupdate-text'), '要更新到新版才能繼續用。');
    assert.equal(await page.textContent('#appupdate-go'), '立即更新');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'appupdate-go');
    assert.equal(await page.evaluate(() => document.getElementById('sidebar').inert && document.getElementById('mixer-strip').inert), true);
    await page.evaluate(() => document.querySelector('#sidebar .app-update-check').click());
    await runFor(page, 100);
    assert.equal(await page.isVisible('#update-check'), false, 'no dialog over the lock screen');
    await page.keyboard.press('Escape');
    await page.click('#appupdate-go');
    await runFor(page, 100);
    assert.equal(await page.isVisible('#appupdate'), true, 'Escape leaves the lock screen up');
    assert.equal(await page.textContent('#appupdate-text'), '正在下載新版…');
    assert.deepEqual((await updates(page)).slice(-1), [{ ok: true, from: 'forced' }]);
    assert.equal(await shellCalls(page, 'app_update_check'), 2, 'the lock screen downloads without asking');
    assert.ok(await answer(page, 'app_update_download', '3.17.0'));
    await runFor(page, 100);
    assert.equal(await page.textContent('#appupdate-text'), '新版 3.17.0 下載好了。');
    assert.equal(await page.textContent('#appupdate-go'), '重開 Vantrelo 並更新');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
