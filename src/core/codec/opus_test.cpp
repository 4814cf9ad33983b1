/*
 * Checks Opus encoding and decoding of 48 kHz float blocks, and the path that turns such a block
 * into a sealed datagram. The codec tests push sines, noise or constant blocks through encoders
 * and decoders and judge packet size, signal-to-noise ratio, concealment or returned codes. The
 * Sealed tests share a link with a fixed test key: encode_and_seal writes into the fixture's
 * buffer, and open() takes the datagram apart again to compare flags, counter, clock and payload.
 * Encoders and decoders carry state from block to block, so the order and number of calls within a
 * test matter.
 */
#include "core/codec/opus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <vector>

#include "core/wire/crypto.h"

namespace vt::opus {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Interleaved sines, one frequency per channel, so `hz` needs at least `channels` entries. `start`
// shifts the time base in frames, which lets a later block continue the phase of an earlier one.
std::vector<float> sine(std::size_t frames, std::size_t channels, std::vector<double> hz,
                        double amplitude, std::size_t start = 0) {
  std::vector<float> out(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    for (std::size_t c = 0; c < channels; ++c) {
      const double t = static_cast<double>(start + i) / 48000.0;
      out[i * channels + c] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz[c] * t));
    }
  }
  return out;
}

// Signal-to-noise ratio in dB of `decoded` against `original` (one channel of interleaved
// blocks), at the codec delay that fits best; the first `skip` frames are left out.
double snr_db(const std::vector<float>& original, const std::vector<float>& decoded,
              std::size_t channels, std::size_t channel, std::size_t skip) {
  const std::size_t frames = original.size() / channels;
  double best = -std::numeric_limits<double>::infinity();
  // The decoded signal can only lag the input, so only delays from 0 up are tried. `decoded` must
  // be at least as long as `original`.
  for (std::size_t delay = 0; delay < 256; ++delay) {
    double signal = 0, noise = 0;
    for (std::size_t i = skip; i + delay < frames; ++i) {
      const double x = original[i * channels + channel];
      const double y = decoded[(i + delay) * channels + channel];
      signal += x * x;
      noise += (x - y) * (x - y);
    }
    // The floor on the noise keeps an exact match from dividing by zero. A silent or fully skipped
    // input gives minus infinity.
    best = std::max(best, 10 * std::log10(signal / std::max(noise, 1e-30)));
  }
  return best;
}

// Encodes and decodes `frames` frames of `input` in 64-sample blocks.
std::vector<float> round_trip(OpusEncoder& enc, OpusDecoder& dec, const std::vector<float>& input,
                              std::size_t* largest_packet = nullptr) {
  // The block length comes from the encoder, so mono and stereo share this loop. The 64-byte
  // buffer exceeds both 64-sample budgets (16 and 26), which leaves the encoder's own limit to
  // bound the packet.
  const std::size_t block = enc.frame_size() * enc.channels();
  std::vector<float> out(input.size());
  std::array<std::uint8_t, 64> packet{};
  // A tail shorter than one block is not coded and stays zero in `out`.
  for (std::size_t at = 0; at + block <= input.size(); at += block) {
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    const int n = encode(enc, std::span(input).subspan(at, block), packet);
    EXPECT_GT(n, 0);
    // Only ever raised, so the caller must start it at 0.
    if (largest_packet) *largest_packet = std::max(*largest_packet, static_cast<std::size_t>(n));
    EXPECT_EQ(decode(dec, std::span(packet).first(static_cast<std::size_t>(n)),
                     std::span(out).subspan(at, block)),
              static_cast<int>(enc.frame_size()));
  }
  return out;
}

TEST(Opus, PacketBudgets) {
  struct Case {
    std::uint64_t frame, channels, bytes;
  };
  // The budgets grow in step with the frame: 960 / 64 = 15, and 15 * 26 = 390, 15 * 16 = 240. At
  // 48 kHz, 64 samples make 750 packets a second, so 26 bytes come to 156 kbit/s and 16 bytes to
  // 96 kbit/s.
  const std::vector<Case> cases = {{64, 2, 26}, {64, 1, 16}, {960, 2, 390}, {960, 1, 240}};
  for (const auto& c : cases) {
    EXPECT_EQ(packet_budget(c.frame, c.channels), c.bytes) << c.frame << "x" << c.channels;
    auto enc = new_encoder(c.frame, c.channels);
    ASSERT_TRUE(enc.has_value()) << enc.error();
    EXPECT_EQ(enc->max_bytes(), c.bytes);
    EXPECT_EQ(enc->frame_size(), c.frame);
    EXPECT_EQ(enc->channels(), c.channels);
    auto dec = new_decoder(c.frame, c.channels);
    ASSERT_TRUE(dec.has_value()) << dec.error();
  }
}

