/*
 * Plays a published HLS stream into a sample ring for the output callbacks. start_listen compares
 * the wanted stream with the current task, stops or replaces it, and starts a detached thread in
 * run. That thread polls the playlist, downloads the chosen entries through its own API worker and
 * hands them to parse_fmp4, which decodes, fades and writes frames and meter records.
 * Producer.frames counts the frames written and puts both on one time line. The rings belong to
 * the callbacks' cell until empty_slot moves them into the RingBox shared with the thread; the
 * stop and closed flags end the writing.
 */
#include "engine/live/listen.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <thread>

#include "core/hls/fmp4.h"
#include "core/json/text.h"
#include "engine/api/api_runtime.h"
#include "engine/api/https.h"
#include "engine/util/backoff.h"
#include "platform/threads.h"
#include "core/mix/engine_rate.h"

namespace vt::listen {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kMinWait = 0.5, kMaxWait = 10.0;  // seconds between polls
// Three quarters of the ring's length in seconds, so that the lead asked for fits in the ring with
// room to spare.
constexpr double kMaxLead = 0.75 * double(kRingFrames) / double(engine_rate::kEngineRate);
constexpr double kDefaultTarget = 4.0;  // until a playlist says otherwise

// A thread that ended by itself is started again only this long after its start, so one
// that cannot run at all does not restart (and log) on every pass.
constexpr auto kRestartAfter = 2s;

LogSink printable_sink(LogSink sink) {
  return [sink = std::move(sink)](std::string_view line) {
    const std::string clean = text::printable(line);
    if (sink) {
      sink(clean);
    } else {
      std::fprintf(stderr, "%s\n", clean.c_str());
    }
  };
}

std::string_view reason(std::uint16_t status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return status >= 300 && status < 400 ? "Redirection" : "";
  }
}

// Takes its arguments by value because they must outlive the suspension at co_await. A failure
// with status nullopt means that no reply came; run uses the status to tell an absent segment from
// other failures.
api_thread::Task<Fetched> fetch_loop(net::HttpClient client, std::string address) {
  net::Request request{.method = "GET", .url = address, .headers = {}, .body = {}, .long_poll = false, .pace_bytes = 0};
  auto reply = co_await https::send(std::move(client), std::move(request));
  if (!reply) co_return std::unexpected(FetchFailure{fmt::format("{}:{}", address, reply.error().description), std::nullopt});
  if (reply->status >= 200 && reply->status <= 299) co_return std::move(reply->body);
  const std::string status = fmt::format("{} {}", reply->status, reason(reply->status));
  co_return std::unexpected(FetchFailure{fmt::format("{}:{}", address, status), reply->status});
}

// Writes whole frames into the sample ring, waiting while it is full.
bool write_frames(Producer& out, std::span<const float> interleaved) {
  live_feed::ListenState& rings = *out.rings;
  // Blocks until the whole frames are in the ring. With room for 60 of 100 frames it stages 60,
  // moves on by 120 samples and comes back for the other 40. The result is false once stopped or
  // closed, even if the last frames were just written.
  while (interleaved.size() >= 2) {
    if (out.stop->load() || rings.closed.load()) return false;
    const std::size_t staged = rings.audio.stage_frames(interleaved);
    rings.audio.commit();
    out.frames += staged;
    interleaved = interleaved.subspan(2 * staged);
    if (staged == 0) std::this_thread::sleep_for(out.full_wait);
  }
  return !(out.stop->load() || rings.closed.load());
}

// One meter record per level tick, for the part of the tick the drop leaves.
void level_ticks(Producer& out, const fmp4::LevelsTable& levels, std::uint64_t decoded, std::uint64_t drop) {
  const std::size_t count = std::min<std::size_t>(levels.size(), 10);
  std::size_t ticks = 0;
  for (std::size_t k = 0; k < count; ++k) ticks = std::max(ticks, levels[k].levels.size());
  for (std::size_t i = 0; i < ticks; ++i) {
    // Tick bounds count decoded frames and are clipped to the part that is kept; subtracting
    // `drop` turns them into ring positions. With a drop of 120 the first tick starts at 120, so
    // its record starts at out.frames + 0. A tick wholly inside the drop gives no record.
    const std::uint64_t start = std::max<std::uint64_t>(i * kTickFrames, drop);
    const std::uint64_t end = std::min<std::uint64_t>((i + 1) * kTickFrames, decoded);
    if (end <= start) continue;
    live_feed::MeterEntry* e = out.rings->meters.claim();
    if (!e) continue;  // full: dropped
    *e = live_feed::MeterEntry{};
    e->start = out.frames + (start - drop);
    e->end = out.frames + (end - drop);
    e->count = static_cast<std::uint32_t>(count);
    for (std::size_t k = 0; k < count; ++k) {
      e->ids[k] = levels[k].id;
      const std::uint8_t v = i < levels[k].levels.size() ? levels[k].levels[i] : 255;
      // Levels are decibels below 1.0: 0 gives 1.0, 20 gives 10^-1 = 0.1, and 255 stands for
      // silence, as does a source with no value for this tick.
      e->levels[k] = v == 255 ? 0.0f : std::pow(10.0f, -float(v) / 20.0f);
    }
    out.rings->meters.publish();
  }
}

