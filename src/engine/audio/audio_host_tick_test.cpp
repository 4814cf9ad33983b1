/*
 * Drives tick one step at a time and checks what it logs and what it leaves in the host, the
 * shared cells and the settings file. Tests move the host's time with advance, so stall and retry
 * windows are reached by known amounts. They run either on fake devices, whose inventory, failures
 * and callbacks are set through rig.system, or on ScriptBackend, whose streams and device list
 * come from a Script shared with the test. The last test uses a real JACK server instead. step
 * returns the lines of one tick, and has looks for one among them.
 */
#include "engine/audio/audio_host_tick.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "testing/eventually.h"
#include "testing/jack_server.h"
#include "engine/audio/daw.h"
#include "engine/audio/supervisor_test_fixture.h"

namespace vt::audio_host {
namespace {

using audio::AudioRequest;
using audio::AudioSystem;
using namespace fake_audio;
using testing::inv;
using testing::Sup;
using namespace std::chrono_literals;

// The prefix tick puts before a Stopped fault, then the text the fault carries. The word
// "unplugged" passed in stop_streams does not appear in it.
const std::string kGone = "音訊串流被系統停掉了:音訊裝置不見了(線被拔掉、被別的程式獨佔,或驅動重設了)";

void stop_streams(Sup& s) {
  s.rig.system->fail_streams(audio_device::Error{audio_device::ErrorKind::DeviceNotAvailable, "unplugged"});
}

// The lines of one step, without the device layer's own lines.
std::vector<std::string> step(Sup& s) {
  // Drops lines left from the setup or an earlier step, so the result holds this tick alone.
  s.rig.lines.take();
  tick(*s.host);
  std::vector<std::string> out;
  // The colon in the second prefix matters: supervisor lines such as "音訊停了" and "音訊串流被" also start
  // with 音訊 and must stay in the result.
  for (auto& l : s.rig.lines.take())
    if (l.rfind("音訊錯誤", 0) != 0 && l.rfind("音訊:", 0) != 0) out.push_back(l);
  return out;
}

// Compares whole lines, so a line that ends in a measured time has to be matched by its prefix
// instead.
bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

AudioRequest asio() {
  AudioRequest r;
  r.audio_system = AudioSystem::Asio;
  return r;
}

// A backend whose streams do what the test says.
struct Script {
  // Handed out once by take_fault; a test sets it again for each fault it wants.
  std::optional<audio::StreamFault> fault;
  int failing_switches = 0;  // coming set_input_enabled calls that fail
  // Counts the start's own open too, so one reopen makes it 2.
  int opens = 0;
  std::string input = "Box";           // the input an open reports
  std::vector<audio::DeviceName> rows;  // the device-name list
  int name_queries = 0;
};

// The host owns the stream while the test keeps the Script. Streams from later reopens share the
// same Script, so its faults and counters carry on across them.
class ScriptStream final : public audio::RunningStream {
 public:
  explicit ScriptStream(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  std::expected<void, audio::AudioError> set_input_enabled(bool) override {
    // Fails the coming calls one by one, then works: a value of 2 gives two errors and success at
    // the third call.
    if (s_->failing_switches > 0) {
      --s_->failing_switches;
      return std::unexpected(audio::AudioError{"切換失敗", {}});
    }
    return {};
  }
  std::optional<audio::StreamFault> take_fault() override { return std::exchange(s_->fault, std::nullopt); }

 private:
  std::shared_ptr<Script> s_;
};

// Accepts any request and derives the result from it: no input when mic_never_opened is set,
// otherwise two input channels under the requested name or, without one, the Script's input.
class ScriptBackend final : public audio::AudioBackend {
 public:
  explicit ScriptBackend(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  std::expected<audio::OpenedAudio, audio::AudioError> open(const AudioRequest& r) override {
    struct Starter final : audio::StreamStarter {
      std::shared_ptr<Script> s;
      std::expected<std::unique_ptr<audio::RunningStream>, audio::AudioError> start(const audio::OpenedAudio&,
                                                                                   audio::Callback,
                                                                                   audio::Callback) override {
        return std::make_unique<ScriptStream>(s);
      }
    };
    ++s_->opens;
    audio::OpenedAudio o;
    const bool input = !r.mic_never_opened;
    o.input_device = input ? (r.device ? *r.device : s_->input) : "";
    o.output_device = "Speakers";
    // The settings test finds this text in the file as the input's device, "Box → Speakers".
    o.device = input ? o.input_device + " → Speakers" : "Speakers";
    o.host = "WASAPI";
    o.input_channels = input ? 2 : 0;
    o.output_channels = 2;
    o.buffer = r.buffer;
    auto starter = std::make_unique<Starter>();
    starter->s = s_;
    o.streams = std::move(starter);
    return o;
  }
  std::expected<std::vector<audio::DeviceInfo>, audio::AudioError> devices() override { return {}; }
  std::vector<audio::DeviceName> device_names(AudioSystem) override {
    ++s_->name_queries;
    return s_->rows;
  }

 private:
  std::shared_ptr<Script> s_;
};

TEST(Supervisor, FailedFaultReopensUncounted) {
  Sup s;
  auto script = std::make_shared<Script>();
  ASSERT_TRUE(s.start(std::make_unique<ScriptBackend>(script), AudioRequest{}));
  // Without this the step would also log that capture was switched off, and the exact comparison
  // below would fail.
  s.hc->capture_wanted = true;
  script->fault = audio::StreamFault{audio::StreamFault::Kind::Failed, "串流壞了"};
  EXPECT_EQ(step(s), std::vector<std::string>{"串流壞了,重開音訊"});
  EXPECT_EQ(script->opens, 2);
  EXPECT_EQ(s.host->reopens, 0u);
  // Ten seconds is past the five-second limit for an early stop, so this Stopped fault goes to the
  // counted reopens. It gets number 1 because the Failed one before it was not counted.
  s.advance(10s);
  script->fault = audio::StreamFault{audio::StreamFault::Kind::Stopped, "停了"};
  EXPECT_EQ(step(s), std::vector<std::string>{"音訊串流被系統停掉了:停了,重開音訊(第 1 次)"});
}

TEST(Supervisor, CaptureSwitchIsRetriedUntilItWorks) {
  Sup s;
  auto script = std::make_shared<Script>();
  ASSERT_TRUE(s.start(std::make_unique<ScriptBackend>(script), AudioRequest{}));
  // The stream starts out capturing and the page does not want capture, so each step tries to
  // switch it off. Two tries fail, the third works, and the fourth step has nothing left to do.
  script->failing_switches = 2;
  EXPECT_EQ(step(s), std::vector<std::string>{"錄音介面關不了:切換失敗"});
  EXPECT_EQ(step(s), std::vector<std::string>{"錄音介面關不了:切換失敗"});
  EXPECT_EQ(step(s), std::vector<std::string>{"錄音介面:停止收音(不在練團室、沒在設定)"});
  EXPECT_TRUE(step(s).empty());
  EXPECT_FALSE(s.host->capturing);
}

TEST(Supervisor, RepeatedStopsWalkTheLadderToOneFatal) {
  Sup s;
  s.rig.system->set_inventory(HostRole::Asio, inv({duplex("Studio Box", 2, 2)}));
  ASSERT_TRUE(s.start_devices(asio()));
  for (int n = 1; n <= 3; ++n) {
    // Past the five seconds of an early stop and well inside the 120 seconds that reset the count,
    // so the stops are numbered 1, 2 and 3.
    s.advance(10s);
    stop_streams(s);
    const auto lines = step(s);
    EXPECT_TRUE(has(lines, kGone + ",重開音訊(第 " + std::to_string(n) + " 次)")) << n;
    EXPECT_TRUE(s.host->stream) << n;
    EXPECT_EQ(s.host->input_channels, 2u) << n;
  }
  s.advance(10s);
  // The fourth stop finds the count used up and an input still open, so the input is dropped and
  // remembered as lost.
  stop_streams(s);
  auto lines = step(s);
  EXPECT_TRUE(has(lines, kGone + ";輸入一直失效,改只開輸出"));
  EXPECT_TRUE(has(lines, "只開輸出:接上能收音的裝置再補上輸入"));
  EXPECT_EQ(s.host->input_channels, 0u);
  EXPECT_EQ(s.host->lost_input, "Studio Box");
  EXPECT_TRUE(s.host->mic_requested);
  EXPECT_TRUE(s.fatals->empty());

  s.advance(10s);
  // The fifth stop finds no input left to drop, which is the end of the ladder.
  stop_streams(s);
  lines = step(s);
  // The last open was output only, so a single device name follows the host name.
  const std::string fatal =
      kGone + "(試的是 ASIO · Studio Box),重開 3 次都沒好。請到錄音介面設定換裝置,或重開 Vantrelo";
  ASSERT_EQ(*s.fatals, std::vector<std::string>{fatal});
  EXPECT_EQ(s.hc->device_error.get(), fatal);
  EXPECT_TRUE(s.host->given_up);

  // Given up: no more reopens and no second fatal.
  s.advance(10s);
  // The 10 seconds also exceed the stall timeout, so the second step would report a stall if the
  // stream were still being watched.
  stop_streams(s);
  step(s);
  s.advance(10s);
  step(s);
  EXPECT_EQ(s.fatals->size(), 1u);

  // A device choice resumes supervision.
  s.hc->device_choice.set(DeviceChoice{"Studio Box", std::nullopt, AudioSystem::Asio});
  lines = step(s);
  EXPECT_TRUE(has(lines, "換錄音介面:Studio Box"));
  EXPECT_FALSE(s.host->given_up);
  EXPECT_EQ(s.host->input_channels, 2u);
  // The working open has also removed the fatal text from the error the page sees.
  EXPECT_EQ(s.hc->device_error.get(), "");
}

TEST(Supervisor, WindowRestartsAfterTwoMinutes) {
  Sup s;
  s.rig.system->set_inventory(HostRole::Asio, inv({duplex("Studio Box", 2, 2)}));
  ASSERT_TRUE(s.start_devices(asio()));
  // The reopens fall at 10, 20, 141 and 151 seconds. Only the gap of 121 is over the limit,
  // measured from the reopen at 20, so the count restarts at 1 there.
  const std::pair<std::chrono::seconds, int> steps[] = {{10s, 1}, {10s, 2}, {121s, 1}, {10s, 2}};
  for (const auto& [gap, n] : steps) {
    s.advance(gap);
    s.rig.system->pump(64);  // keeps the stall watch quiet
    stop_streams(s);
    EXPECT_TRUE(has(step(s), kGone + ",重開音訊(第 " + std::to_string(n) + " 次)")) << n;
  }
}

TEST(Supervisor, EarlyStopsOnWasapiGrowTheBuffer) {
  Sup s;
  s.rig.system->set_inventory(HostRole::Wasapi, inv({duplex("Speakers and Mic", 2, 2)}));
  AudioRequest r;
  r.audio_system = AudioSystem::Wasapi;
  ASSERT_TRUE(s.start_devices(r));
  ASSERT_TRUE(s.host->bigger_buffer_allowed);
  // Two seconds after an open is under the five that count as early. The buffer goes to 256 frames
  // first, shown as 256 / 48 = 5.3 ms, and at the next early stop to the device default.
  s.advance(2s);
  stop_streams(s);
  EXPECT_TRUE(has(step(s), kGone + ";一開就失效,改用較大的 buffer 重開(256 frames,5.3 ms)"));
  EXPECT_EQ(s.host->request.buffer_choice.kind, audio::BufferChoiceKind::Carried);
  EXPECT_EQ(s.host->request.buffer_choice.value, 256u);
  s.advance(2s);
  stop_streams(s);
  EXPECT_TRUE(has(step(s), kGone + ";一開就失效,改用較大的 buffer 重開(系統預設)"));
  // Still early, but DeviceDefault is not a kind the buffer branch accepts, so this stop is the
  // first counted one.
  s.advance(2s);
  stop_streams(s);
  EXPECT_TRUE(has(step(s), kGone + ",重開音訊(第 1 次)"));
}

TEST(Supervisor, StallIsAStop) {
  Sup s;
  s.rig.system->set_inventory(HostRole::Asio, inv({duplex("Studio Box", 2, 2)}));
  ASSERT_TRUE(s.start_devices(asio()));
  s.hc->capture_wanted = true;
  // No callbacks are pumped here. 7 seconds without progress is within the stall timeout and 9
  // seconds is beyond it; the stall then goes through the same counted reopen as a stop.
  s.advance(7s);
  EXPECT_TRUE(step(s).empty());
  s.advance(2s);
  EXPECT_TRUE(has(step(s), "音訊停了(裝置拔掉或卡住?),重開音訊(第 1 次)"));
  // Callbacks moving keep it quiet.
  for (int i = 0; i < 3; ++i) {
    // Three rounds of 5 seconds add up to more than the timeout. Only the moving callback count,
    // which restarts the wait in each round, keeps the steps silent.
    s.advance(5s);
    s.rig.system->pump(64);
    EXPECT_TRUE(step(s).empty()) << i;
  }
}

TEST(Supervisor, CaptureFollowsThePage) {
  Sup s;
  s.rig.system->set_inventory(HostRole::Asio, inv({duplex("Studio Box", 2, 2)}));
  ASSERT_TRUE(s.start_devices(asio()));
  s.rig.system->pump(64);
  // The stream starts out capturing while the page does not want it, so the first step switches it
  // off. After that a line appears only when the wish changes.
  EXPECT_TRUE(has(step(s), "錄音介面:停止收音(不在練團室、沒在設定)"));
  EXPECT_FALSE(s.host->capturing);
  s.rig.system->pump(64);
  EXPECT_TRUE(step(s).empty());
  s.hc->capture_wanted = true;
  s.rig.system->pump(64);
  EXPECT_TRUE(has(step(s), "錄音介面:開始收音"));
}

TEST(Supervisor, TailAnnouncesAndLogsLatency) {
  Sup s;
  s.rig.system->set_inventory(HostRole::Asio, inv({duplex("Studio Box", 2, 2)}));
  ASSERT_TRUE(s.start_devices(asio()));
  s.hc->capture_wanted = true;
  // The first step takes the flag and announces; the second finds it cleared, so the number of
  // announcements stays at 1.
  s.core->input.echo_pause_cleared = true;
  EXPECT_TRUE(step(s).empty());
  EXPECT_EQ(*s.announces, 1);
  EXPECT_FALSE(s.core->input.echo_pause_cleared);
  EXPECT_TRUE(step(s).empty());
  EXPECT_EQ(*s.announces, 1);
  s.core->devices.capture_latency_us = 1500;
  s.core->devices.playback_latency_us = 2049;
  std::vector<std::string> lines;
  // Two steps have run already, so these 98 end at tick 100, where the latency line is due. One
  // decimal is kept: 1500 us reads 1.5 ms and 2049 us reads 2.0 ms.
  for (int i = 2; i < 100; ++i)
    for (auto& l : step(s)) lines.push_back(l);
  EXPECT_EQ(lines, std::vector<std::string>{"裝置延遲(作業系統回報,含驅動):收音 1.5 ms、播放 2.0 ms"});
}

TEST(Supervisor, MicrophoneOpensOnceWhenWanted) {
  Sup s;
  s.rig.system->set_inventory(HostRole::Asio, inv({duplex("Studio Box", 2, 2)}));
  AudioRequest r = asio();
  // Opens output only and leaves the microphone pending. The first step, without capture_wanted,
  // must not open it.
  r.mic_never_opened = true;
  ASSERT_TRUE(s.start_devices(r));
  EXPECT_EQ(s.host->input_channels, 0u);
  EXPECT_TRUE(s.hc->mic_pending);
  s.rig.system->pump(64);
  EXPECT_TRUE(step(s).empty());
  s.hc->capture_wanted = true;
  s.rig.system->pump(64);
  EXPECT_TRUE(has(step(s), "頁面要收音:打開麥克風"));
  EXPECT_EQ(s.host->input_channels, 2u);
  // With pending cleared, later steps do not enter the microphone branch again.
  EXPECT_FALSE(s.hc->mic_pending);
  EXPECT_TRUE(s.host->mic_requested);
}

TEST(Supervisor, MicrophoneOpenedOnRequestIsMarkedInTheSettings) {
  app::testing::SettingsDir dir;
  dir.write("{\"name\": \"Ann\", \"mic_opened\": false}");
  Sup s;
  s.rig.system->set_inventory(HostRole::Asio, inv({duplex("Studio Box", 2, 2)}));
  AudioRequest r = asio();
  r.mic_never_opened = true;
  ASSERT_TRUE(s.start_devices(r, true));
  // The start must leave the file exactly as written; the mark comes only with the open that the
  // page asked for.
  EXPECT_EQ(dir.read(), "{\"name\": \"Ann\", \"mic_opened\": false}");
  s.hc->capture_wanted = true;
  s.rig.system->pump(64);
  EXPECT_TRUE(has(step(s), "頁面要收音:打開麥克風"));
  ASSERT_EQ(s.host->input_channels, 2u);
  // The mark, and the devices the switch to the microphone asked for.
  EXPECT_EQ(dir.read(), "{\n  \"name\": \"Ann\",\n  \"device\": null,\n  \"output_device\": null,\n"
                        "  \"audio_system\": \"asio\",\n  \"look\": null,\n  \"mic_opened\": true\n}");
}

// Each case changes a choice after the start, runs one step and compares the text of the whole
// file. Where the old text is expected back, it is compared character by character, so even a
// rewrite with the same values in another layout would fail.
TEST(Supervisor, ChoicesAreSavedOnlyWhenChanged) {
  const std::string start = "{\"name\": \"N\", \"mic_opened\": true}";
  // What every rewritten file begins with.
  const std::string head = "{\n  \"name\": \"N\",\n  \"device\": null,\n  \"output_device\": null,\n  \"look\": null,\n";
  const std::string stored_input =
      "{\"name\": \"N\", \"mic_opened\": true, \"input\": {\"device\": \"Box → Speakers\", \"channels\": [1, 3], \"stereo\": true}}";
  const auto input_101 = [](Sup& s) {
    // Bits 0 and 2, which the file holds as channels 1 and 3.
    s.core->input.input_mask = 0b101;
    s.core->input.input_stereo = 1;
  };
  struct Case {
    const char* name;
    // When false no settings folder is made, and the step must still get by without logging a
    // failed save.
    bool folder;
    bool library;
    std::string file;
    std::function<void(Sup&)> change;
    std::optional<std::string> want;  // the file after the step
  } cases[] = {
      {"nothing changed", true, true, start, [](Sup&) {}, start},
      {"input channels and stereo", true, true, start, input_101,
       head + "  \"input\": {\n    \"device\": \"Box → Speakers\",\n    \"channels\": [\n      1,\n      3\n    ],\n"
       "    \"stereo\": true\n  },\n  \"mic_opened\": true\n}"},
      {"input already stored", true, true, stored_input, input_101, stored_input},
      {"output pair 3/4", true, true, start,
       [](Sup& s) { s.core->devices.output_choice = pack_output_choice({2, true, 3}); },
       head + "  \"output\": {\n    \"device\": \"Speakers\",\n    \"channels\": [\n      3,\n      4\n    ]\n  },\n"
       "  \"mic_opened\": true\n}"},
      {"output single 5", true, true, start,
       [](Sup& s) { s.core->devices.output_choice = pack_output_choice({4, false, 0}); },
       head + "  \"output\": {\n    \"device\": \"Speakers\",\n    \"channels\": [\n      5\n    ]\n  },\n"
       "  \"mic_opened\": true\n}"},
      {"output set to the same pair", true, true, start,
       [](Sup& s) { s.core->devices.output_choice = pack_output_choice({0, true, 1}); }, start},
      {"outside library mode", true, false, start, input_101, start},
      {"no data folder", false, true, start, input_101, std::nullopt},
  };
  // Output channels count from 0 in the cells and from 1 in the file: {2, true, 3} is stored as
  // [3, 4] and {4, false, 0} as [5]. The pair {0, true, 1} equals what the host starts with, so
  // nothing is written.
  for (const auto& c : cases) {
    std::optional<app::testing::SettingsDir> dir;
    if (c.folder) {
      dir.emplace();
      dir->write(c.file);
    }
    auto script = std::make_shared<Script>();
    Sup s;
    ASSERT_TRUE(s.start(std::make_unique<ScriptBackend>(script), AudioRequest{}, c.library)) << c.name;
    c.change(s);
    const auto lines = step(s);
    for (const auto& l : lines) EXPECT_EQ(l.find("存不了"), std::string::npos) << c.name << ": " << l;
    if (dir) {
      EXPECT_EQ(dir->read(), c.want) << c.name;
      // The choice now counts as saved: the next step writes nothing.
      dir->write(c.file);
      // The old text was put back just before, so a second write of the same choice would show up
      // as a difference.
      step(s);
      EXPECT_EQ(dir->read(), c.file) << c.name;
    }
    if (c.library) {
      // This holds without a folder too: a choice that could not be stored is not tried again at
      // every step.
      EXPECT_EQ(s.host->saved_mask, s.core->input.input_mask.load()) << c.name;
      EXPECT_EQ(s.host->saved_stereo, s.core->input.input_stereo.load() != 0) << c.name;
    }
  }
}

TEST(Supervisor, EchoLoopbackIsFoundAndPaused) {
  Sup s;
  std::atomic<std::uint64_t> now_us{0};
  // Moved by hand in step with the pumped audio: 10000 us for every 480 frames, which is 10 ms at
  // 48 kHz.
  s.params.clock.manual = &now_us;
  s.rig.system->set_inventory(HostRole::Asio, inv({duplex("Studio Box", 2, 2)}));
  ASSERT_TRUE(s.start_devices(asio()));
  s.hc->capture_wanted = true;
  s.core->input.input_mask = 0b1;  // the player chose input 1, which hears the headphones 100 ms late
  s.rig.system->set_echo(Echo{.delay_frames = 4800, .input_channel = 0, .gain = 1.0f});
  for (int i = 0; i < 400; ++i) {
    // Places a request every 40 rounds, that is every 400 ms and ten times in the 4 seconds,
    // cycling through the values 1 to 4.
    if (i % 40 == 0) s.core->mix.chime_request = static_cast<std::uint8_t>(1 + (i / 40) % 4);
    now_us += 10000;
    s.rig.system->pump(480);
  }
  std::vector<std::string> lines;
  // The loopback check runs at every tenth tick, so ten steps reach it exactly once.
  for (int i = 0; i < 10; ++i)
    for (auto& l : step(s)) lines.push_back(l);
  EXPECT_EQ(s.core->input.loopback_mask.load() & 1, 1u);
  // The chosen input was the only one and it carried the echo, so taking it out leaves an empty
  // mask and sending is paused.
  EXPECT_EQ(s.core->input.input_mask.load(), 0u);
  EXPECT_EQ(s.core->input.echo_pause_mask.load(), 1u);
  EXPECT_TRUE(has(lines, "Input 1 是回送軌,從送出的軌拿掉,改回自動偵測"));
  EXPECT_TRUE(has(lines, "送的軌全是回送軌:因為回音暫停送出,等使用者按「恢復」"));
  EXPECT_EQ(*s.announces, 1);
  EXPECT_TRUE(has(*s.events, "echo_pause interface=yes"));
}

TEST(InterfaceWatch, SwitchesToAPluggedInterfaceAtMostTwice) {
  Sup s;
  s.rig.system->set_inventory(HostRole::Wasapi,
                              inv({capture("Microphone (Realtek Audio)", 1), render("Speakers (Realtek Audio)", 2)}));
  AudioRequest r;
  ASSERT_TRUE(s.start_devices(r, true));
  EXPECT_EQ(s.host->input_device, "Microphone (Realtek Audio)");
  s.hc->capture_wanted = true;
  auto lines = step(s);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("檢查錄音介面:", 0), 0u) << lines[0];
  s.rig.system->pump(64);
  // Half a second is inside the check period, so the devices are not listed again. The further
  // second below gets past it.
  s.advance(500ms);
  EXPECT_TRUE(step(s).empty());  // within the check period

