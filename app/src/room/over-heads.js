// What the room draws over the characters on the stage, after their names: a listener sees a
// level bar over each player's head, everyone sees the solo rotation's tags.
import { frame, STAGE_PART } from '../base/frame.js';
import { snapshot } from '../engine/page-state.js';
import { roomMembers } from '../engine/selectors.js';
import { drawBitmapText, textWidth } from '../base/bitmap-text.js';
import { showsRoom, view, labelScale } from '../stage/stage.js';
import { walk } from '../stage/walking.js';
import { STAGE_SCALE } from '../stage/stage-layout.js';
import { roleContext } from '../session/room-roles.js';
import { barOf, barChangesIn, drawLevelBar } from './levels.js';
import { drawSoloTags } from './solo.js';

const listenerSeats = () => new Map(roomMembers(snapshot()).map((m) => [m.id, m.seat || 'player']));

/** What the layer draws from the readings: a listener's bars over the players. */
export function overHeadsReadings() {
  if (!showsRoom() || !roleContext().listener) return [];
  const seats = listenerSeats();
  const now = performance.now();
  const parts = [];
  for (const a of walk.others) {
    if (seats.get(a.id) !== 'player') continue;
    const bar = barOf(a.id, now);
    parts.push(a.id, bar.fill, bar.clip);
  }
  return parts;
}

/** The stage layer (after the chat and emote bubbles). */
export function drawOverHeads(ctx, placed, W) {
  if (!showsRoom()) return;
  if (roleContext().listener) {
    const seats = listenerSeats();
    const now = performance.now();
    for (const p of placed) {
      if (p.actor === walk.player || seats.get(p.actor.id) !== 'player') continue;
      const bar = barOf(p.actor.id, now);
      const due = barChangesIn(p.actor.id, now);
      if (due < Infinity) frame.wakeAt(now + due, STAGE_PART);
      const x = Math.max(0, Math.min(W - 30 * STAGE_SCALE, p.cx - 15 * STAGE_SCALE));
      const y = Math.max(0, p.labelTop - 6 * STAGE_SCALE);
      drawLevelBar((bx, by, bw, bh, c) => { ctx.fillStyle = c; ctx.fillRect(x + bx * STAGE_SCALE, y + by * STAGE_SCALE, bw * STAGE_SCALE, bh * STAGE_SCALE); }, 0, 0, bar.fill, bar.clip);
    }
  }
  const base = view.dpr * view.zoom;
  const ls = labelScale();
  drawSoloTags(ctx, placed, {
    isPlayer: (a) => a === walk.player, ls, textWidth,
    drawText: (text, x, y, color) => drawBitmapText(ctx, base, text, x, y, { color, scale: ls, align: 'center', outline: '#000', round: true }),
  });
}
