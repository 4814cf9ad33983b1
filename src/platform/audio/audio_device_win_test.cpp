#include <gtest/gtest.h>
#include <portaudio.h>

#include "platform/audio/audio_device.h"
#include "platform/audio/audio_device_hosts.h"

namespace vt::audio_device {
namespace {

// This build has no ASIO: the interface-driver role says so on every call instead of
// offering an empty list, and builds no stream.
TEST(AudioDeviceWindows, TheDriverRoleSaysAsioIsNotAvailable) {
  auto system = library_system();
  system->refresh();
  Host& host = system->host(HostRole::Asio);
  EXPECT_EQ(host.role(), HostRole::Asio);
  auto devices = host.devices();
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().message, kAsioNotAvailable);
  EXPECT_FALSE(host.default_input());
  EXPECT_FALSE(host.default_output());
  const DeviceId id{.host = HostRole::Asio, .name = "any"};
  auto d = host.describe(id);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, kAsioNotAvailable);
  auto config = host.default_config(id, Side::Output);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message, kAsioNotAvailable);
  auto configs = host.supported_configs(id, Side::Input);
  ASSERT_FALSE(configs);
  EXPECT_EQ(configs.error().message, kAsioNotAvailable);
  auto stream = host.build_stream(id, Side::Output, StreamSpec{.channels = 2, .rate = 48000},
                                  [](std::span<float>, Latency) {}, [](const Error&) {});
  ASSERT_FALSE(stream);
  EXPECT_EQ(error_text(stream.error()), kAsioNotAvailable);
}

// The endpoint role starts WASAPI alone, also after a fresh look: the MME and kernel-streaming
// hosts, whose devices repeat the endpoints under other names, stay closed.
TEST(AudioDeviceWindows, TheEndpointRoleStartsOnlyWasapi) {
  auto system = library_system();
  Host& endpoints = system->host(HostRole::Wasapi);
  auto devices = endpoints.devices();
  ASSERT_TRUE(devices) << error_text(devices.error());
  system->refresh();
  ASSERT_TRUE(endpoints.devices());
  const PaHostApiIndex count = Pa_GetHostApiCount();
  ASSERT_EQ(count, 1) << "PortAudio is not running, or runs more than WASAPI";
  const PaHostApiInfo* info = Pa_GetHostApiInfo(0);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->type, paWASAPI) << info->name;
  EXPECT_LT(Pa_HostApiTypeIdToHostApiIndex(paMME), 0);
  EXPECT_LT(Pa_HostApiTypeIdToHostApiIndex(paWDMKS), 0);
}

}  // namespace
}  // namespace vt::audio_device
