/*
 * Presents the plug-in to a CLAP host as tables of C function pointers. The entry hands out the
 * factory, the factory builds an Instance, and later calls find that Instance again through
 * plugin_data. The extensions are constant tables without instance data, so all instances share
 * them and a lookup by id is enough. Activation, deactivation and a state load on a running
 * instance change the DSP under the instance lock, while the audio call copies its input to the
 * output first and then merely tries that lock. A chosen port layout is just a stored index until
 * the DSP is next initialized.
 */
#include "daw-plugin/clap_plugin.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "daw-plugin/descriptor.h"
#include "daw-plugin/editor.h"
#include "daw-plugin/instance.h"
#include "daw-plugin/plugin_log.h"
#include "daw-plugin/state.h"

namespace vt::clap_plugin {
namespace {

using descriptor::same_id;

// The per-instance record behind the clap_plugin_t that the host holds.
struct Instance {
  // The descriptor copy is shallow: its strings and feature list still point at the static data
  // behind the factory's descriptor.
  explicit Instance(const clap_host_t* h) : host(h), desc(*descriptor::plugin_descriptor()) {}

  // The host holds the address of this member and plugin_data points back at the whole record, so
  // an Instance must stay where it was allocated until plugin_destroy.
  clap_plugin_t plugin{};
  const clap_host_t* host;
  clap_plugin_descriptor_t desc;  // the instance's copy of the factory's descriptor
  // What the host offers, asked for once by init.
  const clap_host_gui_t* host_gui = nullptr;
  const void* host_latency = nullptr;
  const void* host_params = nullptr;
  const void* host_voice_info = nullptr;
  const clap_host_thread_check_t* host_thread_check = nullptr;

  std::mutex lock;  // the instance lock; the audio thread only tries it
  instance::DawPlugin dsp;
  // An index into descriptor::kLayouts. configs_select checks the range before it stores, which is
  // what lets layout_of index without a check.
  std::atomic<std::uint32_t> layout{0};
  // Written under the lock but read without it by state_load and plugin_destroy. That holds as
  // long as it stays a main-thread field; process does not look at it.
  bool active = false;
  // Survives deactivation, so a value here does not mean that the instance is running; state_load
  // tests active as well.
  std::optional<instance::BufferConfig> config;  // the last activation's
  std::atomic<bool> kept_alive{false};           // the last processed block asked to keep running
  // Must stay below dsp: its initializer reads dsp.params and dsp.shared, and members are built in
  // order of declaration.
  editor::Editor editor{dsp.params->editor_state, dsp.shared};
};

Instance& self(const clap_plugin_t* p) { return *static_cast<Instance*>(p->plugin_data); }

const descriptor::Layout& layout_of(const Instance& in) { return descriptor::kLayouts[in.layout.load()]; }

// Denormal numbers are flushed to zero while a block is processed.
class FlushDenormals {
 public:
#if defined(__SSE__)
  // Bit 0x8000 flushes denormal results and bit 0x0040 reads denormal inputs as zero. The register
  // belongs to the calling thread, which is the host's, so the destructor puts the old value back.
  // Without SSE the class is empty and changes nothing.
  FlushDenormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040); }  // FTZ | DAZ
  ~FlushDenormals() { _mm_setcsr(saved_); }

 private:
  unsigned saved_;
#endif
};

// --- clap_plugin entries -----------------------------------------------------------------

bool plugin_init(const clap_plugin_t* p) {
  Instance& in = self(p);
  // CLAP forbids asking the host for extensions before init, so this cannot move into the
  // constructor. If the host offers no get_extension, the pointers stay null and init still
  // succeeds; users of a host extension must test for null.
  if (in.host && in.host->get_extension) {
    const auto ask = [&](const char* id) { return in.host->get_extension(in.host, id); };
    in.host_gui = static_cast<const clap_host_gui_t*>(ask(CLAP_EXT_GUI));
    in.host_latency = ask(CLAP_EXT_LATENCY);
    in.host_params = ask(CLAP_EXT_PARAMS);
    in.host_voice_info = ask(CLAP_EXT_VOICE_INFO);
    in.host_thread_check = static_cast<const clap_host_thread_check_t*>(ask(CLAP_EXT_THREAD_CHECK));
  }
  return true;
}

