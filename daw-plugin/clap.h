/*
 * Gives a plug-in and a host, built separately, the same binary view of each other, as records of
 * data and tables of function pointers. Control goes from the host into clap_plugin_entry_t, whose
 * get_factory hands out a clap_plugin_factory_t, whose create_plugin takes the clap_host_t and
 * returns a clap_plugin_t. From there the host drives init, activate, start_processing and
 * process, and undoes them in reverse. Optional abilities are found by string id through
 * get_extension on either side, which returns an untyped pointer to the matching table. On x86-64,
 * compile-time checks at the end pin the layouts, so a field can't be moved, widened or inserted
 * freely.
 */
#pragma once
// The part of the CLAP plug-in interface (a published C ABI, version 1.2) that this plug-in
// and its test host use, declared here from the standard's published layouts: plain C
// structs of fixed-width fields and function pointers with the C calling convention. Only
// what is used is declared; records the plug-in never fills stay incomplete.
#include <cstddef>
#include <cstdint>

extern "C" {

// Twelve bytes with 4-byte alignment, so a record that starts with it and goes on with a pointer
// has four bytes of padding, and the pointer lands at offset 16.
struct clap_version_t {
  std::uint32_t major;
  std::uint32_t minor;
  std::uint32_t revision;
};

using clap_id = std::uint32_t;
// All 32 bits set, which leaves 0 free as an ordinary id. Code that tests for "no id" must compare
// with this value and not with zero.
inline constexpr clap_id CLAP_INVALID_ID = 0xFFFFFFFFu;
// Size of the name arrays held inside records, terminator included, so at most 255 bytes of text
// fit. It is part of the layout: in clap_audio_port_info_t the name starts at 4, so flags sits at
// 4 + 256 = 260, and another size would move all that follows.
inline constexpr std::uint32_t CLAP_NAME_SIZE = 256;

// Text and feature list that describe one plug-in. The record holds bare pointers, so the strings
// and the array must outlive each use the host makes of them; static storage is the simple way to
// ensure that.
struct clap_plugin_descriptor_t {
  clap_version_t clap_version;
  const char* id;
  const char* name;
  const char* vendor;
  const char* url;
  const char* manual_url;
  const char* support_url;
  const char* version;
  const char* description;
  const char* const* features;  // ends with a null pointer
};

// The host's side of the contract, passed to create_plugin. Each function takes the record itself
// as its first argument, since a C function pointer carries no object; the host finds its own
// state through host_data, which the plug-in leaves alone.
struct clap_host_t {
  clap_version_t clap_version;
  void* host_data;
  const char* name;
  const char* vendor;
  const char* url;
  const char* version;
  // The result is untyped: the caller must cast it to the table that belongs to the id it passed,
  // and must handle null, which means that the host lacks the extension.
  const void* (*get_extension)(const clap_host_t* host, const char* extension_id);
  void (*request_restart)(const clap_host_t* host);
  void (*request_process)(const clap_host_t* host);
  // Asks the host to call the plug-in's on_main_thread later on the main thread, which is how work
  // gets off the audio thread.
  void (*request_callback)(const clap_host_t* host);
};

// --- Events ------------------------------------------------------------------------------

inline constexpr std::uint16_t CLAP_CORE_EVENT_SPACE_ID = 0;
// Type numbers mean something only together with CLAP_CORE_EVENT_SPACE_ID; the same number in
// another space is a different event. A host may also send types not listed here, so a reader has
// to skip what it doesn't know.
inline constexpr std::uint16_t CLAP_EVENT_NOTE_ON = 0;
inline constexpr std::uint16_t CLAP_EVENT_PARAM_VALUE = 5;
inline constexpr std::uint16_t CLAP_EVENT_TRANSPORT = 9;

// Common start of each event. A reader gets a pointer to this, checks space_id and type, and only
// then casts to the full event, whose first member is this header. The size field lets a whole
// event be copied or skipped without knowing its type.
struct clap_event_header_t {
  std::uint32_t size;  // of the whole event, header included
  std::uint32_t time;  // sample offset inside the block
  std::uint16_t space_id;
  std::uint16_t type;
  std::uint32_t flags;
};

using clap_beattime = std::int64_t;
using clap_sectime = std::int64_t;

// Tempo, position, loop and time signature. It begins with a header because it can arrive both as
// an event in the list and through the transport pointer of clap_process_t. The two flags fields
// differ: header.flags is about the event, while this record's flags tell which of the values
// below are valid, so test them before reading tempo or positions.
struct clap_event_transport_t {
  clap_event_header_t header;
  std::uint32_t flags;
  // Beat and second positions are the standard's 64-bit fixed-point numbers, not plain counts, and
  // must be scaled before use as a double; tempo is already a double.
  clap_beattime song_pos_beats;
  clap_sectime song_pos_seconds;
  double tempo;
  double tempo_inc;
  clap_beattime loop_start_beats;
  clap_beattime loop_end_beats;
  clap_sectime loop_start_seconds;
  clap_sectime loop_end_seconds;
  clap_beattime bar_start;
  std::int32_t bar_number;
  std::uint16_t tsig_num;
  std::uint16_t tsig_denom;
};

// A list seen only through functions: size gives the count, and get takes an index from 0 to size
// - 1. The storage stays with the owner of the list, so the returned event pointers are for use
// during the call that supplied the list.
struct clap_input_events_t {
  void* ctx;
  std::uint32_t (*size)(const clap_input_events_t* list);
  const clap_event_header_t* (*get)(const clap_input_events_t* list, std::uint32_t index);
};

// The reverse direction. try_push can refuse an event, so its result has to be checked if losing
// the event matters.
struct clap_output_events_t {
  void* ctx;
  bool (*try_push)(const clap_output_events_t* list, const clap_event_header_t* event);
};

// --- Processing --------------------------------------------------------------------------

using clap_process_status = std::int32_t;
// Zero is the failure here, and success has several values, so a status can't be tested like a C
// return code where 0 means all is well.
inline constexpr clap_process_status CLAP_PROCESS_ERROR = 0;
inline constexpr clap_process_status CLAP_PROCESS_CONTINUE = 1;
inline constexpr clap_process_status CLAP_PROCESS_CONTINUE_IF_NOT_QUIET = 2;
inline constexpr clap_process_status CLAP_PROCESS_TAIL = 3;
inline constexpr clap_process_status CLAP_PROCESS_SLEEP = 4;

// One port's audio as an array of channel pointers, so a sample is data32[channel][frame], not
// interleaved. data32 and data64 are alternatives for the same signal, and the one not in use may
// be null.
struct clap_audio_buffer_t {
  float** data32;
  double** data64;
  std::uint32_t channel_count;
  std::uint32_t latency;
  // One bit per channel, set when that channel holds one value for the whole block. For a stereo
  // buffer with only channel 1 constant the mask is 1 << 1 = 2. It is a hint: the samples must
  // still be written.
  std::uint64_t constant_mask;
};

// All that one process call works on. It is lent for that call, so nothing in it should be kept
// afterwards.
struct clap_process_t {
  std::int64_t steady_time;
  // Number of samples in each channel for this block, at most the max_frames_count given to
  // activate. Event times are offsets below this number.
  std::uint32_t frames_count;
  // May be null when the host has no transport, so check it before reading tempo or position.
  const clap_event_transport_t* transport;
  const clap_audio_buffer_t* audio_inputs;
  clap_audio_buffer_t* audio_outputs;
  // Counts ports, not channels: one stereo input gives 1 here and a channel_count of 2 in
  // audio_inputs[0].
  std::uint32_t audio_inputs_count;
  std::uint32_t audio_outputs_count;
  const clap_input_events_t* in_events;
  const clap_output_events_t* out_events;
};

// --- Plug-in, factory, entry -------------------------------------------------------------

struct clap_plugin_t {
  const clap_plugin_descriptor_t* desc;
  // The plug-in's own object, kept untyped. The host passes the clap_plugin_t back to each
  // function, and the plug-in casts this pointer to reach its state.
  void* plugin_data;
  bool (*init)(const clap_plugin_t* plugin);
  void (*destroy)(const clap_plugin_t* plugin);
  // Fixes the sample rate and the block size limits until deactivate, which makes it the place to
  // allocate; process runs on the audio thread and should not.
  bool (*activate)(const clap_plugin_t* plugin, double sample_rate, std::uint32_t min_frames_count,
                   std::uint32_t max_frames_count);
  void (*deactivate)(const clap_plugin_t* plugin);
  bool (*start_processing)(const clap_plugin_t* plugin);
  void (*stop_processing)(const clap_plugin_t* plugin);
  // Clears running audio state such as delay lines while the plug-in stays active, so it must not
  // need new memory.
  void (*reset)(const clap_plugin_t* plugin);
  clap_process_status (*process)(const clap_plugin_t* plugin, const clap_process_t* process);
  // The plug-in's counterpart of the host's get_extension: it returns the table for the id, or
  // null for an id it doesn't support.
  const void* (*get_extension)(const clap_plugin_t* plugin, const char* id);
  void (*on_main_thread)(const clap_plugin_t* plugin);
};

// Ids are compared by their characters, with strcmp or the like. Host and plug-in are separate
// binaries, each with its own copy of the text, so comparing addresses would fail.
inline constexpr char CLAP_PLUGIN_FACTORY_ID[] = "clap.plugin-factory";

// Lists what the library contains and builds instances. Valid indexes run from 0 to
// get_plugin_count - 1, and the id in the chosen descriptor is what create_plugin takes.
struct clap_plugin_factory_t {
  std::uint32_t (*get_plugin_count)(const clap_plugin_factory_t* factory);
  const clap_plugin_descriptor_t* (*get_plugin_descriptor)(const clap_plugin_factory_t* factory,
                                                           std::uint32_t index);
  const clap_plugin_t* (*create_plugin)(const clap_plugin_factory_t* factory, const clap_host_t* host,
                                        const char* plugin_id);
};

// The first record a host reads after loading the library, before any instance exists. init comes
// before get_factory, and deinit comes last, after the instances are gone.
struct clap_plugin_entry_t {
  clap_version_t clap_version;
  bool (*init)(const char* plugin_path);
  void (*deinit)();
  const void* (*get_factory)(const char* factory_id);
};

// --- Audio ports -------------------------------------------------------------------------

inline constexpr char CLAP_EXT_AUDIO_PORTS[] = "clap.audio-ports";
// A bit for the flags field of clap_audio_port_info_t, to be tested with & since other bits may be
// set beside it.
inline constexpr std::uint32_t CLAP_AUDIO_PORT_IS_MAIN = 1u << 0;
inline constexpr char CLAP_PORT_MONO[] = "mono";
inline constexpr char CLAP_PORT_STEREO[] = "stereo";

// Filled in by the plug-in in memory the caller owns. The name is copied into the record, but
// port_type is only a pointer, so it should point to constant text such as CLAP_PORT_STEREO.
struct clap_audio_port_info_t {
  clap_id id;
  char name[CLAP_NAME_SIZE];
  std::uint32_t flags;
  std::uint32_t channel_count;
  const char* port_type;
  // Id of the port on the opposite side that may share its buffer with this one, or
  // CLAP_INVALID_ID for none. With a pair, input and output pointers can be equal, so a sample
  // must be read before it is overwritten.
  clap_id in_place_pair;
};

// Inputs and outputs are numbered separately, so index 0 exists once for each value of is_input.
struct clap_plugin_audio_ports_t {
  std::uint32_t (*count)(const clap_plugin_t* plugin, bool is_input);
  bool (*get)(const clap_plugin_t* plugin, std::uint32_t index, bool is_input, clap_audio_port_info_t* info);
};

// Lets the host choose from a fixed menu of port layouts, while the configurable ports extension
// further down lets it propose one itself.
inline constexpr char CLAP_EXT_AUDIO_PORTS_CONFIG[] = "clap.audio-ports-config";

// One entry of that menu. The main_input fields count only if has_main_input is true, and the same
// goes for the output side.
struct clap_audio_ports_config_t {
  clap_id id;
  char name[CLAP_NAME_SIZE];
  std::uint32_t input_port_count;
  std::uint32_t output_port_count;
  bool has_main_input;
  std::uint32_t main_input_channel_count;
  const char* main_input_port_type;
  bool has_main_output;
  std::uint32_t main_output_channel_count;
  const char* main_output_port_type;
};

struct clap_plugin_audio_ports_config_t {
  std::uint32_t (*count)(const clap_plugin_t* plugin);
  bool (*get)(const clap_plugin_t* plugin, std::uint32_t index, clap_audio_ports_config_t* config);
  // Takes the config's id, not its index in the list. It changes the ports, so it belongs to the
  // time when the plug-in is not active.
  bool (*select)(const clap_plugin_t* plugin, clap_id config_id);
};

inline constexpr char CLAP_EXT_CONFIGURABLE_AUDIO_PORTS[] = "clap.configurable-audio-ports/1";
// The earlier draft id of the same extension, for hosts that ask under that name. One table type
// is declared for the two ids.
inline constexpr char CLAP_EXT_CONFIGURABLE_AUDIO_PORTS_COMPAT[] = "clap.configurable-audio-ports.draft1";

// One wanted port setup. Several are passed as an array, and is_input together with port_index
// picks the port each one is about.
struct clap_audio_port_configuration_request_t {
  bool is_input;
  std::uint32_t port_index;
  std::uint32_t channel_count;
  const char* port_type;
  const void* port_details;
};

// The requests are judged as a set: can_apply_configuration only answers, while
// apply_configuration makes the change. A refused set should leave the ports as they were, not
// half changed.
struct clap_plugin_configurable_audio_ports_t {
  bool (*can_apply_configuration)(const clap_plugin_t* plugin,
                                  const clap_audio_port_configuration_request_t* requests,
                                  std::uint32_t request_count);
  bool (*apply_configuration)(const clap_plugin_t* plugin, const clap_audio_port_configuration_request_t* requests,
                              std::uint32_t request_count);
};

// --- State -------------------------------------------------------------------------------

inline constexpr char CLAP_EXT_STATE[] = "clap.state";

// A read may deliver less than was asked for, so the caller has to loop: after 60 of 100 bytes it
// asks for 40 more at buffer + 60. The result is signed and size is not, so test for a negative
// result before adding it to an unsigned total.
struct clap_istream_t {
  void* ctx;
  // Bytes read, 0 at the end of the stream, negative on failure.
  std::int64_t (*read)(const clap_istream_t* stream, void* buffer, std::uint64_t size);
};

// Short writes are possible here too, so one call doesn't prove that the whole buffer is stored;
// go on from the first unwritten byte.
struct clap_ostream_t {
  void* ctx;
  // Bytes written, negative on failure.
  std::int64_t (*write)(const clap_ostream_t* stream, const void* buffer, std::uint64_t size);
};

// The bytes in the stream are the plug-in's own format, and load has to cope with what any earlier
// save wrote. Stream pointers are valid only during the call.
struct clap_plugin_state_t {
  bool (*save)(const clap_plugin_t* plugin, const clap_ostream_t* stream);
  bool (*load)(const clap_plugin_t* plugin, const clap_istream_t* stream);
};

// --- Parameters and remote controls (this plug-in has none) ------------------------------

inline constexpr char CLAP_EXT_PARAMS[] = "clap.params";
// Declared but not defined: pointers to it can be passed on, but code using this header can't
// read, fill or size it.
struct clap_param_info_t;

// With a count of zero there is no valid index or id, so the functions that take one have nothing
// to succeed on and should return false. flush passes events when process isn't running.
struct clap_plugin_params_t {
  std::uint32_t (*count)(const clap_plugin_t* plugin);
  bool (*get_info)(const clap_plugin_t* plugin, std::uint32_t param_index, clap_param_info_t* param_info);
  bool (*get_value)(const clap_plugin_t* plugin, clap_id param_id, double* out_value);
  bool (*value_to_text)(const clap_plugin_t* plugin, clap_id param_id, double value, char* out_buffer,
                        std::uint32_t out_buffer_capacity);
  bool (*text_to_value)(const clap_plugin_t* plugin, clap_id param_id, const char* param_value_text,
                        double* out_value);
  void (*flush)(const clap_plugin_t* plugin, const clap_input_events_t* in, const clap_output_events_t* out);
};

inline constexpr char CLAP_EXT_REMOTE_CONTROLS[] = "clap.remote-controls/2";
// Left incomplete like clap_param_info_t; the table below needs only a pointer to it, whose size
// doesn't depend on what it points to.
struct clap_remote_controls_page_t;

struct clap_plugin_remote_controls_t {
  std::uint32_t (*count)(const clap_plugin_t* plugin);
  bool (*get)(const clap_plugin_t* plugin, std::uint32_t page_index, clap_remote_controls_page_t* page);
};

// --- Latency, tail, render ---------------------------------------------------------------

inline constexpr char CLAP_EXT_LATENCY[] = "clap.latency";
// The delay in samples that the host makes up for on other tracks.
struct clap_plugin_latency_t {
  std::uint32_t (*get)(const clap_plugin_t* plugin);
};

inline constexpr char CLAP_EXT_TAIL[] = "clap.tail";
// How many samples of sound may follow after the input ends.
struct clap_plugin_tail_t {
  std::uint32_t (*get)(const clap_plugin_t* plugin);
};

inline constexpr char CLAP_EXT_RENDER[] = "clap.render";
using clap_plugin_render_mode = std::int32_t;
// The mode travels as a 32-bit integer and not as a C++ enum, so set can receive a value other
// than these two.
inline constexpr clap_plugin_render_mode CLAP_RENDER_REALTIME = 0;
inline constexpr clap_plugin_render_mode CLAP_RENDER_OFFLINE = 1;

struct clap_plugin_render_t {
  bool (*has_hard_realtime_requirement)(const clap_plugin_t* plugin);
  bool (*set)(const clap_plugin_t* plugin, clap_plugin_render_mode mode);
};

// --- GUI ---------------------------------------------------------------------------------

inline constexpr char CLAP_EXT_GUI[] = "clap.gui";
inline constexpr char CLAP_WINDOW_API_X11[] = "x11";
inline constexpr char CLAP_WINDOW_API_WIN32[] = "win32";

// Names a native window. api tells which union member is valid, so compare it with the ids above
// before reading one; the wrong member would give a meaningless handle.
struct clap_window_t {
  const char* api;
  union {
    void* cocoa;
    // unsigned long is 8 bytes on 64-bit Linux but 4 on 64-bit Windows. The pointers beside it
    // keep the union at 8 bytes on both, so the record's size doesn't change.
    unsigned long x11;
    void* win32;
    void* ptr;
  };
};

// The aspect ratio numbers matter only when preserve_aspect_ratio is set.
struct clap_gui_resize_hints_t {
  bool can_resize_horizontally;
  bool can_resize_vertically;
  bool preserve_aspect_ratio;
  std::uint32_t aspect_ratio_width;
  std::uint32_t aspect_ratio_height;
};

// The window's life runs from create to destroy, and the other window calls fall between them. An
// embedded window gets its parent through set_parent; a floating one uses set_transient and
// suggest_title instead, so is_floating decides which path applies.
struct clap_plugin_gui_t {
  bool (*is_api_supported)(const clap_plugin_t* plugin, const char* api, bool is_floating);
  bool (*get_preferred_api)(const clap_plugin_t* plugin, const char** api, bool* is_floating);
  bool (*create)(const clap_plugin_t* plugin, const char* api, bool is_floating);
  void (*destroy)(const clap_plugin_t* plugin);
  bool (*set_scale)(const clap_plugin_t* plugin, double scale);
  bool (*get_size)(const clap_plugin_t* plugin, std::uint32_t* width, std::uint32_t* height);
  bool (*can_resize)(const clap_plugin_t* plugin);
  bool (*get_resize_hints)(const clap_plugin_t* plugin, clap_gui_resize_hints_t* hints);
  // Changes width and height in place to the nearest size the plug-in accepts, without resizing;
  // set_size then applies a size.
  bool (*adjust_size)(const clap_plugin_t* plugin, std::uint32_t* width, std::uint32_t* height);
  bool (*set_size)(const clap_plugin_t* plugin, std::uint32_t width, std::uint32_t height);
  bool (*set_parent)(const clap_plugin_t* plugin, const clap_window_t* window);
  bool (*set_transient)(const clap_plugin_t* plugin, const clap_window_t* window);
  void (*suggest_title)(const clap_plugin_t* plugin, const char* title);
  bool (*show)(const clap_plugin_t* plugin);
  bool (*hide)(const clap_plugin_t* plugin);
};

// Requests from the plug-in's window to the host, obtained with get_extension. A true result from
// request_resize means the request was accepted, which need not mean that the new size is already
// in place.
struct clap_host_gui_t {
  void (*resize_hints_changed)(const clap_host_t* host);
  bool (*request_resize)(const clap_host_t* host, std::uint32_t width, std::uint32_t height);
  bool (*request_show)(const clap_host_t* host);
  bool (*request_hide)(const clap_host_t* host);
  void (*closed)(const clap_host_t* host, bool was_destroyed);
};

// --- Host extensions the plug-in asks for ------------------------------------------------

inline constexpr char CLAP_EXT_VOICE_INFO[] = "clap.voice-info";
inline constexpr char CLAP_EXT_THREAD_CHECK[] = "clap.thread-check";

// Lets code ask which thread it is on, for example to assert that a call came on the right one. As
// a host extension it can be absent, so nothing essential may depend on it.
struct clap_host_thread_check_t {
  bool (*is_main_thread)(const clap_host_t* host);
  bool (*is_audio_thread)(const clap_host_t* host);
};

}  // extern "C"

