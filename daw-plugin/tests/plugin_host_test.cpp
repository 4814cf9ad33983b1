// The built module as a host sees it: loaded with dlopen and driven only through CLAP.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "app_end.h"
#include "clap_host.h"
#include "daw-link/daw_link.h"
#include "platform/ipc/named_event.h"
#include "testing/eventually.h"
#include "testing/shared_memory_dir.h"

#if defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>
#endif

namespace vt::clap_host {
namespace {

using namespace std::chrono_literals;
using daw_link::field;

using vt::testing::eventually;

// create() asks the factory for exactly this string, and the descriptor test expects it back.
// CreateTakesOnlyTheExactId tries ids that differ from it in letter case or by one character more
// or less, so a change here has to be carried over there.
constexpr char kId[] = "com.tolvane.vantrelo.daw-plugin";
using Size = std::pair<std::uint32_t, std::uint32_t>;  // the editor's size in device units

// Fixture for all tests below. SetUp loads the module, create() makes instances and remembers
// them, watch() opens the shared block from the test's side, and TearDown undoes everything in
// reverse. A test may leave its instances alive, even active ones, because TearDown destroys
// whatever is still listed.
class PluginHost : public ::testing::Test {
 protected:
  // A failed load ends SetUp with a fatal failure, so GoogleTest skips the test body but still
  // runs TearDown. That works with an empty module_, since no instance can have been listed by
  // then.
  void SetUp() override {
    auto m = Module::load(module_path());
    ASSERT_TRUE(m) << m.error();
    module_.emplace(std::move(*m));
  }
  // The order matters: destroy() runs code that lives in the module, so every instance has to go
  // before module_ is reset. The named event is removed last, once no instance is left that could
  // use it, and only if watch() learned its name.
  void TearDown() override {
    for (const clap_plugin_t* p : plugins_) p->destroy(p);
    plugins_.clear();
    module_.reset();
    if (!event_name_.empty()) named_event::remove(event_name_);
  }

  // Valid only while module_ holds a module, that is between SetUp and TearDown.
  const clap_plugin_factory_t& factory() { return module_->factory(); }
  // Returns null if the factory refuses. Otherwise the instance is listed even when init fails, so
  // that it is still destroyed. The fixture keeps ownership: a test that wants an instance gone
  // earlier must use destroy() below and not call the plug-in's own destroy.
  const clap_plugin_t* create() {
    const clap_plugin_t* p = factory().create_plugin(&factory(), &host_.record, kId);
    if (!p) return nullptr;
    EXPECT_TRUE(p->init(p));
    plugins_.push_back(p);
    return p;
  }
  // Takes the instance off the list first, otherwise TearDown would destroy it a second time.
  void destroy(const clap_plugin_t* p) {
    std::erase(plugins_, p);
    p->destroy(p);
  }
  // A handle of the test's own on the shared block (the path the plug-in uses too).
  daw_link::DawLink watch() {
    auto l = daw_link::open(shared_.link_path());
    EXPECT_TRUE(l) << l.error().message();
    // Kept for TearDown, which has no link of its own to ask for the name.
    event_name_ = l->event_name();
    return std::move(*l);
  }
  // Each sample is computed from its index and not by repeated adding, so rounding errors do not
  // pile up: ramp(3, 0.5f, -0.01f) gives about 0.5, 0.49, 0.48. With a step other than zero, a
  // lost, repeated or swapped sample shows up in a comparison.
  static std::vector<float> ramp(std::size_t n, float from, float step) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = from + step * static_cast<float>(i);
    return v;
  }
  // Waits until the plug-in's link thread has claimed the plug-in end.
  template <typename Link>
  static bool wait_for_owner(const clap_plugin_t* p, Link& w) {
    // A template because tests pass either a DawLink or an AppEnd; all it needs is block(). The
    // claim comes from another thread some time after activate() returns, hence the polling. A
    // null instance gives false at once.
    return p && eventually([&] { return field(w.block().plugin_owner).load() != 0; });
  }
  Size size_of(const clap_plugin_t* p);

