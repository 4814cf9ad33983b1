#pragma once
// The page side of the window host's command channel, the same on every system: the script
// that defines window.__VANTRELO_SHELL__ (invoke, listen) in the embedded page, and the
// scripts that carry answers and events back to it. Only the webview's message channel
// differs (an expression naming an object with postMessage(text)). Pure.
#include <cstdint>
#include <string>
#include <string_view>

namespace vt::page_script {

// Defines the interface at document start, in the top frame of the page served from
// scheme://host only: invoke(command, args) -> Promise, listen(event, fn) -> Promise. Each call
// posts the JSON text {"id", "command", "args"} through `channel`; answers and events come
// back through the scripts below.
[[nodiscard]] std::string shell_interface(std::string_view scheme, std::string_view host, std::string_view channel);

// `body` wrapped so that it runs only in the top frame of the page served from scheme://host
// (for a webview that runs document-start scripts in every frame of every page).
[[nodiscard]] std::string own_page_only(std::string_view scheme, std::string_view host, std::string_view body);

// Resolves (ok) or rejects call `id` with the JSON value.
[[nodiscard]] std::string answer(std::uint64_t id, bool ok, std::string_view json);

// Delivers an event with a JSON payload to the page's listeners; characters that would end
// the name's string are left out of it.
[[nodiscard]] std::string event(std::string_view name, std::string_view payload_json);

}  // namespace vt::page_script
