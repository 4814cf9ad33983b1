// jitter_compare: replays arrival traces (format in replay.h) through the project's receive
// path (reorder drop, Opus concealment of short gaps, adaptive jitter buffer with its own
// concealment) and through libspeexdsp's jitter buffer (defaults, 64-sample steps, Opus
// concealment for what it reports missing), and prints one table with both and their ratio.
//
// Both run as a 64-frame output callback at 48 kHz from the first arrival on: each call
// hands over every datagram that has arrived by then, then plays 64 samples. One definition
// of each figure for both:
//   added delay   per played frame: the time its first sample plays − its send time − the
//                 trace's smallest one-way delay (ms; mean, p95, p99)
//   concealed     samples played with no real frame behind them, made up by the jitter
//                 buffer or by the codec (counted from the first real frame played on)
//   skips         jumps of the playout over stream content not played (events, samples)
//   delay growth  the mean added delay of the last quarter of the played frames less that of
//                 the first quarter (ms): how far the playout delay grew over the trace
//
// Usage: jitter_compare TRACE...
#include <speex/speex_jitter.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <span>
#include <memory>
#include <string>
#include <vector>

#include "replay.h"
#include "core/codec/opus.h"
#include "core/mix/jitter.h"

namespace {

using replay::Arrival;
using replay::kFrame;

struct Figures {
  std::vector<double> delays_ms;
  std::uint64_t played = 0, concealed = 0, skips = 0, skipped = 0;
};

double period_us() { return static_cast<double>(kFrame) * 1000000.0 / 48000.0; }

// Calls at whole microseconds from the first arrival to one period past the last.
template <typename Call>
void run_calls(const std::vector<Arrival>& trace, Call&& call) {
  const std::uint64_t start = trace.front().us, end = trace.back().us;
  std::size_t next = 0;
  for (std::uint64_t k = 0;; ++k) {
    const auto now = start + static_cast<std::uint64_t>(std::llround(static_cast<double>(k) * period_us()));
    if (now > end + static_cast<std::uint64_t>(period_us())) break;
    const std::size_t first = next;
    while (next < trace.size() && trace[next].us <= now) ++next;
    call(now, std::span<const Arrival>(trace.data() + first, next - first));
  }
}

Figures ours(const std::vector<Arrival>& trace, double min_owd) {
  const vt::jitter::JitterParams params{
      .frame_samples = kFrame,
      .margin = kFrame,
      .initial = 480,
      .quantile = 0.999,
      .max = 1200,
      .max_rate_dev = 0.0005,
      .conceal = vt::conceal::ConcealMode::decay,
      .adaptive = true,
  };
  std::vector<replay::Segment> written;
  replay::Receiver rx{.buffer = vt::jitter::JitterBuffer(params), .segments = &written};
  rx.encoder = std::move(*vt::opus::new_encoder(kFrame, 1));
  rx.decoder = std::move(*vt::opus::new_decoder(kFrame, 1));
  Figures f;
  std::size_t seg = 0;  // first segment not yet passed by the read position
  std::vector<float> out(kFrame);
  run_calls(trace, [&](std::uint64_t now, std::span<const Arrival> arrived) {
    for (const Arrival& a : arrived) rx.take(a.sequence, now, a.send_us);
    vt::jitter::JitterBuffer& b = rx.buffer;
    const double before = b.read_pos;
    const std::uint64_t concealed = b.concealed, skipped = b.skipped;
    vt::jitter::read(b, out);
    if (!b.started) return;
    const double after = b.read_pos;
    const double moved = after - before;
    // Real frames whose first sample the read passed, and codec-made samples it played.
    for (; seg < written.size() && static_cast<double>(written[seg].start) < after; ++seg) {
      const replay::Segment& s = written[seg];
      const double from = std::max(before, static_cast<double>(s.start));
      const double to = std::min(after, static_cast<double>(s.end));
      if (s.send_us < 0) {
        if (to > from) f.concealed += static_cast<std::uint64_t>(std::llround(to - from));
      } else if (static_cast<double>(s.start) >= before) {
        const double at = static_cast<double>(now) +
                          (moved > 0 ? (static_cast<double>(s.start) - before) / moved * period_us() : 0);
        f.delays_ms.push_back((at - s.send_us - min_owd) / 1000.0);
      }
      if (static_cast<double>(s.end) > after) break;  // still being played
    }
    if (f.played == 0 && f.delays_ms.empty()) return;
    f.played += kFrame;
    f.concealed += b.concealed - concealed;
    if (b.skipped != skipped) {
      ++f.skips;
      f.skipped += b.skipped - skipped;
    }
  });
  return f;
}

Figures speex(const std::vector<Arrival>& trace, double min_owd) {
  // The sender's packets, every frame encoded in order as a real sender does.
  std::uint32_t last = 0;
  for (const Arrival& a : trace) last = std::max(last, a.sequence);
  std::vector<std::vector<std::uint8_t>> packets(std::size_t{last} + 1);
  {
    auto enc = vt::opus::new_encoder(kFrame, 1);
    float pcm[kFrame];
    std::array<std::uint8_t, 64> p{};
    for (std::uint32_t s = 0; s <= last; ++s) {
      replay::sender_frame(s, pcm);
      const int n = vt::opus::encode(*enc, pcm, p);
      packets[s].assign(p.begin(), p.begin() + std::max(n, 0));
    }
  }
  std::vector<double> send_of(packets.size(), 0.0);
  for (const Arrival& a : trace) send_of[a.sequence] = a.send_us;

  const std::unique_ptr<JitterBuffer, void (*)(JitterBuffer*)> jb(jitter_buffer_init(kFrame),
                                                                  jitter_buffer_destroy);
  auto dec = vt::opus::new_decoder(kFrame, 1);
  Figures f;
  std::optional<std::uint32_t> expected;  // the playout's next timestamp
  std::array<char, 64> data{};
  float pcm[kFrame];
  run_calls(trace, [&](std::uint64_t now, std::span<const Arrival> arrived) {
    for (const Arrival& a : arrived) {
      std::vector<std::uint8_t>& bytes = packets[a.sequence];
      JitterBufferPacket p{.data = reinterpret_cast<char*>(bytes.data()),
                           .len = static_cast<spx_uint32_t>(bytes.size()),
                           .timestamp = static_cast<spx_uint32_t>(a.sequence * kFrame),
                           .span = kFrame,
                           .sequence = static_cast<spx_uint16_t>(a.sequence),
                           .user_data = 0};
      jitter_buffer_put(jb.get(), &p);
    }
    JitterBufferPacket p{.data = data.data(), .len = data.size(), .timestamp = 0, .span = 0, .sequence = 0, .user_data = 0};
    spx_int32_t offset = 0;
    const int got = jitter_buffer_get(jb.get(), &p, kFrame, &offset);
    jitter_buffer_tick(jb.get());
    if (got != JITTER_BUFFER_OK && !expected) return;  // nothing played yet
    if (got != JITTER_BUFFER_INSERTION) {  // the playout's timeline moves on by one step
      if (expected && p.timestamp > *expected) {
        ++f.skips;
        f.skipped += p.timestamp - *expected;
      }
      expected = p.timestamp + kFrame;
    }
    f.played += kFrame;
    if (got == JITTER_BUFFER_OK) {
      const std::uint32_t seq = p.timestamp / kFrame;
      // Decoded for the codec's state: its concealment follows the real audio.
      (void)vt::opus::decode(*dec, std::span(reinterpret_cast<const std::uint8_t*>(p.data), p.len), pcm);
      if (seq < send_of.size())
        f.delays_ms.push_back((static_cast<double>(now) + static_cast<double>(offset) / 0.048 -
                               send_of[seq] - min_owd) / 1000.0);
      return;
    }
    (void)vt::opus::conceal(*dec, pcm);  // missing or inserted: the codec makes it up
    f.concealed += kFrame;
  });
  return f;
}

struct Summary {
  double mean = 0, p95 = 0, p99 = 0, growth = 0;
};

double mean_of(std::span<const double> values) {
  double sum = 0;
  for (double v : values) sum += v;
  return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

Summary summary(std::vector<double> delays) {
  Summary s;
  const std::size_t quarter = delays.size() / 4;
  const std::span<const double> all(delays);
  s.growth = mean_of(all.last(quarter)) - mean_of(all.first(quarter));
  std::sort(delays.begin(), delays.end());
  s.mean = mean_of(delays);
  s.p95 = replay::percentile(delays, 0.95);
  s.p99 = replay::percentile(delays, 0.99);
  return s;
}

// `ratio_of` false: a difference, which has no ratio.
void row(const char* name, const char* figure, double a, double b, const char* format, bool ratio_of = true) {
  char left[32], right[32], ratio[32];
  std::snprintf(left, sizeof left, format, a);
  std::snprintf(right, sizeof right, format, b);
  if (!ratio_of)
    std::snprintf(ratio, sizeof ratio, "-");
  else if (b != 0)
    std::snprintf(ratio, sizeof ratio, "%.2f", a / b);
  else
    std::snprintf(ratio, sizeof ratio, a == 0 ? "=" : "-");
  std::printf("%-18s %-18s %12s %12s %10s\n", name, figure, left, right, ratio);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: jitter_compare TRACE...\n");
    return 2;
  }
  std::printf("%-18s %-18s %12s %12s %10s\n", "trace", "figure", "vantrelo", "speexdsp", "ratio");
  for (int i = 1; i < argc; ++i) {
    const auto trace = replay::read_trace(argv[i], "jitter_compare");
    if (!trace) return 2;
    std::string name = argv[i];
    name = name.substr(name.find_last_of('/') + 1);
    if (name.ends_with(".trace")) name.resize(name.size() - 6);
    const double min_owd = replay::min_one_way_us(*trace);
    const Figures a = ours(*trace, min_owd), b = speex(*trace, min_owd);
    const Summary sa = summary(a.delays_ms), sb = summary(b.delays_ms);
    row(name.c_str(), "delay mean ms", sa.mean, sb.mean, "%.2f");
    row("", "delay p95 ms", sa.p95, sb.p95, "%.2f");
    row("", "delay p99 ms", sa.p99, sb.p99, "%.2f");
    row("", "delay growth ms", sa.growth, sb.growth, "%.2f", false);
    row("", "concealed samples", double(a.concealed), double(b.concealed), "%.0f");
    row("", "concealed %", a.played ? 100.0 * double(a.concealed) / double(a.played) : 0.0,
        b.played ? 100.0 * double(b.concealed) / double(b.played) : 0.0, "%.3f");
    row("", "skips", double(a.skips), double(b.skips), "%.0f");
    row("", "skipped samples", double(a.skipped), double(b.skipped), "%.0f");
  }
  return 0;
}
