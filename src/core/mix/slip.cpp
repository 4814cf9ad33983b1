#include "core/mix/slip.h"

namespace vt::slip {

void reset(Tracker& t) { t = {}; }

}  // namespace vt::slip
