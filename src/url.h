// URLs as the plug-in reads them: the authority of a URL and the form of a
// URL that log lines and failure texts show (the plug-in's own rules), and
// the user information of a URL as libcurl's parser finds it.
#pragma once

#include <glib.h>

namespace notify {

// How leniently a URL is read. libcurl takes "scheme:///user:password@host"
// (extra slashes before the authority), "scheme:/user:password@host" and,
// guessing the scheme, "user:password@host" as user information and host,
// so the user-information rules read URLs that way (kSkip); the host rule of
// validation reads the authority as written after "://" (kKeep).
enum class ExtraSlashes { kSkip, kKeep };

// The authority of a URL: [begin, end) after "://" (and, with kSkip, after
// any further slashes) up to the first "/", "?", "#" or the end; at is the
// last "@" inside it, or nullptr when it has none.
struct UrlAuthority {
    const char *begin = nullptr;
    const char *end = nullptr;
    const char *at = nullptr;
};

// Finds the authority of url; false for nullptr, for a URL without "://"
// with kKeep, and with kSkip for a text without "://" that holds a blank or
// a control byte (no URL libcurl would read).
bool split_authority(const char *url, ExtraSlashes slashes, UrlAuthority *authority) noexcept;

// url without its user information, as a g_free()d text (nullptr for
// nullptr): everything from the start of the authority (read with kSkip) up
// to and including its last "@" is left out; a text without an authority is
// shown unchanged.
gchar *display_url(const char *url) noexcept;

// What the user information of a URL holds, read by libcurl's own URL
// parser as libcurl reads CURLOPT_URL and CURLOPT_PROXY (a missing scheme is
// guessed, any scheme is accepted), so that it sees the user name, password
// and login options exactly where libcurl will take them from.
enum class UrlCredentials {
    kNone,        // nullptr, or user information without a line break (or none)
    kLineBreak,   // the user name, password or options hold a CR or LF after
                  // percent-decoding, or cannot be decoded
    kUnparsable,  // libcurl's parser refuses the URL
};
UrlCredentials url_credentials(const char *url) noexcept;

// The host of url as libcurl's URL parser reads it for a transfer (a
// missing scheme guessed, any scheme accepted): percent-decoded, an IPv4
// address in any of its forms written out as dotted decimal by libcurl 7.77
// and later, an IPv6 literal without its brackets (and without a zone). A
// g_free()d text; nullptr for nullptr, a URL the parser refuses and one
// without a host.
gchar *url_host(const char *url) noexcept;

}  // namespace notify
