// Announcements: one-line notices that scroll across the hall's bar for every player, and the
// game master's panel "公告" that keeps at most ten of them, each with an optional start and
// end in Taipei time, in an order of the GM's choosing.
import { snap } from '../engine/page-state.js';
import { accountIsGm } from '../engine/selectors.js';
import { engineBridge, messageOf } from '../engine/engine-bridge.js';
import { el, setText, setHidden, changed } from '../base/dom.js';
import { frame } from '../base/frame.js';
import { actions } from '../stage/actions.js';
import { loadGmList, saveGmForm, placeGmPanel, closeGmPanel, updateGmTab } from './gm-panel.js';

export const MAX_CHARS = 80;
const SPEED = 60;          // px a second
const PAUSE_MS = 500;
const TAIPEI_MS = 8 * 3600000;
const SAMPLE = '(假的)12/24 晚上 11 點到 12 點維修,這段時間進不了練團室';

/* ---------- Taipei time, texts, statuses ---------- */

/** An ISO time as Taipei's "YYYY-MM-DDTHH:MM", or an empty text. */
export function taipeiText(iso) {
  const t = Date.parse(iso || '');
  return Number.isFinite(t) ? new Date(t + TAIPEI_MS).toISOString().slice(0, 16) : '';
}

/** A Taipei "YYYY-MM-DDTHH:MM" as an ISO time; null for anything else. */
export function fromTaipeiText(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})$/.exec(String(text || ''));
  if (!m) return null;
  const [y, mo, d, h, mi] = m.slice(1).map(Number);
  const t = Date.UTC(y, mo - 1, d, h, mi);
  const back = new Date(t);
  if (back.getUTCMonth() !== mo - 1 || back.getUTCDate() !== d || h > 23 || mi > 59) return null;
  return new Date(t - TAIPEI_MS).toISOString();
}

export const normaliseText = (text) => String(text ?? '').replace(/[\r\n\t]+/g, ' ').trim();
export const codePoints = (text) => [...String(text)].length;

export function status(a, t) {
  const start = a.starts_at ? Date.parse(a.starts_at) : NaN;
  const end = a.ends_at ? Date.parse(a.ends_at) : NaN;
  if (Number.isFinite(start) && t < start) return 'later';
  if (Number.isFinite(end) && t >= end) return 'ended';
  return 'on';
}
const STATUS_LABELS = { on: '顯示中', later: '還沒開始', ended: '已結束' };

/** The milliseconds from `t` until the announcement's status changes (Infinity: never again). */
export function statusChangesIn(a, t) {
  const times = [a.starts_at, a.ends_at].map((x) => (x ? Date.parse(x) : NaN)).filter((x) => Number.isFinite(x) && x > t);
  return times.length ? Math.min(...times) - t : Infinity;
}

/**
 * The request body for the form, or {error}. `form`: {id, text, from, to, orig: {from, to, starts_at, ends_at}}.
 * A time text left as first shown keeps the stored time exactly.
 */
export function announcementBody(form) {
  const text = normaliseText(form.text);
  if (!text) return { error: '內文不能是空的' };
  if (codePoints(text) > MAX_CHARS) return { error: '內文最多 ' + MAX_CHARS + ' 字' };
  const orig = form.orig || { from: '', to: '', starts_at: null, ends_at: null };
  const time = (value, kept, stored) => {
    if (value === kept) return { iso: stored || null };
    if (!value) return { iso: null };
    const iso = fromTaipeiText(value);
    return iso ? { iso } : { bad: true };
  };
  const start = time(form.from, orig.from, orig.starts_at);
  if (start.bad) return { error: '開始時間的格式不對' };
  const end = time(form.to, orig.to, orig.ends_at);
  if (end.bad) return { error: '結束時間的格式不對' };
  const changed = !form.id || form.from !== orig.from || form.to !== orig.to;
  if (changed && start.iso && end.iso && Date.parse(start.iso) >= Date.parse(end.iso)) return { error: '開始要早於結束' };
  return { body: { text, starts_at: start.iso, ends_at: end.iso } };
}

const API_TEXTS = {
  invalid_announcement: '內文要 1–80 字(不算前後空白)',
  invalid_announcement_dates: '開始要早於結束',
  too_many_announcements: '公告最多 10 則,先刪掉一則再新增',
  no_announcement: '找不到這則公告(可能已經被刪掉了)',
  not_gm: '只有 GM 能改公告',
};
export const apiErrorText = (error) => (error && API_TEXTS[error.code]) || messageOf(error, '沒成功,請再試一次');

/* ---------- the panel ---------- */

export const announcementPanel = {
  open: false, view: 'list', announcements: null, fresh: false, loading: false, error: '', confirmDelete: null, busy: false,
  statusSig: '', form: null, el: null, rev: 0, drawn: -1, seq: 0, place: '',
};
const P = announcementPanel;
// The hall's tab and top bar the panel hangs from.
const tabOf = () => actions.hallElement('announce-tab') || null;
const topBar = () => actions.hallElement('top-bar') || null;
const bump = () => { P.rev += 1; };