  // Declared first, so it is built before the other members and destroyed after them.
  testing::SharedMemoryDir shared_{"clap-host"};
  // Optional because loading can fail and happens in SetUp, and because TearDown has to choose the
  // moment of unloading.
  std::optional<Module> module_;
  // Every instance is given the address of this record, so it must stay in place until the last
  // one is destroyed.
  Host host_;
  // Instances created and not yet destroyed, each listed once.
  std::vector<const clap_plugin_t*> plugins_;
  // Empty until watch() is called; empty means there is nothing to remove.
  std::string event_name_;
};

// --- Identity ----------------------------------------------------------------------------

TEST_F(PluginHost, EntryAndFactoryAnswers) {
  const clap_plugin_entry_t& e = module_->entry();
  EXPECT_EQ(e.clap_version.major, 1u);
  EXPECT_EQ(e.clap_version.minor, 2u);
  EXPECT_EQ(e.clap_version.revision, 2u);
  EXPECT_TRUE(e.init("/anywhere"));  // a second init changes nothing
  struct Case {
    const char* id;
    bool answered;
  } ids[] = {{"clap.plugin-factory", true},          {nullptr, false},
             {"clap.plugin-factory2", false},        {"clap.plugin-factor", false},
             {"clap.plugin-factory-info-as-vst3/0", false}, {"clap.preset-discovery-factory/2", false}};
  // The refused ids include one with a character too many and one with a character too few, so
  // comparing only a prefix would fail here.
  for (const auto& c : ids) EXPECT_EQ(e.get_factory(c.id) != nullptr, c.answered) << (c.id ? c.id : "null");
  EXPECT_EQ(e.get_factory("clap.plugin-factory"), &factory());

  EXPECT_EQ(factory().get_plugin_count(&factory()), 1u);
  // The count is 1, so index 1 is the first one out of range.
  EXPECT_EQ(factory().get_plugin_descriptor(&factory(), 1), nullptr);
  const clap_plugin_descriptor_t* d = factory().get_plugin_descriptor(&factory(), 0);
  ASSERT_NE(d, nullptr);
  // Asking twice must give the same pointer, not a fresh copy.
  EXPECT_EQ(factory().get_plugin_descriptor(&factory(), 0), d);
  // Packs the version into one number so that one comparison covers all three parts: 1 * 10000 + 2
  // * 100 + 2 = 10202.
  EXPECT_EQ(d->clap_version.major * 10000 + d->clap_version.minor * 100 + d->clap_version.revision, 10202u);
  EXPECT_STREQ(d->id, kId);
  EXPECT_STREQ(d->name, "Vantrelo");
  EXPECT_STREQ(d->vendor, "Vantrelo");
  ASSERT_NE(d->url, nullptr);
  EXPECT_GT(std::strlen(d->url), 0u);
  EXPECT_EQ(d->manual_url, nullptr);
  EXPECT_EQ(d->support_url, nullptr);
  EXPECT_STREQ(d->version, "0.1.0");
  EXPECT_STREQ(d->description, "把 DAW 的聲音送進 Vantrelo 合奏");
  ASSERT_NE(d->features, nullptr);
  EXPECT_STREQ(d->features[0], "audio-effect");
  EXPECT_STREQ(d->features[1], "stereo");
  EXPECT_STREQ(d->features[2], "utility");
  // The feature list has no count; the null pointer is what ends it for a host.
  EXPECT_EQ(d->features[3], nullptr);
}

TEST_F(PluginHost, CreateTakesOnlyTheExactId) {
  // The cast is needed: a bare nullptr next to string literals would leave the braced list without
  // one common element type.
  for (const char* id : {static_cast<const char*>(nullptr), "com.tolvane.vantrelo.DAW-plugin", "com.tolvane.vantrelo.daw-plugi",
                         "com.tolvane.vantrelo.daw-plugin2", "com.tolvane.vantrelo.daw-plugiN", ""})
    EXPECT_EQ(factory().create_plugin(&factory(), &host_.record, id), nullptr) << (id ? id : "null");
  const clap_plugin_t* p = create();  // the first call after init, no descriptor asked for
  ASSERT_NE(p, nullptr);
  const clap_plugin_descriptor_t* d = factory().get_plugin_descriptor(&factory(), 0);
  // Compared as text, since nothing here requires the instance and the factory to share one
  // descriptor object.
  EXPECT_STREQ(p->desc->id, d->id);
  EXPECT_STREQ(p->desc->description, d->description);
  // init asked the host for what the plug-in may use.
  for (const char* id : {"clap.gui", "clap.latency", "clap.params", "clap.voice-info", "clap.thread-check"})
    EXPECT_NE(std::find(host_.asked.begin(), host_.asked.end(), id), host_.asked.end()) << id;
}

TEST_F(PluginHost, ExtensionsOfferedAndRefused) {
  const clap_plugin_t* p = create();
  struct Case {
    const char* id;
    bool offered;
  } cases[] = {
      {"clap.audio-ports", true},     {"clap.audio-ports-config", true}, {"clap.configurable-audio-ports/1", true},
      {"clap.configurable-audio-ports.draft1", true}, {"clap.gui", true}, {"clap.params", true},
      {"clap.remote-controls/2", true}, {"clap.state", true},          {"clap.latency", true},
      {"clap.tail", true},            {"clap.render", true},           {"clap.note-ports", false},
      {"clap.voice-info", false},     {"clap.plugin-info-as-vst3/0", false}, {"clap.configurable-audio-ports", false},
      {"clap.gui2", false},           {"", false},                     {nullptr, false},
  };
  // The configurable-ports extension is offered under its current and its draft id, but not under
  // the bare name without a suffix. The empty and the null id must be refused as well.
  for (const auto& c : cases) EXPECT_EQ(p->get_extension(p, c.id) != nullptr, c.offered) << (c.id ? c.id : "null");

  EXPECT_EQ(extension<clap_plugin_latency_t>(p, CLAP_EXT_LATENCY)->get(p), 0u);
  // The tail is 0 on an instance that was never activated;
  // WithoutTheApplicationTheAudioPassesThrough sees another value once the instance is active.
  EXPECT_EQ(extension<clap_plugin_tail_t>(p, CLAP_EXT_TAIL)->get(p), 0u);
  const auto* render = extension<clap_plugin_render_t>(p, CLAP_EXT_RENDER);
  EXPECT_FALSE(render->has_hard_realtime_requirement(p));
  EXPECT_TRUE(render->set(p, CLAP_RENDER_OFFLINE));
  EXPECT_TRUE(render->set(p, CLAP_RENDER_REALTIME));
  const auto* params = extension<clap_plugin_params_t>(p, CLAP_EXT_PARAMS);
  EXPECT_EQ(params->count(p), 0u);
  // With no parameters, index 0 is already out of range, so the call has to refuse before it
  // touches the null info pointer.
  EXPECT_FALSE(params->get_info(p, 0, nullptr));
  double v = 0;
  EXPECT_FALSE(params->get_value(p, 0, &v));
  EXPECT_EQ(extension<clap_plugin_remote_controls_t>(p, CLAP_EXT_REMOTE_CONTROLS)->count(p), 0u);
}

// --- Audio ports -------------------------------------------------------------------------

TEST_F(PluginHost, PortsFollowTheSelectedLayout) {
  const clap_plugin_t* p = create();
  const auto* ports = extension<clap_plugin_audio_ports_t>(p, CLAP_EXT_AUDIO_PORTS);
  const auto* configs = extension<clap_plugin_audio_ports_config_t>(p, CLAP_EXT_AUDIO_PORTS_CONFIG);
  ASSERT_EQ(configs->count(p), 3u);
  // Expected layouts, with the config id equal to the row index. The name alone does not identify
  // a layout, because the first two share "Stereo" and differ only in the input channels.
  struct Row {
    const char* name;
    std::uint32_t in, out;
  } rows[] = {{"Stereo", 2, 2}, {"Stereo", 1, 2}, {"Mono", 1, 1}};
  const auto type = [](std::uint32_t ch) { return ch == 1 ? "mono" : "stereo"; };
  for (std::uint32_t i = 0; i < 3; ++i) {
    clap_audio_ports_config_t c{};
    ASSERT_TRUE(configs->get(p, i, &c));
    EXPECT_EQ(c.id, i);
    EXPECT_STREQ(c.name, rows[i].name);
    EXPECT_EQ(c.input_port_count, 1u);
    EXPECT_EQ(c.output_port_count, 1u);
    EXPECT_TRUE(c.has_main_input && c.has_main_output);
    EXPECT_EQ(c.main_input_channel_count, rows[i].in);
    EXPECT_STREQ(c.main_input_port_type, type(rows[i].in));
    EXPECT_EQ(c.main_output_channel_count, rows[i].out);
    EXPECT_STREQ(c.main_output_port_type, type(rows[i].out));
  }
  // Index 3 is one past the last layout and must be refused.
  clap_audio_ports_config_t none{};
  EXPECT_FALSE(configs->get(p, 3, &none));

  // Checks the one input and one output port against the channel counts of the selected layout.
  // The ids, names and flags stay the same in every layout; only the channel count and the port
  // type follow it.
  const auto check_ports = [&](std::uint32_t in_ch, std::uint32_t out_ch) {
    EXPECT_EQ(ports->count(p, true), 1u);
    EXPECT_EQ(ports->count(p, false), 1u);
    struct Want {
      bool is_input;
      clap_id id;
      const char* name;
      std::uint32_t channels;
      // The pairs cross over: the input (id 0) names output 1 and the output (id 1) names input 0,
      // which tells the host that both may share one buffer.
      clap_id pair;
    } wants[] = {{true, 0, "Input", in_ch, 1}, {false, 1, "Output", out_ch, 0}};
    for (const auto& w : wants) {
      clap_audio_port_info_t info{}, extra{};
      ASSERT_TRUE(ports->get(p, 0, w.is_input, &info)) << w.name;
      // There is one port in each direction, so index 1 is refused for both.
      EXPECT_FALSE(ports->get(p, 1, w.is_input, &extra)) << w.name;
      EXPECT_EQ(info.id, w.id);
      EXPECT_STREQ(info.name, w.name);
      EXPECT_EQ(info.flags, CLAP_AUDIO_PORT_IS_MAIN) << w.name;
      EXPECT_EQ(info.channel_count, w.channels) << w.name;
      EXPECT_STREQ(info.port_type, type(w.channels)) << w.name;
      EXPECT_EQ(info.in_place_pair, w.pair) << w.name;
    }
  };
  // Nothing has been selected yet, so this also fixes the first layout as the default.
  check_ports(2, 2);
  ASSERT_TRUE(configs->select(p, 1));
  check_ports(1, 2);
  EXPECT_FALSE(configs->select(p, 3));
  check_ports(1, 2);  // unchanged
  ASSERT_TRUE(configs->select(p, 2));
  check_ports(1, 1);
}

TEST_F(PluginHost, ConfigurationRequestsMapOntoTheLayouts) {
  const clap_plugin_t* p = create();
  const auto* conf = extension<clap_plugin_configurable_audio_ports_t>(p, CLAP_EXT_CONFIGURABLE_AUDIO_PORTS);
  const auto* ports = extension<clap_plugin_audio_ports_t>(p, CLAP_EXT_AUDIO_PORTS);
  using R = clap_audio_port_configuration_request_t;
  // Builds a request for an input port with a channel count only; the two null pointers are the
  // port type and its details. The port index can be set so that one case can ask for a port that
  // does not exist.
  const auto in = [](std::uint32_t ch, std::uint32_t port = 0) { return R{true, port, ch, nullptr, nullptr}; };
  const auto out = [](std::uint32_t ch) { return R{false, 0, ch, nullptr, nullptr}; };
  // Every accepted row ends at the first layout, in list order, that fits the last request for
  // each side. So in(1) alone gives 1 in and 2 out, because that layout comes before mono, while
  // out(1) alone can only be mono. Two in and one out fits no layout and is refused.
  struct Case {
    const char* name;
    std::vector<R> requests;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> ports;  // input, output channels; none: refused
  } cases[] = {
      {"none", {}, {{2, 2}}},
      {"out-2", {out(2)}, {{2, 2}}},
      {"out-1", {out(1)}, {{1, 1}}},
      {"in-2", {in(2)}, {{2, 2}}},
      {"in-1", {in(1)}, {{1, 2}}},
      {"2-2", {in(2), out(2)}, {{2, 2}}},
      {"1-2", {in(1), out(2)}, {{1, 2}}},
      {"1-1", {out(1), in(1)}, {{1, 1}}},
      {"last-input-counts", {in(2), in(1)}, {{1, 2}}},
      {"2-1", {in(2), out(1)}, std::nullopt},
      {"zero", {in(0)}, std::nullopt},
      {"three", {out(3)}, std::nullopt},
      {"port-1", {in(1, 1)}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto* configs = extension<clap_plugin_audio_ports_config_t>(p, CLAP_EXT_AUDIO_PORTS_CONFIG);
    // Starting from mono makes both outcomes visible: a refused request has to leave 1 and 1. The
    // accepted cases that end at 1 and 1 as well are told apart only by the return values.
    ASSERT_TRUE(configs->select(p, 2));  // a layout to move away from
    // An empty request list is passed as a null pointer with count 0, so the plug-in must not read
    // through it.
    const R* r = c.requests.empty() ? nullptr : c.requests.data();
    const auto n = static_cast<std::uint32_t>(c.requests.size());
    // The query and the real call have to agree on every case.
    EXPECT_EQ(conf->can_apply_configuration(p, r, n), c.ports.has_value()) << c.name;
    EXPECT_EQ(conf->apply_configuration(p, r, n), c.ports.has_value()) << c.name;
    clap_audio_port_info_t i{}, o{};
    ports->get(p, 0, true, &i);
    ports->get(p, 0, false, &o);
    const auto want = c.ports.value_or(std::pair<std::uint32_t, std::uint32_t>{1, 1});  // refused: unchanged
    EXPECT_EQ(i.channel_count, want.first) << c.name;
    EXPECT_EQ(o.channel_count, want.second) << c.name;
  }
}

// --- State -------------------------------------------------------------------------------

Size PluginHost::size_of(const clap_plugin_t* p) {
  // Asks through the GUI extension, which needs no open window. The tests use this to see what a
  // state load did.
  std::uint32_t w = 0, h = 0;
  extension<clap_plugin_gui_t>(p, CLAP_EXT_GUI)->get_size(p, &w, &h);
  return {w, h};
}

// The state of a fresh instance. The value of editor-state is itself JSON stored as a string,
// hence the escaped quotes inside it. SaveWritesTheExactBytes compares byte for byte, so key order
// and the absence of spaces count.
const std::string kDefaultDoc = R"({"version":"0.1.0","params":{},"fields":{"editor-state":"{\"size\":[340,150]}"}})";

