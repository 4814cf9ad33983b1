// Stage geometry: zoom snapping, the three canvas layouts and the camera. Pure.
export const TILE = 16;
export const STAGE_SCALE = 3;
export const UNIT_TILE = TILE * STAGE_SCALE; // 48 canvas units per tile
export const REF_W = 768;
export const REF_H = 480;
export const PLAN_H = 528;

export function quantise(z, dpr) {
  return Math.max(1 / dpr, Math.floor(z * 3 * dpr + 1e-9) / (3 * dpr));
}

export function studioLayout(W, H, dpr, bottom = 0) {
  const s = (W - 300) / REF_W;
  let z = quantise(Math.min(s, Math.max(0, H - bottom) / REF_H), dpr);
  if (REF_W * z > W - 300) z = Math.max(1 / (3 * dpr), s);
  if (REF_H * z > H - bottom) z = Math.min(z, Math.max(1 / (3 * dpr), (H - bottom) / REF_H));
  const mapW = Math.round(REF_W * z);
  const mapH = Math.round(REF_H * z);
  const sidebar = Math.max(300, Math.min(480, W - mapW));
  const spare = Math.max(0, W - mapW - sidebar);
  const spareH = Math.max(0, H - mapH - bottom);
  const extra = bottom > 0 ? Math.min(spareH, Math.round(bottom / 2)) : 0;
  const top = Math.floor((spareH - extra) / 2);
  const stripH = bottom + extra;
  const left = Math.floor(spare / 2);
  const stripW = Math.max(0, Math.min(mapW, W - sidebar - left));
  return {
    zoom: z, tile: mapW / 16, mapW, mapH, sidebar, left, right: spare - left, top,
    stripTop: top + mapH, stripW, stripH, bottom: Math.max(0, H - top - mapH - stripH),
  };
}

// The hall and lobby layout (no sidebar): the view may be larger than the scene.
export function openLayout(innerWidth, innerHeight, header, dpr) {
  const W = Math.floor(innerWidth);
  const H = Math.floor(innerHeight - header);
  const zoom = quantise(Math.min(W / REF_W, H / PLAN_H), dpr);
  const cssW = Math.max(W, Math.ceil(REF_W * zoom));
  const cssH = Math.max(H, Math.ceil(PLAN_H * zoom));
  return { zoom, cssW, cssH, viewW: cssW / zoom, viewH: cssH / zoom };
}

export function spaceLayout(innerWidth, innerHeight, header, dpr) {
  const r = Math.min(innerWidth / REF_W, Math.max(200, innerHeight - header) / REF_H);
  const zoom = Math.max(1 / (3 * dpr), Math.floor(r * 3 * dpr) / (3 * dpr));
  const cssW = REF_W * zoom;
  const cssH = REF_H * zoom;
  return { zoom, cssW, cssH, viewW: REF_W, viewH: REF_H, marginLeft: Math.max(0, Math.floor((innerWidth - cssW) / 2)) };
}

const clamp = (v, lo, hi) => Math.max(lo, Math.min(hi, v));
const to16 = (v) => Math.round(v * 16) / 16;

// Camera offset in tiles for a player at (px, py) in a scene of w x h tiles.
export function cameraOffset(px, py, w, h, columns, rows) {
  const left = clamp(px - columns / 2 + 0.5, 0, Math.max(0, w - columns));
  const top = clamp(py - rows / 2 + 0.5, 0, Math.max(0, h - rows));
  const ox = w < columns ? (columns - w) / 2 : -left;
  const oy = h < rows ? 0 : -top;
  return { ox: to16(ox), oy: to16(oy) };
}

export function messageBoxHeight(lines) {
  return Math.max(96, 36 + lines * 30);
}
