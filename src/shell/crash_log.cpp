#include "shell/crash_log.h"

#include <fstream>
#include <system_error>

#include "platform/crash_hook.h"
#include "shell/boot.h"

namespace vt::crash_log {

namespace {

void write_crash_log(std::string_view description) {
  append_report(boot::current_logs_dir(), description, crash_hook::stack_trace());
}

}  // namespace

std::string format_report(std::string_view description, std::string_view stack) {
  std::string out;
  out.reserve(description.size() + stack.size() + 3);
  out.append(description).append("\n").append(stack).append("\n\n");
  return out;
}

void append_report(const std::filesystem::path& dir, std::string_view description, std::string_view stack) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // One buffer as large as the report: it reaches the file in one appending write, whole even
  // when another thread appends its own at the same time. The stream takes the path as the
  // system spells it (UTF-16 on Windows).
  const std::string report = format_report(description, stack);
  std::string buffer(report.size() + 1, '\0');
  std::ofstream file;
  file.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  file.open(dir / kFileName, std::ios::binary | std::ios::app);
  if (!file) return;
  file.write(report.data(), static_cast<std::streamsize>(report.size()));
  file.close();
}

void install() { crash_hook::install(write_crash_log, boot::current_logs_dir() / kFileName); }

}  // namespace vt::crash_log
