#pragma once
// Engines in processes of their own (testing/e2e/session_peer.cpp) driven from a test: a tone
// file to play into one, and the peer's status asked for until it shows what the test waits for.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"

namespace vt::e2e {

using namespace std::chrono_literals;

// A mono 16-bit 48 kHz WAV file of a sine.
inline void write_tone(const std::filesystem::path& path, double hz, double seconds) {
  const std::uint32_t frames = std::uint32_t(48000 * seconds);
  std::ofstream f(path, std::ios::binary);
  const auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  f.write("RIFF", 4);
  u32(36 + frames * 2);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(48000);
  u32(96000);
  u16(2);
  u16(16);
  f.write("data", 4);
  u32(frames * 2);
  for (std::uint32_t i = 0; i < frames; ++i)
    u16(std::uint16_t(std::int16_t(16000 * std::sin(2 * std::numbers::pi * hz * i / 48000.0))));
}

struct Peer {
  child_process::Child child;
  std::filesystem::path dir;

  void start(const std::string& name, const std::string& url, const std::optional<std::filesystem::path>& input,
             const std::string& prefix = "vt-session-e2e-") {
    dir = std::filesystem::temp_directory_path() / (prefix + name + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::vector<std::string> argv{VT_SESSION_PEER, dir.string(), url, name};
    if (input) argv.push_back(input->string());
    child = child_process::Child::start(argv);
    ASSERT_TRUE(child.ok()) << child.error();
    ASSERT_NE(child.ready_line().find("\"ready\":\"peer\""), std::string::npos) << child.ready_line();
  }
  // The reply; an empty object when none came in time. A reply that is not a JSON object fails
  // the test with its text, rather than throwing from the caller's first read of it.
  nlohmann::json ask(const std::string& line) {
    const auto reply = child.request(line, 15s);
    if (!reply) return nlohmann::json::object();
    auto parsed = nlohmann::json::parse(*reply, nullptr, false);
    if (parsed.is_object()) return parsed;
    ADD_FAILURE() << "the peer answered \"" << line << "\" with: " << *reply;
    return nlohmann::json::object();
  }
  // Runs a page command in the peer's engine.
  nlohmann::json command(const std::string& name, const nlohmann::json& args) { return ask("cmd " + name + " " + args.dump()); }
  // Asks for the status until `done` holds; the last status.
  template <class F>
  nlohmann::json wait_status(F done, std::chrono::seconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    nlohmann::json s;
    while (std::chrono::steady_clock::now() < end) {
      s = ask("status");
      if (s.is_object() && s.value("ok", false) && done(s)) return s;
      std::this_thread::sleep_for(100ms);
    }
    return s;
  }
  ~Peer() {
    if (child.ok()) ask("stop");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

inline bool lists(const nlohmann::json& s, std::initializer_list<const char*> names) {
  if (!s.contains("members")) return false;
  for (const char* n : names)
    if (std::find(s["members"].begin(), s["members"].end(), n) == s["members"].end()) return false;
  return s["members"].size() == names.size();
}

}  // namespace vt::e2e
