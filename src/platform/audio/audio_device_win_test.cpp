#include <windows.h>
#include <objbase.h>
#include <gtest/gtest.h>
#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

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

// WASAPI's objects made on a thread that has since ended still serve a stream, and a thread
// in a single-threaded apartment (a window's thread) builds and runs one in the apartment it
// has. Needs a render endpoint: the tests' null device (testing/fixtures/alsa-null.conf).
// Wine does not hold threads to COM's apartment rules; Windows does.
TEST(AudioDeviceWindows, EndpointsServeAcrossThreadsAndApartments) {
  if (std::getenv("ALSA_CONFIG_PATH") == nullptr) GTEST_SKIP() << "no null device configured";
  using namespace std::chrono_literals;
  auto system = library_system();
  std::optional<DeviceId> out;
  std::thread([&] {
    system->refresh();
    auto devices = system->host(HostRole::Wasapi).devices();
    if (!devices) return;
    auto it = std::ranges::find(*devices, Direction::Output, &DeviceId::direction);
    if (it != devices->end()) out = *it;
  }).join();
  ASSERT_TRUE(out) << "no render endpoint listed";

  std::atomic<int> calls{0};
  std::string failure;
  std::thread([&] {
    const HRESULT apartment = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    Host& host = system->host(HostRole::Wasapi);
    auto config = host.default_config(*out, Side::Output);
    if (!config) {
      failure = error_text(config.error());
    } else {
      auto stream = host.build_stream(*out, Side::Output, StreamSpec{.channels = config->channels, .rate = config->rate},
                                      [&](std::span<float> samples, Latency) {
                                        std::ranges::fill(samples, 0.0f);
                                        calls.fetch_add(1);
                                      },
                                      [](const Error&) {});
      if (!stream) {
        failure = error_text(stream.error());
      } else if (auto started = (*stream)->start(); !started) {
        failure = error_text(started.error());
      } else {
        for (int i = 0; i < 500 && calls.load() < 10; ++i) std::this_thread::sleep_for(10ms);
      }
    }
    if (SUCCEEDED(apartment)) ::CoUninitialize();
  }).join();
  EXPECT_EQ(failure, "");
  EXPECT_GE(calls.load(), 10);
}

}  // namespace
}  // namespace vt::audio_device
