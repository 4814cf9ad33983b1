/*
 * Exercises the DAW audio backend through the shared block that it and a plug-in both open under
 * one path in a temporary directory. The opening, listing and ownership tests write the plug-in's
 * fields straight into that block. The stream tests instead run a simulated plug-in on its own
 * thread, or a separate program, and count the frames that arrive at each end. The two ends send
 * different constants, 0.5 and 0.25, with the sign flipped on the second channel, so a frame's
 * value tells where it came from. A plug-in's heartbeat must be fresh before a stream is opened,
 * or the request goes to the wrapped backend instead.
 */
#include "engine/audio/daw.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <thread>

#include "testing/child_process.h"
#include "testing/daw_plugin/fake_plugin.h"
#include "testing/temp_dir.h"
#include "engine/audio/audio_test_fixture.h"
#include "platform/ipc/named_event.h"
#include "platform/path_text.h"
#include "platform/process.h"

namespace vt::daw {
namespace {

using audio::AudioRequest;
using audio::StreamFault;
using daw_link::field;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kDaw(kDeviceName);

// Waits up to `limit` for `done`, checking every 5 ms.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = 5000ms) {
  // The deadline uses the steady clock, so a change of the system time can't shorten or stretch a
  // wait. The condition is tested before the deadline on every turn, so it runs at least once and
  // still counts if it came true during the last sleep.
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The backend behind the DAW device: records what it was asked to open.
class Recorder final : public audio::AudioBackend {
 public:
  // The slot for the request is shared with the fixture because the recorder dies with the
  // DawBackend that owns it, often at the end of the statement that called open(), and the test
  // reads the request afterwards.
  explicit Recorder(std::shared_ptr<std::optional<AudioRequest>> seen) : seen_(std::move(seen)) {}
  std::expected<audio::OpenedAudio, audio::AudioError> open(const AudioRequest& r) override {
    *seen_ = r;
    // Opening fails on purpose: the text "inner" in a result proves that the request was passed
    // on, and no real device is touched.
    return std::unexpected(audio::AudioError{"inner", {}});
  }
  std::expected<std::vector<audio::DeviceInfo>, audio::AudioError> devices() override {
    // Exactly one device, so a list of size 1 means that the DAW entry was not added.
    return std::vector<audio::DeviceInfo>{{"Mic", "WASAPI", 1, 0}};
  }
  std::vector<audio::DeviceName> device_names(audio::AudioSystem) override { return {{"Mic", true, false}}; }

 private:
  std::shared_ptr<std::optional<AudioRequest>> seen_;
};

// Holds a handle of its own on the link, separate from the one a simulated plug-in opens, and
// gives it to each backend it makes. Tests use that handle both to fake the plug-in's state and to
// inspect what a stream wrote.
class DawFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path / "Vantrelo" / "daw-link";
    auto w = daw_link::open(path_);
    ASSERT_TRUE(w) << w.error().message();
    watch_ = std::make_shared<daw_link::DawLink>(std::move(*w));
  }
  void TearDown() override {
    // The name is copied out before the link is dropped, because the event is removed by name only
    // after this handle is gone. After a failed SetUp there is no link, and TearDown still runs,
    // hence the null check.
    const std::string name = watch_ ? watch_->event_name() : "";
    watch_.reset();
    if (!name.empty()) named_event::remove(name);
  }

  daw_link::DawLinkBlock& block() { return watch_->block(); }

  // The plug-in's end as a live plug-in leaves it.
  void plugin_beats(std::uint64_t age_ms, std::uint32_t rate = 48000, std::uint32_t frames = 0) {
    // Any owner other than zero will do here; the tests vary the age of the heartbeat to make the
    // plug-in live or stale.
    field(block().plugin_owner).store(0xABCD);
    // An age of 600 stamps a time 600 ms in the past, so a test gets a stale heartbeat without
    // sleeping.
    field(block().plugin_heartbeat).store(process::unix_time_ms() - age_ms);
    field(block().sample_rate).store(rate);
    field(block().block_frames).store(frames);
  }

  // Each call builds a new backend, but all of them share the path, the link, the recorded request
  // and the log lines, so a test may use a temporary one and look at its effects later.
  std::unique_ptr<DawBackend> backend() {
    return std::make_unique<DawBackend>(path_, std::make_unique<Recorder>(seen_), watch_, lines_.log());
  }

