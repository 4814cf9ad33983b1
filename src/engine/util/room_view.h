#pragma once
// The room as the session follows it and the page is shown it: its sending sources (members,
// their metronome and backing-track streams) and the room's shared state. Plain values over
// the control records, read by the session, the recorder and the snapshot.
//
// Ordinary threads only (the records allocate); never the audio callbacks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/control/control.h"

namespace vt::room_view {

using control::NetKind;
using control::SeatKind;
using Spot = control::Spot;

// One sending source of the room: a member, or a member's metronome or backing-track stream.
struct MemberView {
  std::uint16_t id = 0;
  std::string name;
  bool metronome = false;
  std::optional<std::uint16_t> metronome_of;
  std::optional<double> rtt_ms;
  std::optional<control::Pgm> pgm;
  std::optional<Spot> at;
  bool lost = false;
  bool muted = false;
  bool echo_paused = false;
  std::optional<std::string> account;
  bool gm = false;
  std::optional<NetKind> net;
  std::optional<control::Geo> geo;
  SeatKind seat = SeatKind::player;
  bool operator==(const MemberView&) const = default;
};

struct RoomView {
  std::optional<control::SharedPgm> pgm;
  std::uint16_t you = 0;
  std::vector<MemberView> members;
  control::MetronomeState metronome;
  std::optional<std::uint16_t> host;
  std::uint8_t capacity = 0;
  std::optional<std::uint32_t> remaining_s;
  bool hidden = false;
  std::optional<control::Live> live;
  std::optional<std::uint16_t> mixer;
  std::optional<std::uint16_t> foh;
  std::optional<control::SoloState> solo;
  bool operator==(const RoomView&) const = default;
};

// A relay's 22-character account id in the form control::id_to_hex gives (the account
// server's own form); none for a text that is not such an id.
[[nodiscard]] std::optional<std::string> account_text(std::string_view relay_id);

// The account of the view's own member (`you`) in the form of account_text; none when that
// member is missing or has none.
[[nodiscard]] std::optional<std::string> own_member_account(const RoomView& view);

}  // namespace vt::room_view
