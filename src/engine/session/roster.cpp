/*
 * Collects a member list that arrives in parts and replaces the stored one only when a version is
 * complete, then derives look codes from such a list.
 */
#include "engine/session/roster.h"

namespace vt::roster {

bool add_part(session::RosterAssembly& assembly, std::uint32_t v, std::uint8_t part, std::uint8_t of,
              std::vector<control::RosterMember> members) {
  auto complete = sync::offer_roster_piece(assembly.pieces, control::Roster{v, part, of, std::move(members)});
  // Incomplete versions and rejected parts both leave here, with the previous list still in place.
  if (!complete) return false;
  assembly.members = std::move(*complete);
  return true;
}

std::unordered_map<std::uint16_t, std::string> look_codes(const std::vector<control::RosterMember>& members) {
  std::unordered_map<std::uint16_t, std::string> out;
  for (const control::RosterMember& m : members) {
    if (!m.look) continue;
    if (auto look = control::valid_name(*m.look)) out.insert_or_assign(m.id, std::move(*look));
  }
  return out;
}

}  // namespace vt::roster
