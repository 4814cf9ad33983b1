#pragma once
// The plug-in's persisted state: the editor window's size, kept in the DAW's project as an
// 8-byte little-endian length followed by a compact JSON document
//   {"version":"0.1.0","params":{},"fields":{"editor-state":"{\"size\":[W,H]}"}}
// The plug-in has no automatable parameters, so "params" is always empty.
//
// Which thread may call what: EditorState from any thread but the audio thread's process
// call (its size is one atomic word, never torn); everything else on the host's main thread.
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "daw-plugin/clap.h"

namespace vt::state {

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};
inline constexpr Size kDefaultSize{340, 150};

// The largest window side, in logical units, that a loaded state may ask for: a project can
// carry any number, and a window of billions of units would fail or exhaust the display.
inline constexpr std::uint32_t kMaxSide = 16384;
// The largest state document a load accepts; the real one is well under 100 bytes, and the
// length comes from the project file, so it is checked before anything is allocated.
inline constexpr std::uint64_t kMaxDocumentBytes = 1u << 20;

// The editor's window state, shared by the parameter record and the editor.
class EditorState {
 public:
  Size size() const;
  void set_size(Size s);
  bool open() const { return open_.load(std::memory_order_relaxed); }
  void set_open(bool open) { open_.store(open, std::memory_order_relaxed); }

 private:
  static std::uint64_t pack(Size s) { return std::uint64_t{s.width} << 32 | s.height; }
  std::atomic<std::uint64_t> size_{pack(kDefaultSize)};
  std::atomic<bool> open_{false};
};

// Key (in byte order) to the JSON text of that field.
using PersistedFields = std::map<std::string, std::string>;
inline constexpr char kEditorStateKey[] = "editor-state";

// {"size":[W,H]}, no whitespace.
std::string editor_state_text(Size s);
// The size that an "editor-state" text holds: an object with exactly one "size" of two
// integers 0..kMaxSide (other members skipped), or an array holding just that size array;
// nothing when the text is anything else.
[[nodiscard]] std::optional<Size> read_editor_state(std::string_view text);

PersistedFields serialize_persisted_fields(const EditorState& state);
// Applies the "editor-state" entry when it reads; every other entry, and an entry that does
// not read, is passed over in silence.
void deserialize_persisted_fields(EditorState& state, const PersistedFields& fields);

struct Document {
  std::string version;  // empty when absent
  PersistedFields fields;
};
// The compact document text for these fields.
std::string write_document(const PersistedFields& fields);
// Reads a document: an object with "params" and "fields" (and an optional string
// "version"), members in any order, unknown ones skipped, a known one twice an error; or an
// array of exactly those three. "params" values must be typed parameter values, "fields"
// values strings (a repeated key: the later wins).
[[nodiscard]] std::optional<Document> read_document(std::string_view text);

// Writes the length and the document into the stream; false when the stream stops taking
// bytes (what was written stays written).
bool save(const clap_ostream_t& stream, const PersistedFields& fields);
// Reads the length and exactly that many bytes and parses them; nothing on a short or
// failing stream, a length of 0 or above kMaxDocumentBytes, or a malformed document.
[[nodiscard]] std::optional<Document> load(const clap_istream_t& stream);

}  // namespace vt::state