TEST(Opus, CreationRefusals) {
  struct Case {
    const char* name;
    bool decoder;
    std::uint64_t frame, channels;
    const char* error;
  };
  // Each row has a single fault, so the text shows which step refused it: a bad frame length fails
  // at the mode and names the samples, a bad channel count fails at the encoder or decoder.
  const std::vector<Case> cases = {
      {"48 samples", false, 48, 1, "Opus 自訂模式建立失敗(48 樣本,錯誤 -1)"},
      {"128 samples, valid for CELT but not ours", false, 128, 2, "Opus 自訂模式建立失敗(128 樣本,錯誤 -1)"},
      {"0 samples", true, 0, 1, "Opus 自訂模式建立失敗(0 樣本,錯誤 -1)"},
      {"decoder 480 samples", true, 480, 2, "Opus 自訂模式建立失敗(480 樣本,錯誤 -1)"},
      {"three channels", false, 64, 3, "Opus 編碼器建立失敗(錯誤 -1)"},
      {"no channel", false, 64, 0, "Opus 編碼器建立失敗(錯誤 -1)"},
      {"decoder three channels", true, 64, 3, "Opus 解碼器建立失敗(錯誤 -1)"},
      {"decoder of 960, 5 channels", true, 960, 5, "Opus 解碼器建立失敗(錯誤 -1)"},
  };
  for (const auto& c : cases) {
    // Add only rows that are refused: error() has a meaning only on a failed result.
    const std::string error = c.decoder ? new_decoder(c.frame, c.channels).error()
                                        : new_encoder(c.frame, c.channels).error();
    EXPECT_EQ(error, c.error) << c.name;
  }
}

TEST(Opus, MonoRoundTripKeepsASine) {
  auto enc = new_encoder(64, 1);
  auto dec = new_decoder(64, 1);
  ASSERT_TRUE(enc && dec);
  // 300 blocks are 19200 frames, 0.4 s of sound. The checks below skip the first 640 frames, ten
  // blocks, while the codec settles.
  const auto input = sine(64 * 300, 1, {440}, 0.5);
  std::size_t largest = 0;
  const auto output = round_trip(*enc, *dec, input, &largest);
  EXPECT_LE(largest, 16u);
  // 25 dB means that the error has less than about 1/316 of the signal's power.
  EXPECT_GT(snr_db(input, output, 1, 0, 640), 25.0);
}

TEST(Opus, StereoRoundTripKeepsBothChannels) {
  auto enc = new_encoder(64, 2);
  auto dec = new_decoder(64, 2);
  ASSERT_TRUE(enc && dec);
  // Different tones left and right, so that mixed or exchanged channels show up in the ratios.
  const auto input = sine(64 * 300, 2, {440, 660}, 0.4);
  std::size_t largest = 0;
  const auto output = round_trip(*enc, *dec, input, &largest);
  EXPECT_LE(largest, 26u);
  EXPECT_GT(snr_db(input, output, 2, 0, 640), 22.0);
  EXPECT_GT(snr_db(input, output, 2, 1, 640), 22.0);
  // The channels stay apart: the left output does not match the right input.
  std::vector<float> swapped(input.size());
  for (std::size_t i = 0; i + 1 < input.size(); i += 2) {
    swapped[i] = input[i + 1];
    swapped[i + 1] = input[i];
  }
  // Two unrelated tones of equal power P differ by about 2P, which gives 10 * log10(1/2), near -3
  // dB. The delay search only shifts phase and cannot make 660 Hz match 440 Hz.
  EXPECT_LT(snr_db(swapped, output, 2, 0, 640), 3.0);
}

