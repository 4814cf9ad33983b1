// The chat line view shared by the chat surfaces: rows from line records, rebuilt only where
// they changed, the scroll kept where the reader expects it; and the "@" mention picker.
// Names and texts from other people only ever become text nodes.
import { el, changed } from '../base/dom.js';
import { badgeLamp } from '../engine/badges.js';

export const GAP_MS = 300000;
const BOTTOM_PX = 8;
const TOP_PX = 4;
const PICKER_ITEMS = 8;
const COLLECT_MAX = 5;

/** A key event that belongs to an input method's composition. */
export const composing = (event) => !!event && (event.isComposing === true || event.keyCode === 229);

/**
 * A chat input's keys outside an IME composition: `first` may take a key (the "@" picker),
 * Enter sends a non-empty text (the input is emptied) when `ready()`, Escape calls `escape`.
 */
export function bindChatInput(input, { send, escape, first = () => false, ready = () => true }) {
  input.addEventListener('keydown', (event) => {
    if (composing(event) || first(event)) return;
    if (event.key === 'Enter') {
      event.preventDefault();
      const said = input.value;
      if (!said.trim() || !ready()) return;
      input.value = '';
      send(said);
    } else if (event.key === 'Escape' && escape) {
      event.preventDefault();
      escape(event);
    }
  });
}

const two = (v) => String(v).padStart(2, '0');

/** "HH:MM" today, else "M/D HH:MM"; the empty text for an unparsable time. */
export function formatChatTime(iso, now = new Date()) {
  if (!iso) return '';
  const t = new Date(iso);
  if (Number.isNaN(t.getTime())) return '';
  const n = now instanceof Date ? now : new Date(now);
  const hm = two(t.getHours()) + ':' + two(t.getMinutes());
  const same = t.getFullYear() === n.getFullYear() && t.getMonth() === n.getMonth() && t.getDate() === n.getDate();
  return same ? hm : t.getMonth() + 1 + '/' + t.getDate() + ' ' + hm;
}

/** Gap stamps: the time text before each line that follows a silence, else ''. */
export function gapStamps(lines, now = new Date()) {
  let last = null;
  return lines.map((line) => {
    const t = line.said_at ? new Date(line.said_at).getTime() : NaN;
    if (Number.isNaN(t)) return '';
    const stamp = last === null || t - last > GAP_MS ? formatChatTime(line.said_at, now) : '';
    last = t;
    return stamp;
  });
}

/** The list's status note, or null. */
export function statusNote(status, count) {
  if (!status.loaded) return status.error || '載入中…';
  if (!status.top) return status.error || '往上捲看更早的';
  if (count) return null;
  return status.empty || null;
}

