// Entry of the page bundle: the page record and the installs, in a fixed order. The order is the
// order in which each frame's update phase runs them (the badge pump, the HUD with the room
// tours right after it, the hall, the music stand, the notice stack and the features that raise
// notices, then the room's duties), and the order of the state listeners.
import { frame } from './base/frame.js';
import { drawBitmapText } from './base/bitmap-text.js';
import { images, loadImage } from './base/images.js';
import { stageMessage } from './base/stage-message.js';
import { engineBridge } from './engine/engine-bridge.js';
import { pageState, pageStore } from './engine/page-state.js';
import { startAccountTimers, accountFlags, jamTime, refreshAccount } from './engine/account-flags.js';
import * as badges from './engine/badges.js';
import { playerLook } from './avatar/player-look.js';
import { composeFigure } from './avatar/figure.js';
import { drawAvatarFace } from './avatar/avatar-face.js';
import { lookFromName } from './avatar/look-code.js';
import { overlays } from './stage/overlays.js';
import { actions } from './stage/actions.js';
import { installStage } from './stage/stage-input.js';
import { switchScene, stage, view, showMessage } from './stage/stage.js';
import { walk } from './stage/walking.js';
import { registerPanel, openPanel, closePanel, openPanelName, panelState, panelTexts, pressControl, controlPlace, pixelIcon } from './stage/device.js';
import { decorState, placementProblem, tipText, anchorFor } from './stage/decorating.js';
import { catalog } from './stage/catalog.js';
import { installNotices, noticeStack } from './stage/notices.js';
import { installSession, presence, roles } from './session/room-session.js';
import { leaveRoom } from './session/room-leave.js';
import { thresholdLoad } from './session/net-grades.js';
import * as setup from './setup/index.js';
import * as hall from './hall/index.js';
import * as music from './music/index.js';
import * as people from './people/index.js';
import * as mail from './mail/index.js';
import * as room from './room/index.js';
import { installStartup, startPage, startupState, signInState } from './startup.js';

/** What every install gets: the engine bridge, the state record, the frame loop, the overlays, the actions. */
const page = { bridge: engineBridge, state: pageStore, frame, overlays, actions };

startAccountTimers();
badges.installBadges(page);
installStage(page);
setup.install(page);
room.installTours(page);
hall.install(page);
music.install(page);
installNotices(page);
people.install(page);
mail.install(page);
installSession(page);
room.install(page);
installStartup(page);
frame.start();

// A handle for the console and the browser tests.
window.__vtPage = {
  registerPanel, openPanel, closePanel, openPanelName, panelState, switchScene, showMessage,
  stage, view, walk, pageState, engineBridge, drawBitmapText, images, loadImage,
  accountFlags, jamTime, refreshAccount, badges, decor: { decorState, placementProblem, tipText }, roles, presence,
  actions: people.memberActions, stageText: () => stageMessage.text,
  startupState, signInState, hudState: setup.hudState, deviceChoice: setup.deviceChoice, blockListView: setup.blockListView,
  wardrobeState: setup.wardrobeState, inputHint: setup.inputHint, playerLook, signOut: hall.signOut, panelTexts, pressControl, controlPlace,
  hallState: hall.hallState, roomStreet: hall.roomStreet, hallForm: hall.hallForm, entryState: hall.entryState, openState: hall.openState,
  helpState: hall.helpState, openHelp: hall.openHelp, tipState: hall.tipState, leaveRoom, noticeStack, invitations: mail.invitations, inbox: mail.inbox,
  announcementPanel: mail.announcementPanel, campaignPanel: mail.campaignPanel,
  jamPanel: people.jamPanel, sentInvites: people.sentInvites, userCard: people.userCard, cardModel: () => people.cardModel(),
  openUserCard: people.openUserCard, openMemberCard: people.openMemberCard,
  sidebar: room.sidebar, mixer: room.mixer, liveState: room.liveState, roomChat: people.roomChat, chimeState: people.chimeState,
  chatView: people.chatView, chatBubbles: people.chatBubbles, lobbyChat: people.lobbyChat, hallLobby: people.hallLobby,
  lobbyPane: people.lobbyPane, dmStore: people.dmStore, windowStack: people.windowStack, messages: room.messages, tourState: room.tourState, levelStore: room.levelStore, thresholdLoad,
  musicStand: music.musicStand, openStand: music.openStand, tools: music.tools, updateProgress: setup.updateProgress, bannedScreen: setup.bannedScreen,
  figures: { composeFigure, lookFromName, pixelIcon, drawAvatarFace },
  frames: { count: frame.count, idling: frame.idling, next: () => frame.afterNextFrame() },
  catalogItem: (id) => catalog[id], anchorFor: (id, x, y) => anchorFor(catalog[id], x, y),
};

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', startPage);
else startPage();
