// Loading a module and the folders a CLAP host searches, on Linux.
#include <dlfcn.h>

#include <cstdlib>

#include "clap_host.h"

namespace vt::clap_host {

namespace os {

void* open_module(const std::string& path, std::string& error) {
  // Kept mapped after dlclose, so that the leak checker can still read what it left.
  void* m = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!m) error = ::dlerror();
  return m;
}

const void* find_symbol(void* module, const char* name) { return ::dlsym(module, name); }

void close_module(void* module) { ::dlclose(module); }

}  // namespace os

std::vector<std::filesystem::path> search_path() {
  std::vector<std::filesystem::path> out;
  if (const char* list = std::getenv("CLAP_PATH")) {
    std::string_view rest = list;
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      if (colon != 0) out.emplace_back(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (const char* home = std::getenv("HOME"); home && *home) out.push_back(std::filesystem::path(home) / ".clap");
  out.emplace_back("/usr/lib/clap");
  return out;
}

bool is_module_name(const std::filesystem::path& file) { return file.extension() == ".clap"; }

}  // namespace vt::clap_host
