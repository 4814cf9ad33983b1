// Paper-doll data: frames, pose grids, palettes, option tables. Pure data, no DOM.

export const WARM_LIGHT = '#fff3d6';
export const COOL_DARK = '#1c1430';
export const OUTLINE_BASE = '#2a1f2d';
export const WHITE_PAIR = ['#f4f0f2', '#c9c3d0'];
export const MOUTH_LINE = '#ad3153';
export const MOUTH_OPEN = '#fa6e87';
export const EYE_HIGHLIGHT = '#ffffff';
export const HEAD_WHITE = '#f4f0f2';

// Body poses, 22 x 10; side art faces left.
export const bodyPoses = {
  front: {
    stand: ['.......11111111.......', '......2111111112......', '......3111111113......', '......S11111111S......', '.......11111111.......',
      '.......44444444.......', '........55..55........', '........66..66........', '........77..77........', '.......888..888.......'],
    walk: ['.......11111111.......', '......2111111112......', '......311111111S......', '......S11111111.......', '.......11111111.......',
      '.......44444444.......', '........55..55........', '........77..66........', '.......888..77........', '............888.......'],
  },
  side: {
    stand: ['........111111........', '........111111........', '........121111........', '........131111........', '........1S1111........',
      '........444444........', '.........5555.........', '.........6666.........', '.........7777.........', '........88888.........'],
    walkA: ['........111111........', '........111111........', '........211111........', '.......S311111........', '........111111........',
      '........444444........', '........55..55........', '.......66....66.......', '.......77....77.......', '......888....88.......'],
    walkB: ['........111111........', '........111111........', '........111112........', '........111113S.......', '........111111........',
      '........444444........', '.........5555.........', '.........66.66........', '.........77..88.......', '........888...........'],
  },
};

export const skinColors = {
  porcelain: ['瓷白', '#fff0e6', '#f2c9b8', '#f9a8b0'],
  fair: ['白皙', '#ffe2cc', '#f1b99c', '#f7a0a6'],
  warm: ['暖白', '#fcd5b0', '#e9ac85', '#f29a92'],
  natural: ['自然', '#f3c49b', '#d99a72', '#ea8a8c'],
  olive: ['橄欖', '#dbb07e', '#bb8a5a', '#d78776'],
  tan: ['小麥', '#c98d5f', '#a56c43', '#c86a5f'],
  brown: ['棕', '#9a6440', '#7a4b2d', '#b05a4f'],
  dark: ['深棕', '#70452b', '#55321e', '#8c4a42'],
  deep: ['黝黑', '#4b2d1e', '#371f15', '#6b3a33'],
  ebony: ['極致黑', '#33201a', '#24150f', '#4d2b26'],
};

export const hairColors = {
  brown: ['#8a5a3c', '#5e3a25', '#b27a52', ['#e1c4a4', '#bea184', '#9b7b61', '#795c48', '#574235']],
  black: ['#3a3340', '#221d28', '#5d5568', ['#9a9290', '#756d6c', '#514a4b', '#383335', '#272427']],
  red: ['#c8483e', '#8e2e29', '#ee7c64', ['#e6bba8', '#c38b77', '#a36555', '#7e4d42', '#583a33']],
  blue: ['#4a78c8', '#304f8c', '#7ea8ee', ['#c5d0da', '#9aaeba', '#738b9e', '#52687d', '#3a4b60']],
  green: ['#5aa86a', '#3a7448', '#92d69c', ['#d1d2b9', '#adb49a', '#899778', '#65745a', '#485442']],
  purple: ['#8a5ac8', '#5e3a94', '#b48ae8', ['#ded0e4', '#b7a3bf', '#917b9b', '#6f5b79', '#51445b']],
  gold: ['#f4c984', '#b18b59', '#fff1c4', ['#fff0cd', '#e4cba1', '#c5a577', '#a0855f', '#796449']],
  grey: ['#9aa0ac', '#6a707c', '#c8ccd4', ['#f5ecd9', '#d5c9b8', '#b9ac9a', '#998b7b', '#776b60']],
  pink: ['#f08cb8', '#bf5a8a', '#ffc4dc', ['#f2d4d9', '#d8b1bd', '#bb8f9f', '#966c80', '#725363']],
  white: ['#eceaf2', '#b4aec4', '#ffffff', ['#fffaf0', '#e8e0d4', '#cec4b8', '#ada195', '#8b8077']],
  slate: ['#515356', '#34363a', '#797b7e', ['#c0c1bc', '#9b9f9b', '#777e7c', '#596260', '#404947']],
  ashgold: ['#b9b091', '#817860', '#b9b091', ['#eee4cd', '#cfc2a5', '#b0a387', '#90826a', '#6e6352']],
  coal: ['#39323c', '#211c27', '#39323c', ['#b5a8ad', '#908089', '#6c5b67', '#4c3f4c', '#352d38']],
};

