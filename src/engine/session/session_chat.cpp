/*
 * Moves one room's chat both ways: the player's lines out through a queue, the server's lines into
 * a capped store. A line goes from queue_line to next_line_to_send, which marks it in flight; the
 * queue then stands still until settle_chat_outcome clears that mark, normally through
 * chat_send_done. Replies and feed batches meet in merge_chat_lines, which files lines by sequence
 * number and removes the player's confirmed ones from the queue. Stored lines are copied on write,
 * so chat_send_done and apply_chat_part prepare a LinesCopy before locking, install it first under
 * the lock and destroy it after.
 */
#include "engine/session/session_chat.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "core/json/text.h"
#include "engine/api/api_error.h"
#include "engine/audio/audio.h"

namespace vt::session {
namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Without a known account id no line counts as the player's own.
bool own_line(const ChatEntry& entry, const std::optional<std::string>& own_account_id) {
  return own_account_id && *own_account_id == entry.account_id;
}

// Erasing invalidates iterators into `pending`, so a caller must not use one it found earlier. An
// unknown nonce changes nothing.
void drop_pending(RoomChat& chat, std::uint32_t nonce) {
  std::erase_if(chat.pending, [nonce](const PendingChatLine& p) { return p.nonce == nonce; });
}

// "2024-05-01T12:30:00.250+00:00": a fraction only when there is one, in the fewest of 3, 6
// or 9 digits that hold it exactly.
std::string utc_text(const datetime::Instant& at) {
  using namespace std::chrono;
  // floor rounds towards the past, so times before 1970 work too: second -1 falls on day -1, and
  // 86399 seconds remain, giving 1969-12-31T23:59:59.
  const auto days = floor<std::chrono::days>(sys_seconds(seconds(at.seconds)));
  const year_month_day date(days);
  const hh_mm_ss time(seconds(at.seconds) - days.time_since_epoch());
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                time.hours().count(), time.minutes().count(), time.seconds().count());
  // 250000000 ns divides by a million and gives ".250"; 1500000 ns divides only by a thousand and
  // gives ".001500".
  if (at.nanos % 1000000 == 0) {
    if (at.nanos != 0) out += fmt::format(".{:03}", at.nanos / 1000000);
  } else if (at.nanos % 1000 == 0) {
    out += fmt::format(".{:06}", at.nanos / 1000);
  } else {
    out += fmt::format(".{:09}", at.nanos);
  }
  return out + "+00:00";
}

// Lets go of a shared block under its link's lock: the count changes under the lock only.
// A block the link has replaced since is the caller's alone; it is handed back, to be freed
// after the lock.
std::shared_ptr<const KeptLines::Map> let_go(std::shared_ptr<const KeptLines::Map>& block) {
  // The caller's own pointer counts as one, so a higher count means another holder will free the
  // block.
  if (block.use_count() > 1) {
    block.reset();
    return nullptr;
  }
  return std::move(block);
}

}  // namespace

Log engine_log() { return audio::stderr_log(); }

void KeptLines::keep_newest(std::size_t count) {
  if (block_->size() <= count) return;  // no copy for a reader's sake when nothing goes
  Map& map = own();
  while (map.size() > count) map.erase(map.begin());
}

KeptLines::Map& KeptLines::own() {
  // The other holders keep the old block alive and unchanged; only this object moves to the copy.
  if (block_.use_count() > 1) block_ = std::make_shared<Map>(*block_);
  return *block_;
}

void KeptLines::adopt(std::shared_ptr<Map>& copy, const Map* from) {
  // Comparing addresses is enough because the caller still holds `from`: its memory cannot be
  // reused for a newer block, and nobody changes it in place.
  if (copy && block_.get() == from) block_ = std::move(copy);
}

ChatReading::ChatReading(ChatLink& link) : link_(link) {
  const std::lock_guard hold(link.lock);
  lines_ = link.chat.lines.share();
  pending_ = link.chat.pending;
}

ChatReading::~ChatReading() {
  // Declared before the guard, so it is destroyed after the unlock; freeing a whole map then never
  // lengthens the hold.
  std::shared_ptr<const KeptLines::Map> last;
  const std::lock_guard hold(link_.lock);
  last = let_go(lines_);
}

LinesCopy::LinesCopy(ChatLink& link) : link_(link) {
  {
    const std::lock_guard hold(link.lock);
    if (link.chat.lines.shared()) from_ = link.chat.lines.share();
  }
  // No one changes a block in place while it is shared, and this holds it.
  if (from_) copy_ = std::make_shared<KeptLines::Map>(*from_);
}

