// Small helpers shared by the subsystems.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "log.h"
#include "notify_internal.h"
#include "raii.h"

namespace notify {

namespace {

// The user information of a URL: from the start of its authority up to the
// last "@" of the authority. False when it has none.
bool find_userinfo(const char *url, const char **start, const char **at) noexcept {
    const char *scheme_end = url ? std::strstr(url, "://") : nullptr;
    if (scheme_end == nullptr)
        return false;
    // libcurl also takes "scheme:///user:password@host" (extra slashes before
    // the authority); its user information counts too.
    const char *authority = scheme_end + 3;
    while (*authority == '/')
        ++authority;
    const char *authority_end = authority + std::strcspn(authority, "/?#");
    const char *last_at = nullptr;
    for (const char *c = authority; c < authority_end; ++c)
        if (*c == '@')
            last_at = c;
    if (last_at == nullptr)
        return false;
    *start = authority;
    *at = last_at;
    return true;
}

}  // namespace

bool has_line_break(const char *text) noexcept {
    return text != nullptr && std::strpbrk(text, "\r\n") != nullptr;
}

bool url_userinfo_has_line_break(const char *url) noexcept {
    const char *start = nullptr;
    const char *at = nullptr;
    if (!find_userinfo(url, &start, &at))
        return false;
    // Decoded as libcurl decodes it before it uses the credentials.
    int length = 0;
    CurlStrPtr decoded(curl_easy_unescape(nullptr, start, static_cast<int>(at - start), &length));
    if (!decoded)
        return true;
    const char *begin = decoded.get();
    const char *end = begin + length;
    return std::find_if(begin, end, [](char c) { return c == '\r' || c == '\n'; }) != end;
}

gchar *display_url(const char *url) noexcept {
    if (url == nullptr)
        return nullptr;
    const char *start = nullptr;
    const char *at = nullptr;
    if (!find_userinfo(url, &start, &at))
        return g_strdup(url);
    GString *shown = g_string_new_len(url, start - url);
    g_string_append(shown, at + 1);
    return g_string_free(shown, FALSE);
}

void release_send_texts(NotifyPlugin *plugin) noexcept {
    replace_text(plugin->message_text, nullptr);
    replace_text(plugin->smtp_headers, nullptr);
    replace_text(plugin->body_text, nullptr);
}

bool ensure_curl_global_init() noexcept {
    // libcurl's global state is set up once per process, before the first
    // handle, and never torn down: the host may load other users of libcurl.
    static std::once_flag once;
    static CURLcode result = CURLE_FAILED_INIT;
    try {
        std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    } catch (...) {
        return false;
    }
    return result == CURLE_OK;
}

}  // namespace notify
