// Markup helpers. Texts from other people never go into markup unescaped.
export function setText(element, text) {
  const value = String(text ?? '');
  if (element.textContent !== value) element.textContent = value;
}

// A write of what an element already holds still dirties its style and layout: the page's
// per-frame renderers write through these, which touch the document only on a change.

/** Hides or shows `element`. */
export function setHidden(element, hidden) {
  if (element.hidden !== !!hidden) element.hidden = !!hidden;
}

/** Sets an attribute to `value` (a string or number; true for an empty one), or removes it for null, undefined or false. */
export function setAttr(element, name, value) {
  if (value === null || value === undefined || value === false) {
    if (element.hasAttribute(name)) element.removeAttribute(name);
    return;
  }
  const text = value === true ? '' : String(value);
  if (element.getAttribute(name) !== text) element.setAttribute(name, text);
}

/** Sets a property that reflects an attribute (disabled, title, placeholder, className, a dataset key's value...). */
export function setProp(element, name, value) {
  if (element[name] !== value) element[name] = value;
}

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
export function escapeHtml(text) {
  return String(text ?? '').replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

/**
 * Whether what a renderer shows changed: `parts` as a signature, compared with the one kept in
 * `holder[key]` (and kept there when it differs). Renderers touch the document only when true.
 */
export function changed(holder, key, parts) {
  const signature = JSON.stringify(parts);
  if (holder[key] === signature) return false;
  holder[key] = signature;
  return true;
}

export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else if (value !== false && value != null) node.setAttribute(key, value === true ? '' : value);
  }
  for (const child of children) if (child != null) node.append(child);
  return node;
}

/** An SVG element with its attributes and children. */
export function svg(tag, attrs = {}, ...children) {
  const node = document.createElementNS('http://www.w3.org/2000/svg', tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
  for (const c of children) node.append(c);
  return node;
}

/** A text field: an input, a text area or editable content. */
export const isTextField = (t) => !!t && (t.isContentEditable || t.tagName === 'INPUT' || t.tagName === 'TEXTAREA');
/** A control that takes keys itself: a text field or a select, and with `buttons` a button too. */
export const isField = (t, buttons = false) => isTextField(t) || (!!t && (t.tagName === 'SELECT' || (buttons && t.tagName === 'BUTTON')));

/* ---------- inertness ---------- */

// An element is inert while its own module wants it (a panel over the hall) or while a
// full-window screen locks everything under it; a module's wish never lifts a screen's lock.
const screenLocks = new Map();
const ownWishes = new WeakMap();

/** A module's own wish for its element's inertness. */
export function setInert(node, on) {
  ownWishes.set(node, !!on);
  node.inert = !!on || screenLocks.has(node);
}
function lockNode(node) {
  screenLocks.set(node, (screenLocks.get(node) || 0) + 1);
  node.inert = true;
}
function unlockNode(node) {
  const n = (screenLocks.get(node) || 0) - 1;
  if (n > 0) {
    screenLocks.set(node, n);
    return;
  }
  screenLocks.delete(node);
  node.inert = !!ownWishes.get(node);
}

/**
 * Locks every child of the body but `keep` (and those `spare` answers true for), children added
 * later too (each handed to `onLocked`), until the answered undo runs. Elements made inert by
 * someone else beforehand are left as they are.
 */
export function lockBodyExcept(keep, spare = () => false, onLocked = () => {}) {
  const held = new Set();
  const hold = (node) => {
    if (node === keep || node.nodeType !== 1 || held.has(node) || spare(node)) return false;
    if (node.inert && !screenLocks.has(node) && !ownWishes.has(node)) return false;
    held.add(node);
    lockNode(node);
    return true;
  };
  for (const child of [...document.body.children]) hold(child);
  const watch = new MutationObserver((list) => {
    for (const m of list) for (const n of m.addedNodes) if (hold(n)) onLocked(n);
  });
  watch.observe(document.body, { childList: true });
  return () => {
    watch.disconnect();
    for (const n of held) unlockNode(n);
  };
}
