// URL pieces: the authority splitter and the URL shown in log lines (the
// plug-in's own reading), and the credential check through libcurl's parser.
#include "url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>

#include "raii.h"

namespace notify {

bool split_authority(const char *url, ExtraSlashes slashes, UrlAuthority *authority) noexcept {
    const char *scheme_end = url ? std::strstr(url, "://") : nullptr;
    if (scheme_end == nullptr)
        return false;
    const char *begin = scheme_end + 3;
    if (slashes == ExtraSlashes::kSkip)
        while (*begin == '/')
            ++begin;
    const char *end = begin + std::strcspn(begin, "/?#");
    const char *at = nullptr;
    for (const char *c = begin; c < end; ++c)
        if (*c == '@')
            at = c;
    *authority = UrlAuthority{begin, end, at};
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
    if (curl_url_set(parsed.get(), CURLUPART_URL, url, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return UrlCredentials::kUnparsable;
    for (const CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS})
        if (part_has_line_break(parsed.get(), part))
            return UrlCredentials::kLineBreak;
    return UrlCredentials::kNone;
}

gchar *display_url(const char *url) noexcept {
    if (url == nullptr)
        return nullptr;
    UrlAuthority authority;
    if (!split_authority(url, ExtraSlashes::kSkip, &authority) || authority.at == nullptr)
        return g_strdup(url);
    GString *shown = g_string_new_len(url, authority.begin - url);
    g_string_append(shown, authority.at + 1);
    return g_string_free(shown, FALSE);
}

}  // namespace notify
