#pragma once
// The plug-in's logging: one line per message to standard error, "[INFO target] text" (a
// DAW collects its plug-ins' standard error in its own log). The first init() also installs
// a handler that reports a fatal internal error with the name of the thread it happened on.
//
// Which thread may call what: any thread but the audio thread's process call.
#include <string_view>

namespace vt::plugin_log {

// Sets the facility up once per process; later calls change nothing.
void init();

void info(std::string_view target, std::string_view text);

}  // namespace vt::plugin_log
