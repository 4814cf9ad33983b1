#include "engine/track/pgm_resample.h"

#include <fftw3.h>

#include <cmath>
#include <complex>
#include <memory>
#include <mutex>
#include <numbers>
#include <numeric>

#include "core/mix/engine_rate.h"

namespace vt::pgm {
namespace {

// Chunks beyond this many frames would not be worth their memory (a rate of a few Hz).
constexpr std::uint32_t kMaxChunk = 1u << 20;

// The transform library's planner is one per process and not safe to share.
std::mutex& planner_lock() {
  static std::mutex m;
  return m;
}

struct FloatFree {
  void operator()(float* p) const { fftwf_free(p); }
};
struct ComplexFree {
  void operator()(fftwf_complex* p) const { fftwf_free(p); }
};
struct PlanFree {
  void operator()(fftwf_plan p) const {
    std::lock_guard hold(planner_lock());
    fftwf_destroy_plan(p);
  }
};
using Plan = std::unique_ptr<std::remove_pointer_t<fftwf_plan>, PlanFree>;

std::unique_ptr<float[], FloatFree> real_buffer(std::size_t n) {
  auto* p = static_cast<float*>(fftwf_malloc(sizeof(float) * n));
  if (!p) throw std::bad_alloc();
  return std::unique_ptr<float[], FloatFree>(p);
}
std::unique_ptr<fftwf_complex[], ComplexFree> complex_buffer(std::size_t n) {
  auto* p = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * n));
  if (!p) throw std::bad_alloc();
  return std::unique_ptr<fftwf_complex[], ComplexFree>(p);
}

// One channel's converter: input chunks of `in` frames become output chunks of `out` frames.
class Converter {
 public:
  Converter(ChunkSizes sizes, const std::vector<std::complex<float>>& filter)
      : in_(sizes.in), out_(sizes.out), filter_(filter), time_in_(real_buffer(2 * in_)),
        spectrum_in_(complex_buffer(in_ + 1)), spectrum_out_(complex_buffer(out_ + 1)),
        time_out_(real_buffer(2 * out_)), overlap_(out_, 0.0f) {
    std::lock_guard hold(planner_lock());
    forward_.reset(fftwf_plan_dft_r2c_1d(int(2 * in_), time_in_.get(), spectrum_in_.get(), FFTW_ESTIMATE));
    inverse_.reset(fftwf_plan_dft_c2r_1d(int(2 * out_), spectrum_out_.get(), time_out_.get(), FFTW_ESTIMATE));
  }
  bool ready() const { return forward_ && inverse_; }

  // Converts `count` ≤ in frames at `input` (the rest of the chunk is silence) and appends
  // one output chunk to `output`.
  void chunk(const float* input, std::size_t count, std::vector<float>& output) {
    std::fill(time_in_.get(), time_in_.get() + 2 * in_, 0.0f);
    if (count) std::copy(input, input + count, time_in_.get());
    fftwf_execute(forward_.get());
    const std::size_t kept = std::min(in_, out_);  // bins below both Nyquist frequencies
    for (std::size_t k = 0; k <= out_; ++k) {
      std::complex<float> v{};
      if (k < kept) v = std::complex<float>(spectrum_in_[k][0], spectrum_in_[k][1]) * filter_[k];
      spectrum_out_[k][0] = v.real();
      spectrum_out_[k][1] = v.imag();
    }
    fftwf_execute(inverse_.get());
    const float scale = 1.0f / float(2 * in_);  // both transforms are unscaled
    const std::size_t at = output.size();
    output.resize(at + out_);
    for (std::size_t i = 0; i < out_; ++i) {
      output[at + i] = time_out_[i] * scale + overlap_[i];
      overlap_[i] = time_out_[out_ + i] * scale;
    }
  }

