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
// threads may use them. A thread already in the single-threaded one (a window's thread) stays
// in it; COM then refuses the change and its own apartment is used. Left at the thread's end.
class ComApartment {
 public:
  ComApartment() : result_(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment() {
    if (SUCCEEDED(result_)) ::CoUninitialize();
  }

 private:
  HRESULT result_;
};

void enter_apartment() { thread_local const ComApartment apartment; }

}  // namespace

std::unique_ptr<LibraryHost> make_endpoint_host() {
  return make_portaudio_host(PortAudioSetup{.api = paWASAPI, .enter_thread = enter_apartment});
}

}  // namespace vt::audio_device
