// Music: what the band plays with. The music stand with the chart library, the chord charts and
// their editor; the room's tools in the sidebar (the backing-track player with YouTube tracks,
// the metronome with its pop-up, the recorder with its settings panel) and the stage props they
// drive. The stand is the overlay "music-stand", the metronome's pop-up the canvas panel
// "metronome", the recorder's panel the overlay "record-panel"; the tools section is the
// action roomToolsBox(), the backing-track prop's use the action focusPlayer().
import { engineBridge, logAs } from '../engine/engine-bridge.js';
import { onRoomClosing } from '../stage/stage.js';
import { setPropSource } from '../stage/props.js';
import { installMusicStand, musicStand, openStand, closeStand, standEscape, standFrame } from './music-stand.js';
import { toolsSection } from './tools-section.js';
import { toolsBox, toolsFrame, toolsMoving, focusBackingPlayer } from './room-tools.js';
import { metronomeModel, installMetronomePanel, followRoom, metronomePropFrame, metronomeLeftRoom, metronomeTaps } from './metronome.js';
import { loadDropped, browserDrop, playerFacts } from './backing-player.js';
import { pgmPropParts, NO_YOUTUBE } from './backing-model.js';
import { myPgm, backingLeftRoom, youtubeJob } from './backing-load.js';
import { youtubeProgress, pasteAnywhere, youtubeLeftRoom, youtubeView } from './youtube.js';
import { recorder, openRecordPanel, closeRecordPanel, recorderLeftRoom } from './recorder.js';

/** Registers the stand, the tools and their pop-ups, and gives them their turns. */
export function install(page) {
  page.overlays.register('music-stand', {
    kind: 'sheet', open: () => openStand(), close: closeStand, isOpen: () => musicStand.open,
    onKey: (event) => !event.isComposing && standEscape(),
  });
  page.overlays.register('record-panel', { kind: 'dialog', open: () => openRecordPanel(), close: closeRecordPanel, isOpen: () => recorder.open });
  installMetronomePanel();
  installMusicStand();
  page.actions.register('roomToolsBox', toolsBox);
  // why there is no YouTube (the shell cannot fetch a video's audio), or null: the tour and the help say so
  page.actions.register('youtubeMissing', () => (youtubeJob.can ? null : NO_YOUTUBE));
  page.actions.register('focusPlayer', focusBackingPlayer);
  setPropSource('metronome', (now) => metronomePropFrame(now));
  setPropSource('pgm', () => pgmPropParts(myPgm()));
  page.frame.on('update', () => standFrame(), logAs('譜架'));
  page.frame.on('update', () => {
    toolsFrame();
    // the bar's beat lights follow the beat to the frame
    if (toolsMoving()) page.frame.moving();
  }, logAs('練團工具'));
  page.state.onPoll((s) => followRoom(s), '節拍器', { atStart: true });
  onRoomClosing(() => {
    backingLeftRoom();
    youtubeLeftRoom();
    recorderLeftRoom();
    metronomeLeftRoom();
  });
  window.addEventListener('drop', browserDrop);
  document.addEventListener('paste', pasteAnywhere);
  if (engineBridge.native) {
    engineBridge.onFileDrop((path) => loadDropped(path)).catch(() => {});
    engineBridge.onYoutubeProgress(youtubeProgress).catch(() => {});
    engineBridge.appInfo().then((info) => { youtubeJob.can = !!(info && info.youtube); }, () => {});
  }
}

// For the tests' page handle (page-handle.js).
export const tools = { toolsSection, metronomeModel, metronomeTaps, youtubeJob, youtubeView, recorder, playerFacts };
export { musicStand, openStand };