// Noise hardly compresses, so it presses the encoder against its limit where a sine might stay
// below it by itself.
TEST(Opus, PacketNeverExceedsTheLimit) {
  auto enc = new_encoder(64, 2);
  ASSERT_TRUE(enc);
  std::vector<float> noise(128);
  std::uint32_t state = 1;
  std::array<std::uint8_t, 64> packet{};
  for (int frame = 0; frame < 50; ++frame) {
    for (auto& v : noise) {
      // Unsigned arithmetic wraps by definition and the seed is fixed, so each run codes the same
      // noise. The upper 24 bits, 0 to 16777215, fit a float exactly and map to -1 up to just
      // under 1.
      state = state * 1664525u + 1013904223u;
      v = static_cast<float>(state >> 8) / 8388608.0f - 1.0f;  // full-scale noise
    }
    const int n = encode(*enc, noise, packet);
    ASSERT_GT(n, 0);
    ASSERT_LE(n, 26);
    // The caller's buffer limits the packet too: 10 bytes is below the budget of 26.
    ASSERT_LE(encode(*enc, noise, std::span(packet).first(10)), 10);
  }
}

TEST(Opus, ConcealsWithoutAPacket) {
  auto enc = new_encoder(64, 1);
  auto dec = new_decoder(64, 1);
  ASSERT_TRUE(enc && dec);
  // Concealment extrapolates from what was decoded before, so the decoder first needs some blocks
  // of tone.
  round_trip(*enc, *dec, sine(64 * 50, 1, {440}, 0.5));
  std::vector<float> out(64, 0.0f);
  ASSERT_EQ(conceal(*dec, out), 64);
  double energy = 0;
  for (float v : out) {
    // Checked apart from the energy, because an infinite sample would pass the comparison below.
    // For scale, 64 samples of the full tone sum to about 64 * 0.125 = 8.
    ASSERT_TRUE(std::isfinite(v));
    energy += v * v;
  }
  EXPECT_GT(energy, 0.01);  // the tone carries on into the lost frame
  ASSERT_EQ(decode(*dec, {}, out), 64);  // an empty packet is the same request
}

TEST(Opus, ResetForgetsTheStream) {
  auto enc = new_encoder(64, 1);
  auto dec = new_decoder(64, 1);
  auto fresh = new_decoder(64, 1);
  ASSERT_TRUE(enc && dec && fresh);
  round_trip(*enc, *dec, sine(64 * 50, 1, {440}, 0.5));
  reset(*dec);
  // After the reset the decoder conceals exactly as one that never heard the tone.
  for (int frame = 0; frame < 3; ++frame) {
    // Both decoders conceal the same number of frames, since each call moves their state on. Three
    // frames also catch leftovers that would only be heard later, and equal states running the
    // same code allow an exact comparison.
    std::vector<float> out(64), expected(64);
    ASSERT_EQ(conceal(*dec, out), 64);
    ASSERT_EQ(conceal(*fresh, expected), 64);
    EXPECT_EQ(out, expected) << frame;
  }
}

TEST(Opus, BlockRefusals) {
  auto mono = new_encoder(64, 1);
  auto stereo_dec = new_decoder(64, 2);
  ASSERT_TRUE(mono && stereo_dec);
  std::array<std::uint8_t, 64> packet{};
  // A mono encoder of 64 takes exactly 64 floats: 63 is too short, and 128, though two whole
  // blocks, is too long.
  const std::vector<float> short_block(63, 0.1f), stereo_block(128, 0.1f), block(64, 0.1f);
  EXPECT_EQ(encode(*mono, short_block, packet), -1);
  EXPECT_EQ(encode(*mono, stereo_block, packet), -1);
  // A valid packet, so that the refusal below can only come from the size of the output.
  const int n = encode(*mono, block, packet);
  ASSERT_GT(n, 0);

  std::vector<float> out(127);  // one short of 64 stereo frames
  EXPECT_EQ(decode(*stereo_dec, std::span(packet).first(static_cast<std::size_t>(n)), out), -2);
  EXPECT_EQ(conceal(*stereo_dec, out), -2);
  // One byte more than 1275, the largest Opus frame. The output is brought to its full 128 floats
  // first, which leaves the packet as the only fault.
  std::vector<std::uint8_t> huge(1276, 0);
  out.resize(128);
  EXPECT_EQ(decode(*stereo_dec, huge, out), -4);
}

// Covers move construction and move assignment over a live decoder. All three objects are
// destroyed at the end, so each handle must have exactly one owner by then.
TEST(Opus, MovedHandlesStayUsable) {
  auto made = new_decoder(64, 1);
  ASSERT_TRUE(made);
  OpusDecoder dec = std::move(*made);
  auto other = new_decoder(64, 2);
  ASSERT_TRUE(other);
  dec = std::move(*other);  // the mono handles go with `other`
  EXPECT_EQ(dec.channels(), 2u);
  std::vector<float> out(128);
  EXPECT_EQ(conceal(dec, out), 64);
}

