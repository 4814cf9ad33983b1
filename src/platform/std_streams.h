#pragma once
// A second handle on the process's standard output, kept before anything redirects it (the
// engine points standard output at its log file).
#include <cstdio>

namespace vt::std_streams {

// A stream writing where standard output goes now; null when it cannot be duplicated.
[[nodiscard]] std::FILE* keep_stdout();

}  // namespace vt::std_streams
