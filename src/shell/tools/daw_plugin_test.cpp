/*
 * Tests the plug-in installer in two halves. The Windows half needs no Windows: small readers
 * parse the generated command line and script back as the receiving programs would, and a lambda
 * stands in for the elevated launch and plays each outcome. The other half installs for real into
 * a temporary HOME through the page command, then lets a separate host program scan for the
 * result. There, FakeHost supplies the resource folder and collects the answers, which may arrive
 * from other threads.
 */
#include "shell/tools/daw_plugin.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/path_text.h"
#include "platform/spawn.h"
#include "platform/unicode.h"
#include "shell/bridge.h"
#include "shell/shell_test_fixture.h"
#include "testing/env_var.h"
#include "testing/temp_dir.h"

namespace vt::daw_plugin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;

// ---- the Windows road, read back as the programs that receive it would ----------------------

// The arguments of a Windows command line after the program's name, by the system's rules:
// blanks separate arguments outside quotes; 2n backslashes before a quote give n and the quote
// opens or closes; 2n+1 give n and a literal quote; other backslashes are literal.
std::vector<std::string> windows_arguments(std::string_view line) {
  std::vector<std::string> out;
  std::string current;
  // Here any records that an argument has begun, which current cannot show: a pair of quotes with
  // nothing inside is an argument too, though its text is empty.
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < line.size();) {
    const char c = line[i];
    if (c == '\\') {
      std::size_t n = 0;
      while (i < line.size() && line[i] == '\\') ++n, ++i;
      if (i < line.size() && line[i] == '"') {
        current.append(n / 2, '\\');
        // Three backslashes before a quote give 3 / 2 = 1 backslash and a literal quote, which is
        // consumed here. With an even count the quote is left in place, and the next pass of the
        // loop treats it as opening or closing.
        if (n % 2) {
          current += '"';
          ++i;
        }
      } else {
        current.append(n, '\\');
      }
      any = true;
      continue;
    }
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (any) out.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next argument is
      // gathered.
      current.clear();
      any = false;
    } else {
      current += c;
      any = true;
    }
    ++i;
  }
  if (any) out.push_back(current);
  return out;
}

// Restates the quote set instead of sharing the installer's helper, so a character dropped there
// makes the tests fail rather than vanish from both sides.
bool ps_single_quote(char32_t c) { return c == U'\'' || c == U'\u2018' || c == U'\u2019' || c == U'\u201A' || c == U'\u201B'; }

// PowerShell's single-quoted strings in `script`: their values, and the script with each one
// replaced by '#' (what is left is code). Inside one, two quote characters in a row stand for
// the second; a lone one ends the string.
std::pair<std::vector<std::string>, std::string> ps_literals(std::string_view script) {
  // Decoding first makes each typographic quote a single element, so looking one element ahead is
  // enough to find a doubled quote.
  const std::u32string s = unicode::decode(script);
  std::vector<std::string> literals;
  std::u32string code;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!ps_single_quote(s[i])) {
      code += s[i];
      continue;
    }
    std::u32string value;
    // Starts after the opening quote and stops on the closing one, which the outer loop's
    // increment then steps over.
    for (++i; i < s.size(); ++i) {
      if (ps_single_quote(s[i])) {
        if (i + 1 < s.size() && ps_single_quote(s[i + 1])) {
          // Keeps the second quote of the pair and skips the first: 'O''Brien' reads back as
          // O'Brien.
          value += s[++i];
          continue;
        }
        break;
      }
      value += s[i];
    }
    literals.push_back(unicode::encode(value));
    code += U"#";
  }
  return {literals, unicode::encode(code)};
}

