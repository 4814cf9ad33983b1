/*
 * Checks the rules that sort an address into navigate, open_external or refuse. A table of
 * addresses runs through decide and may_open with one fixed identity, so the two functions are
 * held to the same answer for every row. Two separate tests cover what the table cannot: an
 * identity without a mail address, and is_own, which looks at origin alone.
 */
#include "shell/navigation.h"

#include <gtest/gtest.h>

#include <string>

namespace vt::navigation {
namespace {

const Own kOwn{"vantrelo", "localhost", "help@example.org"};

struct Case {
  // Becomes the suffix of the generated test name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  std::string_view url;
  Decision decision;
};

class NavigationCase : public ::testing::TestWithParam<Case> {};

TEST_P(NavigationCase, Decides) {
  const Case& c = GetParam();
  EXPECT_EQ(decide(c.url, kOwn), c.decision) << c.url;
  // may_open has to be true for open_external alone: about:blank may be navigated to, yet must not
  // be handed to the system's opener.
  EXPECT_EQ(may_open(c.url, kOwn), c.decision == Decision::open_external) << c.url;
}

INSTANTIATE_TEST_SUITE_P(
    Table, NavigationCase,
    ::testing::Values(
        Case{"own_page", "vantrelo://localhost/app/index.html", Decision::navigate},
        Case{"own_page_upper_case", "VANTRELO://LocalHost/app/index.html#x", Decision::navigate},
        Case{"own_scheme_other_host", "vantrelo://elsewhere/app/index.html", Decision::refuse},
        Case{"foreign_https", "https://example.com/help?q=1", Decision::open_external},
        Case{"foreign_https_with_user", "https://user@example.com/", Decision::open_external},
        Case{"foreign_http", "http://example.com/", Decision::refuse},
        Case{"http_loopback", "http://127.0.0.1:8080/auth", Decision::open_external},
        Case{"http_localhost", "http://localhost:9/x", Decision::open_external},
        Case{"http_v6_loopback", "http://[::1]:9/x", Decision::open_external},
        Case{"http_userinfo_disguise", "http://127.0.0.1@example.com/", Decision::refuse},
        Case{"http_loopback_range", "http://127.8.9.10:1/", Decision::open_external},
        Case{"http_loopback_lookalike", "http://127.example.com/", Decision::refuse},
        Case{"http_loopback_subdomain", "http://127.0.0.1.example.com/", Decision::refuse},
        Case{"https_no_host", "https:///path", Decision::refuse},
        Case{"mail_support", "mailto:help@example.org?subject=x", Decision::open_external},
        Case{"mail_support_case", "MAILTO:Help@Example.org", Decision::open_external},
        Case{"mail_other", "mailto:someone@example.org", Decision::refuse},
        Case{"mail_copy_to_another", "mailto:help@example.org?subject=x&cc=a@b.c", Decision::refuse},
        Case{"mail_blind_copy", "mailto:help@example.org?BCC=a@b.c", Decision::refuse},
        Case{"mail_more_recipients", "mailto:help@example.org?to=a@b.c", Decision::refuse},
        Case{"mail_two_addresses", "mailto:help@example.org,someone@example.org", Decision::refuse},
        Case{"about_blank", "about:blank", Decision::navigate},
        Case{"data_url", "data:text/html,hi", Decision::navigate},
        Case{"file", "file:///etc/passwd", Decision::refuse},
        Case{"javascript", "javascript:alert(1)", Decision::refuse},
        Case{"javascript_mixed_case", "JavaScript:alert(1)", Decision::refuse},
        Case{"other_scheme", "ms-settings:sound", Decision::refuse},
        Case{"no_scheme", "index.html", Decision::refuse},
        Case{"empty", "", Decision::refuse}),
    [](const auto& info) { return std::string(info.param.name); });

// A bare "mailto:" has an empty recipient, which equals the empty configured address. Comparing
// the two alone would accept it, so the empty setting must refuse first.
TEST(Navigation, MailLinksAreRefusedWhenNoSupportAddressIsConfigured) {
  const Own none{"vantrelo", "localhost", ""};
  EXPECT_EQ(decide("mailto:help@example.org", none), Decision::refuse);
  EXPECT_EQ(decide("mailto:", none), Decision::refuse);
}

TEST(Navigation, OwnPagesAreRecognisedByTheirOrigin) {
  EXPECT_TRUE(is_own("vantrelo://localhost/app/index.html", kOwn));
  EXPECT_FALSE(is_own("https://localhost/app/index.html", kOwn));
  EXPECT_FALSE(is_own("about:blank", kOwn));
  EXPECT_FALSE(is_own("", kOwn));
}

}  // namespace
}  // namespace vt::navigation
