#include "platform/audio/audio_device.h"

#include <gtest/gtest.h>
#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "testing/eventually.h"
#include "testing/jack_server.h"

namespace vt::audio_device {
namespace {

using namespace std::chrono_literals;
using vt::testing::eventually;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST(AudioDevice, NamesOfFormatsAndKinds) {
  EXPECT_EQ(format_name(SampleFormat::F32), "f32");
  EXPECT_EQ(format_name(SampleFormat::F64), "f64");
  EXPECT_EQ(format_name(SampleFormat::U16), "u16");
  EXPECT_EQ(error_text(Error{ErrorKind::Other, "boom"}), "boom");
  EXPECT_EQ(error_text(Error{ErrorKind::BufferXrun, ""}), kind_description(ErrorKind::BufferXrun));
}

// The JACK server in the driver role: its one duplex device, real callbacks at the server's
// period, and a stopped server reported through the error callback.
class JackDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ready()) << "jackd did not start";
    system_ = library_system();
    system_->refresh();  // see the server started for this test
  }
  test_processes::JackServer server_;
  std::shared_ptr<System> system_;
};

TEST_F(JackDevice, DriverIsOneDuplexDeviceAtTheServersRate) {
  Host& asio = system_->host(HostRole::Asio);
  auto devices = asio.devices();
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  auto d = asio.describe((*devices)[0]);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "system");
  EXPECT_EQ(d->direction, Direction::Duplex);
  auto in = asio.default_config((*devices)[0], Side::Input);
  auto out = asio.default_config((*devices)[0], Side::Output);
  ASSERT_TRUE(in && out);
  EXPECT_EQ(in->channels, 2);
  EXPECT_EQ(out->channels, 2);
  EXPECT_EQ(out->rate, 48000u);
  auto rates = asio.supported_configs((*devices)[0], Side::Output);
  ASSERT_TRUE(rates);
  ASSERT_EQ(rates->size(), 1u);  // a JACK server runs at its own rate only
  EXPECT_EQ((*rates)[0].min_rate, 48000u);
  ASSERT_TRUE(asio.default_input());
  EXPECT_EQ(*asio.default_input(), (*devices)[0]);
}

TEST_F(JackDevice, CallbacksRunAndAStoppedServerIsReported) {
  Host& asio = system_->host(HostRole::Asio);
  auto devices = asio.devices();
  ASSERT_TRUE(devices && !devices->empty());
  const DeviceId dev = (*devices)[0];
  std::atomic<int> out_calls{0}, in_calls{0}, out_frames{0};
  std::mutex mu;
  std::vector<Error> errors;
  auto on_error = [&](const Error& e) {
    std::lock_guard l(mu);
    errors.push_back(e);
  };
  StreamSpec spec{2, 48000, 64u, SampleFormat::F32};
  auto out = asio.build_stream(dev, Side::Output, spec,
                               [&](std::span<float> s, Latency) {
                                 out_calls.fetch_add(1);
                                 out_frames.fetch_add(static_cast<int>(s.size() / 2));
                               },
                               on_error);
  auto in = asio.build_stream(dev, Side::Input, spec,
                              [&](std::span<float>, Latency) { in_calls.fetch_add(1); }, on_error);
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_TRUE(in) << in.error().message;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE((*in)->start());
  ASSERT_TRUE((*out)->start());
  // 750 periods of 64 frames a second: they come (a loaded machine may lose some), none extra.
  ASSERT_TRUE(eventually([&] { return out_calls.load() > 300 && in_calls.load() > 300; }));
  const int outs = out_calls.load();
  EXPECT_LT(outs, 750 * seconds_since(started) + 20);
  EXPECT_EQ(out_frames.load() % 64, 0);

  // Pausing a driver's input stream stops its callbacks without stopping the stream: once the
  // period under way has ended (two more output calls), the input gets none while the output
  // gets 150.
  ASSERT_TRUE((*in)->pause());
  const int at_pause = out_calls.load();
  ASSERT_TRUE(eventually([&] { return out_calls.load() >= at_pause + 2; }));
  const int paused_at = in_calls.load();
  ASSERT_TRUE(eventually([&] { return out_calls.load() >= at_pause + 152; }));
  EXPECT_EQ(in_calls.load(), paused_at);
  ASSERT_TRUE((*in)->play());

  server_.stop();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return std::any_of(errors.begin(), errors.end(), [](const Error& e) { return e.kind == ErrorKind::DeviceNotAvailable; });
  })) << "no error after the server stopped";
}

