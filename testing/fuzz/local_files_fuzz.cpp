// What other programs, or an earlier run, leave on this machine, on arbitrary bytes: the
// settings file, the plug-in's state as a DAW's project gives it back, and the daw-link block as
// the plug-in writes it, read by the application's end.
//
// Input: the first byte picks the reader (value % 3), the rest is its bytes:
//   0: settings.json; a file that reads writes a text that reads back as the same record;
//   1: the plug-in's saved state stream (8-byte length, then the document);
//   2: the shared block's first bytes (header and ring indices, then ring frames), the rest 0;
//      the application end claims, keeps alive, reads ring A and writes ring B as its link
//      thread does.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "daw-link/daw_link.h"
#include "daw-plugin/state.h"
#include "engine/util/app.h"

namespace {

using namespace vt;

void settings(std::string_view text) {
  const auto read = app::parse_settings(text);
  if (!read) return;
  const auto again = app::parse_settings(app::settings_text(*read));
  if (!again || !(*again == *read)) std::abort();
}

struct Bytes {
  std::span<const std::uint8_t> rest;
};

std::int64_t read_stream(const clap_istream_t* stream, void* buffer, std::uint64_t size) {
  auto* b = static_cast<Bytes*>(stream->ctx);
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, b->rest.size()));
  std::memcpy(buffer, b->rest.data(), n);
  b->rest = b->rest.subspan(n);
  return static_cast<std::int64_t>(n);
}

void plugin_state(std::span<const std::uint8_t> bytes) {
  Bytes b{bytes};
  const clap_istream_t stream{&b, read_stream};
  const auto doc = state::load(stream);
  if (!doc) return;
  state::EditorState editor;
  state::deserialize_persisted_fields(editor, doc->fields);
  const state::Size size = editor.size();
  if (size.width > state::kMaxSide || size.height > state::kMaxSide) std::abort();
}

void block(std::span<const std::uint8_t> bytes) {
  static const auto storage = std::make_unique<daw_link::DawLinkBlock>();
  daw_link::DawLinkBlock& b = *storage;
  std::memset(&b, 0, sizeof b);
  std::memcpy(&b, bytes.data(), std::min(bytes.size(), sizeof b));
  const std::uint64_t now = b.plugin_heartbeat + (bytes.empty() ? 0 : bytes[0]);
  (void)daw_link::reset_header_if_needed(b);
  (void)daw_link::end_alive(b.plugin_owner, b.plugin_heartbeat, now);
  (void)daw_link::keep_alive(b, daw_link::End::App, 0x1234, now);
  std::array<float, 2 * 2048> frames{};
  const daw_link::Ring a = daw_link::daw_to_app(b);
  if (daw_link::free_space(a) > daw_link::kRingFrames) std::abort();
  if (daw_link::read_frames(a, frames) > frames.size() / 2) std::abort();
  daw_link::skip(a);
  const daw_link::Ring r = daw_link::app_to_daw(b);
  const std::uint64_t room = daw_link::free_space(r);
  if (daw_link::write_frames(r, frames) > std::min<std::uint64_t>(room, frames.size() / 2)) std::abort();
  daw_link::release(b, 0x1234);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: settings(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size())); break;
    case 1: plugin_state(rest); break;
    default: block(rest); break;
  }
  return 0;
}
