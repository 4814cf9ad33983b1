// The stage props' behaviour: labels, the animations that follow the engine's state (the
// metronome's pendulum, the backing-track machine, the mixer's faders, the desk's lights) and
// what Space in front of a prop opens, by the name of its panel or overlay.
import { catalog, twinkleKey, drawMixerProp, drawPgmProp, pgmKey } from './catalog.js';
import { openPanel } from './device.js';
import { openOverlay } from './overlays.js';
import { pageState, engineLive } from '../engine/page-state.js';
import { engineBridge } from '../engine/engine-bridge.js';
import { ownSeat } from '../engine/selectors.js';

// The sound-engineer seat has no metronome.
const fohSeat = () => engineLive() && ownSeat() === 'foh';

/** Gives the catalogue's stage props their labels, animations and what Space in front of them does. */
export function attachPropBehaviours() {
  const metronome = catalog.metronome;
  if (metronome) {
    metronome.label = '節拍器';
    metronome.animate = () => {
      const s = pageState.state;
      const m = s && s.room_state && s.room_state.metronome;
      if (!m || !m.on || !m.bpm || typeof s.metronome_beat_one_ago_ms !== 'number') return 'metronome-2';
      const b = (s.metronome_beat_one_ago_ms / 1000) * (m.bpm / 60);
      return 'metronome-' + Math.round((Math.sin(b * Math.PI) + 1) * 2);
    };
    metronome.onUse = () => {
      if (!fohSeat()) openPanel('metronome');
    };
  }
  if (catalog.pgm) {
    catalog.pgm.label = '伴奏機';
    catalog.pgm.animate = () => {
      const p = pageState.state && pageState.state.pgm;
      const file = !!(p && p.music);
      const playing = !!(p && p.playing);
      const head = p && p.length_s > 0 ? 7 + Math.min(16, Math.floor((p.position_s / p.length_s) * 17)) : null;
      return drawPgmProp(pgmKey(file, playing, head), { file, playing, head });
    };
    catalog.pgm.onUse = () => { openOverlay('pgm-player'); };
  }
  if (catalog.mixer) {
    catalog.mixer.label = '監聽混音器';
    catalog.mixer.animate = () => {
      const list = (pageState.state && pageState.state.channels) || [];
      drawMixerProp(list.map(([, c]) => c || {}));
      return 'mixer';
    };
  }
  if (catalog.desk) {
    catalog.desk.label = '錄音介面';
    catalog.desk.animate = () => {
      const s = pageState.state;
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
