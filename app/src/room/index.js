// The room page: the sidebar with its rental clock, the headphone mixer under the stage, the
// audience row, the solo rotation, the live broadcast and the room's messages.
import { pageState } from '../engine/page-state.js';
import { engineBridge, onStreamLevels, logAs } from '../engine/engine-bridge.js';
import {
  showsRoom, onSceneShown, onRoomClosing, addRoomDuty, drawOverActors, onStudioLayout, setSpotlight,
} from '../stage/stage.js';
import { roleContext, roleHost } from '../session/room-roles.js';
import { registerBlocking, shownById } from '../stage/blocking.js';
import { installSidebar, updateSidebar, updateMeters, fitSidebar, sidebar } from './sidebar.js';
import { setStageLayout, resetDemoMixer, mixer } from './mixer.js';
import { updateAudienceRow } from './audience-row.js';
import { checkMessages, messages } from './room-messages.js';
import { liveState, onAirNotices, forgetOnAir } from './live.js';
import { soloistActor } from './solo.js';
import { levelStore, takeBarLevels } from './levels.js';
import { LEVELS_PART } from '../base/frame.js';
import { updateHeadTools } from './head-tools.js';
import { drawOverHeads, overHeadsReadings } from './over-heads.js';
import { installPrototypeRoad } from './room-demo.js';
import { registerTour, roomTours, updateTours, fohTourPending, installTourKeys, tourOverlay, tourState } from './tour.js';

/** Builds the sidebar and the mixer strip and hangs the room's per-frame work onto the stage. */
export function install(page) {
  const { frame, state } = page;
  installSidebar();
  // The room's own modal cards: the tours wait while one of them is open.
  registerBlocking('close-ask', shownById('sb-confirm'));
  registerBlocking('live-ask', shownById('live-ask'));
  registerBlocking('echo-ask', shownById('echo-card'));
  registerBlocking('rent', shownById('rent-win'));
  onStudioLayout((L) => setStageLayout(L));
  onSceneShown(() => updateSidebar());
  onRoomClosing(() => forgetOnAir());
  onRoomClosing(() => { if (!engineBridge.native) resetDemoMixer(); });
  // In the stage's update step, after the members are placed: the sidebar (and with it the
  // mixer and the live controls), and who stands in the spotlight.
  addRoomDuty((now) => {
    updateSidebar(now);
    setSpotlight(showsRoom() ? soloistActor() : null);
  });
  // After the stage's frame, as the sidebar's last steps (the room chat's turn comes before):
  // the head tools, the font fit, which measures what the frame wrote into the sidebar, then the
  // audience row, whose writes the browser lays out with the next paint.
  frame.on('after-draw', () => { if (sidebar.shown) updateHeadTools(); });
  frame.on('after-draw', () => fitSidebar());
  frame.on('after-draw', () => updateAudienceRow(showsRoom() && pageState.live));
  frame.onPart(LEVELS_PART, (now) => updateMeters(now), logAs('混音器'));
  onStreamLevels((list) => takeBarLevels(list, performance.now(), showsRoom() && roleContext().listener));
  drawOverActors(drawOverHeads, overHeadsReadings);
  state.onPoll(() => {
    checkMessages();
    if (showsRoom()) onAirNotices(roleContext(), () => pageState.liveConfirmed);
  });
  if (!engineBridge.native) installPrototypeRoad();
}

/**
 * The room tours, installed right after the HUD so that they take their turn in each frame after
 * it. The seat notice about the sound engineer stays quiet while that tour is still to come.
 */
export function installTours(page) {
  const pictures = (kind) => (page.actions.has('helpPictures') ? page.actions.helpPictures(kind) : '');
  for (const group of roomTours(pictures)) registerTour(group);
  installTourKeys();
  page.overlays.register('room-tour', tourOverlay);
  roleHost.roomTipUnread = () => fohTourPending();
  page.frame.on('update', () => updateTours(), logAs('練團室提示'));
}

// For the tests' page handle (page-handle.js).
export { sidebar, mixer, liveState, messages, levelStore, tourState };
