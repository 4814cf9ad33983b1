// The game master's panel "寄禮物": gift campaigns, each a letter with furniture or space
// effects attached, delivered to everyone's or to chosen players' inboxes during a sending
// window and claimable until an optional expiry. Times are Taipei time.
import { later } from '../base/frame.js';
import { accountIsGm } from '../engine/selectors.js';
import { engineBridge, messageOf } from '../engine/engine-bridge.js';
import { el } from '../base/dom.js';
import { catalogOrder } from '../stage/catalog.js';
import { spaceEffects } from '../stage/space.js';
import { itemView } from './inbox.js';
import { taipeiText, fromTaipeiText } from './gm-announce.js';
import { actions } from '../stage/actions.js';
import { loadGmList, saveGmForm, placeGmPanel, closeGmPanel, updateGmTab } from './gm-panel.js';

const HOUR_MS = 3600000;
const SEARCH_MS = 300;
const AUDIENCES = [['everyone', '所有人'], ['accounts', '指定的人']];
const API_TEXTS = {
  invalid_campaign: '標題、內文不能是空的(標題最多 40 字、內文最多 500 字)',
  invalid_campaign_items: '附件有不能寄的家具(要是上架中的家具、不能重複)',
  invalid_campaign_dates: '寄送開始要早於結束',
  invalid_campaign_recipients: '收件人不對(指定的人要至少 1 位、帳號要存在;其他範圍不能有收件人)',
  campaign_recipients_locked: '已經收到信的人不能拿掉',
  campaign_items_locked: '已經寄出,不能改附件',
  campaign_sent: '已經寄出,不能刪',
  no_campaign: '找不到這個活動(可能已經刪掉了)',
};
export const campaignErrorText = (error) => (error && API_TEXTS[error.code]) || messageOf(error, '沒成功,請再試一次');

/** What can be attached: gift furniture, then the space effects, then chosen ids neither knows. */
export function attachmentCatalogue(chosen = []) {
  const list = catalogOrder.filter((i) => i.builtin === false).map((i) => ({ id: 'furniture.' + i.id, name: i.name, cat: i.cat }));
  for (const e of spaceEffects) list.push({ id: 'effect.' + e.id, name: e.name, cat: '特效' });
  for (const id of chosen) if (!list.some((x) => x.id === id)) list.push({ id, name: itemView(id).name, cat: '其他' });
  return list;
}

/** A new campaign's form at time `now`: from the current full hour for seven days. */
export function newCampaignForm(now) {
  const start = new Date(Math.floor(now / HOUR_MS) * HOUR_MS).toISOString();
  const end = new Date(Math.floor(now / HOUR_MS) * HOUR_MS + 7 * 24 * HOUR_MS).toISOString();
  return {
    id: null, title: '', body: '', items: [], audience: 'everyone', recipients: [], from: taipeiText(start), to: taipeiText(end), expires: taipeiText(end),
    expiresTouched: false, orig: null, locked: false, saving: false, error: '', search: { q: '', users: null, loading: false, failed: false },
  };
}

export function editCampaignForm(c) {
  const from = taipeiText(c.send_from);
  const to = taipeiText(c.send_to);
  const expires = taipeiText(c.expires_at);
  return {
    id: c.id, title: String(c.title || ''), body: String(c.body || ''), items: Array.isArray(c.items) ? [...c.items] : [],
    audience: c.audience === 'accounts' ? 'accounts' : 'everyone',
    recipients: (Array.isArray(c.recipients) ? c.recipients : []).map((r) => ({ account_id: r.account_id, display_name: r.display_name, received: r.received === true })),
    from, to, expires, expiresTouched: true,
    orig: { from, to, expires, send_from: c.send_from, send_to: c.send_to, expires_at: c.expires_at || null },
    locked: (c.sent || 0) > 0, saving: false, error: '', search: { q: '', users: null, loading: false, failed: false },
  };
}

