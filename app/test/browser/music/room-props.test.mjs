// The room's tool props used as a person uses them: the character walked up to the metronome
// or the backing-track machine with the arrow keys, then Space, over the fake shell, engine and
// REST API. The room's scene (from the service) adds the machine to the default props.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, openInRoom, runUntil, stageText, setRoom, tileCentre } from '../harness.mjs';
import { ROOM } from '../../doubles/fake-engine.mjs';
import { defaultRoomProps } from '../../../src/stage/space.js';

const suite = browserSuite({ api: true });

// The machine's two tiles are (6, 9) and (7, 9), under the spawn's row; the metronome stands on (10, 5).
const withMachine = (store) => {
  const layout = [...defaultRoomProps, { id: 'pgm', x: 6, y: 9 }].map(({ id, x, y }) => ({ item_id: 'furniture.' + id, x, y }));
  store.rooms[ROOM.id] = { id: ROOM.id, name: '週五練團', code: ROOM.code, public: false, scene: { theme_id: 'theme.oat-sage', layout } };
};
const inRoomWithMachine = async () => {
  const opened = await openInRoom(suite, {}, withMachine);
  const placed = await runUntil(opened.page, () => opened.page.evaluate(() => window.__vtPage.walk.scene.objects.some((o) => o.id === 'pgm')));
  if (!placed) {
    await opened.close();
    throw new Error('the room\'s scene did not bring the machine');
  }
  return opened;
};

const figure = (page) => page.evaluate(() => {
  const p = window.__vtPage.walk.player;
  return { x: p.x, y: p.y, dir: p.dir, still: !p.moving && !(p.taps && p.taps.length) };
});
/** Presses each key as a tap, waiting for its step (or turn) to end, and answers where the figure stands. */
async function walkKeys(page, keys) {
  for (const key of keys) {
    await page.keyboard.press(key);
    assert.ok(await runUntil(page, async () => (await figure(page)).still), 'the step of ' + key + ' ends');
  }
  const { x, y, dir } = await figure(page);
  return [x, y, dir];
}
const openPanel = (page) => page.evaluate(() => window.__vtPage.openPanelName());
const focused = (page) => page.evaluate(() => {
  const a = document.activeElement;
  return a && a !== document.body ? '.' + [...a.classList].join('.') : null;
});
/** The page point of stage tile (x, y)'s centre. */
const stagePoint = async (page, x, y) => {
  const p = await tileCentre(page, x, y);
  return [p.x, p.y];
};
const currentTool = (page) => page.evaluate(() => document.querySelector('#sb-tools [aria-selected="true"]').id);

// From the spawn (8, 8): two right, two up to (10, 6), facing the metronome; the third up bumps into it.
const TO_METRONOME = [['ArrowRight', 'ArrowRight', 'ArrowUp', 'ArrowUp', 'ArrowUp'], [10, 6, 'up']];
// From there back down and left to (7, 8); down is a turn against the machine.
const TO_MACHINE = [['ArrowDown', 'ArrowDown', 'ArrowLeft', 'ArrowLeft', 'ArrowLeft', 'ArrowDown'], [7, 8, 'down']];

test('in a player seat, Space in front of the metronome opens its panel and in front of the machine focuses the backing-track player', { timeout: 120000 }, async () => {
  const { page, errors, close } = await inRoomWithMachine();
  try {
    assert.deepEqual(await walkKeys(page, TO_METRONOME[0]), TO_METRONOME[1]);
    assert.equal(await openPanel(page), null);
    await page.keyboard.press('Space');
    assert.ok(await runUntil(page, async () => (await openPanel(page)) === 'metronome'), 'the metronome panel opens');
    assert.equal(await stageText(page), null);
    // while the panel is open the arrows are the panel's; Escape closes it and the walk goes on
    await page.keyboard.press('Escape');
    assert.ok(await runUntil(page, async () => (await openPanel(page)) === null));

    // the machine, with the metronome tab current: no track, so the play button is off and the menu takes the focus;
    // a room's track of another member makes play the one
    assert.deepEqual(await walkKeys(page, TO_MACHINE[0]), TO_MACHINE[1]);
    for (const [track, control] of [[null, '.bp-menu-btn'], [{ owner: 2, song_id: 7, music: '阿明的伴奏', source: 'file', playing: false, position_s: 10, length_s: 200 }, '.bp-play']]) {
      await setRoom(page, { pgm: track });
      assert.ok(await runUntil(page, async () => (await page.isDisabled('#backing-player .bp-play')) === (track === null)), 'the play button follows the room\'s track');
      await page.click('#sb-tab-metro');
      await page.mouse.click(...(await stagePoint(page, 1, 1))); // a press on the stage's wall: the focus leaves the tab
      assert.equal(await currentTool(page), 'sb-tab-metro');
      assert.equal(await focused(page), null);
      await page.keyboard.press('Space');
      assert.ok(await runUntil(page, async () => (await focused(page)) === control), 'the focus goes to ' + control + ', not ' + (await focused(page)));
      assert.equal(await currentTool(page), 'sb-tab-backing');
      assert.equal(await page.evaluate(() => document.activeElement.closest('#backing-player') !== null), true);
      assert.equal(await stageText(page), null);
      assert.equal(await openPanel(page), null);
    }
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('in the sound engineer\'s seat, Space in front of either prop says why there is nothing to use', { timeout: 120000 }, async () => {
  const { page, errors, close } = await inRoomWithMachine();
  try {
    await page.evaluate(() => { const e = window.__fake.engine; e.own().seat = 'foh'; e.pushState(); });
    assert.ok(await runUntil(page, () => page.evaluate(() => window.__vtPage.roles.roleContext().fohSeat === true)));
    for (const [keys, at, text] of [[...TO_METRONOME, '音控席沒有節拍器'], [...TO_MACHINE, '音控席沒有伴奏機']]) {
      assert.deepEqual(await walkKeys(page, keys), at);
      await page.keyboard.press('Space');
      assert.ok(await runUntil(page, async () => (await stageText(page)) === text), text + ', not ' + (await stageText(page)));
      assert.equal(await openPanel(page), null);
      assert.equal(await focused(page), null);
      // the next Space only takes the message away
      await page.keyboard.press('Space');
      assert.ok(await runUntil(page, async () => (await stageText(page)) === null));
    }
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
