// Entry of the page bundle.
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

// The road into the personal space until the hall offers it.
const spaceButton = document.createElement('button');
spaceButton.type = 'button';
spaceButton.id = 'space-btn';
spaceButton.textContent = '布置我的空間';
spaceButton.addEventListener('click', () => {
  switchScene('space');
  toggleDecorating(true);
});
document.getElementById('decor-btn').before(spaceButton);
stageHooks.sceneShown.push((key) => { spaceButton.hidden = key !== 'lobby'; });
// The account's copy of the space is read once per sign-in.
setInterval(() => { if (pageState.live) loadAccountSpace(); }, 1000);

// A handle for the console and the browser tests.
window.__vtPage = {
  registerPanel, openPanel, closePanel, openPanelName, panelState, switchScene, showMessage,
  stage, view, walk, pageState, engineBridge, drawBitmapText, images, loadImage,
  accountFlags, jamTime, refreshAccount, badges, decor: { decorState, placementProblem, tipText },
  catalogItem: (id) => catalog[id], anchorFor: (id, x, y) => anchorFor(catalog[id], x, y),
};

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', startPage);
else startPage();
