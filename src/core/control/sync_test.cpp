/*
 * Checks the serial-number rules and the two stateful steps, roster assembly and seek application,
 * at the edges where their answer changes. Roster tests feed short sequences of pieces to one
 * collector and look at the returned list and the collector's fields; call order matters, since
 * each call builds on the state left by the last. The seek and number rules run from case tables,
 * whose failure message names the row or its numbers, or from direct calls.
 */
#include "core/control/sync.h"

#include <gtest/gtest.h>
#include <string>

namespace vt::sync {
namespace {

// Builds a roster piece whose member names follow from the ids, 7 giving "m7", so a test needs to
// state only ids.
control::Roster piece(std::uint32_t v, std::uint8_t part, std::uint8_t of,
                      std::initializer_list<std::uint16_t> ids) {
  control::Roster r{.v = v, .part = part, .of = of, .members = {}};
  for (auto id : ids) r.members.push_back({.id = id, .name = "m" + std::to_string(id)});
  return r;
}

std::vector<std::uint16_t> ids(const std::vector<control::RosterMember>& members) {
  std::vector<std::uint16_t> out;
  for (const auto& m : members) out.push_back(m.id);
  return out;
}

TEST(RosterNewer, SerialComparison) {
  struct Case { std::uint32_t a, b; bool newer; };
  // The answer flips between a distance of 2147483646 and 2147483647; 0 against 4294967295 is a
  // distance of 1.
  const Case cases[] = {
      {11, 10, true},  {10, 10, false}, {9, 10, false},
      {0, 4294967295u, true},               // wraps
      {2147483646u, 0, true},               // farthest still newer
      {2147483647u, 0, false},              // half-way is not newer
      {2147483648u, 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(roster_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(RosterPieces, PiecesCompleteInPartOrderWhateverTheArrivalOrder) {
  RosterPieces p;
  // Part 2 comes first and sizes the collection to three slots; ids 1, 2, 5, 7 come out only if
  // joining goes by slot, not by arrival, which would give 7, 1, 2, 5.
  EXPECT_FALSE(offer_roster_piece(p, piece(3, 2, 3, {7})));
  EXPECT_FALSE(offer_roster_piece(p, piece(3, 0, 3, {1, 2})));
  auto done = offer_roster_piece(p, piece(3, 1, 3, {5}));
  ASSERT_TRUE(done);
  EXPECT_EQ(ids(*done), (std::vector<std::uint16_t>{1, 2, 5, 7}));
  EXPECT_EQ(p.completed, 3u);
}

TEST(RosterPieces, SinglePieceAndEmptyMembers) {
  RosterPieces p;
  auto done = offer_roster_piece(p, piece(1, 0, 1, {}));
  // An empty list still fills its slot, so the result holds a value with no members, unlike the
  // nullopt of an unfinished version.
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->empty());
}

TEST(RosterPieces, BadPartNumbersAreDropped) {
  RosterPieces p;
  EXPECT_FALSE(offer_roster_piece(p, piece(1, 0, 0, {1})));  // "of" 0
  EXPECT_FALSE(offer_roster_piece(p, piece(1, 2, 2, {1})));  // part not below of
  EXPECT_FALSE(p.collecting);
}

TEST(RosterPieces, CompletedVersionDropsOlderAndEqualPieces) {
  RosterPieces p;
  ASSERT_TRUE(offer_roster_piece(p, piece(10, 0, 1, {1})));
  // Equal numbers have distance 0, which isn't newer, so member 2 can't replace the finished
  // version 10.
  EXPECT_FALSE(offer_roster_piece(p, piece(10, 0, 1, {2})));
  EXPECT_FALSE(offer_roster_piece(p, piece(9, 0, 1, {2})));
  EXPECT_FALSE(p.collecting);
  EXPECT_FALSE(offer_roster_piece(p, piece(11, 0, 2, {2})));  // starts a collection
  EXPECT_EQ(p.collecting, 11u);
}

TEST(RosterPieces, OlderPieceDroppedNewerPieceRestartsCollection) {
  RosterPieces p;
  ASSERT_FALSE(offer_roster_piece(p, piece(12, 0, 2, {1})));
  // This piece carries part 1 of 2, the one version 12 still lacks, so storing it by mistake would
  // complete a mixed list.
  EXPECT_FALSE(offer_roster_piece(p, piece(11, 1, 2, {9})));  // older: dropped
  EXPECT_EQ(p.collecting, 12u);
  EXPECT_FALSE(offer_roster_piece(p, piece(13, 1, 2, {3})));  // newer: throws 12 away
  EXPECT_EQ(p.collecting, 13u);
  // Part 0 of version 12 is gone: version 13 needs its own part 0.
  auto done = offer_roster_piece(p, piece(13, 0, 2, {2}));
  ASSERT_TRUE(done);
  EXPECT_EQ(ids(*done), (std::vector<std::uint16_t>{2, 3}));
}

TEST(RosterPieces, SameVersionWithOtherPartCountRestartsAndFilledSlotIsReplaced) {
  RosterPieces p;
  ASSERT_FALSE(offer_roster_piece(p, piece(5, 0, 3, {1})));
  ASSERT_FALSE(offer_roster_piece(p, piece(5, 0, 2, {2})));  // "of" changed: restart
  ASSERT_FALSE(offer_roster_piece(p, piece(5, 0, 2, {4})));  // same slot: replaced
  // Id 1 went with the three-slot collection and id 2 was overwritten, so only 4 and 6 remain; the
  // two-slot count lets this piece finish it.
  auto done = offer_roster_piece(p, piece(5, 1, 2, {6}));
  ASSERT_TRUE(done);
  EXPECT_EQ(ids(*done), (std::vector<std::uint16_t>{4, 6}));
}

TEST(RosterPieces, VersionWrapsToZero) {
  RosterPieces p;
  ASSERT_TRUE(offer_roster_piece(p, piece(4294967295u, 0, 1, {1})));
  EXPECT_TRUE(offer_roster_piece(p, piece(0, 0, 1, {2})));
}

TEST(VersionRules, PgmSyncAndSoloState) {
  EXPECT_TRUE(pgm_sync_applies(std::nullopt, 123));
  EXPECT_TRUE(pgm_sync_applies(7, 7));    // equal applied again
  EXPECT_TRUE(pgm_sync_applies(7, 8));
  EXPECT_FALSE(pgm_sync_applies(7, 6));   // smaller ignored
  EXPECT_TRUE(pgm_sync_applies(4294967295u, 0));

  EXPECT_TRUE(solo_state_applies(std::nullopt, 0));
  EXPECT_FALSE(solo_state_applies(5, 5));  // equal ignored
  EXPECT_FALSE(solo_state_applies(5, 4));
  EXPECT_TRUE(solo_state_applies(5, 6));
  EXPECT_TRUE(solo_state_applies(4294967295u, 0));
  // A distance of 0x7fffffff is one past the largest accepted step, 0x7ffffffe.
  EXPECT_FALSE(solo_state_applies(0, 0x7fffffffu));
}

TEST(VersionRules, SoloRequestSettledByEqualOrLaterAck) {
  struct Case { std::uint32_t request, ack; bool settled; };
  // In the wrapped rows, request 0 is one ahead of ack 4294967295 and stays open, while request
  // 4294967295 is one behind ack 0 and is settled.
  const Case cases[] = {{1, 0, false}, {1, 1, true}, {1, 2, true}, {0, 4294967295u, false},
                        {4294967295u, 0, true}};
  for (const auto& c : cases)
    EXPECT_EQ(solo_request_settled(c.request, c.ack), c.settled) << c.request << " ack " << c.ack;
}

TEST(VersionRules, PendingSeekSettledByAckGoneTrackOrOtherSong) {
  const control::SeekPgm pending{.owner = 4, .song_id = 2, .request = 9, .seconds = {}, .playing = true};
  const control::SharedPgm track{.owner = 4, .song_id = 2, .music = "a", .source = control::PgmSource::file,
                                 .playing = true, .position_s = 1, .length_s = 10};
  // Each copy differs from the track in one field, and its row has no ack, so only that field can
  // settle the seek.
  auto other_owner = track;
  other_owner.owner = 5;
  auto other_song = track;
  other_song.song_id = 3;
  struct Case { const char* name; control::PgmSync sync; bool settled; };
  const Case cases[] = {
      {"acknowledged", {.v = 1, .pgm = track, .seek = {}, .ack = 9}, true},
      {"older ack", {.v = 1, .pgm = track, .seek = {}, .ack = 8}, false},
      {"no ack", {.v = 1, .pgm = track, .seek = {}, .ack = {}}, false},
      {"track gone", {.v = 1, .pgm = {}, .seek = {}, .ack = {}}, true},
      {"other owner", {.v = 1, .pgm = other_owner, .seek = {}, .ack = {}}, true},
      {"other song", {.v = 1, .pgm = other_song, .seek = {}, .ack = {}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(pending_seek_settled(pending, c.sync), c.settled) << c.name;
}

TEST(ApplySeek, PositionAndPlayState) {
  struct Case {
    const char* name;
    OwnedTrack before;
    control::PgmSeek seek;
    bool applied;
    double position;
    bool playing;
  };
  // Request 5 is one step ahead of last_request 4, so rows with song 3, request 5 and a length are
  // applied.
  const OwnedTrack base{.song_id = 3, .length_s = 100.0, .position_s = 50, .playing = false, .last_request = 4};
  auto at_end = base;
  at_end.position_s = 100;
  auto no_length = base;
  no_length.length_s.reset();
  auto wrapped = base;
  wrapped.last_request = 4294967295u;
  const Case cases[] = {
      {"negative clamps to 0", base, {.song_id = 3, .request = 5, .seconds = -5.0, .playing = {}}, true, 0, false},
      {"beyond length clamps", base, {.song_id = 3, .request = 5, .seconds = 500.0, .playing = {}}, true, 100, false},
      {"seek keeps play state", base, {.song_id = 3, .request = 5, .seconds = 10.0, .playing = {}}, true, 10, false},
      {"play keeps position", base, {.song_id = 3, .request = 5, .seconds = {}, .playing = true}, true, 50, true},
      {"play at end restarts", at_end, {.song_id = 3, .request = 5, .seconds = {}, .playing = true}, true, 0, true},
      {"other song ignored", base, {.song_id = 2, .request = 5, .seconds = 1.0, .playing = true}, false, 50, false},
      {"no length ignored", no_length, {.song_id = 3, .request = 5, .seconds = 1.0, .playing = {}}, false, 50, false},
      {"equal request ignored", base, {.song_id = 3, .request = 4, .seconds = 1.0, .playing = {}}, false, 50, false},
      {"request 0 after max", wrapped, {.song_id = 3, .request = 0, .seconds = 1.0, .playing = {}}, true, 1, false},
  };
  for (const auto& c : cases) {
    // The table is const and apply_seek changes its argument; a fresh copy also keeps rows from
    // affecting each other.
    OwnedTrack t = c.before;
    EXPECT_EQ(apply_seek(t, c.seek), c.applied) << c.name;
    EXPECT_DOUBLE_EQ(t.position_s, c.position) << c.name;
    EXPECT_EQ(t.playing, c.playing) << c.name;
    // A refused seek must leave last_request alone, or a later valid request could be taken for an
    // old one.
    EXPECT_EQ(t.last_request, c.applied ? c.seek.request : c.before.last_request) << c.name;
  }
}

}  // namespace
}  // namespace vt::sync
