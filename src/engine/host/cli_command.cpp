/*
 * Defines the engine's command line as tables of options and turns an argument vector into typed
 * records. add_options feeds the tables to CLI11. parse_matches rewrites the vector, lets CLI11
 * check it, then parses the accepted text again into a map of typed values keyed by option id.
 * audio_from_matches and jitter_from_matches move those values into a Client, so an option's id
 * and kind in the tables must agree with the id and field type used in the readers.
 */
#include "engine/host/cli_command.h"

#include "core/json/text.h"
#include "platform/path_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>


namespace vt::cli {
namespace {

constexpr std::string_view kDeviceBackend = "device";  // the real-device value of --audio-backend

// Picks the branch of parse_value and with it the type held in Value. Reader asks for exactly the
// type of the field it fills, so index (std::size_t) and u32 (std::uint32_t) are not
// interchangeable.
enum class Kind : std::uint8_t { text, index, u32, backend, audio_system, room, flag, f64, conceal, codec, f32, path };

struct OptionDef {
  // Written with underscores. It is the key in ArgValues and the source of both the option name
  // and the value name: "max_ms" gives "--max-ms" and "MAX_MS".
  std::string_view id;
  Kind kind;
  std::string help;
  std::optional<std::string> fallback;  // handed to the value parser when the option is absent
  // Affects only the help; the option still parses and still gets its fallback.
  bool hidden = false;
  bool hyphen_values = false;  // a separate value may begin with "-"
};

// One heading in the help with its options, listed in table order.
struct OptionGroup {
  std::string_view name;
  std::vector<OptionDef> options;
};

// Formatted once per process, reused by every build.
const OptionGroup& audio_group() {
  // find_def hands out pointers into these tables, so they have to live as long as the process and
  // stay unchanged.
  static const OptionGroup group{
      "AudioArgs",
      {
          {"device", Kind::text,
           "輸入裝置名稱(包含這段文字即可);不指定就挑第一個同時有輸入和輸出的裝置"},
          {"output_device", Kind::text,
           "輸出裝置名稱。不指定時:輸入裝置有輸出就用同一個(例如錄音介面), "
           "沒有的話用系統預設輸出(例如用 MacBook 內建麥克風時,聲音從系統選的耳機出來)"},
          {"input", Kind::index,
           "用第幾個輸入(從 1 開始)。不填:client 會請你彈一下,自動找出樂器插在哪一軌"},
          {"buffer", Kind::u32, "介面的 buffer 大小(frames)。48 kHz 下 32 = 0.67 ms、64 = 1.33 ms",
           fmt::format("{}", kDefaultBuffer)},
          {"rate", Kind::u32,
           "測試用:強制用這個取樣率開裝置(裝置要支援;例如 44100 測 44.1 kHz 的轉換)。"
           "不填:能用 48 kHz 就用,不行才用 44.1 kHz"},
          {"audio_backend", Kind::backend,
           fmt::format("音訊後端:{} = 真的音訊裝置;null = 不開任何裝置(測試、沒有音訊裝置的機器用)",
                       kDeviceBackend),
           std::string(kDeviceBackend), true},
          {"audio_system", Kind::audio_system,
           "Windows 用哪一套音訊系統:asio 或 wasapi。不填 = 自動(有錄音介面自己的 ASIO 驅動就用 ASIO); "
           "錄音介面設定選了哪個裝置就記哪一套(#145)。macOS 不看"},
      }};
  return group;
}

// The value options here have no fallback, so one that is absent leaves its field in Client empty.
const OptionGroup& client_group() {
  static const OptionGroup group{
      "Client",
      {
          {"room", Kind::room, "房間的邀請碼(6 個字元;先在 App 開房)"},
          {"name", Kind::text, "你的名字,顯示在房間成員裡。不填就用電腦的使用者名稱"},
          {"look", Kind::text, "角色外觀(像素頁面的衣櫃設定,例如 h=spiky,hc=green);頁面打開後會自己更新"},
          {"loopback", Kind::flag, "不經過伺服器,封包直接送給自己(診斷用:排除伺服器程式的影響)"},
      }};
  return group;
}

// Numeric fallbacks are formatted to text and parsed back like typed ones. fmt writes the shortest
// text that reads back as the same number, so 0.999 survives the trip unchanged. A fallback that
// its own kind refuses would throw in client_values.
const OptionGroup& jitter_group() {
  static const OptionGroup group{
      "JitterArgs",
      {
          {"initial_ms", Kind::f64, "一開始(還沒有統計資料時)排多少,毫秒", fmt::format("{}", kDefaultInitialMs)},
          {"quantile", Kind::f64,
           "用晚到分布的哪個百分位決定排隊量。每秒 750 包,p99 = 每秒容許 7 包晚到 → 每分鐘斷十幾次; "
           "耳朵在乎的是每分鐘幾次,所以用 p99.9",
           fmt::format("{}", kDefaultQuantile)},
          {"max_ms", Kind::f64,
           "排隊量上限,毫秒;更大的尖峰就接受斷一下。 "
           "排隊量是每位樂手各自自動調的:網路穩的人維持幾 ms,只有網路抖的人才會排到這麼多(晚一點,但不一直斷)。 "
           "原本 10 ms,實測 Wi-Fi 抖動大的人每秒斷好幾次;大家頭上 20 ms 以內都很順,所以放寬到 25",
           fmt::format("{}", kDefaultMaxMs)},
          {"fixed", Kind::flag, "排隊量固定在 --initial-ms,不自動調整(A/B 對照用)"},
          {"conceal", Kind::conceal,
           "斷音補償:decay 衰減、pitch 重複最後一個週期(實測在真實貝斯上有「dd」聲,待查)、zero 補 0",
           std::string(conceal::mode_word(conceal::ConcealMode::decay))},
          {"test_glitch", Kind::f64, "測試用:每隔幾秒故意丟掉 25 ms 的封包,製造固定的斷音來比較補償方式"},
          {"codec", Kind::codec,
           "送出的編碼:opus = 96 kbps 壓縮(只在 --buffer 64 時;其他包長照舊不壓縮)、pcm = 不壓縮(looptest 對照用)",
           "opus"},
          {"hear_self", Kind::flag, "也播出繞伺服器回來的自己(量 looptest 用;平常用介面直接監聽自己)"},
          {"others_db", Kind::f32, "其他人(樂手、節拍器)的音量,dB。例如 6 = 大約兩倍大聲;自己的直接監聽不受影響",
           fmt::format("{}", kDefaultOthersDb), false, true},
          {"input_file", Kind::path,
           "測試用:拿音檔(wav、mp3…)當樂器的輸入一直重播,取代錄音介面收到的聲音(假人陪測、立體聲測試)。 "
           "雙聲道檔 → 輸入第 1、2 軌(裝置要有 2 軌以上輸入,例如 ZoomAudioDevice);錄音介面照常開,只借它的節奏"},
      }};
  return group;
}

// The one list of groups that both find_def and client_values walk. A group registered on the
// command but left out here would be parsed by CLI11 yet never reach the values.
std::array<const OptionGroup*, 3> client_groups() { return {&audio_group(), &client_group(), &jitter_group()}; }

std::string option_name(std::string_view id) {
  std::string name = "--";
  for (char c : id) name += c == '_' ? '-' : c;
  return name;
}

std::string value_name(std::string_view id) {
  std::string name;
  for (char c : id) name += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return name;
}

// Exact and case-sensitive: "--NAME" finds nothing. The result points into the static tables and
// is null for an unknown name.
const OptionDef* find_def(std::string_view name) {
  for (const OptionGroup* group : client_groups()) {
    for (const OptionDef& def : group->options) {
      if (option_name(def.id) == name) return &def;
    }
  }
  return nullptr;
}


// from_chars takes no leading space, no "+" and, for these unsigned types, no "-". Digits followed
// by anything else are caught by comparing end with the end of the text: "12ms" stops at "m" and
// "0x10" at "x", and both are refused.
template <class T>
std::expected<Value, std::string> parse_integer(std::string_view raw) {
  T value{};
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), value, 10);
  // Checked before the general test so that 4294967296 for a u32 is reported as out of range, with
  // the limit, and not as something other than an integer.
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(fmt::format("「{}」超出範圍(0 到 {})", raw, std::numeric_limits<T>::max()));
  }
  if (raw.empty() || ec != std::errc{} || end != raw.data() + raw.size()) {
    return std::unexpected(fmt::format("「{}」不是十進位整數", raw));
  }
  return Value(value);
}

