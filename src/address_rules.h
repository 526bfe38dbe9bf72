// The one rule set for addresses that notifications must never reach: the
// loopback and unspecified addresses of IPv4 and IPv6, including their
// IPv4-mapped and IPv4-compatible forms. Used by the URL host check of
// validation and by the socket guard of HTTP(S) handles. And the allow-list
// of mail and POP3 server hosts and of ports.
#pragma once

#include <cstdint>

namespace notify {

// b: the four address bytes in network order. True for 127.0.0.0/8 and 0.0.0.0.
bool is_refused_ipv4(const std::uint8_t b[4]) noexcept;

// b: the sixteen address bytes in network order. True for ::, ::1, an
// IPv4-mapped address whose IPv4 part is refused, and an IPv4-compatible
// address (value >= 2) inside 127.0.0.0/8.
bool is_refused_ipv6(const std::uint8_t b[16]) noexcept;

// The test of a host name: true when host (as written in a URL, without
// brackets, not percent-decoded) is "localhost" in any ASCII case, or a
// strict dotted-decimal IPv4 address or an IPv6 address that the rules above
// refuse.
bool is_refused_host(const char *host) noexcept;

// The test of a whole URL: finds its host (in the authority as written after
// the first "://", after the authority's last "@"; inside "[...]" for IPv6)
// and applies is_refused_host. False when the URL has no host to test.
bool has_refused_host(const char *url) noexcept;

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