  AudioRequest asks_for_daw(std::string device = kDaw) {
    AudioRequest r;
    // An output device is named as well, so the fallback test can see that it is dropped together
    // with the DAW name.
    r.device = std::move(device);
    r.output_device = "Speakers";
    return r;
  }

  // Declared first and therefore destroyed last, after every other member that refers to something
  // inside the directory.
  testing::TempDir dir_{"daw"};
  std::filesystem::path path_;
  std::shared_ptr<daw_link::DawLink> watch_;
  std::shared_ptr<std::optional<AudioRequest>> seen_ = std::make_shared<std::optional<AudioRequest>>();
  audio::testing::Lines lines_;
};

TEST_F(DawFixture, OpensTheDawDeviceWhileThePluginIsAlive) {
  plugin_beats(0, 44100, 0);
  // The backend is a temporary that is gone after this statement, so what it opened has to be
  // usable without it.
  auto o = backend()->open(asks_for_daw("my " + kDaw + " 1"));  // a name that merely contains it
  ASSERT_TRUE(o) << o.error().text;
  EXPECT_FALSE(o->input_channel);
  EXPECT_EQ(o->device, kDaw);
  EXPECT_EQ(o->input_device, kDaw);
  EXPECT_EQ(o->output_device, kDaw);
  EXPECT_EQ(o->host, "DAW");
  EXPECT_EQ(o->buffer_frames, 128u);  // no block seen yet
  EXPECT_EQ(o->input_channels, 2u);
  EXPECT_EQ(o->output_channels, 2u);
  ASSERT_TRUE(o->daw_block_frames);
  EXPECT_EQ(o->daw_block_frames->load(), 0u);
  EXPECT_EQ(o->input_rate, 44100u);
  EXPECT_EQ(o->output_rate, 44100u);
  EXPECT_TRUE(o->daw && o->interface);
  EXPECT_FALSE(o->wasapi);
  // A successful opening logs nothing; only the fallback writes a line.
  EXPECT_TRUE(lines_.take().empty());

  plugin_beats(0, 0, 4096);  // rate not yet known counts as 48 kHz; blocks above 2048 are capped
  o = backend()->open(asks_for_daw());
  ASSERT_TRUE(o);
  EXPECT_EQ(o->input_rate, 48000u);
  EXPECT_EQ(o->buffer_frames, 2048u);
  // The buffer is capped, yet the counter beside it still shows the block size the plug-in wrote:
  // 4096 there against a buffer of 2048.
  EXPECT_EQ(o->daw_block_frames->load(), 4096u);
}

TEST_F(DawFixture, RefusesADawAtAnotherRate) {
  plugin_beats(0, 96000, 128);
  auto b = backend();
  auto o = b->open(asks_for_daw());
  // The error text checked below is the DAW backend's own and not "inner", so a live plug-in at an
  // unsupported rate is refused outright rather than replaced by another device.
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().text, "DAW 的取樣率是 96.0 kHz,Vantrelo 只支援 48 或 44.1 kHz:請在 DAW 的音訊設定改取樣率");
  EXPECT_EQ(b->devices()->back().name, kDaw);  // still listed
}

TEST_F(DawFixture, FallsBackToTheAutomaticChoice) {
  struct Case {
    const char* name;
    std::uint64_t age_ms;
    bool mic_never_opened;
  } cases[] = {{"stale-heartbeat", 600, false}, {"mic-never-opened", 0, true}};
  for (const auto& c : cases) {
    plugin_beats(c.age_ms);
    AudioRequest r = asks_for_daw();
    r.mic_never_opened = c.mic_never_opened;
    r.buffer = 96;
    auto o = backend()->open(r);
    ASSERT_FALSE(o) << c.name;
    EXPECT_EQ(o.error().text, "inner") << c.name;
    ASSERT_TRUE(seen_->has_value()) << c.name;
    // Both device names are cleared so that the inner backend picks for itself, while the buffer
    // size and the microphone flag pass through unchanged.
    EXPECT_FALSE((*seen_)->device) << c.name;
    EXPECT_FALSE((*seen_)->output_device) << c.name;
    EXPECT_EQ((*seen_)->buffer, 96u) << c.name;
    EXPECT_EQ((*seen_)->mic_never_opened, c.mic_never_opened) << c.name;
    EXPECT_EQ(lines_.take(), std::vector<std::string>{"DAW 外掛沒連著(或還沒開過麥克風),改用自動挑的"}) << c.name;
  }
  // Another device name goes to the real devices untouched.
  AudioRequest mic;
  mic.device = "Mic";
  (void)backend()->open(mic);
  EXPECT_EQ((*seen_)->device, "Mic");
  EXPECT_TRUE(lines_.take().empty());
}

