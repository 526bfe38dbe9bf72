// Loopback and unspecified address rules, shared by the URL host check of
// validation and by the socket guard of HTTP(S) handles; the allow-list of
// server hosts and ports.
#include "address_rules.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include <glib.h>

#include "raii.h"
#include "url.h"

namespace notify {

namespace {

bool all_zero(const std::uint8_t *b, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i)
        if (b[i] != 0)
            return false;
    return true;
}

bool ascii_iequals(const char *a, std::size_t len, const char *b) noexcept {
    if (std::strlen(b) != len)
        return false;
    for (std::size_t i = 0; i < len; ++i) {
        unsigned char ca = static_cast<unsigned char>(a[i]);
        unsigned char cb = static_cast<unsigned char>(b[i]);
        if (ca >= 'A' && ca <= 'Z')
            ca = static_cast<unsigned char>(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z')
            cb = static_cast<unsigned char>(cb - 'A' + 'a');
        if (ca != cb)
            return false;
    }
    return true;
}

// The host test on the text [host, host + len).
bool is_refused_host_span(const char *host, std::size_t len) noexcept {
    // A name with its trailing dot (the root) is the same name to a resolver.
    const std::size_t name_len = len > 1 && host[len - 1] == '.' ? len - 1 : len;
    if (ascii_iequals(host, name_len, "localhost"))
        return true;
    std::uint8_t v4[4];
    if (read_ipv4_literal(host, name_len, v4))
        return is_refused_ipv4(v4);
    // Every address text that inet_pton accepts is shorter than this
    // (at most 45 characters for IPv6 with an embedded IPv4 part).
    char text[64];
    if (len >= sizeof text)
        return false;
    std::memcpy(text, host, len);
    text[len] = '\0';
    std::uint8_t v6[16];
    if (inet_pton(AF_INET6, text, v6) == 1)
        return is_refused_ipv6(v6);
    return false;
}

// The value of a hexadecimal, decimal or octal digit, or 16 for any other
// character.
unsigned digit_value(char c) noexcept {
    if (g_ascii_isdigit(c))
        return static_cast<unsigned>(c - '0');
    if (g_ascii_isxdigit(c))
        return static_cast<unsigned>(g_ascii_tolower(c) - 'a' + 10);
    return 16;
}

// The characters of a DNS name as the allow-list takes it.
constexpr const char kNameChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-.";

bool is_ipv6_literal(const char *text, std::size_t len) noexcept {
    char copy[64];
    if (len == 0 || len >= sizeof copy)
        return false;
    std::memcpy(copy, text, len);
    copy[len] = '\0';
    std::uint8_t v6[16];
    return inet_pton(AF_INET6, copy, v6) == 1;
}

}  // namespace

bool read_ipv4_literal(const char *text, std::size_t len, std::uint8_t b[4]) noexcept {
    // The largest value of the last number after 0 to 3 numbers with dots.
    constexpr std::uint32_t kLastMax[4] = {0xFFFFFFFFu, 0xFFFFFFu, 0xFFFFu, 0xFFu};
    std::uint32_t value = 0;
    std::size_t parts = 0;  // the numbers before the last one
    std::size_t i = 0;
    bool valid = true;
    for (;;) {
        // Each number starts with a digit: no sign, no blank.
        if (i >= len || !g_ascii_isdigit(text[i])) {
            valid = false;
            break;
        }
        unsigned base = 10;
        if (text[i] == '0') {
            base = 8;
            if (i + 1 < len && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
                base = 16;
                i += 2;
                // "0x" without a digit is no number.
                if (i >= len || digit_value(text[i]) >= base) {
                    valid = false;
                    break;
                }
            }
        }
        std::uint64_t number = 0;
        for (; i < len && digit_value(text[i]) < base; ++i) {
            number = number * base + digit_value(text[i]);
            if (number > 0xFFFFFFFFu) {
                valid = false;
                break;
            }
        }
        if (!valid)
            break;
        value = static_cast<std::uint32_t>(number);
        if (i == len)
            break;
        // Only a dot may follow a number, after at most three of them, each
        // a byte.
        if (text[i] != '.' || parts == 3 || value > 0xFF) {
            valid = false;
            break;
        }
        b[parts++] = static_cast<std::uint8_t>(value);
        ++i;
    }
    if (!valid || value > kLastMax[parts])
        return false;
    for (std::size_t k = 3; k >= parts; --k) {
        b[k] = static_cast<std::uint8_t>(value & 0xFF);
        value >>= 8;
        if (k == 0)
            break;
    }
    return true;
}

bool is_valid_port(const char *text) noexcept {
    if (text == nullptr || *text == '\0')
        return false;
    unsigned long value = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (!g_ascii_isdigit(*c))
            return false;
        value = value * 10 + static_cast<unsigned long>(*c - '0');
        if (value > 65535)
            return false;
    }
    return value >= 1;
}

