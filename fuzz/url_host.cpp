// The URL host test of validation and the URL form that log lines show.
//
// Input: the URL (up to the first NUL).
//
// Checks: has_refused_host gives the answer of the host test applied to
// the host that is found here step by step (after the first "://", after
// the last "@" of the authority, inside "[...]" or up to a ":"); and
// display_url gives the URL with the user information of its authority
// left out, so that no "@" is left in the authority it shows; and
// read_ipv4_literal reads the whole input as glibc's inet_aton does, for
// every input without a blank (inet_aton ends its reading at one).
#include <arpa/inet.h>
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <string>

#include "address_rules.h"
#include "notify_internal.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &detail) {
    std::fprintf(stderr, "url_host: %s\n  %s\n", what, detail.c_str());
    std::abort();
}

// Authority of url as [begin, end), or false without "://".
bool authority_of(const std::string &url, size_t *begin, size_t *end) {
    size_t sep = url.find("://");
    if (sep == std::string::npos)
        return false;
    *begin = sep + 3;
    *end = url.find_first_of("/?#", *begin);
    if (*end == std::string::npos)
        *end = url.size();
    return true;
}

bool expected_refused(const std::string &url) {
    size_t begin = 0;
    size_t end = 0;
    if (!authority_of(url, &begin, &end))
        return false;
    const std::string authority = url.substr(begin, end - begin);
    size_t at = authority.rfind('@');
    std::string host = at == std::string::npos ? authority : authority.substr(at + 1);
    if (!host.empty() && host[0] == '[') {
        size_t close = host.find(']');
        if (close == std::string::npos)
            return false;
        host = host.substr(1, close - 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    if (host.empty())
        return false;
    return notify::is_refused_host(host.c_str());
}

// Where libcurl's lenient reading puts the authority of a URL without
// "://": after "scheme:/", or at the start of a text without blanks and
// control bytes; npos when it would not read the text as a URL.
size_t lenient_begin(const std::string &url) {
    size_t i = 0;
    if (!url.empty() && std::isalpha(static_cast<unsigned char>(url[0]))) {
        while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' ||
                                  url[i] == '-' || url[i] == '.'))
            ++i;
        if (i + 1 < url.size() && url[i] == ':' && url[i + 1] == '/')
            return i + 1;
    }
    for (unsigned char c : url)
        if (c <= ' ' || c == 0x7f)
            return std::string::npos;
    return 0;
}

std::string expected_display(const std::string &url) {
    size_t begin = 0;
    size_t end = 0;
    const bool has_separator = authority_of(url, &begin, &end);
    if (!has_separator)
        begin = lenient_begin(url);
    if (begin == std::string::npos)
        return url;
    // A scheme read leniently ("scheme:/...") is shown with "//" after it.
    const size_t colon = url.find(':');
    const std::string prefix = !has_separator && colon != std::string::npos && colon < begin
                                   ? url.substr(0, colon + 1) + "//"
                                   : std::string();
    // Slashes right after "://" come before the authority, as libcurl reads
    // "http:///user:password@host/".
    begin = url.find_first_not_of('/', begin);
    if (begin == std::string::npos)
        return url;
    end = url.find_first_of("/?#", begin);
    if (end == std::string::npos)
        end = url.size();
    size_t at = url.substr(begin, end - begin).rfind('@');
    if (at == std::string::npos)
        return url;
    return (prefix.empty() ? url.substr(0, begin) : prefix) + url.substr(begin + at + 1);
}

struct Known {
    const char *url;
    bool refused;
};

const Known kKnown[] = {
    {"http://127.0.0.1/", true},
    {"http://user:secret@127.0.0.2:8080/x", true},
    {"https://[::1]:443/", true},
    {"http://[::ffff:127.0.0.1]/", true},
    {"http://LocalHost/", true},
    {"http://0.0.0.0/", true},
    {"http://127.0.0.1@example.com/", false},
    {"http://example.com/127.0.0.1", false},
    {"http://198.18.0.1/", false},
    {"http://[2001:db8::1]/", false},
    {"no scheme", false},
    // IPv4 as a resolver reads it, and names with the root's dot
    {"http://127.1/", true},
    {"http://0x7f.0.0.1:80/", true},
    {"http://2130706433/", true},
    {"http://017700000001/", true},
    {"http://0/", true},
    {"http://localhost./", true},
    {"http://127.0.0.1./", true},
    {"http://128.1/", false},
    {"http://127.0.0.1.example.com/", false},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    for (const Known &k : kKnown)
        if (notify::has_refused_host(k.url) != k.refused)
            fail("wrong answer for a known URL", k.url);
    if (notify::has_refused_host(nullptr))
        fail("an absent URL is refused", "");
    if (notify::display_url(nullptr) != nullptr)
        fail("an absent URL is shown", "");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An exact-size heap copy, so that reading past the NUL is a report.
    const size_t len = strnlen(reinterpret_cast<const char *>(data), size);
    char *url = static_cast<char *>(std::malloc(len + 1));
    std::memcpy(url, data, len);
    url[len] = '\0';

    const bool refused = notify::has_refused_host(url);
    if (refused != expected_refused(url))
        fail(refused ? "refused a URL whose host is not refused" : "let through a URL whose host is refused",
             url);

    std::uint8_t bytes[4];
    const bool read = notify::read_ipv4_literal(url, len, bytes);
    bool blank = false;
    for (size_t i = 0; i < len; ++i)
        blank = blank || std::isspace(static_cast<unsigned char>(url[i])) != 0;
    in_addr glibc {};
    if (!blank && read != (inet_aton(url, &glibc) != 0))
        fail(read ? "read an IPv4 address that inet_aton refuses"
                  : "missed an IPv4 address that inet_aton reads",
             url);
    if (!blank && read && std::memcmp(bytes, &glibc, sizeof bytes) != 0)
        fail("read other bytes than inet_aton", url);

    gchar *shown_text = notify::display_url(url);
    if (shown_text == nullptr)
        fail("no display form", url);
    const std::string shown(shown_text);
    g_free(shown_text);
    if (shown != expected_display(url))
        fail("display form differs", shown + "\n  expected: " + expected_display(url));
    size_t begin = 0;
    size_t end = 0;
    if (authority_of(shown, &begin, &end) && shown.substr(begin, end - begin).find('@') != std::string::npos)
        fail("user information left in the display form", shown);

    std::free(url);
    return 0;
}
