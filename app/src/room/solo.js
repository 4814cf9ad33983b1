// The solo rotation: the relay's queue shown in a pop-up above the mixer, tags over the
// characters on the stage, and the member's actions sent as "room.solo". The page never
// changes the queue itself; it shows what the snapshot says.
import { el, setText, changed, setHidden } from '../base/dom.js';
import { setLocked, engineLive, snapshot } from '../engine/page-state.js';
import { engineBridge } from '../engine/engine-bridge.js';
import { showMessage } from '../base/stage-message.js';
import { previewLockText } from '../session/room-roles.js';
import { walk } from '../stage/walking.js';

export const UNSUPPORTED_TEXT = '這間房的轉發伺服器還不支援 Solo 棒次';
export const LOCKED_HOST_TEXT = '先現身才能替人交棒';

export const solo = { open: false, entry: null, pop: null, entrySig: null, listSig: null, size: null };


/** The rotation as the page shows it, or null outside a room. */
export function soloView(s = snapshot()) {
  const rs = s && s.room_state;
  if (!engineLive() || !rs) return null;
  const members = Array.isArray(rs.members) ? rs.members : [];
  const own = members.find((m) => m.id === rs.you);
  const gm = !!(own && own.gm && rs.host !== rs.you);
  const playerSeat = !own || own.seat === 'player' || own.seat === undefined;
  const hidden = rs.hidden === true;
  const rec = rs.solo && typeof rs.solo === 'object' ? rs.solo : null;
  return {
    supported: !!rec, version: rec ? rec.v : null, you: rs.you, current: rec ? rec.current ?? null : null,
    queue: rec && Array.isArray(rec.queue) ? rec.queue.slice() : [],
    host: playerSeat && (rs.host === rs.you || (gm && !hidden)), hostLocked: playerSeat && gm && hidden,
    nameOf: (id) => (id === rs.you ? '你' : (members.find((m) => m.id === id) || {}).name || '編號 ' + id),
  };
}

/** The player's own buttons and the host buttons: [{action, of?, label, primary}]. */
export function soloActions(v) {
  const own = [];
  const host = [];
  if (!v) return { own, host };
  const waiting = v.queue.indexOf(v.you);
  if (v.current === v.you) own.push({ action: 'pass', label: v.queue.length ? '結束並交棒' : '結束這輪', primary: true });
  else if (waiting === 0 && v.current === null) {
    own.push({ action: 'start', label: '開始我的 Solo', primary: true });
    own.push({ action: 'cancel', label: '取消排隊', primary: false });
  } else if (waiting >= 0) own.push({ action: 'cancel', label: '取消排隊', primary: false });
  else own.push({ action: 'join', label: '我要排隊', primary: true });
  if (v.host || v.hostLocked) {
    if (v.current !== null && v.current !== v.you) host.push({ action: 'host_pass', of: v.current, label: '交給下一位' });
    else if (v.current === null && v.queue.length && v.queue[0] !== v.you) host.push({ action: 'host_skip', of: v.queue[0], label: '跳過 ' + v.nameOf(v.queue[0]) });
  }
  return { own, host };
}

/** The stage tag of a member: {text, kind} or null. */
export function soloTag(v, id) {
  if (!v || !v.supported) return null;
  if (v.current === id) return { text: 'solo中', kind: 'solo' };
  const n = v.queue.indexOf(id);
  if (n === 0) return { text: '下一位', kind: 'next' };
  if (n > 0) return { text: '後面第 ' + (n + 1) + ' 位', kind: 'later' };
  return null;
}

/** Sends one action; a refusal shows its message. */
export function soloAction(action, of) {
  const v = soloView();
  if (!v || !v.supported || !engineLive()) return Promise.resolve();
  if ((action === 'host_pass' || action === 'host_skip') && !v.host) return Promise.resolve();
  return engineBridge.command('room.solo', of === undefined ? { action } : { action, of }).catch((error) => showMessage(error.message));
}

/* ---------- entry and pop-up ---------- */

export function soloEntry() {
  if (!solo.entry) {
    solo.entry = el('button', { type: 'button', id: 'mix-strip-solo', class: 'mix-strip-solo', 'data-head': 'solo', hidden: true, onclick: () => toggleSolo() });
  }
  return solo.entry;
}

function toggleSolo(role = solo.role) {
  if (!role || role.preview) return;
  solo.open = !solo.open;
  solo.listSig = null;
}

function buildPop() {
  const close = el('button', { type: 'button', class: 'solo-x', text: '×', 'aria-label': '收合 Solo 棒次', onclick: () => { solo.open = false; solo.entry.focus(); } });
  const list = el('ol', { class: 'solo-list', 'aria-label': '棒次順序' });
  const own = el('div', { class: 'solo-own' });
  const hostTitle = el('div', { class: 'solo-host-title' });
  const host = el('div', { class: 'solo-host' });
  const root = el('div', { id: 'solo-pop', role: 'dialog', 'aria-label': 'Solo 棒次', hidden: true },
    el('div', { class: 'solo-head' }, el('span', { text: 'Solo 棒次' }), close), list, own, el('div', { class: 'solo-host-box' }, hostTitle, host),
    el('p', { class: 'solo-note', text: '輪到你時，耳機會響提示音。' }), el('p', { class: 'solo-note', text: '依加入順序排隊，任何人都能報名。' }));
  root.addEventListener('keydown', (event) => { if ((event.key === 'Enter' || event.key === ' ') && event.isComposing) event.preventDefault(); });
  document.body.append(root);
  solo.pop = { root, list, own, hostTitle, host };
}

