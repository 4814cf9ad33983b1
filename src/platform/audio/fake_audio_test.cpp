/*
 * Checks the scripted audio library through its public interface: inventories, handles that
 * outlive an inventory change, the echo path, injected faults and the clock. Each test fills one
 * host's inventory, takes handles from devices() and builds streams from them. Except in the clock
 * test, callbacks run on the test's own thread inside pump or unplug, so they write to plain local
 * variables, declared before the streams so that they outlive them.
 */
#include "platform/audio/fake_audio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testing/eventually.h"

namespace vt::fake_audio {
namespace {

using audio_device::Error;
using audio_device::ErrorKind;
using audio_device::Latency;
using audio_device::StreamSpec;

// The tests rely on the order: Studio Box is slot 0 and Speakers slot 1.
Inventory two_devices() {
  Inventory inv;
  inv.devices = {duplex("Studio Box", 2, 2), render("Speakers", 2)};
  inv.default_output = "Speakers";
  return inv;
}

TEST(FakeAudio, InventoryIsWhatTheFixtureSays) {
  FakeSystem sys;
  sys.set_inventory(HostRole::Asio, two_devices());
  auto& host = sys.host(HostRole::Asio);
  auto ids = host.devices();
  ASSERT_TRUE(ids && ids->size() == 2);
  EXPECT_EQ(host.describe((*ids)[0])->direction, Direction::Duplex);
  EXPECT_EQ(host.describe((*ids)[1])->direction, Direction::Output);
  EXPECT_FALSE(host.default_config((*ids)[1], Side::Input));  // a render device has no input
  // One configuration for each of the default Shape's two rates.
  EXPECT_EQ(host.supported_configs((*ids)[0], Side::Input)->size(), 2u);
  EXPECT_EQ(host.default_output()->name, "Speakers");
  EXPECT_FALSE(host.default_input());
  // Only devices() counts as a list read; describe and default_output above leave the counter
  // alone.
  EXPECT_EQ(sys.device_list_reads(HostRole::Asio), 1);
  EXPECT_EQ(sys.device_list_reads(HostRole::Wasapi), 0);
}

TEST(FakeAudio, OldHandlesFollowTheirDeviceByNameOrFail) {
  FakeSystem sys;
  sys.set_inventory(HostRole::Wasapi, two_devices());
  auto ids = sys.host(HostRole::Wasapi).devices();
  ASSERT_TRUE(ids);
  const auto speakers = (*ids)[1];
  Inventory moved;
  moved.devices = {render("Speakers", 2)};  // Studio Box unplugged: Speakers moves up
  sys.set_inventory(HostRole::Wasapi, moved);
  // The handle says slot 1 of an older generation, and the list now has only slot 0, so the match
  // comes from name and direction.
  EXPECT_EQ(sys.host(HostRole::Wasapi).describe(speakers)->name, "Speakers");
  auto gone = sys.host(HostRole::Wasapi).describe((*ids)[0]);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::DeviceNotAvailable);
}

TEST(FakeAudio, EchoReachesTheInputAfterTheDelay) {
  FakeSystem sys;
  sys.set_inventory(HostRole::Asio, two_devices());
  auto& host = sys.host(HostRole::Asio);
  const auto box = (*host.devices())[0];
  std::vector<float> captured;
  std::uint64_t played = 0;
  auto out = host.build_stream(box, Side::Output, StreamSpec{2, 48000, 4u},
                               [&](std::span<float> s, Latency) {
                                 for (std::size_t f = 0; f < s.size() / 2; ++f)
                                   s[2 * f] = s[2 * f + 1] = static_cast<float>(++played);
                               },
                               [](const Error&) {});
  auto in = host.build_stream(box, Side::Input, StreamSpec{2, 48000, 4u},
                              [&](std::span<float> s, Latency) {
                                // Samples are interleaved, so index 2f + 1 is channel 1, the one
                                // the echo is sent to.
                                for (std::size_t f = 0; f < s.size() / 2; ++f) captured.push_back(s[2 * f + 1]);
                              },
                              [](const Error&) {});
  ASSERT_TRUE(out && in);
  ASSERT_TRUE((*out)->start() && (*in)->start());
  // The delay is longer than one buffer of 4, so the echo has to survive between pumps: frame 6,
  // the third of the second pump, hears frame 0, whose value 1 becomes 0.5.
  sys.set_echo(Echo{6, 1, 0.5f});
  sys.pump(4);
  sys.pump(4);
  sys.pump(4);
  // Output frame k (value k + 1) comes back on channel 1 six frames later at half level.
  const std::vector<float> want = {0, 0, 0, 0, 0, 0, 0.5f, 1.0f, 1.5f, 2.0f, 2.5f, 3.0f};
  EXPECT_EQ(captured, want);
}

TEST(FakeAudio, InjectedFaultsReachTheStreams) {
  FakeSystem sys;
  Inventory inv = two_devices();
  inv.devices[1].fail_start = true;
  // Only the input side fails to build; the same device's output is built and run further down.
  inv.devices[0].fail_build_input = true;
  sys.set_inventory(HostRole::Asio, inv);
  auto& host = sys.host(HostRole::Asio);
  const auto ids = *host.devices();
  EXPECT_FALSE(host.build_stream(ids[0], Side::Input, StreamSpec{2, 48000}, [](std::span<float>, Latency) {},
                                 [](const Error&) {}));
  EXPECT_FALSE(host.build_stream(ids[0], Side::Output, StreamSpec{2, 96000}, [](std::span<float>, Latency) {},
                                 [](const Error&) {}));  // 96 kHz is not among its rates
  // The start fault does not affect the build, so the stream exists and fails only when started.
  auto bad_start = host.build_stream(ids[1], Side::Output, StreamSpec{2, 48000},
                                     [](std::span<float>, Latency) {}, [](const Error&) {});
  ASSERT_TRUE(bad_start);
  EXPECT_FALSE((*bad_start)->start());

  int calls = 0;
  std::vector<Error> errors;
  auto out = host.build_stream(ids[0], Side::Output, StreamSpec{2, 48000},
                               [&](std::span<float>, Latency) { ++calls; },
                               [&](const Error& e) { errors.push_back(e); });
  ASSERT_TRUE(out && (*out)->start());
  sys.pump(8);
  // The error callback runs inside this call, and the pump after it skips the stopped stream, so
  // calls stays at 1.
  sys.unplug(HostRole::Asio, "Studio Box");
  sys.pump(8);
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].kind, ErrorKind::DeviceNotAvailable);
  // The list is in build order and refused builds never enter it, so the last entry is Studio
  // Box's output, after the Speakers stream that did not start.
  EXPECT_TRUE(sys.streams().back().stopped);
}

TEST(FakeAudio, ClockPumpsUntilStopped) {
  FakeSystem sys;
  sys.set_inventory(HostRole::Asio, two_devices());
  auto& host = sys.host(HostRole::Asio);
  // Atomic because the clock thread increments it while this thread reads it.
  std::atomic<int> calls{0};
  auto out = host.build_stream((*host.devices())[0], Side::Output, StreamSpec{2, 48000},
                               [&](std::span<float>, Latency) { calls.fetch_add(1); }, [](const Error&) {});
  ASSERT_TRUE(out && (*out)->start());
  // 480 frames make a period of 10 ms, so five calls take about 50 ms.
  sys.start_clock(480);
  (void)vt::testing::eventually([&] { return calls.load() >= 5; });
  sys.stop_clock();
  // stop_clock has joined the thread, so the count can no longer move by itself and the pump by
  // hand adds exactly one.
  const int at_stop = calls.load();
  EXPECT_GE(at_stop, 5);
  sys.pump(480);
  EXPECT_EQ(calls.load(), at_stop + 1);
}

}  // namespace
}  // namespace vt::fake_audio
