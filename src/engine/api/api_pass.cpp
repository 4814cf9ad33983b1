/*
 * Turns a page's method, path and optional JSON body into an HTTP request, and the reply into one
 * JSON value or an ApiError. pass_through encodes the path, asks for a local refusal, then gives
 * the finished URL to call_raw, which builds the request on the calling thread and blocks until
 * the handle's worker has sent it and raw_request has read the reply. The error flags and the
 * sign-in check come last, so they see the outcome left after a possible retry.
 */
#include "engine/api/api_pass.h"

#include "core/rest/api_gen.h"
#include "core/json/json.h"
#include "engine/api/api_error.h"
#include "engine/api/api_tasks.h"
#include "engine/api/core_api.h"
#include "engine/api/https.h"
#include "engine/api/token_source.h"

namespace vt::api {
namespace {

// The query as a URL carries it: the page's own escapes and marks kept, a blank, a byte above
// ASCII or another byte a URL cannot hold percent-encoded.
std::string encoded_query(std::string_view query) {
  // "%" is in the kept set, so "a%20b" passes unchanged, and so does a lone "%"; "#" is not in it
  // and becomes "%23".
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@/?%";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : query) {
    // Without the unsigned cast a byte such as 0xE5 would be negative where char is signed, and
    // the shift below would index kHex out of range.
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || (c < 0x80 && kKept.find(ch) != std::string_view::npos)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// One segment encoded, its escapes ("%" and two hexadecimal digits) kept as they are: a caller
// that put a "/" into a segment sends it escaped, and escaping it again would change it.
std::string encoded_segment(std::string_view segment) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    // The bound keeps both digits inside the segment: in "100%" nothing follows the "%", so it is
    // no escape and is encoded with the plain text around it.
    const bool escape = segment[i] == '%' && i + 2 < segment.size() && is_hex(segment[i + 1]) && is_hex(segment[i + 2]);
    if (!escape) continue;
    out += core_api::encode_path_segment(segment.substr(start, i - start));
    out += segment.substr(i, 3);
    start = i + 3;
    // Together with the loop's ++i this steps over the escape: in "a%2Fb" i goes from 1 to 4,
    // where start already points at "b".
    i += 2;
  }
  out += core_api::encode_path_segment(segment.substr(start));
  return out;
}

// The page's path as a URL path: each segment encoded, the separators kept; the query after
// the first "?" goes on as a query.
std::string encoded_path(std::string_view path) {
  const std::size_t mark = path.find('?');
  const std::string_view proper = path.substr(0, mark);
  std::string out;
  for (std::size_t start = 0;;) {
    const std::size_t slash = proper.find('/', start);
    // On the last segment slash is npos, so slash - start exceeds what is left and substr cuts it
    // at the end of the path.
    out += encoded_segment(proper.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  if (mark != std::string_view::npos) out += "?" + encoded_query(path.substr(mark + 1));
  return out;
}

// The task that sends one built request on the worker and reads its reply.
api_thread::Task<std::expected<nlohmann::json, ApiError>> raw_request_task(api_thread::ApiHandle handle,
                                                                           std::shared_ptr<const net::HttpClient> http,
                                                                           net::Request request) {
  auto sent = co_await https::send(*http, std::move(request));
  co_return raw_request(sent, handle);
}

}  // namespace

nlohmann::json to_page_value(const json::Value& v) {
  switch (v.kind) {
    case json::Kind::null: return nullptr;
    case json::Kind::boolean: return v.b;
    // Whole numbers stay 64-bit integers, signed or unsigned, because a double cannot hold every
    // value above 2^53.
    case json::Kind::u64: return v.u;
    case json::Kind::i64: return v.i;
    case json::Kind::f64: return v.d;
    case json::Kind::text: return v.s;
    case json::Kind::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const json::Value& item : v.items) out.push_back(to_page_value(item));
      return out;
    }
    case json::Kind::object: {
      nlohmann::json out = nlohmann::json::object();
      for (const json::Member& m : v.members) out[m.first] = to_page_value(m.second);
      return out;
    }
  }
  return nullptr;
}