TEST_F(DawFixture, ListsShowTheDawOnlyWhileThePluginIsAlive) {
  plugin_beats(600);
  // One backend serves both halves of the test, so the lists must look at the heartbeat on each
  // call and not once at construction.
  auto b = backend();
  EXPECT_EQ(b->devices()->size(), 1u);
  EXPECT_EQ(b->device_names(audio::AudioSystem::Automatic).size(), 1u);
  plugin_beats(0);
  EXPECT_EQ(b->devices()->back(), (audio::DeviceInfo{kDaw, "DAW", 2, 2}));
  EXPECT_EQ(b->device_names(audio::AudioSystem::Automatic).back(), (audio::DeviceName{kDaw, true, false}));
}

TEST_F(DawFixture, PluginAliveDependsOnWhoHoldsTheApplicationEnd) {
  plugin_beats(0);
  EXPECT_FALSE(plugin_alive(nullptr));
  EXPECT_TRUE(plugin_alive(watch_.get()));  // application end free
  // This token was not registered in this process, so with a fresh heartbeat it stands for a
  // foreign holder and makes the plug-in unavailable.
  field(block().app_owner).store(0x1234);
  field(block().app_heartbeat).store(process::unix_time_ms());
  EXPECT_FALSE(plugin_alive(watch_.get()));  // another application instance holds it
  add_own_token(0x1234);
  EXPECT_TRUE(plugin_alive(watch_.get()));  // this process's own stream holds it
  // Own tokens are kept outside the fixture, so the token is taken out again; the next check also
  // needs the holder to count as foreign.
  remove_own_token(0x1234);
  // An owner whose heartbeat is 500 ms old no longer blocks the link, even though its token is
  // still in the block. The plug-in's own heartbeat is held to the same age below.
  field(block().app_heartbeat).store(process::unix_time_ms() - 500);
  EXPECT_TRUE(plugin_alive(watch_.get()));  // the holder is gone
  plugin_beats(500);
  EXPECT_FALSE(plugin_alive(watch_.get()));
}

// --- Running streams, with the plug-in end played in this process -------------------------

// A plug-in on its own thread: keep-alive every 100 ms, one block of `frames` per block
// period while `deliver` is set, carrying 0.5 / -0.5.
class PluginSim {
 public:
  // Sends the first beat before the thread starts, so a test can open a stream right after
  // construction without waiting for the loop.
  PluginSim(const std::filesystem::path& path, std::uint32_t rate, std::uint32_t frames)
      : rate_(rate), frames_(frames) {
    auto l = daw_link::open(path);
    EXPECT_TRUE(l);
    link_ = std::make_unique<daw_link::DawLink>(std::move(*l));
    plugin_ = std::make_unique<fake_plugin::Plugin>(*link_, rate);
    plugin_->keep_alive();
    // Started last, because run() uses both the link and the plug-in object at once.
    thread_ = std::thread([this] { run(); });
  }
  ~PluginSim() {
    // The thread is joined before any member is destroyed; it leaves its loop after the sleep it
    // may be in, at most about one block period in normal running.
    stop_ = true;
    thread_.join();
  }
  // Delivery and beating are switched separately: a plug-in that beats without delivering is a
  // stopped transport, and one that stops beating counts as gone.
  std::atomic<bool> deliver{true};
  std::atomic<bool> beat{true};
  std::atomic<bool> poison{false};  // every other frame NaN / +inf, or -inf / NaN
  // Zero keeps the frame count given to the constructor.
  std::atomic<std::uint32_t> frames_override{0};
  std::atomic<std::uint64_t> blocks{0};
  std::atomic<std::uint64_t> matched{0};  // frames that came back as 0.5 + 0.25
  daw_link::DawLink& link() { return *link_; }
  // Waits until a turn of the plug-in's loop has ended after the call: the turn that may have
  // read the flags before a change is over, so nothing it writes comes after.
  bool turn_ended() {
    // The loop adds to the counter once per turn, so any higher value means that the turn under
    // way at this load has finished.
    const std::uint64_t at = turns_.load();
    return eventually([&] { return turns_.load() > at; });
  }

