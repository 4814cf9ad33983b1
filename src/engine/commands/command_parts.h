#pragma once
// The parts of the engine's shared record that command handlers take, declared only, so that
// the handlers' headers need not include the record.
#include "engine/rt/room_link.h"
#include "engine/session/engine_core_fwd.h"
