// The room view (the relay's snapshot joined with the roster) and every member's mix setting:
// the channel words the output callback reads, the settings remembered per member, blocked
// accounts and automatic panning.
#include <fmt/format.h>

#include <cmath>

#include "engine/session/engine_core.h"
#include "engine/account/look.h"
#include "engine/session/session.h"
#include "core/mix/level.h"

namespace vt::session {
namespace {

using namespace std::chrono_literals;
using engine_core::EngineCore;

// auto_pan picks the sign; negative counts as left. In the channel word this becomes 60 or -60.
constexpr float kAutoPanSide = 0.6f;

std::int64_t round_half_away(double v) { return static_cast<std::int64_t>(std::llround(v)); }

// Whole dB, as the channel word holds them.
float clean_db(float db) { return static_cast<float>(round_half_away(level::clamp_db(db))); }
// Steps of a hundredth within -1 to 1: 0.126 gives 12.6, then 13, then 0.13, and 1.7 ends at 1.0.
// NaN and infinities become centre first, because llround has no defined result for them.
float clean_pan(float pan) {
  if (!std::isfinite(pan)) return 0;
  return static_cast<float>(std::clamp<std::int64_t>(round_half_away(double(pan) * 100.0), -100, 100)) / 100.0f;
}

// A player entry: what automatic panning considers.
bool is_player(const MemberView& m, std::uint16_t own) { return !m.metronome && !m.pgm && m.id != own && !m.name.empty(); }

// A member with no look code yet, or a look without an instrument, counts as not panned and so
// stays in the centre.
bool pans_by_instrument(const std::unordered_map<std::uint16_t, std::string>& looks, std::uint16_t id) {
  const auto look = looks.find(id);
  if (look == looks.end()) return false;
  const auto instrument = look::instrument_of(look->second);
  return instrument && *instrument != "b" && *instrument != "d" && *instrument != "v";
}

// Copies under view_lock, so callers can go on to take other locks without holding it. Without a
// stored view the list is empty and `you` is left untouched.
std::vector<MemberView> view_members(RelayLink& link, std::uint16_t* you = nullptr) {
  std::lock_guard hold(link.view_lock);
  if (!link.room_view) return {};
  if (you) *you = link.room_view->you;
  return link.room_view->members;
}

}  // namespace

// Both the stored set and the lookup in is_blocked go through this function. Change the form here
// only, or the two stop matching.
std::string blocked_key(std::string_view account) {
  std::string key = control::id_to_hex(account);
  std::erase(key, '-');
  return key;
}

// ---- room view ------------------------------------------------------------------------------

MemberView member_view(const control::RosterMember& member) {
  MemberView m;
  m.id = member.id;
  m.name = member.name;
  m.metronome = member.metronome;
  m.metronome_of = member.metronome_of;
  m.pgm = member.pgm;
  m.muted = member.muted;
  m.echo_paused = member.echo_paused;
  m.account = member.account;
  m.gm = member.gm;
  m.net = member.net;
  m.geo = member.geo;
  m.seat = member.seat;
  return m;
}

// The snapshot decides who is in the view and the roster only adds details. A member the roster
// does not know yet still gets an entry, with just id, position and lost flag filled in; a roster
// entry absent from the snapshot is left out.
RoomView build_room_view(const control::RoomSnapshot& snap, const std::vector<control::RosterMember>& members) {
  RoomView view;
  view.members.reserve(snap.members.size());
  for (const control::Presence& p : snap.members) {
    MemberView m;
    const auto known = std::find_if(members.begin(), members.end(), [&](const auto& r) { return r.id == p.id; });
    if (known != members.end()) m = member_view(*known);
    m.id = p.id;
    m.at = p.at;
    m.lost = p.lost;
    view.members.push_back(std::move(m));
  }
  view.pgm = snap.pgm;
  view.live = snap.live;
  view.remaining_s = snap.remaining_s;
  view.metronome = snap.metronome;
  view.host = snap.host;
  view.mixer = snap.mixer;
  view.foh = snap.foh;
  view.you = snap.you;
  view.hidden = snap.hidden;
  view.capacity = snap.capacity;
  return view;
}

// Takes the view by value and moves it into the link as the last use. Everything that reads
// view.members, including the pointers kept into it, has to run before that move.
void apply_room_view(EngineCore& core, RelayLink& link, RoomView view) {
  // 1. Channel words from the remembered settings, muted for blocked accounts.
  for (const MemberView& m : view.members) {
    const bool blocked = is_blocked(core.session, m.account);
    // A member with neither a remembered setting nor a block keeps the word already in the
    // channel. The block is merged into a copy, so the remembered mute stays the user's own.
    if (const auto saved = saved_setting(core.session, m, view.members)) {
      ChannelSetting s = *saved;
      s.mute = blocked || s.mute;
      core.mix.channels[m.id].store(pack_setting(s, false));
    } else if (blocked) {
      // Sets only the mute bit, so the level and pan already in the word survive.
      core.mix.channels[m.id].store(core.mix.channels[m.id].load() | (1ull << 8));
    }
  }
  // 2. Automatic panning over the view, with a copy of the look codes.
  std::unordered_map<std::uint16_t, std::string> looks;
  {
    std::lock_guard hold(link.look_lock);
    looks = link.look_codes;
  }
  auto_pan(core.session, core.mix, view.members, view.you, looks, (core.mix.space.load() & engine_core::kAutoPan) != 0);
  // 3. Generated sources (metronome clicks, backing tracks): dry in the mix.
  std::array<std::uint64_t, engine_core::kSourceIds / 64> dry{};
  // One bit per source id: id 130 sets bit 2 of word 2. The array starts from zero on each call,
  // so ids that left the room lose their bit.
  for (const MemberView& m : view.members)
    if (m.metronome || m.pgm) dry[m.id / 64] |= 1ull << (m.id % 64);
  for (std::size_t i = 0; i < dry.size(); ++i) core.mix.dry[i].store(dry[i]);
  // 5-7. The room metronome's source and this client's own backing-track source.
  std::optional<const MemberView*> candidate;
  bool mine_listed = false;
  if (view.members.empty()) {
    core.metronome.metronome_id.store(cells::kNoSource);
    core.pgm.source_id.store(cells::kNoSource);
  } else {
    const MemberView* metronome = nullptr;
    for (const MemberView& m : view.members) {
      if (!m.metronome) continue;
      // With an owner named in the view, the entry must belong to that owner; without one, only an
      // entry that has no owner matches. The first match wins.
      if (view.metronome.of ? m.metronome_of == view.metronome.of : !m.metronome_of) {
        metronome = &m;
        break;
      }
    }
    core.metronome.metronome_id.store(metronome && view.metronome.on ? metronome->id : cells::kNoSource);
    std::uint32_t own = cells::kNoSource;
    for (const MemberView& m : view.members) {
      if (!m.pgm) continue;
      // Either track of ours counts as listed, but only the first music track becomes the source
      // id. A click track alone therefore leaves the source unset while still ruling out a
      // takeover below.
      if (m.pgm->of == view.you) {
        mine_listed = true;
        if (own == cells::kNoSource && m.pgm->track == control::PgmTrack::music) own = m.id;
      } else if (!candidate) {
        candidate = &m;
      }
    }
    core.pgm.source_id.store(own);
  }
  // 8. Another member's track replaced ours (after a grace of 2 s from our taking it).
  bool grace_over = true;
  {
    std::lock_guard hold(core.session.pgm_taken_lock);
    // No recorded time counts as a grace that is over. Within the 2 s a view that shows another
    // member's track and not ours does not stop our playback.
    grace_over = !core.session.pgm_taken_at || Clock::now() - *core.session.pgm_taken_at > 2s;
  }
  if (grace_over && candidate && !mine_listed && core.session.pgm_owned.load()) {
    std::optional<std::string> name;
    for (const MemberView& m : view.members)
      if (m.id == (*candidate)->pgm->of) {
        name = m.name;
        break;
      }
    note_pgm_taken(core, link, std::move(name));
  }
  // Members who joined during a take get their tracks.
  record::add_tracks(core.record, view);
  // 9, 10. Stored only while the page shows a room.
  if (!core.host_part.room_presence.load()) return;
  {
    // build_room_view leaves solo unset because the state lives on the link, so it is copied in
    // before the view is published. Each lock is released before the next is taken.
    std::lock_guard hold(link.solo_lock);
    view.solo = link.solo.state;
  }
  {
    std::lock_guard hold(link.view_lock);
    link.room_view = std::move(view);
  }
  std::lock_guard hold(link.refused_lock);
  link.refused.reset();
}

// Clearing pgm_owned also keeps apply_room_view from reporting the same takeover again with the
// next view. The log line reads the name before it is moved into the link.
void note_pgm_taken(EngineCore& core, RelayLink& link, std::optional<std::string> name) {
  core.session.pgm_owned.store(false);
  core.pgm.playing.store(0);
  log_line(core, fmt::format("伴奏被{}換掉了,停下來", name ? *name : std::string("別人")));
  std::lock_guard hold(link.pgm_lock);
  link.pgm_taken_by = name ? std::move(*name) : std::string("團員");
}

// ---- member mix --------------------------------------------------------------------------

std::string member_key(const MemberView& m, const std::vector<MemberView>& members) {
  // Ordinary members are keyed by name, so a setting survives a rejoin under a new id.
  if (!m.pgm) return m.name;
  // The owner's id stands in when the owner is not in the list. A listed owner gives the account,
  // or the name if there is no account.
  std::string owner = std::to_string(m.pgm->of);
  for (const MemberView& o : members)
    if (o.id == m.pgm->of) {
      owner = o.account ? *o.account : o.name;
      break;
    }
  // The separator keeps equally named tracks of different owners apart: track "A" of owner "x"
  // becomes "A", 0x1f, "x".
  return m.name + '\x1f' + owner;
}

// The only way a setting turns into a channel word here, so limits and rounding are applied in one
// place: pan 0.333 is stored as 33 and a hicut of 120 as 100. `blocked` adds a mute without
// touching the setting itself.
std::uint64_t pack_setting(const ChannelSetting& s, bool blocked) {
  const auto level = static_cast<std::int8_t>(clean_db(s.db));
  const auto pan = static_cast<std::int8_t>(std::lround(clean_pan(s.pan) * 100.0f));
  return cells::pack_channel({level, blocked || s.mute, s.solo, pan, std::min<std::uint8_t>(s.hicut, 100)});
}

// The reverse of pack_setting, with a stored pan of 33 read as 0.33. A mute that came from a block
// cannot be told from the user's own here, so the result should not be saved as the user's choice.
ChannelSetting channel_setting(const cells::RoomMix& mix, std::uint16_t source) {
  const cells::ChannelWord w = cells::unpack_channel(mix.channels[source].load());
  return {float(w.level_db), float(w.pan) / 100.0f, w.hicut, w.mute, w.solo};
}

// The word changes at once for any source, but the setting is remembered only for a listed member
// with a name, since the name is the key.
void apply_channel_change(const room_link::LinkCell& link_cell, cells::RoomMix& mix, SessionShared& session, std::uint16_t source,
                          const ChannelSetting& setting) {
  const auto link = link_cell.get();
  const std::vector<MemberView> members = link ? view_members(*link) : std::vector<MemberView>{};
  const auto m = std::find_if(members.begin(), members.end(), [&](const MemberView& v) { return v.id == source; });
  if (m == members.end()) {
    // An unlisted source has no known account, so no block can be looked up.
    mix.channels[source].store(pack_setting(setting, false));
    return;
  }
  mix.channels[source].store(pack_setting(setting, is_blocked(session, m->account)));
  if (m->name.empty()) return;
  // Holds the user's own mute without the block, so lifting the block later brings back what the
  // user chose. Values are cleaned the same way as in the word.
  const ChannelSetting remembered{clean_db(setting.db), clean_pan(setting.pan), std::min<std::uint8_t>(setting.hicut, 100),
                                  setting.mute, setting.solo};
  std::lock_guard hold(session.saved_lock);
  session.saved_settings.insert_or_assign(member_key(*m, members), remembered);
}

// Looks under the member's key first; a click track nobody has set yet then starts muted. An empty
// result leaves the default to the caller. Takes saved_lock, so it must not be called with that
// lock held.
std::optional<ChannelSetting> saved_setting(SessionShared& session, const MemberView& m, const std::vector<MemberView>& members) {
  {
    std::lock_guard hold(session.saved_lock);
    if (const auto found = session.saved_settings.find(member_key(m, members)); found != session.saved_settings.end())
      return found->second;
  }
  if (m.pgm && m.pgm->track == control::PgmTrack::click) return ChannelSetting{0, 0, 0, true, false};
  return std::nullopt;
}

bool is_blocked(SessionShared& session, const std::optional<std::string>& account) {
  if (!account) return false;
  const std::string hex = blocked_key(*account);
  std::lock_guard hold(session.blocked_lock);
  return session.blocked_accounts.contains(hex);
}

// Replaces the whole set and then rewrites the word of every listed member with an account, which
// mutes the newly blocked and unmutes those no longer blocked. The new set has to be in place
// before the loop, because is_blocked reads it.
void set_blocked_accounts(const room_link::LinkCell& link_cell, cells::RoomMix& mix, SessionShared& session,
                          const std::vector<std::string>& accounts) {
  const auto link = link_cell.get();
  const std::vector<MemberView> members = link ? view_members(*link) : std::vector<MemberView>{};
  std::unordered_set<std::string> set;
  for (const std::string& a : accounts)
    if (!a.empty()) set.insert(blocked_key(a));
  {
    std::lock_guard hold(session.blocked_lock);
    session.blocked_accounts.swap(set);
  }
  for (const MemberView& m : members) {
    if (!m.account) continue;
    const ChannelSetting s = saved_setting(session, m, members).value_or(ChannelSetting{});
    mix.channels[m.id].store(pack_setting(s, is_blocked(session, m.account)));
  }
  // The loop rewrote whole words, pan included, from remembered or default settings. This puts the
  // automatic pan back for players without a remembered one.
  recompute_mix(link_cell, mix, session);
}

// Runs auto_pan on copies, because auto_pan takes two session locks of its own. Without a link or
// a stored view nothing changes.
void recompute_mix(const room_link::LinkCell& link_cell, cells::RoomMix& mix, SessionShared& session) {
  const auto link = link_cell.get();
  if (!link) return;
  std::uint16_t you = 0;
  std::vector<MemberView> members;
  {
    std::lock_guard hold(link->view_lock);
    if (!link->room_view) return;
    members = link->room_view->members;
    you = link->room_view->you;
  }
  std::unordered_map<std::uint16_t, std::string> looks;
  {
    std::lock_guard hold(link->look_lock);
    looks = link->look_codes;
  }
  auto_pan(session, mix, members, you, looks, (mix.space.load() & engine_core::kAutoPan) != 0);
}

// Two passes: the first gives a side to each player who needs one, the second writes the pans.
// Both session locks are held throughout, saved_lock first; keep that order wherever both are
// taken.
void auto_pan(SessionShared& session, cells::RoomMix& mix, const std::vector<MemberView>& members, std::uint16_t own,
              const std::unordered_map<std::uint16_t, std::string>& looks, bool enabled) {
  SessionShared& s = session;
  std::lock_guard saved_hold(s.saved_lock);
  std::lock_guard pan_hold(s.auto_pan_lock);
  // Searches the map directly because saved_setting would lock saved_lock a second time. The bare
  // name is enough: players are never tracks, so member_key would return the same.
  const auto saved = [&](const MemberView& m) -> const ChannelSetting* {
    const auto found = s.saved_settings.find(m.name);
    return found == s.saved_settings.end() ? nullptr : &found->second;
  };
  const auto member_pan = [&](const MemberView& m) -> float {
    if (const ChannelSetting* c = saved(m)) return c->pan;
    if (!pans_by_instrument(looks, m.id)) return 0;
    const auto position = s.auto_pan_positions.find(m.name);
    return position == s.auto_pan_positions.end() ? 0.0f : position->second;
  };
  for (const MemberView& m : members) {
    // A side once given is kept by name, so later arrivals do not move anyone already placed.
    // Sides are given even while automatic panning is off.
    if (!is_player(m, own) || saved(m) || !pans_by_instrument(looks, m.id) || s.auto_pan_positions.contains(m.name)) continue;
    int left = 0, right = 0;
    for (const MemberView& o : members) {
      if (!is_player(o, own) || o.id == m.id) continue;
      const float p = member_pan(o);
      left += p < 0;
      right += p > 0;
    }
    // The less occupied side wins and a tie goes left. With no remembered pans, the first player
    // gets -0.6, the second sees one on the left and gets 0.6, and the third sees one each and
    // gets -0.6. Each new side counts for the players after it.
    s.auto_pan_positions.emplace(m.name, right < left ? kAutoPanSide : -kAutoPanSide);
  }
  for (const MemberView& m : members) {
    if (!is_player(m, own) || saved(m)) continue;
    const float pan = enabled ? member_pan(m) : 0.0f;
    // Starts from the current word so that mute, including one from a block, and solo survive;
    // only the pan is replaced. With panning disabled it returns to centre.
    cells::ChannelWord w = cells::unpack_channel(mix.channels[m.id].load());
    w.level_db = static_cast<std::int8_t>(level::clamp_db(w.level_db));
    w.hicut = std::min<std::uint8_t>(w.hicut, 100);
    w.pan = static_cast<std::int8_t>(std::clamp<long>(std::lround(pan * 100.0f), -100, 100));
    mix.channels[m.id].store(cells::pack_channel(w));
  }
}

}  // namespace vt::session
