// Two DAW processes on one machine: one owns the link, the other passes its audio through,
// and a stopped owner is taken over within the liveness window.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>

#include "../../testing/child_process.h"
#include "../../testing/eventually.h"
#include "app_end.h"
#include "clap_host.h"
#include "platform/ipc/named_event.h"

namespace vt::clap_host {
namespace {

using namespace std::chrono_literals;
using vt::testing::eventually;

TEST(TwoHosts, OneOwnerAndATakeOverOfAStoppedOne) {
  char tmpl[] = "/tmp/vt-two-hosts-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  ::setenv("XDG_RUNTIME_DIR", tmpl, 1);
  auto link = daw_link::open(dir / "Vantrelo" / "daw-link");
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
    ASSERT_EQ(::kill(other.pid(), SIGSTOP), 0);
    EXPECT_TRUE(eventually([&] { return play(); }, 3000ms));
    EXPECT_NE(daw_link::field(b.plugin_owner).load(), other_owner);
    ASSERT_EQ(::kill(other.pid(), SIGCONT), 0);
    // Woken again, the former owner finds a live holder and leaves the end alone.
    for (int i = 0; i < 200; ++i) play();
    EXPECT_NE(daw_link::field(b.plugin_owner).load(), other_owner);
    EXPECT_TRUE(eventually([&] { return play(); }, 3000ms));  // the return depends on the stand-in's pace

    p->deactivate(p);
    p->destroy(p);
    (void)other.stop();  // the other host is done with; its status is not the test
  }
  named_event::remove(event);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vt::clap_host
