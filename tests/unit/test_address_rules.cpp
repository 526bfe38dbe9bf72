// The loopback and unspecified address rules: one table of addresses judged
// through every entry point (raw bytes as the socket guard sees them, the host
// text, and a URL as validation sees it), and the host extraction from URLs.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "address_rules.h"

namespace {

struct AddressCase {
    const char *text;
    bool refused;
};

const AddressCase kIpv4Cases[] = {
    {"127.0.0.1", true},  {"127.0.0.0", true},   {"127.255.255.254", true},  {"127.10.20.30", true},
    {"0.0.0.0", true},    {"10.0.0.1", false},   {"0.0.0.1", false},         {"126.255.255.255", false},
    {"128.0.0.1", false}, {"198.18.0.1", false}, {"255.255.255.255", false},
};

const AddressCase kIpv6Cases[] = {
    {"::", true},
    {"::1", true},
    {"0:0:0:0:0:0:0:1", true},
    {"::ffff:127.0.0.1", true},
    {"::ffff:127.1.2.3", true},
    {"::ffff:0.0.0.0", true},
    {"::127.0.0.1", true},
    {"::127.255.255.255", true},
    {"::ffff:10.0.0.1", false},
    {"::ffff:0.0.0.1", false},
    {"::10.0.0.1", false},
    {"::0.0.0.2", false},  // IPv4-compatible, but not inside 127.0.0.0/8
    {"::2", false},
    {"::1:0", false},
    {"::fffe:127.0.0.1", false},  // neither mapped nor compatible
    {"::1:ffff:127.0.0.1", false},
    {"64:ff9b::127.0.0.1", false},
    {"fe80::1", false},
    {"2001:db8::1", false},
    {"1::", false},
    {"ff02::1", false},
};

std::string url_for(const std::string &host) { return "http://" + host + "/notify"; }

TEST(AddressRules, Ipv4RulesAgreeForBytesHostTextAndUrl) {
    for (const auto &c : kIpv4Cases) {
        SCOPED_TRACE(c.text);
        std::uint8_t b[4];
        ASSERT_EQ(inet_pton(AF_INET, c.text, b), 1);
        EXPECT_EQ(notify::is_refused_ipv4(b), c.refused);
        EXPECT_EQ(notify::is_refused_host(c.text), c.refused);
        EXPECT_EQ(notify::has_refused_host(url_for(c.text).c_str()), c.refused);
        EXPECT_EQ(notify::has_refused_host(url_for(std::string(c.text) + ":8080").c_str()), c.refused);
    }
}

TEST(AddressRules, Ipv6RulesAgreeForBytesHostTextAndUrl) {
    for (const auto &c : kIpv6Cases) {
        SCOPED_TRACE(c.text);
        std::uint8_t b[16];
        ASSERT_EQ(inet_pton(AF_INET6, c.text, b), 1);
        EXPECT_EQ(notify::is_refused_ipv6(b), c.refused);
        EXPECT_EQ(notify::is_refused_host(c.text), c.refused);
        const std::string bracketed = std::string("[") + c.text + "]";
        EXPECT_EQ(notify::has_refused_host(url_for(bracketed).c_str()), c.refused);
        EXPECT_EQ(notify::has_refused_host(url_for(bracketed + ":443").c_str()), c.refused);
    }
}

TEST(AddressRules, MappedAddressIsJudgedByItsIpv4PartForEveryIpv4Case) {
    for (const auto &c : kIpv4Cases) {
        SCOPED_TRACE(c.text);
        std::uint8_t b[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        ASSERT_EQ(inet_pton(AF_INET, c.text, b + 12), 1);
        EXPECT_EQ(notify::is_refused_ipv6(b), c.refused);
    }
}

TEST(AddressRules, HostTextRules) {
    const AddressCase cases[] = {
        {"localhost", true},
        {"LocalHost", true},
        {"LOCALHOST", true},
        // The trailing dot names the same host.
        {"localhost.", true},
        {"LOCALHOST.", true},
        {"127.0.0.1.", true},
        {"127.1.", true},
        {"localhost..", false},  // no name at all
        {".", false},
        {"localhost.example.com", false},
        {"mylocalhost", false},
        {"example.com.", false},
        {"127.0.0.1 ", false},
        {" 127.0.0.1", false},
        {"[::1]", false},            // brackets belong to the URL, not the host
        {"::1%25lo", false},         // zone index: no address for inet_pton
        {"::1.", false},             // IPv6 takes no trailing dot
        {"%31%32%37.0.0.1", false},  // not percent-decoded here (is_refused_url decodes)
        {"example.com", false},
        {"", false},
        {"::", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(notify::is_refused_host(c.text), c.refused);
    }
    EXPECT_FALSE(notify::is_refused_host(nullptr));
}

// IPv4 literals as inet_aton reads them, which is how a resolver or a proxy
// reads a host name: the plug-in's reading gives glibc's bytes for every
// text inet_aton takes (and takes no text it does not), and the host rule
// refuses exactly the loopback and unspecified ones.
TEST(AddressRules, Ipv4LiteralsAreReadAsInetAtonReadsThem) {
    struct LiteralCase {
        const char *text;
        bool address;  // inet_aton takes it
        bool refused;
    } cases[] = {
        // loopback and unspecified, in every form
        {"127.1", true, true},
        {"127.0.1", true, true},
        {"0x7f.0.0.1", true, true},
        {"0X7F.1", true, true},
        {"017700000001", true, true},
        {"2130706433", true, true},
        {"0x7f000001", true, true},
        {"0177.0.0.01", true, true},
        {"127.0.0.01", true, true},
        {"127.0x0.0.0xff", true, true},
        {"127.16777215", true, true},  // 127.255.255.255
        {"0", true, true},
        {"0x0", true, true},
        {"00", true, true},
        {"0.0", true, true},
        // other addresses pass
        {"128.1", true, false},
        {"10.0.0.1", true, false},
        {"0x80.1", true, false},
        {"2130706431", true, false},  // 126.255.255.255
        {"2130706432", true, true},   // 127.0.0.0
        {"1", true, false},           // 0.0.0.1
        {"198.18.0.1", true, false},
        {"4294967295", true, false},  // 255.255.255.255
        // no IPv4 address: names that merely start with digits, and numbers
        // out of range or malformed
        {"127.0.0.1.example.com", false, false},
        {"127x", false, false},
        {"1e2", false, false},
        {"127.0.0.1.1", false, false},
        {"127..1", false, false},
        {".127.1", false, false},
        {"08.1", false, false},  // 8 is no octal digit
        {"0x", false, false},
        {"0x.1", false, false},
        {"0xg", false, false},
        {"127.0.0.256", false, false},
        {"256.1", false, false},
        {"127.16777216", false, false},
        {"4294967296", false, false},
        {"99999999999999999999", false, false},
        {"+127.1", false, false},
        {"127.-1", false, false},
        {"", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::uint8_t b[4] = {};
        const bool read = notify::read_ipv4_literal(c.text, std::strlen(c.text), b);
        in_addr expected {};
        ASSERT_EQ(inet_aton(c.text, &expected) != 0, c.address) << "the table disagrees with inet_aton";
        EXPECT_EQ(read, c.address);
        if (read && c.address) {
            EXPECT_EQ(std::memcmp(b, &expected, 4), 0);
        }
        EXPECT_EQ(notify::is_refused_host(c.text), c.refused);
        EXPECT_EQ(notify::has_refused_host(url_for(std::string(c.text) + ":8080").c_str()), c.refused);
        EXPECT_EQ(notify::is_refused_url(url_for(c.text).c_str()), c.refused);
    }
    // Only the span is read: what follows it does not count.
    std::uint8_t b[4] = {};
    EXPECT_TRUE(notify::read_ipv4_literal("127.1:8080", 5, b));
    EXPECT_FALSE(notify::read_ipv4_literal("127.1", 0, b));
}

// The host as libcurl reads it counts too: percent-encoded hosts, which
// libcurl decodes, and URLs without "://", whose scheme it guesses.
TEST(AddressRules, UrlsAreJudgedAlsoByLibcurlsReadingOfTheirHost) {
    const AddressCase cases[] = {
        {"http://%31%32%37.0.0.1:8080/", true},
        {"http://%6cocalhost/", true},
        {"http://LOCALHOST./x", true},
        {"http://u%0d%0a:p@127.1/", true},
        {"127.1:8080/x", true},  // the scheme guessed
        {"http:/127.1/", true},
        {"http:///127.1/", true},      // an extra slash before the authority
        {"http://[::1%25lo]/", true},  // the zone left out
        {"http://[::1]:80/", true},
        {"http://[::ffff:7f00:1]/", true},
        {"http://%31%32%38.0.0.1/", false},  // 128.0.0.1
        {"http://127.0.0.1.example.com/", false},
        {"http://localhost.example.com./", false},
        {"http://198.18.0.1/", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(notify::is_refused_url(c.text), c.refused);
    }
    EXPECT_FALSE(notify::is_refused_url(nullptr));
}

TEST(AddressRules, UrlHostExtraction) {
    const AddressCase cases[] = {
        // user information before the host
        {"http://user@127.0.0.1/", true},
        {"http://user:secret@localhost:8080/x", true},
        {"http://a@b@127.0.0.1/", true},  // the last "@" counts
        {"http://user:p@ss@[::1]:80/", true},
        {"http://127.0.0.1@example.com/", false},
        // the authority ends at "/", "?" or "#"
        {"http://127.0.0.1?x=1", true},
        {"http://127.0.0.1#top", true},
        {"http://localhost", true},
        {"http://example.com/p@127.0.0.1", false},
        {"http://example.com/?u=a@localhost", false},
        {"http://example.com#@localhost", false},
        {"http://example.com:80@localhost/", true},  // everything up to the last "@" is user information
        // ports and brackets
        {"http://localhost:80:90/", true},
        {"http://[::1]x/", true},  // up to the first "]"
        {"http://[::1", false},    // no closing bracket: not tested
        {"http://[::1/]", false},  // the "]" lies outside the authority
        {"http://[]/", false},
        {"http://[localhost]/", true},
        {"http://[v1.x]/", false},
        // empty hosts and URLs without "://"
        {"http:///path", false},
        {"http://@/", false},
        {"http://:8080/", false},
        {"http://", false},
        {"localhost", false},
        {"127.0.0.1/notify", false},
        {"", false},
        // the first "://" starts the authority, whatever the scheme
        {"ftp://127.0.0.1/", true},
        {"x://localhost", true},
        {"http://example.com/redirect?to=http://127.0.0.1/", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(notify::has_refused_host(c.text), c.refused);
    }
    EXPECT_FALSE(notify::has_refused_host(nullptr));
}

// ---- the allow-list of mail and POP3 servers and of ports ----------------------------

TEST(ServerAllowList, Hosts) {
    struct Case {
        const char *host;
        bool alone;      // accepted when the port parameter is set
        bool with_port;  // accepted when it is empty (the host may carry ":port")
    } cases[] = {
        {"mail.example.com", true, true},
        {"mail-1.example.com.", true, true},
        {"MAIL", true, true},
        {"198.18.0.1", true, true},
        {"2001:db8::1", true, true},  // bare IPv6: its colons are no port
        {"::ffff:198.18.0.1", true, true},
        {"[2001:db8::1]", true, true},
        {"mail.example.com:587", false, true},
        {"198.18.0.1:25", false, true},
        {"[2001:db8::1]:2525", false, true},
        {"mail.example.com:0", false, false},
        {"mail.example.com:65536", false, false},
        {"mail.example.com:", false, false},
        {"mail.example.com:25:26", false, false},
        {"mail.example.com:+25", false, false},
        {"2001:db8::1:99999", false, false},  // neither an address nor a name with a port
        {"user@mail.example.com", false, false},
        {"mail.example.com/path", false, false},
        {"mail.example.com?x", false, false},
        {"mail.example.com#x", false, false},
        {"mail example.com", false, false},
        {"mail.example.com\r\nRSET", false, false},
        {"mail_1.example.com", false, false},
        {"m%41il.example.com", false, false},
        {"[mail.example.com]", false, false},
        {"[2001:db8::1", false, false},
        {"[2001:db8::1]x", false, false},
        {"fe80::1%eth0", false, false},  // no zone identifiers
        {"", false, false},
        {nullptr, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host != nullptr ? c.host : "(null)");
        EXPECT_EQ(notify::is_valid_server_host(c.host, false), c.alone);
        EXPECT_EQ(notify::is_valid_server_host(c.host, true), c.with_port);
    }
}

TEST(ServerAllowList, Ports) {
    struct Case {
        const char *port;
        bool valid;
    } cases[] = {
        {"1", true},
        {"25", true},
        {"0025", true},
        {"65535", true},
        {"0", false},
        {"65536", false},
        {"-25", false},
        {"+25", false},
        {" 25", false},
        {"25 ", false},
        {"0x19", false},
        {"2.5", false},
        {"", false},
        {nullptr, false},
        {"25@127.0.0.1:2516", false},
        {"99999999999999999999999", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.port != nullptr ? c.port : "(null)");
        EXPECT_EQ(notify::is_valid_port(c.port), c.valid);
    }
}

}  // namespace
