#pragma once
// A small CLAP host for tests: loads the built module with dlopen, offers a host record
// whose GUI extension records the plug-in's resize requests, and runs an instance's
// entries with plain buffers, memory streams and event lists. Test code.
#include <dlfcn.h>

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
  // dlopen, look up `clap_entry`, init it with the module's path and take its plug-in factory.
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

// The path of the built module (set by the build).
std::string module_path();

// The folders a CLAP host on Linux searches, in order: each entry of CLAP_PATH, then ~/.clap
// (when HOME is set) and /usr/lib/clap.
std::vector<std::filesystem::path> search_path();
// Every module (a file named *.clap) in the folders and their subfolders, folder by folder.
std::vector<std::filesystem::path> find_modules(const std::vector<std::filesystem::path>& folders);

}  // namespace vt::clap_host
