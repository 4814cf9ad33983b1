// One store from image key to picture (loaded image or drawn canvas), shared by
// every drawing module, and the loading of images into it.
import { frame } from './frame.js';
export const images = new Map();
/** [key, address] of the images start-up loads before the first frame. */
export const imageSources = [];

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

/** Loads `address` into the store under `key`: 3 s a try, then again with a retry query, `tries` in all. */
export function loadImage(key, address, tries = 3) {
  const isData = /^data:/i.test(address);
  return new Promise((resolve, reject) => {
    const img = new Image();
    let settled = false;
    const timer = setTimeout(() => {
      if (settled) return;
      settled = true;
      img.onload = img.onerror = null;
      if (tries > 1) {
        const next = isData ? address : address.split('?')[0] + '?retry=' + (4 - tries);
        loadImage(key, next, tries - 1).then(resolve, reject);
      } else {
        reject(new Error('載入逾時:' + address));
      }
    }, 3000);
    img.onload = () => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      images.set(key, img);
      frame.request();  // what waited for the picture draws it
      resolve(img);
    };
    img.onerror = () => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      reject(new Error('載入失敗:' + address));
    };
    img.src = isData ? address : encodeURI(address);
  });
}
