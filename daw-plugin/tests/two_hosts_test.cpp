// Two DAW processes on one machine: one owns the link, the other passes its audio through,
// and a stopped owner is taken over within the liveness window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app_end.h"
#include "clap_host.h"
#include "platform/ipc/named_event.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/shared_memory_dir.h"

namespace vt::clap_host {
namespace {

using namespace std::chrono_literals;
using vt::testing::eventually;

TEST(TwoHosts, OneOwnerAndATakeOverOfAStoppedOne) {
  const testing::SharedMemoryDir shared("two-hosts");  // the other host inherits the variable
  auto link = daw_link::open(shared.link_path());
  ASSERT_TRUE(link);
  const std::string event = link->event_name();
  {
    app_end::AppEnd app(std::move(*link));
    app.run();
    daw_link::DawLinkBlock& b = app.block();

    auto other = child_process::Child::start({VT_CLAP_HOST, module_path()});
    ASSERT_TRUE(other.ok()) << other.error();
    ASSERT_TRUE(eventually([&] { return daw_link::field(b.plugin_owner).load() != 0; }));
    const std::uint64_t other_owner = daw_link::field(b.plugin_owner).load();

    auto module = Module::load(module_path());
    ASSERT_TRUE(module);
    Host host;
    const auto& f = module->factory();
    const clap_plugin_t* p = f.create_plugin(&f, &host.record, "com.tolvane.vantrelo.daw-plugin");
    ASSERT_TRUE(p && p->init(p) && p->activate(p, 48000, 64, 64));
    const auto play = [&] {  // one block; true when the application's return came back
      std::vector<std::vector<float>> in(2, std::vector<float>(64, 0.1f)), out = in;
      process(p, in, out);
      std::this_thread::sleep_for(1ms);
      return out[0][0] == 0.1f + 0.25f;
    };
    // The second process holds the end: this instance passes its audio through.
    for (int i = 0; i < 200; ++i) ASSERT_FALSE(play()) << i;
    EXPECT_EQ(daw_link::field(b.plugin_owner).load(), other_owner);

    // The owner stops (a suspended DAW): its heartbeat goes stale and this instance takes over.
    ASSERT_TRUE(other.suspend());
    EXPECT_TRUE(eventually([&] { return play(); }, 3000ms));
    EXPECT_NE(daw_link::field(b.plugin_owner).load(), other_owner);
    ASSERT_TRUE(other.resume());
    // Woken again, the former owner finds a live holder and leaves the end alone.
    for (int i = 0; i < 200; ++i) play();
    EXPECT_NE(daw_link::field(b.plugin_owner).load(), other_owner);
    EXPECT_TRUE(eventually([&] { return play(); }, 3000ms));  // the return depends on the stand-in's pace

    p->deactivate(p);
    p->destroy(p);
    (void)other.stop();  // the other host is done with; its status is not the test
  }
  named_event::remove(event);
}

}  // namespace
}  // namespace vt::clap_host
