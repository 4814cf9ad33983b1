// The room's invitation: the text a player pastes to the band, copied with the room's code.
import { engineBridge, copyText } from '../engine/engine-bridge.js';
import { roomCode } from '../engine/page-state.js';
import { showMessage } from '../base/stage-message.js';

export const inviteText = (code) => '一起來 Vantrelo 練團!在大廳按「輸入邀請碼」,輸入 ' + code;

/** Copies the invitation for `code` (the current room's by default) and says so on the stage. */
export function copyInvite(code = roomCode()) {
  const text = inviteText(code);
  return copyText(text).then(() => showMessage('已複製:「' + text + '」貼給團員就能進來。'), (error) => {
    engineBridge.logError('複製邀請碼', error);
    showMessage(text);
  });
}