// The range is that of T: "1e50" is out of range for a float option such as others_db but fits a
// double.
template <class T>
std::expected<Value, std::string> parse_float(std::string_view raw) {
  T value{};
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
  if (ec == std::errc::result_out_of_range) return std::unexpected(fmt::format("「{}」超出範圍", raw));
  if (raw.empty() || ec != std::errc{} || end != raw.data() + raw.size()) {
    return std::unexpected(fmt::format("「{}」不是數字", raw));
  }
  return Value(value);
}

// The value parser of each kind; its error is the detail of the parser's validation error.
std::expected<Value, std::string> parse_value(Kind kind, std::string_view raw) {
  // Comes first for every kind, so the messages built below quote only valid text.
  if (!text::valid_utf8(raw)) return std::unexpected(std::string("不是有效的 UTF-8 文字"));
  switch (kind) {
    case Kind::text:
      return Value(std::string(raw));
    case Kind::path:
      return Value(path_text::to_path(raw));
    case Kind::index:
      return parse_integer<std::size_t>(raw);
    case Kind::u32:
      return parse_integer<std::uint32_t>(raw);
    case Kind::f64:
      return parse_float<double>(raw);
    case Kind::f32:
      return parse_float<float>(raw);
    case Kind::backend:
      if (raw == kDeviceBackend) return Value(BackendChoice::real);
      if (raw == "null") return Value(BackendChoice::null);
      return std::unexpected(fmt::format("只能是 {} 或 null", kDeviceBackend));
    case Kind::audio_system:
      if (raw == "asio") return Value(AudioSystem::asio);
      if (raw == "wasapi") return Value(AudioSystem::wasapi);
      return std::unexpected(std::string("只能是 asio 或 wasapi"));
    case Kind::conceal:
      // The mode words are spelled out again in add_options and in the message below, so a new
      // mode needs all three.
      if (auto mode = conceal::parse_mode(raw)) return Value(*mode);
      return std::unexpected(std::string("只能是 zero、decay 或 pitch"));
    case Kind::codec:
      if (raw == "opus") return Value(Codec::opus);
      if (raw == "pcm") return Value(Codec::pcm);
      return std::unexpected(std::string("只能是 opus 或 pcm"));
    case Kind::room: {
      auto code = packet::parse_room_code(raw);
      if (!code) return std::unexpected(code.error());
      return Value(*code);
    }
    // Not reached by way of this code's own calls: add_options gives flags no validator, and
    // client_values handles them before it parses any text.
    case Kind::flag:
      break;
  }
  return std::unexpected(std::string("旗標不帶值"));
}

