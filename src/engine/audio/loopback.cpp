/*
 * Marks input channels whose level envelope follows the headphone mix and takes them out of what
 * is sent. check() reads the same window of 10 ms slots from the mix's ring and from each unmarked
 * channel's, and similarity() compares how the two levels change, not how high they are. The
 * removal step works on the whole mask, so a channel marked in an earlier pass and selected again
 * is dropped too. When nothing stays selected, detection restarts and the echo pause is set.
 */
#include "engine/audio/loopback.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace vt::loopback {

namespace {

// In slots of 10 ms: a window of 3 s, at least 0.8 s in common, delays up to 200 ms.
constexpr std::uint64_t kWindow = 300;
constexpr std::size_t kMinSlots = 80;
constexpr std::size_t kMaxDelay = 20;
constexpr double kThreshold = 0.9;

template <class Slot, class StampOf>
std::optional<std::vector<float>> series(const Slot& ring, std::uint64_t start, std::uint64_t stop, StampOf stamp) {
  std::vector<float> out;
  if (start >= stop) return out;
  for (std::uint64_t t = start; t < stop; ++t) {
    const auto& s = ring[t % cells::kHistorySlots];
    // Slots are reused, so the stamp tells whether this one holds time t. At the first mismatch
    // the series ends and the valid part before it is returned.
    if (stamp(s) != t) break;
    out.push_back(std::bit_cast<float>(s.level.load(std::memory_order_relaxed)));
  }
  if (out.empty()) return std::nullopt;  // the first slot is not valid
  return out;
}

double mean(const float* v, std::size_t n) {
  double s = 0;
  for (std::size_t i = 0; i < n; ++i) s += v[i];
  return s / double(n);
}
double deviation(const float* v, std::size_t n, double m) {
  double s = 0;
  for (std::size_t i = 0; i < n; ++i) s += (v[i] - m) * (v[i] - m);
  return std::sqrt(s / double(n));
}

std::string channel_names(const std::vector<std::uint64_t>& channels) {
  std::string out;
  for (const std::uint64_t c : channels) {
    if (!out.empty()) out += "、";
    out += "Input " + std::to_string(c + 1);
  }
  return out;
}

std::vector<std::uint64_t> channels_of(std::uint64_t mask) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t c = 0; c < 64; ++c)
    if ((mask >> c) & 1) out.push_back(c);
  return out;
}

// Drops channels 32 and up.
std::uint64_t below_32(std::uint64_t mask) { return mask & 0xFFFFFFFFull; }

}  // namespace

std::vector<float> first_differences(const std::vector<float>& samples) {
  std::vector<float> out;
  for (std::size_t k = 1; k < samples.size(); ++k) out.push_back(samples[k] - samples[k - 1]);
  return out;
}

std::optional<double> similarity(const std::vector<float>& h, const std::vector<float>& x) {
  const std::size_t m = std::min(h.size(), x.size());
  if (m < kMinSlots) return std::nullopt;
  const double hm = mean(h.data(), m);
  // A feed that is nearly silent or hardly moves gives nothing to compare.
  if (hm < 0.003 || deviation(h.data(), m, hm) < 0.002) return std::nullopt;
  const std::vector<float> dh = first_differences(std::vector<float>(h.begin(), h.begin() + m));
  const std::vector<float> dx = first_differences(std::vector<float>(x.begin(), x.begin() + m));
  std::optional<double> best;
  for (std::size_t k = 0; k <= kMaxDelay && k < m - 1; ++k) {
    const std::size_t len = m - 1 - k;
    // Pairs the feed's change i with the input's change i + k, so the input is taken to lag by k
    // slots. With m = 80, k = 0 compares 79 pairs and k = 20 compares 59.
    const float* a = dh.data();
    const float* b = dx.data() + k;
    const double am = mean(a, len), bm = mean(b, len);
    const double as = deviation(a, len, am), bs = deviation(b, len, bm);
    // A side without variation would divide by zero below, so this delay is skipped.
    if (as == 0 || bs < 0.00001) continue;
    double cov = 0;
    for (std::size_t i = 0; i < len; ++i) cov += (a[i] - am) * (b[i] - bm);
    const double r = (cov / double(len)) / (as * bs);
    if (!best || r > *best) best = r;
  }
  return best;
}

std::uint64_t current_slot(const audio_host::AudioHost& host) { return host.params.clock.now_us() / 10000; }

void check(audio_host::AudioHost& host, std::uint64_t n) {
  const cells::Cells& core = *host.cells;
  audio_host::HostCore& hc = *host.host_core;
  // Leaves out the newest slots: n = 1000 reads 698 up to, not including, 998. Small n clamps to 0
  // instead of wrapping.
  const std::uint64_t start = n >= kWindow + 2 ? n - kWindow - 2 : 0;
  const std::uint64_t stop = n >= 2 ? n - 2 : 0;
  // The flag is consumed once. After a reset at 1000, checks return early until n = 1302, when the
  // window starts at 1000.
  if (hc.loopback_reset.exchange(false)) hc.loopback_since.store(n);
  if (start < hc.loopback_since.load()) return;

  const auto h = series(core.mix.output_levels, start, stop,
                        [](const cells::OutputLevel& s) { return s.tick.load(std::memory_order_acquire); });
  if (!h) return;
  const std::uint64_t marked = core.input.loopback_mask.load();
  const std::uint64_t count = std::min<std::uint64_t>(host.input_channels, cells::kInputChannels);
  for (std::uint64_t c = 0; c < count; ++c) {
    if ((marked >> c) & 1) continue;
    const auto x = series(core.input.input_levels[c], start, stop,
                          [](const cells::InputLevel& s) { return s.slot.load(std::memory_order_acquire); });
    if (!x) continue;
    const auto best = similarity(*h, *x);
    if (best && *best >= kThreshold) {
      core.input.loopback_mask.fetch_or(1ull << c);
      host.log("Input " + std::to_string(c + 1) + " 是回送軌(你耳機裡的聲音,相似度 " + audio::decimal(*best, 2) +
               "):不送、不能選");
    }
  }

  const std::uint64_t selected = core.input.input_mask.load();
  // Read again to include the marks just set.
  const std::uint64_t loop = core.input.loopback_mask.load();
  const std::uint64_t removed = selected & loop;
  if (removed == 0) return;
  const std::uint64_t remaining = below_32(selected & ~loop);
  // Raised before the mask is emptied, so a reader that sees no selection also sees the restart.
  if (remaining == 0) core.input.detect_restarts.fetch_add(1);
  core.input.input_mask.store(remaining);
  host.log(channel_names(channels_of(removed)) + " 是回送軌,從送出的軌拿掉" +
           (remaining != 0 ? ",剩 " + channel_names(channels_of(remaining)) : std::string(",改回自動偵測")));
  if (remaining == 0) {
    // Stored before the pause mask, so whoever sees the mask finds the matching stereo flag.
    hc.echo_pause_stereo.store(core.input.input_stereo.load() != 0);
    core.input.echo_pause_mask.store(below_32(removed));
    host.log("送的軌全是回送軌:因為回音暫停送出,等使用者按「恢復」");
    if (hc.post_event) hc.post_event("echo_pause", {{"interface", hc.input_is_interface.load() ? "yes" : "no"}});
    if (hc.announce_state) hc.announce_state();
  }
}

}  // namespace vt::loopback
