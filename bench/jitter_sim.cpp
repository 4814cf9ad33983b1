// jitter_sim: replays a recorded or synthetic datagram arrival trace through the real jitter
// buffer and concealment and reports what a listener would get.
//
// The trace format is described in bench/replay.h; bench/traces/ holds synthetic traces made
// by make_traces.py (steady, bursty Wi-Fi-like, 2 % loss, reordering, a delay step, drift, a
// sender that loses periods).
//
// The simulated output callback runs every --buffer frames of 48 kHz from the first
// arrival on. Each call takes every datagram that has arrived by then (stamped with the
// datagram's own arrival time, as the real receive loop does with the system's receive
// stamps; with --stamp call, with the call's time, as where the system gives none), drops
// reordered ones, decodes (Opus with its own concealment of up to 8 lost frames, as the room
// streams do, or 16-bit PCM) into the jitter buffer, and reads one buffer of playout.
//
// Figures:
//   added playout delay   the jitter buffer's depth after each call's receive step, while
//                         playing: how long the newest sample waits (mean, p95, p99, ms)
//   concealed             samples the jitter buffer made up, as a fraction of those played
//   skips                 faded or recovery jumps over excess depth (events and samples)
//   target                the playout target's lowest value, its growth (the largest rise
//                         from the lowest before it), its highest and its last value (ms)
//
// A scheduling hiccup of the device: with --late-every N --late-ms MS every Nth call comes MS
// late, and the calls due meanwhile follow it back to back (as a device catching up does);
// with --stamp call each stamps what arrived with its own, late, time.
//
// Usage: jitter_sim TRACE [--buffer FRAMES] [--codec opus|pcm] [--initial-ms MS]
//                         [--quantile Q] [--max-ms MS] [--fixed] [--conceal zero|decay|pitch]
//                         [--late-every CALLS --late-ms MS] [--stamp arrival|call]
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "replay.h"
#include "core/mix/conceal.h"
#include "core/mix/jitter.h"
#include "core/codec/opus.h"

namespace {

using vt::jitter::JitterBuffer;
using replay::kFrame;

struct Options {
  std::string trace;
  std::uint64_t buffer = 64;
  bool opus = true;
  double initial_ms = 10;
  double quantile = 0.999;
  double max_ms = 25;
  bool fixed = false;
  vt::conceal::ConcealMode conceal = vt::conceal::ConcealMode::decay;
  std::uint64_t late_every = 0;  // 0: every call on time
  double late_ms = 0;
  bool stamp_arrival = true;  // false: datagrams count from the call that reads them
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "jitter_sim: %s\n"
               "usage: jitter_sim TRACE [--buffer FRAMES] [--codec opus|pcm] [--initial-ms MS]\n"
               "                  [--quantile Q] [--max-ms MS] [--fixed] [--conceal zero|decay|pitch]\n"
               "                  [--late-every CALLS --late-ms MS] [--stamp arrival|call]\n",
               why);
  std::exit(2);
}