// Puts the length in front as eight bytes, lowest byte first, as the saved state has it. For the
// 80-byte default document that is 0x50 followed by seven zero bytes.
std::string framed(const std::string& doc) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(std::uint64_t{doc.size()} >> (8 * i));
  return out + doc;
}

// Wraps an editor text in an otherwise valid document. Only line breaks, quotes and backslashes
// are escaped, which covers the texts used here; another control character would make the outer
// JSON invalid.
std::string with_editor_state(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\n') escaped += "\\n";
    else if (c == '\r') escaped += "\\r";
    else if (c == '"' || c == '\\') escaped += std::string("\\") + c;
    else escaped += c;
  }
  return R"({"version":"0.1.0","params":{},"fields":{"editor-state":")" + escaped + "\"}}";
}

TEST_F(PluginHost, SaveWritesTheExactBytes) {
  const clap_plugin_t* p = create();
  const auto* st = extension<clap_plugin_state_t>(p, CLAP_EXT_STATE);
  OutStream whole;
  ASSERT_TRUE(st->save(p, &whole.record));
  // 8 bytes of length plus 80 bytes of document.
  EXPECT_EQ(whole.bytes.size(), 88u);
  EXPECT_EQ(whole.bytes, framed(kDefaultDoc));
  // The explicit size 8 is needed, because the literal contains zero bytes and would otherwise end
  // after the first character.
  EXPECT_EQ(whole.bytes.substr(0, 8), std::string("\x50\0\0\0\0\0\0\0", 8));
  OutStream trickle;  // a stream that takes one byte per call
  trickle.chunk = 1;
  ASSERT_TRUE(st->save(p, &trickle.record));
  EXPECT_EQ(trickle.bytes, whole.bytes);
  // The stream fails before the first byte, inside the length, between length and document, and
  // inside the document. At one byte per call, exactly that many bytes have been taken when it
  // fails.
  for (std::uint64_t at : {0u, 5u, 8u, 40u}) {
    OutStream failing;
    failing.chunk = 1;
    failing.fail_at = at;
    EXPECT_FALSE(st->save(p, &failing.record)) << at;
    EXPECT_EQ(failing.bytes.size(), at) << at;  // what was written stays written
  }
}

