// A page stand-in for developers and end-to-end tests: one engine created in this process, its
// commands read from standard input and every engine event written to standard output.
//
//   vt_test_client --data-dir DIR [--api-url URL] [--dev-account ID] [--backend null|devices]
//                  [--input-file WAV] [--lose-cycles N] [--quiet]
//
// Input, one request per line:
//   {"id": 7, "cmd": "state.get", "args": {...}}   the line is the command's text as it is
//   7<TAB>any text                                  the text after the tab, under the id 7
//   own-path                                        not for the engine: the client answers it
//                                                   with {"type":"own_path","data":{…}}, the
//                                                   running sums of the own signal's way
//                                                   through the engine and the codec's delay
//                                                   (bench/roundtrip.sh)
// An "id" that is no unsigned 64-bit integer (negative, fractional, a string, past 2^64) makes
// the line a bad command, answered under id 0 without running it.
// Output, one JSON text per line: first {"data":{"data_dir":…},"type":"ready"}, then every
// engine event as the engine wrote it ("result" events carry the request ids); --quiet leaves
// out the periodic "state" and "meters" pushes. At the end of the input the engine is torn
// down and the program ends with status 0.
#include <CLI/CLI.hpp>

#include <array>
#include <charconv>
#include <expected>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "core/codec/opus.h"
#include "engine/api/api_account.h"
#include "engine/api/api_tasks.h"
#include "engine/audio/audio_null.h"
#include "engine/commands/command_result.h"
#include "engine/commands/commands.h"
#include "engine/session/engine_core.h"
#include "engine/host/host.h"
#include "engine/rt/stats.h"

using namespace vt;

