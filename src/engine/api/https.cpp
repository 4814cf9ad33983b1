/*
 * Runs HTTP and HTTPS transfers as awaitable tasks by joining libcurl's multi interface to the
 * Asio loop of the "api" thread. send has prepare build a Transfer with a configured easy handle,
 * then transfer gives it to the one Driver and waits. curl tells the Driver which sockets and
 * timeout to watch; when one is ready or due, act calls into curl, which runs the body and header
 * callbacks on the Transfer. Success, failure and cancellation all leave through complete, which
 * posts the result to the task. There are no locks, so all of this has to stay on "api".
 */
#include "engine/api/https.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace vt::https {
namespace {

namespace asio = boost::asio;
using net::TransportError;

// Header names are compared and stored in this form, so "X-Test" and "x-test" count as one name.
// The lambda takes an unsigned char because tolower is undefined for negative values, which a
// plain char above 127 can be.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Line ends are cut only from the back, since a header line from curl still carries its CR LF
// there. The result points into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// One transfer in flight; owned by the driver from the start until it ends.
struct Transfer {
  CURL* easy = nullptr;
  // curl keeps only the pointer to this list, so the list has to live as long as the easy handle
  // uses it.
  curl_slist* headers = nullptr;
  // The request's body, not the reply's. Without pacing curl reads straight from this buffer, so
  // it must not change once prepare has set it.
  std::string body;
  net::Response response;
  std::size_t max_body = 0;
  std::size_t max_header = 0;
  std::size_t header_bytes = 0;
  std::optional<std::string> too_large;  // why the reply was cut off
  // Takes the status and one piece of the body; false ends the transfer. When it is set,
  // response.body stays empty.
  std::function<bool(std::uint16_t, std::string_view)> on_body;
  // Bytes given to on_body so far. It stands in for response.body.size() in the size check, as
  // streamed pieces are not kept.
  std::size_t streamed = 0;
  bool stopped = false;  // on_body said no more
  // curl writes its detailed message here during the transfer; outcome falls back to the generic
  // text when it is still empty.
  char error[CURL_ERROR_SIZE] = {};
  asio::cancellation_slot slot;
  std::move_only_function<void(boost::system::error_code, Result)> done;

  // A paced body: bytes handed to curl so far, the end of the piece being sent, when the next
  // piece is due, the gap timer.
  std::size_t pace = 0;
  // sent <= piece_end <= body.size() holds throughout; sent == piece_end means that the current
  // piece is used up.
  std::size_t sent = 0;
  std::size_t piece_end = 0;
  std::optional<asio::steady_timer::time_point> next_piece;
  bool waiting = false;
  std::optional<asio::steady_timer> gap;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);  // a fired gap checks it

  // The flag goes first, so that a gap handler already queued with success sees it and leaves the
  // dead Transfer alone. The header list is freed after the easy handle that refers to it.
  ~Transfer() {
    *alive = false;
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

// Together with pace this sets the upload rate: a pace of 1000 bytes gives about 10000 bytes a
// second.
constexpr auto kPieceGap = std::chrono::milliseconds(100);

// One socket of curl's, opened through Asio so that it can be watched the same way on every
// system; curl closes it through the driver.
struct Watch {
  // Key of this entry in watches_, and the handle curl knows the socket by; the Asio socket beside
  // it is the owner.
  curl_socket_t fd;
  asio::ip::tcp::socket socket;
  // The CURL_POLL_ bits curl last asked for; 0 while curl wants no events, as between transfers on
  // a kept connection.
  int want = 0;
  // True while a wait for reading is pending, so that arm does not start a second one; writing
  // does the same for the other direction.
  bool reading = false;
  bool writing = false;
  // Set by close. A wait that completes later still holds the Watch through its shared_ptr and
  // must not report the fd, whose number the system may have given to a new socket.
  bool gone = false;
};

// Sorts curl's codes into the kinds callers tell apart. Codes without a case of their own, such as
// a connection dropped in the middle of a reply, come out as failed.
TransportError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return TransportError::Kind::timed_out;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    // curl reports this when the local address set through CURLOPT_INTERFACE cannot be bound, so a
    // bad local_address counts as a connect error.
    case CURLE_INTERFACE_FAILED:
      return TransportError::Kind::connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return TransportError::Kind::tls;
    default:
      return TransportError::Kind::failed;
  }
}

