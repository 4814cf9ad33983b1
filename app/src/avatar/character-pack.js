// Character packs: whole drawn characters from a sprite sheet and a manifest,
// checked against the pack schema, drawn per direction, action and time.
import { makeCanvas } from '../base/images.js';
import { frame } from '../base/frame.js';
import { onSnapshot } from '../engine/engine-bridge.js';

export const builtInPackIds = ['shadow', 'tophat-guitarist', 'blues-guitarist', 'beanie-bassist'];
export const builtInPacks = () => builtInPackIds.slice();
export const PACK_BASE = 'assets/characters/';

/* ---------- the schema subset ---------- */

const typeOk = (type, v) => {
  switch (type) {
    case 'integer': return typeof v === 'number' && Number.isInteger(v);
    case 'number': return typeof v === 'number' && Number.isFinite(v);
    case 'array': return Array.isArray(v);
    case 'null': return v === null;
    case 'object': return v !== null && typeof v === 'object' && !Array.isArray(v);
    case 'string': return typeof v === 'string';
    case 'boolean': return typeof v === 'boolean';
    default: return true;
  }
};
const textLength = (s) => [...s].length;

export function checkSchema(value, schema, path, out) {
  if (!schema || typeof schema !== 'object') return out;
  if (schema.type !== undefined && !typeOk(schema.type, value)) {
    out.push(path + ':要是 ' + schema.type);
    return out;
  }
  if (Object.prototype.hasOwnProperty.call(schema, 'const') && JSON.stringify(value) !== JSON.stringify(schema.const)) {
    out.push(path + ':要是 ' + JSON.stringify(schema.const));
  }
  if (Array.isArray(schema.enum) && !schema.enum.some((e) => JSON.stringify(e) === JSON.stringify(value))) {
    out.push(path + ':要是 ' + schema.enum.join('、') + ' 其中一個');
  }
  if (typeof value === 'string') {
    if (schema.minLength !== undefined && textLength(value) < schema.minLength) out.push(path + ':太短');
    if (schema.maxLength !== undefined && textLength(value) > schema.maxLength) out.push(path + ':太長');
    if (schema.pattern !== undefined && !new RegExp(schema.pattern, 'u').test(value)) out.push(path + ':格式不對');
  }
  if (typeof value === 'number') {
    if (schema.minimum !== undefined && value < schema.minimum) out.push(path + ':不能小於 ' + schema.minimum);
    if (schema.maximum !== undefined && value > schema.maximum) out.push(path + ':不能大於 ' + schema.maximum);
    if (schema.exclusiveMinimum !== undefined && !(value > schema.exclusiveMinimum)) out.push(path + ':要大於 ' + schema.exclusiveMinimum);
  }
  if (Array.isArray(value)) {
    if (schema.minItems !== undefined && value.length < schema.minItems) out.push(path + ':項目太少');
    if (schema.maxItems !== undefined && value.length > schema.maxItems) out.push(path + ':項目太多');
    if (schema.uniqueItems && new Set(value.map((v) => JSON.stringify(v))).size !== value.length) out.push(path + ':項目不能重複');
    const prefix = Array.isArray(schema.prefixItems) ? schema.prefixItems : [];
    value.forEach((v, i) => {
      const sub = i < prefix.length ? prefix[i] : schema.items;
      if (sub && typeof sub === 'object') checkSchema(v, sub, path + '[' + i + ']', out);
    });
  }
  if (typeOk('object', value)) {
    const keys = Object.keys(value);
    if (schema.minProperties !== undefined && keys.length < schema.minProperties) out.push(path + ':項目太少');
    if (schema.maxProperties !== undefined && keys.length > schema.maxProperties) out.push(path + ':項目太多');
    for (const key of schema.required || []) if (!Object.prototype.hasOwnProperty.call(value, key)) out.push(path + '.' + key + ':缺少');
    const props = schema.properties || {};
    for (const key of keys) {
      if (schema.propertyNames && schema.propertyNames.pattern !== undefined && !new RegExp(schema.propertyNames.pattern, 'u').test(key)) {
        out.push(path + '.' + key + ':名稱格式不對');
      }
      if (Object.prototype.hasOwnProperty.call(props, key)) checkSchema(value[key], props[key], path + '.' + key, out);
      else if (schema.additionalProperties === false) out.push(path + '.' + key + ':不認得的欄位');
      else if (schema.additionalProperties && typeof schema.additionalProperties === 'object') {
        checkSchema(value[key], schema.additionalProperties, path + '.' + key, out);
      }
    }
  }
  return out;
}

