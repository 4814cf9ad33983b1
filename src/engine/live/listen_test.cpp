// The live listener against the listening stand-in: a sliding playlist over segments the push
// wrote, scripted playlists, 404s and failures, the meters of a levels box, and its stop.
#include "engine/live/listen.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <thread>

#include "core/hls/fmp4.h"
#include "engine/live/push_test_fixture.h"
#include "engine/live/push.h"
#include "engine/rt/client.h"
#include "testing/child_process.h"
#include "testing/e2e/spectrum.h"
#include "testing/eventually.h"
#include "testing/host_program.h"
#include "testing/temp_dir.h"
#include "testing/thread_names.h"

namespace vt::listen {
namespace {

using namespace std::chrono_literals;
using ::vt::testing::eventually;

constexpr std::uint64_t kSegment = 200 * 960;

// A listener on a cell of its own, served by a listening stand-in over a folder.
struct Rig {
  ::vt::testing::TempDir dir{"listen"};
  child_process::Child standin;
  std::string url;
  snapshot::SnapshotCell<live_feed::ListenState> cell;
  std::optional<Listener> listener;
  std::mutex lock;
  std::vector<std::string> lines;

  Rig() {
    standin = child_process::Child::start(
        child_process::standin_command(VT_PYTHON, VT_SOURCE_DIR, "listen_standin.py", {"--dir", dir.path.string()}));
    EXPECT_TRUE(standin.ok()) << standin.error();
    url = child_process::string_field(standin.ready_line(), "url").value_or("");
    listener.emplace(cell);
    listener->log = [this](std::string_view line) {
      std::lock_guard hold(lock);
      lines.emplace_back(line);
    };
    listener->playlist_base = url;
    listener->segment_base = url;
  }
  ~Rig() {
    listener.reset();
    EXPECT_TRUE(thread_names::gone({"listen"}));  // it writes into this rig's log
  }
  std::size_t logged(std::string_view part) {
    std::lock_guard hold(lock);
    return std::size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
  std::string log() {
    std::lock_guard hold(lock);
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    return all;
  }
  nlohmann::json ask(const nlohmann::json& cmd) {
    return nlohmann::json::parse(standin.request(cmd.dump(), 10s).value_or("{}"), nullptr, false);
  }
  // How often `path` was asked for.
  int requested(const std::string& path) {
    int n = 0;
    const nlohmann::json all = ask({{"cmd", "requests"}});
    for (const auto& r : all["requests"])
      if (r.value("path", "") == path) ++n;
    return n;
  }
  void write(const std::string& stream, const std::string& name, std::span<const std::uint8_t> bytes) {
    const auto p = dir.path / "live" / stream / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  std::size_t buffered() {
    const auto rings = cell.load();
    return rings ? rings->audio.available() : 0;
  }
  // A GET of the stand-in's `path`, as the listener makes it; empty on failure.
  std::string get(const std::string& path) {
    auto worker = api_thread::spawn();
    auto client = net::build_client(10s, {}, std::nullopt);
    if (!worker || !client) return {};
    const auto got = fetch(**worker, *client, url + path);
    api_thread::close(**worker);
    return got && *got ? **got : std::string();
  }
};

// A media segment of `frames` Opus frames of a tone (silence at 0 Hz), with an optional levels box.
std::vector<std::uint8_t> tone_segment(std::uint32_t seq, std::uint64_t base_time, double hz = 440,
                                       std::size_t frames = 200, const fmp4::LevelsTable* levels = nullptr) {
  auto encoder = opus::new_encoder(960, 2);
  EXPECT_TRUE(encoder);
  std::vector<std::uint32_t> sizes;
  std::vector<std::uint8_t> payload;
  std::vector<float> pcm(2 * 960);
  std::vector<std::uint8_t> packet(400);
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t i = 0; i < 960; ++i)
      pcm[2 * i] = pcm[2 * i + 1] = 0.5f * float(std::sin(2 * std::numbers::pi * hz * double(f * 960 + i) / 48000.0));
    const int n = opus::encode(*encoder, pcm, packet);
    sizes.push_back(std::uint32_t(std::max(n, 0)));
    payload.insert(payload.end(), packet.begin(), packet.begin() + std::max(n, 0));
  }
  return fmp4::media_segment(seq, base_time, sizes, payload, levels, std::nullopt);
}

std::string playlist(std::uint64_t first, std::uint64_t count, double seconds = 4.0, double target = 4.0) {
  std::string s = fmt::format("#EXTM3U\n#EXT-X-TARGETDURATION:{}\n#EXT-X-MEDIA-SEQUENCE:{}\n#EXT-X-MAP:URI=\"s/1-init.mp4\"\n", target, first);
  for (std::uint64_t i = 0; i < count; ++i) s += fmt::format("#EXTINF:{},\ns/1-{}.m4s\n", seconds, first + i);
  return s;
}

// Plays the listening ring like the output callback: 480 frames every 10 ms of the clock (a
// late buffer is made up at once, as a device's clock does).
struct Consumer {
  static constexpr std::size_t kBuffer = 480;
  explicit Consumer(snapshot::SnapshotCell<live_feed::ListenState>& cell)
      : thread([this, &cell] {
          std::vector<float> l(kBuffer), r(kBuffer);
          auto next = std::chrono::steady_clock::now();
          while (!done.load()) {
            std::fill(l.begin(), l.end(), 0.0f);
            std::fill(r.begin(), r.end(), 0.0f);
            if (const auto rings = cell.load()) {
              const std::uint64_t before = rings->played;  // this thread is the callbacks' side
              client::live_ring_read(*rings, l, r);
              const auto got = std::size_t(rings->played - before);
              std::lock_guard hold(lock);
              heard.insert(heard.end(), l.begin(), l.begin() + std::ptrdiff_t(got));
              if (got > 0 || !takes.empty()) takes.push_back(got);
            }
            next += 10ms;
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~Consumer() {
    done.store(true);
    thread.join();
  }
  std::vector<float> left() {
    std::lock_guard hold(lock);
    return heard;
  }
  // Buffers that found the ring short, from the first one that played to the one that played
  // the `frames`-th frame.
  std::size_t short_buffers(std::size_t frames) {
    std::lock_guard hold(lock);
    std::size_t played = 0, short_ones = 0;
    for (std::size_t i = 0; i < takes.size() && played < frames; ++i) {
      played += takes[i];
      if (takes[i] < kBuffer && played < frames) ++short_ones;
    }
    return short_ones;
  }
  std::atomic<bool> done{false};
  std::mutex lock;
  std::vector<float> heard;
  std::vector<std::size_t> takes;  // frames each buffer took, from the first that took any
  std::thread thread;
};

// One broadcast's run as the push encodes it: one encoder across its segments, a tone that
// goes on from segment to segment.
struct Broadcast {
  explicit Broadcast(double hz = 440, std::uint64_t time = 0) : hz(hz), time(time) {
    auto made = opus::new_encoder(960, 2);
    EXPECT_TRUE(made);
    if (made) encoder.emplace(std::move(*made));
  }
  std::vector<std::uint8_t> next(std::uint32_t seq, std::size_t frames) {
    std::vector<std::uint32_t> sizes;
    std::vector<std::uint8_t> payload;
    std::vector<float> pcm(2 * 960);
    std::vector<std::uint8_t> packet(400);
    const std::uint64_t start = time;
    for (std::size_t f = 0; f < frames; ++f, time += 960) {
      for (std::size_t i = 0; i < 960; ++i)
        pcm[2 * i] = pcm[2 * i + 1] = 0.5f * float(std::sin(2 * std::numbers::pi * hz * double(time + i) / 48000.0));
      const int n = opus::encode(*encoder, pcm, packet);
      sizes.push_back(std::uint32_t(std::max(n, 0)));
      payload.insert(payload.end(), packet.begin(), packet.begin() + std::max(n, 0));
    }
    return fmp4::media_segment(seq, start, sizes, payload, nullptr, std::nullopt);
  }
  double hz;
  std::uint64_t time;
  std::optional<opus::OpusEncoder> encoder;
};

// The largest sample and the largest step from one sample to the next of the left channel.
struct Shape {
  float peak = 0;
  float step = 0;
};
Shape shape(std::span<const float> interleaved) {
  Shape s;
  for (std::size_t i = 0; i + 1 < interleaved.size(); i += 2) {
    s.peak = std::max(s.peak, std::fabs(interleaved[i]));
    if (i >= 2) s.step = std::max(s.step, std::fabs(interleaved[i] - interleaved[i - 2]));
  }
  return s;
}

// A push writing its segments where the rig's stand-in serves them from, fed a 440 Hz tone.
struct Pushing {
  explicit Pushing(const std::filesystem::path& dir) {
    state.emplace(feed);
    state->log = [](std::string_view) {};
    state->live_dir = dir;
  }
  ~Pushing() {
    state.reset();
    EXPECT_TRUE(thread_names::gone({"push", "push-upload"}));
  }
  void tone(std::size_t frames) { push::testing::feed_tone(feed, frames, written, 440.0); }
  snapshot::SnapshotCell<live_feed::PushState> feed;
  std::optional<push::PushState> state;
  std::uint64_t written = 0;
};

TEST(Listener, HearsWhatThePushWroteThroughASlidingPlaylist) {
  Rig rig;
  Pushing pusher(rig.dir.path);
  push::set_live(*pusher.state, push::PushTarget{.room_id = 1, .stream = "L", .epoch = 1, .start_seq = 0, .api = nullptr});
  for (int i = 0; i < 3; ++i) pusher.tone(kSegment);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(rig.dir.path / "live/L/s/1-2.m4s"); }));
  pusher.tone(kSegment);  // the push's ring holds about 13 s
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(rig.dir.path / "live/L/s/1-3.m4s"); }));

  Consumer consumer(rig.cell);
  start_listen(*rig.listener, 1, "L", false);
  EXPECT_EQ(rig.logged("開始收聽直播 L"), 1u);
  // The stand-in's window slides on as the push goes on.
  for (int i = 0; i < 3; ++i) pusher.tone(kSegment);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(rig.dir.path / "live/L/s/1-6.m4s"); }));
  ASSERT_TRUE(eventually([&] { return rig.requested("/live/L/s/1-6.m4s") == 1; })) << rig.log();
  ASSERT_TRUE(eventually([&] { return consumer.left().size() >= 48000; }));
  const auto heard = consumer.left();
  EXPECT_NEAR(spectrum::peak_hz(std::span<const float>(heard).subspan(0, 48000)), 440.0, 12.0);
  EXPECT_GT(spectrum::rms(std::span<const float>(heard).subspan(24000, 24000)), 0.1);
  // Nothing is fetched twice, and the first choice was 10 s before the live edge (1-1 on).
  EXPECT_EQ(rig.requested("/live/L/s/1-0.m4s"), 0);
  EXPECT_EQ(rig.requested("/live/L/s/1-1.m4s"), 1);
  EXPECT_EQ(rig.requested("/live/L/s/1-4.m4s"), 1);
}