 private:
  void run() {
    // `next` is the due time of the next turn and moves on by whole block periods, whatever the
    // work in between took.
    auto next = Clock::now();
    auto last_beat = next;
    std::vector<float> block;
    while (!stop_) {
      if (beat && Clock::now() - last_beat >= 100ms) {
        last_beat = Clock::now();
        plugin_->keep_alive();
      }
      const std::uint32_t n = frames_override ? frames_override.load() : frames_;
      if (deliver) {
        // Samples are interleaved stereo, two per frame, and the buffer is refilled on every turn
        // because the exchange overwrites it in place.
        block.assign(2 * n, 0.0f);
        for (std::uint32_t i = 0; i < n; ++i) {
          block[2 * i] = 0.5f;
          block[2 * i + 1] = -0.5f;
        }
        // Even frames are spoiled and odd ones left alone: frame 0 becomes NaN / +inf, frame 1
        // stays 0.5 / -0.5, frame 2 becomes -inf / NaN, and frame 4 starts over. Both channels of
        // a spoiled frame are non-finite.
        if (poison)
          for (std::uint32_t i = 0; i < n; i += 2) {
            constexpr float kNaN = std::numeric_limits<float>::quiet_NaN(), kInf = std::numeric_limits<float>::infinity();
            block[2 * i] = i % 4 == 0 ? kNaN : -kInf;
            block[2 * i + 1] = i % 4 == 0 ? kInf : kNaN;
          }
        if (plugin_->exchange(block)) {
          ++blocks;
          // A returned frame is the DAW's own signal plus the application's, 0.5 + 0.25. All three
          // values are exact in binary floating point, so comparing with == is sound.
          for (std::uint32_t i = 0; i < n; ++i)
            if (block[2 * i] == 0.75f && block[2 * i + 1] == -0.75f) ++matched;
        }
      }
      // Counted after the beat and the exchange but before the sleep, so turn_ended() returns as
      // soon as the writes are done.
      ++turns_;
      // Advances from the previous due time, so lateness does not add up; after a stall the loop
      // runs without sleeping until it has caught up. The product needs 64 bits: 128 frames at 48
      // kHz give 128,000,000,000 / 48,000, or about 2.67 ms in nanoseconds.
      next += std::chrono::nanoseconds(std::int64_t{n} * 1000000000 / rate_);
      std::this_thread::sleep_until(next);
    }
  }
  std::uint32_t rate_, frames_;
  std::unique_ptr<daw_link::DawLink> link_;
  std::unique_ptr<fake_plugin::Plugin> plugin_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> turns_{0};
  std::thread thread_;
};

// What the application's callbacks saw; the output callback answers 0.25 / -0.25.
struct AppSide {
  // The counters are shared pointers because the callbacks capture copies of them, which keeps
  // them valid for as long as a callback exists.
  std::shared_ptr<std::atomic<std::uint64_t>> in_frames = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> in_matched = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> out_calls = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Counted in samples, two per frame, unlike in_frames.
  std::shared_ptr<std::atomic<std::size_t>> largest_in = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> in_silent = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> in_nonfinite = std::make_shared<std::atomic<std::uint64_t>>(0);
  audio::Callback input() {
    return [f = in_frames, m = in_matched, big = largest_in, silent = in_silent, bad = in_nonfinite](std::span<float> s,
                                                                                                    audio::Latency) {
      f->fetch_add(s.size() / 2);
      if (s.size() > big->load()) big->store(s.size());
      for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
        // The three tests are independent: a frame of 0.5 / -0.5 matches, 0 / 0 is silence, and
        // one non-finite sample is enough to make a frame bad.
        if (s[i] == 0.5f && s[i + 1] == -0.5f) m->fetch_add(1);
        if (s[i] == 0.0f && s[i + 1] == 0.0f) silent->fetch_add(1);
        if (!std::isfinite(s[i]) || !std::isfinite(s[i + 1])) bad->fetch_add(1);
      }
    };
  }
  audio::Callback output() {
    return [c = out_calls](std::span<float> s, audio::Latency) {
      c->fetch_add(1);
      for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
        s[i] = 0.25f;
        s[i + 1] = -0.25f;
      }
    };
  }
};

