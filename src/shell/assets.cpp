#include "shell/assets.h"

#include <algorithm>
#include <array>
#include <utility>

#include <brotli/decode.h>

namespace vt::assets {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTypes{{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".png", "image/png"},
    {".woff2", "font/woff2"},
    {".txt", "text/plain; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".svg", "image/svg+xml"},
}};
constexpr std::string_view kUnknownType = "application/octet-stream";

}  // namespace

std::optional<Entry> find(std::string_view key) {
  const auto all = entries();
  const auto it = std::ranges::lower_bound(all, key, {}, &Entry::key);
  if (it == all.end() || it->key != key) return std::nullopt;
  return *it;
}

std::string_view content_type(std::string_view key) {
  const std::string_view name = key.substr(key.rfind('/') + 1);
  for (const auto& [ending, type] : kTypes)
    if (name.ends_with(ending)) return type;
  return kUnknownType;
}

std::expected<std::string, std::string> decompress(const Entry& entry) {
  std::string out(entry.size, '\0');
  std::size_t size = out.size();
  const auto r = BrotliDecoderDecompress(entry.stored.size(), entry.stored.data(), &size,
                                         reinterpret_cast<std::uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || size != entry.size)
    return std::unexpected("頁面檔案 " + std::string(entry.key) + " 解不開");
  return out;
}

Response serve(std::string_view path) {
  const auto entry = find(path);
  if (!entry) return {404, "text/plain; charset=utf-8", "找不到 " + std::string(path)};
  auto body = decompress(*entry);
  if (!body) return {500, "text/plain; charset=utf-8", std::move(body.error())};
  return {200, std::string(content_type(path)), std::move(*body)};
}

}  // namespace vt::assets
