// Why a room ends for the player and what needs his attention, each message once per
// occurrence; closing the room; muting his instrument; the echo card; the connection status.
import { frame } from '../base/frame.js';
import { el, setText } from '../base/dom.js';
import { pageState, setJoined, setClosedByMe, clearClosedByMe, snap, engineLive } from '../engine/page-state.js';
import { engineBridge, messageOf, engineCommand } from '../engine/engine-bridge.js';
import { showMessage, stageMessage } from '../base/stage-message.js';
import { previewLockText } from '../session/room-roles.js';
import { OUTDATED_TEXT, presence, syncPresence } from '../session/room-presence.js';
import { showsRoom, switchScene } from '../stage/stage.js';
import { openPanelName, closePanel } from '../stage/device.js';
import { confirmCard } from './live.js';

export const TIME_UP_TEXT = '練團室的租用時間到了,已經回到大廳。';
export const LONG_OFFLINE_MS = 30000;

export const messages = {
  outdated: false, kicked: false, pgmName: null, clockShown: false,
  armed: { time_up: true, room_closed: true, listen_stopped: true, foh_revoked: true, replaced: true, entry: true },
  close: { open: false, busy: false, error: '' }, card: null,
  echo: { open: false, was: false, root: null },
  offlineSince: null,
};

// What the room's messages reach: the room page, the hall, the open panel, the presence.
export const messageHost = {
  showsRoom: () => showsRoom(),
  goHall: () => switchScene('hall'),
  closePanels: () => { if (openPanelName()) closePanel(); },
  syncPresence: () => syncPresence(),
  now: () => Date.now(),
};


/** Back to the hall: the open panel and the chat input close, the hall shows. */
export function backToHall(text) {
  messageHost.closePanels();
  messageHost.goHall();
  if (text) showMessage(text);
}

/** The refusal text; the room's size comes from its capacity. */
export function refusedText(reason, capacity) {
  if (reason === 'full') return '房間已經滿了(最多 ' + (capacity || 5) + ' 個人)。';
  if (reason === 'audience_full') return '這場直播的觀眾滿了';
  if (reason === 'foh_taken') return '這間的音控席已經有人了。';
  return '房間已經關了。';
}

const ENDINGS = [
  ['time_up', TIME_UP_TEXT],
  ['room_closed', '練團室已經關閉,已經回到大廳。'],
  ['listen_stopped', '房主停止開放收聽'],
  ['foh_revoked', '音控席被收回了'],
  ['replaced', '你在別的裝置進了這個練團室，這台已經離開了'],
];

/** Runs on every snapshot after the entry wait. */
export function checkMessages(s = snap()) {
  if (!engineLive()) return;
  const m = messages;
  const onRoom = messageHost.showsRoom();
  const pending = !!presence.wait;
  if (s.refused && pageState.joined && !pending) {
    messageHost.goHall();
    setJoined(false);
    messageHost.syncPresence();
    showMessage(refusedText(s.refused, (s.room_state && s.room_state.capacity) || pageState.capacity));
  }
  if (s.outdated && !m.outdated) {
    m.outdated = true;
    showMessage(OUTDATED_TEXT);
  }
  if (s.kicked && !m.kicked) {
    m.kicked = true;
    setJoined(false);
    backToHall('你被請出這個練團室了(一分鐘內進不去)。可以開一間新的,或加入別的團。');
  } else if (!s.kicked) m.kicked = false;
  let ended = false;
  for (const [flag, text] of ENDINGS) {
    if (!s[flag]) continue;
    ended = true;
    if (!m.armed[flag]) break;
    m.armed[flag] = false;
    if (flag === 'room_closed' && pageState.closedByMe) break;
    backToHall(text);
    break;
  }
  const e = s.entry_error;
  if (!ended && e && ['full', 'audience_full', 'not_member'].includes(e.code) && onRoom && !pending && m.armed.entry) {
    m.armed.entry = false;
    setJoined(false);
    backToHall(e.code === 'not_member' ? '連線中斷太久，你已經離開這個練團室了' : '斷線的時候位子被補上了:' + (e.message || ''));
  }
  if (!e) m.armed.entry = true;
  if (onRoom) {
    for (const [flag] of ENDINGS) {
      if (!s[flag]) {
        m.armed[flag] = true;
        if (flag === 'room_closed') clearClosedByMe();
      }
    }
  }
  if (!onRoom) m.clockShown = false;
  else if (s.clock_skew_ms !== null && s.clock_skew_ms !== undefined && !m.clockShown && !stageMessage.text) {
    m.clockShown = true;
    showMessage('電腦時鐘不準，請到系統設定打開『自動設定時間』');
  }
  if (s.pgm_taken) {
    if (s.pgm_taken !== m.pgmName) {
      m.pgmName = s.pgm_taken;
      showMessage(s.pgm_taken + ' 開始放伴奏,你的伴奏停了(一間練團室同時只放一個人的伴奏)。');
    }
  } else m.pgmName = null;
}

/** The rental clock's zero: the time-up step. */
export function timeUpFromClock() {
  if (!messages.armed.time_up) return;
  messages.armed.time_up = false;
  backToHall(TIME_UP_TEXT);
}

/* ---------- closing the room ---------- */

/** Whether the close button shows, and its lock. */
export function closeButtonState(s, role) {
  if (!engineLive() || !s.mode || !s.room_id || !(s.host || role.manage || role.manageLocked)) return null;
  if (role.preview) return { lock: previewLockText };
  if (role.manageLocked) return { lock: '先現身才能關房' };
  return { lock: null };
}

