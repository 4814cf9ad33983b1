// The page's start: font, prop art, engine check, scenes and images, the first
// frame, then the boot screen goes away. Failures become a readable screen.
import { waitForFont } from './base/bitmap-text.js';
import { initPropArt } from './stage/catalog.js';
import { checkEngine, applyStartState, engineLive, onPoll, withTimeout } from './engine/page-state.js';
import { engineBridge, onFatal, messageOf, engineCommand, signInRecord, quitApp } from './engine/engine-bridge.js';
import { buildScenes, switchScene, fitCanvas, startStage, dismissMessage, showMessage } from './stage/stage.js';
import { loadImage, imageSources } from './base/images.js';
import { frame } from './base/frame.js';
import { openPanel } from './stage/device.js';
import { el, setText, setHidden } from './base/dom.js';
import { signedOut } from './engine/selectors.js';
import { followMoves } from './session/room-presence.js';

export const startupState = { pageReady: false, waitingSince: null, failed: null, hint: null, box: null, switchable: false, dismissed: false };
export const signInState = { started: false, checked: false, state: null, el: null, busy: false, noticed: null, reported: null, url: null, timedOut: false };
export const AUDIO_HINT_MS = 3000;
export const AUDIO_FAIL_MS = 120000;
export const SIGN_IN_POLL_MS = 1000;
const shellPlatform = { name: '' };

const boot = () => window.__vtBoot || { done() {}, report() {}, fail() {} };
const bootInfo = () => window.__VANTRELO_BOOT__ || {};

export function showStartFailure(reason, log, switchable = false, { sticky = false } = {}) {
  // An engine that could not start is the real cause; nothing later replaces it.
  if (startupState.failed && startupState.failed.sticky && !sticky) return;
  startupState.failed = { reason, log: log || null, sticky };
  startupState.switchable = switchable;
  startupState.dismissed = false;
  if (startupState.hint) startupState.hint.classList.remove('show');
  if (!document.body) return;
  if (!startupState.box) {
    const reasonLine = el('div', { class: 'startfail-reason' });
    const path = el('code', { class: 'startfail-path' });
    const logLine = el('div', { class: 'startfail-log' }, '紀錄檔:', path, el('br'), '出問題時請把這個檔傳給我們');
    const switchButton = el('button', { type: 'button', class: 'startfail-switch', text: '換錄音介面' });
    const quitButton = el('button', { type: 'button', class: 'startfail-quit', text: '結束 Vantrelo' });
    quitButton.addEventListener('click', () => { quitApp().catch(() => {}); });
    switchButton.addEventListener('click', () => {
      startupState.dismissed = true;
      startupState.box.classList.remove('show');
      openPanel('setup');
    });
    const box = el('div', { id: 'startfail', role: 'alert' },
      el('div', { class: 'startfail-box' }, el('div', { class: 'startfail-title', text: 'Vantrelo 啟動失敗' }), reasonLine, logLine,
        el('div', { class: 'startfail-actions' }, switchButton, quitButton)));
    document.body.appendChild(box);
    startupState.box = box;
    Object.assign(box, { reasonLine, path, logLine, switchButton });
  }
  const box = startupState.box;
  setText(box.reasonLine, reason);
  setText(box.path, log || '');
  box.logLine.hidden = !log;
  box.switchButton.hidden = !switchable;
  box.classList.add('show');
}

/** Takes the failure screen down, except an engine that could not start. */
export function clearStartFailure() {
  if (!startupState.failed || startupState.failed.sticky) return;
  startupState.failed = null;
  startupState.switchable = false;
  startupState.dismissed = false;
  if (startupState.box) startupState.box.classList.remove('show');
}

export function bootFailed(step, message, log = bootInfo().log, options = {}) {
  try {
    showStartFailure(message, log, false, options);
  } catch {
    boot().fail(step, message);
    return;
  }
  boot().report(step, message);
  const screen = document.getElementById('boot-screen');
  if (screen) screen.hidden = true;
}

