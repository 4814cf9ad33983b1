#pragma once
// The room's member directory as the relay sends it in parts: assembling one version at a time
// into the link's complete member list, and the look codes beside it.
// Runs on the thread "control" with the link's roster mutex held; pure otherwise.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/control/control.h"
#include "engine/session/session.h"

namespace vt::roster {

// Offers one part; true when it completed a newer version, whose members (part order) then
// replace the assembly's complete list. Rejected parts change nothing.
bool add_part(session::RosterAssembly& assembly, std::uint32_t v, std::uint8_t part, std::uint8_t of,
              std::vector<control::RosterMember> members);

// Member id to look code for every member whose look is a valid look code (trimmed); a later
// entry with the same id wins.
std::unordered_map<std::uint16_t, std::string> look_codes(const std::vector<control::RosterMember>& members);

}  // namespace vt::roster
