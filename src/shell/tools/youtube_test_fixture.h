#pragma once
// The YouTube commands' tests: a data folder and a release host of their own (the loopback
// release stand-in serving test files), a tool table naming those files with their real
// digests, the fake yt-dlp, and the commands' answers, events and log lines as they come.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/wire/crypto.h"
#include "shell/tools/youtube.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace vt::youtube::testing_ {

using namespace std::chrono_literals;

inline std::string sha256_hex(std::string_view bytes) {
  const auto d = crypto::sha256({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  std::string out;
  for (std::uint8_t b : d) out += fmt::format("{:02x}", b);
  return out;
}

// Bytes that are no program: the stand-in's qjs, large enough to arrive in several pieces.
inline std::string filler(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 131 + i / 977);
  return s;
}

struct Outcome {
  bool ok = false;
  std::string json;
};

class YoutubeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(BUSY.load()) << "a test before left the flag taken";
    auto w = api_thread::spawn();
    ASSERT_TRUE(w) << w.error();
    worker_ = *w;
    ytdlp_ = *vt::testing::read_file(std::string(VT_SOURCE_DIR) + "/testing/fake_ytdlp.py");
    qjs_ = filler(300 * 1024 + 17, 'q');
  }
  void TearDown() override {
    // Every command has ended (its flag released) before the next test.
    EXPECT_TRUE(vt::testing::eventually([] { return !BUSY.load(); }));
  }

  // Serves the two tools at their release paths; the table names them with their digests.
  void start_release_host() {
    std::filesystem::create_directories(release_.path / "yt");
    std::filesystem::create_directories(release_.path / "qjs");
    vt::testing::write_file(release_.path / "yt" / "yt-dlp.exe", ytdlp_);
    vt::testing::write_file(release_.path / "qjs" / "qjs-windows-x86_64.exe", qjs_);
    host_ = child_process::Child::start(
        child_process::standin_command(VT_PYTHON, VT_SOURCE_DIR, "release_standin.py", {release_.path.string()}));
    ASSERT_TRUE(host_.ok()) << host_.error();
    base_ = child_process::string_field(host_.ready_line(), "url").value_or("");
    ASSERT_FALSE(base_.empty()) << host_.ready_line();
  }
  std::vector<Tool> table() const {
    return {{"yt-dlp.exe", base_ + "/yt/yt-dlp.exe", sha256_hex(ytdlp_), ytdlp_.size()},
            {"qjs.exe", base_ + "/qjs/qjs-windows-x86_64.exe", sha256_hex(qjs_), qjs_.size()}};
  }
  std::string host(std::string_view line) {
    auto r = host_.request(line, 5s);
    EXPECT_TRUE(r) << line;
    return r.value_or("");
  }
  std::string requests() { return host(R"({"cmd":"requests"})"); }

  // Puts both tools in place as an install would.
  void install_directly() {
    const auto folder = tools_folder(data_.path);
    std::filesystem::create_directories(folder);
    vt::testing::write_file(folder / "yt-dlp.exe", ytdlp_);
    vt::testing::write_file(folder / "qjs.exe", qjs_);
    std::filesystem::permissions(folder / "yt-dlp.exe", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
  }
  // What the fake yt-dlp does on its next run.
  void script(const nlohmann::json& what) { vt::testing::write_file(tools_folder(data_.path) / "fake-script.json", what.dump()); }
  nlohmann::json recorded() {
    auto text = vt::testing::read_file(tools_folder(data_.path) / "fake-record.json");
    return text ? nlohmann::json::parse(*text) : nlohmann::json();
  }

  Context context() {
    Context c;
    c.settings.data_dir = data_.path;
    c.settings.tools = base_.empty() ? std::vector<Tool>{} : table();
    c.settings.download_limit = 60s;
    c.settings.ytdlp_limit = 60s;
    c.emit = [this](std::string payload) {
      std::lock_guard hold(lock_);
      events_.push_back(std::move(payload));
    };
    c.log = [this](std::string_view line) {
      std::lock_guard hold(lock_);
      log_.emplace_back(line);
    };
    return c;
  }

  // Starts a command and returns a way to wait for its one answer.
  struct Pending {
    std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
    std::shared_ptr<std::condition_variable> cv = std::make_shared<std::condition_variable>();
    std::shared_ptr<std::vector<Outcome>> got = std::make_shared<std::vector<Outcome>>();
    Answer answer() {
      return [lock = lock, cv = cv, got = got](bool ok, std::string json) {
        std::lock_guard hold(*lock);
        got->push_back({ok, std::move(json)});
        cv->notify_all();
      };
    }
    Outcome wait(std::chrono::milliseconds limit = 30s) {
      std::unique_lock hold(*lock);
      if (!cv->wait_for(hold, limit, [&] { return !got->empty(); })) return {false, "(no answer)"};
      EXPECT_EQ(got->size(), 1u) << "answered more than once";
      return got->front();
    }
  };
  Outcome status(const Context& c) {
    Pending p;
    youtube_status(*worker_, c, p.answer());
    return p.wait();
  }
  Outcome install(const Context& c) {
    Pending p;
    youtube_install(*worker_, c, p.answer());
    return p.wait();
  }
  Outcome fetch(const Context& c, std::string url) {
    Pending p;
    youtube_fetch(*worker_, c, std::move(url), p.answer());
    return p.wait();
  }
  std::vector<std::string> events() {
    std::lock_guard hold(lock_);
    return events_;
  }
  std::vector<std::string> log() {
    std::lock_guard hold(lock_);
    return log_;
  }
  std::vector<std::string> tool_files() {
    const auto folder = tools_folder(data_.path);
    std::vector<std::string> out;
    if (!std::filesystem::exists(folder)) return out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  vt::testing::TempDir data_{"yt-data"};
  vt::testing::TempDir release_{"yt-release"};
  child_process::Child host_;
  std::string base_;
  std::string ytdlp_, qjs_;
  std::shared_ptr<api_thread::ApiThread> worker_;
  std::mutex lock_;
  std::vector<std::string> events_, log_;
};

inline std::string text(std::string_view s) { return nlohmann::json(s).dump(); }

}  // namespace vt::youtube::testing_
