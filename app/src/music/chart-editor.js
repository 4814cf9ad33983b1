// The chart editor's palette and grids over its model (chord-chart.js): quality, root and bar
// buttons above, one four-column grid of bars per section below, typing on the keyboard.
import { el, isField, changed } from '../base/dom.js';
import { parseChord, chartClipboard, typeAllowed, FLATS, SHARPS } from './chord-chart.js';

export const QUALITIES = [['大三', ''], ['小三', 'm'], ...['7', 'maj7', 'm7', 'ø', '°', 'sus4', 'sus2', '6', 'm6', '9', 'add9', 'aug'].map((q) => [q, q])];
export const SECTION_NAMES = ['A', 'B', 'C', '主歌', '副歌', '前奏', '間奏', '尾奏'];
const BAR_ACTIONS = [['＋ 第二個和弦', 'addSecond'], ['→ 下一格', 'next'], ['%', 'putRepeat'], ['空格', 'putEmpty'], ['清掉', 'clearBar'],
  ['刪格', 'deleteBar'], ['複製', 'copy'], ['貼上', 'paste']];


export function chartEditorView(root, editor, { useFlats = false, onChange = () => {} } = {}) {
  const ui = { useFlats, bass: false, palSig: '' };
  const pal = el('div', { class: 'chart-pal' });
  const grids = el('div', { class: 'chart-grids' });
  root.classList.add('chart-editor');
  root.tabIndex = 0;
  root.replaceChildren(pal, grids);

  const button = (text, act, arg, on) => {
    const b = el('button', { type: 'button', class: on ? 'pb on' : 'pb', 'data-act': act, text });
    if (arg !== undefined) b.setAttribute('data-arg', arg);
    return b;
  };
  const row = (label, ...buttons) => el('div', { class: 'pal-row' }, el('span', { class: 'pal-label', text: label }), ...buttons);

  function paintPalette() {
    const q = editor.activeQuality;
    if (!changed(ui, 'palSig', [q, ui.bass, chartClipboard.bars.length > 0, ui.useFlats])) return;
    pal.replaceChildren(
      row('性質', ...QUALITIES.map(([text, value]) => button(text, 'quality', value, q === value))),
      row('根音', ...(ui.useFlats ? FLATS : SHARPS).map((n) => button(n, 'root', n)), button('/bass', 'bass', undefined, ui.bass)),
      row('格子', ...BAR_ACTIONS.map(([text, act]) => button(text, act))),
      row('加段落', ...SECTION_NAMES.map((n) => button(n, 'section', n))));
  }

  function paintGrids() {
    const typing = editor.typing;
    const { section, from, to, count } = editor.range;
    const selI = editor.selection.i;
    const nodes = editor.sections.map((s, si) => {
      const name = el('input', { class: 'secname', placeholder: '段落名', 'data-sec': si, 'aria-label': '段落名' });
      name.value = s.name;
      const head = el('div', { class: 'sec-head' }, name, el('button', { type: 'button', class: 'sec-del', 'data-act': 'delSection', 'data-arg': si, title: '刪掉這一段', text: '×' }));
      const grid = el('div', { class: 'bar-grid' });
      s.bars.forEach((bar, bi) => {
        const here = si === section;
        const sel = here && bi === selI;
        const inRange = here && count > 1 && bi >= from && bi <= to;
        const bad = bar.some((t) => t !== '%' && !parseChord(t));
        const cls = ['bar', bar.length > 1 && 'multi', !bar.length && 'empty', sel && 'sel', inRange && 'in-range', bad && 'bad', sel && typing !== null && 'typing'];
        const cell = el('div', { class: cls.filter(Boolean).join(' '), 'data-sec': si, 'data-bar': bi }, el('span', { class: 'bar-n', text: String(bi + 1) }));
        if (sel && typing !== null) cell.append(el('span', { class: 'bar-type', text: typing }), el('span', { class: 'caret' }));
        else {
          const current = sel && bar.length > 1 ? editor.activeChord : -1;
          bar.forEach((t, ti) => {
            const c = ['chord', t !== '%' && !parseChord(t) && 'bad', ti === current && 'cur'].filter(Boolean).join(' ');
            cell.append(el('span', { class: c, text: t }));
          });
        }
        grid.append(cell);
      });
      const plusSel = si === section && selI >= s.bars.length;
      const plus = el('div', { class: plusSel ? (typing !== null ? 'bar plus sel typing' : 'bar plus sel') : 'bar plus', 'data-sec': si, 'data-bar': s.bars.length });
      if (plusSel && typing !== null) plus.append(el('span', { class: 'bar-type', text: typing }), el('span', { class: 'caret' }));
      else plus.append(el('span', { text: '＋' }));
      grid.append(plus);
      return el('div', { class: 'chart-sec' }, head, grid);
    });
    grids.replaceChildren(...nodes);
  }

  function keepInView() {
    const h = pal.offsetHeight;
    root.style.setProperty('--pal-h', h + 'px');
    const selected = grids.querySelector('.bar.sel');
    if (selected && selected.scrollIntoView) selected.scrollIntoView({ block: 'nearest' });
  }

  function refresh() {
    paintPalette();
    paintGrids();
    keepInView();
  }

  function edited() {
    refresh();
    onChange();
  }

  function act(action, arg) {
    if (action === 'quality') editor.setQuality(arg);
    else if (action === 'root') {
      if (ui.bass) {
        ui.bass = false;
        editor.addBass(arg);
      } else editor.setRoot(arg);
    } else if (action === 'bass') ui.bass = !ui.bass;
    else if (action === 'next') editor.move(1, false);
    else if (action === 'section') editor.addSection(arg);
    else if (action === 'delSection') editor.deleteSection(Number(arg));
    else if (typeof editor[action] === 'function') editor[action]();
  }

  root.addEventListener('click', (event) => {
    const b = event.target.closest('[data-act]');
    const cell = event.target.closest('.bar[data-bar]');
    if (b && root.contains(b)) act(b.getAttribute('data-act'), b.getAttribute('data-arg') ?? undefined);
    else if (cell && root.contains(cell)) editor.select(Number(cell.dataset.sec), Number(cell.dataset.bar), event.shiftKey);
    else return;
    root.focus({ preventScroll: true });
    edited();
  });
  root.addEventListener('input', (event) => {
    const t = event.target;
    if (!t.classList || !t.classList.contains('secname')) return;
    editor.renameSection(Number(t.dataset.sec), t.value);
    onChange();
  });
  root.addEventListener('keydown', (event) => {
    if (event.isComposing || isField(event.target)) return;
    const stop = () => {
      event.preventDefault();
      event.stopPropagation();
    };
    if (event.ctrlKey || event.metaKey) {
      const k = event.key.toLowerCase();
      if (k === 'c') editor.copy();
      else if (k === 'v') editor.paste();
      else return;
      stop();
      edited();
      return;
    }
    const typing = editor.typing !== null;
    if (event.key === 'ArrowLeft' || event.key === 'ArrowRight') editor.move(event.key === 'ArrowLeft' ? -1 : 1, event.shiftKey);
    else if (typing && event.key === 'Enter') editor.commitType(true);
    else if (typing && event.key === 'Escape') editor.cancelType();
    else if (typing && event.key === 'Backspace') editor.backspace();
    else if (event.key.length === 1 && typeAllowed(event.key) && (typing || event.key !== ' ')) {
      if (typing) editor.typeText(event.key);
      else editor.beginType(event.key);
    } else return;
    stop();
    edited();
  });
  if (typeof ResizeObserver !== 'undefined') {
    let last = -1;
    new ResizeObserver(() => {
      const h = pal.offsetHeight;
      if (h === last) return;
      last = h;
      root.style.setProperty('--pal-h', h + 'px');
      const selected = grids.querySelector('.bar.sel');
      const palBottom = pal.getBoundingClientRect().bottom;
      if (selected && selected.getBoundingClientRect().top < palBottom) selected.scrollIntoView({ block: 'nearest' });
    }).observe(pal);
  }

  refresh();
  return {
    refresh,
    setFlats(flag) {
      ui.useFlats = !!flag;
      refresh();
    },
  };
}