// Sleeps `delay` (clamped to 0.5..10 s) in 50 ms steps; false when the stop flag came first.
bool wait(const std::atomic<bool>& stop, std::chrono::duration<double> delay) {
  const auto clamped = std::clamp(delay, std::chrono::duration<double>(kMinWait), std::chrono::duration<double>(kMaxWait));
  return backoff::wait_unless(std::chrono::duration_cast<backoff::Duration>(clamped), [&] { return stop.load(); }, 50ms);
}

std::uint64_t lead_frames(double target_duration) {
  return static_cast<std::uint64_t>(std::llround(lead_seconds(target_duration) * double(engine_rate::kEngineRate)));
}

// Gain of the fade at frame i of kFadeFrames: a half cosine from 0 up to 1.
float fade_in_gain(std::size_t i) {
  // Dividing i + 1 by kFadeFrames + 1 keeps the gain just above 0 at the start and just below 1 at
  // the end, so neither end value is repeated next to the silence or the full sound.
  return 0.5f - 0.5f * float(std::cos(std::numbers::pi * double(i + 1) / double(kFadeFrames + 1)));
}

// Ends the decoder's output with a fade of its own concealment, which continues it without a
// step, so that whatever is written next starts from quiet.
bool close_output(Decoder& decoder, Producer& out) {
  if (!decoder.open) return true;
  // Cleared first, so the tail is written once and parse_fmp4 gives the next segment a fresh
  // start. If concealment fails there is no tail, which is not an error; false means stopped, as
  // in write_frames.
  decoder.open = false;
  if (opus::conceal(decoder.opus, decoder.frame) < 0) return true;
  std::array<float, 2 * kFadeFrames> tail;
  for (std::size_t i = 0; i < kFadeFrames; ++i) {
    const float g = fade_in_gain(kFadeFrames - 1 - i);
    tail[2 * i] = decoder.frame[2 * i] * g;
    tail[2 * i + 1] = decoder.frame[2 * i + 1] * g;
  }
  return write_frames(out, tail);
}

void stop_task(Listener& l, ListenTask& task, bool keep_position) {
  // The flag ends a wait for ring space or for the next poll; run also returns when the closed
  // worker gives its fetch no result.
  task.stop->store(true);
  api_thread::close(*task.worker);
  printable_sink(l.log)(fmt::format("停止收聽直播 {}", task.stream));
  {
    std::lock_guard hold(l.guard);
    // -1 means the thread stored no position; l.resume then stays as it was.
    const std::int64_t last = task.last_seq->load();
    if (!keep_position) {
      l.resume.reset();
    } else if (last != -1) {
      l.resume = ResumePoint{.stream = task.stream, .seq = last};
    }
  }
}

// Takes the rings out of the callbacks' cell; a thread still writing keeps them through its box.
void empty_slot(Listener& l, const std::shared_ptr<RingBox>& box) {
  if (const auto current = l.cell.load()) current->closed.store(true);
  std::unique_ptr<live_feed::ListenState> old = l.cell.replace(nullptr);
  // The box takes ownership because the thread's pointer keeps it alive; without a box the old
  // rings are freed here. `closed`, set above, makes write_frames give up on them.
  if (box && !box->owned) box->owned = std::move(old);
}

}  // namespace

