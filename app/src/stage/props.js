// The stage props' behaviour: labels, the animations that follow the engine's state (the
// metronome's pendulum, the backing-track machine, the mixer's faders, the desk's lights) and
// what Space in front of a prop opens, by the name of its panel or overlay.
import { catalog, twinkleKey, drawMixerProp, drawPgmProp, pgmKey } from './catalog.js';
import { openPanel } from './device.js';
import { actions } from './actions.js';
import { engineLive, snapshot } from '../engine/page-state.js';
import { engineBridge } from '../engine/engine-bridge.js';
import { ownSeat, channelList } from '../engine/selectors.js';

// The sound-engineer seat has no metronome.
const fohSeat = () => engineLive() && ownSeat() === 'foh';
export const FOH_NO_METRONOME = '音控席沒有節拍器';

// What the features that own a prop's state give it to show each frame: the metronome's picture
// key (from its model, so it swings smoothly between polls) and the own backing track's parts.
export const propSources = {
  metronome: () => 'metronome-2',
  pgm: () => ({ file: false, playing: false, head: null }),
};
/** Gives prop `name` the function its picture is computed from every frame. */
export function setPropSource(name, fn) {
  propSources[name] = fn;
}

/** Gives the catalogue's stage props their labels, animations and what Space in front of them does. */
export function attachPropBehaviours() {
  const metronome = catalog.metronome;
  if (metronome) {
    metronome.label = '節拍器';
    metronome.animate = (now) => propSources.metronome(now);
    metronome.onUse = () => {
      if (fohSeat()) return FOH_NO_METRONOME;
      openPanel('metronome');
      return undefined;
    };
  }
  if (catalog.pgm) {
    catalog.pgm.label = '伴奏機';
    catalog.pgm.animate = () => {
      const parts = propSources.pgm();
      return drawPgmProp(pgmKey(parts.file, parts.playing, parts.head), parts);
    };
    catalog.pgm.onUse = () => actions.focusPlayer();
  }
  if (catalog.mixer) {
    catalog.mixer.label = '監聽混音器';
    catalog.mixer.animate = () => {
      const list = channelList();
      drawMixerProp(list.map(([, c]) => c || {}));
      return 'mixer';
    };
  }
  if (catalog.desk) {
    catalog.desk.label = '錄音介面';
    catalog.desk.animate = () => {
      const s = snapshot();
      if (!engineBridge.native || !s || !Array.isArray(s.input_levels) || !s.input_levels.length) return 'desk-0';
      const chosen = Array.isArray(s.inputs) && s.inputs.length ? s.inputs.map((c) => s.input_levels[c - 1]) : s.input_levels;
      const values = chosen.filter((v) => typeof v === 'number' && Number.isFinite(v));
      if (!values.length) return 'desk-0';
      const top = Math.max(...values);
      return top < -50 ? 'desk-0' : top < -12 ? 'desk-1' : top < -3 ? 'desk-2' : 'desk-3';
    };
    catalog.desk.onUse = () => openPanel('setup');
  }
  if (catalog.wardrobe) {
    catalog.wardrobe.label = '衣櫃';
    catalog.wardrobe.onUse = () => openPanel('wardrobe');
  }
  for (const item of Object.values(catalog)) {
    if (item.twinkle) item.animate = (now) => twinkleKey(item, now);
  }
}
