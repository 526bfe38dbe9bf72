// Whether a notifier uses OAuth 2.0, and its token cache.
#include "oauth_state.h"

#include <cstring>
#include <new>

#include "text.h"

namespace notify {

// Decides whether a notifier needs a token cache, makes and releases that cache, and hands out or
// drops the access token in it. The cache hangs on plugin->oauth; where that is null, reading
// gives no token and dropping does nothing. Both texts are released through wipe_text, which nulls
// the pointer, so dropping twice is harmless.
bool uses_oauth(const NotifyPlugin *plugin) noexcept {
    return plugin != nullptr && non_empty(plugin->oauth2_token_url) != nullptr;
}

void wipe_text(gchar *&text) noexcept {
    if (text != nullptr) {
        // Wiped before the release, with a call that the optimizer may not remove as a dead store.
        explicit_bzero(text, std::strlen(text));
        g_free(text);
    }
    text = nullptr;
}

bool create_oauth_state(NotifyPlugin *plugin) noexcept {
    if (!uses_oauth(plugin))
        return true;
    plugin->oauth = new (std::nothrow) OAuthState();
    return plugin->oauth != nullptr;
}

void free_oauth_state(OAuthState *state) noexcept {
    if (state == nullptr)
        return;
    wipe_text(state->access_token);
    wipe_text(state->refresh_token);
    delete state;
}

const char *current_token(const NotifyPlugin *plugin) noexcept {
    return plugin != nullptr && plugin->oauth != nullptr ? plugin->oauth->access_token : nullptr;
}

void drop_token(NotifyPlugin *plugin) noexcept {
    if (plugin->oauth != nullptr)
        wipe_text(plugin->oauth->access_token);
}

void finish_token_send(NotifyPlugin *plugin) noexcept {
    if (plugin->oauth != nullptr && plugin->oauth->valid_until_us == 0)
        wipe_text(plugin->oauth->access_token);
}

}  // namespace notify
