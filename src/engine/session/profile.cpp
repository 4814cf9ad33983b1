/*
 * Keeps a signed-in account's look, character and blocked list in step between the engine, the
 * settings file and the API. The worker loop fetches the account with retries, then apply_account
 * merges it with changes the settings file still owes and starts the blocked-list request. For
 * commands, the set functions change local state and the save functions queue it for the account,
 * so a set has to come before its save. Completions built here clear owed entries or keep an error
 * text. The profile record, guarded by its own lock, is shared by these paths, and the sign-in
 * generation ties a result to the sign-in that asked for it.
 */
#include "engine/session/profile.h"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/control/control.h"
#include "engine/account/look.h"
#include "engine/account/signin.h"
#include "engine/api/api_account.h"
#include "engine/api/api_tasks.h"
#include "engine/api/api_text.h"
#include "engine/api/core_api.h"
#include "engine/util/app.h"
#include "engine/session/engine_core.h"
#include "engine/session/session.h"
#include "engine/util/backoff.h"
#include "platform/threads.h"

namespace vt::profile {
namespace {

using Core = engine_core::EngineCore;
using namespace std::chrono_literals;

constexpr auto kSlice = 100ms;        // how often a wait looks at the stop flag
constexpr auto kStorageWait = 100ms;  // between looks at the start-up read of the stored sign-in
constexpr std::chrono::seconds kFirstWait{1};
constexpr std::chrono::seconds kLongestWait{30};
constexpr std::string_view kCharacterPrefix = "character.";

// An injected sleep replaces the real wait when one is set. Callers take false to mean the stop
// condition ended the wait, and give up.
bool sleep_with(const account_state::Sleep& sleep, std::chrono::milliseconds delay, const std::function<bool()>& stop) {
  return sleep ? sleep(delay, stop) : backoff::wait_unless(delay, stop, kSlice);
}

// Waits unless the engine ends first.
bool wait_for(const Core& core, std::chrono::milliseconds delay) {
  return sleep_with(core.host_part.account_profile->sleep, delay, [&core] { return core.host_part.stopping.load(); });
}

// Dereferences api_handle unchecked, so a caller has to test it first.
std::uint64_t generation_of(const host_part::HostPart& host_part) { return host_part.api_handle->sign_in->generation.load(); }

// GET /v1/me under `generation`, then stored as the signed-in account while it is current.
std::expected<api::AccountInfo, api::ApiError> fetch_account(const api_thread::ApiHandle& handle,
                                                             std::uint64_t generation) {
  // The same generation goes into the request and into store_account below, so an answer is filed
  // under the sign-in it was asked for, not whichever is current when it arrives.
  auto reply = api::blocking_call(handle, [](api_thread::ApiHandle clone, std::uint64_t g) {
    return api::get_me(std::move(clone), g);
  });
  if (!reply) return std::unexpected(std::move(reply.error()));
  return api::store_account(handle, generation, api::account_from_me(reply->value));
}

// One settings key the commands own, written only when it changes.
void keep_in_settings(const session::SessionShared& session, std::string_view what, std::optional<std::string> app::Settings::*field,
                      const std::optional<std::string>& value) {
  app::change_settings(
      what,
      [&](app::Settings& s) {
        if (s.*field == value) return false;
        s.*field = value;
        return true;
      },
      session::log_writer(session));
}

// What is owed to the account, remembered in the settings file until a save confirms it.
void owe(const session::SessionShared& session, std::string_view what, std::map<std::string, std::string> app::Settings::*pending,
         const std::string& account_id, const std::string& value) {
  app::change_settings(
      what,
      [&](app::Settings& s) {
        auto& owed = s.*pending;
        // One value is kept per account id. If "a" is owed and "b" is chosen, "b" replaces it and
        // only the latest choice is sent again later; owing the same value twice writes nothing.
        if (auto at = owed.find(account_id); at != owed.end() && at->second == value) return false;
        owed[account_id] = value;
        return true;
      },
      session::log_writer(session));
}

// Gives nothing when there is no API handle or no current account. The save functions then still
// queue their request but record nothing as owed.
std::optional<std::string> account_id_of(const host_part::HostPart& host_part) {
  if (!host_part.api_handle) return std::nullopt;
  auto account = api::current_account(*host_part.api_handle);
  if (!account) return std::nullopt;
  return std::move(account->account_id);
}

void start_blocks_retry(const std::weak_ptr<Core>& weak, std::uint64_t generation, std::chrono::seconds wait,
                        const session::LogSink& log) {
  const auto core = weak.lock();
  if (!core) return;
  // The sleep function is copied into the thread so that waiting needs no reference to the core; a
  // strong one held for up to 30 seconds would delay the engine's end.
  auto thread = threads::spawn("blocks-retry", [weak, generation, wait, sleep = core->host_part.account_profile->sleep] {
    const auto stop = [&weak] {
      const auto c = weak.lock();
      // A core that is already gone counts as a stop.
      return !c || c->host_part.stopping.load();
    };
    if (!sleep_with(sleep, wait, stop)) return;
    const auto c = weak.lock();
    // Checked again after the wait, because a sign-out or a new sign-in may have happened
    // meanwhile and this list would belong to the old one.
    if (!c || !c->host_part.api_handle || generation_of(c->host_part) != generation) return;
    // Hands on the doubled wait for the next failure: after sleeping 4 s, another failure sleeps 8
    // s.
    spawn_blocks_call(c, generation, next_fetch_wait(wait));
  });
  if (!thread) {
    log("拿不到封鎖名單,也開不了重試的執行緒:" + thread.error());
    return;
  }
  threads::detach(std::move(*thread));  // it watches the stop flag and holds the core only weakly
}

}  // namespace

// ---- the account worker ------------------------------------------------------------------

std::expected<threads::CaughtThread, std::string> spawn_account_thread(std::shared_ptr<Core> core) {
  // The thread owns a strong reference, so the core outlives account_loop.
  return threads::spawn_caught("account", [core = std::move(core)] { account_loop(core); });
}

// Decides whether trying again can help. With the two named codes out of the way, an error without
// a status, a 429 and anything from 500 up are retried, while a 404 is final. The signed_out test
// has to precede the status test, or such an error without a status would be retried.
bool retried(const api::ApiError& error) {
  if (error.code == "unreachable") return true;
  if (error.code == "signed_out") return false;
  return !error.status || *error.status >= 500 || *error.status == 429;
}

// Starting from kFirstWait this gives 1, 2, 4, 8, 16, 30 and then stays at 30 seconds.
std::chrono::seconds next_fetch_wait(std::chrono::seconds wait) { return std::min(wait * 2, kLongestWait); }

std::optional<std::string> look_from_account(const std::vector<std::string>& items,
                                             const std::optional<std::string>& previous) {
  return look::compose(items, previous.value_or(""));
}

// Turns an account item such as "character.fox" into "fox". A missing item, another prefix or a
// rest that valid_slug refuses all mean no character.
std::optional<std::string> character_from_account(const std::optional<std::string>& item) {
  if (!item || !item->starts_with(kCharacterPrefix)) return std::nullopt;
  const std::string rest = item->substr(kCharacterPrefix.size());
  if (!control::valid_slug(rest)) return std::nullopt;
  return rest;
}

void account_loop(const std::shared_ptr<Core>& core) {
  if (!core->host_part.api_handle || core->host_part.stopping.load()) return;
  const api_thread::ApiHandle handle = *core->host_part.api_handle;
  // A string in auth skips the stored sign-in entirely and goes straight to the fetch.
  if (!std::holds_alternative<std::string>(handle.auth)) {
    // Normal mode: the stored sign-in is read first; nobody signed in means nothing to load.
    const auto service = signin::service();
    if (!service) return;
    while (service->storage_state->reading.load())
      if (!wait_for(*core, kStorageWait)) return;
    if (!signin::status(*service)) return;
  }
  std::chrono::seconds wait = kFirstWait;
  for (;;) {
    // Read before each fetch, so a sign-in change during the request shows up as a mismatch
    // afterwards.
    const std::uint64_t generation = handle.sign_in->generation.load();
    auto account = fetch_account(handle, generation);
    if (account) {
      apply_account(core, generation, *account);
      return;
    }
    if (core->host_part.stopping.load()) return;  // the fetch ended with the engine: nothing to report
    session::log_line(*core, "拿不到帳號:" + api::error_text(account.error()));
    // An error that is not worth retrying ends the worker; nothing is applied.
    if (!retried(account.error())) return;
    // Compared on both sides of the wait: before it, to avoid sleeping for a sign-in that has
    // gone, and after it, because the change can also happen during the sleep.
    if (handle.sign_in->generation.load() != generation) return;
    if (!wait_for(*core, wait)) return;
    if (handle.sign_in->generation.load() != generation) return;
    wait = next_fetch_wait(wait);
  }
}

void apply_account(const std::shared_ptr<Core>& shared, std::uint64_t generation, const api::AccountInfo& account) {
  Core& core = *shared;
  // The fetch took time, so the generation is compared once more before any state is touched.
  if (!core.host_part.api_handle || generation_of(core.host_part) != generation) return;
  std::optional<std::string> previous = core.host_part.account_look.get();
  if (previous && previous->empty()) previous.reset();

  // Owed values are local changes the account has not confirmed. They win over what the account
  // returned, otherwise loading would undo them. If the settings cannot be loaded, nothing counts
  // as owed and the account's values apply.
  std::optional<std::string> owed_look, owed_character;
  if (const auto saved = app::load_settings()) {
    if (const auto at = saved->pending_looks.find(account.account_id); at != saved->pending_looks.end())
      owed_look = at->second;
    if (const auto at = saved->pending_characters.find(account.account_id); at != saved->pending_characters.end())
      owed_character = at->second;
  }
  std::vector<std::string> items = owed_look ? look::parse(*owed_look) : account.skin;
  // An owed empty character is the character removed: none here, "" on the account.
  std::optional<std::string> character = owed_character ? owed_character : character_from_account(account.character);
  if (character && character->empty()) character.reset();

  // The previous look is an input to the composed one, which is why it was read before this line
  // replaces it.
  core.host_part.account_look.set(look_from_account(items, previous));
  core.host_part.account_character.set(character);
  session::announce_state(engine_core::state_parts(core));

  const std::optional<std::string> look_now = core.host_part.account_look.get();
  app::change_settings(
      "外觀",
      [&](app::Settings& s) {
        if (s.look == look_now && s.character == character) return false;
        s.look = look_now;
        s.character = character;
        return true;
      },
      session::log_writer(core));

  {
    std::lock_guard hold(core.host_part.account_profile->lock);
    // This becomes the baseline that save_look and save_character compare against. Until it is set
    // for the current generation, those two send nothing.
    core.host_part.account_profile->record.saved = account_state::SavedProfile{generation, items, character};
  }
  if (owed_look || owed_character) {
    // The owed text itself is passed on, not the composed look, because save_done clears a pending
    // entry only when its text equals this one exactly.
    const std::string look_text = owed_look ? *owed_look : core.host_part.account_look.get().value_or("");
    // owed_character stays empty when only a look was owed, so the completion leaves pending
    // characters alone.
    auto done = save_done(core.host_part, core.session, look_text, account.account_id, owed_character);
    api::queue_profile_save(*core.host_part.api_handle, std::move(items), owed_character, std::move(done));
  }
  // The wait is the pause before a first retry, not a delay before this call.
  spawn_blocks_call(shared, generation, kFirstWait);
}

// ---- completions ------------------------------------------------------------------------

api::Completion save_done(const host_part::HostPart& host_part, const session::SessionShared& session, std::string look,
                          std::optional<std::string> account_id, std::optional<std::string> character) {
  // Captures the values as sent instead of reading them when the reply comes, since the user may
  // have changed them by then.
  return [cell = host_part.account_profile, log = session::log_writer(session), look = std::move(look),
          id = std::move(account_id), character = std::move(character)](api::RequestOutcome outcome) {
    if (outcome) {
      {
        std::lock_guard hold(cell->lock);
        cell->record.look_error.reset();
      }
      // Without an account id nothing was recorded as owed, so there is nothing to clear.
      if (!id) return;
      api::after_completion([log, look, id, character] {
        app::change_settings(
            "外觀存到帳號了",
            [&](app::Settings& s) {
              // Only what still equals the value sent: a change made since stays owed.
              bool removed = false;
              // Say "red" was sent and "blue" chosen before the reply: the pending entry is now
              // "blue", does not match and survives until the completion for "blue" clears it.
              if (const auto at = s.pending_looks.find(*id); at != s.pending_looks.end() && at->second == look) {
                s.pending_looks.erase(at);
                removed = true;
              }
              // An empty string still counts as a sent character, meaning removal, so it can clear
              // an owed "". Only an absent value skips this step.
              if (character)
                if (const auto at = s.pending_characters.find(*id);
                    at != s.pending_characters.end() && at->second == *character) {
                  s.pending_characters.erase(at);
                  removed = true;
                }
              return removed;
            },
            log);
      });
      return;
    }
    // A sign-out is not reported as a failed save. The owed entry stays in the settings for the
    // next time this account is loaded.
    if (outcome.error().code == "signed_out") return;
    std::string message = "外觀沒存到帳號:" + api::error_text(outcome.error());
    {
      std::lock_guard hold(cell->lock);
      // Kept for account_error until a later save succeeds or the record is reset.
      cell->record.look_error = message;
    }
    api::after_completion([log, message = std::move(message)] { log(message); });
  };
}

// Also handles success, by clearing the last block error. Unlike a look, a failed block change is
// not written to the settings as owed, so the message asks the user to try again.
api::Completion save_failed(const host_part::HostPart& host_part, const session::SessionShared& session, std::string label) {
  return [cell = host_part.account_profile, log = session::log_writer(session), label = std::move(label)](api::RequestOutcome outcome) {
    if (outcome) {
      std::lock_guard hold(cell->lock);
      cell->record.block_error.reset();
      return;
    }
    if (outcome.error().code == "signed_out") return;
    std::string message = label + "沒存到帳號,請再試一次:" + api::error_text(outcome.error());
    {
      std::lock_guard hold(cell->lock);
      cell->record.block_error = message;
    }
    api::after_completion([log, message = std::move(message)] { log(message); });
  };
}

// Entries without a string account_id are skipped one by one; a reply of another shape gives an
// empty list.
std::vector<std::string> blocked_ids(const nlohmann::json& reply) {
  std::vector<std::string> ids;
  if (!reply.is_object()) return ids;
  const auto accounts = reply.find("accounts");
  if (accounts == reply.end() || !accounts->is_array()) return ids;
  for (const auto& entry : *accounts) {
    if (!entry.is_object()) continue;
    const auto id = entry.find("account_id");
    if (id != entry.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

// Reads api_handle unchecked; spawn_blocks_call tests it first. The core is held weakly so that a
// request under way does not keep the engine alive.
api::Completion apply_blocks_reply(const std::shared_ptr<Core>& core, std::uint64_t generation,
                                   std::chrono::seconds wait) {
  return [weak = std::weak_ptr<Core>(core), sign_in = core->host_part.api_handle->sign_in, cell = core->host_part.account_profile,
          log = session::log_writer(*core), generation, wait](api::RequestOutcome outcome) {
    if (outcome) {
      std::vector<std::string> ids = blocked_ids(*outcome);
      // Declared before the lock guard and so released after it: should this be the last
      // reference, the core is destroyed with the profile lock already free.
      const auto c = weak.lock();
      // The list lands under the profile lock (and the sign-in lock), so neither a block
      // change (which takes the profile lock around its own) nor a sign-out can fall between
      // marking it loaded and applying it.
      std::lock_guard hold(cell->lock);
      // A list from an earlier sign-in is dropped, and so is a second one, which would overwrite
      // block changes made after the first was applied.
      if (!c || sign_in->generation.load() != generation || cell->record.blocks_loaded) return;
      // The changes made before the list arrived, in order: the last one for an id decides.
      for (const account_state::PendingBlock& change : std::exchange(cell->record.pending_blocks, {})) {
        const std::string key = session::blocked_key(change.account_id);
        // Removing the id first serves both cases: an unblock is then complete, and a block cannot
        // leave a duplicate. Keys are compared because the two spellings of an id may differ.
        std::erase_if(ids, [&](const std::string& id) { return session::blocked_key(id) == key; });
        if (change.blocked) ids.push_back(change.account_id);
      }
      cell->record.blocks_loaded = true;
      session::set_blocked_accounts(c->link_cell, c->mix, c->session, ids);
      return;
    }
    api::after_completion([weak, log, error = outcome.error(), generation, wait] {
      log("拿不到封鎖名單:" + api::error_text(error));
      // The retry gets the same generation, so it ends by itself if the sign-in changes.
      if (retried(error)) start_blocks_retry(weak, generation, wait, log);
    });
  };
}

void spawn_blocks_call(const std::shared_ptr<Core>& core, std::uint64_t generation, std::chrono::seconds wait) {
  if (!core->host_part.api_handle) return;
  api::spawn_blocks_call(*core->host_part.api_handle, apply_blocks_reply(core, generation, wait));
}

// ---- operations of the commands -----------------------------------------------------------

void set_look(const session::StateParts& parts, const std::optional<std::string>& look) {
  // Local only: the cell is set before the announcement so that listeners find the new value.
  // Sending it to the account is left to save_look.
  parts.host_part.account_look.set(look);
  session::announce_state(parts);
  keep_in_settings(parts.session, "外觀", &app::Settings::look, look);
}

void set_character(const session::StateParts& parts, const std::optional<std::string>& character) {
  // Works like set_look, with save_character as the step that sends.
  parts.host_part.account_character.set(character);
  session::announce_state(parts);
  keep_in_settings(parts.session, "完整角色", &app::Settings::character, character);
}

void save_look(const host_part::HostPart& host_part, const session::SessionShared& session) {
  if (!host_part.api_handle) return;
  // Reads the look from the cell, so set_look has to have run before this.
  const std::string look = host_part.account_look.get().value_or("");
  std::vector<std::string> items = look::parse(look);
  {
    std::lock_guard hold(host_part.account_profile->lock);
    auto& saved = host_part.account_profile->record.saved;
    // Before the account is loaded for this sign-in, the change stays local.
    if (!saved || saved->generation != generation_of(host_part) || saved->looks == items) return;
    // Recorded before the reply, so choosing the same look again does not queue a second request.
    // The owed entry, not this record, is what carries a failed save over to the next load.
    saved->looks = items;
  }
  const auto id = account_id_of(host_part);
  // Written before the request is queued, so that the completion finds the entry it has to clear.
  if (id) owe(session, "還沒存到的外觀", &app::Settings::pending_looks, *id, look);
  api::queue_profile_save(*host_part.api_handle, std::move(items), std::nullopt, save_done(host_part, session, look, id, std::nullopt));
}

// Sends the look along with the character, but only a changed character triggers it.
void save_character(const host_part::HostPart& host_part, const session::SessionShared& session) {
  if (!host_part.api_handle) return;
  const std::string look = host_part.account_look.get().value_or("");
  const std::optional<std::string> character = host_part.account_character.get();
  std::vector<std::string> items = look::parse(look);
  {
    std::lock_guard hold(host_part.account_profile->lock);
    auto& saved = host_part.account_profile->record.saved;
    if (!saved || saved->generation != generation_of(host_part) || saved->character == character) return;
    saved->character = character;
    // The request carries the look as well, so the baseline takes both; a following save_look with
    // the same look then sends nothing.
    saved->looks = items;
  }
  const auto id = account_id_of(host_part);
  const std::string sent = character.value_or("");  // "" takes the account's character away
  if (id) owe(session, "還沒存到的完整角色", &app::Settings::pending_characters, *id, sent);
  api::queue_profile_save(*host_part.api_handle, std::move(items), sent, save_done(host_part, session, look, id, sent));
}

std::string block_segment(std::string_view id) {
  std::string segment = core_api::encode_path_segment(id);
  // These two would be read as relative path steps in a URL and change the request's target. Each
  // dot becomes %2E, so ".." turns into "%2E%2E".
  if (segment == "." || segment == "..") {
    std::string escaped;
    for (std::size_t i = 0; i < segment.size(); ++i) escaped += "%2E";
    return escaped;
  }
  return segment;
}

void set_blocked(const host_part::HostPart& host_part, const room_link::LinkCell& link_cell, cells::RoomMix& mix,
                 session::SessionShared& session, const std::string& account_id, bool blocked) {
  {
    // Under the profile lock, so the blocked list arriving cannot overwrite this change after
    // it was made nor miss it as a pending one.
    std::lock_guard profile(host_part.account_profile->lock);
    std::vector<std::string> accounts;
    {
      // The copy has its own scope, so blocked_lock is released before set_blocked_accounts runs.
      std::lock_guard hold(session.blocked_lock);
      accounts.assign(session.blocked_accounts.begin(), session.blocked_accounts.end());
    }
    const std::string key = session::blocked_key(account_id);
    // Erasing before adding means blocking the same account twice leaves one entry, and unblocking
    // an unknown one changes nothing.
    std::erase(accounts, key);
    if (blocked) accounts.push_back(key);
    session::set_blocked_accounts(link_cell, mix, session, accounts);
    // Before the list has arrived, the change is also queued in order for apply_blocks_reply to
    // replay. Once it is loaded, the local set is already complete.
    if (!host_part.account_profile->record.blocks_loaded)
      host_part.account_profile->record.pending_blocks.push_back(account_state::PendingBlock{account_id, blocked});
  }
  // The local change above stands even without an API handle, and is not rolled back if the
  // request fails.
  if (!host_part.api_handle) return;
  api::queue_request(*host_part.api_handle, blocked ? api::Method::put : api::Method::delete_,
                     "/v1/me/blocks/" + block_segment(account_id), std::nullopt,
                     save_failed(host_part, session, blocked ? "封鎖" : "解除封鎖"));
}

void reset_account(Core& core) {
  std::lock_guard hold(core.host_part.account_profile->lock);
  // Drops the baseline, the pending block changes, the loaded flag and the errors together. Saves
  // then stay local until apply_account fills the record again, and a new blocked list can be
  // accepted.
  core.host_part.account_profile->record = account_state::ProfileRecord{};
}

std::optional<std::string> account_error(const Core& core) {
  std::lock_guard hold(core.host_part.account_profile->lock);
  const account_state::ProfileRecord& r = core.host_part.account_profile->record;
  // A block error hides a look error while both are set. The text is copied before the lock is
  // released.
  return r.block_error ? r.block_error : r.look_error;
}

}  // namespace vt::profile
