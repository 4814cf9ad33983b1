// Cross tests of the room datagrams against the independent Python reference
// (testing/wire_ref.py), run as a child process that answers one JSON line per request.
// Each direction is checked with the other side's code: what the client seals the
// reference opens as the relay would, and what the reference seals as the relay the
// client's readers accept.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/control/control.h"
#include "core/wire/crypto.h"
#include "core/wire/link.h"
#include "core/wire/packet.h"

// Checks the client's datagram code against a second implementation that runs in a process of its
// own. RefServer owns that process and the two pipes to it, and trades one JSON line for another;
// the WireCross fixture starts one for each test and turns a broken exchange into a test failure.
// Both sides work from the same fixed keys, made from a seed byte, and bytes travel as hex text. A
// link::LinkCrypto counts what it seals and remembers what it opened, so the order of the calls
// within a test decides which sequence numbers are expected. `environ` hands this program's
// environment on to the child.
extern char** environ;

namespace vt {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::json;

// The Python reference as a child process: one JSON request line in, one reply line out.
class RefServer {
 public:
  // Copying is ruled out because the object owns a process and two descriptors: a second owner
  // would close and reap them twice.
  RefServer() = default;
  RefServer(const RefServer&) = delete;
  RefServer& operator=(const RefServer&) = delete;
  ~RefServer() { stop(); }

