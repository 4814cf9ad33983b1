// Engine teardown, end to end: an engine shown in a room on the API stand-in is released and
// the time until the release returns is measured (the leave call answered at once, every
// thread stopped and joined, the events thread drained). Its waits are bounded at 1 s each
// for the lobby event and the leave; a prompt server keeps the whole well below that.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "engine/session/engine_core.h"
#include "engine/host/host.h"
#include "bench/standin.h"

namespace {

using namespace vt;
using namespace std::chrono_literals;

[[noreturn]] void setup_failed(const std::string& what) { bench::setup_failed("host_bench", what); }

void BM_EngineTeardown(benchmark::State& state) {
  const bench::ApiStandin api = bench::start_api_standin("host_bench");
  const std::optional<std::int64_t> id = api.room_id;
  ::setenv("VANTRELO_API_URL", api.url.c_str(), 1);
  ::setenv("VANTRELO_DEV_ACCOUNT", "bench", 1);
  const auto dir = std::filesystem::temp_directory_path() / ("vt-host-bench-" + std::to_string(::getpid()));
  for (auto _ : state) {
    state.PauseTiming();
    host::ConfigJson config;
    config.audio_backend = "null";
    config.data_dir = dir;
    auto handle = host::engine_new(config, "com.tolvane.vantrelo.bench", [](std::string_view) {});
    if (!handle) setup_failed(handle.error().full());
    engine_core::EngineCore& core = *(*handle)->core;
    {
      auto link = core.link_cell.get();
      std::lock_guard hold(link->room_id_lock);
      link->room_id = *id;
    }
    core.host_part.room_presence.store(true);
    std::this_thread::sleep_for(200ms);  // the threads are running their loops
    state.ResumeTiming();
    host::shutdown_engine(std::move(*handle));
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EngineTeardown)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
