/*
 * Checks the steps that prepare an open before a stream runs: validating, packing and loading the
 * output channels, and build_states, which turns OpenParams into the states behind the input and
 * output callbacks. The build tests take a valid base from params(), change the fields they are
 * about and inspect the resulting states. Rates, codec settings, the core's counters and an
 * optional test sound all reach the callbacks along this path. Tests that need files keep them in
 * a TempDir.
 */
#include "engine/audio/audio_host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "engine/util/app.h"
#include "engine/session/engine_core.h"
#include "platform/folders.h"

namespace vt::audio_host {
namespace {

namespace fs = std::filesystem;

// Owns a private folder for one test. The data folder setting belongs to the process, so the
// destructor clears it even if the test never set it; otherwise a later test could read a deleted
// folder.
struct TempDir {
  fs::path path;
  TempDir() {
    path = folders::make_private(folders::temporary(), "vt-audio-host-").value_or(fs::path());
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
    app::set_data_dir(std::nullopt);
  }
  void write(const std::string& name, std::string_view text) const {
    // Binary mode keeps the bytes of the sound files from newline translation on Windows. An
    // existing file is replaced.
    std::ofstream(path / name, std::ios::binary) << text;
  }
};

// The smallest valid input for build_states. Each call makes a new EngineCore, so counters and
// links set by one test cannot reach another. The two input channels make the test sound count as
// wanted.
OpenParams params() {
  OpenParams p;
  p.cells = engine_core::callback_cells(std::make_shared<engine_core::EngineCore>());
  p.stats = std::make_shared<stats::EngineStats>();
  p.input_channels = 2;
  return p;
}

// Channels come in counted from 1 and the mapping counts from 0, so {3, 4} becomes first 2 and
// second 3. A pair must start on an odd channel, which is why {2, 3} is refused although its
// channels are adjacent. A single channel leaves second at 0.
TEST(AudioHost, CheckOutputChannelsTable) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> channels;
    std::uint64_t device;
    std::optional<OutputMapping> mapping;
    const char* error;
  };
  const char* adjacency = "輸出要選一對相鄰的聲道(1/2、3/4…)或單一聲道";
  const Case cases[] = {
      {"pair 3/4 on 8", {3, 4}, 8, OutputMapping{2, true, 3}, nullptr},
      {"single 1", {1}, 2, OutputMapping{0, false, 0}, nullptr},
      {"pair starting even", {2, 3}, 8, std::nullopt, adjacency},
      {"reversed", {4, 3}, 8, std::nullopt, adjacency},
      {"not adjacent", {1, 3}, 8, std::nullopt, adjacency},
      {"none", {}, 8, std::nullopt, adjacency},
      {"three", {1, 2, 3}, 8, std::nullopt, adjacency},
      {"9 on 8", {9}, 8, std::nullopt, "輸出要在 1–8 之間"},
      {"0", {0}, 8, std::nullopt, "輸出要在 1–8 之間"},
      {"5 on 2", {5}, 2, std::nullopt, "輸出要在 1–2 之間"},
  };
  for (const Case& c : cases) {
    const auto got = check_output_channels(c.channels, c.device);
    if (c.mapping) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, *c.mapping) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), c.error) << c.name;
    }
  }
  // 262146 is 2 + 4 * 65536: the first channel is in the low 16 bits and the pair adds the higher
  // part. The single output has nothing there and packs to its channel number alone, here 4.
  EXPECT_EQ(pack_output_choice({2, true, 3}), 262146u);
  EXPECT_EQ(pack_output_choice({4, false, 0}), 4u);
}

// Every problem gives an empty result and not an error. The device name must match exactly,
// including case, and the channels come back counted from 1, as check_output_channels expects
// them. The file is read again on each call, so every rewrite below is seen at once.
TEST(AudioHost, SavedOutputChannelsTable) {
  TempDir dir;
  EXPECT_FALSE(saved_output_channels("Card"));  // no data folder
  app::set_data_dir(dir.path);
  EXPECT_FALSE(saved_output_channels("Card"));  // no file
  dir.write("settings.json", "{\"name\": \"x\", \"output\": {\"device\": \"Card\", \"channels\": [3, 4]}}");
  EXPECT_EQ(saved_output_channels("Card"), (std::vector<std::uint64_t>{3, 4}));
  EXPECT_FALSE(saved_output_channels("Card 2"));  // another device
  EXPECT_FALSE(saved_output_channels("card"));
  dir.write("settings.json", "{\"output\": ");
  EXPECT_FALSE(saved_output_channels("Card"));  // unparsable
  dir.write("settings.json", "{\"name\": \"x\"}");
  EXPECT_FALSE(saved_output_channels("Card"));  // no output entry
}

