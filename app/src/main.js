// Entry of the page bundle.
import { buildCatalog } from './catalog.js';
import { furnitureArt, themeArt, giftSheet } from '../build/gen/art-data.js';
import { imageSources, startPage } from './startup.js';
import { installStageInput, switchScene, stage, view, showMessage, loadImage } from './stage.js';
import { installPanelKeys, installPanelPointer, registerPanel, openPanel, closePanel, openPanelName, panelState } from './device.js';
import { canvas } from './stage.js';
import { engineBridge } from './engine-bridge.js';
import { pageState } from './page-state.js';
import { spaceContext } from './space.js';
import { walk } from './walking.js';
import { drawBitmapText } from './bitmap-text.js';
import { images } from './images.js';

buildCatalog((key, address) => imageSources.push([key, address]), { furniture: furnitureArt, themes: themeArt, giftSheet });
installStageInput();
installPanelKeys();
installPanelPointer(canvas);

spaceContext.engine = () => pageState.live;
spaceContext.roomId = () => (pageState.state && pageState.state.room_id) || null;
spaceContext.account = () => {
  const s = pageState.state;
  return s && s.mode && s.signed_in !== false && s.account ? s.account.account_id || null : null;
};
spaceContext.ownedItems = () => [];
spaceContext.report = (name, params) => engineBridge.report(name, params);
spaceContext.apiCall = (...args) => (engineBridge.native ? engineBridge.apiCall(...args) : Promise.reject(new Error('連不上伺服器')));

// A handle for the console and the browser tests.
window.__vtPage = {
  registerPanel, openPanel, closePanel, openPanelName, panelState, switchScene, showMessage,
  stage, view, walk, pageState, engineBridge, drawBitmapText, images, loadImage,
};

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', startPage);
else startPage();
