// The output callback: order of the work, the room mix, the generated streams, the taps, the
// output stage and the statistics. Runs on the output device's thread only.
#include "engine/rt/client.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "core/mix/engine_rate.h"

namespace vt::client {
namespace {

using cells::ChannelWord;

// No bound is checked here: n must not exceed the bus. on_output keeps each chunk within
// kBusSamples engine frames.
std::span<float> head(Bus& bus, std::size_t n) { return {bus.data(), n}; }
// Unlike the Bus overload this one clamps, so the span can be shorter than n when the vector is.
std::span<float> head(std::vector<float>& v, std::size_t n) { return {v.data(), std::min(n, v.size())}; }

void clear(Bus& bus, std::size_t n) { std::fill_n(bus.begin(), n, 0.0f); }

// The gain convention of the room mix: silent when muted or left out by a solo; the level in
// dB with −60 and below silent and at most +24.
float word_gain(const ChannelWord& w, bool solo_active) {
  // Muted or soloed-out sources get exactly 0.0f, which mix_peers compares against to skip the
  // source. Mute wins over the source's own solo.
  if ((solo_active && !w.solo) || w.mute) return 0.0f;
  return live::db_gain(static_cast<float>(w.level_db));
}
// Pan is stored in signed hundredths: 50 becomes 0.5. The clamp matters because the byte reaches
// −128, which would otherwise give −1.28.
float word_pan(const ChannelWord& w) { return std::clamp(w.pan / 100.0f, -1.0f, 1.0f); }

float peak_of(std::span<const float> x) {
  float p = 0.0f;
  for (float v : x) p = std::max(p, std::fabs(v));  // max() keeps p when v is not a number
  return p;
}

// How many engine frames the resampler needs to yield d device frames: the last one is read at (d
// − 1) × step + phase, and the count is that index plus one. With step 1.0884 (48000/44100), d =
// 441 and phase 0 the position is 478.9, so 479 frames; phase 0.5 makes it 480. The d == 0 case
// returns early because d − 1 would wrap.
std::uint64_t engine_frames(const OutputState& s, std::size_t d) {
  if (!s.convert || d == 0) return d;
  const double x = std::floor(double(d - 1) * s.to_device_left.step + s.to_device_left.phase);
  return stats::saturate_u64(x) + 1;
}

// One chunk's shared values.
struct Chunk {
  OutputState& s;
  const cells::Cells& core;
  room_link::LinkMedia* link;
  room_link::ChildLink* metronome_link;
  live_feed::ListenState* listen;
  std::uint64_t now;
  std::uint32_t space;
  std::size_t n;  // engine frames
  std::size_t d;  // device frames

  bool solo = false;
  std::uint32_t metronome_id = cells::kNoSource;
  std::uint32_t pgm_id = cells::kNoSource;
  live::PanGains metronome{1.0f, 1.0f};  // gain × pan gains

  // Set by open_taps only after the block was begun or the lock taken, so later stages test these
  // two pointers, not the ones handed to run_chunk.
  record_feed::RecordShared* rec = nullptr;  // open taps
  live_feed::PushState* push = nullptr;
  std::size_t tracks = 0;
  bool ear = false;
  std::size_t rows = 0;
  bool live = false;
  bool via_listener = false;

