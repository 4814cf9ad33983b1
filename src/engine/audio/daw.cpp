/*
 * Offers the DAW plug-in's shared block as an audio device and moves sound through it.
 * DawBackend::open either describes the link as a device or passes the request to the inner
 * backend. The DawStarter in the result later calls start_link, which claims the application end
 * and gives a LinkStream to a DawStream whose thread runs run_link. That loop takes samples from
 * one ring, calls input and then output, and fills the other ring until it is stopped or records a
 * fault. The token list lets plugin_alive tell this process's claim from another's.
 */
#include "engine/audio/daw.h"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <thread>
#include <utility>

#include "platform/process.h"
#include "platform/threads.h"

namespace vt::daw {
namespace {

using audio::AudioError;
using audio::StreamFault;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kMaxBlock = block_watch::kMaxBlockFrames;  // frames per pass
// Each pass is limited to kMaxBlock frames of two floats, so the spans made in run_link fit these
// buffers.
constexpr std::size_t kBufferFloats = 2 * kMaxBlock;

const char* const kDisconnected = "DAW 外掛斷線了(拔掉外掛或關掉 DAW)";

// Tokens are added on the starting thread, usually removed on the link thread and looked up
// through plugin_alive, hence the lock.
std::mutex g_tokens_mu;
std::vector<std::uint64_t> g_tokens;  // under g_tokens_mu

std::string khz(std::uint32_t rate) { return audio::decimal(rate / 1000.0, 1); }

// Carries the path and rate settled in open until the stream starts. If the DAW changes its rate
// in between, run_link notices at its first keep-alive check and ends the stream.
class DawStarter final : public audio::StreamStarter {
 public:
  DawStarter(std::filesystem::path path, std::uint32_t rate, audio::Log log)
      : path_(std::move(path)), rate_(rate), log_(std::move(log)) {}
  std::expected<std::unique_ptr<audio::RunningStream>, AudioError> start(const audio::OpenedAudio& opened,
                                                                       audio::Callback input,
                                                                       audio::Callback output) override {
    return start_link(path_, rate_, opened, std::move(input), std::move(output), log_);
  }

 private:
  std::filesystem::path path_;
  std::uint32_t rate_;
  audio::Log log_;
};

// The thread works on a raw pointer to the LinkStream, so the destructor must join before s_ is
// freed.
class DawStream final : public audio::RunningStream {
 public:
  explicit DawStream(std::unique_ptr<LinkStream> s) : s_(std::move(s)) {}
  ~DawStream() override {
    s_->stop.store(true);
    if (thread_.joinable()) thread_.join();
    if (s_->link) {  // the thread never ran: give up what the start claimed
      remove_own_token(s_->link->token());
      s_->link.reset();
    }
  }
  std::expected<void, AudioError> start_thread() {
    try {
      thread_ = std::thread([s = s_.get()] {
        threads::set_name("daw-audio");
        run_link(*s);
      });
    } catch (const std::system_error& e) {
      return std::unexpected(AudioError{e.what(), {}});
    }
    return {};
  }
  // Gates the input callback alone: run_link goes on draining the ring and calling output.
  std::expected<void, AudioError> set_input_enabled(bool enabled) override {
    s_->input_enabled.store(enabled);
    return {};
  }
  // Hands the fault over once and clears it; run_link leaves its loop after setting one, so no
  // second follows.
  std::optional<StreamFault> take_fault() override {
    std::lock_guard lock(s_->fault_mu);
    return std::exchange(s_->fault, std::nullopt);
  }