TEST(Listener, StartsItsLeadBeforeTheEdgeAndGoesOnFromThere) {
  Rig rig;
  for (std::uint32_t seq = 95; seq <= 108; ++seq) rig.write("S", fmt::format("s/1-{}.m4s", seq), tone_segment(seq, 960 + seq * kSegment));
  rig.ask({{"cmd", "playlist"}, {"stream", "S"}, {"text", playlist(95, 13)}});  // 95..107
  start_listen(*rig.listener, 1, "S", false);
  // 4 s segments, a lead of 10 s: three entries chosen, 2 s of the first dropped.
  ASSERT_TRUE(eventually([&] { return rig.buffered() == 10 * 48000; })) << rig.buffered() << rig.log();
  EXPECT_EQ(rig.cell.load()->lead_frames.load(), 10u * 48000);
  EXPECT_EQ(rig.requested("/live/S/s/1-104.m4s"), 0);
  EXPECT_EQ(rig.requested("/live/S/s/1-105.m4s"), 1);
  EXPECT_EQ(rig.requested("/live/S/s/1-107.m4s"), 1);
  rig.ask({{"cmd", "playlist"}, {"stream", "S"}, {"text", playlist(96, 13)}});  // 96..108
  ASSERT_TRUE(eventually([&] { return rig.buffered() == 14 * 48000; })) << rig.buffered() << rig.log();
  EXPECT_EQ(rig.requested("/live/S/s/1-107.m4s"), 1);
}

