// A notifier's OAuth 2.0 state below the token request (oauth.h): whether
// it uses OAuth, the configurations a send refuses, and the token cache that
// the token request fills and the handle's credentials (transport.h) read.
#pragma once

#include <glib.h>

#include "record.h"

namespace notify {

// The texts of OAuth configurations that validation refuses; a send of
// such a mail notifier fails with them before anything is sent.
inline constexpr const char kOAuthWithPop[] = "OAuth is not used with pop_host";
inline constexpr const char kLoginMissing[] = "Parameter login is missing";
inline constexpr const char kLoginInvalidForOAuth[] = "Parameter login is invalid for OAuth";

// True when the notifier sends with OAuth (oauth2_token_url is set, not
// empty).
bool uses_oauth(const NotifyPlugin *plugin) noexcept;

// The notifier's token cache: the access token, until when it may be used,
// and the refresh token a reply rotated in (it replaces the configured one,
// in memory only). Used only by the notifier's send thread, so that one
// token request at a time runs per notifier (one send at a time does).
// Every secret it holds is wiped when it is replaced or released.
struct OAuthState {
    gchar *access_token = nullptr;
    gint64 valid_until_us = 0;       // monotonic; 0: the token serves the send that got it only
    gchar *refresh_token = nullptr;  // rotated in by a reply; replaces the configured one
};

// Makes the notifier's cache when it uses OAuth (nothing otherwise). False
// when memory ran out.
bool create_oauth_state(NotifyPlugin *plugin) noexcept;

// Releases the cache, wiping the secrets it holds. nullptr allowed.
void free_oauth_state(OAuthState *state) noexcept;

// The access token the sends of the notifier carry now, or nullptr.
const char *current_token(const NotifyPlugin *plugin) noexcept;

// Drops the cached token (the server refused it).
void drop_token(NotifyPlugin *plugin) noexcept;

// Ends the use of the token for the send that got it: a token that serves
// one send only (no usable expiry) is dropped.
void finish_token_send(NotifyPlugin *plugin) noexcept;

// Wipes and releases a text that may hold a secret; nullptr afterwards.
void wipe_text(gchar *&text) noexcept;

}  // namespace notify
