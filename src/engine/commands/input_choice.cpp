/*
 * Turns JSON arguments into an Input, then checks that choice and stores it as a bit mask and a
 * stereo flag. Text and nlohmann values both end in parse_input_value, whose reader returns plain
 * message text that is wrapped as a command error afterwards. Reading checks types, not ranges;
 * input_warnings compares the numbers with the open input. Channels are 1-based in arguments and
 * messages but 0-based bits in the masks. Each refusal in input_warnings comes before the first
 * store.
 */
#include "engine/commands/input_choice.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/json.h"
#include "engine/rt/cells.h"

namespace vt::input_choice {

namespace {

using vt::json::Kind;
using Value = vt::json::Value;

std::unexpected<CommandError> bad_command(std::string_view reading_error) {
  return std::unexpected(CommandError{.code = "bad_command", .message = fmt::format("參數不對:{}", reading_error)});
}

std::string describe(const Value& v) {
  switch (v.kind) {
    case Kind::null: return "null";
    case Kind::boolean: return v.b ? "boolean `true`" : "boolean `false`";
    case Kind::u64:
    case Kind::i64: return "integer `" + v.number_text + "`";
    case Kind::f64: {
      std::string text;
      vt::json::append_f64(text, v.d);
      // The "n" catches inf and nan, which need no suffix. A bare "2" becomes "2.0", so it cannot
      // pass for an integer in the message.
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return "floating point `" + text + "`";
    }
    case Kind::text: {
      std::string text = "string ";
      vt::json::append_escaped(text, v.s);
      return text;
    }
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "map";
}

std::string invalid_type(const Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

using Reading = std::expected<void, std::string>;

// Range is not checked here: 0 and the largest 64-bit number both pass. A float is refused even
// when whole, as with 2.0.
Reading read_channel_number(const Value& v, std::uint64_t& out) {
  if (v.kind == Kind::u64) {
    out = v.u;
    return {};
  }
  if (v.kind == Kind::i64) return std::unexpected(fmt::format("invalid value: {}, expected usize", describe(v)));
  return std::unexpected(invalid_type(v, "usize"));
}

// Field i of Input: 0 channel, 1 channels, 2 stereo; null leaves it none.
Reading read_field(std::size_t i, const Value& v, Input& in) {
  if (v.kind == Kind::null) return {};
  if (i == 0) return read_channel_number(v, in.channel.emplace());
  if (i == 1) {
    if (v.kind != Kind::array) return std::unexpected(invalid_type(v, "a sequence"));
    auto& list = in.channels.emplace();
    for (const auto& item : v.items) {
      // An item goes straight to the number reader, so a null inside the list is an error, unlike
      // a null field.
      if (auto r = read_channel_number(item, list.emplace_back()); !r) return r;
    }
    return {};
  }
  if (v.kind != Kind::boolean) return std::unexpected(invalid_type(v, "a boolean"));
  in.stereo = v.b;
  return {};
}

constexpr std::string_view kInputKeys[] = {"channel", "channels", "stereo"};

std::expected<Input, std::string> read_input(const Value& v) {
  Input in;
  if (v.kind == Kind::object) {
    bool seen[3] = {};
    for (const auto& [key, value] : v.members) {
      for (std::size_t i = 0; i < 3; ++i) {
        if (key != kInputKeys[i]) continue;
        // A null value marks its key as seen too, so stereo given as null and then as true is a
        // duplicate.
        if (seen[i]) return std::unexpected(fmt::format("duplicate field `{}`", key));
        seen[i] = true;
        if (auto r = read_field(i, value, in); !r) return std::unexpected(std::move(r.error()));
      }
    }
    return in;
  }
  if (v.kind == Kind::array) {
    for (std::size_t i = 0; i < 3; ++i) {
      // Tested before each element: [5] reads the 5, then stops at i = 1 with "invalid length 1".
      // Fields left out at the end need explicit nulls.
      if (i == v.items.size()) {
        return std::unexpected(fmt::format("invalid length {}, expected struct Input with 3 elements", i));
      }
      if (auto r = read_field(i, v.items[i], in); !r) return std::unexpected(std::move(r.error()));
    }
    if (v.items.size() > 3) {
      return std::unexpected(
          fmt::format("invalid length {}, expected fewer elements in array", v.items.size()));
    }
    return in;
  }
  return std::unexpected(invalid_type(v, "struct Input"));
}

// The range test must come first: channel 0 would wrap in the subtraction, and a shift by 64 or
// more is undefined. With mask 0b100, channel 3 gives (mask >> 2) & 1 = 1.
bool is_loopback(std::uint64_t loopback_mask, std::uint64_t channel) {
  return channel >= 1 && channel <= 64 && ((loopback_mask >> (channel - 1)) & 1) != 0;
}

}  // namespace

std::expected<Input, CommandError> parse_input_text(std::string_view args_text) {
  auto tree = vt::json::parse(args_text);
  if (!tree) {
    const auto& e = tree.error();
    if (e.line == 0) return bad_command(e.message);
    return bad_command(fmt::format("{} at line {} column {}", e.message, e.line, e.column));
  }
  return parse_input_value(*tree);
}

std::expected<Input, CommandError> parse_input_value(const vt::json::Value& args) {
  auto in = read_input(args);
  if (!in) return bad_command(in.error());
  return std::move(*in);
}

std::expected<Input, CommandError> parse_input(const nlohmann::json& args) {
  // Going through text gives one reader and one set of messages; replace substitutes invalid UTF-8
  // where dump would otherwise throw.
  return parse_input_text(args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<std::string> input_warnings(cells::Input& selection, std::uint64_t channel_count,
                                          const Input& input) {
  std::vector<std::uint64_t> requested;
  // A given list wins over the single channel even when it is empty, which then requests nothing.
  if (input.channels) {
    requested = *input.channels;
  } else if (input.channel) {
    requested.push_back(*input.channel);
  }
  for (const auto c : requested) {
    if (c < 1 || c > channel_count) return fmt::format("輸入要在 1–{} 之間", channel_count);
  }

  const std::uint64_t loopback = selection.loopback_mask.load(std::memory_order_relaxed);
  std::vector<std::uint64_t> kept;  // 0-based
  for (const auto c : requested) {
    if (!is_loopback(loopback, c)) kept.push_back(c - 1);
  }
  // Loopback channels are dropped silently while another channel remains; the refusal needs a
  // request that lost all of its channels.
  if (!requested.empty() && kept.empty()) {
    std::string names;
    for (const auto c : requested) {
      if (!names.empty()) names += "、";
      names += fmt::format("Input {}", c);
    }
    return fmt::format("{} 是耳機裡的聲音(回送),送出去團員會聽到回音", names);
  }

  auto holds = [&](std::uint64_t index) { return std::find(kept.begin(), kept.end(), index) != kept.end(); };
  bool pair = false;
  // Pairs start on odd channels: k = 0 tests 1 + 2 and k = 15 tests 31 + 32. Channels 2 + 3 are
  // indexes 1 and 2, which no k joins.
  for (std::uint64_t k = 0; k < 16 && !pair; ++k) pair = holds(2 * k) && holds(2 * k + 1);
  bool stereo = false;
  if (pair) {
    // Without a stereo argument a pair keeps the current flag; a choice without a pair becomes
    // mono.
    stereo = input.stereo.value_or(selection.input_stereo.load(std::memory_order_relaxed) != 0);
  } else if (input.stereo.value_or(false)) {
    return std::string("立體聲要選一對相鄰的輸入,例如 Input 1 + 2");
  }

  if (requested.empty()) selection.loopback_mask.store(0, std::memory_order_relaxed);
  std::uint64_t mask = 0;
  for (const auto i : kept) {
    // Channels above 32 pass the count check but get no bit, so asking for 40 alone leaves the
    // mask 0 and counts a restart below.
    if (i < 32) mask |= std::uint64_t{1} << i;
  }
  if (mask == 0) selection.detect_restarts.fetch_add(1, std::memory_order_relaxed);
  selection.input_mask.store(mask, std::memory_order_relaxed);
  selection.input_stereo.store(stereo ? 1 : 0, std::memory_order_relaxed);
  return std::nullopt;
}

}  // namespace vt::input_choice
