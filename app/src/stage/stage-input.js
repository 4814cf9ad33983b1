// The stage's input (window listeners, not through the key capture): walking keys, Space to
// act on what the player faces, a press on the message, the context menu, drag and drop, and
// refitting on resize. installStage wires the stage's own modules to each other.
import { stageMessage, showMessage, dismissMessage } from '../base/stage-message.js';
import { imageSources } from '../base/images.js';
import { engineBridge } from '../engine/engine-bridge.js';
import { playerLook, onLookChange, lookTick } from '../avatar/player-look.js';
import { pageState } from '../engine/page-state.js';
import { stage, view, canvas, ctx, currentScene, applyLayout, fitCanvas, switchScene } from './stage.js';
import { walk, keyDown, keyUp, clearHeldKeys, facingBlocker, KEY_DIRECTIONS, keepActorsInside, setPlayerLook } from './walking.js';
import { buildCatalog } from './catalog.js';
import { panelHost, openPanelName, installPanelKeys, installPanelPointer } from './device.js';
import { decorHost, decorState, toggleDecorating, installDecorating } from './decorating.js';
import { spaceContext, loadAccountSpace } from './space.js';
import { anyOpen } from './overlays.js';
import { actions } from './actions.js';
import { furnitureArt, themeArt, giftSheet } from '../../build/gen/art-data.js';
import { isField, isTextField } from '../base/dom.js';

const base = () => view.dpr * view.zoom;


function act() {
  if (stageMessage.text) {
    dismissMessage();
    return;
  }
  if (anyOpen() || !walk.player) return;
  const target = facingBlocker();
  if (!target || target === true) return;
  if (target.look) {
    if (target.id !== undefined || !engineBridge.native) actions.openUserCard(target);
    else showMessage(target.name + ':嗨!要一起練團嗎?');
    return;
  }
  if (typeof target.onUse === 'function') {
    const text = target.onUse();
    if (typeof text === 'string' && text) showMessage(text);
  }
}

function installStageInput() {
  window.addEventListener('keydown', (event) => {
    const t = event.target;
    if (event.code === 'Backspace' && !isTextField(t)) event.preventDefault();
    if (isField(t, true)) return;
    if (KEY_DIRECTIONS[event.code]) {
      keyDown(event);
      return;
    }
    if (event.code === 'Space') {
      event.preventDefault();
      if (!event.repeat) act();
    }
  });
  window.addEventListener('keyup', (event) => keyUp(event.code));
  window.addEventListener('blur', () => clearHeldKeys());
  canvas.addEventListener('pointerdown', (event) => {
    if (!stageMessage.text) return;
    dismissMessage();
    event.stopImmediatePropagation();
    event.preventDefault();
    const swallow = (e) => {
      e.stopImmediatePropagation();
      e.preventDefault();
    };
    canvas.addEventListener('click', swallow, { capture: true, once: true });
  }, true);
  window.addEventListener('contextmenu', (event) => {
    const t = event.target;
    if (isTextField(t)) return;
    const sel = window.getSelection && window.getSelection();
    if (sel && String(sel) && t && t.closest && t.closest('.chat-lines')) return;
    event.preventDefault();
  });
  window.addEventListener('dragover', (e) => e.preventDefault());
  window.addEventListener('drop', (e) => e.preventDefault());
  window.addEventListener('resize', () => {
    fitCanvas();
    if (currentScene()) {
      applyLayout();
      keepActorsInside();
    }
  });
  panelHost.canvas = canvas;
  panelHost.base = base;
  panelHost.inSpace = () => stage.key === 'space';
  panelHost.decorating = () => decorState.on;
  panelHost.setDecorating = (on) => toggleDecorating(on);
  Object.assign(decorHost, {
    sceneKey: () => stage.key,
    scene: () => currentScene(),
    rebuild: (layout) => applyLayout(layout),
    refit: () => fitCanvas(),
    goHall: () => switchScene('hall'),
    canvasUnits: (event) => {
      const r = canvas.getBoundingClientRect();
      return { x: ((event.clientX - r.left) * view.viewW) / r.width, y: ((event.clientY - r.top) * view.viewH) / r.height };
    },
    camera: () => view.camera,
    base,
    ctx,
    canvas,
    panelOpen: () => !!openPanelName(),
  });
  spaceContext.scene = () => stage.key;
  spaceContext.rebuild = () => applyLayout();
}

/**
 * Wires the stage: the catalogue and its images, the input, the canvas panels, decorating, the
 * player's figure and its one-second tick, and the account's copy of the space (read once per
 * sign-in, asked once a second).
 */
export function installStage() {
  buildCatalog((key, address) => imageSources.push([key, address]), { furniture: furnitureArt, themes: themeArt, giftSheet });
  installStageInput();
  installDecorating();
  installPanelKeys();
  installPanelPointer(canvas);
  onLookChange(() => setPlayerLook(playerLook()));
  setInterval(lookTick, 1000);
  setInterval(() => { if (pageState.live) loadAccountSpace(); }, 1000);
}