/** The request body for the form, or {error}; the first failing check wins. */
export function campaignBody(f) {
  const title = String(f.title || '').trim();
  const body = String(f.body || '').trim();
  if (!title) return { error: '標題不能是空的' };
  if (!body) return { error: '內文不能是空的' };
  if (!f.items.length) return { error: '至少勾一件附件家具' };
  const o = f.orig;
  const sendFrom = o && f.from === o.from ? o.send_from : fromTaipeiText(f.from);
  const sendTo = o && f.to === o.to ? o.send_to : fromTaipeiText(f.to);
  if (!sendFrom || !sendTo) return { error: '寄送開始、結束都要填' };
  if (Date.parse(sendFrom) >= Date.parse(sendTo)) return { error: '寄送開始要早於結束' };
  let expiresAt;
  if (o && f.expires === o.expires) expiresAt = o.expires_at;
  else if (!f.expires) expiresAt = null;
  else {
    expiresAt = fromTaipeiText(f.expires);
    if (!expiresAt) return { error: '過期日的格式不對' };
  }
  const changed = !o || f.from !== o.from || f.expires !== o.expires;
  if (changed && expiresAt && Date.parse(expiresAt) <= Date.parse(sendFrom)) return { error: '過期日要晚於寄送開始,不然收到的人領不到' };
  if (f.audience === 'accounts' && !f.recipients.length) return { error: '至少選一位收件人' };
  return {
    body: {
      title, body, items: [...f.items].sort(), send_from: sendFrom, send_to: sendTo, expires_at: expiresAt, audience: f.audience,
      recipients: f.audience === 'accounts' ? f.recipients.map((r) => r.account_id) : [],
    },
  };
}

/* ---------- the panel ---------- */

export const campaignPanel = {
  open: false, view: 'list', pick: { cat: '全部', q: '' }, campaigns: null, fresh: false, loading: false, error: '',
  confirmDelete: null, deleting: false, form: null, el: null, rev: 0, drawn: -1, seq: 0, place: '', searchSeq: 0, searchTimer: null,
};
const C = campaignPanel;
// The hall's tab and top bar the panel hangs from.
const tabOf = () => actions.hallElement('gift-tab') || null;
const topBar = () => actions.hallElement('top-bar') || null;
const bump = () => { C.rev += 1; };
const idTail = (id) => String(id || '').slice(-8);

const load = () => loadGmList(C, '/v1/gm/inbox/campaigns', 'campaigns', campaignErrorText, bump);

function cancelSearch() {
  clearTimeout(C.searchTimer);
  C.searchSeq += 1;
}

export function openCampaigns() {
  if (C.open || !accountIsGm()) return;
  cancelSearch();
  Object.assign(C, { open: true, view: 'list', confirmDelete: null, error: '', form: null });
  bump();
  load();
}

export function closeCampaigns() {
  if (!C.open) return;
  cancelSearch();
  closeGmPanel(C, tabOf());
}

export const toggleCampaigns = () => (C.open ? closeCampaigns() : openCampaigns());

/** Escape: the picker goes back to the form, the form (not saving) to the list, else the panel closes. */
export function campaignEscape() {
  if (!C.open) return false;
  if (C.view === 'picker') C.view = 'form';
  else if (C.view === 'form' && C.form && !C.form.saving) {
    cancelSearch();
    C.view = 'list';
    C.form = null;
  } else {
    closeCampaigns();
    return true;
  }
  bump();
  return true;
}

const save = () => saveGmForm(C, { check: campaignBody, path: '/v1/gm/inbox/campaigns', errorText: campaignErrorText, load, bump });

async function remove(c) {
  if (!C.fresh) return;
  if (C.confirmDelete !== c.id) {
    C.confirmDelete = c.id;
    bump();
    return;
  }
  if (C.deleting) return;
  C.deleting = true;
  let failure = '';
  try {
    await engineBridge.apiCall('DELETE', '/v1/gm/inbox/campaigns/{id}', { params: { id: c.id } });
  } catch (error) {
    failure = campaignErrorText(error);
  }
  C.deleting = false;
  C.confirmDelete = null;
  await load();
  C.error = failure;
  bump();
}

