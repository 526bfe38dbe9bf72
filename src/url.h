// URLs as the plug-in reads them itself: the authority of a URL, its user
// information, and the form of a URL that log lines and failure texts show.
#pragma once

#include <glib.h>

namespace notify {

// Whether slashes right after "://" belong to the authority search.
// libcurl takes "scheme:///user:password@host" (extra slashes before the
// authority) as user information and host, so the user-information rules
// skip them; the host rule of validation reads the authority as written.
enum class ExtraSlashes { kSkip, kKeep };

// The authority of a URL: [begin, end) after "://" (and, with kSkip, after
// any further slashes) up to the first "/", "?", "#" or the end; at is the
// last "@" inside it, or nullptr when it has none.
struct UrlAuthority {
    const char *begin = nullptr;
    const char *end = nullptr;
    const char *at = nullptr;
};

// Finds the authority of url; false for nullptr or a URL without "://".
bool split_authority(const char *url, ExtraSlashes slashes, UrlAuthority *authority) noexcept;

// url without its user information, as a g_free()d text (nullptr for
// nullptr): everything from the start of the authority up to and including
// its last "@" is left out; a URL without "://" is shown unchanged.
gchar *display_url(const char *url) noexcept;

// True when the user information of url, percent-decoded as libcurl decodes
// it, holds a carriage return or a line feed (or cannot be decoded).
bool url_userinfo_has_line_break(const char *url) noexcept;

}  // namespace notify
