#include "engine/session/pgm_load.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <ebur128.h>  // the reference loudness meter, not in the Windows prefix
#endif

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <numbers>
#include <optional>
#include <thread>

#include "engine/session/engine_core.h"
#include "engine/track/pgm_loudness.h"
#include "engine/track/pgm_resample.h"
#include "platform/system_memory.h"
#include "platform/threads.h"
#include "testing/host_program.h"
#include "testing/temp_dir.h"

namespace vt::pgm_load {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

Bytes read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A file made by ffmpeg from a lavfi source; `options` are split at spaces. The test fails
// when ffmpeg does not succeed.
std::filesystem::path ffmpeg_file(const std::filesystem::path& dir, const std::string& name, const std::string& source,
                                  const std::string& options) {
  std::vector<std::string> args{"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", source};
  for (std::size_t at = 0; at < options.size();) {
    const std::size_t end = std::min(options.find(' ', at), options.size());
    if (end > at) args.push_back(options.substr(at, end - at));
    at = end + 1;
  }
  args.push_back(name);
  const auto failed = vt::testing::run_host_program("/usr/bin/ffmpeg", args, dir);
  EXPECT_EQ(failed, std::nullopt) << name;
  return dir / name;
}

std::string le(std::uint32_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s.push_back(char(v >> (8 * i)));
  return s;
}

// A 16-bit PCM WAV of the given interleaved samples.
std::string wav16(std::uint16_t channels, std::uint32_t rate, const std::vector<std::int16_t>& samples) {
  std::string data;
  for (const std::int16_t s : samples) data += le(std::uint16_t(s), 2);
  const std::string fmt = le(1, 2) + le(channels, 2) + le(rate, 4) + le(rate * channels * 2, 4) + le(channels * 2, 2) + le(16, 2);
  const std::string body = "WAVE" + std::string("fmt ") + le(16, 4) + fmt + "data" + le(std::uint32_t(data.size()), 4) + data;
  return "RIFF" + le(std::uint32_t(body.size()), 4) + body;
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- decoding ----------------------------------------------------------------------------

TEST(PgmDecode, FilesOfEveryKindLoadAtFortyEightKilohertz) {
  vt::testing::TempDir dir("pgm-decode");
  struct Case {
    std::string name;
    std::string source;
    std::string options;
    std::uint32_t channels;
    // Frames expected: exact when the source's frame count is known; lossy codecs add the
    // encoder's filler (kept), so they give at least the signal and at most 100 ms more.
    std::uint64_t frames;
    bool exact;
    double level = 0.125;  // the generator's amplitude; spread over two channels 3 dB lower
  };
  const double spread = 0.125 / std::sqrt(2.0);
  const std::string tone44 = "sine=frequency=440:sample_rate=44100:duration=2";
  const std::string tone48 = "sine=frequency=440:sample_rate=48000:duration=2";
  const Case cases[] = {
      {"a.mp3", tone44, "-ac 2 -c:a libmp3lame -b:a 128k", 2, 96000, false, spread},
      {"mono.mp3", tone44, "-ac 1 -c:a libmp3lame", 1, 96000, false},
      {"a.m4a", tone48, "-ac 2 -c:a aac", 2, 96000, false, spread},
      {"a.wav", tone44, "-ac 2 -c:a pcm_s16le", 2, 96000, true, spread},
      {"mono.wav", tone44, "-ac 1 -c:a pcm_s24le", 1, 96000, true},
      {"six.flac", tone44, "-af pan=5.1|c0=c0|c1=0.5*c0|c2=c0|c3=c0|c4=c0|c5=c0 -c:a flac", 2, 96000, true},
      {"a.ogg", tone48, "-ac 2 -c:a libvorbis", 2, 96000, false, spread},
      {"mono.ogg", tone48, "-ac 1 -c:a libopus", 1, 96000, false},
      {"f32.wav", "sine=frequency=440:sample_rate=32000:duration=2", "-c:a pcm_f32le", 1, 96000, true},
      {"a.aiff", tone44, "-ac 2 -c:a pcm_s16be", 2, 96000, true, spread},
      {"a.aac", tone48, "-ac 2 -c:a aac", 2, 96000, false, spread},  // ADTS, no container
      {"alac.m4a", tone44, "-ac 2 -c:a alac", 2, 96000, true, spread},
      {"flac.ogg", tone48, "-ac 1 -c:a flac", 1, 96000, true},
      {"a.mp2", tone48, "-ac 2 -c:a mp2", 2, 96000, false, spread},
  };
  for (const Case& c : cases) {
    const auto path = ffmpeg_file(dir.path, c.name, c.source, c.options);
    auto track = pgm::decode_file(read_all(path), c.name);
    ASSERT_TRUE(track) << c.name << ": " << track.error();
    EXPECT_EQ(track->channels, c.channels) << c.name;
    EXPECT_EQ(track->name, c.name);
    EXPECT_EQ(track->gain, 1.0f);
    if (c.exact) {
      EXPECT_EQ(track->frames(), c.frames) << c.name;
    } else {
      EXPECT_GT(track->frames(), c.frames) << c.name << ": the encoder's filler stays";
      EXPECT_LT(track->frames(), c.frames + 4800) << c.name;
    }
    // The tone is there at the generator's level.
    double peak = 0;
    for (std::uint64_t i = track->frames() / 4; i < track->frames() * 3 / 4; ++i)
      peak = std::max(peak, std::abs(double(track->samples[i * track->channels])) / 32767.0);
    EXPECT_NEAR(peak, c.level, 0.01) << c.name;
  }
}

TEST(PgmDecode, SixChannelsKeepTheirFirstTwoWithoutMixing) {
  vt::testing::TempDir dir("pgm-six");
  // Left full, right at half, the other four at a quarter: the stereo track holds the first two.
  const auto path = ffmpeg_file(dir.path, "six.flac", "sine=frequency=440:sample_rate=48000:duration=1",
                                "-af pan=5.1|c0=c0|c1=0.5*c0|c2=0.25*c0|c3=0.25*c0|c4=0.25*c0|c5=0.25*c0 -c:a flac");
  auto track = pgm::decode_file(read_all(path), "six.flac");
  ASSERT_TRUE(track) << track.error();
  ASSERT_EQ(track->channels, 2u);
  EXPECT_EQ(track->frames(), 48000u);
  double left = 0, right = 0;
  for (std::uint64_t i = 0; i < track->frames(); ++i) {
    left = std::max(left, std::abs(double(track->samples[2 * i])));
    right = std::max(right, std::abs(double(track->samples[2 * i + 1])));
  }
  EXPECT_NEAR(right / left, 0.5, 0.01);
}

TEST(PgmDecode, FortyEightKilohertzIsStoredSampleForSample) {
  std::vector<std::int16_t> samples{0, 1, -1, 16384, -16384, 32767, -32768, 12345, -54, 300};
  for (int i = 0; i < 2000; ++i) samples.push_back(std::int16_t(i * 37 - 30000));
  auto track = pgm::decode_file(bytes_of(wav16(2, 48000, samples)), "Take.WAV");
  ASSERT_TRUE(track) << track.error();
  ASSERT_EQ(track->channels, 2u);
  ASSERT_EQ(track->samples.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i)
    ASSERT_EQ(track->samples[i], pgm::to_sample(float(samples[i]) / 32768.0f)) << i;
  EXPECT_EQ(track->samples[6], -32767);  // -1.0 stores as -32767: -32768 never occurs
  EXPECT_EQ(track->samples[3], 16383);   // truncated toward zero
}

TEST(PgmDecode, SixteenBitStoreClampsAndTruncates) {
  const std::pair<float, std::int16_t> cases[] = {
      {0.0f, 0}, {1.0f, 32767}, {-1.0f, -32767}, {2.5f, 32767}, {-7.0f, -32767},
      {0.5f, 16383}, {-0.5f, -16383}, {std::nanf(""), 0}, {1e-6f, 0},
  };
  for (const auto& [x, want] : cases) EXPECT_EQ(pgm::to_sample(x), want) << x;
}

TEST(PgmDecode, WhatIsNotAudioIsRefusedWithTheUsersText) {
  vt::testing::TempDir dir("pgm-bad");
  const auto empty_wav = wav16(1, 48000, {});
  const std::string cases[] = {
      "hello, this is a text file and not a song\n",
      std::string(),
      empty_wav,                      // no decodable frame
      std::string(4096, '\0'),        // nothing recognisable
      wav16(1, 48000, {1, 2, 3}).substr(0, 30),  // a header cut before its format
  };
  for (const std::string& bytes : cases) {
    auto track = pgm::decode_file(bytes_of(bytes), "x.mp3");
    ASSERT_FALSE(track) << bytes.size();
    EXPECT_EQ(track.error(), "這個檔案讀不懂(試試 mp3、m4a、wav)");
  }
}

// Below a real audio rate a file is refused before its store is made: 500 000 frames at 48 Hz
// would stand for almost three hours at 48 kHz.
TEST(PgmDecode, SourcesBelowEightKilohertzAreRefused) {
  const struct Case {
    std::uint32_t rate;
    std::size_t frames;
    bool read;
  } cases[] = {{48, 500000, false}, {1000, 4000, false}, {7999, 4000, false}, {8000, 4000, true}, {11025, 4410, true}};
  for (const Case& c : cases) {
    const std::string file = wav16(1, c.rate, std::vector<std::int16_t>(c.frames, 1000));
    auto track = pgm::decode_file(bytes_of(file), "low.wav");
    EXPECT_EQ(track.has_value(), c.read) << c.rate;
    if (!track) {
      EXPECT_EQ(track.error(), pgm::kUnreadable) << c.rate;
      continue;
    }
    EXPECT_EQ(track->frames(), std::uint64_t(c.frames) * 48000 / c.rate) << c.rate;
  }
}

// A legal file may end on an odd-sized chunk, with or without its pad byte; the decoder stays
// inside the file either way (the sanitizer build catches a read past it).
TEST(PgmDecode, AnOddLastChunkStaysInsideTheFile) {
  const std::string head = "WAVE" + std::string("fmt ") + le(16, 4) + le(1, 2) + le(1, 2) + le(48000, 4) +
                           le(96000, 4) + le(2, 2) + le(16, 2);
  const auto riff = [](const std::string& body) { return "RIFF" + le(std::uint32_t(body.size()), 4) + body; };
  // The bytes sit at the very end of their own allocation, so one byte past them is outside.
  const auto decode_alone = [](const std::string& file) {
    const auto copy = std::make_unique<std::uint8_t[]>(file.size());
    std::memcpy(copy.get(), file.data(), file.size());
    return pgm::decode_file({copy.get(), file.size()}, "odd.wav");
  };
  const std::pair<const char*, std::string> unreadable[] = {
      {"odd chunk without pad", head + "LIST" + le(3, 4) + "abc"},
      {"odd chunk with pad", head + "LIST" + le(3, 4) + "abc" + std::string(1, '\0')},
      {"odd chunk, then a short tail", head + "LIST" + le(1, 4) + "a" + std::string(1, '\0') + "dat"},
      {"cut odd chunk", head + "LIST" + le(9, 4) + "abc"},
  };
  for (const auto& [name, body] : unreadable) {
    auto track = decode_alone(riff(body));
    ASSERT_FALSE(track) << name;
    EXPECT_EQ(track.error(), "這個檔案讀不懂(試試 mp3、m4a、wav)") << name;
  }
  // An odd chunk before the data still plays, every sample of it (a chunk the decoder skips:
  // it reads LIST chunks and refuses one too short to name its list).
  std::string data;
  std::vector<std::int16_t> want;
  for (int i = 0; i < 4800; ++i) {
    const auto v = std::int16_t(i * 13 - 30000);
    data += le(std::uint16_t(v), 2);
    want.push_back(pgm::to_sample(float(v) / 32768.0f));
  }
  auto track = decode_alone(riff(head + "JUNK" + le(3, 4) + "abc" + std::string(1, '\0') + "data" +
                                 le(std::uint32_t(data.size()), 4) + data));
  ASSERT_TRUE(track) << track.error();
  EXPECT_EQ(track->samples, want);
}

// The WAVE fuzz target's seeds, read as the engine reads a backing track or its test input:
// each either plays its whole frames or is refused with the user's text, and none is read
// past its end (the sanitizer build checks that).
TEST(PgmDecode, TheWaveSeedFilesReadAsTheyShould) {
  struct Case {
    const char* name;
    std::uint32_t channels;  // 0: refused
    std::vector<std::int16_t> samples;
  };
  const auto s = [](int v) { return pgm::to_sample(float(v) / 32768.0f); };
  const Case cases[] = {
      {"mono.wav", 1, {s(0), s(1000), s(-1000), s(32767), s(-32768)}},
      {"stereo_list.wav", 0, {}},  // a LIST chunk too short to name its list
      {"odd_last_chunk.wav", 0, {}},
      {"odd_chunk_cut.wav", 0, {}},
      {"cut_data.wav", 2, {s(1), s(2)}},  // the half frame after the cut is dropped
      {"float.wav", 1, {0}},
      {"few_samples_fast.wav", 0, {}},  // four samples at 3.5 MHz: no frame at 48 kHz
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = read_all(std::filesystem::path(VT_SOURCE_DIR) / "testing/fuzz/corpus/wav" / c.name);
    ASSERT_FALSE(file.empty());
    const auto copy = std::make_unique<std::uint8_t[]>(file.size());  // nothing readable past the end
    std::memcpy(copy.get(), file.data(), file.size());
    const auto track = pgm::decode_file({copy.get(), file.size()}, c.name);
    if (c.channels == 0) {
      ASSERT_FALSE(track);
      EXPECT_EQ(track.error(), "這個檔案讀不懂(試試 mp3、m4a、wav)");
      continue;
    }
    ASSERT_TRUE(track) << track.error();
    EXPECT_EQ(track->channels, c.channels);
    EXPECT_EQ(track->samples, c.samples);
  }
}

// The track's store is checked before it is made: refused with the engine's memory text when
// the machine cannot hold it, and beyond three hours at 48 kHz with the length text. A file at
// the lowest rate makes a track six times its frames: ten minutes at 8 kHz are a 9.6 MB file
// and 57.6 MB to store; three hours of silence in FLAC are 2 MB.
TEST(PgmDecode, ATrackIsRefusedBeforeItsStoreIsMadeWhenItCannotBeHeld) {
  struct Restore {
    ~Restore() { pgm::memory_probe() = system_memory::available_bytes; }
  } restore;
  vt::testing::TempDir dir("pgm-long");
  std::vector<std::int16_t> samples(std::size_t(pgm::kMinSourceRate) * 600);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::int16_t(8000 * std::sin(0.3 * double(i)));
  const std::string ten_minutes = wav16(1, pgm::kMinSourceRate, samples);
  const auto long_file = ffmpeg_file(dir.path, "long.flac", "anullsrc=r=8000:cl=mono:d=10801", "-c:a flac");
  const auto long_bytes = read_all(long_file);
  const std::string too_long(long_bytes.begin(), long_bytes.end());
  struct Case {
    const char* name;
    const std::string& file;
    std::uint64_t available;
    std::optional<std::string> refused;
  };
  const Case cases[] = {
      {"room for it", ten_minutes, 200u << 20, std::nullopt},
      {"no room for it", ten_minutes, 40u << 20, std::string(pgm::kNoMemory)},
      {"three hours and a second", too_long, 1ull << 40, std::string(pgm::kTooLong)},
  };
  for (const Case& c : cases) {
    pgm::memory_probe() = [&] { return std::optional<std::uint64_t>(c.available); };
    const auto track = pgm::decode_file(bytes_of(c.file), "low.wav");
    ASSERT_EQ(track.has_value(), !c.refused) << c.name;
    if (c.refused) {
      EXPECT_EQ(track.error(), *c.refused) << c.name;
      continue;
    }
    EXPECT_EQ(track->frames(), 600u * 48000u) << c.name;
    EXPECT_EQ(track->channels, 1u) << c.name;
  }
}

TEST(PgmDecode, TruncatedFilesKeepTheFramesBeforeTheCut) {
  vt::testing::TempDir dir("pgm-cut");
  std::vector<std::int16_t> samples(2 * 4800);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::int16_t(i);
  std::string wav = wav16(2, 48000, samples);
  wav.resize(wav.size() - 4 * 1000 - 2);  // 1000 frames and one sample cut off
  auto track = pgm::decode_file(bytes_of(wav), "cut.wav");
  ASSERT_TRUE(track) << track.error();
  EXPECT_EQ(track->frames(), 4800u - 1001u);
  EXPECT_EQ(track->samples[101], pgm::to_sample(101.0f / 32768.0f));

  const auto mp3 = ffmpeg_file(dir.path, "long.mp3", "sine=frequency=440:sample_rate=48000:duration=4", "-c:a libmp3lame");
  Bytes bytes = read_all(mp3);
  bytes.resize(bytes.size() / 2);
  auto half = pgm::decode_file(bytes, "long.mp3");
  ASSERT_TRUE(half) << half.error();
  EXPECT_GT(half->frames(), 80000u);
  EXPECT_LT(half->frames(), 112000u);
}

// ---- the 48 kHz converter ----------------------------------------------------------------

TEST(PgmResample, ChunkSizesFollowTheRates) {
  struct Case {
    std::uint32_t rate;
    std::optional<pgm::ChunkSizes> sizes;
  };
  const Case cases[] = {{44100, pgm::ChunkSizes{1029, 1120}}, {32000, pgm::ChunkSizes{1024, 1536}}, {96000, pgm::ChunkSizes{1024, 512}},
                        {22050, pgm::ChunkSizes{1029, 2240}}, {8000, pgm::ChunkSizes{1024, 6144}},  {0, std::nullopt},
                        {1, std::nullopt}};
  for (const Case& c : cases) {
    const auto got = pgm::chunk_sizes(c.rate);
    ASSERT_EQ(got.has_value(), c.sizes.has_value()) << c.rate;
    if (got) {
      EXPECT_EQ(got->in, c.sizes->in) << c.rate;
      EXPECT_EQ(got->out, c.sizes->out) << c.rate;
    }
  }
  const auto refused = pgm::resample_to_48k({{0.0f, 1.0f}}, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "轉取樣設定失敗");
}

TEST(PgmResample, ToneKeepsItsLevelAndTimingWithTheDelayRemoved) {
  for (const std::uint32_t rate : {44100u, 32000u, 96000u, 22050u}) {
    const std::size_t frames = rate * 3 / 2 + 17;  // not a whole number of chunks
    std::vector<float> left(frames), right(frames);
    for (std::size_t i = 0; i < frames; ++i) {
      const double t = double(i) / rate;
      left[i] = float(0.5 * std::sin(2 * std::numbers::pi * 1000 * t));
      right[i] = float(0.25 * std::cos(2 * std::numbers::pi * 3000 * t));
    }
    auto out = pgm::resample_to_48k({left, right}, rate);
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->size(), 2u);
    const std::uint64_t expected = std::uint64_t(frames) * 48000 / rate;
    EXPECT_EQ((*out)[0].size(), expected) << rate;
    EXPECT_EQ((*out)[1].size(), expected) << rate;
    double worst = 0;
    for (std::size_t n = 4800; n + 4800 < expected; ++n) {
      const double t = double(n) / 48000;
      worst = std::max(worst, std::abs((*out)[0][n] - 0.5 * std::sin(2 * std::numbers::pi * 1000 * t)));
      worst = std::max(worst, std::abs((*out)[1][n] - 0.25 * std::cos(2 * std::numbers::pi * 3000 * t)));
    }
    EXPECT_LT(worst, 2e-3) << rate;
  }
}

TEST(PgmResample, FrequenciesAboveTheNewNyquistAreRemoved) {
  // 30 kHz at 96 kHz cannot exist at 48 kHz: it must not fold back as 18 kHz.
  const std::size_t frames = 96000;
  std::vector<float> x(frames);
  for (std::size_t i = 0; i < frames; ++i) x[i] = float(0.5 * std::sin(2 * std::numbers::pi * 30000 * double(i) / 96000));
  auto out = pgm::resample_to_48k({x}, 96000);
  ASSERT_TRUE(out);
  double peak = 0;
  for (std::size_t n = 4800; n + 4800 < (*out)[0].size(); ++n) peak = std::max(peak, double(std::abs((*out)[0][n])));
  EXPECT_LT(peak, 1e-3);
}

TEST(PgmResample, ShortAndEmptyInputs) {
  auto none = pgm::resample_to_48k({{}, {}}, 44100);
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)[0].empty());
  auto one = pgm::resample_to_48k({{0.5f}}, 44100);
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)[0].size(), 1u);
}

