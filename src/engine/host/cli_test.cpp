/*
 * Tests the command line from argument vectors and saved settings down to the Client record. read
 * chains the parse and the reading, and read_client and refusal build on it for vectors that
 * should pass and vectors that should fail. Some tests call the stages directly to reach states
 * that a parse does not produce, such as a required value that is missing. Many expected messages
 * are compared as text, so a change of wording in the tables or in CLI11 shows up here.
 */
#include "engine/host/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/util/app.h"
#include "engine/host/cli_command.h"

namespace vt::cli {
namespace {

using Args = std::vector<std::string>;

// Takes a copy, so callers can reuse their own vector. parse_matches drops the first element, so
// without this the subcommand would be lost.
Args with_program(Args args) {
  args.insert(args.begin(), "vantrelo-engine");
  return args;
}

// The command ends with this call; Matches holds values of its own and does not refer to it.
std::expected<Matches, std::string> parse(const Args& args) {
  auto command = new_command();
  return parse_matches(*command, with_program(args));
}

// The parse and the reading in one; an error of either as its message.
std::expected<Cli, std::string> read(const Args& args) {
  auto matches = parse(args);
  if (!matches) return std::unexpected(matches.error());
  auto cli = cli_from_matches(std::move(*matches));
  if (!cli) return std::unexpected(cli.error().message);
  return *cli;
}

// The brackets make empty arguments and spaces visible in a failure: {"--name", ""} prints as
// "[--name][]".
std::string joined(const Args& args) {
  std::string out;
  for (const std::string& a : args) out += "[" + a + "]";
  return out;
}

// Puts "client" in front, so callers list only its options. On failure it records the error and
// returns a default Client; a fatal ASSERT cannot be used in a function that returns a value. A
// loop over cases therefore goes on to the next one.
Client read_client(Args args) {
  args.insert(args.begin(), "client");
  auto cli = read(args);
  EXPECT_TRUE(cli.has_value()) << joined(args) << ": " << (cli ? "" : cli.error());
  if (!cli || !cli->command || !std::holds_alternative<Client>(*cli->command)) {
    ADD_FAILURE() << joined(args) << " is not client";
    return {};
  }
  return std::get<Client>(*cli->command);
}

TEST(CliRead, BareClientTakesEveryDefault) {
  // Every field is written out rather than left to the record's own initial values, so a changed
  // default in either the record or the option table fails the comparison.
  Client want;
  want.audio.device = std::nullopt;
  want.audio.output_device = std::nullopt;
  want.audio.input = std::nullopt;
  want.audio.buffer = 64;
  want.audio.rate = std::nullopt;
  want.audio.audio_backend = BackendChoice::real;
  want.audio.audio_system = std::nullopt;
  // These three fields have no option; the reading must leave them as the record starts them.
  want.audio.buffer_override = BufferOverride{BufferOverride::Kind::none, 0};
  want.audio.require_device = false;
  want.audio.output_only = false;
  want.room = std::nullopt;
  want.name = std::nullopt;
  want.look = std::nullopt;
  want.loopback = false;
  // This number travels as text: the constant is formatted into the table's fallback, then parsed
  // back to a double.
  want.jitter.initial_ms = 10;
  want.jitter.quantile = 0.999;
  want.jitter.max_ms = 25;
  want.jitter.fixed = false;
  want.jitter.conceal = conceal::ConcealMode::decay;
  want.jitter.test_glitch = std::nullopt;
  want.jitter.codec = Codec::opus;
  want.jitter.hear_self = false;
  want.jitter.others_db = 0;
  want.jitter.input_file = std::nullopt;
  EXPECT_EQ(read_client({}), want);
}

TEST(CliRead, CommandChoice) {
  auto bare = read({});
  ASSERT_TRUE(bare.has_value()) << bare.error();
  // Naming no subcommand is a successful read with nothing chosen, not an error.
  EXPECT_FALSE(bare->command.has_value());

  auto devices = read({"devices"});
  ASSERT_TRUE(devices.has_value()) << devices.error();
  ASSERT_TRUE(devices->command.has_value());
  EXPECT_TRUE(std::holds_alternative<Devices>(*devices->command));
}

TEST(CliRead, ValuesLandAsGiven) {
  // Parsed from capitals while the case below passes "abc234", so the comparison also shows that
  // lower case gives the same code.
  const packet::RoomCode room = packet::parse_room_code("ABC234").value();
  struct Case {
    Args args;
    // A check per case instead of an expected record, so that a case looks only at the fields it
    // is about.
    std::function<bool(const Client&)> holds;
  };
  // "-6" passes as a separate value only because others_db allows a leading "-". 4294967295 is
  // 2^32 - 1, the largest u32. The case "--device=--fixed" checks both sides: the text lands in
  // device and the flag stays off.
  const std::vector<Case> cases = {
      {{"--others-db", "-6"}, [](const Client& c) { return c.jitter.others_db == -6.0f; }},
      {{"--others-db=-6"}, [](const Client& c) { return c.jitter.others_db == -6.0f; }},
      {{"--others-db", "1.5"}, [](const Client& c) { return c.jitter.others_db == 1.5f; }},
      {{"--input", "0"}, [](const Client& c) { return c.audio.input == 0u; }},
      {{"--input", "3"}, [](const Client& c) { return c.audio.input == 3u; }},
      {{"--buffer", "4294967295"}, [](const Client& c) { return c.audio.buffer == 4294967295u; }},
      {{"--buffer", "0"}, [](const Client& c) { return c.audio.buffer == 0u; }},
      {{"--rate", "44100"}, [](const Client& c) { return c.audio.rate == 44100u; }},
      {{"--audio-backend", "null"}, [](const Client& c) { return c.audio.audio_backend == BackendChoice::null; }},
      {{"--audio-backend", "device"}, [](const Client& c) { return c.audio.audio_backend == BackendChoice::real; }},
      {{"--audio-system", "asio"}, [](const Client& c) { return c.audio.audio_system == AudioSystem::asio; }},
      {{"--audio-system", "wasapi"}, [](const Client& c) { return c.audio.audio_system == AudioSystem::wasapi; }},
      {{"--conceal", "zero"}, [](const Client& c) { return c.jitter.conceal == conceal::ConcealMode::zero; }},
      {{"--conceal", "pitch"}, [](const Client& c) { return c.jitter.conceal == conceal::ConcealMode::pitch; }},
      {{"--codec", "pcm"}, [](const Client& c) { return c.jitter.codec == Codec::pcm; }},
      {{"--room", "abc234"}, [room](const Client& c) { return c.room == room; }},
      {{"--loopback"}, [](const Client& c) { return c.loopback; }},
      {{"--fixed"}, [](const Client& c) { return c.jitter.fixed; }},
      {{"--hear-self"}, [](const Client& c) { return c.jitter.hear_self; }},
      {{"--initial-ms", "5.5"}, [](const Client& c) { return c.jitter.initial_ms == 5.5; }},
      {{"--quantile", "0.99"}, [](const Client& c) { return c.jitter.quantile == 0.99; }},
      {{"--max-ms", "40"}, [](const Client& c) { return c.jitter.max_ms == 40; }},
      {{"--test-glitch", "2.5"}, [](const Client& c) { return c.jitter.test_glitch == 2.5; }},
      {{"--input-file", "dir/a b.wav"}, [](const Client& c) { return c.jitter.input_file == "dir/a b.wav"; }},
      // Texts are neither trimmed nor changed in case.
      {{"--device", " Focusrite USB "}, [](const Client& c) { return c.audio.device == " Focusrite USB "; }},
      {{"--output-device", "Speakers"}, [](const Client& c) { return c.audio.output_device == "Speakers"; }},
      {{"--name", "阿明"}, [](const Client& c) { return c.name == "阿明"; }},
      {{"--name", ""}, [](const Client& c) { return c.name == ""; }},
      {{"--name", "devices"}, [](const Client& c) { return c.name == "devices"; }},
      // The attached form carries a value that begins with "-", contains "=" or is empty.
      {{"--name=-dash"}, [](const Client& c) { return c.name == "-dash"; }},
      {{"--name="}, [](const Client& c) { return c.name == ""; }},
      {{"--device=--fixed"}, [](const Client& c) { return c.audio.device == "--fixed" && !c.jitter.fixed; }},
      {{"--look=h=spiky,hc=green"}, [](const Client& c) { return c.look == "h=spiky,hc=green"; }},
      {{"--buffer=128", "--codec=pcm"},
       [](const Client& c) { return c.audio.buffer == 128u && c.jitter.codec == Codec::pcm; }},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.holds(read_client(c.args))) << joined(c.args);
  }
}

// Value options other than --others-db, with a value each accepts.
const std::vector<std::pair<std::string, std::string>> kValueOptions = {
    {"--device", "x"},        {"--output-device", "x"}, {"--input", "1"},        {"--buffer", "64"},
    {"--rate", "48000"},      {"--audio-backend", "null"}, {"--audio-system", "asio"}, {"--room", "ABC234"},
    {"--name", "x"},          {"--look", "x"},          {"--initial-ms", "10"},  {"--quantile", "0.9"},
    {"--max-ms", "25"},       {"--conceal", "zero"},    {"--test-glitch", "1"},  {"--codec", "pcm"},
    {"--input-file", "a.wav"},
};
// Kept apart from the value options because these take no value, so the tests of missing values do
// not apply to them.
const std::vector<std::string> kFlags = {"--loopback", "--fixed", "--hear-self"};

// Gives the error of a full argument vector, subcommand included. An empty string means it was
// accepted, so tests compare with "" for both outcomes.
std::string refusal(const Args& args) {
  auto cli = read(args);
  return cli ? std::string() : cli.error();
}

TEST(CliParse, SeparateValueBeginningWithMinusIsMissing) {
  for (const auto& [option, value] : kValueOptions) {
    // The value would be accepted without the "-", so the leading "-" is what gets it refused,
    // whether as a missing value or, for "-64", before it is ever read as a number.
    EXPECT_NE(refusal({"client", option, "-" + value}), "") << option;
    // An option must not swallow the flag after it as its value, not even a text option that
    // accepts any valid text.
    EXPECT_NE(refusal({"client", option, "--fixed"}), "") << option;
  }
  // The first error is thrown by the rewriting step, not by CLI11's parse, and has to read the
  // same as CLI11's own message for a missing value.
  EXPECT_EQ(refusal({"client", "--buffer", "-1"}), "--buffer: 1 required BUFFER missing");
  EXPECT_EQ(refusal({"client", "--name", "-dash"}), "--name: 1 required NAME missing");
}

TEST(CliParse, EveryOptionAtMostOnce) {
  for (const auto& [option, value] : kValueOptions) {
    // Shows that the option and value pass once, so the refusal on the next line can only come
    // from the repetition.
    EXPECT_EQ(refusal({"client", option, value}), "") << option;
    EXPECT_NE(refusal({"client", option, value, option, value}), "") << option;
  }
  // Tested by itself because kValueOptions leaves this option out.
  EXPECT_NE(refusal({"client", "--others-db", "1", "--others-db", "2"}), "");
  for (const std::string& flag : kFlags) {
    EXPECT_NE(refusal({"client", flag, flag}), "") << flag;
  }
}

TEST(CliParse, Refused) {
  // Taken from the room parser itself, so this test checks that its message is passed on without
  // fixing the wording.
  const std::string bad_room = packet::parse_room_code("ABC").error();
  struct Case {
    Args args;
    std::string error_part;  // a piece of the parser's error
  };
  // 4294967296 is one more than a u32 holds. "--buffer=-1" gets past the rule about a leading "-",
  // since its value is attached, and is then refused by the integer parser. "1e50" is too large
  // for a float. In "--name a b" the name takes "a" and "b" is left over. "--name x client" fails
  // because the option belongs to `client` and not to the top command.
  const std::vector<Case> cases = {
      {{"client", "--buffer", "4294967296"}, "--buffer: 「4294967296」超出範圍(0 到 4294967295)"},
      {{"client", "--rate", "4294967296"}, "--rate: "},
      {{"client", "--buffer=-1"}, "--buffer: 「-1」不是十進位整數"},
      {{"client", "--input=-1"}, "--input: "},
      {{"client", "--buffer", "0x10"}, "--buffer: "},
      {{"client", "--buffer", "12ms"}, "--buffer: "},
      {{"client", "--buffer="}, "--buffer: "},
      {{"client", "--others-db", "loud"}, "--others-db: 「loud」不是數字"},
      {{"client", "--others-db", "1e50"}, "--others-db: "},
      {{"client", "--quantile", "p99"}, "--quantile: "},
      // Listed values are matched case-sensitively.
      {{"client", "--audio-backend", "Null"}, "--audio-backend: 只能是 device 或 null"},
      {{"client", "--audio-backend", "NULL"}, "--audio-backend: 只能是 device 或 null"},
      {{"client", "--audio-backend", "Device"}, "--audio-backend: 只能是 device 或 null"},
      {{"client", "--codec", "PCM"}, "--codec: 只能是 opus 或 pcm"},
      {{"client", "--codec", "Opus"}, "--codec: 只能是 opus 或 pcm"},
      {{"client", "--audio-system", "ASIO"}, "--audio-system: ASIO not in {asio,wasapi}"},
      {{"client", "--audio-system", "Wasapi"}, "--audio-system"},
      {{"client", "--audio-system="}, "--audio-system"},
      {{"client", "--conceal", "Zero"}, "--conceal: Zero not in {zero,decay,pitch}"},
      {{"client", "--conceal", "DECAY"}, "--conceal"},
      {{"client", "--conceal", "pItch"}, "--conceal"},
      {{"client", "--room", "ABC"}, "--room: " + bad_room},
      {{"client", "--name", "\xff"}, "--name: 不是有效的 UTF-8 文字"},
      // Flags take no value.
      {{"client", "--fixed=true"}, "disallowed flag override"},
      {{"client", "--loopback=false"}, "disallowed flag override"},
      {{"client", "--hear-self="}, "disallowed flag override"},
      {{"client", "--name"}, "--name: 1 required NAME missing"},
      {{"client", "--nope"}, "--nope"},
      {{"client", "--NAME", "x"}, "--NAME"},
      {{"client", "--name", "a", "b"}, "b"},
      {{"client", "devices"}, "devices"},
      {{"devices", "--device", "x"}, "--device"},
      {{"devices", "x"}, "x"},
      {{"devices", "client"}, "client"},
      {{"speakers"}, "speakers"},
      {{"--name", "x", "client"}, "--name"},
      {{"client", "--help"}, "--help"},
      {{"client", "--", "--name=x"}, "--name=x"},
  };
  for (const Case& c : cases) {
    // Parts such as "--rate: " check only which option was refused and leave the rest of the
    // message open.
    const std::string error = refusal(c.args);
    EXPECT_NE(error.find(c.error_part), std::string::npos) << joined(c.args) << " gave: " << error;
    EXPECT_NE(error, "") << joined(c.args);
  }
}

TEST(CliHelp, ClientListsTwentyOptionsInOrder) {
  auto command = new_command();
  // Asks for the subcommand's help directly, without parsing anything first.
  const std::string help = command->get_subcommand("client")->help();
  // In table order; --audio-backend is hidden.
  const std::vector<std::string> entries = {
      "--device DEVICE",
      "--output-device OUTPUT_DEVICE",
      "--input INPUT",
      "--buffer BUFFER=64",
      "--rate RATE",
      "--audio-system AUDIO_SYSTEM:{asio,wasapi}",
      "--room ROOM",
      "--name NAME",
      "--look LOOK",
      "--loopback ",
      "--initial-ms INITIAL_MS=10",
      "--quantile QUANTILE=0.999",
      "--max-ms MAX_MS=25",
      "--fixed ",
      "--conceal CONCEAL:{zero,decay,pitch}=decay",
      "--test-glitch TEST_GLITCH",
      "--codec CODEC=opus",
      "--hear-self ",
      "--others-db OTHERS_DB=0",
      "--input-file INPUT_FILE",
  };
  // Each search starts after the previous hit, so an entry that is present but out of order is not
  // found and the test stops.
  std::size_t at = 0;
  for (const std::string& entry : entries) {
    // The newline and two spaces tie the match to the start of an option's line, so an option
    // mentioned inside a description does not count. The space in "--input INPUT" keeps it from
    // matching "--input-file".
    const std::size_t found = help.find("\n  " + entry, at);
    ASSERT_NE(found, std::string::npos) << entry << " after offset " << at << " in\n" << help;
    // One past the start of the hit, so the same line cannot match twice.
    at = found + 1;
  }
  std::size_t listed = 0;
  // Counts the option lines, which catches an extra option that the ordered search would pass
  // over. The tables hold 21 options and one is hidden, which leaves 20.
  for (std::size_t p = help.find("\n  --"); p != std::string::npos; p = help.find("\n  --", p + 1)) ++listed;
  EXPECT_EQ(listed, 20u) << help;
  // The hidden option must leave no trace: neither its name, nor its value name, nor its
  // description.
  EXPECT_EQ(help.find("audio-backend"), std::string::npos) << help;
  EXPECT_EQ(help.find("AUDIO_BACKEND"), std::string::npos) << help;
  EXPECT_EQ(help.find("音訊後端"), std::string::npos) << help;
}

TEST(CliHelp, TextsAppearByteForByte) {
  auto command = new_command();
  const std::string top = command->help();
  const std::string client = command->get_subcommand("client")->help();
  const std::string devices = command->get_subcommand("devices")->help();
  EXPECT_NE(top.find("Vantrelo 音訊引擎"), std::string::npos) << top;
  EXPECT_NE(devices.find("列出所有音訊裝置,查 --device 要填什麼"), std::string::npos) << devices;
  // A search for the whole text fails if the help breaks, wraps or shortens it anywhere. The list
  // leaves out the hidden option's text, which is checked further down.
  const std::vector<std::string> texts = {
      "進一間已經開著的房(向 API Server 拿票,要 VANTRELO_API_URL;本機開發再帶 VANTRELO_DEV_ACCOUNT), "
      "把輸入打包送到轉發伺服器,收回來播放",
      "輸入裝置名稱(包含這段文字即可);不指定就挑第一個同時有輸入和輸出的裝置",
      "輸出裝置名稱。不指定時:輸入裝置有輸出就用同一個(例如錄音介面), "
      "沒有的話用系統預設輸出(例如用 MacBook 內建麥克風時,聲音從系統選的耳機出來)",
      "用第幾個輸入(從 1 開始)。不填:client 會請你彈一下,自動找出樂器插在哪一軌",
      "介面的 buffer 大小(frames)。48 kHz 下 32 = 0.67 ms、64 = 1.33 ms",
      "測試用:強制用這個取樣率開裝置(裝置要支援;例如 44100 測 44.1 kHz 的轉換)。"
      "不填:能用 48 kHz 就用,不行才用 44.1 kHz",
      "Windows 用哪一套音訊系統:asio 或 wasapi。不填 = 自動(有錄音介面自己的 ASIO 驅動就用 ASIO); "
      "錄音介面設定選了哪個裝置就記哪一套(#145)。macOS 不看",
      "房間的邀請碼(6 個字元;先在 App 開房)",
      "你的名字,顯示在房間成員裡。不填就用電腦的使用者名稱",
      "角色外觀(像素頁面的衣櫃設定,例如 h=spiky,hc=green);頁面打開後會自己更新",
      "不經過伺服器,封包直接送給自己(診斷用:排除伺服器程式的影響)",
      "一開始(還沒有統計資料時)排多少,毫秒",
      "用晚到分布的哪個百分位決定排隊量。每秒 750 包,p99 = 每秒容許 7 包晚到 → 每分鐘斷十幾次; "
      "耳朵在乎的是每分鐘幾次,所以用 p99.9",
      "排隊量上限,毫秒;更大的尖峰就接受斷一下。 "
      "排隊量是每位樂手各自自動調的:網路穩的人維持幾 ms,只有網路抖的人才會排到這麼多(晚一點,但不一直斷)。 "
      "原本 10 ms,實測 Wi-Fi 抖動大的人每秒斷好幾次;大家頭上 20 ms 以內都很順,所以放寬到 25",
      "排隊量固定在 --initial-ms,不自動調整(A/B 對照用)",
      "斷音補償:decay 衰減、pitch 重複最後一個週期(實測在真實貝斯上有「dd」聲,待查)、zero 補 0",
      "測試用:每隔幾秒故意丟掉 25 ms 的封包,製造固定的斷音來比較補償方式",
      "送出的編碼:opus = 96 kbps 壓縮(只在 --buffer 64 時;其他包長照舊不壓縮)、pcm = 不壓縮(looptest 對照用)",
      "也播出繞伺服器回來的自己(量 looptest 用;平常用介面直接監聽自己)",
      "其他人(樂手、節拍器)的音量,dB。例如 6 = 大約兩倍大聲;自己的直接監聽不受影響",
      "測試用:拿音檔(wav、mp3…)當樂器的輸入一直重播,取代錄音介面收到的聲音(假人陪測、立體聲測試)。 "
      "雙聲道檔 → 輸入第 1、2 軌(裝置要有 2 軌以上輸入,例如 ZoomAudioDevice);錄音介面照常開,只借它的節奏",
  };
  for (const std::string& text : texts) {
    EXPECT_NE(client.find(text), std::string::npos) << text;
  }
  // The help does not show this option, so its description and default are read from the option
  // object. This also shows that hiding it did not remove it or blank its texts.
  const CLI::Option* backend = command->get_subcommand("client")->get_option("--audio-backend");
  EXPECT_EQ(backend->get_description(),
            "音訊後端:device = 真的音訊裝置;null = 不開任何裝置(測試、沒有音訊裝置的機器用)");
  EXPECT_EQ(backend->get_default_str(), "device");
}

TEST(CliRead, MissingValuesInTheParseResult) {
  struct Case {
    std::string removed;  // the id taken out of a bare client's values
    std::string error;    // empty: the reading succeeds
  };
  // buffer, audio_backend and loopback are read by audio_from_matches itself and the other
  // required ids by jitter_from_matches, so the cases cover errors from both. device and
  // test_glitch are optional, and taking them out must not fail the reading.
  const std::vector<Case> cases = {
      {"buffer", "the following required argument was not provided: buffer"},
      {"audio_backend", "the following required argument was not provided: audio_backend"},
      {"loopback", "the following required argument was not provided: loopback"},
      {"initial_ms", "the following required argument was not provided: initial_ms"},
      {"conceal", "the following required argument was not provided: conceal"},
      {"others_db", "the following required argument was not provided: others_db"},
      {"hear_self", "the following required argument was not provided: hear_self"},
      {"device", ""},
      {"test_glitch", ""},
  };
  for (const Case& c : cases) {
    // Parsed anew for each case because the reading consumes the result. The two optional values
    // are given so that their ids are there to be erased.
    auto matches = parse({"client", "--device", "x", "--test-glitch", "1"});
    ASSERT_TRUE(matches.has_value()) << matches.error();
    // Erasing exactly one entry proves that the id was present: flags and defaults have entries
    // even though the arguments never named them.
    ASSERT_EQ(matches->subcommand->values.erase(c.removed), 1u) << c.removed;
    auto command = audio_from_matches(std::move(*matches));
    if (c.error.empty()) {
      EXPECT_TRUE(command.has_value()) << c.removed;
    } else {
      ASSERT_FALSE(command.has_value()) << c.removed;
      // The extra parentheses keep the macro from splitting the braced initialiser at its comma.
      EXPECT_EQ(command.error(), (ReadError{ReadFailure::missing_argument, c.error}));
    }
  }
}

TEST(CliRead, SubcommandErrors) {
  // An empty Matches stands for a parse that chose no subcommand.
  auto none = audio_from_matches(Matches{});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(),
            (ReadError{ReadFailure::missing_subcommand, "a subcommand is required but one was not provided"}));

