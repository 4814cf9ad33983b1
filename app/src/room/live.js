// The room's broadcast from the page's side: the open/stop button and its confirmation, the
// live status line, the listening link, the sound engineer's label and picker, the live mix,
// the engineer's listening feed and the on-air notices.
import { el, setText, setHidden, setAttr, setProp, changed } from '../base/dom.js';
import { frame } from '../base/frame.js';
import { setLocked, setLiveConfirmed, snap, engineLive } from '../engine/page-state.js';
import { blockedMember } from '../engine/selectors.js';
import { engineBridge, copyText, messageOf } from '../engine/engine-bridge.js';
import { showMessage } from '../base/stage-message.js';
import { fohPick } from '../session/room-info.js';
import { previewLockText, roleHost, roleContext, sideButtonShown, liveControlsOffered } from '../session/room-roles.js';
import { pageSettings } from '../engine/page-config.js';

export const PENDING_MS = 15000;
export const COPIED_MS = 1500;
export const EAR_RESEND_MS = 1000;

export const liveState = {
  confirm: { open: false, stop: false, busy: false, error: '', pending: null },
  copied: { until: 0, stream: null },
  fohPick,
  ear: { live: null, meter: null, at: -Infinity },
  notice: { room: null, live: null },
  lastFoh: undefined,
  card: null, menuOpen: false,
};

const rsOf = (s = snap()) => s.room_state || null;
const nowMs = () => roleHost.now();

/** A confirmation card: hidden until rendered open; its buttons carry the card's data attribute. */
export function confirmCard({ id, textId, attr, goLabel, onAction }) {
  const text = el('p', textId ? { id: textId, class: 'sb-confirm-text' } : { class: 'sb-confirm-text' });
  const error = el('p', { class: 'sb-confirm-err', hidden: true });
  const cancel = el('button', { type: 'button', class: 'sb-confirm-cancel', text: '取消', ['data-' + attr]: 'cancel' });
  const go = el('button', { type: 'button', class: 'sb-confirm-go', text: goLabel, ['data-' + attr]: 'go' });
  const box = el('div', { class: 'sb-confirm-box', role: 'dialog', ...(textId ? { 'aria-labelledby': textId } : {}) }, text, error, el('div', { class: 'sb-confirm-foot' }, cancel, go));
  const root = el('div', { id, class: 'sb-confirm', hidden: true }, box);
  root.addEventListener('click', (event) => {
    const b = event.target.closest('[data-' + attr + ']');
    if (b && !b.disabled) onAction(b.getAttribute('data-' + attr));
  });
  root.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.stopPropagation();
      onAction('cancel');
    }
  });
  const card = {
    root, text, error, go, cancel,
    render({ open, busy, error: message }) {
      if (root.hidden === !!open) root.hidden = !open;
      setText(error, message || '');
      error.hidden = !message;
      cancel.disabled = !!busy;
      go.disabled = !!busy;
    },
  };
  return card;
}

/* ---------- the button ---------- */

/** {text, lock, on} of the live button, or null when it is hidden. */
export function liveButtonState(s, role, now = nowMs()) {
  const rs = rsOf(s);
  if (!engineLive() || !rs) return null;
  if (!role.manage && !role.manageLocked) return null;
  const on = !!rs.live;
  if (!on && !(role.gm || liveControlsOffered())) return null;
  const plain = on ? '● 直播中' : '開放觀眾';
  if (role.preview) return { text: plain, lock: previewLockText, on };
  if (role.manageLocked) return { text: plain, lock: on ? '先現身才能停止直播' : '先現身才能開放觀眾', on };
  const p = liveState.confirm.pending;
  if (p && p.on !== on && now - p.at < PENDING_MS) {
    frame.wakeIn(p.at + PENDING_MS - now);
    return { text: p.on ? '開始直播中…' : '停止中…', lock: null, on };
  }
  liveState.confirm.pending = null;
  return { text: plain, lock: null, on };
}

export function openLiveConfirm(state) {
  const c = liveState.confirm;
  if (!state || state.lock || c.busy) return;
  Object.assign(c, { open: true, stop: state.on, error: '' });
  renderConfirm();
  liveState.card.cancel.focus();
}

async function liveAction(action) {
  const c = liveState.confirm;
  if (action === 'cancel') {
    if (!c.busy) c.open = false;
    renderConfirm();
    return;
  }
  const id = snap().room_id;
  if (!engineLive() || !id || c.busy) return;
  c.busy = true;
  c.error = '';
  renderConfirm();
  try {
    await engineBridge.apiCall(c.stop ? 'DELETE' : 'PUT', '/v1/rooms/{id}/live', { params: { id } });
    c.pending = { on: !c.stop, at: nowMs() };
    c.open = false;
  } catch (error) {
    c.error = messageOf(error, '沒有成功，等一下再試');
  }
  c.busy = false;
  renderConfirm();
}

