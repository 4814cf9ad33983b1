// The room's metronome as a player starts it from the page ("metronome.set" {on, own}), through
// the relay and API stand-ins, into the takes of two test clients in the room: the clicks are in
// the starter's metronome and mix files and in the other player's metronome file, for an account
// that may hold the metronome itself and for one whose clicks the relay plays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "engine/session/session_test_fixture.h"
#include "testing/e2e/client_driver.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using e2e::ClientDriver;
using e2e::Player;
using nlohmann::json;

constexpr double kBeatSamples = 24000;  // the room metronome's 120 BPM at 48 kHz

// The first channel of a 24-bit PCM WAV file as floats, or nothing when it is not one.
std::optional<std::vector<float>> read_wav24(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> b{std::istreambuf_iterator<char>(in), {}};
  const auto u32 = [&](std::size_t at) { return std::uint32_t(b[at]) | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24; };
  const auto u16 = [&](std::size_t at) { return std::uint16_t(b[at] | b[at + 1] << 8); };
  if (b.size() < 12 || std::string(b.begin(), b.begin() + 4) != "RIFF" || std::string(b.begin() + 8, b.begin() + 12) != "WAVE")
    return std::nullopt;
  std::size_t channels = 0;
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const std::string id(b.begin() + at, b.begin() + at + 4);
    const std::size_t size = std::min<std::size_t>(u32(at + 4), b.size() - at - 8);
    if (id == "fmt " && size >= 16) {
      if (u16(at + 8) != 1 || u16(at + 22) != 24) return std::nullopt;
      channels = u16(at + 10);
    } else if (id == "data" && channels > 0) {
      std::vector<float> out;
      for (std::size_t i = at + 8; i + 3 * channels <= at + 8 + size; i += 3 * channels) {
        const std::int32_t v = std::int32_t(std::uint32_t(b[i]) << 8 | std::uint32_t(b[i + 1]) << 16 | std::uint32_t(b[i + 2]) << 24) >> 8;
        out.push_back(float(v) / 8388608.0f);
      }
      return out;
    }
    at += 8 + size + (size & 1);
  }
  return std::nullopt;
}

// Where clicks begin: a sample over the threshold after 4000 quiet ones (a click cut by the
// take's start does not count).
std::vector<std::size_t> onsets(const std::vector<float>& s) {
  std::vector<std::size_t> found;
  std::size_t quiet = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool loud = std::fabs(s[i]) > 0.02f;
    if (loud && quiet > 4000) found.push_back(i);
    quiet = loud ? 0 : quiet + 1;
  }
  return found;
}

// The metronome is in `s`: clicks a whole number of beats apart, of which those on one beat of
// the bar, the accented first beat, are the loud ones. A receiver's jitter buffer moves a click
// by up to its 25 ms, and a stall of a busy machine may shift the ones after it or lose one:
// most gaps lie on the beat, a few may not.
void expect_clicks(const std::vector<float>& s, const std::string& what) {
  std::vector<std::size_t> at = onsets(s);
  while (!at.empty() && at.back() + 1440 > s.size()) at.pop_back();  // cut by the take's end
  ASSERT_GE(at.size(), 5u) << what << ": " << at.size() << " clicks in " << s.size() << " samples";
  std::vector<long> beat{0};
  std::size_t on_beat = 0;
  for (std::size_t k = 1; k < at.size(); ++k) {
    const double gap = double(at[k] - at[k - 1]);
    const long beats = std::max(1L, std::lround(gap / kBeatSamples));
    beat.push_back(beat.back() + beats);
    if (std::fabs(gap - double(beats) * kBeatSamples) <= 1200.0) ++on_beat;
  }
  std::string seen;
  std::vector<float> peaks;
  for (std::size_t k = 0; k < at.size(); ++k) {
    float peak = 0;
    for (std::size_t j = at[k]; j < at[k] + 1440; ++j) peak = std::max(peak, std::fabs(s[j]));
    peaks.push_back(peak);
    seen += std::to_string(at[k]) + "(" + std::to_string(beat[k]) + "):" + std::to_string(peak) + " ";
  }
  EXPECT_GE(double(on_beat), 0.75 * double(at.size() - 1)) << what << ": clicks off the beat: " << seen;
  EXPECT_GE(double(at.size()), 0.8 * double(beat.back() + 1)) << what << ": clicks missing: " << seen;
  std::optional<long> accent;
  for (std::size_t k = 0; k < at.size(); ++k) {
    if (peaks[k] <= 0.24f) continue;  // an unaccented click peaks at 0.6 of an accented one
    if (!accent) accent = beat[k] % 4;
    EXPECT_EQ(beat[k] % 4, *accent) << what << ": a loud click on another beat of the bar: " << seen;
  }
  EXPECT_TRUE(accent) << what << ": no accented click: " << seen;
}

// `o`'s `key`, or null when `o` is no object or has none (the snapshot leaves absent values out).
json field(const json& o, const char* key) { return o.is_object() && o.contains(key) ? o[key] : json(); }

bool has_room_member(const json& state, const std::function<bool(const json&)>& which) {
  const json members = field(field(state, "room_state"), "members");
  return members.is_array() && std::ranges::any_of(members, which);
}

struct MetronomeE2e : ::testing::Test {
  session::testing::Standins standins;
  Player starter, other;

  void SetUp() override { ASSERT_NO_FATAL_FAILURE(standins.start()); }
  void TearDown() override {
    for (Player* p : {&starter, &other})
      if (p->client.ok()) (void)p->client.stop(10s);
  }

