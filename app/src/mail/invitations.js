// Invitations the player received (into a room, or onto its stage): one notice each, kept until
// answered or withdrawn. Accepting joins at once when the audio is ready, else through the
// entry dialog; declining tells the service.
import { snap } from '../engine/page-state.js';
import { engineBridge, messageOf } from '../engine/engine-bridge.js';
import { showNotice, dismissNotice, setNoticeSub, unstickNotice } from '../stage/notices.js';
import { actions } from '../stage/actions.js';
import { openOverlay } from '../stage/overlays.js';
import { beginEntry } from '../session/room-presence.js';
import { leaveRoom } from '../session/room-leave.js';
import { switchSeat, mySeat } from '../session/room-roles.js';
import { accountId, micPending, noInputDevice } from '../engine/selectors.js';

export const invitations = { owner: undefined, shown: new Map() };
const GONE = ['no_invite', 'room_closed', 'no_room', 'wrong_code'];

export const inviteKey = (inv) => String(inv.room_id) + ':' + String((inv.from && inv.from.account_id) || '');
export const isGone = (error) => !!error && (GONE.includes(error.code) || error.status === 404 || error.status === 410);

/** The notice's title and second line for an invitation. */
export function inviteTexts(inv) {
  const who = String((inv.from && inv.from.display_name) || '');
  const stageInvite = inv.kind === 'stage';
  return {
    title: stageInvite ? who + '請你上台' : who + '邀請你來 jam',
    sub: inv.room_name ? String(inv.room_name) : String(inv.owner_name || '') + '的空間',
    accept: stageInvite ? '上台' : '進去',
  };
}

/** Whether the audio is not ready to play: no input device, no device or no chosen input (unless still asking). */
export function audioNotReady(s = {}) {
  if (micPending(s)) return false;
  const inputs = Array.isArray(s.inputs) ? s.inputs : [];
  return noInputDevice(s) || !s.device || inputs.length === 0;
}

function setBusy(shown, busy) {
  shown.busy = busy;
  for (const b of shown.notice.buttons) b.disabled = busy;
}

function failed(shown, error) {
  if (isGone(error)) {
    setNoticeSub(shown.notice, '邀請失效了');
    unstickNotice(shown.notice, 2000);
    return;
  }
  setNoticeSub(shown.notice, error && error.code === 'full' ? '台上滿了' : messageOf(error, '出了點問題,請再試一次'));
  setBusy(shown, false);
}

// The invitation stays known until the snapshot drops it, so its notice does not come back.
const answered = (shown) => dismissNotice(shown.notice);

export async function acceptInvite(shown) {
  if (shown.busy || actions.joinBusy()) return;
  const inv = shown.invitation;
  setBusy(shown, true);
  const s = snap();
  const here = s.room_id != null && String(s.room_id) === String(inv.room_id);
  try {
    if (here && mySeat() === 'audience') {
      await switchSeat('player');
      answered(shown);
      return;
    }
    if (here) {
      answered(shown);
      return;
    }
    if (s.room || s.room_id) {
      if (!(await leaveRoom())) {
        setBusy(shown, false);
        return;
      }
    }
    if (audioNotReady(snap())) {
      const card = actions.roomById(inv.room_id) || { id: inv.room_id, name: inv.room_name, owner_name: inv.owner_name, public: false, people: null, capacity: null };
      openOverlay('hall-entry', card, 'invite', { invite: true });
      setBusy(shown, false);
      return;
    }
    const listed = actions.roomById(inv.room_id);
    await actions.joinRoom({ id: inv.room_id, seat: 'player' }, '進練團室…', () => {
      answered(shown);
      beginEntry(false, (listed && listed.capacity) || null, 'invite', 'player');
    }, (error) => failed(shown, error));
  } catch (error) {
    failed(shown, error);
  }
}

export async function declineInvite(shown) {
  if (shown.busy || !engineBridge.native) return;
  setBusy(shown, true);
  try {
    await engineBridge.apiCall('DELETE', '/v1/rooms/{id}/invites/me', { params: { id: shown.invitation.room_id } });
    answered(shown);
  } catch (error) {
    failed(shown, error);
  }
}

/** One frame: a notice for each new invitation, none for those that left the snapshot. */
export function invitationFrame() {
  const s = snap();
  const owner = accountId(s);
  if (owner !== invitations.owner) {
    for (const shown of invitations.shown.values()) dismissNotice(shown.notice);
    invitations.shown.clear();
    invitations.owner = owner;
  }
  if (!owner) return;
  const received = s.events && s.events.invites && Array.isArray(s.events.invites.received) ? s.events.invites.received : [];
  const now = new Map();
  for (const inv of received) if (inv && inv.room_id != null) now.set(inviteKey(inv), inv);
  for (const [key, shown] of invitations.shown) {
    if (!now.has(key)) {
      dismissNotice(shown.notice);
      invitations.shown.delete(key);
    }
  }
  for (const [key, inv] of now) {
    if (invitations.shown.has(key)) continue;
    const t = inviteTexts(inv);
    const shown = { invitation: inv, busy: false, notice: null };
    shown.notice = showNotice({
      users: [{ display_name: (inv.from && inv.from.display_name) || '' }], title: t.title, sub: t.sub, sticky: true,
      actions: [{ label: t.accept, run: () => acceptInvite(shown) }, { label: '拒絕', run: () => declineInvite(shown) }],
    });
    invitations.shown.set(key, shown);
  }
}