  // Stays infinite when no unpaused peer was read in this chunk; publish_statistics then leaves
  // queue_low alone.
  double min_depth = std::numeric_limits<double>::infinity();
  float room_gain = 0.0f;
};

// ---- taps ------------------------------------------------------------------------------

void open_taps(Chunk& c, record_feed::RecordShared* rec, live_feed::PushState* push) {
  const std::size_t n = c.n;
  // If the recorder refuses the block, c.rec stays null, so nothing is added to its rows and
  // close_taps does not end a block that never began.
  if (rec && record_feed::begin_block(*rec, n)) c.rec = rec;
  // The callback may not wait, so a busy lock just means this chunk is not pushed. Once taken, the
  // lock is held until close_taps.
  if (push && push->lock.try_lock() == own_track::TryLock::Try::taken) {
    c.push = push;
    std::vector<float>& b = push->stems;  // capacity reserved by its owner: no allocation
    // Block layout: frame count, track count (filled in by close_taps), then per track an id,
    // flags and 2n interleaved samples. The own track comes first, so with n = 240 the block
    // starts at 484 floats.
    b.resize(4 + 2 * n);
    std::fill(b.begin(), b.end(), 0.0f);
    b[0] = float(n);
    b[3] = live_feed::kOwnInput;
    const own_track::Read r = own_track::read(push->own, n, std::span<float>(b).subspan(4));
    if (r.read) {
      b[2] = float(r.own_id);
      c.tracks = 1;
    } else {
      // Without own audio the block shrinks back to its two header floats, so the first push_track
      // writes where the own track would have been.
      b.resize(2);
      c.tracks = 0;
    }
  }
  const cells::Cells& core = c.core;
  const bool paused = c.link && c.link->room_pause.load(std::memory_order_relaxed) != 0;
  const bool live = core.taps.ear_live.load(std::memory_order_relaxed);
  if (core.mix.room_audio.load(std::memory_order_relaxed) && !paused &&
      (live || core.taps.ear_meter.load(std::memory_order_relaxed)) &&
      core.taps.ear.lock.try_lock() == own_track::TryLock::Try::taken) {
    // The ear lock stays held from here to ear_mix, which releases it; ear_row relies on that when
    // it writes rows and tags.
    c.ear = true;
    live_feed::EarBlock& ear = core.taps.ear;
    const own_track::Read r = own_track::read(ear.own, n, head(ear.rows, 2 * n));
    if (r.read) {
      ear.tags[0] = {static_cast<std::uint16_t>(r.own_id), false, false};
      c.rows = 1;
    }
    // The flag was read once above and is reused here, so the decision to open the ear and the
    // later choice of what is heard cannot disagree. It stays false when the lock was busy, and
    // the room mix is then played.
    c.live = live;
    c.via_listener = live && core.taps.listener_running.load(std::memory_order_relaxed);
  }
}

void push_track(Chunk& c, std::uint32_t id, float flags, std::span<const float> left,
                std::span<const float> right) {
  // The own track counts towards the limit too. Sources past it are left out of the push for this
  // chunk but are still mixed and recorded.
  if (!c.push || c.tracks >= live_feed::kMaxTracks) return;
  std::vector<float>& b = c.push->stems;
  const std::size_t at = b.size();
  // Each track appends its id, its flags and n interleaved pairs: 482 floats for n = 240. The size
  // stays even, which close_taps needs to count the block in pairs.
  b.resize(at + 2 + 2 * c.n);
  b[at] = float(id);
  b[at + 1] = flags;
  for (std::size_t i = 0; i < c.n; ++i) {
    b[at + 2 + 2 * i] = left[i];
    b[at + 3 + 2 * i] = right[i];
  }
  ++c.tracks;
}

void ear_row(Chunk& c, std::uint32_t id, bool mute, bool dry, std::span<const float> left,
             std::span<const float> right) {
  if (!c.ear || c.rows >= live_feed::kMaxTracks) return;
  live_feed::EarBlock& ear = c.core.taps.ear;
  // Rows are a full block apart even when n is smaller; ear_mix computes the same offsets when it
  // reads them back.
  float* row = ear.rows.data() + c.rows * 2 * live_feed::kBlockFrames;
  for (std::size_t i = 0; i < c.n; ++i) {
    row[2 * i] = left[i];
    row[2 * i + 1] = right[i];
  }
  ear.tags[c.rows] = {static_cast<std::uint16_t>(id), mute, dry};
  ++c.rows;
}

void close_taps(Chunk& c) {
  if (c.push) {
    live_feed::PushState& p = *c.push;
    // The track count is known only now that every source had its turn, so the slot reserved in
    // open_taps is filled last.
    p.stems[1] = float(c.tracks);
    const std::size_t pairs = p.stems.size() / 2;
    // A block goes into the ring whole or not at all, so the ring never holds part of one. When
    // there is no room the block is dropped and counted, and the lock is released either way.
    if (p.ring.free_frames() >= pairs) {
      (void)p.ring.stage_frames(head(p.stems, 2 * pairs));  // the room was checked just above
      p.ring.commit();
    } else {
      p.overflows.fetch_add(1, std::memory_order_relaxed);
    }
    p.lock.unlock();
  }
  if (c.rec) record_feed::end_block(*c.rec, c.n);
}

// ---- the room mix ------------------------------------------------------------------------

void prepare_mix(Chunk& c) {
  const cells::Cells& core = c.core;
  // Both source ids are read once per chunk, so the solo decision, the gains and the taps all
  // speak of the same source even if another thread changes an id meanwhile.
  c.metronome_id = core.metronome.metronome_id.load(std::memory_order_relaxed);
  c.pgm_id = core.pgm.source_id.load(std::memory_order_relaxed);
  const bool has_metronome = c.metronome_id != cells::kNoSource;
  const ChannelWord metronome = cells::unpack_channel(
      has_metronome ? cells::channel_word(core.mix, c.metronome_id) : 0);
  const bool metronome_on = clicker::from_word(core.metronome.metronome_word.load(std::memory_order_relaxed)).on;

  // Only sources that can be heard raise solo: active peers, the backing track if it has an id
  // (playing or not), and the metronome only while switched on. A solo left on a source that is
  // gone therefore does not silence the room.
  bool solo = false;
  for (const PeerSlot& p : c.s.peers)
    if (p.active && cells::unpack_channel(cells::channel_word(core.mix, p.source_id)).solo)
      solo = true;
  if (!solo && c.pgm_id != cells::kNoSource)
    solo = cells::unpack_channel(cells::channel_word(core.mix, c.pgm_id)).solo;
  if (!solo && metronome_on && has_metronome) solo = metronome.solo;
  c.solo = solo;

  // Without an id the gains keep their default of 1, so the local click is heard at unity.
  if (has_metronome) c.metronome = live::pan_gains(word_gain(metronome, solo), word_pan(metronome));

  clear(c.s.main_left, c.n);
  clear(c.s.main_right, c.n);
  clear(c.s.dry_left, c.n);
  clear(c.s.dry_right, c.n);
}

void mix_peers(Chunk& c) {
  OutputState& s = c.s;
  const cells::Cells& core = c.core;
  const std::size_t n = c.n;
  for (std::size_t i = 0; i < s.peers.size(); ++i) {
    PeerSlot& p = s.peers[i];
    cells::MemberMeter* meter = i < core.mix.member_meters.size() ? &core.mix.member_meters[i] : nullptr;
    // Meters belong to slots, not members, so an empty slot has its meter cleared on every chunk;
    // otherwise a departed member would stay on show.
    if (!p.active) {
      if (meter) {
        meter->id_plus_one.store(0, std::memory_order_relaxed);
        meter->peak.store(0, std::memory_order_relaxed);
      }
      continue;
    }
    const std::span<float> left = head(p.work_left, n);
    const std::span<float> right = head(p.work_right, n);
    if (!p.paused) {
      jitter::read(p.left, left);
      jitter::read(p.right, right);
      c.min_depth = std::min(c.min_depth, jitter::depth(p.left));
    } else {
      // A paused peer is fed on as silence instead of being skipped, so the push and ear still
      // carry its row in this chunk.
      std::fill(left.begin(), left.end(), 0.0f);
      std::fill(right.begin(), right.end(), 0.0f);
    }
    if (meter) {
      meter->id_plus_one.store(std::uint32_t(p.source_id) + 1, std::memory_order_relaxed);
      stats::raise_level(meter->peak, peak_of(left));
      stats::raise_level(meter->peak, peak_of(right));
    }

    const bool dry = cells::is_dry(core.mix, p.source_id);
    const bool is_metronome = p.source_id == c.metronome_id;
    // The own echo stays out of the push and the ear, which already took the own stream in
    // open_taps; it would otherwise be there twice. It still reaches the room mix.
    if (!p.echo) {
      push_track(c, p.source_id, (dry ? live_feed::kDry : 0.0f) + (is_metronome ? live_feed::kDefaultMute : 0.0f),
                 left, right);
      ear_row(c, p.source_id, is_metronome, dry, left, right);
    }
    // The recorder's member track takes the samples before gain, pan, tone, mute and solo, so a
    // member muted here is still recorded on that track.
    if (c.rec && !p.echo) record_feed::add_member(*c.rec, p.source_id, p.channels, left, right);
    // The mix track hears every member (not the own echo) as the room mix shapes them.
    const bool mixed = c.rec && c.rec->plan.mix && !p.echo;

    const ChannelWord word = cells::unpack_channel(cells::channel_word(core.mix, p.source_id));
    const float gain = word_gain(word, c.solo);
    // Taps and meters were served above, so a silent source skips only the mixing, and its tone
    // filter does not advance.
    if (gain == 0.0f) continue;
    Bus& dest_left = dry ? s.dry_left : s.main_left;
    Bus& dest_right = dry ? s.dry_right : s.main_right;
    if (mixed) {
      // The shaped signal is needed in both the bus and the mix track, but the tone filter keeps
      // state and may run just once per chunk. It is rendered into scratch, cleared first because
      // tone_mix adds to its outputs, and then copied to both places.
      clear(s.scratch_left, n);
      clear(s.scratch_right, n);
      tone_mix(p.tone, head(s.scratch_left, n), head(s.scratch_right, n), left, right, n, gain,
               word_pan(word), word.hicut);
      for (std::size_t k = 0; k < n; ++k) {
        dest_left[k] += s.scratch_left[k];
        dest_right[k] += s.scratch_right[k];
      }
      record_tap(n, c.rec->rows[record_feed::kMixTrack], head(s.scratch_left, n), head(s.scratch_right, n),
                 1.0f, 1.0f);
    } else {
      tone_mix(p.tone, head(dest_left, n), head(dest_right, n), left, right, n, gain,
               word_pan(word), word.hicut);
    }
  }
}

void room_reverb(Chunk& c) {
  OutputState& s = c.s;
  // The reverb block is begun on each chunk, also when the wet level turns out to be 0 and the
  // per-frame work is skipped.
  const float wet = reverb::begin_block(s.reverb, cells::room_reverb(c.space));
  if (wet > 0.0f) {
    for (std::size_t i = 0; i < c.n; ++i) {
      const reverb::Frame f = reverb::process(s.reverb, s.main_left[i], s.main_right[i]);
      s.main_left[i] += f.left * wet;
      s.main_right[i] += f.right * wet;
    }
  }
  // Dry sources join after the reverb and so bypass it. The metronome and backing track escape it
  // as well, because run_chunk adds them to the main bus later.
  for (std::size_t i = 0; i < c.n; ++i) {
    s.main_left[i] += s.dry_left[i];
    s.main_right[i] += s.dry_right[i];
  }
}

// ---- generated streams -----------------------------------------------------------------

void send_block(std::span<std::uint8_t> datagram, std::size_t length, const udp::Socket& socket,
                const room_link::LinkMedia* link) {
  // A length of 0 means there is no sealed packet to send, and without a relay address there is
  // nowhere to send it; both drop the block quietly.
  if (length == 0 || !link || !link->relay) return;
  socket.send_to(datagram.first(length), *link->relay);  // a failed send loses this block only
}

void metronome(Chunk& c) {
  OutputState& s = c.s;
  const cells::Cells& core = c.core;
  MetronomeStream& m = s.metronome;
  const std::size_t n = c.n;
  const bool running = clicker::run(
      m.clicker, core.metronome.metronome_published, core.metronome.metronome_word.load(std::memory_order_acquire),
      core.metronome.metronome_stamp.load(std::memory_order_acquire), static_cast<std::uint32_t>(c.now),
      head(m.clicks, n));
  if (running) {
    // The network block is independent of the chunk size and fills across calls. With a frame size
    // of 240 and chunks of 128, the first chunk leaves 128 samples, the second sends after 112
    // more and leaves 16. The clamp keeps writes inside the array.
    const std::size_t b = std::clamp<std::uint64_t>(s.frame_size, 1, m.block.size());
    for (std::size_t i = 0; i < n; ++i) {
      m.block[m.fill++] = m.clicks[i];
      // Tested with less-than, not equality: if the frame size has dropped below the current fill,
      // the next sample closes the block instead of letting it run past the array.
      if (m.fill < b) continue;
      // The counter moves on for every full block, including those with no link or with sending
      // off, so a later block is not sealed under the number of an earlier one.
      const std::uint32_t counter = core.metronome.metronome_counter.fetch_add(1, std::memory_order_relaxed);
      if (c.metronome_link) {
        const std::size_t length = opus::encode_and_seal(
            m.encoder ? &*m.encoder : nullptr, c.metronome_link->crypto, counter,
            static_cast<std::uint32_t>(c.now), std::span<const float>(m.block.data(), m.fill), 1,
            m.datagram);
        if (core.metronome.metronome_send_off.load(std::memory_order_relaxed) == 0)
          send_block(m.datagram, length, c.metronome_link->socket, c.link);
      }
      m.fill = 0;
    }
    for (std::size_t i = 0; i < n; ++i) {
      s.main_left[i] += m.clicks[i] * c.metronome.left;
      s.main_right[i] += m.clicks[i] * c.metronome.right;
    }
    // The metronome's own track gets the plain clicks, while the mix track gets them with the gain
    // and pan heard locally.
    if (c.rec && c.rec->plan.metronome) {
      record_tap(n, c.rec->rows[record_feed::kMetronomeTrack], head(m.clicks, n), head(m.clicks, n), 1.0f, 1.0f);
      record_tap(n, c.rec->rows[record_feed::kMixTrack], head(m.clicks, n), head(m.clicks, n),
                 c.metronome.left, c.metronome.right);
    }
    if (c.metronome_id != cells::kNoSource) {
      push_track(c, c.metronome_id, live_feed::kDefaultMute + live_feed::kDry, head(m.clicks, n),
                 head(m.clicks, n));
      ear_row(c, c.metronome_id, true, true, head(m.clicks, n), head(m.clicks, n));
    }
  } else {
    // A stopped metronome drops its partial block, so the next start does not send old samples
    // ahead of the new clicks.
    m.fill = 0;
  }
  // The plain load avoids an atomic write on each chunk; the exchange then consumes the request.
  // Several taps stored before one chunk count as one.
  const bool tapped = core.metronome.tap.load(std::memory_order_relaxed) != 0 &&
                      core.metronome.tap.exchange(0, std::memory_order_acq_rel) != 0;
  // Called on each chunk, tapped or not. It gets the main bus after the clicks were sent and
  // tapped, so its sound reaches neither the room nor the recorder.
  clicker::tap(m.clicker, tapped, head(s.main_left, n), head(s.main_right, n), c.metronome.left,
               c.metronome.right);
}

// Plays the backing track into the room mix and sends it; returns the recorder's mix gains.
live::PanGains backing_track(Chunk& c) {
  OutputState& s = c.s;
  const cells::Cells& core = c.core;
  pgm_state::PgmState& player = core.pgm;
  PgmStream& b = s.pgm;
  const std::size_t n = c.n;
  // Turning room audio off clears the playing flag instead of just silencing the track, so turning
  // it on again does not resume by itself. The position is kept.
  if (!core.mix.room_audio.load(std::memory_order_relaxed)) player.playing.store(0, std::memory_order_relaxed);
  const bool has_id = c.pgm_id != cells::kNoSource;
  const bool taps = (c.rec && c.rec->plan.pgm) ||
                    (has_id && (c.push || c.ear));
  // The buffers are cleared up front because backing_track_taps and ear_mix read them whatever
  // happens below: an early return or a track ending mid-chunk must leave silence, not the
  // previous chunk.
  if (taps) {
    clear(b.left, n);
    clear(b.right, n);
  }
  if (player.playing.load(std::memory_order_acquire) == 0) {
    b.fill = 0;
    return {0.0f, 0.0f};
  }
  // While another thread holds the lock the track skips this chunk: the position does not move and
  // the partial block is kept, so playback carries on from the same frame next time.
  if (player.lock.try_lock() != own_track::TryLock::Try::taken) return {0.0f, 0.0f};
  const auto child = player.child.load();
  // Without its child link the track does not play locally either, and the position stands still.
  if (!child) {
    player.lock.unlock();
    return {0.0f, 0.0f};
  }
  const pgm_state::Track* track = player.track ? &*player.track : nullptr;
  // The minimum of 1 guards the division below. Frames are samples over channels: 480000 stereo
  // samples are 240000 frames. With no track the total is 0, so the loop clears the playing flag
  // on its first frame.
  const std::uint32_t track_channels = track ? std::max<std::uint32_t>(track->channels, 1) : 1;
  const std::uint64_t total = track ? track->samples.size() / track_channels : 0;
  const std::uint64_t p0 = player.position.load(std::memory_order_acquire);
  std::uint64_t p = p0;

  live::PanGains gains{1.0f, 1.0f};
  if (has_id) {
    const ChannelWord w = cells::unpack_channel(cells::channel_word(core.mix, c.pgm_id));
    gains = live::pan_gains(word_gain(w, c.solo), word_pan(w));
  }
  // Only two-channel tracks are handled as stereo. With any other count the first channel serves
  // both sides: at frame 10 of a six-channel track both read sample 60.
  const std::uint8_t channels = track_channels == 2 ? 2 : 1;
  if (channels != b.channels) {
    // Stereo blocks are interleaved and mono ones are not, so a partial block cannot be continued
    // after the channel count changes.
    b.fill = 0;
    b.channels = channels;
  }
  const std::size_t frame = std::min<std::uint64_t>(s.frame_size, b.block.size() / channels);
  const float track_gain = track ? track->gain : 1.0f;
  for (std::size_t i = 0; i < n; ++i) {
    if (p >= total) {
      // Samples still short of a full frame stay in the block, and the next chunk discards them
      // when it finds the track stopped, so the very end of a track may not be sent.
      player.playing.store(0, std::memory_order_relaxed);
      break;
    }
    float l = 0.0f, r = 0.0f;
    if (track) {
      const std::uint64_t at = p * track_channels;
      const std::uint64_t at_right = at + (channels == 2 ? 1 : 0);
      if (at < track->samples.size()) l = float(track->samples[at]) / 32767.0f * track_gain;
      if (at_right < track->samples.size()) r = float(track->samples[at_right]) / 32767.0f * track_gain;
    }
    // The mixer gains apply only to the local mix here. The taps and the outgoing block take l and
    // r without them, so a listener's level, pan or solo does not change what the room receives.
    s.main_left[i] += gains.left * l;
    s.main_right[i] += gains.right * r;
    if (taps) {
      b.left[i] = l;
      b.right[i] = r;
    }
    if (channels == 2) {
      b.block[2 * b.fill] = l;
      b.block[2 * b.fill + 1] = r;
    } else {
      b.block[b.fill] = l;
    }
    if (++b.fill == frame) {
      opus::OpusEncoder* encoder = channels == 2 ? (b.stereo ? &*b.stereo : nullptr)
                                                 : (b.mono ? &*b.mono : nullptr);
      const std::uint32_t counter = player.send_counter.fetch_add(1, std::memory_order_relaxed);
      const std::size_t length = opus::encode_and_seal(
          encoder, child->crypto, counter, static_cast<std::uint32_t>(c.now),
          std::span<const float>(b.block.data(), channels * frame), channels, b.datagram);
      send_block(b.datagram, length, child->socket, c.link);
      b.fill = 0;
    }
    ++p;
  }
  // A seek stored by another thread during the call wins over the advanced position.
  std::uint64_t expected = p0;
  player.position.compare_exchange_strong(expected, p, std::memory_order_acq_rel);
  player.lock.unlock();
  return gains;
}

void backing_track_taps(Chunk& c, live::PanGains gains) {
  OutputState& s = c.s;
  const std::size_t n = c.n;
  if (c.pgm_id != cells::kNoSource)
    push_track(c, c.pgm_id, live_feed::kDry, head(s.pgm.left, n), head(s.pgm.right, n));
  // The track's own row is written at unity and the mix row with the gains backing_track returned.
  // Those are 0 when nothing was played.
  if (c.rec && c.rec->plan.pgm) {
    record_tap(n, c.rec->rows[record_feed::kPgmTrack], head(s.pgm.left, n), head(s.pgm.right, n), 1.0f, 1.0f);
    record_tap(n, c.rec->rows[record_feed::kMixTrack], head(s.pgm.left, n), head(s.pgm.right, n), gains.left,
               gains.right);
  }
}

// ---- before the output stage -------------------------------------------------------------

void room_level(Chunk& c) {
  OutputState& s = c.s;
  const cells::Cells& core = c.core;
  const std::size_t n = c.n;
  // A room pause silences only what is heard from here on. The taps were closed before this step,
  // so the recorder and the push have already taken their audio.
  if (c.link && c.link->room_pause.load(std::memory_order_relaxed) != 0) {
    clear(s.main_left, n);
    clear(s.main_right, n);
  }
  // The listener's feed is added either here or in ear_mix, never both: each read takes frames out
  // of the ring, so a second one would play it too fast.
  if (!c.via_listener && c.listen) live_ring_read(*c.listen, head(s.main_left, n), head(s.main_right, n));

  const bool muted = c.link && c.link->master_mute.load(std::memory_order_relaxed);
  c.room_gain = core.mix.room_audio.load(std::memory_order_relaxed) && !muted
                    ? live::db_gain(core.mix.master_db.load(std::memory_order_relaxed)) * s.others_gain
                    : 0.0f;
  // The room meter works on scaled copies through a limiter of its own. The bus stays unscaled
  // because output_stage applies the gain later, after any resampling.
  float peak = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    float l = c.room_gain * s.main_left[i];
    float r = c.room_gain * s.main_right[i];
    limit_frame(s.meter_limiter, l, r);
    peak = std::max({peak, std::fabs(l), std::fabs(r)});
  }
  stats::raise_level(core.mix.room_meter, peak);
}

void ear_mix(Chunk& c) {
  if (!c.ear) return;
  OutputState& s = c.s;
  const cells::Cells& core = c.core;
  live_feed::EarBlock& ear = core.taps.ear;
  const std::size_t n = c.n;
  // The backing track is the last ear row, added once its buffers are final. It is dry and
  // unmuted, while the metronome's row went in muted.
  if (c.pgm_id != cells::kNoSource)
    ear_row(c, c.pgm_id, false, true, head(s.pgm.left, n), head(s.pgm.right, n));
  std::array<live::LiveSource, live_feed::kMaxTracks> sources;
  for (std::size_t r = 0; r < c.rows; ++r)
    sources[r] = {.samples = std::span<const float>(ear.rows.data() + r * 2 * live_feed::kBlockFrames, 2 * n),
                  .channels = 2,
                  .id = ear.tags[r].id,
                  .mute = ear.tags[r].mute,
                  .dry = ear.tags[r].dry};
  const std::span<float> out = head(ear.out, 2 * n);
  live::mix_block(ear.mixer, std::span<const live::LiveSource>(sources.data(), c.rows), out, nullptr);
  // Three outcomes: with the listener running the room mix is cleared and its feed fills the bus
  // below; live without it, the ear's mix replaces the room mix; with only the ear meter on, the
  // bus is untouched and just the level is taken.
  if (c.via_listener) {
    clear(s.main_left, n);
    clear(s.main_right, n);
  } else if (c.live) {
    for (std::size_t i = 0; i < n; ++i) {
      s.main_left[i] = out[2 * i];
      s.main_right[i] = out[2 * i + 1];
    }
  }
  stats::raise_level(core.taps.ear_level, peak_of(out));
  // This pairs with the try_lock in open_taps. The listener's feed has its own lock and is read
  // after this one is released.
  ear.lock.unlock();
  if (c.via_listener && c.listen) live_ring_read(*c.listen, head(s.main_left, n), head(s.main_right, n));
}

// ---- output stage and statistics ----------------------------------------------------------

void output_stage(Chunk& c, std::span<float> out) {
  OutputState& s = c.s;
  const cells::Cells& core = c.core;
  const std::size_t channels = std::max<std::size_t>(s.channels, 1);
  const ChannelMap map = channel_map(core.devices.output_choice.load(std::memory_order_relaxed), channels);

  if (core.mix.time_warning.load(std::memory_order_relaxed) != 0 &&
      core.mix.time_warning.exchange(0, std::memory_order_acq_rel) != 0)
    chime::start_cue(s.chimes);
  // Each request is looked at with a plain load first and cleared by an exchange only when
  // present, so one stored in between is either taken now or left for the next chunk, not lost.
  std::uint8_t link_request = 0;
  if (c.link && c.link->chime_request.load(std::memory_order_relaxed) != 0)
    link_request = c.link->chime_request.exchange(0, std::memory_order_acq_rel);
  std::uint8_t engine_request = 0;
  if (core.mix.chime_request.load(std::memory_order_relaxed) != 0)
    engine_request = core.mix.chime_request.exchange(0, std::memory_order_acq_rel);
  chime::take_requests(s.chimes, engine_request, link_request,
                       core.mix.room_audio.load(std::memory_order_relaxed));

  // Ticks are 10 ms long: 1234567 µs is tick 123. One chunk has a single tick, so the history
  // advances at chunk borders.
  const std::uint64_t tick = c.now / 10000;
  // While the ear is live the room gain is left out, so room audio being off, the room's mute and
  // the master level do not affect it; only others_gain does.
  const float g = c.live ? s.others_gain : c.room_gain;
  const Bus& left = s.convert ? s.device_left : s.main_left;
  const Bus& right = s.convert ? s.device_right : s.main_right;
  const std::size_t frames = std::min(c.d, out.size() / channels);
  float peak = 0.0f;
  for (std::size_t i = 0; i < frames; ++i) {
    const float chime = chime::next_sample(s.chimes);
    // The chime is added after the gain, so it sounds even when the room is silenced, and before
    // the limiter, so the sum is still limited.
    float l = chime + g * left[i];
    float r = chime + g * right[i];
    limit_frame(s.output_limiter, l, r);
    const float m = (l + r) * 0.5f;
    float* frame = out.data() + i * channels;
    if (map.pair) {
      frame[map.first] = l;
      frame[map.second] = r;
    } else {
      frame[map.first] = m;
    }
    // The level history describes the room mix only, so it takes no samples while the ear is live.
    if (!c.live) {
      Rms& rms = s.rms;
      if (rms.has_tick && rms.tick == tick) {
        rms.sum += m * m;
        rms.count += 1;
      } else {
        // The first frame of a new tick closes the previous one: its RMS goes to slot tick mod
        // 512, so tick 700 lands in slot 188. The level is stored before the tick's release store,
        // so a reader that acquires the tick sees that level or a newer one.
        if (rms.has_tick && rms.count > 0) {
          cells::OutputLevel& slot = core.mix.output_levels[rms.tick % core.mix.output_levels.size()];
          slot.level.store(std::bit_cast<std::uint32_t>(std::sqrt(rms.sum / float(rms.count))),
                           std::memory_order_relaxed);
          slot.tick.store(rms.tick, std::memory_order_release);
        }
        rms = {true, tick, m * m, 1};
      }
    }
    peak = std::max({peak, std::fabs(l), std::fabs(r)});
  }
  // The peak is kept in millionths so that it fits an integer counter: 0.5 becomes 500000.
  stats::raise(c.s.stats->output_peak, stats::saturate_u64(double(peak) * 1000000.0));
}

void publish_statistics(Chunk& c) {
  OutputState& s = c.s;
  stats::EngineStats& st = *s.stats;
  if (std::isfinite(c.min_depth)) stats::lower(st.queue_low, stats::saturate_u64(c.min_depth));
  const std::size_t rows = std::min(s.peers.size(), st.peers.size());
  for (std::size_t i = 0; i < rows; ++i) {
    const PeerSlot& p = s.peers[i];
    stats::PeerStats& row = st.peers[i];
    if (!p.active) {
      // Only the in-use flag is cleared; the other fields keep the last peer's values, so a reader
      // must check the flag first.
      row.in_use.store(0, std::memory_order_relaxed);
      continue;
    }
    row.in_use.store(1, std::memory_order_relaxed);
    row.source_id.store(p.source_id, std::memory_order_relaxed);
    row.own.store(p.echo ? 1 : 0, std::memory_order_relaxed);
    row.paused.store(p.paused ? 1 : 0, std::memory_order_relaxed);
    // The left jitter buffer stands for the pair here and in the target, rate and depth below. The
    // carried counts are added to its own to give the total.
    row.underruns.store(p.left.underruns + p.counters.carried_underruns, std::memory_order_relaxed);
    row.skipped.store(p.left.skipped + p.counters.carried_skipped, std::memory_order_relaxed);
    row.lost.store(p.counters.lost, std::memory_order_relaxed);
    row.reordered.store(p.counters.reordered, std::memory_order_relaxed);
    row.target.store(stats::saturate_u64(p.left.target), std::memory_order_relaxed);
    row.raw_target.store(stats::saturate_u64(p.left.raw_target), std::memory_order_relaxed);
    row.pauses.store(p.counters.pauses, std::memory_order_relaxed);
    // The rate is stored as parts per million around an offset of 1000000, so slow rates fit an
    // unsigned field: 1.0001 gives 1000100 and 0.9999 gives 999900.
    row.rate_ppm.store(stats::saturate_u64((p.left.rate - 1.0) * 1000000.0 + 1000000.0),
                       std::memory_order_relaxed);
    row.frame_samples.store(p.last_codec == Codec::opus ? opus::kRoomFrame : 0,
                            std::memory_order_relaxed);
    if (!p.paused) {
      const std::uint64_t depth = stats::saturate_u64(jitter::depth(p.left));
      stats::lower(row.queue_min, depth);
      stats::raise(row.queue_max, depth);
    }
  }
}

void run_chunk(Chunk& c, std::span<float> out, record_feed::RecordShared* rec, live_feed::PushState* push) {
  OutputState& s = c.s;
  stats::raise(s.stats->output_frames_max, c.n);
  // The order below matters. Packets are taken in before mixing, the taps open before the first
  // source and close after the last, and the room meter is taken before the ear may replace the
  // bus. Resampling comes last, so it converts whatever will be heard.
  if (c.link) receive_all(s, *c.link, c.now, (c.space & cells::kHearSelf) != 0);
  peer_housekeeping(s, c.now);
  prepare_mix(c);
  open_taps(c, rec, push);
  mix_peers(c);
  room_reverb(c);
  metronome(c);
  const live::PanGains pgm_gains = backing_track(c);
  backing_track_taps(c, pgm_gains);
  close_taps(c);
  room_level(c);
  ear_mix(c);
  if (s.convert) {
    // Left and right have separate resamplers, but on_output sizes the chunk from the left one
    // alone, so both must be kept at the same step and phase.
    resample::process(s.to_device_left, head(s.main_left, c.n), head(s.device_left, c.d));
    resample::process(s.to_device_right, head(s.main_right, c.n), head(s.device_right, c.d));
  }
  output_stage(c, out);
  publish_statistics(c);
}

}  // namespace