TEST(Listener, ItsLeadRidesOverTheWaitForTheNextSegment) {
  struct Case {
    double target, lead, poll;
  } cases[] = {
      {1, 6, 0.5},    // never less than the live-edge distance
      {2, 6, 1},
      {4, 10, 2},     // the segment it plays, a segment and a poll until the next, one to spare
      {4.5, 11.25, 2.25},
      {6, 12, 3},     // at most three quarters of the ring
      {30, 12, 10},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(lead_seconds(c.target), c.lead) << c.target;
    EXPECT_DOUBLE_EQ(poll_seconds(c.target), c.poll) << c.target;
  }
}

TEST(Listener, A404IsSilenceWhenLaterSegmentsExistAndRetriedWhenNewest) {
  Rig rig;
  for (std::uint32_t seq = 0; seq < 5; ++seq) rig.write("S", fmt::format("s/1-{}.m4s", seq), tone_segment(seq, 960 + seq * kSegment));
  // 2 s entries: the last three are chosen (2, 3, 4).
  rig.ask({{"cmd", "playlist"}, {"stream", "S"}, {"text", playlist(0, 5, 2.0, 2.0)}});
  rig.ask({{"cmd", "script"}, {"path", "/live/S/s/1-2.m4s"}, {"status", 404}});
  rig.ask({{"cmd", "script"}, {"path", "/live/S/s/1-4.m4s"}, {"status", 404}});
  start_listen(*rig.listener, 1, "S", false);
  // 2 stays silent for its 2 s, 3 plays, 4 is asked for again on the next poll and then plays.
  ASSERT_TRUE(eventually([&] { return rig.requested("/live/S/s/1-4.m4s") == 2; })) << rig.log();
  ASSERT_TRUE(eventually([&] { return rig.buffered() == 2 * 48000 + 2 * kSegment; })) << rig.buffered();
  EXPECT_EQ(rig.requested("/live/S/s/1-2.m4s"), 1);
  EXPECT_EQ(rig.logged(fmt::format("收聽直播:{}/live/S/s/1-2.m4s:404 Not Found(後面已經有段了,跳過、放靜音)", rig.url)), 1u) << rig.log();
  EXPECT_EQ(rig.logged(fmt::format("收聽直播:{}/live/S/s/1-4.m4s:404 Not Found", rig.url)), 1u) << rig.log();
  const auto rings = rig.cell.load();
  ASSERT_TRUE(rings);
  std::vector<float> first(2 * 2 * 48000);
  ASSERT_EQ(rings->audio.pop(first), 2u * 48000);
  EXPECT_TRUE(std::all_of(first.begin(), first.end(), [](float v) { return v == 0.0f; }));
}

