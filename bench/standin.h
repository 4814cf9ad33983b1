/*
 * Launches a Python child process, reads its address from the line it prints when ready, then asks
 * it over its command channel to add a room. The caller gets the process handle together with the
 * address and id, or the program aborts with the reason.
 */
#pragma once
// The API stand-in for a benchmark: started once, with one room, its address and the room's id.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/child_process.h"

namespace vt::bench {

[[noreturn]] inline void setup_failed(const char* bench, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", bench, what.c_str());
  std::abort();
}

struct ApiStandin {
  child_process::Child child;
  std::string url;
  std::int64_t room_id = 0;
};

inline ApiStandin start_api_standin(const char* bench) {
  using namespace std::chrono_literals;
  ApiStandin s;
  s.child = child_process::Child::start(
      child_process::standin_command("/usr/bin/python3", VT_SOURCE_DIR, "api_standin.py"));
  if (!s.child.ok()) setup_failed(bench, s.child.error());
  const auto url = child_process::string_field(s.child.ready_line(), "url");
  // Waits at most 5 seconds; a missing reply becomes empty text, so it ends in the same check
  // below as a reply without an id.
  const auto room = child_process::int_field(s.child.request(R"({"cmd":"add_room","code":"BEN234"})", 5s).value_or(""), "id");
  if (!url || !room) setup_failed(bench, "the stand-in gave no address or room");
  s.url = *url;
  s.room_id = *room;
  return s;
}

}  // namespace vt::bench
