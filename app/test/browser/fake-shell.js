// Init script: the shell's page interface with a scripted fake engine.
// window.__fakeConfig (set before this script) picks the scenario.
(function () {
  const config = window.__fakeConfig || {};
  const fake = (window.__fake = { calls: [], commands: [], held: new Map(), listeners: {}, manual: new Set(config.manual || []) });
  window.__VANTRELO_BOOT__ = { safari: '', macos: '', safari_too_old: false, log: config.bootLog || 'C:\\Users\\band\\AppData\\Local\\Vantrelo\\Logs\\Vantrelo.log' };
  const snapshot = Object.assign({
    mode: 'dev_account', phase: 'running', signed_in: true, name: '測試鼓手', look: 'h=pixie,hc=red', log_file: 'C:\\engine\\Vantrelo.log',
    account: { account_id: 'a1', display_name: '測試鼓手', gm: false }, room: null, input_levels: [-40],
  }, config.snapshot || {});
  const emit = (type, data) => {
    for (const fn of fake.listeners.vt || []) fn(JSON.stringify({ type, data }));
  };
  fake.emit = emit;
  fake.reply = (id, body) => emit('result', Object.assign({ id }, body));
  const answer = (cmd) => {
    switch (cmd) {
      case 'state.get': return snapshot;
      case 'settings.get': return { name: '測試鼓手', server: 'relay' };
      default: return {};
    }
  };
  window.__VANTRELO_SHELL__ = {
    invoke(command, args) {
      fake.calls.push([command, args === undefined ? null : JSON.parse(JSON.stringify(args))]);
      if (command === 'vt_start_error') {
        if (config.stall) return new Promise(() => {});
        return Promise.resolve(config.startError || null);
      }
      if (command === 'app_info') return Promise.resolve({ version: '3.16.0', platform: 'windows', updater: true, youtube: true, daw_plugin: true });
      if (command === 'vt_command') {
        const request = JSON.parse(args.json);
        fake.commands.push({ id: args.id, cmd: request.cmd, args: request.args });
        if (config.stall || config.startError) return Promise.resolve(null); // no engine: dropped
        if (fake.manual.has(request.cmd)) fake.held.set(args.id, request);
        else Promise.resolve().then(() => fake.reply(args.id, { ok: answer(request.cmd) }));
        return Promise.resolve(null);
      }
      return Promise.resolve(null);
    },
    listen(event, listener) {
      (fake.listeners[event] = fake.listeners[event] || []).push(listener);
      return Promise.resolve(() => {});
    },
  };
})();
