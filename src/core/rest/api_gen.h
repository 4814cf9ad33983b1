#pragma once
// Reply records of the REST API and their strict readers.
//
// Every reader takes the whole reply body and follows one set of rules: exactly one JSON
// value with only space, tab, LF and CR around it; keys matched exactly, in any order; a key
// the record does not have is skipped; a key of the record given twice fails; the first
// missing required key, in declaration order, fails; optional fields may be absent or null;
// integers are JSON integers that fit their type (no fraction or exponent, even when whole);
// enumeration words outside the list fail; a record may also be written as a JSON array of
// exactly one value per field, in declaration order (not `ErrorBody`, which is an object).
//
// A failure names its kind and place only: keys, type names and numbers, never a text of the
// body, which may hold tickets or keys.
//
// Pure functions; any thread.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/control/control.h"
#include "core/json/datetime.h"

namespace vt::json {
struct Value;
}

namespace vt::api_gen {

// Reply headers as received: names as the server wrote them, in order, repeats kept.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of header `name` (compared without regard to ASCII case).
[[nodiscard]] std::optional<std::string_view> first_header(const Headers& headers, std::string_view name);

// A decoded reply: the record with the reply's HTTP status and headers.
template <class T>
struct Reply {
  T value;
  std::uint16_t status = 0;
  Headers headers;
};

enum class Fault : std::uint8_t {
  syntax,           // not one well-formed JSON value (also: nothing, or more after it)
  invalid_type,     // a value of the wrong JSON type
  invalid_value,    // the right JSON type with a value the field cannot hold
  invalid_length,   // a record as an array with too few or too many values
  unknown_variant,  // an enumeration word outside the list
  missing_field,
  duplicate_field,
};

struct DecodeError {
  Fault fault = Fault::syntax;
  std::string text;        // e.g. "missing field `skin`"
  std::size_t line = 0;    // 1-based place where reading stopped
  std::size_t column = 0;
  bool operator==(const DecodeError&) const = default;
};

// "{text} at line {line} column {column}": the reader's description of the problem.
std::string describe(const DecodeError& error);

// ---- records --------------------------------------------------------------------------

// The body of a documented error reply.
struct Error {
  std::optional<std::string> code;
  std::string error;
  std::string message;
  std::optional<std::string> min_version;
  std::optional<std::int64_t> room_id;
  bool operator==(const Error&) const = default;
};

// The error body of a reply whose status the operation does not document; an object only.
struct ErrorBody {
  std::string error;
  std::string message;  // empty when absent
  std::optional<std::int64_t> room_id;
  bool operator==(const ErrorBody&) const = default;
};

enum class RoomRegion : std::uint8_t { taiwan, hongkong, tokyo, osaka };
enum class RoomState : std::uint8_t { starting, open, failed, closed };

struct RoomLive {
  datetime::Instant started_at;
  std::string stream_id;
  bool operator==(const RoomLive&) const = default;
};

struct SpaceItem {
  std::string item_id;
  std::int64_t x = 0;
  std::int64_t y = 0;
  bool operator==(const SpaceItem&) const = default;
};

struct RoomScene {
  std::optional<std::string> effect_id;
  std::vector<SpaceItem> layout;       // absent: empty
  std::vector<std::string> lit_items;  // absent: empty
  std::string theme_id;
  bool operator==(const RoomScene&) const = default;
};

struct Room {
  std::int64_t capacity = 0;
  std::optional<datetime::Instant> closes_at;
  std::string code;  // not checked against the room-code alphabet
  std::optional<std::string> foh_account_id;
  std::int64_t id = 0;
  std::optional<RoomLive> live;
  std::int64_t minutes = 0;
  std::optional<std::string> name;
  bool open = false;
  bool public_ = false;  // the key `public`
  RoomRegion region = RoomRegion::taiwan;
  std::optional<std::string> relay;
  std::optional<RoomScene> scene;
  RoomState state = RoomState::starting;
  bool operator==(const Room&) const = default;
};

// The reply of the three ticket operations. The texts are checked by the ticket decoding.
struct Ticket {
  std::string connection_key;  // base64
  datetime::Instant expires_at;
  bool host = false;
  std::string relay;
  std::int64_t room_id = 0;
  std::string ticket;  // base64
  bool operator==(const Ticket&) const = default;
};

struct Badge {
  std::string item;
  bool lit = false;
  std::uint32_t number = 1;  // never 0
  bool operator==(const Badge&) const = default;
};

// The signed-in account.
struct Me {
  std::string account_id;
  std::optional<Badge> badge;
  std::optional<std::string> character;
  std::string display_name;
  std::vector<std::string> flags;  // absent: empty
  std::optional<bool> gm;
  std::vector<std::string> skin;
  bool operator==(const Me&) const = default;
};

// The reply of the seat change: the seat the account now holds and the room's code.
struct SeatChanged {
  std::optional<std::string> code;
  control::SeatKind seat = control::SeatKind::player;
  bool operator==(const SeatChanged&) const = default;
};

// One line of a room's chat: the reply of the chat line call and the lines of the events feed.
struct ChatLine {
  std::string account_id;
  std::string name;
  std::int64_t nonce = 0;
  datetime::Instant said_at;
  std::optional<control::SeatKind> seat;
  std::int64_t seq = 0;
  std::string text;
  bool operator==(const ChatLine&) const = default;
};

// The chat part of an events reply. With `denied` set the lines are not to be shown.
struct ChatEvent {
  std::optional<std::string> denied;
  std::vector<ChatLine> lines;
  std::int64_t room_id = 0;
  bool operator==(const ChatEvent&) const = default;
};

// Upload credentials for one object of a live broadcast.
struct LiveUpload {
  datetime::Instant expires_at;
  std::map<std::string, std::string> fields;  // form fields of the upload; values all texts
  std::string key_prefix;
  std::string url;
  bool operator==(const LiveUpload&) const = default;
};

// ---- request bodies -------------------------------------------------------------------

// The seat-ticket request: the seat wanted, or none.
struct SeatTicketRequest {
  std::optional<control::SeatKind> seat;
};

// The upload-credential request: `init` for the initialisation segment, `seq` for a media
// segment.
struct LiveUploadRequest {
  std::optional<bool> init;
  std::optional<std::int64_t> seq;
};

// The room opening: keys in this order; name, region and theme left out when unset.
struct OpenRoomRequest {
  std::int64_t capacity = 0;
  std::int64_t minutes = 0;
  std::optional<std::string> name;
  bool public_ = false;  // the key `public`
  std::optional<RoomRegion> region;
  std::optional<std::string> theme_id;
};

// The seat change: the room code the page gave (left out when none) and the seat.
struct SeatChangeRequest {
  std::optional<std::string> code;
  control::SeatKind seat = control::SeatKind::player;
};

// The account update: the new display name as given.
struct AccountUpdateRequest {
  std::string display_name;
};

// A chat line: the sender's number for the line and its text.
struct ChatLineRequest {
  std::uint32_t nonce = 0;
  std::string text;
};

// Compact JSON objects, keys in declaration order; absent fields are left out ("{}" when
// nothing is set), never written as null.
std::string write_body(const SeatTicketRequest& body);
std::string write_body(const LiveUploadRequest& body);
std::string write_body(const OpenRoomRequest& body);
std::string write_body(const SeatChangeRequest& body);
std::string write_body(const AccountUpdateRequest& body);
std::string write_body(const ChatLineRequest& body);

// The words of the enumerations as the API writes them.
std::string_view region_word(RoomRegion region);
std::string_view state_word(RoomState state);

// ---- readers --------------------------------------------------------------------------

[[nodiscard]] std::expected<Error, DecodeError> decode_error(std::string_view body);
[[nodiscard]] std::expected<ErrorBody, DecodeError> decode_error_body(std::string_view body);
[[nodiscard]] std::expected<Room, DecodeError> decode_room(std::string_view body);
[[nodiscard]] std::expected<Ticket, DecodeError> decode_ticket(std::string_view body);
[[nodiscard]] std::expected<Me, DecodeError> decode_me(std::string_view body);
[[nodiscard]] std::expected<LiveUpload, DecodeError> decode_live_upload(std::string_view body);
[[nodiscard]] std::expected<SeatChanged, DecodeError> decode_seat_changed(std::string_view body);
[[nodiscard]] std::expected<ChatLine, DecodeError> decode_chat_line(std::string_view body);

// The chat part of an events reply, already read into a tree from `body` (where its places
// are counted). The tree stands for a JSON map: in it, and in every line, a key given twice
// counts with its last value; every other rule is the readers'. With `skipped_lines` given,
// a line that does not read is left out and its fault appended there instead of failing the
// whole part.
[[nodiscard]] std::expected<ChatEvent, DecodeError> read_chat_event(const json::Value& value, std::string_view body,
                                                      std::vector<DecodeError>* skipped_lines = nullptr);


}  // namespace vt::api_gen
