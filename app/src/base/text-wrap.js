// Greedy line wrapping: CJK breaks between characters, runs of printable ASCII
// stay together as words. `width(text)` measures at the wanted scale.
import { splitGraphemes } from './bitmap-text.js';

const ASCII = /^[\x21-\x7e]$/;

export function wrapWith(text, maxWidth, width) {
  const lines = [];
  for (const paragraph of String(text).split('\n')) {
    const pieces = [];
    for (const g of splitGraphemes(paragraph)) {
      const last = pieces[pieces.length - 1];
      if (ASCII.test(g) && last !== undefined && /^[\x21-\x7e]+$/.test(last)) pieces[pieces.length - 1] = last + g;
      else pieces.push(g);
    }
    let line = '';
    const end = () => {
      if (line.trim() !== '') lines.push(line);
      line = '';
    };
    for (const piece of pieces) {
      if (width(line + piece) <= maxWidth) {
        line += piece;
        continue;
      }
      end();
      if (piece === ' ') continue;
      if (width(piece) <= maxWidth) {
        line = piece;
        continue;
      }
      for (const g of splitGraphemes(piece)) {
        if (line !== '' && width(line + g) > maxWidth) {
          lines.push(line);
          line = '';
        }
        line += g;
      }
    }
    lines.push(line);
  }
  return lines;
}
