/*
 * Pins down the exact text the state is written as and which texts are accepted back. Two tables
 * run accepted and refused inputs through read_editor_state and read_document, and the last test
 * checks that only a readable size reaches EditorState. The exact strings matter because saved
 * projects carry them: a changed spelling would alter what hosts store.
 */
#include "daw-plugin/state.h"

#include <gtest/gtest.h>

namespace vt::state {
namespace {

// The two large values fail for different reasons: 4294967296 does not fit 32 bits and would pass
// as 0 if narrowed unchecked, while 4294967295 fits but exceeds kMaxSide. There is no lower limit,
// so 0 by 0 reads. Fractions and exponents are refused even when the value is whole, as with
// 340.0.
TEST(EditorStateText, ReadsOnlyAWellFormedSize) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<Size> size;
  } cases[] = {
      {"default", "{\"size\":[340,150]}", Size{340, 150}},
      {"other-members", "{\"open\":true,\"size\":[800,600]}", Size{800, 600}},
      {"sequence", "[[640,480]]", Size{640, 480}},
      {"spaces", " \t\r\n{ \"size\" : [ 1 , 2 ] }\n ", Size{1, 2}},
      {"zero", "{\"size\":[0,0]}", Size{0, 0}},
      {"largest-side", "{\"size\":[16384,16384]}", Size{16384, 16384}},
      {"one-past-the-largest-side", "{\"size\":[16385,150]}", std::nullopt},
      {"one-past-in-height", "{\"size\":[340,16385]}", std::nullopt},
      {"one-number", "{\"size\":[340]}", std::nullopt},
      {"three-numbers", "{\"size\":[1,2,3]}", std::nullopt},
      {"negative", "{\"size\":[-1,150]}", std::nullopt},
      {"fraction", "{\"size\":[340.0,150]}", std::nullopt},
      {"exponent", "{\"size\":[3e2,150]}", std::nullopt},
      {"beyond-32-bits", "{\"size\":[4294967296,150]}", std::nullopt},
      {"beyond-the-bound", "{\"size\":[4294967295,150]}", std::nullopt},
      {"trailing", "{\"size\":[340,150]}x", std::nullopt},
      {"no-size", "{\"open\":true}", std::nullopt},
      {"size-twice", "{\"size\":[1,2],\"size\":[3,4]}", std::nullopt},
      {"size-not-array", "{\"size\":\"340x150\"}", std::nullopt},
      {"empty-array", "[]", std::nullopt},
      {"two-elements", "[[1,2],[3,4]]", std::nullopt},
      {"number", "340", std::nullopt},
      {"not-json", "size=340x150", std::nullopt},
  };
  // An empty optional equals std::nullopt, so one comparison covers both the refused rows and the
  // sizes.
  for (const auto& c : cases) EXPECT_EQ(read_editor_state(c.text), c.size) << c.name;
  EXPECT_EQ(editor_state_text({340, 150}), "{\"size\":[340,150]}");
  EXPECT_EQ(editor_state_text({340, 150}).size(), 18u);
}

TEST(StateDocument, WritesTheDefaultDocumentExactly) {
  EditorState s;
  const std::string doc = write_document(serialize_persisted_fields(s));
  EXPECT_EQ(doc, R"({"version":"0.1.0","params":{},"fields":{"editor-state":"{\"size\":[340,150]}"}})");
  // The inner text has 18 characters; two escaping backslashes and the surrounding quotes make it
  // 22, and the other 58 belong to the outer document.
  EXPECT_EQ(doc.size(), 80u);
  // Keys in byte order; values escaped like any JSON text.
  EXPECT_EQ(write_document({{"b", "x"}, {"a", "\t\x01\\"}}),
            R"({"version":"0.1.0","params":{},"fields":{"a":"\t\u0001\\","b":"x"}})");
}

// Covers both accepted shapes, the object and the three-item array. A missing version is fine in
// the object, but the array has fixed positions, so leaving one item out fails. Unknown members
// are skipped, whereas an unknown parameter type is an error.
TEST(StateDocument, ReadsObjectsAndSequences) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string version;
  } cases[] = {
      {"saved", R"({"version":"0.1.0","params":{},"fields":{"editor-state":"{\"size\":[1,2]}"}})", true, "0.1.0"},
      {"any-order", R"({"fields":{},"params":{},"version":"x"})", true, "x"},
      {"no-version", R"({"params":{},"fields":{}})", true, ""},
      {"unknown-member", R"({"params":{},"fields":{},"extra":[1,{}]})", true, ""},
      {"sequence", R"(["0.1.0",{},{}])", true, "0.1.0"},
      {"typed-params", R"({"params":{"a":{"f32":0.5},"b":{"i32":-3},"c":{"bool":true},"d":{"string":"s"}},"fields":{}})", true, ""},
      {"spaces", " {\"params\":{},\"fields\":{}} \n", true, ""},
      {"version-number", R"({"version":1,"params":{},"fields":{}})", false, ""},
      {"no-params", R"({"version":"0.1.0","fields":{}})", false, ""},
      {"no-fields", R"({"version":"0.1.0","params":{}})", false, ""},
      {"trailing", R"({"params":{},"fields":{}}x)", false, ""},
      {"params-twice", R"({"params":{},"params":{},"fields":{}})", false, ""},
      {"bare-param", R"({"params":{"a":0.5},"fields":{}})", false, ""},
      {"unknown-param-type", R"({"params":{"a":{"f64":0.5}},"fields":{}})", false, ""},
      {"i32-out-of-range", R"({"params":{"a":{"i32":2147483648}},"fields":{}})", false, ""},
      {"field-not-text", R"({"params":{},"fields":{"editor-state":{"size":[1,2]}}})", false, ""},
      {"short-sequence", R"(["0.1.0",{}])", false, ""},
      {"not-json", "state", false, ""},
      {"empty", "", false, ""},
  };
  for (const auto& c : cases) {
    const auto d = read_document(c.text);
    EXPECT_EQ(d.has_value(), c.ok) << c.name;
    // The version is compared only when a document was both expected and read; a wrong outcome has
    // already been reported above.
    if (d && c.ok) {
      EXPECT_EQ(d->version, c.version) << c.name;
    }
  }
  // Repeats are judged by level: "params" twice fails the document, but a repeated key inside
  // "fields" is accepted.
  const auto twice = read_document(R"({"params":{},"fields":{"k":"1","k":"2"}})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->fields.at("k"), "2");  // the later value wins
}

// The steps share one state. The first text is valid under the wrong key and the second has the
// right key but one number; both must leave the default, so the change to 800 by 600 can only come
// from the third.
TEST(PersistedFields, OnlyAReadableEditorStateChangesTheSize) {
  EditorState s;
  deserialize_persisted_fields(s, {{"other", "{\"size\":[1,1]}"}});
  EXPECT_EQ(s.size(), kDefaultSize);
  deserialize_persisted_fields(s, {{"editor-state", "{\"size\":[1]}"}});
  EXPECT_EQ(s.size(), kDefaultSize);
  // Raised first so that the "open":false in the next text would show if it were applied.
  s.set_open(true);
  deserialize_persisted_fields(s, {{"editor-state", "{\"open\":false,\"size\":[800,600]}"}});
  EXPECT_EQ(s.size(), (Size{800, 600}));
  EXPECT_TRUE(s.open());  // "open" in the text is not the window's flag
}

}  // namespace
}  // namespace vt::state