TEST(Listener, AFailingPlaylistIsLoggedOnceOverManyPolls) {
  Rig rig;
  const std::string path = "/v1/live/S/index.m3u8";
  auto worker = api_thread::spawn();
  ASSERT_TRUE(worker);
  auto rings = std::make_shared<live_feed::ListenState>(1024);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::string> lines;
  std::mutex lines_lock;
  std::thread t([&] {
    run(RunParams{.playlist = rig.url + path,
                  .segment_base = rig.url + "/live/S",
                  .resume_after = std::nullopt,
                  .out = Producer{.rings = rings, .stop = stop, .frames = 0, .full_wait = 20ms},
                  .worker = *worker,
                  .last_seq = std::make_shared<std::atomic<std::int64_t>>(-1),
                  .log = [&](std::string_view l) {
                    std::lock_guard hold(lines_lock);
                    lines.emplace_back(l);
                  },
                  .unavailable_wait = 500ms});
  });
  ASSERT_TRUE(eventually([&] { return rig.requested(path) >= 5; }));  // nothing there: 404 each time
  stop->store(true);
  api_thread::close(**worker);
  t.join();
  std::lock_guard hold(lines_lock);
  EXPECT_EQ(lines, std::vector<std::string>{fmt::format("收聽直播:{}{}:404 Not Found", rig.url, path)});
}

TEST(Listener, UnreadableRefusedAndOversizedSegments) {
  Rig rig;
  rig.write("S", "s/1-0.m4s", std::vector<std::uint8_t>(playlist::kMaxSegmentBytes + 1, 0));
  rig.write("S", "s/1-1.m4s", std::vector<std::uint8_t>{1, 2, 3});
  rig.write("S", "s/1-2.m4s", tone_segment(2, 960 + 2 * kSegment));
  // Four entries of 1.5 s: all are chosen, the oversized one last.
  rig.ask({{"cmd", "playlist"},
           {"stream", "S"},
           {"text", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.5,\ns/1-1.m4s\n#EXTINF:1.5,\n../x/1-3.m4s\n"
                    "#EXTINF:1.5,\ns/1-2.m4s\n#EXTINF:1.5,\ns/1-0.m4s\n"}});
  start_listen(*rig.listener, 1, "S", false);
  ASSERT_TRUE(eventually([&] { return rig.requested("/live/S/s/1-0.m4s") >= 3; })) << rig.log();
  EXPECT_EQ(rig.buffered(), kSegment);
  EXPECT_EQ(rig.requested("/live/S/s/1-1.m4s"), 1);
  EXPECT_EQ(rig.requested("/live/S/s/1-2.m4s"), 1);
  EXPECT_EQ(rig.logged("收聽直播:s/1-1.m4s:拆不開的片段"), 1u) << rig.log();
  EXPECT_EQ(rig.logged("收聽直播:略過看不懂的片段網址 ../x/1-3.m4s"), 1u) << rig.log();
  // Too large a body fails its fetch, tried again every cycle and logged once.
  EXPECT_EQ(rig.logged(fmt::format("收聽直播:{}/live/S/s/1-0.m4s:", rig.url)), 1u) << rig.log();
}

// A playlist over its own limit is cut off at that limit, not read up to a segment's.
TEST(Listener, APlaylistIsFetchedNoFurtherThanItsOwnLimit) {
  Rig rig;
  std::string text = playlist(0, 1);
  text += "#" + std::string(playlist::kMaxPlaylistBytes - text.size(), 'x') + "\n";  // one byte over
  rig.ask({{"cmd", "playlist"}, {"stream", "S"}, {"text", text}});
  start_listen(*rig.listener, 1, "S", false);
  const std::string too_large = fmt::format("收聽直播:{}/v1/live/S/index.m3u8:回應太大:內容超過 {} 位元組", rig.url,
                                            playlist::kMaxPlaylistBytes);
  ASSERT_TRUE(eventually([&] { return rig.logged(too_large) == 1; })) << rig.log();
  EXPECT_EQ(rig.logged("看不懂的播放清單"), 0u) << rig.log();
}