function renderConfirm() {
  const card = liveState.card;
  if (!card) return;
  const c = liveState.confirm;
  setText(card.text, c.stop ? '停止開放觀眾?觀眾會回到大廳，音控席留在房裡。' : '開放觀眾?\n直播是公開的，任何人都能進來聽。');
  setText(card.go, c.stop ? '停止開放' : '開放觀眾');
  card.render(c);
}

/** Builds the live confirmation card (once). */
export function liveCard() {
  if (!liveState.card) liveState.card = confirmCard({ id: 'live-ask', textId: 'live-ask-text', attr: 'live', goLabel: '開放觀眾', onAction: liveAction });
  return liveState.card.root;
}

/** Per frame: the live button, its card, the status line and the copy button. */
export function updateLive(nodes, role, now = nowMs()) {
  const s = snap();
  const state = liveButtonState(s, role, now);
  const { button, status, copy } = nodes;
  const c = liveState.confirm;
  if (button) {
    const shown = !!state && sideButtonShown('live');
    setHidden(button, !shown);
    if (state) {
      setText(button, state.text);
      button.classList.toggle('on', state.on);
      setAttr(button, 'aria-pressed', state.on ? 'true' : 'false');
      setLocked(button, state.lock);
      if (!state.lock && c.busy) setProp(button, 'disabled', true);
    }
    button.onclick = () => openLiveConfirm(liveButtonState(snap(), roleContext(), nowMs()));
    if (c.open && !c.busy && (!shown || !state || state.lock)) {
      c.open = false;
      renderConfirm();
    }
  }
  if (status) {
    const text = liveStatusLine(s, role);
    setText(status, text);
    setHidden(status, !text);
  }
  if (copy) {
    const rs = rsOf(s);
    const stream = rs && rs.live && rs.live.stream;
    setHidden(copy, !stream || !sideButtonShown('live-copy'));
    const marked = liveState.copied.until > now && liveState.copied.stream === stream;
    if (marked) frame.wakeIn(liveState.copied.until - now);
    setText(copy, marked ? '已複製收聽連結' : '複製收聽連結');
    copy.classList.toggle('on', marked);
  }
}

/* ---------- status line and engineer label ---------- */

export function liveStatusLine(s, role) {
  const rs = rsOf(s);
  if (!rs || !rs.live) return '';
  const players = (rs.members || []).filter((m) => !m.metronome && !m.pgm && (m.seat || 'player') === 'player' && !(m.id === rs.you && role && role.hidden)).length;
  const audience = rs.live.audience || 0;
  const ll = s.events && s.events.live_listeners;
  const web = ll && ll.room_id === s.room_id ? ll.count || 0 : 0;
  let text = '● 直播中 · 樂手 ' + players + ' · 觀眾 ' + audience + ' · 從網頁觀看 ' + web;
  const label = fohLabel(s, role);
  if (label) text += '\n音控 ' + label;
  return text;
}

export function fohLabel(s, role) {
  const rs = rsOf(s);
  if (!rs) return '';
  const pick = liveState.fohPick;
  const manage = role ? role.manage : false;
  if ((rs.foh === null || rs.foh === undefined) && pick.account && pick.room === s.room_id && manage) {
    const m = (rs.members || []).find((x) => x.account === pick.account);
    return (pick.name || (m && m.name) || '選的音控') + (m && m.seat === 'audience' ? '(下台了)' : '(不在房裡)');
  }
  if (rs.foh === null || rs.foh === undefined) return '';
  const m = (rs.members || []).find((x) => x.id === rs.foh);
  const name = rs.foh === rs.you ? '你' : (m && m.name) || '音控';
  if (!rs.live || rs.live.paused || rs.mixer === rs.foh) return name;
  return name + (m && m.lost ? '(暫時離線)' : '(沒在混)');
}

/** Re-reads the room's engineer when the snapshot's engineer turned into nobody. */
export function watchFoh(role) {
  const s = snap();
  const rs = rsOf(s);
  const foh = rs ? rs.foh ?? null : undefined;
  const before = liveState.lastFoh;
  liveState.lastFoh = foh;
  const pick = liveState.fohPick;
  if (before !== undefined && before !== null && foh === null && role.manage && pick.room === s.room_id && pick.account) {
    const gen = pick.gen;
    engineBridge.apiCall('GET', '/v1/rooms/{id}', { params: { id: s.room_id } }).then((room) => {
      if (pick.gen === gen) pick.account = (room && room.foh_account_id) || null;
    }, () => {});
  }
}

/* ---------- picker ---------- */

