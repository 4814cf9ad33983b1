/*
 * Maps a page command's name to a function that tries a JSON value as that command's arguments and
 * reports the outcome as text. A caller finds the row with command_record, checks its reader for
 * null and calls it with the value; the parsed record itself is thrown away. Most readers are
 * instances of one template, with small wrappers where a command has its own parser or check. The
 * table is a compile-time constant sized by the dispatcher's count: a row too many does not
 * compile, but a missing one leaves a blank row at the end.
 */
#pragma once
// Each page command's argument record and its reader, for the command reference test and the
// commands fuzz target: the record's name as the reference names it ("" for a command that
// takes no arguments) and a reader giving "ok" or the refusal's code and text.
#include <array>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "engine/commands/command_args.h"
#include "engine/commands/command_dispatch.h"
#include "engine/commands/input_choice.h"
#include "engine/util/events.h"

namespace vt::testing {

using RecordRead = std::string (*)(json::Value);

// Rows are keyed by command, not by record: input.mute and audio.capture both use AudioOn.
struct CommandRecord {
  std::string_view command;
  std::string_view record;
  // Test this before calling, since chime, for one, has a row but no reader.
  RecordRead read = nullptr;  // null for "" records
};


// Drops the parsed value and keeps only success or the error. A refusal has a space between code
// and message, so it can never equal "ok".
template <class T>
std::string outcome_of(const std::expected<T, events::CommandError>& r) {
  return r ? std::string("ok") : r.error().code + " " + r.error().message;
}

// Each instance has the plain signature RecordRead, which lets the table hold its address. R
// cannot be deduced and must be named.
template <class R>
std::string read_as(json::Value v) {
  return outcome_of(commands::read_args<R>(std::move(v)));
}
// Input is read by its own parser instead of read_args, wrapped here to fit RecordRead.
inline std::string read_input(json::Value v) { return outcome_of(input_choice::parse_input_value(v)); }
inline std::string read_api_call(json::Value v) { return outcome_of(commands::check_api_call(std::move(v))); }

// In the dispatcher's order.
inline constexpr std::array<CommandRecord, commands::kCommandCount> kCommandRecords{{
    {"tap", "TapArgs", read_as<commands::TapArgs>},
    {"chime", ""},
    {"page.log", "PageLog", read_as<commands::PageLog>},
    {"chat.say", "Say", read_as<commands::Say>},
    {"live.mix", "LiveMixForm", read_as<commands::LiveMixForm>},
    {"live.ear", "EarForm", read_as<commands::EarForm>},
    {"look.set", "LookChange", read_as<commands::LookChange>},
    {"api.call", "ApiCallArgs", read_api_call},
    {"state.get", "StateArgs", read_as<commands::StateArgs>},
    {"room.join", "JoinForm", read_as<commands::JoinForm>},
    {"room.seat", "SeatForm", read_as<commands::SeatForm>},
    {"room.open", "OpenForm", read_as<commands::OpenForm>},
    {"room.move", "Spot", read_as<commands::Spot>},
    {"room.solo", "SoloForm", read_as<commands::SoloForm>},
    {"room.view", "ViewForm", read_as<commands::ViewForm>},
    {"block.set", "BlockChange", read_as<commands::BlockChange>},
    {"input.set", "Input", read_input},
    {"room.leave", ""},
    {"room.moves", ""},
    {"room.emote", "EmoteForm", read_as<commands::EmoteForm>},
    {"chat.retry", "SayAgain", read_as<commands::SayAgain>},
    {"input.mute", "AudioOn", read_as<commands::AudioOn>},
    {"device.set", "DeviceChoice", read_as<commands::DeviceChoice>},
    {"output.set", "OutputArgs", read_as<commands::OutputArgs>},
    {"room.reveal", ""},
    {"boot.failed", "BootFailed", read_as<commands::BootFailed>},
    {"record.stop", ""},
    {"mixer.space", "SpaceChange", read_as<commands::SpaceChange>},
    {"pgm.control", "PgmCommand", read_as<commands::PgmCommand>},
    {"account.get", ""},
    {"devices.list", ""},
    {"settings.get", ""},
    {"presence.set", "Presence", read_as<commands::Presence>},
    {"record.start", "RecordStartArgs", read_as<commands::RecordStartArgs>},
    {"mixer.volume", "Volume", read_as<commands::Volume>},
    {"mixer.master", "Master", read_as<commands::Master>},
    {"settings.save", "SettingsForm", read_as<commands::SettingsForm>},
    {"metronome.set", "MetronomeChange", read_as<commands::MetronomeChange>},
    {"mixer.channel", "ChannelChange", read_as<commands::ChannelChange>},
    {"character.set", "CharacterChange", read_as<commands::CharacterChange>},
    {"audio.capture", "AudioOn", read_as<commands::AudioOn>},
    {"input.restore", ""},
    {"pgm.load_file", "PgmFile", read_as<commands::PgmFile>},
    {"account.rename", "RenameArgs", read_as<commands::RenameArgs>},
    {"analytics.event", "AnalyticsEvent", read_as<commands::AnalyticsEvent>},
    {"audio.test_tone", ""},
    {"look.instrument", "InstrumentChange", read_as<commands::InstrumentChange>},
    {"account.sign_in", ""},
    {"room.cancel_open", ""},
    {"account.sign_out", ""},
    {"audio.time_warning", ""},
}};

// Exact, case-sensitive lookup: "tap" finds its row, "tap " gives null.
inline const CommandRecord* command_record(std::string_view command) {
  // Iterates by reference because the row's address is returned; a copy would leave the caller a
  // dangling pointer.
  for (const CommandRecord& r : kCommandRecords)
    if (r.command == command) return &r;
  return nullptr;
}

}  // namespace vt::testing