// ---- encode_and_seal -------------------------------------------------------------------

std::array<std::uint8_t, 32> test_key() {
  std::array<std::uint8_t, 32> k{};
  // Runs 1, 8, 15 up to 218 without a repeat, so bytes in the wrong order make a different key.
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(7 * i + 1);
  return k;
}

// GoogleTest builds a new fixture for each test, so each starts with a fresh link and send
// counter. A failed assertion in SetUp skips the test body.
struct Sealed : ::testing::Test {
  link::LinkCrypto link;
  std::array<std::uint8_t, 32> key = test_key();
  std::array<std::uint8_t, packet::kMaxAudioDatagram> out{};
  void SetUp() override { ASSERT_TRUE(link::install_key(link, 0x0102, key).has_value()); }

  // What the relay reads: the body after the header, opened with the client nonce.
  struct Body {
    std::uint16_t flags;
    std::uint32_t counter, clock;
    Bytes payload;
  };
  std::optional<Body> open(std::size_t length) {
    // Must come first: `length - 26` is unsigned and would wrap on a short datagram.
    if (length < packet::kAudioOverhead) return std::nullopt;
    // A copy, since opening decrypts in place and `out` should stay as it was sent.
    Bytes d(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(length));
    std::span<std::uint8_t> all(d);
    const std::uint32_t seq = packet::detail::le32(d.data() + 6);
    // Bytes 0 to 9 are authenticated but not encrypted and hold the sequence number at 6, from
    // which the nonce is made. Then come the encrypted body and a 16-byte tag. A 52-byte datagram
    // has 52 - 26 = 26 encrypted bytes: 10 of flags, counter and clock, and 16 of payload.
    if (!crypto::open(key, packet::client_nonce(seq), all.first(10), all.subspan(10, length - 26),
                      all.last<16>())) {
      return std::nullopt;
    }
    return Body{packet::detail::le16(d.data() + 10), packet::detail::le32(d.data() + 12),
                packet::detail::le32(d.data() + 16), Bytes(d.begin() + 20, d.end() - 16)};
  }
};

TEST_F(Sealed, OpusMonoFrame) {
  auto enc = new_encoder(64, 1);
  ASSERT_TRUE(enc);
  const auto block = sine(64, 1, {440}, 0.5);
  // Counter and clock are made of differing bytes, so a swapped field or byte order cannot pass.
  const std::size_t n = encode_and_seal(&*enc, link, 0xA0B0C0D0u, 0x11223344u, block, 1, out);
  ASSERT_GT(n, 36u);
  ASSERT_LE(n, 36u + 16u);
  const auto body = open(n);
  ASSERT_TRUE(body);
  // The payload length stands in the low bits and bit 10 marks Opus: 16 bytes give 16 + 1024 =
  // 1040.
  EXPECT_EQ(body->flags, (n - 36) | (1u << 10));
  EXPECT_EQ(body->counter, 0xA0B0C0D0u);
  EXPECT_EQ(body->clock, 0x11223344u);
  auto dec = new_decoder(64, 1);
  std::vector<float> pcm(64);
  EXPECT_EQ(decode(*dec, body->payload, pcm), 64);
}

TEST_F(Sealed, OpusStereoFrameCarriesTheStereoBit) {
  auto enc = new_encoder(64, 2);
  ASSERT_TRUE(enc);
  const auto block = sine(64, 2, {440, 550}, 0.5);
  const std::size_t n = encode_and_seal(&*enc, link, 5, 6, block, 2, out);
  ASSERT_GT(n, 36u);
  ASSERT_LE(n, 36u + 26u);
  const auto body = open(n);
  ASSERT_TRUE(body);
  // Bit 12 marks stereo: a 26-byte payload gives 26 + 1024 + 4096 = 5146.
  EXPECT_EQ(body->flags, (n - 36) | (1u << 10) | (1u << 12));
}

TEST_F(Sealed, OpusRefusals) {
  auto mono = new_encoder(64, 1);
  auto live = new_encoder(960, 2);
  ASSERT_TRUE(mono && live);
  struct Case {
    const char* name;
    OpusEncoder* encoder;
    std::size_t samples;
    unsigned channels;
  };
  // Where the fault is not the length itself, the sample count fits the rest of the row: 192 is 3
  // * 64, and 1920 is one whole block of the live encoder, whose budget of 390 bytes is the reason
  // for refusal.
  const std::vector<Case> cases = {
      {"channel count differs from the encoder's", &*mono, 128, 2},
      {"63 samples", &*mono, 63, 1},
      {"65 samples", &*mono, 65, 1},
      {"budget above 26 bytes (live encoder)", &*live, 1920, 2},
      {"three channels", &*mono, 192, 3},
      {"no channel", &*mono, 64, 0},
  };
  for (const auto& c : cases) {
    const std::vector<float> block(c.samples, 0.25f);
    EXPECT_EQ(encode_and_seal(c.encoder, link, 1, 1, block, c.channels, out), 0u) << c.name;
  }
  EXPECT_EQ(link::send_counter(link), 1u) << "refused blocks take no sequence number";
}

