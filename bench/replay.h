#pragma once
// What jitter_sim and jitter_compare share: the arrival trace, the sender's signal, and the
// project's receive path for one Opus (or PCM) mono stream as a peer slot runs it (reorder
// drop, codec concealment of short gaps, jitter buffer).
//
// Trace format (plain text, one line per datagram that arrived, in arrival order):
//
//     <arrival time> <sequence number> [<send time>]
//
//   arrival time     unsigned integer, microseconds on the receiver's clock (any origin)
//   sequence number  unsigned integer, the sender's frame counter: one step per 64-sample
//                    frame (1.333 ms at 48 kHz), taken modulo 2^32
//   send time        optional unsigned integer, when the sender sent it, in microseconds on
//                    the receiver's clock with the arrivals' origin; without it the send time
//                    is sequence × 4000/3 (a sender whose clock is the receiver's)
//
// A lost datagram has no line, which leaves a gap in the sequence numbers; a reordered one
// shows up as a number below one already seen; a duplicate repeats a number. Blank lines and
// lines starting with '#' are ignored. bench/traces/make_traces.py writes the synthetic ones.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/codec/opus.h"
#include "core/mix/jitter.h"
#include "core/mix/slip.h"

namespace replay {

inline constexpr std::size_t kFrame = 64;

struct Arrival {
  std::uint64_t us = 0;
  std::uint32_t sequence = 0;
  double send_us = 0;
};

// The trace's datagrams, or nothing with the reason printed after `program: `.
inline std::optional<std::vector<Arrival>> read_trace(const std::string& path, const char* program) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "%s: cannot read %s\n", program, path.c_str());
    return std::nullopt;
  }
  std::vector<Arrival> out;
  std::string line;
  std::size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    std::istringstream fields(line);
    std::uint64_t us = 0, sequence = 0, send = 0;
    std::string rest;
    if (!(fields >> us >> sequence)) rest = "?";
    const bool has_send = rest.empty() && static_cast<bool>(fields >> send);
    if (rest.empty() && (fields >> rest)) rest = "?";
    if (!rest.empty()) {
      std::fprintf(stderr, "%s: %s:%zu: expected \"<arrival µs> <sequence> [<send µs>]\"\n", program,
                   path.c_str(), number);
      return std::nullopt;
    }
    out.push_back({us, static_cast<std::uint32_t>(sequence),
                   has_send ? static_cast<double>(send) : static_cast<double>(sequence) * 4000.0 / 3.0});
  }
  if (out.empty()) {
    std::fprintf(stderr, "%s: %s holds no datagram\n", program, path.c_str());
    return std::nullopt;
  }
  return out;
}

// The smallest arrival − send of the trace: the path's one-way delay without queueing.
inline double min_one_way_us(const std::vector<Arrival>& trace) {
  double m = INFINITY;
  for (const Arrival& a : trace) m = std::min(m, static_cast<double>(a.us) - a.send_us);
  return m;
}

// The sender's signal: a 220 Hz tone, continuous across frames.
inline void sender_frame(std::uint32_t sequence, float* out) {
  for (std::size_t i = 0; i < kFrame; ++i) {
    const double t = static_cast<double>(std::uint64_t{sequence} * kFrame + i) / 48000.0;
    out[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 220.0 * t));
  }
}

inline double percentile(const std::vector<double>& sorted_values, double q) {
  if (sorted_values.empty()) return 0;
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted_values.size())));
  return sorted_values[std::clamp<std::size_t>(rank, 1, sorted_values.size()) - 1];
}

// A run of written ring positions [start, end) and the send time of the frame behind it;
// a negative send time marks samples the codec made up.
struct Segment {
  std::uint64_t start = 0, end = 0;
  double send_us = -1;
};

