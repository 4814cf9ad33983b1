/*
 * Carries two-channel audio between a DAW plug-in and an application through a block of shared
 * memory, with one ring for each direction. open() maps the block, opens the named event, makes
 * the header valid and draws an owner token, but claims nothing. keep_alive() claims an end and
 * has to be called again within kLiveMs to hold it; exchange_audio() works only while this handle
 * owns the plug-in end and the application's heartbeat is live. Ring indices count frames and keep
 * growing; only the slot computed from them wraps. Destroying a handle releases what its token
 * owns.
 */
#include "daw-link/daw_link.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <utility>

#include "platform/folders.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/unicode.h"

namespace vt::daw_link {
namespace {

constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ull;
// Shared by every handle in the process, so that each draw gets its own number for token_from().
std::atomic<std::uint64_t> g_tokens_drawn{0};

}  // namespace

// --- Rings -------------------------------------------------------------------------------

Ring daw_to_app(DawLinkBlock& b) { return Ring{&b.ring_a_write, &b.ring_a_read, b.ring_a}; }
Ring app_to_daw(DawLinkBlock& b) { return Ring{&b.ring_b_write, &b.ring_b_read, b.ring_b}; }

// A read index ahead of the write index counts as an empty ring; plain subtraction would wrap to a
// huge unsigned count.
std::uint64_t fill(Ring r) {
  const std::uint64_t read = field(*r.read_index).load(std::memory_order_acquire);
  const std::uint64_t write = field(*r.write_index).load(std::memory_order_acquire);
  return write > read ? write - read : 0;
}

std::uint64_t free_space(Ring r) {
  const std::uint64_t f = fill(r);
  // The indices come from shared memory, so a fill above the capacity is possible here and counts
  // as no room.
  return f >= kRingFrames ? 0 : kRingFrames - f;
}

// Copies as many whole frames as fit and returns that count; the caller deals with the rest. The
// relaxed load of the write index relies on a single writer per ring, while the acquire load of
// the read index makes sure the reader has finished with the slots about to be reused.
std::size_t write_frames(Ring r, std::span<const float> interleaved) {
  const std::uint64_t write = field(*r.write_index).load(std::memory_order_relaxed);
  const std::uint64_t read = field(*r.read_index).load(std::memory_order_acquire);
  const std::uint64_t used = write > read ? write - read : 0;
  const std::uint64_t room = used >= kRingFrames ? 0 : kRingFrames - used;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room, interleaved.size() / 2));
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t slot = static_cast<std::size_t>((write + i) % kRingFrames);
    r.frames[2 * slot] = interleaved[2 * i];
    r.frames[2 * slot + 1] = interleaved[2 * i + 1];
  }
  // Stored after the samples with release order, so a reader that sees the new index also sees the
  // frames behind it.
  field(*r.write_index).store(write + n, std::memory_order_release);
  return n;
}

std::size_t read_frames(Ring r, std::span<float> destination) {
  std::uint64_t read = field(*r.read_index).load(std::memory_order_relaxed);
  const std::uint64_t write = field(*r.write_index).load(std::memory_order_acquire);
  const std::uint64_t ready = write > read ? write - read : 0;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(ready, destination.size() / 2));
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t slot = static_cast<std::size_t>((read + i) % kRingFrames);
    destination[2 * i] = r.frames[2 * slot];
    destination[2 * i + 1] = r.frames[2 * slot + 1];
  }
  // Advances the index only if it still holds the value loaded above. If skip() moved it during
  // the copy, that newer position stands instead of being pulled back; n is returned either way.
  field(*r.read_index).compare_exchange_strong(read, read + n, std::memory_order_release,
                                               std::memory_order_relaxed);
  return n;
}

void skip(Ring r) {
  const std::uint64_t write = field(*r.write_index).load(std::memory_order_acquire);
  const std::uint64_t read = field(*r.read_index).load(std::memory_order_relaxed);
  // Taking the larger value keeps the read index from moving backwards.
  field(*r.read_index).store(std::max(read, write), std::memory_order_release);
}

// --- Ownership ---------------------------------------------------------------------------

bool heartbeat_live(std::uint64_t heartbeat, std::uint64_t now_ms) {
  // release() and reset_header_if_needed() store 0, so a given-up end is dead at once without
  // waiting for kLiveMs to pass.
  if (heartbeat == 0) return false;
  if (now_ms == 0) return true;
  // The distance is taken in either direction, so a heartbeat slightly ahead of now_ms is still
  // live and the subtraction cannot wrap. A distance of exactly kLiveMs is dead.
  const std::uint64_t distance = now_ms > heartbeat ? now_ms - heartbeat : heartbeat - now_ms;
  return distance < kLiveMs;
}

bool end_alive(std::uint64_t owner, std::uint64_t heartbeat, std::uint64_t now_ms) {
  return owner != 0 && heartbeat_live(heartbeat, now_ms);
}

