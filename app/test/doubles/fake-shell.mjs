// The shell's page interface over the fake engine, installed before any page script
// (bundled by the browser harness into an init script). window.__fakeConfig picks it:
//   {scenario, snapshot, apiUrl, manual: [command names whose replies the test sends],
//    stall: the shell never answers, startError: the engine could not start, bootLog,
//    appInfo: fields over app_info's answer, shellAnswers: {command: value or {error}} (kept in
//    fake.shellAnswers, which a test may change),
//    holdShell: [shell commands answered later with fake.answer(command, value, error)],
//    youtube: fields over fake.youtube (the video tools and the download the shell scripts),
//    pickFolder / pickAudioFile: what the two dialogs answer (a path, or null for a cancel)}
// fake.drop(paths) is a drop of files on the window (the "file-drop" event); fake.emitShell(event,
// payload) any other shell event. YouTube downloads report their progress in fake.youtube.steps
// events, fake.youtube.stepMs apart; a fetched file is one the fake engine can load.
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
// Every shell event sent, in order, so a test can wait for the one it is about.
fake.emitted = [];
const emitShell = (event, payload) => {
  fake.emitted.push([event, payload]);
  for (const fn of (fake.listeners[event] || []).slice()) fn(payload);
};
fake.emitShell = emitShell;
fake.drop = (paths) => emitShell('file-drop', { paths });

// The shell's video tools: installed or not, the download's progress events, its answers and failures.
const yt = (fake.youtube = {
  ready: false, mb: 20, toolBytes: 20031474, videoBytes: 4200000, steps: 4, stepMs: 100, busy: false,
  title: 'Demo Song (Backing Track)', path: 'C:\\Users\\band\\AppData\\Local\\Temp\\vantrelo-youtube\\demo.m4a', length_s: 180,
  installError: null, fetchError: null, fetched: [], ...(config.youtube || {}),
});
const VIDEO = /^(?:https?:\/\/)?(?:(?:www|m|music)\.)?(?:youtube\.com\/(?:watch\?(?:\S*&)?v=|(?:shorts|live)\/)|youtu\.be\/)([A-Za-z0-9_-]{11})(?:[/&#?]\S*)?$/i;
function download(stage, total, finish) {
  return new Promise((resolve, reject) => {
    if (yt.busy) {
      reject(new Error('正在下載,等一下再試'));
      return;
    }
    yt.busy = true;
    let i = 0;
    const step = () => {
      i += 1;
      emitShell('youtube', { done: Math.round((total * i) / yt.steps), stage, total });
      if (i < yt.steps) {
        setTimeout(step, yt.stepMs);
        return;
      }
      yt.busy = false;
      try { resolve(finish()); } catch (error) { reject(error); }
    };
    setTimeout(step, yt.stepMs);
  });
}
const shellScripts = {
  youtube_status: () => ({ mb: yt.ready ? 0 : yt.mb, ready: yt.ready }),
  youtube_install: () => download('tool', yt.toolBytes, () => {
    if (yt.installError) throw new Error(yt.installError);
    yt.ready = true;
    return null;
  }),
  youtube_fetch: (args) => {
    const url = String((args && args.url) || '').trim();
    if (!VIDEO.test(url)) return Promise.reject(new Error('這不是 YouTube 影片的網址'));
    if (!yt.ready) return Promise.reject(new Error('YouTube 小工具還沒裝好'));
    return download('video', yt.videoBytes, () => {
      yt.fetched.push(url);
      if (yt.fetchError) throw new Error(yt.fetchError);
      fake.engine.files[yt.path] = { length_s: yt.length_s };
      return { path: yt.path, title: yt.title };
    });
  },
  app_pick_folder: () => (config.pickFolder === undefined ? null : config.pickFolder),
  app_pick_audio_file: () => (config.pickAudioFile === undefined ? null : config.pickAudioFile),
  app_reveal_path: (args) => {
    if (!args || typeof args.path !== 'string') return Promise.reject(new Error('app_reveal_path 要 path'));
    return null;
  },
};

window.__VANTRELO_BOOT__ = { safari: '', macos: '', safari_too_old: false, log: config.bootLog || 'C:\\Users\\band\\AppData\\Local\\Vantrelo\\Logs\\Vantrelo.log' };

const emit = (type, data) => {
  const text = JSON.stringify({ type, data });
  for (const fn of fake.listeners.vt || []) fn(text);
};
const api = config.apiUrl ? httpApi(config.apiUrl, (url, init) => window.fetch(url, init)) : null;
const engine = createFakeEngine({ scenario: config.scenario || 'dev_account', snapshot: config.snapshot || {}, settings: config.settings || {}, api, emit });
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
    if (command in shellScripts) return Promise.resolve().then(() => shellScripts[command](args));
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