std::string_view method_word(Method method) {
  switch (method) {
    case Method::get: return "GET";
    case Method::post: return "POST";
    case Method::put: return "PUT";
    case Method::patch: return "PATCH";
    case Method::delete_: return "DELETE";
  }
  return "GET";
}

std::expected<nlohmann::json, ApiError> raw_request(const std::expected<net::Response, net::TransportError>& sent,
                                                    const api_thread::ApiHandle& handle) {
  if (!sent) return std::unexpected(transport_error(transport_failure(sent.error())));
  note_geo_headers(handle.shared->geo, sent->headers);
  if (sent->status < 200 || sent->status > 299) return std::unexpected(error_from_response(sent->status, sent->headers, sent->body));
  if (sent->body.empty()) return nlohmann::json(nullptr);
  auto tree = json::parse(sent->body);
  if (!tree) {
    const api_gen::DecodeError fault{api_gen::Fault::syntax, tree.error().message, tree.error().line, tree.error().column};
    return std::unexpected(unreachable_error("API Server 的回應看不懂:" + api_gen::describe(fault)));
  }
  return to_page_value(*tree);
}

std::expected<nlohmann::json, ApiError> call_raw(const api_thread::ApiHandle& handle, Method method, std::string url,
                                                 const std::optional<nlohmann::json>& body) {
  auto http = current_client(handle);
  net::Request request{std::string(method_word(method)), std::move(url), {}, {}};
  auto header = auth_header(handle);
  if (!header) return std::unexpected(std::move(header.error()));
  request.headers.push_back(std::move(*header));
  if (body) {
    request.body = body->dump();
    request.headers.emplace_back("content-type", "application/json");
  }
  // Runs after the body is in place, because the header it adds depends on whether there is one.
  core_api::zero_length_for_empty_body(request);
  if (auto usable = net::usable_url(request.url); !usable) return std::unexpected(unreachable_error(std::move(usable.error())));

  auto reply = api_thread::call_and_wait<std::expected<nlohmann::json, ApiError>>(
      *handle.worker, [clone = handle, http = std::move(http), request = std::move(request)]() mutable {
        // The captures move into the coroutine's parameters, so the task owns them across its
        // suspension; the lambda can therefore make one task only.
        return raw_request_task(std::move(clone), std::move(http), std::move(request));
      });
  // Two results are nested: an empty outer one means the worker gave no answer, the inner one is
  // the request's own outcome.
  if (!reply) return std::unexpected(unreachable_error_str("引擎正在結束"));
  return std::move(*reply);
}

std::expected<nlohmann::json, ApiError> pass_through(const api_thread::ApiHandle& handle, std::uint64_t generation,
                                                     Method method, std::string_view path,
                                                     const std::optional<nlohmann::json>& body) {
  const std::string url = handle.base_url + encoded_path(path);
  if (auto refused = local_refusal(handle)) return std::unexpected(std::move(*refused));
  auto outcome = call_raw(handle, method, url, body);
  // The status is empty when no reply came, so a transport failure is not repeated. There is no
  // loop: a second 401 stands as the outcome.
  if (!outcome && outcome.error().status == 401) {
    // Without a token source there is nothing to refresh, and the 401 goes on to the flags below.
    if (auto source = detail::token_source(handle)) {
      if (auto refreshed = source->refresh(); !refreshed) return std::unexpected(std::move(refreshed.error()));
      outcome = call_raw(handle, method, url, body);
    }
  }
  note_error_flags_raw(handle, generation, outcome);
  // Checked last, so a sign-out during the request replaces even a successful reply with the error
  // from check_account.
  if (auto held = check_account(*handle.sign_in, generation); !held) return std::unexpected(std::move(held.error()));
  return outcome;
}

}  // namespace vt::api
