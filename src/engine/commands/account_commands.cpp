/*
 * Carries out the page's commands on account, look, character, settings, state, page log and
 * analytics. Handlers that take arguments first turn the JSON into a typed record and pass a
 * reading error back unchanged, then check whether the engine's state permits the change, and only
 * then alter anything. Look and character are set in the shared state and saved from there, and
 * settings_save depends on that order too. Sign-out and rename meet through the sign-in
 * generation, which tells a running call that the account has changed. Analytics events must match
 * a fixed table before they are sent.
 */
#include "engine/util/app.h"
#include "engine/commands/account_commands.h"

#include <array>
#include <map>
#include <chrono>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/control/control.h"
#include "core/json/text.h"
#include "engine/account/analytics.h"
#include "engine/api/api_account.h"
#include "engine/api/api_pass.h"
#include "engine/api/api_seat.h"
#include "engine/api/api_text.h"
#include "engine/commands/command_args.h"
#include "engine/commands/command_dispatch.h"
#include "engine/session/engine_core.h"
#include "engine/util/events.h"
#include "engine/commands/room_commands.h"
#include "engine/account/look.h"
#include "engine/session/session.h"
#include "engine/account/signin.h"
#include "engine/account/signin_listener.h"
#include "engine/session/profile.h"
#include "engine/ui/ui.h"
#include "platform/threads.h"
#include "engine/ui/ui_sources.h"
#include "engine/ui/ui_views.h"

