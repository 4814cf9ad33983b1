/*
 * Runs a take from its checks to its summary. start() picks a new folder, names the fixed tracks,
 * claims the note, spawns the writer thread and only then publishes the take to the callbacks
 * through `live`; add_tracks() later routes members into it by name. stop() takes the take out of
 * the state, cuts the callbacks off and waits for the writer, and complete() turns the finished
 * take into the kept summary. A stop that runs out of time parks the take in `ending`, where
 * reap() or an unbounded stop() collects it. Waiting, joining and completing happen outside
 * `take_lock`, so view() and the other callers are not held up by a slow finish.
 */
#include "engine/record/record_take.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/account/analytics.h"
#include "platform/path_text.h"
#include "platform/threads.h"
#include "platform/unicode.h"
#include "core/mix/engine_rate.h"

namespace vt::record {
namespace {

namespace fs = std::filesystem;

// Compares code points directly, so the answer does not depend on the locale; it includes the
// no-break and ideographic spaces (0xA0, 0x3000).
bool is_space(char32_t c) {
  return c == U' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Works from the back first: a string of spaces is then already empty when the front is scanned,
// and `first` stays 0.
void trim(std::u32string& s) {
  while (!s.empty() && is_space(s.back())) s.pop_back();
  std::size_t first = 0;
  while (first < s.size() && is_space(s[first])) ++first;
  s.erase(0, first);
}

// Windows keeps these device names for itself whatever the extension or case, so only the part
// before the first dot counts: "nul .x" gives the stem "nul ", then "NUL", and is reserved.
// Without a dot, find() gives npos and the whole name is the stem.
bool reserved(std::u32string_view name) {
  std::u32string stem(name.substr(0, name.find(U'.')));
  while (!stem.empty() && is_space(stem.back())) stem.pop_back();
  for (char32_t& c : stem)
    if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
  if (stem == U"CON" || stem == U"PRN" || stem == U"AUX" || stem == U"NUL") return true;
  // Exactly four characters: COM1 is reserved, COM10 is an ordinary name. The superscript digits
  // ¹, ² and ³ count as digits here too.
  if (stem.size() == 4 && (stem.starts_with(U"COM") || stem.starts_with(U"LPT"))) {
    const char32_t last = stem[3];
    return (last >= U'0' && last <= U'9') || last == U'¹' || last == U'²' || last == U'³';
  }
  return false;
}

void log_to(const RecordState& state, const std::string& line) {
  if (state.log) state.log(line);
  else std::fprintf(stderr, "%s\n", line.c_str());
}

std::string display(const room_view::MemberView& m) { return m.name; }

// The nearest part of `folder` that exists, walking up through its parents.
std::optional<fs::path> existing_part(fs::path p) {
  while (!p.empty()) {
    // The error code overload does not throw; a path that cannot be examined counts as absent and
    // the walk goes on to its parent.
    std::error_code e;
    if (fs::exists(p, e)) return p;
    fs::path parent = p.parent_path();
    // A root is its own parent, so without this check the loop would never end there.
    if (parent == p) break;
    p = std::move(parent);
  }
  return std::nullopt;
}

// Empties `live` (waiting out the callbacks still reading it) and closes the take to them.
void cut_off(RecordState& state, TakeState& take) {
  (void)state.live.exchange(nullptr);  // the take keeps its own reference
  // The order matters. `live` is already empty, so no callback can pick the take up afresh;
  // holding the callback lock then means none is inside it, and `closed` is set before the lock is
  // let go. The stop request is stored before the wake, so the woken writer finds it.
  record_feed::RecordShared& shared = *take.shared;
  while (shared.callback_lock.try_lock() != own_track::TryLock::Try::taken) std::this_thread::yield();
  shared.closed.store(true);
  shared.callback_lock.unlock();
  shared.control->stop_requested.store(true);
  record_feed::wake(*shared.control);
}

// True once the writer has ended, false when the bound ran out first. The predicate is tested
// before sleeping, so a writer that ended before this call is not missed.
bool wait_for_writer(record_feed::WriterControl& control, std::optional<std::chrono::milliseconds> bound) {
  std::unique_lock hold(control.end_lock);
  if (!bound) {
    control.end_signal.wait(hold, [&] { return control.ended; });
    return true;
  }
  return control.end_signal.wait_for(hold, *bound, [&] { return control.ended; });
}

// The rest of a stop once the writer has ended: join, summary, log line, event, kept.
RecordSummary complete(RecordState& state, TakeState take) {
  // Called without `take_lock` held, since the join, the note's file and the log may each take
  // time.
  if (take.writer.joinable()) take.writer.join();
  if (take.note) (void)take.note->write("");  // its files are finished; the lock goes with the take
  record_feed::WriterControl& control = *take.shared->control;
  bool crashed = false;
  {
    std::lock_guard hold(control.end_lock);
    crashed = control.crashed;
  }
  if (crashed)
    (void)record_feed::store_reason(control, {record_feed::StopKind::write_error, "寫檔執行緒當掉了,錄音停止;已經錄好的檔案留著"});
  // Read after a crash has been stored, so a crashed writer goes through the same path as a failed
  // write: phase error, message, and the kind in the log and the event.
  const std::optional<record_feed::StopReason> reason = record_feed::stored_reason(control);
  RecordSummary s = summary(take);
  s.phase = reason ? Phase::error : Phase::saved;
  if (reason) s.error = reason->message;
  const std::string_view kind = record_feed::kind_name(reason ? reason->kind : record_feed::StopKind::ok);
  log_to(state, fmt::format("錄音結束({}):{} 秒、{} 個檔、掉了 {} 段、自己那軌補靜音或丟掉 {} 次,{}", kind, s.seconds,
                            s.tracks, s.dropped, s.own_glitches, s.folder));
  analytics::post_event("record_stop", {{"ok", kind}, {"seconds", s.seconds}, {"tracks", s.tracks}});
  {
    std::lock_guard hold(state.summary_lock);
    state.last_summary = s;
  }
  {
    // The shared state is moved out last, because the summary and `control` above still need it.
    // From here on `take.shared` is null.
    std::lock_guard hold(state.holder_lock);
    state.last_shared = std::move(take.shared);
  }
  return s;
}

// Repairs the take a held note names, if any, and empties the note.
void repair_named(const RecordState& state, file_lock::Held& note) {
  // An unreadable or empty note names no take, so there is nothing to repair.
  const auto named = note.read();
  if (!named || named->empty()) return;
  const auto repaired = repair_take(path_text::to_path(*named));
  if (!repaired)
    log_to(state, fmt::format("上次沒收好的錄音補不了:{}:{}", *named, repaired.error().message()));
  else if (repaired->files > 0)
    log_to(state, fmt::format("上次沒收好的錄音補好了:{}({} 個檔、{} 秒)", *named, repaired->files, repaired->frames / engine_rate::kEngineRate));
  // Emptied even when the repair failed, so the same folder is not tried again at each start.
  if (const auto e = note.write("")) log_to(state, fmt::format("清不掉錄音紀錄 {}:{}", path_text::to_text(state.take_note), e.message()));
}

// The note for a take starting in `folder`, locked; none (logged) when there can be none.
// `handed` is the note of this engine's take that is still finishing: it names the new take
// from now on (the other's files are all but done, and a repair would cut them short).
std::optional<file_lock::Held> claim_note(const RecordState& state, const fs::path& folder,
                                          std::optional<file_lock::Held> handed) {
  // Opens each log line below that explains a missing note. The take itself still records; it only
  // loses the automatic repair.
  constexpr std::string_view kNoRepair = "記不下錄音資料夾,當掉的話這次錄音不會自動補好";
  const bool ours = handed.has_value();
  // A handed note is already locked by this engine, so it is wrapped in the type try_hold()
  // returns instead of being locked a second time, and the checks below serve both cases.
  auto held = ours ? std::expected<std::optional<file_lock::Held>, std::error_code>(std::move(handed))
                   : file_lock::try_hold(state.take_note, true);
  // Two levels of failure: no value means the note could not be opened or locked, a value holding
  // nothing means another engine has the lock.
  if (!held) {
    log_to(state, fmt::format("{}:{}", kNoRepair, held.error().message()));
    return std::nullopt;
  }
  if (!*held) {
    // Another engine on this data folder records now: its note stays as it is.
    log_to(state, fmt::format("{}:另一個 Vantrelo 正在用同一個資料夾錄音", kNoRepair));
    return std::nullopt;
  }
  // What it still names was cut short while another engine held it, and is finished first.
  if (!ours) repair_named(state, **held);
  // Replaces the old name only after any repair above has used it. If the write fails, the note is
  // emptied as far as possible so that it does not keep a partial path.
  if (const auto e = (*held)->write(path_text::to_text(folder))) {
    log_to(state, fmt::format("{}:{}", kNoRepair, e.message()));
    (void)(*held)->write("");
    return std::nullopt;
  }
  return std::move(*held);
}

// Takes the finished ones out of `ending` (under the take lock).
std::vector<TakeState> take_ended(RecordState& state) {
  std::vector<TakeState> done;
  for (auto it = state.ending.begin(); it != state.ending.end();) {
    record_feed::WriterControl& control = *it->shared->control;
    // `end_lock` guards `ended`, which the writer thread sets; the value is copied out so the lock
    // is held only for the read.
    bool ended = false;
    {
      std::lock_guard hold(control.end_lock);
      ended = control.ended;
    }
    if (ended) {
      done.push_back(std::move(*it));
      // erase() returns the element after the removed one, so the iterator advances only in the
      // other branch.
      it = state.ending.erase(it);
    } else {
      ++it;
    }
  }
  return done;
}

}  // namespace

RecordState::RecordState(snapshot::SharedCell<record_feed::RecordShared>& cell, Limits values)
    : live(cell), limits(values) {}

// Stops without a bound, so every writer is joined; destroying a std::thread that is still
// joinable would end the process.
RecordState::~RecordState() { (void)stop(*this); }

bool has_member(std::uint16_t id, const std::vector<std::uint16_t>& ids) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The order of steps matters: cut to 80 code points (not bytes), replace, trim, then test for
// emptiness and device names on the result. "  a:b..  " becomes "  a_b..  ", then "a_b..", then
// "a_b".
std::string sanitize_name(std::string_view name) {
  std::u32string s = unicode::decode(name);
  if (s.size() > 80) s.resize(80);
  for (char32_t& c : s)
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos)
      c = U'_';
  trim(s);
  while (!s.empty() && s.back() == U'.') s.pop_back();
  // Dropping the dots can bare a space again, as in "a .", hence the second trim.
  trim(s);
  if (s.empty()) return "成員";
  const std::string out = unicode::encode(s);
  return reserved(s) ? "_" + out : out;
}

// Compares lower-cased names because some file systems ignore case: after "Bob", "bob" gives
// "bob-2" and "BOB" gives "BOB-3". The number is added to `base` each time, so suffixes do not
// pile up.
std::string unique_name(std::vector<std::string>& used, const std::string& base) {
  std::string name = base;
  for (int k = 2; std::find(used.begin(), used.end(), unicode::lower_case(name)) != used.end(); ++k)
    name = fmt::format("{}-{}", base, k);
  used.push_back(unicode::lower_case(name));
  return name;
}

// Dots separate the time because Windows allows no colon in file names; the zero padding makes
// names sort by time.
std::string folder_name(const disk_file::LocalTime& t) {
  return fmt::format("{:04}-{:02}-{:02} {:02}.{:02}.{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// Each counter is loaded on its own, so the figures of a running take may be from slightly
// different moments. Seconds are whole and rounded down: 120000 frames at 48000 a second give 2.
RecordSummary summary(const TakeState& take) {
  const record_feed::RecordShared& shared = *take.shared;
  RecordSummary s;
  s.folder = path_text::to_text(take.folder);
  s.seconds = shared.frames.load() / engine_rate::kEngineRate;
  s.bytes = shared.control->bytes.load();
  s.dropped = shared.dropped.load();
  s.own_glitches = shared.own_glitches.load();
  s.tracks = shared.control->files.load();
  s.phase = Phase::recording;
  return s;
}

std::optional<std::string> start(RecordState& state, const std::string& folder, const record_plan::RecordPlan& plan,
                                 const std::string& display_name, bool input_is_stereo,
                                 const std::optional<room_view::RoomView>& room_view) {
  // Before `take_lock` is taken below: reap() locks it itself, and the mutex is not recursive.
  reap(state);
  Limits limits;
  {
    // A copy, so a later change of the limits applies to the next take and not to this one.
    std::lock_guard hold(state.limits_lock);
    limits = state.limits;
  }
  {
    std::unique_lock hold(state.take_lock);
    if (state.take) return "已經在錄音了";
    if (folder.empty()) return "還沒選錄音要存在哪個資料夾";
    const fs::path root = path_text::to_path(folder);
    // The chosen folder may not exist yet, so free space is asked of its nearest existing
    // ancestor. When no answer can be had, the check is passed over and creating the folder
    // decides.
    if (const auto existing = existing_part(root))
      if (const auto free = disk_file::free_bytes(*existing); free && *free < limits.min_free_bytes)
        return "硬碟剩不到 1 GB,騰出空間再錄";

    const std::string name = folder_name(state.clock ? state.clock() : disk_file::local_time());
    fs::path take_folder;
    for (std::uint64_t k = 1;; ++k) {
      fs::path candidate = root / path_text::to_path(k == 1 ? name : fmt::format("{}-{}", name, k));
      std::error_code e;
      // symlink_status does not follow links, so a dangling link also counts as taken. A second
      // take within the same second gets "-2" after its name.
      if (fs::exists(fs::symlink_status(candidate, e))) continue;
      fs::create_directories(candidate, e);
      if (e) return fmt::format("建不了錄音資料夾 {}:{}", path_text::to_text(candidate), e.message());
      take_folder = std::move(candidate);
      break;
    }

    const record_feed::Flags& flags = plan.tracks;
    // The fixed tracks claim their names before any member does, so a member called "混音" ends up
    // as "混音-2" when the mix is recorded.
    std::vector<std::string> used;
    std::vector<record_feed::TrackSpec> fixed;
    if (flags.me)
      fixed.push_back({unique_name(used, "我-" + sanitize_name(display_name)), std::uint8_t(record_feed::kMeTrack), true,
                       std::uint16_t(input_is_stereo ? 2 : 1)});
    if (flags.pgm) fixed.push_back({unique_name(used, "伴奏"), std::uint8_t(record_feed::kPgmTrack), true, 2});
    if (flags.metronome)
        fixed.push_back({unique_name(used, "節拍器"), std::uint8_t(record_feed::kMetronomeTrack), true, 1});
    if (flags.mix) fixed.push_back({unique_name(used, "混音"), std::uint8_t(record_feed::kMixTrack), true, 2});

    auto control = std::make_shared<record_feed::WriterControl>();
    // No queue lock is needed yet: the writer thread that shares this list has not been started.
    control->pending = std::move(fixed);
    auto rings = std::make_shared<record_feed::TrackRings>();
    auto shared = std::make_shared<record_feed::RecordShared>(flags, control, rings);

    // Claimed before the writer starts, so the folder is on record before the writer can put a
    // file in it.
    std::optional<file_lock::Held> note;
    if (!state.take_note.empty()) {
      std::optional<file_lock::Held> handed;
      // The exchange leaves the finishing take without a note, so complete() will not empty the
      // one that now names the new take.
      for (TakeState& ending : state.ending)
        if (ending.note) handed = std::exchange(ending.note, std::nullopt);
      note = claim_note(state, take_folder, std::move(handed));
    }

    WriterArgs args{rings, take_folder, limits, control, state.log};
    // The lambda is mutable so that it can move its captured arguments on into the writer.
    auto writer = threads::spawn("record", [args = std::move(args)]() mutable { writer_thread_main(std::move(args)); });
    if (!writer) return fmt::format("開不了寫檔執行緒:{}", writer.error());

    // `state.take` is filled only once the writer runs, so a refusal above leaves no running take
    // behind.
    TakeState take;
    take.folder = take_folder;
    take.used_names = std::move(used);
    take.shared = shared;
    take.writer = std::move(*writer);
    take.note = std::move(note);
    // The plan skips by id, but the take remembers names: a member who leaves and comes back under
    // a new id is still skipped.
    if (room_view)
      for (const room_view::MemberView& m : room_view->members)
        if (has_member(m.id, plan.skip)) take.skipped_names.push_back(display(m));
    state.take = std::move(take);
    {
      std::lock_guard summary(state.summary_lock);
      state.last_summary.reset();
    }
    {
      std::lock_guard holder(state.holder_lock);
      state.last_shared.reset();
    }
    (void)state.live.exchange(shared);
    log_to(state, fmt::format("開始錄音:{}", path_text::to_text(take_folder)));
  }
  // Outside the block above because add_tracks() takes `take_lock` itself.
  if (room_view) add_tracks(state, *room_view);
  return std::nullopt;
}

void repair_unfinished(RecordState& state) {
  if (state.take_note.empty()) return;
  // False here, where claim_note() passes true: a missing note is reported as an error and is not
  // created.
  auto held = file_lock::try_hold(state.take_note, false);
  if (!held) return;  // no note: no take was cut short
  if (!*held) {
    log_to(state, fmt::format("另一個 Vantrelo 正在用同一個資料夾錄音,它的錄音不去動:{}", path_text::to_text(state.take_note)));
    return;
  }
  // `held` stays locked until this function returns, so another engine cannot claim the note in
  // the middle of the repair.
  repair_named(state, **held);
}

// Works out all routes and new tracks first, then queues the tracks, then rewrites the route
// table. Members who left lose their route but keep their slot and file for the rest of the take.
void add_tracks(RecordState& state, const room_view::RoomView& room_view) {
  std::lock_guard hold(state.take_lock);
  if (!state.take) return;
  TakeState& take = *state.take;
  record_feed::RecordShared& shared = *take.shared;
  const record_feed::Flags& plan = shared.plan;
  std::vector<std::pair<std::uint16_t, std::uint8_t>> routes;  // source id, track
  std::vector<record_feed::TrackSpec> added;
  for (const room_view::MemberView& m : room_view.members) {
    if (m.id == room_view.you) continue;
    // A click program counts as the metronome, so it goes to that track and never to the
    // accompaniment.
    const bool metronome = m.metronome || (m.pgm && m.pgm->track == control::PgmTrack::click);
    if (metronome) {
      if (plan.metronome) routes.emplace_back(m.id, std::uint8_t(record_feed::kMetronomeTrack));
    } else if (!m.pgm) {
      const std::string name = display(m);
      if (!plan.members || name.empty() ||
          std::find(take.skipped_names.begin(), take.skipped_names.end(), name) != take.skipped_names.end())
        continue;
      // Slots are matched by name, not id: Bob leaving as id 5 and returning as id 9 finds slot 0
      // again and goes on in the same file. Two members with the same name share one slot.
      std::optional<std::size_t> slot;
      for (std::size_t n = 0; n < record_feed::kMemberTracks && !slot; ++n)
        if (take.member_slots[n] == name) slot = n;
      if (!slot) {
        for (std::size_t n = 0; n < record_feed::kMemberTracks && !slot; ++n)
          if (!take.member_slots[n]) slot = n;
        if (!slot) continue;  // ten members are recorded already
        take.member_slots[*slot] = name;
        added.push_back({unique_name(take.used_names, sanitize_name(name)), std::uint8_t(*slot), false, 0});
      }
      routes.emplace_back(m.id, std::uint8_t(*slot));
    } else if (plan.pgm && m.pgm->of != room_view.you) {
      routes.emplace_back(m.id, std::uint8_t(record_feed::kPgmTrack));
    }
  }
  if (!added.empty()) {
    {
      // The writer takes from the same list, so the push is under its queue lock; the wake comes
      // after the lock is released.
      std::lock_guard queue(shared.control->queue_lock);
      for (record_feed::TrackSpec& spec : added) shared.control->pending.push_back(std::move(spec));
    }
    record_feed::wake(*shared.control);
  }
  // Old routes are cleared through `routed_ids`, which saves a walk over the whole table. 0 stands
  // for no track, so the track number is stored plus one: slot 0 is stored as 1.
  for (std::uint16_t id : take.routed_ids) shared.route[id].store(0);
  take.routed_ids.clear();
  for (const auto& [id, track] : routes) {
    shared.route[id].store(std::uint8_t(track + 1));
    take.routed_ids.push_back(id);
  }
}

std::optional<RecordSummary> stop(RecordState& state, std::optional<std::chrono::milliseconds> bound) {
  std::optional<TakeState> take;
  {
    std::lock_guard hold(state.take_lock);
    // Taking the take out under the lock means that of two concurrent stops only one gets it; the
    // other finds nothing running.
    take = std::exchange(state.take, std::nullopt);
    if (take) cut_off(state, *take);
  }
  std::optional<RecordSummary> result;
  if (take) {
    if (wait_for_writer(*take->shared->control, bound)) {
      result = complete(state, std::move(*take));
    } else {
      // The writer did not finish within the bound. The take keeps its thread, note and shared
      // state in `ending` until it is completed.
      std::lock_guard hold(state.take_lock);
      state.ending.push_back(std::move(*take));
    }
  }
  if (!bound) {
    std::vector<TakeState> rest;
    {
      std::lock_guard hold(state.take_lock);
      // The list is emptied under the lock and waited for outside it. The result stays that of the
      // take this call stopped, not of these earlier ones.
      rest = std::exchange(state.ending, {});
    }
    for (TakeState& t : rest) {
      (void)wait_for_writer(*t.shared->control, std::nullopt);
      (void)complete(state, std::move(t));
    }
  } else {
    reap(state);
  }
  return result;
}

// Only takes whose writer has set `ended` are removed under the lock; completing them follows
// outside it.
void reap(RecordState& state) {
  std::vector<TakeState> done;
  {
    std::lock_guard hold(state.take_lock);
    if (state.ending.empty()) return;
    done = take_ended(state);
  }
  for (TakeState& t : done) (void)complete(state, std::move(t));
}

// Looks at the stored reason, not at the thread, and is false when no take is running.
bool writer_failed(const RecordState& state) {
  std::lock_guard hold(state.take_lock);
  return state.take && record_feed::stored_reason(*state.take->shared->control).has_value();
}

std::optional<RecordSummary> view(const RecordState& state) {
  std::lock_guard hold(state.take_lock);
  // The running take comes first, then the most recently stopped of those still finishing.
  const TakeState* running = state.take ? &*state.take : (state.ending.empty() ? nullptr : &state.ending.back());
  if (running) {
    RecordSummary s = summary(*running);
    // A failure shows at once, even before the take has been stopped.
    if (auto reason = record_feed::stored_reason(*running->shared->control)) {
      s.phase = Phase::error;
      s.error = reason->message;
    }
    return s;
  }
  // Taken while `take_lock` is still held, which keeps to the lock order.
  std::lock_guard last(state.summary_lock);
  return state.last_summary;
}

}  // namespace vt::record
