// Bringing the application up to date: the "檢查更新" dialog, and the lock screen that covers the
// page once the service refused this version. With the shell's in-place updater the page checks,
// downloads and installs through it; otherwise it sends the player to the web site.
import { el, setText, lockBodyExcept } from '../base/dom.js';
import { engineBridge } from '../engine/engine-bridge.js';
import { onChange } from '../engine/page-state.js';
import { roomId } from '../engine/selectors.js';
import { registerOverlay } from '../stage/overlays.js';
import { onCaptureKey } from '../base/key-capture.js';
import { clearHeldKeys, clearHeldDirections } from '../stage/walking.js';
import { pageSettings } from '../engine/page-config.js';

export const updateProgress = { step: 'idle', version: null, error: null, running: null };

export const BUTTONS = {
  site: '到官網下載',
  install: '重開 Vantrelo 並更新',
  download: '立即更新',
};
export const LOCK_LEAD = '要更新到新版才能繼續用。';
export const NOTHING_NEWER = '官網上還沒有比這一版新的版本';

/** The one sentence that sends the player to the web site. */
export const siteLine = () => '請到 Vantrelo 官網(' + pageSettings.site.replace(/^https:\/\//, '') + ')下載新版。';

const bare = (text) => String(text).replace(/[。.\s]+$/u, '');

/** What the updater's own steps say: {lines, button} or null when they say nothing. */
export function inPlacePart(info, p, lead) {
  if (!info || !info.updater) return { lines: [...lead, siteLine()], button: 'site' };
  if (p.step === 'failed') return { lines: ['更新失敗:' + bare(p.error) + '。', siteLine()], button: 'site' };
  if (p.step === 'ready') return { lines: ['新版 ' + p.version + ' 下載好了。'], button: 'install' };
  if (p.step === 'installing') return { lines: ['正在更新…'], button: null };
  return null;
}

/** The lock screen's text (lines joined without a separator) and button. */
export function lockTexts(info, p) {
  if (info === undefined) return { text: LOCK_LEAD, button: null };
  const part = inPlacePart(info, p, [LOCK_LEAD]);
  if (part) return { text: part.lines.join(''), button: part.button };
  if (p.step === 'checking' || p.step === 'downloading') return { text: '正在下載新版…', button: null };
  return { text: LOCK_LEAD, button: 'download' };
}

/** The dialog's text (lines joined with line breaks) and button. */
export function dialogTexts(info, p, inRoom) {
  if (info === undefined) return { text: '正在檢查更新…', button: null };
  const version = info && info.version;
  const part = inPlacePart(info, p, [version ? '目前版本 v' + version + '。' : '目前版本。']);
  if (part) {
    const lines = part.lines.slice();
    if (p.step === 'ready' && inRoom && info && info.updater) lines.push('更新時會離開練團室。');
    return { text: lines.join('\n'), button: part.button };
  }
  if (p.step === 'upToDate') return { text: '已經是最新版(v' + (version || '') + ')。', button: null };
  if (p.step === 'downloading') return { text: '正在下載新版 ' + (p.version || '') + '…', button: null };
  return { text: '正在檢查更新…', button: null };
}

/* ---------- app information ---------- */

const info = { value: undefined, asking: null };

/** The shell's app_info, asked once: null without a shell or when the call failed. */
export function appInformation() {
  if (!info.asking) {
    info.asking = (engineBridge.native ? engineBridge.appInfo() : Promise.resolve(null)).then(
      (v) => (v && typeof v === 'object' ? v : null), () => null,
    ).then((v) => { info.value = v; return v; });
  }
  return info.asking;
}

/* ---------- check, download, install ---------- */

// Filled by the page: whether the player is in a room, whether a screen refuses the dialog, and
// where the web site opens.
export const updateHost = {
  inRoom: () => !!roomId(),
  refused: () => false,
  openSite: (url) => { location.href = url; },
};

function setStep(patch) {
  Object.assign(updateProgress, patch);
  fillLock();
  fillDialog();
}
const messageOf = (error) => (error && typeof error === 'object' && error.message ? error.message : String(error));
const versionText = (v) => (v === null || v === undefined ? '' : String(v));

/** Checks (from the dialog) and downloads; a second call while one runs returns the running one. */
export function fetchUpdate(from) {
  const p = updateProgress;
  if (p.running) return p.running;
  if (p.step === 'ready') return Promise.resolve();
  const run = (async () => {
    try {
      let version = null;
      if (from === 'manual') {
        setStep({ step: 'checking', error: null });
        version = versionText(await engineBridge.updateCheck());
        if (!version) {
          setStep({ step: 'upToDate' });
          return;
        }
      }
      engineBridge.report('in_app_update', { ok: true, from });
      setStep({ step: 'downloading', version, error: null });
      const got = versionText(await engineBridge.updateDownload());
      if (!got) throw new Error(NOTHING_NEWER);
      setStep({ step: 'ready', version: got });
    } catch (error) {
      setStep({ step: 'failed', error: messageOf(error) });
      engineBridge.report('in_app_update', { ok: false, from });
    } finally {
      if (p.running === run) p.running = null;
    }
  })();
  p.running = run;
  return run;
}

/** Installs the downloaded version; the shell ends the page when it works. */
export async function installUpdate(from) {
  setStep({ step: 'installing' });
  try {
    await engineBridge.updateInstall();
  } catch (error) {
    setStep({ step: 'failed', error: messageOf(error) });
    engineBridge.report('in_app_update', { ok: false, from });
  }
}

function act(button, from) {
  if (button === 'site') updateHost.openSite(pageSettings.site);
  else if (button === 'download') fetchUpdate(from);
  else if (button === 'install') installUpdate(from);
}

/* ---------- lock screen ---------- */

const lock = { root: null, text: null, go: null, button: null };

function fillLock() {
  if (!lock.root) return;
  const t = lockTexts(info.value, updateProgress);
  setText(lock.text, t.text);
  lock.button = t.button;
  lock.go.hidden = !t.button;
  if (t.button) {
    setText(lock.go, BUTTONS[t.button]);
    lock.go.focus();
  }
}

/** Covers the page for good: only the update is offered. */
export async function showOutdatedLock() {
  if (lock.root) return;
  closeUpdateCheck();
  lock.text = el('p', { id: 'appupdate-text', class: 'appupdate-text' });
  lock.go = el('button', { type: 'button', id: 'appupdate-go', class: 'appupdate-go', hidden: true, onclick: () => act(lock.button, 'forced') });
  lock.root = el('div', { id: 'appupdate', role: 'alertdialog', 'aria-modal': 'true', 'aria-labelledby': 'appupdate-title' },
    el('div', { class: 'startfail-box' }, el('h2', { id: 'appupdate-title', text: 'Vantrelo 版本太舊了' }), lock.text, lock.go));
  document.body.append(lock.root);
  lockBodyExcept(lock.root);
  lock.root.classList.add('show');
  fillLock();
  await appInformation();
  const p = updateProgress;
  if (!['ready', 'checking', 'downloading', 'installing'].includes(p.step)) Object.assign(p, { step: 'idle', error: null });
  fillLock();
  if (p.running) await p.running;
}
export const lockShown = () => !!lock.root;

/* ---------- update-check dialog ---------- */

const dialog = { root: null, text: null, go: null, close: null, button: null, open: false, undo: null, focus: null };

function fillDialog() {
  if (!dialog.open) return;
  const t = dialogTexts(info.value, updateProgress, updateHost.inRoom());
  setText(dialog.text, t.text);
  dialog.button = t.button;
  dialog.go.hidden = !t.button;
  if (t.button) setText(dialog.go, BUTTONS[t.button]);
}

function buildDialog() {
  dialog.text = el('p', { class: 'uc-text' });
  dialog.go = el('button', { type: 'button', class: 'uc-go', hidden: true, onclick: () => act(dialog.button, 'manual') });
  dialog.close = el('button', { type: 'button', class: 'uc-x', text: '×', 'aria-label': '關閉', onclick: () => closeUpdateCheck() });
  const box = el('div', { class: 'uc-box', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'uc-head' },
    el('div', { class: 'uc-top' }, el('h3', { id: 'uc-head', text: '檢查更新' }), dialog.close), dialog.text, dialog.go);
  dialog.root = el('div', { id: 'update-check', hidden: true }, box);
  dialog.root.addEventListener('click', (event) => { if (event.target === dialog.root) closeUpdateCheck(); });
  document.body.append(dialog.root);
}

/** Opens the dialog (not over the lock screen) and checks when there is something to check. */
export async function openUpdateCheck() {
  if (lock.root || dialog.open || updateHost.refused()) return;
  if (!dialog.root) buildDialog();
  dialog.focus = document.activeElement;
  dialog.open = true;
  dialog.root.hidden = false;
  dialog.undo = lockBodyExcept(dialog.root);
  clearHeldKeys();
  clearHeldDirections();
  fillDialog();
  dialog.close.focus();
  const got = await appInformation();
  if (!dialog.open) return;
  fillDialog();
  if (got && got.updater && ['idle', 'upToDate', 'failed'].includes(updateProgress.step)) fetchUpdate('manual');
}

export function closeUpdateCheck() {
  if (!dialog.open) return;
  dialog.open = false;
  dialog.root.hidden = true;
  if (dialog.undo) dialog.undo();
  dialog.undo = null;
  const back = dialog.focus;
  dialog.focus = null;
  if (back && back.isConnected && typeof back.focus === 'function') back.focus();
}
export const updateCheckOpen = () => dialog.open;

/* ---------- keys and wiring ---------- */

function onKey(event) {
  if (!lock.root && !dialog.open) return;
  const inside = (lock.root && lock.root.contains(event.target)) || (dialog.open && dialog.root.contains(event.target));
  event.stopImmediatePropagation();
  event.stopPropagation();
  if (!inside || event.key === 'Backspace') event.preventDefault();
  if (event.type === 'keydown' && event.key === 'Escape' && dialog.open && !lock.root) closeUpdateCheck();
}

/** Wires the module: clicks on any "檢查更新" button, the keys, the snapshot's outdated flag. */
export function installUpdateFlow() {
  registerOverlay('update-check', { kind: 'dialog', open: () => { openUpdateCheck(); }, close: closeUpdateCheck, isOpen: updateCheckOpen });
  document.addEventListener('click', (event) => {
    const b = event.target.closest && event.target.closest('.app-update-check');
    if (b && !b.disabled) openUpdateCheck();
  });
  onCaptureKey('update', 'keydown', onKey);
  onCaptureKey('update', 'keyup', onKey);
  onChange((s) => !!(s && s.outdated), (outdated) => { if (outdated) showOutdatedLock(); });
}
