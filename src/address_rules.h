// The one rule set for addresses that notifications must never reach: the
// loopback and unspecified addresses of IPv4 and IPv6, including their
// IPv4-mapped and IPv4-compatible forms. Used by the URL host check of
// validation and by the socket guard of HTTP(S) handles. And the allow-list
// of mail and POP3 server hosts and of ports.
#pragma once

#include <cstddef>
#include <cstdint>

namespace notify {

// b: the four address bytes in network order. True for 127.0.0.0/8 and 0.0.0.0.
bool is_refused_ipv4(const std::uint8_t b[4]) noexcept;

// b: the sixteen address bytes in network order. True for ::, ::1, an
// IPv4-mapped address whose IPv4 part is refused, and an IPv4-compatible
// address (value >= 2) inside 127.0.0.0/8.
bool is_refused_ipv6(const std::uint8_t b[16]) noexcept;

// Reads [text, text + len) as an IPv4 address the way inet_aton(3) does, so
// as a name lookup or a proxy takes it: one to four numbers separated by
// dots, each decimal, octal (a leading 0) or hexadecimal (0x or 0X); the
// last number fills the bytes that are left ("127.1" is 127.0.0.1,
// "2130706433" too), each one before it a byte. Nothing else may follow (no
// blank, unlike inet_aton). b: the four bytes in network order. False (b
// unspecified) when the text is no such address.
bool read_ipv4_literal(const char *text, std::size_t len, std::uint8_t b[4]) noexcept;

// The test of a host name: true when host (as written in a URL, without
// brackets, not percent-decoded), less one trailing dot, is "localhost" in
// any ASCII case or an IPv4 address as read_ipv4_literal reads it that
// is_refused_ipv4 refuses, or when host is an IPv6 address that
// is_refused_ipv6 refuses. ("localhost." and "127.1." are the same hosts to
// a resolver: the root of the name space is written or left out.)
bool is_refused_host(const char *host) noexcept;

// The test of a whole URL: finds its host (in the authority as written after
// the first "://", after the authority's last "@"; inside "[...]" for IPv6)
// and applies is_refused_host. False when the URL has no host to test.
bool has_refused_host(const char *url) noexcept;

// The test of a URL that a transfer or a proxy will be given:
// has_refused_host, or is_refused_host on the host that libcurl's own URL
// parser reads from it (url_host: percent-decoded, its IPv4 forms written
// out), so that no reading of the text reaches a refused host.
bool is_refused_url(const char *url) noexcept;

// The allow-list of the servers the mail side names in its URLs, so that no
// parameter can add user information, a path or another host to them.
//
// A server host: a DNS name (letters, digits, hyphens and dots, which covers
// IPv4 literals) or an IPv6 literal, bare or in brackets. With
// port_allowed, a name or a bracketed literal may be followed by ":" and a
// port (a stored "mail.example.com:587" with an empty port parameter).
// False for nullptr and "".
bool is_valid_server_host(const char *host, bool port_allowed) noexcept;

// A port: 1 to 65535 in decimal digits (leading zeros allowed). False for
// nullptr and "".
bool is_valid_port(const char *text) noexcept;

}  // namespace notify