// Taking the lock waits for a block that is being processed to finish; blocks that arrive
// meanwhile pass their audio through.
void deactivate(Instance& in) {
  std::lock_guard lock(in.lock);
  instance::deactivate_plugin(in.dsp);
  in.active = false;
}

void plugin_destroy(const clap_plugin_t* p) {
  Instance* in = &self(p);
  // The window goes before the DSP whose shared data it draws. In the X11 editor this joins the
  // drawing thread, so nothing reads that data once the record is freed.
  in->editor.close();
  // The helper has released the lock by the time it returns, so the mutex is not held when delete
  // destroys it.
  if (in->active) deactivate(*in);
  delete in;
}

// Holding the lock throughout keeps process out of a half-initialized DSP. The layout is read
// here, so a configuration selected beforehand takes effect now.
bool plugin_activate(const clap_plugin_t* p, double sample_rate, std::uint32_t, std::uint32_t max_frames) {
  Instance& in = self(p);
  std::lock_guard lock(in.lock);
  const instance::BufferConfig config{static_cast<float>(sample_rate), max_frames};
  instance::initialize_plugin(in.dsp, layout_of(in).input_channels, config);
  // Kept so that state_load can initialize the DSP again with the same rate and block size,
  // without the host activating again.
  in.config = config;
  in.active = true;
  return true;
}

void plugin_deactivate(const clap_plugin_t* p) { deactivate(self(p)); }
bool plugin_start_processing(const clap_plugin_t*) { return true; }
void plugin_stop_processing(const clap_plugin_t*) {}
void plugin_reset(const clap_plugin_t*) {}
void plugin_on_main_thread(const clap_plugin_t*) {}

// Advances the channel pointers instead of copying, so process_block works directly in the host's
// output. For start 128 and end 512 it gets pointers 128 samples in and a length of 384. The array
// holds two channels, which relies on the caller's cap of 2; for mono the span ends before the
// null pointer.
instance::BlockStatus process_part(Instance& in, float* const* out, std::uint32_t channels, std::uint32_t start,
                                   std::uint32_t end) {
  float* part[2] = {out[0] + start, channels > 1 ? out[1] + start : nullptr};
  return instance::process_block(in.dsp, std::span<float* const>(part, channels), end - start);
}

clap_process_status plugin_process(const clap_plugin_t* p, const clap_process_t* proc) {
  Instance& in = self(p);
  // The early returns here and below leave kept_alive as the last processed block set it.
  if (!proc || proc->audio_outputs_count == 0 || proc->frames_count == 0) return CLAP_PROCESS_CONTINUE_IF_NOT_QUIET;
  const clap_audio_buffer_t& out = proc->audio_outputs[0];
  if (!out.data32 || out.channel_count == 0) return CLAP_PROCESS_CONTINUE_IF_NOT_QUIET;
  const std::uint32_t frames = proc->frames_count;
  const std::uint32_t channels = std::min(out.channel_count, 2u);
  const clap_audio_buffer_t* input = proc->audio_inputs_count > 0 ? &proc->audio_inputs[0] : nullptr;
  // Inputs beyond the output channels are dropped. With a mono input and a stereo output this
  // gives 1, so channel 0 is copied and channel 1 is cleared.
  const std::uint32_t inputs = input && input->data32 ? std::min(input->channel_count, channels) : 0;
  // The DAW's input in place in the output channels; an output without an input is silent.
  for (std::uint32_t c = 0; c < channels; ++c) {
    if (c < inputs) {
      // A host may hand over the same buffer for input and output, in which case the samples are
      // already in place. memmove also copes with buffers that partly overlap.
      if (input->data32[c] != out.data32[c]) std::memmove(out.data32[c], input->data32[c], sizeof(float) * frames);
    } else {
      std::memset(out.data32[c], 0, sizeof(float) * frames);
    }
  }

  // Runs before the lock is tried, so it is called for blocks that then pass through as well. What
  // it touches is not guarded by the instance lock.
  instance::begin_block(in.dsp, std::span<float* const>(out.data32, channels), frames);
  std::unique_lock lock(in.lock, std::try_to_lock);
  // The output already holds the input at this point, so returning early still delivers sound.
  // This is why the copy must come before the lock.
  if (!lock.owns_lock()) return CLAP_PROCESS_CONTINUE;  // a main-thread call is busy: pass through
  const FlushDenormals ftz;
  bool keep_alive = false;
  const auto run = [&](std::uint32_t start, std::uint32_t end) {
    // Accumulates over the stretches: one that asks to be kept alive is enough for the whole
    // block.
    keep_alive |= process_part(in, out.data32, channels, start, end) == instance::BlockStatus::KeepAlive;
  };
  // Each stretch between transport changes inside the block is a block of its own.
  std::uint32_t start = 0;
  if (proc->in_events && proc->in_events->size && proc->in_events->get) {
    const std::uint32_t events = proc->in_events->size(proc->in_events);
    for (std::uint32_t i = 0; i < events; ++i) {
      const clap_event_header_t* e = proc->in_events->get(proc->in_events, i);
      if (!e || e->space_id != CLAP_CORE_EVENT_SPACE_ID || e->type != CLAP_EVENT_TRANSPORT) continue;
      // Drops events that would make an empty or backward stretch. With 512 frames and transport
      // events at 0, 128, 128 and 600, the stretches are 0 to 128 and 128 to 512.
      if (e->time <= start || e->time >= frames) continue;
      run(start, e->time);
      start = e->time;
    }
  }
  // Never empty, because start stays below frames. Without usable events this is the whole block.
  run(start, frames);
  // Relaxed order is enough, since tail_get reads this flag alone and infers nothing about other
  // data from it.
  in.kept_alive.store(keep_alive, std::memory_order_relaxed);
  return keep_alive ? CLAP_PROCESS_CONTINUE : CLAP_PROCESS_CONTINUE_IF_NOT_QUIET;
}

