// The output callback's receive side: the room socket drained into the control ring and the
// peer slots, the link statistics, decoding with concealment, and the peers' idle handling.
// Runs on the output device's thread only (no allocation, no lock but link::open's try-lock).
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/rt/client.h"
#include "core/mix/engine_rate.h"

namespace vt::client {
namespace {

using packet::BundleEntry;

// A peer's jitter buffers start afresh; their counts go to the slot's running totals.
void carry_and_reset(PeerSlot& peer) {
  peer.counters.carried_underruns += peer.left.underruns;
  peer.counters.carried_skipped += peer.left.skipped;
  jitter::reset(peer.left);
  jitter::reset(peer.right);
  slip::reset(peer.slip);
  peer.counter_valid = false;
}

// The arrival of the frame at `frame_index` (its place on the left buffer's frame clock, the
// right's the same) for both buffers, once the sender's slip is known (slip.h).
void note_arrival(PeerSlot& p, std::uint32_t sender_clock, std::uint64_t frame_index, std::uint64_t at) {
  slip::take(p.slip, sender_clock, frame_index, at, p.left.us_per_frame,
             [&](std::uint64_t index, std::uint64_t arrival) {
               jitter::on_arrival(p.left, index, arrival);
               jitter::on_arrival(p.right, index, arrival);
             });
  p.left.sender_slip_us = p.slip.slip_us;
  p.right.sender_slip_us = p.slip.slip_us;
}

void to_control_ring(OutputState& s, const room_link::LinkMedia& link,
                     std::span<const std::uint8_t> data, bool opened, std::uint64_t now) {
  if (data.size() > control_ring::kDataBytes || !s.control) return;
  control_ring::ControlSlot* slot = s.control->claim();
  if (!slot) {
    s.stats->control_ring_full.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  slot->generation = link.link_id;
  slot->length = data.size();
  slot->received_us = static_cast<std::uint32_t>(now);
  std::memcpy(slot->data, data.data(), data.size());
  std::memset(slot->data + data.size(), 0, control_ring::kDataBytes - data.size());
  slot->opened = opened ? 1 : 0;
  slot->spare = 0;
  s.control->publish();
}

// Pass 1: the room link's totals over the bundle's entries (the own stream's copy excluded).
void link_statistics(OutputState& s, std::span<const std::uint8_t> plain, std::uint64_t now) {
  stats::EngineStats& st = *s.stats;
  std::uint64_t k = 0;
  std::uint64_t lost = 0;
  const std::optional<std::uint32_t> relay_clock =
      packet::walk_bundle(plain, false, [&](const BundleEntry& e) {
        ++k;
        for (SourceSlot& slot : s.sources) {
          if (!slot.used || slot.id != e.source_id) continue;
          const auto d = static_cast<std::int32_t>(e.frame_counter - slot.next);
          if (d >= 0) {
            lost += static_cast<std::uint64_t>(d);
            slot.next = e.frame_counter + 1;
          } else if (jitter::is_restart(e.frame_counter, slot.next, opus::kRoomFrame)) {
            slot.next = e.frame_counter + 1;  // the sender counts again from a new base
          }
          return;
        }
        SourceSlot* slot = nullptr;
        for (SourceSlot& candidate : s.sources)
          if (!candidate.used) {
            slot = &candidate;
            break;
          }
        if (!slot) {
          s.source_rr = (s.source_rr + 1) % kSourceSlots;
          slot = &s.sources[s.source_rr];
        }
        *slot = {true, e.source_id, e.frame_counter + 1};
      });
  if (lost) st.rx_lost.fetch_add(lost, std::memory_order_relaxed);
  if (k == 0 || !relay_clock) return;

  DelayStats& ds = s.delay;
  const std::uint32_t offset = static_cast<std::uint32_t>(now) - *relay_clock;
  if (!ds.have_first) {
    ds.have_first = true;
    ds.first_offset = offset;
  }
  const std::int64_t r = static_cast<std::int32_t>(offset - ds.first_offset);
  if (ds.have_previous && now >= ds.previous_us && now - ds.previous_us <= 1000000) {
    st.rx_jitter_sum_us.fetch_add(static_cast<std::uint64_t>(std::llabs(r - ds.previous)),
                                  std::memory_order_relaxed);
    st.rx_jitter_count.fetch_add(1, std::memory_order_relaxed);
  }
  ds.have_previous = true;
  ds.previous = r;
  ds.previous_us = now;

  const std::uint64_t second = now / 1000000;
  DelayMinimum& slot = ds.minima[second % kDelayMinima];
  if (slot.valid && slot.second == second)
    slot.minimum = std::min(slot.minimum, r);
  else
    slot = {true, second, r};
  std::int64_t m = r;
  for (const DelayMinimum& e : ds.minima)
    if (e.valid && e.second <= second && second - e.second <= kDelayMinima - 1)
      m = std::min(m, e.minimum);
  if (m + 25000 < r) st.rx_late.fetch_add(k, std::memory_order_relaxed);
  st.rx_pkts.fetch_add(k, std::memory_order_relaxed);
}

PeerSlot* find_peer(OutputState& s, std::uint16_t id) {
  for (PeerSlot& p : s.peers)
    if (p.active && p.source_id == id) return &p;
  for (PeerSlot& p : s.peers)
    if (!p.active && p.has_previous && p.previous_id == id) return &p;
  for (PeerSlot& p : s.peers)
    if (!p.active) return &p;
  return nullptr;
}

void take_peer(PeerSlot& p, const BundleEntry& e) {
  if (!(p.has_previous && p.previous_id == e.source_id)) p.counters = {};
  p.active = true;
  p.source_id = e.source_id;
  p.has_previous = false;
  p.echo = e.own_stream;
  opus::reset(p.mono);
  opus::reset(p.stereo);
  p.decoded_valid = false;
  p.last_codec = Codec::none;
  p.tone = {};
  slip::reset(p.slip);
}

// One decoded (or concealed) Opus frame into both buffers; an arrived one (`sender_clock`
// set) records its arrival.
void write_opus_frame(PeerSlot& p, std::uint32_t counter, std::span<const float> frame,
                      std::size_t channels, std::optional<std::uint32_t> sender_clock, std::uint64_t now) {
  const jitter::FrameStep left = jitter::track_frame(p.left, counter);
  const jitter::FrameStep right = jitter::track_frame(p.right, counter);
  if (sender_clock) note_arrival(p, *sender_clock, left.frame_index, now);
  if (channels == 1) {
    jitter::push_float(p.left, left.gap, frame.first(opus::kRoomFrame));
    jitter::push_float(p.right, right.gap, frame.first(opus::kRoomFrame));
  } else {
    jitter::push_strided(p.left, left.gap, frame, 2, 0);
    jitter::push_strided(p.right, right.gap, frame, 2, 1);
  }
}

void decode_pcm(PeerSlot& p, const BundleEntry& e, std::uint64_t now) {
  p.decoded_valid = false;
  p.last_codec = Codec::pcm;
  std::array<std::int16_t, packet::kMaxAudioPayload / 2> pcm;
  const std::size_t count = std::min(e.payload.size() / 2, pcm.size());
  for (std::size_t i = 0; i < count; ++i)
    pcm[i] = static_cast<std::int16_t>(e.payload[2 * i] | (e.payload[2 * i + 1] << 8));
  const jitter::FrameStep left = jitter::track_frame(p.left, e.frame_counter);
  const jitter::FrameStep right = jitter::track_frame(p.right, e.frame_counter);
  note_arrival(p, e.sender_clock, left.frame_index, now);
  if (e.channels == 1) {
    const std::span<const std::int16_t> samples(pcm.data(), count);
    jitter::push_pcm16(p.left, left.gap, samples);
    jitter::push_pcm16(p.right, right.gap, samples);
    return;
  }
  std::array<std::int16_t, packet::kMaxAudioPayload / 4> left_samples, right_samples;
  const std::size_t frames = std::min(count / 2, left_samples.size());
  for (std::size_t i = 0; i < frames; ++i) {
    left_samples[i] = pcm[2 * i];
    right_samples[i] = pcm[2 * i + 1];
  }
  jitter::push_pcm16(p.left, left.gap, std::span<const std::int16_t>(left_samples.data(), frames));
  jitter::push_pcm16(p.right, right.gap, std::span<const std::int16_t>(right_samples.data(), frames));
}

bool decode_opus(OutputState& s, PeerSlot& p, const BundleEntry& e, std::uint64_t device_at) {
  const std::size_t channels = e.channels == 2 ? 2 : 1;
  opus::OpusDecoder& decoder = channels == 2 ? p.stereo : p.mono;
  const std::span<float> out(p.decoded.data(), opus::kRoomFrame * channels);
  if (!p.decoded_valid || p.last_channels != channels) {
    opus::reset(decoder);
  } else {
    const std::uint32_t g = e.frame_counter - p.last_frame;
    if (g >= 2 && g <= 9) {
      for (std::uint32_t j = 1; j < g; ++j) {
        if (opus::conceal(decoder, out) != int(opus::kRoomFrame)) break;
        write_opus_frame(p, p.last_frame + j, out, channels, std::nullopt, device_at);
      }
    } else if (g >= 10) {  // a long jump, or backwards: the codec's history is of no use
      opus::reset(decoder);
    }
  }
  if (opus::decode(decoder, e.payload, out) != int(opus::kRoomFrame)) {
    p.decoded_valid = false;
    s.stats->discarded.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  p.decoded_valid = true;
  p.last_frame = e.frame_counter;
  p.last_channels = static_cast<std::uint8_t>(channels);
  p.last_codec = Codec::opus;
  write_opus_frame(p, e.frame_counter, out, channels, e.sender_clock, device_at);
  return true;
}

// Pass 2: one entry into its peer slot; the slot when the entry's samples went into it.
// `now` is its arrival on the engine clock, `device_at` the same on the device's clock.
PeerSlot* decode_entry(OutputState& s, const BundleEntry& e, std::uint64_t now, std::uint64_t device_at) {
  stats::EngineStats& st = *s.stats;
  PeerSlot* found = find_peer(s, e.source_id);
  if (!found) return nullptr;
  PeerSlot& p = *found;
  if (!(p.active && p.source_id == e.source_id)) take_peer(p, e);
  p.last_arrival_us = now;
  p.paused = false;
  p.channels = e.channels;

  if (p.counter_valid) {
    const auto d = static_cast<std::int32_t>(e.frame_counter - p.next_counter);
    if (d < 0 && !jitter::is_restart(e.frame_counter, p.next_counter, opus::kRoomFrame)) {
      ++p.counters.reordered;
      st.reordered.fetch_add(1, std::memory_order_relaxed);
      return nullptr;
    }
    if (d > 0) {
      p.counters.lost += static_cast<std::uint64_t>(d);
      st.lost.fetch_add(static_cast<std::uint64_t>(d), std::memory_order_relaxed);
    }
  }
  p.next_counter = e.frame_counter + 1;
  p.counter_valid = true;
  st.received.fetch_add(1, std::memory_order_relaxed);

  if (s.glitch_period_us && now % *s.glitch_period_us < kGlitchDropUs) return nullptr;

  if (e.codec == packet::AudioCodec::pcm16) {
    decode_pcm(p, e, device_at);
    return &p;
  }
  return decode_opus(s, p, e, device_at) ? &p : nullptr;
}

// The relay's copy of an own frame has gone into its slot: where it stands on its way.
void note_own_frame(OutputState& s, const PeerSlot& p, const BundleEntry& e, std::uint64_t arrival,
                    std::uint64_t call) {
  const std::uint64_t samples = e.codec == packet::AudioCodec::pcm16
                                    ? e.payload.size() / 2 / std::max<std::uint8_t>(e.channels, 1)
                                    : opus::kRoomFrame;
  const std::uint64_t depth = stats::saturate_u64(jitter::depth(p.left));
  stats::note_own_arrival(s.stats->own_path, e.frame_counter, arrival, call, depth > samples ? depth - samples : 0,
                          stats::saturate_u64(p.left.target));
}

}  // namespace

std::uint64_t arrival_us(std::uint64_t now, std::optional<std::uint64_t> base_ns,
                         std::optional<std::uint64_t> stamp_ns) {
  if (!base_ns || !stamp_ns) return now;
  const auto ahead_us = (static_cast<std::int64_t>(*stamp_ns - *base_ns)) / 1000;
  if (ahead_us > static_cast<std::int64_t>(kDrainBudgetUs) + 1000) return now;
  if (ahead_us < -static_cast<std::int64_t>(kStampWaitMaxUs)) return now;
  if (ahead_us < 0 && static_cast<std::uint64_t>(-ahead_us) > now) return 0;
  return now + static_cast<std::uint64_t>(ahead_us);
}

void device_call(DeviceClock& c, std::uint64_t now) {
  if (!c.started) {
    c.started = true;
    c.origin_us = now;
  }
  const std::uint64_t reading = c.origin_us + c.frames * 1000000 / engine_rate::kEngineRate;
  const auto offset = static_cast<std::int64_t>(now - reading);  // negative: the device runs ahead
  c.previous_offset_us = c.frames == 0 ? offset : c.offset_us;
  c.offset_us = offset;
  c.call_us = now;
}

std::uint64_t on_device_clock(const DeviceClock& c, std::uint64_t at) {
  const std::int64_t offset = at >= c.call_us ? c.offset_us : c.previous_offset_us;
  if (offset > 0 && static_cast<std::uint64_t>(offset) > at) return 0;
  return at - static_cast<std::uint64_t>(offset);
}

void link_change_reset(OutputState& s) {
  s.delay = {};
  s.sources = {};
  s.source_rr = 0;
  stats::EngineStats& st = *s.stats;
  st.rx_pkts.store(0, std::memory_order_relaxed);
  st.rx_late.store(0, std::memory_order_relaxed);
  st.rx_lost.store(0, std::memory_order_relaxed);
  st.rx_jitter_sum_us.store(0, std::memory_order_relaxed);
  st.rx_jitter_count.store(0, std::memory_order_relaxed);
  for (PeerSlot& p : s.peers) {
    if (p.active) carry_and_reset(p);
    p.counter_valid = false;
    p.paused = false;
    p.active = false;
    p.has_previous = false;
  }
}

void receive_all(OutputState& s, room_link::LinkMedia& link, std::uint64_t now, bool hear_self) {
  if (!link.socket.valid()) return;
  const std::uint64_t start = s.clock.now_us();
  const std::optional<std::uint64_t> stamp_base =
      s.clock.manual ? std::nullopt : std::optional<std::uint64_t>(udp::stamp_now());
  std::size_t taken = 0;
  std::size_t foreign = 0;
  const std::optional<std::uint16_t> key_id = link::send_key_id(link.crypto);
  // The waiting datagrams come off the socket a batch at a time: one system call for the few
  // of a usual buffer, and none more to learn that nothing is left. A batch never takes more
  // than the counts have room for, and the clock is read before each batch after the first.
  std::array<udp::Datagram, kReceiveBatch> batch;
  std::array<std::span<std::uint8_t>, kReceiveBatch> buffers;
  for (std::size_t i = 0; i < kReceiveBatch; ++i) buffers[i] = s.receive[i];
  std::size_t batch_size = 0, next = 0;
  bool emptied = false;
  while (taken < kDrainCap && foreign < kForeignCap) {
    if (next == batch_size) {
      if (emptied || (batch_size > 0 && s.clock.now_us() - start >= kDrainBudgetUs)) break;
      const std::size_t room = std::min({kReceiveBatch, kDrainCap - taken, kForeignCap - foreign});
      batch_size = link.socket.recv_many(buffers, std::span(batch).first(room));
      emptied = batch_size < room;
      next = 0;
      if (batch_size == 0) break;
    }
    const udp::Datagram* d = &batch[next];
    const std::span<std::uint8_t> buffer = buffers[next++];
    if (!d->from) break;
    // Only the relay speaks on the room socket; anything else is counted, never read.
    if (!link.relay || !(*d->from == *link.relay)) {
      ++foreign;
      continue;
    }
    ++taken;
    const std::uint64_t at = arrival_us(now, stamp_base, d->stamp_ns);
    const std::span<std::uint8_t> bytes = buffer.first(d->length);
    if (d->truncated) {  // longer than any datagram of the room: it cannot be read
      if (packet::classify(bytes) == packet::Arrival::sealed)
        s.stats->discarded.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    const packet::Received r = packet::receive(link.crypto, bytes);
    switch (r.kind) {
      case packet::Received::Kind::unopened:
        to_control_ring(s, link, r.bytes, false, at);
        break;
      case packet::Received::Kind::control:
        to_control_ring(s, link, r.bytes, true, at);
        break;
      case packet::Received::Kind::refused:
        // The relay's welcome follows its acceptance at once, before the control thread has
        // installed the key: control datagrams of a link that had no key (or whose key changed
        // meanwhile) wait for it there.
        if (bytes[3] == std::uint8_t(packet::DatagramType::control) && (!key_id || link::send_key_id(link.crypto) != key_id))
          to_control_ring(s, link, bytes, false, at);
        else
          s.stats->discarded.fetch_add(1, std::memory_order_relaxed);
        break;
      case packet::Received::Kind::audio:
        if (r.bytes.size() < 4) {
          s.stats->discarded.fetch_add(1, std::memory_order_relaxed);
          break;
        }
        link_statistics(s, r.bytes, at);
        if (!s.peers.empty()) {
          // The bundle's relay time stamp was taken by link_statistics above.
          (void)packet::walk_bundle(r.bytes, hear_self, [&](const BundleEntry& e) {
            const PeerSlot* p = decode_entry(s, e, at, on_device_clock(s.device, at));
            if (p && p->echo) note_own_frame(s, *p, e, at, now);
          });
        }
        break;
      case packet::Received::Kind::dropped:
        break;
    }
  }
  // One shared write a buffer, however many datagrams a flood brought.
  if (foreign > 0) s.stats->foreign.fetch_add(foreign, std::memory_order_relaxed);
}

void peer_housekeeping(OutputState& s, std::uint64_t now) {
  for (PeerSlot& p : s.peers) {
    if (!p.active) continue;
    const std::uint64_t idle = now > p.last_arrival_us ? now - p.last_arrival_us : 0;
    if (idle > kReleaseAfterUs) {
      carry_and_reset(p);
      p.active = false;
      p.has_previous = true;
      p.previous_id = p.source_id;
      p.paused = false;
    } else if (idle > kPauseAfterUs && !p.paused) {
      carry_and_reset(p);
      p.paused = true;
      ++p.counters.pauses;
    }
  }
}

}  // namespace vt::client
