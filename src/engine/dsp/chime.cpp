/*
 * Makes five mono sounds as float samples and plays them one sample at a time. render does the
 * heavy work once per rate: four chimes are synthesised directly, and the cue is built as a 16-bit
 * WAV, read back, resampled if needed and scaled. After that, take_requests and start_cue only set
 * positions, and next_sample adds the chime and the cue and advances both. A position at or past
 * the end of its sound means silence. Nothing here locks, so calls on one bank must not overlap.
 */
#include "engine/dsp/chime.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/dsp/resample.h"
#include "core/mix/engine_rate.h"

namespace vt::chime {
namespace {

constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;
constexpr float kLn1000 = 6.907755f;  // e(t) falls by 60 dB after D seconds
// Seconds of linear rise at the start of a note, so that it does not begin with a click.
constexpr float kAttack = 0.004f;

std::size_t samples_for(float seconds, std::uint32_t rate) {
  // Rounded, not truncated: 0.14 s at 48000 is 6720 samples even if the float product lands just
  // below it.
  return static_cast<std::size_t>(std::round(seconds * static_cast<float>(rate)));
}

// Adds a bell-like note: decaying fundamental with two overtones and a 4 ms attack.
void add_note(std::vector<float>& buf, std::uint32_t rate, float f0, std::size_t start,
              std::size_t len, float decay) {
  const float w1 = kTwoPi * f0, w2 = kTwoPi * (2 * f0), w3 = kTwoPi * (3 * f0);
  const float fr = static_cast<float>(rate);
  for (std::size_t k = 0; k < len && start + k < buf.size(); ++k) {
    const float t = static_cast<float>(k) / fr;
    const float e = std::exp(-kLn1000 * t / decay);
    // Adds to what is there, so overlapping notes mix. Where a note lasts as long as its decay, it
    // has dropped by 60 dB when it is cut off.
    buf[start + k] += e * std::min(t / kAttack, 1.0f) *
                      (std::sin(w1 * t) + 0.4f * std::sin(w2 * t) + 0.15f * std::sin(w3 * t));
  }
}

// A note at `start` lasting min(the rest of the buffer, `seconds`).
void add_note_at(std::vector<float>& buf, std::uint32_t rate, float f0, std::size_t start,
                 float seconds, float decay) {
  // Without this the unsigned subtraction below would wrap for a start past the end.
  if (start >= buf.size()) return;
  add_note(buf, rate, f0, start, std::min(buf.size() - start, samples_for(seconds, rate)), decay);
}

float peak_of(const std::vector<float>& v) {
  float peak = 0;
  for (float x : v)
    if (std::fabs(x) > peak) peak = std::fabs(x);  // not-a-number never compares greater
  return peak;
}

void normalise(std::vector<float>& v, float target) {
  const float peak = peak_of(v);
  // An empty or silent buffer stays as it is, which avoids dividing by zero.
  if (!(peak > 0)) return;
  for (float& x : v) x = x * target / peak;
}

std::vector<float> sound0(std::uint32_t rate) {
  // The length is the second note's start plus its duration, 0.14 + 0.45 s. Change them together,
  // or the tail is cut or padded.
  std::vector<float> b(samples_for(0.59f, rate), 0.0f);
  add_note_at(b, rate, 1046.5f, 0, 0.35f, 0.35f);
  add_note_at(b, rate, 784.0f, samples_for(0.14f, rate), 0.45f, 0.45f);
  return b;
}

std::vector<float> sound1(std::uint32_t rate) {
  const std::size_t n = samples_for(0.12f, rate);
  const float fr = static_cast<float>(rate);
  const float w1 = kTwoPi * 1318.5f, w2 = kTwoPi * 2637.0f;
  std::vector<float> b(n);
  for (std::size_t k = 0; k < n; ++k) {
    const float t = static_cast<float>(k) / fr;
    // Fades over the last 40 ms. Since k stays below n, the unsigned difference is at least 1.
    const float fade = std::min(static_cast<float>(n - k) / fr / 0.04f, 1.0f);
    b[k] = fade * std::min(t / kAttack, 1.0f) * (std::sin(w1 * t) + 0.15f * std::sin(w2 * t));
  }
  return b;
}

std::vector<float> sound2(std::uint32_t rate) {
  std::vector<float> b(samples_for(0.67f, rate), 0.0f);
  add_note_at(b, rate, 784.0f, 0, 0.25f, 0.25f);
  add_note_at(b, rate, 1046.5f, samples_for(0.11f, rate), 0.25f, 0.25f);
  add_note_at(b, rate, 1318.5f, samples_for(0.22f, rate), 0.45f, 0.45f);
  return b;
}

std::vector<float> sound3(std::uint32_t rate) {
  const std::size_t n = samples_for(0.5f, rate);
  const float fr = static_cast<float>(rate);
  const float w = kTwoPi * 440.0f;
  std::vector<float> b(n);
  for (std::size_t k = 0; k < n; ++k) {
    const float t = static_cast<float>(k) / fr;
    // Counting from n - 1 makes the last sample exactly zero. With n at zero the loop does not
    // run, so the subtraction cannot wrap.
    const float fade = std::min(static_cast<float>(n - 1 - k) / fr / 0.1f, 1.0f);
    b[k] = std::sin(w * t) * std::min(t / 0.02f, 1.0f) * fade;
  }
  return b;
}

std::vector<float> clip_at(std::uint32_t rate) {
  std::vector<float> clip = read_clip(cue_wav());
  if (rate != engine_rate::kEngineRate) {
    // Widened to 64 bits before the multiplication so that the product cannot wrap.
    const std::size_t len = static_cast<std::size_t>(std::uint64_t{rate} * kClipSamples / engine_rate::kEngineRate);
    clip.resize(clip.size() + 4, 0.0f);  // lets the interpolator run out the last samples
    // Step is the source distance per output sample: at half the engine rate it is 2, and the clip
    // has half as many samples.
    resample::Resampler r{.step = double(engine_rate::kEngineRate) / rate};
    std::vector<float> out(len);
    resample::process(r, clip, out);
    clip = std::move(out);
  }
  // Comes last because resampling can shift the peak.
  normalise(clip, kCuePeak);
  return clip;
}

// Low byte first, as RIFF files need: 0x1234 is stored as 34 12.
void put_u16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  put_u16(b, at, static_cast<std::uint16_t>(v));
  put_u16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}
// The array type admits only four-character literals; their terminator is not copied.
void put_tag(std::vector<std::uint8_t>& b, std::size_t at, const char (&tag)[5]) {
  std::copy(tag, tag + 4, b.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

std::vector<std::uint8_t> cue_wav() {
  // The cue: two soft bell strokes a fifth apart (A5, then D5), about 1.2 s, then silence;
  // peak 18528 of 32767 like the studio take it stands in for.
  constexpr double kSound = 1.2, kFade = 0.15, kPeak = 18528;
  std::vector<double> s(kClipSamples, 0.0);
  auto stroke = [&](double f0, double at, double decay) {
    for (std::size_t k = 0; k < s.size(); ++k) {
      const double t = double(k) / double(engine_rate::kEngineRate) - at;
      // t counts from the stroke's own start, so every stroke ends at 1.2 s of the clip. The
      // second, starting at 0.42 s, gets 0.78 s.
      if (t < 0 || t >= kSound - at) continue;
      const double env = std::exp(-kLn1000 * t / decay) * std::min(t / 0.006, 1.0);
      // Overtones at 2.76 and 5.4 times the base are not whole multiples, which gives the metallic
      // colour of a bell.
      s[k] += env * (std::sin(2 * std::numbers::pi * f0 * t) +
                     0.3 * std::sin(2 * std::numbers::pi * 2.76 * f0 * t) +
                     0.12 * std::sin(2 * std::numbers::pi * 5.4 * f0 * t));
    }
  };
  stroke(880.0, 0.0, 1.2);
  stroke(587.33, 0.42, 1.6);
  double peak = 0;
  for (std::size_t k = 0; k < s.size(); ++k) {
    const double t = double(k) / double(engine_rate::kEngineRate);
    // Linear fade over the last 0.15 s, half gain at 1.125 s. It runs before the peak is taken, so
    // the scaling below uses the faded signal.
    if (t > kSound - kFade) s[k] *= std::max(0.0, (kSound - t) / kFade);
    peak = std::max(peak, std::fabs(s[k]));
  }

  std::vector<std::uint8_t> wav(kClipDataOffset + 2 * kClipSamples, 0);
  put_tag(wav, 0, "RIFF");
  // A RIFF size leaves out the tag and the size field themselves, 8 bytes.
  put_u32(wav, 4, static_cast<std::uint32_t>(wav.size() - 8));
  put_tag(wav, 8, "WAVE");
  put_tag(wav, 12, "fmt ");
  put_u32(wav, 16, 16);
  put_u16(wav, 20, 1);  // PCM
  put_u16(wav, 22, 1);  // mono
  put_u32(wav, 24, engine_rate::kEngineRate);
  // Bytes per second as a literal, matching 48000 samples of 2 bytes; it has to follow the engine
  // rate.
  put_u32(wav, 28, 96000);
  put_u16(wav, 32, 2);
  put_u16(wav, 34, 16);
  put_tag(wav, 36, "JUNK");  // filler up to the fixed data offset
  // The filler body runs from byte 44 to the 8-byte header of the data chunk, which ends right at
  // kClipDataOffset.
  put_u32(wav, 40, static_cast<std::uint32_t>(kClipDataOffset - 8 - 44));
  put_tag(wav, kClipDataOffset - 8, "data");
  put_u32(wav, kClipDataOffset - 4, static_cast<std::uint32_t>(2 * kClipSamples));
  for (std::size_t k = 0; k < s.size(); ++k) {
    const auto v = static_cast<std::int16_t>(std::lround(s[k] * kPeak / peak));
    put_u16(wav, kClipDataOffset + 2 * k, static_cast<std::uint16_t>(v));
  }
  return wav;
}

// Reads samples from the fixed offset without parsing chunks, so it suits files laid out as
// cue_wav does. Missing sample data gives an empty result, and an odd last byte is dropped.
std::vector<float> read_clip(std::span<const std::uint8_t> wav) {
  if (wav.size() <= kClipDataOffset) return {};
  const std::size_t n = std::min(kClipSamples, (wav.size() - kClipDataOffset) / 2);
  std::vector<float> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t at = kClipDataOffset + 2 * k;
    // The cast to 16 bits restores the sign: bytes FF FF become -1.
    const auto v = static_cast<std::int16_t>(wav[at] | (wav[at + 1] << 8));
    out[k] = static_cast<float>(v) / 32768.0f;
  }
  return out;
}

ChimeBank render(std::uint32_t rate) {
  ChimeBank bank;
  if (rate == 0) return bank;
  bank.sounds = {sound0(rate), sound1(rate), sound2(rate), sound3(rate), clip_at(rate)};
  // Stops before the cue, which clip_at has already scaled to its own peak.
  for (std::size_t i = 0; i < kCue; ++i) normalise(bank.sounds[i], kChimePeak);
  return bank;
}

void take_requests(ChimeBank& bank, std::uint8_t engine_request, std::uint8_t link_request,
                   bool room_audio) {
  // Requests 1 to 4 name sounds 0 to 3; 0 and anything larger mean none. The link is heard only
  // while there is room audio.
  const std::uint8_t link = room_audio && link_request >= 1 && link_request <= 4 ? link_request : 0;
  std::uint8_t engine = engine_request <= 4 ? engine_request : 0;
  // Losing room audio silences a chime the link started, but not one of the engine's.
  if (!room_audio && bank.link_chime) bank.chime_pos = kIdle;
  if (engine != 0) {
    // When both ask, the higher number plays and counts as the engine's: engine 2 with link 4
    // plays sound 3.
    if (link != 0 && engine < link) engine = link;
    bank.chime = static_cast<std::uint8_t>(engine - 1);
    bank.chime_pos = 0;
    bank.link_chime = false;
  } else if (link != 0) {
    // Read before the position is reset. A link request that replaces a chime still playing leaves
    // link_chime as it was, so one that takes over an engine chime is not cut when room audio
    // goes.
    const bool was_playing = chime_playing(bank);
    bank.chime = static_cast<std::uint8_t>(link - 1);
    bank.chime_pos = 0;
    if (!was_playing) bank.link_chime = true;
  }
}

// Also restarts a cue that is already playing.
void start_cue(ChimeBank& bank) { bank.cue_pos = 0; }

bool chime_playing(const ChimeBank& bank) {
  return bank.chime_pos < bank.sounds[bank.chime].size();
}

float next_sample(ChimeBank& bank) {
  float c = 0;
  const std::vector<float>& chime = bank.sounds[bank.chime];
  // The position stops at the size, so a finished chime stays silent until a new request resets
  // it.
  if (bank.chime_pos < chime.size()) c += chime[bank.chime_pos++];
  const std::vector<float>& cue = bank.sounds[kCue];
  if (bank.cue_pos < cue.size()) c += cue[bank.cue_pos++];
  // A plain sum without clipping: with both voices playing it can reach kChimePeak plus kCuePeak.
  return c;
}

}  // namespace vt::chime
