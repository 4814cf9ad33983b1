#pragma once
// An unbounded channel: many senders, one receiver, values delivered in the order they were
// sent.
//
// Which thread may call what: any ordinary thread may send (never the audio callbacks: a
// send locks and allocates); the receiver is used by one thread at a time.
// How it stops: the channel closes when the last Sender is released; the receiver then takes
// what is still queued and after that sees `closed`. Releasing the Receiver drops what is
// queued, and every later send reports that nobody will read it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

namespace vt::channel {

using Deadline = std::chrono::steady_clock::time_point;

// Why a receive gave no value.
enum class Wait {
  timeout,  // the deadline passed with nothing queued
  closed,   // every sender is gone and nothing is queued
};

namespace detail {
template <class T>
struct Shared {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : shared_(other.shared_) {
    std::lock_guard lock(shared_->lock);
    ++shared_->senders;
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() {
    if (!shared_) return;
    bool last = false;
    {
      std::lock_guard lock(shared_->lock);
      last = --shared_->senders == 0;
    }
    if (last) shared_->ready.notify_all();
  }

  // Queues `value` without waiting; false (and the value dropped) once the receiver is gone.
  bool send(T value) {
    {
      std::lock_guard lock(shared_->lock);
      if (!shared_->receiver_alive) return false;
      shared_->queue.push_back(std::move(value));
    }
    shared_->ready.notify_one();
    return true;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!shared_) return;
    std::deque<T> dropped;
    std::lock_guard lock(shared_->lock);
    shared_->receiver_alive = false;
    dropped.swap(shared_->queue);
  }

  // The oldest queued value, waiting for one until `deadline` at the latest. A queued value
  // is returned even when the deadline has already passed.
  [[nodiscard]] std::expected<T, Wait> recv_until(Deadline deadline) {
    std::unique_lock lock(shared_->lock);
    const auto ready = [&] { return !shared_->queue.empty() || shared_->senders == 0; };
    // A deadline already passed is a look without a wait, and Deadline::max() a wait without
    // a limit: the Windows runtime's timed wait overflows on such far deadlines (min() then
    // never returns).
    bool woke = true;
    if (deadline == Deadline::max()) shared_->ready.wait(lock, ready);
    else if (deadline <= std::chrono::steady_clock::now()) woke = ready();
    else woke = shared_->ready.wait_until(lock, deadline, ready);
    if (!shared_->queue.empty()) {
      T value = std::move(shared_->queue.front());
      shared_->queue.pop_front();
      return value;
    }
    return std::unexpected(woke ? Wait::closed : Wait::timeout);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::Shared<T>> shared_;
};

// A new open channel with its one first sender (copy it for more) and its receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto shared = std::make_shared<detail::Shared<T>>();
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace vt::channel
