/*
 * Supplies the bundle's name on Windows and nothing else of the interface.
 */
#include "platform/plugin_install.h"

namespace vt::plugin_install {

std::string_view bundle_name() { return "Vantrelo.vst3"; }

}  // namespace vt::plugin_install
