#include "platform/folders.h"

#include <gtest/gtest.h>

#include "testing/env_var.h"

namespace vt::folders {
namespace {

using testing::EnvVar;

TEST(Folders, LocalDataFollowsXdgThenHomeThenTemp) {
  struct Case {
    const char* label;
    const char* xdg;
    const char* home;
    const char* tmp;
    const char* want;
  } cases[] = {
      {"xdg", "/x/data", "/home/u", nullptr, "/x/data"},
      {"home", nullptr, "/home/u", nullptr, "/home/u/.local/share"},
      {"relative-xdg-ignored", "rel/data", "/home/u", nullptr, "/home/u/.local/share"},
      {"empty-xdg-ignored", "", "/home/u", nullptr, "/home/u/.local/share"},
      {"no-home", nullptr, nullptr, "/var/tmp2", "/var/tmp2"},
      {"nothing", nullptr, nullptr, nullptr, "/tmp"},
  };
  for (const auto& c : cases) {
    EnvVar a("XDG_DATA_HOME", c.xdg), b("HOME", c.home), t("TMPDIR", c.tmp);
    EXPECT_EQ(local_data(), std::filesystem::path(c.want)) << c.label;
  }
}

}  // namespace
}  // namespace vt::folders