// Our ports in the server's graph, as its own port lister sees them; a lister that fails (or
// runs out of its generous time on a busy machine) fails the test instead of listing nothing.
std::vector<std::string> our_ports(const std::string& server) {
  std::vector<std::string> out;
  const std::string cmd = "timeout " + std::to_string(vt::testing::kBound.count()) + " /usr/bin/jack_lsp -s " + server +
                          " 2>/dev/null";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) {
    ADD_FAILURE() << "jack_lsp could not be started";
    return out;
  }
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == ' ')) l.pop_back();
    if (l.rfind("vantrelo", 0) == 0) out.push_back(l);
  }
  const int status = ::pclose(f);
  if (status != 0) ADD_FAILURE() << "jack_lsp ended with status " << status;
  return out;
}

// Both directions are one client of the graph; a stream dropped while the other runs leaves
// that one running, and a stream built again takes its place under the same names.
TEST_F(JackDevice, BothDirectionsAreOneClientAndAStreamCanBeReplaced) {
  Host& asio = system_->host(HostRole::Asio);
  auto devices = asio.devices();
  ASSERT_TRUE(devices && devices->size() == 1);
  const DeviceId dev = (*devices)[0];
  const StreamSpec spec{2, 48000, 64u, SampleFormat::F32};
  std::atomic<int> out_calls{0}, in_calls{0};
  auto out = asio.build_stream(dev, Side::Output, spec, [&](std::span<float>, Latency) { out_calls.fetch_add(1); },
                               [](const Error&) {});
  auto in = asio.build_stream(dev, Side::Input, spec, [&](std::span<float>, Latency) { in_calls.fetch_add(1); },
                              [](const Error&) {});
  ASSERT_TRUE(out && in);
  ASSERT_TRUE((*out)->start());
  ASSERT_TRUE((*in)->start());
  // The graph is read once the client runs: both directions have had their calls.
  ASSERT_TRUE(eventually([&] { return out_calls.load() > 0 && in_calls.load() > 10; }));
  const std::vector<std::string> expected{"vantrelo:out_1", "vantrelo:out_2", "vantrelo:in_1", "vantrelo:in_2"};
  EXPECT_EQ(our_ports(server_.name()), expected);

  in->reset();  // dropped while the output keeps running
  const int outs = out_calls.load(), ins = in_calls.load();
  ASSERT_TRUE(eventually([&] { return out_calls.load() > outs + 75; }));
  EXPECT_EQ(in_calls.load(), ins);
  EXPECT_EQ(our_ports(server_.name()), (std::vector<std::string>{"vantrelo:out_1", "vantrelo:out_2"}));

  std::atomic<int> again{0};
  auto in2 = asio.build_stream(dev, Side::Input, spec, [&](std::span<float>, Latency) { again.fetch_add(1); },
                               [](const Error&) {});
  ASSERT_TRUE(in2);
  ASSERT_TRUE((*in2)->start());
  EXPECT_TRUE(eventually([&] { return again.load() >= 10; }));
  EXPECT_EQ(our_ports(server_.name()), expected);
}

TEST_F(JackDevice, AServerStartedAgainIsFoundAgain) {
  server_.stop();
  system_->refresh();
  auto none = system_->host(HostRole::Asio).devices();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());  // no server: no driver installed

  ASSERT_TRUE(server_.start());
  system_->refresh();
  Host& asio = system_->host(HostRole::Asio);
  auto devices = asio.devices();
  ASSERT_TRUE(devices && devices->size() == 1);
  std::atomic<int> calls{0};
  auto out = asio.build_stream((*devices)[0], Side::Output, StreamSpec{2, 48000, 64u, SampleFormat::F32},
                               [&](std::span<float>, Latency) { calls.fetch_add(1); }, [](const Error&) {});
  ASSERT_TRUE(out);
  ASSERT_TRUE((*out)->start());
  EXPECT_TRUE(eventually([&] { return calls.load() >= 10; }));
}