// The decoder starts afresh when the init segment named before an entry changes, even where
// the numbers run on and no discontinuity is marked: past the fades where the two meet, the
// second segment then decodes as it would alone; under the same init segment it decodes on
// from the first, without a fade.
TEST(Listener, ANewInitSegmentResetsTheDecoder) {
  const auto first = tone_segment(1, 960 + kSegment, 440, 20);
  const auto second = tone_segment(2, 960 + 2 * kSegment, 440, 20);
  const auto decoded = [&](const std::vector<std::optional<std::string>>& maps) {
    auto opus = opus::new_decoder(960, 2);
    EXPECT_TRUE(opus);
    Decoder decoder{.opus = std::move(*opus), .frame = std::vector<float>(1920), .map = std::nullopt};
    auto rings = std::make_shared<live_feed::ListenState>(kRingFrames);
    Producer out{.rings = rings, .stop = std::make_shared<std::atomic<bool>>(false), .frames = 0, .full_wait = 20ms};
    std::vector<float> last;
    for (std::size_t i = 0; i < maps.size(); ++i) {
      const playlist::Entry entry{.uri = "s/x.m4s", .map = maps[i], .seq = i + 1, .duration = 0.4, .discontinuity = false};
      const std::uint64_t before = out.frames;
      EXPECT_TRUE(std::holds_alternative<Done>(parse_fmp4(decoder, out, entry, i + 1 < maps.size() ? first : second, i == 0, 0)));
      last.assign(2 * (out.frames - before), 0.0f);
      EXPECT_EQ(rings->audio.pop(std::span<float>(last)), out.frames - before);
    }
    return last;
  };
  const auto alone = decoded({"s/2-init.mp4"});
  ASSERT_EQ(alone.size(), 2 * 20 * 960u);
  const auto fresh = decoded({"s/1-init.mp4", "s/2-init.mp4"});
  ASSERT_EQ(fresh.size(), alone.size() + 2 * kFadeFrames);  // the first one's fade-out, then the second
  // After the fade-out, the codec's delay and the fade-in, frame for frame.
  const std::size_t in = fmp4::kPreSkip + kFadeFrames;
  EXPECT_TRUE(std::equal(fresh.begin() + std::ptrdiff_t(2 * (kFadeFrames + in)), fresh.end(), alone.begin() + std::ptrdiff_t(2 * in)));
  const auto on = decoded({"s/2-init.mp4", "s/2-init.mp4"});
  ASSERT_EQ(on.size(), alone.size());
  EXPECT_NE(on, alone);
}

TEST(Listener, TwelveLevelEntriesFillTenMeterSlots) {
  fmp4::LevelsTable levels;
  for (std::uint16_t id = 1; id <= 12; ++id) levels.push_back({id, std::vector<std::uint8_t>(40, std::uint8_t(id == 3 ? 255 : 6 * id))});
  const auto bytes = tone_segment(0, 0, 440, 200, &levels);
  auto opus = opus::new_decoder(960, 2);
  ASSERT_TRUE(opus);
  Decoder decoder{.opus = std::move(*opus), .frame = std::vector<float>(1920), .map = std::nullopt};
  auto rings = std::make_shared<live_feed::ListenState>(kRingFrames);
  Producer out{.rings = rings, .stop = std::make_shared<std::atomic<bool>>(false), .frames = 0, .full_wait = 20ms};
  const playlist::Entry entry{.uri = "s/1-0.m4s", .map = std::nullopt, .seq = 0, .duration = 4, .discontinuity = false};
  ASSERT_TRUE(std::holds_alternative<Done>(parse_fmp4(decoder, out, entry, bytes, true, 0)));
  EXPECT_EQ(out.frames, kSegment - 120);  // base time 0: the pre-skip is dropped
  ASSERT_EQ(rings->meters.size(), 40u);
  const live_feed::MeterEntry first = *rings->meters.front();
  EXPECT_EQ(first.end - first.start, 4680u);
  EXPECT_EQ(first.count, 10u);
  std::vector<float> l(4800), r(4800);
  client::live_ring_read(*rings, l, r);
  for (std::size_t k = 0; k < 10; ++k) {
    EXPECT_EQ(rings->slots[k].id_plus_one.load(), k + 2) << k;
    const float level = std::bit_cast<float>(rings->slots[k].level.load());
    EXPECT_NEAR(level, k == 2 ? 0.0f : std::pow(10.0f, -float(6 * (k + 1)) / 20.0f), 1e-6) << k;
  }
  // The same segment later in the stream keeps its first frames.
  const auto later = tone_segment(1, 960);
  ASSERT_TRUE(std::holds_alternative<Done>(parse_fmp4(decoder, out, entry, later, false, 0)));
  EXPECT_EQ(out.frames, 2 * kSegment - 120);
}

