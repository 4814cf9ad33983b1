#pragma once
// The audio device library as the engine sees it: two hosts, their devices with the
// configurations each supports, the default devices, and input and output streams whose
// callbacks run on the library's own threads.
//
// The two hosts play the roles the product needs: `HostRole::Asio` reaches a recording
// interface's own driver (JACK on Linux; not available on Windows, where this build has no
// ASIO), `HostRole::Wasapi` the system's shared endpoints (ALSA on Linux, WASAPI on Windows).
// A system endpoint serves one direction: every ALSA device with both directions is offered
// as a capture endpoint and a render endpoint of the same name.
//
// Which thread may call what:
// - Ordinary threads (enumeration, building and dropping streams, play/pause): every member
//   of System, Host and Stream. They may block for tens of milliseconds (driver probing).
// - The library's stream threads: only the DataFn given to build_stream runs there; it must
//   not lock, allocate, log or wait.
// - ErrorFn runs on an ordinary thread of the stream (never inside the data callback), so it
//   may log.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vt::audio_device {

enum class HostRole : std::uint8_t { Asio, Wasapi };
enum class Side : std::uint8_t { Input, Output };
// What a device's description reports.
enum class Direction : std::uint8_t { Input, Output, Duplex, Neither };

enum class SampleFormat : std::uint8_t { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64, Dsd };
// The format's lower-case name ("f32", "i16", ...).
std::string_view format_name(SampleFormat f);

enum class ErrorKind : std::uint8_t {
  DeviceNotAvailable,   // the device went away (unplugged, taken, driver or server reset)
  StreamInvalidated,    // the stream's configuration is no longer valid (rate or format changed)
  BufferXrun,           // a buffer came too late (underrun or overrun)
  Other,                // anything else, described by `message`
};

// A failure of the library: always a kind, and the library's own wording. Where the system
// reported a code, the text holds "OS Error " followed by the code in decimal.
struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;
};
// The library's description of an error kind (used when an error carries no text).
std::string_view kind_description(ErrorKind k);
// `message`, or the kind's description when the message is empty.
std::string error_text(const Error& e);

struct BufferRange {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  bool operator==(const BufferRange&) const = default;
};

// A device's default configuration for one side.
struct Config {
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  SampleFormat format = SampleFormat::F32;
  std::optional<BufferRange> buffer;  // frames per buffer the device accepts, when known
};

// One supported configuration: a channel count, a rate range (both ends inclusive), a format.
struct SupportedConfig {
  std::uint16_t channels = 0;
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
  std::optional<BufferRange> buffer;
  SampleFormat format = SampleFormat::F32;
};

struct Description {
  std::string name;
  Direction direction = Direction::Neither;
};

// A handle on one device of one host. Copies refer to the same device; a handle taken
// before the inventory changed still finds its device by name and direction when the
// device remains (and fails with ErrorKind::DeviceNotAvailable when it does not).
struct DeviceId {
  HostRole host = HostRole::Wasapi;
  std::uint64_t generation = 0;
  std::uint32_t slot = 0;
  std::string name;
  Direction direction = Direction::Neither;
  bool operator==(const DeviceId&) const = default;
};

// What a stream is built with. The data callback always sees 32-bit floats; the library
// converts from `format`.
struct StreamSpec {
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::optional<std::uint32_t> buffer_frames;  // none: the device's default buffer
  SampleFormat format = SampleFormat::F32;
};

// The device latency of one buffer, when the library reports it.
using Latency = std::optional<std::chrono::nanoseconds>;
// Called for every buffer: interleaved samples (frames × channels). An output callback fills
// the buffer; an input callback reads it.
using DataFn = std::move_only_function<void(std::span<float> samples, Latency latency)>;
// Called once for every error the stream reports while it runs.
using ErrorFn = std::move_only_function<void(const Error& error)>;

// A built stream. Dropping it stops it and ends its threads before returning.
class Stream {
 public:
  virtual ~Stream() = default;
  [[nodiscard]] virtual std::expected<void, Error> start() = 0;
  // Resumes or suspends delivery after start(); a suspended input stream calls no data
  // callback and discards what it captures.
  [[nodiscard]] virtual std::expected<void, Error> play() = 0;
  [[nodiscard]] virtual std::expected<void, Error> pause() = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  virtual HostRole role() const = 0;
  // Every device of the host in the library's order.
  [[nodiscard]] virtual std::expected<std::vector<DeviceId>, Error> devices() = 0;
  [[nodiscard]] virtual std::expected<Description, Error> describe(DeviceId id) = 0;
  [[nodiscard]] virtual std::expected<Config, Error> default_config(DeviceId id, Side side) = 0;
  // Empty when the device does not serve that side.
  [[nodiscard]] virtual std::expected<std::vector<SupportedConfig>, Error> supported_configs(DeviceId id,
                                                                              Side side) = 0;
  [[nodiscard]] virtual std::optional<DeviceId> default_input() = 0;
  [[nodiscard]] virtual std::optional<DeviceId> default_output() = 0;
  [[nodiscard]] virtual std::expected<std::unique_ptr<Stream>, Error> build_stream(DeviceId id, Side side,
                                                                     const StreamSpec& spec,
                                                                     DataFn data,
                                                                     ErrorFn error) = 0;
};

class System {
 public:
  virtual ~System() = default;
  // The host of a role: one object per system, made on first use and kept for its life.
  virtual Host& host(HostRole role) = 0;
  // Takes a fresh look at the installed devices. Callers do it once before a round of
  // choices or listings; within a round the inventory stays fixed. A library that cannot
  // re-read its inventory while streams are open keeps the previous one until they close.
  virtual void refresh() = 0;
};

// The process-wide system of the audio device library (JACK and PortAudio's ALSA on Linux,
// PortAudio's WASAPI on Windows), made on first use. The JACK server it reaches is the one
// JACK_DEFAULT_SERVER names at the first use or at a later refresh().
std::shared_ptr<System> library_system();

}  // namespace vt::audio_device