// The work buffers are allocated here at the largest chunk size, so mix_peers can use them in the
// callback without allocating.
PeerSlot::PeerSlot(const jitter::JitterParams& params, opus::OpusDecoder mono_decoder,
                   opus::OpusDecoder stereo_decoder)
    : left(params),
      right(params),
      work_left(kBusSamples, 0.0f),
      work_right(kBusSamples, 0.0f),
      mono(std::move(mono_decoder)),
      stereo(std::move(stereo_decoder)) {}

std::optional<Latency> device_latency(std::uint64_t seconds, std::uint32_t nanoseconds) {
  // A real nanosecond part is below one billion, so the all-ones value cannot be a reading and
  // stands for no latency known.
  if (nanoseconds == 0xFFFFFFFFu) return std::nullopt;
  return Latency{seconds, nanoseconds};
}

ChannelMap channel_map(std::uint32_t choice, std::size_t channels) {
  if (channels <= 1) return {0, 0, false};
  // The low half is the first channel and the high half the second plus one, with 0 for a single
  // channel. On eight channels 3 | (5 << 16) gives the pair 3 and 4; on four channels that pair
  // does not fit, so the fallback 0 and 1 is used.
  const std::size_t first = choice & 0xFFFF;
  const std::size_t second = choice >> 16;
  if (first < channels && second == 0) return {first, 0, false};
  if (first < channels && second - 1 < channels) return {first, second - 1, true};
  return {0, 1, true};
}

