// Entry of the page bundle.
import { airdropState } from './airdrop.js';
import { buildCatalog } from './catalog.js';
import { furnitureArt, themeArt, giftSheet } from '../build/gen/art-data.js';
import { imageSources, startPage } from './startup.js';
import { installStageInput, switchScene, stage, view, showMessage, loadImage, stageHooks } from './stage.js';
import { installPanelKeys, installPanelPointer, registerPanel, openPanel, closePanel, openPanelName, panelState } from './device.js';
import { canvas } from './stage.js';
import { engineBridge } from './engine-bridge.js';
import { pageState } from './page-state.js';
import { spaceContext } from './space.js';
import { walk } from './walking.js';
import { drawBitmapText } from './bitmap-text.js';
import { images } from './images.js';
import { installDecorating, decorHost, toggleDecorating } from './decorating.js';
import { loadAccountSpace } from './space.js';
import { startAccountTimers, accountFlags, jamTime, refreshAccount } from './account-flags.js';
import { pumpBadges, ownedItems, loadOwnedItems, reloadOwnedItems, onOwnedItemsChange } from './badges.js';
import { refreshDecorPanel, decorState, placementProblem, tipText, anchorFor } from './decorating.js';
import { catalog } from './catalog.js';
import * as badges from './badges.js';
import * as roles from './room-roles.js';
import * as roomPresence from './room-presence.js';
import * as actions from './member-actions.js';
import { stageMessage } from './stage-message.js';
import { onEmote } from './engine-bridge.js';
import { onStateChange, pollHooks } from './page-state.js';
import { installStartup, startupState, signInState } from './startup.js';
import { installHud, hudState } from './hud.js';
import { installAudioSetup, deviceChoice, signOut } from './audio-setup.js';
import { installBlockList, blockListView } from './block-list.js';
import { installWardrobe, wardrobeState } from './wardrobe.js';
import { playerLook, lookHost, lookTick } from './player-look.js';
import { setPlayerLook } from './walking.js';
import { updateInputHint, updateReturnNotice, inputHint } from './input-hints.js';
import { panelTexts, pressControl } from './device.js';
import { installHall, hallState, roomStreet, roomById, forgetRoom, openRoomCard, joinRoom } from './hall.js';
import { dialogHost, hallForm, entryState } from './hall-dialogs.js';
import { installOpenRoom, openState } from './open-room.js';
import { installHelp, openHelp, helpState } from './help.js';
import { hallHooks, followEngineRoom } from './hall.js';
import { installLeave, leaveRoom } from './room-leave.js';
import { installNotices, noticeHost, noticeStack } from './notices.js';
import { invitationFrame, invitations } from './invitations.js';
import { inboxNotices, inboxRect, inbox } from './inbox.js';
import { announcementPanel } from './gm-announce.js';
import { campaignPanel } from './gm-gifts.js';

buildCatalog((key, address) => imageSources.push([key, address]), { furniture: furnitureArt, themes: themeArt, giftSheet });
installStageInput();
installDecorating();
installPanelKeys();
installPanelPointer(canvas);

spaceContext.engine = () => pageState.live;
spaceContext.roomId = () => (pageState.state && pageState.state.room_id) || null;
spaceContext.account = () => {
  const s = pageState.state;
  return s && s.mode && s.signed_in !== false && s.account ? s.account.account_id || null : null;
};
spaceContext.ownedItems = () => ownedItems() || [];
decorHost.ownedItems = () => spaceContext.ownedItems();
decorHost.reloadOwnedItems = () => {
  reloadOwnedItems();
  loadOwnedItems();
};
onOwnedItemsChange(() => refreshDecorPanel());
spaceContext.refreshDecorPanel = () => refreshDecorPanel();
startAccountTimers();
const badgePump = () => {
  pumpBadges();
  requestAnimationFrame(badgePump);
};
requestAnimationFrame(badgePump);
spaceContext.report = (name, params) => engineBridge.report(name, params);
spaceContext.apiCall = (...args) => (engineBridge.native ? engineBridge.apiCall(...args) : Promise.reject(new Error('連不上伺服器')));

// The account's copy of the space is read once per sign-in.
setInterval(() => { if (pageState.live) loadAccountSpace(); }, 1000);