/** Every frame while the mixer shows; `shows` = the layout shows the entry. */
export function updateSolo(role, shows, stripTop) {
  const entry = soloEntry();
  const v = soloView();
  solo.role = role;
  const visible = shows && !!v;
  setHidden(entry, !visible);
  if (!visible || !v.supported || role.preview) solo.open = false;
  if (visible) {
    const first = v.queue[0] === v.you && v.current !== v.you;
    const text = (first ? 'Solo 棒次｜下一位：你' : 'Solo 棒次') + ' ' + (solo.open ? '▾' : '▴');
    setText(entry, text);
    // disabled, its reason is the native tooltip (a disabled button hears no pointer for the page's)
    setLocked(entry, !v.supported ? UNSUPPORTED_TEXT : role.preview ? previewLockText : null);
  }
  if (!solo.pop) {
    if (!solo.open) return;
    buildPop();
  }
  const p = solo.pop;
  if (p.root.hidden === solo.open) p.root.hidden = !solo.open;
  if (!solo.open) return;
  const { own, host } = soloActions(v);
  if (changed(solo, 'listSig', [v.version, v.you, v.host, v.hostLocked, v.current, v.queue, [v.current, ...v.queue].map(v.nameOf)])) {
    const focused = p.root.contains(document.activeElement) ? document.activeElement.dataset.solo : null;
    const rows = [];
    if (v.current !== null) rows.push(el('li', { class: 'now' + (v.current === v.you ? ' me' : '') }, el('b', { text: 'solo中' }), el('span', { text: v.nameOf(v.current) })));
    v.queue.forEach((id, i) => rows.push(el('li', { class: id === v.you ? 'me' : '' }, el('b', { text: i === 0 ? '下一位' : '之後' }), el('span', { text: v.nameOf(id) }))));
    if (!rows.length) rows.push(el('li', { class: 'empty', text: '還沒有人排隊' }));
    p.list.replaceChildren(...rows);
    const button = (a, lock) => {
      const b = el('button', { type: 'button', class: a.primary ? 'primary' : '', 'data-solo': a.action, text: a.label, onclick: () => soloAction(a.action, a.of) });
      if (lock) setLocked(b, lock);
      return b;
    };
    p.own.replaceChildren(...own.map((a) => button(a)));
    p.host.replaceChildren(...host.map((a) => button(a, v.host ? null : LOCKED_HOST_TEXT)));
    setText(p.hostTitle, host.length ? (v.host ? '房主備援' : LOCKED_HOST_TEXT) : '');
    p.hostTitle.parentNode.hidden = !host.length;
    const again = focused && p.root.querySelector('[data-solo="' + focused + '"]');
    const target = again || p.root.querySelector('[data-solo]:not([disabled])');
    if (target) target.focus();
  }
  const size = innerWidth + 'x' + innerHeight + ':' + stripTop;
  if (size !== solo.size) {
    solo.size = size;
    const w = Math.min(innerWidth - 16, p.root.offsetWidth || 280);
    const r = entry.getBoundingClientRect();
    p.root.style.maxWidth = innerWidth - 16 + 'px';
    p.root.style.right = Math.max(8, Math.min(innerWidth - r.right, innerWidth - 8 - w)) + 'px';
    p.root.style.bottom = innerHeight - (stripTop || innerHeight) + 'px';
    p.root.style.maxHeight = Math.max(120, (stripTop || innerHeight) - 8) + 'px';
  }
}

/** Draws the tags over the characters (after the names). */
export function drawSoloTags(ctx, placed, { isPlayer, drawText, textWidth, ls }) {
  const v = soloView();
  if (!v || !v.supported) return;
  for (const p of placed) {
    const tag = soloTag(v, isPlayer(p.actor) ? v.you : p.actor.id);
    if (!tag) continue;
    const y = p.labelTop - 17 * ls + 12 * ls;
    if (tag.kind === 'solo') {
      const w = textWidth(tag.text, ls) + 8;
      ctx.fillStyle = '#2b2418';
      ctx.fillRect(p.cx - w / 2, y - 12 * ls, w, 15 * ls);
      drawText(tag.text, p.cx, y, '#f3dc9a');
    } else drawText(tag.text, p.cx, y, '#fff');
  }
}

/** The character in the spotlight: the current soloist's, or null (no rotation, nobody's turn). */
export function soloistActor(v = soloView()) {
  if (!v || !v.supported || v.current === null) return null;
  return v.current === v.you ? walk.player : walk.others.find((a) => a.id === v.current) || null;
}