// Renews the claim if the token already owns the end, refuses if another live owner does, and
// otherwise tries to take the end over.
KeepAlive keep_alive(DawLinkBlock& b, End end, std::uint64_t token, std::uint64_t now_ms,
                     std::uint32_t sample_rate) {
  std::uint64_t& owner_f = end == End::App ? b.app_owner : b.plugin_owner;
  std::uint64_t& heartbeat_f = end == End::App ? b.app_heartbeat : b.plugin_heartbeat;
  auto owner = field(owner_f);
  auto heartbeat = field(heartbeat_f);
  std::uint64_t seen = owner.load();
  if (seen == token) {
    heartbeat.store(now_ms);
    if (end == End::Plugin) field(b.sample_rate).store(sample_rate);
    return KeepAlive::Held;
  }
  if (end_alive(seen, heartbeat.load(), now_ms)) return KeepAlive::HeldByOther;
  // Swaps against the owner judged dead above, so when two claimants saw the same dead owner, only
  // one of them gets the end.
  if (!owner.compare_exchange_strong(seen, token)) return KeepAlive::ClaimLost;
  heartbeat.store(now_ms);
  if (end == End::Plugin) {
    field(b.sample_rate).store(sample_rate);
  } else {
    // A new application owner starts from the DAW's next block, under a new generation that
    // makes the plug-in drop the return audio of the previous owner.
    skip(daw_to_app(b));
    field(b.generation).fetch_add(1);
  }
  return KeepAlive::Claimed;
}

void release(DawLinkBlock& b, std::uint64_t token) {
  // Zero marks a free end, so a zero token would match one and clear its heartbeat.
  if (token == 0) return;
  std::uint64_t expect = token;
  // The handle does not record which end it claimed, so both are tried; the compare-exchange
  // leaves an end held by another token untouched.
  if (field(b.app_owner).compare_exchange_strong(expect, 0)) field(b.app_heartbeat).store(0);
  expect = token;
  if (field(b.plugin_owner).compare_exchange_strong(expect, 0)) field(b.plugin_heartbeat).store(0);
}

bool reset_header_if_needed(DawLinkBlock& b) {
  if (field(b.magic).load() == kMagic && field(b.version).load() == kVersion) return false;
  // Owners and heartbeats are cleared before version and magic are stored, so the header does not
  // match until the old claims are gone.
  field(b.plugin_owner).store(0);
  field(b.app_owner).store(0);
  field(b.plugin_heartbeat).store(0);
  field(b.app_heartbeat).store(0);
  field(b.version).store(kVersion);
  field(b.magic).store(kMagic);
  return true;
}

// --- The plug-in's block exchange --------------------------------------------------------

namespace {

float checked_return(float v) {
  // Tested before the clamp, because NaN would pass through std::clamp. Infinities become silence
  // too, not the limit value.
  if (!std::isfinite(v)) return 0.0f;
  return std::clamp(v, -kReturnLimit, kReturnLimit);
}

}  // namespace

// Sends the block to the application, then mixes the returned audio into the same buffer. An empty
// result means no exchange took place and the block is untouched; otherwise it is the number of
// frames mixed in, which may be 0.
std::optional<std::size_t> exchange_audio(DawLink& link, std::uint64_t& seen_generation, std::span<float> block,
                                          std::uint64_t now_ms) {
  DawLinkBlock& b = link.block();
  if (field(b.plugin_owner).load(std::memory_order_relaxed) != link.token()) return std::nullopt;
  if (!heartbeat_live(field(b.app_heartbeat).load(std::memory_order_relaxed), now_ms)) return std::nullopt;
  const std::size_t frames = block.size() / 2;
  field(b.block_frames).store(static_cast<std::uint32_t>(frames), std::memory_order_relaxed);

  const Ring out = daw_to_app(b);
  const Ring back = app_to_daw(b);
  const std::uint64_t generation = field(b.generation).load(std::memory_order_relaxed);
  if (std::exchange(seen_generation, generation) != generation) skip(back);  // an older claim's mix

  // Must come before the mixing below, or the application would get its own return audio back.
  const std::size_t sent = write_frames(out, block);
  if (sent < frames) field(b.frames_dropped).fetch_add(frames - sent, std::memory_order_relaxed);
  field(b.blocks_written).fetch_add(1, std::memory_order_relaxed);
  link.signal();

  // With blocks of 128 frames, up to 256 queued frames are left alone, while 300 are cut to the
  // newest 128.
  if (fill(back) > 2 * std::uint64_t{frames}) {
    // Only the newest block's worth stays queued, so a stall never turns into lasting delay.
    const std::uint64_t write = field(*back.write_index).load(std::memory_order_acquire);
    const std::uint64_t keep_from = write > frames ? write - frames : 0;
    const std::uint64_t read = field(*back.read_index).load(std::memory_order_relaxed);
    field(*back.read_index).store(std::max(keep_from, read), std::memory_order_release);
  }

  constexpr std::size_t kChunkFrames = 256;
  // Return audio passes through this stack buffer so that each sample is checked before it is
  // added. A block of 600 frames takes reads of 256, 256 and 88.
  float chunk[2 * kChunkFrames] = {};
  std::size_t added = 0;
  while (added < frames) {
    const std::size_t want = std::min(kChunkFrames, frames - added);
    const std::size_t got = read_frames(back, std::span<float>(chunk, 2 * want));
    float* to = block.data() + 2 * added;
    for (std::size_t i = 0; i < 2 * got; ++i) to[i] += checked_return(chunk[i]);
    added += got;
    // A short read means the ring ran empty; the rest of the block keeps its own audio.
    if (got < want) break;
  }
  return added;
}

