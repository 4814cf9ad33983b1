/*
 * Turns relay account ids into hex text and looks up the account of the view's own member; a
 * missing member, a missing account or a malformed id all give an empty result.
 */
#include "engine/util/room_view.h"

#include <algorithm>

namespace vt::room_view {

std::optional<std::string> account_text(std::string_view relay_id) {
  std::string text = control::id_to_hex(relay_id);
  if (text == relay_id) return std::nullopt;  // not an id: id_to_hex hands it back unchanged
  return text;
}

std::optional<std::string> own_member_account(const RoomView& view) {
  const auto self =
      std::find_if(view.members.begin(), view.members.end(), [&](const MemberView& m) { return m.id == view.you; });
  if (self == view.members.end() || !self->account) return std::nullopt;
  return account_text(*self->account);
}

}  // namespace vt::room_view