TEST_F(PluginHost, LoadCases) {
  const clap_plugin_t* p = create();
  const auto* st = extension<clap_plugin_state_t>(p, CLAP_EXT_STATE);
  // As a length this is the largest 64-bit value, so adding anything to it would wrap around to a
  // small number.
  std::string huge_length(8, '\xFF');
  // Two levels of failure are told apart. If the frame or the outer document is malformed, load
  // returns false. If only the editor text inside is unusable, load still returns true and the old
  // size stays. A side may be 0 to 16384; 16385 already counts as unusable.
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    Size size_after;  // from 500 x 400
  } cases[] = {
      {"saved", framed(kDefaultDoc), true, {340, 150}},
      {"size-and-open", framed(with_editor_state(R"({"size":[800,600],"open":true})")), true, {800, 600}},
      {"sequence-form", framed(with_editor_state("[[640,480]]")), true, {640, 480}},
      {"spaces-around", framed(with_editor_state(" \n{\"size\":[7,9]} \r\n")), true, {7, 9}},
      {"zero", framed(with_editor_state(R"({"size":[0,0]})")), true, {0, 0}},
      {"one-number", framed(with_editor_state(R"({"size":[1]})")), true, {500, 400}},
      {"three-numbers", framed(with_editor_state(R"({"size":[1,2,3]})")), true, {500, 400}},
      {"minus-one", framed(with_editor_state(R"({"size":[-1,2]})")), true, {500, 400}},
      {"fraction", framed(with_editor_state(R"({"size":[340.0,2]})")), true, {500, 400}},
      {"beyond-32-bits", framed(with_editor_state(R"({"size":[4294967296,2]})")), true, {500, 400}},
      {"beyond-the-bound", framed(with_editor_state(R"({"size":[100000,2]})")), true, {500, 400}},
      {"largest-side", framed(with_editor_state(R"({"size":[16384,16384]})")), true, {16384, 16384}},
      {"one-past-the-largest-side", framed(with_editor_state(R"({"size":[16385,300]})")), true, {500, 400}},
      // The length comes from the project file: at most 1 MiB is read, whatever the stream holds.
      {"a-whole-mebibyte", framed(kDefaultDoc + std::string((1u << 20) - kDefaultDoc.size(), ' ')), true, {340, 150}},
      {"one-byte-more", framed(kDefaultDoc + std::string((1u << 20) + 1 - kDefaultDoc.size(), ' ')), false, {500, 400}},
      {"trailing", framed(with_editor_state(R"({"size":[1,2]}x)")), true, {500, 400}},
      {"no-editor-state", framed(R"({"version":"0.1.0","params":{},"fields":{"other":"1"}})"), true, {500, 400}},
      {"no-version", framed(R"({"params":{},"fields":{"editor-state":"{\"size\":[3,4]}"}})"), true, {3, 4}},
      {"typed-param", framed(R"({"params":{"gain":{"f32":0.5}},"fields":{}})"), true, {500, 400}},
      {"bare-param", framed(R"({"params":{"gain":0.5},"fields":{}})"), false, {500, 400}},
      {"version-number", framed(R"({"version":1,"params":{},"fields":{}})"), false, {500, 400}},
      {"no-params", framed(R"({"version":"0.1.0","fields":{}})"), false, {500, 400}},
      {"no-fields", framed(R"({"version":"0.1.0","params":{}})"), false, {500, 400}},
      {"text-after", framed(kDefaultDoc + "x"), false, {500, 400}},
      {"length-0", std::string(8, '\0'), false, {500, 400}},
      {"length-beyond-stream", framed(kDefaultDoc).substr(0, 60), false, {500, 400}},
      {"all-bits-set", huge_length + kDefaultDoc, false, {500, 400}},
      {"short-length", std::string("\x50\0\0", 3), false, {500, 400}},
      {"empty", "", false, {500, 400}},
  };
  for (const auto& c : cases) {
    // Every case starts from 500 x 400, a size that no case loads, so a size that was kept cannot
    // be confused with one left over from the case before.
    InStream reset(framed(with_editor_state(R"({"size":[500,400]})")));
    ASSERT_TRUE(st->load(p, &reset.record));
    ASSERT_EQ(size_of(p), (Size{500, 400}));
    InStream in(c.bytes);
    // At three bytes a read, even the eight-byte length arrives in several pieces, so the plug-in
    // has to keep reading until it has all of it.
    in.chunk = 3;  // reads come in small pieces
    EXPECT_EQ(st->load(p, &in.record), c.ok) << c.name;
    EXPECT_EQ(size_of(p), c.size_after) << c.name;
  }
  // Loading exactly what was saved changes nothing.
  OutStream saved;
  // The last case was refused, so the size is still 500 x 400 and the round trip covers a document
  // other than the default one.
  ASSERT_TRUE(st->save(p, &saved.record));
  InStream again(saved.bytes);
  EXPECT_TRUE(st->load(p, &again.record));
  OutStream resaved;
  ASSERT_TRUE(st->save(p, &resaved.record));
  EXPECT_EQ(resaved.bytes, saved.bytes);
}

