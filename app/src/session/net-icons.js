// The 12 x 12 connection-kind icons, painted like the instrument icons into the same cache.
import { paintIcon, pixelIcon, iconCacheHas } from '../stage/device.js';

export const netIconRows = {
  wired: ['....dddd....', '....dkkd....', '....dddd....', '.....dd.....', '.....dd.....', '.dddddddddd.',
    '.d...dd...d.', '.d...dd...d.', 'bbb.bbbb.bbb', 'bdb.bddb.bdb', 'bbb.bbbb.bbb', '............'],
  wifi: ['............', '...bbbbbb...', '.bb......bb.', 'b...bbbb...b', '..bb....bb..', '.b...bb...b.',
    '....b..b....', '............', '.....bb.....', '.....bb.....', '............', '............'],
  mobile: ['............', '..........GG', '..........GG', '.......GG.GG', '.......GG.GG', '....GG.GG.GG',
    '....GG.GG.GG', '.GG.GG.GG.GG', '.GG.GG.GG.GG', '.GG.GG.GG.GG', '.GG.GG.GG.GG', '............'],
  hotspot: ['............', '............', '.b........b.', 'b..b....b..b', 'b.b..bb..b.b', 'b.b.bbbb.b.b',
    'b.b.bbbb.b.b', 'b.b..bb..b.b', 'b..b....b..b', '.b........b.', '............', '............'],
};

/** The icon of a connection kind, painted once; none for a kind without one. */
export function netIcon(kind) {
  const rows = Object.hasOwn(netIconRows, kind) ? netIconRows[kind] : null;
  if (!rows) return null;
  const key = 'net-' + kind;
  return iconCacheHas(key) ? pixelIcon(key) : paintIcon(key, rows);
}

/** Draws a member's connection kind into a 12 x 12 canvas; an unknown kind gets the question mark. */
export function drawNetIcon(canvas, kind) {
  const ctx = canvas.getContext('2d');
  ctx.clearRect(0, 0, 12, 12);
  ctx.drawImage(netIcon(kind) || pixelIcon('unknown'), 0, 0);
}