export function crossRuleMessages(m) {
  const out = [];
  const [cw, ch] = m.cell;
  if (!m.directions.includes('down')) out.push('directions:必須有 down');
  if (m.anchors.length !== m.directions.length || m.bodyHeights.length !== m.directions.length) out.push('anchors、bodyHeights:長度要等於 directions');
  m.anchors.forEach(([x, y], i) => {
    if (!(x >= 0 && x < cw && y >= 0 && y < ch)) out.push('anchors[' + i + ']:腳底基準點要在格內');
  });
  for (const [name, action] of Object.entries(m.actions)) {
    if (action.frames.some((f) => f >= m.columns)) out.push('actions.' + name + '.frames:引用了不存在的影格');
  }
  for (const [role, action] of Object.entries(m.roles)) {
    if (!Object.prototype.hasOwnProperty.call(m.actions, action)) out.push('roles.' + role + ':沒有叫 ' + action + ' 的動作');
  }
  if (!m.directions.includes(m.avatar.direction)) out.push('avatar.direction:要在 directions 裡');
  if (!(m.avatar.frame < m.columns)) out.push('avatar.frame:不存在的影格');
  const [x, y, w, h] = m.avatar.crop;
  if (w !== h || w < 1) out.push('avatar.crop:要是正方形');
  if (x + w > cw || y + h > ch) out.push('avatar.crop:要完全在格內');
  return out;
}

export function validateCharacterManifest(manifest, schema) {
  const structural = checkSchema(manifest, schema, 'manifest', []);
  return structural.length ? structural : crossRuleMessages(manifest);
}

/* ---------- the pack registry ---------- */

const registry = new Map();
const missing = { id: '', state: 'missing', pack: null, image: null, figures: new Map(), error: '' };
export const packRegistry = { version: 0 };
export const packVersion = () => packRegistry.version;

let schemaPromise = null;
function loadSchema() {
  if (!schemaPromise) {
    schemaPromise = fetch(PACK_BASE + 'manifest.schema.json').then((r) => {
      if (!r.ok) throw new Error('角色包格式檔載入失敗');
      return r.json();
    }).catch((e) => {
      throw e && e.message === '角色包格式檔載入失敗' ? e : new Error('角色包格式檔載入失敗');
    });
  }
  return schemaPromise;
}

function loadSheet(src) {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error('角色圖片載入失敗'));
    img.src = src;
  });
}

export async function loadCharacterPack(id) {
  const folder = PACK_BASE + id + '/';
  const manifestReply = fetch(folder + 'manifest.json');
  const [schema, reply] = await Promise.all([loadSchema(), manifestReply.catch(() => null)]);
  if (!reply || !reply.ok) throw new Error('角色描述載入失敗');
  const manifest = await reply.json().catch(() => {
    throw new Error('角色描述載入失敗');
  });
  const messages = validateCharacterManifest(manifest, schema);
  if (messages.length) throw new Error(messages[0]);
  if (manifest.id !== id) throw new Error('manifest 的 id 跟資料夾不同');
  const image = await loadSheet(folder + manifest.image);
  if (image.naturalWidth !== manifest.cell[0] * manifest.columns || image.naturalHeight !== manifest.cell[1] * manifest.directions.length) {
    throw new Error('角色圖集尺寸不符');
  }
  return { manifest, image };
}

export function packState(id) {
  if (registry.has(id)) return registry.get(id);
  if (!builtInPackIds.includes(id) || typeof fetch !== 'function') return missing;
  const entry = { id, state: 'loading', pack: null, image: null, figures: new Map() };
  registry.set(id, entry);
  loadCharacterPack(id).then(({ manifest, image }) => {
    registry.set(id, { id, state: 'ready', pack: manifest, image, figures: new Map() });
    packRegistry.version += 1;
    frame.request();
  }, (error) => {
    registry.set(id, { id, state: 'missing', pack: null, image: null, figures: new Map(), error: error.message });
    packRegistry.version += 1;
    frame.request();
  });
  return entry;
}

