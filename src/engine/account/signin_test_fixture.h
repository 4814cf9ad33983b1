#pragma once
// A credential store for tests of the sign-in service and its users.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/credentials.h"

namespace vt::signin::testing {

// A store that records every call and can hold its first read until the test releases it.
struct StoreLog {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> calls;  // "read", "write:{token}", "remove"
  std::optional<std::string> stored;
  std::optional<std::string> read_failure;
  bool hold_read = false;
  bool write_fails = false;

  void release() {
    {
      std::lock_guard h(lock);
      hold_read = false;
    }
    changed.notify_all();
  }
  std::vector<std::string> seen() {
    std::lock_guard h(lock);
    return calls;
  }
};

class LoggedStore final : public credentials::CredentialStore {
 public:
  explicit LoggedStore(std::shared_ptr<StoreLog> log) : log_(std::move(log)) {}
  std::expected<std::optional<std::string>, std::string> read() override {
    std::unique_lock h(log_->lock);
    log_->changed.wait_for(h, std::chrono::seconds(10), [&] { return !log_->hold_read; });
    log_->calls.push_back("read");
    if (log_->read_failure) return std::unexpected(*log_->read_failure);
    return log_->stored;
  }
  std::expected<void, std::string> write(std::string_view token) override {
    std::lock_guard h(log_->lock);
    log_->calls.push_back("write:" + std::string(token));
    if (log_->write_fails) return std::unexpected(std::string("the store is locked"));
    log_->stored = std::string(token);
    return {};
  }
  std::expected<void, std::string> remove() override {
    std::lock_guard h(log_->lock);
    log_->calls.push_back("remove");
    log_->stored.reset();
    return {};
  }

 private:
  std::shared_ptr<StoreLog> log_;
};

}  // namespace vt::signin::testing