// Registers a group's options on the command. Validation happens inside CLI11's parse, so a bad
// value surfaces there as a ParseError that starts with the option's name.
void add_options(CLI::App& command, const OptionGroup& group) {
  for (const OptionDef& def : group.options) {
    const std::string name = option_name(def.id);
    CLI::Option* option = nullptr;
    if (def.kind == Kind::flag) {
      option = command.add_flag(name);
      // Without this policy a repeated flag would simply be counted; with it "--fixed --fixed" is
      // an error.
      option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    } else {
      option = command.add_option(name);
      // Shown in the help and in errors, as in "--buffer: 1 required BUFFER missing".
      option->type_name(value_name(def.id));
      if (def.kind == Kind::audio_system) {
        // IsMember also adds its list to the help, giving "AUDIO_SYSTEM:{asio,wasapi}", and words
        // its own refusal. The validator below has an empty description, so other options show
        // just their value name.
        option->check(CLI::IsMember(std::vector<std::string>{"asio", "wasapi"}));
      } else if (def.kind == Kind::conceal) {
        option->check(CLI::IsMember(std::vector<std::string>{"zero", "decay", "pitch"}));
      } else {
        const Kind kind = def.kind;
        // A CLI11 validator answers with an empty string for success and with the message
        // otherwise. The parsed value is dropped here and made again in client_values, because
        // CLI11 keeps only the text.
        option->check(CLI::Validator(
            [kind](std::string& raw) {
              auto value = parse_value(kind, raw);
              return value ? std::string() : value.error();
            },
            ""));
      }
      // Sets only the text shown in the help, as in "--buffer BUFFER=64". The default value itself
      // is supplied by client_values.
      if (def.fallback) option->default_str(*def.fallback);
    }
    option->description(def.help);
    option->group(std::string(group.name));
  }
}

