#pragma once
// Small copies of engine state in the form the snapshot needs: the room view and the audience
// members it lacks, this player's account id and display name, the account and sign-in state,
// the room code shown to the page, channel lists and the chat lines. Each returns a fresh copy
// owned by the caller and keeps no lock after it returns.
//
// Ordinary threads only (they allocate and lock); never the audio callbacks.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/control/control.h"
#include "core/wire/packet.h"
#include "engine/ui/ui_state.h"

namespace vt::api_thread {
struct ApiHandle;
}
namespace vt::signin {
class SignInService;
}
namespace vt::session {
struct RelayLink;
struct ChatEntry;
}

namespace vt::ui {

// An independent copy of the room view (member by member, texts and lists duplicated).
RoomView clone_room_view(const RoomView& view);

// One record for every audience member of `members` (the link's member list, in its order)
// whose id is not among the view's members: its own fields, seat audience, its place from
// `moves` (this player's from `own_spot`), nothing measured.
std::vector<MemberView> member_views(const RoomView& view, std::span<const control::RosterMember> members,
                                     const std::map<std::uint16_t, Spot>& moves, const std::optional<Spot>& own_spot);

using room_view::account_text;

// The signed-in account's id; else the account of the view's own member (`you`) in the form
// of account_text; else none.
[[nodiscard]] std::optional<std::string> own_account_id(const std::optional<AccountView>& account, const RoomView* view);

// The account's display name when an account is known, else `fallback`.
std::string display_name(const std::optional<AccountView>& account, std::string_view fallback);

// The account and sign-in state as the snapshot shows it.
struct AccountStatus {
  std::optional<AccountView> account;
  std::optional<std::string> login_error;
  bool production = true;  // the API handle carries no development account
  bool signed_in = false;
  bool waiting_storage = false;
};

// With a development account: signed in, never waiting, no login error. Otherwise, once the
// process-wide sign-in service exists, its status, its waiting flag and its last error; before
// it exists, signed out. Never creates the service.
AccountStatus account_state(const api_thread::ApiHandle& handle);
// The same with the sign-in service given (none: not created yet).
AccountStatus account_state(const api_thread::ApiHandle& handle, const std::shared_ptr<signin::SignInService>& service);

// Whether the host loop may open audio: an account is known, or (without a development
// account) the sign-in service reports a user and is not waiting for the credential store.
bool account_ready(const api_thread::ApiHandle& handle);
bool account_ready(const api_thread::ApiHandle& handle, const std::shared_ptr<signin::SignInService>& service);

// The seat this player holds in a room, as room entry records it.
struct SeatClaim {
  std::int64_t room_id = 0;
  packet::RoomCode code{};
  SeatKind seat = SeatKind::player;
  std::optional<std::string> seat_code;  // the code presented for the seat
};

// The room code the page shows: the link's code, unless a claim for that room says otherwise
// (nothing for an audience or sound-engineer seat, else the claim's own code or nothing).
// No link: "".
std::string room_code_text(const session::RelayLink* link, const std::optional<SeatClaim>& claim);

// The 0-based indices of the bits set below bit 32, ascending.
std::vector<std::uint32_t> lowest_channel(std::uint64_t mask);

// At most `limit` chat lines, newest (highest key) first, without lines of blocked accounts
// (which do not count; `blocked` holds session::blocked_key forms), each with `from` (the view's member with that account that sends no
// backing track; 0 without) and `mine` (its account is `own_account`).
std::vector<ChatEntry> chat_lines(const std::map<std::uint64_t, session::ChatEntry>& lines,
                                  std::span<const std::string> blocked, std::size_t limit, const RoomView* view,
                                  const std::optional<std::string>& own_account);

}  // namespace vt::ui