// The multi handle and its sockets and timer, on "api" only; made at the first transfer and
// kept for the process.
class Driver {
 public:
  // curl keeps `this` as the data of both callbacks, so a Driver has to stay at one address for as
  // long as the multi handle is used.
  Driver() : multi_(curl_multi_init()), timer_(api_thread::io()) {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  // Takes over the Transfer and returns at once. Adding the handle only makes curl ask for a
  // timeout; the transfer itself begins when that timer fires and act runs. This is why the socket
  // callbacks can still be set after the add.
  void start(std::unique_ptr<Transfer> t) {
    Transfer* raw = t.get();
    if (const CURLMcode rc = curl_multi_add_handle(multi_, raw->easy); rc != CURLM_OK) {
      complete(std::move(t), {}, std::unexpected(TransportError{TransportError::Kind::failed, curl_multi_strerror(rc)}));
      return;
    }
    curl_easy_setopt(raw->easy, CURLOPT_OPENSOCKETFUNCTION, on_open);
    curl_easy_setopt(raw->easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(raw->easy, CURLOPT_CLOSESOCKETFUNCTION, on_close);
    curl_easy_setopt(raw->easy, CURLOPT_CLOSESOCKETDATA, this);
    // The slot holds a raw pointer, which is good only while transfers_ owns the Transfer. abort
    // looks it up there first, and complete clears the slot when a transfer ends by itself.
    if (raw->slot.is_connected()) raw->slot.assign([this, raw](asio::cancellation_type) { abort(raw); });
    // Keyed by the address that CURLOPT_PRIVATE also carries, so act can get from curl's handle
    // back to the owner.
    transfers_.emplace(raw, std::move(t));
  }

 private:
  static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    return static_cast<Driver*>(self)->watch(fd, what);
  }
  static int on_timer(CURLM*, long timeout_ms, void* self) {
    static_cast<Driver*>(self)->set_timer(timeout_ms);
    return 0;
  }

  static curl_socket_t on_open(void* self, curlsocktype, curl_sockaddr* address) {
    return static_cast<Driver*>(self)->open(*address);
  }
  static int on_close(void* self, curl_socket_t fd) { return static_cast<Driver*>(self)->close(fd); }

  // TCP only (the transfers speak http and https); anything else fails the connection.
  curl_socket_t open(const curl_sockaddr& address) {
    // type() is the stream socket type, so the next check turns away datagram sockets before the
    // family is looked at.
    const asio::ip::tcp v4 = asio::ip::tcp::v4(), v6 = asio::ip::tcp::v6();
    if (address.socktype != v4.type()) return CURL_SOCKET_BAD;
    if (address.family != v4.family() && address.family != v6.family()) return CURL_SOCKET_BAD;
    auto w = std::make_shared<Watch>(Watch{CURL_SOCKET_BAD, asio::ip::tcp::socket(api_thread::io())});
    boost::system::error_code ec;
    w->socket.open(address.family == v4.family() ? v4 : v6, ec);
    if (ec) return CURL_SOCKET_BAD;
    w->fd = static_cast<curl_socket_t>(w->socket.native_handle());
    // The map keeps the socket open after this returns. The entry stays between transfers, so a
    // reused connection finds its Watch again, and goes only when curl closes the socket.
    watches_[w->fd] = w;
    return w->fd;
  }

  int close(curl_socket_t fd) {
    auto it = watches_.find(fd);
    if (it == watches_.end()) return 0;
    // Held locally so that the Watch is still there for the lines after the erase; pending waits
    // hold their own references.
    std::shared_ptr<Watch> w = std::move(it->second);
    watches_.erase(it);
    w->gone = true;
    boost::system::error_code ignored;
    w->socket.close(ignored);  // ends its waits too
    return 0;
  }

  // curl calls this whenever its interest in a socket changes. The new interest replaces the old
  // one: after CURL_POLL_INOUT (3), a call with CURL_POLL_IN (1) leaves a pending write wait in
  // place, and ready drops its result because want & 2 is 0.
  int watch(curl_socket_t fd, int what) {
    auto it = watches_.find(fd);
    if (it == watches_.end()) return what == CURL_POLL_REMOVE ? 0 : -1;  // not one of ours
    const std::shared_ptr<Watch>& w = it->second;
    w->want = what == CURL_POLL_REMOVE ? 0 : what;
    if (w->want == 0) {
      boost::system::error_code ignored;
      // Ends the waits but keeps the socket open, since curl may hold the connection for a later
      // request.
      w->socket.cancel(ignored);
      return 0;
    }
    arm(w);
    return 0;
  }

  // Starts the waits that are wanted and not yet pending. Calling it again is harmless because of
  // the two flags, which lets both watch and ready call it freely. Each handler copies the
  // shared_ptr, so the Watch outlives its waits.
  void arm(const std::shared_ptr<Watch>& w) {
    if ((w->want & CURL_POLL_IN) && !w->reading) {
      w->reading = true;
      w->socket.async_wait(asio::ip::tcp::socket::wait_read,
                               [this, w](boost::system::error_code ec) { ready(w, ec, CURL_POLL_IN, CURL_CSELECT_IN); });
    }
    if ((w->want & CURL_POLL_OUT) && !w->writing) {
      w->writing = true;
      w->socket.async_wait(asio::ip::tcp::socket::wait_write,
                               [this, w](boost::system::error_code ec) { ready(w, ec, CURL_POLL_OUT, CURL_CSELECT_OUT); });
    }
  }

  // Ends one wait and, if curl still wants that direction, starts the next. An Asio wait fires
  // once, while curl expects to hear of readiness until it changes its mind. The flag is cleared
  // first, or arm would take the finished wait for a pending one.
  void ready(const std::shared_ptr<Watch>& w, boost::system::error_code ec, int direction, int event) {
    (direction == CURL_POLL_IN ? w->reading : w->writing) = false;
    if (w->gone) return;
    if (ec == asio::error::operation_aborted) {
      if (w->want & direction) arm(w);  // watched again since the cancel
      return;
    }
    if (!(w->want & direction)) return;
    // An error of the wait is passed on as an event, so that curl looks at the socket and fails
    // the transfer itself. The call can close the socket or change want, hence the check of gone
    // afterwards.
    act(w->fd, ec ? CURL_CSELECT_ERR : event);
    if (!w->gone) arm(w);
  }

  // curl keeps one timeout for the whole multi handle, so a new value replaces the old and a
  // negative one just removes it. Even 0 goes through the loop: curl must not be re-entered from
  // inside its own callback.
  void set_timer(long timeout_ms) {
    timer_.cancel();
    if (timeout_ms < 0) return;
    timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  // Gives curl one event, then collects the transfers that it finished. One event can end several,
  // or one other than the transfer using this fd, so the messages are read until none is left.
  void act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      // Copied out before curl_multi_remove_handle below, which makes msg invalid.
      const CURLcode code = msg->data.result;
      Transfer* raw = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
      auto it = transfers_.find(raw);
      if (it == transfers_.end()) continue;
      std::unique_ptr<Transfer> t = std::move(it->second);
      transfers_.erase(it);
      // Has to happen before complete, whose posted handler destroys the Transfer and with it the
      // easy handle.
      curl_multi_remove_handle(multi_, easy);
      Result result = outcome(*t, code);
      complete(std::move(t), {}, std::move(result));
    }
  }

