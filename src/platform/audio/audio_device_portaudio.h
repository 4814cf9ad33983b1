#pragma once
// Inside the audio device layer: the system-endpoint role over one PortAudio host API, shared
// by the systems. Each system's part (audio_device_alsa.cpp, audio_device_wasapi_win.cpp)
// gives PortAudio its list of host APIs and names the one the role uses. Not for other code.
#include <portaudio.h>

#include <memory>

#include "platform/audio/audio_device_hosts.h"

// PortAudio starts every host API on the list `paHostApiInitializers`, and only those. Each
// system's part defines that list, which takes the place of the library's own (linked from
// its static archive, where the first definition wins).
extern "C" {
struct PaUtilHostApiRepresentation;
using PaUtilHostApiInitializer = PaError(PaUtilHostApiRepresentation**, PaHostApiIndex);
}

namespace vt::audio_device {

struct PortAudioSetup {
  // The host API whose devices are offered; the others on the system's list are ignored.
  PaHostApiTypeId api = paInDevelopment;
  // Called before every start of PortAudio (with the host's lock held); may be empty.
  void (*before_initialize)() = nullptr;
  // Called on the calling thread before it makes PortAudio calls (before the host's lock is
  // taken); may be empty. Must be cheap when repeated on the same thread.
  void (*enter_thread)() = nullptr;
};

// A host in the system-endpoint role: every device of the API is offered as a capture
// endpoint and a render endpoint of the same name, one for each direction it has.
std::unique_ptr<LibraryHost> make_portaudio_host(const PortAudioSetup& setup);

}  // namespace vt::audio_device