  // Starts `VT_PYTHON wire_ref.py serve`; the error text says what failed.
  std::optional<std::string> start() {
    int in[2], out[2];
    // Close-on-exec keeps the pipes' original descriptors out of the child. If it inherited the
    // write end of its own input, closing ours in stop() would not end that input. The copies made
    // by dup2 below do not carry the flag and survive the exec.
    if (pipe2(in, O_CLOEXEC) != 0) return "pipe: " + std::string(std::strerror(errno));
    if (pipe2(out, O_CLOEXEC) != 0) {
      // The first pipe is not in the members yet, so stop() would not close it.
      close(in[0]);
      close(in[1]);
      return "pipe: " + std::string(std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // posix_spawn does not search PATH, so this must be a path to the interpreter and not a bare
    // name.
    std::string python = VT_PYTHON;
    std::string script = std::string(VT_SOURCE_DIR) + "/testing/wire_ref.py";
    std::string serve = "serve";
    // The argument list wants writable char pointers and a null at its end; the three strings are
    // locals so that they outlive the spawn.
    char* argv[] = {python.data(), script.data(), serve.data(), nullptr};
    int rc = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent lets go of the child's two ends. With out[1] still open here, read_line() would
    // never see the end of the output when the child dies, and would wait out its time limit.
    close(in[0]);
    close(out[1]);
    // Stored before the result is looked at, so that stop() closes both descriptors after a failed
    // spawn too.
    to_child_ = in[1];
    from_child_ = out[0];
    // posix_spawn returns its error number and does not report it through errno.
    if (rc != 0) {
      // After a failure the value in pid_ is not to be relied on; -1 keeps stop() from waiting
      // for, or killing, some process that is not ours.
      pid_ = -1;
      return "posix_spawn: " + std::string(std::strerror(rc));
    }
    return std::nullopt;
  }

  // Sends one request and waits (bounded) for its reply; a null value on any failure,
  // with the reason in `error()`.
  Json call(const Json& request) {
    // dump() without an indent writes one line and escapes line breaks inside strings, so the
    // added newline is the one that ends the request.
    std::string line = request.dump() + "\n";
    if (!write_all(line)) return nullptr;
    std::optional<std::string> reply = read_line();
    if (!reply) return nullptr;
    // The last argument turns exceptions off: bad text comes back as a discarded value, which is
    // tested next.
    Json parsed = Json::parse(*reply, nullptr, false);
    if (parsed.is_discarded()) {
      error_ = "reply is not JSON: " + *reply;
      return nullptr;
    }
    return parsed;
  }

  const std::string& error() const { return error_; }

  // Runs twice in a normal test, from TearDown() and from the destructor. The descriptors and pid_
  // are set to -1 on the way, so the second call does nothing.
  void stop() {
    if (to_child_ >= 0) close(to_child_);
    if (from_child_ >= 0) close(from_child_);
    to_child_ = from_child_ = -1;
    if (pid_ > 0) {
      // End of input ends the server; give it a moment, then make sure.
      for (int i = 0; i < 50; ++i) {
        // With WNOHANG the call returns 0 while the child still runs. Fifty turns of 10 ms give it
        // about half a second.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          return;
        }
        usleep(10'000);
      }
      kill(pid_, SIGKILL);
      // The wait after the kill may block, but not for long, and it is needed: without it the
      // child would stay behind as a zombie.
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  // For write_all() this is the limit of each wait for room in the pipe; for read_line() it covers
  // the whole reply.
  static constexpr int kTimeoutMs = 10'000;

  // Loops because write() may take just part of the data; what it took is cut from the front, and
  // the rest waits for room again.
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      pollfd p{to_child_, POLLOUT, 0};
      // A result of 0 means the time ran out. When the child has closed its input, poll() can
      // return with an error flag and no POLLOUT, which ends here as well.
      if (poll(&p, 1, kTimeoutMs) <= 0 || !(p.revents & POLLOUT)) {
        error_ = "reference server does not take input";
        return false;
      }
      ssize_t n = write(to_child_, data.data(), data.size());
      if (n <= 0) {
        error_ = "write to reference server: " + std::string(std::strerror(errno));
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Returns one line without its newline. Bytes that came after the newline stay in buffer_ for
  // the next call, which is why the buffer is searched before anything is read.
  std::optional<std::string> read_line() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    for (;;) {
      if (std::size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      // Worked out anew on each turn from the one deadline, so a reply that trickles in cannot
      // stretch the wait.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{from_child_, POLLIN, 0};
      // The test for time left must come before poll(), which takes a negative timeout as a wait
      // without end.
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        error_ = "no reply from reference server in time";
        return std::nullopt;
      }
      char chunk[4096];
      ssize_t n = read(from_child_, chunk, sizeof chunk);
      // A result of 0 is the end of the output: the child has closed it or has ended.
      if (n <= 0) {
        error_ = "reference server closed its output";
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // -1 means there is no child to reap.
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  // What has been read from the child and not yet handed out as a line.
  std::string buffer_;
  // Holds the reason of the latest failure. A success does not clear it, so it has a meaning just
  // after a failed call.
  std::string error_;
};

// Two lower-case digits a byte, high half first: 0x0B gives "0b". The tests compare this text
// directly with the reference's, so case and layout matter.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Takes the text's bytes as they stand, so a character outside ASCII gives one pair of digits for
// every byte of its encoding.
std::string hex(std::string_view text) {
  return hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The reverse of hex(): "0a0b" gives 10 and 11. An odd digit at the end is dropped, and a pair
// such as "zz" makes std::stoi throw.
Bytes unhex(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// Byte i is first + 7 * i, cut to eight bits: 0x11 gives 0x11, 0x18, 0x1F and so on. No byte
// repeats within a key, so swapped or shifted bytes would show.
crypto::Key key_from(std::uint8_t first) {
  std::array<std::uint8_t, 32> raw{};
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(first + i * 7);
  return crypto::Key(raw);
}

// Byte i is first ^ (i * 29), cut to eight bits: 0x5A gives 0x5A, 0x47, 0x60 and so on.
packet::Salt salt_from(std::uint8_t first) {
  packet::Salt salt{};
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(first ^ (i * 29));
  return salt;
}

control::Control refused_full() { return {control::Refused{control::RefuseReason::full}}; }

// Gives each test a reference process of its own, so nothing the reference might remember passes
// from one test to the next. Tests talk to it through call() when they want the whole reply, and
// through datagram() when they want bytes to feed to the client.
class WireCross : public ::testing::Test {
 protected:
  void SetUp() override {
    // A reference that dies must fail the test, not end the program on a write.
    signal(SIGPIPE, SIG_IGN);
    std::optional<std::string> error = ref_.start();
    // A fatal failure in SetUp() makes GoogleTest skip the test's body, so no test runs without
    // its reference.
    ASSERT_FALSE(error) << *error;
  }
  void TearDown() override { ref_.stop(); }

  // One request; a transport failure is a test failure and reads as {"ok":false}.
  Json call(const Json& request) {
    Json reply = ref_.call(request);
    if (reply.is_object()) return reply;
    ADD_FAILURE() << ref_.error() << " (request " << request.dump() << ")";
    return Json{{"ok", false}, {"error", ref_.error()}};
  }

  // A request whose answer must be a datagram.
  Bytes datagram(const Json& request) {
    // An answer without "ok" counts as a refusal. The test gets an empty datagram then and has to
    // check for it before going on.
    Json reply = call(request);
    if (reply.value("ok", false) && reply.contains("datagram"))
      return unhex(reply["datagram"].get<std::string>());
    ADD_FAILURE() << "no datagram for " << request.dump() << ": " << reply.dump();
    return {};
  }

  static void install(link::LinkCrypto& link, std::uint16_t key_id, const crypto::Key& key) {
    // ASSERT_TRUE needs a function that returns void, and it leaves just this helper: the test is
    // marked as failed but carries on.
    ASSERT_TRUE(link::install_key(link, key_id, key.view()).has_value());
  }

  RefServer ref_;
};

// ---- audio -----------------------------------------------------------------------------

TEST_F(WireCross, AudioSealedByTheClientOpensAtTheRelay) {
  struct Case {
    const char* name;
    packet::AudioCodec codec;
    unsigned channels;
    std::size_t length;
  };
  // The PCM lengths follow from two bytes a sample: 256 mono samples are 512 bytes, and two stereo
  // frames are 2 * 2 * 2 = 8.
  const Case cases[] = {
      {"opus mono, largest encoder frame", packet::AudioCodec::opus, 1, 26},
      {"opus stereo, one byte", packet::AudioCodec::opus, 2, 1},
      {"pcm mono, 256 samples", packet::AudioCodec::pcm16, 1, 512},
      {"pcm stereo, two frames", packet::AudioCodec::pcm16, 2, 8},
  };
  const crypto::Key key = key_from(0x11);
  link::LinkCrypto link;
  install(link, 0x0102, key);
  // The first datagram sealed after a key is installed has number 1. One link serves all the
  // cases, so the number goes up by one with each.
  std::uint32_t expected_sequence = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes payload(c.length);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 3 + 1);
    std::array<std::uint8_t, packet::kMaxAudioDatagram> out{};
    // Both counters lie above the range of a signed 32-bit number, so a side that read them as
    // signed would give another value.
    const std::uint32_t frame = 0x80000000u + expected_sequence;
    const std::uint32_t clock = 0xFFFFFF00u + expected_sequence;
    std::size_t n = packet::seal_audio(link, frame, clock, c.codec, c.channels, payload, out);
    // An audio datagram is 36 bytes longer than its payload, ten more than the 26 a control
    // datagram adds to its text.
    ASSERT_EQ(n, c.length + 36);
    const Bytes dg(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));

    Json reply = call({{"op", "open_audio"}, {"key", hex(key.view())}, {"datagram", hex(dg)}});
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["key_id"], 0x0102);
    EXPECT_EQ(reply["seq"], expected_sequence);
    EXPECT_EQ(reply["frame"], frame);
    EXPECT_EQ(reply["clock"], clock);
    EXPECT_EQ(reply["codec"], static_cast<int>(c.codec));
    EXPECT_EQ(reply["channels"], c.channels);
    // The mask 0xE000 picks out bits 13, 14 and 15 and leaves the others out of the comparison.
    EXPECT_EQ(reply["flags"].get<int>() & 0xE000, 0) << "bits 13 to 15 are not the client's";
    EXPECT_EQ(reply["payload"], hex(payload));

    // The client's nonce, not the relay's: the same bytes do not open as relay-sealed.
    Json wrong = call({{"op", "open_link"}, {"key", hex(key.view())}, {"dir", "relay"},
                       {"datagram", hex(dg)}});
    EXPECT_EQ(wrong["ok"], false);
    // Goes up once a case, as the attempt with the wrong direction took place at the reference and
    // used no number of this link.
    ++expected_sequence;
  }
}

TEST_F(WireCross, BundleSealedByTheRelayWalksAtTheClient) {
  const crypto::Key key = key_from(0x21);
  link::LinkCrypto link;
  install(link, 0x0777, key);
  // Five entries of which at most three reach the callback: the second is skipped, the fifth ends
  // the walk, and the third, marked as the listener's own stream, depends on `hear_self`.
  const Json entries = Json::array({
      {{"source", 3}, {"frame", 0xFFFFFFFFu}, {"codec", 1}, {"channels", 2},
       {"payload", "a1a2a3"}, {"clock", 0x01020304}},
      // codec bits 3: skipped, and the walk goes on
      {{"raw", hex(Bytes{0x02, 0x0C, 1, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0xEE, 0xEE})}},
      {{"source", 9}, {"frame", 17}, {"codec", 1}, {"channels", 1}, {"payload", "b0"},
       {"own", true}},
      {{"source", 0xFFFF}, {"frame", 5}, {"codec", 0}, {"channels", 2},
       {"payload", "0100020003000400"}},
      // declares 5 payload bytes, carries 2: ends the walk
      {{"raw", hex(Bytes{0x05, 0x04, 1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0xDD, 0xDD})}},
  });
  Bytes dg = datagram({{"op", "seal_bundle"}, {"key", hex(key.view())}, {"key_id", 0x0777},
                       {"seq", 1}, {"relay_time", 0xCAFEBABEu}, {"entries", entries}});
  ASSERT_FALSE(dg.empty());
  // Kept from before the opening, so that the replay further down offers the datagram exactly as
  // it arrived.
  Bytes copy = dg;

  std::optional<link::Opened> opened = link::open(link, dg);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->type, 0);
  // Holds values copied out of an entry, the payload as hex text, so nothing here points into the
  // entry once the callback has returned.
  struct Seen {
    std::uint16_t source;
    std::uint32_t frame;
    int codec;
    int channels;
    bool own;
    std::string payload;
  };
  // The same opened payload is walked twice, so the walk must leave it as it found it.
  for (bool hear_self : {false, true}) {
    SCOPED_TRACE(hear_self ? "hear self" : "not hearing self");
    std::vector<Seen> seen;
    std::optional<std::uint32_t> stamp =
        packet::walk_bundle(opened->payload, hear_self, [&](const packet::BundleEntry& e) {
          seen.push_back({e.source_id, e.frame_counter, static_cast<int>(e.codec), e.channels,
                          e.own_stream, hex(e.payload)});
        });
    // The relay's time comes back although the last entry was broken: a walk that ends early still
    // counts as a bundle.
    ASSERT_EQ(stamp, 0xCAFEBABEu);
    std::vector<std::uint16_t> sources;
    for (const Seen& s : seen) sources.push_back(s.source);
    if (hear_self) {
      ASSERT_EQ(sources, (std::vector<std::uint16_t>{3, 9, 0xFFFF}));
      EXPECT_TRUE(seen[1].own);
      EXPECT_EQ(seen[1].payload, "b0");
    } else {
      // The client's own entry is left out without ending the walk, for the entry after it still
      // arrives.
      ASSERT_EQ(sources, (std::vector<std::uint16_t>{3, 0xFFFF}));
    }
    // The first and the last entry seen are the same in both passes, so these checks stand outside
    // the branch.
    EXPECT_EQ(seen.front().frame, 0xFFFFFFFFu);
    EXPECT_EQ(seen.front().codec, 1);
    EXPECT_EQ(seen.front().channels, 2);
    EXPECT_EQ(seen.front().payload, "a1a2a3");
    EXPECT_EQ(seen.back().frame, 5u);
    EXPECT_EQ(seen.back().codec, 0);
    EXPECT_EQ(seen.back().channels, 2);
    EXPECT_EQ(seen.back().payload, "0100020003000400");
  }

  // The same datagram again is a replay; the next sequence number opens.
  EXPECT_FALSE(link::open(link, copy));
  Bytes empty = datagram({{"op", "seal_bundle"}, {"key", hex(key.view())}, {"key_id", 0x0777},
                          {"seq", 2}, {"relay_time", 7}, {"entries", Json::array()}});
  // The 26 bytes that a sealed datagram adds, and 4 for the relay's time.
  ASSERT_EQ(empty.size(), 30u);
  opened = link::open(link, empty);
  ASSERT_TRUE(opened);
  int entries_seen = 0;
  // A bundle without entries is still a good one: the stamp comes back and the callback is not
  // called.
  EXPECT_EQ(packet::walk_bundle(opened->payload, true, [&](const auto&) { ++entries_seen; }), 7u);
  EXPECT_EQ(entries_seen, 0);
}

TEST_F(WireCross, TheClientOpensOnlyWhatTheRelaySealedForThisLink) {
  const crypto::Key key = key_from(0x31);
  link::LinkCrypto link;
  install(link, 40, key);
  struct Case {
    const char* name;
    Json request;
  };
  const std::string k = hex(key.view());
  // A key from another seed, for the case in which nothing but the key is wrong.
  const std::string other = hex(key_from(0x32).view());
  const Case cases[] = {
      {"client nonce", {{"key", k}, {"key_id", 40}, {"seq", 3}, {"dir", "client"}}},
      {"other key", {{"key", other}, {"key_id", 40}, {"seq", 3}, {"dir", "relay"}}},
      {"other key id", {{"key", k}, {"key_id", 41}, {"seq", 3}, {"dir", "relay"}}},
      {"sequence 0 belongs to the acknowledgement",
       {{"key", k}, {"key_id", 40}, {"seq", 0}, {"dir", "relay"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases hold the fields in which they differ; the operation, type and body are the same
    // for all and are added to a copy.
    Json request = c.request;
    request["op"] = "seal_link";
    request["type"] = 1;
    request["body"] = hex(std::string_view(R"({"type":"kicked"})"));
    Bytes dg = datagram(request);
    ASSERT_FALSE(dg.empty());
    // Three of these carry number 3, and so does the datagram that must open afterwards. A
    // rejected datagram therefore must not mark its number as seen, or that one would be turned
    // away as a replay.
    EXPECT_FALSE(link::open(link, dg));
  }
  // The control case that does fit, to show the cases above fail for their one reason.
  Bytes dg = datagram({{"op", "seal_link"}, {"key", k}, {"key_id", 40}, {"seq", 3},
                       {"dir", "relay"}, {"type", 1},
                       {"body", hex(std::string_view(R"({"type":"kicked"})"))}});
  std::optional<link::Opened> opened = link::open(link, dg);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->type, 1);
  // Read back as a message as well, to show that the payload is the plain JSON and nothing
  // besides.
  auto message = control::read_json(opened->payload);
  ASSERT_TRUE(message.has_value());
  EXPECT_TRUE(std::holds_alternative<control::Kicked>(message->v));
}

// ---- control datagrams -----------------------------------------------------------------

TEST_F(WireCross, ControlSealedByTheClientOpensAtTheRelay) {
  const crypto::Key key = key_from(0x41);
  link::LinkCrypto link;
  // The highest key id that fits its 16 bits.
  install(link, 0xFFFF, key);

  // Audio and control share one sequence counter.
  std::array<std::uint8_t, packet::kMaxAudioDatagram> audio{};
  const std::array<std::uint8_t, 2> sample{1, 2};
  // Sealed to use up number 1, and sent nowhere; the control datagrams below must then start at 2.
  ASSERT_GT(packet::seal_audio(link, 0, 0, packet::AudioCodec::pcm16, 1, sample, audio), 0u);

  control::Ping ping;
  ping.instrument = "貝斯";
  ping.echo = true;
  ping.roster_seen = 4;
  // The highest 32-bit value, which must appear in the JSON as 4294967295 and not as a negative
  // number.
  ping.t = 0xFFFFFFFFu;
  struct Case {
    const char* name;
    control::Control message;
    std::string_view text;
  };
  // The texts are the exact bytes expected, with the keys in this order and no spaces; fields of
  // the ping that are not set do not appear.
  const Case cases[] = {
      {"ping", {ping}, R"({"type":"ping","instrument":"貝斯","echo":true,"roster_seen":4,"t":4294967295})"},
      {"leave", {control::Leave{}}, R"({"type":"leave"})"},
  };
  std::uint32_t expected_sequence = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Bytes> dg = packet::seal_control(link, c.message);
    ASSERT_TRUE(dg);
    // Text and datagram differ by a fixed 26 bytes, so the length alone already shows whether the
    // JSON has the expected size.
    EXPECT_EQ(dg->size(), c.text.size() + 26);
    Json reply = call({{"op", "open_control"}, {"key", hex(key.view())}, {"dir", "client"},
                       {"datagram", hex(*dg)}});
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["key_id"], 0xFFFF);
    EXPECT_EQ(reply["seq"], expected_sequence++);
    // Compared as bytes and not as parsed JSON, so another order of keys or an added space fails
    // too.
    EXPECT_EQ(reply["body"], hex(c.text)) << "JSON written differently from the message form";
  }
}

TEST_F(WireCross, ControlSealedByTheRelayReadsAtTheClient) {
  const crypto::Key key = key_from(0x51);
  link::LinkCrypto link;
  install(link, 9, key);
  // The keys come in an unusual order, with "type" in third place: the reader must not count on
  // finding it first.
  Bytes dg = datagram({{"op", "seal_control"}, {"key", hex(key.view())}, {"key_id", 9},
                       {"seq", 1}, {"dir", "relay"},
                       {"body", hex(std::string_view(
                                    R"({"members":[],"hold_us":250,"type":"pong","t":77})"))}});
  ASSERT_FALSE(dg.empty());
  // Opens the datagram and sorts it in one step; the bytes it hands back are the JSON itself.
  packet::Received received = packet::receive(link, dg);
  ASSERT_EQ(received.kind, packet::Received::Kind::control);
  auto message = control::read_json(received.bytes);
  ASSERT_TRUE(message.has_value());
  const control::Pong* pong = std::get_if<control::Pong>(&message->v);
  ASSERT_NE(pong, nullptr);
  EXPECT_EQ(pong->t, 77u);
  EXPECT_EQ(pong->hold_us, 250u);
  EXPECT_TRUE(pong->members.empty());
  // Opening has moved the link's receive state on to the number the relay used.
  EXPECT_EQ(link::highest_received(link), 1u);
}

// ---- registration of the room link -----------------------------------------------------

class WireCrossRegistration : public WireCross {
 protected:
  // The ticket's bytes run from 0xC0 to 0xE7, all different, so a ticket that is shifted or cut
  // short does not compare equal.
  WireCrossRegistration() {
    for (std::size_t i = 0; i < ticket_.size(); ++i) ticket_[i] = static_cast<std::uint8_t>(0xC0 + i);
    ping_.t = 1234;
    ping_.instrument = "鼓";
  }

  // Goes in two steps: the ping is sealed with the ticket but without the token, and the token is
  // written in when the datagram is put together. Gives an empty datagram, and a failed test, when
  // either step does not succeed.
  Bytes build(std::uint64_t token) {
    std::optional<Bytes> sealed = packet::seal_register(conn_key_, ticket_, {ping_});
    EXPECT_TRUE(sealed);
    if (!sealed) return {};
    std::optional<Bytes> dg = packet::register_datagram(token, ticket_, *sealed);
    EXPECT_TRUE(dg);
    return dg.value_or(Bytes{});
  }

  Json open_at_relay(const Bytes& dg) {
    return call({{"op", "open_register"}, {"key", hex(conn_key_.view())}, {"datagram", hex(dg)}});
  }

  // Stands for the key the two sides share before the link has one of its own; registration and
  // acknowledgement are both sealed with it.
  const crypto::Key conn_key_ = key_from(0x61);
  std::array<std::uint8_t, 40> ticket_{};
  control::Ping ping_;
  // The exact JSON of ping_ as the constructor fills it. The tests compare bytes and lengths with
  // it, so the two must change together.
  static constexpr std::string_view kPingText = R"({"type":"ping","instrument":"鼓","t":1234})";
};

TEST_F(WireCrossRegistration, TheRelayOpensTheClientsRegistration) {
  Bytes dg = build(0x0123456789ABCDEFull);
  // The ticket ends at byte 60, with the token at bytes 10 to 17 before it; that leaves 16 bytes
  // beyond the length of the ping's text.
  ASSERT_EQ(dg.size(), 76 + kPingText.size());
  Json reply = open_at_relay(dg);
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["token"], 0x0123456789ABCDEFull);
  EXPECT_EQ(reply["ticket"], hex(ticket_));
  // The bytes are compared first and the parsed message after them, so that a difference in
  // spelling can be told from one in content.
  EXPECT_EQ(reply["body"], hex(kPingText));
  EXPECT_EQ(reply["message"], Json::parse(kPingText));
}

TEST_F(WireCrossRegistration, TheTokenIsFreeAndTheTicketIsCovered) {
  Bytes dg = build(0);
  // A token put into the already sealed datagram.
  Bytes retokened = dg;
  // Bytes 10 to 17 are the token, lowest byte first: A0 to A7 written in turn read back as
  // 0xA7A6A5A4A3A2A1A0.
  for (int i = 0; i < 8; ++i) retokened[10 + i] = static_cast<std::uint8_t>(0xA0 + i);
  Json reply = open_at_relay(retokened);
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["token"], 0xA7A6A5A4A3A2A1A0ull);
  // The same bytes but for the token, resealed by the client, are those bytes.
  EXPECT_EQ(build(0xA7A6A5A4A3A2A1A0ull), retokened);

  // Covers the two bytes before the ticket and all 40 of the ticket, 18 to 59. One flipped bit in
  // any of them must keep the reference from opening the datagram.
  for (std::size_t at = 18; at < 20 + ticket_.size(); ++at) {
    SCOPED_TRACE("byte " + std::to_string(at));
    Bytes changed = dg;
    changed[at] ^= 0x10;
    EXPECT_EQ(open_at_relay(changed)["ok"], false);
  }
}

TEST_F(WireCrossRegistration, TheRelaysAcknowledgementInstallsTheKey) {
  Bytes ack = datagram({{"op", "register_ack"}, {"key", hex(conn_key_.view())}, {"key_id", 0x0A0B}});
  ASSERT_EQ(ack.size(), packet::kRegisterAckBytes);
  // The link's own receive path must leave an acknowledgement alone, because the link has no key
  // until read_register_ack() has supplied the id for it.
  EXPECT_EQ(packet::classify(ack), packet::Arrival::unopened);
  std::optional<std::uint16_t> key_id = packet::read_register_ack(ack, conn_key_);
  ASSERT_EQ(key_id, 0x0A0B);

  link::LinkCrypto link;
  // The connection key becomes the link's key, under the id that the relay chose.
  install(link, *key_id, conn_key_);
  std::optional<Bytes> dg = packet::seal_control(link, {control::Leave{}});
  ASSERT_TRUE(dg);
  Json reply = call({{"op", "open_control"}, {"key", hex(conn_key_.view())}, {"dir", "client"},
                     {"datagram", hex(*dg)}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["key_id"], 0x0A0B);
  EXPECT_EQ(reply["seq"], 1) << "sequence 0 of the client belongs to the registration";
}

TEST_F(WireCrossRegistration, AcknowledgementsTheClientIgnores) {
  const std::string k = hex(conn_key_.view());
  struct Case {
    const char* name;
    Json request;
  };
  // Every case spoils one thing in an acknowledgement for key id 5, whose good body is the id
  // again, low byte first: "0500". The third body byte in the first case is what makes it 29 bytes
  // long.
  const Case cases[] = {
      {"29 bytes", {{"key_id", 5}, {"seq", 0}, {"body", "050000"}, {"dir", "relay"}}},
      {"sequence 1", {{"key_id", 5}, {"seq", 1}, {"body", "0500"}, {"dir", "relay"}}},
      {"key id 0", {{"key_id", 0}, {"seq", 0}, {"body", "0000"}, {"dir", "relay"}}},
      {"sealed value differs", {{"key_id", 5}, {"seq", 0}, {"body", "0600"}, {"dir", "relay"}}},
      {"client nonce", {{"key_id", 5}, {"seq", 0}, {"body", "0500"}, {"dir", "client"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json request = c.request;
    request["op"] = "seal_link";
    request["type"] = 3;
    request["key"] = k;
    Bytes dg = datagram(request);
    ASSERT_FALSE(dg.empty());
    EXPECT_FALSE(packet::read_register_ack(dg, conn_key_));
  }
  // Well formed in every way but sealed with another key.
  Bytes other = datagram({{"op", "register_ack"}, {"key", hex(key_from(0x62).view())}, {"key_id", 5}});
  EXPECT_FALSE(packet::read_register_ack(other, conn_key_));
}

TEST_F(WireCross, NoticesFromTheRelay) {
  Bytes token = datagram({{"op", "token_notice"}, {"token", 0xFEDCBA9876543210ull},
                          {"key_id", 77}, {"seq", 9}});
  ASSERT_EQ(token.size(), 18u);
  EXPECT_EQ(packet::read_token_notice(token), 0xFEDCBA9876543210ull);
  // One byte less and one byte more: the reader wants the exact length and does not pass over a
  // surplus.
  Bytes shorter(token.begin(), token.end() - 1);
  Bytes longer = token;
  longer.push_back(0);
  EXPECT_FALSE(packet::read_token_notice(shorter));
  EXPECT_FALSE(packet::read_token_notice(longer));

  Bytes unknown = datagram({{"op", "unknown_link_notice"}, {"key_id", 0xBEEF}});
  ASSERT_EQ(unknown.size(), 6u);
  EXPECT_EQ(packet::read_unknown_link_notice(unknown), 0xBEEF);
  unknown.push_back(0);
  EXPECT_FALSE(packet::read_unknown_link_notice(unknown));

  // 200 lies above 127, so a version byte read as signed would come out negative.
  for (int required : {6, 7, 200}) {
    Bytes version = datagram({{"op", "version_notice"}, {"required", required}});
    ASSERT_EQ(version.size(), 4u);
    EXPECT_EQ(packet::read_version_notice(version), required);
  }
}

// ---- refusal ---------------------------------------------------------------------------

TEST_F(WireCross, RefusalsUnderTheConnectionKey) {
  const crypto::Key conn_key = key_from(0x71);
  struct Case {
    const char* name;
    std::string_view body;
    bool refuses;
  };
  // The last field says whether read_refusal() should give a message. A closing counts as a
  // refusal for one reason and not for the other, so the reader has to look at the reason as well
  // as the type.
  const Case cases[] = {
      {"refused", R"({"type":"refused","why":"full"})", true},
      {"refused, reason first", R"({"why":"foh_taken","type":"refused"})", true},
      {"closed, listening stopped", R"({"type":"closed","why":"listen_stopped"})", true},
      {"closed, time up", R"({"type":"closed","why":"time_up"})", false},
      {"trailing white space", "{\"type\":\"refused\",\"why\":\"full\"} \t\r\n", true},
      {"trailing byte", R"({"type":"refused","why":"full"}x)", false},
      {"unknown reason", R"({"type":"refused","why":"later"})", false},
  };
  std::uint32_t seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The numbers run 0, 1000, 2000 and so on: no link is involved here, and the reader takes a
    // refusal whatever its number.
    Bytes dg = datagram({{"op", "refusal"}, {"key", hex(conn_key.view())}, {"body", hex(c.body)},
                         {"seq", seq++ * 1000}});
    ASSERT_EQ(dg.size(), c.body.size() + 26);
    EXPECT_EQ(packet::classify(dg), packet::Arrival::unopened) << "key id 0 is not opened by the link";
    std::optional<control::Control> message = packet::read_refusal(dg, conn_key);
    EXPECT_EQ(message.has_value(), c.refuses);
  }
  // The loop tests just whether a message comes back; this one is compared in full, and then the
  // same datagram is tried with another key.
  Bytes dg = datagram({{"op", "refusal"}, {"key", hex(conn_key.view())},
                       {"body", hex(std::string_view(R"({"type":"refused","why":"full"})"))}, {"seq", 3}});
  std::optional<control::Control> message = packet::read_refusal(dg, conn_key);
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, refused_full());
  EXPECT_FALSE(packet::read_refusal(dg, key_from(0x72)));
}

// ---- child links -----------------------------------------------------------------------

TEST_F(WireCross, ChildKeysMatchTheRelays) {
  const crypto::Key room_key = key_from(0x81);
  const packet::Salt salt = salt_from(0x5A);
  crypto::Key backing = packet::derive_child_key(room_key, salt, packet::ChildIndex::backing_track);
  crypto::Key metronome = packet::derive_child_key(room_key, salt, packet::ChildIndex::metronome);
  // Key and salt are the same for both, so the index alone has to make the difference.
  EXPECT_NE(backing, metronome);
  // The indexes are written as plain numbers for the reference, so giving the enumerators other
  // values would fail here.
  for (auto [index, key] : {std::pair{1, &backing}, std::pair{3, &metronome}}) {
    SCOPED_TRACE(index);
    Json reply = call({{"op", "derive_child_key"}, {"link_key", hex(room_key.view())},
                       {"salt", hex(salt)}, {"index", index}});
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["key"], hex(key->view()));
  }
}

TEST_F(WireCross, ChildRegistrationOpensAtTheRelayAndItsAcknowledgementInstalls) {
  const crypto::Key room_key = key_from(0x91);
  link::LinkCrypto room;
  install(room, 0x0304, room_key);
  // The child keys below are derived from this copy while the reference is given `room_key`
  // itself; the two agree only if the link returns the key it was installed with.
  std::optional<crypto::Key> link_key = link::link_key_copy(room);
  ASSERT_TRUE(link_key);

  struct Case {
    const char* name;
    packet::ChildIndex child;
    std::optional<std::uint64_t> token;
    std::string_view ping;
  };
  const Case cases[] = {
      {"metronome", packet::ChildIndex::metronome, std::nullopt, R"({"type":"ping","metronome":true})"},
      {"backing track", packet::ChildIndex::backing_track, 0x1122334455667788ull,
       R"({"type":"ping","pgm":{"track":"music","of":42}})"},
  };
  // Raised before use, so the children get 0x0101 and 0x0102, ids unlike the room link's 0x0304.
  std::uint16_t child_key_id = 0x0100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The seed is the index times 17, which gives the two children different salts.
    const packet::Salt salt = salt_from(static_cast<std::uint8_t>(c.child) * 17);
    const crypto::Key child_key = packet::derive_child_key(*link_key, salt, c.child);
    // The header travels in the clear but goes into the sealing too, so it has to be built from
    // the same key id, index and salt as the datagram.
    const auto header = packet::child_register_header(0x0304, c.child, salt);
    // The 42 shows up in the backing track's ping as "of"; the metronome's has no place for it.
    const control::Control ping = packet::child_ping(c.child, 42);
    std::optional<Bytes> sealed = packet::seal_child_register(child_key, header, ping);
    ASSERT_TRUE(sealed);
    // The token is again put in after the sealing. Without one the reference reads 0.
    const Bytes dg = packet::child_data_datagram(c.token, 0x0304, c.child, salt, *sealed);
    EXPECT_EQ(dg.size(), 37 + c.ping.size() + 16);

    Json reply = call({{"op", "open_child_register"}, {"link_key", hex(room_key.view())},
                       {"datagram", hex(dg)}});
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["token"], c.token.value_or(0));
    EXPECT_EQ(reply["parent_key_id"], 0x0304);
    EXPECT_EQ(reply["index"], static_cast<int>(c.child));
    EXPECT_EQ(reply["salt"], hex(salt));
    EXPECT_EQ(reply["child_key"], hex(child_key.view()));
    EXPECT_EQ(reply["body"], hex(c.ping));

    // The relay's acknowledgement, under the child key, gives the child link its key id.
    const std::uint16_t key_id = ++child_key_id;
    Bytes ack = datagram({{"op", "register_ack"}, {"key", hex(child_key.view())}, {"key_id", key_id}});
    EXPECT_FALSE(packet::read_register_ack(ack, room_key)) << "the room key must not open it";
    ASSERT_EQ(packet::read_register_ack(ack, child_key), key_id);
    // A child has a link state of its own, so its numbers start again at 1 in both directions,
    // whatever the room link has used.
    link::LinkCrypto child;
    install(child, key_id, child_key);

    // Keep-alive up, and a reply down, on the child link.
    std::optional<Bytes> keep_alive = packet::seal_control(child, ping);
    ASSERT_TRUE(keep_alive);
    reply = call({{"op", "open_control"}, {"key", hex(child_key.view())}, {"dir", "client"},
                  {"datagram", hex(*keep_alive)}});
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["key_id"], key_id);
    EXPECT_EQ(reply["seq"], 1);
    EXPECT_EQ(reply["body"], hex(c.ping));
    Bytes down = datagram({{"op", "seal_control"}, {"key", hex(child_key.view())},
                           {"key_id", key_id}, {"seq", 1}, {"dir", "relay"},
                           {"body", hex(std::string_view(R"({"type":"pong","t":1,"hold_us":2,"members":[]})"))}});
    std::optional<link::Opened> opened = link::open(child, down);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->type, 1);
    EXPECT_FALSE(link::open(room, down)) << "a child link's datagram is not the room link's";
  }
}

