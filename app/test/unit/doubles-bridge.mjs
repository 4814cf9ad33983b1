// Points the page's engine bridge (in node) at a fake engine: commands answer as the
// engine would, analytics are recorded.
import { engineBridge, commandError, fillPath, legacyCommandPaths } from '../../src/engine/engine-bridge.js';
import { pageState } from '../../src/engine/page-state.js';
import { createFakeEngine } from '../doubles/fake-engine.mjs';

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
  const reads = { '/api/devices': 'devices.list', '/api/settings': 'settings.get' };
  engineBridge.api = (path, body) => engineBridge.command(body === undefined ? reads[path] : legacyCommandPaths[path], body);
  engineBridge.report = (name, params) => reports.push([name, params]);
  engineBridge.logError = () => {};
  pageState.live = true;
  pageState.state = JSON.parse(JSON.stringify(engine.state));
  return { engine, reports, sent: (name) => engine.received.filter(([n]) => n === name).map(([, a]) => a) };
}