  // The box shows up under WASAPI as a line input and under ASIO as a duplex device; the switch is
  // expected to go to the ASIO name.
  s.rig.system->set_inventory(HostRole::Wasapi,
                              inv({capture("Microphone (Realtek Audio)", 1), render("Speakers (Realtek Audio)", 2),
                                   capture("Line (Studio Box)", 2)}));
  s.rig.system->set_inventory(HostRole::Asio, inv({duplex("Studio Box", 2, 2)}));
  s.advance(1s);
  lines = step(s);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("錄音介面插上了,切到「Studio Box」(檢查花 ", 0) == 0; }),
            1);
  EXPECT_EQ(s.host->input_device, "Studio Box");
  EXPECT_FALSE(s.hc->switching.get());

  // A switch that keeps failing is not tried a third time within two minutes.
  Sup f;
  f.rig.system->set_inventory(HostRole::Wasapi,
                              inv({capture("Microphone (Realtek Audio)", 1), render("Speakers (Realtek Audio)", 2)}));
  ASSERT_TRUE(f.start_devices(AudioRequest{}, true));
  step(f);
  FakeDevice broken = duplex("Studio Box", 2, 2);
  // The device is listed but fails to start, so it remains a candidate at each check while the
  // host falls back to its former devices.
  broken.fail_start = true;
  f.rig.system->set_inventory(HostRole::Wasapi,
                              inv({capture("Microphone (Realtek Audio)", 1), render("Speakers (Realtek Audio)", 2),
                                   capture("Line (Studio Box)", 2)}));
  f.rig.system->set_inventory(HostRole::Asio, inv({broken}));
  int switches = 0;
  // Five checks one second apart all fall within the 120-second window. The first two try the
  // switch and the other three return at the count limit. Pumping keeps the callback count moving,
  // so no stall gets in between.
  for (int i = 0; i < 5; ++i) {
    f.advance(1s);
    f.rig.system->pump(64);
    for (const auto& l : step(f)) switches += l.rfind("錄音介面插上了", 0) == 0;
  }
  EXPECT_EQ(switches, 2);
  EXPECT_EQ(f.host->input_device, "Microphone (Realtek Audio)");  // back on the previous devices
  EXPECT_EQ(f.hc->device_error.get().rfind("開不了「Studio Box」", 0), 0u);
}

