#pragma once
// The chat of one room link: the lines the player wrote that the server has not confirmed,
// the choice of the next line to post, the settling of a post's outcome, and the room's
// stored lines with their merge from the events feed and from confirmations.
//
// The rules are plain functions on a RoomChat that the caller holds under its ChatLink's
// lock; chat_send_done and apply_chat_part take that lock themselves. Any ordinary thread
// (the control and command threads, the API worker, the snapshot readers); the chime byte is
// the only part the audio callbacks touch.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/rest/api_gen.h"
#include "core/control/control.h"
#include "engine/api/api.h"
#include "engine/util/backoff.h"

namespace vt::session {

using Instant = std::chrono::steady_clock::time_point;

// Where the chat and events code writes its lines for the engine log (one line per call,
// without its line break).
using Log = std::function<void(std::string_view line)>;
Log engine_log();

inline constexpr std::size_t kChatLinesKept = 100;
inline constexpr std::size_t kChatTextChars = 120;
inline constexpr std::uint32_t kChatAttempts = 5;
inline constexpr auto kChatAttemptSpacing = std::chrono::seconds(1);

// A line the player wrote that the server has not confirmed.
struct PendingChatLine {
  std::string text;
  std::optional<Instant> last_attempt;  // none before the first attempt
  std::uint32_t nonce = 0;
  std::uint32_t attempts = 0;
  bool failed = false;
};

// A line of the room's chat as the engine keeps it.
struct ChatEntry {
  std::string account_id;
  std::string name;
  std::string text;
  std::string said_at;  // RFC 3339 in UTC with the offset written +00:00
  std::uint64_t seq = 0;
  std::uint32_t nonce = 0;
  control::SeatKind seat = control::SeatKind::player;
  bool operator==(const ChatEntry&) const = default;
};

// The stored lines by sequence number, in a block shared with readers rather than copied
// for them: a reader takes the block under its ChatLink's lock (ChatReading) and reads it
// after letting go, and a change made while a reader still holds the block goes to a copy.
// Every use, and every reader's letting go, happens under that lock, so the count of holders
// looked at on a change is exact. Copies share the block until either changes.
class KeptLines {
 public:
  using Map = std::map<std::uint64_t, ChatEntry>;

  KeptLines() : block_(std::make_shared<Map>()) {}
  // No move of its own (a move copies the pointer): the block is never empty.
  KeptLines(const KeptLines&) = default;
  KeptLines& operator=(const KeptLines&) = default;

  [[nodiscard]] const Map& map() const { return *block_; }
  [[nodiscard]] std::size_t size() const { return block_->size(); }
  [[nodiscard]] bool empty() const { return block_->empty(); }
  [[nodiscard]] Map::const_iterator begin() const { return block_->begin(); }
  [[nodiscard]] Map::const_iterator end() const { return block_->end(); }
  [[nodiscard]] Map::const_reverse_iterator rbegin() const { return block_->rbegin(); }
  [[nodiscard]] Map::const_reverse_iterator rend() const { return block_->rend(); }
  [[nodiscard]] const ChatEntry& at(std::uint64_t seq) const { return block_->at(seq); }

  ChatEntry& operator[](std::uint64_t seq) { return own()[seq]; }
  void insert_or_assign(std::uint64_t seq, ChatEntry entry) { own().insert_or_assign(seq, std::move(entry)); }
  // Drops the smallest sequence numbers beyond `count` lines.
  void keep_newest(std::size_t count);

  // The block for a reader; held only through a ChatReading or a LinesCopy, which let go
  // under the lock.
  [[nodiscard]] std::shared_ptr<const Map> share() const { return block_; }
  // Someone besides this holds the block: a change now would copy it.
  [[nodiscard]] bool shared() const { return block_.use_count() > 1; }
  // Takes `copy` (of `from`) as the block when the block is still `from`; `copy` is left
  // as it was otherwise.
  void adopt(std::shared_ptr<Map>& copy, const Map* from);

 private:
  Map& own();

  std::shared_ptr<Map> block_;
};

struct RoomChat {
  std::vector<PendingChatLine> pending;  // in the order written
  std::optional<std::uint32_t> in_flight;  // the nonce whose post runs now
  KeptLines lines;  // at most kChatLinesKept
  std::uint64_t highest_seq = 0;  // the largest sequence number merged from the feed
  bool loaded = false;            // the feed has merged once
  backoff::Backoff denied_backoff = backoff::make(std::chrono::seconds(10), true);
  std::optional<Instant> retry_time;  // no room polls before it
  bool stopped = false;               // no more room polls for this link
};

// The chat parts of one room link. The link owns it and hands out aliasing pointers to it,
// so a weak reference held by a post or a poll ends with the link itself. The chime byte is
// the link's own, taken and cleared by the output callback.
struct ChatLink {
  explicit ChatLink(std::atomic<std::uint8_t>& chime) : chime_request(chime) {}
  std::mutex lock;  // guards `chat`
  RoomChat chat;
  std::atomic<std::uint8_t>& chime_request;
};

// A reader's look at a link's chat: the stored lines as they stood and a copy of the waiting
// ones (few, and usually none), taken under the link's lock in the time of a pointer copy and
// read after it. The link must outlive it; its end takes the lock once more, briefly.
class ChatReading {
 public:
  explicit ChatReading(ChatLink& link);
  ~ChatReading();
  ChatReading(const ChatReading&) = delete;
  ChatReading& operator=(const ChatReading&) = delete;