// The published x86-64 layout of every record above (sizes and field offsets, natural
// alignment): the plug-in and its test host both build from this header, so a slip here
// would pass their tests and fail only in a real DAW.
#if defined(__x86_64__) || defined(_M_X64)
#define VT_CLAP_AT(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "." #field)
// These checks run at compile time and cost nothing in the binary. A record's first field is at
// offset 0 by the language rules, so it gets no line. When adding a record, add its size and its
// offsets here too.
static_assert(sizeof(clap_version_t) == 12);
VT_CLAP_AT(clap_version_t, revision, 8);
// 12 bytes of version, 4 of padding, then nine 8-byte pointers: 16 + 72 = 88.
static_assert(sizeof(clap_plugin_descriptor_t) == 88);
VT_CLAP_AT(clap_plugin_descriptor_t, id, 16);
VT_CLAP_AT(clap_plugin_descriptor_t, name, 24);
VT_CLAP_AT(clap_plugin_descriptor_t, vendor, 32);
VT_CLAP_AT(clap_plugin_descriptor_t, url, 40);
VT_CLAP_AT(clap_plugin_descriptor_t, manual_url, 48);
VT_CLAP_AT(clap_plugin_descriptor_t, support_url, 56);
VT_CLAP_AT(clap_plugin_descriptor_t, version, 64);
VT_CLAP_AT(clap_plugin_descriptor_t, description, 72);
VT_CLAP_AT(clap_plugin_descriptor_t, features, 80);
static_assert(sizeof(clap_host_t) == 88);
VT_CLAP_AT(clap_host_t, host_data, 16);
VT_CLAP_AT(clap_host_t, name, 24);
VT_CLAP_AT(clap_host_t, vendor, 32);
VT_CLAP_AT(clap_host_t, url, 40);
VT_CLAP_AT(clap_host_t, version, 48);
VT_CLAP_AT(clap_host_t, get_extension, 56);
VT_CLAP_AT(clap_host_t, request_restart, 64);
VT_CLAP_AT(clap_host_t, request_process, 72);
VT_CLAP_AT(clap_host_t, request_callback, 80);
static_assert(sizeof(clap_event_header_t) == 16);
VT_CLAP_AT(clap_event_header_t, time, 4);
VT_CLAP_AT(clap_event_header_t, space_id, 8);
VT_CLAP_AT(clap_event_header_t, type, 10);
VT_CLAP_AT(clap_event_header_t, flags, 12);
static_assert(sizeof(clap_event_transport_t) == 104);
// The header ends at 16 and flags takes 16 to 19; the 64-bit song position needs 8-byte alignment,
// so 20 to 23 are padding and it starts at 24.
VT_CLAP_AT(clap_event_transport_t, flags, 16);
VT_CLAP_AT(clap_event_transport_t, song_pos_beats, 24);
VT_CLAP_AT(clap_event_transport_t, song_pos_seconds, 32);
VT_CLAP_AT(clap_event_transport_t, tempo, 40);
VT_CLAP_AT(clap_event_transport_t, tempo_inc, 48);
VT_CLAP_AT(clap_event_transport_t, loop_start_beats, 56);
VT_CLAP_AT(clap_event_transport_t, loop_end_beats, 64);
VT_CLAP_AT(clap_event_transport_t, loop_start_seconds, 72);
VT_CLAP_AT(clap_event_transport_t, loop_end_seconds, 80);
VT_CLAP_AT(clap_event_transport_t, bar_start, 88);
VT_CLAP_AT(clap_event_transport_t, bar_number, 96);
VT_CLAP_AT(clap_event_transport_t, tsig_num, 100);
VT_CLAP_AT(clap_event_transport_t, tsig_denom, 102);
static_assert(sizeof(clap_input_events_t) == 24);
VT_CLAP_AT(clap_input_events_t, size, 8);
VT_CLAP_AT(clap_input_events_t, get, 16);
static_assert(sizeof(clap_output_events_t) == 16);
VT_CLAP_AT(clap_output_events_t, try_push, 8);
static_assert(sizeof(clap_audio_buffer_t) == 32);
VT_CLAP_AT(clap_audio_buffer_t, data64, 8);
VT_CLAP_AT(clap_audio_buffer_t, channel_count, 16);
VT_CLAP_AT(clap_audio_buffer_t, latency, 20);
VT_CLAP_AT(clap_audio_buffer_t, constant_mask, 24);
static_assert(sizeof(clap_process_t) == 64);
VT_CLAP_AT(clap_process_t, frames_count, 8);
// frames_count ends at 12, and the pointer is moved up to the next multiple of 8, which is 16.
VT_CLAP_AT(clap_process_t, transport, 16);
VT_CLAP_AT(clap_process_t, audio_inputs, 24);
VT_CLAP_AT(clap_process_t, audio_outputs, 32);
VT_CLAP_AT(clap_process_t, audio_inputs_count, 40);
VT_CLAP_AT(clap_process_t, audio_outputs_count, 44);
VT_CLAP_AT(clap_process_t, in_events, 48);
VT_CLAP_AT(clap_process_t, out_events, 56);
// Twelve pointers of 8 bytes. The functions are called by position, so two of them swapped would
// still give 96; only the offset lines catch that.
static_assert(sizeof(clap_plugin_t) == 96);
VT_CLAP_AT(clap_plugin_t, plugin_data, 8);
VT_CLAP_AT(clap_plugin_t, init, 16);
VT_CLAP_AT(clap_plugin_t, destroy, 24);
VT_CLAP_AT(clap_plugin_t, activate, 32);
VT_CLAP_AT(clap_plugin_t, deactivate, 40);
VT_CLAP_AT(clap_plugin_t, start_processing, 48);
VT_CLAP_AT(clap_plugin_t, stop_processing, 56);
VT_CLAP_AT(clap_plugin_t, reset, 64);
VT_CLAP_AT(clap_plugin_t, process, 72);
VT_CLAP_AT(clap_plugin_t, get_extension, 80);
VT_CLAP_AT(clap_plugin_t, on_main_thread, 88);
static_assert(sizeof(clap_plugin_factory_t) == 24);
VT_CLAP_AT(clap_plugin_factory_t, get_plugin_descriptor, 8);
VT_CLAP_AT(clap_plugin_factory_t, create_plugin, 16);
static_assert(sizeof(clap_plugin_entry_t) == 40);
VT_CLAP_AT(clap_plugin_entry_t, init, 16);
VT_CLAP_AT(clap_plugin_entry_t, deinit, 24);
VT_CLAP_AT(clap_plugin_entry_t, get_factory, 32);
// in_place_pair ends at 284, and the size is rounded up to 288 to keep port_type aligned in an
// array of these records.
static_assert(sizeof(clap_audio_port_info_t) == 288);
VT_CLAP_AT(clap_audio_port_info_t, name, 4);
VT_CLAP_AT(clap_audio_port_info_t, flags, 260);
VT_CLAP_AT(clap_audio_port_info_t, channel_count, 264);
VT_CLAP_AT(clap_audio_port_info_t, port_type, 272);
VT_CLAP_AT(clap_audio_port_info_t, in_place_pair, 280);
static_assert(sizeof(clap_plugin_audio_ports_t) == 16);
VT_CLAP_AT(clap_plugin_audio_ports_t, get, 8);
static_assert(sizeof(clap_audio_ports_config_t) == 304);
VT_CLAP_AT(clap_audio_ports_config_t, name, 4);
VT_CLAP_AT(clap_audio_ports_config_t, input_port_count, 260);
VT_CLAP_AT(clap_audio_ports_config_t, output_port_count, 264);
// A bool takes one byte here, so 269 to 271 are padding before the 4-byte count at 272. The output
// half repeats this at 288 and 292.
VT_CLAP_AT(clap_audio_ports_config_t, has_main_input, 268);
VT_CLAP_AT(clap_audio_ports_config_t, main_input_channel_count, 272);
VT_CLAP_AT(clap_audio_ports_config_t, main_input_port_type, 280);
VT_CLAP_AT(clap_audio_ports_config_t, has_main_output, 288);
VT_CLAP_AT(clap_audio_ports_config_t, main_output_channel_count, 292);
VT_CLAP_AT(clap_audio_ports_config_t, main_output_port_type, 296);
static_assert(sizeof(clap_plugin_audio_ports_config_t) == 24);
VT_CLAP_AT(clap_plugin_audio_ports_config_t, get, 8);
VT_CLAP_AT(clap_plugin_audio_ports_config_t, select, 16);
static_assert(sizeof(clap_audio_port_configuration_request_t) == 32);
VT_CLAP_AT(clap_audio_port_configuration_request_t, port_index, 4);
VT_CLAP_AT(clap_audio_port_configuration_request_t, channel_count, 8);
VT_CLAP_AT(clap_audio_port_configuration_request_t, port_type, 16);
VT_CLAP_AT(clap_audio_port_configuration_request_t, port_details, 24);
static_assert(sizeof(clap_plugin_configurable_audio_ports_t) == 16);
VT_CLAP_AT(clap_plugin_configurable_audio_ports_t, apply_configuration, 8);
static_assert(sizeof(clap_istream_t) == 16);
VT_CLAP_AT(clap_istream_t, read, 8);
static_assert(sizeof(clap_ostream_t) == 16);
VT_CLAP_AT(clap_ostream_t, write, 8);
static_assert(sizeof(clap_plugin_state_t) == 16);
VT_CLAP_AT(clap_plugin_state_t, load, 8);
static_assert(sizeof(clap_plugin_params_t) == 48);
VT_CLAP_AT(clap_plugin_params_t, get_info, 8);
VT_CLAP_AT(clap_plugin_params_t, get_value, 16);
VT_CLAP_AT(clap_plugin_params_t, value_to_text, 24);
VT_CLAP_AT(clap_plugin_params_t, text_to_value, 32);
VT_CLAP_AT(clap_plugin_params_t, flush, 40);
static_assert(sizeof(clap_plugin_remote_controls_t) == 16);
VT_CLAP_AT(clap_plugin_remote_controls_t, get, 8);
static_assert(sizeof(clap_plugin_latency_t) == 8);
static_assert(sizeof(clap_plugin_tail_t) == 8);
static_assert(sizeof(clap_plugin_render_t) == 16);
VT_CLAP_AT(clap_plugin_render_t, set, 8);
static_assert(sizeof(clap_plugin_render_mode) == 4);
// An 8-byte api pointer and an 8-byte union; the members of the union all start at offset 8.
static_assert(sizeof(clap_window_t) == 16);
VT_CLAP_AT(clap_window_t, x11, 8);
VT_CLAP_AT(clap_window_t, win32, 8);
// Three one-byte bools, one byte of padding, then two 4-byte numbers: 3 + 1 + 8 = 12.
static_assert(sizeof(clap_gui_resize_hints_t) == 12);
VT_CLAP_AT(clap_gui_resize_hints_t, can_resize_vertically, 1);
VT_CLAP_AT(clap_gui_resize_hints_t, preserve_aspect_ratio, 2);
VT_CLAP_AT(clap_gui_resize_hints_t, aspect_ratio_width, 4);
VT_CLAP_AT(clap_gui_resize_hints_t, aspect_ratio_height, 8);
// Fifteen function pointers, 15 * 8 = 120. A new one added in the middle would shift all the later
// calls.
static_assert(sizeof(clap_plugin_gui_t) == 120);
VT_CLAP_AT(clap_plugin_gui_t, get_preferred_api, 8);
VT_CLAP_AT(clap_plugin_gui_t, create, 16);
VT_CLAP_AT(clap_plugin_gui_t, destroy, 24);
VT_CLAP_AT(clap_plugin_gui_t, set_scale, 32);
VT_CLAP_AT(clap_plugin_gui_t, get_size, 40);
VT_CLAP_AT(clap_plugin_gui_t, can_resize, 48);
VT_CLAP_AT(clap_plugin_gui_t, get_resize_hints, 56);
VT_CLAP_AT(clap_plugin_gui_t, adjust_size, 64);
VT_CLAP_AT(clap_plugin_gui_t, set_size, 72);
VT_CLAP_AT(clap_plugin_gui_t, set_parent, 80);
VT_CLAP_AT(clap_plugin_gui_t, set_transient, 88);
VT_CLAP_AT(clap_plugin_gui_t, suggest_title, 96);
VT_CLAP_AT(clap_plugin_gui_t, show, 104);
VT_CLAP_AT(clap_plugin_gui_t, hide, 112);
static_assert(sizeof(clap_host_gui_t) == 40);
VT_CLAP_AT(clap_host_gui_t, request_resize, 8);
VT_CLAP_AT(clap_host_gui_t, request_show, 16);
VT_CLAP_AT(clap_host_gui_t, request_hide, 24);
VT_CLAP_AT(clap_host_gui_t, closed, 32);
static_assert(sizeof(clap_host_thread_check_t) == 16);
VT_CLAP_AT(clap_host_thread_check_t, is_audio_thread, 8);
#undef VT_CLAP_AT
#endif