  Matches other;
  // Built by hand, because CLI11 already refuses an unknown word and a parse never leaves such a
  // name.
  other.subcommand = Subcommand{"speakers", {}};
  // Passed as a copy, since `other` is read once more below by cli_from_matches.
  auto unknown = audio_from_matches(other);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(),
            (ReadError{ReadFailure::unrecognized_subcommand, "the subcommand 'speakers' wasn't recognized"}));

  // The top-level reading passes over an unknown or missing subcommand.
  auto absent = cli_from_matches(other);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->command.has_value());
}

TEST(CliParseClient, OnlyClientComesThrough) {
  auto client = parse_client({"vantrelo-engine", "client", "--name", "amy"});
  ASSERT_TRUE(client.has_value()) << client.error();
  EXPECT_EQ(client->name, "amy");

  // Both vectors parse without error, so this text comes from parse_client itself and has no usage
  // after it.
  EXPECT_EQ(parse_client({"vantrelo-engine", "devices"}).error(), "設定轉不成 client 參數");
  EXPECT_EQ(parse_client({"vantrelo-engine"}).error(), "設定轉不成 client 參數");

  auto refused = parse_client({"vantrelo-engine", "client", "--codec", "PCM"});
  ASSERT_FALSE(refused.has_value());
  // Checks the layout of a parser error: the message, an empty line, then the usage under the
  // program's name. Only the start is compared, which leaves the rest of the usage to CLI11.
  EXPECT_TRUE(refused.error().starts_with("--codec: 只能是 opus 或 pcm\n\nUsage: vantrelo-engine")) << refused.error();
}

