// Music: what the band plays with. The music stand with the chart library, the chord charts and
// their editor; the room's tools in the sidebar (the backing-track player with YouTube tracks,
// the metronome with its pop-up, the recorder with its settings panel) and the stage props they
// drive. The stand is the overlay "music-stand", the metronome's pop-up the canvas panel
// "metronome", the recorder's panel the overlay "record-panel"; the tools section is the
// action roomToolsBox(), the backing-track prop's use the action focusPlayer().
import { engineBridge, logAs } from '../engine/engine-bridge.js';
import { roleContext, roomLayouts, layoutKeyOf } from '../session/room-roles.js';
import { showsRoom, onRoomClosing } from '../stage/stage.js';
import { setPropSource } from '../stage/props.js';
import { closePanel, openPanelName } from '../stage/device.js';
import { installMusicStand, musicStand, openStand, closeStand, standEscape, standFrame } from './music-stand.js';
import { buildToolsSection, selectTool, showTools, showToolStates, resetTools, toolsSection, TOOL_NAMES } from './tools-section.js';
import {
  metronomeModel, metroBarElement, renderMetroBar, metroTabState, installMetronomePanel, followRoom, metronomePropFrame, commitTempoField,
  cancelTempoField, metronomeLeftRoom, metronomeTaps,
} from './metronome.js';
import { playerElement, renderPlayer, focusPlayer, loadDropped, browserDrop, closeMenu, playerFacts } from './backing-player.js';
import { backingTabState, pgmPropParts, NO_YOUTUBE } from './backing-model.js';
import { myPgm, backingLeftRoom, youtubeJob } from './backing-load.js';
import { youtubeProgress, pasteAnywhere, youtubeLeftRoom, youtubeView } from './youtube.js';
import { recordBarElement, renderRecorder, recorder, openRecordPanel, closeRecordPanel, recorderLeftRoom } from './recorder.js';

const visibleTools = (role) => (showsRoom() ? roomLayouts[layoutKeyOf(role)].tools.show : TOOL_NAMES);

function toolsBox() {
  return buildToolsSection({ backing: playerElement(), metro: metroBarElement(), record: recordBarElement() }, {
    onLeave: { metro: (why) => (why === 'hidden' ? cancelTempoField() : commitTempoField()), backing: () => closeMenu() },
  });
}

// The room's tools are drawn on every frame while the room shows; leaving it resets them once.
let shown = false;
function toolsFrame() {
  const now = showsRoom();
  if (!now) {
    if (shown) {
      shown = false;
      resetTools();
      cancelTempoField();
      closeMenu();
      closeRecordPanel();
    }
    return;
  }
  shown = true;
  const role = roleContext();
  showTools(visibleTools(role));
  renderMetroBar(role);
  const track = renderPlayer(role);
  const record = renderRecorder(role);
  showToolStates({ backing: backingTabState(track), metro: metroTabState(), record });
}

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
  page.actions.register('focusPlayer', () => focusPlayer(() => {
    if (!visibleTools(roleContext()).includes('backing')) return false;
    if (openPanelName()) closePanel();
    return selectTool('backing');
  }));
  setPropSource('metronome', (now) => metronomePropFrame(now));
  setPropSource('pgm', () => pgmPropParts(myPgm()));
  page.frame.on('update', () => standFrame(), logAs('譜架'));
  page.frame.on('update', () => {
    toolsFrame();
    // the bar's beat lights follow the beat to the frame
    if (shown && metronomeModel.on) page.frame.moving();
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

// For the page's handle (the console and the browser tests).
export const tools = { toolsSection, metronomeModel, metronomeTaps, youtubeJob, youtubeView, recorder, playerFacts };
export { musicStand, openStand };
