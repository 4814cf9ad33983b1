#pragma once
// Addresses written as text, for the network tests.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/net/udp.h"

namespace vt::netif::fixture {

inline udp::Address ip(const char* text, std::uint16_t port = 0) {
  auto a = udp::Address::parse(text, port);
  EXPECT_TRUE(a) << text;
  return a.value_or(udp::Address());
}

}  // namespace vt::netif::fixture
