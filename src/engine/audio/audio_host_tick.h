#pragma once
// The audio supervisor: one step every 100 ms on the open audio. It applies the page's device
// choice, watches the stream for faults and stalls, reopens with a bounded number of attempts,
// falls back to output only and gives up with one fatal message, switches to recording
// interfaces being plugged in, runs the loopback check once a second and switches capture on
// and off.
//
// Which thread may call what: the thread "audio" only (it logs, waits and reopens).
#include "engine/audio/audio_host_open.h"

namespace vt::audio_host {

void tick(AudioHost& host);

// The interface watch (once per check period, library mode only).
void watch_interfaces(AudioHost& host);

}  // namespace vt::audio_host