// --- Names -------------------------------------------------------------------------------

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const char c : bytes) {
    // The cast matters where char is signed: bytes above 0x7f would otherwise be sign-extended and
    // change the hash.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string event_name(std::string_view final_path) {
  // Lower-casing first gives paths that differ only in case the same event name.
  const std::uint64_t h = fnv1a64(unicode::lower_case(final_path));
  static const char kHex[] = "0123456789abcdef";
  std::string out = "Local\\Vantrelo.daw-link.";
  // Appends 16 hex digits, highest first, with leading zeros kept.
  for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(h >> shift) & 0xF];
  return out;
}

std::filesystem::path default_path() { return folders::shared_memory() / "Vantrelo" / "daw-link"; }

// --- The handle --------------------------------------------------------------------------

DawLink::DawLink(DawLink&& other) noexcept
    : mapping_(std::move(other.mapping_)),
      event_(std::move(other.event_)),
      block_(std::exchange(other.block_, nullptr)),
      token_(std::exchange(other.token_, 0)),
      event_name_(std::move(other.event_name_)) {}

DawLink& DawLink::operator=(DawLink&& other) noexcept {
  if (this != &other) {
    // Has to run before the mapping is replaced, since block_ points into the old one.
    if (block_) release(*block_, token_);
    mapping_ = std::move(other.mapping_);
    event_ = std::move(other.event_);
    block_ = std::exchange(other.block_, nullptr);
    token_ = std::exchange(other.token_, 0);
    event_name_ = std::move(other.event_name_);
  }
  return *this;
}

DawLink::~DawLink() {
  // The members are destroyed after this body, so the block is still mapped here.
  if (block_) release(*block_, token_);
}

bool DawLink::wait(std::chrono::nanoseconds timeout) {
  // Rounds up so that a wait of under a millisecond does not become 0 and turn the caller's loop
  // into a busy one; negative timeouts become 0.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout);
  return event_.wait(ms.count() < 0 ? std::chrono::milliseconds(0) : ms);
}

std::expected<DawLink, std::error_code> open(const std::filesystem::path& path) {
  auto mapping = shared_file::Mapping::open(path, kBlockBytes);
  if (!mapping) return std::unexpected(mapping.error());
  const auto final = shared_file::final_path(path);
  // Both sides must arrive at the same event name, so it is built from the resolved path, or from
  // the path as given if resolving fails.
  const std::string name = event_name(path_text::to_text(final ? *final : path));
  auto event = named_event::Event::open(name);
  if (!event) return std::unexpected(event.error());  // the mapping is unmapped on return
  DawLink link;
  // Taken before the mapping is moved into the handle, so moving a Mapping has to keep its
  // address.
  link.block_ = static_cast<DawLinkBlock*>(mapping->data());
  link.mapping_ = std::move(*mapping);
  link.event_ = std::move(*event);
  link.event_name_ = name;
  reset_header_if_needed(*link.block_);
  link.token_ = owner_token();
  return link;
}

// --- Owner tokens ------------------------------------------------------------------------

std::uint64_t splitmix64_mix(std::uint64_t z) {
  // Each step can be undone, so different inputs always give different results.
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

std::uint64_t seed_from(std::uint64_t unix_ms, std::uint32_t pid) {
  // The process id goes into the upper half, so two processes seeded in the same millisecond get
  // different seeds.
  return splitmix64_mix((unix_ms ^ (static_cast<std::uint64_t>(pid) << 32)) + kGolden);
}

std::uint64_t token_from(std::uint64_t seed, std::uint64_t n) {
  std::uint64_t t = splitmix64_mix(seed + n + kGolden);
  // Zero is reserved for an end without an owner, so it is replaced by 1.
  return t == 0 ? 1 : t;
}

std::uint64_t owner_seed() {
  // A function-local static is initialised exactly once, even under concurrent first calls.
  static const std::uint64_t seed = seed_from(process::unix_time_ms(), process::id());
  return seed;
}

std::uint64_t owner_token() {
  // Relaxed order is enough, as only the uniqueness of the drawn number matters.
  return token_from(owner_seed(), g_tokens_drawn.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace vt::daw_link