export function readyPack(id) {
  if (!id) return undefined;
  const entry = packState(id);
  return entry.state === 'ready' ? entry : undefined;
}
export const packStateKey = (id) => (id ? id + ':' + packState(id).state : '');
export function packName(id) {
  const entry = packState(id);
  return entry.state === 'ready' ? entry.pack.name : entry.state === 'loading' ? '載入中…' : id;
}
export function packBodyHeight(id) {
  const entry = readyPack(id);
  return entry ? Math.ceil(entry.pack.gameBodyHeight) : undefined;
}
export const characterItemId = (id) => (id ? 'character.' + id : '');
export const characterFromItemId = (text) => (typeof text === 'string' && text.startsWith('character.') ? text.slice(10) : '');

/* ---------- frames ---------- */

export function packRow(pack, direction) {
  const i = pack.directions.indexOf(direction);
  if (i >= 0) return i;
  const d = pack.directions.indexOf('down');
  return d >= 0 ? d : 0;
}
export function packRole(pack, role) {
  const name = pack.roles[role];
  return { name, animation: pack.actions[name] };
}
export function packFrame(pack, direction, action, t) {
  const row = packRow(pack, direction);
  const animation = Object.prototype.hasOwnProperty.call(pack.actions, action) ? pack.actions[action] : pack.actions[pack.roles.idle];
  const n = animation.frames.length;
  const column = animation.frames[Math.floor(Math.max(0, t) / animation.frameMs) % n];
  const [sw, sh] = pack.cell;
  return {
    sx: column * sw, sy: row * sh, sw, sh, column, row,
    anchor: pack.anchors[row], scale: pack.gameBodyHeight / pack.bodyHeights[row],
  };
}

export function drawPackFrame(ctx, entry, frame, x, y, k) {
  const s = frame.scale * k;
  ctx.drawImage(entry.image, frame.sx, frame.sy, frame.sw, frame.sh,
    Math.round(x - frame.anchor[0] * s), Math.round(y - frame.anchor[1] * s), frame.sw * s, frame.sh * s);
}

export function packBounds(canvas, entry, frame, k) {
  const a = Math.ceil(frame.sw * frame.scale * k) + 2;
  const c = canvas || makeCanvas(2 * a, 2 * a);
  c.width = 2 * a;
  c.height = 2 * a;
  const ctx = c.getContext('2d', { willReadFrequently: true });
  ctx.imageSmoothingEnabled = false;
  drawPackFrame(ctx, entry, frame, a, a, k);
  let data;
  try {
    data = ctx.getImageData(0, 0, 2 * a, 2 * a).data;
  } catch {
    return undefined;
  }
  let x0 = Infinity, y0 = Infinity, x1 = -1, y1 = -1;
  for (let y = 0; y < 2 * a; y++) for (let x = 0; x < 2 * a; x++) {
    if (data[(y * 2 * a + x) * 4 + 3]) {
      if (x < x0) x0 = x;
      if (x > x1) x1 = x;
      if (y < y0) y0 = y;
      if (y > y1) y1 = y;
    }
  }
  if (x1 < 0) return undefined;
  return { left: a - x0, right: x1 + 1 - a, top: a - y0, bottom: y1 + 1 - a };
}

export function packFigure(id, direction, pose) {
  const entry = readyPack(id);
  if (!entry) return undefined;
  const pack = entry.pack;
  const role = pose === 'stand' ? 'idle' : 'walk';
  const action = pack.roles[role];
  const anim = pack.actions[action];
  const t = pose === 'walkB' ? 2 * anim.frameMs : 0;
  const key = direction + '|' + action + '|' + t;
  if (entry.figures.has(key)) return entry.figures.get(key);
  const frame = packFrame(pack, direction, action, t);
  const b = packBounds(null, entry, frame, 2) || { left: 0, right: 0, top: 0, bottom: 0 };
  const extraSide = Math.max(0, Math.max(b.left, b.right) - 28);
  const extraTop = Math.max(0, b.top - 74);
  const c = makeCanvas(56 + 2 * extraSide, 76 + extraTop);
  const ctx = c.getContext('2d');
  ctx.imageSmoothingEnabled = false;
  drawPackFrame(ctx, entry, frame, c.width / 2, extraTop + 74, 2);
  c.extraTop = extraTop;
  c.extraSide = extraSide;
  entry.figures.set(key, c);
  return c;
}