// ---- loudness ----------------------------------------------------------------------------

// A stereo (or mono) 1 kHz tone of `seconds` at `amplitude`, plus one sample at `spike`.
pgm_state::Track tone(double amplitude, double seconds, std::uint32_t channels = 2, double spike = 0) {
  pgm_state::Track t;
  t.channels = channels;
  const std::size_t frames = std::size_t(seconds * 48000);
  t.samples.resize(frames * channels);
  for (std::size_t i = 0; i < frames; ++i)
    for (std::uint32_t c = 0; c < channels; ++c)
      t.samples[i * channels + c] =
          std::int16_t(std::lround(32767 * amplitude * std::sin(2 * std::numbers::pi * 1000 * double(i) / 48000 + c)));
  if (spike > 0) t.samples[frames / 2 * channels] = std::int16_t(std::lround(32767 * spike));
  return t;
}

// A tone rescaled until its measured loudness is `lufs`.
pgm_state::Track tone_at(double lufs, std::uint32_t channels = 2, double spike = 0) {
  double amplitude = 0.1;
  for (int i = 0; i < 3; ++i) {
    const auto l = pgm::integrated_loudness(tone(amplitude, 3, channels, spike));
    amplitude *= std::pow(10.0, (lufs - *l) / 20.0);
  }
  return tone(amplitude, 3, channels, spike);
}

