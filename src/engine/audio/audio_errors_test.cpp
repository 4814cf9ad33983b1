/*
 * Checks the exact wording that explain_error gives for codes and kinds, and then what
 * describe_error logs and leaves pending. The first test is a table of message texts, including
 * malformed codes that must fall back on the kind. The second feeds several errors into one shared
 * record in sequence, so the order of its calls matters.
 */
#include "engine/audio/audio_errors.h"

#include <gtest/gtest.h>

#include "engine/audio/audio_test_fixture.h"

namespace vt::audio {
namespace {

using audio_device::Error;
using audio_device::ErrorKind;

TEST(AudioErrors, Explanations) {
  struct Case {
    const char* name;
    ErrorKind kind;
    const char* message;
    const char* want;
  } cases[] = {
      {"invalidated-code", ErrorKind::Other, "Backend: OS Error -2004287484 (device)",
       "音訊裝置失效了(被別的程式獨佔、驅動重設,或 USB 線接觸不良)(AUDCLNT_E_DEVICE_INVALIDATED 0x88890004)"},
      {"format", ErrorKind::Other, "OS Error -2004287480", "音訊裝置不支援這個格式(AUDCLNT_E_UNSUPPORTED_FORMAT 0x88890008)"},
      {"in-use", ErrorKind::DeviceNotAvailable, "OS Error -2004287478",
       "音訊裝置正被別的程式獨佔(AUDCLNT_E_DEVICE_IN_USE 0x8889000A)"},
      {"exclusive", ErrorKind::Other, "OS Error -2004287474",
       "這台裝置不允許獨佔模式(AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED 0x8889000E)"},
      {"endpoint", ErrorKind::Other, "OS Error -2004287473",
       "音訊裝置的連接點建不起來(AUDCLNT_E_ENDPOINT_CREATE_FAILED 0x8889000F)"},
      {"service", ErrorKind::Other, "OS Error -2004287472",
       "Windows 的音訊服務沒有在跑(AUDCLNT_E_SERVICE_NOT_RUNNING 0x88890010)"},
      {"resources", ErrorKind::Other, "OS Error -2004287450",
       "音訊資源被系統收回了(AUDCLNT_E_RESOURCES_INVALIDATED 0x88890026)"},
      {"other-code", ErrorKind::Other, "x OS Error 5 y", "音訊裝置回報錯誤 0x00000005"},
      {"negative-other-code", ErrorKind::Other, "OS Error -19", "音訊裝置回報錯誤 0xFFFFFFED"},
      {"letter-after-mark", ErrorKind::DeviceNotAvailable, "OS Error x12",
       "音訊裝置不見了(線被拔掉、被別的程式獨佔,或驅動重設了)"},
      {"lone-minus", ErrorKind::StreamInvalidated, "OS Error -", "音訊串流的設定失效了(取樣率或格式被改)"},
      {"too-large", ErrorKind::BufferXrun, "OS Error 99999999999", "音訊來不及處理(buffer 太小,或電腦太忙)"},
      {"kind-only", ErrorKind::BufferXrun, "", "音訊來不及處理(buffer 太小,或電腦太忙)"},
      {"other-kind", ErrorKind::Other, "boom", "音訊串流出錯:boom"},
  };
  // The "in-use" case pairs a code with kind DeviceNotAvailable to show that the code wins, while
  // "letter-after-mark", "lone-minus" and "too-large" have no readable code and get the text of
  // their kind.
  for (const auto& c : cases) EXPECT_EQ(explain_error(Error{c.kind, c.message}), c.want) << c.name;
}

TEST(AudioErrors, OnlyStreamEndingErrorsArePendingAndTheFirstStays) {
  testing::Lines lines;
  DeviceStreamShared shared;
  describe_error(shared, Error{ErrorKind::BufferXrun, ""}, lines.log());
  // An xrun does not end the stream. Its message is empty, so the logged text is the one
  // error_text supplies for the kind.
  EXPECT_FALSE(shared.pending);
  EXPECT_EQ(lines.take(), std::vector<std::string>{"音訊錯誤:A buffer underrun or overrun occurred."
                                                   "(判讀:音訊來不及處理(buffer 太小,或電腦太忙))"});
  describe_error(shared, Error{ErrorKind::DeviceNotAvailable, "gone"}, lines.log());
  describe_error(shared, Error{ErrorKind::StreamInvalidated, "changed"}, lines.log());
  ASSERT_TRUE(shared.pending);
  // The second error also ends the stream but finds the place taken, so the explanation of the
  // first remains.
  EXPECT_EQ(*shared.pending, "音訊裝置不見了(線被拔掉、被別的程式獨佔,或驅動重設了)");
  // Both errors are logged all the same; only the pending slot is limited to one.
  EXPECT_EQ(lines.take().size(), 2u);
  // A code inside a stream-ending error still counts as stream-ending.
  DeviceStreamShared coded;
  // The kind makes the error pending, while the code supplies the explanation that is stored.
  describe_error(coded, Error{ErrorKind::StreamInvalidated, "OS Error -2004287484"}, lines.log());
  EXPECT_EQ(coded.pending.value_or(""),
            "音訊裝置失效了(被別的程式獨佔、驅動重設,或 USB 線接觸不良)(AUDCLNT_E_DEVICE_INVALIDATED 0x88890004)");
}

}  // namespace
}  // namespace vt::audio
