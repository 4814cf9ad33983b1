// Entry of the page bundle.
import { airdropState, airdropCard } from './session/airdrop.js';
import { buildCatalog } from './stage/catalog.js';
import { furnitureArt, themeArt, giftSheet } from '../build/gen/art-data.js';
import { imageSources, startPage } from './startup.js';
import { installStageInput, switchScene, stage, view, showMessage, loadImage, stageHooks } from './stage/stage.js';
import { installPanelKeys, installPanelPointer, registerPanel, openPanel, closePanel, openPanelName, panelState } from './stage/device.js';
import { canvas } from './stage/stage.js';
import { engineBridge } from './engine/engine-bridge.js';
import { pageState, setLocked } from './engine/page-state.js';
import { spaceContext } from './stage/space.js';
import { walk } from './stage/walking.js';
import { drawBitmapText } from './base/bitmap-text.js';
import { images } from './base/images.js';
import { installDecorating, decorHost, toggleDecorating } from './stage/decorating.js';
import { loadAccountSpace } from './stage/space.js';
import { startAccountTimers, accountFlags, jamTime, refreshAccount } from './engine/account-flags.js';
import { pumpBadges, ownedItems, loadOwnedItems, reloadOwnedItems, onOwnedItemsChange } from './engine/badges.js';
import { refreshDecorPanel, decorState, placementProblem, tipText, anchorFor } from './stage/decorating.js';
import { catalog } from './stage/catalog.js';
import * as badges from './engine/badges.js';
import * as roles from './session/room-roles.js';
import * as roomPresence from './session/room-presence.js';
import * as actions from './people/member-actions.js';
import { stageMessage } from './base/stage-message.js';
import { onEmote } from './engine/engine-bridge.js';
import { onChange, onPoll } from './engine/page-state.js';
import { installStartup, startupState, signInState } from './startup.js';
import { installHud, hudState } from './setup/hud.js';
import { installAudioSetup, deviceChoice } from './setup/audio-setup.js';
import { installBlockList, blockListView } from './setup/block-list.js';
import { installWardrobe, wardrobeState } from './setup/wardrobe.js';
import { playerLook, lookHost, lookTick } from './avatar/player-look.js';
import { setPlayerLook } from './stage/walking.js';
import { updateInputHint, updateReturnNotice, inputHint } from './setup/input-hints.js';
import { panelTexts, pressControl } from './stage/device.js';
import { installHall, hallState, roomStreet, roomById, forgetRoom, openRoomCard, joinRoom } from './hall/hall.js';
import { dialogHost, hallForm, entryState, signOut } from './hall/hall-dialogs.js';
import { installOpenRoom, openState } from './hall/open-room.js';
import { installHelp, openHelp, helpState } from './hall/help.js';
import { hallHooks, followEngineRoom } from './hall/hall.js';
import { leaveRoom } from './session/room-leave.js';
import { updateSidebar, sidebarHost, sidebar, installSidebar } from './room/sidebar.js';
import { setStageLayout, headTools, roomActions, mixer, resetDemoMixer } from './room/mixer.js';
import { pickerBox, updatePicker, liveState, onAirNotices, forgetOnAir } from './room/live.js';
import { soloEntry, updateSolo, drawSoloTags, soloView } from './room/solo.js';
import { updateAudienceRow, audienceHost } from './room/audience-row.js';
import { checkMessages, messageHost, openEchoCard, toggleSelfMute, messages } from './room/room-messages.js';
import { levelStore, takeBarLevels, barOf, drawLevelBar } from './room/levels.js';
import { STAGE_SCALE } from './stage/stage-layout.js';
import { loadSignalThresholds, thresholdLoad } from './session/net-grades.js';
import { onStreamLevels } from './engine/engine-bridge.js';
import { textWidth } from './base/bitmap-text.js';
import { setStudioLayout, labelScale } from './stage/stage.js';
import { installNotices, noticeHost, noticeStack } from './stage/notices.js';
import { invitationFrame, invitations } from './mail/invitations.js';
import { inboxNotices, inboxRect, inbox } from './mail/inbox.js';
import { announcementPanel } from './mail/gm-announce.js';
import { campaignPanel } from './mail/gm-gifts.js';
import { chatBox, renderRoomChat, roomChatHost, roomChat, leaveRoomChat, stageBubbles } from './people/room-chat.js';
import * as chatBubbles from './people/chat-bubbles.js';
import { wrapText } from './stage/stage.js';
import { checkChime, chimeState } from './people/chime.js';
import * as chatView from './people/chat-view.js';
import { installMusicStand, standHost, musicStand, openStand } from './music/music-stand.js';
import { hallShown } from './hall/hall.js';
import { installUpdateFlow, updateCheckOpen, updateProgress } from './setup/update.js';
import { installJamPanel, renderJamPanel, jamPanel, sentInvites, openJamPanel, jamHost, jamPanelOpen, findAccount } from './people/jam-panel.js';
import { installUserCard, renderUserCard, openUserCard, openMemberCard, userCard, cardHost, cardModel } from './people/user-card.js';
import { isShown, isFollowing } from './people/jam-model.js';
import { accountId, signedIn } from './engine/selectors.js';

