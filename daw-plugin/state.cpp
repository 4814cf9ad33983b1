/*
 * Turns the editor's size into bytes in the host's stream and back. Saving goes from
 * serialize_persisted_fields through write_document to save; loading goes from load through
 * read_document to deserialize_persisted_fields. The size is JSON text held as a string inside the
 * outer JSON document, so it is escaped once on writing and parsed separately on reading. Each
 * reading step yields nothing on bad input, and EditorState changes only after the inner text has
 * passed its checks.
 */
#include "daw-plugin/state.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "core/json/json.h"
#include "daw-plugin/descriptor.h"

namespace vt::state {
namespace {

using json::Kind;
using json::Value;

// The one member named `key`; nothing when it is absent or stands more than once.
const Value* only_member(const Value& object, std::string_view key, bool& twice) {
  const Value* found = nullptr;
  for (const auto& m : object.members) {
    if (m.first != key) continue;
    // The flag is only ever raised, never cleared, so one flag can serve several lookups and be
    // tested once at the end.
    if (found) twice = true;
    found = &m.second;
  }
  return found;
}

std::optional<Size> size_array(const Value& v) {
  if (v.kind != Kind::array || v.items.size() != 2) return std::nullopt;
  for (const Value& n : v.items)
    if (n.kind != Kind::u64 || n.u > kMaxSide) return std::nullopt;
  // The casts lose nothing because both items were bounded by kMaxSide first; unchecked,
  // 4294967296 would narrow to 0.
  return Size{static_cast<std::uint32_t>(v.items[0].u), static_cast<std::uint32_t>(v.items[1].u)};
}

// A typed value is an object with a single member whose name is the type, such as {"i32":-3}; a
// bare 0.5 is refused.
bool parameter_value(const Value& v) {
  if (v.kind != Kind::object || v.members.size() != 1) return false;
  const auto& [type, value] = v.members.front();
  if (type == "f32") return value.is_number();
  // Integers arrive in two kinds, so each needs only the limit it can cross: 2147483648 fails the
  // upper one, and -2147483648 just meets the lower one.
  if (type == "i32")
    return (value.kind == Kind::u64 && value.u <= std::numeric_limits<std::int32_t>::max()) ||
           (value.kind == Kind::i64 && value.i >= std::numeric_limits<std::int32_t>::min());
  if (type == "bool") return value.kind == Kind::boolean;
  if (type == "string") return value.kind == Kind::text;
  return false;
}

std::optional<Document> document_from(const Value* version, const Value* params, const Value* fields) {
  // A null version means the member was absent, which is allowed and leaves the string empty; the
  // other two are required. In the array form no pointer is null, so the version must be text
  // there.
  if (!params || !fields) return std::nullopt;
  Document d;
  if (version) {
    if (version->kind != Kind::text) return std::nullopt;
    d.version = version->s;
  }
  if (params->kind != Kind::object) return std::nullopt;
  // Parameters are checked for form only; Document does not keep them.
  for (const auto& m : params->members)
    if (!parameter_value(m.second)) return std::nullopt;
  if (fields->kind != Kind::object) return std::nullopt;
  for (const auto& m : fields->members) {
    if (m.second.kind != Kind::text) return std::nullopt;
    d.fields[m.first] = m.second.s;  // a repeated key: the later wins
  }
  return d;
}

// Offers `bytes` to the stream until all are taken; false when a write takes nothing.
bool write_all(const clap_ostream_t& stream, const void* bytes, std::uint64_t size) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  while (size > 0) {
    const std::int64_t n = stream.write(&stream, p, size);
    if (n <= 0) return false;
    // Capping at size keeps the subtraction from wrapping below zero if the stream reports more
    // than it was offered, which would send the loop past the buffer.
    const std::uint64_t taken = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), size);
    p += taken;
    size -= taken;
  }
  return true;
}