/** Chooses the sound engineer (an account id) or nobody (null). */
export async function chooseFoh(account, role) {
  const s = snap();
  if (!engineLive() || !role.manage || role.preview || !s.room_id) return;
  const pick = liveState.fohPick;
  try {
    if (account === null) {
      await engineBridge.apiCall('DELETE', '/v1/rooms/{id}/foh', { params: { id: s.room_id } });
      Object.assign(pick, { room: s.room_id, account: null, name: null, gen: pick.gen + 1 });
      showMessage('音控收回了，現在沒有人');
    } else {
      await engineBridge.apiCall('PUT', '/v1/rooms/{id}/foh', { params: { id: s.room_id }, body: { account_id: account } });
      const m = ((rsOf(s) || {}).members || []).find((x) => x.account === account);
      Object.assign(pick, { room: s.room_id, account, name: (m && m.name) || null, gen: pick.gen + 1 });
      showMessage('請 ' + ((m && m.name) || '他') + ' 當音控了');
    }
  } catch (error) {
    showMessage(error.message);
  }
}

/** The picker's menu rows: [{account, label, selected}]. */
export function pickerRows(s, role) {
  const rs = rsOf(s);
  if (!rs) return [];
  const pick = liveState.fohPick;
  const pending = (rs.foh === null || rs.foh === undefined) && pick.account && pick.room === s.room_id;
  const rows = [{ account: null, label: '沒有人(照現在的推桿)', selected: (rs.foh === null || rs.foh === undefined) && !pending }];
  for (const m of rs.members || []) {
    if (m.metronome || m.pgm || m.gm || !m.account || m.seat === 'audience' || blockedMember(m)) continue;
    const label = m.id === rs.you ? (m.name || '你') + '(你)' : m.seat === 'foh' ? m.name + '(音控席)' : m.name;
    rows.push({ account: m.account, label, selected: rs.foh === m.id });
  }
  if (pending && !rows.some((r) => r.account === pick.account)) rows.push({ account: pick.account, label: fohLabel(s, role), selected: true });
  else if (pending) for (const r of rows) r.selected = r.account === pick.account;
  return rows;
}

/** Per frame: the picker in the mixer head. */
export function updatePicker(box, role, shows) {
  const s = snap();
  const rs = rsOf(s);
  const canAct = shows && !!rs && (liveControlsOffered() || role.gm || role.live) && role.viewSeat !== 'audience';
  const button = box.querySelector('.mix-picker');
  const menu = box.querySelector('.mix-picker-menu');
  const text = '音控:' + (fohLabel(s, role) || '沒有人');
  const managing = canAct && role.manage && !role.preview;
  const locked = canAct && (role.manageLocked || (role.manage && role.preview));
  setHidden(button, !(managing || locked || (shows && role.liveMixAllowed)));
  setText(button, managing || locked ? text + ' ▾' : text);
  setLocked(button, locked ? (role.preview ? previewLockText : '先現身才能選音控') : null);
  if (!managing) liveState.menuOpen = false;
  setHidden(menu, !liveState.menuOpen);
  if (liveState.menuOpen) {
    const rows = pickerRows(s, role);
    if (changed(menu.dataset, 'sig', rows)) {
      menu.replaceChildren(...rows.map((r) => el('button', {
        type: 'button', role: 'menuitemradio', 'aria-checked': r.selected ? 'true' : 'false', text: (r.selected ? '✓ ' : '') + r.label,
        onclick: () => { liveState.menuOpen = false; chooseFoh(r.account, roleContext()); },
      })));
    }
  }
}

export function pickerBox() {
  const button = el('button', { type: 'button', class: 'mix-picker', 'data-head': 'picker', 'aria-haspopup': 'menu', onclick: () => { liveState.menuOpen = !liveState.menuOpen; } });
  const menu = el('div', { class: 'mix-picker-menu', role: 'menu', 'aria-label': '換音控', hidden: true });
  return el('span', { class: 'mix-picker-box' }, button, menu);
}

/* ---------- listening link ---------- */

