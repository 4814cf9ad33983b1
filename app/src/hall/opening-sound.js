// Chiptune sounds while a room is being prepared: one effect per task and a short loop.
// Every sound is a small envelope on one master gain; the context is made or resumed inside
// the click that opens the room, because a page may only start sound from a user gesture.

const STORE_KEY = 'vt-opening-sound';
const STEP_S = 0.3;        // eighth notes at 100 beats per minute
const LOOK_AHEAD_S = 0.3;
const TICK_MS = 100;
const SUSPEND_MS = 1000;

const N = { C2: 65.4, E2: 82.4, F2: 87.3, G2: 98, A2: 110, C4: 261.6, D4: 293.7, E4: 329.6, G4: 392, A4: 440, C5: 523.3 };
const notes = (text) => text.split(' ').map((n) => (n === '–' ? null : N[n]));
export const MELODY = notes('E4 G4 A4 – G4 E4 D4 – C4 D4 E4 G4 E4 – D4 – E4 G4 A4 C5 A4 G4 E4 – D4 E4 D4 C4 D4 C4 – – '
  + 'G4 A4 C5 – A4 G4 E4 – D4 E4 G4 A4 G4 – E4 – C5 A4 G4 E4 G4 A4 C5 – A4 G4 E4 D4 C4 D4 – –');
const BASS_HALF = notes('C2 – C2 – G2 – G2 – A2 – A2 – F2 – G2 – C2 – C2 – E2 – G2 – A2 – G2 – F2 – – –');
export const BASS = [...BASS_HALF, ...BASS_HALF];
const TUNE_HZ = [41.2, 55, 73.4, 98];

function defaultStorage() {
  return {
    get: (k) => { try { return window.localStorage.getItem(k); } catch { return null; } },
    set: (k, v) => { try { window.localStorage.setItem(k, v); } catch { /* not remembered */ } },
  };
}

