// Markup helpers. Texts from other people never go into markup unescaped.
export function setText(element, text) {
  const value = String(text ?? '');
  if (element.textContent !== value) element.textContent = value;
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
