/*
 * Checks the device backend against an in-memory device system, and once against a real JACK
 * server. A table of inventories and requests drives open and compares the result, the error text
 * and the exact log lines. The list tests cover filtering and the reuse of cached driver rows by
 * counting config reads. The stream tests open a box, start it with counting callbacks, pump
 * blocks by hand and inject failures. Cases in the table each get a fresh rig, because the records
 * behind a backend keep state between calls.
 */
#include "engine/audio/audio_devices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testing/eventually.h"
#include "testing/jack_server.h"
#include "engine/audio/audio_test_fixture.h"

namespace vt::audio {
namespace {

using audio_device::BufferRange;
using audio_device::HostRole;
using audio_device::SampleFormat;
using fake_audio::capture;
using fake_audio::duplex;
using fake_audio::FakeDevice;
using fake_audio::Inventory;
using fake_audio::render;
using fake_audio::Shape;
using testing::Rig;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// The default devices are optional. Cases that leave them out show what the automatic choice does
// with list order alone.
Inventory inv(std::vector<FakeDevice> devices, std::optional<std::string> def_in = std::nullopt,
              std::optional<std::string> def_out = std::nullopt) {
  Inventory i{std::move(devices)};
  i.default_input = std::move(def_in);
  i.default_output = std::move(def_out);
  return i;
}

// The other fields keep their defaults, which in the expected records below come out as 64 frames,
// no named device and no chosen channel.
AudioRequest request(AudioSystem system = AudioSystem::Automatic) {
  AudioRequest r;
  r.audio_system = system;
  return r;
}

// The parts of an open that the rules decide, in one comparable record.
struct Opened {
  // The stream starter, the daw part and the requested buffer are left out of this record; the
  // table loop checks them separately.
  std::optional<std::uint64_t> input_channel;
  std::string device, input_device, host, output_device;
  std::optional<std::uint32_t> buffer_frames;
  std::uint64_t input_channels = 0, output_channels = 0;
  std::optional<BufferRange> driver_range;
  std::uint32_t input_rate = 0, output_rate = 0;
  bool wasapi = false, interface = false;
  bool operator==(const Opened&) const = default;
};

// Lets a failed comparison print readable values; an empty optional is shown as "-".
std::ostream& operator<<(std::ostream& os, const Opened& o) {
  return os << "{ch=" << (o.input_channel ? std::to_string(*o.input_channel) : "-") << " label=" << o.device
            << " in=" << o.input_device << " host=" << o.host << " out=" << o.output_device
            << " frames=" << (o.buffer_frames ? std::to_string(*o.buffer_frames) : "-") << " chans=" << o.input_channels
            << "/" << o.output_channels << " range=" << (o.driver_range ? std::to_string(o.driver_range->min) : "-")
            << " rates=" << o.input_rate << "/" << o.output_rate << " wasapi=" << o.wasapi << " if=" << o.interface
            << "}";
}

// The values are matched to the fields by position, so a field added to or moved in Opened has to
// be added or moved here and in the table too.
Opened view(const OpenedAudio& o) {
  return Opened{o.input_channel, o.device, o.input_device, o.host, o.output_device, o.buffer_frames,
                o.input_channels, o.output_channels, o.driver_buffer_range, o.input_rate, o.output_rate,
                o.wasapi, o.interface};
}

// One row of the rule table. An empty inventory stands for a host without devices, and the log is
// compared line by line, in order, for failing opens as well.
struct OpenCase {
  const char* name;
  Inventory asio;
  Inventory wasapi;
  AudioRequest req;
  std::optional<Opened> want;  // none: the open fails with `error`
  std::string error;
  Lines log;  // after the host choice
};

// A direction the device does not have is left absent, so this changes formats without adding an
// input or output.
FakeDevice with_formats(FakeDevice d, SampleFormat in, SampleFormat out) {
  if (d.input) d.input->format = in;
  if (d.output) d.output->format = out;
  return d;
}

TEST(DeviceOpen, Rules) {
  // The one shape in the driver cases that carries a buffer range. Drivers built without it must
  // give an empty driver_range in the result.
  const Shape asio_range{{44100, 48000}, 48000, BufferRange{64, 2048}};
  // A device that cannot run at 48 kHz, which makes open fall back to 44.1 kHz and log the
  // conversion.
  const Shape at44{{44100}, 44100};
  // Has 96 kHz as an extra rate, so a request for 96000 can be honoured instead of falling back to
  // 48000.
  const Shape at96{{44100, 48000, 96000}, 48000};
  FakeDevice half_box = duplex("Half Box", 2, 2);
  // The output side is left with 96 kHz alone, so it has neither of the two rates that pick_rate
  // needs when no rate is requested. The input side keeps its normal rates.
  half_box.output_configs = {{2, 96000, 96000, std::nullopt, SampleFormat::F32}};

  // Builds a request for one host and lets the case change just the fields it is about.
  auto req = [](AudioSystem s, auto&& edit) {
    AudioRequest r = request(s);
    edit(r);
    return r;
  };
  const auto W = AudioSystem::Wasapi;
  const auto A = AudioSystem::Asio;
  // Shared by the two cases that end up with an output alone. The duration is 64 * 1000 / 48000 =
  // 1.33 ms.
  const std::string speakers_summary = "音訊:WASAPI · Speakers;沒有輸入、輸出 2 聲道 48.0 kHz;buffer 64 frames(1.33 ms)";

  // The rows go through the paths of pair_output, the per-direction rates, the channel and format
  // refusals and the buffer clamp. Expected logs are part of the contract: an automatic pick
  // writes a line, while a device found by name writes none.
  const OpenCase cases[] = {
      {"mic-never-opened", {}, inv({capture("Mic", 1), render("Speakers", 2)}),
       req(W, [](AudioRequest& r) { r.mic_never_opened = true; }),
       Opened{std::nullopt, "Speakers", "", "WASAPI", "Speakers", 64u, 0, 2, std::nullopt, 48000, 48000, true, false},
       "", {"還沒開過麥克風:只開輸出", "輸出裝置:自動挑了「Speakers」", speakers_summary}},
      {"no-input-opens-output", {}, inv({render("Speakers", 2)}), request(W),
       Opened{std::nullopt, "Speakers", "", "WASAPI", "Speakers", 64u, 0, 2, std::nullopt, 48000, 48000, true, false},
       "",
       {"找不到可用的輸入裝置(要支援 48 或 44.1 kHz;藍牙耳機常常不行,請用錄音介面或有線耳機);沒有輸入裝置,只開輸出",
        "輸出裝置:自動挑了「Speakers」", speakers_summary}},
      {"no-output-fails", {}, inv({capture("Mic", 1)}), request(W), std::nullopt,
       "找不到可用的輸出裝置(要支援 48 或 44.1 kHz;藍牙耳機常常不行,請接耳機或喇叭)", {"輸入裝置:自動挑了「Mic」"}},
      {"asio-output-is-the-driver", inv({duplex("Studio Box", 2, 2, asio_range)}), {},
       req(A, [](AudioRequest& r) { r.output_device = "Speakers"; }),
       Opened{std::nullopt, "Studio Box", "Studio Box", "ASIO", "Studio Box", 64u, 2, 2, BufferRange{64, 2048}, 48000,
              48000, false, true},
       "",
       {"輸入裝置:自動挑了「Studio Box」", "ASIO 的輸出只能跟輸入同一個驅動,不用另外選的輸出「Speakers」",
        "音訊:ASIO · Studio Box;輸入 2 聲道 48.0 kHz、輸出 2 聲道 48.0 kHz;buffer 64 frames(1.33 ms)"}},
      {"endpoint-pairs-with-its-hardware", {},
       inv({capture("Mic (X)", 2), render("Speakers (Y)", 2), render("Speakers (X)", 2)}, std::nullopt, "Speakers (Y)"),
       request(W),
       Opened{std::nullopt, "Mic (X) → Speakers (X)", "Mic (X)", "WASAPI", "Speakers (X)", 64u, 2, 2, std::nullopt,
              48000, 48000, true, false},
       "",
       {"輸入裝置:自動挑了「Mic (X)」",
        "音訊:WASAPI · Mic (X) → Speakers (X);輸入 2 聲道 48.0 kHz、輸出 2 聲道 48.0 kHz;buffer 64 frames(1.33 ms)"}},
      {"endpoint-without-partner", {}, inv({capture("Mic (X)", 1), render("Speakers", 2)}, std::nullopt, "Speakers"),
       request(W),
       Opened{0u, "Mic (X) → Speakers", "Mic (X)", "WASAPI", "Speakers", 64u, 1, 2, std::nullopt, 48000, 48000, true,
              false},
       "",
       {"輸入裝置:自動挑了「Mic (X)」", "輸出裝置:自動挑了「Speakers」",
        "音訊:WASAPI · Mic (X) → Speakers;輸入 1 聲道 48.0 kHz、輸出 2 聲道 48.0 kHz;buffer 64 frames(1.33 ms)"}},
      {"named-output-endpoint", {}, inv({capture("Mic", 1), render("Speakers", 2), render("Phones", 2)}),
       req(W, [](AudioRequest& r) {
         // Both devices are named and present, so the summary is the sole log line.
         r.device = "Mic";
         r.output_device = "Phones";
       }),
       Opened{0u, "Mic → Phones", "Mic", "WASAPI", "Phones", 64u, 1, 2, std::nullopt, 48000, 48000, true, false}, "",
       {"音訊:WASAPI · Mic → Phones;輸入 1 聲道 48.0 kHz、輸出 2 聲道 48.0 kHz;buffer 64 frames(1.33 ms)"}},
      {"named-output-missing", {}, inv({capture("Mic", 1), render("Speakers", 2)}),
       req(W, [](AudioRequest& r) {
         r.device = "Mic";
         // This name is not in the inventory. The request does not insist on it, so the choice
         // logs the miss and falls back to the speakers.
         r.output_device = "Phones";
       }),
       Opened{0u, "Mic → Speakers", "Mic", "WASAPI", "Speakers", 64u, 1, 2, std::nullopt, 48000, 48000, true, false},
       "",
       {"找不到裝置「Phones」(沒插上?),改用自動挑的", "輸出裝置:自動挑了「Speakers」",
        "音訊:WASAPI · Mic → Speakers;輸入 1 聲道 48.0 kHz、輸出 2 聲道 48.0 kHz;buffer 64 frames(1.33 ms)"}},
      {"input-channel-given", inv({duplex("Studio Box", 4, 4)}), {}, req(A, [](AudioRequest& r) { r.input = 3; }),
       Opened{2u, "Studio Box", "Studio Box", "ASIO", "Studio Box", 64u, 4, 4, std::nullopt, 48000, 48000, false, true},
       "",
       {"輸入裝置:自動挑了「Studio Box」",
        "音訊:ASIO · Studio Box;輸入 4 聲道 48.0 kHz、輸出 4 聲道 48.0 kHz;buffer 64 frames(1.33 ms)"}},
      {"input-channel-too-high", inv({duplex("Studio Box", 2, 2)}), {}, req(A, [](AudioRequest& r) { r.input = 3; }),
       std::nullopt, "Studio Box 只有 2 個輸入,--input 要在 1–2 之間", {"輸入裝置:自動挑了「Studio Box」"}},
      {"input-channel-zero", {}, inv({capture("Mic (X)", 2), render("Speakers (X)", 2)}),
       req(W, [](AudioRequest& r) { r.input = 0; }), std::nullopt,
       "Mic (X) → Speakers (X) 只有 2 個輸入,--input 要在 1–2 之間", {"輸入裝置:自動挑了「Mic (X)」"}},
      {"device-at-44k", {}, inv({capture("Mic", 1, at44), render("Speakers", 2, at44)}, "Mic", "Speakers"), request(W),
       Opened{0u, "Mic → Speakers", "Mic", "WASAPI", "Speakers", 64u, 1, 2, std::nullopt, 44100, 44100, true, false},
       "",
       {"輸入裝置:自動挑了「Mic」", "輸出裝置:自動挑了「Speakers」",
        "輸入裝置用 44.1 kHz:App 內部轉成 48 kHz(多約 0.04 ms)", "輸出裝置用 44.1 kHz:App 內部轉成 48 kHz(多約 0.04 ms)",
        "音訊:WASAPI · Mic → Speakers;輸入 1 聲道 44.1 kHz、輸出 2 聲道 44.1 kHz;buffer 64 frames(1.33 ms)"}},
      {"rates-chosen-per-direction", {}, inv({capture("Mic", 1, at44), render("Speakers", 2)}, "Mic", "Speakers"),
       req(W, [](AudioRequest& r) { r.rate = 48000; }),
       Opened{0u, "Mic → Speakers", "Mic", "WASAPI", "Speakers", 64u, 1, 2, std::nullopt, 44100, 48000, true, false},
       "",
       {"輸入裝置:自動挑了「Mic」", "輸出裝置:自動挑了「Speakers」",
        "輸入裝置用 44.1 kHz:App 內部轉成 48 kHz(多約 0.04 ms)",
        "音訊:WASAPI · Mic → Speakers;輸入 1 聲道 44.1 kHz、輸出 2 聲道 48.0 kHz;buffer 64 frames(1.33 ms)"}},
      {"requested-rate", inv({duplex("Studio Box", 2, 2, at96)}), {}, req(A, [](AudioRequest& r) { r.rate = 96000; }),
       Opened{std::nullopt, "Studio Box", "Studio Box", "ASIO", "Studio Box", 64u, 2, 2, std::nullopt, 96000, 96000,
              false, true},
       "",
       {"輸入裝置:自動挑了「Studio Box」", "輸入裝置用 96.0 kHz:App 內部轉成 48 kHz(多約 0.04 ms)",
        "輸出裝置用 96.0 kHz:App 內部轉成 48 kHz(多約 0.04 ms)",
        "音訊:ASIO · Studio Box;輸入 2 聲道 96.0 kHz、輸出 2 聲道 96.0 kHz;buffer 64 frames(1.33 ms)"}},
      {"asio-buffer-clamped", inv({duplex("Studio Box", 2, 2, asio_range)}), {},
       req(A, [](AudioRequest& r) { r.buffer = 32; }),
       Opened{std::nullopt, "Studio Box", "Studio Box", "ASIO", "Studio Box", 64u, 2, 2, BufferRange{64, 2048}, 48000,
              48000, false, true},
       "",
       {"輸入裝置:自動挑了「Studio Box」",
        "ASIO 驅動的 buffer 不能用 32(它接受的範圍是 [Some((64, 2048)), Some((64, 2048))]),改用 64",
        "音訊:ASIO · Studio Box;輸入 2 聲道 48.0 kHz、輸出 2 聲道 48.0 kHz;buffer 64 frames(1.33 ms)"}},
      {"asio-carried-buffer-inside-range", inv({duplex("Studio Box", 2, 2, asio_range)}), {},
       req(A, [](AudioRequest& r) { r.buffer_choice = {BufferChoiceKind::Carried, 256}; }),
       Opened{std::nullopt, "Studio Box", "Studio Box", "ASIO", "Studio Box", 256u, 2, 2, BufferRange{64, 2048}, 48000,
              48000, false, true},
       "",
       {"輸入裝置:自動挑了「Studio Box」",
        "音訊:ASIO · Studio Box;輸入 2 聲道 48.0 kHz、輸出 2 聲道 48.0 kHz;buffer 256 frames(5.33 ms)"}},
      {"endpoint-buffer-not-clamped", {}, inv({render("Speakers", 2, Shape{{48000}, 48000, BufferRange{64, 2048}})}),
       req(W, [](AudioRequest& r) {
         // Below the device's reported minimum of 64, yet kept: clamping applies to ASIO drivers.
         // The result stays at 32 frames, 32 * 1000 / 48000 = 0.67 ms, with an empty driver range.
         r.buffer = 32;
         // Skips the input side, so the case needs no capture device.
         r.mic_never_opened = true;
       }),
       Opened{std::nullopt, "Speakers", "", "WASAPI", "Speakers", 32u, 0, 2, std::nullopt, 48000, 48000, true, false},
       "",
       {"還沒開過麥克風:只開輸出", "輸出裝置:自動挑了「Speakers」",
        "音訊:WASAPI · Speakers;沒有輸入、輸出 2 聲道 48.0 kHz;buffer 32 frames(0.67 ms)"}},
      {"device-default-buffer", inv({duplex("Studio Box", 2, 2, asio_range)}), {},
       req(A, [](AudioRequest& r) { r.buffer_choice = {BufferChoiceKind::DeviceDefault, 0}; }),
       Opened{std::nullopt, "Studio Box", "Studio Box", "ASIO", "Studio Box", std::nullopt, 2, 2, BufferRange{64, 2048},
              48000, 48000, false, true},
       "",
       {"輸入裝置:自動挑了「Studio Box」",
        "音訊:ASIO · Studio Box;輸入 2 聲道 48.0 kHz、輸出 2 聲道 48.0 kHz;buffer 系統預設"}},
      {"output-format-refused", inv({with_formats(duplex("Studio Box", 2, 2), SampleFormat::I24, SampleFormat::F64)}),
       {}, request(A), std::nullopt, "Studio Box 的輸出格式是 f64,目前支援 [F32, I32, I24, I16]",
       {"輸入裝置:自動挑了「Studio Box」"}},
      {"input-format-refused", inv({with_formats(duplex("Studio Box", 2, 2), SampleFormat::U8, SampleFormat::I16)}), {},
       request(A), std::nullopt, "Studio Box 的輸入格式是 u8,目前支援 [F32, I32, I24, I16]",
       {"輸入裝置:自動挑了「Studio Box」"}},
      {"driver-output-without-rate", inv({half_box}), {},
       req(A, [](AudioRequest& r) {
         r.device = "Half Box";
         // Naming an output makes pair_output return the driver without looking at its output
         // rates. The missing rate is then found by open itself, which gives the error this case
         // expects.
         r.output_device = "x";
       }),
       std::nullopt, "裝置不支援 48 kHz 也不支援 44.1 kHz",
       {"ASIO 的輸出只能跟輸入同一個驅動,不用另外選的輸出「x」"}},
      {"required-driver-missing", inv({duplex("Studio Box", 2, 2)}), {},
       req(A, [](AudioRequest& r) {
         r.device = "Babyface";
         // Turns the fallback into a failure: Studio Box is present and would be picked otherwise.
         // The log still holds the line about the missing name, written before the error is
         // returned.
         r.require_named_device = true;
       }),
       std::nullopt,
       "ASIO 驅動「Babyface」載入不了,可能被別的程式(BOSS Tone Studio、DAW、Windows 預設輸出)佔用,關掉後再試",
       {"找不到裝置「Babyface」(沒插上?),改用自動挑的"}},
      {"output-only-driver-missing", {}, {},
       req(A, [](AudioRequest& r) {
         // With no input the named output is looked up on ASIO too, instead of being dropped as in
         // the case with a driver input.
         r.mic_never_opened = true;
         // The inventory is empty, so there is no driver to fall back on and the open fails
         // although the name was not required.
         r.output_device = "Babyface";
       }),
       std::nullopt,
       "ASIO 驅動「Babyface」載入不了,可能被別的程式(BOSS Tone Studio、DAW、Windows 預設輸出)佔用,關掉後再試",
       {"還沒開過麥克風:只開輸出", "找不到裝置「Babyface」(沒插上?),改用自動挑的"}},
      {"generic-driver-is-no-interface", inv({duplex("ASIO4ALL v2", 2, 2)}), {},
       req(A, [](AudioRequest& r) { r.device = "ASIO4ALL"; }),
       Opened{std::nullopt, "ASIO4ALL v2", "ASIO4ALL v2", "ASIO", "ASIO4ALL v2", 64u, 2, 2, std::nullopt, 48000, 48000,
              false, false},
       "", {"音訊:ASIO · ASIO4ALL v2;輸入 2 聲道 48.0 kHz、輸出 2 聲道 48.0 kHz;buffer 64 frames(1.33 ms)"}},
  };
  for (const auto& c : cases) {
    // A new rig for each case keeps one row's log lines and records out of the next.
    Rig rig;
    rig.system->set_inventory(HostRole::Asio, c.asio);
    rig.system->set_inventory(HostRole::Wasapi, c.wasapi);
    // Makes the host choice ahead of the open and throws its log lines away. The open repeats the
    // same choice, which must then log nothing new, or the final comparison would fail.
    choose_host(rig.env, c.req.audio_system);
    rig.lines.take();
    DeviceBackend backend(rig.env);
    auto got = backend.open(c.req);
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().full();
      // Compares all rule-driven fields at once; the printer above shows both records on a
      // mismatch.
      EXPECT_EQ(view(*got), *c.want) << c.name;
      EXPECT_TRUE(got->streams) << c.name;
      EXPECT_FALSE(got->daw) << c.name;
      // The request's value is passed through unchanged even when the driver clamps it: the case
      // asking for 32 expects 32 here and 64 in buffer_frames.
      EXPECT_EQ(got->buffer, c.req.buffer) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      // The main text alone is compared here, without the details that full() appends.
      EXPECT_EQ(got.error().text, c.error) << c.name;
    }
    // Runs for successes and failures alike, so a refused open must also have logged exactly the
    // steps it got through.
    EXPECT_EQ(rig.lines.take(), c.log) << c.name;
  }
}

TEST(DeviceOpen, HostIsChosenAndLoggedByTheOpen) {
  Rig rig;
  // The ASIO side is left empty, so the default request has to settle on WASAPI and say why.
  rig.system->set_inventory(HostRole::Wasapi, inv({render("Speakers", 2)}));
  AudioRequest r;
  r.mic_never_opened = true;
  ASSERT_TRUE(DeviceBackend(rig.env).open(r));
  const Lines log = rig.lines.take();
  // Stops the test before the two index reads below if the log is too short.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "ASIO:沒有裝 ASIO 驅動,用 WASAPI");
  EXPECT_EQ(log[1], "音訊後端:WASAPI");
  // Shows that the open asks for a fresh device list itself, without the caller doing so.
  EXPECT_GE(rig.system->refreshes(), 1);
}

// --- The lists --------------------------------------------------------------------------

TEST(DeviceLists, DevicesListBothHosts) {
  Rig rig;
  // FlexASIO is expected to be missing from the result as a generic driver, while ASIO4ALL is the
  // generic one that stays listed.
  rig.system->set_inventory(HostRole::Asio,
                            inv({duplex("FlexASIO", 2, 2), duplex("ASIO4ALL v2", 2, 2), duplex("Studio Box", 8, 10)}));
  // The endpoint with ASIO in its name is expected to be left out of the WASAPI rows.
  rig.system->set_inventory(HostRole::Wasapi, inv({render("Speakers (X)", 2), capture("Mic (X)", 1),
                                                   capture("Realtek ASIO Mic", 2)}));
  auto rows = DeviceBackend(rig.env).devices();
  ASSERT_TRUE(rows);
  // Drivers come first, then endpoints in inventory order. An endpoint has channels in its own
  // direction and 0 in the other.
  EXPECT_EQ(*rows, (std::vector<DeviceInfo>{{"ASIO4ALL v2", "ASIO", 2, 2},
                                            {"Studio Box", "ASIO", 8, 10},
                                            {"Speakers (X)", "WASAPI", 0, 2},
                                            {"Mic (X)", "WASAPI", 1, 0}}));
  Inventory broken;
  // A failing endpoint listing fails the whole call, even though the driver rows could still be
  // read.
  broken.list_fails = true;
  rig.system->set_inventory(HostRole::Wasapi, broken);
  EXPECT_FALSE(DeviceBackend(rig.env).devices());
}

TEST(DeviceLists, NamesOfTheHostInUse) {
  Rig rig;
  // The headset offers 16 kHz alone, so it stays in the list but is not marked as a usable input.
  // The speakers are unmarked because they have no input side.
  rig.system->set_inventory(HostRole::Wasapi, inv({render("Speakers (X)", 2), capture("Mic (X)", 1),
                                                   capture("Headset (BT)", 1, Shape{{16000}, 16000}),
                                                   capture("Realtek ASIO Mic", 2)}));
  EXPECT_EQ(DeviceBackend(rig.env).device_names(AudioSystem::Wasapi),
            (std::vector<DeviceName>{{"Speakers (X)", false, false}, {"Mic (X)", true, false},
                                     {"Headset (BT)", false, false}}));
  // A driver with an output alone is listed as well, with both flags false.
  rig.system->set_inventory(HostRole::Asio, inv({duplex("Studio Box", 2, 2), render("Out Box", 2)}));
  EXPECT_EQ(DeviceBackend(rig.env).device_names(AudioSystem::Asio),
            (std::vector<DeviceName>{{"Studio Box", true, true}, {"Out Box", false, false}}));
}

TEST(DeviceLists, DriverRowsAreReusedWhileEndpointsStayTheSame) {
  Rig rig;
  rig.system->set_inventory(HostRole::Asio, inv({duplex("Studio Box", 2, 2)}));
  rig.system->set_inventory(HostRole::Wasapi, inv({render("Speakers (X)", 2), capture("Mic (X)", 1)}));
  // One backend is kept for the whole test, so the listings below work on the same cached rows.
  DeviceBackend backend(rig.env);
  const std::vector<DeviceName> box = {{"Studio Box", true, true}};
  ASSERT_EQ(backend.device_names(AudioSystem::Asio), box);
  // The number of config reads is the sign of a probe: a cached listing must leave it unchanged.
  const int probes = rig.system->config_reads(HostRole::Asio);
  EXPECT_EQ(backend.device_names(AudioSystem::Asio), box);
  EXPECT_EQ(rig.system->config_reads(HostRole::Asio), probes) << "second listing probed the drivers";

  // Reordered endpoints, or a driver change alone: still the cached rows.
  rig.system->set_inventory(HostRole::Wasapi, inv({capture("Mic (X)", 1), render("Speakers (X)", 2)}));
  // The new driver must stay out of the next result, because the endpoint names are still the same
  // set.
  rig.system->set_inventory(HostRole::Asio, inv({duplex("Studio Box", 2, 2), duplex("Other Box", 2, 2)}));
  EXPECT_EQ(backend.device_names(AudioSystem::Asio), box);
  EXPECT_EQ(rig.system->config_reads(HostRole::Asio), probes);

  // An interface plugged in (its endpoints appear): probed again.
  rig.system->set_inventory(HostRole::Wasapi,
                            inv({capture("Mic (X)", 1), render("Speakers (X)", 2), capture("Line (Other Box)", 2)}));
  EXPECT_EQ(backend.device_names(AudioSystem::Asio),
            (std::vector<DeviceName>{{"Studio Box", true, true}, {"Other Box", true, true}}));
  // Taken after the new probe, as the baseline for the check that follows the endpoint listing.
  const int after_plug = rig.system->config_reads(HostRole::Asio);
  EXPECT_GT(after_plug, probes);

  // A listing of the endpoints empties the cache.
  backend.device_names(AudioSystem::Wasapi);
  // The endpoints have not changed since the last driver listing, so a higher count can come only
  // from the emptied cache.
  backend.device_names(AudioSystem::Asio);
  EXPECT_GT(rig.system->config_reads(HostRole::Asio), after_plug);

  // A failing probe gives nothing and empties the cache; the next listing probes again.
  Inventory broken;
  broken.list_fails = true;
  rig.system->set_inventory(HostRole::Asio, broken);
  // The endpoints change together with the broken driver list. With the old names the cached rows
  // would be returned and the failure would not be reached.
  rig.system->set_inventory(HostRole::Wasapi, inv({capture("Mic (X)", 1)}));
  EXPECT_TRUE(backend.device_names(AudioSystem::Asio).empty());
  rig.system->set_inventory(HostRole::Asio, inv({duplex("Studio Box", 2, 2)}));
  EXPECT_EQ(backend.device_names(AudioSystem::Asio), box);
}

// --- Streams ----------------------------------------------------------------------------

struct Counts {
  // The counters are shared with the callbacks, which copy the pointers, so a stream may hold its
  // callback longer than this struct lives.
  std::shared_ptr<std::atomic<int>> in = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> out = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<std::size_t>> in_samples = std::make_shared<std::atomic<std::size_t>>(0);
  // Keeps the size of the latest block in samples, counted over all channels: 64 frames of 2
  // channels store 128.
  Callback input() {
    return [c = in, s = in_samples](std::span<float> b, Latency) {
      c->fetch_add(1);
      s->store(b.size());
    };
  }
  Callback output() {
    return [c = out](std::span<float> b, Latency) {
      c->fetch_add(1);
      // Writes the whole block, so the device is given defined samples.
      for (auto& x : b) x = 0.25f;
    };
  }
};

// The backend is a temporary that is gone on return. The later start still works because the plan
// inside the result holds its own copy of the environment.
OpenedAudio open_box(Rig& rig, Inventory asio, AudioRequest r = request(AudioSystem::Asio)) {
  rig.system->set_inventory(HostRole::Asio, std::move(asio));
  auto o = DeviceBackend(rig.env).open(r);
  EXPECT_TRUE(o) << o.error().full();
  return std::move(*o);
}

TEST(DeviceStreams, RunAndReportADeviceThatWentAway) {
  Rig rig;
  OpenedAudio o = open_box(rig, inv({duplex("Studio Box", 2, 2)}));
  Counts n;
  // Moves the starter out of the opened record, which is why the record's streams pointer is empty
  // afterwards.
  auto s = start(o, n.input(), n.output());
  ASSERT_TRUE(s) << s.error().full();
  EXPECT_FALSE(o.streams);  // the starter is used up
  // One duplex driver still gives two streams, one for each direction.
  ASSERT_EQ(rig.system->streams().size(), 2u);
  EXPECT_EQ(rig.system->streams()[0].side, audio_device::Side::Input);  // built first
  EXPECT_EQ(rig.system->streams()[1].spec.buffer_frames, 64u);
  // Runs one block by hand on this thread, so the counts below are exact and need no waiting.
  rig.system->pump(64);
  EXPECT_EQ(n.in->load(), 1);
  EXPECT_EQ(n.out->load(), 1);
  EXPECT_EQ(n.in_samples->load(), 128u);
  EXPECT_FALSE((*s)->take_fault());

  // Drops the lines logged so far, leaving the error reports alone to be counted.
  rig.lines.take();
  rig.system->fail_streams(audio_device::Error{audio_device::ErrorKind::DeviceNotAvailable, "unplugged"});
  EXPECT_EQ(rig.lines.take().size(), 2u);  // both streams report
  // Both streams reported the same loss into one shared record, so a single fault is expected here
  // and a second take finds nothing.
  const auto f = (*s)->take_fault();
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (StreamFault{StreamFault::Kind::Stopped, "音訊裝置不見了(線被拔掉、被別的程式獨佔,或驅動重設了)"}));
  EXPECT_FALSE((*s)->take_fault());
  // Resets the running stream held inside the expected value, which must remove both device
  // streams from the system.
  s->reset();
  EXPECT_TRUE(rig.system->streams().empty());
}

