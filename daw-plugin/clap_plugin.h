#pragma once
// The CLAP face of the plug-in: the entry record, the factory, and the plug-in record that
// a host receives for each instance, with its extensions. Each instance keeps its
// DawPlugin behind its own lock: host calls on the main thread take it, the audio
// thread's process call only tries it and passes the audio through when it is busy.
//
// Which thread may call what: as the CLAP standard says for each entry (main thread for
// everything but `process`, which runs on the audio thread and never locks, allocates,
// logs or waits).
#include "daw-plugin/clap.h"

namespace vt::clap_plugin {

// The three entries of the record exported as `clap_entry`. init sets the logging up once
// and answers true; deinit does nothing; get_factory answers the factory for exactly
// "clap.plugin-factory" and null for every other id.
bool entry_init(const char* plugin_path);
void entry_deinit();
const void* entry_get_factory(const char* factory_id);

// The factory that `get_factory("clap.plugin-factory")` answers.
const clap_plugin_factory_t* factory();

}  // namespace vt::clap_plugin