// --- Extensions --------------------------------------------------------------------------

std::uint32_t ports_count(const clap_plugin_t*, bool) { return 1; }
bool ports_get(const clap_plugin_t* p, std::uint32_t index, bool is_input, clap_audio_port_info_t* info) {
  return info && descriptor::port_info(layout_of(self(p)), index, is_input, *info);
}
const clap_plugin_audio_ports_t kAudioPorts{ports_count, ports_get};

std::uint32_t configs_count(const clap_plugin_t*) { return descriptor::kLayouts.size(); }
bool configs_get(const clap_plugin_t*, std::uint32_t index, clap_audio_ports_config_t* config) {
  return config && descriptor::config_info(index, *config);
}
// The id is the layout's index, as config_info hands it out. This merely stores it; the DSP sees
// the new input count at the next initialize_plugin call.
bool configs_select(const clap_plugin_t* p, clap_id id) {
  if (id >= descriptor::kLayouts.size()) return false;
  self(p).layout.store(id);
  return true;
}
const clap_plugin_audio_ports_config_t kAudioPortsConfig{configs_count, configs_get, configs_select};

// A null list counts as empty, and layout_for answers layout 0 to an empty list, so such a request
// is accepted as stereo to stereo.
std::optional<std::uint32_t> requested_layout(const clap_audio_port_configuration_request_t* requests,
                                              std::uint32_t count) {
  if (!requests) count = 0;
  return descriptor::layout_for(std::span(requests, count));
}
bool can_apply_configuration(const clap_plugin_t*, const clap_audio_port_configuration_request_t* requests,
                             std::uint32_t count) {
  return requested_layout(requests, count).has_value();
}
// Uses the same lookup as can_apply_configuration, so the two agree on a given request. One that
// fits no layout leaves the current choice alone.
bool apply_configuration(const clap_plugin_t* p, const clap_audio_port_configuration_request_t* requests,
                         std::uint32_t count) {
  const auto layout = requested_layout(requests, count);
  return layout && configs_select(p, *layout);
}
const clap_plugin_configurable_audio_ports_t kConfigurablePorts{can_apply_configuration, apply_configuration};

bool state_save(const clap_plugin_t* p, const clap_ostream_t* stream) {
  if (!stream || !stream->write) return false;
  return state::save(*stream, state::serialize_persisted_fields(*self(p).dsp.params->editor_state));
}