#ifndef _WIN32
// libebur128's integrated loudness of the track, a mono track given as two equal channels
// (the way it is measured here).
double oracle_loudness(const pgm_state::Track& t) {
  ebur128_state* st = ebur128_init(2, 48000, EBUR128_MODE_I);
  std::vector<std::int16_t> stereo;
  for (std::uint64_t i = 0; i < t.frames(); ++i) {
    stereo.push_back(t.samples[i * t.channels]);
    stereo.push_back(t.samples[i * t.channels + (t.channels == 2 ? 1 : 0)]);
  }
  EXPECT_EQ(ebur128_add_frames_short(st, stereo.data(), t.frames()), EBUR128_SUCCESS);
  double out = 0;
  EXPECT_EQ(ebur128_loudness_global(st, &out), EBUR128_SUCCESS);
  ebur128_destroy(&st);
  return out;
}
#endif

TEST(PgmLoudness, GainTableOfLoudnessAndPeak) {
  struct Case {
    const char* name;
    pgm_state::Track track;
    float gain;
  };
  const Case cases[] = {
      {"-10 LUFS", tone_at(-10), 0.1f},
      {"-50 LUFS, peak 0.5", tone_at(-50, 2, 0.5), 1.782f},
      {"-40 LUFS, peak 0.95", tone_at(-40, 2, 0.95), 1.0f},
      {"-36 LUFS mono, low peak", tone_at(-36, 1), 1.9953f},
      {"-30 LUFS", tone_at(-30), 1.0f},
      {"silence", tone(0, 3), 1.0f},
      {"300 ms", tone(0.3, 0.3), 1.0f},
  };
  for (const Case& c : cases) EXPECT_NEAR(pgm::loudness_gain(c.track), c.gain, c.gain * 0.005) << c.name;
  EXPECT_NEAR(pgm::gain_for(-60, 0.01), 3.981f, 0.001f);  // at most 12 dB up
  EXPECT_NEAR(pgm::gain_for(0, 1.0), 0.0316f, 0.0001f);   // down without limit
  EXPECT_EQ(pgm::gain_for(std::nullopt, 0.5), 1.0f);
}

