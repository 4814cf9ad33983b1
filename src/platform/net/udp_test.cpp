#include "platform/net/udp.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace vt::udp {
namespace {

Socket bound(std::string_view host) {
  auto a = Address::parse(host, 0);
  EXPECT_TRUE(a.has_value());
  auto s = Socket::bind(*a);
  EXPECT_TRUE(s.has_value()) << s.error();
  return std::move(*s);
}

TEST(Udp, ParseTable) {
  struct Case {
    const char* name;
    const char* host;
    bool ok, v4;
  };
  const Case cases[] = {
      {"v4", "127.0.0.1", true, true},
      {"v6", "::1", true, false},
      {"name is not an address", "localhost", false, false},
      {"empty", "", false, false},
      {"port inside", "127.0.0.1:80", false, false},
  };
  for (const Case& c : cases) {
    auto a = Address::parse(c.host, 4242);
    ASSERT_EQ(a.has_value(), c.ok) << c.name;
    if (!a) continue;
    EXPECT_EQ(a->is_ipv4(), c.v4) << c.name;
    EXPECT_EQ(a->port(), 4242) << c.name;
    EXPECT_EQ(a->system_length(), c.v4 ? 16u : 28u) << c.name;
  }
}

TEST(Udp, EmptySocketGivesNothing) {
  Socket s = bound("127.0.0.1");
  std::array<std::uint8_t, 64> buf{};
  EXPECT_FALSE(s.recv_from(buf).has_value());
}

TEST(Udp, RoundTripNamesTheSender) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    Socket a = bound(host);
    Socket b = bound(host);
    const Address to = *b.local_address();
    const Address from = *a.local_address();
    const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5};
    ASSERT_TRUE(a.send_to(bytes, to)) << host;
    std::array<std::uint8_t, 64> buf{};
    std::optional<Datagram> d;
    for (int i = 0; i < 1000 && !d; ++i) d = b.recv_from(buf);  // loopback: at once
    ASSERT_TRUE(d.has_value()) << host;
    EXPECT_EQ(d->length, 5u);
    EXPECT_FALSE(d->truncated);
    ASSERT_TRUE(d->from.has_value());
    EXPECT_EQ(*d->from, from) << d->from->text();
    EXPECT_NE(*d->from, to);
  }
}

// A larger receive buffer keeps a burst that the system's default would partly drop.
TEST(Udp, ALargerReceiveBufferKeepsAWholeBurst) {
  Socket a = bound("127.0.0.1");
  Socket b = bound("127.0.0.1");
  ASSERT_TRUE(b.set_receive_buffer(4u << 20));
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4};
  constexpr int kBurst = 1000;
  for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(a.send_to(bytes, *b.local_address())) << i;
  std::array<std::uint8_t, 8> buf{};
  int got = 0;
  while (b.recv_from(buf)) ++got;
  EXPECT_EQ(got, kBurst);
}

TEST(Udp, LongDatagramIsMarkedTruncated) {
  Socket a = bound("127.0.0.1");
  Socket b = bound("127.0.0.1");
  const std::vector<std::uint8_t> bytes(100, 7);
  ASSERT_TRUE(a.send_to(bytes, *b.local_address()));
  std::array<std::uint8_t, 10> buf{};
  std::optional<Datagram> d;
  for (int i = 0; i < 1000 && !d; ++i) d = b.recv_from(buf);
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->truncated);
  EXPECT_EQ(d->length, 10u);
}

// A reader draining the socket: the waiting datagrams in order, each with its own length,
// truncation and sender, never more than asked; then nothing.
TEST(Udp, RecvManyTakesWhatWaitsInOrder) {
  Socket a = bound("127.0.0.1");
  Socket b = bound("127.0.0.1");
  const std::vector<std::vector<std::uint8_t>> sent = {{1}, {2, 2, 2, 2, 2}, std::vector<std::uint8_t>(100, 3)};
  for (const auto& bytes : sent) ASSERT_TRUE(a.send_to(bytes, *b.local_address()));
  std::array<std::array<std::uint8_t, 64>, 4> storage{};
  const std::array<std::span<std::uint8_t>, 4> buffers = {storage[0], storage[1], storage[2], storage[3]};
  std::vector<Datagram> got;
  for (int i = 0; i < 1000 && got.size() < sent.size(); ++i) {  // loopback: at once
    std::array<Datagram, 2> two;  // fewer places than buffers: no more than two a call
    const std::size_t n = b.recv_many(buffers, two);
    ASSERT_LE(n, 2u);
    for (std::size_t k = 0; k < n; ++k) {
      EXPECT_EQ(storage[k][0], sent[got.size()][0]) << "datagram " << got.size() << " into buffer " << k;
      got.push_back(two[k]);
    }
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].length, 1u);
  EXPECT_EQ(got[1].length, 5u);
  EXPECT_EQ(got[2].length, 64u);
  EXPECT_FALSE(got[1].truncated);
  EXPECT_TRUE(got[2].truncated);
  for (const Datagram& d : got) {
    ASSERT_TRUE(d.from.has_value());
    EXPECT_EQ(*d.from, *a.local_address());
  }
  std::array<Datagram, 4> more;
  EXPECT_EQ(b.recv_many(buffers, more), 0u);
}

