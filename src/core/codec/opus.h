#pragma once
// The room streams' codec: Opus Custom (CELT at 48000 Hz with the stream's own frame size),
// or uncompressed 16-bit PCM when no encoder is present. Owns the encoder and decoder
// handles and turns one frame of float samples into a sealed audio datagram.
//
// Audio threads (no lock, no allocation, no wait): encode(), decode(), conceal(), reset(),
// encode_and_seal(), and the accessors.
// Ordinary threads only: new_encoder(), new_decoder(), and destroying an encoder or decoder.
// An encoder or decoder is used by one thread at a time.
//
// Only 64-sample frames (the room streams) and 960-sample frames (the live stream) are ever
// made: the decoder of the system's libopus aborts the process on other frame sizes, so they
// are refused here before libopus sees them.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "core/wire/link.h"
#include "core/wire/packet.h"

struct OpusCustomMode;
struct OpusCustomEncoder;
struct OpusCustomDecoder;

namespace vt::opus {

inline constexpr std::uint64_t kRoomFrame = 64;
inline constexpr std::uint64_t kLiveFrame = 960;
inline constexpr std::uint64_t kMaxSealedPacket = 26;  // larger budgets are not room streams
inline constexpr std::size_t kMaxPcmSamples = 256;     // 512 bytes, the largest audio payload

// 64 and 960 samples.
bool frame_size_supported(std::uint64_t frame_size);

// The byte budget of one packet, which alone sets the bit rate: frame × 26 / 64 for stereo,
// frame / 4 for mono (26 and 16 bytes at 64 samples, 390 and 240 at 960).
std::uint64_t packet_budget(std::uint64_t frame_size, std::uint64_t channels);

class OpusEncoder {
 public:
  OpusEncoder(OpusEncoder&& other) noexcept;
  OpusEncoder& operator=(OpusEncoder&& other) noexcept;
  OpusEncoder(const OpusEncoder&) = delete;
  OpusEncoder& operator=(const OpusEncoder&) = delete;
  ~OpusEncoder();  // destroys the encoder, then the mode

  std::uint64_t frame_size() const { return frame_size_; }  // samples per channel
  std::uint64_t channels() const { return channels_; }      // 1 or 2
  std::uint64_t max_bytes() const { return max_bytes_; }    // packet_budget()

 private:
  OpusEncoder() = default;
  friend std::expected<OpusEncoder, std::string> new_encoder(std::uint64_t, std::uint64_t);
  friend int encode(OpusEncoder&, std::span<const float>, std::span<std::uint8_t>);

  OpusCustomMode* mode_ = nullptr;
  OpusCustomEncoder* encoder_ = nullptr;
  std::uint64_t frame_size_ = 0;
  std::uint64_t channels_ = 0;
  std::uint64_t max_bytes_ = 0;
};

class OpusDecoder {
 public:
  OpusDecoder(OpusDecoder&& other) noexcept;
  OpusDecoder& operator=(OpusDecoder&& other) noexcept;
  OpusDecoder(const OpusDecoder&) = delete;
  OpusDecoder& operator=(const OpusDecoder&) = delete;
  ~OpusDecoder();  // destroys the decoder, then the mode

  std::uint64_t frame_size() const { return frame_size_; }
  std::uint64_t channels() const { return channels_; }

 private:
  OpusDecoder() = default;
  friend std::expected<OpusDecoder, std::string> new_decoder(std::uint64_t, std::uint64_t);
  friend int decode(OpusDecoder&, std::span<const std::uint8_t>, std::span<float>);
  friend void reset(OpusDecoder&);

  OpusCustomMode* mode_ = nullptr;
  OpusCustomDecoder* decoder_ = nullptr;
  std::uint64_t frame_size_ = 0;
  std::uint64_t channels_ = 0;
};

// An encoder at 48000 Hz. Errors (the user-facing text): "Opus 自訂模式建立失敗({} 樣本,錯誤 {})"
// when the mode cannot be made (a frame size other than 64 or 960 is refused with libopus's
// bad-argument code, -1), "Opus 編碼器建立失敗(錯誤 {})" when the encoder cannot (a channel
// count other than 1 or 2 likewise). No codec setting is changed: the budget sets the rate.
[[nodiscard]] std::expected<OpusEncoder, std::string> new_encoder(std::uint64_t frame_size,
                                                    std::uint64_t channels);

// A decoder; the mode errors as for new_encoder(), then "Opus 解碼器建立失敗(錯誤 {})".
[[nodiscard]] std::expected<OpusDecoder, std::string> new_decoder(std::uint64_t frame_size,
                                                    std::uint64_t channels);

// Encodes exactly frame_size × channels interleaved samples into at most
// min(max_bytes, packet.size()) bytes. Returns the packet length, or 0 or a negative libopus
// code when nothing was encoded (a block of any other size is refused with -1).
int encode(OpusEncoder& encoder, std::span<const float> samples, std::span<std::uint8_t> packet);

// Decodes one packet into frame_size × channels interleaved samples at the front of `out`.
// Returns frame_size on success, else a negative libopus code: -2 when `out` is too small,
// -4 for a packet above 1275 bytes. An empty packet asks for concealment, as conceal().
int decode(OpusDecoder& decoder, std::span<const std::uint8_t> packet, std::span<float> out);

// The codec's own concealment frame for a lost packet; as decode().
int conceal(OpusDecoder& decoder, std::span<float> out);

// Clears the decoder's state for a stream that starts again.
void reset(OpusDecoder& decoder);

// Turns one frame into a sealed audio datagram in `out` and returns its length, 0 when
// nothing is to be sent. The counter and clock go into the audio body unchanged.
// With an encoder: `samples` must hold channels × frame_size values with the encoder's
// channel count, and the encoder's budget must be a room stream's (26 bytes or less); the
// packet is sealed as Opus with that channel count. Without one: a stereo block is averaged
// to mono, at most 256 samples are kept, each becomes trunc(clamp(x, −1, 1) × 32767) (a
// not-a-number becomes 0), sealed as PCM with one channel. Refused with 0: a channel count
// other than 1 or 2, a mismatched block, an encoder failure, an empty frame, and everything
// packet::seal_audio() refuses (no send key, spent sequence space).
std::size_t encode_and_seal(OpusEncoder* encoder, link::LinkCrypto& link,
                            std::uint32_t frame_counter, std::uint32_t sender_clock,
                            std::span<const float> samples, unsigned channels,
                            std::span<std::uint8_t, packet::kMaxAudioDatagram> out);

}  // namespace vt::opus