class DawStreamTest : public DawFixture {
 protected:
  // Returns null after recording a failure, so a caller has to assert on the result before using
  // the stream.
  std::unique_ptr<audio::RunningStream> start_stream(AppSide& app) {
    auto o = backend()->open(asks_for_daw());
    EXPECT_TRUE(o) << o.error().text;
    if (!o) return nullptr;
    auto s = audio::start(*o, app.input(), app.output());
    EXPECT_TRUE(s) << s.error().text;
    return s ? std::move(*s) : nullptr;
  }
  std::optional<StreamFault> wait_fault(audio::RunningStream& s, std::chrono::milliseconds limit) {
    std::optional<StreamFault> f;
    // Taking a fault also clears it, so the value is kept in `f` inside the condition; asking
    // again after the wait would find nothing.
    eventually([&] { return (f = s.take_fault()).has_value(); }, limit);
    return f;
  }
};

TEST_F(DawStreamTest, AudioGoesBothWaysAndTheEndIsReleased) {
  // Both ends stamp one held time: a stall of a busy machine longer than a heartbeat lives
  // would end the stream as a plug-in gone (as it should), and that is not what this is about.
  process::hold_unix_time_ms_for_testing(process::unix_time_ms());
  // An assertion that fails leaves the test early, so a destructor lets the clock run again on
  // every way out. It is declared before the plug-in and the stream and therefore runs after both
  // have stopped.
  struct Release {
    ~Release() { process::hold_unix_time_ms_for_testing(0); }
  } release;
  PluginSim plugin(path_, 48000, 128);
  AppSide app;
  // Read before the start so that the claim of the application end shows up as exactly one step.
  const std::uint64_t generation = field(block().generation).load();
  auto s = start_stream(app);
  ASSERT_TRUE(s);
  EXPECT_NE(field(block().app_owner).load(), 0u);
  EXPECT_EQ(field(block().generation).load(), generation + 1);
  EXPECT_TRUE(plugin_alive(watch_.get()));  // our own stream holds the end
  std::optional<StreamFault> fault;
  // A fault ends the wait as well, so a broken stream is reported at once with its text and not as
  // a timeout. More than 2000 frames is about 16 blocks of 128, some 43 ms of audio.
  EXPECT_TRUE(eventually(
      [&] {
        fault = s->take_fault();
        return fault || (plugin.matched.load() > 2000 && app.in_matched->load() > 2000);
      }));
  EXPECT_FALSE(fault) << fault->text;
  EXPECT_GT(plugin.matched.load(), 2000u);
  EXPECT_GT(app.in_matched->load(), 2000u);
  // Destroying the stream has to clear both the owner and the heartbeat before it returns, as they
  // are read right away.
  s.reset();
  EXPECT_EQ(field(block().app_owner).load(), 0u);
  EXPECT_EQ(field(block().app_heartbeat).load(), 0u);
  const std::vector<std::string> log = lines_.take();
  ASSERT_FALSE(log.empty());
  // Only the beginning of the line is compared; what follows it is left open.
  EXPECT_EQ(log[0].rfind("DAW 外掛:音訊優先權", 0), 0u) << log[0];
}

// A DAW can hand over NaN or infinities (a broken plug-in before ours): they reach the engine
// as silence, and the finite frames beside them unchanged.
TEST_F(DawStreamTest, NonFiniteSamplesFromTheDawArriveAsSilence) {
  PluginSim plugin(path_, 48000, 128);
  plugin.poison = true;
  AppSide app;
  auto s = start_stream(app);
  ASSERT_TRUE(s);
  // Spoiled frames must arrive as 0 / 0 and count as silent, while their untouched neighbours
  // still match. Requiring both counters to grow rules out a stream that silences whole blocks.
  EXPECT_TRUE(eventually([&] { return app.in_matched->load() > 2000 && app.in_silent->load() > 2000; }))
      << "finite " << app.in_matched->load() << ", silent " << app.in_silent->load();
  EXPECT_EQ(app.in_nonfinite->load(), 0u);
}