// The name goes straight into the playlist and segment addresses, hence 1 to 32 characters with no
// special meaning in a URL.
bool valid_stream(std::string_view stream) {
  if (stream.empty() || stream.size() > 32) return false;
  return std::all_of(stream.begin(), stream.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Blocks the calling thread until the worker is done. An outer nullopt means the worker gave no
// answer, which run takes as its end; an inner error is a failed download, after which run carries
// on.
std::optional<Fetched> fetch(api_thread::ApiThread& worker, const net::HttpClient& client, const std::string& address) {
  auto got = api_thread::call_and_wait<Fetched>(worker, [client, address]() { return fetch_loop(client, address); });
  if (!got) return std::nullopt;
  return std::move(*got);
}

// Half a target duration between polls: 6 s gives 3 s, 0.4 s is raised to 0.5 s and 30 s is cut to
// 10 s.
double poll_seconds(double target_duration) { return std::clamp(target_duration / 2, kMinWait, kMaxWait); }

// Two target durations plus one poll interval: for 4 s that is 8 + 2 = 10 s before clamping.
double lead_seconds(double target_duration) {
  return std::clamp(2 * target_duration + poll_seconds(target_duration), playlist::kLiveEdge, kMaxLead);
}

Outcome parse_fmp4(Decoder& decoder, Producer& out, const playlist::Entry& entry,
                   std::optional<std::span<const std::uint8_t>> bytes, bool reset, std::uint64_t skip_frames) {
  // No bytes means the segment could not be had: after the old sound has faded out, its duration
  // is filled with silence so that later segments are not pulled forward. A negative duration
  // counts as 0.
  if (!bytes) {
    if (!close_output(decoder, out)) return Stopped{};
    const double seconds = std::max(0.0, entry.duration);
    const auto frames = static_cast<std::uint64_t>(std::llround(seconds * double(engine_rate::kEngineRate)));
    static const std::vector<float> quiet(2 * 4800, 0.0f);
    for (std::uint64_t left = frames; left > 0;) {
      const std::uint64_t take = std::min<std::uint64_t>(left, quiet.size() / 2);
      if (!write_frames(out, std::span<const float>(quiet.data(), 2 * take))) return Stopped{};
      left -= take;
    }
    return Done{};
  }
  const auto segment = fmp4::read_media_segment(*bytes);
  if (!segment) {
    // The decoder misses this segment's packets: the next one starts afresh.
    if (!close_output(decoder, out)) return Stopped{};
    return fmt::format("{}:拆不開的片段", entry.uri);
  }
  // Audio that does not go on from the decoder's last output gets a fresh decoder (one going
  // on from another stream's state, as after a push started again, bursts where the two
  // meet); the old output fades out first and the new one fades in.
  const bool fresh = reset || entry.discontinuity || decoder.map != entry.map || !decoder.open;
  // With nothing written yet there is no earlier sound to join, so the first segment is not faded
  // in. This is read before close_output, whose tail adds to out.frames.
  const bool fade_in = fresh && out.frames > 0;
  if (fresh) {
    if (!close_output(decoder, out)) return Stopped{};
    opus::reset(decoder.opus);
  }
  decoder.map = entry.map;
  // Frames to discard at the front: the caller's seek, plus the pre-skip when the segment starts
  // at time 0. Seeking 1000 frames into such a segment drops 1000 + 120 = 1120.
  const std::uint64_t drop = skip_frames + (segment->base_time == 0 ? fmp4::kPreSkip : 0);
  std::vector<float> collected;
  collected.reserve(segment->samples.size() * 2 * opus::kLiveFrame);
  std::uint64_t decoded = 0;
  for (const auto packet : segment->samples) {
    // An empty or undecodable packet is concealed and, failing that, replaced by zeros, so it
    // still takes kLiveFrame frames and the packets after it keep their time.
    int n = packet.empty() ? -1 : opus::decode(decoder.opus, packet, decoder.frame);
    if (n < 0) n = opus::conceal(decoder.opus, decoder.frame);
    if (n < 0) std::fill(decoder.frame.begin(), decoder.frame.end(), 0.0f);
    for (std::uint64_t i = 0; i < opus::kLiveFrame; ++i, ++decoded)
      if (decoded >= drop) collected.insert(collected.end(), {decoder.frame[2 * i], decoder.frame[2 * i + 1]});
  }
  if (fade_in) {
    // A fresh decoder's first 120 frames are the codec's delay, not yet the stream's sound (the
    // pre-skip drops them at time 0 only): they stay quiet, and the sound fades in after them.
    const std::size_t delay = drop < fmp4::kPreSkip ? fmp4::kPreSkip - std::size_t(drop) : 0;
    // With nothing dropped, 120 frames are silenced before the fade; with 50 dropped, 70 are; from
    // 120 on the fade starts at once. A short segment ends the loop early.
    for (std::size_t i = 0; i < delay + kFadeFrames && 2 * i + 1 < collected.size(); ++i) {
      const float g = i < delay ? 0.0f : fade_in_gain(i - delay);
      collected[2 * i] *= g;
      collected[2 * i + 1] *= g;
    }
  }
  // Has to come before write_frames: the records are placed from out.frames, which write_frames
  // moves on to the end of this segment.
  if (segment->levels) level_ticks(out, *segment->levels, decoded, drop);
  if (!write_frames(out, collected)) return Stopped{};
  if (!segment->samples.empty()) decoder.open = true;
  return Done{};
}

// Returns when stopped, when a write finds the rings closed, when the worker gives no answer or
// when the setup fails. Other failures are reported and the polling goes on.
void run(RunParams p) {
  const LogSink log = printable_sink(p.log);
  std::string last_logged;
  const auto report = [&](std::string message) {
    // A repeat of the last message is dropped, so a playlist that fails the same way on each poll
    // is logged once.
    if (message == last_logged) return;
    log(fmt::format("收聽直播:{}", message));
    last_logged = std::move(message);
  };
  auto client = net::build_client(10s, {}, std::nullopt);
  if (!client) {
    log(fmt::format("收聽直播:建不了 HTTP 用戶端:{}", client.error()));
    return;
  }
  // Each download stops at its own limit: a playlist is never read up to a segment's size.
  net::HttpClient playlist_client = *client;
  playlist_client.max_body_bytes = playlist::kMaxPlaylistBytes;
  client->max_body_bytes = playlist::kMaxSegmentBytes;
  auto opus = opus::new_decoder(opus::kLiveFrame, 2);
  if (!opus) return;
  Decoder decoder{.opus = std::move(*opus), .frame = std::vector<float>(2 * opus::kLiveFrame), .map = std::nullopt};
  std::optional<std::int64_t> last = p.resume_after;
  std::optional<std::int64_t> previous_decoded;  // sequence of the entry decoded or skipped last
  double target = kDefaultTarget;
  const std::atomic<bool>& stop = *p.out.stop;
  while (!stop.load()) {
    std::chrono::duration<double> delay = p.unavailable_wait;
    auto body = fetch(*p.worker, playlist_client, p.playlist);
    if (!body) return;
    if (!*body) {
      report(body->error().message);
    } else if (const auto list = playlist::parse(**body); !list) {
      report(fmt::format("{}:看不懂的播放清單", p.playlist));
    } else {
      if (list->target_duration) target = *list->target_duration;
      p.out.rings->lead_frames.store(lead_frames(target));
      if (const auto choice = playlist::choose(list->entries, last, lead_seconds(target))) {
        for (std::size_t i = choice->first; i < list->entries.size(); ++i) {
          const playlist::Entry& entry = list->entries[i];
          const bool newest = i + 1 == list->entries.size();
          const auto seq = static_cast<std::int64_t>(entry.seq);
          // The first entry of this run, or a gap in the numbers, asks for a fresh decoder: after
          // 41, 42 goes on and 43 would reset.
          const bool reset = !previous_decoded || *previous_decoded + 1 != seq;
          const std::uint64_t skip = choice->seek && i == choice->first ? choice->drop_frames : 0;
          const auto address = playlist::segment_address(entry.uri, p.segment_base);
          if (!address) {
            report(fmt::format("略過看不懂的片段網址 {}", entry.uri));
            // previous_decoded is left alone, so the next entry does not follow on from it and
            // gets a fresh decoder.
            last = seq;
            continue;
          }
          auto segment = fetch(*p.worker, *client, *address);
          if (!segment) return;
          Outcome outcome = Done{};
          if (!*segment) {
            const FetchFailure& f = segment->error();
            // A later entry already exists, so a 403 or 404 here is taken as final and filled with
            // silence. For the newest entry, or on another failure, `last` stays put and the loop
            // ends, which lets a later poll choose this segment again.
            if (!newest && (f.status == 403 || f.status == 404)) {
              report(fmt::format("{}(後面已經有段了,跳過、放靜音)", f.message));
              outcome = parse_fmp4(decoder, p.out, entry, std::nullopt, reset, 0);
            } else {
              report(f.message);
              break;
            }
          } else {
            const auto& bytes = **segment;
            outcome = parse_fmp4(decoder, p.out, entry,
                                 std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                                 reset, skip);
          }
          if (std::holds_alternative<Stopped>(outcome)) return;
          if (const auto* failure = std::get_if<std::string>(&outcome)) report(*failure);
          // Also reached after a segment that could not be split: it counts as dealt with, and the
          // next choice goes on after it.
          previous_decoded = seq;
          last = seq;
        }
      }
      if (last) p.last_seq->store(*last);
      delay = std::chrono::duration<double>(poll_seconds(target));
    }
    if (!wait(stop, delay)) return;
  }
}

// Stops the task and forgets the position. The thread is detached, not joined: it holds its own
// shares of the rings, flags and worker, so it may finish after the Listener is gone.
Listener::~Listener() { start_listen(*this, 0, std::nullopt, false); }

void start_listen(Listener& l, std::uint64_t generation, std::optional<std::string> stream, bool keep_position) {
  std::lock_guard task_hold(l.task_lock);
  // A task for the same stream and generation is left alone while it runs, and for 2 s after its
  // start if it has ended. A new generation replaces it even for the same stream.
  if (l.task && stream && l.task->stream == *stream && l.task->generation == generation) {
    if (!l.task->ended->load() || Clock::now() - l.task->started < kRestartAfter) return;
    keep_position = true;  // it ended by itself: go on after what it played
  }
  std::shared_ptr<RingBox> old_box;
  if (l.task) {
    stop_task(l, *l.task, keep_position);
    old_box = l.task->box;
    l.task.reset();
    empty_slot(l, old_box);
  } else if (!stream) {
    if (!keep_position) {
      std::lock_guard hold(l.guard);
      l.resume.reset();
    }
    return;
  } else {
    empty_slot(l, nullptr);
  }
  // Checked after the old task is gone: an invalid name stops the listening and starts nothing.
  if (!stream || !valid_stream(*stream)) return;
  const LogSink log = printable_sink(l.log);
  auto worker = api_thread::spawn();
  if (!worker) {
    log(fmt::format("收聽直播:開不了 API 執行緒:{}", worker.error()));
    return;
  }
  std::optional<std::int64_t> resume_after;
  {
    std::lock_guard hold(l.guard);
    if (l.resume && l.resume->stream == *stream) resume_after = l.resume->seq;
    l.resume.reset();
  }
  std::string playlist_address, segment_base;
  {
    std::lock_guard hold(l.base_lock);
    playlist_address = fmt::format("{}/v1/live/{}/index.m3u8", l.playlist_base, *stream);
    segment_base = fmt::format("{}/live/{}", l.segment_base, *stream);
  }
  auto rings = std::make_unique<live_feed::ListenState>(kRingFrames);
  rings->lead_frames.store(lead_frames(kDefaultTarget));  // before the output can look
  auto box = std::make_shared<RingBox>();
  // Points at the rings but shares ownership of the box. While the cell owns the rings the box is
  // empty; once empty_slot has moved them into it, they live until the last holder of the box lets
  // go.
  std::shared_ptr<live_feed::ListenState> thread_rings(box, rings.get());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto last_seq = std::make_shared<std::atomic<std::int64_t>>(-1);
  RunParams params{.playlist = std::move(playlist_address),
                   .segment_base = std::move(segment_base),
                   .resume_after = resume_after,
                   .out = Producer{.rings = std::move(thread_rings), .stop = stop, .frames = 0, .full_wait = 20ms},
                   .worker = *worker,
                   .last_seq = last_seq,
                   .log = l.log,
                   .unavailable_wait = 2000ms};
  // Ended either way, so that the session's next pass starts the listener again.
  auto thread = threads::spawn_caught(
      "listen",
      [params = std::move(params), ended]() mutable {
        run(std::move(params));
        ended->store(true);
      },
      [ended](const threads::Failure&) { ended->store(true); });
  if (!thread) {
    log(fmt::format("收聽直播:開不了收聽執行緒:{}", thread.error()));
    api_thread::close(**worker);
    return;
  }
  threads::detach(std::move(thread->thread));
  log(fmt::format("開始收聽直播 {}", *stream));
  (void)l.cell.replace(std::move(rings));  // the cell was emptied above: nothing comes back
  l.task = ListenTask{.stream = *stream,
                      .generation = generation,
                      .stop = std::move(stop),
                      .ended = std::move(ended),
                      .last_seq = std::move(last_seq),
                      .worker = std::move(*worker),
                      .box = std::move(box),
                      .started = Clock::now()};
}

}  // namespace vt::listen
