/*
 * Holds the small pieces that audio backends and their callers need: error and label text, the log
 * to standard error, the buffer size asked for, and the choice of backend. A backend's open yields
 * an OpenedAudio, and start then uses up its starter to get the streams running. When no device is
 * wanted, make_backend returns before it works out the daw-link path.
 */
#include "engine/audio/audio.h"

#include <cstdio>
#include <iostream>

#include "daw-link/daw_link.h"
#include "engine/audio/daw.h"
#include "engine/audio/audio_devices.h"
#include "engine/audio/audio_null.h"

namespace vt::audio {

std::string AudioError::full() const {
  std::string out = text;
  for (const auto& c : causes) out += ": " + c;
  return out;
}

Log stderr_log() {
  return [](std::string_view line) {
    std::string s(line);
    s += '\n';
    std::fwrite(s.data(), 1, s.size(), stderr);
  };
}

std::optional<std::uint32_t> requested_frames(const AudioRequest& r) {
  switch (r.buffer_choice.kind) {
    case BufferChoiceKind::UseBuffer: return r.buffer;
    case BufferChoiceKind::Carried: return r.buffer_choice.value;
    case BufferChoiceKind::DeviceDefault: return std::nullopt;
  }
  // Reached only by a kind outside the enum's values, which then gets the device's default.
  return std::nullopt;
}

std::expected<std::unique_ptr<RunningStream>, AudioError> start(OpenedAudio& opened, Callback input, Callback output) {
  // The starter leaves `opened` before it runs, so a second start gets the error below even when
  // the first one failed.
  std::unique_ptr<StreamStarter> starter = std::move(opened.streams);
  if (!starter) return std::unexpected(AudioError{"音訊串流已經開過了", {}});
  return starter->start(opened, std::move(input), std::move(output));
}

std::unique_ptr<AudioBackend> make_backend(bool null) {
  if (null) return std::make_unique<NullBackend>();
  const auto path = daw_link::default_path();
  const Log log = stderr_log();
  return std::make_unique<daw::DawBackend>(path, std::make_unique<DeviceBackend>(), daw::shared_link(path, log), log);
}

std::string device_label(std::string_view input, std::string_view output, bool has_input) {
  if (!has_input) return std::string(output);
  if (input == output) return std::string(input);
  return std::string(input) + " → " + std::string(output);
}

std::string decimal(double value, int places) {
  char buf[64];
  // Text longer than 63 characters is cut to fit the buffer.
  std::snprintf(buf, sizeof buf, "%.*f", places, value);
  return buf;
}

}  // namespace vt::audio
