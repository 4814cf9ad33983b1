/*
 * Checks the view helpers on small hand-built records, with no relay connection or running
 * sign-in. Tables of named cases cover the channel list and the account state, where each row
 * gives the inputs and the expected result and its name is printed on failure. The other tests
 * build one room view, link or chat map and change it step by step, so later expectations depend
 * on the changes before them. The helpers handle_with and service build the API handle and the
 * sign-in service that the two account tests share.
 */
#include "engine/api/api.h"
#include "engine/ui/ui_views.h"

#include <gtest/gtest.h>

#include <memory>

#include "engine/api/api_thread.h"
#include "engine/session/session.h"
#include "engine/account/signin.h"

namespace vt::ui {
namespace {

// The last row sets bits 32, 63 and 2, and only 2 may come back: the mask has 64 bits but the list
// stops at bit 31.
TEST(UiViews, LowestChannelListsTheLow32BitsAscending) {
  struct Case {
    const char* name;
    std::uint64_t mask;
    std::vector<std::uint32_t> want;
  };
  const Case cases[] = {
      {"empty", 0, {}},
      {"bits 0, 1, 5", 0b100011, {0, 1, 5}},
      {"bit 31 only", std::uint64_t{1} << 31, {31}},
      {"bits above 31 ignored", (std::uint64_t{1} << 32) | (std::uint64_t{1} << 63) | 4, {2}},
  };
  for (const auto& c : cases) EXPECT_EQ(lowest_channel(c.mask), c.want) << c.name;
}

// The seat defaults to audience, so rows that should be added need only an id and a name, and the
// others state their seat.
control::RosterMember listener(std::uint16_t id, std::string name, control::SeatKind seat = control::SeatKind::audience) {
  control::RosterMember m;
  m.id = id;
  m.name = std::move(name);
  m.seat = seat;
  return m;
}

// Of the six rows, 1 and 40 fall out by their seat and 20 because the view already has it, which
// leaves 12, 30 and 50 in list order.
TEST(UiViews, MemberViewsAddOnlyTheAudienceTheViewLacks) {
  RoomView view;
  view.you = 30;
  view.members = {{.id = 1, .name = "鼓手"}, {.id = 20, .name = "already", .seat = SeatKind::audience}};
  std::vector<control::RosterMember> list = {listener(1, "player", SeatKind::player), listener(20, "already"),
                                             listener(12, "小美"), listener(30, "me"), listener(40, "foh", SeatKind::foh),
                                             listener(50, "nowhere")};
  list[2].account = "acc-12";
  list[2].geo = control::Geo{.country = "TW", .region = {}, .city = "台北", .asn = 3462, .isp = {}};
  list[2].muted = true;
  list[2].gm = true;
  list[2].net = NetKind::wifi;
  list[2].metronome = true;  // not a member field the view copies
  const std::map<std::uint16_t, Spot> moves = {{12, {.x = 3, .y = 7, .d = Facing::left}}, {30, {.x = 1, .y = 1, .d = Facing::up}}};
  const Spot own{.x = 9, .y = 8, .d = Facing::right};

  const auto got = member_views(view, list, moves, own);
  ASSERT_EQ(got.size(), 3u);
  // The whole record is compared, and the metronome mark is left at its default here, so the test
  // fails if the mark set on the roster row comes through.
  MemberView want12{.id = 12, .name = "小美", .at = moves.at(12), .muted = true, .account = std::string("acc-12"), .gm = true,
                    .net = NetKind::wifi, .geo = list[2].geo, .seat = SeatKind::audience};
  EXPECT_EQ(got[0], want12);
  EXPECT_EQ(got[1].id, 30);
  EXPECT_EQ(got[1].at, own);  // this player: the own spot, not the moves map's
  EXPECT_EQ(got[2].id, 50);
  // Member 50 is neither this player nor in the moves map, so it is listed without a place.
  EXPECT_EQ(got[2].at, std::nullopt);
  EXPECT_EQ(got[2].seat, SeatKind::audience);
  EXPECT_TRUE(member_views(view, {}, moves, own).empty());
}

// Every field of a roster member that the view keeps reaches it, in the room view as in the
// one copy both views start from (the look goes to the looks map; place, loss and round trip
// come from elsewhere).
TEST(UiViews, EveryFieldOfARosterMemberReachesItsView) {
  // Each part of the location is filled in, so that losing any one of them on the way makes the
  // comparison with the expected view fail.
  const control::Geo geo{.country = "TW", .region = "北市", .city = "台北", .asn = 3462, .isp = "Chunghwa"};
  const control::RosterMember member{.id = 5,
                                     .name = "阿明",
                                     .account = "acc-5",
                                     .look = "h=3",
                                     .metronome = true,
                                     .metronome_of = 4,
                                     .gm = true,
                                     .pgm = control::Pgm{control::PgmTrack::click, 6},
                                     .muted = true,
                                     .echo_paused = true,
                                     .net = NetKind::hotspot,
                                     .geo = geo,
                                     .seat = SeatKind::foh};
  // The member is full: a field the roster gains shows here until the test gives it a value.
  control::RosterMember::fields([&](std::string_view key, auto field, auto) {
    EXPECT_FALSE(control::at_default(member.*field)) << key;
  });
  const MemberView want{.id = 5,
                        .name = "阿明",
                        .metronome = true,
                        .metronome_of = 4,
                        .pgm = control::Pgm{control::PgmTrack::click, 6},
                        .muted = true,
                        .echo_paused = true,
                        .account = std::string("acc-5"),
                        .gm = true,
                        .net = NetKind::hotspot,
                        .geo = geo,
                        .seat = SeatKind::foh};
  EXPECT_EQ(session::member_view(member), want);

  control::RoomSnapshot snapshot;
  // Member 5 is present with a place and marked lost, and member 9 has neither and no roster row.
  // The view must hold both, in the order of the snapshot.
  snapshot.members = {control::Presence{5, Spot{2, 3, Facing::down}, true}, control::Presence{9, {}, false}};
  const RoomView view = session::build_room_view(snapshot, {member});
  ASSERT_EQ(view.members.size(), 2u);
  // Starts from the roster's copy and changes only the two fields that presence supplies, so every
  // other field must pass through build_room_view unchanged.
  MemberView placed = want;
  placed.at = Spot{2, 3, Facing::down};
  placed.lost = true;
  EXPECT_EQ(view.members[0], placed);
  EXPECT_EQ(view.members[1], MemberView{.id = 9});  // not on the roster: its id alone
}

TEST(UiViews, OwnAccountIdFromTheAccountElseTheOwnMember) {
  const AccountView account{.account_id = "a-1", .display_name = "阿明", .skin = {}, .character = {}, .gm = false};
  RoomView view;
  view.you = 5;
  // The own member stands second, so taking the first member's account by mistake would show. Its
  // account is a 22-character relay id, expected back in the dashed form.
  view.members = {{.id = 4, .account = std::string("other")}, {.id = 5, .account = std::string(22, 'A')}};
  EXPECT_EQ(own_account_id(account, &view), "a-1");
  EXPECT_EQ(own_account_id(std::nullopt, &view), "00000000-0000-0000-0000-000000000000");
  // Text that is not a relay id must give no account at all, not the raw text.
  view.members[1].account = "not-a-relay-id";
  EXPECT_EQ(own_account_id(std::nullopt, &view), std::nullopt);
  view.members[1].account.reset();
  EXPECT_EQ(own_account_id(std::nullopt, &view), std::nullopt);
  // No member of the view has id 6, so there is no own member to take an account from.
  view.you = 6;
  EXPECT_EQ(own_account_id(std::nullopt, &view), std::nullopt);
  EXPECT_EQ(own_account_id(std::nullopt, nullptr), std::nullopt);
  EXPECT_EQ(display_name(account, "link name"), "阿明");
  EXPECT_EQ(display_name(std::nullopt, "link name"), "link name");
}

// Each call makes its own shared state, so an account stored for one table row cannot reach the
// next.
api_thread::ApiHandle handle_with(api_thread::AuthSource auth) {
  api_thread::ApiHandle h;
  h.auth = std::move(auth);
  h.shared = std::make_shared<api::Shared>();
  return h;
}

// Puts the service into a state directly: a refresh token makes it report a user, and the reading
// flag makes it report that it waits for the store. No sign-in is run.
std::shared_ptr<signin::SignInService> service(bool signed_in, bool busy) {
  auto s = std::make_shared<signin::SignInService>(signin::Keys{}, signin::endpoints_for(std::nullopt));
  if (signed_in) s->refresh_token->set("refresh");
  s->storage_state->reading.store(busy);
  return s;
}

TEST(UiViews, AccountStateByModeAndSignInService) {
  struct Case {
    const char* name;
    bool dev;
    std::shared_ptr<signin::SignInService> service;
    bool production, signed_in, waiting;
  };
  const Case cases[] = {
      {"development account, whatever the service holds", true, service(false, true), false, true, false},
      {"development account, no service", true, nullptr, false, true, false},
      {"no service yet", false, nullptr, true, false, false},
      {"service signed in", false, service(true, false), true, true, false},
      {"service waiting for the store", false, service(false, true), true, false, true},
  };
  for (const auto& c : cases) {
    // A null service still makes a handle without a development account, because the variant then
    // holds the pointer type and not the string. That is what the row with no service relies on.
    const auto h = handle_with(c.dev ? api_thread::AuthSource(std::string("dev")) : api_thread::AuthSource(c.service));
    const AccountStatus s = account_state(h, c.service);
    EXPECT_EQ(s.production, c.production) << c.name;
    EXPECT_EQ(s.signed_in, c.signed_in) << c.name;
    EXPECT_EQ(s.waiting_storage, c.waiting) << c.name;
    EXPECT_EQ(s.login_error, std::nullopt) << c.name;
  }
}

TEST(UiViews, AudioMayOpenWithAKnownAccountOrAReadySignIn) {
  struct Case {
    const char* name;
    bool dev;
    std::shared_ptr<signin::SignInService> service;
    bool account_known;
    bool want;
  };
  const Case cases[] = {
      {"development account not yet known", true, nullptr, false, false},
      {"development account known", true, nullptr, true, true},
      {"no sign-in service", false, nullptr, false, false},
      {"signed in", false, service(true, false), false, true},
      {"signed in but waiting for the store", false, service(true, true), false, false},
      {"account known while the service works", false, service(false, true), true, true},
  };
  for (const auto& c : cases) {
    const auto h = handle_with(c.dev ? api_thread::AuthSource(std::string("dev")) : api_thread::AuthSource(c.service));
    if (c.account_known) {
      // The guard ends with this block, so the lock is free again before account_ready looks at
      // the account.
      std::lock_guard hold(h.shared->account_lock);
      h.shared->account = api::AccountInfo{.account_id = "acc"};
    }
    EXPECT_EQ(account_ready(h, c.service), c.want) << c.name;
  }
}

TEST(UiViews, RoomCodeTextFollowsTheSeatClaim) {
  session::RelayLink link;
  EXPECT_EQ(room_code_text(&link, std::nullopt), "");  // no room
  EXPECT_EQ(room_code_text(nullptr, std::nullopt), "");
  // Parsed from lower case and expected in upper case below: the text is written from the code's
  // stored form, not from what was typed.
  link.code = *packet::parse_room_code("ab2cde");
  EXPECT_EQ(room_code_text(&link, std::nullopt), "AB2CDE");
  // The claim names the sound-engineer seat, yet its code is shown, because the link's own seat is
  // still at its default and that is the one tested.
  SeatClaim claim{.room_id = 9, .code = link.code, .seat = SeatKind::foh, .seat_code = std::string("FOH123")};
  EXPECT_EQ(room_code_text(&link, claim), "FOH123");
  // A claim without a code gives an empty text and does not fall back to the link's code.
  claim.seat_code.reset();
  EXPECT_EQ(room_code_text(&link, claim), "");
  // The code is put back so that the empty results below can come only from the link's seat.
  claim.seat_code = "FOH123";
  link.seat = static_cast<std::uint8_t>(SeatKind::audience);
  EXPECT_EQ(room_code_text(&link, claim), "");
  link.seat = static_cast<std::uint8_t>(SeatKind::foh);
  EXPECT_EQ(room_code_text(&link, claim), "");
}

TEST(UiViews, ChatLinesSkipBlockedAccountsWithoutCountingThem) {
  std::map<std::uint64_t, session::ChatEntry> lines;
  lines[1] = {.account_id = "a", .text = "one", .seq = 1};
  lines[2] = {.account_id = "b", .text = "two", .seq = 2};
  lines[3] = {.account_id = "a", .text = "three", .seq = 3};
  lines[4] = {.account_id = "b", .text = "four", .seq = 4};
  lines[5] = {.account_id = "c", .text = "five", .seq = 5, .seat = SeatKind::audience};
  const std::vector<std::string> blocked = {"b", "zzz"};
  const auto got = chat_lines(lines, blocked, 2, nullptr, std::string("a"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].seq, 5u);
  EXPECT_EQ(got[0].seat, SeatKind::audience);
  EXPECT_FALSE(got[0].mine);
  EXPECT_EQ(got[1].seq, 3u);
  EXPECT_TRUE(got[1].mine);
  // The limit is above the number of lines, so all but the two from the blocked account return: 5
  // less 2 is 3.
  EXPECT_EQ(chat_lines(lines, blocked, 10, nullptr, std::nullopt).size(), 3u);
  EXPECT_TRUE(chat_lines(lines, {}, 0, nullptr, std::nullopt).empty());
}

// The blocked set keeps 32 hexadecimal digits; chat lines carry the API's dashed id.
TEST(UiViews, ChatLinesHideABlockedAccountGivenInTheDashedForm) {
  std::map<std::uint64_t, session::ChatEntry> lines;
  lines[1] = {.account_id = "00000000-0000-0000-0000-000000000002", .text = "blocked", .seq = 1};
  lines[2] = {.account_id = "00000000-0000-0000-0000-000000000003", .text = "shown", .seq = 2};
  const std::vector<std::string> blocked = {"00000000000000000000000000000002"};
  // The limit of 10 is not reached, so only the block can remove a line.
  const auto got = chat_lines(lines, blocked, 10, nullptr, std::nullopt);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].seq, 2u);
  // Both forms of one id must give the same key, so that a single blocked entry matches whichever
  // form a line carries.
  EXPECT_EQ(session::blocked_key("AAAAAAAAAAAAAAAAAAAAAQ"), "00000000000000000000000000000001");  // the relay's form
  EXPECT_EQ(session::blocked_key("00000000-0000-0000-0000-000000000001"), "00000000000000000000000000000001");
}

}  // namespace
}  // namespace vt::ui
