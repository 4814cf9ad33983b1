// The product's community links in the hall's top bar, and the pop-up that offers them once a
// run (never on a first visit, never again once the player says so).
import { el, svg } from '../base/dom.js';
import { pageSettings } from '../engine/page-config.js';
import { engineBridge } from '../engine/engine-bridge.js';
import { register, dialogElement, close, stored, store } from './hall-dialogs.js';

export const HIDE_KEY = 'vt-community-hide';
export const communityState = { done: false };


// Each service's mark in its colour, drawn as a plain silhouette of our own.
const LOGOS = {
  discord: (c) => [
    svg('path', { d: 'M5 6 Q12 3 19 6 L21 16 Q17 20 15 19 L14 17 Q12 18 10 17 L9 19 Q7 20 3 16 Z', fill: c }),
    svg('ellipse', { cx: 9, cy: 12.5, rx: 1.6, ry: 1.9, fill: '#fff' }),
    svg('ellipse', { cx: 15, cy: 12.5, rx: 1.6, ry: 1.9, fill: '#fff' }),
  ],
  threads: (c) => [
    svg('path', { d: 'M17 9 Q16 5 12 5 Q5 5 5 12 Q5 19 12 19 Q17 19 18 15 Q19 11 14 11 Q10 11 10 13.5 Q10 16 13 15.5 Q16 15 15.5 9.5', fill: 'none', stroke: c, 'stroke-width': 2.4, 'stroke-linecap': 'round' }),
  ],
  instagram: (c) => [
    svg('rect', { x: 4, y: 4, width: 16, height: 16, rx: 5, fill: 'none', stroke: c, 'stroke-width': 2.4 }),
    svg('circle', { cx: 12, cy: 12, r: 3.6, fill: 'none', stroke: c, 'stroke-width': 2.4 }),
    svg('circle', { cx: 16.8, cy: 7.2, r: 1.3, fill: c }),
  ],
};
const COLOURS = { discord: '#5865f2', threads: '#101010', instagram: '#e1306c' };

export function communityIcon(id) {
  const draw = LOGOS[id];
  return svg('svg', { viewBox: '0 0 24 24', width: 24, height: 24, class: 'social-icon', 'aria-hidden': 'true' }, ...(draw ? draw(COLOURS[id]) : []));
}

/** One link per service, each opening the site's redirect outside the window; `named` shows the names. */
export function communityLinks(from, named) {
  return pageSettings.community.map((s) => el('a', {
    class: 'hall-social', href: s.url, target: '_blank', rel: 'noopener noreferrer', 'data-social': s.id, 'data-from': from,
    title: s.name + ' 社群', 'aria-label': s.name + ' 社群',
  }, communityIcon(s.id), named ? el('span', { class: 'social-name', text: s.name }) : null));
}

/** The top bar's group "官方社群". */
export const communityGroup = () => el('span', { class: 'hall-socials', role: 'group', 'aria-label': '官方社群' }, ...communityLinks('top', false));

/** A press on a community link, wherever in the hall: reported before the link opens. */
export function reportSocialClick(target) {
  const link = target && target.closest && target.closest('[data-social]');
  if (link) engineBridge.report('social_click', { site: link.getAttribute('data-social'), from: link.getAttribute('data-from') || 'top' });
  return !!link;
}

/**
 * Whether the pop-up is due now: 'wait' (not yet), 'skip' (decided, not shown) or 'open'.
 * `o`: {done, inLobby, panelOpen, flagsSettled, first() (asked only once the rest holds), hidden, dialogOpen}.
 */
export function communityDue(o) {
  if (o.done || !o.inLobby || o.panelOpen || !o.flagsSettled) return 'wait';
  return o.first() || o.hidden || o.dialogOpen ? 'skip' : 'open';
}

/** The hall's once-a-run step; `open` opens the pop-up. */
export function communityAutoOpen(context, open) {
  const due = communityDue({ done: communityState.done, hidden: stored(HIDE_KEY) === '1', ...context });
  if (due === 'wait') return;
  communityState.done = true;
  if (due === 'open') open();
}

export function buildCommunity(container) {
  const hide = el('input', { type: 'checkbox', class: 'cm-hide' });
  const shut = el('button', { type: 'button', class: 'hd-cancel cm-close', 'aria-label': '關閉', title: '關閉', text: '×', onclick: () => close(true) });
  const root = dialogElement('community',
    el('div', { class: 'hd-head' }, el('div', { class: 'hd-title', text: '來社群逛逛' }), shut),
    el('div', { class: 'hd-text', text: '公告、揪團、回報問題都在這裡，順手追蹤一下～' }),
    el('div', { class: 'cm-links' }, ...communityLinks('popup', true)),
    el('label', { class: 'cm-hide-line' }, hide, '下次別再出現'),
    el('div', { class: 'hd-hint', text: 'Esc 關閉 · 勾「下次別再出現」就不會再跳' }));
  container.append(root);
  register('community', {
    form: false,
    backdropClose: true,
    reset: () => { hide.checked = false; },
    focus: () => shut,
    render: () => {},
    onClose: (byUser) => {
      if (hide.checked) store(HIDE_KEY, '1');
      if (byUser) engineBridge.report('social_popup_close', { hide: hide.checked });
    },
  });
}