  // A reply with any HTTP status is a success here, a 404 included; only a transfer that broke off
  // gives an error. The callbacks' own reasons are looked at before the code, because curl reports
  // both as a mere write error.
  static Result outcome(Transfer& t, CURLcode code) {
    if (t.too_large) return std::unexpected(TransportError{TransportError::Kind::failed, *t.too_large});
    if (t.stopped) return std::unexpected(TransportError{TransportError::Kind::failed, "接收端停止了"});
    if (code != CURLE_OK)
      return std::unexpected(TransportError{kind_of(code), t.error[0] ? std::string(t.error) : curl_easy_strerror(code)});
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = static_cast<std::uint16_t>(status);
    return std::move(t.response);
  }

  // Runs from the cancellation slot. A Transfer no longer in the map has already ended, and its
  // result is on the way, so there is nothing to do.
  void abort(Transfer* raw) {
    auto it = transfers_.find(raw);
    if (it == transfers_.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    transfers_.erase(it);
    curl_multi_remove_handle(multi_, t->easy);
    complete(std::move(t), asio::error::operation_aborted,
             std::unexpected(TransportError{TransportError::Kind::failed, "已取消"}));
  }

  // Hands the outcome to the task outside curl's calls and after its cancellation slot is
  // cleared (the slot may not outlive the wait).
  static void complete(std::unique_ptr<Transfer> t, boost::system::error_code ec, Result result) {
    // Skipped for an abort: there the slot's own handler is what is running, and clearing would
    // destroy it in the middle of its call.
    if (!ec && t->slot.is_connected()) t->slot.clear();
    asio::post(api_thread::io(), [t = std::move(t), ec, result = std::move(result)]() mutable {
      // The handler is taken out and the Transfer destroyed before the task resumes, so the easy
      // handle, the buffers and on_body are gone by the time the caller sees the result.
      auto done = std::move(t->done);
      t.reset();
      done(ec, std::move(result));
    });
  }

  CURLM* multi_;
  asio::steady_timer timer_;
  std::unordered_map<Transfer*, std::unique_ptr<Transfer>> transfers_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
};

Driver& driver() {
  static Driver* d = new Driver;  // first used on "api"; kept for the process
  return *d;
}

// A count other than the one given ends the transfer (curl reports a write error).
std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* out) {
  auto& t = *static_cast<Transfer*>(out);
  const std::size_t n = size * count;
  if (t.on_body) {
    // Written as a subtraction so that the sum cannot overflow; streamed never exceeds max_body.
    // With a cap of 1000 and 900 streamed, a piece of 100 passes and one of 101 ends the transfer,
    // without on_body seeing any of it.
    if (n > t.max_body - t.streamed) {
      t.too_large = "回應太大:內容超過 " + std::to_string(t.max_body) + " 位元組";
      return 0;
    }
    t.streamed += n;
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (!t.on_body(static_cast<std::uint16_t>(status), std::string_view(data, n))) {
      t.stopped = true;
      return 0;
    }
    return n;
  }
  if (n > t.max_body - t.response.body.size()) {  // the body never exceeds max_body
    t.too_large = "回應太大:內容超過 " + std::to_string(t.max_body) + " 位元組";
    return 0;
  }
  t.response.body.append(data, n);
  return n;
}

