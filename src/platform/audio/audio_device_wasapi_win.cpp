// The system-endpoint role on Windows: WASAPI through PortAudio (audio_device_portaudio.cpp).
// Its endpoints already serve one direction each.
#include <windows.h>
#include <objbase.h>
#include <portaudio.h>

#include "platform/audio/audio_device_portaudio.h"

// WASAPI alone: the older MME and kernel-streaming hosts stay closed, as their devices repeat
// the endpoints under other names.
extern "C" {
PaError PaWasapi_Initialize(PaUtilHostApiRepresentation** host_api, PaHostApiIndex index);
PaUtilHostApiInitializer* paHostApiInitializers[] = {PaWasapi_Initialize, nullptr};
}

namespace vt::audio_device {
namespace {

// WASAPI's objects are COM objects, made on whichever thread refreshes the inventory and used
// from whichever thread builds or drops a stream. In the multithreaded apartment any of its
// threads may use them. A thread joins it before its first PortAudio call (PortAudio would
// otherwise make it single-threaded) and never leaves: the apartment, and the objects made
// in it, must outlive a short-lived thread that listed the endpoints. A thread already in a
// single-threaded apartment (a window's thread) stays there; COM refuses the change.
void enter_apartment() {
  thread_local const HRESULT joined = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  (void)joined;
}

}  // namespace

std::unique_ptr<LibraryHost> make_endpoint_host() {
  return make_portaudio_host(PortAudioSetup{.api = paWASAPI, .enter_thread = enter_apartment});
}

}  // namespace vt::audio_device
