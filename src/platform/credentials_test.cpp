#include "platform/credentials.h"

#include <gtest/gtest.h>

namespace vt::credentials {
namespace {

TEST(Credentials, EntriesAreKeptPerServiceAndOutliveTheStore) {
  auto a = memory_store("test.a");
  auto b = memory_store("test.b");
  EXPECT_EQ(a->read().value(), std::nullopt);
  ASSERT_TRUE(a->write("token-1"));
  EXPECT_EQ(a->read().value(), "token-1");
  EXPECT_EQ(b->read().value(), std::nullopt);
  a.reset();
  auto again = memory_store("test.a");
  EXPECT_EQ(again->read().value(), "token-1");
  ASSERT_TRUE(again->write("token-2"));
  EXPECT_EQ(again->read().value(), "token-2");
  ASSERT_TRUE(again->remove());
  EXPECT_EQ(again->read().value(), std::nullopt);
  EXPECT_TRUE(again->remove());  // removing nothing is fine
}

}  // namespace
}  // namespace vt::credentials
