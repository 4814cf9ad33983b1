/*
 * Tests taking, unloading, seeking and reporting the backing track against an engine core built in
 * memory. The fixture holds a link that is not connected until a test installs a key, and lets
 * tests set the room's view and the pending track directly. Most steps run through the public
 * functions and are then checked on the shared state: position, length, play flag, song id and
 * request slot. The last two tests need no link and check the frame conversion and the discard on
 * their own.
 */
#include "engine/session/pgm_control.h"

#include <gtest/gtest.h>

#include "engine/session/engine_core.h"
#include "engine/session/session.h"

namespace vt::pgm_control {
namespace {

// The refusal's text, empty on success.
template <class T>
std::string refusal(const std::expected<T, std::string>& r) {
  return r ? std::string() : r.error();
}

// Two samples per frame for two channels, so the frame count asked for is the length that an
// install stores.
pgm_state::Track track_of(std::uint64_t frames, std::string name = "練習曲") {
  pgm_state::Track t;
  t.samples.assign(frames * 2, 100);
  t.channels = 2;
  t.name = std::move(name);
  t.source = control::PgmSource::youtube;
  return t;
}

struct ControlRig : ::testing::Test {
  void SetUp() override {
    core->session.log = [](std::string_view) {};
    auto made = session::first_link("測試者", packet::RoomCode{});
    ASSERT_TRUE(made) << made.error();
    link = *made;
    core->link_cell.store(link);
  }
  // The opener is shared state outside the fixture, so a test's replacement would leak into the
  // next test. Restoring it here also covers a test that stops early on a failed ASSERT.
  void TearDown() override { pgm::child_socket_opener() = pgm::open_child_sockets; }

  // Installing a send key is all that connected_link looks for; no server is involved.
  void connect() {
    crypto::Key key;
    key.bytes.fill(7);
    ASSERT_TRUE(link::install_key(link->crypto, 0x31, key.view()));
  }
  // By default this member is number 4, so a track with owner 4 is the member's own and owner 9 is
  // someone else's.
  void room(std::optional<control::SharedPgm> pgm, std::uint16_t you = 4, bool hidden = false) {
    std::lock_guard hold(link->view_lock);
    link->room_view = session::RoomView{.pgm = std::move(pgm), .you = you, .hidden = hidden};
  }
  void pend(pgm_state::Track t) {
    std::lock_guard hold(core->pgm.loads->lock);
    core->pgm.loads->pending = std::move(t);
  }
  bool has_pending() {
    std::lock_guard hold(core->pgm.loads->lock);
    return core->pgm.loads->pending.has_value();
  }