 private:
  std::size_t in_, out_;
  const std::vector<std::complex<float>>& filter_;
  std::unique_ptr<float[], FloatFree> time_in_;
  std::unique_ptr<fftwf_complex[], ComplexFree> spectrum_in_;
  std::unique_ptr<fftwf_complex[], ComplexFree> spectrum_out_;
  std::unique_ptr<float[], FloatFree> time_out_;
  std::vector<float> overlap_;
  Plan forward_, inverse_;
};

// The anti-alias filter's spectrum over 2·in points: a windowed sinc of `in` taps centred
// on tap in / 2 (half an input chunk of delay, half an output chunk after the change), its
// cut just below the lower of the two Nyquist frequencies, unity gain at 0 Hz.
std::optional<std::vector<std::complex<float>>> filter_spectrum(ChunkSizes sizes) {
  const std::size_t n = sizes.in;
  const double cutoff = std::pow(0.4, 16.0 / double(n)) * std::min(1.0, double(sizes.out) / double(n));
  std::vector<double> taps(n);
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = double(i) - double(n) / 2.0;
    const double x = std::numbers::pi * cutoff * t;
    const double sinc = t == 0 ? 1.0 : std::sin(x) / x;
    const double phase = 2.0 * std::numbers::pi * double(i) / double(n);  // Blackman-Harris, centred
    const double window = 0.35875 - 0.48829 * std::cos(phase) + 0.14128 * std::cos(2 * phase) -
                          0.01168 * std::cos(3 * phase);
    taps[i] = sinc * window * window;
    sum += taps[i];
  }
  auto time = real_buffer(2 * n);
  auto spectrum = complex_buffer(n + 1);
  for (std::size_t i = 0; i < 2 * n; ++i) time[i] = i < n ? float(taps[i] / sum) : 0.0f;
  Plan plan;
  {
    std::lock_guard hold(planner_lock());
    plan.reset(fftwf_plan_dft_r2c_1d(int(2 * n), time.get(), spectrum.get(), FFTW_ESTIMATE));
  }
  if (!plan) return std::nullopt;
  fftwf_execute(plan.get());
  std::vector<std::complex<float>> out(n + 1);
  for (std::size_t k = 0; k <= n; ++k) out[k] = {spectrum[k][0], spectrum[k][1]};
  return out;
}

}  // namespace

std::optional<ChunkSizes> chunk_sizes(std::uint32_t rate) {
  if (rate == 0) return std::nullopt;
  const std::uint32_t g = std::gcd(rate, engine_rate::kEngineRate);
  const std::uint32_t in_step = rate / g, out_step = engine_rate::kEngineRate / g;
  const auto k = static_cast<std::uint32_t>(std::ceil(float(kRequestedChunk) / float(in_step)));
  const std::uint64_t in = std::uint64_t(k) * in_step, out = std::uint64_t(k) * out_step;
  if (in > kMaxChunk || out > kMaxChunk) return std::nullopt;
  return ChunkSizes{std::uint32_t(in), std::uint32_t(out)};
}

struct Resampler::Impl {
  std::uint32_t rate = 0;
  ChunkSizes sizes;
  std::vector<std::complex<float>> filter;
  std::vector<std::unique_ptr<Converter>> converters;  // one per channel, over `filter`
  std::vector<std::vector<float>> pending;              // input of the chunk being filled
  std::vector<std::vector<float>> ready;                // converted, not taken yet
  std::uint64_t fed = 0;    // frames given
  std::uint64_t taken = 0;  // frames taken out of `ready`
  bool started = false;     // the first chunk's delay is dropped
  bool finished = false;

  void run_chunk(std::size_t count) {
    for (std::size_t c = 0; c < converters.size(); ++c) {
      const float* input = count ? pending[c].data() : nullptr;
      converters[c]->chunk(input, count, ready[c]);
      // The converter's own delay, half an output chunk, is the start of its first chunk.
      if (!started) ready[c].erase(ready[c].begin(), ready[c].begin() + std::ptrdiff_t(sizes.out / 2));
    }
    started = true;
    for (auto& p : pending) p.clear();
  }
};

