/*
 * Builds API handles and decides, before a request leaves, whether it may go and with which
 * authentication header. new_handle ties together a worker, a client, the sign-in generation and
 * the shared flags that the other functions read. note_error_flags keeps a ban or an outdated
 * version in those flags, and local_refusal turns them into an error without a request. The
 * generation links a ban to the sign-in it was given for.
 */
#include "engine/api/api.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "core/json/text.h"
#include "engine/api/api_error.h"
#include "engine/api/api_queue.h"
#include "engine/api/token_source.h"

namespace vt::api {
namespace {

ApiError local_error(std::string message) { return ApiError{std::nullopt, "local", std::move(message), {}, {}}; }

// No control character other than the tab.
bool header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, a byte such as 0xE4 would be negative and count as below 0x20, so it
    // is made unsigned first.
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

}  // namespace

std::string text_form(const ApiError& error) {
  if (error.status) return fmt::format("{} {}:{}", *error.status, error.code, error.message);
  return fmt::format("{}:{}", error.code, error.message);
}

std::string_view without_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

std::expected<api_thread::ApiHandle, std::string> new_handle(std::string_view base_url, api_thread::AuthSource auth,
                                                              net::HttpClient client) {
  auto worker = api_thread::spawn();
  if (!worker) return std::unexpected(std::move(worker.error()));
  api_thread::ApiHandle handle;
  handle.base_url = std::string(without_trailing_slashes(base_url));
  // Points into auth, so it has to be used before auth is moved into the handle below.
  const auto* source = std::get_if<std::shared_ptr<api::TokenSource>>(&auth);
  // With a token source the handle shares the source's generation object and so sees its
  // sign-outs. A development account or a null source gets a counter of its own.
  handle.sign_in = source && *source ? (*source)->generation() : std::make_shared<api_thread::SignInGeneration>();
  handle.auth = std::move(auth);
  handle.client_cell = std::make_shared<api_thread::ClientCell>();
  handle.client_cell->client = std::make_shared<const net::HttpClient>(std::move(client));
  handle.worker = std::move(*worker);
  handle.shared = std::make_shared<Shared>();
  handle.shared->saves = std::make_shared<SaveQueue>();
  return handle;
}

std::shared_ptr<const net::HttpClient> current_client(const api_thread::ApiHandle& handle) {
  std::shared_lock hold(handle.client_cell->lock);
  return handle.client_cell->client;
}

std::expected<std::unique_lock<std::mutex>, ApiError> check_account(api_thread::SignInGeneration& sign_in,
                                                                      std::uint64_t generation) {
  // On success the lock goes to the caller, so the check holds while the caller acts, as long as
  // changes to the generation take the same lock. On a mismatch it is released on return.
  std::unique_lock hold(sign_in.lock);
  if (sign_in.generation.load() != generation) return std::unexpected(signed_out_error());
  return hold;
}

void note_error_flags(const api_thread::ApiHandle& handle, std::uint64_t generation, const ApiError& error) {
  if (error.code == "banned") {
    // The flag is stored with the lock still held. A ban answering a call from generation 4 is
    // dropped once the generation is 5, so it cannot hit the next account.
    if (auto held = check_account(*handle.sign_in, generation)) handle.shared->banned_generation.store(generation);
  } else if (error.code == "app_outdated") {
    // Needs no generation: it concerns the application and not the account.
    handle.shared->outdated.store(true);
  }
}

std::optional<ApiError> local_refusal(const api_thread::ApiHandle& handle) {
  if (handle.shared->outdated.load()) return app_outdated_error();
  // The ban ends by itself when the generation moves on, so nothing has to reset it.
  if (handle.shared->banned_generation.load() == handle.sign_in->generation.load()) return banned_error();
  return std::nullopt;
}

std::expected<Header, ApiError> auth_header(const api_thread::ApiHandle& handle) {
  // Checked before the token source is asked, since id_token may start a refresh.
  if (handle.worker->closed()) return std::unexpected(unreachable_error_str("引擎正在結束"));
  if (const auto* dev = std::get_if<std::string>(&handle.auth)) {
    // header_value lets bytes from 0x80 up pass, so they are refused here with a message of their
    // own.
    if (std::any_of(dev->begin(), dev->end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
      return std::unexpected(
          local_error(fmt::format("開發用帳號只能用英數字({}):{}", "VANTRELO_DEV_ACCOUNT", text::lossy_utf8(*dev))));
    if (!header_value(*dev)) return std::unexpected(local_error("x-dev-account 標頭放不進去"));
    return Header{"x-dev-account", *dev};
  }
  const auto& source = std::get<std::shared_ptr<api::TokenSource>>(handle.auth);
  if (!source) return std::unexpected(ApiError{std::nullopt, "unauthenticated", "請先登入", {}, {}});
  auto token = source->id_token();
  if (!token) return std::unexpected(std::move(token.error()));
  std::string value = "Bearer " + *token;
  if (!header_value(value)) return std::unexpected(local_error("authorization 標頭放不進去"));
  return Header{"authorization", std::move(value)};
}

std::expected<ApiClient, ApiError> client_for_call(const api_thread::ApiHandle& handle, std::string_view base,
                                                   std::shared_ptr<const net::HttpClient> http) {
  // The header is made anew for each call and therefore carries the token valid at that moment.
  auto header = auth_header(handle);
  if (!header) return std::unexpected(std::move(header.error()));
  return ApiClient{std::string(without_trailing_slashes(base)), std::move(http), std::move(*header)};
}

}  // namespace vt::api