// curl calls this once for each header line, including the status line and the blank line at the
// end.
std::size_t keep_header(char* data, std::size_t size, std::size_t count, void* out) {
  auto& t = *static_cast<Transfer*>(out);
  auto& response = t.response;
  const std::string_view line(data, size * count);
  if (line.size() > t.max_header - t.header_bytes) {  // header_bytes never exceeds max_header
    t.too_large = "回應太大:標頭超過 " + std::to_string(t.max_header) + " 位元組";
    return 0;
  }
  // Not reset when a new reply begins, so the cap covers the headers of an interim reply or of
  // followed redirects together with those of the last one.
  t.header_bytes += line.size();
  if (line.starts_with("HTTP/")) {
    response.headers.clear();  // a new reply (after 100 Continue, say)
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    // Split at the first colon, so a value such as a URL keeps its own. Repeated names stay
    // separate entries in the order they came.
    response.headers.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

// The paced body's reader: one piece, then a pause until the next is due. Pieces are due 100 ms
// apart from the first, not 100 ms after the last was read: on a busy machine each late wake-up
// would otherwise stretch the whole body's time.
std::size_t read_paced(char* out, std::size_t size, std::size_t count, void* self) {
  auto& t = *static_cast<Transfer*>(self);
  // curl may ask again before the gap is over; pausing once more avoids starting a second wait.
  if (t.waiting) return CURL_READFUNC_PAUSE;
  // Comes before the test for the end of a piece, as the last piece ends where the body does and
  // would otherwise be followed by a useless gap.
  if (t.sent == t.body.size()) return 0;
  if (!t.next_piece) t.next_piece = asio::steady_timer::clock_type::now();
  // With a body of 250 and a pace of 100, piece_end goes 100, 200, 250: the first piece leaves at
  // once, the others are due 100 and 200 ms after the first read.
  if (t.sent == t.piece_end) {
    t.waiting = true;
    if (!t.gap) t.gap.emplace(api_thread::io());
    *t.next_piece += kPieceGap;
    t.gap->expires_at(*t.next_piece);
    t.gap->async_wait([raw = &t, alive = t.alive](boost::system::error_code ec) {
      if (ec || !*alive) return;
      // Both fields are updated before curl is resumed, because curl_easy_pause may call
      // read_paced again right away.
      raw->waiting = false;
      raw->piece_end = std::min(raw->sent + raw->pace, raw->body.size());
      curl_easy_pause(raw->easy, CURLPAUSE_CONT);
    });
    return CURL_READFUNC_PAUSE;
  }
  const std::size_t n = std::min(size * count, t.piece_end - t.sent);
  std::memcpy(out, t.body.data() + t.sent, n);
  t.sent += n;
  return n;
}

// A line break would start a further header line, and a NUL would cut short the C string that curl
// is given.
bool header_safe(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Checks the request and sets up everything curl needs, without sending anything. curl is given
// pointers into the Transfer, which stay good while the unique_ptr moves from hand to hand, since
// the object itself stays in place.
std::expected<std::unique_ptr<Transfer>, TransportError> prepare(const net::HttpClient& client, net::Request request) {
  const auto refused = [](std::string text) { return std::unexpected(TransportError{TransportError::Kind::refused, std::move(text)}); };
  if (auto usable = net::usable_url(request.url); !usable) return refused(std::move(usable.error()));
  auto t = std::make_unique<Transfer>();
  t->easy = curl_easy_init();
  if (!t->easy) return refused("curl_easy_init");
  // The request's own headers first; a default header only where the request has none of
  // that name. An empty value is written "name;" (curl would drop "name:").
  std::vector<std::string> named;
  // Also notes the lower-case name, which the checks for defaults and for curl's own headers below
  // go by.
  const auto add = [&](const std::string& name, const std::string& value) {
    t->headers = curl_slist_append(t->headers, (value.empty() ? name + ";" : name + ": " + value).c_str());
    named.push_back(lower(name));
  };
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || !header_safe(name) || !header_safe(value)) return refused(fmt::format("{} 標頭放不進去", name));
    add(name, value);
  }
  // A default that is not header_safe is left out, whereas such a header in the request refuses
  // the whole request. As add records each name, a name listed twice among the defaults goes out
  // once.
  for (const auto& [name, value] : client.default_headers)
    if (std::find(named.begin(), named.end(), lower(name)) == named.end() && header_safe(name) && header_safe(value))
      add(name, value);
  // No headers of curl's own beyond what HTTP needs.
  if (std::find(named.begin(), named.end(), "content-type") == named.end())
    t->headers = curl_slist_append(t->headers, "Content-Type:");
  // A name with a colon and no value tells curl to leave out the header it would add itself.
  if (std::find(named.begin(), named.end(), "accept") == named.end())
    t->headers = curl_slist_append(t->headers, "Accept:");
  // Without this curl may announce a larger body with "Expect: 100-continue" and hold it back
  // while it waits for the server's answer.
  t->headers = curl_slist_append(t->headers, "Expect:");

  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its time limits, which does not work well in a program with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // At least 1 ms, because curl reads 0 as "use the default" for connecting and as "no limit" for
  // the whole transfer.
  const auto ms = [](std::chrono::milliseconds limit) { return static_cast<long>(std::max<std::int64_t>(limit.count(), 1)); };
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms(client.connect_timeout));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms(request.long_poll ? client.long_timeout : client.timeout));
  std::string interface;
  if (client.local_address) {
    // The prefix makes curl take the text as an address or host name and never as the name of a
    // network interface.
    interface = "host!" + *client.local_address;
    curl_easy_setopt(e, CURLOPT_INTERFACE, interface.c_str());  // copied by curl
  }
  t->body = std::move(request.body);
  // These three methods send a body even when it is empty, so that the server gets a length of 0.
  // Others, such as DELETE, have one only if the request brings it.
  const bool with_body = !t->body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
  if (request.method == "GET" && t->body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // A pace of 0 or one that covers the whole body means no pacing: 100 bytes at a pace of 100 go
    // out in the ordinary way.
    if (with_body && request.pace_bytes > 0 && request.pace_bytes < t->body.size()) {
      t->pace = request.pace_bytes;
      t->piece_end = t->pace;
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
      curl_easy_setopt(e, CURLOPT_READFUNCTION, read_paced);
      curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    } else if (with_body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
      // curl does not copy this, which is why the body was moved into the Transfer first. The
      // explicit size lets it contain NUL bytes.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    }
    // Set after the body options, which by themselves would make the request a POST; this puts the
    // real method in its place.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());  // copied by curl
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  if (client.follow_redirects) {
    const bool loopback_http = request.url.starts_with("http://");  // usable_url allowed it: loopback
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    // A transfer that began with https may not be redirected to plain http; it fails instead.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, loopback_http ? "http,https" : "https");
  }
  if (client.stall.count() > 0) {
    // Below 1 byte a second for this many seconds, curl gives up with its timeout code, so a stall
    // comes back as timed_out.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(client.stall.count()));
  }
  t->on_body = std::move(request.on_body);
  t->max_body = client.max_body_bytes;
  t->max_header = client.max_header_bytes;
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, keep_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, keep_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
  return t;
}

// Not a coroutine: the initiation is handed over as a plain value (g++ 12 mishandles
// move-only captures in a temporary inside a co_await expression).
api_thread::Task<Result> transfer(std::unique_ptr<Transfer> t) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code, Result)>(
      [t = std::move(t)](auto handler) mutable {
        // Read before the handler is moved into done, since the slot is reached through the
        // handler.
        t->slot = asio::get_associated_cancellation_slot(handler);
        t->done = std::move(handler);
        driver().start(std::move(t));
      },
      asio::use_awaitable);
}

}  // namespace

// Both arguments are taken by value, so the task owns them however late it runs.
api_thread::Task<Result> send(net::HttpClient client, net::Request request) {
  auto prepared = prepare(client, std::move(request));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  co_return co_await transfer(std::move(*prepared));
}

}  // namespace vt::https
