/*
 * Checks the conversion of a decoded room by itself, then the whole lookup against a test server.
 * The conversion tests change one helper-made room field by field, while the lookup tests also
 * compare the request the server recorded.
 */
#include "engine/api/api_room.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/api/api_standin_test_fixture.h"

namespace vt::api {
namespace {

// Starts from a failed room in osaka without relay or closing time, so the tests see these values
// carried over and not defaults.
api_gen::Room room(std::int64_t capacity) {
  api_gen::Room r;
  r.id = 42;
  r.code = "ABC234";
  r.capacity = capacity;
  r.region = api_gen::RoomRegion::osaka;
  r.state = api_gen::RoomState::failed;
  return r;
}

TEST(RoomFromReply, Capacity) {
  struct Case {
    std::int64_t capacity;
    // A value is the capacity to expect; an error holds the exact message of the refusal.
    std::expected<std::uint8_t, std::string> out;
  };
  const Case cases[] = {
      {0, 0},
      {255, 255},
      {256, std::unexpected("API Server 回的 capacity 不對:256")},
      {-1, std::unexpected("API Server 回的 capacity 不對:-1")},
  };
  for (const Case& c : cases) {
    const auto info = room_from_reply(room(c.capacity));
    if (c.out) {
      ASSERT_TRUE(info) << c.capacity;
      EXPECT_EQ(info->capacity, *c.out);
    } else {
      ASSERT_FALSE(info) << c.capacity;
      EXPECT_EQ(info.error(), (ApiError{std::nullopt, "unreachable", c.out.error(), {}, {}}));
    }
  }
}

TEST(RoomFromReply, ClosingTime) {
  struct Case {
    std::optional<datetime::Instant> closes_at;
    // Instants are seconds plus nanoseconds: 10 s and 999'999'000 ns give 10'000 + 999 = 10'999
    // ms. One second before the epoch plus half a second is -500 ms, which becomes 0. No closing
    // time stays empty and is not the same as 0.
    std::optional<std::uint64_t> ms;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {datetime::Instant{0, 0}, 0},
      {datetime::Instant{-1, 500'000'000}, 0},        // 1969: never below 0
      {datetime::Instant{10, 999'999'000}, 10'999},  // the fraction truncated to whole ms
      {datetime::Instant{1767312000, 1'000'000}, 1767312000001},
  };
  for (const Case& c : cases) {
    api_gen::Room r = room(5);
    r.closes_at = c.closes_at;
    EXPECT_EQ(room_from_reply(r)->closes_at_ms, c.ms);
  }
}

TEST(RoomFromReply, FieldsTakenOverAndWords) {
  api_gen::Room r = room(5);
  r.relay = "relay-1";
  // RoomInfo has no field for the name, so setting it must leave the result unchanged.
  r.name = "ignored";
  EXPECT_EQ(room_from_reply(r), (RoomInfo{42, "ABC234", "failed", "osaka", "relay-1", 5, std::nullopt}));
  r.relay.reset();
  r.state = api_gen::RoomState::starting;
  r.region = api_gen::RoomRegion::hongkong;
  EXPECT_EQ(room_from_reply(r), (RoomInfo{42, "ABC234", "starting", "hongkong", std::nullopt, 5, std::nullopt}));
}

class FetchRoom : public api_standin::StandinTest {};

TEST_F(FetchRoom, TheServersViewOfTheRoom) {
  // The server assigns the id, so it is read from the reply and used in the lookup and in the
  // expected target.
  const auto id = child_process::int_field(command(R"({"cmd":"add_room","code":"XYZ789","capacity":3})"), "id");
  ASSERT_TRUE(id);
  command_ok(R"({"cmd":"set","relay":"127.0.0.1:9999"})");
  const api_thread::ApiHandle handle = api_standin::test_handle(url_);
  const auto info = fetch_room(handle, *id);
  ASSERT_TRUE(info) << text_form(info.error());
  EXPECT_EQ(info->id, *id);
  EXPECT_EQ(info->code, "XYZ789");
  EXPECT_EQ(info->state, "open");
  EXPECT_EQ(info->region, "taiwan");
  EXPECT_EQ(info->relay, "127.0.0.1:9999");
  EXPECT_EQ(info->capacity, 3);
  EXPECT_TRUE(info->closes_at_ms);
  const nlohmann::json sent = recorded();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].value("method", ""), "GET");
  EXPECT_EQ(sent[0].value("target", ""), "/v1/rooms/" + std::to_string(*id));
  EXPECT_TRUE(api_standin::header_values(sent[0], "content-length").empty());
  EXPECT_EQ(api_standin::header_value(sent[0], "api-version"), "1.0.0");

  // A room the server does not know: its documented 404, unchanged.
  EXPECT_EQ(fetch_room(handle, 777).error(), (ApiError{404, "no_room", "找不到這間練團室", {}, {}}));
}

TEST_F(FetchRoom, ACapacityOutOfRangeAndAClosedWorker) {
  const api_thread::ApiHandle handle = api_standin::test_handle(url_);
  // This body decodes as a room, so the refusal of 256 comes from the conversion after the call
  // and carries no HTTP status.
  command_ok(R"({"cmd":"script","method":"GET","path":"/v1/rooms/5","status":200,"body":{"capacity":256,"code":"A",)"
             R"("id":5,"minutes":60,"open":true,"public":false,"region":"tokyo","state":"open"}})");
  EXPECT_EQ(fetch_room(handle, 5).error(), (ApiError{std::nullopt, "unreachable", "API Server 回的 capacity 不對:256", {}, {}}));
  api_thread::close(*handle.worker);
  EXPECT_EQ(fetch_room(handle, 5).error().message, "引擎正在結束");
  // The one request belongs to the lookup before the close; the lookup on the closed worker sent
  // nothing.
  EXPECT_EQ(recorded().size(), 1u);
}

}  // namespace
}  // namespace vt::api
