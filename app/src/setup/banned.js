// The screen a suspended account sees: it covers the whole page and offers only signing out or
// closing the application. Nothing under it takes the pointer or the keyboard, elements added
// later included, except the update screen, which stays usable above it.
import { el, lockBodyExcept } from '../base/dom.js';
import { quitApp } from '../engine/engine-bridge.js';
import { pageSettings } from '../engine/page-config.js';
import { onCaptureKey } from '../base/key-capture.js';
import { clearHeldDirections, clearTaps } from '../stage/walking.js';
import { actions } from '../stage/actions.js';
import { closeUpdateCheck, updateHost } from './update.js';

export const bannedScreen = { root: null, buttons: [], unlock: null };
export const bannedShown = () => !!(bannedScreen.root && bannedScreen.root.classList.contains('show'));

const UPDATE_SCREEN = 'appupdate';
const isUpdateScreen = (node) => node.id === UPDATE_SCREEN;
const updateScreen = () => document.getElementById(UPDATE_SCREEN);

function build() {
  const logout = el('button', { type: 'button', class: 'banned-logout', text: '登出', onclick: () => actions.signOut() });
  const quit = el('button', { type: 'button', class: 'banned-quit', text: '關掉 App', onclick: () => { quitApp().catch(() => {}); } });
  bannedScreen.buttons = [logout, quit];
  bannedScreen.root = el('div', { id: 'banned' },
    el('div', { class: 'startfail-box banned-box', role: 'alertdialog', 'aria-modal': 'true', 'aria-labelledby': 'banned-title' },
      el('h2', { id: 'banned-title', text: '這個帳號已被停權' }),
      el('p', {}, '如有疑問,請寫信到 ', el('span', { class: 'banned-mail', text: pageSettings.supportEmail }), ' 申訴。'),
      el('div', { class: 'banned-actions' }, logout, quit)));
  document.body.append(bannedScreen.root);
}

// An element another part opens under the screen does not keep the keyboard.
function keepFocus(node) {
  if (node.contains(document.activeElement)) bannedScreen.buttons[0].focus();
}

export function showBanned() {
  if (bannedShown() || !document.body) return;
  closeUpdateCheck();
  if (!bannedScreen.root) build();
  bannedScreen.unlock = lockBodyExcept(bannedScreen.root, isUpdateScreen, keepFocus);
  bannedScreen.root.classList.add('show');
  clearHeldDirections();
  clearTaps();
  if (!updateScreen()) bannedScreen.buttons[0].focus();
}

/** Hides the screen; what it locked stays locked while the update screen still holds it. */
export function hideBanned() {
  if (!bannedShown()) return;
  bannedScreen.root.classList.remove('show');
  bannedScreen.unlock();
  bannedScreen.unlock = null;
}

function bannedKey(event) {
  if (!bannedShown()) return;
  event.stopImmediatePropagation();
  const inside = bannedScreen.root.contains(event.target) || (updateScreen() && updateScreen().contains(event.target));
  if (!inside || event.key === 'Backspace') event.preventDefault();
  // Tab goes round the screen's own two buttons.
  if (event.type === 'keydown' && event.key === 'Tab' && !(updateScreen() && updateScreen().contains(event.target))) {
    event.preventDefault();
    const [first, second] = bannedScreen.buttons;
    (document.activeElement === first ? second : first).focus();
  }
}

export function installBannedScreen(page) {
  updateHost.refused = bannedShown;
  onCaptureKey('banned', 'keydown', bannedKey);
  onCaptureKey('banned', 'keyup', bannedKey);
  page.state.onChange((s) => !!(s && s.banned), (banned) => (banned ? showBanned() : hideBanned()));
}
