// The room's tools in the sidebar: the section that holds the backing-track player, the
// metronome's bar and the recorder, drawn on every frame while the room shows and reset once
// when it leaves; which tools a role sees; and the backing-track prop's use, which brings the
// player forward.
import { roleContext, roomLayouts, layoutKeyOf } from '../session/room-roles.js';
import { showsRoom } from '../stage/stage.js';
import { closePanel, openPanelName } from '../stage/device.js';
import { buildToolsSection, selectTool, showTools, showToolStates, resetTools, TOOL_NAMES } from './tools-section.js';
import { metronomeModel, metroBarElement, renderMetroBar, metroTabState, commitTempoField, cancelTempoField } from './metronome.js';
import { playerElement, renderPlayer, focusPlayer, closeMenu } from './backing-player.js';
import { backingTabState } from './backing-model.js';
import { recordBarElement, renderRecorder, closeRecordPanel } from './recorder.js';

const visibleTools = (role) => (showsRoom() ? roomLayouts[layoutKeyOf(role)].tools.show : TOOL_NAMES);

/** The tools section with its three tools (the action roomToolsBox). */
export function toolsBox() {
  return buildToolsSection({ backing: playerElement(), metro: metroBarElement(), record: recordBarElement() }, {
    onLeave: { metro: (why) => (why === 'hidden' ? cancelTempoField() : commitTempoField()), backing: () => closeMenu() },
  });
}

// The room's tools are drawn on every frame while the room shows; leaving it resets them once.
let shown = false;

/** Draws the tools for the player's role while the room shows; resets them once it no longer does. */
export function toolsFrame() {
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

/** Whether the tools want every frame: the bar's beat lights follow a running metronome. */
export const toolsMoving = () => shown && metronomeModel.on;

/** Brings the backing-track player forward where the role sees it (the action focusPlayer). */
export function focusBackingPlayer() {
  return focusPlayer(() => {
    if (!visibleTools(roleContext()).includes('backing')) return false;
    if (openPanelName()) closePanel();
    return selectTool('backing');
  });
}