function searchPeople(q) {
  const f = C.form;
  cancelSearch();
  f.search = { q, users: null, loading: false, failed: false };
  if (!q.trim()) {
    bump();
    return;
  }
  f.search.loading = true;
  bump();
  const seq = C.searchSeq;
  C.searchTimer = later(async () => {
    let users = null;
    let failed = false;
    try {
      const reply = await engineBridge.apiCall('GET', '/v1/accounts?q=' + encodeURIComponent(q.trim()));
      users = reply && Array.isArray(reply.users) ? reply.users : [];
    } catch {
      failed = true;
    }
    if (seq !== C.searchSeq || C.form !== f) return;
    f.search = { q, users, loading: false, failed };
    bump();
  }, SEARCH_MS);
}

/* ---------- views ---------- */

function picture(id) {
  const v = itemView(id);
  if (v.canvas) return el('span', { class: 'gmi-pic', title: v.name }, v.canvas);
  if (v.url) return el('span', { class: 'gmi-pic', title: v.name }, el('img', { src: v.url, alt: v.name }));
  return el('span', { class: 'gmi-pic', text: String(id) });
}

function listView() {
  const out = [el('button', { type: 'button', class: 'gmi-new', text: '新增活動', onclick: () => { C.form = newCampaignForm(Date.now()); C.view = 'form'; bump(); } }),
    el('div', { class: 'gma-error', role: 'alert', text: C.error })];
  if (C.campaigns === null) out.push(el('div', { class: 'gma-note', text: '讀取中…' }));
  else if (!C.campaigns.length) out.push(el('div', { class: 'gma-note', text: '目前沒有活動' }));
  for (const c of C.campaigns || []) {
    const audience = (AUDIENCES.find(([k]) => k === c.audience) || AUDIENCES[0])[1];
    const people = c.audience === 'accounts' ? '(' + ((c.recipients || []).length) + ' 人)' : '';
    const asking = C.confirmDelete === c.id;
    out.push(el('section', { class: 'gma-row gmi-row', 'data-id': String(c.id) },
      el('div', { class: 'inbox-title', text: String(c.title || '') }),
      el('p', { class: 'gmi-meta' },
        el('span', { text: '寄送 ' + taipeiText(c.send_from).replace('T', ' ') + ' ~ ' + taipeiText(c.send_to).replace('T', ' ') + '(台北時間)' }), el('br'),
        el('span', { text: '過期 ' + (taipeiText(c.expires_at).replace('T', ' ') || '不過期') }), el('br'),
        el('span', { text: '範圍:' + audience + people + '\u3000寄出 ' + (c.sent || 0) + ' 封\u3000領取 ' + (c.claimed || 0) + ' 封' })),
      el('div', { class: 'inbox-items' }, ...(Array.isArray(c.items) ? c.items : []).map(picture)),
      el('div', { class: 'gma-actions' },
        el('button', { type: 'button', class: 'gmi-edit', text: '修改', disabled: !C.fresh, onclick: () => { C.form = editCampaignForm(c); C.view = 'form'; bump(); } }),
        (c.sent || 0) === 0 ? el('button', { type: 'button', class: 'gmi-delete' + (asking ? ' asking' : ''), text: asking ? '確定刪除?' : '刪除', disabled: !C.fresh, onclick: () => remove(c) }) : null)));
  }
  return out;
}

function field(label, input) { return el('label', { class: 'gma-field' }, label, input); }