TEST(Listener, StartStopRestartAndBadStreams) {
  Rig rig;
  rig.ask({{"cmd", "playlist"}, {"stream", "S"}, {"text", playlist(0, 0, 4.0, 20.0)}});
  start_listen(*rig.listener, 1, "S", false);
  // The output never finds a listener's rings without a lead (it would count a drain).
  EXPECT_GE(rig.cell.load()->lead_frames.load(), 10u * 48000);
  start_listen(*rig.listener, 1, "S", false);  // the same stream and link: nothing
  EXPECT_EQ(rig.logged("開始收聽直播 S"), 1u);
  start_listen(*rig.listener, 2, "S", false);  // a new link restarts it
  EXPECT_EQ(rig.logged("停止收聽直播 S"), 1u);
  EXPECT_EQ(rig.logged("開始收聽直播 S"), 2u);
  // A bad stream id stops the running one and starts nothing, silently.
  const std::size_t before = rig.logged("");
  for (const std::string& bad : {std::string(33, 'a'), std::string("a/b"), std::string("")}) {
    start_listen(*rig.listener, 2, bad, false);
    EXPECT_FALSE(rig.listener->task);
    EXPECT_FALSE(rig.cell.load());
  }
  EXPECT_EQ(rig.logged(""), before + 1) << rig.log();
  EXPECT_EQ(rig.logged("停止收聽直播 S"), 2u);
  EXPECT_TRUE(thread_names::gone({"listen"}));
  start_listen(*rig.listener, 2, std::string(32, 'a'), false);
  EXPECT_EQ(rig.logged("開始收聽直播 " + std::string(32, 'a')), 1u);
}

TEST(Listener, StoppingDuringALongWaitEndsTheThreadAtOnce) {
  Rig rig;
  // Target duration 20: the thread waits 10 s between polls.
  rig.ask({{"cmd", "playlist"}, {"stream", "S"}, {"text", "#EXTM3U\n#EXT-X-TARGETDURATION:20\n"}});
  start_listen(*rig.listener, 1, "S", false);
  ASSERT_TRUE(eventually([&] { return rig.requested("/v1/live/S/index.m3u8") == 1; }));
  std::this_thread::sleep_for(300ms);  // inside the wait
  const auto t0 = std::chrono::steady_clock::now();
  start_listen(*rig.listener, 1, std::nullopt, false);
  ASSERT_TRUE(eventually([] { return thread_names::count("listen") == 0; }, 1s));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 200ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  EXPECT_EQ(rig.requested("/v1/live/S/index.m3u8"), 1);
}

TEST(Listener, AThreadThatEndedByItselfIsStartedAgainAfterWhatItPlayed) {
  Rig rig;
  for (std::uint32_t seq = 0; seq < 3; ++seq) rig.write("S", fmt::format("s/1-{}.m4s", seq), tone_segment(seq, 960 + seq * kSegment));
  rig.ask({{"cmd", "playlist"}, {"stream", "S"}, {"text", playlist(0, 2)}});
  start_listen(*rig.listener, 1, "S", false);
  ASSERT_TRUE(eventually([&] { return rig.listener->task->last_seq->load() == 1; })) << rig.log();
  api_thread::close(*rig.listener->task->worker);  // its worker gone, the thread ends
  ASSERT_TRUE(eventually([&] { return rig.listener->task->ended->load(); }));
  rig.ask({{"cmd", "playlist"}, {"stream", "S"}, {"text", playlist(0, 3)}});
  ASSERT_TRUE(eventually([&] {
    start_listen(*rig.listener, 1, "S", false);  // the session's passes
    return rig.logged("開始收聽直播 S") == 2u;
  }));
  ASSERT_TRUE(eventually([&] { return rig.requested("/live/S/s/1-2.m4s") == 1; })) << rig.log();
  EXPECT_EQ(rig.requested("/live/S/s/1-0.m4s"), 1);  // not again: it went on after 1
  EXPECT_EQ(rig.requested("/live/S/s/1-1.m4s"), 1);
}