// Roles, presence, moves and emotes in the room.
const showsRoom = () => stage.key === 'room';
Object.assign(roles.roleHost, { showsRoom, goHall: () => switchScene('hall'), codeDialogBusy: roles.stageCodeDialogBusy });
Object.assign(roomPresence.presenceHost, {
  showsRoom,
  goRoom: () => switchScene('room'),
  overlayOpen: () => !!stageMessage.text || !!openPanelName() || roles.stageCodeDialogOpen() || decorState.on || stageHooks.userCardOpen(),
});
stageHooks.syncPresence = () => {
  followEngineRoom();
  roomPresence.syncPresence();
};
stageHooks.sendPosition = () => roomPresence.sendPosition();
stageHooks.roomClosing.push(() => roles.forgetViewAs());
stageHooks.roomDuties.push(() => {
  roomPresence.syncCapture();
  if (!showsRoom()) return;
  roomPresence.applyMembers();
  roles.seatNotices();
  if (roles.seatSwitch.busy) roles.relabelBusy();
});
stageHooks.overActors.push((ctx, placed, W, H, now) => {
  if (placed.some((c) => c.actor.emote)) roomPresence.drawEmoteBubbles(ctx, placed, stageHooks.chatBubbleBoxes(), W, H, 3, now);
});
onStateChange(() => {
  followEngineRoom();
  roomPresence.checkEntry();
});
onEmote((data) => roomPresence.receiveEmote(data));
window.addEventListener('keydown', (event) => roomPresence.emoteKeyDown(event));
roomPresence.startMovesPolling();
if (engineBridge.native) {
  engineBridge.appInfo().then((info) => {
    if (info && info.platform) roomPresence.presenceHost.platform = () => info.platform;
    airdropState.platform = (info && info.platform) || '';
  }, () => {});
}

// Prototype mode's road into a room and back, so the room scene can be seen without an engine:
// in the hall's toolbar while the hall shows, in the header in the room.
if (!engineBridge.native) {
  const road = document.createElement('button');
  road.type = 'button';
  road.id = 'proto-room';
  road.addEventListener('click', () => {
    if (showsRoom()) switchScene('hall');
    else roomPresence.beginEntry(false, 5, 'prototype', 'player');
  });
  document.getElementById('decor-btn').before(road);
  stageHooks.sceneShown.push((key) => {
    road.textContent = key === 'room' ? '回大廳' : '進練團室(試玩)';
    road.hidden = key === 'space';
    const tools = document.querySelector('#hall .hall-tools .hall-fill');
    if (key === 'room') document.getElementById('decor-btn').before(road);
    else if (tools) tools.before(road);
  });
}

// The player's look, the wardrobe, the setup panels, the HUD and the start-up watches.
stageHooks.playerLook = playerLook;
stageHooks.openWardrobe = () => openPanel('wardrobe');
lookHost.refreshFigure = () => setPlayerLook(playerLook());
setInterval(lookTick, 1000);
pollHooks.push((state) => updateInputHint(state), (state) => updateReturnNotice(state));
installAudioSetup();
installBlockList();
installWardrobe();
installHud();
Object.assign(dialogHost, { hall: hallState, roomById, forgetRoom, openRoomCard, joinRoom });
installOpenRoom();
installLeave();
installHelp();
hallHooks.openHelp = openHelp;
hallHooks.helpOpen = () => helpState.open;
installHall();
noticeHost.steps.push(invitationFrame, () => inboxNotices());
noticeHost.inboxRect = inboxRect;
installNotices();
installStartup();

// A handle for the console and the browser tests.
window.__vtPage = {
  registerPanel, openPanel, closePanel, openPanelName, panelState, switchScene, showMessage,
  stage, view, walk, pageState, engineBridge, drawBitmapText, images, loadImage,
  accountFlags, jamTime, refreshAccount, badges, decor: { decorState, placementProblem, tipText }, roles, presence: roomPresence, actions, stageText: () => stageMessage.text,
  startupState, signInState, hudState, deviceChoice, blockListView, wardrobeState, inputHint, playerLook, signOut, panelTexts, pressControl,
  hallState, roomStreet, hallForm, entryState, openState, helpState, openHelp, leaveRoom, noticeStack, invitations, inbox, announcementPanel, campaignPanel,
  catalogItem: (id) => catalog[id], anchorFor: (id, x, y) => anchorFor(catalog[id], x, y),
};

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', startPage);
else startPage();
