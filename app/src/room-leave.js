// Leaving the room: "room.leave", then back to the hall. Until the room sidebar arrives its
// button sits in the header while the room shows (with the engine only; prototype mode has
// its own road back).
import { engineBridge, pageRequest } from './engine-bridge.js';
import { el, setText } from './dom.js';
import { stageHooks, switchScene, dismissMessage, showMessage } from './stage.js';
import { openPanelName, closePanel } from './device.js';

export const leaveState = { busy: false, button: null };

/** Leaves the room; answers whether the page left. */
export async function leaveRoom() {
  if (leaveState.busy) return false;
  if (engineBridge.native) {
    leaveState.busy = true;
    relabel();
    try {
      await pageRequest('/api/leave', {});
    } catch (error) {
      leaveState.busy = false;
      relabel();
      showMessage((error && error.message) || '伺服器異常:離開練團室沒有成功,等一下再試。');
      return false;
    }
    leaveState.busy = false;
    relabel();
  }
  if (openPanelName()) closePanel();
  dismissMessage();
  switchScene('hall');
  return true;
}

function relabel() {
  const b = leaveState.button;
  if (!b) return;
  setText(b, leaveState.busy ? '離開中…' : '離開練團室');
  b.disabled = leaveState.busy;
}

export function installLeave() {
  if (!engineBridge.native) return;
  const button = el('button', { type: 'button', class: 'sb-leave', 'data-sb': 'leave', text: '離開練團室', hidden: true, onclick: () => { leaveRoom(); } });
  document.querySelector('header').append(button);
  leaveState.button = button;
  stageHooks.sceneShown.push((key) => { button.hidden = key !== 'room'; });
}
