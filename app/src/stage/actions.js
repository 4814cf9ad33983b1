// Named actions: the calls one part of the page makes of a feature it may not import (opening
// a user card, joining a room, the hall's parts), each registered once by its owner's
// install(page). Calling `actions.name(...)` runs the owner's function; a name nobody
// registered does nothing, answers undefined and writes one line to the page log.
import { engineBridge } from '../engine/engine-bridge.js';

/** Every action's name, by owner: one registers each, the others call them. */
export const ACTION_NAMES = [
  // people
  'openUserCard', 'jamToggleButton', 'roomChatBox', 'openDirectMessage',
  // hall
  'joinRoom', 'roomById', 'openRoomCard', 'joinBusy', 'hallElement', 'helpFontSize', 'helpPictures', 'signOut',
  // music
  'roomToolsBox', 'focusPlayer', 'youtubeMissing',
];

/** An action registry for the names `names`; `log(name)` hears of calls that have no owner. */
export function createActions(log = (name) => engineBridge.logError('動作', new Error('沒有人登記的動作:' + name)), names = ACTION_NAMES) {
  const owners = new Map();
  const api = {
    /** Registers `fn` as action `name`, one of the registry's names; a name registers once. */
    register(name, fn) {
      if (Object.prototype.hasOwnProperty.call(api, name)) throw new Error('actions.register:' + name + ' 是保留字(actions)');
      if (!names.includes(name)) throw new Error('actions.register:' + name + ' 不在 ACTION_NAMES(actions)');
      if (owners.has(name)) throw new Error('actions.register:' + name + ' 已經有人登記了(actions)');
      owners.set(name, fn);
    },
    /** Whether `name` has an owner. */
    has: (name) => owners.has(name),
  };
  return new Proxy(api, {
    get(target, name) {
      if (typeof name !== 'string' || Object.prototype.hasOwnProperty.call(target, name)) return target[name];
      const fn = owners.get(name);
      if (fn) return fn;
      return () => { log(name); return undefined; };
    },
  });
}

/** The page's actions. */
export const actions = createActions();
