// Points the page's engine bridge (in node) at a fake engine: commands answer as the
// engine would, analytics are recorded.
import { engineBridge, commandError, fillPath } from '../../src/engine/engine-bridge.js';
import { pageState } from '../../src/engine/page-state.js';
import { createFakeEngine } from '../doubles/fake-engine.mjs';
import { defaultStore, answer } from '../doubles/fake-api.mjs';

export function useFakeEngine(options = {}) {
  const engine = createFakeEngine({ ...options, emit: (type, data) => { if (type === 'state') pageState.state = data; } });
  const reports = [];
  engineBridge.native = true;
  engineBridge.command = async (name, args) => {
    const reply = await engine.handle(name, args === undefined ? null : args);
    if (reply.error) throw commandError(reply.error);
    return reply.ok;
  };
  engineBridge.apiCall = (method, template, { params, body } = {}) =>
    engineBridge.command('api.call', body === undefined ? { method, path: fillPath(template, params || {}) } : { method, path: fillPath(template, params || {}), body });
  engineBridge.send = (name, args) => engineBridge.command(name, args);
  engineBridge.report = (name, params) => reports.push([name, params]);
  engineBridge.logError = () => {};
  pageState.live = true;
  pageState.state = JSON.parse(JSON.stringify(engine.state));
  return { engine, reports, sent: (name) => engine.received.filter(([n]) => n === name).map(([, a]) => a) };
}

/** The fake engine (as useFakeEngine) over the fake REST API answering in-process: {api, fake}. */
export function useFakeEngineAndApi(options = {}) {
  const api = { store: defaultStore(), requests: [], scripted: [] };
  const fake = useFakeEngine({ ...options, api: async (method, path, body) => answer(api, method, path, body) });
  return { api, fake };
}

/** A local storage in memory as globalThis.localStorage; answers its map. */
export function useMemoryStorage() {
  const store = new Map();
  globalThis.localStorage = {
    getItem: (k) => (store.has(k) ? store.get(k) : null),
    setItem: (k, v) => store.set(k, String(v)),
    removeItem: (k) => store.delete(k),
  };
  return store;
}

/** Lets the promise chains of in-process replies run out. */
export const settle = async () => { for (let i = 0; i < 10; i++) await new Promise((r) => setImmediate(r)); };