const load = () => loadGmList(P, '/v1/gm/announcements', 'announcements', apiErrorText, bump);

export function openAnnouncements() {
  if (P.open || !accountIsGm()) return;
  Object.assign(P, { open: true, view: 'list', confirmDelete: null, error: '', form: null });
  bump();
  load();
}

export function closeAnnouncements() {
  if (P.open) closeGmPanel(P, tabOf());
}

export const toggleAnnouncements = () => (P.open ? closeAnnouncements() : openAnnouncements());

/** Escape: the form goes back to the list (not while saving), the list closes the panel. */
export function announcementEscape() {
  if (!P.open) return false;
  if (P.view === 'form' && P.form && !P.form.saving) {
    P.view = 'list';
    P.form = null;
    bump();
  } else closeAnnouncements();
  return true;
}

function editForm(a) {
  const from = a ? taipeiText(a.starts_at) : '';
  const to = a ? taipeiText(a.ends_at) : '';
  P.form = { id: a ? a.id : null, text: a ? String(a.text || '') : '', from, to, orig: { from, to, starts_at: a ? a.starts_at || null : null, ends_at: a ? a.ends_at || null : null }, saving: false, error: '' };
  P.view = 'form';
  bump();
}

const save = () => saveGmForm(P, { check: announcementBody, path: '/v1/gm/announcements', errorText: apiErrorText, load, bump });

async function rowAction(kind, a) {
  if (P.busy || !P.fresh) return;
  if (kind === 'delete' && P.confirmDelete !== a.id) {
    P.confirmDelete = a.id;
    bump();
    return;
  }
  P.busy = true;
  bump();
  let failure = '';
  try {
    if (kind === 'delete') await engineBridge.apiCall('DELETE', '/v1/gm/announcements/{id}', { params: { id: a.id } });
    else await engineBridge.apiCall('POST', '/v1/gm/announcements/{id}/move', { params: { id: a.id }, body: { direction: kind } });
  } catch (error) {
    failure = apiErrorText(error);
  }
  P.confirmDelete = null;
  await load();
  P.busy = false;
  P.error = failure;
  bump();
}

function timeLine(a) {
  const from = taipeiText(a.starts_at).replace('T', ' ') || '馬上開始';
  const to = taipeiText(a.ends_at).replace('T', ' ') || '一直顯示';
  return '時間 ' + from + ' ~ ' + to + '(台北時間)';
}

function listView(now) {
  const rows = [];
  if (P.announcements === null) rows.push(el('div', { class: 'gma-note', text: '讀取中…' }));
  else if (!P.announcements.length) rows.push(el('div', { class: 'gma-note', text: '目前沒有公告' }));
  const locked = !P.fresh || P.busy;
  (P.announcements || []).forEach((a, i) => {
    const st = status(a, now);
    const asking = P.confirmDelete === a.id;
    rows.push(el('section', { class: 'gma-row', 'data-id': String(a.id) },
      el('div', { class: 'gma-head' }, el('span', { class: 'gma-status ' + st, text: STATUS_LABELS[st] }), el('span', { text: '第 ' + (i + 1) + ' 則' })),
      el('div', { class: 'gma-text', text: String(a.text || '') }),
      el('div', { class: 'gma-time', text: timeLine(a) }),
      el('div', { class: 'gma-actions' },
        el('button', { type: 'button', 'aria-label': '往上移', text: '▲', disabled: locked || i === 0, onclick: () => rowAction('up', a) }),
        el('button', { type: 'button', 'aria-label': '往下移', text: '▼', disabled: locked || i === P.announcements.length - 1, onclick: () => rowAction('down', a) }),
        el('button', { type: 'button', text: '修改', disabled: locked, onclick: () => editForm(a) }),
        el('button', { type: 'button', class: asking ? 'asking' : '', text: asking ? '確定刪除?' : '刪除', disabled: locked, onclick: () => rowAction('delete', a) }))));
  });
  return [el('button', { type: 'button', class: 'gma-new', text: '新增公告', onclick: () => editForm(null) }), el('div', { class: 'gma-error', role: 'alert', text: P.error }), ...rows];
}

function formView() {
  const f = P.form;
  const text = el('textarea', { class: 'gma-input', rows: 2, disabled: f.saving });
  text.value = f.text;
  const counter = el('span', { class: 'gma-count' });
  const count = () => {
    const n = codePoints(normaliseText(text.value));
    counter.classList.toggle('over', n > MAX_CHARS);
    setText(counter, n <= MAX_CHARS ? '還可以打 ' + (MAX_CHARS - n) + ' 字' : '超過 ' + (n - MAX_CHARS) + ' 字');
  };
  text.addEventListener('input', () => { f.text = text.value; count(); });
  count();
  const time = (key) => {
    const input = el('input', { type: 'datetime-local', class: 'gma-' + key, disabled: f.saving });
    input.value = f[key];
    input.addEventListener('input', () => { f[key] = input.value; });
    return input;
  };
  return [
    el('label', { class: 'gma-field' }, '內文', text, counter),
    el('label', { class: 'gma-field' }, '開始(台北時間;留空 = 馬上開始)', time('from')),
    el('label', { class: 'gma-field' }, '結束(台北時間,不含;留空 = 一直顯示)', time('to')),
    el('div', { class: 'gma-error', role: 'alert', text: f.error }),
    el('div', { class: 'gma-actions' },
      el('button', { type: 'button', text: '回清單', disabled: f.saving, onclick: () => { P.view = 'list'; P.form = null; bump(); } }),
      el('button', { type: 'button', class: 'gma-save', disabled: f.saving, text: f.saving ? '儲存中…' : f.id == null ? '新增' : '儲存修改', onclick: () => save() })),
  ];
}