  std::shared_ptr<engine_core::EngineCore> core = std::make_shared<engine_core::EngineCore>();
  std::shared_ptr<session::RelayLink> link;
};

// Walks through the refusals in the order the code checks them, first no key, then no pending
// track, and then a take that succeeds. The name and the position are set beforehand so that
// clearing them can be seen.
TEST_F(ControlRig, TakeInstallsThePendingTrackAndPlaysIt) {
  EXPECT_EQ(refusal(take_or_play(engine_core::state_parts(*core), true)), "還沒連上伺服器");
  connect();
  EXPECT_EQ(refusal(take_or_play(engine_core::state_parts(*core), true)), "沒有待播放的歌");
  {
    std::lock_guard hold(link->pgm_lock);
    link->pgm_taken_by = "Bob";
  }
  pend(track_of(48000));
  // A leftover position inside the new track's 48000 frames: were it not reset by the install,
  // play would start at frame 999.
  core->pgm.position = 999;
  ASSERT_TRUE(take_or_play(engine_core::state_parts(*core), true));
  pgm_state::PgmState& p = core->pgm;
  EXPECT_FALSE(has_pending());
  EXPECT_EQ(p.length.load(), 48000u);
  EXPECT_EQ(p.position.load(), 0u);
  EXPECT_EQ(p.playing.load(), 1);
  // The count starts at 0 and the first install makes it 1.
  EXPECT_EQ(p.song_id.load(), 1u);
  EXPECT_TRUE(p.child.load());
  {
    std::lock_guard hold(p.socket_lock);
    EXPECT_TRUE(p.send_socket);
  }
  EXPECT_TRUE(core->session.pgm_owned.load());
  {
    std::lock_guard hold(core->session.pgm_taken_lock);
    EXPECT_TRUE(core->session.pgm_taken_at);
  }
  std::lock_guard hold(link->pgm_lock);
  EXPECT_FALSE(link->pgm_taken_by);
}

TEST_F(ControlRig, PlayAtTheEndStartsAgainAndAnEmptyTrackStaysStopped) {
  connect();
  pend(track_of(4800));
  ASSERT_TRUE(take_or_play(engine_core::state_parts(*core), true));
  // Puts the track exactly at its end, stopped, as if it had played out.
  core->pgm.playing = 0;
  core->pgm.position = 4800;
  ASSERT_TRUE(take_or_play(engine_core::state_parts(*core), false));
  EXPECT_EQ(core->pgm.position.load(), 0u);
  EXPECT_EQ(core->pgm.playing.load(), 1);
  // An empty track installs normally, taking song id 2 and length 0, and the call succeeds
  // although nothing plays.
  pend(track_of(0));
  ASSERT_TRUE(take_or_play(engine_core::state_parts(*core), true));
  EXPECT_EQ(core->pgm.song_id.load(), 2u);
  EXPECT_EQ(core->pgm.length.load(), 0u);
  EXPECT_EQ(core->pgm.playing.load(), 0);
}

TEST_F(ControlRig, ASocketFailureKeepsThePreparedTrackPending) {
  connect();
  // Fails the first install at the point where it needs sockets, after the pending track has
  // already been moved out of its slot.
  pgm::child_socket_opener() = [](const std::optional<udp::Address>&) -> std::expected<pgm::ChildSockets, std::string> {
    return std::unexpected(std::string("沒有 socket 了"));
  };
  pend(track_of(48000));
  EXPECT_EQ(refusal(take_or_play(engine_core::state_parts(*core), true)), "沒有 socket 了");
  EXPECT_TRUE(has_pending());
  EXPECT_FALSE(core->pgm.track);
  // The failure comes before the swap and the id change, so the room's idea of the current song
  // stays valid.
  EXPECT_EQ(core->pgm.song_id.load(), 0u);
  pgm::child_socket_opener() = pgm::open_child_sockets;
  // The same track is taken again without a new load, which shows that the failed attempt handed
  // it back whole.
  EXPECT_TRUE(take_or_play(engine_core::state_parts(*core), true));
  EXPECT_FALSE(has_pending());
}

TEST_F(ControlRig, UnloadInstallsNothingUnderANewSongId) {
  connect();
  pend(track_of(48000));
  ASSERT_TRUE(take_or_play(engine_core::state_parts(*core), true));
  // No track means no sockets are needed. The id still advances from 1 to 2, so requests aimed at
  // the unloaded song no longer match.
  ASSERT_TRUE(install_track(core->pgm, core->link_cell, std::nullopt));
  EXPECT_FALSE(core->pgm.track);
  EXPECT_EQ(core->pgm.length.load(), 0u);
  EXPECT_EQ(core->pgm.playing.load(), 0);
  EXPECT_EQ(core->pgm.song_id.load(), 2u);
  EXPECT_TRUE(core->pgm.child.load());  // the socket lives on
}

// Covers the three outcomes in turn: refused, handled locally, or stored as a request for the
// owner. Requests pile onto one slot through the test, so the expected numbers depend on the order
// of the calls.
TEST_F(ControlRig, SeekOrPlayChecksTheRoomsTrackAndRoutesTheRequest) {
  connect();
  pend(track_of(480000));  // ten seconds, our song 1
  ASSERT_TRUE(take_or_play(engine_core::state_parts(*core), true));
  const control::SharedPgm ours{.owner = 4, .song_id = 1, .music = "x", .length_s = 10.0};
  const control::SharedPgm theirs{.owner = 9, .song_id = 5, .music = "y", .length_s = 20.0};
  room(std::nullopt);
  EXPECT_EQ(refusal(seek_or_play(engine_core::state_parts(*core), 4, 1, 2.0, std::nullopt)), "現在沒有共享的伴奏");
  room(ours);
  // Owner and song id must both match; this call has the wrong song and the next one the wrong
  // owner.
  EXPECT_EQ(refusal(seek_or_play(engine_core::state_parts(*core), 4, 2, 2.0, std::nullopt)), "伴奏已經換歌了,請再試一次");
  EXPECT_EQ(refusal(seek_or_play(engine_core::state_parts(*core), 9, 1, 2.0, std::nullopt)), "伴奏已經換歌了,請再試一次");
  // Our own: the position moves here, limited to the room's length.
  EXPECT_EQ(seek_or_play(engine_core::state_parts(*core), 4, 1, 2.5, std::nullopt), true);
  // 2.5 s at 48000 frames a second is 120000.
  EXPECT_EQ(core->pgm.position.load(), 120000u);
  EXPECT_EQ(seek_or_play(engine_core::state_parts(*core), 4, 1, 99.0, std::nullopt), true);
  // 99 s is first cut to the room's 10 s, which is 480000 frames, the very end of the track.
  EXPECT_EQ(core->pgm.position.load(), 480000u);
  // Another member's: a numbered request, its seconds limited to the room's length.
  room(theirs);
  // 25 s is cut to the 20 s length of the other member's track. The false result means the request
  // was stored, not that the call failed.
  EXPECT_EQ(seek_or_play(engine_core::state_parts(*core), 9, 5, 25.0, false), false);
  EXPECT_EQ(seek_to_send(core->pgm, link->link_id),
            (control::SeekPgm{.owner = 9, .song_id = 5, .request = 1, .seconds = 20.0, .playing = false}));
  // Replaces request 1 before it was acknowledged. The new one carries no seconds, so the old 20 s
  // are not merged into it.
  EXPECT_EQ(seek_or_play(engine_core::state_parts(*core), 9, 5, std::nullopt, true), false);
  EXPECT_EQ(seek_to_send(core->pgm, link->link_id),
            (control::SeekPgm{.owner = 9, .song_id = 5, .request = 2, .playing = true}));
  // With length -3 the upper bound becomes 0, so the clamp keeps a valid range and 4 s turns into
  // 0.
  room(control::SharedPgm{.owner = 9, .song_id = 5, .length_s = -3}, 4);
  EXPECT_EQ(seek_or_play(engine_core::state_parts(*core), 9, 5, 4.0, std::nullopt), false);
  EXPECT_EQ(seek_to_send(core->pgm, link->link_id)->seconds, 0.0);
  // The refusal comes before the slot is touched, so request 3 is still waiting when the last
  // check asks for it on another link.
  room(theirs, 4, true);
  EXPECT_EQ(refusal(seek_or_play(engine_core::state_parts(*core), 9, 5, 1.0, std::nullopt)), "隱身中不能控制別人的伴奏,先現身");
  // A new link drops the request before it is sent.
  EXPECT_FALSE(seek_to_send(core->pgm, link->link_id + 1));
}

TEST_F(ControlRig, TheUpdateReportsTheOwnedTrack) {
  pgm_state::PgmState& p = core->pgm;
  // With no track there is still a numbered report, so the sequence moves to 1. The call also ties
  // the seek fields to link 1, which the later calls rely on.
  control::PgmUpdate none = build_update(p, 4, 1);
  EXPECT_EQ(none, (control::PgmUpdate{.pgm = std::nullopt, .seq = 1, .seek_ack = 0}));
  connect();
  // The 85-letter name is longer than the label may be; the report is expected to carry 80
  // letters.
  pend(track_of(96000, std::string(85, 'a')));
  ASSERT_TRUE(take_or_play(engine_core::state_parts(*core), true));
  // The position is limited to 96000 frames in the report, giving 2.0 s; the stored value is not
  // changed.
  p.position = 200000;  // past the end: reported at the end
  {
    std::lock_guard hold(p.seek_lock);
    // Set by hand after the take, because the install resets it to 0. It survives the next report,
    // which uses the same link id 1.
    p.seek_ack = 6;
  }
  const control::PgmUpdate u = build_update(p, 4, 1);
  ASSERT_TRUE(u.pgm);
  EXPECT_EQ(*u.pgm, (control::SharedPgm{.owner = 4, .song_id = 1, .music = std::string(80, 'a'),
                                        .source = control::PgmSource::youtube, .playing = true, .position_s = 2.0,
                                        .length_s = 2.0}));
  EXPECT_EQ(u.seq, 2u);
  EXPECT_EQ(u.seek_ack, 6u);
  EXPECT_EQ(build_update(p, 4, 2).seek_ack, 0u);  // a new link starts the acknowledgements afresh
}

// Each case starts from a fresh state with request 1 for owner 9 and song 5, and changes one thing
// about the sync. A fresh state has link id 0, so the cases with link 0 keep the request past
// follow_link, and the one with link 1 loses it there although the room still matches.
TEST_F(ControlRig, TheSyncDropsASettledRequest) {
  const control::SharedPgm room_pgm{.owner = 9, .song_id = 5};
  struct Case {
    const char* name;
    std::optional<std::uint32_t> ack;
    std::optional<control::SharedPgm> room;
    std::uint64_t link_id;
    bool kept;
  };
  const Case cases[] = {
      {"acknowledged", 1, room_pgm, 0, false},
      {"another acknowledgement", 7, room_pgm, 0, true},
      {"no acknowledgement", std::nullopt, room_pgm, 0, true},
      {"the room has no track", std::nullopt, std::nullopt, 0, false},
      {"another owner", std::nullopt, control::SharedPgm{.owner = 3, .song_id = 5}, 0, false},
      {"another song", std::nullopt, control::SharedPgm{.owner = 9, .song_id = 6}, 0, false},
      {"another link", std::nullopt, room_pgm, 1, false},
  };
  for (const Case& c : cases) {
    pgm_state::PgmState p;
    p.seek_request = pgm_state::SeekRequest{.song_id = 5, .request = 1, .owner = 9};
    check_seek_request(p, c.link_id, c.ack, c.room);
    EXPECT_EQ(p.seek_request.has_value(), c.kept) << c.name;
  }
}

// The steps build on one another: each expected position and play state includes what the earlier
// requests left behind, and the three rejected ones must change nothing.
TEST_F(ControlRig, ARelayedSeekAppliesOnlyNewerRequestsForThisSong) {
  connect();
  pend(track_of(480000));
  ASSERT_TRUE(take_or_play(engine_core::state_parts(*core), true));
  pgm_state::PgmState& p = core->pgm;
  const std::uint64_t id = link->link_id;
  const auto seek = [&](std::uint32_t song, std::uint32_t request, std::optional<double> s, std::optional<bool> play) {
    apply_relayed_seek(p, id, control::PgmSeek{.song_id = song, .request = request, .seconds = s, .playing = play});
  };
  // 2 s is frame 96000. The accepted number 3 is what the next calls are measured against.
  seek(1, 3, 2.0, false);
  EXPECT_EQ(p.position.load(), 96000u);
  EXPECT_EQ(p.playing.load(), 0);
  seek(1, 3, 5.0, true);  // the same request again
  seek(1, 2, 5.0, true);  // an older one
  seek(2, 9, 5.0, true);  // another song
  EXPECT_EQ(p.position.load(), 96000u);
  EXPECT_EQ(p.playing.load(), 0);
  // 50 s would be frame 2400000, so the position stops at the length, 480000.
  seek(1, 4, 50.0, std::nullopt);  // beyond the end: at the end, play unchanged
  EXPECT_EQ(p.position.load(), 480000u);
  EXPECT_EQ(p.playing.load(), 0);
  seek(1, 5, std::nullopt, true);  // play at the end starts again
  EXPECT_EQ(p.position.load(), 0u);
  EXPECT_EQ(p.playing.load(), 1);
  {
    std::lock_guard hold(p.seek_lock);
    // The largest 32-bit number. Earlier calls have already tied the state to this link id, so
    // follow_link does not clear it again.
    p.seek_ack = 4294967295u;
  }
  // Counted with wraparound, 1 lies two steps after 4294967295, so it is accepted and 1 s becomes
  // frame 48000.
  seek(1, 1, 1.0, std::nullopt);  // after the counter wraps, 1 is newer
  EXPECT_EQ(p.position.load(), 48000u);
  // Locked after the last seek call, since apply_relayed_seek takes the same lock.
  std::lock_guard hold(p.seek_lock);
  EXPECT_EQ(p.seek_ack, 1u);
}

// The last case is 0.999 of a frame and shows that parts of a frame are dropped, not rounded.
// Negative and NaN input give 0, and 1e300 gives the largest count.
TEST(PgmFrames, SecondsBecomeFramesWithSaturation) {
  const std::pair<double, std::uint64_t> cases[] = {
      {0.0, 0}, {1.5, 72000}, {-4.0, 0}, {1e300, ~0ull}, {std::nan(""), 0}, {1.0 / 48000 * 0.999, 0},
  };
  for (const auto& [s, f] : cases) EXPECT_EQ(frames_of(s), f) << s;
}

// Fills all the slots at once, though a real load would hardly leave them so, to show that none
// depends on another. The generation moves from 4 to 5, which marks a load begun under 4 as
// outdated.
TEST(PgmDiscard, DropsThePendingTrackAndTheLoadersRecord) {
  pgm_state::PgmState p;
  p.loads->pending = pgm_state::Track{};
  p.loads->loading = "a";
  p.loads->load_error = "b";
  p.loads->load_generation = 4;
  discard_pending(p);
  EXPECT_FALSE(p.loads->pending);
  EXPECT_FALSE(p.loads->loading);
  EXPECT_FALSE(p.loads->load_error);
  EXPECT_EQ(p.loads->load_generation, 5u);
}

}  // namespace
}  // namespace vt::pgm_control