// The optional parameters come in the order of the arguments that settings_argv writes: device,
// output device, audio system, look.
app::Settings saved(std::string name, std::optional<std::string> device, std::optional<std::string> output_device,
                    std::optional<std::string> audio_system, std::optional<std::string> look) {
  app::Settings s;
  s.name = std::move(name);
  s.device = std::move(device);
  s.output_device = std::move(output_device);
  s.audio_system = std::move(audio_system);
  s.look = std::move(look);
  return s;
}

app::Settings named(std::string name) { return saved(std::move(name), std::nullopt, std::nullopt, std::nullopt, std::nullopt); }

TEST(CliSettings, ArgvAndItsParse) {
  struct Case {
    std::string label;
    app::Settings settings;
    Args argv;
  };
  // Covers values that could be mistaken for syntax: an empty text, a leading "-", an "=" inside,
  // and "--fixed" as the name of a device. An empty device is still a saved value and gives
  // "--device=", whereas an absent one gives no argument at all.
  const std::vector<Case> cases = {
      {"no optional values", named("amy"), {"vantrelo-engine", "client", "--name=amy"}},
      {"device and look",
       saved("amy", "Focusrite USB", std::nullopt, std::nullopt, "h=spiky,hc=green"),
       {"vantrelo-engine", "client", "--name=amy", "--device=Focusrite USB", "--look=h=spiky,hc=green"}},
      {"all, in order",
       saved("amy", "In", "Out", "wasapi", "blue"),
       {"vantrelo-engine", "client", "--name=amy", "--device=In", "--output-device=Out", "--audio-system=wasapi",
        "--look=blue"}},
      {"empty name", named(""), {"vantrelo-engine", "client", "--name="}},
      {"values beginning with -",
       saved("-dash", "-x", "--fixed", std::nullopt, std::nullopt),
       {"vantrelo-engine", "client", "--name=-dash", "--device=-x", "--output-device=--fixed"}},
      {"empty device", saved("", "", std::nullopt, std::nullopt, std::nullopt), {"vantrelo-engine", "client", "--name=", "--device="}},
      {"value with =", named("a=b"), {"vantrelo-engine", "client", "--name=a=b"}},
  };
  for (const Case& c : cases) {
    // Compares the whole vector, so order, spelling and the absence of unset options are all
    // checked.
    EXPECT_EQ(settings_argv(c.settings), c.argv) << c.label;
    // Every saved value comes through the parse unchanged.
    auto client = parse_client(settings_argv(c.settings));
    ASSERT_TRUE(client.has_value()) << c.label << ": " << client.error();
    EXPECT_EQ(client->name, c.settings.name) << c.label;
    EXPECT_EQ(client->audio.device, c.settings.device) << c.label;
    EXPECT_EQ(client->audio.output_device, c.settings.output_device) << c.label;
    EXPECT_EQ(client->look, c.settings.look) << c.label;
    // Settings hold this as text and Client as an enum, so only its presence is compared.
    EXPECT_EQ(client->audio.audio_system.has_value(), c.settings.audio_system.has_value()) << c.label;
    // One case has "--fixed" as its output device; if it were read as an option, this flag would
    // be on.
    EXPECT_FALSE(client->jitter.fixed) << c.label;
  }
}

