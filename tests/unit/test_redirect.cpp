// The redirect rules on their own: which responses are followed, and for a
// hop from one URL to another what the plan allows (follow, or the refusal
// that ends the send) and what the hop may carry. One table of hops; the
// integration suite RedirectRules shows each rule against real servers.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "redirect.h"

namespace {

using notify::RedirectVerdict;

constexpr RedirectVerdict kFollow = RedirectVerdict::kFollow;
constexpr RedirectVerdict kDowngrade = RedirectVerdict::kDowngrade;
constexpr RedirectVerdict kRefused = RedirectVerdict::kRefusedAddress;
constexpr RedirectVerdict kUnreadable = RedirectVerdict::kUnreadable;
constexpr RedirectVerdict kBadCredentials = RedirectVerdict::kBadCredentials;

constexpr const char *kHome = "http://cam.example:8080/hook";

struct HopCase {
    const char *name;
    const char *from;
    const char *to;
    long code;
    const char *configured;
    RedirectVerdict verdict;
    bool as_get;
    bool same_host;
    bool same_origin;
};
void PrintTo(const HopCase &c, std::ostream *os) { *os << c.name; }

const HopCase kHops[] = {
    // Where the hop leads, from the configured URL.
    {"SameOrigin", kHome, "http://cam.example:8080/next", 302, kHome, kFollow, false, true, true},
    {"HostNameInOtherCase", kHome, "http://CAM.Example:8080/next", 302, kHome, kFollow, false, true, true},
    {"OtherPort", kHome, "http://cam.example:8081/next", 302, kHome, kFollow, false, true, false},
    {"ToHttpsOnTheSameHost", kHome, "https://cam.example/next", 301, kHome, kFollow, false, true, false},
    {"OtherHost", kHome, "http://other.example:8080/next", 307, kHome, kFollow, false, false, false},
    {"SubdomainIsAnotherHost", kHome, "http://a.cam.example:8080/", 302, kHome, kFollow, false, false, false},
    // The scheme's port, written or not, is the same port.
    {"DefaultPortWrittenOut", "http://cam.example/a", "http://cam.example:80/b", 302, "http://cam.example/a",
     kFollow, false, true, true},
    {"HttpsDefaultPort", "https://cam.example/a", "https://cam.example:443/b", 308, "https://cam.example/a",
     kFollow, false, true, true},
    // The configured URL's user information is not part of its host.
    {"ConfiguredWithUserInformation", "http://u:p@cam.example:8080/a", "http://cam.example:8080/b", 302,
     "http://u:p@cam.example:8080/a", kFollow, false, true, true},
    // A later hop is judged against the configured URL, not the previous one.
    {"BackToTheConfiguredHost", "http://other.example/x", "http://cam.example:8080/back", 302, kHome, kFollow,
     false, true, true},
    {"AwayFromTheConfiguredHost", "http://cam.example:8080/x", "http://other.example/", 302,
     "http://cam.example:8080/x", kFollow, false, false, false},
    {"Ipv6SameHostOtherPort", "http://[2001:db8::1]:8080/a", "http://[2001:db8::1]:8081/b", 302,
     "http://[2001:db8::1]:8080/a", kFollow, false, true, false},

    // 303 becomes a GET; the other four keep the method.
    {"SeeOther", kHome, "http://cam.example:8080/next", 303, kHome, kFollow, true, true, true},
    {"MovedPermanently", kHome, "http://cam.example:8080/next", 301, kHome, kFollow, false, true, true},
    {"TemporaryRedirect", kHome, "http://cam.example:8080/next", 307, kHome, kFollow, false, true, true},
    {"PermanentRedirect", kHome, "http://cam.example:8080/next", 308, kHome, kFollow, false, true, true},

    // No step down from https, whatever the target's case or host.
    {"HttpsToHttp", "https://cam.example/a", "http://cam.example/b", 302, "https://cam.example/a", kDowngrade,
     false, true, false},
    {"HttpsToHttpUpperCase", "https://cam.example/a", "HTTP://cam.example/b", 307, "https://cam.example/a",
     kDowngrade, false, true, false},
    {"HttpsToHttpOnAnotherHost", "https://cam.example/a", "http://other.example/", 301,
     "https://cam.example/a", kDowngrade, false, false, false},
    // An http URL configured, the hop from an https URL it was sent to.
    {"DowngradeAfterAnUpgrade", "https://cam.example/a", "http://cam.example:8080/b", 302, kHome, kDowngrade,
     false, true, true},
    {"HttpsToHttps", "https://cam.example/a", "https://other.example/b", 302, "https://cam.example/a",
     kFollow, false, false, false},

    // The host rules of validation, on the host as libcurl reads it.
    {"Loopback", kHome, "http://127.0.0.1:8080/", 302, kHome, kRefused, false, false, false},
    {"LoopbackRange", kHome, "http://127.9.8.7/", 302, kHome, kRefused, false, false, false},
    {"Unspecified", kHome, "http://0.0.0.0/", 302, kHome, kRefused, false, false, false},
    {"Localhost", kHome, "http://LocalHost:8080/", 302, kHome, kRefused, false, false, false},
    {"Ipv6Loopback", kHome, "http://[::1]:8080/", 302, kHome, kRefused, false, false, false},
    {"Ipv4MappedLoopback", kHome, "http://[::ffff:127.0.0.1]/", 302, kHome, kRefused, false, false, false},
    {"HttpsLoopback", "https://cam.example/", "https://127.0.0.1/", 302, "https://cam.example/", kRefused,
     false, false, false},
    // Forms that only libcurl's reading turns into a loopback address: a
    // proxy would be asked for 127.0.0.1.
    {"HexadecimalLoopback", kHome, "http://0x7f.1/", 302, kHome, kRefused, false, false, false},
    {"DecimalLoopback", kHome, "http://2130706433/", 302, kHome, kRefused, false, false, false},
    {"ShortLoopback", kHome, "http://127.1:8080/", 302, kHome, kRefused, false, false, false},
    {"OctalLoopback", kHome, "http://0177.0.0.01/", 302, kHome, kRefused, false, false, false},
    {"OneOctalNumberLoopback", kHome, "http://017700000001/", 302, kHome, kRefused, false, false, false},
    {"ShortUnspecified", kHome, "http://0:8080/", 302, kHome, kRefused, false, false, false},
    {"PercentEncodedLoopback", kHome, "http://%31%32%37.0.0.1/", 302, kHome, kRefused, false, false, false},
    // A trailing dot names the same host.
    {"LocalhostWithTrailingDot", kHome, "http://localhost.:8080/", 302, kHome, kRefused, false, false, false},
    {"LoopbackWithTrailingDot", kHome, "http://127.0.0.1./", 302, kHome, kRefused, false, false, false},
    {"NameStartingWithDigits", kHome, "http://127.0.0.1.example.com/", 302, kHome, kFollow, false, false,
     false},
    {"ShortOtherAddress", kHome, "http://128.1/", 302, kHome, kFollow, false, false, false},
    // User information with a line break, in every part libcurl takes the
    // credentials from, also on the configured origin.
    {"LineBreakInUserName", kHome, "http://cam%0d%0aX-Injected:%20yes@other.example/", 302, kHome,
     kBadCredentials, false, false, false},
    {"LineBreakInPassword", kHome, "http://cam:pw%0D%0AX-Injected:%20yes@cam.example:8080/next", 307, kHome,
     kBadCredentials, false, true, true},
    {"LineFeedAloneInUserName", kHome, "http://cam%0a@other.example/", 301, kHome, kBadCredentials, false,
     false, false},
    {"CarriageReturnAloneInUserName", kHome, "https://cam%0d@other.example/", 308, kHome, kBadCredentials,
     false, false, false},
    {"HttpsLineBreakInUserName", "https://cam.example/", "https://a%0d%0ab@cam.example/", 302,
     "https://cam.example/", kBadCredentials, false, true, true},
    // Encoded bytes that are no line break pass.
    {"EncodedUserInformation", kHome, "http://c%40m:p%3a%20w@other.example/", 302, kHome, kFollow, false,
     false, false},
    // The loopback text as user information is not the host, and the other
    // way round.
    {"LoopbackAsUserInformation", kHome, "http://127.0.0.1@other.example/", 302, kHome, kFollow, false, false,
     false},
    {"LoopbackBehindUserInformation", kHome, "http://other.example@127.0.0.1/", 302, kHome, kRefused, false,
     false, false},
    {"LoopbackInThePath", kHome, "http://other.example/127.0.0.1", 302, kHome, kFollow, false, false, false},

    // Other schemes are left to libcurl's protocol list, which refuses them.
    {"OtherScheme", kHome, "ftp://cam.example/file", 302, kHome, kFollow, false, false, false},
    // Targets libcurl cannot read.
    {"RelativeTarget", kHome, "/next", 302, kHome, kUnreadable, false, false, false},
    {"EmptyTarget", kHome, "", 302, kHome, kUnreadable, false, false, false},
    {"NoTarget", kHome, nullptr, 302, kHome, kUnreadable, false, false, false},
    {"BadPort", kHome, "http://cam.example:99999/", 302, kHome, kUnreadable, false, false, false},
};

class RedirectPlan : public ::testing::TestWithParam<HopCase> {};

TEST_P(RedirectPlan, FollowsTheRules) {
    const HopCase &c = GetParam();
    const notify::RedirectPlan plan = notify::plan_redirect(c.from, c.to, c.code, c.configured);
    EXPECT_EQ(plan.verdict, c.verdict);
    if (c.verdict == kUnreadable)
        return;  // nothing else is read
    EXPECT_EQ(plan.as_get, c.as_get);
    EXPECT_EQ(plan.same_host, c.same_host);
    EXPECT_EQ(plan.same_origin, c.same_origin);
}

INSTANTIATE_TEST_SUITE_P(Hops, RedirectPlan, ::testing::ValuesIn(kHops),
                         [](const ::testing::TestParamInfo<HopCase> &hop) {
                             return std::string(hop.param.name);
                         });

TEST(RedirectCodes, OnlyTheFiveRedirectsAreFollowed) {
    for (long code : {301L, 302L, 303L, 307L, 308L}) {
        SCOPED_TRACE(code);
        EXPECT_TRUE(notify::is_followed_redirect(code));
    }
    // 300 and 304 have no single target, 305 and 306 are retired (RFC 9110,
    // section 15.4).
    for (long code : {0L, 200L, 204L, 300L, 304L, 305L, 306L, 309L, 310L, 399L, 401L}) {
        SCOPED_TRACE(code);
        EXPECT_FALSE(notify::is_followed_redirect(code));
    }
}

}  // namespace