export function finishBoot() {
  if (!startupState.pageReady || !signInState.checked) return;
  const screen = document.getElementById('boot-screen');
  if (screen) setHidden(screen, true);
  boot().done();
}

export async function startPage() {
  if (window.__vtBootBlocked) return;
  try {
    await waitForFont((text) => engineBridge.logError('字型載入', text));
    initPropArt();
    let startError;
    try {
      startError = await checkEngine();
    } finally {
      // After the readiness check, so that a silent shell is reported as the engine's stall.
      startSignIn();
    }
    if (startError) bootFailed('engine_state', startError.message, startError.log, { sticky: true });
    else if (engineLive()) {
      // The room the engine is already in, at once: the first poll is 300 ms away.
      applyStartState();
      followMoves();
    }
    buildScenes();
    await Promise.all(imageSources.map(([key, address]) => loadImage(key, address)));
    dismissMessage();
    switchScene('hall');
    fitCanvas();
    startStage();
    await frame.afterNextFrame();
    startupState.pageReady = true;
    finishBoot();
  } catch (error) {
    console.error('啟動失敗', error);
    bootFailed((error && error.step) || 'page_error', (error && error.message) || String(error));
  }
}

/* ---------- audio-open watch ---------- */

const clock = () => performance.now();

/** Classifies one snapshot: null, 'hint' or 'failed' (setting the failure it found). */
export function classifyAudio(s, t = clock()) {
  if (startupState.failed) return 'failed';
  if (!s || s.phase !== 'running' || s.device) {
    startupState.waitingSince = null;
    return null;
  }
  if (s.audio_error) {
    startupState.failed = { reason: s.audio_error, log: s.log_file || null };
    startupState.switchable = true;
    return 'failed';
  }
  if (startupState.waitingSince === null) startupState.waitingSince = t;
  const waited = t - startupState.waitingSince;
  if (waited >= AUDIO_FAIL_MS) {
    startupState.failed = { reason: '錄音介面兩分鐘都沒有打開。', log: s.log_file || null };
    startupState.switchable = false;
    return 'failed';
  }
  return waited >= AUDIO_HINT_MS ? 'hint' : null;
}

export function watchAudio(s, t = clock()) {
  const up = startupState.failed;
  if (up && !up.sticky && (startupState.dismissed || (startupState.switchable && s && s.device)) && !(s && s.audio_error)) clearStartFailure();
  const kind = classifyAudio(s, t);
  if (kind === 'failed' && !startupState.dismissed) {
    showStartFailure(startupState.failed.reason, startupState.failed.log, startupState.switchable);
  }
  showStartHint(kind === 'hint');
}

function showStartHint(on) {
  if (!on && !startupState.hint) return;
  if (!startupState.hint) {
    startupState.hint = el('div', { id: 'starthint', role: 'status' });
    document.body.appendChild(startupState.hint);
  }
  setText(startupState.hint, shellPlatform.name === 'windows' ? '錄音介面還沒打開，請確認麥克風或錄音介面有接上' : '音訊還沒打開，請確認喇叭或耳機有接上');
  startupState.hint.classList.toggle('show', on);
}

/* ---------- sign-in ---------- */

export const signInNeeded = (record) => !!record && record.mode === 'production' && signedOut(record);

