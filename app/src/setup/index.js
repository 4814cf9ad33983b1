// Setup: the player's own gear and self. The audio-interface setup and its input hints, the
// block list, the wardrobe, the HUD bar, the update flow and the suspended account's screen.
import { updateInputHint, updateReturnNotice, inputHint } from './input-hints.js';
import { installAudioSetup, deviceChoice } from './audio-setup.js';
import { installBlockList, blockListView } from './block-list.js';
import { installWardrobe, wardrobeState } from './wardrobe.js';
import { installHud, hudState } from './hud.js';
import { installUpdateFlow, updateProgress } from './update.js';
import { installBannedScreen, bannedScreen } from './banned.js';

/** Registers the setup's panels and overlays; the HUD takes its turn early in every frame. */
export function install(page) {
  // The HUD's hints read each poll round before the other listeners.
  page.state.onPoll((state) => updateInputHint(state));
  page.state.onPoll((state) => updateReturnNotice(state));
  installAudioSetup();
  installBlockList();
  installWardrobe();
  installHud();
  installUpdateFlow();
  installBannedScreen(page);
}

// For the tests' page handle (page-handle.js).
export { inputHint, deviceChoice, blockListView, wardrobeState, hudState, updateProgress, bannedScreen };