TEST_F(PluginHost, ALoadConnectsOnlyAnActiveInstance) {
  daw_link::DawLink w = watch();
  const clap_plugin_t* p = create();
  const auto* st = extension<clap_plugin_state_t>(p, CLAP_EXT_STATE);
  InStream first(framed(kDefaultDoc));
  EXPECT_TRUE(st->load(p, &first.record));  // never activated
  ASSERT_TRUE(p->activate(p, 48000, 32, 64));
  ASSERT_TRUE(wait_for_owner(p, w));
  // The token is kept to show below that a load while active does not drop the link and claim it
  // again, which a mere test for nonzero would miss.
  const std::uint64_t owner = w.block().plugin_owner;
  InStream while_active(framed(kDefaultDoc));
  EXPECT_TRUE(st->load(p, &while_active.record));
  EXPECT_EQ(w.block().plugin_owner, owner);  // the same link, the same token
  p->deactivate(p);
  // Read at once, without polling: deactivate() must have given up the plug-in end by the time it
  // returns.
  EXPECT_EQ(w.block().plugin_owner, 0u);
  InStream after(framed(kDefaultDoc));
  EXPECT_TRUE(st->load(p, &after.record));
  // That something does not happen cannot be polled for, so the test has to wait a fixed time.
  std::this_thread::sleep_for(300ms);  // three link ticks, had a thread been started
  EXPECT_EQ(w.block().plugin_owner, 0u);
}

