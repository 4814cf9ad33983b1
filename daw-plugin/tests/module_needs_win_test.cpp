// What the built Windows module asks of the system and offers a host, read from its own PE
// headers: it exports `clap_entry` alone (the VST3 entry points are not built), and it
// imports only libraries every Windows installation has (the C and C++ runtimes are linked
// in), so a DAW loads it on a machine without development packages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "clap_host.h"
#include "platform/path_text.h"

namespace vt::clap_host {
namespace {

class Pe {
 public:
  explicit Pe(const std::string& path) {
    std::ifstream in(path_text::to_path(path), std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (bytes_.size() < 0x40) return;
    const std::uint32_t pe = u32(0x3C);
    if (pe + 24 > bytes_.size() || std::memcmp(&bytes_[pe], "PE\0\0", 4) != 0) return;
    const std::uint16_t sections = u16(pe + 6), optional_size = u16(pe + 20);
    const std::uint32_t optional = pe + 24;
    if (u16(optional) != 0x20B) return;  // PE32+, a 64-bit module
    exports_rva_ = u32(optional + 112);
    imports_rva_ = u32(optional + 120);
    for (std::uint32_t s = optional + optional_size, i = 0; i < sections; ++i, s += 40)
      sections_.push_back({u32(s + 12), u32(s + 8), u32(s + 20)});
    ok_ = true;
  }
  bool ok() const { return ok_; }

  std::vector<std::string> exports() const {
    std::vector<std::string> out;
    if (!exports_rva_) return out;
    const std::uint32_t dir = offset(exports_rva_), names = u32(dir + 24), table = offset(u32(dir + 32));
    for (std::uint32_t i = 0; i < names; ++i) out.push_back(text(offset(u32(table + 4 * i))));
    return out;
  }
  std::vector<std::string> imports() const {
    std::vector<std::string> out;
    for (std::uint32_t d = offset(imports_rva_); imports_rva_ && u32(d + 12) != 0; d += 20) out.push_back(text(offset(u32(d + 12))));
    return out;
  }

 private:
  struct Section {
    std::uint32_t rva, size, raw;
  };
  std::uint16_t u16(std::size_t at) const { return static_cast<std::uint16_t>(bytes_.at(at) | bytes_.at(at + 1) << 8); }
  std::uint32_t u32(std::size_t at) const { return u16(at) | std::uint32_t{u16(at + 2)} << 16; }
  std::uint32_t offset(std::uint32_t rva) const {
    for (const Section& s : sections_)
      if (rva >= s.rva && rva < s.rva + s.size) return rva - s.rva + s.raw;
    return 0;
  }
  std::string text(std::size_t at) const {
    std::string out;
    while (at < bytes_.size() && bytes_[at]) out += static_cast<char>(bytes_[at++]);
    return out;
  }
  std::vector<unsigned char> bytes_;
  std::vector<Section> sections_;
  std::uint32_t exports_rva_ = 0, imports_rva_ = 0;
  bool ok_ = false;
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

TEST(ModuleNeeds, ExportsTheClapEntryAloneAndImportsOnlyTheSystem) {
  const Pe pe(module_path());
  ASSERT_TRUE(pe.ok()) << module_path();
  EXPECT_EQ(pe.exports(), std::vector<std::string>{"clap_entry"});
  const std::set<std::string> every_windows = {"kernel32.dll", "user32.dll", "gdi32.dll", "opengl32.dll",
                                               "advapi32.dll", "msvcrt.dll", "dwmapi.dll", "bcrypt.dll"};
  const auto names = pe.imports();
  EXPECT_NE(std::find(names.begin(), names.end(), "KERNEL32.dll"), names.end());  // the reading worked
  for (const auto& n : names) EXPECT_TRUE(every_windows.contains(lower(n))) << n;
}

}  // namespace
}  // namespace vt::clap_host