TEST(DeviceStreams, InputCanBeSwitchedOffAndOn) {
  Rig rig;
  OpenedAudio o = open_box(rig, inv({duplex("Studio Box", 2, 2)}));
  Counts n;
  auto s = start(o, n.input(), n.output());
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->set_input_enabled(false));
  // The paused input must miss this block while the output goes on, so a muted microphone does not
  // interrupt playback.
  rig.system->pump(64);
  EXPECT_EQ(n.in->load(), 0);
  EXPECT_EQ(n.out->load(), 1);
  ASSERT_TRUE((*s)->set_input_enabled(true));
  rig.system->pump(64);
  // The count is 1 and not 2, because the block pumped during the pause did not reach the
  // callback.
  EXPECT_EQ(n.in->load(), 1);

  Rig out_only;
  AudioRequest r = request(AudioSystem::Asio);
  // Opens the same kind of driver without its input, to reach the branch where there is nothing to
  // switch.
  r.mic_never_opened = true;
  OpenedAudio p = open_box(out_only, inv({duplex("Studio Box", 2, 2)}), r);
  auto t = start(p, n.input(), n.output());
  ASSERT_TRUE(t);
  // Switching an absent input succeeds quietly, so a caller does not have to know whether one was
  // opened.
  EXPECT_TRUE((*t)->set_input_enabled(false));
  EXPECT_EQ(out_only.system->streams().size(), 1u);
}