// Hides options from the help. CLI11's own hiding (an empty group) would also blank the
// option's name in its error messages.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_option(const CLI::Option* option, bool is_positional) const override {
    const OptionDef* def = find_def(option->get_name());
    if (def != nullptr && def->hidden) return {};
    return CLI::Formatter::make_option(option, is_positional);
  }
};

// CLI11 gives every option a separate value even when it begins with "-", lets a flag take
// "=value", and refuses "--option=" with an empty value. Rewriting `client`'s options first
// gives the stricter surface: "--option=value" becomes two elements (so an empty or "-" value
// passes), a flag with "=" is refused, and a separate value beginning with "-" counts as
// missing unless the option allows it.
std::vector<std::string> rewrite_client_values(CLI::App& command, const std::vector<std::string>& argv) {
  // Only a vector whose second element is "client" is rewritten. "--name x client" goes to CLI11
  // as it is and fails there, since the top command has no such option.
  if (argv.size() < 2 || argv[1] != "client") return argv;
  CLI::App* client = command.get_subcommand("client");
  std::vector<std::string> out(argv.begin(), argv.begin() + 2);
  for (std::size_t i = 2; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // From "--" on, the elements are copied untouched, so "--name=x" after it is not split into an
    // option and a value.
    if (arg == "--") {
      out.insert(out.end(), argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end());
      break;
    }
    // Cuts at the first "=" only: "--look=h=spiky,hc=green" becomes "--look" and
    // "h=spiky,hc=green". Without an "=" the name is the whole element.
    const std::size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const OptionDef* def = arg.starts_with("--") ? find_def(name) : nullptr;
    // Unknown options and stray words pass through, which leaves it to CLI11 to refuse them and
    // word the error.
    if (def == nullptr) {
      out.push_back(arg);
      continue;
    }
    const CLI::Option* option = client->get_option(name);
    if (eq != std::string::npos) {
      // Thrown as a CLI::ParseError, like the one below, so parse_matches catches it the same way
      // as an error from the parse itself.
      if (def->kind == Kind::flag) throw CLI::ArgumentMismatch::FlagOverride(option->get_single_name());
      out.push_back(name);
      out.push_back(arg.substr(eq + 1));
      continue;
    }
    out.push_back(arg);
    // With nothing left to look at, a value option in last place is left for CLI11 to report as
    // missing.
    if (def->kind == Kind::flag || i + 1 == argv.size()) continue;
    const std::string& value = argv[i + 1];
    if (value.starts_with('-') && !def->hyphen_values) {
      // Built with the option's own names so that the text matches CLI11's: "--buffer -1" gives
      // "--buffer: 1 required BUFFER missing".
      throw CLI::ArgumentMismatch::TypedAtLeast(option->get_name(), 1, option->get_type_name());
    }
    // The value is copied and stepped over together with its option, so the loop never reads it as
    // an option itself.
    out.push_back(value);
    ++i;
  }
  return out;
}

