/*
 * Compares the asset table with the page's test build on disk: the set of keys first, then each
 * file's stored size, status, content type and bytes. kFiles is the expected list for both the key
 * comparison and the parameterised round trip, so a file added to the page needs a row there. The
 * other tests cover paths that must miss, a truncated stream and the shape of the script hash.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <vector>
#include <fstream>
#include <sstream>
#include <string>

namespace vt::assets {
namespace {

// Gives an empty string when the file cannot be opened, which the round trip turns into a failure.
// Binary mode keeps Windows from translating line ends, which would break the byte comparison.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A build with tests embeds the page's test build (its bundle carries the tests' page handle).
const std::filesystem::path kDist = std::filesystem::path(VT_SOURCE_DIR) / "app" / "dist-test";

struct Expected {
  std::string_view key;
  std::string_view type;
};

// Every file the page is made of, with the type its kind is served as.
constexpr Expected kFiles[] = {
    {"/app/index.html", "text/html; charset=utf-8"},
    {"/app/app.min.js", "text/javascript; charset=utf-8"},
    {"/app/fonts/Cubic_11.woff2", "font/woff2"},
    {"/app/fonts/OFL.txt", "text/plain; charset=utf-8"},
    {"/app/assets/characters/manifest.schema.json", "application/json"},
    {"/app/assets/characters/blues-guitarist/manifest.json", "application/json"},
    {"/app/assets/characters/blues-guitarist/sprites.png", "image/png"},
    {"/app/assets/characters/beanie-bassist/manifest.json", "application/json"},
    {"/app/assets/characters/beanie-bassist/sprites.png", "image/png"},
    {"/app/assets/characters/tophat-guitarist/manifest.json", "application/json"},
    {"/app/assets/characters/tophat-guitarist/sprites.png", "image/png"},
    {"/app/assets/characters/shadow/manifest.json", "application/json"},
    {"/app/assets/characters/shadow/sprites.png", "image/png"},
};

TEST(Assets, TheTableHoldsExactlyThePageFiles) {
  std::set<std::string> keys;
  for (const Entry& e : entries()) keys.emplace(e.key);
  std::set<std::string> expected;
  for (const Expected& f : kFiles) expected.emplace(f.key);
  EXPECT_EQ(keys, expected);
}

class AssetFile : public ::testing::TestWithParam<Expected> {};

TEST_P(AssetFile, RoundTripsByteForByteWithItsContentType) {
  const Expected& f = GetParam();
  // The leading slash has to go, since joining an absolute path would replace kDist:
  // "/app/index.html" is read from app/index.html under the build folder.
  const std::string original = read_file(kDist / std::string(f.key.substr(1)));
  ASSERT_FALSE(original.empty()) << "the page output folder lacks " << f.key;
  const auto entry = find(f.key);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->size, original.size());
  const Response r = serve(f.key);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, f.type);
  // Compared inside EXPECT_TRUE so that a mismatch prints the key and not two whole files.
  EXPECT_TRUE(r.body == original) << f.key << " differs from the file";
}

INSTANTIATE_TEST_SUITE_P(Table, AssetFile, ::testing::ValuesIn(kFiles), [](const auto& info) {
  std::string name(info.param.key);
  // GoogleTest names may hold only letters, digits and underscores, so "/app/index.html" becomes
  // "_app_index_html".
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
});

TEST(Assets, PathsWithoutAnEntryAre404) {
  // Near misses of real keys: lookup is exact, with no case folding, no added slash and no
  // resolving of "..".
  for (std::string_view path : {"/app/missing.js", "/fonts/Cubic_11.woff2", "app/index.html", "/APP/index.html",
                                "/app/index.html/", "/", "", "/app/../app/index.html"}) {
    EXPECT_FALSE(find(path)) << path;
    EXPECT_EQ(serve(path).status, 404) << path;
  }
}

TEST(Assets, ADamagedStreamIsAnErrorNotGarbage) {
  const auto entry = find("/app/index.html");
  ASSERT_TRUE(entry);
  std::vector<unsigned char> cut(entry->stored.begin(), entry->stored.begin() + entry->stored.size() / 2);
  const Entry damaged{entry->key, cut, entry->size};
  EXPECT_FALSE(decompress(damaged));
}

TEST(Assets, TheScriptHashIsInPolicySourceForm) {
  const std::string_view h = script_hash();
  EXPECT_TRUE(h.starts_with("'sha256-")) << h;
  EXPECT_TRUE(h.ends_with("'")) << h;
  // A SHA-256 digest is 32 bytes, which base64 writes as 44 characters with padding; the 9 around
  // them make 53.
  EXPECT_EQ(h.size(), std::string_view("'sha256-'").size() + 44);
}

}  // namespace
}  // namespace vt::assets
