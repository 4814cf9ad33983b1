#pragma once
// The desktop Google sign-in: google_sign_in opens a loopback listener on 127.0.0.1, keeps the
// attempt's PKCE values in the sign-in service, and starts the thread "sign-in", which serves
// the browser's callback once, exchanges the code for identity-service tokens, answers the
// browser (a redirect to the service's signed-in page, or a page with the failure) and then
// starts the account worker.
//
// Life of an attempt: one attempt lives until its listener ends: a callback with the right
// state (signed in or failed), a state mismatch, a newer attempt (its cancel flag), the
// 300-second limit, or the engine's stop flag (or the engine gone). Anything else that reaches
// the port (a favicon, another Host, another path, an idle connection after 2 s, one still
// sending after 10 s) gets 404 and the listener goes on. Connections are served one at a
// time; the cancel and stop flags are looked at between the receives of one too.
//
// Which thread may call what: google_sign_in on the thread "commands"; the rest on the thread
// "sign-in" (tests call them directly).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/account/signin.h"
#include "platform/net/tcp.h"

namespace vt::signin {

// What the thread "sign-in" owns.
struct SignInListener {
  std::chrono::seconds limit{300};
  std::shared_ptr<std::atomic<bool>> cancel;
  tcp::Listener socket;
  std::shared_ptr<SignInService> service;
  // Runs after a successful sign-in (it starts the account worker).
  std::function<void()> signed_in;
  // The engine's stop flag, held weakly so that the listener never keeps the engine: the
  // listener ends when it is set or the engine is gone.
  std::weak_ptr<const std::atomic<bool>> stopping;
  std::uint16_t port = 0;
  // The signed-in page the browser is sent to on success.
  std::string signed_in_page;
};

enum class Outcome : std::uint8_t { keep_listening, signed_in, failed };

struct CallbackOutcome {
  Outcome outcome = Outcome::keep_listening;
  std::string failure;  // for `failed`
};

// Starts an attempt: the listener, the PKCE values and state kept in `service`, the
// authorization URL returned. `signed_in` runs on the thread "sign-in" after a success.
// Failures: "開不了登入用的 port:{}", the system's text, or "還沒設定 Google 登入(…)".
[[nodiscard]] std::expected<std::string, std::string> start_sign_in(std::shared_ptr<SignInService> service,
                                                                    std::function<void()> signed_in,
                                                                    std::weak_ptr<const std::atomic<bool>> stopping,
                                                                    std::string signed_in_page);

// The accept loop of the thread "sign-in" (20 ms polls).
void accept_loop(SignInListener listener);

// Serves one connection and closes it. Reading the request ends at kConnectionLimit, and
// when `abandon` says so (the attempt cancelled, the engine stopping) the connection is closed
// unanswered.
inline constexpr std::chrono::seconds kConnectionLimit{10};
CallbackOutcome handle_callback(SignInService& service, tcp::Connection connection, std::uint16_t port,
                                std::string_view signed_in_page, const std::function<bool()>& abandon = {});

// The decoded value of the first query parameter named exactly `name`; none without one.
[[nodiscard]] std::optional<std::string> query_value(std::string_view query, std::string_view name);

// "&" "<" ">" escaped; quotes stay.
std::string html_escape(std::string_view text);

// The failure page's whole HTTP answer.
std::string failure_page(std::string_view text);

// The signed-in page's address: the service's web site at "/signed-in/", with "#app=" and the
// analytics client id when analytics is set up.
std::string signed_in_page(const std::optional<std::string>& analytics_id);

// Keeps `text` as login_error and returns it.
std::string fail_sign_in(SignInService& service, std::string text);

// The log line and the user's text of a failed exchange.
std::string exchange_failure(SignInService& service, const SignInFailure& failure);

inline constexpr std::string_view kNotTheCallback = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kStateMismatch = "這個登入連結不是這次的,請回 Vantrelo 重新按「用 Google 登入」";
inline constexpr std::string_view kTryAgain = "登入沒有完成,再試一次";

}  // namespace vt::signin
