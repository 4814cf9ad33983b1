// The page handle for the browser and window tests (and a console under test), window.__vtPage:
// the state and parts the tests read and drive. Only the test build adds this module, after
// main.js; the product bundle carries no handle.
import { frame } from './base/frame.js';
import { drawBitmapText } from './base/bitmap-text.js';
import { images, loadImage } from './base/images.js';
import { stageMessage } from './base/stage-message.js';
import { engineBridge } from './engine/engine-bridge.js';
import { pageState } from './engine/page-state.js';
import { accountFlags, jamTime, refreshAccount } from './engine/account-flags.js';
import * as badges from './engine/badges.js';
import { playerLook } from './avatar/player-look.js';
import { composeFigure } from './avatar/figure.js';
import { drawAvatarFace } from './avatar/avatar-face.js';
import { lookFromName } from './avatar/look-code.js';
import { switchScene, stage, view, showMessage, picture } from './stage/stage.js';
import { walk } from './stage/walking.js';
import { registerPanel, openPanel, closePanel, openPanelName, panelState, panelTexts, pressControl, controlPlace, pixelIcon } from './stage/device.js';
import { decorState, placementProblem, tipText, anchorFor } from './stage/decorating.js';
import { catalog } from './stage/catalog.js';
import { noticeStack } from './stage/notices.js';
import { presence, roles } from './session/room-session.js';
import { leaveRoom } from './session/room-leave.js';
import { thresholdLoad } from './session/net-grades.js';
import * as setup from './setup/index.js';
import * as hall from './hall/index.js';
import * as music from './music/index.js';
import * as people from './people/index.js';
import * as mail from './mail/index.js';
import * as room from './room/index.js';
import { startupState, signInState } from './startup.js';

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
  stagePicture: { records: () => picture.records(), paints: () => picture.paints() },
  catalogItem: (id) => catalog[id], anchorFor: (id, x, y) => anchorFor(catalog[id], x, y),
};