  void start(Player& p, const std::string& account) {
    p.account = account;
    ASSERT_NO_FATAL_FAILURE(p.start_client(p.dir.path, standins.url, account, {"--quiet"}));
    // The account (and with it its flags) is known before anything is asked of the room.
    const json s = p.state_until([](const json& s) { return field(s, "account").is_object(); });
    ASSERT_TRUE(field(s, "account").is_object()) << s.dump();
  }

  // Both players in one room, each seeing the other.
  void meet() {
    const json opened = starter.ask("room.open", {{"capacity", 4}, {"minutes", 60}, {"name", "節拍"}});
    ASSERT_TRUE(opened.contains("ok")) << opened.dump();
    const json first = starter.state_until([](const json& s) { return field(s, "room").is_string(); });
    const std::string code = field(first, "room").is_string() ? field(first, "room").get<std::string>() : "";
    ASSERT_EQ(code.size(), 6u) << first.dump();
    ASSERT_EQ(ClientDriver::error_text(starter.ask("presence.set", {{"in_room", true}, {"joined", true}})), "ok");
    ASSERT_EQ(ClientDriver::error_text(other.ask("room.join", {{"code", code}})), "ok");
    ASSERT_EQ(ClientDriver::error_text(other.ask("presence.set", {{"in_room", true}, {"joined", true}})), "ok");
    for (Player* p : {&starter, &other}) {
      const std::string them = p == &starter ? other.account : starter.account;
      const auto named = [&](const json& m) { return m.value("name", "") == them; };
      const json s = p->state_until([&](const json& s) { return has_room_member(s, named); });
      ASSERT_TRUE(has_room_member(s, named)) << p->account << " " << s.dump();
    }
  }

  // The take of `p` once it is at least `seconds` long, stopped; its folder.
  std::filesystem::path take(Player& p, double seconds) {
    const auto long_enough = [&](const json& s) {
      const json length = field(field(s, "recording"), "seconds");
      return length.is_number() && length.get<double>() >= seconds;
    };
    const json s = p.state_until(long_enough);
    EXPECT_TRUE(long_enough(s)) << s.dump();
    EXPECT_EQ(ClientDriver::error_text(p.ask("record.stop")), "ok") << p.account;
    const json done = p.state_until([](const json& s) { return field(field(s, "recording"), "phase") == "saved"; });
    EXPECT_EQ(field(field(done, "recording"), "phase"), "saved") << done.dump();
    return field(field(done, "recording"), "folder").get<std::string>();
  }

  // The starter starts the metronome as the page does and both record it.
  void record_the_metronome(bool holds_it) {
    ASSERT_EQ(ClientDriver::error_text(starter.ask("metronome.set", {{"on", true}, {"own", true}})), "ok");
    // The other player sees it on, and its clicks' source: the holder's own stream, or the
    // relay's when nobody holds it.
    const auto sounding = [&](const json& s) {
      const json metronome = field(field(s, "room_state"), "metronome");
      const json of = field(metronome, "of");
      return field(metronome, "on") == true && of.is_null() != holds_it &&
             has_room_member(s, [&](const json& m) { return field(m, "metronome") == true && field(m, "metronome_of") == of; });
    };
    const json s = other.state_until(sounding);
    ASSERT_TRUE(sounding(s)) << s.dump();
    const json tracks = {{"me", false}, {"members", false}, {"pgm", false}, {"metronome", true}, {"mix", true}};
    for (Player* p : {&starter, &other})
      ASSERT_EQ(ClientDriver::error_text(p->ask("record.start", {{"folder", (p->dir.path / "takes").string()}, {"tracks", tracks}})), "ok") << p->account;
    const auto mine = take(starter, 3.5);
    const auto theirs = take(other, 3.5);
    for (const auto& [folder, file, who] : {std::tuple{mine, "節拍器.wav", "the starter's metronome"},
                                            std::tuple{mine, "混音.wav", "the starter's mix"},
                                            std::tuple{theirs, "節拍器.wav", "the other player's metronome"}}) {
      const auto samples = read_wav24(std::filesystem::path(folder) / file);
      ASSERT_TRUE(samples) << who << ": " << (std::filesystem::path(folder) / file);
      expect_clicks(*samples, who);
    }
  }
};

// Every account but a few: the engine sends the start without `own`, the relay plays the clicks.
TEST_F(MetronomeE2e, ADefaultAccountStartsTheRelaysClicks) {
  ASSERT_NO_FATAL_FAILURE(start(starter, "metro-player"));
  ASSERT_NO_FATAL_FAILURE(start(other, "metro-other"));
  ASSERT_NO_FATAL_FAILURE(meet());
  ASSERT_NO_FATAL_FAILURE(record_the_metronome(false));
}

// An account with the flag holds the metronome: its engine makes the clicks and streams them.
TEST_F(MetronomeE2e, AFlaggedAccountPlaysItsOwnClicksToTheRoom) {
  const std::string line = standins.api_do(json{{"cmd", "account"}, {"name", "metro-holder"}, {"flags", {"metronome-from-player"}}}.dump());
  ASSERT_NE(line.find("\"ok\":true"), std::string::npos) << line;
  ASSERT_NO_FATAL_FAILURE(start(starter, "metro-holder"));
  ASSERT_NO_FATAL_FAILURE(start(other, "metro-other"));
  ASSERT_NO_FATAL_FAILURE(meet());
  ASSERT_NO_FATAL_FAILURE(record_the_metronome(true));
}

}  // namespace
}  // namespace vt