// The engine works at 48 kHz, so converters are used only at other device rates. A step is how far
// the source advances per produced sample: at 96000 the output step is 0.5 and the input step is
// 2.
TEST(AudioHost, ConvertersAndLimiterFollowTheDeviceRate) {
  struct Case {
    std::uint32_t rate;
    bool convert;
    std::uint32_t hold;
  };
  for (const Case& c : {Case{44100, true, 1102}, Case{48000, false, 1200}, Case{96000, true, 2400}}) {
    OpenParams p = params();
    p.output_rate = c.rate;
    p.input_rate = c.rate;
    auto s = build_states(p);
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->output->convert, c.convert) << c.rate;
    EXPECT_DOUBLE_EQ(s->output->to_device_left.step, 48000.0 / c.rate) << c.rate;
    EXPECT_EQ(s->input->convert, c.convert) << c.rate;
    EXPECT_DOUBLE_EQ(s->input->from_device_left.step, c.rate / 48000.0) << c.rate;
    // The hold lasts 25 ms at the device rate, rounded down: 44100 * 0.025 = 1102.5 gives 1102.
    // The meter limiter below stays at 1200, which is 25 ms at the engine rate.
    EXPECT_EQ(s->output->output_limiter.hold, c.hold) << c.rate;
    // A one-pole release with a time constant of 0.1 s, so the coefficient also depends on the
    // device rate.
    EXPECT_FLOAT_EQ(s->output->output_limiter.release, 1.0f - std::exp(-1.0f / (0.1f * float(c.rate))));
    EXPECT_EQ(s->output->output_limiter.gain, 1.0f);
    EXPECT_EQ(s->output->meter_limiter.hold, 1200u);
    EXPECT_EQ(s->output->chimes.sounds[3].size(), c.rate / 2);  // rendered at the device rate
  }
}

// Encoders need both Opus and a codec frame of 64; failing either condition leaves them all empty,
// and the build still succeeds.
TEST(AudioHost, CodecsAreMadeOnlyForOpusAt64) {
  struct Case {
    const char* name;
    bool opus;
    std::uint64_t frame;
    bool encoders;
  };
  const Case cases[] = {{"opus 64", true, 64, true}, {"pcm", false, 64, false}, {"opus 128", true, 128, false}};
  for (const Case& c : cases) {
    OpenParams p = params();
    p.opus = c.opus;
    p.codec_frame = c.frame;
    auto s = build_states(p);
    ASSERT_TRUE(s.has_value()) << c.name;
    EXPECT_EQ(s->input->mono.has_value(), c.encoders) << c.name;
    EXPECT_EQ(s->input->stereo.has_value(), c.encoders) << c.name;
    EXPECT_EQ(s->output->pgm.mono.has_value(), c.encoders) << c.name;
    EXPECT_EQ(s->output->pgm.stereo.has_value(), c.encoders) << c.name;
    EXPECT_EQ(s->output->metronome.encoder.has_value(), c.encoders) << c.name;
    EXPECT_EQ(s->output->peers.size(), 10u) << c.name;  // the decoders in every case
  }
}

// A build takes over the core's running values, so a reopen continues the frame counter instead of
// starting again at 0. The link generation comes from the stored link's id, while the key
// generation stays 0 because no key was stored. The gain is 10^(-6/20), about 0.501.
TEST(AudioHost, StatesStartFromTheCore) {
  OpenParams p = params();
  p.cells->input.send_counter = 777;
  auto link = std::make_unique<session::RelayLink>();
  link->link_id = 9;
  p.cells->link_cell.store(std::move(link));
  p.others_db = -6;
  auto s = build_states(p);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->input->frame_counter, 777u);
  EXPECT_EQ(s->output->link_generation, 9u);
  EXPECT_EQ(s->output->key_generation, 0u);
  EXPECT_FLOAT_EQ(s->output->others_gain, 0.5011872f);
  EXPECT_EQ(s->output->control, s->control);
  EXPECT_EQ(s->output->peers[0].last_codec, client::Codec::none);
  EXPECT_EQ(s->output->peers[0].work_left.size(), 4096u);
}

// The margin follows the device buffer; an unknown size and a size of 0 both give 480. The frame
// size becomes 64 whatever the caller had there.
TEST(AudioHost, JitterParamsAtOpen) {
  jitter::JitterParams host;
  host.frame_samples = 256;  // a device buffer, wrongly: the stream's frame is 64
  EXPECT_EQ(jitter_params_at_open(host, 128).margin, 128u);
  EXPECT_EQ(jitter_params_at_open(host, 128).frame_samples, 64u);
  EXPECT_EQ(jitter_params_at_open(host, std::nullopt).margin, 480u);
  EXPECT_EQ(jitter_params_at_open(host, 0).margin, 480u);
  OpenParams p = params();
  p.buffer_frames = std::nullopt;
  auto s = build_states(p);
  // The fallback has to reach the jitter buffers inside the peer slots, not just the returned
  // parameters.
  EXPECT_EQ(s->output->peers[3].left.params.margin, 480u);
}

