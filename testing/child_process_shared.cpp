// What is the same on every system: starting a child that reports ready, a request and its
// answer, the stand-ins' command line and the shallow readers of their JSON lines.
#include <charconv>

#include "child_process.h"

namespace vt::child_process {

Child Child::run(const std::vector<std::string>& argv, Output output) { return launch(argv, output); }

// Launching with no Output value keeps the child's output on the pipe. The ready line is consumed
// here, so the caller's first read_line returns the line after it.
Child Child::start(const std::vector<std::string>& argv, std::chrono::milliseconds ready_timeout) {
  Child child = launch(argv, std::nullopt);
  if (!child.ok()) return child;
  auto line = child.read_line(ready_timeout);
  if (!line) {
    // eof_ tells a finished output from a wait that ran out: /bin/true gets the first wording,
    // /bin/sleep 20 the second.
    std::string why = child.eof_ ? "ended before it reported ready"
                                 : "did not report ready in time";
    (void)child.stop(std::chrono::milliseconds(0));  // it never got ready: the error says why
    child.error_ = (argv.size() > 1 ? argv[0] + " " + argv[1] : argv[0]) + " " + why;
    return child;
  }
  child.ready_ = *line;
  return child;
}

std::optional<std::string> Child::request(std::string_view line, std::chrono::milliseconds timeout) {
  // read_line takes the next line whatever it is, so a line left unread by an earlier call would
  // be returned as this answer.
  if (!write_line(line)) return std::nullopt;
  return read_line(timeout);
}

std::vector<std::string> standin_command(std::string_view python, std::string_view source_dir,
                                         std::string_view script,
                                         const std::vector<std::string>& args) {
  std::vector<std::string> argv{std::string(python),
                                std::string(source_dir) + "/testing/" + std::string(script)};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

namespace {

// Position just after `"key":` (and blanks), or npos.
size_t value_at(std::string_view json, std::string_view key) {
  // The quotes are part of the needle, so the key port does not match inside "report".
  std::string needle = "\"" + std::string(key) + "\"";
  size_t pos = 0;
  while ((pos = json.find(needle, pos)) != std::string_view::npos) {
    size_t p = pos + needle.size();
    while (p < json.size() && (json[p] == ' ' || json[p] == '\t')) ++p;
    if (p < json.size() && json[p] == ':') {
      ++p;
      while (p < json.size() && (json[p] == ' ' || json[p] == '\t')) ++p;
      return p;
    }
    // The hit was a value, not a member name: in {"ready":"relay","relay":1} the key relay first
    // hits the text before the comma, and the search goes on from there.
    pos = p;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<long long> int_field(std::string_view json, std::string_view key) {
  size_t p = value_at(json, key);
  if (p == std::string_view::npos) return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(json.data() + p, json.data() + json.size(), value);
  // Parsing stops at the first character that is no digit, so 4242,"n" gives 4242. A value that
  // opens with a quote, or one too large for long long, gives nothing.
  if (ec != std::errc() || end == json.data() + p) return std::nullopt;
  return value;
}

std::optional<std::string> string_field(std::string_view json, std::string_view key) {
  size_t p = value_at(json, key);
  if (p == std::string_view::npos || p >= json.size() || json[p] != '"') return std::nullopt;
  std::string out;
  for (size_t i = p + 1; i < json.size(); ++i) {
    char c = json[i];
    if (c == '"') return out;
    // The character after a backslash is kept without it: a\"b gives a"b. Another escape, such as
    // \n, fails the whole read.
    if (c == '\\') {
      if (++i >= json.size()) return std::nullopt;
      c = json[i];
      if (c != '"' && c != '\\' && c != '/') return std::nullopt;
    }
    out.push_back(c);
  }
  return std::nullopt;
}

}  // namespace vt::child_process
