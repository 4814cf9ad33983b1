/*
 * Builds JavaScript source text for the webview to run. The interface script passes through the
 * origin guard and leaves fixed, unwritable properties on window; the answer and event scripts
 * call two of them by name, so the names must match.
 */
#include "platform/window/page_script.h"

namespace vt::page_script {

std::string own_page_only(std::string_view scheme, std::string_view host, std::string_view body) {
  // location.protocol includes the colon, so scheme "https" is compared as "https:"; location.host
  // includes any explicit port, so host:8443 does not match host.
  std::string s = R"JS((function () {
  if (window !== window.top || location.protocol !== ")JS";
  s.append(scheme).append(R"JS(:" || location.host !== ")JS").append(host).append("\") return;\n");
  // The newline before the closing brace keeps a body ending in a // comment from swallowing it.
  s.append(body).append("\n})();\n");
  return s;
}

std::string shell_interface(std::string_view scheme, std::string_view host, std::string_view channel) {
  std::string body = "  var channel = ";
  // The base is below 2^20 times 2^32, so ids stay exact as JavaScript numbers: a draw of 3 starts
  // at 12884901889. A falsy channel returns from the guard's function, defining nothing.
  body.append(channel).append(R"JS(;
  if (!channel) return;
  // Each document numbers its calls from a base of its own: an answer that comes late for a
  // page whose web process ended cannot resolve a call of the page loaded after it.
  var next = 1 + Math.floor(Math.random() * 0x100000) * 0x100000000, calls = {}, listeners = {};
  function hidden(name, value) { Object.defineProperty(window, name, { value: value, writable: false, configurable: false }); }
  hidden('__VANTRELO_SHELL__', Object.freeze({
    invoke: function (command, args) {
      return new Promise(function (resolve, reject) {
        var id = next++;
        calls[id] = { resolve: resolve, reject: reject };
        try {
          channel.postMessage(JSON.stringify({ id: id, command: String(command), args: args === undefined ? {} : args }));
        } catch (e) { delete calls[id]; reject(String(e && e.message || e)); }
      });
    },
    listen: function (event, listener) {
      var list = listeners[event] || (listeners[event] = []);
      list.push(listener);
      return Promise.resolve(function () { var i = list.indexOf(listener); if (i >= 0) list.splice(i, 1); });
    }
  }));
  hidden('__VANTRELO_SHELL_ANSWER__', function (id, ok, value) {
    var call = calls[id];
    if (!call) return;
    delete calls[id];
    if (ok) call.resolve(value); else call.reject(value);
  });
  hidden('__VANTRELO_SHELL_EVENT__', function (event, payload) {
    var list = (listeners[event] || []).slice();
    for (var i = 0; i < list.length; i++) { try { list[i](payload); } catch (e) { setTimeout(function () { throw e; }); } }
  });)JS");
  return own_page_only(scheme, host, body);
}

// `json` is pasted in as an expression, so it must be complete JSON text. Without the interface,
// the && makes the script do nothing.
std::string answer(std::uint64_t id, bool ok, std::string_view json) {
  std::string s = "window.__VANTRELO_SHELL_ANSWER__ && window.__VANTRELO_SHELL_ANSWER__(";
  s.append(std::to_string(id)).append(ok ? ",true," : ",false,").append(json).append(");");
  return s;
}

std::string event(std::string_view name, std::string_view payload_json) {
  std::string s = "window.__VANTRELO_SHELL_EVENT__ && window.__VANTRELO_SHELL_EVENT__(\"";
  // The cast keeps UTF-8 bytes, which a signed char would make negative and drop; a"b becomes ab.
  for (char c : name)
    if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) s += c;
  s.append("\",").append(payload_json).append(");");
  return s;
}

}  // namespace vt::page_script
