// Prototype mode's room, shaped by the page's query: the rental window in each of its states,
// the connection status, the room-unstable text and the AirDrop card, so that each can be
// looked at without an engine; and the road into that room and back.
import { later } from '../base/frame.js';
import { showsRoom, switchScene, onSceneShown } from '../stage/stage.js';
import { beginEntry } from '../session/room-presence.js';
export const DEMO_UNSTABLE = '伺服器可能不穩，不是大家的網路';
const RENT_KINDS = ['owner', 'member', 'busy', 'error', 'late', 'max'];
const CONNECTIONS = ['online', 'offline', 'offline-long'];

const query = () => new URLSearchParams(typeof location !== 'undefined' ? location.search : '');

/** The rental window's demo: seconds left, rented minutes, whether the player may extend; or null. */
export function demoRent(q = query()) {
  const kind = q.get('rent-win');
  if (!RENT_KINDS.includes(kind)) return null;
  return { kind, left: kind === 'late' ? 48 : kind === 'busy' ? 581 : 592, minutes: kind === 'max' ? 330 : 120, mayExtend: kind !== 'member' };
}

/** How a demo extension ends: never ("busy"), failing ("error") or succeeding after 800 ms. */
export function demoExtend(kind) {
  if (kind === 'busy') return new Promise(() => {});
  return new Promise((resolve, reject) => later(() => (kind === 'error' ? reject(new Error('連不上帳號伺服器')) : resolve({})), 800));
}

/** The faked connection status ("online", "offline", "offline-long") or null. */
export function demoConnection(q = query()) {
  const v = q.get('connection');
  return CONNECTIONS.includes(v) ? v : null;
}

export const demoUnstable = (q = query()) => (q.get('room-unstable') === '1' ? DEMO_UNSTABLE : null);
export const demoAirdrop = (q = query()) => q.get('airdrop-tip') === '1';

/** Prototype mode's road into the room and back: in the hall's toolbar while the hall shows, in the sidebar's foot in the room. */
export function installPrototypeRoad() {
  const road = document.createElement('button');
  road.type = 'button';
  road.id = 'proto-room';
  road.addEventListener('click', () => {
    if (showsRoom()) switchScene('hall');
    else beginEntry(false, 5, 'prototype', 'player');
  });
  document.getElementById('decor-btn').before(road);
  onSceneShown((key) => {
    road.textContent = key === 'room' ? '回大廳' : '進練團室(試玩)';
    road.hidden = key === 'space';
    const tools = document.querySelector('#hall .hall-tools .hall-fill');
    if (key === 'room') document.querySelector('#sidebar .sb-foot').append(road);
    else if (tools) tools.before(road);
  });
}