void tone_mix(tone::ToneFilter& filter, std::span<float> out_left, std::span<float> out_right,
              std::span<const float> in_left, std::span<const float> in_right, std::size_t frames,
              float gain, float pan, std::uint8_t t) {
  tone::mix(filter, out_left, out_right, in_left, in_right, frames, gain, pan, t);
}

void record_tap(std::size_t frames, std::span<float> row, std::span<const float> left,
                std::span<const float> right, float left_gain, float right_gain) {
  record_feed::add_into(row, frames, left, right, left_gain, right_gain);
}

void live_ring_read(live_feed::ListenState& feed, std::span<float> out_left,
                    std::span<float> out_right) {
  // If the lock is busy nothing is added and the feed does not advance. Everything below mixes
  // into the bus and does not overwrite it.
  if (feed.lock.try_lock() != own_track::TryLock::Try::taken) return;
  const std::size_t wanted = std::min(out_left.size(), out_right.size());
  const std::size_t held = feed.audio.available();
  // Playback starts only once the ring holds the lead, and then goes on while it can fill each
  // call.
  if (!feed.playing) feed.playing = held >= feed.lead_frames.load(std::memory_order_relaxed);
  const std::size_t frames = feed.playing ? std::min(wanted, held) : 0;
  // What is held is still played: with 480 frames wanted and 300 held, 300 are added and the rest
  // of the bus stays as it was. The feed then stops until the lead has built up again.
  if (frames < wanted && feed.playing) {  // ran dry: wait for the lead again
    feed.playing = false;
    feed.drains.fetch_add(1, std::memory_order_relaxed);
  }
  // The small stack buffer takes 256 pairs at a time, so 480 frames are popped as 256 and 224.
  std::array<float, 512> pairs;
  for (std::size_t done = 0; done < frames;) {
    const std::size_t take = std::min(frames - done, pairs.size() / 2);
    const std::size_t got = feed.audio.pop(std::span<float>(pairs.data(), 2 * take));
    for (std::size_t i = 0; i < got; ++i) {
      out_left[done + i] += pairs[2 * i];
      out_right[done + i] += pairs[2 * i + 1];
    }
    done += got;
    if (got < take) break;
  }
  // The meters follow the span just played, from before to p. With a span of 4800 to 5280, an
  // entry from 4900 to 5380 is shown and kept for the next call, while one ending at 4800 is
  // removed without being shown.
  const std::uint64_t before = feed.played;
  feed.played += frames;
  const std::uint64_t p = feed.played;
  std::size_t largest = 0;
  while (const live_feed::MeterEntry* e = feed.meters.front()) {
    if (e->start >= p) break;
    if (e->end > before) {
      const std::size_t count = std::min<std::size_t>(e->count, feed.slots.size());
      for (std::size_t k = 0; k < count; ++k) {
        live_feed::MeterSlot& slot = feed.slots[k];
        const std::uint32_t id = std::uint32_t(e->ids[k]) + 1;
        if (slot.id_plus_one.load(std::memory_order_relaxed) != id) {
          // A slot that passes to another id starts again from 0, so the new source does not
          // inherit the old one's peak.
          slot.id_plus_one.store(id, std::memory_order_relaxed);
          slot.level.store(0, std::memory_order_relaxed);
        }
        stats::raise_level(slot.level, e->levels[k]);
      }
      largest = std::max(largest, count);
    }
    if (e->end > p) break;  // still playing: look at it again next time
    feed.meters.pop();
  }
  // Slots beyond the longest entry shown are emptied; when no entry overlapped the span, that is
  // all of them.
  for (std::size_t k = largest; k < feed.slots.size(); ++k) {
    feed.slots[k].id_plus_one.store(0, std::memory_order_relaxed);
    feed.slots[k].level.store(0, std::memory_order_relaxed);
  }
  feed.lock.unlock();
}

