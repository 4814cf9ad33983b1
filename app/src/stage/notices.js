// Small cards stacked at the top right of the hall and the room. An ordinary notice leaves
// after five seconds (not while the pointer is over it) and opens something when pressed; a
// sticky one (an invitation) stays until answered and carries its own buttons.
import { el, setText, changed } from '../base/dom.js';
import { stage } from './stage.js';
import { isOverlayOpen, overlayRect } from './overlays.js';
import { frame } from '../base/frame.js';
import { accountLook } from '../avatar/look-code.js';
import { drawAvatarFace } from '../avatar/avatar-face.js';
import { engineBridge } from '../engine/engine-bridge.js';
import { snap } from '../engine/page-state.js';
import { accountId } from '../engine/selectors.js';

const clock = () => performance.now();

export const SHOW_MS = 5000;
export const LEAVE_MS = 250;
export const MAX_ORDINARY = 3;
export const COLUMN_PX = 280;

export const noticeStack = { owner: undefined, toasts: [], last: null, container: null, sig: '' };

const ordinary = (n) => !n.sticky && !n.leaving;

/** The names of a group: one name, or the first and how many more. */
export function groupName(users) {
  const names = (users || []).map((u) => String((u && u.display_name) || ''));
  if (names.length <= 1) return names[0] || '';
  return names[0] + ' 和另外 ' + (names.length - 1) + ' 位';
}

// The first user's face (the account's look), else an empty square.
function picture(n) {
  if (n.icon) return el('img', { class: 'online-toast-pic', src: n.icon, alt: '' });
  const canvas = el('canvas', { class: 'online-toast-pic', width: 24, height: 24, 'aria-hidden': 'true' });
  const who = n.users && n.users[0];
  if (who) drawAvatarFace(canvas, accountLook(who));
  return canvas;
}

function container() {
  if (!noticeStack.container) {
    noticeStack.container = el('div', { id: 'notices', class: 'online-toasts', 'aria-live': 'polite', hidden: true });
    document.body.append(noticeStack.container);
  }
  return noticeStack.container;
}

/**
 * Shows a notice: {users, icon, title, sub, dot, click, sticky, actions: [{label, run(notice)}]}.
 * At most three ordinary notices stay; the oldest ones leave first.
 */
export function showNotice(options) {
  const n = { users: [], icon: null, title: '', sub: '', dot: false, click: null, sticky: false, actions: null, ...options, remaining: SHOW_MS, hover: false, leaving: false, leaveLeft: LEAVE_MS, buttons: [], from: clock() };
  const kept = noticeStack.toasts.filter(ordinary);
  for (const old of kept.slice(0, Math.max(0, kept.length - (MAX_ORDINARY - 1)))) dismissNotice(old);
  const sub = el('span', { class: 'online-toast-sub' });
  n.subText = el('span', { text: n.sub });
  if (n.dot) sub.append(el('span', { class: 'online-toast-dot', 'aria-hidden': 'true' }));
  sub.append(n.subText);
  const text = el('span', { class: 'online-toast-text' }, el('span', { class: 'online-toast-name', text: n.title }), sub);
  const withActions = Array.isArray(n.actions) && n.actions.length > 0;
  const root = el(withActions ? 'div' : 'button', { class: 'online-toast' + (withActions ? ' with-actions' : ''), ...(withActions ? { role: 'group' } : { type: 'button' }) }, picture(n), text);
  if (withActions) {
    n.buttons = n.actions.map((a) => el('button', {
      type: 'button', class: 'online-toast-act', text: a.label,
      onclick: (event) => {
        event.stopPropagation();
        if (!n.leaving) a.run(n);
      },
    }));
    root.append(el('span', { class: 'online-toast-actions' }, ...n.buttons));
  } else {
    root.addEventListener('click', () => {
      if (n.leaving) return;
      dismissNotice(n);
      if (n.click) n.click();
    });
  }
  root.addEventListener('pointerenter', () => { n.hover = true; });
  root.addEventListener('pointerleave', () => {
    n.hover = false;
    n.from = clock();
  });
  n.el = root;
  container().append(root);
  noticeStack.toasts.push(n);
  layout(true);
  frame.request();
  return n;
}

