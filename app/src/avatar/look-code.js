// Look codes: reading, writing and the stable default look of a name. Pure.
import {
  lookOptions, legacyHairIds, colorAliases, isOption, instruments, NO_INSTRUMENT,
  eyeColors, clothColors, bottomStyles, shoeStyles,
} from './avatar-parts.js';

export const LOOK_KEYS = [
  ['hair', 'h'], ['hairColor', 'hc'], ['skin', 's'], ['eyeShape', 'es'], ['eyes', 'e'], ['topStyle', 'ts'],
  ['top', 't'], ['bottomStyle', 'bs'], ['bottom', 'b'], ['shoeStyle', 'fs'], ['shoes', 'f'], ['instrument', 'i'],
];
export const LOOK_FIELDS = LOOK_KEYS.map(([field]) => field);
const FIELD_OF_KEY = Object.fromEntries(LOOK_KEYS.map(([field, key]) => [key, field]));
const PACK_ID = /^[a-z0-9]([a-z0-9-]{0,30}[a-z0-9])?$/;

export function isPackId(text) {
  return typeof text === 'string' && text.length <= 32 && PACK_ID.test(text);
}

export function parseLook(code) {
  const look = {};
  if (typeof code !== 'string') return look;
  for (const part of code.split(',')) {
    const [key, value] = part.split('=');
    if (value === undefined) continue;
    if (key === 'c') {
      if (isPackId(value)) look.character = value;
      continue;
    }
    if (!Object.prototype.hasOwnProperty.call(FIELD_OF_KEY, key)) continue;
    const field = FIELD_OF_KEY[key];
    let v = value;
    if (field === 'hair' && Object.prototype.hasOwnProperty.call(legacyHairIds, v)) v = legacyHairIds[v];
    if (isOption(field, v)) look[field] = v;
    else if (Object.prototype.hasOwnProperty.call(colorAliases, v) && isOption(field, colorAliases[v])) look[field] = colorAliases[v];
  }
  return look;
}

export function formatLook(look) {
  const parts = [];
  for (const [field, key] of LOOK_KEYS) {
    const v = look && look[field];
    if (typeof v === 'string' && v !== '') parts.push(key + '=' + v);
  }
  return parts.join(',');
}

// 32-bit FNV-1a over Unicode code points (not UTF-8 bytes).
export function fnv1a(text) {
  let h = 2166136261;
  for (const ch of text) {
    h ^= ch.codePointAt(0);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h >>> 0;
}

const NAME_CANDIDATES = [
  ['skin', ['porcelain', 'fair', 'warm', 'natural', 'olive', 'tan', 'brown']],
  ['hair', ['spiky', 'afro', 'ponytail', 'twintails', 'bun', 'bob', 'wolf', 'braid', 'mohawk', 'centerpart', 'ahoge', 'beanie', 'eyecover']
    .map((id) => legacyHairIds[id] || id)],
  ['hairColor', ['brown', 'black', 'red', 'blue', 'green', 'purple', 'gold', 'grey', 'pink', 'white']],
  ['eyes', Object.keys(eyeColors)],
  ['eyeShape', ['dot', 'round', 'sparkle', 'smile', 'sharp', 'sleepy', 'droopy', 'star', 'white']],
  ['topStyle', ['tee', 'long', 'tank', 'hoodie', 'shirt', 'jacket', 'band']],
  ['top', Object.keys(clothColors)],
  ['bottom', Object.keys(clothColors)],
  ['shoes', Object.keys(clothColors)],
  ['bottomStyle', Object.keys(bottomStyles)],
  ['shoeStyle', Object.keys(shoeStyles)],
];

export function lookFromName(name) {
  const look = {};
  const text = String(name ?? '');
  for (const [field, candidates] of NAME_CANDIDATES) {
    look[field] = candidates[fnv1a(text + '|' + field) % candidates.length];
  }
  return look;
}

export function memberLook(name, id, code) {
  const base = lookFromName(name ? name : String(id ?? ''));
  return Object.assign(base, parseLook(code || ''));
}

export function instrumentName(code) {
  if (!code || code === 'audience') return NO_INSTRUMENT;
  return Object.prototype.hasOwnProperty.call(instruments, code) ? instruments[code] : undefined;
}

const INSTRUMENT_ORDER = Object.keys(lookOptions.instrument);

function stepIn(list, code, step, unknownStart) {
  const i = list.indexOf(code);
  if (i < 0) return step > 0 ? list[0] : list[list.length - 1];
  const n = list.length;
  return list[(((i + step) % n) + n) % n] ?? unknownStart;
}

export function nextInstrument(code, step) {
  return stepIn(INSTRUMENT_ORDER, code, step);
}

export function nextInstrumentOrNone(code, step) {
  return stepIn(['audience', ...INSTRUMENT_ORDER], code ? code : 'audience', step);
}

export function walkPose(moving, step) {
  if (moving) {
    const m = ((step % 4) + 4) % 4;
    return { pose: ['walkA', 'stand', 'walkB', 'stand'][m], bob: m % 2 === 0 ? 1 : 0 };
  }
  const m = ((step % 8) + 8) % 8;
  return { pose: 'stand', bob: m === 6 || m === 7 ? 1 : 0 };
}

/** The next step, after `step`, at which a standing figure's pose changes (its breath rises or falls). */
export function standPoseChangesAt(step) {
  const m = ((step % 8) + 8) % 8;
  return step + (m < 6 ? 6 - m : 8 - m);
}

/* ---------- account items ---------- */

// The service keeps a look as items ("hair.pixie", "character.shadow"), the page as a look code.
const KEY_OF_FIELD = Object.fromEntries(LOOK_KEYS);

/** The look of an account record (people lists, notices, the user card): its name's look with the fields its items name (only accepted values). */
export function accountLook(record) {
  const look = lookFromName(String((record && record.display_name) || ''));
  const items = record && Array.isArray(record.skin) ? record.skin : [];
  for (const item of items) {
    if (typeof item !== 'string') continue;
    const dot = item.indexOf('.');
    if (dot <= 0) continue;
    const field = item.slice(0, dot);
    const value = item.slice(dot + 1);
    const key = KEY_OF_FIELD[field];
    if (!key) continue;
    const parsed = parseLook(key + '=' + value);
    if (parsed[field] !== undefined) look[field] = parsed[field];
  }
  const character = record && typeof record.character === 'string' && record.character.startsWith('character.') ? record.character.slice(10) : '';
  if (isPackId(character)) look.character = character;
  return look;
}

/** A member's look code as account items and a character item. */
export function lookItems(code) {
  const skin = [];
  let character = null;
  for (const part of String(code || '').split(',')) {
    const eq = part.indexOf('=');
    if (eq <= 0) continue;
    const key = part.slice(0, eq);
    const value = part.slice(eq + 1);
    if (key === 'c') {
      if (isPackId(value)) character = 'character.' + value;
    } else if (FIELD_OF_KEY[key]) skin.push(FIELD_OF_KEY[key] + '.' + value);
  }
  return { skin, character };
}