export const eyeColors = {
  brown: ['#8a5236', '#5a301e'], black: ['#4a3e48', '#241c26'], red: ['#d84860', '#9a2a40'],
  blue: ['#4a7ad8', '#2c4c9a'], green: ['#3aa868', '#22704a'], purple: ['#8a5ad8', '#5a3a9a'],
  gold: ['#e0a830', '#a8741a'], grey: ['#9aa4b4', '#646c7c'], pink: ['#f070a8', '#b04478'],
};

export const clothColors = {
  brown: ['#8a5a3c', '#5e3a25'], black: ['#3b3842', '#24212a'], red: ['#d0484a', '#962f31'],
  blue: ['#4a6ed0', '#324c94'], green: ['#4f9a5e', '#356d41'], purple: ['#8a5ac8', '#61408f'],
  gold: ['#f0c24a', '#b88d2a'], grey: ['#9aa0ac', '#6a707c'], pink: ['#f08cb8', '#bf5a8a'],
  white: ['#eeebf2', '#bdb8c6'], denim: ['#4a5f8a', '#36456a'], khaki: ['#b09a6a', '#8a764e'],
};

export const accessoryColor = ['#d0484a', '#962f31'];

export const colorNames = {
  slate: '石墨灰', ashgold: '灰金', coal: '墨紫黑', brown: '棕', black: '黑', red: '紅', blue: '藍', green: '綠',
  purple: '紫', gold: '金', grey: '灰', pink: '粉', white: '白', denim: '牛仔', khaki: '卡其',
};
export const colorAliases = { yellow: 'gold', dark: 'grey' };

// detail entries: [row, firstCol, lastCol, letter]
const d = (text) => text.split(',').map((part) => {
  const m = /^(\d+):(\d+)(?:-(\d+))? (\w)$/.exec(part.trim());
  return [Number(m[1]), Number(m[2]), Number(m[3] ?? m[2]), m[4]];
});

export const topStyles = {
  tee: { name: '短袖 T', parts: { 1: 'T', 2: 't', 3: 'S' } },
  long: { name: '長袖', parts: { 1: 'T', 2: 't', 3: 't' } },
  tank: { name: '背心', parts: { 1: 'T', 2: 'S', 3: 'S' } },
  hoodie: { name: '帽 T', parts: { 1: 'T', 2: 't', 3: 't' }, detail: {
    front: d('0:8-9 t, 0:12-13 t, 1:10 w, 1:11 w, 3:8-13 t'), back: d('0:8-13 t, 1:9-12 t'), side: d('0:12-13 t, 1:13 t') } },
  shirt: { name: '襯衫', parts: { 1: 'T', 2: 't', 3: 't' }, detail: {
    front: d('0:9 w, 0:12 w, 1:10 t, 2:10 t, 3:10 t, 4:10 t'), side: d('0:9-10 w') } },
  jacket: { name: '夾克', parts: { 1: 'T', 2: 't', 3: 't' }, detail: {
    front: d('0:9 t, 0:10-11 w, 0:12 t, 1:10-11 w, 2:10-11 w, 3:10-11 w, 4:10-11 w'), side: d('0:8 w, 1:8 w') } },
  band: { name: '樂團 T', parts: { 1: 'T', 2: 't', 3: 'S' }, detail: {
    front: d('1:9 w, 1:12 w, 2:10-11 w, 3:9 w, 3:12 w') } },
  suit: { name: '西裝', parts: { 1: 'T', 2: 't', 3: 't' }, detail: {
    front: d('0:8 U, 0:9 w, 0:10-11 R, 0:12 w, 0:13 U, 1:9 U, 1:10-11 R, 1:12 U, 2:9 U, 2:10-11 R, 2:12 U, 3:10-11 U'),
    back: d('0:9-12 U, 4:10-11 t'), side: d('0:8 w, 0:9 U, 1:9 U, 2:9 U') } },
};

export const bottomStyles = {
  pants: { name: '長褲', parts: { 4: 'p', 5: 'P', 6: 'P' } },
  shorts: { name: '短褲', parts: { 4: 'p', 5: 'P', 6: 'S' } },
  skirt: { name: '裙子', parts: { 4: 'p', 5: 'P', 6: 'S' }, paintsEmpty: true, detail: {
    front: d('6:7-14 P'), back: d('6:7-14 P'), side: d('6:8-13 P') } },
  wide: { name: '寬褲', parts: { 4: 'p', 5: 'P', 6: 'P' }, paintsEmpty: true, standOnly: true, detail: {
    front: d('7:7 P, 7:14 P'), back: d('7:7 P, 7:14 P') } },
  overall: { name: '吊帶褲', parts: { 4: 'P', 5: 'P', 6: 'P' }, detail: {
    front: d('0:8 P, 0:13 P, 1:8 P, 1:13 P, 2:8-13 P, 3:8-13 P, 4:7-14 P'),
    back: d('0:8 P, 0:13 P, 1:9 P, 1:12 P, 2:10-11 P, 4:7-14 P'),
    side: d('0:11 P, 1:11 P, 2:11 P, 3:11 P, 4:8-13 P') } },
};

