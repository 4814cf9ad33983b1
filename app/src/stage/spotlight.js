// The soloist's spotlight on the stage: a pool of warm light on the floor under him and a beam
// from the top of the canvas down to his feet. Canvas units; T is the tile size.
const LIGHT = '255, 246, 220';
const light = (a) => 'rgba(' + LIGHT + ', ' + a + ')';

/** The pool, drawn on the floor before the objects and characters. */
export function drawSpotPool(ctx, cx, feetY, T) {
  const rx = 0.95 * T;
  const ry = 0.26 * T;
  ctx.save();
  ctx.translate(cx, feetY - 0.35 * ry);
  ctx.scale(1, ry / rx);
  const g = ctx.createRadialGradient(0, 0, 0, 0, 0, rx);
  g.addColorStop(0, light(0.42));
  g.addColorStop(0.6, light(0.2));
  g.addColorStop(1, light(0));
  ctx.fillStyle = g;
  ctx.beginPath();
  ctx.arc(0, 0, rx, 0, Math.PI * 2);
  ctx.fill();
  ctx.restore();
}

/** The beam: three stacked trapezoids from the canvas top to just above the feet line. */
export function drawSpotBeam(ctx, cx, feetY, T) {
  const bottom = feetY - 0.2 * 0.26 * T;
  if (bottom <= 0) return;
  const g = ctx.createLinearGradient(0, 0, 0, bottom);
  g.addColorStop(0, light(0.014));
  g.addColorStop(1, light(0.168));
  ctx.save();
  ctx.fillStyle = g;
  for (const s of [1, 0.78, 0.56]) {
    const top = 0.34 * T * s;
    const foot = 0.95 * T * 0.92 * s;
    ctx.beginPath();
    ctx.moveTo(cx - top, 0);
    ctx.lineTo(cx + top, 0);
    ctx.lineTo(cx + foot, bottom);
    ctx.lineTo(cx - foot, bottom);
    ctx.closePath();
    ctx.fill();
  }
  ctx.restore();
}
