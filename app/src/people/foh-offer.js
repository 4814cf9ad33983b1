// Asking a player from the user card to be the room's sound engineer: whether the card offers
// it, the request itself, and re-reading who the service has as engineer once per card.
import { snap, engineLive } from '../engine/page-state.js';
import { engineBridge, messageOf } from '../engine/engine-bridge.js';
import { showMessage } from '../base/stage-message.js';
import { canManage, manageLocked, liveControlsOffered } from '../session/room-roles.js';
import { fohPick } from '../session/room-info.js';
import { accountId } from '../engine/selectors.js';

const me = () => accountId();

function offerRoom(place) {
  const s = snap();
  if (place === 'studio') return s.room_state && s.room_id && (canManage() || manageLocked()) ? String(s.room_id) : null;
  if (place !== 'hall') return null;
  const rooms = s.events && s.events.rooms && Array.isArray(s.events.rooms.rooms) ? s.events.rooms.rooms : [];
  const own = rooms.find((r) => r && r.mine === true && r.state === 'open');
  return own ? String(own.id) : null;
}

/** The sound-engineer request the card offers: {room, locked} or null. */
export function fohOffer(account, member, place) {
  if (!engineLive() || !account || account === me() || (member && member.gm === true) || !liveControlsOffered()) return null;
  const room = offerRoom(place);
  if (!room) return null;
  const pick = fohPick;
  if (pick.account === account && String(pick.room) === room) return null;
  const rs = snap().room_state;
  if (place === 'studio' && member && rs && rs.foh === member.id) return null;
  return { room, locked: place === 'studio' && manageLocked() };
}

/** Re-reads the offer room's engineer once per card key. */
export function refreshFohPick(place, key) {
  const pick = fohPick;
  const room = offerRoom(place);
  if (!engineLive() || !room || pick.key === key) return;
  pick.key = key;
  const gen = pick.gen;
  engineBridge.apiCall('GET', '/v1/rooms/{id}', { params: { id: room } }).then((reply) => {
    if (pick.gen !== gen) return;
    if (String(pick.room) !== room) Object.assign(pick, { room, name: null });
    pick.account = (reply && reply.foh_account_id) || null;
  }, () => {});
}

/** Asks the account to be the engineer of the offer's room. */
export async function askToBeFoh(account, name, member, place) {
  const offer = fohOffer(account, member, place);
  if (!offer || offer.locked) return false;
  try {
    await engineBridge.apiCall('PUT', '/v1/rooms/{id}/foh', { params: { id: offer.room }, body: { account_id: account } });
  } catch (error) {
    showMessage(messageOf(error, '沒有成功，等一下再試'));
    return false;
  }
  const pick = fohPick;
  Object.assign(pick, { room: offer.room, account, name: name || null, gen: pick.gen + 1 });
  const who = name || '他';
  const seat = member ? member.seat || 'player' : null;
  showMessage(seat === 'player' ? '請 ' + who + ' 當音控了，他照樣當樂手、由他推流'
    : seat ? '請 ' + who + ' 當音控了，他會坐上音控席' : '請 ' + who + ' 當音控了，他在大廳會看到通知');
  return true;
}