export const shoeStyles = {
  sneaker: { name: '球鞋', parts: { 7: 'F', 8: 'w' } },
  boots: { name: '靴子', parts: { 6: 'F', 7: 'F', 8: 'f' } },
  sandal: { name: '涼鞋', parts: { 7: 'S', 8: 'F' } },
  leather: { name: '皮鞋', parts: { 7: 'F', 8: 'f' } },
};

// id: [name, native colour or null, art rows, undercoat, cast shadows, fixed top row]
export const hairStyleTable = [
  ['bob', '鮑伯頭', 'gold', 64, true, true, 0],
  ['sidepart', '旁分蓬鬆', 'gold', 64, true, true, 0],
  ['frontspike', '美式前刺', 'black', 64, false, true, 2],
  ['longwave', '長捲中分', 'grey', 64, true, true, 0],
  ['softcrop', '微分碎蓋', 'brown', 64, false, false, 1],
  ['hime', '公主切', 'black', 72, false, false, 0],
  ['comma', '逗號瀏海', 'brown', 64, false, false, 2],
  ['hush', '赫西剪', 'grey', 64, false, false, 1],
  ['jellyfish', '水母頭', 'black', 72, false, false, 0],
  ['pixie', '精靈短髮', 'brown', 64, false, false, 3],
  ['tealspike', '青綠高刺', null, 76, false, false, 0],
];
export const hairStyles = Object.fromEntries(hairStyleTable.map(([id, name, native, rows, undercoat, shadows, topRow]) =>
  [id, { name, native, rows, undercoat, shadows, topRow }]));

export const legacyHairIds = {
  afro: 'bob', wolf: 'hush', eyecover: 'comma', wavy: 'longwave', buzz: 'frontspike', dread: 'longwave',
  mohawk: 'frontspike', beanie: 'longwave', spiky: 'frontspike', centerpart: 'longwave', messy: 'hush',
  ponytail: 'bob', tousled: 'longwave', ahoge: 'longwave', twintails: 'bob', bun: 'bob', braid: 'longwave',
};

export const eyeStyles = {
  dot: '豆豆眼', round: '大圓眼', sparkle: '閃亮長睫毛', smile: '瞇瞇眼', sharp: '上吊眼',
  sleepy: '無神半眼', droopy: '下垂眼', star: '星星眼', keen: '銳利杏眼', white: '有眼白',
};

export const instruments = {
  d: '鼓', b: '貝斯', eg: '電吉他', ag: '木吉他', k: '鍵盤', v: '主唱', w: '管樂', s: '弦樂', o: '其他',
};
export const NO_INSTRUMENT = '沒帶樂器';

const named = (table, nameOf) => {
  const out = Object.create(null);
  for (const id of Object.keys(table)) out[id] = nameOf(id, table[id]);
  return out;
};

// Option tables per look field; a value is valid exactly when it is an own key.
export const lookOptions = {
  hair: named(hairStyles, (id, s) => s.name),
  hairColor: named(hairColors, (id) => colorNames[id]),
  skin: named(skinColors, (id, s) => s[0]),
  eyeShape: named(eyeStyles, (id, n) => n),
  eyes: named(eyeColors, (id) => colorNames[id]),
  topStyle: named(topStyles, (id, s) => s.name),
  top: named(clothColors, (id) => colorNames[id]),
  bottomStyle: named(bottomStyles, (id, s) => s.name),
  bottom: named(clothColors, (id) => colorNames[id]),
  shoeStyle: named(shoeStyles, (id, s) => s.name),
  shoes: named(clothColors, (id) => colorNames[id]),
  instrument: named(instruments, (id, n) => n),
};

export function isOption(field, value) {
  const table = lookOptions[field];
  return !!table && typeof value === 'string' && Object.prototype.hasOwnProperty.call(table, value);
}

// Colour helpers shared by the doll and the packs.
export function hexToRgb(hex) {
  const n = parseInt(hex.slice(1, 7), 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}
export function rgbToHex([r, g, b]) {
  const c = (v) => Math.max(0, Math.min(255, Math.round(v))).toString(16).padStart(2, '0');
  return '#' + c(r) + c(g) + c(b);
}
export function mix(a, b, k) {
  const x = hexToRgb(a);
  const y = hexToRgb(b);
  return rgbToHex([0, 1, 2].map((i) => x[i] + (y[i] - x[i]) * k));
}
export function toneRamp(base, shade) {
  return {
    hi: mix(base, WARM_LIGHT, 0.5), lt: mix(base, WARM_LIGHT, 0.22), base, sh: shade,
    dp: mix(shade, COOL_DARK, 0.4), ol: mix(shade, COOL_DARK, 0.68),
  };
}
export function toneAt(ramp, index) {
  return [ramp.hi, ramp.lt, ramp.base, ramp.sh, ramp.dp][Math.max(0, Math.min(4, index))];
}
