/*
 * Checks the device choice against fake inventories, first the helpers one by one and then whole
 * choices. Most tests are tables of cases. Where a host is needed, a Rig is built, an inventory is
 * set for a host role, and the code under test queries that host. The table for choose_device
 * compares the returned device or message and also the complete list of log lines, so a reworded,
 * added or missing line fails a case.
 */
#include "engine/audio/audio_choice.h"

#include <gtest/gtest.h>

#include "engine/audio/audio_test_fixture.h"

namespace vt::audio {
namespace {

using fake_audio::capture;
using fake_audio::duplex;
using fake_audio::FakeDevice;
using fake_audio::Inventory;
using fake_audio::render;
using fake_audio::Shape;
using testing::Rig;

// Supports neither 48000 nor 44100, so pick_rate finds nothing even though the device has a valid
// default rate.
const Shape kOnly96k{{96000}, 96000};
// Has 16000 as its only rate, which makes a device visible in the list but never eligible.
const Shape kBluetooth{{16000}, 16000};

// Covers each exit of pick_rate. A request of 96000 against 44100 and 48000 falls back to the
// 44100 default, while a default of 88200 is not an accepted one and leads to 48000. When nothing
// fits, the rate is still 44100 but found is false.
TEST(AudioChoice, PickRate) {
  // Replaces the output configurations with one continuous span, so that rates inside it and at
  // its ends can be tested. Only the output side is changed, which is why the loop below asks for
  // Side::Output.
  auto ranged = [](std::uint32_t lo, std::uint32_t hi, std::uint32_t def) {
    FakeDevice d = duplex("d", 2, 2);
    d.output_configs = {{2, lo, hi, std::nullopt, audio_device::SampleFormat::F32}};
    d.output->rate = def;
    return d;
  };
  struct Case {
    const char* name;
    FakeDevice device;
    std::optional<std::uint32_t> requested;
    RatePick want;
  } cases[] = {
      {"requested-supported", duplex("d", 2, 2, Shape{{44100, 48000, 96000}, 48000}), 96000, {true, 96000}},
      {"requested-missing-default-44k", duplex("d", 2, 2, Shape{{44100, 48000}, 44100}), 96000, {true, 44100}},
      {"default-44k-stays", duplex("d", 2, 2, Shape{{44100, 48000}, 44100}), std::nullopt, {true, 44100}},
      {"default-96k-moves-to-48k", duplex("d", 2, 2, Shape{{48000, 96000}, 96000}), std::nullopt, {true, 48000}},
      {"48k-preferred", duplex("d", 2, 2, Shape{{44100, 48000}, 88200}), std::nullopt, {true, 48000}},
      {"only-44k-and-96k", duplex("d", 2, 2, Shape{{44100, 96000}, 96000}), std::nullopt, {true, 44100}},
      {"nothing-usable", duplex("d", 2, 2, kBluetooth), std::nullopt, {false, 44100}},
      {"range-holds-request", ranged(8000, 192000, 48000), 88200, {true, 88200}},
      {"range-ends-inclusive", ranged(44100, 48000, 96000), 44100, {true, 44100}},
  };
  for (auto& c : cases) {
    // A new Rig for each case keeps one inventory from leaking into the next. The case's device is
    // the only one listed, so index 0 is the one under test.
    Rig rig;
    rig.system->set_inventory(HostRole::Wasapi, Inventory{{c.device}});
    Host& h = rig.system->host(HostRole::Wasapi);
    EXPECT_EQ(pick_rate(h, (*h.devices())[0], Side::Output, c.requested), c.want) << c.name;
  }
}

// Pins the bracket scan at its edges. "Mic (X" does not end in a bracket and "Broken)" never
// balances, so both come back whole. "Mic ()" gives an empty string, and "A) (B)" stops at the
// nearest balanced group, giving "B".
TEST(AudioChoice, AdapterName) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"Microphone (Studio Box)", "Studio Box"}, {"Line (A (B))", "A (B)"}, {"Speakers", "Speakers"},
      {"Mic (X", "Mic (X"},                      {"Broken)", "Broken)"},    {"Mic ()", ""},
      {"A) (B)", "B"},                           {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(adapter_name(c.in), c.want) << c.in;
}

// Shows which words survive. "2i2" stays because it has three characters and a letter, "1234" goes
// because it is all digits, and "12" and "X1" are too short. Repeated words are kept, so the
// result follows the text word for word.
TEST(AudioChoice, DeviceKeywords) {
  struct Case {
    std::string_view in;
    std::vector<std::string> want;
  } cases[] = {
      {"Studio Box Pro", {"studio", "box", "pro"}},
      {"USB Audio Device", {}},  // all stop words
      {"Scarlett 2i2 USB", {"scarlett", "2i2"}},
      {"UMC 404HD 192k", {"umc", "404hd", "192k"}},
      {"Line 12 (X1)", {}},  // too short, or digits only
      {"1234 Ñandú-Äudio", {"ñandú", "äudio"}},
      {"box box", {"box", "box"}},
      {"練團室介面", {"練團室介面"}},
  };
  for (const auto& c : cases) EXPECT_EQ(device_keywords(c.in), c.want) << c.in;
}

// The name tests need no host, so they come first. The is_interface checks at the end need an
// inventory.
TEST(AudioChoice, NameTests) {
  EXPECT_TRUE(is_generic_driver("ASIO4ALL v2"));
  EXPECT_TRUE(is_generic_driver("Realtek ASIO"));
  EXPECT_FALSE(is_generic_driver("asio4all"));  // case-sensitive
  EXPECT_TRUE(is_virtual_device("BlackHole 16ch"));
  EXPECT_FALSE(is_virtual_device("zoom"));

  // The virtual and built-in rows have equal adapter parts on both sides, so only the exclusion
  // lists can make them false.
  struct Case {
    const char* name;
    std::vector<std::string> outputs;
    std::string_view candidate;
    bool want;
  } cases[] = {
      {"same-adapter", {"Speakers (X)"}, "Mic (X)", true},
      {"no-adapter-part", {"Mic"}, "Mic", false},
      {"virtual-adapter", {"Out (BlackHole)"}, "Mic (BlackHole)", false},
      {"built-in-adapter", {"Speakers (Intel SST)"}, "Mic (Intel SST)", false},
      {"other-adapter", {"Speakers (Y)"}, "Mic (X)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(adapter_matches_output(c.outputs, c.candidate), c.want) << c.name;

  Rig rig;
  // The ids read back below follow this order, so a device inserted in the middle would shift the
  // expectations.
  Inventory inv{{duplex("Box", 2, 2), duplex("Loopback Duplex", 2, 2), capture("In", 2), duplex("NoOut", 2, 2)}};
  // Leaves the input side of the fourth device usable and limits its output to 96000, so it fails
  // is_interface on the output rate alone.
  inv.devices[3].output_configs = {{2, 96000, 96000, std::nullopt, audio_device::SampleFormat::F32}};
  rig.system->set_inventory(HostRole::Asio, inv);
  Host& h = rig.system->host(HostRole::Asio);
  const auto ids = *h.devices();
  EXPECT_TRUE(is_interface(h, ids[0]));
  EXPECT_FALSE(is_interface(h, ids[1]));  // virtual
  EXPECT_FALSE(is_interface(h, ids[2]));  // not duplex
  EXPECT_FALSE(is_interface(h, ids[3]));  // no usable output rate
}

// One choice: the inventories, the request, and what it gives and logs.
struct ChoiceCase {
  const char* name;
  // The host passed to choose_device. Both inventories are installed in every case, because an
  // ASIO input choice may also read the WASAPI default.
  HostRole host;
  Inventory asio;
  Inventory wasapi;
  std::optional<std::string> requested;
  Side side;
  // Passed as require_named_device, which has an effect only on the ASIO host.
  bool require;
  std::string device;   // empty: none
  std::string message;  // for none, or the error text
  // True when an error is expected instead of a Choice. A Choice without a device is not an error:
  // it has this false, device empty and message set.
  bool error;
  // The exact lines in order. An empty list asserts that nothing was logged.
  std::vector<std::string> log;
};

// The defaults are given by device name. Left out, the host has no default device and the choice
// has to come from the list rules.
Inventory endpoints(std::vector<FakeDevice> devices, std::optional<std::string> def_in = std::nullopt,
                    std::optional<std::string> def_out = std::nullopt) {
  Inventory inv{std::move(devices)};
  inv.default_input = std::move(def_in);
  inv.default_output = std::move(def_out);
  return inv;
}

// Spelled out in full, although the code builds the input text from a label, so a change of
// wording there has to be repeated here.
const std::string kNoInput = "找不到可用的輸入裝置(要支援 48 或 44.1 kHz;藍牙耳機常常不行,請用錄音介面或有線耳機)";
const std::string kNoOutput = "找不到可用的輸出裝置(要支援 48 或 44.1 kHz;藍牙耳機常常不行,請接耳機或喇叭)";

// Repeats the wording instead of calling driver_load_text, since comparing that function with
// itself would prove nothing.
std::string load_text(const std::string& n) {
  return "ASIO 驅動「" + n + "」載入不了,可能被別的程式(BOSS Tone Studio、DAW、Windows 預設輸出)佔用,關掉後再試";
}

// Runs whole choices: named devices first, then the ASIO failure texts, the interface rules, the
// pairing of endpoints, defaults and virtual devices, and last the output side. The same missing
// name ends differently by host and flag: ASIO with the flag set gives an error, ASIO without it
// gives the load text only if nothing else is usable, and WASAPI falls back to "Desk Mic" even
// with the flag set.
TEST(AudioChoice, ChooseDevice) {
  // Makes devices() fail. The named search then logs nothing, no default is set, and the choice
  // ends with the general input message.
  Inventory unreadable;
  unreadable.list_fails = true;
  // In the pairing case "Mic (A)" has 8 channels but no output partner, so "Mic (C)" with 6 beats
  // "Line (B)" with 4. In the case with no keywords, "USB Audio Device" consists of stop words, so
  // the first interface is taken after the log line about no match. "Microphone Array (Realtek
  // Audio)" is refused by the pairing rule as built-in audio and wins only as the default.
  // "Loopback Audio" is likewise taken as the default but skipped when it is merely listed.
  const ChoiceCase cases[] = {
      {"named-substring", HostRole::Asio, endpoints({duplex("Studio Box 2 (ASIO)", 2, 2)}), {}, "Box 2",
       Side::Input, false, "Studio Box 2 (ASIO)", "", false, {}},
      {"named-first-wins", HostRole::Asio, endpoints({duplex("Box A", 2, 2), duplex("Box B", 2, 2)}), {}, "Box",
       Side::Input, false, "Box A", "", false, {}},
      {"named-case-sensitive", HostRole::Asio, endpoints({duplex("Studio Box", 2, 2)}), {}, "studio box", Side::Input,
       false, "Studio Box", "", false,
       {"找不到裝置「studio box」(沒插上?),改用自動挑的", "輸入裝置:自動挑了「Studio Box」"}},
      {"named-wrong-direction", HostRole::Wasapi, {}, endpoints({capture("Mic (X)", 2), render("Speakers (X)", 2)}),
       "Speakers", Side::Input, false, "Mic (X)", "", false,
       {"找不到裝置「Speakers」(沒插上?),改用自動挑的", "輸入裝置:自動挑了「Mic (X)」"}},
      {"named-generic-driver", HostRole::Asio, endpoints({duplex("ASIO4ALL v2", 2, 2), duplex("Studio Box", 2, 2)}), {},
       "ASIO4ALL", Side::Input, false, "ASIO4ALL v2", "", false, {}},
      {"named-without-rate", HostRole::Asio, endpoints({duplex("Old Box", 2, 2, kOnly96k), duplex("Studio Box", 2, 2)}),
       {}, "Old Box", Side::Input, false, "Studio Box", "", false,
       {"裝置「Old Box」不支援 48 kHz 也不支援 44.1 kHz,改用自動挑的", "輸入裝置:自動挑了「Studio Box」"}},
      {"asio-required-missing", HostRole::Asio, endpoints({duplex("Studio Box", 2, 2)}), {}, "Missing", Side::Input,
       true, "", load_text("Missing"), true, {"找不到裝置「Missing」(沒插上?),改用自動挑的"}},
      {"asio-missing-nothing-usable", HostRole::Asio, {}, {}, "Missing", Side::Input, false, "", load_text("Missing"),
       false, {"找不到裝置「Missing」(沒插上?),改用自動挑的"}},
      {"wasapi-required-missing-falls-back", HostRole::Wasapi, {}, endpoints({capture("Desk Mic", 1)}), "Missing",
       Side::Input, true, "Desk Mic", "", false,
       {"找不到裝置「Missing」(沒插上?),改用自動挑的", "輸入裝置:自動挑了「Desk Mic」"}},
      {"two-interfaces-follow-default", HostRole::Asio,
       endpoints({duplex("Focusrite USB ASIO", 2, 2), duplex("Studio Box Pro", 2, 2)}),
       endpoints({capture("Microphone (Studio Box Pro)", 2)}, "Microphone (Studio Box Pro)"), std::nullopt,
       Side::Input, false, "Studio Box Pro", "", false,
       {"好幾台錄音介面:Windows 預設錄音裝置是「Microphone (Studio Box Pro)」,對到「Studio Box Pro」",
        "輸入裝置:自動挑了「Studio Box Pro」"}},
      {"two-interfaces-no-keywords", HostRole::Asio,
       endpoints({duplex("Focusrite USB ASIO", 2, 2), duplex("Studio Box Pro", 2, 2)}),
       endpoints({capture("Microphone (USB Audio Device)", 2)}, "Microphone (USB Audio Device)"), std::nullopt,
       Side::Input, false, "Focusrite USB ASIO", "", false,
       {"好幾台錄音介面:Windows 預設錄音裝置是「Microphone (USB Audio Device)」,對不到任何一台，照原本的規則挑",
        "輸入裝置:自動挑了「Focusrite USB ASIO」"}},
      {"two-interfaces-no-default", HostRole::Asio,
       endpoints({duplex("Focusrite USB ASIO", 2, 2), duplex("Studio Box Pro", 2, 2)}), {}, std::nullopt,
       Side::Input, false, "Focusrite USB ASIO", "", false, {"輸入裝置:自動挑了「Focusrite USB ASIO」"}},
      {"endpoint-pairing-most-channels", HostRole::Wasapi, {},
       endpoints({capture("Mic (A)", 8), capture("Line (B)", 4), capture("Mic (C)", 6), render("Speakers (B)", 2),
                  render("Speakers (C)", 2)}),
       std::nullopt, Side::Input, false, "Mic (C)", "", false, {"輸入裝置:自動挑了「Mic (C)」"}},
      {"endpoint-pairing-tie-keeps-earlier", HostRole::Wasapi, {},
       endpoints({capture("Mic (B)", 2), capture("Line (C)", 2), render("Out (B)", 2), render("Out (C)", 2)}),
       std::nullopt, Side::Input, false, "Mic (B)", "", false, {"輸入裝置:自動挑了「Mic (B)」"}},
      {"built-in-only-as-default", HostRole::Wasapi, {},
       endpoints({capture("Line (X)", 2), capture("Microphone Array (Realtek Audio)", 2),
                  render("Speakers (Realtek Audio)", 2)},
                 "Microphone Array (Realtek Audio)"),
       std::nullopt, Side::Input, false, "Microphone Array (Realtek Audio)", "", false,
       {"輸入裝置:自動挑了「Microphone Array (Realtek Audio)」"}},
      {"virtual-default-is-taken", HostRole::Wasapi, {},
       endpoints({capture("Loopback Audio", 2), capture("Desk Mic", 1)}, "Loopback Audio"), std::nullopt, Side::Input,
       false, "Loopback Audio", "", false, {"輸入裝置:自動挑了「Loopback Audio」"}},
      {"virtual-skipped-otherwise", HostRole::Wasapi, {},
       endpoints({capture("Loopback Audio", 2), capture("Headset (BT)", 1, kBluetooth), capture("Desk Mic", 1)}),
       std::nullopt, Side::Input, false, "Desk Mic", "", false, {"輸入裝置:自動挑了「Desk Mic」"}},
      {"generic-driver-not-automatic", HostRole::Asio, endpoints({duplex("ASIO4ALL v2", 2, 2)}), {}, std::nullopt,
       Side::Input, false, "", kNoInput, false, {}},
      {"no-input", HostRole::Wasapi, {}, endpoints({render("Speakers", 2), capture("Headset (BT)", 1, kBluetooth)}),
       std::nullopt, Side::Input, false, "", kNoInput, false, {}},
      {"list-unreadable-named", HostRole::Wasapi, {}, unreadable, "X", Side::Input, false, "", kNoInput, false, {}},
      {"output-default", HostRole::Wasapi, {},
       endpoints({render("Speakers (A)", 2), render("Headphones (B)", 2)}, std::nullopt, "Headphones (B)"),
       std::nullopt, Side::Output, false, "Headphones (B)", "", false, {"輸出裝置:自動挑了「Headphones (B)」"}},
      {"output-virtual-skipped", HostRole::Wasapi, {}, endpoints({render("BlackHole 2ch", 2), render("Speakers", 2)}),
       std::nullopt, Side::Output, false, "Speakers", "", false, {"輸出裝置:自動挑了「Speakers」"}},
      {"output-bluetooth-default-skipped", HostRole::Wasapi, {},
       endpoints({render("Headset (BT)", 2, kBluetooth), render("Speakers", 2)}, std::nullopt, "Headset (BT)"),
       std::nullopt, Side::Output, false, "Speakers", "", false, {"輸出裝置:自動挑了「Speakers」"}},
      {"no-output", HostRole::Wasapi, {}, endpoints({render("Headset (BT)", 2, kBluetooth), capture("Mic", 1)}),
       std::nullopt, Side::Output, false, "", kNoOutput, false, {}},
      {"named-output", HostRole::Wasapi, {}, endpoints({render("Speakers", 2), render("Headphones", 2)}, std::nullopt,
                                                       "Speakers"),
       "Head", Side::Output, true, "Headphones", "", false, {}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.system->set_inventory(HostRole::Asio, c.asio);
    rig.system->set_inventory(HostRole::Wasapi, c.wasapi);
    auto got = choose_device(*rig.system, c.host, c.requested, c.side, c.require, rig.env.log);
    if (c.error) {
      // A failed ASSERT leaves the whole test, so later cases do not run. It has to come before
      // error() is read, which is valid only when there is no value.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text, c.message) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text;
      // An empty expected name means no device, and only then is the message compared.
      if (c.device.empty()) {
        EXPECT_FALSE(got->device) << c.name;
        EXPECT_EQ(got->message, c.message) << c.name;
      } else {
        ASSERT_TRUE(got->device) << c.name << ": " << got->message;
        EXPECT_EQ(got->device->name, c.device) << c.name;
      }
    }
    // Checked for error cases too, since the line about the missing device is logged before the
    // error is returned.
    EXPECT_EQ(rig.lines.take(), c.log) << c.name;
  }
}

}  // namespace
}  // namespace vt::audio