TEST(Udp, DuplicateSendsFromTheSameAddress) {
  Socket a = bound("127.0.0.1");
  Socket b = bound("127.0.0.1");
  auto dup = a.duplicate();
  ASSERT_TRUE(dup.has_value());
  const std::vector<std::uint8_t> bytes = {9};
  ASSERT_TRUE(dup->send_to(bytes, *b.local_address()));
  std::array<std::uint8_t, 8> buf{};
  std::optional<Datagram> d;
  for (int i = 0; i < 1000 && !d; ++i) d = b.recv_from(buf);
  ASSERT_TRUE(d && d->from);
  EXPECT_EQ(*d->from, *a.local_address());
}

// Windows fails the receive after a send that drew a port-unreachable report, unless told not
// to; a draining reader would take that for an empty socket and leave the datagram waiting.
TEST(Udp, ASendToAGonePeerDoesNotHideTheNextDatagram) {
  Socket a = bound("127.0.0.1");
  Socket b = bound("127.0.0.1");
  Address gone;
  {
    Socket c = bound("127.0.0.1");
    gone = *c.local_address();
  }
  const std::vector<std::uint8_t> bytes = {3};
  ASSERT_TRUE(a.send_to(bytes, gone));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the report comes back
  ASSERT_TRUE(b.send_to(bytes, *a.local_address()));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::array<std::uint8_t, 8> buf{};
  const std::optional<Datagram> d = a.recv_from(buf);  // one read, as the draining reader does
  ASSERT_TRUE(d.has_value());
  ASSERT_TRUE(d->from.has_value());
  EXPECT_EQ(*d->from, *b.local_address());
}

#if defined(_WIN32)
// Windows keeps no arrival stamps for this kind of read: a datagram counts as arriving when it
// is read, on the clock the reader takes as its base.
TEST(Udp, WithoutStampsADatagramCountsAsArrivingWhenRead) {
  Socket a = bound("127.0.0.1");
  Socket b = bound("127.0.0.1");
  const std::vector<std::uint8_t> bytes = {1};
  ASSERT_TRUE(a.send_to(bytes, *b.local_address()));
  std::array<std::uint8_t, 8> buf{};
  std::optional<Datagram> d;
  for (int i = 0; i < 1000 && !d; ++i) d = b.recv_from(buf);
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(d->stamp_ns.has_value());

  const std::uint64_t before = stamp_now();
  const std::uint64_t wall_us = process::unix_time_us();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const std::uint64_t after = stamp_now();
  EXPECT_GE(after - before, 30'000'000u) << "nanoseconds";
  EXPECT_LT(after - before, 10'000'000'000u);
  EXPECT_LT(before / 1000 > wall_us ? before / 1000 - wall_us : wall_us - before / 1000, 1'000'000u)
      << "the process's own clock";
}
#else
// Linux turns arrival stamping on a moment after the first socket asks for it (when no other socket
// on the machine has); until then datagrams are stamped when read. Waits, bounded, for real stamps.
bool arrival_stamps_on(const Socket& a, const Socket& b) {
  const std::vector<std::uint8_t> probe = {0};
  std::array<std::uint8_t, 8> buf{};
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (!a.send_to(probe, *b.local_address())) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::optional<Datagram> d;
    for (int i = 0; i < 1000 && !d; ++i) d = b.recv_from(buf);
    if (!d || !d->stamp_ns) return false;
    if (stamp_now() - *d->stamp_ns >= 1'000'000u) return true;
  }
  return false;
}

TEST(Udp, StampTellsHowLongADatagramWaited) {
  Socket a = bound("127.0.0.1");
  Socket b = bound("127.0.0.1");
  ASSERT_TRUE(arrival_stamps_on(a, b)) << "datagrams are stamped on arrival within a second";
  const std::vector<std::uint8_t> bytes = {1};
  const std::uint64_t before = stamp_now();
  ASSERT_TRUE(a.send_to(bytes, *b.local_address()));
  // A reader that comes late, as an audio callback after a scheduling hiccup does.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  std::array<std::uint8_t, 8> buf{};
  std::optional<Datagram> d;
  for (int i = 0; i < 1000 && !d; ++i) d = b.recv_from(buf);
  const std::uint64_t after = stamp_now();
  ASSERT_TRUE(d.has_value());
  ASSERT_TRUE(d->stamp_ns.has_value());
  EXPECT_GE(*d->stamp_ns, before);
  EXPECT_GE(after - *d->stamp_ns, 30'000'000u) << "the wait in the queue is visible";
}
#endif

}  // namespace
}  // namespace vt::udp
