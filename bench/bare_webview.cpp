// Not a benchmark: the peer of the idle benchmark (bench/idle.sh). The same window host as the
// application, the same window size and rendering, showing one static page and nothing else.
// It prints "loaded" once the page has run its script, and ends on SIGTERM or SIGINT.
//
//   bare_webview --data DIR [--software-rendering] [--no-sandbox]
//                                           (DIR: where the webview keeps its storage)
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/window/window_host.h"

namespace {

// A page of about the lobby's kind: a bar, a list of rooms as text, no motion.
constexpr std::string_view kPage = R"(<!doctype html>
<html lang="zh-TW"><head><meta charset="utf-8"><title>bare</title>
<style>
body { margin: 0; background: #ece6d6; color: #484338; font: 16px system-ui, sans-serif; }
header { background: #d8cfb8; padding: 12px 16px; font-size: 20px; }
li { list-style: none; margin: 8px 16px; padding: 10px; background: #dfe8d8; border: 2px solid #9fb592; }
</style></head>
<body><header>Vantrelo</header><ul id="rooms"></ul>
<script>
const list = document.getElementById('rooms');
for (let i = 1; i <= 12; i++) {
  const li = document.createElement('li');
  li.textContent = 'Room ' + i + ' · 2/8';
  list.appendChild(li);
}
window.__VANTRELO_SHELL__.invoke('loaded', {});
</script></body></html>
)";

}  // namespace

int main(int argc, char** argv) {
  namespace wh = vt::window_host;
  wh::WindowConfig config;
  config.title = "bare";
  config.width = 1100;
  config.height = 820;
  config.scheme = "bare";
  config.host = "localhost";
  config.start_path = "/index.html";
  for (int i = 1; i < argc; i++) {
    const std::string_view arg = argv[i];
    if (arg == "--software-rendering") config.software_rendering = true;
    else if (arg == "--no-sandbox") config.sandbox = false;
    else if (arg == "--data" && i + 1 < argc) config.data_dir = argv[++i];
  }
  if (config.data_dir.empty()) {
    std::fprintf(stderr, "usage: bare_webview --data DIR [--software-rendering] [--no-sandbox]\n");
    return 2;
  }

  wh::Host* host = nullptr;
  wh::Handlers handlers{
      .serve = [](std::string_view path) {
        if (path == "/index.html") return wh::AssetAnswer{200, "text/html; charset=utf-8", std::string(kPage)};
        return wh::AssetAnswer{404, "text/plain", ""};
      },
      .invoke = [](wh::Call) {
        // The page's one call; it does not wait for an answer.
        std::printf("loaded\n");
        std::fflush(stdout);
      },
      .navigation = [](std::string_view url) { return url.starts_with("bare://localhost/"); },
      .run_event = {},
      .window_destroyed = [&host] { host->exit(0); },
      .file_drop = {},
  };
  auto made = wh::create(std::move(config), std::move(handlers));
  if (!made) {
    std::fprintf(stderr, "bare_webview: %s\n", made.error().c_str());
    return 1;
  }
  host = made->get();
  host->run();
  return host->exit_code();
}
