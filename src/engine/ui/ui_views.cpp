/*
 * Derives the snapshot's small records from engine state passed in as arguments, and keeps nothing
 * between calls. The one-argument account_state and account_ready fetch the process-wide sign-in
 * service and hand it to the overloads that do the work, so a given service can stand in its
 * place. account_ready in turn decides from account_state unless the account is already known.
 */
#include "engine/ui/ui_views.h"

#include <algorithm>
#include <variant>

#include "engine/api/api_thread.h"
#include "engine/session/session.h"
#include "engine/account/signin.h"
#include "engine/ui/ui_sources.h"

namespace vt::ui {

RoomView clone_room_view(const RoomView& view) { return view; }

std::vector<MemberView> member_views(const RoomView& view, std::span<const control::RosterMember> members,
                                     const std::map<std::uint16_t, Spot>& moves, const std::optional<Spot>& own_spot) {
  std::vector<MemberView> out;
  for (const control::RosterMember& m : members) {
    if (m.seat != SeatKind::audience) continue;
    // Only the view's members are searched, not the records added so far, so an id that stands
    // twice in the list gives two records.
    const bool listed = std::any_of(view.members.begin(), view.members.end(), [&](const MemberView& v) { return v.id == m.id; });
    if (listed) continue;
    MemberView v = session::member_view(m);
    // A listener sends no stream and has no echo: marks of those on its line do not apply.
    v.metronome = false;
    v.metronome_of.reset();
    v.pgm.reset();
    v.echo_paused = false;
    // The own id is tested before the map: with no own spot the place stays empty, even if the map
    // has an entry for this player.
    if (m.id == view.you) {
      v.at = own_spot;
    } else if (const auto it = moves.find(m.id); it != moves.end()) {
      v.at = it->second;
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::optional<std::string> own_account_id(const std::optional<AccountView>& account, const RoomView* view) {
  if (account) return account->account_id;
  return view ? room_view::own_member_account(*view) : std::nullopt;
}

std::string display_name(const std::optional<AccountView>& account, std::string_view fallback) {
  return account ? account->display_name : std::string(fallback);
}

AccountStatus account_state(const api_thread::ApiHandle& handle, const std::shared_ptr<signin::SignInService>& service) {
  AccountStatus s;
  const bool dev = std::holds_alternative<std::string>(handle.auth);
  s.production = !dev;
  // A development account wins over a given service, which is then not asked. The else branch
  // serves two cases: signed in with a development account, signed out with no service.
  if (service && !dev) {
    s.signed_in = sources::signin_status(*service);
    s.waiting_storage = sources::signin_waiting(*service);
    s.login_error = sources::signin_error(*service);
  } else {
    s.signed_in = dev;
  }
  s.account = sources::current_account(handle);
  return s;
}

AccountStatus account_state(const api_thread::ApiHandle& handle) { return account_state(handle, signin::service()); }

bool account_ready(const api_thread::ApiHandle& handle, const std::shared_ptr<signin::SignInService>& service) {
  if (sources::account_known(handle)) return true;
  const AccountStatus s = account_state(handle, service);
  // The production test matters: a development account always counts as signed in, yet audio must
  // wait until that account is known.
  return s.production && s.signed_in && !s.waiting_storage;
}

bool account_ready(const api_thread::ApiHandle& handle) { return account_ready(handle, signin::service()); }

std::string room_code_text(const session::RelayLink* link, const std::optional<SeatClaim>& claim) {
  if (!link || link->code == packet::RoomCode{}) return {};
  if (!claim) {
    std::string text;
    packet::push_room_code(link->code, text);
    return text;
  }
  // Read once, so both comparisons see the same seat even if another thread stores a new one
  // between them. The link's seat decides here, not the one in the claim.
  const auto seat = link->seat.load(std::memory_order_relaxed);
  if (seat == static_cast<std::uint8_t>(SeatKind::audience) || seat == static_cast<std::uint8_t>(SeatKind::foh)) return {};
  return claim->seat_code.value_or(std::string());
}

std::vector<std::uint32_t> lowest_channel(std::uint64_t mask) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < 32; ++i) {
    if ((mask >> i) & 1) out.push_back(i);
  }
  return out;
}

std::vector<ChatEntry> chat_lines(const std::map<std::uint64_t, session::ChatEntry>& lines,
                                  std::span<const std::string> blocked, std::size_t limit, const RoomView* view,
                                  const std::optional<std::string>& own_account) {
  std::vector<ChatEntry> out;
  out.reserve(std::min(limit, lines.size()));
  // Newest first, and only the lines kept are converted.
  for (auto it = lines.rbegin(); it != lines.rend() && out.size() < limit; ++it) {
    const session::ChatEntry& l = it->second;
    // Blocked lines are dropped before anything is added to the output, whose size is what the
    // limit is checked against.
    if (!blocked.empty() && std::ranges::find(blocked, session::blocked_key(l.account_id)) != blocked.end()) continue;
    ChatEntry e{.seq = l.seq, .name = l.name, .text = l.text, .nonce = l.nonce, .account = l.account_id,
                .said_at = l.said_at, .seat = l.seat};
    if (view) {
      // A member with a backing track is passed over, so the line points to the player and not to
      // the track sent under the same account.
      const auto author = std::find_if(view->members.begin(), view->members.end(), [&](const MemberView& m) {
        return !m.pgm && m.account && *m.account == e.account;
      });
      if (author != view->members.end()) e.from = author->id;
    }
    e.mine = own_account && *own_account == e.account;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace vt::ui
