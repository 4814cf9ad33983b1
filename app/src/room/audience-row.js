// While a room broadcasts, its listeners in the audience seat sit as a row of faces along the
// top of the map; a notice says when the broadcast is paused because every player left.
import { el, setText, changed, setHidden } from '../base/dom.js';
import { snapshot } from '../engine/page-state.js';
import { blockedMember } from '../engine/selectors.js';
import { memberLook } from '../avatar/look-code.js';
import { drawFace } from './levels.js';
import { mixer } from './mixer.js';
import { actions } from '../stage/actions.js';
import { playerLook } from '../avatar/player-look.js';

export const PAUSED_TEXT = '樂手都離開了，5 分鐘沒人回來就會結束';

export const audience = { row: null, list: null, notice: null, snapshot: null, members: [], paused: null, signature: null, layoutKey: null };

// Filled by the page.
// A face opens the member's card; the own face is the player's look; the row sits by the mixer strip.
export const audienceHost = { openUserCard: (who) => actions.openUserCard(who), ownLook: () => playerLook(), layout: () => mixer.layout };

/** The listeners: audience-seat members that are not blocked, by id; empty without a broadcast. */
export function audienceList(s) {
  const rs = s && s.room_state;
  if (!rs || !rs.live || !Array.isArray(rs.members)) return [];
  return rs.members.filter((m) => m && m.seat === 'audience' && !blockedMember(m)).sort((a, b) => a.id - b.id);
}
export const pausedText = (s) => (s && s.room_state && s.room_state.live && s.room_state.live.paused === true ? PAUSED_TEXT : null);

function build() {
  audience.list = el('div', { class: 'aud-list' });
  const scroll = el('div', { class: 'aud-scroll' }, audience.list);
  audience.row = el('div', { id: 'audience-row', 'aria-label': '觀眾', hidden: true }, scroll);
  audience.notice = el('div', { id: 'live-notice', hidden: true });
  scroll.addEventListener('wheel', (event) => {
    if (scroll.scrollWidth > scroll.clientWidth && Math.abs(event.deltaY) > Math.abs(event.deltaX)) {
      scroll.scrollLeft += event.deltaY;
      event.preventDefault();
    }
  }, { passive: false });
  document.body.append(audience.row, audience.notice);
}

/** Every frame. */
export function updateAudienceRow(shown) {
  if (!audience.row) {
    if (!shown) return;
    build();
  }
  const s = snapshot();
  if (!shown) {
    setHidden(audience.row, true);
    setHidden(audience.notice, true);
    return;
  }
  if (s !== audience.snapshot) {
    audience.snapshot = s;
    audience.members = audienceList(s);
    audience.paused = pausedText(s);
  }
  const rs = s && s.room_state;
  const L = audienceHost.layout();
  const lkey = L ? [L.left, L.top, L.mapW, L.tile].join(',') : '';
  if (lkey !== audience.layoutKey && L) {
    audience.layoutKey = lkey;
    Object.assign(audience.row.style, { left: L.left + 'px', top: L.top + 'px', width: L.mapW + 'px' });
    audience.row.style.setProperty('--aud-size', Math.max(24, Math.round(L.tile * 0.75)) + 'px');
  }
  const looks = (s && s.looks) || {};
  if (changed(audience, 'signature', audience.members.map((m) => [m.id, m.name, looks[m.id] || '', !!rs && m.id === rs.you]))) {
    audience.list.replaceChildren(...audience.members.map((m) => {
      const me = !!rs && m.id === rs.you;
      const face = el('canvas', { width: 24, height: 24 });
      const look = me && audienceHost.ownLook() ? audienceHost.ownLook() : memberLook(m.name, m.id, looks[m.id]);
      drawFace(face, look);
      const b = el('button', { type: 'button', class: 'aud-face' + (me ? ' me' : ''), 'data-aud': String(m.id), title: m.name || '觀眾', 'aria-label': (m.name || '觀眾') + '(觀眾)' }, face);
      b.addEventListener('click', () => {
        audienceHost.openUserCard({ name: m.name, account: m.account, id: m.id });
        b.blur();
      });
      return b;
    }));
  }
  setHidden(audience.row, audience.members.length === 0);
  setText(audience.notice, audience.paused || '');
  setHidden(audience.notice, !audience.paused);
}