TEST(DawPluginScript, PathsReachPowerShellExactlyWhateverTheyHold) {
  // The code that remains when harmless paths are cut out of the script. Every case must leave
  // exactly this, whatever its paths contain.
  const std::string plain_code = ps_literals(install_script("C:\\a", "C:\\a\\b", "C:\\c")).second;
  const struct {
    const char* name;
    std::string folder, installed, shipped;
  } cases[] = {
      {"plain", "C:\\Program Files\\Common Files\\VST3", "C:\\Program Files\\Common Files\\VST3\\Vantrelo.vst3",
       "C:\\Program Files\\Vantrelo\\DAW Plugin\\Vantrelo.vst3"},
      {"apostrophe", "C:\\Users\\O'Brien\\VST3", "C:\\Users\\O'Brien\\VST3\\Vantrelo.vst3", "D:\\it's\\Vantrelo.vst3"},
      {"typographic quotes", "C:\\\u2018a\u2019\\VST3", "C:\\\u201Ab\u201B\\Vantrelo.vst3", "C:\\''\u2019\u2019\\x"},
      {"code-like text", "C:\\$(Remove-Item C:\\)\\VST3", "C:\\`n; exit 3 #\\Vantrelo.vst3", "C:\\${env:TEMP}\\x"},
      {"double quotes and backslashes", "C:\\a\"b\\\\\"\\VST3", "C:\\\u201Cq\u201D\u201E\\Vantrelo.vst3", "C:\\x\\\\"},
      {"non-ASCII", "C:\\音樂\\VST3", "C:\\音樂\\VST3\\Vantrelo.vst3", "C:\\Programme\\Vantrelo.vst3"},
  };
  const std::vector<std::string> flags = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                          "-WindowStyle", "Hidden", "-Command"};
  for (const auto& c : cases) {
    const std::string script = install_script(c.folder, c.installed, c.shipped);
    const auto args = windows_arguments(powershell_parameters(script));
    // Seven flags and the script make eight arguments. This has to be an ASSERT, since the lines
    // below use the last element and would be undefined on an empty list.
    ASSERT_EQ(args.size(), flags.size() + 1) << c.name << ": " << powershell_parameters(script);
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.end() - 1), flags) << c.name;
    EXPECT_EQ(args.back(), script) << c.name;  // the command line hands the script over whole
    const auto [literals, code] = ps_literals(args.back());
    const std::string& f = c.folder;
    const std::string& i = c.installed;
    const std::string& p = c.shipped;
    // The expected literals follow the script: the error setting, the folder, the two leftovers to
    // clear, the copy from p to n, the test and move of i to o, the move of n to i, then the way
    // back from o to i and the final clearing of o.
    const std::string n = i + ".new", o = i + ".old";
    // Made beside the installed bundle, moved into place, the old one aside and back on failure.
    EXPECT_EQ(literals, (std::vector<std::string>{"Stop", f, n, o, p, n, i, i, o, n, i, o, o, i, o, o})) << c.name;
    EXPECT_EQ(code, plain_code) << c.name;  // no part of a path ever lands outside its string
  }
}

