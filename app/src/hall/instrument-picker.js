// The hall's instrument menu under "換樂器": the nine instruments and "none" in two rows of
// five, moved through with the arrow keys, closed by Escape or a press elsewhere.
import { el } from '../base/dom.js';
import { pixelIcon } from '../stage/device.js';
import { lookOptions, NO_INSTRUMENT } from '../avatar/avatar-parts.js';
import { playerLook, setInstrument } from '../avatar/player-look.js';
import { showMessage } from '../base/stage-message.js';
import { messageOf } from '../engine/engine-bridge.js';

const PER_ROW = 5;
const MOVES = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -PER_ROW, ArrowDown: PER_ROW };

/** The menu's codes in order: the look table's instruments, then none. */
export const pickerCodes = () => [...Object.keys(lookOptions.instrument), ''];

/** The item focused after an arrow key from item `i` of `n` (it stays put at an edge). */
export function pickerMove(i, key, n) {
  const step = MOVES[key];
  if (step === undefined) return i;
  const next = i + step;
  return next < 0 || next >= n ? i : next;
}

/** How far to shift a menu left so that it stays 8 px inside the window (never past its left edge). */
export function pickerShift(left, width, windowWidth) {
  const over = left + width - windowWidth;
  return over > 8 ? Math.min(over + 8, Math.max(0, left - 8)) : 0;
}

export function createInstrumentPicker(button) {
  const codes = pickerCodes();
  const items = codes.map((code) => {
    const icon = el('canvas', { class: 'ip-icon', width: '12', height: '12' });
    if (code) icon.getContext('2d').drawImage(pixelIcon(code), 0, 0);
    return el('button', { type: 'button', role: 'menuitemradio', class: 'ip-item', 'data-code': code, 'aria-checked': 'false' },
      icon, el('span', { text: code ? lookOptions.instrument[code] : NO_INSTRUMENT }));
  });
  const menu = el('div', { class: 'ip-menu', role: 'menu', 'aria-label': '換樂器', hidden: true }, ...items);
  button.setAttribute('aria-haspopup', 'menu');
  button.setAttribute('aria-expanded', 'false');
  button.after(menu);

  const picker = {
    get open() { return !menu.hidden; },
    toggle() { if (menu.hidden) picker.show(); else picker.close(); },
    show() {
      const current = playerLook().instrument || '';
      items.forEach((b) => b.setAttribute('aria-checked', String(b.getAttribute('data-code') === current)));
      menu.hidden = false;
      button.setAttribute('aria-expanded', 'true');
      picker.place();
      (items.find((b) => b.getAttribute('aria-checked') === 'true') || items[0]).focus();
    },
    close(focusButton = false) {
      if (menu.hidden) return;
      menu.hidden = true;
      button.setAttribute('aria-expanded', 'false');
      if (focusButton) button.focus();
    },
    place() {
      if (menu.hidden) return;
      menu.style.left = button.offsetLeft + 'px';
      menu.style.transform = '';
      const r = menu.getBoundingClientRect();
      const shift = pickerShift(r.left, r.width, window.innerWidth);
      if (shift) menu.style.transform = 'translateX(' + -Math.round(shift) + 'px)';
    },
    pick(code) {
      const before = playerLook().instrument || '';
      picker.close(true);
      if (code === before) return;
      Promise.resolve().then(() => setInstrument(code)).catch((error) => showMessage(messageOf(error, '樂器沒有存好')));
    },
    /** Keys while open: arrows move, Escape closes; true when taken. */
    key(event) {
      if (menu.hidden) return false;
      if (event.key === 'Escape') {
        event.preventDefault();
        picker.close(true);
        return true;
      }
      if (MOVES[event.key] !== undefined) {
        event.preventDefault();
        const i = Math.max(0, items.indexOf(document.activeElement));
        items[pickerMove(i, event.key, items.length)].focus();
        return true;
      }
      return false;
    },
  };
  menu.addEventListener('click', (event) => {
    const b = event.target.closest('.ip-item');
    if (b) picker.pick(b.getAttribute('data-code'));
  });
  const outside = (event) => {
    if (!menu.hidden && !menu.contains(event.target) && event.target !== button && !button.contains(event.target)) picker.close();
  };
  document.addEventListener('pointerdown', outside, true);
  document.addEventListener('focusin', outside, true);
  window.addEventListener('resize', () => picker.place());
  return picker;
}