TEST(Listener, APausedStreamResumesAfterItsLastSegment) {
  Rig rig;
  for (std::uint32_t seq = 0; seq < 4; ++seq) rig.write("S", fmt::format("s/1-{}.m4s", seq), tone_segment(seq, 960 + seq * kSegment));
  rig.ask({{"cmd", "playlist"}, {"stream", "S"}, {"text", playlist(0, 2)}});
  start_listen(*rig.listener, 1, "S", false);
  ASSERT_TRUE(eventually([&] { return rig.listener->task->last_seq->load() == 1; })) << rig.log();
  start_listen(*rig.listener, 1, std::nullopt, true);  // paused
  ASSERT_TRUE(rig.listener->resume);
  EXPECT_EQ(rig.listener->resume->seq, 1);
  rig.ask({{"cmd", "playlist"}, {"stream", "S"}, {"text", playlist(0, 4)}});
  start_listen(*rig.listener, 1, "S", false);
  ASSERT_TRUE(eventually([&] { return rig.requested("/live/S/s/1-3.m4s") == 1; })) << rig.log();
  EXPECT_EQ(rig.requested("/live/S/s/1-2.m4s"), 1);
  EXPECT_EQ(rig.requested("/live/S/s/1-1.m4s"), 1);
  start_listen(*rig.listener, 1, std::nullopt, false);
  EXPECT_FALSE(rig.listener->resume);
}


TEST(Listener, StoppingDuringAStalledFetchAbortsIt) {
  Rig rig;
  rig.ask({{"cmd", "stall"}, {"path", "/v1/live/S/index.m3u8"}, {"ms", 5000}});
  start_listen(*rig.listener, 1, "S", false);
  // Stopped once the stand-in holds the playlist request.
  ASSERT_TRUE(eventually([&] { return rig.ask({{"cmd", "held"}})["held"].size() == 1; })) << rig.log();
  const auto t0 = std::chrono::steady_clock::now();
  start_listen(*rig.listener, 1, std::nullopt, false);
  ASSERT_TRUE(eventually([] { return thread_names::count("listen") == 0; }, 3s));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  EXPECT_EQ(rig.logged("收聽直播:"), 0u) << rig.log();  // an aborted fetch reports nothing
}

// The audience is seated before the broadcast starts: the playlist is not there yet, then
// holds one short segment, then a few. Once the listener plays, every output buffer finds the
// ring full across segment boundaries that arrive once a segment's length (1 s here) and one
// poll (0.5 s) apart at most.
TEST(Listener, SeatedBeforeTheBroadcastItPlaysOnOverEverySegmentBoundary) {
  Rig rig;
  Consumer consumer(rig.cell);
  start_listen(*rig.listener, 1, "S", false);
  ASSERT_TRUE(eventually([&] { return rig.requested("/v1/live/S/index.m3u8") >= 1; }));
  // One segment of 50 packets stored a second, each as its last second has passed.
  constexpr std::uint32_t kSegments = 14;
  constexpr std::size_t kHeard = 7 * 48000;  // seven boundaries once the lead is there
  Broadcast broadcast;
  rig.write("S", "s/1-init.mp4", fmp4::init_segment());
  const auto t0 = std::chrono::steady_clock::now();
  for (std::uint32_t seq = 0; seq < kSegments; ++seq) {
    std::this_thread::sleep_until(t0 + (seq + 1) * 1s);
    rig.write("S", fmt::format("s/1-{}.m4s", seq), broadcast.next(seq, 50));
  }
  ASSERT_TRUE(eventually([&] { return consumer.left().size() >= kHeard; })) << rig.log();
  EXPECT_EQ(consumer.short_buffers(kHeard), 0u) << rig.log();
  EXPECT_EQ(rig.cell.load()->drains.load(), 0u);
  EXPECT_GT(spectrum::rms(std::span<const float>(consumer.left()).subspan(0, kHeard)), 0.3);
}