export function drawPackAvatar(ctx, look, x, y, size) {
  const entry = look && look.character ? readyPack(look.character) : undefined;
  if (!entry) return false;
  const p = entry.pack;
  const [cx, cy, cw, chh] = p.avatar.crop;
  ctx.imageSmoothingEnabled = true;
  ctx.imageSmoothingQuality = 'high';
  ctx.drawImage(entry.image, p.avatar.frame * p.cell[0] + cx, packRow(p, p.avatar.direction) * p.cell[1] + cy, cw, chh, x, y, size, size);
  ctx.imageSmoothingEnabled = false;
  return true;
}

export function packFitScale(pack, direction, width, max) {
  const first = Object.keys(pack.actions)[0];
  const frame = packFrame(pack, direction, first, 0);
  return Math.max(1, Math.min(max, Math.floor(width / (frame.sw * frame.scale))));
}

/* ---------- animation role from movement and level ---------- */

export function animationRole(previous, { now, level, fresh, moving, step, threshold = -45 }) {
  void step;
  if (!fresh) return { until: -Infinity, since: now, role: moving ? 'walk' : 'idle', step, elapsed: 0 };
  const prev = previous || { until: -Infinity, since: now };
  const loud = typeof level === 'number' && Number.isFinite(level) && level >= threshold;
  const active = prev.until > now;
  const until = loud ? now + 180 : prev.until;
  const since = loud && !active ? now : prev.since;
  const role = moving ? 'walk' : until > now ? 'play' : 'idle';
  return { until, since, role, step, elapsed: now - since };
}

export const levelSample = { state: null, at: 0, room: null };
export const motionStates = new WeakMap();
let motionGeneration = 0;
export const motionGenerationOf = () => motionGeneration;

const roomKeyOf = (s) => (s && s.room && s.room_state ? s.room + '|' + s.room_state.you : null);

export function recordLevelSample(state, now = typeof performance !== 'undefined' ? performance.now() : Date.now()) {
  const key = roomKeyOf(state);
  if (key !== levelSample.room) {
    levelSample.state = null;
    levelSample.at = 0;
    levelSample.room = key;
    motionGeneration += 1;
  }
  levelSample.state = state;
  levelSample.at = now;
}
// The play animation follows the levels of every snapshot the bridge merges.
onSnapshot((state) => recordLevelSample(state));

const SAMPLE_FRESH_MS = 700;
export function sampleFresh({ showsRoom, live, snapshot, now }) {
  return !!(showsRoom && live && snapshot && snapshot.room && levelSample.state && levelSample.room === roomKeyOf(snapshot)
    && now - levelSample.at < SAMPLE_FRESH_MS);
}
/** When the last level sample stops being fresh. */
export const levelSampleEnd = () => levelSample.at + SAMPLE_FRESH_MS;

const finite = (v) => typeof v === 'number' && Number.isFinite(v);

export function memberLevel(sample, memberId, isSelf, snapshot) {
  const s = snapshot;
  if (!s || !s.room || !s.room_state) return undefined;
  if (isSelf) {
    if (s.audio_on === false || s.muted || s.echo_paused || s.audience_view) return undefined;
    const me = (s.room_state.members || []).find((m) => m.id === s.room_state.you);
    if (me && me.seat === 'audience') return undefined;
    const channels = Array.isArray(s.inputs) && s.inputs.length ? s.inputs : s.input != null ? [s.input] : [];
    const levels = (sample && sample.input_levels) || [];
    const values = channels.map((c) => levels[c - 1]).filter(finite);
    return values.length ? Math.max(...values) : undefined;
  }
  const member = (s.room_state.members || []).find((m) => m.id === memberId);
  if (!member || member.metronome || member.pgm || member.muted || member.echo_paused || member.lost) return undefined;
  const pair = ((sample && sample.stream_levels) || []).find((p) => p[0] === memberId);
  return pair && finite(pair[1]) ? pair[1] : undefined;
}