#ifndef _WIN32
TEST(PgmLoudness, AgreesWithLibebur128) {
  pgm_state::Track noise;
  noise.channels = 2;
  std::uint32_t seed = 1;
  for (int i = 0; i < 48000 * 4 * 2; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double env = (i / 2 / 24000) % 2 ? 1.0 : 0.05;  // loud and quiet halves, so the gates matter
    noise.samples.push_back(std::int16_t(env * 8000.0 * (double(seed >> 8) / double(1 << 24) - 0.5)));
  }
  const pgm_state::Track cases[] = {tone_at(-23), tone_at(-45, 1), tone(0.01, 2.05), noise};
  for (const pgm_state::Track& t : cases) {
    const auto ours = pgm::integrated_loudness(t);
    ASSERT_TRUE(ours);
    EXPECT_NEAR(*ours, oracle_loudness(t), 0.1);
  }
  EXPECT_FALSE(pgm::integrated_loudness(tone(0, 3)));
  EXPECT_FALSE(pgm::integrated_loudness(tone(0.5, 0.39)));
}
#endif

TEST(PgmLoudness, GatedMeanSelectsBlocksStrictlyAboveTheGate) {
  const double at_gate = std::pow(10.0, (-70 + 0.691) / 10);
  const std::vector<double> powers{at_gate, 4 * at_gate, 1e-12, 2 * at_gate};
  EXPECT_NEAR(*pgm::gated_mean_power(powers, -70), 3 * at_gate, 1e-15);
  EXPECT_FALSE(pgm::gated_mean_power(std::vector<double>{at_gate}, -70));
  EXPECT_FALSE(pgm::gated_mean_power({}, -70));
}