TEST(InterfaceWatch, OfferAndWhatIsNotSwitchedTo) {
  const std::string daw(daw::kDeviceName);
  const std::vector<audio::DeviceName> with_daw = {{"Realtek Mic", true, false}, {daw, true, false}};
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> requested;
    bool mic_never_opened;
    std::vector<audio::DeviceName> rows;
    // 0 means the list was not read at all, as when the DAW device is already the input.
    int queries;
    bool offer;
    // The start is included in the number, so 1 means no switch and 2 means one switch.
    int opens;  // after the start's one
  } cases[] = {
      {"daw in use", daw, std::nullopt, false, with_daw, 0, false, 1},
      {"daw listed", "Realtek Mic", std::nullopt, false, with_daw, 1, true, 1},
      {"daw requested is switched to", "Realtek Mic", daw, false, with_daw, 1, false, 2},
      {"mic never opened", "Realtek Mic", std::nullopt, true, {{"Studio Box", true, true}}, 1, false, 1},
      {"interface plugged", "Realtek Mic", std::nullopt, false, {{"Realtek Mic", true, false}, {"Studio Box", true, true}},
       1, false, 2},
  };
  for (const auto& c : cases) {
    Sup s;
    auto script = std::make_shared<Script>();
    script->input = c.input;
    script->rows = c.rows;
    AudioRequest r;
    r.mic_never_opened = c.mic_never_opened;
    ASSERT_TRUE(s.start(std::make_unique<ScriptBackend>(script), r, true)) << c.name;
    // Set only after the start: as part of the opening request it would make ScriptBackend report
    // that device as the open input.
    s.host->request.device = c.requested;
    // With a microphone that was never opened, wanting capture would open it at the end of the
    // step and raise the number of opens.
    s.hc->capture_wanted = !c.mic_never_opened;
    step(s);
    EXPECT_EQ(script->name_queries, c.queries) << c.name;
    EXPECT_EQ(s.hc->daw_offer.load(), c.offer) << c.name;
    EXPECT_EQ(script->opens, c.opens) << c.name;
  }
}