 private:
  std::unique_ptr<LinkStream> s_;
  std::thread thread_;
};

// Keeps the first cause: the stream stays ended until the supervisor drops it.
void set_fault(LinkStream& s, std::string text) {
  std::lock_guard lock(s.fault_mu);
  if (!s.fault) s.fault = StreamFault{StreamFault::Kind::Failed, std::move(text)};
}

}  // namespace

void add_own_token(std::uint64_t token) {
  std::lock_guard lock(g_tokens_mu);
  g_tokens.push_back(token);
}

void remove_own_token(std::uint64_t token) {
  std::lock_guard lock(g_tokens_mu);
  std::erase(g_tokens, token);
}

bool is_own_token(std::uint64_t token) {
  std::lock_guard lock(g_tokens_mu);
  return std::find(g_tokens.begin(), g_tokens.end(), token) != g_tokens.end();
}

// Only the first call's path and log count. Callers that arrive during that first open wait for it
// and share its result.
std::shared_ptr<daw_link::DawLink> shared_link(const std::filesystem::path& path, const audio::Log& log) {
  static std::once_flag once;
  static std::shared_ptr<daw_link::DawLink> link;
  std::call_once(once, [&] {
    auto l = daw_link::open(path);
    if (l) link = std::make_shared<daw_link::DawLink>(std::move(*l));
    else log("DAW 外掛的共享檔案打不開:" + l.error().message());
  });
  return link;
}

// Without the own-token test the device would drop out of the lists while this process is itself
// streaming through it.
bool plugin_alive(const daw_link::DawLink* link) {
  if (!link) return false;
  using daw_link::field;
  daw_link::DawLinkBlock& b = link->block();
  const std::uint64_t now = process::unix_time_ms();
  if (!daw_link::end_alive(field(b.plugin_owner).load(), field(b.plugin_heartbeat).load(), now)) return false;
  const std::uint64_t app = field(b.app_owner).load();
  if (!daw_link::end_alive(app, field(b.app_heartbeat).load(), now)) return true;
  return is_own_token(app);
}

DawBackend::DawBackend(std::filesystem::path link_path, std::unique_ptr<audio::AudioBackend> inner,
                       std::shared_ptr<daw_link::DawLink> link, audio::Log log)
    : link_path_(std::move(link_path)), inner_(std::move(inner)), link_(std::move(link)), log_(std::move(log)) {}

// Does not look at who holds the application end; a rival's claim is found when start_link tries
// to take it.
std::expected<audio::OpenedAudio, AudioError> DawBackend::open(const audio::AudioRequest& request) {
  if (!request.device || request.device->find(kDeviceName) == std::string::npos) return inner_->open(request);
  using daw_link::field;
  if (link_ && !request.mic_never_opened) {
    daw_link::DawLinkBlock& b = link_->block();
    if (daw_link::end_alive(field(b.plugin_owner).load(), field(b.plugin_heartbeat).load(), process::unix_time_ms())) {
      std::uint32_t rate = field(b.sample_rate).load();
      // A zero rate is taken as 48000, and run_link likewise does not treat zero as a change. A
      // rate such as 96000 is refused rather than resampled.
      if (rate == 0) rate = 48000;
      if (rate != 44100 && rate != 48000)
        return std::unexpected(AudioError{
            "DAW 的取樣率是 " + khz(rate) + " kHz,Vantrelo 只支援 48 或 44.1 kHz:請在 DAW 的音訊設定改取樣率", {}});
      // The opened size is capped but the shared counter keeps the raw value: 4096 opens as 2048
      // frames with 4096 in daw_block_frames, and 0 opens as 128.
      const std::uint32_t raw = field(b.block_frames).load();
      const std::uint32_t frames = raw == 0 ? 128 : std::min(raw, kMaxBlock);
      audio::OpenedAudio o;
      o.device = o.input_device = o.output_device = std::string(kDeviceName);
      o.host = "DAW";
      o.buffer_frames = frames;
      o.streams = std::make_unique<DawStarter>(link_path_, rate, log_);
      o.input_channels = 2;
      o.output_channels = 2;
      o.daw_block_frames = std::make_shared<std::atomic<std::uint32_t>>(raw);
      o.buffer = request.buffer;
      o.input_rate = o.output_rate = rate;
      o.daw = true;
      o.interface = true;
      return o;
    }
  }
  log_("DAW 外掛沒連著(或還沒開過麥克風),改用自動挑的");
  // Both device names are cleared in a copy, so the plug-in's name is not passed on to the inner
  // backend.
  audio::AudioRequest automatic = request;
  automatic.device.reset();
  automatic.output_device.reset();
  return inner_->open(automatic);
}

std::expected<std::vector<audio::DeviceInfo>, AudioError> DawBackend::devices() {
  auto rows = inner_->devices();
  // An inner error is returned as it is, so the plug-in is not listed then, even if it is alive.
  if (!rows) return rows;
  if (plugin_alive(link_.get())) rows->push_back({std::string(kDeviceName), "DAW", 2, 2});
  return rows;
}

std::vector<audio::DeviceName> DawBackend::device_names(audio::AudioSystem audio_system) {
  auto rows = inner_->device_names(audio_system);
  if (plugin_alive(link_.get())) rows.push_back({std::string(kDeviceName), true, false});
  return rows;
}

std::expected<std::unique_ptr<audio::RunningStream>, AudioError> start_link(
    const std::filesystem::path& path, std::uint32_t rate, const audio::OpenedAudio& opened, audio::Callback input,
    audio::Callback output, audio::Log log) {
  auto link = daw_link::open(path);
  if (!link) return std::unexpected(AudioError{link.error().message(), {}});
  const std::uint64_t token = link->token();
  // Registered before the claim, so that plugin_alive on another thread cannot see the end taken
  // by a token it does not recognise. A failed claim takes it out again.
  add_own_token(token);
  const auto claim = daw_link::keep_alive(link->block(), daw_link::End::App, token, process::unix_time_ms());
  if (!daw_link::connected(claim)) {
    remove_own_token(token);
    return std::unexpected(AudioError{"另一個 Vantrelo 正在用 DAW 外掛", {}});
  }
  auto s = std::make_unique<LinkStream>();
  s->link = std::move(*link);
  s->input = std::move(input);
  s->output = std::move(output);
  s->frames = opened.buffer_frames.value_or(128);
  s->rate = rate;
  // The spare counter lets run_link store the block size without a null check.
  s->block_frames = opened.daw_block_frames ? opened.daw_block_frames : std::make_shared<std::atomic<std::uint32_t>>(0);
  s->log = std::move(log);
  s->in_buf.assign(kBufferFloats, 0.0f);
  s->out_buf.assign(kBufferFloats, 0.0f);
  s->silence.assign(kBufferFloats, 0.0f);
  auto stream = std::make_unique<DawStream>(std::move(s));
  if (auto r = stream->start_thread(); !r) return std::unexpected(r.error());  // dropping releases the end
  return std::unique_ptr<audio::RunningStream>(std::move(stream));
}

// Each turn renews the claim when due, waits for DAW audio within a time budget, and then handles
// either the frames in the ring or, once the deadline has passed, one block of silence. If neither
// applies it simply goes round again.
void run_link(LinkStream& s) {
  using daw_link::field;
  daw_link::DawLink& link = *s.link;
  daw_link::DawLinkBlock& b = link.block();
  const daw_link::Ring ring_a = daw_link::daw_to_app(b);
  const daw_link::Ring ring_b = daw_link::app_to_daw(b);

  const auto priority = threads::join_pro_audio();
  if (priority) s.log("DAW 外掛:音訊優先權已設定(MMCSS Pro Audio)");
  else
    s.log("DAW 外掛:音訊優先權沒設成,照一般優先權跑:MMCSS Pro Audio 登記失敗,錯誤碼 " +
          std::to_string(priority.error()));

  // Playing time of a frame count at the opened rate: 256 frames at 48000 last about 5.33 ms.
  const auto at_rate = [&](std::uint64_t frames) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(frames) / s.rate));
  };
  auto last_keep_alive = Clock::now();
  // A deadline of now leaves the first pass no time to wait, so an empty ring leads straight to a
  // silent block.
  auto deadline = last_keep_alive;
  auto window_start = last_keep_alive;
  BlockSizeWatch sizes(s.frames);
  std::uint64_t blocks = 0, late = 0;
  Clock::duration worst{0};

  while (!s.stop.load()) {
    // The wait further down asks for at most 2048 frames' time, about 46 ms at 44.1 kHz, so an
    // idle ring does not hold this check up for long.
    if (Clock::now() - last_keep_alive >= 100ms) {
      last_keep_alive = Clock::now();
      const std::uint64_t ms = process::unix_time_ms();
      if (!daw_link::connected(daw_link::keep_alive(b, daw_link::End::App, link.token(), ms)) ||
          !daw_link::end_alive(field(b.plugin_owner).load(), field(b.plugin_heartbeat).load(), ms)) {
        set_fault(s, kDisconnected);
        break;
      }
      const std::uint32_t daw_rate = field(b.sample_rate).load();
      if (daw_rate != 0 && daw_rate != s.rate) {
        set_fault(s, "DAW 的取樣率從 " + khz(s.rate) + " kHz 換成 " + khz(daw_rate) + " kHz");
        break;
      }
      if (auto fault = sizes.step(field(b.block_frames).load())) {
        set_fault(s, std::move(*fault));
        break;
      }
    }

    const std::uint32_t raw = field(b.block_frames).load();
    s.block_frames->store(raw);
    const std::uint32_t capped_frames = raw == 0 ? 128 : std::min(raw, kMaxBlock);
    // The two lengths differ only for blocks above the cap: 4096 frames at 48 kHz give a period of
    // 85.3 ms, the DAW's real spacing, but a capped length of 42.7 ms, the most that one silent
    // block can cover.
    const auto period = at_rate(raw == 0 ? 128 : raw);
    const auto capped = at_rate(capped_frames);

    const auto now = Clock::now();
    const auto budget = std::min(deadline > now ? deadline - now : Clock::duration{0}, capped);
    // Read before the ring is tested, so a block that lands in between shows up as a changed count
    // and is not slept through.
    const std::uint32_t seen_blocks = field(b.blocks_written).load();
    if (daw_link::fill(ring_a) == 0) {
      const auto until = now + budget;
      // Both conditions are tested again after each wait and only the remaining time is asked for,
      // so an early wake-up neither ends the wait nor lengthens it.
      while (field(b.blocks_written).load() == seen_blocks && daw_link::fill(ring_a) == 0) {
        const auto left = until - Clock::now();
        if (left <= Clock::duration{0}) break;
        link.wait(left);
      }
    }

    const auto t0 = Clock::now();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(daw_link::fill(ring_a), kMaxBlock));
    if (n > 0) {
      const std::span<float> in(s.in_buf.data(), 2 * n);
      const std::span<float> out(s.out_buf.data(), 2 * n);
      daw_link::read_frames(ring_a, in);
      // The DAW's samples are outside input: NaN and infinities go no further than here.
      for (float& x : in)
        if (!std::isfinite(x)) x = 0.0f;
      // Two periods of grace, 10.7 ms for 256 frames at 48 kHz, let one DAW block come late before
      // silence is fed in. It is set ahead of the callbacks, so their running time counts against
      // it.
      deadline = Clock::now() + 2 * period;
      if (s.input_enabled.load()) s.input(in, std::nullopt);
      // The buffer still holds the previous pass, which would go back to the DAW wherever the
      // callback writes nothing.
      std::fill(out.begin(), out.end(), 0.0f);
      s.output(out, std::chrono::duration_cast<std::chrono::nanoseconds>(period));
      daw_link::write_frames(ring_b, out);  // what does not fit is lost
      // Frames beyond one DAW block mean that earlier blocks had piled up. With raw 128 and n 384
      // the backlog is 256 frames, which adds 5.3 ms to the delay at 48 kHz and marks the pass
      // late however fast it ran.
      const std::uint64_t backlog = raw != 0 && raw < n ? n - raw : 0;
      const auto processing = Clock::now() - t0;
      ++blocks;
      worst = std::max(worst, processing + at_rate(backlog));
      if (backlog != 0 || processing > period) ++late;
    } else if (Clock::now() > deadline) {
      // The DAW delivers nothing (its transport may be stopped): the engine keeps running on
      // silence at the block rate, and nothing goes back to the DAW.
      const std::size_t count = 2 * std::size_t{capped_frames};
      if (s.input_enabled.load()) s.input(std::span<float>(s.silence.data(), count), std::nullopt);
      std::fill(s.out_buf.begin(), s.out_buf.begin() + static_cast<std::ptrdiff_t>(count), 0.0f);
      s.output(std::span<float>(s.out_buf.data(), count), std::nullopt);
      // Stepping from the old deadline, not from now, keeps silent blocks at the right average
      // rate. After a stall of more than 50 ms it jumps to the present, so the engine is not hit
      // by a burst of catch-up blocks.
      deadline += capped;
      if (deadline < Clock::now() - 50ms) deadline = Clock::now();
    }

    if (Clock::now() - window_start >= 10s) {
      // Silent passes are not counted, so an idle DAW logs nothing.
      if (blocks > 0)
        s.log("DAW 外掛:晚交 " + std::to_string(late) + " 次 / 最慢 " +
              audio::decimal(std::chrono::duration<double, std::milli>(worst).count(), 1) + " ms");
      window_start = Clock::now();
      blocks = late = 0;
      worst = Clock::duration{0};
    }
  }

  // The token is read from the link, so this precedes the reset. The emptied link then tells
  // ~DawStream that nothing is left to release.
  remove_own_token(link.token());
  s.link.reset();  // releases the application end, unmaps the view, closes the event
  if (priority) threads::leave_pro_audio();
  // Frees whatever the callbacks captured as soon as the loop ends, although the DawStream may
  // live on until its owner drops it.
  s.input = nullptr;
  s.output = nullptr;
}

}  // namespace vt::daw