namespace {

struct HopUrlCase {
    const char *target;
    const char *configured;
    bool same_origin;
    const char *expected;
};

// The user information of the configured URL goes along on its origin, as
// written; a target's own user information and other origins are left alone.
TEST(HopUrl, AddsTheConfiguredUserInformationOnlyOnItsOrigin) {
    const HopUrlCase cases[] = {
        {"http://cam.example:8080/b", "http://u:p@cam.example:8080/a", true, "http://u:p@cam.example:8080/b"},
        {"http://cam.example:8080/b", "http://u:p@cam.example:8080/a", false, "http://cam.example:8080/b"},
        {"https://cam.example/b?q=1", "https://u@cam.example/a", true, "https://u@cam.example/b?q=1"},
        // Still encoded (libcurl writes the hexadecimal digits in lower case).
        {"http://cam.example/b", "http://c%40m:p%3Ass@cam.example/a", true,
         "http://c%40m:p%3ass@cam.example/b"},
        {"http://[2001:db8::1]:8080/b", "http://u:p@[2001:db8::1]:8080/a", true,
         "http://u:p@[2001:db8::1]:8080/b"},
        // The target's own user information stays.
        {"http://x:y@cam.example:8080/b", "http://u:p@cam.example:8080/a", true,
         "http://x:y@cam.example:8080/b"},
        // Nothing to add.
        {"http://cam.example:8080/b", "http://cam.example:8080/a", true, "http://cam.example:8080/b"},
        // Unreadable URLs give the target as it is.
        {"http://cam.example:8080/b", "not a url", true, "http://cam.example:8080/b"},
        {"/relative", "http://u:p@cam.example/a", true, "/relative"},
    };
    for (const HopUrlCase &c : cases) {
        SCOPED_TRACE(std::string(c.target) + " from " + c.configured);
        gchar *url = notify::hop_url(c.target, c.configured, c.same_origin);
        ASSERT_NE(url, nullptr);
        EXPECT_STREQ(url, c.expected);
        g_free(url);
    }
    EXPECT_EQ(notify::hop_url(nullptr, "http://u:p@cam.example/a", true), nullptr);
}

}  // namespace