void on_output(OutputState& s, std::span<float> out, std::optional<Latency> latency) {
  const cells::Cells& core = *s.cells;
  if (latency)
    core.devices.playback_latency_us.store(latency->seconds * 1000000 + latency->nanoseconds / 1000,
                                   std::memory_order_relaxed);
  const std::uint64_t now = s.clock.now_us();
  // Measures the time from one callback start to the next. The comparison keeps a clock that went
  // backwards from wrapping the unsigned difference.
  if (s.previous_us && now >= *s.previous_us) stats::raise(s.stats->output_gap_max_us, now - *s.previous_us);
  s.previous_us = now;
  device_call(s.device, now);
  core.devices.callback_count.fetch_add(1, std::memory_order_relaxed);

  // The buffer is silenced first because output_stage writes only the mapped channels, and a call
  // with no whole frame returns before it.
  std::fill(out.begin(), out.end(), 0.0f);
  const std::size_t channels = std::max<std::size_t>(s.channels, 1);
  const std::size_t frames = out.size() / channels;
  stats::raise(s.stats->device_frames_max, frames);
  if (frames == 0) return;

  const std::uint32_t space = core.mix.space.load(std::memory_order_relaxed);
  const auto link = core.link_cell.load();
  if (link) {
    const std::uint64_t generation = link->link_id;
    const std::uint64_t keys = link::key_generation(link->crypto);
    // A new link or new keys reset the receiving state once, before any packet is read. While
    // there is no link the remembered pair is kept, so the same link coming back with the same
    // keys causes no reset.
    if (generation != s.link_generation || keys != s.key_generation) {
      link_change_reset(s);
      s.link_generation = generation;
      s.key_generation = keys;
    }
  }
  // These handles are held until the call ends, because each Chunk carries only raw pointers to
  // the objects.
  const auto rec = core.taps.recording.load();
  const auto push = core.taps.live_push.load();
  const auto listen = core.taps.listen.load();
  const auto metronome_link = core.metronome.metronome_link.load();

  std::size_t done = 0;
  std::uint64_t engine_done = 0;
  while (done < frames) {
    std::size_t d = std::min(frames - done, kMaxDeviceFrames);
    std::uint64_t n = engine_frames(s, d);
    if (n > kBusSamples) {  // a slow device rate: fewer device frames per chunk, never padding
      // Solves engine_frames for d: the most device frames whose last read position still lies
      // inside the bus. If the bus held 512 frames, step 2 and phase 0 would give 511 / 2 rounded
      // down, plus 1, so 256, which needs 511 engine frames. The loop below takes back any
      // rounding excess, and the minimum of 1 guarantees progress.
      const double fit = std::floor((double(kBusSamples - 1) - s.to_device_left.phase) /
                                    s.to_device_left.step) + 1.0;
      d = std::clamp<std::size_t>(stats::saturate_u64(fit), 1, d);
      while (d > 1 && engine_frames(s, d) > kBusSamples) --d;
      n = std::min<std::uint64_t>(engine_frames(s, d), kBusSamples);
    }
    // The clock is read once per call, so each chunk's time is moved on by the engine frames
    // already rendered; at 48 kHz, 480 frames add 10000 µs.
    Chunk c{.s = s,
            .core = core,
            .link = link.get(),
            .metronome_link = metronome_link.get(),
            .listen = listen.get(),
            .now = now + engine_done * 1000000 / engine_rate::kEngineRate,
            .space = space,
            .n = static_cast<std::size_t>(n),
            .d = d};
    run_chunk(c, out.subspan(done * channels, d * channels), rec.get(), push.get());
    done += d;
    engine_done += n;
  }
  // Counted in engine frames, not device frames, so the total is independent of the device's rate.
  s.device.frames += engine_done;
  const std::uint64_t end = s.clock.now_us();
  s.stats->own_path.output_us_sum.fetch_add(end >= now ? end - now : 0, std::memory_order_relaxed);
  s.stats->own_path.output_calls.fetch_add(1, std::memory_order_relaxed);
}

void output_shim(std::unique_ptr<OutputState> state, std::span<float> out,
                 std::optional<Latency> latency) {
  // The state is owned by this call and destroyed when it returns, so it serves a single callback.
  on_output(*state, out, latency);
}

}  // namespace vt::client
