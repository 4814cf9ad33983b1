/*
 * Checks the named event against the real system: signals collapsing into one, two handles on one
 * name, and the naming rules. The tests that open an event take a name from fresh_name() and
 * remove it at the end.
 */
#include "platform/ipc/named_event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/process.h"

namespace vt::named_event {
namespace {

using namespace std::chrono_literals;

// The process id keeps concurrent runs apart: "auto" in process 42 gives "vt-test-auto.42".
std::string fresh_name(const char* what) {
  return std::string("vt-test-") + what + "." + std::to_string(process::id());
}

TEST(NamedEvent, StartsUnsignalledAndWakesOneWaitPerSignal) {
  const std::string name = fresh_name("auto");
  auto e = Event::open(name);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_FALSE(e->wait(20ms));
  e->signal();
  e->signal();  // an auto-reset event holds one signal, not two
  // A zero timeout only polls, so the signal must already be pending here.
  EXPECT_TRUE(e->wait(0ms));
  EXPECT_FALSE(e->wait(20ms));
  remove(name);
}

TEST(NamedEvent, TwoOpensOfOneNameMeet) {
  const std::string name = fresh_name("meet");
  auto a = Event::open(name);
  auto b = Event::open(name);
  ASSERT_TRUE(a && b);
  std::thread waker([&] {
    std::this_thread::sleep_for(30ms);
    a->signal();
  });
  // The 5 s is an upper bound; the wait returns once the other handle signals, after about 30 ms.
  EXPECT_TRUE(b->wait(5000ms));
  waker.join();
  remove(name);
}

TEST(NamedEvent, NamesKeepBackslashesAndRefuseSlashes) {
#if defined(_WIN32)
  EXPECT_EQ(system_name("Local\\Vantrelo.daw-link.00"), "Local\\Vantrelo.daw-link.00");
#else
  EXPECT_EQ(system_name("Local\\Vantrelo.daw-link.00"), "/Local\\Vantrelo.daw-link.00");
#endif
  auto bad = Event::open("a/b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), std::errc::invalid_argument);
}

}  // namespace
}  // namespace vt::named_event
