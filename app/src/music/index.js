// Music: what the band plays with. The music stand with the chart library, the chord charts and
// their editor. The stand is the overlay "music-stand" (the hall's tab and the sidebar's button).
import { logAs } from '../engine/engine-bridge.js';
import { installMusicStand, musicStand, openStand, closeStand, standEscape, standFrame } from './music-stand.js';

/** Registers the stand and gives it its turn in every frame. */
export function install(page) {
  page.overlays.register('music-stand', {
    kind: 'sheet', open: () => openStand(), close: closeStand, isOpen: () => musicStand.open,
    onKey: (event) => !event.isComposing && standEscape(),
  });
  installMusicStand();
  page.frame.on('update', () => standFrame(), logAs('譜架'));
}

// For the page's handle (the console and the browser tests).
export { musicStand, openStand };
