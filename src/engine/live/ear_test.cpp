#include "engine/live/ear.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace vt::ear {
namespace {

struct Rig {
  std::unique_ptr<cells::Taps> taps = std::make_unique<cells::Taps>();
  EarState ear;
  live::LiveMixer& mixer() { return taps->ear.mixer; }
  // The delay-line lengths in frames, by source id.
  std::vector<std::pair<std::uint16_t, std::size_t>> delays() {
    std::vector<std::pair<std::uint16_t, std::size_t>> out;
    for (const auto& d : mixer().delays) out.emplace_back(d.id, d.frames.size() / 2);
    return out;
  }
};

using Delays = std::vector<std::pair<std::uint16_t, std::size_t>>;

TEST(Ear, AlignmentFollowsTheChangeRule) {
  Rig rig;
  struct Step {
    Figure figure;
    bool changed;
    Delays delays;
  } steps[] = {
      {{true, 7, 900}, true, {{7, 900}}},    // from unknown: always
      {{true, 7, 1000}, false, {{7, 900}}},  // measured from the applied 900
      {{true, 7, 1140}, false, {{7, 900}}},
      {{true, 7, 1141}, true, {{7, 1141}}},
      {{true, 9, 1141}, true, {{9, 1141}}},  // another source: the old line goes
      {{false, 9, 1141}, true, {}},          // no longer a live source: its line is removed
      {{false, 9, 1381}, false, {}},         // neither is one: only a move beyond 240 counts
      {{false, 9, 1382}, true, {}},
      {{true, 9, 0}, true, {}},              // a delay of 0 leaves no line
  };
  for (const Step& s : steps) {
    EXPECT_EQ(update_alignment(*rig.taps, rig.ear, s.figure), s.changed) << s.figure.source << " " << s.figure.delay;
    EXPECT_EQ(rig.delays(), s.delays) << s.figure.source << " " << s.figure.delay;
    EXPECT_EQ(rig.taps->ear.own.own_id.load(), s.figure.live_source ? s.figure.source : own_track::kNoOwnTrack);
  }
}

TEST(Ear, TheRelaysMixIsAppliedOnceUntilALocalChange) {
  Rig rig;
  const std::vector<control::LiveMixFader> faders{{3, -6.0f, 0.5f, false}, {4, 0.0f, 0.0f, true}};
  EXPECT_TRUE(on_control(*rig.taps, rig.ear, -2.0f, 10, faders));
  EXPECT_EQ(rig.mixer().state.master_db, -2.0f);
  EXPECT_EQ(rig.mixer().state.reverb, 10);
  ASSERT_EQ(rig.mixer().state.faders.size(), 2u);
  // A local change lays itself over the ear's settings at once.
  set_mix(*rig.taps, rig.ear, control::LiveMixChange{.master_db = std::nullopt, .faders = {{.id = 3, .db = -12.0f}}, .reverb = std::nullopt});
  EXPECT_EQ(rig.mixer().state.faders[0].db, -12.0f);
  EXPECT_EQ(rig.mixer().state.faders[0].pan, 0.5f);
  // The relay's same mix again now applies (the local change is overridden by it) ...
  EXPECT_TRUE(on_control(*rig.taps, rig.ear, -2.0f, 10, faders));
  EXPECT_EQ(rig.mixer().state.faders[0].db, -6.0f);
  // ... and a repeat of it does nothing.
  rig.mixer().state.reverb = 77;  // would be put back by an applied mix
  EXPECT_FALSE(on_control(*rig.taps, rig.ear, -2.0f, 10, faders));
  EXPECT_EQ(rig.mixer().state.reverb, 77);
  // Any difference applies: order, a level by a hair, a mute.
  auto swapped = faders;
  std::swap(swapped[0], swapped[1]);
  EXPECT_TRUE(on_control(*rig.taps, rig.ear, -2.0f, 10, swapped));
  auto nudged = swapped;
  nudged[0].db = std::nextafter(nudged[0].db, 1.0f);
  EXPECT_TRUE(on_control(*rig.taps, rig.ear, -2.0f, 10, nudged));
  EXPECT_TRUE(on_control(*rig.taps, rig.ear, -2.0f, 11, nudged));
}

TEST(Ear, ANewLinkResetsSwitchesSettingsAndAlignment) {
  Rig rig;
  set_switches(*rig.taps, false, true, true);
  EXPECT_FALSE(rig.taps->ear_cdn.load());  // cdn only together with live
  set_switches(*rig.taps, true, true, true);
  EXPECT_TRUE(rig.taps->ear_cdn.load());
  rig.taps->listener_running.store(true);
  EXPECT_TRUE(on_control(*rig.taps, rig.ear, -2.0f, 10, {{3, -6.0f, 0.5f, false}}));
  EXPECT_TRUE(update_alignment(*rig.taps, rig.ear, {true, 7, 900}));
  reset_for_link(*rig.taps, rig.ear);
  EXPECT_FALSE(rig.taps->ear_live.load());
  EXPECT_FALSE(rig.taps->ear_meter.load());
  EXPECT_FALSE(rig.taps->ear_cdn.load());
  EXPECT_FALSE(rig.taps->listener_running.load());
  EXPECT_EQ(rig.taps->ear.own.own_id.load(), own_track::kNoOwnTrack);
  EXPECT_TRUE(rig.mixer().state.faders.empty());
  EXPECT_TRUE(rig.delays().empty());
  // The same mix as before the reset is applied again, and the alignment starts from unknown.
  EXPECT_TRUE(on_control(*rig.taps, rig.ear, -2.0f, 10, {{3, -6.0f, 0.5f, false}}));
  EXPECT_TRUE(update_alignment(*rig.taps, rig.ear, {true, 7, 900}));
}

}  // namespace
}  // namespace vt::ear
