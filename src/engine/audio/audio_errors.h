#pragma once
// What a running device stream reports, explained in zh-TW: the body of the device streams'
// error callback.
//
// Which thread may call what: describe_error runs on the device layer's error-reporting
// thread (never inside a data callback); it logs and takes the shared record's lock.
#include <mutex>
#include <optional>
#include <string>

#include "engine/audio/audio.h"
#include "platform/audio/audio_device.h"

namespace vt::audio {

// The error state both streams of one open share with their RunningStream: the first
// explanation of a failure that ends the stream, until take_fault takes it.
struct DeviceStreamShared {
  std::mutex mu;
  std::optional<std::string> pending;  // under mu
};

// The zh-TW explanation of a library error: from the system code after "OS Error " when the
// text carries one, else from the error's kind.
std::string explain_error(const audio_device::Error& error);

// Logs "音訊錯誤:{text}(判讀:{explanation})"; for a device that went away or a stream whose
// configuration is no longer valid it also leaves the explanation in `shared` unless one is
// pending already.
void describe_error(DeviceStreamShared& shared, const audio_device::Error& error, const Log& log);

}  // namespace vt::audio
