#pragma once
// Loss concealment for a jitter buffer that ran dry: silence, a decaying hold of the last
// sample, or the last pitch period repeated and faded out. The only input is the history of
// the last samples the buffer handed out.
//
// Audio threads (no lock, no allocation, no wait): begin(), next(), fill(), find_period().
// Ordinary threads only (they allocate): make(), and destroying a Concealer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace vt::conceal {

enum class ConcealMode : std::uint8_t { zero = 0, decay = 1, pitch = 2 };

// The option words "zero", "decay" and "pitch"; none for anything else.
[[nodiscard]] std::optional<ConcealMode> parse_mode(std::string_view word);
std::string_view mode_word(ConcealMode mode);

inline constexpr std::size_t kHistorySamples = 4096;  // what the pitch search looks at
inline constexpr std::size_t kCoarseSamples = kHistorySamples / 4;
inline constexpr float kDecay = 0.995f;  // per sample, for the hold modes

// Repeat: 10 ms at full level, then a linear fade to silence over 30 ms.
inline constexpr std::uint64_t kRepeatFullSamples = 480;
inline constexpr std::uint64_t kRepeatFadeSamples = 1440;
inline constexpr float kMinCorrelation = 0.6f;  // below this the period is not trusted

struct Period {
  bool found = false;
  std::uint64_t lag = 0;
  float correlation = 0.0f;
};

// Searches the lag in [lowest, highest] whose `window` samples best match the last `window`
// samples of `signal` (normalised correlation). The shortest lag wins a tie; a lag only
// counts while lag + window fits in the signal. Nothing is found for a reference window with
// energy below 0.000001, an empty lag range or a window longer than the signal.
Period find_period(std::span<const float> signal, std::size_t window, std::size_t lowest,
                   std::size_t highest);

struct PitchConcealer {
  enum class Mode : std::uint8_t { repeat = 0, hold = 1 };
  std::array<float, kHistorySamples> frames{};  // the history in time order
  std::array<float, kCoarseSamples> coarse{};   // 4:1 decimated copy of `frames`
  Mode mode = Mode::hold;
  float held = 0.0f;
  std::uint64_t period = 0;
  std::uint64_t pos = 0;  // samples produced since fill()
};

// Starts a pitch concealment from a history ring: `index` is the ring's next write
// position, so the oldest sample is at `index` and the newest just before it. A ring
// shorter than 4096 samples is read round again; an empty one counts as silence. A period
// of 48 to 1600 samples (1000 Hz to 30 Hz) correlating at 0.6 or more is repeated; otherwise
// the newest sample is held and decays.
void fill(PitchConcealer& state, std::span<const float> history, std::size_t index);

// The next concealed sample of a pitch concealment.
float next(PitchConcealer& state);

// One buffer's concealer, chosen once by mode. Only the pitch mode owns storage.
struct Concealer {
  ConcealMode mode = ConcealMode::zero;
  float held = 0.0f;                       // decay mode
  std::unique_ptr<PitchConcealer> pitch;  // pitch mode; set by make()
};

Concealer make(ConcealMode mode);

// Called once when an underrun starts, with the history ring as for fill().
void begin(Concealer& concealer, std::span<const float> history, std::size_t index);

// Called once per concealed sample; may run on past the underrun while the signal fades in.
float next(Concealer& concealer);

}  // namespace vt::conceal