TEST(CliSettings, RefusedSavedValueFallsBackToDefault) {
  struct Case {
    std::string label;
    app::Settings settings;
    // The expected log lines, in the order in which the values are tried; an empty list means that
    // nothing was refused.
    std::vector<std::string> lines;
    // From here on the fields are what the Client should hold afterwards: a refused value is
    // empty, and the good ones beside it are kept.
    std::optional<std::string> device;
    std::optional<std::string> output_device;
    std::optional<AudioSystem> audio_system;
    std::optional<std::string> look;
  };
  // The first case drops only "ASIO", as the words are matched case-sensitively, and keeps the
  // device and look around it. The last has two bad values with a good one between them, which
  // shows that a refusal does not stop the loop.
  const std::vector<Case> cases = {
      {"audio system in capitals",
       saved("amy", "Focusrite USB", std::nullopt, "ASIO", "blue"),
       {"設定裡的 audio_system 「ASIO」用不了,改用預設:--audio-system: ASIO not in {asio,wasapi}"},
       "Focusrite USB",
       std::nullopt,
       std::nullopt,
       "blue"},
      {"good values, some beginning with -",
       saved("-amy", "-In", "Out", "asio", "h=spiky"),
       {},
       "-In",
       "Out",
       AudioSystem::asio,
       "h=spiky"},
      {"two refused values, each logged once",
       saved("amy", "\xff", "Out", "Wasapi", std::nullopt),
       {"設定裡的 device 「\xff」用不了,改用預設:--device: 不是有效的 UTF-8 文字",
        "設定裡的 audio_system 「Wasapi」用不了,改用預設:--audio-system: Wasapi not in {asio,wasapi}"},
       std::nullopt,
       "Out",
       std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    // Copies each line, since the view passed to the callback is only sure to be valid during the
    // call.
    auto client = client_from_settings(c.settings, [&](std::string_view line) { lines.emplace_back(line); });
    ASSERT_TRUE(client.has_value()) << c.label << ": " << client.error();
    // Comparing the whole vector also catches a line logged twice or out of order.
    EXPECT_EQ(lines, c.lines) << c.label;
    EXPECT_EQ(client->name, c.settings.name) << c.label;
    EXPECT_EQ(client->audio.device, c.device) << c.label;
    EXPECT_EQ(client->audio.output_device, c.output_device) << c.label;
    EXPECT_EQ(client->audio.audio_system, c.audio_system) << c.label;
    EXPECT_EQ(client->look, c.look) << c.label;
  }
}

TEST(CliSettings, NameIsNeverDropped) {
  std::vector<std::string> lines;
  // The name is not among the values tried alone, so the bad byte is first met in the final parse,
  // which fails as a whole.
  auto bad_name = client_from_settings(named("\xff"), [&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_FALSE(bad_name.has_value());
  EXPECT_TRUE(bad_name.error().starts_with("--name: ")) << bad_name.error();
  // A refused name is reported only through the returned error; the log is for values that were
  // replaced by a default.
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace vt::cli