TEST(DeviceStreams, FailedStartsLeaveNothingRunning) {
  struct Case {
    const char* name;
    // Each flag breaks a different step: building the input, building the output, or starting a
    // stream that was built.
    bool fail_in, fail_out, fail_start;
    std::string text;
  } cases[] = {
      {"input-build", true, false, false, "開不了輸入(buffer 太小或取樣率不支援?): fake: the stream cannot be built"},
      {"output-build", false, true, false,
       "開不了輸出「Studio Box」(不支援 48 / 44.1 kHz?藍牙耳機常見,請改用錄音介面或有線耳機): fake: the stream cannot be built"},
      {"start", false, false, true, "fake: the stream did not start"},
  };
  for (const auto& c : cases) {
    Rig rig;
    FakeDevice d = duplex("Studio Box", 2, 2);
    d.fail_build_input = c.fail_in;
    d.fail_build_output = c.fail_out;
    d.fail_start = c.fail_start;
    // The open succeeds in all three cases, as it reads configs but builds no stream; the failures
    // appear at start.
    OpenedAudio o = open_box(rig, inv({d}));
    Counts n;
    auto s = start(o, n.input(), n.output());
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().full(), c.text) << c.name;
    // The output case matters most here: the input stream was already built and has to be dropped
    // too.
    EXPECT_TRUE(rig.system->streams().empty()) << c.name;
  }
}

