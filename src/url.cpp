// URL pieces the plug-in reads itself: the authority splitter and the two
// rules built on it, the URL shown in log lines and the credential check.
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

bool url_userinfo_has_line_break(const char *url) noexcept {
    UrlAuthority authority;
    if (!split_authority(url, ExtraSlashes::kSkip, &authority) || authority.at == nullptr)
        return false;
    int length = 0;
    CurlStrPtr decoded(curl_easy_unescape(nullptr, authority.begin,
                                          static_cast<int>(authority.at - authority.begin), &length));
    if (!decoded)
        return true;
    const char *begin = decoded.get();
    const char *end = begin + length;
    return std::find_if(begin, end, [](char c) { return c == '\r' || c == '\n'; }) != end;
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
