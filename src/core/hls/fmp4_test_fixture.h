#pragma once
// Test helpers for the live formats: a small MP4 box walker of our own (no box-dump tool is
// packaged), big-endian readers, the hex fixtures, and a bounded run of an outside tool
// (ffmpeg, ffprobe, python3) with its output in files. The tools are Linux programs, so the
// run is there only (VT_OUTSIDE_TOOLS).
#if !defined(_WIN32)
#define VT_OUTSIDE_TOOLS 1
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if VT_OUTSIDE_TOOLS
extern char** environ;
#endif

namespace vt::fmp4::testing {

inline std::uint32_t be32(std::span<const std::uint8_t> d, std::size_t at) {
  return (std::uint32_t(d[at]) << 24) | (std::uint32_t(d[at + 1]) << 16) | (std::uint32_t(d[at + 2]) << 8) | d[at + 3];
}
inline std::uint64_t be64(std::span<const std::uint8_t> d, std::size_t at) {
  return (std::uint64_t(be32(d, at)) << 32) | be32(d, at + 4);
}
inline std::uint16_t be16(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint16_t>((d[at] << 8) | d[at + 1]);
}

// One box: where it starts, its size, its type and the boxes inside it.
struct Node {
  std::string type;
  std::size_t offset = 0;
  std::size_t size = 0;
  std::vector<Node> children;
};

// Where the children of a container start, counted from its first byte; none for a leaf.
inline std::optional<std::size_t> children_at(const std::string& type) {
  for (const char* t : {"moov", "trak", "mdia", "minf", "dinf", "stbl", "mvex", "moof", "traf"})
    if (type == t) return 8;
  if (type == "stsd" || type == "dref") return 16;  // full box and an entry count
  if (type == "Opus") return 36;                    // the audio sample entry's fields
  return std::nullopt;
}

// The boxes of d[from, to); a size that does not fit stops the walk with an "!bad" node.
inline std::vector<Node> walk(std::span<const std::uint8_t> d, std::size_t from, std::size_t to) {
  std::vector<Node> out;
  while (from + 8 <= to) {
    const std::size_t size = be32(d, from);
    if (size < 8 || from + size > to) {
      out.push_back({"!bad", from, size, {}});
      return out;
    }
    Node n{std::string(reinterpret_cast<const char*>(d.data() + from + 4), 4), from, size, {}};
    if (const auto inner = children_at(n.type)) n.children = walk(d, from + *inner, from + size);
    out.push_back(std::move(n));
    from += size;
  }
  if (from != to) out.push_back({"!tail", from, to - from, {}});
  return out;
}
inline std::vector<Node> walk(std::span<const std::uint8_t> d) { return walk(d, 0, d.size()); }

// Every box as "path size", depth first: "moov/trak/tkhd 92".
inline void list(const std::vector<Node>& nodes, const std::string& prefix, std::vector<std::string>& out) {
  for (const Node& n : nodes) {
    const std::string path = prefix.empty() ? n.type : prefix + "/" + n.type;
    out.push_back(path + " " + std::to_string(n.size));
    list(n.children, path, out);
  }
}
inline std::vector<std::string> list(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  list(nodes, "", out);
  return out;
}

// The first box at `path` ("moof/traf/trun").
inline const Node* find(const std::vector<Node>& nodes, const std::string& path) {
  const auto slash = path.find('/');
  const std::string head = path.substr(0, slash);
  for (const Node& n : nodes)
    if (n.type == head) return slash == std::string::npos ? &n : find(n.children, path.substr(slash + 1));
  return nullptr;
}

// Bytes from a hex text with '#' comments.
inline std::vector<std::uint8_t> hex_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line, digits;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    for (char c : line)
      if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

inline void write_bytes(const std::filesystem::path& p, std::span<const std::uint8_t> bytes, bool append = false) {
  std::ofstream out(p, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

#if VT_OUTSIDE_TOOLS
// Runs argv[0] with standard output and error into files; its exit status, or -1 when it
// could not start or ran past `limit` (then it is killed).
inline int run_tool(const std::vector<std::string>& argv, const std::filesystem::path& out,
                    const std::filesystem::path& err, std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

}  // namespace vt::fmp4::testing
