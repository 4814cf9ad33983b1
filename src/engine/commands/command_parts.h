#pragma once
// The parts of the engine's shared record that command handlers take, declared only, so that
// the handlers' headers need not include the record.
#include "engine/rt/room_link.h"

namespace vt::engine_core {
struct EngineCore;
}
namespace vt::cells {
struct Devices;
struct Input;
struct Metronome;
struct RoomMix;
struct Taps;
}
namespace vt::audio_host {
struct HostCore;
}
namespace vt::host_part {
struct HostPart;
}
namespace vt::room_state {
struct RoomCommands;
}
namespace vt::session {
struct RelayLink;
struct SessionShared;
struct StateParts;
}
namespace vt::pgm_state {
struct PgmState;
}
namespace vt::record {
struct RecordState;
}
namespace vt::push {
struct PushState;
}
namespace vt::ear {
struct EarState;
}
