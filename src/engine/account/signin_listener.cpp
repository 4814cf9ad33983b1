/*
 * Signs a desktop user in with Google through a loopback port. start_sign_in binds the port,
 * stores the state and PKCE verifier in the service and returns the authorization URL, while a
 * detached thread runs accept_loop and waits for the browser to come back. handle_callback filters
 * each connection by method, path and Host, claims the pending attempt by its state, then trades
 * the code for Google and Firebase tokens. The threads share SignInService: pending_lock guards
 * the pending attempt, cancel_lock the flag by which a newer attempt stops an older one. A failed
 * attempt's text reaches login_error before the browser is answered.
 */
#include "engine/account/signin_listener.h"

#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <thread>
#include <vector>

#include "core/json/text.h"
#include "platform/random.h"
#include "platform/threads.h"

namespace vt::signin {
namespace {

using namespace std::chrono_literals;

// A build value of the deployment: the service's web site (none is kept in the source).
#ifndef VT_WEB_URL
#define VT_WEB_URL ""
#endif

constexpr auto kPoll = 20ms;
constexpr auto kReceiveLimit = 2000ms;
// Compared before a receive, not after it, so a request can overshoot by almost one chunk: 8191
// bytes held plus 1024 received gives 9215.
constexpr std::size_t kRequestCap = 8192;
constexpr std::size_t kReceiveChunk = 1024;
constexpr std::string_view kCallbackPath = "/auth/google";

std::string base64url(std::span<const std::uint8_t> bytes) {
  // The computed length includes libsodium's terminating NUL, 44 for 32 input bytes, so the string
  // is cut back to its 43 characters before it is returned.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// `bytes` counts the randomness, not the characters returned: 16 bytes give 22 characters and 32
// give 43, the shortest verifier PKCE allows. The raw bytes are wiped once encoded; the returned
// text is the caller's to keep.
std::expected<std::string, std::string> random_text(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  if (!random::fill(raw)) return std::unexpected(std::string("讀不到系統亂數"));
  std::string out = base64url(raw);
  sodium_memzero(raw.data(), raw.size());
  return out;
}

// Hashes the verifier's characters rather than the random bytes behind them, because the
// characters are what the token exchange presents for comparison.
std::string challenge_of(std::string_view verifier) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return base64url(digest);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `head` is the status text and may carry further header lines, joined by CRLF but without a last
// one. Content-Length counts the bytes of `body`, so multi-byte text needs no extra care.
std::string page_answer(std::string_view head, std::string_view body) {
  return fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", head, body.size(), body);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The request as far as it arrived: until the blank line, 8192 bytes, the peer's close, an
// error, the 2-second receive limit or the connection's own limit; none when `abandon` said so
// between two receives.
std::optional<std::string> read_request(tcp::Connection& connection, const std::function<bool()>& abandon) {
  // Fixed once for the whole connection: a peer that keeps each receive short by sending single
  // bytes still runs into it.
  const auto deadline = std::chrono::steady_clock::now() + kConnectionLimit;
  std::string buffer;
  std::array<char, kReceiveChunk> chunk{};
  for (;;) {
    if (buffer.size() >= 4 && buffer.find("\r\n\r\n") != std::string::npos) break;
    if (buffer.size() >= kRequestCap) break;
    if (abandon && abandon()) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) break;
    // A failed setting leaves the one before; each receive is still bounded.
    (void)connection.block_with_timeout(std::min<std::chrono::milliseconds>(kReceiveLimit, left));
    auto n = connection.receive(chunk);
    // A timeout or a close is no error to the caller. What has arrived, possibly nothing, is
    // returned and judged like a full request, so an idle peer gets the 404.
    if (!n || *n == 0) break;
    buffer.append(chunk.data(), *n);
  }
  return buffer;
}

}  // namespace

std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  std::size_t at = 0;
  for (;;) {
    const std::size_t amp = query.find('&', at);
    const std::string_view piece = query.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at);
    const std::size_t eq = piece.find('=');
    // The name is compared as sent, without decoding, and a piece without "=" is passed over.
    // "state&state=" therefore yields an empty value, not none.
    if (eq != std::string_view::npos && piece.substr(0, eq) == name) {
      const std::string_view raw = piece.substr(eq + 1);
      std::string out;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '+') {
          out += ' ';
        } else if (raw[i] == '%' && i + 2 < raw.size() && hex_digit(raw[i + 1]) >= 0 && hex_digit(raw[i + 2]) >= 0) {
          out += static_cast<char>(hex_digit(raw[i + 1]) * 16 + hex_digit(raw[i + 2]));
          // With the loop's own step this passes all three characters: "%4a" becomes 4 * 16 + 10 =
          // 74, "J". A "%" without two hex digits after it falls through and is kept as it stands.
          i += 2;
        } else {
          out += raw[i];
        }
      }
      // Percent-decoding can produce arbitrary bytes, so the value is made valid UTF-8 only after
      // it is complete; a sequence split over several escapes would otherwise be damaged.
      return text::lossy_utf8(out);
    }
    if (amp == std::string_view::npos) return std::nullopt;
    at = amp + 1;
  }
}