/** The public listening page of a stream, always over https. */
export function listenLink(stream, site = pageSettings.site) {
  const base = String(site || '').replace(/^http:\/\//i, 'https://').replace(/\/+$/, '');
  return (/^https:\/\//i.test(base) ? base : 'https://' + base.replace(/^[a-z]+:\/\//i, '')) + '/live/?s=' + encodeURIComponent(stream);
}

export function copyListenLink(role) {
  const rs = rsOf();
  const stream = rs && rs.live && rs.live.stream;
  if (!stream) return Promise.resolve(false);
  return copyText(listenLink(stream)).then(() => {
    liveState.copied = { until: nowMs() + COPIED_MS, stream };
    engineBridge.report('live_link_copy', { seat: role.host ? 'host' : role.gm ? 'gm' : role.mySeat });
    return true;
  }, (error) => {
    engineBridge.logError('複製收聽連結', error);
    showMessage('複製不了收聽連結');
    return false;
  });
}

/* ---------- live mix and listening feed ---------- */

/** Why the live strips are view-only, or null. */
export function liveReadOnlyText(role) {
  if (role.preview) return previewLockText;
  if (!role.liveMixAllowed) return '先現身才能調外場';
  return null;
}

/** The live mix's values for one source (none listed: 0 dB, centre, unmuted; the metronome muted). */
export function liveFader(source, metro, s = snap()) {
  const list = (s.live_mix && s.live_mix.faders) || [];
  const f = list.find((x) => x.id === source);
  if (f) return { db: f.db, pan: f.pan, mute: !!f.mute };
  return { db: 0, pan: 0, mute: !!metro };
}

export function sendLiveMix(form) {
  const role = roleContext();
  if (!engineLive() || !role.liveMixAllowed || role.preview) return Promise.resolve();
  return engineBridge.command('live.mix', form).catch((error) => showMessage(error.message));
}

/** Brings the engine's listening feed to the wish of this render. */
export function syncEar(role, panel, now = nowMs()) {
  if (!engineLive()) return;
  const s = snap();
  const livePanel = panel === 'live';
  const wish = role.preview
    ? { live: !!s.ear_live, meter: role.liveMixAllowed || livePanel || !!s.ear_meter }
    : { live: livePanel, meter: role.liveMixAllowed || (livePanel && !role.liveMixAllowed) };
  const e = liveState.ear;
  if (!!s.ear_live === wish.live && !!s.ear_meter === wish.meter) {
    Object.assign(e, { live: null, meter: null, at: -Infinity });
    return;
  }
  // asked again while the engine has not taken it
  if (e.live === wish.live && e.meter === wish.meter && now - e.at < EAR_RESEND_MS) {
    frame.wakeIn(e.at + EAR_RESEND_MS - now);
    return;
  }
  Object.assign(e, { ...wish, at: now });
  frame.wakeIn(EAR_RESEND_MS);
  const args = { live: wish.live, meter: wish.meter };
  if (s.ear_cdn) args.cdn = true;
  engineBridge.command('live.ear', args).catch(() => {});
}

/** The engineer's listening switch: "即時" (the live mix) or "觀眾" (the broadcast). */
export function earSwitch(lock) {
  const pick = (cdn) => {
    const s = snap();
    const rs = rsOf(s);
    const role = roleContext();
    const enabled = role.fohSeat && rs && rs.live && !rs.live.paused && !role.preview;
    if (!enabled || !!s.ear_cdn === cdn) return;
    const args = { live: true, meter: role.liveMixAllowed };
    if (cdn) args.cdn = true;
    engineBridge.command('live.ear', args).catch((error) => showMessage(error.message));
    engineBridge.report('foh_listen', { to: cdn ? 'cdn' : 'live' });
  };
  const now = el('button', { type: 'button', class: 'ear-now', text: '即時', 'aria-label': '外場耳機聽即時的混音', onclick: () => pick(false) });
  const cdn = el('button', { type: 'button', class: 'ear-cdn', text: '觀眾', 'aria-label': '外場耳機聽觀眾聽到的直播', onclick: () => pick(true) });
  const box = el('span', { class: 'ear-switch' }, now, cdn);
  box.update = (role) => {
    const s = snap();
    const rs = rsOf(s);
    const enabled = !lock && role.fohSeat && !!rs && !!rs.live && !rs.live.paused && !role.preview;
    now.disabled = !enabled;
    cdn.disabled = !enabled;
    now.classList.toggle('on', !s.ear_cdn);
    cdn.classList.toggle('on', !!s.ear_cdn);
  };
  return box;
}

/* ---------- on-air notices ---------- */

/** On every snapshot on the room page: tells a player that the room is (now) on air. */
export function onAirNotices(role, entryWarned) {
  const s = snap();
  const rs = rsOf(s);
  const n = liveState.notice;
  if (!rs || role.host) return;
  const on = !!rs.live;
  const room = s.room_id || s.room;
  if (n.room !== room) {
    n.room = room;
    n.live = on;
    const warned = entryWarned();
    if (on && role.mySeat === 'player' && !warned) showMessage('這間正在公開直播，你的聲音會被觀眾聽到。');
    setLiveConfirmed(false);
    return;
  }
  if (on && n.live === false && role.mySeat === 'player') showMessage('房主開始公開直播了，你的聲音會被觀眾聽到。');
  n.live = on;
}
export const forgetOnAir = () => Object.assign(liveState.notice, { room: null, live: null });

