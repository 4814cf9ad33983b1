// The shell's page interface over the fake engine, installed before any page script
// (bundled by the browser harness into an init script). window.__fakeConfig picks it:
//   {scenario, snapshot, apiUrl, manual: [command names whose replies the test sends],
//    stall: the shell never answers, startError: the engine could not start, bootLog,
//    appInfo: fields over app_info's answer, shellAnswers: {command: value or {error}} (kept in
//    fake.shellAnswers, which a test may change),
//    holdShell: [shell commands answered later with fake.answer(command, value, error)]}
import { createFakeEngine, httpApi } from './fake-engine.mjs';

const config = window.__fakeConfig || {};
const fake = (window.__fake = { calls: [], commands: [], held: new Map(), shellHeld: new Map(), listeners: {}, manual: new Set(config.manual || []) });
fake.shellAnswers = { ...(config.shellAnswers || {}) };
fake.answer = (command, value, error) => {
  const h = fake.shellHeld.get(command);
  fake.shellHeld.delete(command);
  if (h) (error ? h.reject(new Error(error)) : h.resolve(value));
  return !!h;
};
window.__VANTRELO_BOOT__ = { safari: '', macos: '', safari_too_old: false, log: config.bootLog || 'C:\\Users\\band\\AppData\\Local\\Vantrelo\\Logs\\Vantrelo.log' };

const emit = (type, data) => {
  const text = JSON.stringify({ type, data });
  for (const fn of fake.listeners.vt || []) fn(text);
};
const api = config.apiUrl ? httpApi(config.apiUrl, (url, init) => window.fetch(url, init)) : null;
const engine = createFakeEngine({ scenario: config.scenario || 'dev_account', snapshot: config.snapshot || {}, api, emit });
fake.engine = engine;
fake.emit = emit;
fake.reply = (id, body) => emit('result', Object.assign({ id }, body));
fake.sent = (name) => fake.commands.filter((c) => c.cmd === name).map((c) => c.args);

window.__VANTRELO_SHELL__ = {
  invoke(command, args) {
    fake.calls.push([command, args === undefined ? null : JSON.parse(JSON.stringify(args))]);
    if (command === 'vt_start_error') {
      if (config.stall) return new Promise(() => {});
      return Promise.resolve(config.startError || null);
    }
    if (command === 'app_info') return Promise.resolve({ version: '3.16.0', platform: 'windows', updater: true, youtube: true, daw_plugin: true, ...(config.appInfo || {}) });
    // shell commands the test answers itself: held ones wait for fake.answer(command, value, error)
    if ((config.holdShell || []).includes(command)) return new Promise((resolve, reject) => { fake.shellHeld.set(command, { resolve, reject }); });
    if (command in fake.shellAnswers) {
      const a = fake.shellAnswers[command];
      return a && typeof a === 'object' && 'error' in a ? Promise.reject(new Error(a.error)) : Promise.resolve(a);
    }
    if (command === 'vt_command') {
      const request = JSON.parse(args.json);
      fake.commands.push({ id: args.id, cmd: request.cmd, args: request.args });
      if (config.stall || config.startError) return Promise.resolve(null); // no engine: dropped
      if (fake.manual.has(request.cmd)) fake.held.set(args.id, request);
      else engine.handle(request.cmd, request.args).then((reply) => fake.reply(args.id, reply));
      return Promise.resolve(null);
    }
    return Promise.resolve(null);
  },
  listen(event, listener) {
    (fake.listeners[event] = fake.listeners[event] || []).push(listener);
    return Promise.resolve(() => {});
  },
};
