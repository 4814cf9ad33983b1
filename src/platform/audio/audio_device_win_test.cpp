#include <gtest/gtest.h>

#include "platform/audio/audio_device.h"
#include "platform/audio/audio_device_hosts.h"

namespace vt::audio_device {
namespace {

// Neither role has devices on Windows yet: each call says so instead of offering an empty
// system, and no stream can be built.
TEST(AudioDeviceWindows, BothRolesSayTheyAreNotAvailable) {
  auto system = library_system();
  system->refresh();
  for (HostRole role : {HostRole::Asio, HostRole::Wasapi}) {
    Host& host = system->host(role);
    EXPECT_EQ(host.role(), role);
    auto devices = host.devices();
    ASSERT_FALSE(devices);
    EXPECT_EQ(devices.error().message, kNotAvailable);
    EXPECT_FALSE(host.default_input());
    EXPECT_FALSE(host.default_output());
    const DeviceId id{.host = role, .name = "any"};
    EXPECT_FALSE(host.describe(id));
    EXPECT_FALSE(host.default_config(id, Side::Output));
    EXPECT_FALSE(host.supported_configs(id, Side::Input));
    auto stream = host.build_stream(id, Side::Output, StreamSpec{.channels = 2, .rate = 48000},
                                    [](std::span<float>, Latency) {}, [](const Error&) {});
    ASSERT_FALSE(stream);
    EXPECT_EQ(error_text(stream.error()), kNotAvailable);
  }
}

}  // namespace
}  // namespace vt::audio_device
