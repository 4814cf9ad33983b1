/*
 * Runs audio opening and the supervisor against fakes, so tests need neither hardware nor real
 * waiting. A test builds the fixture, adjusts its params and scripted devices, then calls start or
 * start_devices; on success host holds the result. What the tested code reported then stands in
 * the shared vectors and the counter. The hooks capture those shared pointers and not the fixture,
 * so they stay valid wherever a copy of them is kept.
 */
#pragma once
// Test fixture of audio opening and the supervisor: a scripted device system, a hand clock,
// recorded waits, log lines, events, announces and analytics; a settings folder.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/util/app.h"
#include "engine/util/app_test_fixture.h"
#include "engine/audio/audio_devices.h"
#include "engine/audio/audio_host_open.h"
#include "engine/audio/audio_test_fixture.h"
#include "engine/session/engine_core.h"

namespace vt::audio_host::testing {

// An inventory of these devices alone.
inline fake_audio::Inventory inv(std::vector<fake_audio::FakeDevice> devices) {
  return fake_audio::Inventory{std::move(devices)};
}

struct Sup {
  audio::testing::Rig rig;
  std::shared_ptr<engine_core::EngineCore> core = std::make_shared<engine_core::EngineCore>();
  std::shared_ptr<HostCore> hc = std::make_shared<HostCore>();
  std::shared_ptr<Instant> clock = std::make_shared<Instant>(std::chrono::steady_clock::now());
  std::shared_ptr<std::vector<std::string>> fatals = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::vector<std::string>> events = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<int> announces = std::make_shared<int>(0);
  std::shared_ptr<std::vector<Duration>> waits = std::make_shared<std::vector<Duration>>();
  std::unique_ptr<AudioHost> host;
  ClientAudio params;  // handed to the start

  Sup() {
    hc->emit_fatal = [f = fatals](const std::string& t) { f->push_back(t); };
    hc->announce_state = [a = announces] { ++*a; };
    hc->post_event = [e = events](const std::string& name, const Properties& props) {
      std::string s = name;
      // An event is flattened to one comparable text: name "x" with property a of value 1 becomes
      // "x a=1", in the order of the properties.
      for (const auto& [k, v] : props) s += " " + k + "=" + v;
      e->push_back(s);
    };
  }

  void advance(Duration d) { *clock += d; }

  [[nodiscard]] std::expected<void, audio::AudioError> start(std::unique_ptr<audio::AudioBackend> backend, audio::AudioRequest r,
                                               bool library = false) {
    StartArgs a;
    a.cells = engine_core::callback_cells(core);
    a.host_core = hc;
    a.params = params;
    a.library_mode = library;
    a.log = rig.lines.log();
    // Time stands still between calls of advance, so a timeout is reached only when a test moves
    // the clock.
    a.now = [c = clock] { return *c; };
    auto h = start_audio(std::move(a), std::move(backend), std::move(r));
    // On failure host keeps its former value, null before the first success, so check the result
    // before using it.
    if (!h) return std::unexpected(h.error());
    host = std::move(*h);
    // StartArgs has no sleep hook, so recording begins here and waits inside start_audio are not
    // in the list.
    host->sleep = [w = waits](Duration d) { w->push_back(d); };
    return {};
  }

  [[nodiscard]] std::expected<void, audio::AudioError> start_devices(audio::AudioRequest r, bool library = false) {
    return start(std::make_unique<audio::DeviceBackend>(rig.env), std::move(r), library);
  }
};

}  // namespace vt::audio_host::testing
