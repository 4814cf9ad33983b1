#pragma once
// The names of the engine's shared record (engine_core.h) and of the parts it holds, for the
// headers that only name them: including the record itself would bring every subsystem in.
// A folder below the session's may not include this; it is handed the parts' own headers.

namespace vt::engine_core {
struct EngineCore;
}
namespace vt::cells {
struct Clock;
struct Devices;
struct Input;
struct Metronome;
struct RoomMix;
struct Taps;
}
namespace vt::pgm_state {
struct PgmState;
}
namespace vt::audio_host {
struct HostCore;
}
namespace vt::push {
struct PushState;
}
namespace vt::record {
struct RecordState;
}
namespace vt::ear {
struct EarState;
}
namespace vt::host_part {
struct HostPart;
}
namespace vt::room_state {
struct RoomCommands;
}
namespace vt::session {
struct SessionShared;
struct StateParts;
}