buildCatalog((key, address) => imageSources.push([key, address]), { furniture: furnitureArt, themes: themeArt, giftSheet });
installStageInput();
installDecorating();
installPanelKeys();
installPanelPointer(canvas);

spaceContext.engine = () => pageState.live;
spaceContext.roomId = () => (pageState.state && pageState.state.room_id) || null;
spaceContext.account = () => {
  const s = pageState.state;
  return accountId(s);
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
  overlayOpen: () => !!stageMessage.text || !!openPanelName() || roles.stageCodeDialogOpen() || decorState.on || stageHooks.userCardOpen() || updateCheckOpen() || airdropCard.open,
});
stageHooks.syncPresence = () => {
  followEngineRoom();
  roomPresence.syncPresence();
};
stageHooks.sendPosition = () => roomPresence.sendPosition();
stageHooks.roomClosing.push(() => roles.forgetViewAs(), () => forgetOnAir(), () => { if (!engineBridge.native) resetDemoMixer(); });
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
onPoll(() => {
  followEngineRoom();
  roomPresence.checkEntry();
  checkMessages();
  if (showsRoom()) onAirNotices(roles.roleContext(), () => pageState.liveConfirmed);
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
    if (key === 'room') document.querySelector('#sidebar .sb-foot').append(road);
    else if (tools) tools.before(road);
  });
}