Resampler::Resampler(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;
Resampler::~Resampler() = default;

std::expected<Resampler, std::string> Resampler::make(std::uint32_t rate, std::size_t channels) {
  const auto sizes = chunk_sizes(rate);
  if (!sizes) return std::unexpected(std::string(kConverterFailed));
  auto filter = filter_spectrum(*sizes);
  if (!filter) return std::unexpected(std::string(kConverterFailed));
  auto impl = std::make_unique<Impl>();
  impl->rate = rate;
  impl->sizes = *sizes;
  impl->filter = std::move(*filter);
  for (std::size_t c = 0; c < channels; ++c) {
    impl->converters.push_back(std::make_unique<Converter>(*sizes, impl->filter));
    if (!impl->converters.back()->ready()) return std::unexpected(std::string(kConverterFailed));
    impl->pending.emplace_back().reserve(sizes->in);
    impl->ready.emplace_back().reserve(2 * std::size_t(sizes->out));
  }
  return Resampler(std::move(impl));
}

void Resampler::push(const float* const* planes, std::size_t frames) {
  Impl& m = *impl_;
  m.fed += frames;
  for (std::size_t at = 0; at < frames;) {
    const std::size_t part = std::min<std::size_t>(m.sizes.in - m.pending[0].size(), frames - at);
    for (std::size_t c = 0; c < m.pending.size(); ++c)
      m.pending[c].insert(m.pending[c].end(), planes[c] + at, planes[c] + at + part);
    at += part;
    if (m.pending[0].size() == m.sizes.in) m.run_chunk(m.sizes.in);
  }
}

void Resampler::finish() {
  Impl& m = *impl_;
  if (m.finished) return;
  m.finished = true;
  m.run_chunk(m.pending.empty() ? 0 : m.pending[0].size());  // the rest, padded with silence
  m.run_chunk(0);                                              // flushes the filter's tail
  const std::uint64_t expected = m.fed * engine_rate::kEngineRate / m.rate;
  const std::uint64_t keep = expected > m.taken ? expected - m.taken : 0;
  for (auto& r : m.ready)
    if (r.size() > keep) r.resize(std::size_t(keep));
}

std::size_t Resampler::ready_frames() const { return impl_->ready.empty() ? 0 : impl_->ready[0].size(); }

const float* Resampler::ready(std::size_t channel) const { return impl_->ready[channel].data(); }

void Resampler::take_ready() {
  impl_->taken += ready_frames();
  for (auto& r : impl_->ready) r.clear();
}

std::expected<std::vector<std::vector<float>>, std::string> resample_to_48k(std::vector<std::vector<float>> channels,
                                                                            std::uint32_t rate) {
  auto resampler = Resampler::make(rate, channels.size());
  if (!resampler) return std::unexpected(std::move(resampler.error()));
  std::vector<const float*> planes;
  for (const auto& c : channels) planes.push_back(c.data());
  const std::size_t frames = channels.empty() ? 0 : channels[0].size();
  std::vector<std::vector<float>> out(channels.size());
  for (auto& o : out) o.reserve(std::size_t(std::uint64_t(frames) * engine_rate::kEngineRate / rate));
  // A chunk at a time, so that the output grows once, into its reserved room.
  const auto collect = [&] {
    for (std::size_t c = 0; c < out.size(); ++c)
      out[c].insert(out[c].end(), resampler->ready(c), resampler->ready(c) + resampler->ready_frames());
    resampler->take_ready();
  };
  const std::size_t step = 64 * 1024;
  for (std::size_t at = 0; at < frames; at += step) {
    std::vector<const float*> from;
    for (const float* p : planes) from.push_back(p + at);
    resampler->push(from.data(), std::min(step, frames - at));
    collect();
  }
  resampler->finish();
  collect();
  return out;
}

}  // namespace vt::pgm
