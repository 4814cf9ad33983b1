// Named actions: the calls one part of the page makes of a feature it may not import (opening
// a user card, joining a room, the hall's parts), each registered once by its owner's
// install(page). Calling `actions.name(...)` runs the owner's function; a name nobody
// registered does nothing, answers undefined and writes one line to the page log.
import { engineBridge } from '../engine/engine-bridge.js';

/** An action registry; `log(name)` hears of calls that have no owner. */
export function createActions(log = (name) => engineBridge.logError('動作', new Error('沒有人登記的動作:' + name))) {
  const owners = new Map();
  const api = {
    /** Registers `fn` as action `name`; a name registers once. */
    register(name, fn) {
      if (Object.prototype.hasOwnProperty.call(api, name)) throw new Error('actions.register:' + name + ' 是保留字(actions)');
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
