/*
 * Runs the host choice and the driver survey against a fake device library whose inventory each
 * test sets per host. The tests watch three things: the host returned, the lines logged, and how
 * often the ASIO device list was read, which shows whether a survey took place. Taking the lines
 * also empties them, so each check sees only what was logged since the previous take. Several
 * tests change the inventory midway and rely on the records kept in their Rig from the earlier
 * calls.
 */
#include "engine/audio/audio_drivers.h"

#include <gtest/gtest.h>

#include "engine/audio/audio_test_fixture.h"

namespace vt::audio {
namespace {

using audio_device::HostRole;
using fake_audio::capture;
using fake_audio::duplex;
using fake_audio::Inventory;
using fake_audio::render;
using testing::Rig;
using Lines = std::vector<std::string>;

TEST(AudioDrivers, HostChoiceByDriverSurvey) {
  struct Case {
    const char* name;
    Inventory drivers;
    HostRole want;
    Lines log;
  } cases[] = {
      {"no-driver", {}, HostRole::Wasapi, {"ASIO:沒有裝 ASIO 驅動,用 WASAPI", "音訊後端:WASAPI"}},
      {"only-generic", Inventory{{duplex("ASIO4ALL v2", 2, 2)}}, HostRole::Wasapi,
       {"ASIO 驅動:「ASIO4ALL v2」(2 個輸入;通用轉接器,不算錄音介面);沒有錄音介面自己的驅動,用 WASAPI",
        "音訊後端:WASAPI"}},
      {"interface-without-inputs", Inventory{{render("Out Box", 2), duplex("ASIO4ALL v2", 2, 2)}}, HostRole::Wasapi,
       {"ASIO 驅動:「Out Box」(0 個輸入;沒有輸入)、「ASIO4ALL v2」(2 個輸入;通用轉接器,不算錄音介面);"
        "沒有錄音介面自己的驅動,用 WASAPI",
        "音訊後端:WASAPI"}},
      {"interface-driver", Inventory{{duplex("ASIO4ALL v2", 2, 2), duplex("Studio Box", 8, 8)}}, HostRole::Asio,
       {"ASIO 驅動:「ASIO4ALL v2」(2 個輸入;通用轉接器,不算錄音介面)、「Studio Box」(8 個輸入;錄音介面自己的驅動);"
        "有錄音介面自己的驅動,用 ASIO",
        "音訊後端:ASIO"}},
  };
  for (const auto& c : cases) {
    // Each case needs its own records: with shared ones the endpoint set would stay the same, and
    // the second case would reuse the survey of the first, which found no driver.
    Rig rig;
    rig.system->set_inventory(HostRole::Asio, c.drivers);
    EXPECT_EQ(choose_host(rig.env, AudioSystem::Automatic), c.want) << c.name;
    EXPECT_EQ(rig.lines.take(), c.log) << c.name;
    EXPECT_EQ(choose_host(rig.env, AudioSystem::Automatic), c.want) << c.name;
    // The WASAPI cases reuse the survey and build the same line again, which log_if_changed drops;
    // the ASIO case returns from memory before any survey.
    EXPECT_EQ(rig.lines.take(), Lines{}) << c.name << ": a repeated decision logs nothing";
  }
}

TEST(AudioDrivers, AsioOnceChosenIsKeptWithoutSurvey) {
  Rig rig;
  rig.system->set_inventory(HostRole::Asio, Inventory{{duplex("Studio Box", 8, 8)}});
  ASSERT_EQ(choose_host(rig.env, AudioSystem::Automatic), HostRole::Asio);
  // The baseline: any later survey would raise this count.
  const int reads = rig.system->device_list_reads(HostRole::Asio);
  rig.system->set_inventory(HostRole::Asio, {});  // the driver is uninstalled
  // Either change would matter if the automatic rule looked: the new endpoint outdates the survey,
  // and a new survey would find no driver and give WASAPI.
  rig.system->set_inventory(HostRole::Wasapi, Inventory{{capture("Mic (New)", 1)}});
  EXPECT_EQ(choose_host(rig.env, AudioSystem::Automatic), HostRole::Asio);
  EXPECT_EQ(rig.system->device_list_reads(HostRole::Asio), reads);
  rig.lines.take();

  // An explicit choice of the system endpoints changes the memory; automatic surveys again.
  EXPECT_EQ(choose_host(rig.env, AudioSystem::Wasapi), HostRole::Wasapi);
  // An explicit setting skips the survey, so only the change of host is logged.
  EXPECT_EQ(rig.lines.take(), Lines{"音訊後端:WASAPI"});
  EXPECT_EQ(choose_host(rig.env, AudioSystem::Automatic), HostRole::Wasapi);
  // With WASAPI remembered, the shortcut for ASIO no longer applies, and the endpoints differ from
  // those of the first survey.
  EXPECT_GT(rig.system->device_list_reads(HostRole::Asio), reads);
  // The host was WASAPI already, so the survey's line comes alone, without a line for the host.
  EXPECT_EQ(rig.lines.take(), Lines{"ASIO:沒有裝 ASIO 驅動,用 WASAPI"});

  // An explicit ASIO is remembered as well.
  EXPECT_EQ(choose_host(rig.env, AudioSystem::Asio), HostRole::Asio);
  EXPECT_EQ(rig.lines.take(), Lines{"音訊後端:ASIO"});
  const int before = rig.system->device_list_reads(HostRole::Asio);
  EXPECT_EQ(choose_host(rig.env, AudioSystem::Automatic), HostRole::Asio);
  // The remembered ASIO came from the setting and not from a survey, yet it stops the automatic
  // rule from surveying just the same.
  EXPECT_EQ(rig.system->device_list_reads(HostRole::Asio), before);
  EXPECT_EQ(remembered_host(rig.env), HostDecision::Asio);
}

// The survey loads every driver; it is not repeated while the system's endpoints stay the
// same, and it is as soon as they change.
TEST(AudioDrivers, SurveyIsCachedWhileTheEndpointSetIsUnchanged) {
  Rig rig;
  rig.system->set_inventory(HostRole::Asio, Inventory{{duplex("ASIO4ALL v2", 2, 2)}});
  rig.system->set_inventory(HostRole::Wasapi, Inventory{{capture("Mic (A)", 1), render("Speakers (A)", 2)}});
  // A generic driver keeps the answer at WASAPI, so each round reaches the survey check: the first
  // reads the drivers and the other four reuse the result.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(choose_host(rig.env, AudioSystem::Automatic), HostRole::Wasapi);
  EXPECT_EQ(rig.system->device_list_reads(HostRole::Asio), 1);

  rig.system->set_inventory(HostRole::Wasapi, Inventory{{render("Speakers (A)", 2), capture("Mic (A)", 1)}});
  choose_host(rig.env, AudioSystem::Automatic);
  EXPECT_EQ(rig.system->device_list_reads(HostRole::Asio), 1) << "reordering is no change";

  // An interface is plugged in: its endpoints appear, and its driver is found.
  rig.system->set_inventory(HostRole::Asio, Inventory{{duplex("ASIO4ALL v2", 2, 2), duplex("Studio Box", 8, 8)}});
  // The third endpoint is what triggers the new survey; the added driver alone would go unnoticed
  // while the endpoint names stayed the same.
  rig.system->set_inventory(HostRole::Wasapi, Inventory{{capture("Mic (A)", 1), render("Speakers (A)", 2),
                                                         capture("Line (Studio Box)", 8)}});
  rig.lines.take();
  EXPECT_EQ(choose_host(rig.env, AudioSystem::Automatic), HostRole::Asio);
  EXPECT_EQ(rig.system->device_list_reads(HostRole::Asio), 2);
  // The survey's line is logged before the host's, so the change of host is the last line.
  EXPECT_EQ(rig.lines.take().back(), "音訊後端:ASIO");
}

TEST(AudioDrivers, SilentDriverKeepsItsLastCounts) {
  Rig rig;
  rig.system->set_inventory(HostRole::Asio, Inventory{{duplex("Studio Box", 8, 8), duplex("Other", 2, 2)}});
  EXPECT_EQ(asio_drivers(rig.env), (std::vector<AsioDriverInfo>{{"Studio Box", 8, 8}, {"Other", 2, 2}}));
  // Another program holds the driver: it reports no channels for now.
  Inventory held{{duplex("Studio Box", 8, 8), duplex("Other", 2, 2)}};
  held.devices[0].input.reset();
  held.devices[0].output.reset();
  // "Other" loses only its input, to set it apart from "Studio Box", which loses both directions.
  held.devices[1].input.reset();
  rig.system->set_inventory(HostRole::Asio, held);
  // "Studio Box" reads 0 and 0 and gets its cached 8 and 8 back; "Other" still reports 2 outputs,
  // so its 0 inputs stand although the cache holds 2.
  EXPECT_EQ(asio_drivers(rig.env), (std::vector<AsioDriverInfo>{{"Studio Box", 8, 8}, {"Other", 0, 2}}));
  // An empty survey empties the cache.
  rig.system->set_inventory(HostRole::Asio, {});
  EXPECT_TRUE(asio_drivers(rig.env).empty());
  rig.system->set_inventory(HostRole::Asio, held);
  // The same held drivers as before, but the empty survey has wiped the cache, so "Studio Box" has
  // nothing to fall back on and stays at 0 and 0.
  EXPECT_EQ(asio_drivers(rig.env), (std::vector<AsioDriverInfo>{{"Studio Box", 0, 0}, {"Other", 0, 2}}));
}

TEST(AudioDrivers, SmallRules) {
  EXPECT_TRUE(has_own_driver({"ASIO4ALL v2", "Studio Box"}));
  EXPECT_FALSE(has_own_driver({"ASIO4ALL v2", "FlexASIO"}));
  // No names means no own driver, which is how a machine whose drivers all lack inputs ends up on
  // WASAPI.
  EXPECT_FALSE(has_own_driver({}));
  EXPECT_TRUE(same_name_set({"a", "b", "b"}, {"b", "a"}));
  EXPECT_FALSE(same_name_set({"a"}, {"a", "c"}));

  Rig rig;
  log_if_changed(rig.env, "x");
  log_if_changed(rig.env, "x");
  log_if_changed(rig.env, "y");
  log_if_changed(rig.env, "x");
  // Only the latest line is remembered, so "x" is logged again once "y" has come between.
  EXPECT_EQ(rig.lines.take(), (Lines{"x", "y", "x"}));
}

}  // namespace
}  // namespace vt::audio
