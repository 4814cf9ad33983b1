#include "shell/crash_log.h"

#include <cstdio>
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
  std::FILE* file = std::fopen((dir / kFileName).c_str(), "ab");
  if (!file) return;
  // One buffer as large as the report: it reaches the file in one appending write, whole even
  // when another thread appends its own at the same time.
  const std::string report = format_report(description, stack);
  std::string buffer(report.size() + 1, '\0');
  std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
  std::fwrite(report.data(), 1, report.size(), file);
  std::fclose(file);
}

void install() { crash_hook::install(write_crash_log, boot::current_logs_dir() / kFileName); }

}  // namespace vt::crash_log