// --- Audio -------------------------------------------------------------------------------

TEST_F(PluginHost, WithoutTheApplicationTheAudioPassesThrough) {
  daw_link::DawLink w = watch();
  struct Case {
    std::uint32_t layout, in, out;
  } cases[] = {{0, 2, 2}, {1, 1, 2}, {2, 1, 1}};
  for (const auto& c : cases) {
    const clap_plugin_t* p = create();
    extension<clap_plugin_audio_ports_config_t>(p, CLAP_EXT_AUDIO_PORTS_CONFIG)->select(p, c.layout);
    ASSERT_TRUE(p->activate(p, 48000, 1, 128));
    ASSERT_TRUE(wait_for_owner(p, w));
    // The counter belongs to the shared block and not to an instance, so only its change is looked
    // at.
    const std::uint32_t blocks0 = w.block().blocks_written;
    for (int block = 0; block < 4; ++block) {
      // The outputs start at 9, a value the ramps never reach, so a channel the plug-in did not
      // write is noticed.
      std::vector<std::vector<float>> in, out(c.out, std::vector<float>(128, 9.0f));
      for (std::uint32_t ch = 0; ch < c.in; ++ch) in.push_back(ramp(128, float(ch + block), 0.001f));
      EXPECT_EQ(process(p, in, out), CLAP_PROCESS_CONTINUE) << c.layout;
      // Clamps to the last input channel: with one input, output 1 is compared with input min(1,
      // 0) = 0, so mono is expected on both sides.
      for (std::uint32_t ch = 0; ch < c.out; ++ch) EXPECT_EQ(out[ch], in[std::min(ch, c.in - 1)]) << c.layout;
    }
    EXPECT_EQ(w.block().blocks_written, blocks0);  // nothing was exchanged
    // CLAP reads a value this large as an endless tail, which asks the host to keep calling
    // process().
    EXPECT_EQ(extension<clap_plugin_tail_t>(p, CLAP_EXT_TAIL)->get(p), 0xFFFFFFFFu);
    // The instance is still active here. It has to give up the plug-in end, or the wait in the
    // next round would see the old owner.
    destroy(p);
  }
}

TEST_F(PluginHost, OddRatesAndBlockSizesActivate) {
  daw_link::DawLink w = watch();
  struct Case {
    double rate;
    std::uint32_t max_frames;
    // The fraction is dropped and the range is clamped: 48000.7 shows as 48000, -1 as 0, and 5e9
    // as 4294967295.
    std::uint32_t block_rate;  // what the block shows
  } cases[] = {{44100, 17, 44100}, {48000.7, 1, 48000}, {22050, 4097, 22050}, {192000, 8192, 192000},
               {7.5, 3, 7},        {-1, 5, 0},          {5e9, 2, 0xFFFFFFFFu}, {96000, 0, 96000}};
  for (const auto& c : cases) {
    const clap_plugin_t* p = create();
    ASSERT_TRUE(p->activate(p, c.rate, 1, c.max_frames)) << c.rate;
    ASSERT_TRUE(wait_for_owner(p, w)) << c.rate;
    EXPECT_TRUE(eventually([&] { return w.block().sample_rate == c.block_rate; })) << c.rate;
    // At least one frame is processed even when zero was announced.
    const std::uint32_t frames = c.max_frames == 0 ? 1 : c.max_frames;
    std::vector<std::vector<float>> in{ramp(frames, 0.5f, -0.01f), ramp(frames, -0.5f, 0.01f)};
    auto out = in;
    process(p, in, out);
    EXPECT_EQ(out, in) << c.rate;
    // A block larger than announced is left as it came (no exchange, nothing kept alive).
    std::vector<std::vector<float>> big_in{ramp(frames + 1, 0.25f, 0.0f)}, big_out{ramp(frames + 1, 0.25f, 0.0f), std::vector<float>(frames + 1)};
    EXPECT_EQ(process(p, big_in, big_out), CLAP_PROCESS_CONTINUE_IF_NOT_QUIET) << c.rate;
    EXPECT_EQ(big_out[0], big_in[0]) << c.rate;
    destroy(p);
    // Destroying an active instance must release the link before it returns, so this is not
    // polled.
    EXPECT_EQ(w.block().plugin_owner, 0u) << c.rate;
  }
}

