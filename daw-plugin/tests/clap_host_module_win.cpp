// Loading a module and the folders a CLAP host searches, on Windows.
#include <windows.h>

#include "clap_host.h"
#include "platform/folders.h"
#include "platform/path_text.h"
#include "platform/win_text.h"

namespace vt::clap_host {

namespace os {

void* open_module(const std::string& path, std::string& error) {
  HMODULE m = ::LoadLibraryW(path_text::to_path(path).wstring().c_str());
  // Read at once, before another system call can replace the error code.
  if (!m) error = win_text::message(::GetLastError());
  return m;
}

const void* find_symbol(void* module, const char* name) {
  // `clap_entry` is data, but GetProcAddress returns its address as a function pointer, hence the
  // cast.
  return reinterpret_cast<const void*>(::GetProcAddress(static_cast<HMODULE>(module), name));
}

void close_module(void* module) { ::FreeLibrary(static_cast<HMODULE>(module)); }

}  // namespace os

std::vector<std::filesystem::path> search_path() {
  std::vector<std::filesystem::path> out;
  if (const auto list = folders::from_environment("CLAP_PATH")) {
    const std::string text = path_text::to_text(*list);
    // A view into text, which must stay alive for the whole loop.
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t semicolon = rest.find(';');
      // Empty entries are skipped: "a;;b" gives a and b. For the last entry semicolon is npos, and
      // substr then takes all that remains.
      if (semicolon != 0) out.push_back(path_text::to_path(rest.substr(0, semicolon)));
      if (semicolon == std::string_view::npos) break;
      rest.remove_prefix(semicolon + 1);
    }
  }
  const auto common = folders::from_environment("COMMONPROGRAMFILES");
  // Without this check an empty variable would give the relative path "CLAP", searched under the
  // current directory.
  if (common && !common->empty()) out.push_back(*common / "CLAP");
  if (const auto local = folders::from_environment("LOCALAPPDATA"); local && !local->empty())
    out.push_back(*local / "Programs" / "Common" / "CLAP");
  if (common && !common->empty()) out.push_back(*common / "VST3");
  return out;
}

// Judges by the last extension only: "x.vst3" counts, "x.vst3.bak" does not.
bool is_module_name(const std::filesystem::path& file) {
  const std::filesystem::path ext = file.extension();
  return ext == ".clap" || ext == ".vst3";
}

}  // namespace vt::clap_host
