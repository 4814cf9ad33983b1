#pragma once
// A small CLAP host for tests: loads the built module (dlopen on Linux, LoadLibraryW on
// Windows: clap_host_module*.cpp), offers a host record whose GUI extension records the
// plug-in's resize requests, and runs an instance's entries with plain buffers, memory streams
// and event lists. Test code.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "daw-plugin/clap.h"

namespace vt::clap_host {

class Module {
 public:
  // Loads the module, looks up `clap_entry`, inits it with the module's path (UTF-8) and takes
  // its plug-in factory.
  [[nodiscard]] static std::expected<Module, std::string> load(const std::string& path);
  Module(Module&& o) noexcept
      : handle_(std::exchange(o.handle_, nullptr)), entry_(o.entry_), factory_(o.factory_) {}
  Module(const Module&) = delete;
  ~Module();

  const clap_plugin_entry_t& entry() const { return *entry_; }
  const clap_plugin_factory_t& factory() const { return *factory_; }

 private:
  Module() = default;
  void* handle_ = nullptr;
  const clap_plugin_entry_t* entry_ = nullptr;
  const clap_plugin_factory_t* factory_ = nullptr;
};

// The host record handed to create_plugin. Only "clap.gui" is answered.
struct Host {
  Host();
  Host(const Host&) = delete;
  clap_host_t record{};
  clap_host_gui_t gui{};
  std::vector<std::string> asked;  // extension ids the plug-in asked for
  std::vector<std::pair<std::uint32_t, std::uint32_t>> resize_requests;
};

// Streams over memory; `chunk` limits the bytes each call moves, `fail_at` makes the
// call that would reach that offset fail (-1), `end_at` ends the stream there.
struct OutStream {
  OutStream();
  clap_ostream_t record{};
  std::string bytes;
  std::uint64_t chunk = ~0ull;
  std::uint64_t fail_at = ~0ull;
};
struct InStream {
  explicit InStream(std::string data);
  clap_istream_t record{};
  std::string bytes;
  std::size_t at = 0;
  std::uint64_t chunk = ~0ull;
};

// Events of one block, in time order.
struct Events {
  Events();
  void transport(std::uint32_t time);
  void note(std::uint32_t time);
  clap_input_events_t record{};
  std::vector<std::vector<std::uint8_t>> storage;
};

// One process call over separate input and output channel buffers (in.size() input
// channels, out.size() output channels, all of the same length).
clap_process_status process(const clap_plugin_t* plugin, std::vector<std::vector<float>>& in,
                            std::vector<std::vector<float>>& out, const Events* events = nullptr);

template <typename T>
const T* extension(const clap_plugin_t* plugin, const char* id) {
  return static_cast<const T*>(plugin->get_extension(plugin, id));
}

// The system's side of loading, in clap_host_module*.cpp.
namespace os {
// The loaded module's handle, or null with the system's reason in `error`.
void* open_module(const std::string& path, std::string& error);
const void* find_symbol(void* module, const char* name);
void close_module(void* module);
}  // namespace os

// The path of the built module (set by the build).
std::string module_path();

// The folders a CLAP host searches, in order. Linux: each entry of CLAP_PATH (":" between
// them), then ~/.clap (when HOME is set) and /usr/lib/clap. Windows: each entry of CLAP_PATH
// (";" between them), then the CLAP folders under %COMMONPROGRAMFILES% and
// %LOCALAPPDATA%\Programs\Common, and the system's VST3 folder, where the plug-in installer
// puts Vantrelo.vst3 (a module with a CLAP entry, whatever its name says).
std::vector<std::filesystem::path> search_path();
// The file names of modules: *.clap, and on Windows *.vst3 too.
bool is_module_name(const std::filesystem::path& file);
// Every module in the folders and their subfolders, folder by folder.
std::vector<std::filesystem::path> find_modules(const std::vector<std::filesystem::path>& folders);

}  // namespace vt::clap_host