export function setNoticeSub(n, text) { if (n && n.subText) setText(n.subText, text); }

export function dismissNotice(n) {
  if (!n || n.leaving) return;
  n.leaving = true;
  n.from = clock();
  if (n.el) n.el.classList.add('out');
  frame.request();
}

/** A sticky notice leaves on its own after `ms`. */
export function unstickNotice(n, ms) {
  if (!n || n.leaving) return;
  n.sticky = false;
  n.remaining = ms;
  n.from = clock();
  frame.request();
}

/** One frame: the timers, then the column's place. */
export function noticeFrame(now) {
  // Another account: nothing shown for the last one stays, not even for its leave.
  const s = snap();
  const owner = accountId(s);
  if (owner !== noticeStack.owner) {
    if (noticeStack.owner !== undefined) {
      for (const n of noticeStack.toasts) {
        n.leaving = true;
        n.el.remove();
      }
      noticeStack.toasts = [];
    }
    noticeStack.owner = owner;
  }
  // A still page runs no frames: a countdown counts from its last frame or from its own start,
  // whichever came later.
  const last = noticeStack.last === null ? now : noticeStack.last;
  noticeStack.last = now;
  for (const n of noticeStack.toasts) {
    const dt = Math.max(0, now - Math.max(last, n.from));
    if (n.leaving) n.leaveLeft -= dt;
    else if (!n.hover && !n.sticky) {
      n.remaining -= dt;
      if (n.remaining <= 0) dismissNotice(n);
    }
  }
  const gone = noticeStack.toasts.filter((n) => n.leaving && n.leaveLeft <= 0);
  if (gone.length) {
    for (const n of gone) n.el.remove();
    noticeStack.toasts = noticeStack.toasts.filter((n) => !gone.includes(n));
  }
  layout(false);
  // the next frame a toast needs: one that ends, or one whose leaving ends
  let next = Infinity;
  for (const n of noticeStack.toasts) {
    if (n.leaving) next = Math.min(next, n.leaveLeft);
    else if (!n.hover && !n.sticky) next = Math.min(next, n.remaining);
  }
  if (next < Infinity) frame.wakeAt(now + Math.max(0, next));
}

const rectKey = (r) => (r ? [r.left, r.top, r.right, r.bottom].map(Math.round) : null);

function layout(force) {
  const box = container();
  const inHall = isOverlayOpen('hall');
  const scene = inHall ? 'hall' : stage.key === 'room' ? 'room' : '';
  const top = inHall ? document.querySelector('#hall .hall-top') : null;
  // In the hall the column keeps clear of the open inbox and Jam panel.
  const inbox = inHall ? overlayRect('inbox') : null;
  const jam = inHall ? overlayRect('jam-panel') : null;
  const parts = [noticeStack.toasts.length, window.innerWidth, window.innerHeight, scene, rectKey(top && top.getBoundingClientRect()), rectKey(inbox), rectKey(jam)];
  if (!changed(noticeStack, 'sig', parts) && !force) return;
  box.hidden = noticeStack.toasts.length === 0 || !scene;
  if (box.hidden) return;
  let topPx = 12;
  let right = scene === 'hall' ? 18 : 12;
  if (top) topPx = top.getBoundingClientRect().bottom + 12;
  if (jam) {
    const left = window.innerWidth - right - COLUMN_PX;
    const bottom = topPx + box.offsetHeight;
    if (jam.top < bottom && jam.left < left + COLUMN_PX && jam.right > left) right = window.innerWidth - jam.left + 10;
  }
  if (inbox) {
    const left = window.innerWidth - right - COLUMN_PX;
    if (inbox.left < left + COLUMN_PX && inbox.right > left) {
      if (inbox.left - 8 - COLUMN_PX >= 8) right = window.innerWidth - inbox.left + 8;
      else topPx = inbox.bottom + 12;
    }
  }
  box.style.top = Math.round(topPx) + 'px';
  box.style.right = Math.round(right) + 'px';
}

/** Gives the stack its turn in every frame (the features that raise notices run theirs after it). */
export function installNotices() {
  frame.on('update', (now) => noticeFrame(now), (error) => engineBridge.logError('通知', error));
}
