// The shell's page calls on arbitrary bytes: the message of one call as the webview hands it
// over, from the embedded page (or, when the first byte is odd, from another page), read and
// answered by the bridge with no engine. A call is answered at most once and in JSON, and a
// message without a number to answer gets no answer at all. The commands that start
// downloads, installs or the YouTube tools are left out: they reach the network and the file
// system, not the reader.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/bridge.h"
#include "shell/shell_test_fixture.h"

namespace {

using namespace vt;

bool reaches_out(const nlohmann::json& message) {
  if (!message.is_object() || !message.contains("command") || !message["command"].is_string()) return false;
  const std::string command = message["command"].get<std::string>();
  return command.starts_with("app_update") || command == "app_install_daw_plugin" || command.starts_with("youtube_");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto message = nlohmann::json::parse(text, nullptr, false);
  if (reaches_out(message)) return 0;

  static shell::testing::FakeHost window;
  static bridge::App& app = []() -> bridge::App& {
    static bridge::App a;
    a.window = &window;
    a.scheme = "vantrelo";
    a.host = "localhost";
    a.log = [](std::string_view) {};
    return a;
  }();
  {
    std::lock_guard hold(window.lock);
    window.answers.clear();
  }
  const std::string page = data[0] % 2 == 0 ? "vantrelo://localhost/app/index.html" : "https://elsewhere.example/";
  bridge::invoke(app, window_host::Call{text, "main", page});

  std::lock_guard hold(window.lock);
  const bool numbered = message.is_object() && message.contains("id") && message["id"].is_number_unsigned();
  if (!numbered && !window.answers.empty()) std::abort();
  if (window.answers.size() > 1) std::abort();
  for (const auto& a : window.answers) {
    if (a.id != message["id"].get<std::uint64_t>()) std::abort();
    if (nlohmann::json::parse(a.json, nullptr, false).is_discarded()) std::abort();
  }
  return 0;
}
