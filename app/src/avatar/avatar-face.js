// A person's face for lists, cards and notices: the top square of the standing figure, or the
// character pack's own avatar picture when the pack is ready.
import { composeFigure } from './figure.js';
import { drawPackAvatar } from './character-pack.js';

/** Draws the face of a look into a canvas (its own size, 24 × 24 for lists). */
export function drawAvatarFace(canvas, look) {
  const ctx = canvas.getContext('2d');
  const size = canvas.width;
  ctx.clearRect(0, 0, size, canvas.height);
  ctx.imageSmoothingEnabled = false;
  try {
    if (drawPackAvatar(ctx, look, 0, 0, size)) return;
    const fig = composeFigure(look, 'down', 'stand');
    const top = fig.extraTop || 0;
    const u = (fig.height - top) / 38;
    const side = (fig.width - 28 * u) / 2;
    ctx.imageSmoothingEnabled = false;
    ctx.drawImage(fig, side + 2 * u, top, 24 * u, 24 * u, 0, 0, size, size);
  } catch { /* an empty square */ }
}

/**
 * Paints the standing, down-facing figure of a look into a canvas at the bitmap's own size;
 * answers the bitmap's extra top and side margins, each as a share of its height without the
 * top margin (a pack's hat or wide pose hangs outside the figure's box).
 */
export function paintStandingFigure(canvas, look) {
  const bitmap = composeFigure(look, 'down', 'stand', 0);
  canvas.width = bitmap.width;
  canvas.height = bitmap.height;
  const ctx = canvas.getContext('2d');
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  ctx.imageSmoothingEnabled = false;
  ctx.drawImage(bitmap, 0, 0);
  const body = bitmap.height - (bitmap.extraTop || 0);
  return { top: (bitmap.extraTop || 0) / body, side: (bitmap.extraSide || 0) / body };
}