// Reads a parsed `client` into typed values. A flag always gets an entry, a value option gets one
// when it was given or has a fallback, and otherwise its id is absent, which Reader takes as "not
// set". Ids must be unique across the groups, because emplace keeps the first entry.
ArgValues client_values(const CLI::App& client) {
  ArgValues values;
  for (const OptionGroup* group : client_groups()) {
    for (const OptionDef& def : group->options) {
      const CLI::Option* option = client.get_option(option_name(def.id));
      std::optional<std::string> raw = def.fallback;
      if (def.kind == Kind::flag) {
        values.emplace(def.id, option->count() > 0);
        continue;
      }
      // Text that was given replaces the fallback. A repeated option has already failed the parse,
      // so the first result is the only one.
      if (option->count() > 0) raw = option->results().front();
      // The parse ran every value through its parser already, and defaults are ours.
      if (raw) values.emplace(def.id, parse_value(def.kind, *raw).value());
    }
  }
  return values;
}

// Names the id with underscores, as in "audio_backend", not the option "--audio-backend".
ReadError missing_argument(std::string_view id) {
  return {ReadFailure::missing_argument, fmt::format("the following required argument was not provided: {}", id)};
}

// Takes each id out of `values` once; after the first missing required value the rest are
// skipped and `failure` holds it.
struct Reader {
  // A reference, so the map must outlive the Reader; whatever was not taken stays in the caller's
  // map.
  ArgValues& values;
  std::optional<ReadError> failure;

  // An absent id leaves `out` as it was. A value of another type than T makes std::get throw
  // std::bad_variant_access, which happens when a table's kind and the record's field disagree.
  template <class T>
  void optional(std::string_view id, std::optional<T>& out) {
    if (failure) return;
    auto it = values.find(id);
    if (it == values.end()) return;
    out = std::get<T>(std::move(it->second));
    values.erase(it);
  }

  // Goes through optional, so it also removes the entry; asking for the same id twice would report
  // it as missing. On failure `out` keeps its old value.
  template <class T>
  void required(std::string_view id, T& out) {
    std::optional<T> value;
    optional(id, value);
    if (failure) return;
    if (!value) {
      failure = missing_argument(id);
      return;
    }
    out = std::move(*value);
  }
};

}  // namespace

CLI::App& build_command(CLI::App& command) {
  // CLI11 adds a help option by default. Calling this without a name removes it, so "--help" is
  // refused like any unknown option.
  command.set_help_flag();
  // No subcommand parses into an absent command; at most one may be chosen.
  command.require_subcommand(0, 1);
  augment_audio_args(command);
  command.description("Vantrelo 音訊引擎");
  return command;
}

CLI::App& augment_audio_args(CLI::App& command) {
  CLI::App* devices = command.add_subcommand("devices");
  // A new subcommand takes over its parent's help flag, so it is dropped here too, for a caller
  // whose top command still has one.
  devices->set_help_flag();
  devices->description("列出所有音訊裝置,查 --device 要填什麼");
  CLI::App* client = command.add_subcommand("client");
  client->set_help_flag();
  // Set on `client` alone, since only its tables have a hidden option.
  client->formatter(std::make_shared<HelpFormatter>());
  add_options(*client, audio_group());
  add_options(*client, client_group());
  augment_jitter_args(*client);
  client->description(
      "進一間已經開著的房(向 API Server 拿票,要 VANTRELO_API_URL;本機開發再帶 VANTRELO_DEV_ACCOUNT), "
      "把輸入打包送到轉發伺服器,收回來播放");
  return command;
}

CLI::App& augment_jitter_args(CLI::App& command) {
  add_options(command, jitter_group());
  return command;
}

std::unique_ptr<CLI::App> new_command() {
  auto command = std::make_unique<CLI::App>("", std::string(kProgram));
  build_command(*command);
  return command;
}

