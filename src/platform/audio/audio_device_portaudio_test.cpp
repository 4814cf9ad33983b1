// The system-endpoint role on whatever endpoints the machine offers: ALSA's devices on Linux,
// WASAPI's endpoints on Windows (under Wine, those of Wine's ALSA driver).
#include "platform/audio/audio_device_portaudio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/audio/audio_device.h"

namespace vt::audio_device {
namespace {

using namespace std::chrono_literals;

Side own_side(const DeviceId& id) { return id.direction == Direction::Input ? Side::Input : Side::Output; }
Side other_side(const DeviceId& id) { return id.direction == Direction::Input ? Side::Output : Side::Input; }

// The tests run with ALSA's null device as the machine's own (testing/fixtures/alsa-null.conf);
// without it, a machine may have no endpoints at all.
bool null_device_fixture() { return std::getenv("ALSA_CONFIG_PATH") != nullptr; }

class Endpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    system_ = library_system();
    system_->refresh();
  }
  Host& host() { return system_->host(HostRole::Wasapi); }
  std::shared_ptr<System> system_;
};

// The inventory reads, and every endpoint serves exactly the direction it is listed with:
// the other side has no configuration and builds no stream, with the layer's own error.
TEST_F(Endpoints, EachEndpointServesOneDirection) {
  auto devices = host().devices();
  ASSERT_TRUE(devices) << error_text(devices.error());
  if (null_device_fixture()) {
    EXPECT_TRUE(std::ranges::find(*devices, Direction::Input, &DeviceId::direction) != devices->end());
    EXPECT_TRUE(std::ranges::find(*devices, Direction::Output, &DeviceId::direction) != devices->end());
  }
  for (const DeviceId& id : *devices) {
    SCOPED_TRACE(id.name);
    EXPECT_EQ(id.host, HostRole::Wasapi);
    auto d = host().describe(id);
    ASSERT_TRUE(d) << error_text(d.error());
    EXPECT_EQ(d->name, id.name);
    ASSERT_TRUE(d->direction == Direction::Input || d->direction == Direction::Output);
    EXPECT_EQ(d->direction, id.direction);

    auto own = host().default_config(id, own_side(id));
    ASSERT_TRUE(own) << error_text(own.error());
    EXPECT_GT(own->channels, 0);
    EXPECT_GT(own->rate, 0u);

    auto other = host().default_config(id, other_side(id));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind, ErrorKind::Other);
    EXPECT_EQ(other.error().message, kUnsupportedConfig);
    auto other_configs = host().supported_configs(id, other_side(id));
    ASSERT_TRUE(other_configs);
    EXPECT_TRUE(other_configs->empty());
    auto stream = host().build_stream(id, other_side(id), StreamSpec{.channels = own->channels, .rate = own->rate},
                                      [](std::span<float>, Latency) {}, [](const Error&) {});
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().message, kUnsupportedConfig);
  }
  const auto listed = [&](const DeviceId& id) { return std::ranges::find(*devices, id) != devices->end(); };
  if (auto in = host().default_input()) {
    EXPECT_TRUE(listed(*in)) << in->name;
    EXPECT_EQ(in->direction, Direction::Input);
  }
  if (auto out = host().default_output()) {
    EXPECT_TRUE(listed(*out)) << out->name;
    EXPECT_EQ(out->direction, Direction::Output);
  }

  // Handles from before a fresh look still find their endpoints by name and direction.
  system_->refresh();
  for (const DeviceId& id : *devices) {
    auto d = host().describe(id);
    ASSERT_TRUE(d) << id.name;
    EXPECT_EQ(d->name, id.name);
  }
}

// An endpoint the system does not have is "no longer available" for every call.
TEST_F(Endpoints, AnUnknownEndpointIsNotAvailable) {
  for (Direction direction : {Direction::Input, Direction::Output}) {
    const DeviceId id{.host = HostRole::Wasapi, .generation = 999, .slot = 999,
                      .name = "No such endpoint (none)", .direction = direction};
    const Side side = own_side(id);
    auto d = host().describe(id);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind, ErrorKind::DeviceNotAvailable);
    auto config = host().default_config(id, side);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().kind, ErrorKind::DeviceNotAvailable);
    auto configs = host().supported_configs(id, side);
    ASSERT_FALSE(configs);
    EXPECT_EQ(configs.error().kind, ErrorKind::DeviceNotAvailable);
    auto stream = host().build_stream(id, side, StreamSpec{.channels = 2, .rate = 48000},
                                      [](std::span<float>, Latency) {}, [](const Error&) {});
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().kind, ErrorKind::DeviceNotAvailable);
  }
}

// An endpoint of each direction at its default configuration calls back with whole frames;
// paused, it stops calling; played again, it resumes; dropped, it stops.
TEST_F(Endpoints, AStreamOfEachDirectionRunsPausesAndResumes) {
  auto devices = host().devices();
  ASSERT_TRUE(devices) << error_text(devices.error());
  int streams = 0;
  for (Side side : {Side::Output, Side::Input}) {
    const Direction direction = side == Side::Input ? Direction::Input : Direction::Output;
    SCOPED_TRACE(side == Side::Input ? "capture" : "render");
    std::optional<DeviceId> id = side == Side::Input ? host().default_input() : host().default_output();
    if (!id) {
      auto it = std::ranges::find(*devices, direction, &DeviceId::direction);
      if (it == devices->end()) {
        EXPECT_FALSE(null_device_fixture()) << "the null device offers no endpoint of this direction";
        continue;
      }
      id = *it;
    }
    auto config = host().default_config(*id, side);
    ASSERT_TRUE(config) << error_text(config.error());
    std::atomic<int> calls{0};
    std::atomic<bool> whole_frames{true};
    const std::size_t channels = config->channels;
    auto stream = host().build_stream(
        *id, side, StreamSpec{.channels = config->channels, .rate = config->rate},
        [&](std::span<float> samples, Latency) {
          if (samples.empty() || samples.size() % channels != 0) whole_frames.store(false);
          if (side == Side::Output) std::ranges::fill(samples, 0.0f);
          calls.fetch_add(1);
        },
        [](const Error&) {});
    ASSERT_TRUE(stream) << id->name << ": " << error_text(stream.error());
    ASSERT_TRUE((*stream)->start());
    for (int i = 0; i < 500 && calls.load() < 10; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(calls.load(), 10) << "no callbacks from " << id->name;
    EXPECT_TRUE(whole_frames.load());

    ASSERT_TRUE((*stream)->pause());
    const int paused_at = calls.load();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(calls.load(), paused_at);
    ASSERT_TRUE((*stream)->play());
    for (int i = 0; i < 500 && calls.load() < paused_at + 10; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(calls.load(), paused_at + 10);

    stream->reset();
    const int dropped_at = calls.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls.load(), dropped_at);
    ++streams;
  }
  if (streams == 0) GTEST_SKIP() << "this machine has no endpoints";
}

}  // namespace
}  // namespace vt::audio_device
