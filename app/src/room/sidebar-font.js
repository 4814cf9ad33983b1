// The sidebar's text size: whole multiples of the pixel font's 12 device pixels, at most 24 CSS
// px, stepped down one size a frame while a button, the clock or the header does not fit.
export const MAX_FONT_PX = 24;
export const MIN_FONT_PX = 8;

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

const overflows = (node) => !!node && node.isConnected && (node.scrollWidth > node.clientWidth + 0.5 || node.scrollHeight > node.clientHeight + 0.5);

export const sidebarFont = { key: null, step: 0, px: null };

/** Every frame while the sidebar shows: starts again at the largest size when the sidebar's width or the display scale changes. */
export function fitSidebarFont(root, boxes, dpr = globalThis.devicePixelRatio || 1) {
  const steps = sidebarFontSteps(dpr);
  const key = dpr + ':' + root.clientWidth;
  const f = sidebarFont;
  if (key !== f.key) {
    f.key = key;
    f.step = 0;
  } else if (f.step < steps.length - 1 && [...root.querySelectorAll('button'), ...boxes].some(overflows)) f.step += 1;
  const px = steps[Math.min(f.step, steps.length - 1)];
  if (px !== f.px) {
    f.px = px;
    root.style.setProperty('--sb-font', px + 'px');
  }
}
