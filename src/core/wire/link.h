#pragma once
// The key state of one link to the relay (the room link, or a child link): the key that
// seals outgoing datagrams with its sequence counter, the key and replay record that open
// incoming ones, and a copy of the installed key for deriving child keys.
//
// Which thread may call what:
// - Any thread, including the audio callbacks (no lock, no allocation, no wait):
//   take_send() and the SendLease it returns, open() (gives up at once when an install or
//   clear holds the receive state), send_key_id(), last_receive_instant(), send_counter(),
//   highest_received(), key_generation().
// - Ordinary engine threads only, never the audio callbacks (they wait and allocate):
//   install_key(), clear_key(), link_key_copy(), open_waiting(), and creating or destroying a
//   LinkCrypto.
//   Install and clear wait until every seal that loaded the previous send key has finished,
//   then wipe and free that key.
// A LinkCrypto is destroyed only once no thread uses it any more.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "core/wire/crypto.h"
#include "core/wire/replay.h"

namespace vt::link {

// Highest sequence number ever sealed; 0xFFFFFFFF is never sent.
inline constexpr std::uint64_t kLastSequence = 0xFFFFFFFEu;

// A send key never changes once made. It carries its own counter, so a sealer always pairs a
// sequence number with the key that number was counted for.
struct SendKey {
  crypto::Key key;
  std::uint16_t key_id = 0;
  mutable std::atomic<std::uint64_t> counter{1};  // sequence number the next seal takes
};

struct ReceiveKey {
  crypto::Key key;
  replay::ReplayWindow window;
  std::uint16_t key_id = 0;  // the only key id accepted
};

// A lock that the audio threads only ever try; ordinary threads wait for it by yielding.
// Holders keep it for a few hundred nanoseconds.
class TryLock {
 public:
  bool try_lock() noexcept { return !held_.exchange(true, std::memory_order_acquire); }
  void lock() noexcept;  // ordinary threads only
  void unlock() noexcept { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

class LinkCrypto;

// The right to seal one datagram: the key, its id and a sequence number taken for it. While
// a lease lives, the key it names stays valid; an install or clear waits for it. Keep it for
// one seal only.
class SendLease {
 public:
  SendLease(SendLease&& other) noexcept;
  SendLease& operator=(SendLease&&) = delete;
  SendLease(const SendLease&) = delete;
  ~SendLease();

  std::span<const std::uint8_t, crypto::kKeyBytes> key() const { return key_->key.view(); }
  std::uint16_t key_id() const { return key_->key_id; }
  std::uint32_t sequence() const { return sequence_; }

 private:
  friend std::optional<SendLease> take_send(LinkCrypto& link);
  SendLease(std::atomic<std::uint32_t>* slot, const SendKey* key, std::uint32_t sequence)
      : slot_(slot), key_(key), sequence_(sequence) {}

  std::atomic<std::uint32_t>* slot_;  // reader count this lease holds; null once moved from
  const SendKey* key_;
  std::uint32_t sequence_;
};

// How many of the latest installed keys a link remembers to refuse their reuse.
inline constexpr std::size_t kInstalledKeysKept = 64;

enum class InstallError : std::uint8_t {
  key_reused,  // these key bytes were installed on this link before: nonces would repeat
};

struct Opened {
  std::uint8_t type = 0;
  std::span<std::uint8_t> payload;  // decrypted in place inside the caller's datagram
};

class LinkCrypto {
 public:
  LinkCrypto();
  ~LinkCrypto();
  LinkCrypto(const LinkCrypto&) = delete;
  LinkCrypto& operator=(const LinkCrypto&) = delete;

 private:
  friend std::optional<SendLease> take_send(LinkCrypto&);
  friend class SendLease;
  friend std::expected<void, InstallError> install_key(LinkCrypto&, std::uint16_t,
                                                       std::span<const std::uint8_t, 32>);
  friend void clear_key(LinkCrypto&);
  friend std::optional<Opened> open(LinkCrypto&, std::span<std::uint8_t>);
  friend std::optional<Opened> open_waiting(LinkCrypto&, std::span<std::uint8_t>);
  // open() and open_waiting(): `wait` for the receive lock, or give up when it is held.
  static std::optional<Opened> open_with(LinkCrypto& link, std::span<std::uint8_t> datagram, bool wait);
  friend std::optional<std::uint16_t> send_key_id(const LinkCrypto&);
  friend std::optional<std::chrono::steady_clock::time_point> last_receive_instant(const LinkCrypto&);
  friend std::uint64_t send_counter(const LinkCrypto&);
  friend std::uint64_t highest_received(const LinkCrypto&);
  friend std::uint64_t key_generation(const LinkCrypto&);
  friend std::optional<crypto::Key> link_key_copy(const LinkCrypto&);
  friend void set_send_counter_for_testing(LinkCrypto&, std::uint64_t);
  friend TryLock& receive_lock_for_testing(LinkCrypto&);

  // Reader side of the send-key swap: counts the caller into the slot of the current epoch.
  std::atomic<std::uint32_t>& enter_reader() const;
  // Writer side: puts `next` in place and returns the previous key once no reader holds it.
  SendKey* replace_send_key(SendKey* next);
  std::uint64_t now_us() const;

  const std::chrono::steady_clock::time_point base_;

  // Send key, swapped without locking the sealers out: a sealer counts itself into the
  // reader slot of the current epoch before it loads the pointer; a writer swaps the
  // pointer, then flips the epoch twice, each time waiting for the slot just left to drain.
  // New readers always enter the other slot, so a writer waits only for seals in progress.
  std::atomic<SendKey*> send_key_{nullptr};
  std::atomic<std::uint32_t> epoch_{0};
  mutable std::atomic<std::uint32_t> readers_[2] = {};
  std::atomic<std::uint64_t> counter_after_clear_{1};  // send_counter() while no key is in

  TryLock receive_lock_;
  std::optional<ReceiveKey> receive_;

  std::atomic<std::uint64_t> highest_received_{0};
  std::atomic<std::uint64_t> last_receive_{0};  // µs from base_ + 1; 0: nothing yet
  std::atomic<std::uint64_t> key_generation_{0};

  // Serialises install and clear; guards the fields below.
  mutable TryLock writer_lock_;
  std::optional<crypto::Key> link_key_;
  std::array<std::uint8_t, 32> digest_salt_{};  // keys the record of installed keys
  // Keyed digests (never the keys themselves) of the latest kInstalledKeysKept, oldest first.
  std::vector<crypto::Hash> installed_;
};

// Installs `key` under `key_id`: a fresh replay record with 0 already seen, a new send key
// whose counter starts at 1, highest_received 0, last_receive now, key_generation + 1, and a
// copy of the key for child keys. Replaces (and wipes) a key already installed. Refuses key
// bytes that were among the link's latest kInstalledKeysKept installs, leaving the link as it
// was; the window keeps the record bounded however often the link rekeys.
[[nodiscard]] std::expected<void, InstallError> install_key(LinkCrypto& link, std::uint16_t key_id,
                                              std::span<const std::uint8_t, 32> key);

// Removes the send key, the receive key and the key copy (all wiped). The counters stay.
void clear_key(LinkCrypto& link);

// The send rule: loads the send key and takes the next sequence number with one atomic
// increment of that key's counter. None when there is no key, or when the number taken is
// above 0xFFFFFFFE (the counter still advances).
[[nodiscard]] std::optional<SendLease> take_send(LinkCrypto& link);

// Checks and opens one received datagram in place: header, receive key and key id, replay
// record, at least 26 bytes, tag (relay-to-client nonce). Nothing when refused, with no
// state changed; otherwise the type and the payload (bytes 10 to length − 16, decrypted).
[[nodiscard]] std::optional<Opened> open(LinkCrypto& link, std::span<std::uint8_t> datagram);

// open() for an ordinary thread: waits for the receive state instead of giving up while an
// audio callback opens a datagram of its own.
[[nodiscard]] std::optional<Opened> open_waiting(LinkCrypto& link, std::span<std::uint8_t> datagram);

// The key id of the current send key, none without one.
[[nodiscard]] std::optional<std::uint16_t> send_key_id(const LinkCrypto& link);

// When the last datagram was accepted or the last key installed; none before either.
[[nodiscard]] std::optional<std::chrono::steady_clock::time_point> last_receive_instant(const LinkCrypto& link);

// The sequence number the next seal would take; after a clear the last key's value (1 on a
// link that never had a key).
std::uint64_t send_counter(const LinkCrypto& link);

// The largest sequence number accepted since the last install.
std::uint64_t highest_received(const LinkCrypto& link);

// Number of installs on this link; never falls.
std::uint64_t key_generation(const LinkCrypto& link);

// A copy of the installed key, for deriving child keys; none while the link has no key.
[[nodiscard]] std::optional<crypto::Key> link_key_copy(const LinkCrypto& link);

// Overwrites a 32-byte key with zeros.
void zeroize_key(std::span<std::uint8_t, 32> key);

// Wipes the key of a receive record, if any, and empties it (used when a link is released).
void wipe_key_record(std::optional<ReceiveKey>& record);

// Test hooks, not for production use: set the current send key's counter (to reach the end
// of the sequence space), and the lock an install or clear holds while it swaps the receive key.
void set_send_counter_for_testing(LinkCrypto& link, std::uint64_t value);
TryLock& receive_lock_for_testing(LinkCrypto& link);

}  // namespace vt::link
