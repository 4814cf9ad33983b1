// What the service says of the current room, read once per room: its header (public, name,
// region, rented minutes) and the account it has as sound engineer. The sidebar's title, the
// seat change, the live controls and the user card's sound-engineer offer all read it here.
import { snap, engineLive } from '../engine/page-state.js';
import { engineBridge } from '../engine/engine-bridge.js';

export const roomHeader = { id: null, info: null };
export const fohPick = { room: null, account: null, name: null, gen: 0, key: null };


/** The room's header entry, only while it belongs to the current room. */
export const roomInfo = () => (roomHeader.id && roomHeader.id === snap().room_id ? roomHeader.info : null);

/** Records the engineer the service reports for a room. */
export function noteFohAccount(room, account) {
  if (fohPick.room !== room) Object.assign(fohPick, { room, name: null });
  fohPick.account = account || null;
  fohPick.gen += 1;
}

/** Once per room: reads its header and its engineer from the service. */
export function refreshRoomHeader() {
  const s = snap();
  const h = roomHeader;
  if (!engineLive() || !s.room_id || h.id === s.room_id) return;
  h.id = s.room_id;
  h.info = null;
  const id = s.room_id;
  engineBridge.apiCall('GET', '/v1/rooms/{id}', { params: { id } }).then((room) => {
    if (snap().room_id === id && h.id === id) {
      h.info = { public: room && room.public === true, name: (room && room.name) || null, region: room && room.region, minutes: room && room.minutes };
    }
    noteFohAccount(id, room && room.foh_account_id);
  }, () => {});
}
