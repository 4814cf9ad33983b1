#pragma once
// The signed-in account: its record from the API's replies and the handle's account slot.
// The fetch itself is the task api::get_me (engine/api/api_tasks.h) on the blocking road.
//
// Which thread may call what: any ordinary thread. store_account takes the sign-in lock and
// then the slot's lock (the one order every user of both keeps).
#include <cstdint>
#include <expected>
#include <optional>

#include "core/rest/api_gen.h"
#include "engine/api/api.h"

namespace vt::api {

// account_id, display_name, skin, character (none for null), gm (true only for an explicit
// true), flags; the badge and everything else are not kept.
AccountInfo account_from_me(const api_gen::Me& me);

// Puts a copy of `account` into the slot while `generation` -- read before the call whose reply
// made the account -- is still current, and returns `account`; "signed_out" otherwise, the slot
// untouched.
[[nodiscard]] std::expected<AccountInfo, ApiError> store_account(const api_thread::ApiHandle& handle, std::uint64_t generation,
                                                   AccountInfo account);

// A copy of the slot's record; none while it is empty.
[[nodiscard]] std::optional<AccountInfo> current_account(const api_thread::ApiHandle& handle);

}  // namespace vt::api