namespace vt::commands {
namespace {

using Core = engine_core::EngineCore;

// Empty both without an API handle and without a signed-in account, so callers need not tell the
// two apart.
std::optional<api::AccountInfo> account_of(const host_part::HostPart& host_part) {
  return host_part.api_handle ? api::current_account(*host_part.api_handle) : std::nullopt;
}

std::optional<ui::AccountView> view_of(const std::optional<api::AccountInfo>& a) {
  if (!a) return std::nullopt;
  return ui::AccountView{a->account_id, a->display_name, a->skin, a->character, a->gm};
}

// True when the handle's auth is a plain string and not a token source. Such an account needs no
// sign-in, and sign_in refuses it.
bool dev_account(const Core& core) {
  return core.host_part.api_handle && std::holds_alternative<std::string>(core.host_part.api_handle->auth);
}

// The analytics events the page may send, with the parameter keys each takes.
struct PageEvent {
  std::string_view name;
  // Unused places hold empty views. declares skips them, so an empty key sent by the page never
  // counts as declared.
  std::array<std::string_view, 6> keys;
  // False marks names that analytics_event must refuse from the page; page_event answers null for
  // them just as for unknown names. boot_fail is one of them and goes out through boot_failed.
  bool page = true;
};

// The size must match the number of rows. Too many rows do not compile, but too few leave default
// rows with an empty name and page true, which would accept an event with an empty name.
constexpr std::array<PageEvent, 46> kEvents{{
    {"app_open", {}, false},
    {"audio_open", {"backend", "input"}, false},
    {"echo_pause", {"interface"}, false},
    {"record_stop", {"seconds", "tracks", "ok"}, false},
    {"lobby_enter", {}},
    {"lobby_leave", {"seconds"}},
    {"look_change", {"parts"}},
    {"space_save", {"theme", "layout"}},
    {"user_search", {"found"}},
    {"user_card_open", {"from"}},
    {"room_invite", {"from"}},
    {"jam_panel_open", {}},
    {"social_click", {"site", "from"}},
    {"inbox_open", {"from"}},
    {"social_popup_close", {"hide"}},
    {"dm_open", {"from"}},
    {"backing_youtube", {"ok"}},
    {"tap_tempo", {"track"}},
    {"lobby_chat_send", {"from"}},
    {"room_lobby_tab", {}},
    {"echo_restore", {"interface"}},
    {"airdrop_tip", {"action", "airdrop"}},
    {"room_open_cancel", {}},
    {"room_join", {"from"}},
    {"room_entry", {"from", "seat", "ok", "muted", "warn", "tone"}},
    {"live_link_copy", {"seat"}},
    {"mixer_change", {"track"}},
    {"backing_file", {"ok"}},
    {"follow_change", {"on", "from"}},
    {"sign_in_fail", {}},
    {"sign_out", {}},
    {"audio_setup_change", {"what"}},
    {"in_app_update", {"ok", "from"}},
    {"chart_open", {"from", "in_room"}},
    {"chart_transpose", {"steps"}},
    {"chart_share", {"from"}},
    {"chart_share_accept", {"ok"}},
    {"chart_style", {"style"}},
    {"help_open", {"from", "topic"}},
    {"help_topic", {"topic"}},
    {"listen_join", {}},
    {"seat_switch", {"from", "to", "ok"}},
    {"foh_listen", {"to"}},
    {"metronome_toggle", {"on", "from"}},
    {"room_emote", {"kind", "seat", "from"}},
    {"boot_fail", {"step", "webkit"}, false},
}};

// The pointer refers to the static table and stays valid; null means that the page may not send
// this name.
const PageEvent* page_event(std::string_view name) {
  for (const PageEvent& e : kEvents)
    if (e.name.size() == name.size() && e.name == name) return e.page ? &e : nullptr;
  return nullptr;
}

bool declares(const PageEvent& e, std::string_view key) {
  for (std::string_view k : e.keys)
    if (!k.empty() && k == key) return true;
  return false;
}

// Log lines carry at most this many characters of a page text.
constexpr std::size_t kPageLogChars = 2000;

}  // namespace

// Being signed out is a normal answer, JSON null, and not an error.
CommandResult account_get(const host_part::HostPart& host_part) {
  const auto view = view_of(account_of(host_part));
  if (!view) return nlohmann::json(nullptr);
  return ui::account_to_value(*view);
}

namespace {
// Both overloads of account_sign_in end here. The one with a bare reference passes a null shared
// pointer and can only be refused, because the callback and the stop flag below need an owner to
// watch.
CommandResult sign_in(Core& core, const std::shared_ptr<Core>& shared) {
  auto service = signin::service();
  if (!service || dev_account(core)) return failed("不是正式模式,不用登入");
  if (!shared) return failed("登入只能從頁面開始");
  // The callback may run long after this command has returned. A weak pointer keeps a pending
  // sign-in from holding the engine alive, and the callback does nothing once the engine is gone.
  const std::weak_ptr<Core> weak = shared;
  auto started = [weak] {
    auto c = weak.lock();
    if (!c) return;
    // Detached: the worker watches the engine's stop flag and ends with the engine.
    if (auto worker = profile::spawn_account_thread(std::move(c))) threads::detach(std::move(worker->thread));
  };
  const auto analytics_id = analytics::sender() ? std::optional(analytics::sender()->client_id) : std::nullopt;
  // The listener watches the stop flag without keeping the engine.
  const std::weak_ptr<const std::atomic<bool>> stopping = std::shared_ptr<const std::atomic<bool>>(shared, &shared->host_part.stopping);
  auto url = signin::start_sign_in(service, std::move(started), stopping, signin::signed_in_page(analytics_id));
  if (!url) return failed(std::move(url.error()));
  // The address goes out twice, as an event on the hub and as this command's own answer.
  events::emit(core.event_hub, "open_url", nlohmann::json{{"url", *url}});
  return nlohmann::json{{"url", *url}};
}
}  // namespace

CommandResult account_sign_in(Core& core) { return sign_in(core, nullptr); }

CommandResult account_sign_in(const std::shared_ptr<Core>& core) { return sign_in(*core, core); }

// Works from the source outward: first the credentials, then the cached account, then what the
// session derived from them. The blocked list is emptied before the mix is recomputed, so the new
// mix no longer rests on the old account's list. Without an API handle the session part still
// runs.
CommandResult account_sign_out(Core& core) {
  if (core.host_part.api_handle) {
    api_thread::ApiHandle& handle = *core.host_part.api_handle;
    // A null token source takes the other branch too, so the generation moves on in that case as
    // well.
    if (auto* source = std::get_if<std::shared_ptr<api::TokenSource>>(&handle.auth); source && *source) {
      (*source)->sign_out();
    } else {
      // A development account has no tokens to forget; running calls must still see the change.
      std::lock_guard hold(handle.sign_in->lock);
      // account_rename reads this number before its request and hands it to store_account
      // afterwards. If it read 4 and a sign-out raised it to 5 meanwhile, the 4 shows that the
      // reply belongs to the former sign-in.
      handle.sign_in->generation.fetch_add(1);
    }
    // The sign-in lock is already released here, and this one ends with the block, so neither is
    // held during the profile and session calls below.
    std::lock_guard hold(handle.shared->account_lock);
    handle.shared->account.reset();
  }
  profile::reset_account(core);
  session::set_blocked_accounts(core.link_cell, core.mix, core.session, {});
  session::recompute_mix(core.link_cell, core.mix, core.session);
  session::reset_entry(core);
  {
    // This room and the seat room below are cleared in separate blocks, so their two locks are
    // never held together and need no order between them.
    std::lock_guard hold(core.session.gm_lock);
    core.session.gm_room.reset();
  }
  {
    std::lock_guard hold(core.session.seat_lock);
    core.session.seat_room.reset();
  }
  // Leaving the room view gives up the room connection.
  set_presence(core, false, false);
  return ok();
}

// The checks that need no network come first: being in a room, a name blank after trimming, a
// missing handle. The stored account is built from the server's reply and not from the typed name,
// and the page gets back what was stored.
CommandResult account_rename(const host_part::HostPart& host_part, const session::SessionShared& session, json::Value args) {
  auto rename = read_args<RenameArgs>(std::move(args));
  if (!rename) return std::unexpected(std::move(rename.error()));
  if (session.in_room.load()) return error_body("in_room", "離開練團室才能改名字");
  const std::string name(text::trim(rename->name));
  if (name.empty()) return failed("先取個名字(團員會看到)");
  if (!host_part.api_handle) return error_body("unreachable", "引擎正在結束");
  const api_thread::ApiHandle& handle = *host_part.api_handle;
  // Must be read before the request. Read afterwards, it would already include a sign-out that
  // happened during the call, and the old account's reply would look current.
  const std::uint64_t generation = handle.sign_in->generation.load();
  auto me = api::request_account_update(handle, api_gen::AccountUpdateRequest{name});
  if (!me) return failed(api::error_text(me.error()));
  auto stored = api::store_account(handle, generation, api::account_from_me(*me));
  if (!stored) return failed(api::error_text(stored.error()));
  return ui::account_to_value(*view_of(*stored));
}

CommandResult look_set(const session::StateParts& parts, json::Value args) {
  auto change = read_args<LookChange>(std::move(args));
  if (!change) return std::unexpected(std::move(change.error()));
  auto look = control::valid_name(change->look);
  if (!look) return failed(std::string(look::kBadLook));
  // Set before saving, because save_look is given no look and works from the shared state. A
  // refused text has returned by now and changes nothing.
  profile::set_look(parts, look);
  profile::save_look(parts.host_part, parts.session);
  return ok();
}

// Changes only the instrument part of the current look. A named instrument that instrument_part
// rejects leaves the look as it was; an empty name removes the part, and if no valid look remains,
// set_look receives an empty optional.
CommandResult look_instrument(const session::StateParts& parts, json::Value args) {
  auto change = read_args<InstrumentChange>(std::move(args));
  if (!change) return std::unexpected(std::move(change.error()));
  const std::string current = parts.host_part.account_look.get().value_or("");
  std::optional<std::string> next;
  if (!change->instrument.empty()) {
    next = look::instrument_part(current, change->instrument);
    if (!next) return failed(std::string(look::kBadInstrument));
  } else {
    next = control::valid_name(look::join(look::without_instrument(current)));
  }
  profile::set_look(parts, next);  // the instrument is the room's business, not the account's
  return ok();
}

// A code that is blank after trimming clears the character and is no error. A malformed code is
// reported before the room check, so it gets that answer even inside a room.
CommandResult character_set(const session::StateParts& parts, json::Value args) {
  auto change = read_args<CharacterChange>(std::move(args));
  if (!change) return std::unexpected(std::move(change.error()));
  const std::string code(text::trim(change->character));
  if (!code.empty() && !control::valid_slug(code)) return failed("完整角色代碼不對");
  if (parts.session.in_room.load()) return error_body("in_room", "出了練團室才能換裝");
  const std::optional<std::string> character = code.empty() ? std::nullopt : std::optional(code);
  profile::set_character(parts, character);
  profile::save_character(parts.host_part, parts.session);
  return ok();
}

SettingsView settings_view(Core& core) {
  SettingsView view;
  // Taken once, so that name, server and room code come from the same link even if the cell is
  // given another one meanwhile.
  const auto link = core.link_cell.get();
  std::string link_name;
  if (link) {
    link_name = link->name;
    // The relay's address is preferred; without a relay the socket's local address is shown, and
    // if that cannot be had the server keeps its default.
    if (link->relay) {
      view.server = link->relay->text();
    } else if (auto local = link->socket.local_address()) {
      view.server = local->text();
    }
    // The engine's first link carries a code but no relay: that is no room yet.
    if (link->relay) view.room = ui::room_code_text(link.get(), ui::sources::seat_claim_for(core, link->code));
  }
  view.name = ui::display_name(view_of(account_of(core.host_part)), link_name);
  // A missing settings path or an unreadable file is passed over silently: the recording choices
  // stay empty and the rest of the view is still answered.
  if (app::library_mode()) {
    if (auto path = app::settings_path()) {
      if (auto saved = app::load_settings(*path)) {
        view.record_folder = saved->record_folder;
        view.record_tracks = saved->record_tracks;
      }
    }
  }
  return view;
}

// Choices that were never made are left out of the object instead of being sent as null, so the
// page must test whether the key is present.
nlohmann::json settings_view_value(const SettingsView& view) {
  nlohmann::json out{{"server", view.server}, {"room", view.room}, {"name", view.name}};
  if (view.record_folder) out["record_folder"] = *view.record_folder;
  if (view.record_tracks) {
    const app::RecordTracks& t = *view.record_tracks;
    out["record_tracks"] = {{"me", t.me}, {"members", t.members}, {"pgm", t.pgm}, {"metronome", t.metronome},
                            {"mix", t.mix}};
  }
  return out;
}

CommandResult settings_get(Core& core) { return settings_view_value(settings_view(core)); }

// Applies the look first and writes the file second. A refused look ends the command before the
// file is touched, but a failed write does not undo a look already applied.
CommandResult settings_save(Core& core, json::Value args) {
  auto form = read_args<SettingsForm>(std::move(args));
  if (!form) return std::unexpected(std::move(form.error()));
  if (form->look) {
    // Rebuilds the argument object {"look": text} by hand so that the look passes through the same
    // command, with the same checks, as one sent by the page.
    json::Value look_args;
    look_args.kind = json::Kind::object;
    json::Value text;
    text.kind = json::Kind::text;
    text.s = *form->look;
    look_args.members.push_back(json::Member{"look", std::move(text)});
    if (auto set = dispatch(core, "look.set", std::move(look_args)); !set) return set;
  }
  auto path = app::settings_path();
  if (!path) return failed("設定存不了:" + path.error());
  // Read only after the dispatch above, so that a look from this form is the one written to the
  // file.
  const auto look = core.host_part.account_look.get();
  const auto character = core.host_part.account_character.get();
  auto updated = app::update_settings(
      *path,
      [&](app::Settings& s) {
        // Look and character are written on every save, even if the form names neither; an empty
        // current value therefore clears the saved one.
        s.look = look;
        s.character = character;
        // A field missing from the form keeps the file's value, so a form with only record_tracks
        // leaves the folder alone.
        if (form->record_folder) s.record_folder = form->record_folder;
        if (form->record_tracks) s.record_tracks = form->record_tracks;
        return true;
      },
      app::Unusable::start_from_default);
  if (!updated) return failed("設定存不了:" + updated.error().full());
  // The choices are saved; what the old file held is only in the copy kept aside.
  if (updated->kept_aside) session::log_line(core.session, app::kept_aside_text(*updated->kept_aside));
  return ok();
}

namespace {
// Shared by both state commands, so the JSON and the text form start from the same snapshot call
// and the same argument errors.
std::expected<ui::UiState, events::CommandError> state_of(Core& core, json::Value args) {
  auto read = read_args<StateArgs>(std::move(args));
  if (!read) return std::unexpected(std::move(read.error()));
  return ui::snapshot(core, read->reader);
}
}  // namespace

CommandResult state_get(Core& core, json::Value args) {
  auto state = state_of(core, std::move(args));
  if (!state) return std::unexpected(std::move(state.error()));
  auto value = ui::state_to_value(*state);
  if (!value) return failed(std::move(value.error()));
  return std::move(*value);
}

std::expected<std::string, events::CommandError> state_get_text(Core& core, json::Value args) {
  auto state = state_of(core, std::move(args));
  if (!state) return std::unexpected(std::move(state.error()));
  auto text = ui::state_value_text(*state);
  // failed returns a CommandResult, whose value type differs from this function's. Only its error
  // is taken out, which gives the caller the same kind of error as state_get.
  if (!text) return std::unexpected(std::move(failed(std::move(text.error())).error()));
  return std::move(text->rest);
}

CommandResult page_log(const session::SessionShared& session, json::Value args) {
  auto log = read_args<PageLog>(std::move(args));
  if (!log) return std::unexpected(std::move(log.error()));
  // The log line escapes control characters, so a page text cannot forge lines of its own.
  session::log_line(session, "頁面:" + std::string(text::first_scalars(log->text, kPageLogChars)));
  return ok();
}

// Strings are cut to 100 characters, and numbers and booleans pass unchanged. Any other kind, such
// as null or an array, rejects the whole set with a text naming the key: {"ok": true} passes,
// {"ok": null} does not.
std::expected<nlohmann::json, std::string> analytics_params(const nlohmann::json& params) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : params.items()) {
    if (value.is_string()) {
      out[key] = std::string(text::first_scalars(value.get_ref<const std::string&>(), 100));
    } else if (value.is_number() || value.is_boolean()) {
      out[key] = value;
    } else {
      return std::unexpected(key + " 只能是字串、數字或真假值");
    }
  }
  return out;
}