TEST(InterfaceWatch, LostInputIsPickedOnlyAfterItWasGone) {
  Sup s;
  auto script = std::make_shared<Script>();
  const std::vector<audio::DeviceName> listed = {{"Studio Box", true, true}};
  script->rows = listed;
  AudioRequest r;
  r.mic_never_opened = true;
  ASSERT_TRUE(s.start(std::make_unique<ScriptBackend>(script), r, true));
  // Lets the step past the early return in watch_interfaces, so lost_input alone is what holds
  // back the switch.
  s.host->mic_requested = true;  // as after the output-only fallback
  s.host->lost_input = "Studio Box";
  step(s);
  EXPECT_EQ(script->opens, 1);
  // One list without the device clears lost_input. When it is listed again it is an ordinary
  // candidate, and the step opens it.
  script->rows.clear();
  s.advance(1s);
  step(s);
  EXPECT_FALSE(s.host->lost_input);
  script->rows = listed;
  s.advance(1s);
  step(s);
  EXPECT_EQ(script->opens, 2);
  EXPECT_EQ(s.host->input_device, "Studio Box");
}

TEST(SupervisorJack, ServerStopIsReportedAndReopened) {
  test_processes::JackServer server;
  ASSERT_TRUE(server.ready());
  Sup s;
  // Replaces the fake devices with the real audio library, so callbacks arrive on their own
  // instead of through pump.
  s.rig.env.system = audio_device::library_system();
  ASSERT_TRUE(s.start_devices(AudioRequest{}));
  // Takes the count at the time of the call and waits for it to move, which shows that audio is
  // running now and not just earlier.
  const auto wait_for_callbacks = [&] {
    const auto seen = s.core->devices.callback_count.load();
    return ::vt::testing::eventually([&] { return s.core->devices.callback_count.load() != seen; });
  };
  ASSERT_TRUE(wait_for_callbacks());

  server.stop();
  std::vector<std::string> lines;
  // Two clocks are at work. The real one bounds the loop at about 60 seconds, while advance moves
  // the host's time 10 seconds a round, past the early-stop limit, so the stop is counted as
  // number 1.
  for (const auto end = std::chrono::steady_clock::now() + 60s;
       !has(lines, kGone + ",重開音訊(第 1 次)") && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
    s.advance(10s);
    for (auto& l : step(s)) lines.push_back(l);
  }
  ASSERT_TRUE(has(lines, kGone + ",重開音訊(第 1 次)"));
  EXPECT_EQ(s.hc->device_error.get().rfind("音訊開不起來:", 0), 0u) << s.hc->device_error.get();
  // With the server down the reopen fails and leaves no stream, so there is no fault to take from
  // here on.
  EXPECT_FALSE(s.host->stream);

  server.start();
  ASSERT_TRUE(server.ready());
  // The first quiet step only catches up with callbacks made before the stop.
  lines.clear();
  // Only the stall watch can act without a stream. One round may go to noting the last callbacks;
  // the next has seen 9 seconds without progress and reopens, as number 2 because the first
  // attempt is less than two minutes old.
  for (int i = 0; i < 2 && !s.host->stream; ++i) {
    s.advance(9s);
    for (auto& l : step(s)) lines.push_back(l);
  }
  EXPECT_TRUE(has(lines, "音訊停了(裝置拔掉或卡住?),重開音訊(第 2 次)"));
  EXPECT_TRUE(s.host->stream);
  EXPECT_EQ(s.hc->device_error.get(), "");
  EXPECT_TRUE(wait_for_callbacks());
}

}  // namespace
}  // namespace vt::audio_host
