#pragma once
// Where an address may go: the page's own navigations and the engine's "open_url" messages.
//
//   - the embedded page's own origin (its scheme and host): the window navigates;
//   - another host: the system browser, over https only (http only toward loopback);
//   - mailto: the mail program, only to the support address;
//   - about: and data: navigate in the window (never handed to the system);
//   - everything else (file:, javascript:, other schemes, addresses that do not parse) is
//     refused and logged.
// Pure; safe on any thread.
#include <string>
#include <string_view>

namespace vt::navigation {

enum class Decision {
  navigate,       // the webview goes there
  open_external,  // handed to the system's opener; the webview stays
  refuse,         // nothing happens but a log line
};

// The parts of an address the rule reads: the scheme in lower case, the host as written.
struct Url {
  std::string scheme;
  std::string host;  // empty when the address has no authority
  std::string mail_to;  // mailto: the address before any "?", lower case
};

[[nodiscard]] Url parse(std::string_view url);

// What the rule compares against: the origin the embedded page is served from, and the one
// mail address links may go to (empty: none).
struct Own {
  std::string_view scheme;
  std::string_view host;
  std::string_view support_mail;
};

// The decision for a navigation the page is about to start.
[[nodiscard]] Decision decide(std::string_view url, const Own& own);

// Whether an address is the embedded page's own (the shell's interface goes only there).
[[nodiscard]] bool is_own(std::string_view url, const Own& own);

// Whether an "open_url" message of the engine may go to the system's opener: exactly the
// addresses a navigation would hand to it.
[[nodiscard]] bool may_open(std::string_view url, const Own& own);

}  // namespace vt::navigation
