// The hall: the lobby overlay and what opens from it (the dialogs, opening and joining a room
// with the preparation scene, the help panel). Other features reach it through its actions.
import { onSceneShown } from '../stage/stage.js';
import {
  installHall, hallState, roomStreet, roomById, openRoomCard, joinRoom, hallElement, followEngineRoom, showJoinFailure,
} from './hall.js';
import { hallForm, entryState, signOut } from './hall-dialogs.js';
import { installOpenRoom, openState } from './open-room.js';
import { installHelp, openHelp, helpState, helpFontSize, helpPictures } from './help.js';
import { tipState } from './hall-tips.js';

/** Builds the hall's parts into the page and registers its actions. */
export function install(page) {
  installOpenRoom();
  installHelp();
  installHall();
  page.actions.register('joinRoom', joinRoom);
  page.actions.register('roomById', roomById);
  page.actions.register('openRoomCard', openRoomCard);
  page.actions.register('joinBusy', () => hallState.busy || hallForm.busy);
  page.actions.register('hallElement', hallElement);
  page.actions.register('helpFontSize', helpFontSize);
  page.actions.register('helpPictures', (kind) => helpPictures(kind).outerHTML);
  page.actions.register('signOut', signOut);
  // A room the engine joined before the page showed it is entered the page's own way.
  onSceneShown(() => followEngineRoom());
  page.state.onPoll(() => followEngineRoom());
  // The room the run command asked for at start failed: shown as any failed join.
  if (page.bridge.native) page.bridge.onStartRoomFailed(showJoinFailure);
}

// For the tests' page handle (page-handle.js).
export { hallState, roomStreet, hallForm, entryState, openState, helpState, openHelp, signOut, tipState };
