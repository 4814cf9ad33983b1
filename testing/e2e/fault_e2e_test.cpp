// The bad road: two engines in one room through the relay stand-in while it loses, duplicates,
// reorders and delays what it sends by a known time, jumps its sequence numbers, and a third
// address floods both engines with junk. Both must stay in the room, keep hearing each other's
// tone, and measure the round trip as the known delay. The figures are printed for the record.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/wire/packet.h"
#include "engine/session/session_test_fixture.h"
#include "platform/net/udp.h"
#include "testing/e2e/peer_driver.h"

namespace vt::e2e {
namespace {

constexpr double kDelayMs = 40;         // added by the relay to everything it sends
constexpr auto kFaultTime = 8s;         // how long the road stays bad

struct Member {
  int id = 0;
  std::uint16_t port = 0;
  std::uint16_t key_id = 0;
  std::uint64_t audio_sent = 0;  // audio datagrams the relay has sent it
};

// The relay's view of a member by name.
Member member_of(const nlohmann::json& status, const std::string& name) {
  for (const auto& room : status.value("rooms", nlohmann::json::array()))
    for (const auto& m : room.value("members", nlohmann::json::array()))
      if (m.value("name", "") == name)
        return {m.value("id", 0), m.value("port", std::uint16_t(0)), m.value("key_id", std::uint16_t(0)),
                m.value("audio_sent", std::uint64_t(0))};
  return {};
}

// Datagrams from an address that is not the relay's: random bytes, and forged link datagrams
// with the member's key id that no key opens.
void send_junk(const udp::Socket& from, const std::vector<udp::Address>& to, const std::vector<Member>& members,
               int count, std::mt19937& rng) {
  std::array<std::uint8_t, 600> buf{};
  for (int i = 0; i < count; ++i) {
    for (std::size_t t = 0; t < to.size(); ++t) {
      const std::size_t size = 1 + rng() % 300;
      for (std::size_t b = 0; b < size; ++b) buf[b] = std::uint8_t(rng());
      if (i % 2 == 0 && size >= packet::kMinSealedBytes)
        packet::write_header(std::span<std::uint8_t, packet::kHeaderBytes>(buf.data(), packet::kHeaderBytes),
                             packet::DatagramType(i % 4 == 0 ? 1 : 2), members[t].key_id, std::uint32_t(rng()));
      (void)from.send_to(std::span<const std::uint8_t>(buf.data(), size), to[t]);
    }
    std::this_thread::sleep_for(2ms);
  }
}

bool hears(const nlohmann::json& s, double hz) {
  return s.value("rms", 0.0) > 0.05 && std::abs(s.value("peak_hz", 0.0) - hz) < 12.0;
}

bool in_room(const nlohmann::json& s) {
  return s.value("registered", false) && !s.value("ended", true) && lists(s, {"carol", "dave"});
}

TEST(FaultEndToEnd, TwoEnginesStayInTheRoomOnABadRoad) {
  session::testing::Standins standins;
  standins.start();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_NE(standins.api_do(R"({"cmd":"add_room","code":"ABC234"})").find("\"ok\":true"), std::string::npos);
  const auto dir = std::filesystem::temp_directory_path();
  const auto tone_c = dir / ("vt-fault-e2e-660-" + std::to_string(::getpid()) + ".wav");
  const auto tone_d = dir / ("vt-fault-e2e-880-" + std::to_string(::getpid()) + ".wav");
  write_tone(tone_c, 660, 40);
  write_tone(tone_d, 880, 40);

  Peer carol, dave;
  carol.start("carol", standins.url, tone_c);
  dave.start("dave", standins.url, tone_d);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  for (Peer* p : {&carol, &dave}) ASSERT_EQ(p->ask("join ABC234").value("ok", false), true);
  for (Peer* p : {&carol, &dave}) ASSERT_TRUE(in_room(p->wait_status(in_room))) << p->ask("status").dump();
  ASSERT_TRUE(hears(carol.wait_status([](const auto& s) { return hears(s, 880); }), 880));
  ASSERT_TRUE(hears(dave.wait_status([](const auto& s) { return hears(s, 660); }), 660));

  const auto relay_status = nlohmann::json::parse(standins.relay_do(R"({"cmd":"status"})"), nullptr, false);
  const std::vector<Member> members{member_of(relay_status, "carol"), member_of(relay_status, "dave")};
  for (const Member& m : members) ASSERT_NE(m.port, 0) << relay_status.dump();
  const nlohmann::json before[2] = {carol.ask("status"), dave.ask("status")};

  // The bad road: audio lost, doubled, reordered and late; control datagrams (pongs among them)
  // late by the same known time.
  const int for_ms = int(std::chrono::milliseconds(kFaultTime).count()) + 4000;
  for (const char* kind : {"audio", "control"}) {
    nlohmann::json fault{{"cmd", "fault"}, {"kind", kind}, {"delay_ms", kDelayMs}, {"for_ms", for_ms}, {"seed", 7}};
    if (std::string(kind) == "audio") {
      fault["loss"] = 0.05;
      fault["dup"] = 0.05;
      fault["reorder"] = 0.02;
    }
    ASSERT_NE(standins.relay_do(fault.dump()).find("\"ok\":true"), std::string::npos);
  }
  // The relay's sequence numbers jump far ahead on both links.
  for (const Member& m : members)
    ASSERT_NE(standins.relay_do(nlohmann::json{{"cmd", "jump"}, {"member", m.id}, {"by", 100000}}.dump()).find("\"ok\":true"),
              std::string::npos);
  // Junk from another address for most of the bad time.
  auto junk = udp::Socket::bind(*udp::Address::parse("127.0.0.1", 0));
  ASSERT_TRUE(junk) << junk.error();
  std::vector<udp::Address> targets;
  for (const Member& m : members) targets.push_back(*udp::Address::parse("127.0.0.1", m.port));
  std::mt19937 rng(11);
  Peer* peers[2] = {&carol, &dave};
  // The round trips each engine measures on the bad road, read from its status meanwhile; a
  // reading from the first 1.5 s may come from a pong sent before the delay began.
  std::vector<double> rtts[2];
  std::atomic<bool> reading{true};
  std::thread reader([&, from = std::chrono::steady_clock::now() + 1500ms] {
    double last[2] = {-1, -1};
    while (reading.load()) {
      for (int i = 0; i < 2; ++i) {
        const auto s = peers[i]->ask("status");
        if (!s.contains("rtt_ms") || !s["rtt_ms"].is_number() || s["rtt_ms"].get<double>() == last[i]) continue;
        last[i] = s["rtt_ms"].get<double>();
        if (std::chrono::steady_clock::now() >= from) rtts[i].push_back(last[i]);
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  send_junk(*junk, targets, members, 1500, rng);
  std::this_thread::sleep_until(start + kFaultTime);
  reading.store(false);
  reader.join();

  // Still in the room, the other's tone still arriving, the round trip the known delay: never
  // less, and at its least (the reading a busy machine disturbs least) not much more.
  const auto rtt_known = [](const std::vector<double>& seen) {
    if (seen.empty()) return false;
    const double least = *std::min_element(seen.begin(), seen.end());
    return least >= kDelayMs - 1 && least <= kDelayMs + 30;
  };
  const double other_hz[2] = {880, 660};
  const double bad_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (int i = 0; i < 2; ++i) {
    const auto s = peers[i]->wait_status([&](const nlohmann::json& s) { return in_room(s) && hears(s, other_hz[i]); });
    const std::uint64_t received = s.value("received", 0ull) - before[i].value("received", 0ull);
    const auto relay_now = nlohmann::json::parse(standins.relay_do(R"({"cmd":"status"})"), nullptr, false);
    const std::uint64_t relayed = member_of(relay_now, i == 0 ? "carol" : "dave").audio_sent - members[i].audio_sent;
    const nlohmann::json other = peers[1 - i]->ask("status");
    const std::uint64_t sent = other.value("sent", 0ull) - before[1 - i].value("sent", 0ull);
    const std::uint64_t lost = s.value("lost", 0ull) - before[i].value("lost", 0ull);
    const std::uint64_t underruns = s.value("underruns", 0ull) - before[i].value("underruns", 0ull);
    std::string seen;
    for (const double r : rtts[i]) seen += (seen.empty() ? "" : " ") + fmt::format("{:.1f}", r);
    std::printf("fault run %s: frames the other sent %llu, the relay passed on %llu, received %llu, concealed %llu, underruns %llu, "
                "round trips %s ms (relay delay %.0f ms), %.1f s\n",
                i == 0 ? "carol" : "dave", static_cast<unsigned long long>(sent), static_cast<unsigned long long>(relayed),
                static_cast<unsigned long long>(received),
                static_cast<unsigned long long>(lost),
                static_cast<unsigned long long>(underruns), seen.c_str(), kDelayMs, bad_seconds);
    EXPECT_TRUE(in_room(s)) << s.dump();
    EXPECT_TRUE(hears(s, other_hz[i])) << s.dump();
    // At least half the frames the relay sent it meanwhile (some doubled, the last ones still on
    // the way); how much the stand-in and the other engine get through on a busy machine is
    // not this engine's business.
    EXPECT_GT(relayed, 0u) << relay_now.dump();
    EXPECT_GE(double(received), 0.5 * double(relayed)) << s.dump();
    EXPECT_TRUE(rtt_known(rtts[i])) << "round trips " << seen << " ms, relay delay " << kDelayMs << " ms";
  }
  // The relay still holds both, and each engine ends cleanly: a sanitizer's report (a memory
  // fault, a leak at the end) would end its process with a failure instead.
  const auto after = nlohmann::json::parse(standins.relay_do(R"({"cmd":"status"})"), nullptr, false);
  for (const char* name : {"carol", "dave"}) EXPECT_NE(member_of(after, name).port, 0) << name << after.dump();
  for (Peer* p : peers) {
    EXPECT_EQ(p->ask("stop").value("stopped", false), true);
    const auto status = p->child.stop(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  }
  std::filesystem::remove(tone_c);
  std::filesystem::remove(tone_d);
}

}  // namespace
}  // namespace vt::e2e