void LinesCopy::install(RoomChat& chat) {
  if (!from_) return;
  // `from_` still holds the old block here, so replacing the link's pointer frees nothing under
  // the lock.
  chat.lines.adopt(copy_, from_.get());
  last_ = let_go(from_);
}

LinesCopy::~LinesCopy() {
  // install leaves `from_` empty, so the lock is taken here only when a copy was prepared and
  // never installed.
  if (!from_) return;
  std::shared_ptr<const KeptLines::Map> last;
  const std::lock_guard hold(link_.lock);
  last = let_go(from_);
}

std::optional<std::uint32_t> queue_line(RoomChat& chat, std::atomic<std::uint32_t>& nonce_counter,
                                        std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  std::string kept;
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < trimmed.size() && count < kChatTextChars;) {
    const char32_t c = text::next_scalar(trimmed, pos);
    // Dropped characters do not count towards the limit, which is in characters and not bytes.
    if (is_control(c)) continue;
    text::append_utf8(kept, c);
    ++count;
  }
  if (kept.empty()) return std::nullopt;
  const std::uint32_t nonce = nonce_counter.fetch_add(1);
  chat.pending.push_back(PendingChatLine{std::move(kept), std::nullopt, nonce, 0, false});
  return nonce;
}

bool restart_line(RoomChat& chat, std::uint32_t nonce) {
  for (PendingChatLine& line : chat.pending) {
    if (line.nonce != nonce || !line.failed) continue;
    // Clearing the time as well lets the line go out without the one-second wait. It keeps its
    // place in the queue.
    line.last_attempt.reset();
    line.attempts = 0;
    line.failed = false;
    return true;
  }
  return false;
}

std::optional<LineToSend> next_line_to_send(RoomChat& chat, Instant now) {
  if (chat.in_flight) return std::nullopt;
  for (PendingChatLine& line : chat.pending) {
    if (line.failed) continue;
    // Returning instead of moving on keeps the lines in order. The test comes before the attempt
    // count so that the last attempt also gets its second: with tries at 0, 1, 2, 3 and 4 s, the
    // line is marked failed at 5 s and the next one gets its turn.
    if (line.last_attempt && now < *line.last_attempt + kChatAttemptSpacing) return std::nullopt;
    if (line.attempts >= kChatAttempts) {
      line.failed = true;
      continue;
    }
    ++line.attempts;
    line.last_attempt = now;
    chat.in_flight = line.nonce;
    return LineToSend{line.text, line.nonce};
  }
  return std::nullopt;
}

std::optional<std::string> settle_chat_outcome(RoomChat& chat, std::uint32_t nonce, const ChatOutcome& outcome,
                                               const std::optional<std::string>& own_account_id, Instant now) {
  // Clears the mark only if it belongs to this post, so another post's mark stays.
  if (chat.in_flight == nonce) chat.in_flight.reset();
  const auto line = std::ranges::find(chat.pending, nonce, &PendingChatLine::nonce);
  if (line == chat.pending.end()) return std::nullopt;  // confirmed by the feed already, or gone
  if (outcome) {
    ChatEntry entry = chat_entry_from_line(*outcome);
    // Dropped by the nonce that was posted, because the merge removes a pending line only when the
    // account id is known and matches. `line` is invalid from here on.
    drop_pending(chat, nonce);
    std::vector<ChatEntry> batch;
    batch.push_back(std::move(entry));
    merge_chat_lines(chat, std::move(batch), false, own_account_id);
    return std::nullopt;
  }
  const api::ApiError& error = outcome.error();
  if (error.status == 429) {
    // The session waits a second after an attempt, so the next one comes Retry-After after
    // the reply; the clamp keeps the instant representable.
    if (line->attempts > 0) --line->attempts;
    // A wait of 30 s sets the time to now + 29 s, and the spacing second makes the next try due at
    // now + 30 s. Later lines wait behind it meanwhile.
    line->last_attempt = now + std::chrono::seconds(api::retry_wait_seconds(error) - 1);
    return std::nullopt;
  }
  // The server's words go into the log line made printable: they cannot break it.
  const std::string again = "聊天送不出去,等一下重送:" + text::printable(api::text_form(error));
  const std::string refused = "聊天被拒絕:" + text::printable(api::text_form(error));
  if (error.code == "unreachable") return again;
  // An error with no status and another code falls through to the retry below.
  if (error.code == "signed_out" || (error.status && *error.status < 500)) {
    line->failed = true;
    return refused;
  }
  return again;
}