bool state_load(const clap_plugin_t* p, const clap_istream_t* stream) {
  if (!stream || !stream->read) return false;
  Instance& in = self(p);
  const auto doc = state::load(*stream);
  // The stream is read in full before anything is changed, so a failed load leaves the instance as
  // it was.
  if (!doc) return false;
  state::deserialize_persisted_fields(*in.dsp.params->editor_state, doc->fields);
  if (in.active && in.config) {
    // A running instance takes the setup up again; a deactivated one stays unlinked.
    std::lock_guard lock(in.lock);
    instance::initialize_plugin(in.dsp, layout_of(in).input_channels, *in.config);
  }
  // The size derives from the editor state just loaded, so the host is asked to fit its frame to
  // it. gui_set_size then accepts exactly this size.
  if (in.editor.is_open() && in.host_gui && in.host_gui->request_resize) {
    const state::Size s = in.editor.device_size();
    in.host_gui->request_resize(in.host, s.width, s.height);
  }
  return true;
}
const clap_plugin_state_t kState{state_save, state_load};

// With a count of 0 there is no valid index or id, so the lookups below refuse whatever they are
// given.
std::uint32_t params_count(const clap_plugin_t*) { return 0; }
bool params_get_info(const clap_plugin_t*, std::uint32_t, clap_param_info_t*) { return false; }
bool params_get_value(const clap_plugin_t*, clap_id, double*) { return false; }
bool params_value_to_text(const clap_plugin_t*, clap_id, double, char*, std::uint32_t) { return false; }
bool params_text_to_value(const clap_plugin_t*, clap_id, const char*, double*) { return false; }
void params_flush(const clap_plugin_t*, const clap_input_events_t*, const clap_output_events_t*) {}
const clap_plugin_params_t kParams{params_count,         params_get_info,      params_get_value,
                                   params_value_to_text, params_text_to_value, params_flush};

std::uint32_t remote_count(const clap_plugin_t*) { return 0; }
bool remote_get(const clap_plugin_t*, std::uint32_t, clap_remote_controls_page_t*) { return false; }
const clap_plugin_remote_controls_t kRemoteControls{remote_count, remote_get};

std::uint32_t latency_get(const clap_plugin_t*) { return 0; }
const clap_plugin_latency_t kLatency{latency_get};

// CLAP takes a tail of INT32_MAX or more as infinite. The answer is therefore endless or none,
// following the last block that got the lock.
std::uint32_t tail_get(const clap_plugin_t* p) { return self(p).kept_alive.load() ? 0xFFFFFFFFu : 0; }
const clap_plugin_tail_t kTail{tail_get};

bool render_hard_realtime(const clap_plugin_t*) { return false; }
// Accepts each mode because processing does not depend on it.
bool render_set(const clap_plugin_t*, clap_plugin_render_mode) { return true; }
const clap_plugin_render_t kRender{render_hard_realtime, render_set};

bool gui_is_api_supported(const clap_plugin_t*, const char* api, bool is_floating) {
  return same_id(api, editor::kWindowApi) && !is_floating;
}
bool gui_get_preferred_api(const clap_plugin_t*, const char** api, bool* is_floating) {
  if (!api || !is_floating) return false;
  *api = editor::kWindowApi;
  *is_floating = false;
  return true;
}
// Opens nothing yet: the window needs a parent, which arrives with gui_set_parent. In between the
// host can still set the scale, which the editor refuses once its window is open.
bool gui_create(const clap_plugin_t* p, const char* api, bool is_floating) {
  return gui_is_api_supported(p, api, is_floating);
}
void gui_destroy(const clap_plugin_t* p) { self(p).editor.close(); }
bool gui_set_scale(const clap_plugin_t* p, double scale) { return self(p).editor.set_scale(scale); }
bool gui_get_size(const clap_plugin_t* p, std::uint32_t* width, std::uint32_t* height) {
  if (!width || !height) return false;
  const state::Size s = self(p).editor.device_size();
  *width = s.width;
  *height = s.height;
  return true;
}
bool gui_can_resize(const clap_plugin_t*) { return false; }
// The window keeps its size: a host that asks is told so (a host told nothing warns).
bool gui_get_resize_hints(const clap_plugin_t*, clap_gui_resize_hints_t* hints) {
  if (!hints) return false;
  *hints = {.can_resize_horizontally = false,
            .can_resize_vertically = false,
            .preserve_aspect_ratio = false,
            .aspect_ratio_width = 0,
            .aspect_ratio_height = 0};
  return true;
}
bool gui_adjust_size(const clap_plugin_t*, std::uint32_t*, std::uint32_t*) { return false; }
bool gui_set_size(const clap_plugin_t* p, std::uint32_t width, std::uint32_t height) {
  return self(p).editor.device_size() == state::Size{width, height};
}
bool gui_set_parent(const clap_plugin_t* p, const clap_window_t* window) {
  if (!window || !same_id(window->api, editor::kWindowApi)) return false;
  // The handles share a union in clap_window_t, so the API name decides which member is valid to
  // read. The check above has already matched it to the editor's own API.
  const std::uintptr_t parent =
      same_id(window->api, CLAP_WINDOW_API_WIN32) ? reinterpret_cast<std::uintptr_t>(window->win32) : window->x11;
  return self(p).editor.open(parent);
}
bool gui_set_transient(const clap_plugin_t*, const clap_window_t*) { return false; }
void gui_suggest_title(const clap_plugin_t*, const char*) {}
bool gui_show(const clap_plugin_t* p) { return self(p).editor.show(); }
bool gui_hide(const clap_plugin_t* p) { return self(p).editor.hide(); }
const clap_plugin_gui_t kGui{gui_is_api_supported, gui_get_preferred_api, gui_create,           gui_destroy,
                             gui_set_scale,        gui_get_size,          gui_can_resize,       gui_get_resize_hints,
                             gui_adjust_size,      gui_set_size,          gui_set_parent,       gui_set_transient,
                             gui_suggest_title,    gui_show,              gui_hide};