std::string html_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

// The status is 200 although the page reports a failure. `text` is escaped here, so callers pass
// it plain; escaping it beforehand would show the entities to the user.
std::string failure_page(std::string_view text) {
  const std::string body = fmt::format(
      "<!doctype html><meta charset=utf-8><title>Vantrelo</title>"
      "<body style=\"background:#1b1b22;color:#e6e8ec;font:20px system-ui;padding:48px\">"
      "<h1 style=\"color:#ffe066\">{}</h1><p>{}</p>",
      html_escape("登入沒有完成"), html_escape(text));
  return page_answer("200 OK\r\nContent-Type: text/html; charset=utf-8", body);
}

std::string signed_in_page(const std::optional<std::string>& analytics_id) {
  std::string page = std::string(VT_WEB_URL) + "/signed-in/";
  // The id travels in the fragment, which a browser keeps to itself and leaves out of the request
  // to the web site.
  if (analytics_id) page += "#app=" + *analytics_id;
  return page;
}

std::string fail_sign_in(SignInService& service, std::string text) {
  service.login_error->set(text);
  return text;
}

// The failure's detail goes to the log alone; the user's text says only whether to check the
// network or simply try again.
std::string exchange_failure(SignInService& service, const SignInFailure& failure) {
  if (failure.kind == FailureKind::unreachable) {
    service.log("連不上登入服務:" + failure.message);
    return fail_sign_in(service, "連不上登入服務,檢查網路後再試");
  }
  service.log("登入被拒絕:" + failure.message);
  return fail_sign_in(service, std::string(kTryAgain));
}