function formView() {
  const f = C.form;
  const dis = f.saving;
  const input = (key, attrs, tag = 'input') => {
    const node = el(tag, { ...attrs, disabled: dis });
    node.value = f[key];
    node.addEventListener('input', () => {
      f[key] = node.value;
      if (key === 'to' && !f.expiresTouched) {
        f.expires = node.value;
        bump();
      }
      if (key === 'expires') f.expiresTouched = true;
    });
    return node;
  };
  const out = [
    field('標題', input('title', { class: 'gmi-title', maxlength: 40 })),
    field('內文', input('body', { class: 'gmi-body', rows: 4, maxlength: 500 }, 'textarea')),
    el('div', { class: 'gma-field' }, '附件(' + f.items.length + ' 件)',
      f.items.length ? el('div', { class: 'inbox-items' }, ...f.items.map(picture)) : el('span', { text: '還沒挑附件' }),
      el('button', { type: 'button', class: 'gmi-pick', disabled: dis, text: f.locked ? '看附件' : '挑附件', onclick: () => { C.view = 'picker'; bump(); } })),
    el('div', { class: 'gma-field', role: 'radiogroup', 'aria-label': '發送範圍' }, '發送範圍',
      ...AUDIENCES.map(([k, name]) => el('label', {}, el('input', {
        type: 'radio', name: 'gmi-audience', value: k, checked: f.audience === k, disabled: dis,
        onchange: () => { f.audience = k; bump(); },
      }), name))),
  ];
  if (f.audience === 'accounts') {
    const q = el('input', { type: 'search', class: 'gmi-search', placeholder: '打名字找人', disabled: dis });
    q.value = f.search.q;
    q.addEventListener('input', () => searchPeople(q.value));
    const results = [];
    if (f.search.failed) results.push(el('div', { text: '搜尋沒成功,請再試一次' }));
    else if (f.search.loading) results.push(el('div', { text: '搜尋中…' }));
    else if (f.search.users && !f.search.users.length) results.push(el('div', { text: '找不到這個人' }));
    for (const u of f.search.users || []) {
      const chosen = f.recipients.find((r) => r.account_id === u.account_id);
      results.push(el('label', { class: 'gmi-person' }, el('input', {
        type: 'checkbox', checked: !!chosen, disabled: dis || !!(chosen && chosen.received),
        onchange: (e) => {
          if (e.target.checked) f.recipients.push({ account_id: u.account_id, display_name: u.display_name, received: false });
          else f.recipients = f.recipients.filter((r) => r.account_id !== u.account_id || r.received);
          bump();
        },
      }), String(u.display_name || '') + ' · ' + idTail(u.account_id), chosen && chosen.received ? el('span', { text: '已收到' }) : null));
    }
    out.push(el('div', { class: 'gma-field gmi-people' }, field('找人', q), ...results,
      el('div', { text: '收件人(' + f.recipients.length + ' 人)' }),
      ...(f.recipients.length ? f.recipients.map((r) => el('div', { class: 'gmi-chosen' }, String(r.display_name || '') + ' · ' + idTail(r.account_id),
        r.received ? el('span', { text: ' 已收到' }) : el('button', { type: 'button', text: '拿掉', disabled: dis, onclick: () => { f.recipients = f.recipients.filter((x) => x !== r); bump(); } })))
        : [el('div', { text: '還沒選人' })])));
  }
  out.push(
    field('寄送開始(台北時間)', input('from', { type: 'datetime-local', class: 'gmi-from' })),
    field('寄送結束(台北時間,不含)', input('to', { type: 'datetime-local', class: 'gmi-to' })),
    field('過期日(台北時間;留空 = 不過期)', input('expires', { type: 'datetime-local', class: 'gmi-expires' })),
    el('div', { class: 'gma-error', role: 'alert', text: f.error }),
    el('div', { class: 'gma-actions' },
      el('button', { type: 'button', disabled: dis, text: '回清單', onclick: () => { cancelSearch(); C.view = 'list'; C.form = null; bump(); } }),
      el('button', { type: 'button', class: 'gma-save', disabled: dis, text: dis ? '儲存中…' : f.id == null ? '寄出活動' : '儲存修改', onclick: () => save() })));
  return out;
}

