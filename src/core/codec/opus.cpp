/*
 * Makes Opus Custom encoders and decoders and turns blocks of float samples into sealed audio
 * datagrams. Each factory builds a mode, then a codec state on top of it, and hands both to a
 * move-only object that frees them in the reverse order. On the sending path, encode_and_seal()
 * either compresses the block or, without an encoder, converts it to 16-bit mono; both payloads
 * end in packet::seal_audio(). The per-block functions work in stack buffers or the caller's
 * spans, and report refusal by return value.
 */
#include "core/codec/opus.h"

#include <opus/opus_custom.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/mix/engine_rate.h"

namespace vt::opus {
namespace {

constexpr std::size_t kMaxPacketBytes = 1275;  // the largest packet libopus reads

std::string mode_error(std::uint64_t frame_size, int error) {
  return "Opus 自訂模式建立失敗(" + std::to_string(frame_size) + " 樣本,錯誤 " +
         std::to_string(error) + ")";
}

// The caller owns the returned mode and must destroy it after whatever codec state was made from
// it. An unsupported size is reported with OPUS_BAD_ARG without calling libopus.
std::expected<OpusCustomMode*, std::string> make_mode(std::uint64_t frame_size) {
  if (!frame_size_supported(frame_size)) return std::unexpected(mode_error(frame_size, OPUS_BAD_ARG));
  int error = 0;
  OpusCustomMode* mode = opus_custom_mode_create(static_cast<opus_int32>(engine_rate::kEngineRate), static_cast<int>(frame_size), &error);
  if (mode == nullptr || error != 0) {
    if (mode != nullptr) opus_custom_mode_destroy(mode);
    return std::unexpected(mode_error(frame_size, error));
  }
  return mode;
}

std::int16_t to_pcm16(float x) {
  if (!(x == x)) return 0;  // not-a-number would be undefined in the conversion
  // The clamp keeps the cast in range, and the cast cuts toward zero: 0.5 gives 16383.5 and so
  // 16383. Since both signs scale by 32767, -1 becomes -32767 and -32768 does not occur.
  return static_cast<std::int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
}

// `channels` must already be 1 or 2, as encode_and_seal() makes sure: it is a divisor here, and
// any value but 1 is read as interleaved stereo.
std::size_t seal_pcm(link::LinkCrypto& link, std::uint32_t frame_counter,
                     std::uint32_t sender_clock, std::span<const float> samples,
                     unsigned channels, std::span<std::uint8_t, packet::kMaxAudioDatagram> out) {
  // 600 stereo values are 300 frames, of which the first 256 are kept and sent as 512 bytes.
  const std::size_t frames = std::min(samples.size() / channels, kMaxPcmSamples);
  if (frames == 0) return 0;  // nothing to seal; keeps the sequence number
  std::array<std::uint8_t, 2 * kMaxPcmSamples> payload;
  for (std::size_t i = 0; i < frames; ++i) {
    const float x = channels == 1 ? samples[i]
                                  : (samples[2 * i] + samples[2 * i + 1]) * 0.5f;
    // The unsigned type keeps the sample's bits for splitting, low byte first: -2 is 0xFFFE and
    // goes out as FE FF.
    const auto v = static_cast<std::uint16_t>(to_pcm16(x));
    payload[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
    payload[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  return packet::seal_audio(link, frame_counter, sender_clock, packet::AudioCodec::pcm16, 1,
                            std::span(payload).first(2 * frames), out);
}

}  // namespace

bool frame_size_supported(std::uint64_t frame_size) {
  return frame_size == kRoomFrame || frame_size == kLiveFrame;
}

std::uint64_t packet_budget(std::uint64_t frame_size, std::uint64_t channels) {
  // Stereo multiplies before it shifts, so nothing is rounded off early: 960 × 26 = 24960, and >>
  // 6 gives 390. Any count other than 2 gets the mono budget; new_encoder() has refused the
  // invalid ones by then.
  return channels == 2 ? (frame_size * 26) >> 6 : frame_size >> 2;
}

// Taking the handles leaves null in `other`, so its destructor frees nothing and encode() on it
// returns OPUS_BAD_ARG. Its sizes stay as they were.
OpusEncoder::OpusEncoder(OpusEncoder&& other) noexcept
    : mode_(std::exchange(other.mode_, nullptr)),
      encoder_(std::exchange(other.encoder_, nullptr)),
      frame_size_(other.frame_size_),
      channels_(other.channels_),
      max_bytes_(other.max_bytes_) {}

// The handles change places; `other` releases the old ones when it goes.
OpusEncoder& OpusEncoder::operator=(OpusEncoder&& other) noexcept {
  std::swap(mode_, other.mode_);
  std::swap(encoder_, other.encoder_);
  std::swap(frame_size_, other.frame_size_);
  std::swap(channels_, other.channels_);
  std::swap(max_bytes_, other.max_bytes_);
  return *this;
}

OpusEncoder::~OpusEncoder() {
  // The encoder goes first because it refers to its mode for as long as it lives.
  if (encoder_ != nullptr) opus_custom_encoder_destroy(encoder_);
  if (mode_ != nullptr) opus_custom_mode_destroy(mode_);
  encoder_ = nullptr;
  mode_ = nullptr;
}

// As with the encoder, the emptied object stays harmless: decode() refuses it and reset() does
// nothing.
OpusDecoder::OpusDecoder(OpusDecoder&& other) noexcept
    : mode_(std::exchange(other.mode_, nullptr)),
      decoder_(std::exchange(other.decoder_, nullptr)),
      frame_size_(other.frame_size_),
      channels_(other.channels_) {}

OpusDecoder& OpusDecoder::operator=(OpusDecoder&& other) noexcept {
  std::swap(mode_, other.mode_);
  std::swap(decoder_, other.decoder_);
  std::swap(frame_size_, other.frame_size_);
  std::swap(channels_, other.channels_);
  return *this;
}

OpusDecoder::~OpusDecoder() {
  if (decoder_ != nullptr) opus_custom_decoder_destroy(decoder_);
  if (mode_ != nullptr) opus_custom_mode_destroy(mode_);
  decoder_ = nullptr;
  mode_ = nullptr;
}

std::expected<OpusEncoder, std::string> new_encoder(std::uint64_t frame_size,
                                                    std::uint64_t channels) {
  auto mode = make_mode(frame_size);
  if (!mode) return std::unexpected(std::move(mode.error()));
  // Preset so that a channel count other than 1 or 2, which skips the create call below, is
  // reported as -1 and not as error 0.
  int error = OPUS_BAD_ARG;
  OpusCustomEncoder* encoder = nullptr;
  if (channels == 1 || channels == 2) {
    encoder = opus_custom_encoder_create(*mode, static_cast<int>(channels), &error);
  }
  if (encoder == nullptr || error != 0) {
    if (encoder != nullptr) opus_custom_encoder_destroy(encoder);
    // No OpusEncoder owns the mode yet, so it has to be freed by hand on this path.
    opus_custom_mode_destroy(*mode);
    return std::unexpected("Opus 編碼器建立失敗(錯誤 " + std::to_string(error) + ")");
  }
  // From here on `out` owns both handles, and its destructor releases them.
  OpusEncoder out;
  out.mode_ = *mode;
  out.encoder_ = encoder;
  out.frame_size_ = frame_size;
  out.channels_ = channels;
  out.max_bytes_ = packet_budget(frame_size, channels);
  return out;
}

std::expected<OpusDecoder, std::string> new_decoder(std::uint64_t frame_size,
                                                    std::uint64_t channels) {
  auto mode = make_mode(frame_size);
  if (!mode) return std::unexpected(std::move(mode.error()));
  int error = OPUS_BAD_ARG;
  OpusCustomDecoder* decoder = nullptr;
  if (channels == 1 || channels == 2) {
    decoder = opus_custom_decoder_create(*mode, static_cast<int>(channels), &error);
  }
  // The same rules as in new_encoder(): the preset error covers a refused channel count, and the
  // mode is freed by hand until an OpusDecoder holds it.
  if (decoder == nullptr || error != 0) {
    if (decoder != nullptr) opus_custom_decoder_destroy(decoder);
    opus_custom_mode_destroy(*mode);
    return std::unexpected("Opus 解碼器建立失敗(錯誤 " + std::to_string(error) + ")");
  }
  OpusDecoder out;
  out.mode_ = *mode;
  out.decoder_ = decoder;
  out.frame_size_ = frame_size;
  out.channels_ = channels;
  return out;
}

int encode(OpusEncoder& encoder, std::span<const float> samples, std::span<std::uint8_t> packet) {
  if (encoder.encoder_ == nullptr) return OPUS_BAD_ARG;
  // libopus gets a bare pointer and reads frame_size × channels floats from it, so a shorter block
  // would be read past its end. A 64-sample stereo encoder takes exactly 128 values.
  if (samples.size() != encoder.frame_size_ * encoder.channels_) return OPUS_BAD_ARG;
  // A 100-byte buffer still yields at most 26 bytes for a 64-sample stereo frame, while a 20-byte
  // buffer lowers the limit to 20.
  const std::size_t budget = std::min<std::size_t>(encoder.max_bytes_, packet.size());
  return opus_custom_encode_float(encoder.encoder_, samples.data(),
                                  static_cast<int>(encoder.frame_size_), packet.data(),
                                  static_cast<int>(budget));
}

int decode(OpusDecoder& decoder, std::span<const std::uint8_t> packet, std::span<float> out) {
  if (decoder.decoder_ == nullptr) return OPUS_BAD_ARG;
  // A larger `out` is accepted, but only its front is filled.
  if (out.size() < decoder.frame_size_ * decoder.channels_) return OPUS_BUFFER_TOO_SMALL;
  if (packet.size() > kMaxPacketBytes) return OPUS_INVALID_PACKET;
  // A null pointer is how libopus is told that a packet was lost. An empty span may carry a
  // non-null pointer, so the null is set explicitly.
  const unsigned char* data = packet.empty() ? nullptr : packet.data();
  return opus_custom_decode_float(decoder.decoder_, data, static_cast<int>(packet.size()),
                                  out.data(), static_cast<int>(decoder.frame_size_));
}

// The empty packet passes decode()'s checks, so `out` needs the same room as for a real packet.
int conceal(OpusDecoder& decoder, std::span<float> out) { return decode(decoder, {}, out); }

// Mode, channel count and frame size are kept, so the decoder can be used again at once without
// being rebuilt.
void reset(OpusDecoder& decoder) {
  if (decoder.decoder_ != nullptr) opus_custom_decoder_ctl(decoder.decoder_, OPUS_RESET_STATE);
}

std::size_t encode_and_seal(OpusEncoder* encoder, link::LinkCrypto& link,
                            std::uint32_t frame_counter, std::uint32_t sender_clock,
                            std::span<const float> samples, unsigned channels,
                            std::span<std::uint8_t, packet::kMaxAudioDatagram> out) {
  if (channels != 1 && channels != 2) return 0;
  if (encoder == nullptr) return seal_pcm(link, frame_counter, sender_clock, samples, channels, out);

  // Checked before encode() so that a refused block leaves the encoder's state untouched. Without
  // the budget test, a 960-sample frame with its 240 or 390 bytes would be squeezed into the
  // 26-byte buffer below.
  if (channels != encoder->channels() ||
      samples.size() != channels * encoder->frame_size() ||
      encoder->max_bytes() > kMaxSealedPacket) {
    return 0;
  }
  std::array<std::uint8_t, kMaxSealedPacket> packet;
  const int n = encode(*encoder, samples, packet);
  // Covers both 0 and libopus's negative codes, which would turn into huge lengths in the cast
  // below. The link has not been touched yet, so a failed frame uses up no sequence number.
  if (n <= 0) return 0;
  return packet::seal_audio(link, frame_counter, sender_clock, packet::AudioCodec::opus, channels,
                            std::span(packet).first(static_cast<std::size_t>(n)), out);
}

}  // namespace vt::opus
