/*
 * Opens and reopens audio against a null backend and a fake device system, then checks what the
 * open left in the host record, the engine core, the events and the settings file. Apart from the
 * picker test, a test builds a Sup fixture, starts a host through it and, where a later open
 * matters, calls reopen_audio or reopen_after_failure on s.host. The start has to succeed first,
 * because those calls dereference s.host. Waits, events and log lines are recorded by the fixture,
 * so pauses are asserted instead of slept through.
 */
#include "engine/audio/audio_host_open.h"

#include <gtest/gtest.h>

#include "engine/audio/audio_null.h"
#include "engine/audio/daw.h"
#include "engine/audio/supervisor_test_fixture.h"

namespace vt::audio_host {
namespace {

using audio::AudioRequest;
using audio::AudioSystem;
using audio::DeviceName;
using namespace fake_audio;
using testing::inv;
using testing::Sup;
using namespace std::chrono_literals;


// Pass a state to keep a handle on the backend after it has moved into the host: tests use it to
// change the device list or to make later opens fail. Without one, the backend gets a fresh state
// of its own.
std::unique_ptr<audio::NullBackend> null_backend(std::shared_ptr<audio::NullState> st = nullptr) {
  return std::make_unique<audio::NullBackend>(st ? st : std::make_shared<audio::NullState>(), [](std::string_view) {});
}

// The limit is inclusive: 256 starts and 257 is refused with an error that names the maximum.
TEST(AudioStart, BufferLimit) {
  struct Case {
    const char* name;
    std::uint32_t buffer;
    bool starts;
  } cases[] = {{"256 starts", 256, true}, {"257 fails", 257, false}, {"64 starts", 64, true}};
  for (const auto& c : cases) {
    Sup s;
    // Set before the start, so that the refused case can show that the refusal comes before the
    // open changes the core's input choice.
    s.core->input.input_mask = 0b100;
    AudioRequest r;
    r.buffer = c.buffer;
    auto st = std::make_shared<audio::NullState>();
    auto ok = s.start(null_backend(st), r);
    EXPECT_EQ(ok.has_value(), c.starts) << c.name;
    if (c.starts) {
      EXPECT_TRUE(s.host->stream) << c.name;
      EXPECT_EQ(s.host->device_label, "Null") << c.name;
    } else {
      EXPECT_EQ(ok.error().full(), "buffer 最大 256") << c.name;
      EXPECT_EQ(s.core->input.input_mask.load(), 0b100u) << c.name;  // untouched
      EXPECT_TRUE(s.events->empty()) << c.name;
    }
  }
}

// An open with an input reports "on". Without an input, mic_requested decides the word: "not_yet"
// while nobody asked for the microphone, "no_device" once it was asked for. Only "not_yet" leaves
// mic_pending set.
TEST(AudioOpen, PublishesTheOpenAndReportsInput) {
  struct Case {
    const char* name;
    bool mic_never_opened;
    bool mic_requested;  // set before a reopen
    std::string event;
    bool mic_pending;
  } cases[] = {
      {"with input", false, false, "audio_open backend=Null input=on", false},
      {"never opened", true, false, "audio_open backend=Null input=not_yet", true},
      {"asked but none", true, true, "audio_open backend=Null input=no_device", false},
  };
  for (const auto& c : cases) {
    Sup s;
    AudioRequest r;
    r.buffer_choice = {audio::BufferChoiceKind::DeviceDefault, 0};
    ASSERT_TRUE(s.start(null_backend(), AudioRequest{}));
    // The reopen must emit exactly one event, so whatever the start emitted is removed first.
    s.events->clear();
    // This flag lives in the host record and not in the request, so it is set between the start
    // and the reopen.
    s.host->mic_requested = c.mic_requested;
    r.mic_never_opened = c.mic_never_opened;
    ASSERT_TRUE(reopen_audio(*s.host, r)) << c.name;
    ASSERT_EQ(s.events->size(), 1u) << c.name;
    EXPECT_EQ(s.events->front(), c.event) << c.name;
    EXPECT_EQ(s.hc->mic_pending.load(), c.mic_pending) << c.name;
    // 480 samples are 10 ms at 48 kHz, the same fallback that jitter_params_at_open gives for an
    // absent buffer size.
    EXPECT_EQ(s.host->params.jitter.margin, 480u) << c.name;  // the null device reports no buffer
    const auto info = s.hc->audio_device.get();
    ASSERT_TRUE(info) << c.name;
    EXPECT_EQ(info->host, "Null") << c.name;
    EXPECT_EQ(s.hc->device_name.get(), "Null") << c.name;
    EXPECT_TRUE(s.hc->control_ring.get()) << c.name;
  }
}

// Losing the input counts as a device change even though the backend is still Null. A change
// clears both channel masks, asks for a loopback reset and restarts detection once. It also makes
// one announcement, but only if an echo pause was active. Reopening the same device must leave the
// user's channel choice and the pause alone.
TEST(AudioOpen, DeviceChangeRestartsTheChoiceAndEndsThePause) {
  struct Case {
    const char* name;
    bool output_only;  // the reopen drops the input
    std::uint64_t pause;
    bool changes;
    int announces;
  } cases[] = {
      {"same device keeps", false, 0, false, 0},
      {"same device keeps the pause", false, 1, false, 0},
      {"input gone restarts", true, 0, true, 0},
      {"input gone ends the pause", true, 1, true, 1},
  };
  for (const auto& c : cases) {
    Sup s;
    ASSERT_TRUE(s.start(null_backend(), AudioRequest{}));
    s.core->input.input_mask = 0b10;
    s.core->input.loopback_mask = 0b1;
    s.core->input.echo_pause_mask = c.pause;
    // Cleared after the start, so that a true value below can come only from the reopen.
    s.hc->loopback_reset = false;
    // Restarts are compared with this value because the start may already have moved the counter.
    const auto restarts = s.core->input.detect_restarts.load();
    AudioRequest r;
    r.mic_never_opened = c.output_only;
    ASSERT_TRUE(reopen_audio(*s.host, r)) << c.name;
    EXPECT_EQ(s.core->input.input_mask.load(), c.changes ? 0u : 0b10u) << c.name;
    EXPECT_EQ(s.core->input.loopback_mask.load(), c.changes ? 0u : 1u) << c.name;
    EXPECT_EQ(s.hc->loopback_reset.load(), c.changes) << c.name;
    EXPECT_EQ(s.core->input.detect_restarts.load(), restarts + (c.changes ? 1 : 0)) << c.name;
    // The count is not reset after the start, so 0 also shows that the start itself announced
    // nothing.
    EXPECT_EQ(*s.announces, c.announces) << c.name;
    EXPECT_EQ(s.host->input_channels, c.output_only ? 0u : 1u) << c.name;
  }
}

// The fake device has a 64-frame buffer, which becomes the jitter margin. Two pumps raise
// callback_count to 2, so it rises once per pump although the open builds both an input and an
// output callback.
TEST(AudioOpen, CallbacksRunOnTheStartedStream) {
  Sup s;
  s.rig.system->set_inventory(HostRole::Asio, inv({duplex("Studio Box", 2, 2)}));
  AudioRequest r;
  r.audio_system = AudioSystem::Asio;
  ASSERT_TRUE(s.start_devices(r));
  EXPECT_EQ(s.host->input_device, "Studio Box");
  EXPECT_EQ(s.host->input_channels, 2u);
  EXPECT_EQ(s.host->params.jitter.margin, 64u);
  s.rig.system->pump(64);
  s.rig.system->pump(64);
  EXPECT_EQ(s.core->devices.callback_count.load(), 2u);
  // The host's unique_ptr owns the running stream, so resetting it is enough to remove the stream
  // from the fake system.
  s.host->stream.reset();
  EXPECT_TRUE(s.rig.system->streams().empty());
}

// Opening the DAW plug-in's device ends the page's offer of it; any other device leaves the
// offer as it was.
TEST(AudioOpen, OpeningTheDawDeviceClearsItsOffer) {
  // The third case shows that the name need not be equal: a device whose name merely ends with
  // kDeviceName clears the offer too.
  struct Case {
    std::string device;
    bool offer_after;
  } cases[] = {{std::string(daw::kDeviceName), false}, {"Studio Box", true}, {"Studio " + std::string(daw::kDeviceName), false}};
  for (const auto& c : cases) {
    Sup s;
    s.rig.system->set_inventory(HostRole::Asio, inv({duplex(c.device, 2, 2)}));
    // Raised before the start, since the open itself has to lower it.
    s.hc->daw_offer = true;
    AudioRequest r;
    r.audio_system = AudioSystem::Asio;
    ASSERT_TRUE(s.start_devices(r)) << c.device;
    EXPECT_EQ(s.host->input_device, c.device);
    EXPECT_EQ(s.hc->daw_offer.load(), c.offer_after) << c.device;
  }
}

// reopen_audio drops the old stream before it opens the new one and has no fallback of its own.
// When the new stream does not start, the host is therefore left with no stream at all; returning
// to the earlier device is the job of reopen_after_failure.
TEST(AudioOpen, FailedStartLeavesNoStream) {
  Sup s;
  FakeDevice d = duplex("Studio Box", 2, 2);
  s.rig.system->set_inventory(HostRole::Asio, inv({d}));
  AudioRequest r;
  r.audio_system = AudioSystem::Asio;
  ASSERT_TRUE(s.start_devices(r));
  d.fail_start = true;
  // The inventory holds a copy of the device, so the changed flag takes effect only when the
  // inventory is set again.
  s.rig.system->set_inventory(HostRole::Asio, inv({d}));
  auto e = reopen_audio(*s.host, r);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().full(), "fake: the stream did not start");
  EXPECT_FALSE(s.host->stream);
  EXPECT_TRUE(s.rig.system->streams().empty());
}

// The pause applies when either the old or the new request names ASIO, or when both are automatic
// and the remembered decision is ASIO. The null backend serves every case, so only the requests
// and the remembered decision can cause the wait.
TEST(Reopen, PausesOnlyForAsio) {
  struct Case {
    const char* name;
    AudioSystem old_system, new_system;
    audio::HostDecision remembered;
    bool waits;
  } cases[] = {
      {"automatic, remembered wasapi", AudioSystem::Automatic, AudioSystem::Automatic, audio::HostDecision::Wasapi, false},
      {"wasapi to wasapi", AudioSystem::Wasapi, AudioSystem::Wasapi, audio::HostDecision::Wasapi, false},
      {"new asio", AudioSystem::Automatic, AudioSystem::Asio, audio::HostDecision::Wasapi, true},
      {"old asio", AudioSystem::Asio, AudioSystem::Wasapi, audio::HostDecision::Wasapi, true},
      {"remembered asio", AudioSystem::Automatic, AudioSystem::Automatic, audio::HostDecision::Asio, true},
  };
  for (const auto& c : cases) {
    Sup s;
    AudioRequest r;
    r.audio_system = c.old_system;
    ASSERT_TRUE(s.start(null_backend(), r));
    // The init capture copies the decision, so the stored function does not depend on the loop
    // variable.
    s.host->remembered_host = [d = c.remembered] { return d; };
    r.audio_system = c.new_system;
    ASSERT_TRUE(reopen_audio(*s.host, r)) << c.name;
    EXPECT_EQ(s.waits->size(), c.waits ? 1u : 0u) << c.name;
    if (c.waits) {
      EXPECT_EQ(s.waits->front(), Duration(500ms)) << c.name;
    }
    // The host must adopt the new request, because the next reopen uses it as the old side of the
    // ASIO check.
    EXPECT_EQ(s.host->request.audio_system, c.new_system) << c.name;
  }
}

// A switch makes up to three opens: the attempt, a second attempt after one second, then the
// earlier request. With 1 failure the second attempt succeeds; with 2 the fallback opens; with 3
// nothing is left running and the error carries both reasons. The result is true only when the
// wanted request is open, so a working fallback still returns false.
TEST(Reopen, SwitchRetriesOnceThenFallsBack) {
  struct Case {
    const char* name;
    std::uint32_t failing_opens;  // opens that fail from the first attempt on
    bool result;
    std::string error;
    bool stream;
  } cases[] = {
      {"first fails, second opens", 1, true, "", true},
      {"both fail, fallback opens", 2, false, "開不了「Box」:開不了裝置(測試故意的,這次之後會好),已退回 Null · Null", true},
      {"all fail", 3, false,
       "開不了「Box」:開不了裝置(測試故意的,這次之後會好)(原本的裝置也開不回來:開不了裝置(測試故意的,這次之後會好))", false},
  };
  for (const auto& c : cases) {
    Sup s;
    auto st = std::make_shared<audio::NullState>();
    ASSERT_TRUE(s.start(null_backend(st), AudioRequest{}));
    // Set after the start, which would otherwise use up one of the failures.
    st->fail_next_opens = c.failing_opens;
    AudioRequest r;
    r.device = "Box";
    r.require_named_device = false;
    EXPECT_EQ(reopen_after_failure(*s.host, r, "Box"), c.result) << c.name;
    EXPECT_EQ(s.hc->device_error.get(), c.error) << c.name;
    EXPECT_EQ(static_cast<bool>(s.host->stream), c.stream) << c.name;
    const auto lines = s.rig.lines.take();
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(lines[0], "換錄音介面「Box」失敗:開不了裝置(測試故意的,這次之後會好),1 秒後再試一次") << c.name;
    ASSERT_FALSE(s.waits->empty()) << c.name;
    // The first recorded wait is the retry delay, so no ASIO pause came before the first attempt.
    EXPECT_EQ(s.waits->front(), Duration(1s)) << c.name;
    if (c.result) {
      EXPECT_EQ(s.host->request.device, "Box") << c.name;
    }
  }
}

// Looks for a fragment common to save errors, so the rest of the message may vary.
bool logs_a_save_failure(const std::vector<std::string>& lines) {
  for (const auto& l : lines)
    if (l.find("存不了") != std::string::npos) return true;
  return false;
}

// The mark is written only in library mode, after an open with an input, and only over an explicit
// false. A missing or unreadable settings file is neither created nor replaced, and causes no log
// line about saving.
TEST(AudioOpen, MicOpenedMarkIsSavedOnce) {
  // A file without the key counts as opened: the mark is only written over an explicit false.
  const std::string unmarked = "{\"name\": \"Ann\", \"mic_opened\": false}";
  // A save rewrites the whole file: indented, in a fixed key order, with null for the absent
  // device, output_device and look. A file that was left alone keeps its compact text, so
  // comparing whole strings tells a rewrite from no write.
  const std::string marked = "{\n  \"name\": \"Ann\",\n  \"device\": null,\n  \"output_device\": null,\n  \"look\": null,\n  \"mic_opened\": true\n}";
  struct Case {
    const char* name;
    bool folder;
    std::optional<std::string> file;  // none: no settings file
    bool library;
    bool mic_never_opened;
    std::optional<std::string> want;  // the file afterwards
    // True means that no write is still due, not that one happened. Only the library open without
    // an input leaves it false, so that a later open can save the mark.
    bool saved_after_start;           // mic_opened_saved
  } cases[] = {
      {"first open with input", true, unmarked, true, false, marked, true},
      {"already marked: untouched", true, "{\"name\":\"A\",\"mic_opened\":true}", true, false,
       "{\"name\":\"A\",\"mic_opened\":true}", true},
      {"no key counts as marked", true, "{\"name\": \"Ann\"}", true, false, "{\"name\": \"Ann\"}", true},
      {"outside library mode", true, unmarked, false, false, unmarked, true},
      {"output only: not yet", true, unmarked, true, true, unmarked, false},
      {"no settings file", true, std::nullopt, true, false, std::nullopt, true},
      {"bad settings file", true, "{", true, false, "{", true},
      {"no data folder", false, std::nullopt, true, false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    // Declared before the fixture, so the folder outlives the host that reads and writes in it.
    // Left empty, the case runs without a data folder.
    std::optional<app::testing::SettingsDir> dir;
    if (c.folder) dir.emplace();
    if (dir && c.file) dir->write(*c.file);
    Sup s;
    AudioRequest r;
    r.mic_never_opened = c.mic_never_opened;
    ASSERT_TRUE(s.start(null_backend(), r, c.library)) << c.name;
    EXPECT_EQ(s.host->mic_opened_saved, c.saved_after_start) << c.name;
    EXPECT_FALSE(logs_a_save_failure(s.rig.lines.take())) << c.name;
    if (dir) {
      EXPECT_EQ(dir->read(), c.want) << c.name;
    }
    if (!dir || !c.file) continue;
    // At most once per host: a later open with input leaves a reset file alone, unless the
    // first open had no input.
    dir->write(unmarked);
    AudioRequest again;
    ASSERT_TRUE(reopen_audio(*s.host, again)) << c.name;
    // The second open has an input, so it writes only if the first one was a library open without
    // an input. In the other cases the flag is already set and the reset file stays unmarked.
    const bool second = c.library && c.mic_never_opened;
    EXPECT_EQ(dir->read(), second ? marked : unmarked) << c.name;
    EXPECT_TRUE(s.host->mic_opened_saved) << c.name;
  }
}

// Only a switch that ends on the wanted request is saved, whether the first or the second attempt
// opened it. The save replaces the device, the output and the system and keeps the name, look and
// mic mark. Automatic is stored by leaving out audio_system, so the old "asio" entry has to
// disappear.
TEST(Reopen, SuccessfulSwitchSavesTheDevices) {
  const std::string before =
      "{\"name\": \"N\", \"device\": \"Old\", \"audio_system\": \"asio\", \"mic_opened\": true, \"look\": \"red\"}";
  struct Case {
    const char* name;
    bool library;
    std::uint32_t failing_opens;
    std::optional<std::string> output;
    AudioSystem system;
    std::string want;
  } cases[] = {
      {"retry opens, wasapi", true, 1, "Out", AudioSystem::Wasapi,
       "{\n  \"name\": \"N\",\n  \"device\": \"Box\",\n  \"output_device\": \"Out\",\n  \"audio_system\": \"wasapi\",\n"
       "  \"look\": \"red\",\n  \"mic_opened\": true\n}"},
      {"first try, automatic", true, 0, std::nullopt, AudioSystem::Automatic,
       "{\n  \"name\": \"N\",\n  \"device\": \"Box\",\n  \"output_device\": null,\n  \"look\": \"red\",\n"
       "  \"mic_opened\": true\n}"},
      {"fell back: untouched", true, 2, "Out", AudioSystem::Wasapi, before},
      {"outside library mode", false, 0, "Out", AudioSystem::Wasapi, before},
  };
  for (const auto& c : cases) {
    app::testing::SettingsDir dir;
    dir.write(before);
    Sup s;
    auto st = std::make_shared<audio::NullState>();
    ASSERT_TRUE(s.start(null_backend(st), AudioRequest{}, c.library)) << c.name;
    // The file already carries the mic mark, so the start writes nothing and a later difference
    // comes from the switch.
    ASSERT_EQ(dir.read(), before) << c.name;
    st->fail_next_opens = c.failing_opens;
    AudioRequest r;
    r.device = "Box";
    r.output_device = c.output;
    r.audio_system = c.system;
    reopen_after_failure(*s.host, r, "Box");
    EXPECT_EQ(dir.read(), c.want) << c.name;
    EXPECT_FALSE(logs_a_save_failure(s.rig.lines.take())) << c.name;
  }
}

// The saved choice applies only in library mode and only when its device name matches the opened
// one; otherwise the mask stays 0, and so does the stereo flag.
TEST(Reopen, SavedInputChoiceIsUsedAtOpen) {
  struct Case {
    const char* name;
    const char* file;
    bool library;
    // Saved channels count from 1 and mask bits from 0, so channel 2 becomes 1 << 1 = 0b10.
    std::uint64_t mask;
    bool stereo;
  } cases[] = {
      {"saved for this device", "{\"name\": \"N\", \"input\": {\"device\": \"Null\", \"channels\": [2], \"stereo\": true}}", true, 0b10,
       true},
      {"saved for another device", "{\"name\": \"N\", \"input\": {\"device\": \"Box\", \"channels\": [2], \"stereo\": true}}", true, 0,
       false},
      {"outside library mode", "{\"name\": \"N\", \"input\": {\"device\": \"Null\", \"channels\": [2], \"stereo\": true}}", false, 0,
       false},
  };
  for (const auto& c : cases) {
    app::testing::SettingsDir dir;
    dir.write(c.file);
    Sup s;
    auto st = std::make_shared<audio::NullState>();
    // The default null device opens with one input channel, so a wider one is set up before the
    // start to make channel 2 exist.
    st->devices = {{"Null", 4}};
    ASSERT_TRUE(s.start(null_backend(st), AudioRequest{}, c.library)) << c.name;
    EXPECT_EQ(s.core->input.input_mask.load(), c.mask) << c.name;
    EXPECT_EQ(s.core->input.input_stereo.load() != 0, c.stereo) << c.name;
  }
}

// Both pickers match a wanted name by part of it, so "Realtek" finds "Realtek Mic". They differ
// when it is not listed: pick_interface returns nothing, so the current device stays, while
// pick_input_device falls back to its own choice. pick_interface also returns nothing when its
// choice is already current.
TEST(Reopen, FirstDifferencesAndPickers) {
  const std::vector<DeviceName> rows = {
      {"Realtek Mic", true, false}, {"CABLE Output (VB-Audio Virtual Cable)", true, false},
      {"Studio Box", true, true}, {"Speakers", false, false}};
  struct Case {
    const char* name;
    std::optional<std::string> wanted;
    std::string current;
    std::optional<std::string> interface_pick;
  } cases[] = {
      {"interface while on mic", std::nullopt, "Realtek Mic", "Studio Box"},
      {"already on the interface", std::nullopt, "Studio Box", std::nullopt},
      {"wanted listed", "Realtek", "Studio Box", "Realtek Mic"},
      {"wanted already current", "Studio", "Studio Box", std::nullopt},
      {"wanted missing", "Other", "Realtek Mic", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_interface(c.wanted, c.current, rows), c.interface_pick) << c.name;

  EXPECT_EQ(pick_input_device(std::nullopt, rows), "Studio Box");
  EXPECT_EQ(pick_input_device("Realtek", rows), "Realtek Mic");
  EXPECT_EQ(pick_input_device("Other", rows), "Studio Box");
  EXPECT_EQ(pick_input_device("Other", {}), std::nullopt);
  // The plug-in's device has both flags set, yet the plain microphone wins: without a wanted name,
  // the DAW device is passed over.
  const std::vector<DeviceName> plain = {{"DAW(Vantrelo 外掛)", true, true}, {"Realtek Mic", true, false}};
  EXPECT_EQ(pick_input_device(std::nullopt, plain), "Realtek Mic");
}

}  // namespace
}  // namespace vt::audio_host