// Seconds become whole microseconds, rounded down: 1.5 µs gives 1, and 0.1 µs gives 0, which
// counts as no period. Zero, negative and NaN also give none. 1e30 is clamped to the largest
// value, since converting an out-of-range double to an integer is undefined.
TEST(AudioHost, GlitchPeriodTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::optional<double> seconds;
    std::optional<std::uint64_t> us;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt}, {0.5, 500000},     {0.0000015, 1},
      {0.0, std::nullopt},          {-1.0, std::nullopt}, {nan, std::nullopt},
      {1e30, std::numeric_limits<std::uint64_t>::max()},  {0.0000001, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(glitch_period_us(c.seconds), c.us) << c.seconds.value_or(-99);
}

// Builds a 16-bit PCM WAV file in memory. The RIFF size counts from "WAVE" on: four samples make 8
// data bytes, a body of 44 and a file of 52 bytes.
std::string wav(std::uint16_t channels, std::uint32_t rate, const std::vector<std::int16_t>& samples) {
  // The braces build the string from a list of characters, so zero bytes are kept.
  auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  std::string data;
  for (std::int16_t s : samples) data += u16(std::uint16_t(s));
  std::string fmt = u16(1) + u16(channels) + u32(rate) + u32(rate * channels * 2) + u16(channels * 2) + u16(16);
  std::string body = "WAVE" + std::string("fmt ") + u32(16) + fmt + "data" + u32(std::uint32_t(data.size())) + data;
  return "RIFF" + u32(std::uint32_t(body.size())) + body;
}

TEST(AudioHost, TestInputIsReadOnlyWithAnInput) {
  TempDir dir;
  // 100 is decoded as 100 / 32768; times 32767 that is 99.997, which truncates to 99. Truncation
  // goes toward zero, so -100 becomes -99.
  dir.write("in.wav", wav(2, 48000, {100, -100, 200, -200}));
  OpenParams p = params();
  p.test_input = dir.path / "in.wav";
  // Four device channels against a two-channel file keep the counts apart: the samples stay at 2
  // channels, while the work buffer is sized for 4.
  p.input_channels = 4;
  p.input_rate = 44100;
  auto s = build_states(p);
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_TRUE(s->input->test.has_value());
  EXPECT_EQ(s->input->test->channels, 2u);
  // Stored as the decoder's floats times 32767, truncated.
  EXPECT_EQ(s->input->test->samples, (std::vector<std::int16_t>{99, -99, 199, -199}));
  EXPECT_DOUBLE_EQ(s->input->test->step, 48000.0 / 44100.0);
  EXPECT_EQ(s->input->test->buffer.size(), client::kInputChunkFrames * 4);

  p.input_channels = 0;
  p.test_input = dir.path / "missing.wav";  // not even read
  EXPECT_TRUE(build_states(p).has_value());
}

TEST(AudioHost, TestInputErrors) {
  TempDir dir;
  OpenParams p = params();
  p.test_input = dir.path / "missing.wav";
  auto missing = build_states(p);
  ASSERT_FALSE(missing.has_value());
  // Only the start of the message is compared, because the text after the path may differ between
  // systems.
  EXPECT_EQ(missing.error().rfind("讀不到 " + (dir.path / "missing.wav").string(), 0), 0u) << missing.error();

  dir.write("junk.wav", "not a sound file");
  p.test_input = dir.path / "junk.wav";
  EXPECT_EQ(build_states(p).error(), "這個檔案讀不懂(試試 mp3、m4a、wav)");

  {
    std::ofstream(dir.path / "big.wav") << "x";
  }
  // One byte over the limit. The content is no sound either, so getting the size error shows that
  // the size is checked before decoding.
  fs::resize_file(dir.path / "big.wav", kTestInputMaxBytes + 1);  // sparse: nothing is written
  p.test_input = dir.path / "big.wav";
  EXPECT_EQ(build_states(p).error(), "檔案太大(最多 400 MB)");
}

// A slot has both its mono and its stereo decoder from the start, with 64-sample frames, although
// no peer is active in it yet.
TEST(AudioHost, PeerSlotsStartEmpty) {
  jitter::JitterParams jp;
  auto slots = make_peer_slots(jp, 3);
  ASSERT_TRUE(slots.has_value());
  ASSERT_EQ(slots->size(), 3u);
  for (const client::PeerSlot& s : *slots) {
    EXPECT_FALSE(s.active);
    EXPECT_FALSE(s.counter_valid);
    EXPECT_EQ(s.mono.channels(), 1u);
    EXPECT_EQ(s.stereo.channels(), 2u);
    EXPECT_EQ(s.mono.frame_size(), 64u);
  }
  // The moved-from slot stays in the vector, so it must still be destructible when the vector
  // goes.
  drop_peer_slot(std::move(slots->back()));
}

}  // namespace
}  // namespace vt::audio_host