void lobby_event(const std::string& name, nlohmann::json params) {
  // Tested before the lobby timing, so without a sender no visit is started or taken.
  if (!analytics::sender()) return;
  if (name == "lobby_enter") {
    // A visit already timed keeps its first instant, and is announced once.
    if (!analytics::lobby_enter_once()) return;
    analytics::post_event(name, params);
    return;
  }
  if (name == "lobby_leave") {
    // The page's own params are ignored here: the duration comes from the engine's timing. Taking
    // it uses it up, so a second leave, or one without an enter, sends nothing.
    if (auto seconds = analytics::take_lobby_seconds()) analytics::post_event(name, *seconds);
    return;
  }
  analytics::post_event(name, params);
}

CommandResult boot_failed(json::Value args) {
  auto boot = read_args<BootFailed>(std::move(args));
  if (!boot) return std::unexpected(std::move(boot.error()));
  auto params = analytics_params(nlohmann::json{{"step", boot->step}, {"webkit", boot->webkit}});
  if (!params) return error_body("bad_command", std::move(params.error()));
  // Without a sender the report is dropped and the page still gets ok, as in analytics_event.
  if (analytics::sender()) analytics::post_event("boot_fail", *params);
  return ok();
}

// Nothing is sent unless the name and every key pass. For mixer_change the key "track" is
// accepted, while an added "ok" refuses the whole event; leaving out a declared key is allowed.
CommandResult analytics_event(json::Value args) {
  auto event = read_args<AnalyticsEvent>(std::move(args));
  if (!event) return std::unexpected(std::move(event.error()));
  const PageEvent* known = page_event(event->name);
  if (!known) return error_body("bad_command", "沒有這種事件:" + event->name);
  nlohmann::json params = nlohmann::json::object();
  for (const auto& [key, value] : event->params) {
    if (!declares(*known, key)) return error_body("bad_command", event->name + " 沒宣告的欄位:" + key);
    params[key] = api::to_page_value(value);
  }
  auto cleaned = analytics_params(params);
  if (!cleaned) return error_body("bad_command", std::move(cleaned.error()));
  lobby_event(event->name, std::move(*cleaned));
  return ok();
}

}  // namespace vt::commands
