#pragma once
// The account worker and the profile operations: the local player's look, character and
// blocked accounts kept in step with the account on the API server.
//
// Life of an account load: engine creation and every successful sign-in start the thread
// "account". In normal mode it waits until the stored sign-in has been read and ends when
// nobody is signed in; then it fetches the account (GET /v1/me, retried after 1, 2, 4, 8, 16,
// then every 30 s while the server is out of reach), takes the account's look and character
// (looks and characters still owed to the account, kept per account in the settings file,
// win and are sent again), records what the account holds (`saved`) and starts the blocked-list
// fetch, whose failures are retried on the thread "blocks-retry" with the same waits. Until the
// list is applied, block changes are remembered and merged over it in order.
//
// Local changes go first (the core's cell, the room, settings.json); a change to the account
// waits in the API handle's queue of account writes, and its completion reports a failure
// through the snapshot's account error, never through the command's reply.
//
// Which thread may call what: the operations from the command thread (any ordinary thread
// works); the completions run on "api" under the sign-in generation's lock and leave their file
// writes, log lines and threads for after it. A block change and the arriving blocked list are applied
// to the session under the profile lock (the session's blocked-list lock inside it, never
// around it), so neither can overwrite the other. The account worker and the retries watch the
// engine's stop flag and end with it. The completions of saves and block changes hold the
// profile record and a log writer, never the core; the blocked-list completion holds the core
// weakly.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/account/account_state.h"
#include "engine/api/api.h"
#include "engine/api/api_queue.h"
#include "engine/rt/room_link.h"
#include "engine/session/engine_core_fwd.h"
#include "platform/threads.h"

namespace vt::profile {

// The blocked list holds at most this many accounts.
inline constexpr std::size_t kBlockedMax = 200;

// ---- the account worker ------------------------------------------------------------------

// Starts the thread "account" with the core; the caller joins or detaches it. An exception
// ends the worker alone (kept in the result slot); the engine goes on.
[[nodiscard]] std::expected<threads::CaughtThread, std::string> spawn_account_thread(std::shared_ptr<engine_core::EngineCore> core);
// The worker's body (run on the calling thread): wait for storage, fetch, apply, queue, start
// the blocked-list fetch.
void account_loop(const std::shared_ptr<engine_core::EngineCore>& core);

// Whether a failed account or blocked-list fetch is tried again: "unreachable", or anything
// but "signed_out" without a status, with a status of 500 or more, or 429.
bool retried(const api::ApiError& error);
// The waits between fetches: 1, 2, 4, 8, 16, then 30 s.
std::chrono::seconds next_fetch_wait(std::chrono::seconds wait);

// The look code of an account's look item ids over the previous look: the account's parts in
// table order, then the previous look's instrument parts; none when the result fails the check.
[[nodiscard]] std::optional<std::string> look_from_account(const std::vector<std::string>& items,
                                                           const std::optional<std::string>& previous);
// The character id of an account's character item ("character." and 1 to 32 of a-z, 0-9, "-",
// not beginning or ending with "-"); none otherwise.
[[nodiscard]] std::optional<std::string> character_from_account(const std::optional<std::string>& item);

// Applies a fetched account loaded under `generation` (the worker's steps after the fetch):
// look and character, the room, the settings file, `saved`, the saves still owed, the
// blocked-list fetch.
void apply_account(const std::shared_ptr<engine_core::EngineCore>& core, std::uint64_t generation,
                   const api::AccountInfo& account);

// ---- completions ------------------------------------------------------------------------

// A queued look or character save: on success clears look_error and removes the account's
// pending entries that still equal what was sent; on failure keeps
// "外觀沒存到帳號:{error text}" as look_error (and logs it); "signed_out" changes nothing.
api::Completion save_done(const host_part::HostPart& host_part, const session::SessionShared& session, std::string look,
                          std::optional<std::string> account_id, std::optional<std::string> character);
// A block ("封鎖") or unblock ("解除封鎖"): success clears block_error, a failure keeps
// "{label}沒存到帳號,請再試一次:{error text}" (and logs it, even when the core is gone).
api::Completion save_failed(const host_part::HostPart& host_part, const session::SessionShared& session, std::string label);
// The blocked-list fetch made for sign-in `generation`, retried after `wait` when it failed
// for a reason worth retrying.
api::Completion apply_blocks_reply(const std::shared_ptr<engine_core::EngineCore>& core, std::uint64_t generation,
                                   std::chrono::seconds wait);
// The ids of a blocked-list reply: the string "account_id" of every object in "accounts".
std::vector<std::string> blocked_ids(const nlohmann::json& reply);
// Starts the blocked-list fetch for `generation` with `wait` as the retry's wait.
void spawn_blocks_call(const std::shared_ptr<engine_core::EngineCore>& core, std::uint64_t generation,
                       std::chrono::seconds wait);

// ---- operations of the commands -----------------------------------------------------------

// The look (or none): the host part's cell, the room, the settings key "look".
void set_look(const session::StateParts& parts, const std::optional<std::string>& look);
// The current look as the account's, pending in the settings and queued, when the account is
// loaded for this sign-in and its items differ from what was last handed over.
void save_look(const host_part::HostPart& host_part, const session::SessionShared& session);
// The character (or none): the host part's cell, the room, the settings key "character".
void set_character(const session::StateParts& parts, const std::optional<std::string>& character);
// The current character (and look) as the account's, when loaded and changed.
void save_character(const host_part::HostPart& host_part, const session::SessionShared& session);
// Blocks or unblocks at once (the mix follows), remembers the change until the blocked list
// is applied, and queues PUT or DELETE /v1/me/blocks/{id}.
void set_blocked(const host_part::HostPart& host_part, const room_link::LinkCell& link_cell,
                 cells::RoomMix& mix, session::SessionShared& session, const std::string& account_id, bool blocked);
// The account id as one path segment ("." and ".." fully escaped: no dot segments).
std::string block_segment(std::string_view id);
// Empties the profile record (sign-out); look and character stay.
void reset_account(engine_core::EngineCore& core);
// The snapshot's account error: the block error, else the look error.
[[nodiscard]] std::optional<std::string> account_error(const engine_core::EngineCore& core);

}  // namespace vt::profile