TEST_F(PluginHost, TheApplicationGetsTheRampAndTheReturnIsAdded) {
  // With the default arguments the application end returns +0.25 on the left and -0.125 on the
  // right, the amounts looked for below.
  app_end::AppEnd app(watch());
  const clap_plugin_t* p = create();
  ASSERT_TRUE(p->activate(p, 48000, 16, 64));
  ASSERT_TRUE(wait_for_owner(p, app));
  app.step();  // the application end is live
  std::vector<float> sent_left, sent_right;
  std::size_t with_return = 0;
  for (int block = 0; block < 20; ++block) {
    // Each block starts where the last one ended, giving one ramp over all 20 blocks. The right
    // side is the negated left, so swapped channels would show.
    std::vector<std::vector<float>> in{ramp(64, 0.001f * 64 * block, 0.001f), ramp(64, -0.001f * 64 * block, -0.001f)};
    auto out = in;
    ASSERT_EQ(process(p, in, out), CLAP_PROCESS_CONTINUE);
    sent_left.insert(sent_left.end(), in[0].begin(), in[0].end());
    sent_right.insert(sent_right.end(), in[1].begin(), in[1].end());
    for (std::size_t k = 0; k < 64; ++k) {
      // Either the return of the application was added, or (first block) nothing was waiting.
      if (out[0][k] == in[0][k] + 0.25f && out[1][k] == in[1][k] - 0.125f) ++with_return;
      else EXPECT_TRUE(block == 0 && out[0][k] == in[0][k] && out[1][k] == in[1][k]) << block << " " << k;
    }
    // Takes what the block sent and leaves a return for the next one, so the return is heard one
    // block late.
    app.step();
  }
  // All blocks but the first carry the return: 19 * 64 = 1216 frames.
  EXPECT_EQ(with_return, 19u * 64);
  // The ramp arrived intact and in order.
  ASSERT_EQ(app.received.size(), 2 * sent_left.size());
  for (std::size_t i = 0; i < sent_left.size(); ++i) {
    ASSERT_EQ(app.received[2 * i], sent_left[i]) << i;
    ASSERT_EQ(app.received[2 * i + 1], sent_right[i]) << i;
  }
  EXPECT_EQ(app.block().block_frames, 64u);
  // Without transport events each process() call is exactly one exchanged block.
  EXPECT_EQ(app.block().blocks_written, 20u);
}

TEST_F(PluginHost, MonoLayoutsSendTheInputOnBothSides) {
  app_end::AppEnd app(watch(), 0.5f, 0.25f);
  struct Case {
    std::uint32_t layout, out;
    // For a mono output the two returned sides are averaged: (0.6 + 0.35) * 0.5 = 0.475. The sum
    // is written out in steps because the comparison is exact and another order could round
    // differently. The stereo row does not use this field.
    float want;  // output for input 0.1 once the return is added
  } cases[] = {{1, 2, 0.0f}, {2, 1, ((0.1f + 0.5f) + (0.1f + 0.25f)) * 0.5f}};
  for (const auto& c : cases) {
    const clap_plugin_t* p = create();
    extension<clap_plugin_audio_ports_config_t>(p, CLAP_EXT_AUDIO_PORTS_CONFIG)->select(p, c.layout);
    ASSERT_TRUE(p->activate(p, 48000, 16, 32));
    ASSERT_TRUE(wait_for_owner(p, app));
    app.step();
    // Drops what was collected so far, so that only samples from this instance are checked.
    app.received.clear();
    std::vector<std::vector<float>> in{std::vector<float>(32, 0.1f)};
    std::vector<std::vector<float>> out(c.out, std::vector<float>(32));
    process(p, in, out);  // the first live block: nothing waits yet
    app.step();
    for (std::size_t i = 0; i < app.received.size(); ++i) ASSERT_EQ(app.received[i], 0.1f) << i;
    // The return left by the step above is picked up by this second block.
    process(p, in, out);
    if (c.out == 2) {
      EXPECT_EQ(out[0], std::vector<float>(32, 0.1f + 0.5f));
      EXPECT_EQ(out[1], std::vector<float>(32, 0.1f + 0.25f));
    } else {
      EXPECT_EQ(out[0], std::vector<float>(32, c.want));
    }
    destroy(p);
  }
}

TEST_F(PluginHost, TransportEventsSplitTheBlock) {
  app_end::AppEnd app(watch());
  const clap_plugin_t* p = create();
  ASSERT_TRUE(p->activate(p, 48000, 16, 256));
  ASSERT_TRUE(wait_for_owner(p, app));
  app.step();
  // A transport event starts a new part at its time. Events at 0, 100, 100 and 200 in 256 frames
  // give parts of 100, 100 and 56: the one at 0 and the repeated one must not produce an empty
  // part. Times of 256 or more lie outside the block and cut nothing.
  struct Case {
    const char* name;
    std::vector<std::pair<char, std::uint32_t>> events;  // 't'ransport or 'n'ote at a time
    std::uint32_t parts;
    std::uint32_t last_part;
  } cases[] = {
      {"none", {}, 1, 256},
      {"one", {{'t', 100}}, 2, 156},
      {"at-start-and-repeated", {{'t', 0}, {'t', 100}, {'t', 100}, {'t', 200}}, 3, 56},
      {"notes-do-not-split", {{'n', 50}, {'t', 60}, {'n', 70}}, 2, 196},
      {"beyond-the-block", {{'t', 256}, {'t', 999}}, 1, 256},
  };
  for (const auto& c : cases) {
    Events events;
    for (const auto& [kind, time] : c.events) kind == 't' ? events.transport(time) : events.note(time);
    // The counter runs on over all cases, so the parts are counted as a difference.
    const std::uint32_t blocks0 = app.block().blocks_written;
    std::vector<std::vector<float>> in{ramp(256, 0.0f, 0.001f), ramp(256, 0.0f, -0.001f)};
    auto out = in;
    EXPECT_EQ(process(p, in, out, &events), CLAP_PROCESS_CONTINUE) << c.name;
    EXPECT_EQ(app.block().blocks_written - blocks0, c.parts) << c.name;
    // The shared block shows the size of the latest exchange, which is the last part.
    EXPECT_EQ(app.block().block_frames, c.last_part) << c.name;
    app.received.clear();
    app.step();
    ASSERT_EQ(app.received.size(), 2u * 256) << c.name;  // every part, in order
    for (std::size_t k = 0; k < 256; ++k) ASSERT_EQ(app.received[2 * k], in[0][k]) << c.name << " " << k;
  }
}

