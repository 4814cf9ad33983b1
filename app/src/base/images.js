// One store from image key to picture (loaded image or drawn canvas), shared by
// every drawing module.
export const images = new Map();

export function makeCanvas(w, h) {
  const c = document.createElement('canvas');
  c.width = w;
  c.height = h;
  const ctx = c.getContext('2d');
  ctx.imageSmoothingEnabled = false;
  return c;
}

let reducedQuery = null;
let queryFn = null;
export function prefersReducedMotion() {
  if (typeof matchMedia !== 'function') return false;
  if (queryFn !== matchMedia || !reducedQuery) {
    queryFn = matchMedia;
    reducedQuery = matchMedia('(prefers-reduced-motion: reduce)');
  }
  return !!reducedQuery.matches;
}