  [[nodiscard]] const KeptLines::Map& lines() const { return *lines_; }
  [[nodiscard]] std::vector<PendingChatLine>& pending() { return pending_; }

 private:
  ChatLink& link_;
  std::shared_ptr<const KeptLines::Map> lines_;
  std::vector<PendingChatLine> pending_;
};

// A copy of a link's stored lines made before a change takes the lock, when a reader holds
// them and the change would otherwise copy them under it: the change's hold is then the
// change alone. Made on no lock (it takes the link's lock for a pointer's copy and copies
// after letting go); installed under the link's lock just before the change. What it still
// holds is let go of after that lock, so it must be destroyed off the lock.
class LinesCopy {
 public:
  explicit LinesCopy(ChatLink& link);
  ~LinesCopy();
  LinesCopy(const LinesCopy&) = delete;
  LinesCopy& operator=(const LinesCopy&) = delete;

  // Under the link's lock: the copy becomes the stored lines unless another change came
  // since it was made; either way the lines it was made from are let go of.
  void install(RoomChat& chat);

 private:
  ChatLink& link_;
  std::shared_ptr<const KeptLines::Map> from_;
  std::shared_ptr<KeptLines::Map> copy_;
  std::shared_ptr<const KeptLines::Map> last_;  // the lines it was made from, when no one else held them
};

// ---- the queue ---------------------------------------------------------------------------

// Queues a line: white space trimmed at both ends, control characters (U+0000 to U+001F,
// U+007F to U+009F) dropped, at most the first 120 remaining characters kept; the nonce is
// the counter's next value. None (and nothing queued, no nonce taken) when nothing is left.
[[nodiscard]] std::optional<std::uint32_t> queue_line(RoomChat& chat, std::atomic<std::uint32_t>& nonce_counter,
                                        std::string_view text);

// Makes the failed line with `nonce` sendable again with a fresh count of attempts; false
// when no failed line has that nonce.
bool restart_line(RoomChat& chat, std::uint32_t nonce);

struct LineToSend {
  std::string text;
  std::uint32_t nonce = 0;
};

// The next line to post now, marked in flight, or none: while a post runs, while the first
// line that has not failed was tried less than a second ago (later lines wait behind it).
// A line that has used its five attempts is marked failed on the way.
[[nodiscard]] std::optional<LineToSend> next_line_to_send(RoomChat& chat, Instant now);

// ---- outcomes ------------------------------------------------------------------------------

using ChatOutcome = std::expected<api_gen::ChatLine, api::ApiError>;

// Settles the outcome of the post of `nonce`: clears the in-flight mark; a confirmed line
// leaves the queue and joins the stored lines; a rate limit waits out its Retry-After
// without using up the attempt; "unreachable" and server errors leave the line to be tried
// again; a sign-out and any other refusal mark it failed. Gives the log line, if any.
[[nodiscard]] std::optional<std::string> settle_chat_outcome(RoomChat& chat, std::uint32_t nonce, const ChatOutcome& outcome,
                                               const std::optional<std::string>& own_account_id, Instant now);

// What a post hands back when it ends.
struct ChatCompletion {
  std::optional<std::string> own_account_id;
  std::weak_ptr<ChatLink> link;
  std::uint32_t nonce = 0;
  Log log;
};

// The end of a post, on the API worker: settles its outcome on the link it was made for, if
// that link still exists.
void chat_send_done(const ChatCompletion& completion, const ChatOutcome& outcome);

// ---- stored lines ---------------------------------------------------------------------------

ChatEntry chat_entry_from_line(const api_gen::ChatLine& line);

// Puts `batch` into the stored lines by sequence number (replacing a line stored under the
// same number, then dropping the smallest beyond 100); the player's own lines (account id
// equal to `own_account_id`) take their pending lines with them. With `feed` set (lines of
// the events feed) the loaded flag is set and the highest sequence number raised. True when
// the batch holds news: with `feed`, after the first merge, a line of another account above
// the highest sequence number seen before.
bool merge_chat_lines(RoomChat& chat, std::vector<ChatEntry> batch, bool feed,
                      const std::optional<std::string>& own_account_id);

// The chat part of an events reply with its lines converted.
struct ChatPart {
  std::optional<std::string> denied;
  std::vector<ChatEntry> lines;
  std::int64_t room_id = 0;
};
ChatPart chat_part_from_event(const api_gen::ChatEvent& event);

// Applies a chat part of a poll made for `room_id` (room polls only; `link` none when the
// link is gone): the lines are merged, or a denial stops ("no_room", "room_closed") or pauses
// the room polls of the link; news from others raises the link's chime unless another chime
// is waiting. A part for another room, a lobby poll or a gone link changes nothing.
void apply_chat_part(ChatLink* link, bool room_poll, std::int64_t room_id,
                     const std::optional<std::string>& own_account_id, ChatPart part, Instant now, const Log& log);

}  // namespace vt::session