/** The text cut at mentions: [{text, at}], "@" + a mentioned name (longest first) marked. */
export function mentionParts(text, mentions) {
  const names = [...new Set((mentions || []).filter((m) => typeof m === 'string' && m))].sort((a, b) => b.length - a.length);
  if (!names.length) return [{ text, at: false }];
  const pattern = new RegExp('@(?:' + names.map((n) => n.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('|') + ')', 'gu');
  const parts = [];
  let at = 0;
  for (const m of text.matchAll(pattern)) {
    if (m.index > at) parts.push({ text: text.slice(at, m.index), at: false });
    parts.push({ text: m[0], at: true });
    at = m.index + m[0].length;
  }
  if (at < text.length) parts.push({ text: text.slice(at), at: false });
  return parts;
}

export function createChatView(element, options = {}) {
  const look = options.look === 'bubbles' ? 'bubbles' : 'lines';
  const view = {
    element, look, time: options.time || 'each', reply: options.reply || null, retry: options.retry || (() => {}),
    older: options.older || null, prefix: look === 'bubbles' ? 'dm-' : 'lc-', sig: null, rows: new Map(), stamps: [], width: null,
    openCard: options.openCard || (() => {}),
  };
  if (view.older) {
    element.addEventListener('scroll', () => { if (element.scrollTop <= TOP_PX) view.older(); });
  }
  element.addEventListener('click', (event) => {
    const t = event.target;
    const p = view.prefix;
    const author = t.closest('button.' + p + 'name');
    if (author && element.contains(author)) {
      view.openCard({ account_id: author.dataset.account, display_name: author.textContent, skin: [], online: false, following: false, followed_by: false });
      return;
    }
    if (view.reply) {
      const reply = t.closest('button.' + p + 'reply');
      if (reply) return view.reply.pick(Number(reply.dataset.seq));
      const quote = t.closest('button.' + p + 'quote');
      if (quote) return view.reply.jump(Number(quote.dataset.seq));
    }
    const row = t.closest('.failed[data-key]');
    if (row && element.contains(row)) view.retry(row.dataset.key);
  });
  return view;
}

function lineRow(view, line, time) {
  const p = view.prefix;
  const cls = [p + 'line', line.me ? 'me' : 'them'];
  if (view.look === 'bubbles') {
    if (line.state) cls.push(line.state);
    const row = el('div', { class: cls.join(' '), 'data-key': line.key }, el('span', { class: p + 'text', text: line.text }));
    if (line.note) row.append(el('span', { class: p + 'note', text: line.note }));
    return row;
  }
  if (line.seat && line.seat !== 'player') cls.push('seat-' + line.seat);
  if (line.state) cls.push(line.state);
  const replies = !!view.reply;
  if (replies && line.mention) cls.push('mention');
  const quote = replies && line.quote ? line.quote : null;
  if (quote) cls.push('has-quote');
  const row = el('div', { class: cls.join(' '), 'data-key': line.key });
  if (quote) {
    if (quote.hidden) row.append(el('span', { class: p + 'quote hidden', text: '回覆一則看不到的訊息' }));
    else row.append(el('button', { type: 'button', class: p + 'quote', 'data-seq': quote.seq, title: '跳到那一則', text: quote.name + '：' + quote.text }));
  }
  if (line.name) {
    if (!line.me && line.account) row.append(el('button', { type: 'button', class: p + 'name', 'data-account': line.account, title: '看他的小卡', text: line.name }));
    else row.append(el('span', { class: p + 'name', text: line.name }));
    const lamp = line.badge ? badgeLamp(line.badge) : null;
    if (lamp) row.append(lamp);
  }
  const text = el('span', { class: p + 'text' });
  for (const part of replies ? mentionParts(line.text, line.mentions) : [{ text: line.text, at: false }]) {
    text.append(part.at ? el('span', { class: p + 'at-name', text: part.text }) : document.createTextNode(part.text));
  }
  row.append(text);
  if (replies && !line.state) {
    row.append(el('button', { type: 'button', class: p + 'reply', 'data-seq': line.seq || 0, 'aria-label': '回覆 ' + line.name, text: '回覆' }));
  }
  if (line.note) row.append(el('span', { class: p + 'note', text: line.note }));
  else if (view.time === 'each' && time) row.append(el('span', { class: p + 'time', text: time }));
  if (view.time === 'tip' && time) row.dataset.tip = time;
  return row;
}

function centreStamps(view) {
  const inner = view.element.clientWidth - 12;
  if (inner <= 0 || inner === view.width) return;
  for (const s of view.stamps) s.style.marginLeft = Math.max(0, Math.round((inner - s.offsetWidth) / 2)) + 'px';
  view.width = inner;
}

/** Renders the lines; true when the rows were rebuilt or the view was told to stick. */
export function renderChatView(view, lines, status = {}, now = new Date()) {
  const gap = view.time === 'gap';
  const times = gap ? gapStamps(lines, now) : lines.map((l) => formatChatTime(l.said_at, now));
  const note = statusNote(status, lines.length);
  const fresh = changed(view, 'sig', [lines, times, note]);
  const box = view.element;
  if (!fresh && !status.stick) {
    centreStamps(view);
    return false;
  }
  const atBottom = box.scrollHeight - box.scrollTop - box.clientHeight <= BOTTOM_PX;
  const oldHeight = box.scrollHeight;
  const oldTop = box.scrollTop;
  if (fresh) {
    const p = view.prefix;
    const next = [];
    const rows = new Map();
    // A row is drawn again only when what it shows changed.
    const keep = (key, parts, make) => {
      const old = view.rows.get(key);
      const row = { sig: old && old.sig };
      row.node = changed(row, 'sig', parts) ? make() : old.node;
      rows.set(key, row);
      next.push(row.node);
      return row.node;
    };
    if (note) keep('note', note, () => el('div', { class: p + 'empty', text: note }));
    view.stamps = [];
    lines.forEach((line, i) => {
      if (gap && times[i]) view.stamps.push(keep('t:' + line.key, times[i], () => el('div', { class: p + 'stamp', text: times[i] })));
      keep(line.key, [line, gap ? '' : times[i]], () => lineRow(view, line, times[i]));
    });
    view.rows = rows;
    const wanted = new Set(next);
    for (const child of [...box.children]) if (!wanted.has(child)) child.remove();
    next.forEach((node, i) => {
      if (box.children[i] !== node) box.insertBefore(node, box.children[i] || null);
    });
    view.width = null;
  }
  if (status.stick || atBottom) box.scrollTop = box.scrollHeight;
  else if (status.keepOffset) box.scrollTop = oldTop + (box.scrollHeight - oldHeight);
  centreStamps(view);
  return true;
}

/* ---------- the "@" picker ---------- */

const codePoints = (text) => Array.from(text).length;

export function createMentionPicker(input, { host, candidates }) {
  const chosen = new Map();
  const state = { open: false, items: [], index: 0, at: 0 };
  const menu = el('div', { class: 'mention-menu', role: 'listbox', hidden: true });
  host.append(menu);
  input.setAttribute('aria-autocomplete', 'list');

  const close = () => {
    state.open = false;
    state.items = [];
    menu.hidden = true;
    menu.replaceChildren();
    input.removeAttribute('aria-activedescendant');
  };
  const draw = () => {
    menu.replaceChildren(...state.items.map((item, i) => el('button', {
      type: 'button', class: 'mm-item' + (i === state.index ? ' on' : ''), id: 'mm-' + i, role: 'option',
      'aria-selected': String(i === state.index), 'data-index': i, text: '@' + item.name,
    })));
    input.setAttribute('aria-activedescendant', 'mm-' + state.index);
    menu.hidden = false;
    const r = input.getBoundingClientRect();
    const h = host.getBoundingClientRect();
    menu.style.left = r.left - h.left + 'px';
    menu.style.bottom = h.bottom - r.top + 'px';
  };
  const update = () => {
    const before = input.value.slice(0, input.selectionStart ?? input.value.length);
    const m = /@([^\s@]+)$/u.exec(before);
    if (!m) return close();
    const query = m[1].toLowerCase();
    const all = (candidates() || []).filter((c) => c && c.name);
    const starts = all.filter((c) => c.name.toLowerCase().startsWith(query));
    const inside = all.filter((c) => !c.name.toLowerCase().startsWith(query) && c.name.toLowerCase().includes(query));
    const items = [...starts, ...inside].slice(0, PICKER_ITEMS);
    if (!items.length) return close();
    const same = state.open && items.length === state.items.length && items.every((c, i) => c.account_id === state.items[i].account_id);
    state.index = same ? state.index : 0;
    state.items = items;
    state.at = m.index;
    state.open = true;
    draw();
  };
  const choose = (i) => {
    const item = state.items[i];
    if (!item) return;
    const caret = input.selectionStart ?? input.value.length;
    const head = input.value.slice(0, state.at) + '@' + item.name + ' ';
    const value = head + input.value.slice(caret);
    close();
    if (input.maxLength > 0 && codePoints(value) > input.maxLength) return;
    input.value = value;
    chosen.set(item.name, item.account_id);
    input.setSelectionRange(head.length, head.length);
    input.focus();
  };

  input.addEventListener('input', (event) => { if (!event.isComposing) update(); });
  input.addEventListener('compositionend', update);
  input.addEventListener('blur', close);
  menu.addEventListener('mousedown', (event) => event.preventDefault());
  menu.addEventListener('click', (event) => {
    const b = event.target.closest('.mm-item');
    if (b) choose(Number(b.dataset.index));
  });

  return {
    menu,
    key(event) {
      if (!state.open || composing(event)) return false;
      const n = state.items.length;
      if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
        state.index = (state.index + (event.key === 'ArrowDown' ? 1 : n - 1)) % n;
        draw();
      } else if (event.key === 'Enter') choose(state.index);
      else if (event.key === 'Escape') close();
      else return false;
      event.preventDefault();
      return true;
    },
    collect(text) {
      const found = new Map();
      for (const [name, id] of chosen) {
        const at = text.indexOf('@' + name);
        if (at < 0) continue;
        const was = found.get(id);
        if (!was || at < was.at) found.set(id, { at, account_id: id, name });
      }
      return [...found.values()].sort((a, b) => a.at - b.at).slice(0, COLLECT_MAX).map(({ account_id, name }) => ({ account_id, name }));
    },
    remember(list) {
      for (const m of list || []) if (m && m.name && m.account_id) chosen.set(m.name, m.account_id);
    },
    forget() {
      chosen.clear();
      close();
    },
  };
}