CallbackOutcome handle_callback(SignInService& service, tcp::Connection connection, std::uint16_t port,
                                std::string_view page, const std::function<bool()>& abandon) {
  const std::optional<std::string> received = read_request(connection, abandon);
  if (!received) return {};  // closed unanswered: the listener ends
  // `lines`, `target`, `path` and `query` below are all views into this string, so it has to stay
  // alive and unchanged until the function returns.
  const std::string request = text::lossy_utf8(*received);
  const auto answer = [&](std::string_view bytes) {
    (void)connection.send_all(bytes);  // a browser that went away changes nothing here
  };
  std::vector<std::string_view> lines;
  // The bound includes size() so that text ending in CRLF adds a last empty line. An empty request
  // also gives one empty line, which leaves `target` empty and leads to the 404.
  for (std::size_t at = 0; at <= request.size();) {
    const std::size_t end = request.find("\r\n", at);
    lines.push_back(std::string_view(request).substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 2;
  }
  std::string_view target;
  if (!lines.empty() && lines[0].starts_with("GET ")) {
    target = lines[0].substr(4);
    target = target.substr(0, target.find(' '));
  }
  bool host_ok = false;
  const std::string loopback = fmt::format("127.0.0.1:{}", port);
  const std::string local = fmt::format("localhost:{}", port);
  for (std::size_t i = 1; i < lines.size() && !host_ok; ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    if (!ascii_iequals(lines[i].substr(0, colon), "host")) continue;
    const std::string_view value = text::trim(lines[i].substr(colon + 1));
    // The header's name matches in either case, but its value must be exact, port included: with
    // port 5000, "localhost:5000" passes and "LOCALHOST:5000" does not.
    host_ok = value == loopback || value == local;
  }
  const std::size_t q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  if (path != kCallbackPath || !host_ok) {
    answer(kNotTheCallback);
    return {};
  }
  // Read before the exchanges, so complete_sign_in is given the generation from before the network
  // calls and not one that changed during them.
  const std::uint64_t generation = service.generation()->generation.load();
  const auto state = query_value(query, "state");
  std::optional<PendingSignIn> taken;
  {
    std::lock_guard hold(service.pending_lock);
    // Matching and removal happen under one lock, so a state works once: a repeated callback finds
    // nothing pending and gets the mismatch page. The lock is released before the slow exchanges.
    if (service.pending && state && *state == service.pending->state) taken = std::exchange(service.pending, std::nullopt);
  }
  // A wrong or missing state never ends the attempt: no other page on this machine can abort
  // a sign-in by opening the callback address.
  if (!taken) {
    answer(failure_page(kStateMismatch));
    return {};
  }
  const auto fail = [&](std::string text) {
    answer(failure_page(text));
    return CallbackOutcome{Outcome::failed, std::move(text)};
  };
  const auto code = query_value(query, "code");
  if (query_value(query, "error") || !code) return fail(fail_sign_in(service, std::string(kTryAgain)));
  // OAuth wants the same redirect address here as in the authorization request, hence the stored
  // copy instead of one rebuilt from the Host header.
  auto google = request_google_token(service, *code, taken->verifier, taken->redirect_uri);
  if (!google) return fail(exchange_failure(service, google.error()));
  auto firebase = request_firebase_sign_in(service, google->id_token, taken->redirect_uri);
  if (!firebase) return fail(exchange_failure(service, firebase.error()));
  if (!complete_sign_in(service, generation, std::move(*firebase))) return fail(fail_sign_in(service, std::string(kTryAgain)));
  // Sent only after complete_sign_in has accepted the tokens, so the browser is not told of a
  // success that was then refused.
  answer(page_answer("302 Found\r\nLocation: " + std::string(page), ""));
  return {Outcome::signed_in, {}};
}

void accept_loop(SignInListener listener) {
  const auto started = std::chrono::steady_clock::now();
  Outcome outcome = Outcome::keep_listening;
  const std::function<bool()> ended = [&listener] {
    if (listener.cancel->load()) return true;
    // The lock lasts for this call only; a shared pointer kept across polls would hold the flag
    // alive and the expiry would go unseen.
    const auto stopping = listener.stopping.lock();
    return !stopping || stopping->load();
  };
  for (;;) {
    if (ended()) break;
    // Looked at between connections only, so one accepted just before the limit is still served to
    // its end.
    if (std::chrono::steady_clock::now() - started >= listener.limit) break;
    auto connection = listener.socket.accept();
    if (!connection) {
      listener.service->log("登入用的 port 出錯:" + connection.error());
      break;
    }
    // No error and no connection means nobody is waiting; the pause keeps the loop from spinning.
    if (!*connection) {
      std::this_thread::sleep_for(kPoll);
      continue;
    }
    const CallbackOutcome served =
        handle_callback(*listener.service, std::move(**connection), listener.port, listener.signed_in_page, ended);
    if (served.outcome != Outcome::keep_listening) {
      outcome = served.outcome;
      break;
    }
  }
  listener.socket = tcp::Listener();  // closed before anything else: the port answers no more
  {
    std::lock_guard hold(listener.service->cancel_lock);
    // A newer attempt may have put its own flag here already, and clearing that one would leave it
    // impossible to cancel.
    if (listener.service->listener_cancel == listener.cancel) listener.service->listener_cancel.reset();
  }
  if (outcome == Outcome::signed_in && listener.signed_in) listener.signed_in();
}

std::expected<std::string, std::string> start_sign_in(std::shared_ptr<SignInService> service,
                                                      std::function<void()> signed_in,
                                                      std::weak_ptr<const std::atomic<bool>> stopping,
                                                      std::string page) {
  auto socket = tcp::Listener::loopback();
  if (!socket) {
    const std::string& e = socket.error();
    if (e.starts_with(tcp::kBindFailure)) return std::unexpected("開不了登入用的 port:" + e.substr(tcp::kBindFailure.size()));
    return std::unexpected(e);
  }
  const std::uint16_t port = socket->port();
  const std::string redirect = fmt::format("http://localhost:{}{}", port, kCallbackPath);
  // Up to the storing of `pending` below, a return leaves an older attempt untouched: its state
  // stays valid and its listener keeps running.
  if (service->keys.google_client_id.empty() || service->keys.firebase_api_key.empty())
    return std::unexpected(std::string("還沒設定 Google 登入(VANTRELO_GOOGLE_CLIENT_ID、VANTRELO_FIREBASE_API_KEY)"));
  auto verifier = random_text(32);
  if (!verifier) return std::unexpected(std::move(verifier.error()));
  auto state = random_text(16);
  if (!state) return std::unexpected(std::move(state.error()));
  const std::string url = fmt::format(
      "{}?client_id={}&redirect_uri={}&response_type=code&scope={}&code_challenge={}&code_challenge_method=S256"
      "&state={}&prompt=select_account",
      service->urls.authorize, percent_encode(service->keys.google_client_id), percent_encode(redirect),
      percent_encode("openid email profile"), challenge_of(*verifier), *state);
  {
    std::lock_guard hold(service->pending_lock);
    service->pending = PendingSignIn{*state, std::move(*verifier), redirect};
  }
  service->login_error->set(std::nullopt);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard hold(service->cancel_lock);
    if (service->listener_cancel) service->listener_cancel->store(true);  // the older attempt ends
    service->listener_cancel = cancel;
  }
  SignInListener listener{std::chrono::seconds(300), cancel, std::move(*socket), service, std::move(signed_in),
                          std::move(stopping), port, std::move(page)};
  // The lambda is mutable because the listener, which owns the socket, is moved on into
  // accept_loop.
  auto thread = threads::spawn("sign-in", [listener = std::move(listener)]() mutable { accept_loop(std::move(listener)); });
  if (!thread) return std::unexpected(std::move(thread.error()));
  threads::detach(std::move(*thread));  // it ends on its own: the callback, a newer attempt, the limit or the engine's stop
  return url;
}

}  // namespace vt::signin
