// People: other players. The Jam panel (online players, follows, search, invitations), the
// user card, what one player can do to another, the room chat with its bubbles, the lobby chat
// (in the hall and the sidebar's lobby tab), the direct messages in their window stack, the
// chime, and the notices about followed players.
import { logAs } from '../engine/engine-bridge.js';
import { selectParts } from '../engine/page-state.js';
import { accountId } from '../engine/selectors.js';
import { onRoomClosing, drawOverActors, showsRoom } from '../stage/stage.js';
import { registerBlocking } from '../stage/blocking.js';
import {
  chatBox, renderRoomChat, roomChatFrame, leaveRoomChat, drawRoomChatBubbles, roomChat,
} from './room-chat.js';
import * as chatBubbles from './chat-bubbles.js';
import * as chatView from './chat-view.js';
import { checkChime, chimeState } from './chime.js';
import {
  installJamPanel, renderJamPanel, jamPanel, sentInvites, jamToggleButton, openJamPanel, closeJamPanel, jamPanelOpen, jamEscape,
} from './jam-panel.js';
import {
  installUserCard, renderUserCard, openUserCard, openMemberCard, openCardOf, closeUserCard, userCardOpen, userCard, cardModel,
} from './user-card.js';
import { peopleNoticeFrame } from './people-notices.js';
import { lobbyChat } from './lobby-chat.js';
import { renderHallLobby, hallLobby, lobbyPane } from './lobby-views.js';
import { dmStore, dmSource, openDirectMessage } from './direct-messages.js';
import { windowStack, registerSource, stackFrame } from './window-stack.js';
import { cardHost } from './user-card.js';
import { jamHost } from './jam-panel.js';
import * as memberActions from './member-actions.js';

/** Registers the people's overlays and actions and gives their parts their turn in the frame. */
export function install(page) {
  const { frame, overlays, actions, state } = page;
  installJamPanel();
  installUserCard();
  overlays.register('jam-panel', {
    kind: 'sheet', open: (tab) => openJamPanel(tab), close: closeJamPanel, isOpen: () => jamPanel.panel,
    onKey: (event) => !event.isComposing && jamEscape(),
    rect: () => (jamPanelOpen() && jamPanel.root ? jamPanel.root.getBoundingClientRect() : null),
  });
  overlays.register('user-card', { kind: 'card', open: (who) => openCardOf(who), close: closeUserCard, isOpen: userCardOpen });
  registerBlocking('user-card', () => !!jamPanel.menu);  // the row menu counts as the card's
  actions.register('openUserCard', openCardOf);
  actions.register('jamToggleButton', jamToggleButton);
  actions.register('roomChatBox', chatBox);
  const openDm = (who) => openDirectMessage(who.account, who.name, who.skin, who.character);
  cardHost.openDirectMessage = openDm;
  jamHost.openDirectMessage = openDm;
  actions.register('openDirectMessage', openDm);
  registerSource(dmSource);
  // After the notice stack's turn: the notices about people, then the panel and the card.
  frame.on('update', (now) => peopleNoticeFrame(now), logAs('通知'));
  frame.on('update', () => renderJamPanel(), logAs('Jam 咖'));
  frame.on('update', () => renderUserCard(), logAs('使用者小卡'));
  frame.on('update', () => roomChatFrame());
  // The hall has rendered this frame: its lobby panel, built into the hall's body once.
  frame.on('update', () => { if (overlays.isOpen('hall')) renderHallLobby(actions.hallElement('body')); }, logAs('大廳聊天'));
  frame.on('update', () => stackFrame(), logAs('私訊'));
  // The room chat's lines follow the sidebar, which the stage's frame has just updated.
  frame.on('after-draw', () => { if (showsRoom()) renderRoomChat(); });
  onRoomClosing(() => leaveRoomChat());
  drawOverActors(drawRoomChatBubbles);
  // The chime reads the account, the blocked list and the events (the lobby's segment, the conversations).
  state.onChange(selectParts(accountId, (s) => s && s.blocked, (s) => s && s.events), () => checkChime());
}

// For the tests' page handle (page-handle.js).
export {
  jamPanel, sentInvites, userCard, cardModel, openUserCard, openMemberCard, roomChat, chimeState, chatView, chatBubbles, memberActions,
  lobbyChat, hallLobby, lobbyPane, dmStore, windowStack,
};