/** The opening sound; storage, the audio context's constructor and the timers may be passed in. */
export function createOpeningSound(deps = {}) {
  const storage = deps.storage || defaultStorage();
  const AudioContextClass = deps.AudioContext || (typeof window !== 'undefined' ? (window.AudioContext || window.webkitAudioContext) : undefined);
  const setTimer = deps.setInterval || ((fn, ms) => setInterval(fn, ms));
  const clearTimer = deps.clearInterval || ((id) => clearInterval(id));
  const later = deps.setTimeout || ((fn, ms) => setTimeout(fn, ms));
  let ctx = null;
  let master = null;
  let noiseBuffer = null;
  let loop = null;       // {timer, step, next}
  const playing = new Set();

  function ensure() {
    if (!AudioContextClass) return null;
    if (!ctx) {
      ctx = new AudioContextClass();
      noiseBuffer = ctx.createBuffer(1, ctx.sampleRate, ctx.sampleRate);
      const data = noiseBuffer.getChannelData(0);
      for (let i = 0; i < data.length; i++) data[i] = Math.random() * 2 - 1;
    }
    if (!master) {
      master = ctx.createGain();
      master.gain.value = 0.5;
      master.connect(ctx.destination);
    }
    return ctx;
  }

  function track(source, end) {
    playing.add(source);
    source.onended = () => playing.delete(source);
    source.stop(end);
  }

  // An envelope: "pluck" decays to silence over the length, "hold" keeps the level until 20 ms before the end.
  function envelope(gain, level, at, len, shape) {
    const g = gain.gain;
    g.setValueAtTime(0, at);
    g.linearRampToValueAtTime(level, at + 0.01);
    if (shape === 'hold') {
      g.setValueAtTime(level, Math.max(at + 0.01, at + len - 0.02));
      g.linearRampToValueAtTime(0, at + len);
    } else {
      g.exponentialRampToValueAtTime(0.0001, at + len);
    }
  }

  function tone(type, from, to, len, level, delay = 0, shape = 'pluck', base = null) {
    if (!sound.on || !ensure()) return;
    const at = (base === null ? ctx.currentTime : base) + delay;
    const osc = ctx.createOscillator();
    const gain = ctx.createGain();
    osc.type = type;
    osc.frequency.setValueAtTime(from, at);
    if (to !== from) osc.frequency.exponentialRampToValueAtTime(to, at + len);
    envelope(gain, level, at, len, shape);
    osc.connect(gain);
    gain.connect(master);
    osc.start(at);
    track(osc, at + len);
  }

  function noise(len, level, highPass, delay = 0, base = null) {
    if (!sound.on || !ensure()) return;
    const at = (base === null ? ctx.currentTime : base) + delay;
    const src = ctx.createBufferSource();
    src.buffer = noiseBuffer;
    const filter = ctx.createBiquadFilter();
    filter.type = 'highpass';
    filter.frequency.value = highPass;
    const gain = ctx.createGain();
    gain.gain.setValueAtTime(level, at);
    gain.gain.exponentialRampToValueAtTime(0.0001, at + len);
    src.connect(filter);
    filter.connect(gain);
    gain.connect(master);
    src.start(at);
    track(src, at + len);
  }

  function meow(delay = 0, base = null) {
    if (!sound.on || !ensure()) return;
    const at = (base === null ? ctx.currentTime : base) + delay;
    const len = 0.6;
    const filter = ctx.createBiquadFilter();
    filter.type = 'lowpass';
    filter.frequency.setValueAtTime(1800, at);
    filter.frequency.linearRampToValueAtTime(2600, at + len * 0.35);
    filter.frequency.linearRampToValueAtTime(1200, at + len);
    const level = ctx.createGain();
    level.gain.setValueAtTime(0, at);
    level.gain.linearRampToValueAtTime(0.1, at + 0.05);
    level.gain.setValueAtTime(0.1, at + len * 0.6);
    level.gain.linearRampToValueAtTime(0, at + len);
    const tremolo = ctx.createOscillator();
    const depth = ctx.createGain();
    tremolo.frequency.setValueAtTime(8, at);
    depth.gain.value = 0.25 * 0.1;
    tremolo.connect(depth);
    depth.connect(level.gain);
    filter.connect(level);
    level.connect(master);
    for (const [type, k] of [['triangle', 1], ['square', 2]]) {
      const osc = ctx.createOscillator();
      const g = ctx.createGain();
      osc.type = type;
      osc.frequency.setValueAtTime(760 * k, at);
      osc.frequency.linearRampToValueAtTime(890 * k, at + len * 0.35);
      osc.frequency.setValueAtTime(890 * k, at + len * 0.5);
      osc.frequency.linearRampToValueAtTime(740 * k, at + len);
      g.gain.value = 0.12;
      osc.connect(g);
      g.connect(filter);
      osc.start(at);
      track(osc, at + len);
    }
    tremolo.start(at);
    track(tremolo, at + len);
  }

  function scheduleStep(k, at) {
    const melody = MELODY[k % 64];
    const bass = BASS[k % 64];
    if (melody) tone('square', melody, melody, 0.27, 0.035, 0, 'hold', at);
    if (bass) tone('triangle', bass, bass, 0.54, 0.07, 0, 'hold', at);
    const bar = k % 32;
    if (k % 2 === 0 && bar < 30) noise(0.03, k % 4 === 0 ? 0.02 : 0.012, 6000, 0, at);
    if (bar === 30) meow(0, at);
  }

  function pump() {
    if (!loop || !ctx) return;
    while (loop.next < ctx.currentTime + LOOK_AHEAD_S) {
      scheduleStep(loop.step, loop.next);
      loop.step += 1;
      loop.next += STEP_S;
    }
  }

  function startLoop() {
    if (loop || !sound.on || !ensure()) return;
    loop = { step: 0, next: ctx.currentTime + 0.1, timer: setTimer(pump, TICK_MS) };
    pump();
  }

  function stopLoop() {
    if (!loop) return;
    clearTimer(loop.timer);
    loop = null;
  }

  function silence() {
    stopLoop();
    for (const source of [...playing]) {
      try { source.stop(); } catch { /* already ended */ }
    }
    playing.clear();
  }

  const sound = {
    on: storage.get(STORE_KEY) !== 'off',
    playing: false,
    unlock() {
      if (!ensure()) return;
      if (ctx.state === 'suspended' && ctx.resume) ctx.resume().catch(() => { /* stays silent */ });
    },
    start() {
      sound.playing = true;
      startLoop();
    },
    stop() {
      sound.playing = false;
      silence();
      if (master) {
        master.gain.value = 0;
        master.disconnect();
        master = null;
      }
      if (ctx) {
        const c = ctx;
        later(() => { if (!sound.playing && c.state === 'running' && c.suspend) c.suspend().catch(() => {}); }, SUSPEND_MS);
      }
    },
    setOn(on) {
      sound.on = !!on;
      storage.set(STORE_KEY, sound.on ? 'on' : 'off');
      if (!sound.on) silence();
      else if (sound.playing) startLoop();
    },
    toggle() { sound.setOn(!sound.on); },
    door() {
      tone('sawtooth', 95, 150, 0.7, 0.05, 0, 'hold');
      noise(0.25, 0.03, 800);
      tone('square', 600, 300, 0.08, 0.04, 0.75);
    },
    lights() {
      for (const d of [0, 0.2, 0.5]) noise(0.03, 0.08, 4000, d);
      tone('square', 55, 55, 0.9, 0.02, 0.1, 'hold');
      tone('square', 1200, 1800, 0.25, 0.05, 1.05);
    },
    pop(k = 0) {
      tone('square', 350 + 15 * k, 820, 0.08, 0.06);
      noise(0.05, 0.03, 2000);
    },
    thud() {
      tone('triangle', 120, 60, 0.18, 0.1);
      noise(0.08, 0.04, 400);
    },
    tune(k = 0) {
      const f = TUNE_HZ[((k % 4) + 4) % 4];
      tone('triangle', f, f, 0.9, 0.12);
    },
    ready() {
      [523, 659, 784, 1047].forEach((f, i) => tone('square', f, f, 0.25, 0.06, i * 0.11));
      tone('square', 1047, 1047, 0.6, 0.06, 0.5, 'hold');
    },
    meow,
  };
  return sound;
}
