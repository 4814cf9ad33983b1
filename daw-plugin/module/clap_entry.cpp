// The one symbol the module exports: the CLAP entry record a host looks up by name.
#include "daw-plugin/clap_plugin.h"
#include "daw-plugin/descriptor.h"

#if defined(_WIN32)
#define VT_EXPORT __declspec(dllexport)
#else
#define VT_EXPORT __attribute__((visibility("default")))
#endif

extern "C" VT_EXPORT const clap_plugin_entry_t clap_entry = {
    vt::descriptor::kClapVersion,
    vt::clap_plugin::entry_init,
    vt::clap_plugin::entry_deinit,
    vt::clap_plugin::entry_get_factory,
};
