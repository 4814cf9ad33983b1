/*
 * Turns an error reported by a device stream into a Chinese sentence, logs it, and keeps the first
 * one that ends the stream. explain_error prefers a system code found in the error's text, looked
 * up in a table, and falls back on the error's kind when no code can be read. describe_error adds
 * the logging and the shared state, which it touches only under the lock.
 */
#include "engine/audio/audio_errors.h"

#include <charconv>
#include <cstdio>
#include <cstdint>

namespace vt::audio {
namespace {

using audio_device::ErrorKind;

struct KnownCode {
  std::uint32_t code;
  const char* name;
  const char* explanation;
};

// Codes are stored as unsigned bit patterns, while the error text carries them as signed decimals:
// -2004287484 is 0x88890004.
constexpr KnownCode kCodes[] = {
    {0x88890004, "AUDCLNT_E_DEVICE_INVALIDATED", "音訊裝置失效了(被別的程式獨佔、驅動重設,或 USB 線接觸不良)"},
    {0x88890008, "AUDCLNT_E_UNSUPPORTED_FORMAT", "音訊裝置不支援這個格式"},
    {0x8889000A, "AUDCLNT_E_DEVICE_IN_USE", "音訊裝置正被別的程式獨佔"},
    {0x8889000E, "AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED", "這台裝置不允許獨佔模式"},
    {0x8889000F, "AUDCLNT_E_ENDPOINT_CREATE_FAILED", "音訊裝置的連接點建不起來"},
    {0x88890010, "AUDCLNT_E_SERVICE_NOT_RUNNING", "Windows 的音訊服務沒有在跑"},
    {0x88890026, "AUDCLNT_E_RESOURCES_INVALIDATED", "音訊資源被系統收回了"},
};

std::string hex8(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

// The signed 32-bit number right after "OS Error ", when there is one.
std::optional<std::int32_t> os_code(std::string_view text) {
  constexpr std::string_view kMark = "OS Error ";
  const auto at = text.find(kMark);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + kMark.size());
  if (rest.empty() || !(rest[0] == '-' || (rest[0] >= '0' && rest[0] <= '9'))) return std::nullopt;
  // The first character is already accepted, so the scan starts at the second. A lone "-" leaves
  // end at 1 and is then refused by from_chars.
  std::size_t end = 1;
  while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
  std::int32_t v = 0;
  const auto r = std::from_chars(rest.data(), rest.data() + end, v);
  // A number beyond 32 bits, such as 99999999999, counts as no code, so the caller goes by the
  // kind.
  if (r.ec != std::errc() || r.ptr != rest.data() + end) return std::nullopt;
  return v;
}

}  // namespace

std::string explain_error(const audio_device::Error& error) {
  if (const auto code = os_code(audio_device::error_text(error))) {
    // The conversion wraps modulo 2^32, so -19 becomes 0xFFFFFFED.
    const auto u = static_cast<std::uint32_t>(*code);
    for (const auto& k : kCodes)
      if (k.code == u) return std::string(k.explanation) + "(" + k.name + " 0x" + hex8(u) + ")";
    // An unlisted code still outranks the kind and is shown as its number.
    return "音訊裝置回報錯誤 0x" + hex8(u);
  }
  switch (error.kind) {
    case ErrorKind::DeviceNotAvailable: return "音訊裝置不見了(線被拔掉、被別的程式獨佔,或驅動重設了)";
    case ErrorKind::StreamInvalidated: return "音訊串流的設定失效了(取樣率或格式被改)";
    case ErrorKind::BufferXrun: return "音訊來不及處理(buffer 太小,或電腦太忙)";
    case ErrorKind::Other: break;
  }
  return "音訊串流出錯:" + audio_device::error_text(error);
}

void describe_error(DeviceStreamShared& shared, const audio_device::Error& error, const Log& log) {
  const std::string explanation = explain_error(error);
  log("音訊錯誤:" + audio_device::error_text(error) + "(判讀:" + explanation + ")");
  // An xrun or an error of kind Other is only logged. The lock comes after the logging, so a slow
  // log does not hold up a reader of pending.
  if (error.kind == ErrorKind::DeviceNotAvailable || error.kind == ErrorKind::StreamInvalidated) {
    std::lock_guard lock(shared.mu);
    // Later errors are often consequences of the first, so they do not replace it.
    if (!shared.pending) shared.pending = explanation;
  }
}

}  // namespace vt::audio
