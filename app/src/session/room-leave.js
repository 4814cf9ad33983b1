// Leaving the room: "room.leave", then back to the hall. Its button sits in the room sidebar.
import { engineBridge, messageOf, engineCommand } from '../engine/engine-bridge.js';
import { setText } from '../base/dom.js';
import { switchScene, dismissMessage, showMessage } from '../stage/stage.js';
import { openPanelName, closePanel } from '../stage/device.js';

export const leaveState = { busy: false, button: null };

/** Leaves the room; answers whether the page left. */
export async function leaveRoom() {
  if (leaveState.busy) return false;
  if (engineBridge.native) {
    leaveState.busy = true;
    relabel();
    try {
      await engineCommand('room.leave', {});
    } catch (error) {
      leaveState.busy = false;
      relabel();
      showMessage(messageOf(error, '伺服器異常:離開練團室沒有成功,等一下再試。'));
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