function pickerView() {
  const f = C.form;
  const all = attachmentCatalogue(f.items);
  const cats = ['全部', ...all.map((i) => i.cat).filter((c, i, a) => a.indexOf(c) === i)];
  const q = C.pick.q.trim().toLowerCase();
  const shown = all.filter((i) => (C.pick.cat === '全部' || i.cat === C.pick.cat) && (!q || String(i.name).toLowerCase().includes(q)));
  const search = el('input', { type: 'search', class: 'gmi-find', placeholder: '打家具名字找' });
  search.value = C.pick.q;
  search.addEventListener('input', () => { C.pick.q = search.value; bump(); });
  return [
    f.locked ? el('div', { class: 'gma-error', text: '已經寄出,不能改附件' }) : null,
    el('div', { class: 'gmi-tabs', role: 'tablist' }, ...cats.map((c) => el('button', {
      type: 'button', role: 'tab', 'aria-selected': String(c === C.pick.cat), class: c === C.pick.cat ? 'on' : '', text: c,
      onclick: () => { C.pick.cat = c; bump(); },
    }))),
    search,
    shown.length ? el('div', { class: 'gmi-grid' }, ...shown.map((i) => {
      const on = f.items.includes(i.id);
      return el('label', { class: 'gmi-tile' + (on ? ' on' : ''), 'data-item': i.id }, el('input', {
        type: 'checkbox', checked: on, disabled: f.locked,
        onchange: (e) => { f.items = e.target.checked ? [...f.items, i.id] : f.items.filter((x) => x !== i.id); bump(); },
      }), picture(i.id), el('span', { text: i.name }));
    })) : el('div', { class: 'gma-note', text: '沒有符合的家具' }),
    el('div', { class: 'gma-actions' }, el('span', { text: '已選 ' + f.items.length + ' 件' }),
      el('button', { type: 'button', class: 'gmi-done', text: '完成', onclick: () => { C.view = 'form'; bump(); } })),
  ].filter(Boolean);
}

/** Every frame from the hall: the tab, closing when it must, redrawing when something changed. */
export function renderCampaignPanel(hallShown) {
  const tab = tabOf();
  const gm = accountIsGm();
  updateGmTab(tab, gm, C.open);
  if (C.open && (!hallShown || !gm)) closeCampaigns();
  if (!C.open) return;
  if (!C.el) {
    C.el = el('div', { class: 'inbox-panel gm-inbox-panel', id: 'gm-inbox-panel', role: 'dialog', 'aria-label': '寄禮物' });
    document.body.append(C.el);
  }
  C.el.hidden = false;
  C.el.classList.toggle('gm-wide', C.view === 'picker');
  if (C.view !== 'picker') placeGmPanel(C, C.el, tab, topBar());
  else C.place = '';
  if (C.drawn === C.rev) return;
  C.drawn = C.rev;
  const title = C.view === 'picker' ? '挑附件' : C.view === 'form' ? (C.form && C.form.id != null ? '修改活動' : '新增活動') : '寄禮物';
  const active = document.activeElement;
  const focusKey = active && C.el.contains(active) ? active.className + '|' + (active.getAttribute('data-item') || active.value || '') : null;
  const body = el('div', { class: 'gma-body' }, ...(C.view === 'picker' && C.form ? pickerView() : C.view === 'form' && C.form ? formView() : listView()));
  C.el.replaceChildren(
    el('div', { class: 'inbox-head' }, el('span', { text: title }), el('button', { type: 'button', 'aria-label': '關掉寄禮物', text: '×', onclick: () => closeCampaigns() })),
    body);
  // Typing in a field rebuilds the view around it: the field keeps the focus and the caret.
  if (focusKey) {
    const again = [...C.el.querySelectorAll('input, textarea')].find((n) => n.className + '|' + (n.getAttribute('data-item') || n.value || '') === focusKey);
    if (again) {
      again.focus();
      try { again.setSelectionRange(again.value.length, again.value.length); } catch { /* a field without a caret */ }
    }
  }
}

