// The page's start: font, prop art, engine check, scenes and images, the first
// frame, then the boot screen goes away. Failures become a readable screen.
import { waitForFont } from './bitmap-text.js';
import { initPropArt } from './catalog.js';
import { checkEngine } from './page-state.js';
import { engineBridge, onFatal, pageRequest } from './engine-bridge.js';
import { buildScenes, loadImage, switchScene, fitCanvas, frameLoop, dismissMessage } from './stage.js';
import { openPanel } from './device.js';
import { el, setText } from './dom.js';

export const startupState = { pageReady: false, waitingSince: null, failed: null, hint: null, box: null, switchable: false, dismissed: false };
// The sign-in status loop sets `checked`; until it is part of the page there is nothing to wait for.
export const signInState = { checked: true };
export const imageSources = [];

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
    quitButton.addEventListener('click', () => { pageRequest('/api/quit', {}).catch(() => {}); });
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
  if (screen) screen.hidden = true;
  boot().done();
}

export async function startPage() {
  if (window.__vtBootBlocked) return;
  try {
    await waitForFont((text) => engineBridge.logError('字型載入', text));
    initPropArt();
    const startError = await checkEngine();
    if (startError) bootFailed('engine_state', startError.message, startError.log, { sticky: true });
    buildScenes();
    await Promise.all(imageSources.map(([key, address]) => loadImage(key, address)));
    dismissMessage();
    switchScene('hall');
    fitCanvas();
    await new Promise((resolve) => requestAnimationFrame((t) => {
      frameLoop(t);
      resolve();
    }));
    startupState.pageReady = true;
    finishBoot();
  } catch (error) {
    console.error('啟動失敗', error);
    bootFailed((error && error.step) || 'page_error', (error && error.message) || String(error));
  }
}

onFatal((data) => {
  if (data) showStartFailure(data.message, data.log, true);
});