// ---- loading -----------------------------------------------------------------------------

TEST(PgmLoad, ReadingStopsOneByteOverTheLimit) {
  vt::testing::TempDir dir("pgm-read");
  const auto path = dir.path / "f.bin";
  vt::testing::write_file(path, std::string(3000, 'x'));
  EXPECT_EQ(read_bounded(path, 3000)->size(), 3000u);
  const auto over = read_bounded(path, 2999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "檔案太大(最多 400 MB)");
  EXPECT_FALSE(read_bounded(dir.path / "missing", 10));
  EXPECT_FALSE(read_bounded(dir.path, 10));  // a folder
}

struct LoadRig {
  LoadRig() {
    core->session.log = [this](std::string_view line) {
      std::lock_guard hold(lock);
      lines.emplace_back(line);
    };
  }
  std::vector<std::string> log() {
    std::lock_guard hold(lock);
    return lines;
  }
  // Waits (bounded) until nothing loads any more and `lines` log lines were written.
  void settle(std::size_t lines_wanted) {
    settle_until([&](const std::vector<std::string>& l) { return l.size() >= lines_wanted; });
  }
  // Waits (bounded) until nothing loads any more and `line` was written.
  void settle_on(std::string_view line) {
    settle_until([&](const std::vector<std::string>& l) { return std::ranges::find(l, line) != l.end(); });
  }
  template <typename Logged>
  void settle_until(Logged logged) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard hold(core->pgm.loads->lock);
        if (!core->pgm.loads->loading && logged(log())) return;
      }
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the load did not end";
  }
  std::shared_ptr<engine_core::EngineCore> core = std::make_shared<engine_core::EngineCore>();
  std::mutex lock;
  std::vector<std::string> lines;
};

