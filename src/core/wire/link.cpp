#include "core/wire/link.h"

#include <algorithm>
#include <thread>

#include "core/wire/packet.h"
#include "platform/random.h"

namespace vt::link {
namespace {

// Waits for a reader slot to drain. Readers hold it for one seal (well under a
// microsecond), so this spins briefly and then yields.
void wait_drained(const std::atomic<std::uint32_t>& slot) {
  for (unsigned spins = 0; slot.load(std::memory_order_seq_cst) != 0; ++spins) {
    if (spins >= 64) std::this_thread::yield();
  }
}

void raise_to(std::atomic<std::uint64_t>& value, std::uint64_t candidate) {
  std::uint64_t seen = value.load(std::memory_order_relaxed);
  while (seen < candidate &&
         !value.compare_exchange_weak(seen, candidate, std::memory_order_relaxed)) {
  }
}

struct Guard {
  explicit Guard(TryLock& lock) : lock_(lock) { lock_.lock(); }
  ~Guard() { lock_.unlock(); }
  Guard(const Guard&) = delete;
  TryLock& lock_;
};

}  // namespace

void TryLock::lock() noexcept {
  for (unsigned spins = 0; !try_lock(); ++spins) {
    if (spins >= 64) std::this_thread::yield();
  }
}

// ---- SendLease -------------------------------------------------------------------------

SendLease::SendLease(SendLease&& other) noexcept
    : slot_(other.slot_), key_(other.key_), sequence_(other.sequence_) {
  other.slot_ = nullptr;
}

SendLease::~SendLease() {
  if (slot_) slot_->fetch_sub(1, std::memory_order_seq_cst);
}

// ---- LinkCrypto ------------------------------------------------------------------------

LinkCrypto::LinkCrypto() : base_(std::chrono::steady_clock::now()) {
  // The digests of installed keys only need to be one-way; a random key makes them useless
  // for guessing across links. Without random bytes the zero key still keeps that property.
  (void)random::fill(digest_salt_);
}

LinkCrypto::~LinkCrypto() {
  SendKey* old = replace_send_key(nullptr);
  delete old;  // its Key wipes itself
  wipe_key_record(receive_);
  link_key_.reset();
  crypto::zeroize(digest_salt_);
}

std::atomic<std::uint32_t>& LinkCrypto::enter_reader() const {
  auto& slot = readers_[epoch_.load(std::memory_order_seq_cst) & 1u];
  slot.fetch_add(1, std::memory_order_seq_cst);
  return slot;
}

// A reader that still holds the previous key counted itself into one of the two slots
// before the exchange below. Each flip sends new readers to the other slot, so both slots
// drain in turn even while sealers keep arriving.
SendKey* LinkCrypto::replace_send_key(SendKey* next) {
  SendKey* old = send_key_.exchange(next, std::memory_order_seq_cst);
  for (int phase = 0; phase < 2; ++phase) {
    const std::uint32_t e = epoch_.load(std::memory_order_seq_cst);
    epoch_.store(e + 1, std::memory_order_seq_cst);
    wait_drained(readers_[e & 1u]);
  }
  return old;
}

std::uint64_t LinkCrypto::now_us() const {
  const auto elapsed = std::chrono::steady_clock::now() - base_;
  return static_cast<std::uint64_t>(
             std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()) +
         1;
}

// ---- operations ------------------------------------------------------------------------

std::expected<void, InstallError> install_key(LinkCrypto& link, std::uint16_t key_id,
                                              std::span<const std::uint8_t, 32> key) {
  Guard writer(link.writer_lock_);
  const crypto::Hash digest = crypto::hmac_sha256(link.digest_salt_, key);
  if (std::find(link.installed_.begin(), link.installed_.end(), digest) != link.installed_.end())
    return std::unexpected(InstallError::key_reused);
  if (link.installed_.size() >= kInstalledKeysKept)
    link.installed_.erase(link.installed_.begin(), link.installed_.end() - (kInstalledKeysKept - 1));
  link.installed_.push_back(digest);

  replay::ReplayWindow window;
  replay::mark(window, 0);  // sequence 0 of the relay's direction was the acknowledgement
  {
    // Reset under the receive lock: open() raises it before it lets go of that lock, so no
    // datagram of the previous key can raise it after this.
    Guard receive(link.receive_lock_);
    wipe_key_record(link.receive_);
    link.receive_.emplace(ReceiveKey{crypto::Key(key), window, key_id});
    link.highest_received_.store(0, std::memory_order_relaxed);
  }

  auto* fresh = new SendKey{crypto::Key(key), key_id};
  SendKey* old = link.replace_send_key(fresh);
  delete old;

  link.link_key_.emplace(key);
  link.key_generation_.fetch_add(1, std::memory_order_release);
  link.last_receive_.store(link.now_us(), std::memory_order_release);
  return {};
}

void clear_key(LinkCrypto& link) {
  Guard writer(link.writer_lock_);
  SendKey* old = link.send_key_.load(std::memory_order_seq_cst);
  if (old) link.counter_after_clear_.store(old->counter.load(), std::memory_order_seq_cst);
  old = link.replace_send_key(nullptr);
  if (old) {
    // Seals still running during the swap may have advanced it further.
    link.counter_after_clear_.store(old->counter.load(), std::memory_order_seq_cst);
    delete old;
  }
  {
    Guard receive(link.receive_lock_);
    wipe_key_record(link.receive_);
  }
  link.link_key_.reset();
}

std::optional<SendLease> take_send(LinkCrypto& link) {
  std::atomic<std::uint32_t>& slot = link.enter_reader();
  const SendKey* key = link.send_key_.load(std::memory_order_seq_cst);
  if (!key) {
    slot.fetch_sub(1, std::memory_order_seq_cst);
    return std::nullopt;
  }
  const std::uint64_t sequence = key->counter.fetch_add(1, std::memory_order_relaxed);
  if (sequence > kLastSequence) {
    slot.fetch_sub(1, std::memory_order_seq_cst);
    return std::nullopt;
  }
  return SendLease(&slot, key, static_cast<std::uint32_t>(sequence));
}

std::optional<Opened> open(LinkCrypto& link, std::span<std::uint8_t> datagram) {
  return LinkCrypto::open_with(link, datagram, false);
}

std::optional<Opened> open_waiting(LinkCrypto& link, std::span<std::uint8_t> datagram) {
  return LinkCrypto::open_with(link, datagram, true);
}

std::optional<Opened> LinkCrypto::open_with(LinkCrypto& link, std::span<std::uint8_t> datagram, bool wait) {
  const auto header = packet::read_header(datagram);
  if (!header || header->version != packet::kVersion || header->type > 6) return std::nullopt;
  if (wait)
    link.receive_lock_.lock();
  else if (!link.receive_lock_.try_lock())
    return std::nullopt;
  struct Unlock {
    TryLock& lock;
    ~Unlock() { lock.unlock(); }
  } unlock{link.receive_lock_};

  if (!link.receive_ || link.receive_->key_id != header->key_id) return std::nullopt;
  ReceiveKey& rk = *link.receive_;
  if (!replay::accepts(rk.window, header->sequence)) return std::nullopt;
  if (datagram.size() < packet::kMinSealedBytes) return std::nullopt;

  const crypto::Nonce nonce = packet::relay_nonce(header->sequence);
  const std::size_t body = datagram.size() - packet::kMinSealedBytes;
  const auto associated = datagram.first(packet::kHeaderBytes);
  const auto text = datagram.subspan(packet::kHeaderBytes, body);
  const auto tag = datagram.last<crypto::kTagBytes>();
  if (!crypto::open(rk.key.view(), nonce, associated, text, tag)) return std::nullopt;
  replay::mark(rk.window, header->sequence);

  // Still under the receive lock, so an install cannot slip in between and inherit these.
  raise_to(link.highest_received_, header->sequence);
  link.last_receive_.store(link.now_us(), std::memory_order_release);
  return Opened{header->type, text};
}

std::optional<std::uint16_t> send_key_id(const LinkCrypto& link) {
  std::atomic<std::uint32_t>& slot = link.enter_reader();
  const SendKey* key = link.send_key_.load(std::memory_order_seq_cst);
  std::optional<std::uint16_t> id;
  if (key) id = key->key_id;
  slot.fetch_sub(1, std::memory_order_seq_cst);
  return id;
}

std::optional<std::chrono::steady_clock::time_point> last_receive_instant(const LinkCrypto& link) {
  const std::uint64_t v = link.last_receive_.load(std::memory_order_acquire);
  if (v == 0) return std::nullopt;
  return link.base_ + std::chrono::microseconds(v - 1);
}

std::uint64_t send_counter(const LinkCrypto& link) {
  std::atomic<std::uint32_t>& slot = link.enter_reader();
  const SendKey* key = link.send_key_.load(std::memory_order_seq_cst);
  const std::uint64_t v =
      key ? key->counter.load(std::memory_order_relaxed) : link.counter_after_clear_.load();
  slot.fetch_sub(1, std::memory_order_seq_cst);
  return v;
}

std::uint64_t highest_received(const LinkCrypto& link) {
  return link.highest_received_.load(std::memory_order_relaxed);
}

std::uint64_t key_generation(const LinkCrypto& link) {
  return link.key_generation_.load(std::memory_order_acquire);
}

std::optional<crypto::Key> link_key_copy(const LinkCrypto& link) {
  Guard writer(link.writer_lock_);
  return link.link_key_;
}

void zeroize_key(std::span<std::uint8_t, 32> key) { crypto::zeroize(key); }

void wipe_key_record(std::optional<ReceiveKey>& record) {
  if (record) crypto::zeroize(record->key.bytes);
  record.reset();
}

void set_send_counter_for_testing(LinkCrypto& link, std::uint64_t value) {
  std::atomic<std::uint32_t>& slot = link.enter_reader();
  SendKey* key = link.send_key_.load(std::memory_order_seq_cst);
  if (key) key->counter.store(value, std::memory_order_relaxed);
  slot.fetch_sub(1, std::memory_order_seq_cst);
}

TryLock& receive_lock_for_testing(LinkCrypto& link) { return link.receive_lock_; }

}  // namespace vt::link