function signInPanel() {
  if (signInState.el) return signInState.el;
  const google = el('button', { type: 'button', class: 'signin-google', text: '用 Google 登入' });
  const waiting = el('div', { class: 'signin-waiting', text: '正在讀取登入資料…', hidden: true });
  const error = el('div', { class: 'signin-error', hidden: true });
  const hint = el('div', { class: 'signin-hint' }, '會打開瀏覽器;登入完回到這裡就好', el('br'), 'Safari 開了鎖定模式時請改用其他瀏覽器');
  const copy = el('button', { type: 'button', class: 'signin-copy', text: '複製登入網址' });
  const help = el('div', { class: 'signin-help', hidden: true },
    el('div', {}, '瀏覽器顯示「無法打開網頁」或「僅限 HTTPS」?', el('br'), '複製登入網址,貼到 Chrome 等其他瀏覽器打開就好'), copy);
  const showError = (text) => {
    setText(error, text || '');
    error.hidden = !text;
  };
  google.addEventListener('click', async () => {
    if (signInState.busy) return;
    signInState.busy = true;
    showError('');
    setAddress(null);
    try {
      const answer = await engineCommand('account.sign_in', {});
      setAddress(answer && typeof answer.url === 'string' && answer.url ? answer.url : null);
    } catch (e) {
      showError(messageOf(e, '登入沒有成功,再試一次'));
      if (engineBridge.native) engineBridge.report('sign_in_fail', {});
    }
    signInState.busy = false;
  });
  copy.addEventListener('click', () => {
    const url = signInState.url;
    if (!url) return;
    const write = engineBridge.native ? engineBridge.copyText(url) : navigator.clipboard.writeText(url);
    Promise.resolve(write).then(() => setText(copy, '已複製'), (e) => showError(messageOf(e, '複製不了')));
  });
  function setAddress(url) {
    signInState.url = url;
    help.hidden = !url;
    setText(copy, '複製登入網址');
  }
  const panel = el('div', { id: 'signin' }, el('div', { class: 'signin-box' },
    el('div', { class: 'signin-logo', text: 'Vantrelo' }), el('div', { class: 'signin-sub', text: '登入之後才能開房、加入團員的房間' }),
    google, waiting, error, hint, help));
  Object.assign(panel, { google, waiting, hint, showError, setAddress });
  document.body.appendChild(panel);
  signInState.el = panel;
  return panel;
}

/** One round of the sign-in status loop. */
export async function signInRound() {
  try {
    const record = await withTimeout(signInRecord(), 15000, 'signin', '問登入狀態');
    if (signInState.timedOut) {
      signInState.timedOut = false;
      clearStartFailure();
    }
    signInState.state = record;
    const needs = signInNeeded(record);
    if (needs || signInState.el) signInPanel().classList.toggle('show', needs);
    if (!needs && signInState.url) signInState.el.setAddress(null);
    const error = (record && record.error) || null;
    if (needs) {
      const panel = signInState.el;
      panel.showError(error);
      if (error && error !== signInState.reported) engineBridge.report('sign_in_fail', {});
      signInState.reported = error;
      const waiting = record.waiting_storage === true;
      panel.google.hidden = waiting;
      panel.hint.hidden = waiting;
      panel.waiting.hidden = !waiting;
    } else if (error && error !== signInState.noticed) {
      showMessage(error);
      signInState.noticed = error;
    }
    if (!error) signInState.noticed = null;
    signInState.checked = true;
  } catch (error) {
    if (!engineBridge.native) signInState.checked = true;
    else if (error && error.step === 'signin' && !signInState.checked && !signInState.timedOut) {
      signInState.timedOut = true;
      bootFailed('signin', error.message);
    }
  }
  finishBoot();
}

export function pollSignIn() {
  signInRound().finally(() => setTimeout(pollSignIn, SIGN_IN_POLL_MS));
}

function startSignIn() {
  if (signInState.started || !document.body) return;
  signInState.started = true;
  pollSignIn();
}

export function installStartup() {
  onPoll((s) => watchAudio(s));
  if (engineBridge.native) {
    engineBridge.appInfo().then((info) => { shellPlatform.name = (info && info.platform) || ''; }, () => {});
  }
}

onFatal((data) => {
  if (!data) return;
  // An engine that can no longer serve the page stays on screen as one that could not start;
  // an audio failure offers the device switch and goes once a device opens.
  if (data.restart === true) showStartFailure(data.message, data.log, false, { sticky: true });
  else showStartFailure(data.message, data.log, true);
});
