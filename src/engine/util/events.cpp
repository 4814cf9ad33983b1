#include "engine/util/events.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "engine/util/app.h"
#include "platform/path_text.h"
#include "platform/threads.h"

namespace vt::events {
namespace {

using Json = nlohmann::json;

// Compact, non-ASCII as is; invalid UTF-8 becomes U+FFFD so that emitting can never fail.
// The object {"data", "type"} is written around the payload's own text, keys in byte order as
// its dump would put them, so that a large payload is never copied into it.
std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string event_text(std::string_view type, const Json& payload) { return event_around(type, dump(payload)); }

}  // namespace

EventHub::~EventHub() {
  subscriber.reset();
  if (thread && thread->joinable()) threads::detach(std::move(*thread));
}

void emit(EventHub& hub, std::string_view type, Json payload) { emit_text(hub, type, dump(payload)); }

void emit_text(EventHub& hub, std::string_view type, std::string_view payload_text) {
  std::string text = event_around(type, payload_text);
  std::lock_guard lock(hub.subscriber_lock);
  if (!hub.subscriber) return;
  hub.subscriber->send(std::move(text));
}

Json fatal_payload(std::string_view message, const std::optional<std::filesystem::path>& log) {
  Json data = Json::object();
  data["message"] = message;
  data["log"] = log ? Json(path_text::to_text(*log)) : Json(nullptr);
  return data;
}

void emit_fatal(EventHub& hub, std::string message) {
  emit(hub, "fatal", fatal_payload(message, app::log_file_path()));
}

void emit_restart_fatal(EventHub& hub, std::string message) {
  Json data = fatal_payload(message, app::log_file_path());
  data["restart"] = true;
  emit(hub, "fatal", std::move(data));
}

void unsubscribe(EventHub& hub) {
  {
    std::optional<channel::Sender<std::string>> sender;
    std::lock_guard lock(hub.subscriber_lock);
    sender.swap(hub.subscriber);
  }
  std::lock_guard lock(hub.thread_lock);
  std::optional<std::thread> thread;
  thread.swap(hub.thread);
  if (thread && thread->joinable()) thread->join();
}

std::string event_around(std::string_view type, std::string_view data_text) {
  std::string text = R"({"data":)";
  text += data_text;
  text += R"(,"type":)";
  text += dump(Json(std::string(type)));
  text += '}';
  return text;
}

void deliver(MessageCallback& sink, std::string_view type, const Json& payload) {
  const std::string text = event_text(type, payload);
  sink(text);
}

}  // namespace vt::events
