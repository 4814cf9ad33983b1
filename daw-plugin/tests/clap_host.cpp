/*
 * Plays the host's part of CLAP inside the test process. Module opens a library and holds its
 * entry and factory, while Host, the streams and Events wrap C records whose callbacks find their
 * object through a context pointer set in the constructor. Such an object must therefore stay at
 * its address as long as the plug-in may use its record. process() ties buffers and events into
 * one call on an instance, and find_modules() lists what a scan would load.
 */
#include "clap_host.h"

#include <algorithm>
#include <cstring>

namespace vt::clap_host {

// The order is CLAP's: the entry must be initialised before it is asked for a factory. Returning
// moves out of m and nulls its handle, so the local's destructor leaves the library loaded.
std::expected<Module, std::string> Module::load(const std::string& path) {
  Module m;
  std::string error;
  m.handle_ = os::open_module(path, error);
  if (!m.handle_) return std::unexpected(error);
  m.entry_ = static_cast<const clap_plugin_entry_t*>(os::find_symbol(m.handle_, "clap_entry"));
  if (!m.entry_) return std::unexpected("no clap_entry");
  if (!m.entry_->init(path.c_str())) return std::unexpected("init failed");
  m.factory_ = static_cast<const clap_plugin_factory_t*>(m.entry_->get_factory(CLAP_PLUGIN_FACTORY_ID));
  if (!m.factory_) return std::unexpected("no plug-in factory");
  return m;
}

Module::~Module() {
  if (!handle_) return;
  // Must precede the close, as deinit's code lives in the library. A moved-from Module never gets
  // here, so one load is undone once.
  entry_->deinit();
  os::close_module(handle_);
}
Host::Host() {
  record.clap_version = {1, 2, 2};
  record.host_data = this;
  record.name = "vt test host";
  record.vendor = "Vantrelo";
  record.url = "";
  record.version = "1";
  record.get_extension = [](const clap_host_t* h, const char* id) -> const void* {
    Host* self = static_cast<Host*>(h->host_data);
    // A null id is noted as an empty string, since a std::string cannot be built from null.
    self->asked.emplace_back(id ? id : "");
    return id && std::strcmp(id, CLAP_EXT_GUI) == 0 ? &self->gui : nullptr;
  };
  // These requests are dropped: a test that wants the plug-in's main-thread callback has to call
  // it itself.
  record.request_restart = [](const clap_host_t*) {};
  record.request_process = [](const clap_host_t*) {};
  record.request_callback = [](const clap_host_t*) {};
  gui.resize_hints_changed = [](const clap_host_t*) {};
  // Only notes the size and agrees; no window changes here.
  gui.request_resize = [](const clap_host_t* h, std::uint32_t w, std::uint32_t hgt) {
    static_cast<Host*>(h->host_data)->resize_requests.emplace_back(w, hgt);
    return true;
  };
  gui.request_show = [](const clap_host_t*) { return true; };
  gui.request_hide = [](const clap_host_t*) { return true; };
  gui.closed = [](const clap_host_t*, bool) {};
}

OutStream::OutStream() {
  record.ctx = this;
  record.write = [](const clap_ostream_t* s, const void* buffer, std::uint64_t size) -> std::int64_t {
    OutStream* self = static_cast<OutStream*>(s->ctx);
    // A short write is legal in CLAP: with chunk 4, a 10-byte write returns 4 and the plug-in must
    // send the other 6 itself.
    const std::uint64_t n = std::min(size, self->chunk);
    // A failing call stores nothing. With fail_at 10 and 8 bytes held, 2 more still pass, but 4
    // return -1 and leave the 8.
    if (self->bytes.size() + n > self->fail_at) return -1;
    self->bytes.append(static_cast<const char*>(buffer), n);
    return static_cast<std::int64_t>(n);
  };
}

InStream::InStream(std::string data) : bytes(std::move(data)) {
  record.ctx = this;
  record.read = [](const clap_istream_t* s, void* buffer, std::uint64_t size) -> std::int64_t {
    InStream* self = static_cast<InStream*>(s->ctx);
    // Ten bytes with chunk 4 are read as 4, 4, 2 and then 0, which CLAP takes as the end of the
    // stream.
    const std::uint64_t n = std::min({size, self->chunk, std::uint64_t{self->bytes.size() - self->at}});
    std::memcpy(buffer, self->bytes.data() + self->at, n);
    self->at += n;
    return static_cast<std::int64_t>(n);
  };
}

Events::Events() {
  record.ctx = this;
  record.size = [](const clap_input_events_t* l) {
    return static_cast<std::uint32_t>(static_cast<Events*>(l->ctx)->storage.size());
  };
  // The header returned points into storage, so the events must outlive the process call that
  // reads them.
  record.get = [](const clap_input_events_t* l, std::uint32_t i) -> const clap_event_header_t* {
    auto& s = static_cast<Events*>(l->ctx)->storage;
    return i < s.size() ? reinterpret_cast<const clap_event_header_t*>(s[i].data()) : nullptr;
  };
}

// Events are appended and never sorted, so callers must add them by rising time.
void Events::transport(std::uint32_t time) {
  clap_event_transport_t e{};
  e.header = {sizeof e, time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_TRANSPORT, 0};
  e.tempo = 120;
  e.tsig_num = e.tsig_denom = 4;
  storage.emplace_back(reinterpret_cast<const std::uint8_t*>(&e), reinterpret_cast<const std::uint8_t*>(&e) + sizeof e);
}

void Events::note(std::uint32_t time) {
  // A note-on's header followed by its body (note id, port, channel, key, velocity).
  std::vector<std::uint8_t> e(40, 0);
  // The header fills the first 16 of the 40 bytes; the 24 of the body stay zero, key and velocity
  // included.
  const clap_event_header_t h{40, time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_NOTE_ON, 0};
  std::memcpy(e.data(), &h, sizeof h);
  storage.push_back(std::move(e));
}

// The block length comes from out[0] alone, so a shorter channel elsewhere would be overrun. All
// channels of a direction go into one port, and the plug-in writes straight into the caller's
// vectors.
clap_process_status process(const clap_plugin_t* plugin, std::vector<std::vector<float>>& in,
                            std::vector<std::vector<float>>& out, const Events* events) {
  std::vector<float*> in_ptrs, out_ptrs;
  for (auto& c : in) in_ptrs.push_back(c.data());
  for (auto& c : out) out_ptrs.push_back(c.data());
  clap_audio_buffer_t inputs{in_ptrs.data(), nullptr, static_cast<std::uint32_t>(in.size()), 0, 0};
  clap_audio_buffer_t outputs{out_ptrs.data(), nullptr, static_cast<std::uint32_t>(out.size()), 0, 0};
  // Stands in when no events are given, so the plug-in always gets a valid, empty list.
  static const Events kNone;
  clap_output_events_t sink{nullptr, [](const clap_output_events_t*, const clap_event_header_t*) { return true; }};
  clap_process_t p{};
  // CLAP's value for a host without a steady clock.
  p.steady_time = -1;
  p.frames_count = static_cast<std::uint32_t>(out.empty() ? 0 : out[0].size());
  p.audio_inputs = &inputs;
  p.audio_outputs = &outputs;
  p.audio_inputs_count = in.empty() ? 0 : 1;
  p.audio_outputs_count = out.empty() ? 0 : 1;
  p.in_events = events ? &events->record : &kNone.record;
  p.out_events = &sink;
  return plugin->process(plugin, &p);
}

std::string module_path() { return VT_CLAP_MODULE; }

std::vector<std::filesystem::path> find_modules(const std::vector<std::filesystem::path>& folders) {
  std::vector<std::filesystem::path> out;
  for (const auto& folder : folders) {
    std::error_code ec;
    std::vector<std::filesystem::path> here;
    // A folder that is missing or unreadable sets ec and adds nothing; an error midway ends that
    // folder's walk but keeps what it found.
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (is_module_name(it->path()) && it->is_regular_file(ec)) here.push_back(it->path());
    // Directory order is unspecified, so each folder is sorted by itself; sorting the whole list
    // would lose the search order.
    std::sort(here.begin(), here.end());
    out.insert(out.end(), here.begin(), here.end());
  }
  return out;
}

}  // namespace vt::clap_host
