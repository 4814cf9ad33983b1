// The sidebar's text size: whole multiples of the pixel font's 12 device pixels, at most 24 CSS
// px, stepped down one size a frame while a button, the clock or the header does not fit. Its
// smaller texts (the tools' panes, the chat, the tabs' state lines) take sizes of the same
// ladder: a fraction of the size would draw the pixel font between device pixels, as smears,
// and below its 12 device pixels, where its glyphs cannot be read.
export const MAX_FONT_PX = 24;
export const MIN_FONT_PX = 8;
// What the smaller texts aim at, as parts of the sidebar's size.
export const TEXT_RATIO = 0.8;
export const SMALL_RATIO = 0.62;

/** The sizes in CSS px, largest first, that keep the 12 px font on whole device pixels. */
export function sidebarFontSteps(dpr) {
  const d = Math.max(1, dpr || 1);
  const out = [];
  for (let k = Math.floor((MAX_FONT_PX * d) / 12 + 1e-9); k >= 1; k--) {
    const px = (12 * k) / d;
    if (px < MIN_FONT_PX) break;
    out.push(px);
  }
  return out;
}

/** The step of `steps` (largest first) nearest `want`; a tie takes the larger; never below the smallest. */
export function nearestStep(steps, want) {
  let best = steps[0];
  for (const px of steps) if (Math.abs(px - want) < Math.abs(best - want)) best = px;
  return best;
}

const overflows = (node) => !!node && node.isConnected && (node.scrollWidth > node.clientWidth + 0.5 || node.scrollHeight > node.clientHeight + 0.5);

export const sidebarFont = { key: null, step: 0, px: null };

const setSizes = (root, steps, px) => {
  root.style.setProperty('--sb-font', px + 'px');
  root.style.setProperty('--sb-text', nearestStep(steps, px * TEXT_RATIO) + 'px');
  root.style.setProperty('--sb-small', nearestStep(steps, px * SMALL_RATIO) + 'px');
};

/** Every frame while the sidebar shows: starts again at the largest size when the sidebar's width or the display scale changes. */
export function fitSidebarFont(root, boxes, dpr = globalThis.devicePixelRatio || 1) {
  const steps = sidebarFontSteps(dpr);
  const key = dpr + ':' + root.clientWidth;
  const f = sidebarFont;
  const fresh = key !== f.key;
  if (fresh) {
    f.key = key;
    f.step = 0;
  } else if (f.step < steps.length - 1 && [...root.querySelectorAll('button'), ...boxes].some(overflows)) f.step += 1;
  const px = steps[Math.min(f.step, steps.length - 1)];
  if (px !== f.px || fresh) {
    f.px = px;
    setSizes(root, steps, px);
  }
}
