// The segments as an outside player sees them: a 440 Hz tone through the real Opus encoder,
// cut into init + media segments, decoded by ffmpeg and probed by ffprobe.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <sstream>

#include "core/codec/opus.h"
#include "core/hls/fmp4.h"
#include "core/hls/fmp4_test_fixture.h"

namespace vt::fmp4 {
namespace {

namespace fs = std::filesystem;
using fmp4::testing::run_tool;

// With 960 samples in a packet, a segment lasts 192000 samples, four seconds; the three together
// hold 600 packets and 576000 samples per channel.
constexpr std::size_t kFrames = 200;    // per segment
constexpr std::size_t kSegments = 3;

// Takes a running sample index, so the same function supplies the encoder's input and the
// reference the decoded output is measured against.
float tone(std::size_t i) { return 0.5f * std::sin(2.0 * std::numbers::pi * 440.0 * double(i) / 48000.0); }

struct Stream {
  std::vector<std::uint8_t> file;  // init + media segments
};

// One encoder and one sample counter run through all the segments, so the packets form a single
// unbroken stream although each segment's boxes are built separately.
Stream encode_tone() {
  auto encoder = opus::new_encoder(kFrameSamples, 2);
  EXPECT_TRUE(encoder) << (encoder ? "" : encoder.error());
  Stream s;
  s.file = init_segment();
  std::size_t sample = 0;
  for (std::size_t seg = 0; seg < kSegments; ++seg) {
    std::vector<std::uint32_t> sizes;
    std::vector<std::uint8_t> payload;
    for (std::size_t f = 0; f < kFrames; ++f) {
      std::vector<float> frame(2 * kFrameSamples);
      for (std::size_t i = 0; i < kFrameSamples; ++i) frame[2 * i] = frame[2 * i + 1] = tone(sample + i);
      sample += kFrameSamples;
      std::uint8_t packet[kMaxPacket];
      const int n = opus::encode(*encoder, frame, packet);
      EXPECT_GT(n, 0);
      // A failed encode is listed as size 0 and adds no bytes, so sizes and payload stay in step
      // after EXPECT_GT has recorded the failure.
      sizes.push_back(static_cast<std::uint32_t>(std::max(n, 0)));
      payload.insert(payload.end(), packet, packet + std::max(n, 0));
    }
    // Base times are 0, 192000 and 384000, each the length of the segments before it. Sequence
    // numbers run 4, 5, 6, so they are not tied to the start of the timeline.
    const auto bytes = media_segment(static_cast<std::uint32_t>(seg + 4), seg * kFrames * kFrameSamples, sizes, payload,
                                     nullptr, std::nullopt);
    s.file.insert(s.file.end(), bytes.begin(), bytes.end());
  }
  return s;
}

struct Folder {
  fs::path path;
  Folder() {
    // mkdtemp replaces the X's in place, so it needs a writable copy of the template.
    std::string t = (fs::temp_directory_path() / "vt-fmp4-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~Folder() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path, ec);
  }
};

TEST(Fmp4Decode, FfprobeSeesOneOpusTrackStepping960) {
  const Stream s = encode_tone();
  Folder dir;
  fmp4::testing::write_bytes(dir.path / "live.mp4", s.file);
  const fs::path out = dir.path / "probe.txt", err = dir.path / "probe.err";
  ASSERT_EQ(run_tool({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels",
                      "-of", "default=noprint_wrappers=1", (dir.path / "live.mp4").string()},
                     out, err),
            0)
      << fmp4::testing::read_text(err);
  EXPECT_EQ(fmp4::testing::read_text(err), "");
  EXPECT_EQ(fmp4::testing::read_text(out), "codec_name=opus\nsample_rate=48000\nchannels=2\n");

  // run_tool truncates both files when it opens them, so this run's output replaces the first
  // one's.
  ASSERT_EQ(run_tool({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "packet=pts", "-of", "csv=p=0",
                      (dir.path / "live.mp4").string()},
                     out, err),
            0);
  EXPECT_EQ(fmp4::testing::read_text(err), "");
  std::istringstream lines(fmp4::testing::read_text(out));
  std::string line;
  std::size_t k = 0;
  // A gap or overlap where segments meet shows up here: packet 200, the first of the second
  // segment, must be stamped 192000.
  while (std::getline(lines, line)) {
    EXPECT_EQ(line, std::to_string(k * kFrameSamples)) << "packet " << k;
    ++k;
  }
  EXPECT_EQ(k, kSegments * kFrames);
}

TEST(Fmp4Decode, FfmpegDecodesTheToneAfterThePreSkip) {
  const Stream s = encode_tone();
  Folder dir;
  fmp4::testing::write_bytes(dir.path / "live.mp4", s.file);
  const fs::path raw = dir.path / "out.f32", err = dir.path / "decode.err";
  ASSERT_EQ(run_tool({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", (dir.path / "live.mp4").string(), "-f", "f32le",
                      "-ar", "48000", "-ac", "2", raw.string()},
                     dir.path / "decode.out", err),
            0)
      << fmp4::testing::read_text(err);
  EXPECT_EQ(fmp4::testing::read_text(err), "");
  const std::string bytes = fmp4::testing::read_text(raw);
  std::vector<float> pcm(bytes.size() / sizeof(float));
  std::memcpy(pcm.data(), bytes.data(), pcm.size() * sizeof(float));
  const std::size_t total = kSegments * kFrames * kFrameSamples;
  // The player drops the pre-skip named in dOps, so the output lines up with the input.
  ASSERT_EQ(pcm.size(), 2 * (total - kPreSkip));
  double signal = 0, noise = 0;
  // The first 960 samples are left out of the measurement so that the codec's start-up does not
  // count. Sample i of channel ch lies at 2 * i + ch.
  for (std::size_t i = kFrameSamples; i < total - kPreSkip; ++i)
    for (int ch = 0; ch < 2; ++ch) {
      const double x = tone(i), e = pcm[2 * i + ch] - x;
      signal += x * x;
      noise += e * e;
    }
  // The floor on the noise avoids a division by zero. The 30 dB limit also checks alignment: a
  // shift of one sample turns a 440 Hz tone by 0.0576 radians, which alone brings the ratio down
  // to about 24.8 dB.
  const double snr = 10 * std::log10(signal / std::max(noise, 1e-30));
  EXPECT_GT(snr, 30.0);
  RecordProperty("snr_db", std::to_string(snr));
}

}  // namespace
}  // namespace vt::fmp4
