// The page commands' argument records on arbitrary text: the first byte picks the record (or
// the "api.call" check), the rest is read as the command's JSON args. A reader may refuse
// anything, but only as the commands refuse: "bad_command" with "參數不對:" and a reason (the
// "api.call" check also "invalid_path"). The records of "input.set" are read by the event
// layer's own reader, which input_set_fuzz covers.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json/json.h"
#include "engine/commands/command_args.h"

namespace {

using namespace vt;
using namespace vt::commands;

using Records = std::tuple<SpaceChange, Master, LiveMixForm, EarForm, ViewForm, LookChange, InstrumentChange,
                           CharacterChange, BlockChange, AudioOn, DeviceChoice, OutputArgs, PgmFile, PgmCommand,
                           JoinForm, SeatForm, OpenForm, SoloForm, Spot, EmoteForm, RenameArgs, RecordStartArgs,
                           SettingsForm, ApiCallArgs, TapArgs, Say, SayAgain, Presence, PageLog, AnalyticsEvent,
                           BootFailed, Volume, ChannelChange, MetronomeChange, StateArgs>;
constexpr std::size_t kRecords = std::tuple_size_v<Records>;

constexpr std::string_view kPrefix = "參數不對:";

void check_refusal(const events::CommandError& e, bool api_call) {
  bool ok = e.code == "bad_command" && e.message.starts_with(kPrefix) && e.message.size() > kPrefix.size();
  if (api_call) ok = ok || (e.code == "bad_command" && e.message.starts_with("method ")) || e.code == "invalid_path";
  if (!ok) std::abort();
}

template <std::size_t I>
void read_record(std::size_t which, json::Value args) {
  if constexpr (I < kRecords) {
    if (which != I) return read_record<I + 1>(which, std::move(args));
    auto r = read_args<std::tuple_element_t<I, Records>>(std::move(args));
    if (!r) check_refusal(r.error(), false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)api_path_allowed(text);
  auto args = json::parse(text);
  if (!args) return 0;
  const std::size_t which = data[0] % (kRecords + 1);
  if (which == kRecords) {
    auto r = check_api_call(std::move(*args));
    if (!r) check_refusal(r.error(), true);
  } else {
    read_record<0>(which, std::move(*args));
  }
  return 0;
}
