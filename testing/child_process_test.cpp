#include "child_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vt::child_process {
namespace {

using namespace std::chrono_literals;

Child start_standin(const char* script, const std::vector<std::string>& args = {}) {
  std::vector<std::string> all{"--idle", "30"};
  // The test's own arguments follow the common ones, and standin_command then puts the interpreter
  // and the script path in front of them all.
  all.insert(all.end(), args.begin(), args.end());
  return Child::start(standin_command(VT_PYTHON, VT_SOURCE_DIR, script, all));
}

// A loopback socket that gives up after two seconds, closed on scope exit.
struct Socket {
  explicit Socket(int type) : fd(::socket(AF_INET, type, 0)) {
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~Socket() { ::close(fd); }
  int fd;
};

sockaddr_in loopback(long long port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// One HTTP/1.1 exchange with Connection: close; the whole reply as text.
std::string http_exchange(long long port, const std::string& request) {
  Socket s(SOCK_STREAM);
  sockaddr_in a = loopback(port);
  // A failed connection or a short send gives an empty reply, which the callers' check of the
  // status line then reports.
  if (connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  if (send(s.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return {};
  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(s.fd, buf, sizeof buf, 0);
    // Zero means that the server closed the connection, which is how the end of the reply is
    // known; this is why the requests ask for Connection: close. An error or the two-second
    // time-out also ends the loop, and what has arrived so far is returned.
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  return reply;
}

TEST(ChildProcess, RelayAnswersAnUnknownKeyIdWithTheUnsealedNotice) {
  Child relay = start_standin("relay_standin.py");
  ASSERT_TRUE(relay.ok()) << relay.error();
  auto port = int_field(relay.ready_line(), "port");
  ASSERT_TRUE(port.has_value()) << relay.ready_line();
  EXPECT_EQ(string_field(relay.ready_line(), "ready"), "relay");

  // A control datagram (26 bytes: header and an empty sealed body) under key id 0x1234.
  std::array<uint8_t, 26> datagram{'V', 'T', 6, 1, 0x34, 0x12, 1, 0, 0, 0};
  Socket s(SOCK_DGRAM);
  sockaddr_in a = loopback(*port);
  ASSERT_EQ(sendto(s.fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&a),
                   sizeof a),
            static_cast<ssize_t>(datagram.size()));
  std::array<uint8_t, 64> reply{};
  ssize_t n = recv(s.fd, reply.data(), reply.size(), 0);
  // The length is checked before the bytes. A relay that stays silent makes recv return -1 after
  // the socket's two seconds, and errno then tells the reason.
  ASSERT_EQ(n, 6) << "errno " << errno;
  // The key id comes back in the order it was sent, low byte first (0x34, 0x12 for 0x1234), and
  // the fourth byte is 5 where the datagram had 1.
  EXPECT_EQ(std::vector<uint8_t>(reply.begin(), reply.begin() + 6),
            (std::vector<uint8_t>{'V', 'T', 6, 5, 0x34, 0x12}));

  // The status is asked for only after the reply has arrived, so the relay has already handled the
  // datagram and the count of 1 below does not depend on timing.
  auto status = relay.request(R"({"cmd":"status","id":7})", 5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find("\"ok\":true"), std::string::npos) << *status;
  EXPECT_EQ(int_field(*status, "unknown_links"), 1) << *status;
  EXPECT_EQ(int_field(*status, "id"), 7);
}

TEST(ChildProcess, ApiAnswersAGetWithJson) {
  Child api = start_standin("api_standin.py");
  ASSERT_TRUE(api.ok()) << api.error();
  auto port = int_field(api.ready_line(), "port");
  ASSERT_TRUE(port.has_value()) << api.ready_line();
  std::string reply = http_exchange(*port,
                                    "GET /v1/me HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "x-dev-account: cpp\r\nConnection: close\r\n\r\n");
  // Searching backwards from position 0 can match only at the very start, so this is a test for a
  // prefix.
  ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_NE(reply.find("Content-Type: application/json"), std::string::npos) << reply;
  // The headers end at the first blank line; the 4 skips its two line ends, which leaves the body
  // alone.
  auto body = reply.substr(reply.find("\r\n\r\n") + 4);
  EXPECT_EQ(string_field(body, "display_name"), "cpp") << body;

  auto recorded = api.request(R"({"cmd":"requests"})", 5s);
  ASSERT_TRUE(recorded.has_value());
  // string_field takes the first "target" in the answer, which is the GET above, the only request
  // this test has sent.
  EXPECT_EQ(string_field(*recorded, "target"), "/v1/me") << *recorded;
}

TEST(ChildProcess, TicketsOfTheApiNameTheRelayStartedBeside) {
  Child relay = start_standin("relay_standin.py");
  ASSERT_TRUE(relay.ok()) << relay.error();
  auto address = string_field(relay.ready_line(), "address");
  auto secret = string_field(relay.ready_line(), "secret");
  ASSERT_TRUE(address && secret) << relay.ready_line();
  // The relay has to be up first, because its address and secret are known only from its ready
  // line and are passed to the API on the command line.
  Child api = start_standin("api_standin.py", {"--relay", *address, "--secret", *secret});
  ASSERT_TRUE(api.ok()) << api.error();
  // The room is added before the POST below, whose path names the same code.
  auto room = api.request(R"({"cmd":"add_room","code":"ABC234"})", 5s);
  ASSERT_TRUE(room && room->find("\"ok\":true") != std::string::npos);
  auto port = int_field(api.ready_line(), "port");
  std::string reply = http_exchange(*port,
                                    "POST /v1/rooms/ABC234/tickets HTTP/1.1\r\nHost: x\r\n"
                                    "x-dev-account: cpp\r\ncontent-length: 0\r\n"
                                    "Connection: close\r\n\r\n");
  ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_EQ(string_field(reply.substr(reply.find("\r\n\r\n")), "relay"), *address);
}

TEST(ChildProcess, StopAndDestructionReapTheChild) {
  // The id is copied out of the block because the Child that holds it is destroyed at the block's
  // end.
  pid_t pid;
  {
    Child relay = start_standin("relay_standin.py");
    ASSERT_TRUE(relay.ok()) << relay.error();
    pid = relay.pid();
    EXPECT_TRUE(relay.running());
  }
  // ECHILD means that this process has no such child any more. A result of 0 would mean that it
  // still runs, and the id itself that it had ended without being reaped.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  Child api = start_standin("api_standin.py");
  ASSERT_TRUE(api.ok()) << api.error();
  auto status = api.stop();
  ASSERT_TRUE(status.has_value());
  // End of input stops the stand-in by itself, with success.
  EXPECT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_FALSE(api.running());
  // A stopped child gives no answer but also does no harm: the request comes back empty instead of
  // ending the test with a signal.
  EXPECT_FALSE(api.request(R"({"cmd":"ping"})", 100ms).has_value());
}

TEST(ChildProcess, FailuresToStartAreBoundedAndLeaveNoChild) {
  struct Case {
    std::vector<std::string> argv;
    std::string why;
  };
  // One case for each way to fail: a program that lives on without printing, one that ends without
  // printing, and one that cannot be started.
  const std::vector<Case> cases = {
      {{"/bin/sleep", "20"}, "did not report ready"},
      {{"/bin/true"}, "ended before"},
      {{"/nonexistent/program"}, "cannot run"},
  };
  for (const auto& c : cases) {
    auto begin = std::chrono::steady_clock::now();
    Child child = Child::start(c.argv, 300ms);
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_FALSE(child.ok()) << c.argv[0];
    EXPECT_NE(child.error().find(c.why), std::string::npos) << child.error();
    // The limit lies well above the 300 ms wait and well below the 20 s of sleep, so it shows that
    // the child was killed and not waited for.
    EXPECT_LT(took, 3s) << c.argv[0];
    EXPECT_EQ(child.pid(), -1);
  }
}

// A program that reports nothing runs without a ready line: it is waited for to its own end,
// or stopped by the signal asked for; its output goes nowhere the test reads.
TEST(ChildProcess, ProgramsThatReportNothingRunAndStop) {
  Child done = Child::run({"/bin/sh", "-c", "echo noise; echo more noise >&2; exit 3"});
  ASSERT_TRUE(done.ok()) << done.error();
  // The 5 s are an upper limit, not a delay: the shell ends by itself, and its exit code 3 shows
  // that it was not killed.
  const auto exited = done.stop(5s);
  ASSERT_TRUE(exited.has_value());
  EXPECT_TRUE(WIFEXITED(*exited) && WEXITSTATUS(*exited) == 3) << *exited;

  Child server = Child::run({"/bin/sleep", "30"});
  ASSERT_TRUE(server.ok()) << server.error();
  EXPECT_TRUE(server.running());
  const auto begin = std::chrono::steady_clock::now();
  // sleep does not read its input, so closing the pipe would not end it. Only the signal can do so
  // before the 3 s of grace are over, which the 2 s limit and the SIGTERM check below both
  // confirm.
  const auto stopped = server.stop(3s, SIGTERM);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s) << "the signal did not end it";
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(WIFSIGNALED(*stopped) && WTERMSIG(*stopped) == SIGTERM) << *stopped;

  Child missing = Child::run({"/nonexistent/program"});
  EXPECT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("cannot run"), std::string::npos) << missing.error();
  EXPECT_EQ(missing.pid(), -1);
}

TEST(ChildProcess, JsonFieldReaders) {
  const std::string line = R"({"ready":"relay","port":4242,"n":{"inner":-3},"s":"a\"b"})";
  EXPECT_EQ(int_field(line, "port"), 4242);
  // The readers do not follow nesting, so a member of an inner object is found like one at the
  // top.
  EXPECT_EQ(int_field(line, "inner"), -3);
  EXPECT_EQ(string_field(line, "ready"), "relay");
  EXPECT_EQ(string_field(line, "s"), "a\"b");
  // The wrong type gives nothing: the value of ready opens with a quote, where no number can
  // start, and that of port with a digit, where string_field needs a quote.
  EXPECT_FALSE(int_field(line, "ready").has_value());
  EXPECT_FALSE(string_field(line, "port").has_value());
  EXPECT_FALSE(int_field(line, "missing").has_value());
}

}  // namespace
}  // namespace vt::child_process