export function closeCard() {
  if (!messages.card) {
    messages.card = confirmCard({ id: 'sb-confirm', attr: 'sb', goLabel: '關房', onAction: (a) => closeAction(a) });
    messages.card.go.setAttribute('data-sb', 'close-go');
    messages.card.cancel.setAttribute('data-sb', 'close-cancel');
    setText(messages.card.text, '關掉這間練團室?房裡的人都會回到大廳。');
  }
  return messages.card.root;
}

export function openCloseConfirm() {
  Object.assign(messages.close, { open: true, error: '' });
  messages.card.render(messages.close);
  messages.card.cancel.focus();
}

export async function closeAction(action) {
  const c = messages.close;
  if (action === 'close-cancel' || action === 'cancel') {
    if (!c.busy) c.open = false;
    messages.card.render(c);
    return;
  }
  const s = snap();
  if (c.busy || !s.room_id) return;
  c.busy = true;
  c.error = '';
  messages.card.render(c);
  try {
    await engineBridge.apiCall('DELETE', s.host === false ? '/v1/gm/rooms/{id}' : '/v1/rooms/{id}', { params: { id: s.room_id } });
    c.busy = false;
    c.open = false;
    messages.card.render(c);
    setClosedByMe(true);
    backToHall('練團室關掉了。');
  } catch (error) {
    c.busy = false;
    c.error = messageOf(error, '關房失敗,等一下再試。');
    messages.card.render(c);
  }
}

export function closeConfirmOffRoom() {
  const c = messages.close;
  if (c.open && !c.busy) {
    c.open = false;
    messages.card.render(c);
  }
}

/* ---------- own sound ---------- */

export const selfMuted = () => !!snap().muted;

export function toggleSelfMute() {
  const rs = snap().room_state;
  if (rs && rs.hidden === true) return;
  if (!engineLive()) return;
  engineCommand('input.mute', { on: !selfMuted() }).catch((error) => showMessage(error.message));
}

/* ---------- echo card ---------- */

export function echoTexts(s = snap()) {
  if (s.interface) {
    const list = Array.isArray(s.returns) && s.returns.length ? s.returns.map((n) => 'Input ' + n).join('、') : 'Input';
    return { title: '團員會聽到回音，先幫你暫停送出', body: list + ' 收到的聲音裡有團員的聲音(常見是介面開了 LOOPBACK)。關掉後按「恢復」。', go: '恢復' };
  }
  return { title: '團員會聽到回音，先幫你暫停麥克風', body: '你的麥克風收到了喇叭播出的團員聲音。戴上耳機再按「恢復」。', go: '戴好了，恢復' };
}

export function echoCard() {
  const e = messages.echo;
  if (e.root) return e.root;
  const title = el('h3', { id: 'echo-title' });
  const body = el('p', { class: 'echo-body' });
  const later = el('button', { type: 'button', 'data-sb': 'echo-later', text: '先不用' });
  const go = el('button', { type: 'button', class: 'echo-go', 'data-sb': 'echo-restore' });
  const root = el('div', { id: 'echo-card', role: 'dialog', 'aria-labelledby': 'echo-title', hidden: true },
    el('div', { class: 'echo-box' }, title, body, el('div', { class: 'sb-confirm-foot' }, later, go)));
  later.addEventListener('click', () => setEcho(false));
  go.addEventListener('click', () => restoreEcho());
  root.addEventListener('keydown', (event) => { if (event.key === 'Escape') setEcho(false); });
  Object.assign(e, { root, title, body, go });
  return root;
}

function setEcho(open) {
  const e = messages.echo;
  e.open = open;
  if (!e.root) return;
  if (open) {
    const t = echoTexts();
    setText(e.title, t.title);
    setText(e.body, t.body);
    setText(e.go, t.go);
  }
  e.root.hidden = !open;
  if (open) e.go.focus();
}

export function openEchoCard() {
  if (snap().echo_paused) setEcho(true);
}

function restoreEcho() {
  const s = snap();
  setEcho(false);
  if (!s.echo_paused) return;
  engineBridge.report('echo_restore', { interface: s.interface ? 'yes' : 'no' });
  engineCommand('input.restore', {}).catch((error) => showMessage(error.message));
}

/** Every frame: the echo card follows the engine's pause. */
export function checkEcho(onRoom) {
  const e = messages.echo;
  const paused = onRoom && engineLive() && !!snap().echo_paused;
  if (paused && !e.was) setEcho(true);
  else if (!paused && e.open) setEcho(false);
  e.was = paused;
}

/* ---------- connection ---------- */

export function connectionStatus() {
  return el('div', { id: 'conn-status' }, el('span', { class: 'conn-dot' }), el('b', { text: '離線' }),
    el('span', { class: 'conn-hint', text: '網路恢復會自動重新連線,或按「離開練團室」' }));
}

/** Every frame while the sidebar shows: offline marks on the leave button and the status. */
export function checkConnection(status, leave, shown, now = messageHost.now(), demo = null) {
  const offline = shown && (demo ? demo !== 'online' : snap().connection === 'offline');
  if (!offline) messages.offlineSince = null;
  else if (messages.offlineSince === null) messages.offlineSince = now;
  const long = offline && (demo === 'offline-long' || now - messages.offlineSince >= LONG_OFFLINE_MS);
  if (offline && !long) frame.wakeIn(messages.offlineSince + LONG_OFFLINE_MS - now);
  if (leave) leave.classList.toggle('alert', offline);
  status.classList.toggle('show', offline);
  status.classList.toggle('offline', offline);
  status.classList.toggle('long', long);
}