TEST_F(DawStreamTest, InputCanBeSwitchedOff) {
  PluginSim plugin(path_, 48000, 128);
  AppSide app;
  auto s = start_stream(app);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->set_input_enabled(false));
  const std::uint64_t before = app.in_frames->load();
  const std::uint64_t outs = app.out_calls->load();
  // The output goes on while the input is off. More than 50 calls of 128 frames are over 6400
  // frames, well beyond the 2048 allowed below, so input that kept flowing would be noticed.
  ASSERT_TRUE(eventually([&] { return app.out_calls->load() > outs + 50; }));
  EXPECT_LE(app.in_frames->load(), before + 2048);  // at most one pass already under way
}

TEST_F(DawStreamTest, APluginThatStopsBeatingEndsTheStream) {
  PluginSim plugin(path_, 48000, 128);
  AppSide app;
  auto s = start_stream(app);
  ASSERT_TRUE(s);
  // Blocks are still delivered; only the heartbeat stops, and that alone has to end the stream.
  plugin.beat = false;
  const auto f = wait_fault(*s, 3000ms);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (StreamFault{StreamFault::Kind::Failed, "DAW 外掛斷線了(拔掉外掛或關掉 DAW)"}));
  // The fault is handed out once. The stream object still exists here, so the end was given up by
  // the fault itself and not by destruction.
  EXPECT_FALSE(s->take_fault());
  EXPECT_EQ(field(block().app_owner).load(), 0u);  // the ended stream gave its end up
}

TEST_F(DawStreamTest, ARateChangeEndsTheStream) {
  auto plugin = std::make_unique<PluginSim>(path_, 48000, 128);
  AppSide app;
  auto s = start_stream(app);
  ASSERT_TRUE(s);
  plugin->beat = false;  // its own beats would write 48 kHz back
  // Without this wait, a beat already under way could land after the store below and undo the
  // change of rate.
  ASSERT_TRUE(plugin->turn_ended());
  field(block().sample_rate).store(44100);  // what a beat of a 44.1 kHz DAW writes
  // The heartbeat is ageing too, so the rate has to be noticed before the plug-in counts as gone,
  // or the text would be the one for a disconnect.
  const auto f = wait_fault(*s, 3000ms);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text, "DAW 的取樣率從 48.0 kHz 換成 44.1 kHz");
}

TEST_F(DawStreamTest, AGrownBlockEndsTheStreamAfterASecond) {
  PluginSim plugin(path_, 48000, 128);
  AppSide app;
  auto s = start_stream(app);
  ASSERT_TRUE(s);
  plugin.frames_override = 256;
  // Taken after the change of block size, so the measured time can fall a little short of what the
  // stream itself counted.
  const auto t0 = Clock::now();
  const auto f = wait_fault(*s, 5000ms);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text, "DAW 的緩衝從 128 格換大成 256 格");
  EXPECT_GE(Clock::now() - t0, 900ms);  // ten keep-alive steps
}

TEST_F(DawStreamTest, BlocksFoundTogetherAreReadInOnePass) {
  PluginSim plugin(path_, 48000, 128);
  AppSide app;
  auto s = start_stream(app);
  ASSERT_TRUE(s);
  plugin.deliver = false;
  ASSERT_TRUE(plugin.turn_ended());  // its own blocks would mix with these
  // Two DAW blocks at once: 256 frames published by one index store.
  std::vector<float> two(2 * 256, 0.5f);
  // Goes straight into the ring towards the application, with one signal after both blocks are in
  // place. The simulated plug-in writes to the same ring, which is why it had to stop delivering
  // first.
  daw_link::write_frames(daw_link::daw_to_app(plugin.link().block()), two);
  plugin.link().signal();
  // In samples: 256 frames of two channels are 512, while reading one block per pass would never
  // exceed 256.
  EXPECT_TRUE(eventually([&] { return app.largest_in->load() >= 512; }));
}

