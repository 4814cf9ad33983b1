// The player's place in a room, wired into the page: presence follows the scene; capture, the
// members and the seat notices are the first of the stage's room duties; the own position goes
// out after each frame; the emotes both ways; the stage-code dialog and the AirDrop card as
// overlays; the room's scene from the service; the grading thresholds once a second. (The
// members' moves are polled from start-up.)
import { engineBridge, onEmote } from '../engine/engine-bridge.js';
import { signedIn } from '../engine/selectors.js';
import { showsRoom, onSceneShown, onRoomClosing, addRoomDuty, drawOverActors } from '../stage/stage.js';
import { fetchRoomScene } from '../stage/space.js';
import * as presence from './room-presence.js';
import * as roles from './room-roles.js';
import { airdropCard, airdropState, closeAirdropCard } from './airdrop.js';
import { loadSignalThresholds } from './net-grades.js';

/** Hangs the session's work onto the stage, the frame loop and the engine's events. */
export function installSession(page) {
  const { frame, overlays, state } = page;
  overlays.register('stage-code', { kind: 'dialog', open: roles.openStageCodeDialog, close: roles.closeStageCodeDialog, isOpen: roles.stageCodeDialogOpen });
  overlays.register('airdrop-card', { kind: 'card', close: () => closeAirdropCard('ok'), isOpen: () => airdropCard.open });
  onSceneShown(() => presence.syncPresence());
  onRoomClosing(() => roles.forgetViewAs());
  addRoomDuty(() => {
    presence.syncCapture();
    if (!showsRoom()) return;
    presence.applyMembers();
    roles.seatNotices();
    if (roles.seatSwitch.busy) roles.relabelBusy();
  });
  frame.on('after-draw', () => presence.sendPosition());
  drawOverActors((ctx, placed, W, H, now, taken) => {
    if (placed.some((c) => c.actor.emote)) presence.drawEmoteBubbles(ctx, placed, taken, W, H, 3, now);
  });
  state.onPoll(() => presence.checkEntry());
  // The room takes its host's space: its theme and props come from the service's room record.
  state.onPoll((s) => fetchRoomScene({
    inRoomScene: showsRoom(), entering: !!presence.presence.wait, rooms: s && s.events && s.events.rooms ? s.events.rooms.rooms : null,
  }), '房間場景');
  onEmote((data) => presence.receiveEmote(data));
  window.addEventListener('keydown', (event) => presence.emoteKeyDown(event));
  if (engineBridge.native) {
    engineBridge.appInfo().then((info) => {
      if (info && info.platform) presence.presenceHost.platform = () => info.platform;
      airdropState.platform = (info && info.platform) || '';
    }, () => {});
  }
  setInterval(() => loadSignalThresholds(signedIn(), engineBridge), 1000);
}

export { presence, roles };