// Bytes that are not UTF-8 come out as one U+FFFD each. In that row the literal is split after
// \xfe, because the b of "bytes" would otherwise be read as a further hex digit.
TEST(DawPluginScript, QuotingDoublesEveryKindOfSingleQuote) {
  const struct {
    std::string path, quoted;
  } cases[] = {
      {"C:\\plain", "C:\\plain"},
      {"O'Brien", "O''Brien"},
      {"\u2018\u2019\u201A\u201B", "\u2018\u2018\u2019\u2019\u201A\u201A\u201B\u201B"},
      {"\"\u201C\u201D\u201E$`", "\"\u201C\u201D\u201E$`"},  // double quotes mean nothing inside ''
      {"bad\xff\xfe" "bytes", "bad\uFFFD\uFFFDbytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_ps(c.path), c.quoted) << c.path;
}

// ---- the Windows road's outcomes, with the elevated launch played by the test ----------------

TEST(DawPluginElevated, EachOutcomeGivesItsText) {
  using elevate::Refusal;
  using Ran = std::expected<std::uint32_t, elevate::Refused>;
  // What install_elevated should derive from the "D:\Common" passed below; it appears in the
  // success answer and in the copy failure texts.
  const std::string folder = "D:\\Common\\VST3";
  // Exit codes are unsigned 32-bit values and print in decimal, so 0xC0000005 has to appear as
  // 3221225477 and not as a negative number.
  const struct {
    const char* name;
    Ran ran;
    std::expected<std::string, std::string> answer;
  } cases[] = {
      {"copied", 0u, folder},
      {"script failed", 3u, std::unexpected("複製外掛到 D:\\Common\\VST3 失敗(exit 3)")},
      {"unreadable exit code", 1u, std::unexpected("複製外掛到 D:\\Common\\VST3 失敗(exit 1)")},
      {"large exit code", 0xC0000005u, std::unexpected("複製外掛到 D:\\Common\\VST3 失敗(exit 3221225477)")},
      {"declined", std::unexpected(elevate::Refused{Refusal::declined, 1223}), std::unexpected(std::string(kDeclined))},
      {"not started", std::unexpected(elevate::Refused{Refusal::not_started, 2}),
       std::unexpected("開不了安裝用的程序(Windows 錯誤碼 2)")},
      {"no process", std::unexpected(elevate::Refused{Refusal::no_process}), std::unexpected(std::string(kNoProcess))},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> runs;
    const auto answer = install_elevated("C:\\Program Files\\Vantrelo\\DAW Plugin", "D:\\Common",
                                         [&](std::string_view program, std::string_view parameters) {
                                           // Copies both texts, because the views need not stay
                                           // valid after the launcher returns.
                                           runs.emplace_back(program, parameters);
                                           return c.ran;
                                         });
    EXPECT_EQ(answer, c.answer) << c.name;
    ASSERT_EQ(runs.size(), 1u) << c.name;  // one consent dialog, one PowerShell
    EXPECT_EQ(runs[0].first, "powershell.exe") << c.name;
    // Joined through fs::path just as the installer does it, so the separator agrees on whichever
    // system runs the test.
    const std::string shipped = path_text::to_text(fs::path("C:\\Program Files\\Vantrelo\\DAW Plugin") / "Vantrelo.vst3");
    EXPECT_EQ(runs[0].second, powershell_parameters(install_script(folder, folder + "\\Vantrelo.vst3", shipped)))
        << c.name;
  }
}

// Covers the default without a value, a plain folder, and a folder that already ends in a
// backslash, which must not gain a second one.
TEST(DawPluginScript, TheVst3FolderIsUnderCommonProgramFiles) {
  EXPECT_EQ(vst3_folder(std::nullopt), "C:\\Program Files\\Common Files\\VST3");
  EXPECT_EQ(vst3_folder("D:\\Common"), "D:\\Common\\VST3");
  EXPECT_EQ(vst3_folder("D:\\Common\\"), "D:\\Common\\VST3");
}

// ---- the installer here: through the page command, then a CLAP host scanning ~/.clap -------

struct DawPluginInstallTest : ::testing::Test {
  // Declared before home, whose initialiser reads dir.path.
  TempDir dir{"daw-plugin"};
  shell::testing::FakeHost window;
  bridge::App app;
  std::vector<std::string> lines;
  fs::path home = dir.path / "home";
  // Optional so that HOME can be set once the folder exists and be replaced in the middle of a
  // test.
  std::optional<testing::EnvVar> home_var;

  DawPluginInstallTest() {
    app.window = &window;
    app.scheme = "vantrelo";
    app.host = "localhost";
    app.log = [this](std::string_view l) { lines.emplace_back(l); };
    window.resources = dir.path / "resources";
    fs::create_directories(home);
    home_var.emplace("HOME", home.c_str());
  }
  // Runs before any member is destroyed. The app holds a pointer to window and a log callback that
  // writes to lines, so its tasks have to end while both still exist.
  ~DawPluginInstallTest() override { (void)bridge::stop_tasks(app); }

  void ship_the_plugin() {
    fs::create_directories(window.resources / kPluginFolder);
    // copy_file throws when the target already exists, so a test can call this once.
    fs::copy_file(VT_CLAP_MODULE, window.resources / kPluginFolder / "Vantrelo.clap");
  }

  std::optional<shell::testing::Answer> command(std::string_view name) {
    // The counter is shared by all tests and never reused, so wait_answer cannot mistake an
    // earlier answer for this call's. Ids matter because FakeHost keeps all the answers it
    // receives.
    static std::uint64_t next = 1;
    const std::uint64_t id = next++;
    bridge::invoke(app, {json{{"id", id}, {"command", name}, {"args", json::object()}}.dump(), "main",
                         "vantrelo://localhost/app/index.html"});
    return window.wait_answer(id);
  }

  // Sends a new app_info each time, so a test can read the flag again after changing the
  // resources.
  bool plugin_flag() { return json::parse(command("app_info")->json)["daw_plugin"].get<bool>(); }

  // What the test host finds and loads when it searches as a DAW does, with this HOME.
  std::vector<std::string> host_scan() {
    std::vector<std::string> out;
    // The scanner gets the test's HOME explicitly, so it searches the temporary folder and not
    // that of whoever runs the tests.
    spawn::Spec spec{VT_CLAP_HOST, {"--scan"}, {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}}, {},
                     std::chrono::seconds(60)};
    auto r = spawn::run(spec, [&](spawn::Stream s, std::string_view line) {
      if (s == spawn::Stream::out) out.emplace_back(line);
    });
    // Without this check an empty result could mean that the scan failed rather than that it found
    // nothing.
    EXPECT_TRUE(r && r->exit_code == 0);
    return out;
  }
};

TEST_F(DawPluginInstallTest, InstallsTheShippedPluginWhereAHostFindsAndLoadsIt) {
  ship_the_plugin();
  EXPECT_TRUE(plugin_flag());
  EXPECT_TRUE(host_scan().empty());  // nothing there before

  const auto a = command("app_install_daw_plugin");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->ok) << a->json;
  EXPECT_EQ(a->json, "null");
  // Compared before the second install, while the log holds the lines of the first one alone.
  EXPECT_EQ(lines, std::vector<std::string>{"DAW 外掛裝好了:" + (home / ".clap").string()});
  EXPECT_EQ(host_scan(), std::vector<std::string>{(home / ".clap" / "Vantrelo.clap").string() +
                                                  "\tcom.tolvane.vantrelo.daw-plugin"});
  // Installing again replaces it and leaves nothing else in the folder.
  ASSERT_TRUE(command("app_install_daw_plugin")->ok);
  EXPECT_EQ(testing::tree(home / ".clap").size(), 1u);
}

