/*
 * Keeps a user signed in: fetches identity tokens over HTTPS, caches them in memory, renews them
 * and mirrors the refresh token to a credential store. A caller gets the cached ID token while
 * enough lifetime is left; otherwise the refresh token is posted on the service's worker, the
 * reply is judged by status and body, and the new set is stored. The storage thread shares a few
 * cells with the service and receives its work through a channel. Two counters settle races: the
 * token version protects newer tokens from the start-up read, and the sign-in generation discards
 * replies that belong to an earlier sign-in.
 */
#include "engine/account/signin.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/json/json.h"
#include "core/json/text.h"
#include "engine/api/api_error.h"
#include "engine/api/api_runtime.h"
#include "engine/api/https.h"
#include "platform/process.h"
#include "platform/threads.h"

namespace vt::signin {
namespace {

// Heap cell never destroyed: no static destructor runs while engine threads still live.
struct Slot {
  // Guards only the pointer below; the service's own cells have their own locks.
  std::mutex lock;
  std::shared_ptr<SignInService> service;
};
Slot& slot() {
  // C++ initializes a function-local static once even when several threads arrive together, so
  // they all get the same Slot.
  static Slot* s = new Slot;
  return *s;
}

// One hour, used by store_tokens when the reply's lifetime text does not parse.
constexpr std::uint64_t kDefaultLifetimeMs = 3600000;
constexpr auto kRequestLimit = std::chrono::seconds(10);
// The identity service's provider id of a Google sign-in.
constexpr std::string_view kGoogleProvider = "google.com";

// Tests against max - b because a + b could already have wrapped; a sum past the maximum stays at
// the maximum, so a huge expiry cannot turn into one in the past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // The zero test keeps the division defined. With a = 18446744073709552 and b = 1000 the quotient
  // is 999, so the product would wrap and the maximum is returned; one less in a gives 1000 and
  // multiplies normally.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

api::ApiError waiting_storage_error() {
  return api::ApiError{std::nullopt, "waiting_storage", "正在讀取登入資料…", 1, std::nullopt};
}

// The same text goes into login_error and into the returned ApiError, so both report a failure in
// the same words.
constexpr std::string_view kUnreachableText = "連不上登入服務,檢查網路後再試";
constexpr std::string_view kExpiredText = "登入已失效,請重新登入";

api::ApiError unreachable_sign_in() {
  return api::ApiError{std::nullopt, "unreachable", std::string(kUnreachableText), std::nullopt, std::nullopt};
}

// What the thread "storage" works on.
struct StorageStart {
  channel::Receiver<StorageJob> jobs;
  std::unique_ptr<credentials::CredentialStore> store;
  std::shared_ptr<StorageState> state;
  std::shared_ptr<TextCell> refresh_token;
  std::shared_ptr<TextCell> login_error;
  std::uint64_t version = 0;  // token_version when the thread was started
  Log log;
};

void storage_loop(StorageStart start) {
  // The read runs before any job is taken and without a lock, so a slow store delays neither
  // store_tokens nor clear_tokens; their jobs wait in the channel meanwhile.
  auto read = start.store->read();
  // Remembered for the whole loop, because later failed writes are logged only when this first
  // read worked.
  const bool read_failed = !read;
  std::optional<std::string> failure;
  {
    // The comparison and the write happen under the cell's lock, which store_tokens and
    // clear_tokens hold while they count a new version: a newer token is never overwritten.
    std::lock_guard hold(start.refresh_token->lock);
    // Example: the thread starts with version 0 and a sign-in finishes during the read, making the
    // version 1. The values differ, so the stored token is dropped and the new one stays. A read
    // error is dropped in the same way, and an empty store leaves the cell empty.
    if (start.state->token_version.load() == start.version) {
      if (!read)
        failure = read.error();
      else if (*read)
        start.refresh_token->value = std::move(**read);
    }
  }
  // Handled after the cell's lock is released, so logging and the login_error lock do not nest
  // inside it.
  if (failure) {
    start.log("讀不到鑰匙圈:" + *failure);
    start.login_error->set("讀不到登入資料,請重新登入");
  }
  // Must come after the token and login_error are set: id_token takes false to mean that the
  // refresh token cell is final, and would otherwise tell a user with a stored token to sign in.
  start.state->reading.store(false);
  for (;;) {
    // The hour is only an upper bound on one wait. A time-out loops again, and only a closed
    // channel, meaning the service's sender is gone, ends the thread.
    auto job = start.jobs.recv_until(std::chrono::steady_clock::now() + std::chrono::hours(1));
    if (!job) {
      if (job.error() == channel::Wait::closed) return;
      continue;
    }
    if (job->write) {
      // A store that could not be read has said why in the log once; its writes then fail
      // for the same reason and stay quiet, and the tokens hold for this run.
      if (auto written = start.store->write(*job->write); !written && !read_failed)
        start.log("refresh token 存不進認證管理員:" + written.error());
    } else {
      (void)start.store->remove();  // a failed delete is not reported: the tokens are gone already
    }
  }
}

// ---- replies ------------------------------------------------------------------------

std::string decode_error(const json::Error& e) {
  if (e.line == 0) return e.message;
  return fmt::format("{} at line {} column {}", e.message, e.line, e.column);
}

const char* kind_name(json::Kind k) {
  switch (k) {
    case json::Kind::null: return "null";
    case json::Kind::boolean: return "boolean";
    // The three numeric kinds share one word, since the messages only need to tell a number from a
    // string.
    case json::Kind::u64:
    case json::Kind::i64:
    case json::Kind::f64: return "number";
    case json::Kind::text: return "string";
    case json::Kind::array: return "sequence";
    case json::Kind::object: return "map";
  }
  return "value";
}

// Reads the listed members of a reply object, each a string, each at most once; members not
// listed are skipped.
template <std::size_t N>
std::expected<std::array<std::string, N>, std::string> string_members(std::string_view text, std::string_view record,
                                                                       const std::array<std::string_view, N>& names) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(decode_error(value.error()));
  if (value->kind != json::Kind::object)
    return std::unexpected(fmt::format("invalid type: {}, expected {}", kind_name(value->kind), record));
  // Results keep the order of `names`, not the order in the reply, so callers can pick them by
  // index.
  std::array<std::string, N> out;
  std::array<bool, N> seen{};
  for (const json::Member& m : value->members) {
    for (std::size_t i = 0; i < N; ++i) {
      if (m.first != names[i]) continue;
      // A repeated listed name is an error instead of letting the first or last value win;
      // repeated names that are not listed pass unnoticed.
      if (seen[i]) return std::unexpected(fmt::format("duplicate field `{}` in {}", names[i], record));
      // A number is not converted: "expiresIn":3600 fails here, while "expiresIn":"3600" is
      // accepted.
      if (m.second.kind != json::Kind::text)
        return std::unexpected(
            fmt::format("invalid type: {}, expected a string for `{}` in {}", kind_name(m.second.kind), names[i], record));
      seen[i] = true;
      out[i] = m.second.s;
    }
  }
  for (std::size_t i = 0; i < N; ++i)
    if (!seen[i]) return std::unexpected(fmt::format("missing field `{}` in {}", names[i], record));
  return out;
}

// The refusal's text from the service: /error/message, else a string "error"; empty otherwise.
std::string service_message(std::string_view body) {
  // With exceptions switched off, a body that is not JSON, such as an HTML error page, gives a
  // discarded value and so an empty message.
  const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return {};
  const nlohmann::json::json_pointer pointer("/error/message");
  // {"error":{"message":"X"}} gives "X" here. {"error":"invalid_grant"} has nothing under
  // /error/message and falls through to the string case below.
  if (parsed.contains(pointer)) {
    const nlohmann::json& found = parsed.at(pointer);
    // A message that exists but is not a string ends the search with an empty text; the fallback
    // is not tried.
    return found.is_string() ? found.get<std::string>() : std::string();
  }
  if (parsed.is_object()) {
    const auto it = parsed.find("error");
    if (it != parsed.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// Sorts a reply into record, unreachable or rejected. The distinction matters to refresh, which
// forgets the tokens on a rejection but keeps them when the service is unreachable.
template <class T, class Decode>
std::expected<T, SignInFailure> judge(std::uint16_t status, std::string_view body, Decode decode) {
  if (status >= 200 && status <= 299) {
    auto record = decode(text::lossy_utf8(body));
    // A 2xx body that does not decode counts as unreachable, so a garbled success does not sign
    // the user out.
    if (!record) return std::unexpected(SignInFailure{FailureKind::unreachable, "回應看不懂:" + record.error()});
    return std::move(*record);
  }
  // A time-out, a throttle or a server fault says nothing about the token itself.
  if (status >= 500 || status == 408 || status == 429)
    return std::unexpected(SignInFailure{FailureKind::unreachable, fmt::format("HTTP {}", status)});
  // Everything else lands here, including 1xx and 3xx. A 400 with {"error":"invalid_grant"}
  // becomes rejected with "HTTP 400 invalid_grant".
  return std::unexpected(
      SignInFailure{FailureKind::rejected, fmt::format("HTTP {} {}", status, service_message(body))});
}

// A plain function pointer, so the judge can be copied into the coroutine without any captured
// state that might expire.
template <class T>
using Judge = std::expected<T, SignInFailure> (*)(std::uint16_t, std::string_view);

// Client and request are taken by value: the coroutine's frame then owns them while it is
// suspended, whatever happens to the caller's objects.
template <class T>
api_thread::Task<std::expected<T, SignInFailure>> exchange_task(net::HttpClient client, net::Request request,
                                                                Judge<T> verdict) {
  auto reply = co_await https::send(std::move(client), std::move(request));
  // A transport failure has no status to judge, so it is reported as unreachable with the
  // transport's own description.
  if (!reply) co_return std::unexpected(SignInFailure{FailureKind::unreachable, reply.error().description});
  co_return verdict(reply->status, reply->body);
}

// Runs one request on the service's worker and waits for its outcome.
template <class T>
std::expected<T, SignInFailure> start_exchange(SignInService& service, std::string url, std::string content_type,
                                               std::string body, Judge<T> verdict) {
  net::Request request{"POST", std::move(url), {{"Content-Type", std::move(content_type)}}, std::move(body)};
  using Outcome = std::expected<T, SignInFailure>;
  // Blocks the calling thread until the worker has finished. Calling it from that worker would
  // make it wait for itself.
  auto outcome = api_thread::call_and_wait<Outcome>(
      *service.worker, [client = service.http, request = std::move(request), verdict]() mutable {
        // The lambda is not itself a coroutine; it moves its captures into exchange_task, whose
        // frame does not refer back to the lambda.
        return exchange_task<T>(std::move(client), std::move(request), verdict);
      });
  // This outer failure means the worker gave no outcome at all; it is folded into unreachable so
  // that callers handle one error type.
  if (!outcome) return std::unexpected(SignInFailure{FailureKind::unreachable, "引擎正在結束"});
  return std::move(*outcome);
}

}  // namespace

void stderr_log(std::string_view line) {
  std::string s(line);
  // The cast to unsigned matters: where char is signed, UTF-8 bytes from 0x80 up would be
  // negative, fall below 0x20 and be blanked. A newline inside the line becomes a blank.
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  s += '\n';
  // Text and newline go out in one call, which makes it less likely that lines from several
  // threads mix.
  std::fwrite(s.data(), 1, s.size(), stderr);
}

// ---- endpoints ------------------------------------------------------------------------

SignInEndpoints endpoints_for(const std::optional<std::string>& base) {
  if (!base)
    return {"https://accounts.google.com/o/oauth2/v2/auth", "https://oauth2.googleapis.com/token",
            "https://identitytoolkit.googleapis.com/v1/accounts:signInWithIdp",
            "https://securetoken.googleapis.com/v1/token"};
  // "base//" and "base" both give "base/auth". An empty base, or one made of slashes only, leaves
  // the bare paths such as "/auth".
  std::string_view b = *base;
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  const std::string root(b);
  return {root + "/auth", root + "/token", root + "/signInWithIdp", root + "/refresh"};
}

SignInEndpoints endpoints() {
  const char* raw = std::getenv("VANTRELO_SIGNIN_BASE");
  // A value that is not valid UTF-8 is ignored, and the built-in addresses apply as if the
  // variable were unset.
  if (raw && text::valid_utf8(raw)) return endpoints_for(std::string(raw));
  return endpoints_for(std::nullopt);
}

// ---- the service ----------------------------------------------------------------------

SignInService::SignInService(Keys k, SignInEndpoints e)
    : keys(std::move(k)), urls(std::move(e)), now_ms(&process::unix_time_ms) {}

// Destroying the members drops storage_jobs, the channel's only sender, which lets storage_loop
// return. The detached thread co-owns its cells, so it may outlive the service.
SignInService::~SignInService() = default;

void SignInService::forget_tokens() { clear_tokens(*this); }

std::expected<std::string, api::ApiError> SignInService::id_token() {
  {
    std::lock_guard hold(id_lock);
    // With an expiry of 4600000 ms the token is reused up to now = 4299999; at 4300000 the two
    // sides are equal and a refresh is due.
    if (id && id->expires_at_ms > saturating_add(now_ms(), kRefreshMarginMs)) return id->token;
  }
  // Checked after the cached token, so a sign-in completed during the start-up read is usable at
  // once.
  if (storage_state->reading.load()) return std::unexpected(waiting_storage_error());
  bool have_refresh = false;
  {
    std::lock_guard hold(refresh_token->lock);
    have_refresh = refresh_token->value.has_value();
  }
  if (!have_refresh) {
    std::lock_guard hold(id_lock);
    // With neither token the user has not signed in. With an ID token but no refresh token the
    // code goes on to refresh, which drops the ID token and reports the sign-in as expired.
    if (!id) return std::unexpected(unauthenticated_error("請先登入"));
  }
  if (auto renewed = refresh(); !renewed) return std::unexpected(std::move(renewed.error()));
  std::lock_guard hold(id_lock);
  // Returned without another margin test: a token whose whole lifetime is under five minutes is
  // still handed out after its refresh, instead of refreshing endlessly. It can be missing if a
  // sign-out came in between.
  if (id) return id->token;
  return std::unexpected(unauthenticated_error(std::string(kExpiredText)));
}

std::expected<void, api::ApiError> SignInService::refresh() {
  api_thread::SignInGeneration& sign_in = *generation();
  // Captured before the token is copied and the request is sent, so that a sign-out or a new
  // sign-in during the wait is noticed when the reply is applied.
  const std::uint64_t g = sign_in.generation.load();
  std::optional<std::string> token = refresh_token->get();
  if (!token) {
    std::lock_guard hold(id_lock);
    // An ID token that can no longer be renewed is dropped, so status then reports signed out
    // unless a refresh token has arrived meanwhile.
    id.reset();
    return std::unexpected(unauthenticated_error(std::string(kExpiredText)));
  }
  if (keys.firebase_api_key.empty()) {
    // Without the key the service would refuse any token: that refusal must not sign out.
    log("連不上登入服務:沒有設定 VANTRELO_FIREBASE_API_KEY");
    login_error->set(std::string(kUnreachableText));
    return std::unexpected(unreachable_sign_in());
  }
  // Works on a copy of the token with no lock held, since the request may take seconds.
  auto reply = request_refresh(*this, *token);
  if (reply) {
    // `held` stays in scope until the return, so the generation check covers the store as well. If
    // the generation has moved on, the reply is discarded and the newer state stays untouched.
    auto held = api::check_account(sign_in, g);
    if (!held) return std::unexpected(std::move(held.error()));
    // The reply's refresh token replaces the old one. The generation stays as it is, because a
    // renewal continues the same sign-in and running calls remain valid.
    store_tokens(*this, std::move(reply->id_token), std::move(reply->refresh_token), reply->expires_in);
    return {};
  }
  if (reply.error().kind == FailureKind::rejected) {
    log("refresh token 被拒絕:" + reply.error().message);
    // The same check protects a newer sign-in from a refusal that concerned the old token.
    auto held = api::check_account(sign_in, g);
    if (!held) return std::unexpected(std::move(held.error()));
    clear_tokens(*this);
    login_error->set(std::string(kExpiredText));
    // Moves on after the tokens are gone, so calls that captured the old generation end with
    // "signed_out" when they apply their results.
    sign_in.generation.fetch_add(1);
    return std::unexpected(unauthenticated_error(std::string(kExpiredText)));
  }
  // Both tokens are kept here, so the next id_token call can try again.
  log("連不上登入服務:" + reply.error().message);
  login_error->set(std::string(kUnreachableText));
  return std::unexpected(unreachable_sign_in());
}

std::expected<std::shared_ptr<SignInService>, std::string> start_service(
    Keys keys, SignInEndpoints urls, std::unique_ptr<credentials::CredentialStore> store, WallClock now_ms, Log log) {
  auto s = std::make_shared<SignInService>(std::move(keys), std::move(urls));
  // An empty clock or log keeps the default set by the class; calling an empty std::function would
  // throw.
  if (now_ms) s->now_ms = std::move(now_ms);
  if (log) s->log = std::move(log);
  auto [jobs, receiver] = channel::make_channel<StorageJob>();
  s->storage_jobs.emplace(std::move(jobs));
  // The thread gets the shared cells and not the service itself. Holding the service would keep
  // its job sender alive, the channel would not close and the thread would not end.
  StorageStart start{std::move(receiver), std::move(store), s->storage_state, s->refresh_token, s->login_error,
                     s->storage_state->token_version.load(), s->log};
  // From here on storage_loop can use the store without a null test.
  if (!start.store) start.store = credentials::memory_store();
  // An exception ends the thread alone; a read it cut short counts as done, so that nobody
  // waits for it (the tokens then hold for this run only).
  auto thread = threads::spawn_caught(
      "storage", [start = std::move(start)]() mutable { storage_loop(std::move(start)); },
      [state = s->storage_state](const threads::Failure&) { state->reading.store(false); });
  if (thread) {
    threads::detach(std::move(thread->thread));  // it ends when the service, the only sender of its jobs, is gone
  } else {
    s->log("開不了儲存執行緒:" + thread.error());
    // No thread will clear the flag in this case, and id_token would otherwise answer
    // "waiting_storage" for good.
    s->storage_state->reading.store(false);
  }
  auto worker = api_thread::spawn();
  // Returning here, or at the client below, releases `s` and with it the job sender, so the
  // storage thread already started comes to its end.
  if (!worker) return std::unexpected(std::string("開不了 API 執行緒"));
  s->worker = std::move(*worker);
  auto client = net::build_client(kRequestLimit, {}, std::nullopt);
  if (!client) return std::unexpected(std::string("建不了 HTTPS 用戶端"));
  s->http = std::move(*client);
  return s;
}

std::shared_ptr<SignInService> service() {
  // The pointer is copied under the lock, and the caller's copy keeps the service alive even if
  // the slot is emptied afterwards.
  std::lock_guard hold(slot().lock);
  return slot().service;
}

void reset_service_for_testing() {
  std::shared_ptr<SignInService> old;
  {
    std::lock_guard hold(slot().lock);
    old = std::move(slot().service);
  }
  // Released after the slot's lock: ending a service closes its worker, which takes a moment.
}

std::expected<std::shared_ptr<SignInService>, std::string> install(Keys keys,
                                                                   std::unique_ptr<credentials::CredentialStore> store) {
  // Held while the service is built, so two racing calls create only one; service() waits
  // meanwhile. After a failure the slot stays empty and a later call can try again.
  std::lock_guard hold(slot().lock);
  if (slot().service) return slot().service;
  auto made = start_service(std::move(keys), endpoints(), std::move(store));
  if (!made) return std::unexpected(std::move(made.error()));
  slot().service = std::move(*made);
  return slot().service;
}

bool status(const SignInService& s) {
  {
    // The two locks are taken one after the other, not nested, in line with the rule that the
    // service's cells are locked one at a time.
    std::lock_guard hold(s.id_lock);
    if (s.id) return true;
  }
  std::lock_guard hold(s.refresh_token->lock);
  return s.refresh_token->value.has_value();
}

void clear_tokens(SignInService& s) {
  {
    std::lock_guard hold(s.id_lock);
    s.id.reset();
  }
  {
    std::lock_guard hold(s.refresh_token->lock);
    s.refresh_token->value.reset();
    // Counted inside the refresh token's lock; outside it, storage_loop could compare the old
    // version and put back the token just cleared.
    s.storage_state->token_version.fetch_add(1);
  }
  {
    std::lock_guard hold(s.pending_lock);
    s.pending.reset();
  }
  // A job without a text tells storage_loop to delete the stored token.
  if (s.storage_jobs) (void)s.storage_jobs->send(StorageJob{});  // a gone storage thread drops it
}

std::optional<std::uint64_t> lifetime_seconds(std::string_view text) {
  std::string_view t = text::trim(text);
  // One plus sign is dropped: " +3600 " gives 3600, while "+", "-5", "3.5" and an empty text give
  // nothing.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying. For 18446744073709551615 the last digit 5 leaves a limit of
    // 1844674407370955161, which the value just meets; with a last digit of 6 the limit is one
    // lower and the text is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

void store_tokens(SignInService& s, std::string id_token, std::string refresh_token, std::string_view lifetime) {
  const std::uint64_t now = s.now_ms();
  const auto seconds = lifetime_seconds(lifetime);
  // At now = 1000000 a lifetime of "3600" gives 1000000 + 3600 * 1000 = 4600000. An enormous
  // lifetime stops at the maximum instead of wrapping.
  const std::uint64_t expiry = seconds ? saturating_add(now, saturating_mul(*seconds, 1000))
                                        : saturating_add(now, kDefaultLifetimeMs);
  // The refresh token first: whoever sees the new ID token also finds the refresh token.
  if (s.storage_jobs) (void)s.storage_jobs->send(StorageJob{refresh_token});  // a gone storage thread drops it
  {
    std::lock_guard hold(s.refresh_token->lock);
    s.storage_state->token_version.fetch_add(1);
    s.refresh_token->value = std::move(refresh_token);
  }
  {
    std::lock_guard hold(s.id_lock);
    s.id = IdToken{std::move(id_token), expiry};
  }
  // Cleared last, once both tokens are in place, so an old error does not vanish before the
  // sign-in is usable.
  s.login_error->set(std::nullopt);
}

std::expected<void, api::ApiError> complete_sign_in(SignInService& s, std::uint64_t generation, FirebaseSignIn reply) {
  api_thread::SignInGeneration& sign_in = *s.generation();
  // As in refresh, `held` lives until the return and covers both the store and the step to the
  // next generation.
  auto held = api::check_account(sign_in, generation);
  if (!held) return std::unexpected(std::move(held.error()));
  store_tokens(s, std::move(reply.id_token), std::move(reply.refresh_token), reply.expires_in);
  // If the sign-in began at generation 7, this makes it 8: a second reply still carrying 7 is
  // refused, and so are results of calls made before this sign-in.
  sign_in.generation.fetch_add(1);
  return {};
}

// ---- the requests ---------------------------------------------------------------------

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Unsigned, so that the shift and mask below give indexes from 0 to 15 for bytes from 0x80 up
    // as well.
    const auto b = static_cast<unsigned char>(c);
    const bool plain = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out += c;
    } else {
      out += '%';
      // High half first: "/" is 0x2F, giving 2 and 15 and so "%2F". A two-byte UTF-8 character
      // becomes two such groups.
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::string google_token_form(const Keys& keys, std::string_view code, std::string_view verifier,
                              std::string_view redirect_uri) {
  // Each value is encoded on its own, so an "&" or "=" inside a code or secret cannot split the
  // form. The redirect URI and verifier have to match the ones used in the authorization step, as
  // OAuth requires.
  return fmt::format("code={}&client_id={}&client_secret={}&redirect_uri={}&grant_type=authorization_code&code_verifier={}",
                     percent_encode(code), percent_encode(keys.google_client_id), percent_encode(keys.google_client_secret),
                     percent_encode(redirect_uri), percent_encode(verifier));
}

std::string firebase_sign_in_body(std::string_view google_id_token, std::string_view redirect_uri) {
  std::string out = "{\"postBody\":";
  // A form text carried inside a JSON string. append_escaped also has to supply the quotes, as the
  // literals around it have none. The ID token is not percent-encoded: a JWT consists of base64url
  // characters and dots, which do not separate form fields.
  json::append_escaped(out, fmt::format("id_token={}&providerId={}", google_id_token, kGoogleProvider));
  out += ",\"requestUri\":";
  json::append_escaped(out, redirect_uri);
  out += ",\"returnIdpCredential\":true,\"returnSecureToken\":true}";
  return out;
}

std::string refresh_form(std::string_view refresh_token) {
  // Encoding turns a token such as "1//a" into "1%2F%2Fa".
  return "grant_type=refresh_token&refresh_token=" + percent_encode(refresh_token);
}

std::expected<GoogleToken, SignInFailure> judge_google_token(std::uint16_t status, std::string_view body) {
  return judge<GoogleToken>(status, body, [](std::string_view text) -> std::expected<GoogleToken, std::string> {
    // The decoder only picks out the member; judge decides beforehand, from the status, whether
    // the body is decoded at all.
    auto m = string_members<1>(text, "struct GoogleToken", {"id_token"});
    if (!m) return std::unexpected(std::move(m.error()));
    return GoogleToken{std::move((*m)[0])};
  });
}

std::expected<FirebaseSignIn, SignInFailure> judge_firebase_sign_in(std::uint16_t status, std::string_view body) {
  return judge<FirebaseSignIn>(status, body, [](std::string_view text) -> std::expected<FirebaseSignIn, std::string> {
    // This reply names its members in camel case, unlike the refresh reply below. The order of the
    // names must match the order of the struct's fields, since the results are moved over by
    // index.
    auto m = string_members<3>(text, "struct FirebaseSignIn", {"idToken", "refreshToken", "expiresIn"});
    if (!m) return std::unexpected(std::move(m.error()));
    return FirebaseSignIn{std::move((*m)[0]), std::move((*m)[1]), std::move((*m)[2])};
  });
}

std::expected<FirebaseRefresh, SignInFailure> judge_refresh(std::uint16_t status, std::string_view body) {
  return judge<FirebaseRefresh>(status, body, [](std::string_view text) -> std::expected<FirebaseRefresh, std::string> {
    auto m = string_members<3>(text, "struct FirebaseRefresh", {"id_token", "refresh_token", "expires_in"});
    if (!m) return std::unexpected(std::move(m.error()));
    return FirebaseRefresh{std::move((*m)[0]), std::move((*m)[1]), std::move((*m)[2])};
  });
}

std::expected<GoogleToken, SignInFailure> request_google_token(SignInService& s, std::string_view code,
                                                               std::string_view verifier, std::string_view redirect_uri) {
  return start_exchange<GoogleToken>(s, s.urls.token, "application/x-www-form-urlencoded",
                                     google_token_form(s.keys, code, verifier, redirect_uri), &judge_google_token);
}

std::expected<FirebaseSignIn, SignInFailure> request_firebase_sign_in(SignInService& s, std::string_view google_id_token,
                                                                      std::string_view redirect_uri) {
  // The API key travels in the query string, percent-encoded so that it cannot break the URL,
  // while the tokens stay in the body.
  return start_exchange<FirebaseSignIn>(s, s.urls.sign_in + "?key=" + percent_encode(s.keys.firebase_api_key),
                                        "application/json", firebase_sign_in_body(google_id_token, redirect_uri),
                                        &judge_firebase_sign_in);
}

std::expected<FirebaseRefresh, SignInFailure> request_refresh(SignInService& s, std::string_view refresh_token) {
  return start_exchange<FirebaseRefresh>(s, s.urls.refresh + "?key=" + percent_encode(s.keys.firebase_api_key),
                                         "application/x-www-form-urlencoded", refresh_form(refresh_token), &judge_refresh);
}

api::ApiError unauthenticated_error(std::string message) {
  return api::ApiError{401, "unauthenticated", std::move(message), std::nullopt, std::nullopt};
}

void abort_requests(SignInService& s) {
  // The worker is empty until start_service fills it, so an abort before that does nothing.
  if (s.worker) api_thread::abort_all(*s.worker);
}

}  // namespace vt::signin
