// URL pieces: the authority splitter and the URL shown in log lines (the
// plug-in's own reading), and the credential check through libcurl's parser.
#include "url.h"

#include <curl/curl.h>
#include <glib.h>

#include <algorithm>
#include <cstring>

#include "raii.h"

namespace notify {

namespace {

// Where the authority of a URL without "://" starts as libcurl reads it for
// a transfer, or nullptr when it would not take the text for a URL: after
// "scheme:" and one or more slashes, or, for a text without blanks or
// control bytes and without such a scheme, at its start (libcurl then
// guesses the scheme, so "user:password@host" has user information).
const char *lenient_authority(const char *url) noexcept {
    const char *c = url;
    if (g_ascii_isalpha(*c)) {
        while (g_ascii_isalnum(*c) || *c == '+' || *c == '-' || *c == '.')
            ++c;
        if (c[0] == ':' && c[1] == '/')
            return c + 1;
    }
    for (c = url; *c != '\0'; ++c)
        if (static_cast<unsigned char>(*c) <= ' ' || *c == 0x7f)
            return nullptr;
    return url;
}

}  // namespace

bool split_authority(const char *url, ExtraSlashes slashes, UrlAuthority *authority) noexcept {
    if (url == nullptr)
        return false;
    const char *scheme_end = std::strstr(url, "://");
    const char *begin = scheme_end != nullptr ? scheme_end + 3 : nullptr;
    if (begin == nullptr && slashes == ExtraSlashes::kSkip)
        begin = lenient_authority(url);
    if (begin == nullptr)
        return false;
    if (slashes == ExtraSlashes::kSkip)
        while (*begin == '/')
            ++begin;
    const char *end = begin + std::strcspn(begin, "/?#");
    const char *at = nullptr;
    for (const char *c = begin; c < end; ++c)
        if (*c == '@')
            at = c;
    *authority = UrlAuthority {begin, end, at};
    return true;
}

namespace {

// True when the part of a parsed URL holds a CR or LF after percent-decoding
// (or cannot be decoded); false when the URL has no such part.
bool part_has_line_break(CURLU *parsed, CURLUPart part) noexcept {
    char *raw = nullptr;
    // Read undecoded and decoded here: libcurl's own decoding for the
    // transfer lets control bytes through for HTTP (where a line break would
    // end a Digest header line), so the getter's refusal of them cannot
    // stand in for the test.
    if (curl_url_get(parsed, part, &raw, 0) != CURLUE_OK || raw == nullptr)
        return false;
    CurlStrPtr owned(raw);
    int length = 0;
    CurlStrPtr decoded(curl_easy_unescape(nullptr, raw, 0, &length));
    if (!decoded)
        return true;
    const char *begin = decoded.get();
    const char *end = begin + length;
    return std::find_if(begin, end, [](char c) { return c == '\r' || c == '\n'; }) != end;
}

}  // namespace

UrlCredentials url_credentials(const char *url) noexcept {
    if (url == nullptr)
        return UrlCredentials::kNone;
    CurlUrlPtr parsed(curl_url());
    if (!parsed)
        return UrlCredentials::kLineBreak;  // cannot tell: treated as unsafe
    if (curl_url_set(parsed.get(), CURLUPART_URL, url, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK)
        return UrlCredentials::kUnparsable;
    for (const CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS})
        if (part_has_line_break(parsed.get(), part))
            return UrlCredentials::kLineBreak;
    return UrlCredentials::kNone;
}

gchar *url_host(const char *url) noexcept {
    if (url == nullptr)
        return nullptr;
    CurlUrlPtr parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url,
                                CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return nullptr;
    // libcurl 7.88 decodes the host when it parses the URL, older versions
    // only when asked; a host that does not decode is taken as written.
    char *host = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, CURLU_URLDECODE) != CURLUE_OK &&
        curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
        return nullptr;
    CurlStrPtr owned(host);
    if (host == nullptr)
        return nullptr;
    const std::size_t len = std::strlen(host);
    if (len >= 2 && host[0] == '[' && host[len - 1] == ']')
        return g_strndup(host + 1, len - 2);
    return g_strdup(host);
}

gchar *display_url(const char *url) noexcept {
    if (url == nullptr)
        return nullptr;
    UrlAuthority authority;
    if (!split_authority(url, ExtraSlashes::kSkip, &authority) || authority.at == nullptr)
        return g_strdup(url);
    // "scheme:/user@host" is shown as "scheme://host": joined as written,
    // the slashes around the left-out part could make a new "://".
    const char *colon = std::strchr(url, ':');
    const bool lenient_scheme =
        std::strstr(url, "://") == nullptr && colon != nullptr && colon < authority.begin;
    GString *shown = lenient_scheme ? g_string_new_len(url, colon + 1 - url)
                                    : g_string_new_len(url, authority.begin - url);
    if (lenient_scheme)
        g_string_append(shown, "//");
    g_string_append(shown, authority.at + 1);
    return g_string_free(shown, FALSE);
}

}  // namespace notify
