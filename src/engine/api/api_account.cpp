/*
 * Fetches the signed-in account and keeps its last record in the cells the handle's clones share:
 * a reply is reduced to a record, stored only while its sign-in is still current, and read back as
 * a copy.
 */
#include "engine/api/api_account.h"

#include <mutex>

#include "engine/api/api_tasks.h"

namespace vt::api {

api_thread::Task<std::expected<api_gen::Reply<api_gen::Me>, ApiError>> get_me(api_thread::ApiHandle handle,
                                                                             std::uint64_t generation) {
  auto op = [](const ApiClient& client) { return api_calls::get_me(client); };
  co_return co_await guarded_call(std::move(handle), generation, std::move(op));
}

AccountInfo account_from_me(const api_gen::Me& me) {
  return AccountInfo{me.account_id, me.display_name, me.skin, me.character, me.gm.value_or(false), me.flags};
}

std::expected<AccountInfo, ApiError> store_account(const api_thread::ApiHandle& handle, std::uint64_t generation,
                                                   AccountInfo account) {
  auto held = check_account(*handle.sign_in, generation);
  if (!held) return std::unexpected(std::move(held.error()));
  // `held` keeps the sign-in lock until the return, so the check and this write are one step to
  // whoever changes the generation under that lock.
  std::lock_guard slot(handle.shared->account_lock);
  handle.shared->account = account;
  return account;
}

std::optional<AccountInfo> current_account(const api_thread::ApiHandle& handle) {
  std::lock_guard slot(handle.shared->account_lock);
  return handle.shared->account;
}

}  // namespace vt::api
