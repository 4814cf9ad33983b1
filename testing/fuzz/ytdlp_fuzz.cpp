// yt-dlp's output on arbitrary bytes, line by line as the downloader reads it: the tagged
// lines VTINFO (title), VTFILE (the file) and VTPROG (progress). What it keeps is UTF-8 and
// one line's part at most; every progress event is the compact object the page reads.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json/text.h"
#include "shell/tools/youtube.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view output(reinterpret_cast<const char*>(data), size);
  vt::youtube::Context context;
  bool emitted_well = true;
  context.emit = [&](std::string payload) {
    const auto event = nlohmann::json::parse(payload, nullptr, false);
    emitted_well = emitted_well && event.is_object() && event.size() == 3 && event["done"].is_number_unsigned() &&
                   event["stage"] == "video" && event["total"].is_number_unsigned();
  };
  vt::youtube::Seen seen;
  std::size_t longest = 0;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    const std::string_view line = output.substr(0, end);
    longest = std::max(longest, line.size());
    vt::youtube::read_line(context, seen, line);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
  }
  if (!emitted_well) std::abort();
  for (const auto& kept : {seen.title, seen.path})
    if (kept && (!vt::text::valid_utf8(*kept) || kept->size() > longest)) std::abort();
  return 0;
}
