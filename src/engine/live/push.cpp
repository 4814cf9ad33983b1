/*
 * Keeps at most one running push per PushState and the room's mix that feeds it. set_live compares
 * the wanted target with the running push, then stops, starts or leaves it; a start builds the
 * sink, the encoder and two detached threads, one cutting segments and one uploading them, joined
 * by a queue. Mix changes come from the relay through on_control or from the page through
 * check_live_mix and set_live_mix, and both reach the segment thread over one channel. Where locks
 * nest, the order is running_lock, then room_mix_lock, then pending_lock.
 */
#include "engine/live/push.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/hls/fmp4.h"
#include "core/mix/live.h"
#include "core/json/text.h"
#include "engine/api/net.h"
#include "core/wire/packet.h"
#include "engine/live/api_sink.h"
#include "platform/threads.h"
#include "core/mix/level.h"

namespace vt::push {
namespace {

using namespace std::chrono_literals;

// How long a stored relay mix holds off one with an older version; see on_control.
constexpr auto kStaleFor = 3s;
// Mismatching relay mixes 1 to 5 each cause a resend; the sixth drops the pending change and the
// relay's values stand.
constexpr std::uint8_t kResends = 5;

events::CommandError refused(std::string text) {
  return events::CommandError{.code = "bad_command", .message = std::move(text)};
}

// An absent value passes, since it means "no change"; only a NaN or an infinity that is present
// fails.
bool finite(const std::optional<float>& v) { return !v || std::isfinite(*v); }

std::optional<float> level(const std::optional<float>& db) {
  if (!db || !std::isfinite(*db)) return std::nullopt;
  return level::clamp_db(*db);
}
std::optional<float> pan(const std::optional<float>& p) {
  if (!p || !std::isfinite(*p)) return std::nullopt;
  return std::clamp(*p, -1.0f, 1.0f);
}

// The push's log writer, shared with its threads; every line made printable first (error
// texts from the API and storage cannot break or steer the log).
segmenter::LogSink log_of(const PushState& state) {
  // Copied so that the returned writer holds no reference to the PushState: the detached threads
  // keep this writer and may outlive it.
  segmenter::LogSink sink = state.log;
  return [sink](std::string_view line) {
    const std::string clean = text::printable(line);
    if (sink) {
      sink(clean);
    } else {
      std::fprintf(stderr, "%s\n", clean.c_str());
    }
  };
}

void write(const PushState& state, std::string_view line) { log_of(state)(line); }

segmenter::FullMix full_mix(const ReceivedLiveMix& m) {
  return segmenter::FullMix{.master_db = m.master_db, .reverb = m.reverb, .faders = m.faders};
}

bool close_to(float a, float b) { return std::fabs(a - b) < 0.01f; }

// The relay's mix shows the pending change (faders it does not list do not count against it).
bool confirms(const control::LiveMixChange& pending, const control::LiveMix& mix) {
  // The wanted value goes through the same clamp as a checked form before it is compared, and an
  // absent one cannot fail the match. A wanted reverb of 130 is likewise compared as 100.
  if (const auto m = level(pending.master_db); m && !close_to(*m, mix.master_db)) return false;
  if (pending.reverb && std::min<std::uint8_t>(*pending.reverb, 100) != mix.reverb) return false;
  for (const control::FaderChange& c : pending.faders) {
    const auto it = std::find_if(mix.faders.begin(), mix.faders.end(), [&](const control::LiveMixFader& f) { return f.id == c.id; });
    if (it == mix.faders.end()) continue;
    if (const auto d = level(c.db); d && !close_to(*d, it->db)) return false;
    if (const auto p = pan(c.pan); p && !close_to(*p, it->pan)) return false;
    if (c.mute && *c.mute != it->mute) return false;
  }
  return true;
}

// Stops the running push (the caller holds `running_lock`).
void stop(PushState& state) {
  // Requires a running push. The run is moved out first, so `state.running` is already empty while
  // the rest is taken down, and its mix channel closes when `run` goes out of scope.
  PushRun run = std::move(*state.running);
  state.running.reset();
  run.run->stop.store(true);
  if (run.api_worker) api_thread::close(*run.api_worker);
  // Kept so that a later start for the same stream and epoch carries on the numbering instead of
  // repeating it.
  state.last_push = LastPush{.stream = run.stream,
                             .epoch = run.epoch,
                             .next_seq = run.run->next_seq.load(),
                             .next_sample = run.run->next_sample.load()};
  write(state, fmt::format("停止推流 {}(紀元 {})", run.stream, run.epoch));
  // The segment thread may still be reading the ring, so the withdrawn feed is not freed here. It
  // moves into the box that this thread's pointer also keeps alive, and `parked_feed` holds the
  // box until the next successful start. The feed is freed once both have let go.
  std::unique_ptr<live_feed::PushState> withdrawn = state.feed.replace(nullptr);
  if (withdrawn) {
    run.feed_box->owned = std::move(withdrawn);
    state.parked_feed = run.feed_box;
  }
}

// `worker` is null for the folder sink. It is held beside the sink because the sink moves into the
// upload thread, while stop() still has to close the worker.
struct Sink {
  std::unique_ptr<uploader::SegmentSink> sink;
  std::shared_ptr<api_thread::ApiThread> worker;
};

// A configured folder wins over the API, even when the target names one. Without a folder both
// `api` and `room_id` are needed.
std::expected<Sink, std::string> make_sink(PushState& state, const PushTarget& target,
                                           const std::shared_ptr<segmenter::Run>& run) {
  std::lock_guard hold(state.sink_lock);
  if (state.live_dir) return Sink{std::make_unique<uploader::FolderSink>(*state.live_dir), nullptr};
  if (!target.api || !target.room_id) return std::unexpected(std::string("沒有 API Server 也沒有設開發用的資料夾"));
  auto worker = api_thread::spawn();
  if (!worker) return std::unexpected(fmt::format("開不了 API 執行緒:{}", worker.error()));
  auto client = net::build_client(std::chrono::seconds(30), {}, std::nullopt);
  if (!client) {
    // No Sink exists yet to carry the worker to the caller's cleanup, so it is closed here.
    api_thread::close(**worker);
    return std::unexpected(fmt::format("建不了 HTTPS 用戶端:{}", client.error()));
  }
  auto sink = std::make_unique<api_sink::ApiSink>(*target.api, *worker, std::move(*client), run, *target.room_id);
  return Sink{std::move(sink), std::move(*worker)};
}

// Starts a push for `target` (the caller holds `running_lock`).
std::expected<PushRun, std::string> start(PushState& state, const PushTarget& target) {
  auto run = std::make_shared<segmenter::Run>();
  auto sink = make_sink(state, target, run);
  if (!sink) return std::unexpected(std::move(sink.error()));
  // Undoes what was built when a later step fails: the upload thread (if started) ends once
  // the queue's sending end is gone, and the worker is closed here.
  const auto undo = [&](std::string text) -> std::expected<PushRun, std::string> {
    run->stop.store(true);
    if (sink->worker) api_thread::close(*sink->worker);
    return std::unexpected(std::move(text));
  };

  // At least one frame per segment, so a configured 0 cannot give segments without length.
  const std::uint64_t frames = std::max<std::uint64_t>(state.segment_frames, 1);
  std::uint32_t first = target.start_seq;
  std::uint64_t first_sample = 0;
  if (state.last_push && state.last_push->stream == target.stream && state.last_push->epoch == target.epoch) {
    // A restart within the epoch never reuses a number and never goes back in time.
    const LastPush& last = *state.last_push;
    // With next_seq 12 and start_seq 10, this starts at 12 on the very next sample. With start_seq
    // 15, three numbers are skipped and the time moves on by three segments' worth of samples. The
    // max also keeps `first - last.next_seq` from wrapping below zero.
    first = std::max(first, last.next_seq);
    first_sample = last.next_sample + std::uint64_t(first - last.next_seq) * frames * fmp4::kFrameSamples;
  }
  auto encoder = opus::new_encoder(fmp4::kFrameSamples, 2);
  if (!encoder) return undo(fmt::format("開不了編碼器:{}", encoder.error()));

  auto feed = std::make_unique<live_feed::PushState>(kOwnFrames, kRingFrames);
  // Empty for now. `thread_feed` shares the box's reference count but points at the feed, so
  // holding it keeps alive whatever stop() later puts in the box.
  auto box = std::make_shared<FeedBox>();
  // The thread reads the ring through the box's lifetime: the callbacks' cell owns the feed
  // while the push runs, the box once it is withdrawn.
  std::shared_ptr<live_feed::PushState> thread_feed(box, feed.get());

  auto [mix_tx, mix_rx] = channel::make_channel<segmenter::MixMessage>();
  {
    std::lock_guard hold(state.room_mix_lock);
    // Seeds the channel so the new push begins with the room's mix. on_control and set_live_mix
    // need `running_lock`, which the caller holds, so no newer mix can slip in between this and
    // `state.running` being set.
    if (state.room_mix) (void)mix_tx.send(full_mix(*state.room_mix));  // the receiver is alive here
  }
  segmenter::State seg(std::move(*encoder), frames, target.epoch, first, thread_feed, std::move(mix_rx));
  seg.start_sample = first_sample;
  seg.tick_levels.next = first_sample / fmp4::kTickSamples;
  // Set before the threads exist, so a stop that comes before the first segment still records
  // where this push was to begin.
  run->next_seq.store(first);
  run->next_sample.store(first_sample);
  auto last_uploaded = std::make_shared<uploader::LastUploaded>();
  auto [queue_tx, queue_rx] = channel::make_channel<segmenter::LiveSegment>();
  const segmenter::LogSink log = log_of(state);

  // An exception ends its thread alone; the other goes on until the push stops.
  auto upload = threads::spawn_caught("push-upload", [rx = std::move(queue_rx), stream = target.stream,
                                                      sink = std::move(sink->sink), last_uploaded, run, log]() mutable {
    uploader::upload_thread_loop(std::move(rx), std::move(stream), *sink, *last_uploaded, *run, log);
  });
  if (!upload) return undo(fmt::format("開不了上傳執行緒:{}", upload.error()));
  // Nobody joins these threads, so everything they use is moved into them or shared by reference
  // count.
  threads::detach(std::move(upload->thread));
  auto push = threads::spawn_caught("push", [seg = std::move(seg), q = segmenter::Queue{std::move(queue_tx), run, log}]() mutable {
    segmenter::run(std::move(seg), std::move(q));
  });
  if (!push) return undo(fmt::format("開不了推流執行緒:{}", push.error()));
  threads::detach(std::move(push->thread));

  // Published last, when nothing can fail any more: a failed start leaves the callbacks without a
  // feed. Dropping the parked box frees the old feed, unless an old thread still holds it.
  state.parked_feed.reset();
  state.feed.store(std::move(feed));
  // `start_seq` keeps the target's number, not the possibly higher `first`, because set_live
  // compares it with the next target. Storing `first` would restart the push on each repeated call
  // after a continued numbering.
  return PushRun{.mix_tx = std::move(mix_tx),
                 .stream = target.stream,
                 .last_report = std::nullopt,
                 .hint = std::nullopt,
                 .run = std::move(run),
                 .last_uploaded = std::move(last_uploaded),
                 .epoch = target.epoch,
                 .start_seq = target.start_seq,
                 .api_worker = std::move(sink->worker),
                 .feed_box = std::move(box)};
}

}  // namespace

PushState::PushState(snapshot::SnapshotCell<live_feed::PushState>& f) : feed(f) {}

// Goes through set_live, so it takes `running_lock` and uses the feed cell if a push is running;
// the cell must outlive this object.
PushState::~PushState() { set_live(*this, std::nullopt); }

// Accepts 1 to 32 ASCII letters, digits, '-' or '_'. Dots, slashes and spaces are refused.
bool valid_stream(std::string_view stream) {
  if (stream.empty() || stream.size() > 32) return false;
  return std::all_of(stream.begin(), stream.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Safe to repeat with the same target: equal stream, epoch and start_seq leave the push untouched,
// and a difference in `api` or `room_id` alone does not restart it. Another target stops the old
// push before starting the new one; nullopt only stops.
void set_live(PushState& state, std::optional<PushTarget> target) {
  std::lock_guard hold(state.running_lock);
  if (state.running) {
    const PushRun& r = *state.running;
    if (target && target->stream == r.stream && target->epoch == r.epoch && target->start_seq == r.start_seq) return;
    stop(state);
    if (!target) {
      state.last_failure.reset();
      return;
    }
  }
  // A bad stream name is found only here, after the old push has stopped, so such a target leaves
  // nothing running.
  if (!target || !valid_stream(target->stream)) return;
  auto started = start(state, *target);
  if (!started) {
    // The same failure on repeated attempts is logged once; a success or a stop of a running push
    // clears it, so it would be logged again.
    if (state.last_failure == started.error()) return;
    write(state, fmt::format("推不了直播:{}", started.error()));
    state.last_failure = std::move(started.error());
    return;
  }
  state.last_failure.reset();
  write(state, fmt::format("開始推流 {}(紀元 {}、從第 {} 段)", target->stream, target->epoch, target->start_seq));
  state.running = std::move(*started);
}

// With no stored mix, the next on_control takes any version at once, and no change from the old
// link is resent. The two locks are taken one after the other, not nested.
void reset_for_link(PushState& state) {
  {
    std::lock_guard hold(state.room_mix_lock);
    state.room_mix.reset();
  }
  std::lock_guard hold(state.pending_lock);
  state.pending.reset();
}

// Returns nullopt for a mix that is refused as old; otherwise the mix to show and, while a change
// is unconfirmed, that change to send again.
std::optional<ControlOutcome> on_control(PushState& state, const control::LiveMix& mix) {
  std::lock_guard running(state.running_lock);
  std::lock_guard room(state.room_mix_lock);
  std::lock_guard pending(state.pending_lock);
  const Instant now = Clock::now();
  if (state.room_mix) {
    // Wrapping distance between versions: the same version gives 0 and is accepted, one older
    // gives 0xFFFFFFFF and counts as behind.
    const bool behind = std::uint32_t(mix.v - state.room_mix->v) >= 0x7FFFFFFFu;
    // An older version is still taken once the stored mix is 3 seconds old, so a relay that begins
    // counting again is not ignored for good.
    if (behind && (now < state.room_mix->received_at || now - state.room_mix->received_at < kStaleFor)) return std::nullopt;
  }
  ReceivedLiveMix next{.received_at = now, .v = mix.v, .master_db = mix.master_db, .reverb = mix.reverb, .faders = mix.faders};
  ControlOutcome out;
  if (state.pending) {
    if (confirms(state.pending->change, mix) || state.pending->tries >= kResends) {
      state.pending.reset();
    } else {
      ++state.pending->tries;
      // Lays the unconfirmed change over the relay's values, so the page and the push keep the
      // user's setting instead of jumping back until the relay catches up.
      live::fader_table(state.pending->change, next.master_db, next.reverb, next.faders);
      out.resend = state.pending->change;
    }
  }
  if (state.running) (void)state.running->mix_tx.send(full_mix(next));  // a closed channel drops it
  out.faders = next.faders;
  out.master_db = next.master_db;
  out.reverb = next.reverb;
  state.room_mix = std::move(next);
  return out;
}

// Refuses the whole form on a non-finite number or more than kMaxFaders faders, before anything is
// built. Finite values out of range are clamped instead: reverb 130 becomes 100, pan -2 becomes
// -1. Absent fields stay absent.
std::expected<control::LiveMixChange, events::CommandError> check_live_mix(const live_mix::LiveMixForm& form) {
  if (!finite(form.master_db)) return std::unexpected(refused("推桿的值不是數字"));
  for (const live_mix::LiveFaderForm& f : form.faders)
    if (!finite(f.db) || !finite(f.pan)) return std::unexpected(refused("推桿的值不是數字"));
  if (form.faders.size() > kMaxFaders) return std::unexpected(refused("一次改太多軌"));
  control::LiveMixChange change;
  change.master_db = level(form.master_db);
  if (form.reverb) change.reverb = std::min<std::uint8_t>(*form.reverb, 100);
  for (const live_mix::LiveFaderForm& f : form.faders)
    change.faders.push_back(control::FaderChange{.id = f.id, .db = level(f.db), .pan = pan(f.pan), .mute = f.mute});
  return change;
}

// Applies the change at once, without waiting for the relay, and remembers it as pending so
// on_control can check it against the relay's next mixes. Expects values already checked by
// check_live_mix.
void set_live_mix(PushState& state, const control::LiveMixChange& change) {
  std::lock_guard running(state.running_lock);
  std::lock_guard room(state.room_mix_lock);
  // Moved out and put back below under the same lock, so no reader sees it empty. An existing mix
  // keeps its `received_at` and `v`: a local change does not extend the time in which older relay
  // versions are refused.
  ReceivedLiveMix mix = state.room_mix ? std::move(*state.room_mix) : ReceivedLiveMix{.received_at = Clock::now()};
  live::fader_table(change, mix.master_db, mix.reverb, mix.faders);
  if (state.running) (void)state.running->mix_tx.send(full_mix(mix));  // a closed channel drops it
  state.room_mix = std::move(mix);
  std::lock_guard pending(state.pending_lock);
  if (state.pending)
    live::apply_change(state.pending->change, change);
  else
    state.pending = PendingLiveMix{.change = change};
  // Also for a merged change: the newest edit gets the full five resends, however many the earlier
  // ones used up.
  state.pending->tries = 0;
}

// Fills each piece with faders, in order, until the next would push its JSON over kMaxControlBody.
// If three fit, seven faders become pieces of 3, 3 and 1. Master and reverb travel in the first
// piece only, and a change without faders still gives one piece.
std::vector<control::LiveMixChange> split_for_wire(const control::LiveMixChange& change) {
  const auto size = [](const control::LiveMixChange& c) {
    std::vector<std::uint8_t> out;
    control::write_json(control::Control{c}, out);
    return out.size();
  };
  std::vector<control::LiveMixChange> pieces;
  control::LiveMixChange piece{.master_db = change.master_db, .faders = {}, .reverb = change.reverb};
  for (const auto& fader : change.faders) {
    piece.faders.push_back(fader);
    // A lone fader is kept whatever its size; splitting there would put out a piece without it and
    // gain nothing.
    if (piece.faders.size() > 1 && size(piece) > packet::kMaxControlBody) {
      piece.faders.pop_back();
      pieces.push_back(std::move(piece));
      piece = control::LiveMixChange{.master_db = std::nullopt, .faders = {fader}, .reverb = std::nullopt};
    }
  }
  pieces.push_back(std::move(piece));
  return pieces;
}

std::optional<ReceivedLiveMix> live_mix_view(const PushState& state) {
  std::lock_guard hold(state.room_mix_lock);
  return state.room_mix;
}

std::optional<std::string> running_stream(PushState& state) {
  std::lock_guard hold(state.running_lock);
  if (!state.running) return std::nullopt;
  return state.running->stream;
}

// Dropped when no push runs. Each start makes a fresh Run, so the roster has to be set again after
// a restart.
void set_roster(PushState& state, hls::RosterList roster) {
  std::lock_guard hold(state.running_lock);
  if (!state.running) return;
  std::lock_guard cell(state.running->run->roster_lock);
  state.running->run->roster = std::move(roster);
}

// The callbacks' own-track id is updated on every call, even if the hint itself is not passed on.
// Only kind 1 carries a meaningful `source`.
void set_delay_hint(PushState& state, const segmenter::DelayHint& hint) {
  if (const auto feed = state.feed.load())
    feed->own.own_id.store(hint.kind == 1 ? hint.source : own_track::kNoOwnTrack);
  std::lock_guard hold(state.running_lock);
  if (!state.running) return;
  PushRun& run = *state.running;
  // Subtracts the smaller from the larger, since the unsigned difference of 100 and 130 would
  // otherwise wrap to a huge number.
  const auto moved = [](std::uint64_t a, std::uint64_t b) { return (a > b ? a - b : b - a) > segmenter::kSameDelay; };
  const bool forward = !run.hint || run.hint->kind != hint.kind || (hint.kind == 1 && run.hint->source != hint.source) ||
                       moved(run.hint->delay, hint.delay);
  if (!forward) return;
  // Remembers only hints that were passed on, so a slow drift adds up against the last one sent
  // until it exceeds kSameDelay.
  run.hint = hint;
  (void)run.mix_tx.send(hint);  // a closed channel drops it
}

// Gives the last uploaded segment when it differs from the last report, and repeats an unchanged
// one after a second: asked again 0.4 s later it returns nullopt, at 1 s the segment. Returning a
// segment counts as reporting it, so the caller must send what it gets.
std::optional<control::Segment> segment_to_report(PushState& state, Instant now) {
  std::lock_guard hold(state.running_lock);
  if (!state.running) return std::nullopt;
  PushRun& run = *state.running;
  std::optional<control::Segment> stored;
  {
    std::lock_guard cell(run.last_uploaded->lock);
    stored = run.last_uploaded->segment;
  }
  if (!stored) return std::nullopt;
  if (!run.last_report || run.last_report->segment != *stored || now - run.last_report->at >= 1s) {
    run.last_report = Report{*stored, now};
    return stored;
  }
  return std::nullopt;
}

}  // namespace vt::push