// The room sidebar, the mixer under the stage, the audience row, the solo rotation and the
// room's messages.
Object.assign(messageHost, {
  showsRoom,
  goHall: () => switchScene('hall'),
  closePanels: () => { if (openPanelName()) closePanel(); },
  syncPresence: () => roomPresence.syncPresence(),
});
Object.assign(sidebarHost, {
  showsRoom,
  openSetup: () => { if (openPanelName() !== 'setup') openPanel('setup'); },
  openHelp: () => openHelp('room'),
  setStudio: (on, strip) => setStudioLayout(on, strip),
});
Object.assign(roomChatHost, {
  showsRoom,
  role: () => roles.roleContext(),
  decorating: () => decorState.on,
  setupOpen: () => openPanelName() === 'setup',
  // A chat line names its author's account: the card opens on that account.
  openUserCard: (who) => (who && who.account ? openUserCard(who.account, { account_id: who.account, display_name: who.name }, 'room') : stageHooks.openUserCard(who)),
  sidebar: () => sidebar.root,
});
sidebarHost.chatBox = () => chatBox();
sidebarHost.afterFrame.push(() => renderRoomChat());
stageHooks.roomClosing.push(() => leaveRoomChat());
// Drawn before the emote bubbles, which keep clear of them.
stageHooks.overActors.unshift((ctx, placed, W, H, now) => {
  if (!showsRoom()) return;
  const base = view.dpr * view.zoom;
  stageBubbles(ctx, placed, W, now, {
    base, wrap: wrapText, width: textWidth,
    draw: (text, x, y, scale, color) => drawBitmapText(ctx, base, text, x, y, { color, scale, align: 'center' }),
  }, (a) => a === walk.player);
});
stageHooks.chatBubbleBoxes = () => (showsRoom() ? chatBubbles.bubbleState.boxes : []);
onChange((s) => s, () => checkChime(), '提示音');
Object.assign(roomActions, { openEchoCard, toggleSelfMute, openUserCard: (who) => stageHooks.openUserCard(who), ownLook: () => playerLook() });
Object.assign(audienceHost, { openUserCard: (who) => stageHooks.openUserCard(who), ownLook: () => playerLook(), layout: () => mixer.layout });
stageHooks.mixerStrip = (L) => setStageLayout(L);
installSidebar();
stageHooks.updateSidebar = () => updateSidebar();
stageHooks.isFohSeat = () => roles.roleContext().fohSeat;
stageHooks.soloist = () => {
  const v = showsRoom() ? soloView() : null;
  if (!v || !v.supported || v.current === null) return null;
  return v.current === v.you ? walk.player : walk.others.find((a) => a.id === v.current) || null;
};
let headControls = null;
sidebarHost.afterFrame.push((now, role) => {
  const tools = headTools();
  if (!tools) return;
  if (!headControls) {
    const leaveFoh = document.createElement('button');
    leaveFoh.type = 'button';
    leaveFoh.className = 'mix-leave-foh';
    leaveFoh.dataset.head = 'leave-foh';
    leaveFoh.textContent = '離開音控席';
    leaveFoh.addEventListener('click', () => roles.leaveFohSeat());
    const picker = pickerBox();
    tools.append(picker, leaveFoh, soloEntry());
    headControls = { picker, leaveFoh, viewAs: roles.viewAsControl(tools) };
  }
  const head = roles.roomLayouts[roles.layoutKeyOf(role)].head.show;
  updatePicker(headControls.picker, role, head.includes('picker'));
  headControls.leaveFoh.hidden = !head.includes('leave-foh');
  setLocked(headControls.leaveFoh, role.preview ? roles.previewLockText : null);
  headControls.viewAs.update();
  updateSolo(role, head.includes('solo'), mixer.layout ? mixer.layout.stripTop : null);
});
stageHooks.roomDuties.push((now) => {
  updateSidebar(now);
  updateAudienceRow(showsRoom() && pageState.live);
});
onStreamLevels((list) => takeBarLevels(list, performance.now(), showsRoom() && roles.roleContext().listener));
stageHooks.overActors.push((ctx, placed, W) => {
  if (!showsRoom()) return;
  if (roles.roleContext().listener) {
    const seats = new Map(((pageState.state && pageState.state.room_state && pageState.state.room_state.members) || []).map((m) => [m.id, m.seat || 'player']));
    const now = performance.now();
    for (const p of placed) {
      if (p.actor === walk.player || seats.get(p.actor.id) !== 'player') continue;
      const bar = barOf(p.actor.id, now);
      const x = Math.max(0, Math.min(W - 30 * STAGE_SCALE, p.cx - 15 * STAGE_SCALE));
      const y = Math.max(0, p.labelTop - 6 * STAGE_SCALE);
      drawLevelBar((bx, by, bw, bh, c) => { ctx.fillStyle = c; ctx.fillRect(x + (bx - 0) * STAGE_SCALE, y + by * STAGE_SCALE, bw * STAGE_SCALE, bh * STAGE_SCALE); }, 0, 0, bar.fill, bar.clip);
    }
  }
  const base = view.dpr * view.zoom;
  const ls = labelScale();
  drawSoloTags(ctx, placed, {
    isPlayer: (a) => a === walk.player, ls, textWidth,
    drawText: (text, x, y, color) => drawBitmapText(ctx, base, text, x, y, { color, scale: ls, align: 'center', outline: '#000', round: true }),
  });
});
setInterval(() => loadSignalThresholds(signedIn(), engineBridge), 1000);

