#pragma once
// The page's asset table: every file of the page, brotli-compressed into the executable at
// build time, looked up by exact key ("/" + the path inside the page's origin, so the window's
// start page "app/index.html" is "/app/index.html") and decompressed when served.
// Pure (static data and brotli); safe on any thread.
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vt::assets {

struct Entry {
  std::string_view key;
  std::span<const unsigned char> stored;  // one brotli stream
  std::size_t size = 0;                   // decompressed
};

// Every entry, in ascending byte order of the keys (the table is built that way).
std::span<const Entry> entries();

// The SHA-256 of the page script in content-security-policy source form ("'sha256-…'"). No
// policy is configured, so nothing reads it yet.
std::string_view script_hash();

// The entry under exactly this key.
[[nodiscard]] std::optional<Entry> find(std::string_view key);

// The content type served for a key, by its file kind.
[[nodiscard]] std::string_view content_type(std::string_view key);

// The decompressed bytes of an entry; an error text when the stream is damaged.
[[nodiscard]] std::expected<std::string, std::string> decompress(const Entry& entry);

// One answer of the asset protocol. No content-security-policy header is ever added.
struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
};

// Answers a request for `path` (the key): the file, or 404 for a path without an entry (and
// 500 for a damaged stream).
[[nodiscard]] Response serve(std::string_view path);

}  // namespace vt::assets