namespace {

// The engine may write events before it is handed back, and the ready line must come first:
// until it is out, events wait here.
struct Output {
  std::mutex lock;
  bool ready = false;
  std::vector<std::string> held;
};

Output& output() {
  static Output out;
  return out;
}

void write_line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The pushes that come every 100 ms, which --quiet leaves out.
bool periodic(std::string_view text) {
  const auto event = nlohmann::json::parse(text, nullptr, false);
  if (!event.is_object()) return false;
  const std::string type = event.value("type", "");
  return type == "state" || type == "meters";
}

bool quiet = false;

void print_line(std::string_view text) {
  if (quiet && periodic(text)) return;
  Output& out = output();
  std::lock_guard hold(out.lock);
  if (out.ready)
    write_line(text);
  else
    out.held.emplace_back(text);
}

// Writes the ready line, then the events held back until now.
void print_ready(std::string_view text) {
  Output& out = output();
  std::lock_guard hold(out.lock);
  write_line(text);
  for (const std::string& line : out.held) write_line(line);
  out.held.clear();
  out.ready = true;
}

// The request id and the command text of one input line; none for a blank line. An unusable
// "id" is the refusal's text instead.
std::optional<std::expected<commands::CommandRequest, std::string>> request_of(const std::string& line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return std::nullopt;
  const std::size_t tab = line.find('\t');
  if (tab != std::string::npos && tab > 0 && line.find_first_not_of("0123456789") == tab) {
    std::uint64_t id = 0;
    const auto read = std::from_chars(line.data(), line.data() + tab, id);
    if (read.ec == std::errc{}) return commands::CommandRequest{id, line.substr(tab + 1)};
    // An id past 64 bits: a bad line like any other, refused under id 0.
  }
  std::uint64_t id = 0;
  const auto parsed = nlohmann::json::parse(line, nullptr, false);
  if (parsed.is_object() && parsed.contains("id")) {
    if (!parsed["id"].is_number_unsigned()) return std::unexpected(std::string("命令的格式不對:id 要是 0 以上的整數"));
    id = parsed["id"];
  }
  return commands::CommandRequest{id, line};
}

// How far the room codec's output trails its input, in samples: the lag at which a burst of
// noise through an encoder and a decoder of the room's frame matches itself best.
std::size_t codec_delay_samples() {
  constexpr std::size_t kFrame = opus::kRoomFrame, kFrames = 40, kLags = 4 * kFrame;
  auto encoder = opus::new_encoder(kFrame, 1);
  auto decoder = opus::new_decoder(kFrame, 1);
  if (!encoder || !decoder) return 0;
  std::vector<float> in(kFrame * kFrames), out(in.size());
  std::uint32_t noise = 12345;
  for (std::size_t i = 10 * kFrame; i < in.size(); ++i) {
    noise = noise * 1664525u + 1013904223u;
    in[i] = 0.3f * (float(noise >> 8) / float(1u << 24) - 0.5f);
  }
  std::array<std::uint8_t, 256> packet{};
  for (std::size_t f = 0; f < kFrames; ++f) {
    const int n = opus::encode(*encoder, std::span<const float>(in).subspan(f * kFrame, kFrame), packet);
    if (n <= 0 || opus::decode(*decoder, std::span<const std::uint8_t>(packet.data(), std::size_t(n)),
                               std::span<float>(out).subspan(f * kFrame, kFrame)) != int(kFrame))
      return 0;
  }
  std::size_t best = 0;
  double best_sum = 0;
  for (std::size_t lag = 0; lag < kLags; ++lag) {
    double sum = 0;
    for (std::size_t i = 10 * kFrame; i + lag < out.size(); ++i) sum += double(in[i]) * double(out[i + lag]);
    if (sum > best_sum) best_sum = sum, best = lag;
  }
  return best;
}

// The own signal's running sums, the devices' reported latencies and the codec's delay, for a
// reader that takes two and differences the sums.
std::string own_path_line(const engine_core::EngineCore& core) {
  static const std::size_t codec_delay = codec_delay_samples();
  const stats::OwnPath& p = core.host_part.engine_stats->own_path;
  const auto v = [](const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  return nlohmann::json{{"type", "own_path"},
                        {"data",
                         {{"encode_us_sum", v(p.encode_us_sum)},
                          {"sends", v(p.sends)},
                          {"transit_us_sum", v(p.transit_us_sum)},
                          {"transits", v(p.transits)},
                          {"wait_us_sum", v(p.wait_us_sum)},
                          {"ahead_samples_sum", v(p.ahead_samples_sum)},
                          {"target_samples_sum", v(p.target_samples_sum)},
                          {"arrivals", v(p.arrivals)},
                          {"output_us_sum", v(p.output_us_sum)},
                          {"output_calls", v(p.output_calls)},
                          {"capture_latency_us", v(core.devices.capture_latency_us)},
                          {"playback_latency_us", v(core.devices.playback_latency_us)},
                          {"codec_delay_samples", codec_delay}}}}
      .dump();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Drives one engine with page commands read from standard input."};
  std::string data_dir;
  std::optional<std::string> api_url;
  std::optional<std::string> dev_account;
  std::optional<std::string> input_file;
  std::string backend = "null";
  app.add_option("--data-dir", data_dir, "the engine's data folder (settings.json)")->required();
  app.add_option("--api-url", api_url, "the REST API's base address");
  app.add_option("--dev-account", dev_account, "sign in as this development account");
  app.add_option("--input-file", input_file, "a WAV file played as the input");
  app.add_option("--backend", backend, "null: no audio devices; devices: the real ones")
      ->check(CLI::IsMember({"null", "devices"}));
  std::uint32_t lose_cycles = 0;
  app.add_option("--lose-cycles", lose_cycles, "the device-less clock loses N cycles a second, as a busy machine's device does");
  app.add_flag("--quiet", quiet, "leave out the periodic \"state\" and \"meters\" events");
  CLI11_PARSE(app, argc, argv);

  host::ConfigJson config;
  if (backend == "null") config.audio_backend = "null";
  audio::lose_null_cycles_for_testing(lose_cycles);
  config.data_dir = data_dir;
  config.api_url = api_url;
  config.dev_account_id = dev_account;
  if (input_file) config.input_file = *input_file;
  auto engine = host::engine_new(config, "com.tolvane.vantrelo.test-client", [](std::string_view text) { print_line(text); });
  if (!engine) {
    std::fprintf(stderr, "vt_test_client: %s\n", engine.error().full().c_str());
    return 1;
  }
  // A development account (--dev-account, or VANTRELO_DEV_ACCOUNT as the stand-ins print it)
  // is signed in from the start. The engine's account worker fetches the account on a thread
  // of its own; the client fetches it once itself (GET /v1/me) before it says ready, so that
  // the first command already finds the player known by the id the API gives.
  const auto api = (*engine)->core->host_part.api_handle;
  if (api && std::holds_alternative<std::string>(api->auth) && !std::get<std::string>(api->auth).empty()) {
    const api_thread::ApiHandle& handle = *api;
    const std::uint64_t generation = handle.sign_in->generation.load();
    auto me = api::blocking_call(
        handle, [](api_thread::ApiHandle h, std::uint64_t g) { return api::get_me(std::move(h), g); },
        std::chrono::steady_clock::now() + std::chrono::seconds(15));
    if (!me) {
      std::fprintf(stderr, "vt_test_client: the account could not be fetched: %s\n", api::text_form(me.error()).c_str());
      host::shutdown_engine(std::move(*engine));
      return 1;
    }
    if (auto stored = api::store_account(handle, generation, api::account_from_me(me->value)); !stored) {
      std::fprintf(stderr, "vt_test_client: %s\n", api::text_form(stored.error()).c_str());
      host::shutdown_engine(std::move(*engine));
      return 1;
    }
  }
  print_ready(nlohmann::json{{"type", "ready"}, {"data", {{"data_dir", data_dir}}}}.dump());

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "own-path") {
      print_line(own_path_line(*(*engine)->core));
      continue;
    }
    auto request = request_of(line);
    if (!request) continue;
    if (*request)
      (*engine)->command_sender->send(std::move(**request));
    else  // through the engine's events, in order with every other reply
      commands::send_reply(*(*engine)->core, 0, commands::error_body("bad_command", std::move(request->error())));
  }
  host::shutdown_engine(std::move(*engine));
  return 0;
}
