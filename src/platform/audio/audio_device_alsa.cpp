// The system-endpoint role on Linux: ALSA through PortAudio (audio_device_portaudio.cpp).
#include <dlfcn.h>
#include <portaudio.h>

#include "platform/audio/audio_device_portaudio.h"

// ALSA alone: with JACK on the list, PortAudio would join a running JACK server as an idle
// client scheduled every period. The interface-driver role speaks to JACK itself.
extern "C" {
PaError PaAlsa_Initialize(PaUtilHostApiRepresentation** host_api, PaHostApiIndex index);
PaUtilHostApiInitializer* paHostApiInitializers[] = {PaAlsa_Initialize, nullptr};
}

namespace vt::audio_device {
namespace {

// ALSA's library prints its configuration complaints (common on machines without a sound
// card) straight to standard error; they are not errors of ours.
void alsa_quiet(const char*, int, const char*, int, const char*, ...) {}

void silence_alsa() {
  using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
  using SetHandler = int (*)(Handler);
  if (void* lib = ::dlopen("libasound.so.2", RTLD_NOW | RTLD_NOLOAD))
    if (auto set = reinterpret_cast<SetHandler>(::dlsym(lib, "snd_lib_error_set_handler"))) set(alsa_quiet);
}

}  // namespace

std::unique_ptr<LibraryHost> make_endpoint_host() {
  return make_portaudio_host(PortAudioSetup{.api = paALSA, .before_initialize = silence_alsa});
}

}  // namespace vt::audio_device
