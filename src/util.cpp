// Small helpers shared by the subsystems.
#include <cstring>
#include <mutex>

#include "log.h"
#include "notify_internal.h"
#include "raii.h"

namespace notify {

gchar *display_url(const char *url) noexcept {
    if (url == nullptr)
        return nullptr;
    const char *scheme_end = std::strstr(url, "://");
    if (scheme_end == nullptr)
        return g_strdup(url);
    // libcurl also takes "scheme:///user:password@host" (extra slashes before
    // the authority); its user information must not show either.
    const char *authority = scheme_end + 3;
    while (*authority == '/')
        ++authority;
    const char *authority_end = authority + std::strcspn(authority, "/?#");
    // The user information ends at the last "@" of the authority.
    const char *at = nullptr;
    for (const char *c = authority; c < authority_end; ++c)
        if (*c == '@')
            at = c;
    if (at == nullptr)
        return g_strdup(url);
    GString *shown = g_string_new_len(url, authority - url);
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