const void* plugin_get_extension(const clap_plugin_t*, const char* id) {
  struct Ext {
    const char* id;
    const void* ext;
  };
  static const Ext kTable[] = {
      {CLAP_EXT_AUDIO_PORTS, &kAudioPorts},
      {CLAP_EXT_AUDIO_PORTS_CONFIG, &kAudioPortsConfig},
      {CLAP_EXT_CONFIGURABLE_AUDIO_PORTS, &kConfigurablePorts},
      {CLAP_EXT_CONFIGURABLE_AUDIO_PORTS_COMPAT, &kConfigurablePorts},
      {CLAP_EXT_GUI, &kGui},
      {CLAP_EXT_PARAMS, &kParams},
      {CLAP_EXT_REMOTE_CONTROLS, &kRemoteControls},
      {CLAP_EXT_STATE, &kState},
      {CLAP_EXT_LATENCY, &kLatency},
      {CLAP_EXT_TAIL, &kTail},
      {CLAP_EXT_RENDER, &kRender},
  };
  // Compares the text, not the pointers, because the host passes its own copy of the id. An
  // unknown or null id falls through to null, CLAP's answer for an unsupported extension.
  for (const Ext& e : kTable)
    if (same_id(id, e.id)) return e.ext;
  return nullptr;
}

// --- Factory -----------------------------------------------------------------------------

std::uint32_t factory_count(const clap_plugin_factory_t*) { return 1; }

const clap_plugin_descriptor_t* factory_descriptor(const clap_plugin_factory_t*, std::uint32_t index) {
  return index == 0 ? descriptor::plugin_descriptor() : nullptr;
}

const clap_plugin_t* factory_create(const clap_plugin_factory_t*, const clap_host_t* host, const char* plugin_id) {
  if (!same_id(plugin_id, descriptor::kId)) return nullptr;
  // If the record cannot be allocated the host gets null, the same answer as for an unknown
  // plug-in id.
  auto* in = new (std::nothrow) Instance(host);
  if (!in) return nullptr;
  in->plugin = clap_plugin_t{
      .desc = &in->desc,
      .plugin_data = in,
      .init = plugin_init,
      .destroy = plugin_destroy,
      .activate = plugin_activate,
      .deactivate = plugin_deactivate,
      .start_processing = plugin_start_processing,
      .stop_processing = plugin_stop_processing,
      .reset = plugin_reset,
      .process = plugin_process,
      .get_extension = plugin_get_extension,
      .on_main_thread = plugin_on_main_thread,
  };
  // The host now owns the instance and gives it back through destroy, which deletes the whole
  // record and not just this member.
  return &in->plugin;
}

const clap_plugin_factory_t kFactory{factory_count, factory_descriptor, factory_create};

}  // namespace

const clap_plugin_factory_t* factory() { return &kFactory; }

bool entry_init(const char*) {
  plugin_log::init();
  return true;
}

void entry_deinit() {}

const void* entry_get_factory(const char* factory_id) {
  return same_id(factory_id, CLAP_PLUGIN_FACTORY_ID) ? &kFactory : nullptr;
}

}  // namespace vt::clap_plugin
