// A stand-in for the DAW plug-in in its own process: opens the daw-link block, keeps the
// plug-in end alive and exchanges one block per block period, like a DAW playing.
//
//   fake_daw_plugin PATH RATE BLOCK_FRAMES REPORT_FILE
//
// Every block carries 0.5 on the left and -0.5 on the right. About every 100 ms (and when it
// ends on SIGTERM) it rewrites REPORT_FILE with one line:
//   blocks=<exchanged> returned=<frames of return mix> matched=<frames equal to 0.25/-0.25 added>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fake_plugin.h"
#include "platform/path_text.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_term(int) { g_stop = 1; }

void report(const std::string& path, unsigned long long blocks, unsigned long long returned,
            unsigned long long matched) {
  const std::string tmp = path + ".tmp";
  if (std::FILE* f = std::fopen(tmp.c_str(), "w")) {
    std::fprintf(f, "blocks=%llu returned=%llu matched=%llu\n", blocks, returned, matched);
    std::fclose(f);
    std::error_code ec;  // a reader holding the old one open on Windows: the next report tries again
    std::filesystem::rename(vt::path_text::to_path(tmp), vt::path_text::to_path(path), ec);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s PATH RATE BLOCK_FRAMES REPORT_FILE\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const auto rate = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const auto frames = static_cast<std::size_t>(std::strtoul(argv[3], nullptr, 10));
  const std::string report_path = argv[4];
  std::signal(SIGTERM, on_term);

  auto link = vt::daw_link::open(vt::path_text::to_path(path));
  if (!link) {
    std::fprintf(stderr, "fake_daw_plugin: %s\n", link.error().message().c_str());
    return 1;
  }
  vt::fake_plugin::Plugin plugin(*link, rate);
  std::vector<float> block(2 * frames);
  unsigned long long blocks = 0, matched = 0;
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::nanoseconds(static_cast<long long>(frames) * 1000000000LL / rate);
  auto next = Clock::now();
  auto last_tick = next - std::chrono::seconds(1);
  auto last_report = next;
  while (!g_stop) {
    const auto now = Clock::now();
    if (now - last_tick >= std::chrono::milliseconds(100)) {
      last_tick = now;
      plugin.keep_alive();
    }
    for (std::size_t i = 0; i < frames; ++i) {
      block[2 * i] = 0.5f;
      block[2 * i + 1] = -0.5f;
    }
    if (plugin.exchange(block)) {
      ++blocks;
      for (std::size_t i = 0; i < frames; ++i)
        if (block[2 * i] == 0.75f && block[2 * i + 1] == -0.75f) ++matched;
    }
    if (now - last_report >= std::chrono::milliseconds(100)) {
      last_report = now;
      report(report_path, blocks, plugin.returned_frames(), matched);
    }
    next += period;
    std::this_thread::sleep_until(next);
  }
  report(report_path, blocks, plugin.returned_frames(), matched);
  return 0;
}