std::expected<Matches, std::string> parse_matches(CLI::App& command, const std::vector<std::string>& argv) {
  try {
    std::vector<std::string> args = rewrite_client_values(command, argv);
    // CLI11 expects the arguments without the program name. An empty vector is left empty and
    // parses as one that names no subcommand.
    if (!args.empty()) args.erase(args.begin());
    std::reverse(args.begin(), args.end());  // CLI11 takes the vector back to front
    command.parse(args);
  } catch (const CLI::ParseError& e) {
    // Only parse errors become a returned text; any other exception passes through to the caller.
    return std::unexpected(std::string(e.what()));
  }
  Matches matches;
  const std::vector<CLI::App*> chosen = command.get_subcommands();
  if (!chosen.empty()) {
    const CLI::App& sub = *chosen.front();
    // `devices` has no options, so its values stay empty.
    matches.subcommand = Subcommand{sub.get_name(), sub.get_name() == "client" ? client_values(sub) : ArgValues{}};
  }
  return matches;
}

std::string word_error(const CLI::App& command, std::string_view message) {
  // Uses a plain formatter on the command passed in, so the usage is that of the top command even
  // when the error came from `client`.
  std::string usage = CLI::Formatter().make_usage(&command, command.get_name());
  while (!usage.empty() && usage.back() == '\n') usage.pop_back();
  return fmt::format("{}\n\n{}", message, usage);
}

std::expected<Cli, ReadError> cli_from_matches(Matches matches) {
  if (!matches.subcommand) return Cli{};
  const std::string& name = matches.subcommand->name;
  // Filtered here, before the call below, because audio_from_matches treats an absent or unknown
  // subcommand as an error while this reading does not. `name` refers into `matches` and must not
  // be used after the move.
  if (name != "devices" && name != "client") return Cli{};
  auto command = audio_from_matches(std::move(matches));
  if (!command) return std::unexpected(std::move(command.error()));
  return Cli{std::move(*command)};
}

std::expected<CliCommand, ReadError> audio_from_matches(Matches matches) {
  if (!matches.subcommand) {
    return std::unexpected(ReadError{ReadFailure::missing_subcommand, "a subcommand is required but one was not provided"});
  }
  Subcommand sub = std::move(*matches.subcommand);
  if (sub.name == "devices") return Devices{};
  if (sub.name != "client") {
    return std::unexpected(
        ReadError{ReadFailure::unrecognized_subcommand, fmt::format("the subcommand '{}' wasn't recognized", sub.name)});
  }
  Client client;
  // The order of the calls below decides which id is reported when several are missing. They need
  // no check in between, because a Reader with a failure skips the rest.
  Reader read{sub.values, std::nullopt};
  read.optional("device", client.audio.device);
  read.optional("output_device", client.audio.output_device);
  read.optional("input", client.audio.input);
  read.required("buffer", client.audio.buffer);
  read.optional("rate", client.audio.rate);
  read.required("audio_backend", client.audio.audio_backend);
  read.optional("audio_system", client.audio.audio_system);
  read.optional("room", client.room);
  read.optional("name", client.name);
  read.optional("look", client.look);
  read.required("loopback", client.loopback);
  if (read.failure) return std::unexpected(std::move(*read.failure));
  // Moves on what the reader above left over. The audio and client ids have been taken out by now,
  // and jitter_from_matches ignores ids it does not ask for.
  auto jitter = jitter_from_matches(std::move(sub.values));
  if (!jitter) return std::unexpected(std::move(jitter.error()));
  client.jitter = std::move(*jitter);
  // audio.buffer_override, require_device and output_only have no option, so they keep the initial
  // values of the record.
  return client;
}

// Owns its copy of the map and can therefore empty it freely; ids outside this group are neither
// needed nor reported.
std::expected<JitterArgs, ReadError> jitter_from_matches(ArgValues values) {
  JitterArgs jitter;
  Reader read{values, std::nullopt};
  read.required("initial_ms", jitter.initial_ms);
  read.required("quantile", jitter.quantile);
  read.required("max_ms", jitter.max_ms);
  read.required("fixed", jitter.fixed);
  read.required("conceal", jitter.conceal);
  read.optional("test_glitch", jitter.test_glitch);
  read.required("codec", jitter.codec);
  read.required("hear_self", jitter.hear_self);
  read.required("others_db", jitter.others_db);
  read.optional("input_file", jitter.input_file);
  if (read.failure) return std::unexpected(std::move(*read.failure));
  return jitter;
}

}  // namespace vt::cli
