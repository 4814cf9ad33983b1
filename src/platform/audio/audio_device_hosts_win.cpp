// Windows has no device hosts yet (its WASAPI and ASIO roles): both roles are present and
// answer every call with kNotAvailable, so that the layer above reports it instead of failing
// to build or finding an empty system by mistake.
#include "platform/audio/audio_device_hosts.h"

namespace vt::audio_device {
namespace {

Error not_available() { return Error{ErrorKind::Other, kNotAvailable}; }

class UnavailableHost final : public LibraryHost {
 public:
  explicit UnavailableHost(HostRole role) : role_(role) {}
  HostRole role() const override { return role_; }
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

 private:
  HostRole role_;
};

}  // namespace

std::unique_ptr<LibraryHost> make_driver_host() { return std::make_unique<UnavailableHost>(HostRole::Asio); }
std::unique_ptr<LibraryHost> make_endpoint_host() { return std::make_unique<UnavailableHost>(HostRole::Wasapi); }

}  // namespace vt::audio_device
