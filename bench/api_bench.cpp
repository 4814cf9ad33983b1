// One call-and-wait round trip through the API worker against the API stand-in: an ordinary
// thread hands the leave call to the worker, the task sends it over a reused connection, and
// the thread takes the reply from its private channel.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/api_tasks.h"
#include "bench/standin.h"

namespace {

using namespace vt;
using namespace std::chrono_literals;

[[noreturn]] void setup_failed(const std::string& what) { bench::setup_failed("api_bench", what); }

void BM_CallAndWaitRoundTrip(benchmark::State& state) {
  const bench::ApiStandin api = bench::start_api_standin("api_bench");
  auto worker = api_thread::spawn();
  auto client = net::build_api_client({{"x-app-features", "latest-ticket"}}, std::nullopt);
  if (!worker || !client) setup_failed("no worker or client");
  api_thread::ApiHandle handle;
  handle.base_url = api.url;
  handle.auth = std::string("bench");
  handle.client_cell = std::make_shared<api_thread::ClientCell>();
  handle.client_cell->client = std::make_shared<const net::HttpClient>(std::move(*client));
  handle.worker = std::move(*worker);
  handle.sign_in = std::make_shared<api_thread::SignInGeneration>();
  handle.shared = std::make_shared<api_thread::Shared>();
  const std::int64_t id = api.room_id;
  for (auto _ : state) {
    auto r = api::blocking_call(handle, [id](api_thread::ApiHandle h, std::uint64_t) {
      auto c = api::current_client(h);
      return api::leave_room_variant(std::move(h), std::move(c), id);
    });
    if (!r) setup_failed(api::text_form(r.error()));
  }
}
BENCHMARK(BM_CallAndWaitRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