// A push that stops and starts again within its epoch numbers and times its segments on, but
// encodes afresh and loses what it had not finished; the stand-in marks the discontinuity.
// What the audience hears there neither overshoots nor jumps more than the tone itself does.
TEST(Listener, APushStartedAgainWithinItsEpochIsSplicedWithoutAClick) {
  Rig rig;
  Pushing pusher(rig.dir.path);
  const push::PushTarget target{.room_id = 1, .stream = "R", .epoch = 1, .start_seq = 0, .api = nullptr};
  push::set_live(*pusher.state, target);
  for (int i = 0; i < 2; ++i) pusher.tone(kSegment);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(rig.dir.path / "live/R/s/1-1.m4s"); }));
  const std::string listed = "s/1-1.m4s";
  ASSERT_TRUE(eventually([&] { return rig.get("/v1/live/R/index.m3u8").find(listed) != std::string::npos; }));
  pusher.tone(14991);  // unfinished: lost at the stop
  push::set_live(*pusher.state, std::nullopt);
  push::set_live(*pusher.state, target);
  for (int i = 0; i < 2; ++i) pusher.tone(kSegment);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(rig.dir.path / "live/R/s/1-3.m4s"); }));

  // 10 s from the live edge: the last 2 s of 1-1, then 1-2 and 1-3 after the fade between.
  start_listen(*rig.listener, 1, "R", false);
  ASSERT_TRUE(eventually([&] { return rig.requested("/live/R/s/1-3.m4s") == 1 && rig.buffered() >= 10 * 48000; }))
      << rig.buffered() << rig.log();
  std::vector<float> heard(2 * rig.buffered());
  ASSERT_EQ(rig.cell.load()->audio.pop(heard), heard.size() / 2);
  EXPECT_EQ(heard.size() / 2, 10 * 48000 + kFadeFrames);
  const std::size_t meet = 2 * 48000;
  const Shape before = shape(std::span<const float>(heard).subspan(2 * 4800, 2 * (meet - 9600)));
  const Shape after = shape(std::span<const float>(heard).subspan(2 * (meet + 9600), 2 * 48000));
  const Shape there = shape(std::span<const float>(heard).subspan(2 * (meet - 4800), 2 * 14400));
  ASSERT_GT(before.peak, 0.3f);
  EXPECT_LT(there.peak, 1.05f * std::max(before.peak, after.peak));
  EXPECT_LT(there.step, 1.5f * std::max(before.step, after.step));
}

// ffmpeg, an outside player, follows the stand-in's live playlist over HTTP from its own
// address: it reloads, goes on across a new epoch (new init segment, numbers that run on, a
// discontinuity), keeps decoding and ends by itself when the playlist ends.
TEST(ListenStandin, FfmpegFollowsThePlaylistAcrossANewEpochToItsEnd) {
  Rig rig;
  Broadcast one(440), two(660);
  rig.write("S", "s/1-init.mp4", fmp4::init_segment());
  for (std::uint32_t seq = 0; seq < 3; ++seq) rig.write("S", fmt::format("s/1-{}.m4s", seq), one.next(seq, 50));
  const auto raw = rig.dir.path / "heard.f32";
  std::optional<std::string> failed = "did not run";
  std::thread player([&] {
    failed = ::vt::testing::run_host_program("/usr/bin/ffmpeg",
                                             {"-nostdin", "-v", "error", "-i", rig.url + "/v1/live/S/index.m3u8", "-f",
                                              "f32le", "-ac", "1", "-ar", "48000", raw.string()},
                                             rig.dir.path, ::vt::testing::kBound);
  });
  // ffmpeg has read the first epoch's segments where the playlist's URIs lead.
  ASSERT_TRUE(eventually([&] { return rig.requested("/v1/live/S/s/1-2.m4s") == 1; })) << rig.ask({{"cmd", "requests"}});
  rig.write("S", "s/2-init.mp4", fmp4::init_segment());
  for (std::uint32_t seq = 0; seq < 3; ++seq) rig.write("S", fmt::format("s/2-{}.m4s", seq), two.next(seq, 50));
  ASSERT_TRUE(eventually([&] { return rig.requested("/v1/live/S/s/2-0.m4s") == 1; })) << rig.ask({{"cmd", "requests"}});
  rig.ask({{"cmd", "end"}, {"stream", "S"}});
  player.join();
  ASSERT_FALSE(failed) << *failed;
  EXPECT_EQ(rig.requested("/v1/live/S/s/2-2.m4s"), 1);
  std::ifstream in(raw, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> pcm(bytes.size() / sizeof(float));
  std::memcpy(pcm.data(), bytes.data(), pcm.size() * sizeof(float));
  // The first epoch whole (less its pre-skip), then the new one. ffmpeg 5.1 drops the packets
  // of the first segment whose times start again from 0 (with times that went on it decodes
  // all six), so the new epoch is two or three seconds.
  ASSERT_GE(pcm.size(), 5u * 48000 - fmp4::kPreSkip);
  EXPECT_LE(pcm.size(), 6u * 48000);
  const std::span<const float> heard(pcm);
  EXPECT_NEAR(spectrum::peak_hz(heard.subspan(48000, 48000)), 440.0, 12.0);
  EXPECT_NEAR(spectrum::peak_hz(heard.subspan(3 * 48000 - 4096 - fmp4::kPreSkip, 4096)), 440.0, 12.0);
  EXPECT_NEAR(spectrum::peak_hz(heard.subspan(3 * 48000, 48000)), 660.0, 12.0);
  EXPECT_NEAR(spectrum::peak_hz(heard.subspan(pcm.size() - 48000, 48000)), 660.0, 12.0);
  for (std::size_t at = 0; at + 4800 <= pcm.size(); at += 4800)
    EXPECT_GT(spectrum::rms(heard.subspan(at, 4800)), 0.2) << "silent at " << at;
}

}  // namespace
}  // namespace vt::listen