TEST(PgmLoad, ALoadBecomesThePendingTrackWithItsGain) {
  vt::testing::TempDir dir("pgm-load");
  const auto path = ffmpeg_file(dir.path, "x.wav", "sine=frequency=1000:sample_rate=44100:duration=2", "-ac 2 -af volume=-30dB");
  LoadRig rig;
  EXPECT_EQ(spawn_load(rig.core->pgm, rig.core->session, "練習曲", true, path.string()), std::nullopt);
  rig.settle(0);
  std::lock_guard hold(rig.core->pgm.loads->lock);
  const pgm_state::Loads& l = *rig.core->pgm.loads;
  ASSERT_TRUE(l.pending);
  EXPECT_EQ(l.pending->name, "練習曲");
  EXPECT_EQ(l.pending->source, control::PgmSource::youtube);
  EXPECT_EQ(l.pending->frames(), 96000u);
  EXPECT_GT(l.pending->gain, 1.5f);  // a quiet track is raised
  EXPECT_FALSE(l.load_error);
}

TEST(PgmLoad, FailuresShowAsTheLoadErrorAndInTheLog) {
  vt::testing::TempDir dir("pgm-fail");
  const auto text = dir.path / "notes.mp3";
  vt::testing::write_file(text, "just some words\n");
  struct Case {
    std::filesystem::path path;
    std::string error;
  };
  const Case cases[] = {
      {text, "這個檔案讀不懂(試試 mp3、m4a、wav)"},
      {dir.path / "gone.mp3", std::strerror(ENOENT)},
  };
  for (const Case& c : cases) {
    LoadRig rig;
    EXPECT_EQ(spawn_load(rig.core->pgm, rig.core->session, "a", false, c.path.string()), std::nullopt);
    rig.settle(1);
    std::lock_guard hold(rig.core->pgm.loads->lock);
    EXPECT_FALSE(rig.core->pgm.loads->pending);
    EXPECT_EQ(rig.core->pgm.loads->load_error, c.error);
    EXPECT_EQ(rig.log(), std::vector<std::string>{"伴奏讀不了:" + c.error});
  }
}

