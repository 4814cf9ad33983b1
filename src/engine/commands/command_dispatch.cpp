/*
 * Maps a command name from the page to its handler and runs it. The table, its length index and
 * the lookup are fixed at compile time, so dispatching takes no lock of its own. A call goes from
 * dispatch through find to one table entry, whose function picks the parts of the core its handler
 * needs and moves the arguments on. The lookup relies on the table being ordered by name length
 * and on kLongest covering the longest name, so a new command has to respect both as well as
 * kCommandCount.
 */
#include "engine/commands/command_dispatch.h"

#include <cstdint>
#include <vector>

#include "engine/commands/account_commands.h"
#include "engine/commands/device_commands.h"
#include "engine/session/engine_core.h"
#include "engine/commands/media_commands.h"
#include "engine/commands/page_api.h"
#include "engine/commands/room_commands.h"

namespace vt::commands {
namespace {

using Core = engine_core::EngineCore;
using Handler = CommandResult (*)(Core&, json::Value);

// One row of the table. The handler is a plain function pointer, which the lambdas convert to only
// because they capture nothing; that also lets the whole table be constexpr.
struct Entry {
  std::string_view name;
  Handler run;
};

// Commands without arguments never look at them.
template <CommandResult (*F)(Core&)>
CommandResult bare(Core& core, json::Value) {
  // The handler is a template argument rather than a captured value, so each instance still fits
  // the Handler pointer. The arguments are dropped unread, whatever their kind.
  return F(core);
}

// Shortest names first, so a lookup only compares names of its own length.
constexpr std::array<Entry, kCommandCount> kTable{{
    {"tap", [](Core& c, json::Value a) { return tap(c.metronome, c.link_cell, c.mix, c.session, std::move(a)); }},
    {"chime", [](Core& c, json::Value) { return chime(c.mix); }},
    {"page.log", [](Core& c, json::Value a) { return page_log(c.session, std::move(a)); }},
    {"chat.say",
     [](Core& c, json::Value a) { return chat_say(c.host_part, c.session, c.link_cell, c.chat_nonce, std::move(a)); }},
    {"live.mix", [](Core& c, json::Value a) { return live_mix(c.link_cell, c.live_push, c.taps, c.ear, std::move(a)); }},
    {"live.ear", [](Core& c, json::Value a) { return live_ear(c.taps, std::move(a)); }},
    {"look.set", [](Core& c, json::Value a) { return look_set(engine_core::state_parts(c), std::move(a)); }},
    {"api.call", [](Core& c, json::Value a) { return run_api_call(c.host_part, std::move(a)); }},
    {"state.get", state_get},
    {"room.join", room_join},
    {"room.seat", room_seat},
    {"room.open", room_open},
    {"room.move", [](Core& c, json::Value a) { return room_move(c.host_part, c.link_cell, c.session, std::move(a)); }},
    {"room.solo", [](Core& c, json::Value a) { return room_solo(c.host_part, c.link_cell, std::move(a)); }},
    {"room.view", [](Core& c, json::Value a) { return room_view(c.link_cell, c.session, std::move(a)); }},
    {"block.set", [](Core& c, json::Value a) { return block_set(c.host_part, c.link_cell, c.mix, c.session, std::move(a)); }},
    {"input.set", [](Core& c, json::Value a) { return input_set(c.host, engine_core::state_parts(c), std::move(a)); }},
    {"room.leave", bare<room_leave>},
    {"room.moves", [](Core& c, json::Value) { return room_moves(c.session, c.link_cell); }},
    {"room.emote", [](Core& c, json::Value a) { return room_emote(c.host_part, c.link_cell, c.session, std::move(a)); }},
    {"chat.retry", [](Core& c, json::Value a) { return chat_retry(c.host_part, c.session, c.link_cell, std::move(a)); }},
    {"input.mute", [](Core& c, json::Value a) { return input_mute(engine_core::state_parts(c), std::move(a)); }},
    {"device.set", [](Core& c, json::Value a) { return device_set(c.host, std::move(a)); }},
    {"output.set", [](Core& c, json::Value a) { return output_set(c.host, c.devices, std::move(a)); }},
    {"room.reveal", [](Core& c, json::Value) { return room_reveal(c.link_cell); }},
    {"boot.failed", [](Core&, json::Value a) { return boot_failed(std::move(a)); }},
    {"record.stop", [](Core& c, json::Value) { return record_stop(c.record); }},
    {"mixer.space", [](Core& c, json::Value a) { return mixer_space(engine_core::state_parts(c), std::move(a)); }},
    {"pgm.control", [](Core& c, json::Value a) { return pgm_control(engine_core::state_parts(c), std::move(a)); }},
    {"account.get", [](Core& c, json::Value) { return account_get(c.host_part); }},
    {"devices.list", [](Core& c, json::Value) { return devices_list(c.host_part); }},
    {"settings.get", bare<settings_get>},
    {"presence.set", presence_set},
    {"record.start",
     [](Core& c, json::Value a) { return record_start(c.session, c.link_cell, c.host_part, c.input, c.record, std::move(a)); }},
    {"mixer.volume", [](Core& c, json::Value a) { return mixer_volume(c.link_cell, c.mix, c.session, std::move(a)); }},
    {"mixer.master", [](Core& c, json::Value a) { return mixer_master(c.mix, c.link_cell, std::move(a)); }},
    {"settings.save", settings_save},
    {"metronome.set",
     [](Core& c, json::Value a) { return metronome_set(c.host_part, c.link_cell, c.session, c.metronome, std::move(a)); }},
    {"mixer.channel", [](Core& c, json::Value a) { return mixer_channel(c.link_cell, c.mix, c.session, std::move(a)); }},
    {"character.set", [](Core& c, json::Value a) { return character_set(engine_core::state_parts(c), std::move(a)); }},
    {"audio.capture", [](Core& c, json::Value a) { return audio_capture(c.host, std::move(a)); }},
    {"input.restore", [](Core& c, json::Value) { return input_restore(c.host, engine_core::state_parts(c)); }},
    {"pgm.load_file", [](Core& c, json::Value a) { return pgm_load_file(c.pgm, c.session, std::move(a)); }},
    {"account.rename", [](Core& c, json::Value a) { return account_rename(c.host_part, c.session, std::move(a)); }},
    {"analytics.event", [](Core&, json::Value a) { return analytics_event(std::move(a)); }},
    {"audio.test_tone", [](Core& c, json::Value) { return audio_test_tone(c.host, c.mix); }},
    {"look.instrument", [](Core& c, json::Value a) { return look_instrument(engine_core::state_parts(c), std::move(a)); }},
    {"account.sign_in", bare<account_sign_in>},
    {"room.cancel_open", [](Core& c, json::Value) { return room_cancel_open(c.room_commands); }},
    {"account.sign_out", bare<account_sign_out>},
    {"audio.time_warning", [](Core& c, json::Value) { return audio_time_warning(c.host, c.mix); }},
}};

// The byte length of "audio.time_warning". A longer name added to the table without raising this
// would be listed by command_names() but refused by find.
constexpr std::size_t kLongest = 18;

// first[n] .. first[n + 1]: the table's names of n bytes.
constexpr std::array<std::size_t, kLongest + 2> kFirst = [] {
  // Two slots more than kLongest, because the range for length n also reads slot n + 1, and n can
  // be 18.
  std::array<std::size_t, kLongest + 2> first{};
  std::size_t i = 0;
  // The index i is never reset, so one pass over the table fills every slot. With "tap" at 0,
  // "chime" at 1 and the 8-byte names from 2, first[3] is 0, first[4] and first[5] are 1, and
  // first[6] is 2. Were "tap" placed after "chime", i would stop at "chime" for both 3 and 4, and
  // the range for "tap" would be empty.
  for (std::size_t n = 0; n <= kLongest + 1; ++n) {
    while (i < kTable.size() && kTable[i].name.size() < n) ++i;
    // A length that no name has gets the same index as the next length, which makes its range
    // empty.
    first[n] = i;
  }
  return first;
}();

const Entry* find(std::string_view name) {
  // Must come before the indexing: a name of 19 bytes or more would read past the end of kFirst.
  if (name.size() > kLongest) return nullptr;
  // For "chime" this visits index 1 alone; for a 4-byte name it runs from 1 to 1 and compares
  // nothing. The empty name gets 0 to 0.
  for (std::size_t i = kFirst[name.size()]; i < kFirst[name.size() + 1]; ++i)
    if (kTable[i].name == name) return &kTable[i];
  return nullptr;
}

}  // namespace

std::span<const std::string_view> command_names() {
  // The names sit between handler pointers in the table, so a span needs them copied side by side.
  // The array is static because the returned span points into it; it is filled once, on the first
  // call.
  static const std::array<std::string_view, kCommandCount> names = [] {
    std::array<std::string_view, kCommandCount> out{};
    for (std::size_t i = 0; i < kTable.size(); ++i) out[i] = kTable[i].name;
    return out;
  }();
  return names;
}

// Uses the same lookup as dispatch, so the two cannot disagree about a name.
bool known_command(std::string_view name) { return find(name) != nullptr; }

CommandResult dispatch(engine_core::EngineCore& core, std::string_view name, json::Value args) {
  const Entry* entry = find(name);
  // Returns before any handler sees the arguments. The name is echoed exactly as sent, and needs
  // the std::string because a literal cannot be joined to a string_view.
  if (!entry) return error_body("bad_command", "沒有這個命令:" + std::string(name));
  return entry->run(core, std::move(args));
}

}  // namespace vt::commands
