// A second DAW process for tests: loads the module, activates one stereo instance and plays
// blocks of 64 frames in real time until its standard input ends.
//
//   vt_clap_host MODULE
//
// Prints "ready" once the instance is active.
//
//   vt_clap_host --scan
//
// Searches the folders a CLAP host searches (clap_host.h), loads every module found and prints
// one line per plug-in it offers, "PATH<TAB>ID", or "PATH<TAB>error: WHY" for a module that
// does not load.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include "clap_host.h"
#include "platform/path_text.h"

int scan() {
  for (const auto& path : vt::clap_host::find_modules(vt::clap_host::search_path())) {
    const std::string text = vt::path_text::to_text(path);
    auto module = vt::clap_host::Module::load(text);
    if (!module) {
      std::printf("%s\terror: %s\n", text.c_str(), module.error().c_str());
      continue;
    }
    const auto& f = module->factory();
    for (std::uint32_t i = 0; i < f.get_plugin_count(&f); ++i)
      if (const clap_plugin_descriptor_t* d = f.get_plugin_descriptor(&f, i)) std::printf("%s\t%s\n", text.c_str(), d->id);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--scan") return scan();
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s MODULE\n", argv[0]);
    return 2;
  }
  auto module = vt::clap_host::Module::load(argv[1]);
  if (!module) {
    std::fprintf(stderr, "vt_clap_host: %s\n", module.error().c_str());
    return 1;
  }
  vt::clap_host::Host host;
  const auto& f = module->factory();
  const clap_plugin_t* p = f.create_plugin(&f, &host.record, "com.tolvane.vantrelo.daw-plugin");
  if (!p || !p->init(p) || !p->activate(p, 48000, 64, 64)) return 1;
  std::atomic<bool> input_open{true};
  std::thread reader([&] {
    while (std::fgetc(stdin) != EOF) {
    }
    input_open = false;
  });
  std::printf("ready\n");
  std::fflush(stdout);
  std::vector<std::vector<float>> in(2, std::vector<float>(64, 0.5f)), out = in;
  auto next = std::chrono::steady_clock::now();
  while (input_open) {
    vt::clap_host::process(p, in, out);
    next += std::chrono::microseconds(1333);
    std::this_thread::sleep_until(next);
  }
  reader.join();
  p->deactivate(p);
  p->destroy(p);
  return 0;
}
