// The writer and the reader agree on every field of every record: a message whose every
// field holds a value of its own (the field lists make sure of that) reads back equal, both
// as written and in the positional form (the written values in the written order, keys
// dropped).
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/control/control.h"
#include "core/control/control_test_fixture.h"
#include "core/json/json.h"

namespace vt::control {
namespace {

using testing::C;
using testing::written;

// Every field set, none at its default, and no two fields of one type in one record alike,
// so that a field read into another's place shows.
std::vector<Control> full_messages() {
  const Geo geo{"TW", "Taipei", "Xinyi", 1234, "ISP"};
  const SharedPgm song{2, 5, "Song", PgmSource::youtube, true, 12.25, 180.0};
  return {
      C(Ping{.rtt_ms = 12.5,
             .instrument = "bass",
             .pgm = Pgm{PgmTrack::click, 7},
             .metronome = true,
             .at = Spot{3, 4, Facing::left},
             .echo = true,
             .link = LinkTotals{11, 12, 13, 14, 15},
             .roster_seen = 21,
             .t = 22,
             .muted = true,
             .echo_paused = true,
             .net = Net{NetKind::wifi, Wifi{-61, -90, "5", 36, 433.5f}},
             .geo = geo,
             .cb = CallbackSizes{128, 256},
             .jb = {{1, 100, 2, 3}, {4, 5, 6, 7}}}),
      C(MetronomeChange{true, 120.5, 2, 4, 5, 250, true}),
      C(RoomSnapshot{.pgm = song,
                     .pgm_seek = PgmSeek{6, 3, 30.0, true},
                     .pgm_seek_ack = 7,
                     .you = 4,
                     .host = 9,
                     .capacity = 8,
                     .remaining_s = 3600,
                     .metronome = MetronomeState{true, 96.5, 3, 4, 5, 2, 11},
                     .beat_one_ago_ms = 120,
                     .roster = 17,
                     .members = {Presence{4, Spot{1, 2, Facing::down}, true}},
                     .hidden = true,
                     .live = Live{"abc", true, 12},
                     .mixer = 3,
                     .foh = 2,
                     .mix = Segment{31, 32}}),
      C(Roster{3, 1, 2,
               {RosterMember{5, "Ann", "AAAAAAAAAAAAAAAAAAAAAA", "h=3", true, 4, true, Pgm{PgmTrack::click, 6}, true,
                             true, NetKind::hotspot, geo, SeatKind::foh}}}),
      C(Kicked{}),
      C(Closed{CloseReason::listen_stopped}),
      C(TakePgm{}),
      C(PgmUpdate{SharedPgm{1, 2, "x", PgmSource::youtube, true, 3.5, 60.5}, 8, 3}),
      C(PgmSync{5, song, PgmSeek{2, 9, 4.5, true}, 10}),
      C(SeekPgm{3, 2, 11, 42.5, true}),
      C(PgmTaken{6}),
      C(Pong{1000, 250, {PongMember{1, 23.5, {10, 1, 2, 300, 9}, {11, 3, 4, 400, 12}}}}),
      C(Move{Spot{10, 20, Facing::right}}),
      C(Moved{7, Spot{5, 6, Facing::down}}),
      C(Refused{RefuseReason::foh_taken}),
      C(Leave{}),
      C(Reveal{}),
      C(AudienceSpots{1, 2, {AudienceSpot{30, 5, 6, Facing::down}}}),
      C(Segment{41, 17}),
      C(LiveMixChange{-3.5f, {FaderChange{1, -6.0f, 0.25f, true}}, 30}),
      C(LiveMix{9, -2.5f, {{1, -6.0f, -1.0f, true}}, 40}),
      C(Solo{SoloAction::host_pass, 3, 12}),
      C(SoloSync{SoloState{7, 3, {4, 5}}, 2}),
      C(Emote{EmoteKind::whistle}),
      C(Emoted{8, EmoteKind::clap}),
  };
}

// The tree with every object turned into the array of its values, in their order.
void put_positional(json::Writer& w, const json::Value& v) {
  switch (v.kind) {
    case json::Kind::null: w.null(); return;
    case json::Kind::boolean: w.boolean(v.b); return;
    case json::Kind::u64: w.u64(v.u); return;
    case json::Kind::i64: w.i64(v.i); return;
    case json::Kind::f64: w.f64(v.d); return;
    case json::Kind::text: w.text(v.s); return;
    case json::Kind::array:
      w.begin_array();
      for (const json::Value& e : v.items) put_positional(w, e);
      w.end_array();
      return;
    case json::Kind::object:
      w.begin_array();
      for (const json::Member& m : v.members) put_positional(w, m.second);
      w.end_array();
      return;
  }
}

std::string positional(const std::string& text) {
  const auto tree = json::parse(text);
  if (!tree) return {};
  std::vector<std::uint8_t> out;
  json::Writer w(out);
  put_positional(w, *tree);
  return std::string(out.begin(), out.end());
}

// Through the field lists: every field of `r` and of the records in it is off its default, and
// no two fields of one type (booleans aside) in one record are alike.
template <Record R>
void expect_full(const R& r);
template <class T>
void expect_full(const std::optional<T>& v);
template <class T>
void expect_full(const std::vector<T>& v);
template <class T>
void expect_full(const T&) {}

template <class T>
void expect_full(const std::optional<T>& v) {
  if (v) expect_full(*v);
}
template <class T>
void expect_full(const std::vector<T>& v) {
  for (const T& e : v) expect_full(e);
}
// Fails where a later-named field of `r` of the same type holds what `member` holds.
template <Record R, class M>
void expect_unlike_the_others(const R& r, std::string_view key, M R::*member) {
  if constexpr (!std::is_same_v<M, bool>) {
    R::fields([&](std::string_view other, auto other_member, auto) {
      if constexpr (std::is_same_v<decltype(other_member), M R::*>) {
        if (key < other) {
          EXPECT_FALSE(r.*member == r.*other_member) << R::kName << "." << key << " is " << other;
        }
      }
    });
  }
}

template <Record R>
void expect_full(const R& r) {
  R::fields([&](std::string_view key, auto member, auto) {
    EXPECT_FALSE(at_default(r.*member)) << R::kName << "." << key << " is at its default";
    expect_full(r.*member);
    expect_unlike_the_others(r, key, member);
  });
}

TEST(ControlFields, TheFullMessagesHoldEveryFieldWithAValueOfItsOwn) {
  for (const Control& message : full_messages()) {
    std::visit([](const auto& body) { expect_full(body); }, message.v);
  }
}

TEST(ControlFields, EveryFieldOfEveryRecordReadsBackAsWrittenAndInWrittenOrder) {
  std::vector<bool> seen(std::variant_size_v<decltype(Control::v)>, false);
  for (const Control& message : full_messages()) {
    seen[message.v.index()] = true;
    const std::string text = written(message);
    const auto back = read_json(text);
    ASSERT_TRUE(back.has_value()) << text << " -> " << back.error().message;
    EXPECT_EQ(*back, message) << text;

    // The reader takes an array of the fields in its own order: that order is the writer's.
    const std::string in_order = positional(text);
    const auto back_in_order = read_json(in_order);
    ASSERT_TRUE(back_in_order.has_value()) << in_order << " -> " << back_in_order.error().message;
    EXPECT_EQ(*back_in_order, message) << in_order;
  }
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "no message " << tag(i);
}

}  // namespace
}  // namespace vt::control
