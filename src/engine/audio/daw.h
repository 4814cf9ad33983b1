#pragma once
// The DAW plug-in offered as one more audio device, "DAW(Vantrelo 外掛)" on the host "DAW",
// in front of the real-device backend. Starting it claims the application end of the
// daw-link block and runs the link thread "daw-audio", which exchanges the audio with the
// DAW and ends the stream with a Failed fault when the plug-in goes away or the DAW's rate
// or block size changes.
//
// Which thread may call what: DawBackend's operations, plugin_alive and shared_link on engine
// threads; start_link on the supervisor's thread; run_link is the body of "daw-audio" and the
// only caller of the callbacks (it never locks, allocates or waits except for its bounded
// waits on the event, the fault texts and the ten-second statistics line).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daw-link/daw_link.h"
#include "engine/audio/audio.h"
#include "engine/audio/block_watch.h"
#include "core/mix/engine_rate.h"

namespace vt::daw {

inline constexpr std::string_view kDeviceName = "DAW(Vantrelo 外掛)";

// The process-wide link that watches the plug-in (it never claims the application end),
// opened on first use with `path`; none for the rest of the process when that failed (after
// logging "DAW 外掛的共享檔案打不開:{}").
std::shared_ptr<daw_link::DawLink> shared_link(const std::filesystem::path& path, const audio::Log& log);

// Whether the plug-in holds its end with a live heartbeat and the application end is free,
// stale, or held by one of this process's own DAW streams.
bool plugin_alive(const daw_link::DawLink* link);

// The owner tokens of this process's running DAW streams.
void add_own_token(std::uint64_t token);
void remove_own_token(std::uint64_t token);
bool is_own_token(std::uint64_t token);

class DawBackend final : public audio::AudioBackend {
 public:
  DawBackend(std::filesystem::path link_path, std::unique_ptr<audio::AudioBackend> inner,
             std::shared_ptr<daw_link::DawLink> link, audio::Log log = audio::stderr_log());
  [[nodiscard]] std::expected<audio::OpenedAudio, audio::AudioError> open(const audio::AudioRequest& request) override;
  [[nodiscard]] std::expected<std::vector<audio::DeviceInfo>, audio::AudioError> devices() override;
  std::vector<audio::DeviceName> device_names(audio::AudioSystem audio_system) override;

 private:
  std::filesystem::path link_path_;
  std::unique_ptr<audio::AudioBackend> inner_;
  std::shared_ptr<daw_link::DawLink> link_;
  audio::Log log_;
};

using block_watch::BlockSizeWatch;

// What one started DAW stream shares between "daw-audio" and its RunningStream. Built with
// its buffers on the starting thread.
struct LinkStream {
  std::optional<daw_link::DawLink> link;  // the stream's own link; reset when the loop ends
  audio::Callback input;
  audio::Callback output;
  std::uint32_t frames = 128;  // the opened block size
  std::uint32_t rate = engine_rate::kEngineRate;  // the opened sample rate
  std::shared_ptr<std::atomic<std::uint32_t>> block_frames;
  audio::Log log;
  std::atomic<bool> stop{false};
  std::atomic<bool> input_enabled{true};
  std::mutex fault_mu;
  std::optional<audio::StreamFault> fault;  // under fault_mu; the first cause wins
  std::vector<float> in_buf, out_buf, silence;  // 4096 floats each (2048 stereo frames)
};

// Opens a link of its own on `path`, claims the application end once, and runs "daw-audio".
[[nodiscard]] std::expected<std::unique_ptr<audio::RunningStream>, audio::AudioError> start_link(
    const std::filesystem::path& path, std::uint32_t rate, const audio::OpenedAudio& opened, audio::Callback input,
    audio::Callback output, audio::Log log);

// The body of "daw-audio".
void run_link(LinkStream& s);

}  // namespace vt::daw