bool is_valid_server_host(const char *host, bool port_allowed) noexcept {
    if (host == nullptr || *host == '\0')
        return false;
    const std::size_t len = std::strlen(host);
    // A bare IPv6 literal first: its colons are no port separator.
    if (is_ipv6_literal(host, len))
        return true;
    const char *host_end = nullptr;
    if (*host == '[') {
        const char *close = std::strchr(host, ']');
        if (close == nullptr || !is_ipv6_literal(host + 1, static_cast<std::size_t>(close - host - 1)))
            return false;
        host_end = close + 1;
    } else {
        host_end = host + std::strspn(host, kNameChars);
        if (host_end == host)
            return false;
    }
    if (*host_end == '\0')
        return true;
    return port_allowed && *host_end == ':' && is_valid_port(host_end + 1);
}

bool is_refused_ipv4(const std::uint8_t b[4]) noexcept { return b[0] == 127 || all_zero(b, 4); }

bool is_refused_ipv6(const std::uint8_t b[16]) noexcept {
    // :: and ::1
    if (all_zero(b, 15) && (b[15] == 0 || b[15] == 1))
        return true;
    // ::ffff:a.b.c.d, judged by its IPv4 part.
    if (all_zero(b, 10) && b[10] == 0xFF && b[11] == 0xFF)
        return is_refused_ipv4(b + 12);
    // ::a.b.c.d, IPv4-compatible, inside 127.0.0.0/8. Such a value is always 2
    // or more; the values 0 and 1 are :: and ::1 above.
    if (all_zero(b, 12))
        return b[12] == 127;
    return false;
}

bool is_refused_host(const char *host) noexcept {
    if (host == nullptr)
        return false;
    return is_refused_host_span(host, std::strlen(host));
}

bool has_refused_host(const char *url) noexcept {
    UrlAuthority authority;
    if (!split_authority(url, ExtraSlashes::kKeep, &authority))
        return false;

    const char *host = authority.at != nullptr ? authority.at + 1 : authority.begin;
    if (host >= authority.end)
        return false;  // no host written
    const char *host_end;
    if (*host == '[') {
        ++host;
        host_end =
            static_cast<const char *>(std::memchr(host, ']', static_cast<std::size_t>(authority.end - host)));
        if (host_end == nullptr)
            return false;  // unclosed bracket: nothing to test
    } else {
        host_end =
            static_cast<const char *>(std::memchr(host, ':', static_cast<std::size_t>(authority.end - host)));
        if (host_end == nullptr)
            host_end = authority.end;
    }
    if (host_end == host)
        return false;
    return is_refused_host_span(host, static_cast<std::size_t>(host_end - host));
}

bool is_refused_url(const char *url) noexcept {
    if (has_refused_host(url))
        return true;
    GCharPtr host(url_host(url));
    return host && is_refused_host(host.get());
}

}  // namespace notify