TEST_F(DawPluginInstallTest, WithoutTheShippedPluginNothingIsOffered) {
  // The order matters: the folder made in the second round stays, so the case without any folder
  // has to come first. An empty folder must count as no plug-in.
  for (const bool folder_only : {false, true}) {
    if (folder_only) fs::create_directories(window.resources / kPluginFolder);
    EXPECT_FALSE(plugin_flag()) << folder_only;
    const auto a = command("app_install_daw_plugin");
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->json, "\"這個版本沒有附 DAW 外掛\"");
  }
  // A refused install must not even create the target folder.
  EXPECT_FALSE(fs::exists(home / ".clap"));
}

TEST_F(DawPluginInstallTest, AnInstallThatCannotCopySaysWhere) {
  ship_the_plugin();
  // A plain file with the folder's name makes creating the folder fail. The test compares only the
  // start of the message, as the reason after the colon is worded by the system.
  testing::write_file(home / ".clap", "a file where the folder should be");
  const auto a = command("app_install_daw_plugin");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->ok);
  const std::string text = json::parse(a->json).get<std::string>();
  EXPECT_TRUE(text.starts_with("複製外掛到 " + (home / ".clap").string() + " 失敗(建不了資料夾:")) << text;
  // The success line must not be logged for a failed copy.
  EXPECT_TRUE(lines.empty());

  // Replaces the earlier setting with an unset HOME. The installer then has no target folder and
  // answers before it tries to copy.
  home_var.emplace("HOME", nullptr);
  EXPECT_EQ(command("app_install_daw_plugin")->json, "\"找不到放外掛的資料夾(沒有設定 HOME)\"");
}

}  // namespace
}  // namespace vt::daw_plugin
