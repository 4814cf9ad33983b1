// The interface-driver role on Windows: ASIO drivers are reached through the ASIO SDK, which
// this build is made without. The role is present and answers every call with
// kAsioNotAvailable, so that the layer above finds no drivers (and settles on the system's
// endpoints) instead of failing to build or taking an empty list for a real answer.
#include "platform/audio/audio_device_hosts.h"

namespace vt::audio_device {
namespace {

Error not_available() { return Error{ErrorKind::Other, kAsioNotAvailable}; }

class UnavailableHost final : public LibraryHost {
 public:
  HostRole role() const override { return HostRole::Asio; }
  void refresh() override {}
  std::expected<std::vector<DeviceId>, Error> devices() override { return std::unexpected(not_available()); }
  std::expected<Description, Error> describe(DeviceId) override { return std::unexpected(not_available()); }
  std::expected<Config, Error> default_config(DeviceId, Side) override { return std::unexpected(not_available()); }
  std::expected<std::vector<SupportedConfig>, Error> supported_configs(DeviceId, Side) override {
    return std::unexpected(not_available());
  }
  std::optional<DeviceId> default_input() override { return std::nullopt; }
  std::optional<DeviceId> default_output() override { return std::nullopt; }
  std::expected<std::unique_ptr<Stream>, Error> build_stream(DeviceId, Side, const StreamSpec&, DataFn,
                                                             ErrorFn) override {
    return std::unexpected(not_available());
  }
};

}  // namespace

std::unique_ptr<LibraryHost> make_driver_host() { return std::make_unique<UnavailableHost>(); }

}  // namespace vt::audio_device