// --- A real device: the JACK server's dummy driver ----------------------------------------

TEST(DeviceJack, OpensTheServerAndRunsTheCallbacks) {
  // Has to be up before the open below, since the backend finds the server as a device of the
  // library system.
  test_processes::JackServer server;
  ASSERT_TRUE(server.ready());
  testing::Lines lines;
  // Uses the real library system with fresh records, and a collecting log in place of the
  // process's own environment.
  DeviceEnv env{audio_device::library_system(), std::make_shared<DeviceRecords>(), lines.log()};
  DeviceBackend backend(env);
  auto o = backend.open(AudioRequest{});
  ASSERT_TRUE(o) << o.error().full();
  EXPECT_EQ(o->host, "ASIO");  // the server is an interface's own driver
  EXPECT_EQ(o->device, "system");
  EXPECT_EQ(o->input_channels, 2u);
  EXPECT_EQ(o->buffer_frames, 64u);
  // The server's period is fixed, so the range has equal ends and any requested size would be
  // clamped to 64.
  EXPECT_EQ(o->driver_buffer_range, (BufferRange{64, 64}));
  EXPECT_EQ(lines.take().back(), "音訊:ASIO · system;輸入 2 聲道 48.0 kHz、輸出 2 聲道 48.0 kHz;buffer 64 frames(1.33 ms)");

  Counts n;
  // Read before the start, so the measured time covers at least the whole run and the upper bound
  // below stays valid.
  const auto started = std::chrono::steady_clock::now();
  auto s = start(*o, n.input(), n.output());
  ASSERT_TRUE(s) << s.error().full();
  // 48000 / 64 = 750 periods a second: they come (a busy machine may lose some), none extra.
  ASSERT_TRUE(::vt::testing::eventually([&] { return n.out->load() > 300 && n.in->load() > 300; }));
  const int outs = n.out->load();
  // The count is read before the clock, so the time can only be longer than the counted run. After
  // 0.5 s the limit is 750 * 0.5 + 20 = 395 callbacks.
  EXPECT_LT(outs, 750 * std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() + 20);
  // Two channels of 64 frames, the same block layout as with the fake device.
  EXPECT_EQ(n.in_samples->load(), 128u);

  // Plays the part of an unplugged device: the loss reaches the stream through the library's error
  // callback on another thread.
  server.stop();
  std::optional<StreamFault> fault;
  // take_fault empties the record, so the polling condition stores what it took; asking again
  // afterwards would find nothing.
  ASSERT_TRUE(::vt::testing::eventually([&] { return (fault = (*s)->take_fault()).has_value(); }))
      << "no fault after the server stopped";
  EXPECT_EQ(fault->kind, StreamFault::Kind::Stopped);
  EXPECT_EQ(fault->text, "音訊裝置不見了(線被拔掉、被別的程式獨佔,或驅動重設了)");
}

}  // namespace
}  // namespace vt::audio