bool read_all(const clap_istream_t& stream, void* bytes, std::uint64_t size) {
  auto* p = static_cast<std::uint8_t*>(bytes);
  while (size > 0) {
    const std::int64_t n = stream.read(&stream, p, size);
    // Zero is the end of the stream, a failure here because bytes are still due.
    if (n <= 0) return false;
    const std::uint64_t got = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), size);
    p += got;
    size -= got;
  }
  return true;
}

}  // namespace

Size EditorState::size() const {
  // One load fetches both sides together: width sits in the upper 32 bits and height in the lower,
  // where the second cast keeps just the height.
  const std::uint64_t v = size_.load(std::memory_order_relaxed);
  return Size{static_cast<std::uint32_t>(v >> 32), static_cast<std::uint32_t>(v)};
}

void EditorState::set_size(Size s) { size_.store(pack(s), std::memory_order_relaxed); }

std::string editor_state_text(Size s) {
  return "{\"size\":[" + std::to_string(s.width) + "," + std::to_string(s.height) + "]}";
}

std::optional<Size> read_editor_state(std::string_view text) {
  const auto v = json::parse(text);
  if (!v) return std::nullopt;
  if (v->kind == Kind::array) {
    // The outer array stands for the object, so [[640,480]] reads while a bare [640,480] has two
    // items and is refused.
    if (v->items.size() != 1) return std::nullopt;
    return size_array(v->items.front());
  }
  if (v->kind != Kind::object) return std::nullopt;
  bool twice = false;
  const Value* size = only_member(*v, "size", twice);
  if (!size || twice) return std::nullopt;
  return size_array(*size);
}

PersistedFields serialize_persisted_fields(const EditorState& state) {
  return PersistedFields{{kEditorStateKey, editor_state_text(state.size())}};
}

void deserialize_persisted_fields(EditorState& state, const PersistedFields& fields) {
  const auto it = fields.find(kEditorStateKey);
  if (it == fields.end()) return;
  if (const auto size = read_editor_state(it->second)) state.set_size(*size);
}

std::string write_document(const PersistedFields& fields) {
  std::string out = "{\"version\":";
  json::append_escaped(out, descriptor::kVersion);
  out += ",\"params\":{},\"fields\":{";
  bool first = true;
  // The map iterates in key order, so equal fields give identical text.
  for (const auto& [key, value] : fields) {
    if (!first) out += ',';
    first = false;
    json::append_escaped(out, key);
    out += ':';
    json::append_escaped(out, value);
  }
  out += "}}";
  return out;
}

std::optional<Document> read_document(std::string_view text) {
  const auto v = json::parse(text);
  if (!v) return std::nullopt;
  if (v->kind == Kind::array) {
    if (v->items.size() != 3) return std::nullopt;
    return document_from(&v->items[0], &v->items[1], &v->items[2]);
  }
  if (v->kind != Kind::object) return std::nullopt;
  bool twice = false;
  const Value* version = only_member(*v, "version", twice);
  const Value* params = only_member(*v, "params", twice);
  const Value* fields = only_member(*v, "fields", twice);
  // Checked after all three lookups, so a repeat of any known member rejects the document.
  if (twice) return std::nullopt;
  return document_from(version, params, fields);
}

bool save(const clap_ostream_t& stream, const PersistedFields& fields) {
  const std::string doc = write_document(fields);
  std::uint8_t length[8];
  // Shifting gives the low byte first whatever the machine's byte order: a length of 80 becomes
  // 0x50 followed by seven zero bytes.
  for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(std::uint64_t{doc.size()} >> (8 * i));
  return write_all(stream, length, sizeof length) && write_all(stream, doc.data(), doc.size());
}

std::optional<Document> load(const clap_istream_t& stream) {
  std::uint8_t length[8];
  if (!read_all(stream, length, sizeof length)) return std::nullopt;
  std::uint64_t n = 0;
  // Starts at the highest byte and undoes the order used by save.
  for (int i = 7; i >= 0; --i) n = n << 8 | length[i];
  if (n == 0 || n > kMaxDocumentBytes) return std::nullopt;
  std::string doc(static_cast<std::size_t>(n), '\0');
  if (!read_all(stream, doc.data(), n)) return std::nullopt;
  return read_document(doc);
}

}  // namespace vt::state