TEST_F(JackDevice, StreamsAtAnotherRateOrWithTooManyChannelsAreRefused) {
  Host& asio = system_->host(HostRole::Asio);
  auto devices = asio.devices();
  ASSERT_TRUE(devices && devices->size() == 1);
  auto at44 = asio.build_stream((*devices)[0], Side::Output, StreamSpec{2, 44100, 64u, SampleFormat::F32},
                                [](std::span<float>, Latency) {}, [](const Error&) {});
  EXPECT_FALSE(at44);
  auto wide = asio.build_stream((*devices)[0], Side::Input, StreamSpec{3, 48000, 64u, SampleFormat::F32},
                                [](std::span<float>, Latency) {}, [](const Error&) {});
  EXPECT_FALSE(wide);
}

// A stream dropped while a period that holds it is stalled (a callback that does not come
// back within the drop's bound) is out of the callback at once, but what that period still
// reads and writes stays alive until the period ends: it runs on into the stream's buffers.
TEST_F(JackDevice, AStreamDroppedDuringAStalledPeriodOutlivesThatPeriod) {
  Host& asio = system_->host(HostRole::Asio);
  auto devices = asio.devices();
  ASSERT_TRUE(devices && devices->size() == 1);
  const DeviceId dev = (*devices)[0];
  const StreamSpec spec{2, 48000, 64u, SampleFormat::F32};
  std::atomic<bool> stall{false}, stalled{false}, go_on{false};
  std::atomic<int> in_calls{0};
  auto out = asio.build_stream(
      dev, Side::Output, spec,
      [&](std::span<float> s, Latency) {
        if (stall.exchange(false)) {
          stalled.store(true);
          const auto until = std::chrono::steady_clock::now() + 60s;
          while (!go_on.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        }
        std::fill(s.begin(), s.end(), 0.25f);
      },
      [](const Error&) {});
  auto in = asio.build_stream(dev, Side::Input, spec, [&](std::span<float>, Latency) { in_calls.fetch_add(1); },
                              [](const Error&) {});
  ASSERT_TRUE(out && in);
  ASSERT_TRUE((*in)->start());
  ASSERT_TRUE((*out)->start());
  const auto until = [](auto done, std::chrono::seconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    return done();
  };
  ASSERT_TRUE(until([&] { return in_calls.load() > 10; }, 20s));
  stall.store(true);
  ASSERT_TRUE(until([&] { return stalled.load(); }, 20s));
  std::atomic<bool> dropped{false};
  std::thread dropper([&] {
    out->reset();
    dropped.store(true);
  });
  const bool dropped_in_time = until([&] { return dropped.load(); }, 30s);  // its bound is 2 s
  const int periods = in_calls.load();
  go_on.store(true);
  dropper.join();
  EXPECT_TRUE(dropped_in_time);
  // The stalled period ended (the next ones ran) without touching freed memory.
  EXPECT_TRUE(until([&] { return in_calls.load() >= periods + 2; }, 20s));
}

// The system-endpoint role starts ALSA alone: PortAudio's other hosts stay closed, so no idle
// client of ours joins a running JACK server's graph (and is scheduled every period).
TEST_F(JackDevice, TheEndpointRoleStartsOnlyAlsa) {
  Host& endpoints = system_->host(HostRole::Wasapi);
  (void)endpoints.devices();
  system_->refresh();  // started over: still ALSA alone
  (void)endpoints.devices();
  const PaHostApiIndex count = Pa_GetHostApiCount();
  ASSERT_GE(count, 1) << "PortAudio is not running";
  for (PaHostApiIndex i = 0; i < count; ++i) {
    const PaHostApiInfo* info = Pa_GetHostApiInfo(i);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->type, paALSA) << info->name;
  }
  EXPECT_LT(Pa_HostApiTypeIdToHostApiIndex(paJACK), 0);
}

}  // namespace
}  // namespace vt::audio_device
