// The update flow's texts for each step, with and without the shell's in-place updater; the
// sidebar's font sizes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { dialogTexts, lockTexts } from '../../../src/setup/update.js';

const SITE = '請到 Vantrelo 官網(vantrelo.app)下載新版。';
const step = (s, extra = {}) => ({ step: s, version: null, error: null, ...extra });
const updater = { version: '3.16.0', updater: true };

test('dialog texts: the updater\'s steps, the web site without one, and the room line only when ready', () => {
  const cases = [
    [undefined, step('idle'), false, '正在檢查更新…', null],
    [null, step('idle'), false, '目前版本。\n' + SITE, 'site'],
    [{ version: '3.16.0', updater: false }, step('ready', { version: '3.17.0' }), true, '目前版本 v3.16.0。\n' + SITE, 'site'],
    [updater, step('checking'), true, '正在檢查更新…', null],
    [updater, step('upToDate'), false, '已經是最新版(v3.16.0)。', null],
    [updater, step('downloading', { version: '3.17.0' }), false, '正在下載新版 3.17.0…', null],
    [updater, step('ready', { version: '3.17.0' }), false, '新版 3.17.0 下載好了。', 'install'],
    [updater, step('ready', { version: '3.17.0' }), true, '新版 3.17.0 下載好了。\n更新時會離開練團室。', 'install'],
    [updater, step('installing'), true, '正在更新…', null],
    [updater, step('failed', { error: '官網上還沒有比這一版新的版本' }), false, '更新失敗:官網上還沒有比這一版新的版本。\n' + SITE, 'site'],
    [updater, step('failed', { error: '磁碟滿了。' }), false, '更新失敗:磁碟滿了。\n' + SITE, 'site'],
  ];
  for (const [info, p, inRoom, text, button] of cases) assert.deepEqual(dialogTexts(info, p, inRoom), { text, button }, JSON.stringify([info, p, inRoom]));
});

test('lock screen texts: joined without a separator; "立即更新" until a download runs', () => {
  const cases = [
    [undefined, step('idle'), '要更新到新版才能繼續用。', null],
    [null, step('idle'), '要更新到新版才能繼續用。' + SITE, 'site'],
    [updater, step('idle'), '要更新到新版才能繼續用。', 'download'],
    [updater, step('downloading'), '正在下載新版…', null],
    [updater, step('ready', { version: '3.17.0' }), '新版 3.17.0 下載好了。', 'install'],
    [updater, step('failed', { error: 'x' }), '更新失敗:x。' + SITE, 'site'],
  ];
  for (const [info, p, text, button] of cases) assert.deepEqual(lockTexts(info, p), { text, button }, JSON.stringify([info, p]));
});

test('sidebar font steps: whole multiples of 12 device pixels, from 24 CSS px down, none under 8', async () => {
  const { sidebarFontSteps } = await import('../../../src/room/sidebar-font.js');
  assert.deepEqual(sidebarFontSteps(1), [24, 12]);
  assert.deepEqual(sidebarFontSteps(2), [24, 18, 12]);
  assert.deepEqual(sidebarFontSteps(1.5), [24, 16, 8]);
  assert.deepEqual(sidebarFontSteps(3), [24, 20, 16, 12, 8]);
  assert.deepEqual(sidebarFontSteps(0.5), [24, 12], 'a display scale under 1 counts as 1');
});

test('the sidebar\'s smaller texts stay on the same steps: the nearest one, never below the smallest', async () => {
  const { sidebarFontSteps, nearestStep, TEXT_RATIO, SMALL_RATIO } = await import('../../../src/room/sidebar-font.js');
  // [display scale, sidebar size, text size, small size]
  const cases = [[1, 24, 24, 12], [1, 12, 12, 12], [2, 24, 18, 12], [2, 18, 12, 12], [1.5, 24, 16, 16], [1.5, 16, 16, 8], [3, 20, 16, 12], [3, 12, 8, 8]];
  for (const [dpr, px, text, small] of cases) {
    const steps = sidebarFontSteps(dpr);
    assert.deepEqual([nearestStep(steps, px * TEXT_RATIO), nearestStep(steps, px * SMALL_RATIO)], [text, small], JSON.stringify([dpr, px]));
  }
  assert.equal(nearestStep([24, 12], 18), 24, 'halfway takes the larger');
});