// A null encoder selects PCM. Left is constant and right is a ramp, so frame i averages to i /
// 128; frame 32 gives 0.25 * 32767 = 8191.75, sent as 8191. Taking the left channel alone would
// give 16383 throughout.
TEST_F(Sealed, PcmStereoIsAveragedToMono) {
  std::vector<float> block(128);
  for (std::size_t i = 0; i < 64; ++i) {
    block[2 * i] = 0.5f;
    block[2 * i + 1] = static_cast<float>(i) / 64.0f - 0.5f;
  }
  const std::size_t n = encode_and_seal(nullptr, link, 9, 10, block, 2, out);
  ASSERT_EQ(n, 128u + 36u);
  const auto body = open(n);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->flags, 128u);  // PCM, mono
  EXPECT_EQ(body->counter, 9u);
  for (std::size_t i = 0; i < 64; ++i) {
    const auto v = static_cast<std::int16_t>(packet::detail::le16(body->payload.data() + 2 * i));
    const float mixed = (0.5f + (static_cast<float>(i) / 64.0f - 0.5f)) * 0.5f;
    ASSERT_EQ(v, static_cast<std::int16_t>(mixed * 32767.0f)) << i;
  }
}

TEST_F(Sealed, PcmKeepsAtMost256Samples) {
  const std::vector<float> block(600, 0.1f);  // 300 stereo frames
  // 300 stereo frames become 300 mono samples, are cut to 256 and take 512 bytes. The 100 mono
  // samples below stay whole at 200.
  EXPECT_EQ(encode_and_seal(nullptr, link, 1, 1, block, 2, out), 512u + 36u);
  const std::vector<float> mono(100, 0.1f);
  EXPECT_EQ(encode_and_seal(nullptr, link, 1, 1, mono, 1, out), 200u + 36u);
}

TEST_F(Sealed, PcmSampleConversion) {
  struct Case {
    float x;
    std::int16_t v;
  };
  // Samples are clamped to -1..1, scaled by 32767 and cut toward zero: 0.5 gives 16383.5, hence
  // 16383. The lowest result is -32767, not -32768. NaN has to become 0 before the cast, as
  // converting it to an integer is undefined.
  const std::vector<Case> cases = {
      {1.5f, 32767},   {-1.5f, -32767}, {0.99999f, 32766}, {-0.99999f, -32766},
      {1.0f, 32767},   {0.0f, 0},       {0.5f, 16383},     {-0.00002f, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), 32767},
  };
  std::vector<float> block;
  for (const auto& c : cases) block.push_back(c.x);
  const std::size_t n = encode_and_seal(nullptr, link, 1, 1, block, 1, out);
  ASSERT_EQ(n, 2 * cases.size() + 36);
  const auto body = open(n);
  ASSERT_TRUE(body);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto v = static_cast<std::int16_t>(packet::detail::le16(body->payload.data() + 2 * i));
    EXPECT_EQ(v, cases[i].v) << cases[i].x;
  }
}

TEST_F(Sealed, NothingToSend) {
  EXPECT_EQ(encode_and_seal(nullptr, link, 1, 1, std::vector<float>{}, 1, out), 0u);
  // One float is only half a stereo frame, so no whole frame remains.
  EXPECT_EQ(encode_and_seal(nullptr, link, 1, 1, std::vector<float>{0.5f}, 2, out), 0u);
  link::LinkCrypto keyless;
  EXPECT_EQ(encode_and_seal(nullptr, keyless, 1, 1, std::vector<float>(64, 0.1f), 1, out), 0u);
  // The block suits this encoder, so the missing key is the only reason for the 0.
  auto enc = new_encoder(64, 1);
  EXPECT_EQ(encode_and_seal(&*enc, keyless, 1, 1, std::vector<float>(64, 0.1f), 1, out), 0u);
}

}  // namespace
}  // namespace vt::opus