// The player's look, the wardrobe, the setup panels, the HUD and the start-up watches.
stageHooks.playerLook = playerLook;
stageHooks.openWardrobe = () => openPanel('wardrobe');
lookHost.refreshFigure = () => setPlayerLook(playerLook());
setInterval(lookTick, 1000);
onPoll((state) => updateInputHint(state), '輸入提示');
onPoll((state) => updateReturnNotice(state), '回授提示');
installAudioSetup();
installBlockList();
installWardrobe();
installHud();
Object.assign(dialogHost, { hall: hallState, roomById, forgetRoom, openRoomCard, joinRoom });
installOpenRoom();
installHelp();
hallHooks.openHelp = openHelp;
hallHooks.helpOpen = () => helpState.open;
installHall();
// The music stand over the hall or beside the room's sidebar.
Object.assign(standHost, { inHall: hallShown, inRoom: showsRoom, stripTop: () => (mixer.layout ? mixer.layout.stripTop : null) });
installMusicStand();
noticeHost.steps.push(invitationFrame, () => inboxNotices());
noticeHost.inboxRect = inboxRect;
// The Jam panel and the user card run in the notices' frame.
installJamPanel();
installUserCard();
jamHost.hallDialogOpen = () => !!hallState.dialog;
cardHost.ownLook = () => playerLook();
stageHooks.openUserCard = (who) => openMemberCard(who.id, { name: who.name, look: who.look, me: who === walk.player });
const guarded = (label, fn) => () => { try { fn(); } catch (error) { engineBridge.logError(label, error); } };
noticeHost.steps.push(guarded('Jam 咖', () => renderJamPanel()), guarded('使用者小卡', () => renderUserCard()));
Object.assign(noticeHost, {
  jamRect: () => (jamPanelOpen() && jamPanel.root ? jamPanel.root.getBoundingClientRect() : null),
  shown: (u) => isShown(u, spaceContext.account(), (pageState.state && pageState.state.blocked) || []),
  following: (u) => isFollowing(findAccount(u.account_id) || u, jamPanel.overrides),
  openUserCard: (u, from) => openUserCard(u.account_id, u, from),
  openJamPanel: (tab) => openJamPanel(tab),
  followersSeen: () => { if (engineBridge.native) engineBridge.apiCall('PUT', '/v1/me/followers/seen').catch(() => {}); },
});
installNotices();
installUpdateFlow();
installStartup();

// A handle for the console and the browser tests.
window.__vtPage = {
  registerPanel, openPanel, closePanel, openPanelName, panelState, switchScene, showMessage,
  stage, view, walk, pageState, engineBridge, drawBitmapText, images, loadImage,
  accountFlags, jamTime, refreshAccount, badges, decor: { decorState, placementProblem, tipText }, roles, presence: roomPresence, actions, stageText: () => stageMessage.text,
  startupState, signInState, hudState, deviceChoice, blockListView, wardrobeState, inputHint, playerLook, signOut, panelTexts, pressControl,
  hallState, roomStreet, hallForm, entryState, openState, helpState, openHelp, leaveRoom, noticeStack, invitations, inbox, announcementPanel, campaignPanel,
  jamPanel, sentInvites, userCard, cardModel: () => cardModel(), openUserCard, openMemberCard,
  sidebar, mixer, liveState, roomChat, chimeState, chatView, chatBubbles, messages, levelStore, thresholdLoad, musicStand, openStand, updateProgress,
  catalogItem: (id) => catalog[id], anchorFor: (id, x, y) => anchorFor(catalog[id], x, y),
};

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', startPage);
else startPage();