TEST(PgmLoad, TwoQuickLoadsKeepOnlyTheSecond) {
  vt::testing::TempDir dir("pgm-two");
  // The first takes long (a minute to convert), the second is short.
  const auto slow = ffmpeg_file(dir.path, "slow.flac", "sine=frequency=500:sample_rate=44100:duration=60", "-c:a flac");
  const auto quick = ffmpeg_file(dir.path, "quick.wav", "sine=frequency=500:sample_rate=48000:duration=1", "");
  LoadRig rig;
  EXPECT_EQ(spawn_load(rig.core->pgm, rig.core->session, "first", false, slow.string()), std::nullopt);
  EXPECT_EQ(spawn_load(rig.core->pgm, rig.core->session, "second", false, quick.string()), std::nullopt);
  // The first is dropped when it ends, before or after the second.
  rig.settle_on(kSuperseded);
  {
    std::lock_guard hold(rig.core->pgm.loads->lock);
    ASSERT_TRUE(rig.core->pgm.loads->pending);
    EXPECT_EQ(rig.core->pgm.loads->pending->name, "second");
  }
  EXPECT_EQ(rig.log(), std::vector<std::string>{"伴奏準備好時已經取消或換了另一首:丟掉"});
}

TEST(PgmLoad, AResultOfAnOlderGenerationIsDropped) {
  vt::testing::TempDir dir("pgm-old");
  const auto text = dir.path / "t.txt";
  vt::testing::write_file(text, "words");
  LoadRig rig;
  rig.core->pgm.loads->load_generation = 5;
  prepare_track(LoadJob{.path = text, .name = "t", .generation = 4, .loads = rig.core->pgm.loads,
                        .log = session::log_writer(*rig.core)});
  EXPECT_EQ(rig.log(), (std::vector<std::string>{"伴奏讀不了:這個檔案讀不懂(試試 mp3、m4a、wav)",
                                                 "伴奏準備好時已經取消或換了另一首:丟掉"}));
  EXPECT_FALSE(rig.core->pgm.loads->load_error);
}

TEST(PgmLoad, AThreadThatCannotStartIsReported) {
  LoadRig rig;
  threads::fail_next_spawn_for_testing("pgm-load");
  const auto refused = spawn_load(rig.core->pgm, rig.core->session, "a", false, "/nowhere");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->empty());
  std::lock_guard hold(rig.core->pgm.loads->lock);
  EXPECT_FALSE(rig.core->pgm.loads->loading);
}

}  // namespace
}  // namespace vt::pgm_load