struct Receiver {
  vt::jitter::JitterBuffer buffer;
  vt::slip::Tracker slip;  // the sender's lost cycles, from its send times
  std::optional<vt::opus::OpusEncoder> encoder;
  std::optional<vt::opus::OpusDecoder> decoder;
  bool opus = true;
  std::vector<Segment>* segments = nullptr;      // filled when set
  std::optional<std::uint32_t> next;           // peer slot: counter expected next
  std::optional<std::uint32_t> last_decoded;   // decoder: last frame counter decoded
  std::uint64_t received = 0, reordered = 0, lost = 0, restarts = 0;
  std::uint64_t codec_concealed = 0, failed = 0;
  std::optional<std::uint32_t> sender_next;  // the sender's encoder has encoded up to here
  std::array<std::uint8_t, 64> packet{};

  // The sender encodes every frame, lost or not, so its encoder state is the real one;
  // only frames at or after `next` get here, so the counters only grow (but for restarts).
  int encode_up_to(std::uint32_t counter) {
    if (!sender_next || static_cast<std::int32_t>(counter - *sender_next) < 0 ||
        counter - *sender_next > 1000) {
      sender_next = counter;
    }
    int bytes = 0;
    float pcm[kFrame];
    for (; static_cast<std::int32_t>(counter - *sender_next) >= 0; *sender_next += 1) {
      sender_frame(*sender_next, pcm);
      bytes = vt::opus::encode(*encoder, pcm, packet);
    }
    return bytes;
  }

  void push(bool gap, std::span<const float> samples, double send_us) {
    const std::uint64_t before = buffer.write_pos;
    vt::jitter::push_float(buffer, gap, samples);
    if (segments && buffer.write_pos > before) segments->push_back({before, buffer.write_pos, send_us});
  }

  // The arrival of the frame at `frame_index`, counted once the sender's slip is known.
  void arrived(std::uint64_t frame_index, std::uint64_t now, double send_us) {
    vt::slip::take(slip, static_cast<std::uint32_t>(std::llround(send_us)), frame_index, now, buffer.us_per_frame,
                   [&](std::uint64_t index, std::uint64_t at) { vt::jitter::on_arrival(buffer, index, at); });
    buffer.sender_slip_us = slip.slip_us;
  }

  void take(std::uint32_t counter, std::uint64_t now, double send_us) {
    if (next) {
      const auto d = static_cast<std::int32_t>(counter - *next);
      if (d < 0 && !vt::jitter::is_restart(counter, *next, buffer.params.frame_samples)) {
        ++reordered;
        return;
      }
      if (d < 0) {
        ++restarts;
      } else {
        lost += static_cast<std::uint32_t>(d);
      }
    }
    next = counter + 1;
    ++received;

    if (!opus) {
      float pcm[kFrame];
      sender_frame(counter, pcm);
      std::int16_t samples[kFrame];
      for (std::size_t i = 0; i < kFrame; ++i) {
        samples[i] = static_cast<std::int16_t>(std::clamp(pcm[i], -1.0f, 1.0f) * 32767.0f);
      }
      const auto step = vt::jitter::track_frame(buffer, counter);
      arrived(step.frame_index, now, send_us);
      const std::uint64_t before = buffer.write_pos;
      vt::jitter::push_pcm16(buffer, step.gap, samples);
      if (segments && buffer.write_pos > before) segments->push_back({before, buffer.write_pos, send_us});
      return;
    }

    const int bytes = encode_up_to(counter);
    float decoded[kFrame];
    const std::uint32_t gap = last_decoded ? counter - *last_decoded : 0;
    if (!last_decoded || gap >= 10) {
      vt::opus::reset(*decoder);
    } else if (gap >= 2) {
      for (std::uint32_t j = 1; j < gap; ++j) {
        if (vt::opus::conceal(*decoder, decoded) != static_cast<int>(kFrame)) break;
        ++codec_concealed;
        const auto step = vt::jitter::track_frame(buffer, *last_decoded + j);
        push(step.gap, decoded, -1);
      }
    }
    if (bytes <= 0 ||
        vt::opus::decode(*decoder, std::span(packet).first(static_cast<std::size_t>(bytes)), decoded) !=
            static_cast<int>(kFrame)) {
      last_decoded.reset();
      ++failed;
      return;
    }
    last_decoded = counter;
    const auto step = vt::jitter::track_frame(buffer, counter);
    arrived(step.frame_index, now, send_us);
    push(step.gap, decoded, send_us);
  }
};

}  // namespace replay