void chat_send_done(const ChatCompletion& completion, const ChatOutcome& outcome) {
  const std::shared_ptr<ChatLink> link = completion.link.lock();
  if (!link) return;  // the session moved to another room meanwhile
  std::optional<std::string> line;
  std::optional<LinesCopy> copy;  // a confirmed line joins the stored lines
  // Made before the guard below because its constructor takes the same mutex, which is not
  // recursive.
  if (outcome) copy.emplace(*link);
  {
    const std::lock_guard hold(link->lock);
    if (copy) copy->install(link->chat);
    line = settle_chat_outcome(link->chat, completion.nonce, outcome, completion.own_account_id,
                               std::chrono::steady_clock::now());
  }
  // Logged after the unlock, so a slow log callback does not hold up other users of the chat.
  if (line && completion.log) completion.log(*line);
}

ChatEntry chat_entry_from_line(const api_gen::ChatLine& line) {
  // Server numbers are clamped, since a plain cast would wrap: nonce 5000000000 becomes
  // 4294967295, and -3 becomes 0.
  constexpr std::int64_t kMaxNonce = std::numeric_limits<std::uint32_t>::max();
  return ChatEntry{line.account_id,
                   line.name,
                   line.text,
                   utc_text(line.said_at),
                   line.seq < 0 ? 0 : static_cast<std::uint64_t>(line.seq),
                   static_cast<std::uint32_t>(std::clamp<std::int64_t>(line.nonce, 0, kMaxNonce)),
                   line.seat.value_or(control::SeatKind::player)};
}

bool merge_chat_lines(RoomChat& chat, std::vector<ChatEntry> batch, bool feed,
                      const std::optional<std::string>& own_account_id) {
  // Read before the flag is set, so the first feed batch, which may be old history, is never news.
  const bool was_loaded = chat.loaded;
  if (feed) chat.loaded = true;
  bool news = false;
  for (ChatEntry& entry : batch) {
    const bool own = own_line(entry, own_account_id);
    if (feed) {
      if (was_loaded && entry.seq > chat.highest_seq && !own) news = true;
      chat.highest_seq = std::max(chat.highest_seq, entry.seq);
    }
    if (own) drop_pending(chat, entry.nonce);
    // Taken before the entry is moved from in the next call.
    const std::uint64_t seq = entry.seq;
    chat.lines.insert_or_assign(seq, std::move(entry));
  }
  // Trimmed once after the whole batch, so the store may briefly exceed the limit. A line older
  // than all the kept ones can be dropped right after it was added.
  chat.lines.keep_newest(kChatLinesKept);
  return news;
}

// Touches no link and needs no lock; the room id travels along so that apply_chat_part can reject
// a part for another room.
ChatPart chat_part_from_event(const api_gen::ChatEvent& event) {
  ChatPart part{event.denied, {}, event.room_id};
  part.lines.reserve(event.lines.size());
  for (const api_gen::ChatLine& line : event.lines) part.lines.push_back(chat_entry_from_line(line));
  return part;
}

void apply_chat_part(ChatLink* link, bool room_poll, std::int64_t room_id,
                     const std::optional<std::string>& own_account_id, ChatPart part, Instant now, const Log& log) {
  if (link == nullptr || !room_poll || part.room_id != room_id) return;
  bool news = false;
  std::optional<std::string> line;
  std::optional<LinesCopy> copy;
  // A denial or an empty part changes no stored lines, so no copy is prepared for it.
  if (!part.denied && !part.lines.empty()) copy.emplace(*link);
  {
    const std::lock_guard hold(link->lock);
    RoomChat& chat = link->chat;
    if (!part.denied) {
      if (copy) copy->install(chat);
      backoff::reset(chat.denied_backoff);
      // Runs for an empty batch too: that still sets the loaded flag, so another player's first
      // line in a later batch can be news.
      news = merge_chat_lines(chat, std::move(part.lines), true, own_account_id);
    } else if (*part.denied == "no_room" || *part.denied == "room_closed") {
      line = "不再收聊天:" + text::printable(*part.denied);
      chat.stopped = true;
    } else {
      line = "現在不能看聊天,等一下再問:" + text::printable(*part.denied);
      // Each further denial takes its delay from the same backoff, which an accepted part resets.
      chat.retry_time = now + backoff::next_delay(chat.denied_backoff);
    }
  }
  if (line && log) log(*line);
  if (news) {
    // The exchange succeeds only from 0; on failure it overwrites this local with the waiting
    // value, which is then ignored.
    std::uint8_t none = 0;
    link->chime_request.compare_exchange_strong(none, 1);  // a waiting chime of another kind stays
  }
}

}  // namespace vt::session
