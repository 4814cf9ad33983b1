// One call-and-wait round trip through the API worker against the API stand-in: an ordinary
// thread hands the room lookup to the worker, the task sends it over a reused connection
// through the call wrapper, and the thread takes the reply from its private channel.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/api/api_room.h"
#include "bench/standin.h"

namespace {

using namespace vt;
using namespace std::chrono_literals;

[[noreturn]] void setup_failed(const std::string& what) { bench::setup_failed("api_bench", what); }

void BM_CallAndWaitRoundTrip(benchmark::State& state) {
  const bench::ApiStandin api = bench::start_api_standin("api_bench");
  auto client = net::build_api_client({{"x-app-features", "latest-ticket"}}, std::nullopt);
  if (!client) setup_failed("no client");
  auto handle = api::new_handle(api.url, std::string("bench"), std::move(*client));
  if (!handle) setup_failed("no worker");
  const std::int64_t id = api.room_id;
  for (auto _ : state) {
    auto r = api::fetch_room(*handle, id);
    if (!r) setup_failed(api::text_form(r.error()));
  }
}
BENCHMARK(BM_CallAndWaitRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