/** Every frame from the hall: closes when it must, follows the statuses, redraws on change. */
export function renderAnnouncementPanel(hallShown, now = Date.now()) {
  const tab = tabOf();
  const gm = accountIsGm();
  updateGmTab(tab, gm, P.open);
  if (P.open && (!hallShown || !gm)) closeAnnouncements();
  if (!P.open) return;
  if (!P.el) {
    P.el = el('div', { class: 'inbox-panel gm-inbox-panel gm-announce-panel', role: 'dialog', 'aria-label': '公告' });
    document.body.append(P.el);
  }
  P.el.hidden = false;
  placeGmPanel(P, P.el, tab, topBar());
  const statuses = (P.announcements || []).map((a) => status(a, now));
  const next = Math.min(...(P.announcements || []).map((a) => statusChangesIn(a, now)));
  if (next < Infinity) frame.wakeIn(next);  // a start or an end comes due
  if (changed(P, 'statusSig', statuses) && P.view === 'list') bump();
  if (P.drawn === P.rev) return;
  P.drawn = P.rev;
  const title = P.view === 'form' ? (P.form && P.form.id != null ? '修改公告' : '新增公告') : '公告';
  const body = el('div', { class: 'gma-body' }, ...(P.view === 'form' && P.form ? formView() : listView(now)));
  P.el.replaceChildren(
    el('div', { class: 'inbox-head' }, el('span', { text: title }), el('button', { type: 'button', class: 'gma-close', 'aria-label': '關掉公告', text: '×', onclick: () => closeAnnouncements() })),
    body);
}

/* ---------- the marquee ---------- */

const marquee = { bar: null, text: null, box: 0, width: 0, current: null, index: 0, start: 0, last: null, x: null, seg: undefined, list: [] };

function announcements() {
  if (!engineBridge.native) return [{ id: 'sample', text: SAMPLE }];
  const s = snap();
  const seg = s.events && s.events.announcements;
  if (seg !== marquee.seg) {
    marquee.seg = seg;
    const list = seg && Array.isArray(seg.announcements) ? seg.announcements : [];
    marquee.list = list.filter((a) => a && String(a.text || '').trim() !== '');
  }
  return marquee.list;
}

function measure() {
  if (!marquee.bar) return;
  const view = marquee.bar.querySelector('.announce-view');
  marquee.box = (view && view.clientWidth) || 600;
  marquee.width = marquee.text.scrollWidth || 18 * [...marquee.text.textContent].length;
}

/** Every frame: scrolls the current announcement across the hall's bar at 60 px a second; answers whether it moved. */
export function updateMarquee(now, bar, hallShown) {
  const list = announcements();
  if (!bar || !hallShown || !list.length) {
    if (bar) setHidden(bar, true);
    marquee.current = null;
    marquee.last = now;
    return false;
  }
  if (marquee.bar !== bar) {
    marquee.bar = bar;
    marquee.text = el('span', { class: 'announce-text' });
    bar.setAttribute('role', 'marquee');
    bar.replaceChildren(el('span', { class: 'announce-tag', text: '公告' }), el('span', { class: 'announce-view' }, marquee.text));
    window.addEventListener('resize', measure);
    if (document.fonts && document.fonts.ready) document.fonts.ready.then(measure, () => {});
  }
  setHidden(bar, false);
  if (marquee.last !== null && now - marquee.last > PAUSE_MS) marquee.start += now - marquee.last;
  marquee.last = now;
  const cur = marquee.current;
  const still = cur && list.find((a) => a.id === cur.id && a.text === cur.text);
  if (!still) {
    const moved = cur ? list.findIndex((a) => a.id === cur.id) : -1;
    marquee.index = moved >= 0 ? moved : cur ? marquee.index % list.length : 0;
    begin(list[marquee.index], now);
  } else marquee.current = still;
  if (((now - marquee.start) * SPEED) / 1000 >= marquee.box + marquee.width) {
    marquee.index = (marquee.index + 1) % list.length;
    begin(list[marquee.index], now);
  }
  const x = Math.round(marquee.box - ((now - marquee.start) * SPEED) / 1000);
  if (x === marquee.x) return false;
  marquee.x = x;
  marquee.text.style.transform = 'translateX(' + x + 'px)';
  return true;
}

function begin(a, now) {
  marquee.current = a;
  marquee.start = now;
  setText(marquee.text, String(a.text || ''));
  measure();
}

export { marquee };
