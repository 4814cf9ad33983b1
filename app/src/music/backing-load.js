// What the backing-track player and the YouTube tracks share: the player's own track and the
// room's, the load attempts (each a number; a newer attempt, a cancel or leaving the room makes
// older ones stale), the commands to the engine, and prototype mode's own track.
import { later } from '../base/frame.js';
import { showMessage } from '../base/stage-message.js';
import { engineBridge, messageOf, GENERIC_ERROR, engineCommand } from '../engine/engine-bridge.js';
import { snap, snapshot } from '../engine/page-state.js';
import { createProtoPgm, protoControl, advanceProto, PROTO_LOAD_MS } from './backing-model.js';

export const LOAD_CHECK_MS = 300;
export const LOAD_GIVE_UP_MS = 60000;

export const backingHost = {
  now: () => performance.now(),
  native: () => engineBridge.native,
};

export const backing = { job: 0, proto: createProtoPgm() };

// The YouTube attempt's state (its phase and error end with every new load attempt).
export const youtubeJob = {
  can: false, label: null, phase: null, url: '', mb: 0, done: 0, total: 0, error: null, busy: false, loaded: null,
  recent: [], recentOwner: null, ticket: null,
};

/** The player's own track: the snapshot's, or the prototype's. */
export function myPgm() {
  if (!backingHost.native()) {
    advanceProto(backing.proto, backingHost.now());
    return backing.proto;
  }
  return snap().pgm || null;
}
/** The room's shared track, or null. */
export function roomPgm() {
  if (!backingHost.native()) return null;
  const rs = snap().room_state;
  return (rs && rs.pgm) || null;
}
/** The player's member id (null outside a room and in prototype mode). */
export const ownId = () => {
  const rs = backingHost.native() ? snap().room_state : null;
  return rs ? rs.you : null;
};

/** A new load attempt: every older one becomes stale, and the YouTube phase and error end. */
export function newLoadJob() {
  backing.job += 1;
  youtubeJob.phase = null;
  youtubeJob.error = null;
  return backing.job;
}

/** Sends a command for the backing track; the own track's play and discard show at once. */
export function controlPgm(cmd) {
  if (!backingHost.native()) {
    protoControl(backing.proto, cmd, backingHost.now());
    return Promise.resolve();
  }
  const sent = engineCommand('pgm.control', cmd).catch((error) => showMessage(messageOf(error, GENERIC_ERROR)));
  const own = snap().pgm;
  if (own && cmd.owner === undefined) {
    if (typeof cmd.play === 'boolean') own.playing = cmd.play;
    if (cmd.discard) own.pending = null;
  }
  return sent;
}

/**
 * Waits for a load's outcome: a newer snapshot than `stateAtStart` with nothing loading; then
 * `done(ok)` (ok without an error). Gives up silently after 60 s.
 */
export function awaitLoadOutcome(done, stateAtStart) {
  const started = backingHost.now();
  const check = () => {
    const pgm = snap().pgm || {};
    if (snapshot() !== stateAtStart && !pgm.loading) {
      done(!pgm.error);
      return;
    }
    if (backingHost.now() - started < LOAD_GIVE_UP_MS) later(check, LOAD_CHECK_MS);
  };
  later(check, LOAD_CHECK_MS);
}

/** Prototype mode: a chosen file loads for 600 ms, then waits as the pending track. */
export function protoLoad(name, job = backing.job) {
  const p = backing.proto;
  p.loading = name;
  p.error = null;
  later(() => {
    if (job !== backing.job) return;
    p.loading = null;
    p.pending = { music: name, source: 'file' };
  }, PROTO_LOAD_MS);
}

/** Leaving the room scene: every running attempt becomes stale; the prototype's track ends. */
export function backingLeftRoom() {
  newLoadJob();
  if (!backingHost.native()) backing.proto = createProtoPgm();
}
