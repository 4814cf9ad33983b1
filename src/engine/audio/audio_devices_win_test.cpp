// The device backend over Windows' own device library: no ASIO in this build, so the host
// choice settles on WASAPI and the lists hold the system's endpoints (the tests' null device,
// testing/fixtures/alsa-null.conf, seen through Wine's ALSA driver).
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/audio/audio_devices.h"
#include "engine/audio/audio_drivers.h"
#include "engine/audio/audio_test_fixture.h"

namespace vt::audio {
namespace {

using testing::Lines;

TEST(AudioDevicesWindows, WithoutAsioTheBackendListsTheEndpoints) {
  Lines lines;
  const DeviceEnv env{audio_device::library_system(), std::make_shared<DeviceRecords>(), lines.log()};
  EXPECT_TRUE(asio_drivers(env).empty());
  EXPECT_EQ(choose_host(env, AudioSystem::Automatic), audio_device::HostRole::Wasapi);
  EXPECT_EQ(lines.take(), (std::vector<std::string>{"ASIO:沒有裝 ASIO 驅動,用 WASAPI", "音訊後端:WASAPI"}));

  DeviceBackend backend(env);
  auto rows = backend.devices();
  ASSERT_TRUE(rows) << rows.error().full();
  int capture = 0, render = 0;
  for (const DeviceInfo& row : *rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.host, "WASAPI");
    // An endpoint serves one direction: a render endpoint has no inputs, a capture one no outputs.
    EXPECT_TRUE((row.inputs == 0) != (row.outputs == 0));
    capture += row.inputs > 0;
    render += row.outputs > 0;
  }
  if (std::getenv("ALSA_CONFIG_PATH") != nullptr) {
    EXPECT_GE(capture, 1);
    EXPECT_GE(render, 1);
  }

  // The names an open would choose from: the capture endpoints can serve as the input.
  const std::vector<DeviceName> names = backend.device_names(AudioSystem::Automatic);
  EXPECT_EQ(lines.take(), std::vector<std::string>{}) << "the same decision is not logged again";
  int inputs = 0;
  for (const DeviceName& n : names) inputs += n.has_input;
  EXPECT_EQ(inputs, capture);
}

}  // namespace
}  // namespace vt::audio