// A main-thread call holds the instance lock now and then (a state load of an active instance
// takes the setup up again under it). The blocks that come meanwhile are not exchanged, but
// what the DAW hears of them must not change: a mono input still reaches both outputs.
TEST_F(PluginHost, AMonoInputReachesBothSidesWhileTheLockIsHeld) {
  const clap_plugin_t* p = create();
  extension<clap_plugin_audio_ports_config_t>(p, CLAP_EXT_AUDIO_PORTS_CONFIG)->select(p, 1);
  // A large announced block makes each load hold the lock for a while: the scratch buffer is
  // made anew under it.
  ASSERT_TRUE(p->activate(p, 48000, 1, 1u << 20));
  const auto* st = extension<clap_plugin_state_t>(p, CLAP_EXT_STATE);
  // Shared between the loading main thread and the audio thread, hence atomic.
  std::atomic<bool> loading{false}, done{false};
  std::atomic<std::uint64_t> during{0}, wrong{0};
  std::thread audio([&] {
    std::vector<std::vector<float>> in{ramp(64, 0.25f, 0.001f)}, out(2, std::vector<float>(64));
    while (!done) {
      const bool before = loading;
      process(p, in, out);
      // A block counts only if a load was under way both before and after it, which leaves out
      // blocks that merely touched the edge of one.
      if (before && loading) ++during;
      // Checked on every block, during a load or not. No application is attached, so plain
      // pass-through is the expected sound.
      if (out[0] != in[0] || out[1] != in[0]) ++wrong;
    }
  });
  // Bounds the loop on a slow machine; running out of time is then reported by the count check
  // below.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (during < 2000 && std::chrono::steady_clock::now() < deadline) {
    InStream doc(framed(kDefaultDoc));
    loading = true;
    EXPECT_TRUE(st->load(p, &doc.record));
    loading = false;
    // Gives the audio thread a chance to run between two loads.
    std::this_thread::yield();
  }
  done = true;
  // The join must come before the counters are judged and before TearDown destroys the instance
  // that the thread is still calling. The checks in the loop above are non-fatal, so this point is
  // always reached; leaving with the thread unjoined would end the process.
  audio.join();
  EXPECT_GE(during.load(), 2000u) << "too few blocks came during the loads to tell";
  EXPECT_EQ(wrong.load(), 0u);
}

// --- Editor ------------------------------------------------------------------------------

TEST_F(PluginHost, TheEditorTellsTheHostItKeepsItsSize) {
  const clap_plugin_t* p = create();
  const auto* gui = extension<clap_plugin_gui_t>(p, CLAP_EXT_GUI);
  EXPECT_FALSE(gui->can_resize(p));
  // Filled with true beforehand, so the checks pass only if the plug-in really clears the three
  // flags.
  clap_gui_resize_hints_t hints{true, true, true, 7, 9};
  ASSERT_TRUE(gui->get_resize_hints(p, &hints));
  EXPECT_FALSE(hints.can_resize_horizontally);
  EXPECT_FALSE(hints.can_resize_vertically);
  EXPECT_FALSE(hints.preserve_aspect_ratio);
  EXPECT_FALSE(gui->get_resize_hints(p, nullptr));
  // No window is open: there is nothing to show or hide.
  EXPECT_FALSE(gui->show(p));
  EXPECT_FALSE(gui->hide(p));
}

// --- Life cycle --------------------------------------------------------------------------

std::size_t thread_count() {
  std::size_t n = 0;
#if defined(_WIN32)
  // The snapshot holds the threads of the whole system whatever process id is passed, which is why
  // the loop filters by owner.
  HANDLE all = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 t{};
  // Must be set before the first call, or Thread32First fails and the count stays 0.
  t.dwSize = sizeof t;
  for (bool more = ::Thread32First(all, &t); more; more = ::Thread32Next(all, &t))
    if (t.th32OwnerProcessID == ::GetCurrentProcessId()) ++n;
  ::CloseHandle(all);
#else
  // Linux keeps one directory entry per thread here, so counting the entries is enough.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
#endif
  return n;
}

TEST_F(PluginHost, AThousandCyclesLeaveNoThreadBehind) {
  daw_link::DawLink w = watch();
  // Taken before the first instance exists, but after the test's own link is open, so anything
  // that link brings along is in both counts.
  const std::size_t before = thread_count();
  for (int i = 0; i < 1000; ++i) {
    const clap_plugin_t* p = create();
    ASSERT_NE(p, nullptr);
    // There is deliberately no wait for the owner: the instance may be torn down before its link
    // thread has claimed anything, and that path has to end cleanly too.
    ASSERT_TRUE(p->activate(p, 48000, 32, 128));
    if (i % 2 == 0) p->deactivate(p);  // half of them are destroyed while still active
    destroy(p);
  }
  // Compared without waiting, so destroy() must have joined its thread and not merely told it to
  // stop.
  EXPECT_EQ(thread_count(), before);
  EXPECT_EQ(w.block().plugin_owner, 0u);
  // Leaks are the leak checker's: it runs when this test's process ends.
}

}  // namespace
}  // namespace vt::clap_host