double number(std::string_view text, const char* option) {
  double v = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(v) || v < 0) {
    usage((std::string("bad value for ") + option).c_str());
  }
  return v;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) usage((std::string(arg) + " needs a value").c_str());
      return argv[++i];
    };
    if (arg == "--buffer") {
      const double v = number(value(), "--buffer");
      if (v < 1 || v > 4096 || v != std::floor(v)) usage("--buffer takes 1 to 4096 frames");
      o.buffer = static_cast<std::uint64_t>(v);
    } else if (arg == "--codec") {
      const std::string_view v = value();
      if (v != "opus" && v != "pcm") usage("--codec takes opus or pcm");
      o.opus = v == "opus";
    } else if (arg == "--initial-ms") {
      o.initial_ms = number(value(), "--initial-ms");
    } else if (arg == "--quantile") {
      o.quantile = number(value(), "--quantile");
    } else if (arg == "--max-ms") {
      o.max_ms = number(value(), "--max-ms");
    } else if (arg == "--fixed") {
      o.fixed = true;
    } else if (arg == "--conceal") {
      const auto mode = vt::conceal::parse_mode(value());
      if (!mode) usage("--conceal takes zero, decay or pitch");
      o.conceal = *mode;
    } else if (arg == "--late-every") {
      const double v = number(value(), "--late-every");
      if (v < 1 || v != std::floor(v)) usage("--late-every takes a whole number of calls");
      o.late_every = static_cast<std::uint64_t>(v);
    } else if (arg == "--late-ms") {
      o.late_ms = number(value(), "--late-ms");
    } else if (arg == "--stamp") {
      const std::string_view v = value();
      if (v != "arrival" && v != "call") usage("--stamp takes arrival or call");
      o.stamp_arrival = v == "arrival";
    } else if (!arg.empty() && arg[0] == '-') {
      usage((std::string("unknown option ") + std::string(arg)).c_str());
    } else if (o.trace.empty()) {
      o.trace = arg;
    } else {
      usage("one trace only");
    }
  }
  if (o.trace.empty()) usage("no trace given");
  if ((o.late_every == 0) != (o.late_ms == 0)) usage("--late-every and --late-ms go together");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const auto read = replay::read_trace(o.trace, "jitter_sim");
  if (!read) return 2;
  const std::vector<replay::Arrival>& trace = *read;

  vt::jitter::JitterParams params{
      .frame_samples = kFrame,
      .margin = o.buffer,
      .initial = static_cast<std::uint64_t>(o.initial_ms * 48000 / 1000),
      .quantile = o.quantile,
      .max = static_cast<std::uint64_t>(o.max_ms * 48000 / 1000),
      .max_rate_dev = 0.0005,
      .conceal = o.conceal,
      .adaptive = !o.fixed,
  };
  replay::Receiver rx{.buffer = JitterBuffer(params), .opus = o.opus};
  if (o.opus) {
    auto enc = vt::opus::new_encoder(kFrame, 1);
    auto dec = vt::opus::new_decoder(kFrame, 1);
    if (!enc || !dec) {
      std::fprintf(stderr, "jitter_sim: %s\n", (!enc ? enc.error() : dec.error()).c_str());
      return 1;
    }
    rx.encoder = std::move(*enc);
    rx.decoder = std::move(*dec);
  }

  // Every call happens at a whole microsecond; the period's fraction is carried on.
  const double period_us = static_cast<double>(o.buffer) * 1000000.0 / 48000.0;
  const std::uint64_t start = trace.front().us;
  const std::uint64_t end = trace.back().us;  // the stream's end is no underrun
  std::vector<float> out(o.buffer);
  std::vector<double> delays_ms;
  std::size_t next_arrival = 0;
  std::uint64_t played = 0, skips = 0;
  double target_low = INFINITY, target_high = 0, target_growth = 0;
  std::uint64_t late_until = 0;  // a late call's time: the calls due before it wait for it
  const auto late_us = static_cast<std::uint64_t>(std::llround(o.late_ms * 1000));
  for (std::uint64_t call = 0;; ++call) {
    auto now = start + static_cast<std::uint64_t>(std::llround(static_cast<double>(call) * period_us));
    if (now > end + static_cast<std::uint64_t>(period_us)) break;
    if (o.late_every && call > 0 && call % o.late_every == 0) late_until = now + late_us;
    now = std::max(now, late_until);
    while (next_arrival < trace.size() && trace[next_arrival].us <= now) {
      const std::uint64_t at = o.stamp_arrival ? trace[next_arrival].us : now;
      rx.take(trace[next_arrival].sequence, at, trace[next_arrival].send_us);
      ++next_arrival;
    }
    JitterBuffer& b = rx.buffer;
    if (b.started && !b.underrun) delays_ms.push_back(vt::jitter::depth(b) / 48.0);
    const std::uint64_t skipped_before = b.skipped;
    vt::jitter::read(b, out);
    if (b.skipped != skipped_before) ++skips;
    if (b.started) played += o.buffer;
    target_low = std::min(target_low, b.target);
    target_high = std::max(target_high, b.target);
    target_growth = std::max(target_growth, b.target - target_low);
  }

  const JitterBuffer& b = rx.buffer;
  std::sort(delays_ms.begin(), delays_ms.end());
  double mean = 0;
  for (double d : delays_ms) mean += d;
  if (!delays_ms.empty()) mean /= static_cast<double>(delays_ms.size());
  const std::uint64_t concealed = b.concealed;

  std::printf("trace              %s\n", o.trace.c_str());
  if (o.late_every)
    std::printf("late calls         every %llu calls, %.1f ms late\n", static_cast<unsigned long long>(o.late_every),
                o.late_ms);
  std::printf("setup              %s, buffer %llu frames, initial %.1f ms, quantile %g, max %.1f ms, %s, conceal %s, stamped at %s\n",
              o.opus ? "opus" : "pcm", static_cast<unsigned long long>(o.buffer), o.initial_ms,
              o.quantile, o.max_ms, o.fixed ? "fixed" : "adaptive",
              std::string(vt::conceal::mode_word(o.conceal)).c_str(), o.stamp_arrival ? "arrival" : "call");
  std::printf("datagrams          %zu read, %llu taken, %llu lost, %llu reordered (dropped), %llu restarts\n",
              trace.size(), static_cast<unsigned long long>(rx.received),
              static_cast<unsigned long long>(rx.lost), static_cast<unsigned long long>(rx.reordered),
              static_cast<unsigned long long>(rx.restarts));
  if (o.opus) {
    std::printf("codec concealment  %llu frames, %llu failed decodes\n",
                static_cast<unsigned long long>(rx.codec_concealed),
                static_cast<unsigned long long>(rx.failed));
  }
  std::printf("added delay        mean %.2f ms, p95 %.2f ms, p99 %.2f ms\n", mean,
              replay::percentile(delays_ms, 0.95), replay::percentile(delays_ms, 0.99));
  std::printf("target             lowest %.2f ms, growth %.2f ms, highest %.2f ms, at the end %.2f ms\n",
              target_low / 48.0, target_growth / 48.0, target_high / 48.0, b.target / 48.0);
  std::printf("concealed          %.4f %% of %llu samples played (%llu samples, %llu underruns)\n",
              played ? 100.0 * static_cast<double>(concealed) / static_cast<double>(played) : 0.0,
              static_cast<unsigned long long>(played), static_cast<unsigned long long>(concealed),
              static_cast<unsigned long long>(b.underruns));
  std::printf("skips              %llu (%llu samples)\n", static_cast<unsigned long long>(skips),
              static_cast<unsigned long long>(b.skipped));
  std::printf("overflow           %llu samples refused\n",
              static_cast<unsigned long long>(b.overflow_dropped));
  return 0;
}