TEST_F(DawStreamTest, AStoppedTransportKeepsTheEngineRunningOnSilence) {
  PluginSim plugin(path_, 48000, 128);
  plugin.deliver = false;
  AppSide app;
  auto s = start_stream(app);
  ASSERT_TRUE(s);
  const std::uint64_t returned = field(block().ring_b_write).load();
  const auto t0 = Clock::now();
  // About one call per block period, and not more.
  ASSERT_TRUE(eventually([&] { return app.out_calls->load() > 20u; }));
  // The calls are read before the clock, so the elapsed periods are not understated. The margin of
  // 10 covers calls made between the start of the stream and t0; 20 periods of 128 frames last
  // about 53 ms.
  const std::uint64_t calls = app.out_calls->load();
  const double periods = std::chrono::duration<double>(Clock::now() - t0).count() * 48000 / 128;
  EXPECT_LT(calls, static_cast<std::uint64_t>(periods) + 10);
  EXPECT_EQ(field(block().ring_b_write).load(), returned);    // nothing goes to the DAW
  EXPECT_EQ(app.in_matched->load(), 0u);
  EXPECT_FALSE(s->take_fault());
}

TEST_F(DawStreamTest, ASecondStartIsRefusedWhileTheFirstIsAlive) {
  PluginSim plugin(path_, 48000, 128);
  AppSide app;
  auto first = start_stream(app);
  ASSERT_TRUE(first);
  const std::uint64_t owner = field(block().app_owner).load();
  // Opening succeeds because the holder is this process's own stream; the refusal comes only from
  // start(), which tries to claim the end.
  auto o = backend()->open(asks_for_daw());
  ASSERT_TRUE(o);
  AppSide other;
  auto second = audio::start(*o, other.input(), other.output());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "另一個 Vantrelo 正在用 DAW 外掛");
  EXPECT_EQ(field(block().app_owner).load(), owner);
  EXPECT_TRUE(is_own_token(owner));
  // Leaves the first stream time to report a fault if the refused start had disturbed its claim.
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(first->take_fault());
}

// --- The plug-in in a process of its own ---------------------------------------------------

std::optional<std::string> fake_plugin_program() {
#ifdef VT_FAKE_DAW_PLUGIN
  // A path set at build time wins over the environment variable; with neither, the test that needs
  // the program is skipped.
  return std::string(VT_FAKE_DAW_PLUGIN);
#else
  if (const char* p = std::getenv("VT_FAKE_DAW_PLUGIN")) return std::string(p);
  return std::nullopt;
#endif
}

// The report line of the fake plug-in, as numbers: blocks, returned, matched.
std::array<unsigned long long, 3> read_report(const std::filesystem::path& p) {
  std::array<unsigned long long, 3> v{0, 0, 0};
  std::ifstream in(p);
  std::string line;
  // A missing or empty file leaves all zeros, and a line cut short leaves zeros from the first
  // number that can't be read, so the file can be polled while the program runs.
  if (std::getline(in, line))
    std::sscanf(line.c_str(), "blocks=%llu returned=%llu matched=%llu", &v[0], &v[1], &v[2]);
  return v;
}

TEST_F(DawStreamTest, APluginProcessExchangesAudioAndItsDeathIsADisconnect) {
  const auto program = fake_plugin_program();
  if (!program) GTEST_SKIP() << "the fake plug-in program is not built (VT_FAKE_DAW_PLUGIN)";
  const auto report = dir_.path / "report";
  auto proc = child_process::Child::run({*program, path_text::to_text(path_), "48000", "128", path_text::to_text(report)},
                                        child_process::Child::Output::shown);
  ASSERT_TRUE(proc.ok()) << proc.error();
  // A stream opened before the process has claimed its end would fall back to the recorder and
  // fail with "inner".
  ASSERT_TRUE(eventually([&] { return plugin_alive(watch_.get()); })) << "the plug-in never claimed its end";

  AppSide app;
  auto s = start_stream(app);
  ASSERT_TRUE(s);
  EXPECT_TRUE(eventually([&] { return read_report(report)[2] > 4000 && app.in_matched->load() > 4000; }))
      << "plug-in got " << read_report(report)[2] << " frames of mix, application " << app.in_matched->load();
  EXPECT_EQ(field(block().block_frames).load(), 128u);
  EXPECT_FALSE(s->take_fault());

  proc.kill();  // on purpose: its exit status says nothing
  // Once killed, the process can't beat any more, so the stream must report the same disconnect as
  // for a plug-in that stopped beating.
  const auto f = wait_fault(*s, 3000ms);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (StreamFault{StreamFault::Kind::Failed, "DAW 外掛斷線了(拔掉外掛或關掉 DAW)"}));
  EXPECT_FALSE(plugin_alive(watch_.get()));
}

}  // namespace
}  // namespace vt::daw
