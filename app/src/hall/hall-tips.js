// First-visit tips over the hall's tabs: where help is, then where the wardrobe is. Each is
// shown until closed (or its tab used) and then never again on this computer.
import { el, setHidden, changed } from '../base/dom.js';
import { helpFontSize } from './help.js';

export const TIPS = [
  { id: 'help-tip', anchor: 'help', head: '第一次來嗎？', body: '聽不到自己、怎麼放伴奏、DAW 怎麼接，按這裡都查得到。', key: 'vt-help-tip-seen', firstOnly: true },
  { id: 'wardrobe-tip', anchor: 'wardrobe', head: '想換造型、改名字嗎？', body: '髮型、衣服跟你的名字，都在衣櫃改。', key: 'vt-wardrobe-tip-seen', firstOnly: false },
];
const VISITED = 'vt-lobby-visited';
const FIRST = 'vt-first-lobby';

const local = {
  get: (k) => { try { return window.localStorage.getItem(k); } catch { return null; } },
  set: (k, v) => { try { window.localStorage.setItem(k, v); } catch { /* not remembered */ } },
};
const session = {
  get: (k) => { try { return window.sessionStorage.getItem(k); } catch { return null; } },
  set: (k, v) => { try { window.sessionStorage.setItem(k, v); } catch { /* not remembered */ } },
};

export const tipState = { first: null, seen: {}, shown: {}, els: {}, placed: {} };

/** Whether this run is the first visit; decided once, when first asked in the lobby. */
export function firstVisit(stores = { local, session }) {
  if (tipState.first !== null) return tipState.first;
  let first;
  if (stores.session.get(FIRST) === '1') first = true;
  else first = stores.local.get(VISITED) !== '1' && stores.local.get(TIPS[0].key) !== '1';
  stores.local.set(VISITED, '1');
  if (first) stores.session.set(FIRST, '1');
  tipState.first = first;
  return first;
}

const seen = (tip) => {
  if (!(tip.id in tipState.seen)) tipState.seen[tip.id] = local.get(tip.key) === '1';
  return tipState.seen[tip.id];
};

/**
 * Which tips show: each only once the one before it was seen (or was for first visits only and
 * this is none), not seen itself, and only where it may (first visit, in the lobby, no panel).
 */
export function tipsShown({ seen: isSeen, first, inLobby, panelOpen, anchored }) {
  return TIPS.map((tip, i) => {
    const prev = TIPS[i - 1];
    const allowed = i === 0 || isSeen(prev) || (prev.firstOnly && !first);
    return allowed && !isSeen(tip) && (!tip.firstOnly || first) && inLobby && !panelOpen && anchored(tip);
  });
}

/** Marks a tip seen (stored) when it is shown; answers whether it was. */
export function markTipSeen(id) {
  const was = !!tipState.shown[id];
  const tip = TIPS.find((t) => t.id === id);
  if (was && tip) {
    tipState.seen[id] = true;
    local.set(tip.key, '1');
  }
  return was;
}

function tipElement(tip, root, onClose) {
  const box = el('div', { id: tip.id, class: 'hall-tip', role: 'status', hidden: true },
    el('div', { class: 'ht-head', text: tip.head }), el('div', { class: 'ht-body', text: tip.body }),
    el('button', { type: 'button', class: 'ht-close', 'aria-label': '關閉提示', text: '×', onclick: () => {
      tipState.seen[tip.id] = true;
      local.set(tip.key, '1');
      onClose();
    } }));
  root.append(box);
  return box;
}

/** One update of the tips over `root` (the hall); `anchorOf(tip)` finds the tab. */
export function updateTips({ root, anchorOf, inLobby, panelOpen, onClose }) {
  const first = inLobby ? firstVisit() : tipState.first;
  const shows = tipsShown({ seen, first: !!first, inLobby, panelOpen, anchored: (tip) => !!anchorOf(tip) });
  TIPS.forEach((tip, i) => {
    const anchor = anchorOf(tip);
    const show = shows[i];
    tipState.shown[tip.id] = show;
    if (anchor) anchor.classList.toggle('hall-tip-on', show);
    if (!show) {
      if (tipState.els[tip.id]) setHidden(tipState.els[tip.id], true);
      return;
    }
    const box = tipState.els[tip.id] || (tipState.els[tip.id] = tipElement(tip, root, onClose));
    setHidden(box, false);
    const r = anchor.getBoundingClientRect();
    const font = helpFontSize();
    if (!changed(tipState.placed, tip.id, [r.left, r.right, r.bottom, font, window.innerWidth])) return;
    box.style.fontSize = font + 'px';
    const c = (r.left + r.right) / 2;
    const width = box.offsetWidth;
    const left = Math.round(width ? Math.max(8, Math.min(c - 32, window.innerWidth - width - 8)) : c - 32);
    box.style.left = left + 'px';
    box.style.top = Math.round(r.bottom + 12) + 'px';
    box.style.setProperty('--ht-arrow', Math.round(c - left - 8) + 'px');
  });
}
