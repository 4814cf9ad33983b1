/*
 * Checks the small helpers that turn requests, names and numbers into text or frame counts, then
 * the two backends that make_backend builds. The backend test redirects the runtime folder to a
 * fresh temporary directory before a backend is made, and clears the event and the directory
 * afterwards.
 */
#include "engine/audio/audio.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "daw-link/daw_link.h"
#include "platform/ipc/named_event.h"
#include "platform/ipc/shared_file.h"

namespace vt::audio {
namespace {

TEST(Audio, SmallRules) {
  EXPECT_EQ((AudioError{"開不了輸入", {"bad rate", "OS Error 5"}}.full()), "開不了輸入: bad rate: OS Error 5");
  EXPECT_EQ((AudioError{"x", {}}.full()), "x");

  AudioRequest r;
  r.buffer = 96;
  EXPECT_EQ(requested_frames(r), 96u);
  // The carried 256 wins over the 96 still set in buffer, while DeviceDefault yields no size even
  // with 256 beside it.
  r.buffer_choice = {BufferChoiceKind::Carried, 256};
  EXPECT_EQ(requested_frames(r), 256u);
  r.buffer_choice = {BufferChoiceKind::DeviceDefault, 256};
  EXPECT_EQ(requested_frames(r), std::nullopt);

  EXPECT_EQ(device_label("Box", "Box", true), "Box");
  EXPECT_EQ(device_label("Mic", "Speakers", true), "Mic → Speakers");
  EXPECT_EQ(device_label("", "Speakers", false), "Speakers");

  EXPECT_EQ(decimal(44100 / 1000.0, 1), "44.1");
  EXPECT_EQ(decimal(96000 / 1000.0, 1), "96.0");
  EXPECT_EQ(decimal(64 * 1000.0 / 48000, 2), "1.33");
  EXPECT_EQ(decimal(256 / 48.0, 1), "5.3");
}

// The backends as the engine makes them: the null one never touches the daw-link file, the
// real one watches it under the shared-memory folder.
TEST(Audio, MakeBackendPlacesTheDawLink) {
  char tmpl[] = "/tmp/vt-audio-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  ::setenv("XDG_RUNTIME_DIR", tmpl, 1);
  const auto file = dir / "Vantrelo" / "daw-link";

  // The null backend has to come first, since the real one creates the very file whose absence is
  // checked here.
  auto null = make_backend(true);
  auto o = null->open(AudioRequest{});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->host, "Null");
  EXPECT_FALSE(std::filesystem::exists(file));

  auto real = make_backend(false);
  ASSERT_TRUE(real);
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::file_size(file), 0x21000u);
  // The event's name is derived from the file's final path, so it is worked out before the
  // directory goes.
  named_event::remove(daw_link::event_name(shared_file::final_path(file).value().string()));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vt::audio
