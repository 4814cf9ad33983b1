#include "platform/credentials.h"

#include <gtest/gtest.h>

namespace vt::credentials {
namespace {

TEST(Credentials, AMemoryStoreStartsEmptyAndKeepsTheLastWrite) {
  auto a = memory_store();
  auto b = memory_store();
  EXPECT_EQ(a->read().value(), std::nullopt);
  ASSERT_TRUE(a->write("token-1"));
  ASSERT_TRUE(a->write("token-2"));
  EXPECT_EQ(a->read().value(), "token-2");
  EXPECT_EQ(b->read().value(), std::nullopt);  // each store is its own
  ASSERT_TRUE(a->remove());
  EXPECT_EQ(a->read().value(), std::nullopt);
  EXPECT_TRUE(a->remove());  // removing nothing is fine
}

}  // namespace
}  // namespace vt::credentials