TEST_F(WireCross, ChildRegistrationUnderAnotherIndexOrSaltDoesNotOpen) {
  const crypto::Key room_key = key_from(0xA1);
  const packet::Salt salt = salt_from(0x33);
  const crypto::Key child_key = packet::derive_child_key(room_key, salt, packet::ChildIndex::backing_track);
  const auto header = packet::child_register_header(7, packet::ChildIndex::backing_track, salt);
  std::optional<Bytes> sealed =
      packet::seal_child_register(child_key, header, packet::child_ping(packet::ChildIndex::backing_track, 0));
  ASSERT_TRUE(sealed);
  // The sealed body of index 1 relabelled as index 3, and with a different salt.
  packet::Salt other_salt = salt;
  // One bit of one byte is enough: the reference derives another child key from the changed salt.
  other_salt[15] ^= 1;
  const Bytes relabelled =
      packet::child_data_datagram(std::nullopt, 7, packet::ChildIndex::metronome, salt, *sealed);
  const Bytes resalted =
      packet::child_data_datagram(std::nullopt, 7, packet::ChildIndex::backing_track, other_salt, *sealed);
  // The same sealed body with the header it was made for. Were this refused as well, the two
  // refusals below would prove nothing.
  const Bytes genuine =
      packet::child_data_datagram(std::nullopt, 7, packet::ChildIndex::backing_track, salt, *sealed);
  for (const Bytes* dg : {&relabelled, &resalted}) {
    Json reply = call({{"op", "open_child_register"}, {"link_key", hex(room_key.view())},
                       {"datagram", hex(*dg)}});
    EXPECT_EQ(reply["ok"], false);
  }
  Json reply = call({{"op", "open_child_register"}, {"link_key", hex(room_key.view())},
                     {"datagram", hex(genuine)}});
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  // A value of 0 for "of" is still written out and not left away as if it were unset.
  EXPECT_EQ(reply["message"], Json::parse(R"({"type":"ping","pgm":{"track":"music","of":0}})"));
}

}  // namespace
}  // namespace vt
