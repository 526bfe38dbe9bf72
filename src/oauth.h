// OAuth 2.0 access tokens (RFC 6749) for a notifier's sends: the token
// request on the worker thread and the reading of the token endpoint's
// reply; the tokens go into the notifier's cache (token_cache.h).
#pragma once

#include <glib.h>

#include <curl/curl.h>

#include <cstddef>
#include <memory>

#include "driver.h"
#include "raii.h"
#include "record.h"
#include "oauth_state.h"

namespace notify {

// The failure texts the token request and the mail's mechanism check give.
inline constexpr const char kTokenNotJson[] = "OAuth token reply is not JSON";
inline constexpr const char kTokenTooLarge[] = "OAuth token reply is too large";
inline constexpr const char kTokenNoAccessToken[] = "OAuth token reply has no access_token";
inline constexpr const char kNoOAuthMechanism[] =
    "Mail server offers no OAuth mechanism (OAUTHBEARER or XOAUTH2)";

// The most bytes of a token reply's body that are read; past it the
// transfer ends and the request fails with kTokenTooLarge.
inline constexpr std::size_t kMaxTokenReplyBytes = 64 * 1024;

// A token is reused until this long before it expires, and at most
// kMaxTokenLifetimeS after it was issued.
inline constexpr gint64 kTokenMarginS = 60;
inline constexpr gint64 kMaxTokenLifetimeS = 24 * 60 * 60;

// The longest server text (error and error_description) a failure text
// quotes, in characters, before it is escaped.
inline constexpr std::size_t kMaxServerTextChars = 200;

// How a token request ended. failure is empty when a token is cached.
// transient classifies a failure for a later retry: the connection failed,
// or the endpoint answered 5xx or 429 (true); anything else the endpoint
// said is final (invalid_client, invalid_grant, ...).
struct TokenOutcome {
    GCharPtr failure;
    bool stopped = false;  // ended by the notifier's stop request
    bool transient = false;
};

// A token request in flight: its handle and the reply it collects.
struct TokenRequest;
struct TokenRequestDeleter {
    void operator()(TokenRequest *request) const noexcept;
};
using TokenRequestPtr = std::unique_ptr<TokenRequest, TokenRequestDeleter>;

// Starts getting a token for the send in flight unless a usable one is
// cached: a POST of the refresh-token grant (RFC 6749, section 6) when a
// refresh token is configured or was rotated in, else of the
// client-credentials grant (section 4.4), on a handle of its own with the
// notifier's rules (configure_token_handle). With a cached token, or after
// a failure (outcome.failure, logged), *request stays empty; else it holds
// the request, whose handle (token_request_handle) is a transfer of the send
// like any other (driver.h: begin_transfer ... end_transfer), so that a stop
// request ends it. deadline_us (monotonic) bounds the request together with
// the send it serves.
TokenOutcome begin_token_request(NotifyPlugin *plugin, gint64 deadline_us, TokenRequestPtr *request);
CURL *token_request_handle(const TokenRequest &request) noexcept;

// Reads the reply of a token request whose transfer ended with transfer,
// and keeps the token in the notifier's cache. Failures are logged.
TokenOutcome end_token_request(NotifyPlugin *plugin, TokenRequest &request, const TransferOutcome &transfer);

// The reply of a token endpoint as the plug-in reads it (RFC 6749, sections
// 5.1 and 5.2). With failure empty, access_token is set, refresh_token set
// when the reply rotated it, lifetime_s the cache time (0: this send only).
struct TokenReply {
    GCharPtr failure;
    bool transient = false;
    GCharPtr access_token;
    GCharPtr refresh_token;
    gint64 lifetime_s = 0;
};

// Reads a reply body of n bytes with HTTP status code status. A 2xx reply
// must be a JSON object with a non-empty string access_token of visible
// ASCII only (no blank, no control byte) and a
// token_type of Bearer (any case); any other reply fails with "OAuth token
// request failed: ERROR: DESCRIPTION" from its error and error_description
// (JSON strings; together cut at kMaxServerTextChars characters, then
// escaped as server text), or "OAuth token request failed: HTTP STATUS"
// without them. A body that is not a JSON object, or nests deeper than a
// token reply does, is kTokenNotJson.
TokenReply read_token_reply(long status, const char *body, std::size_t n);

// The cache time of a token from the reply's expires_in member text (a JSON
// number written out, or a string of digits; nullptr when it is missing):
// expires_in - kTokenMarginS, at most kMaxTokenLifetimeS; 0 for a missing
// or unreadable value and for one of kTokenMarginS or less.
gint64 token_lifetime_s(const char *expires_in) noexcept;

// The form body of a token request (application/x-www-form-urlencoded,
// RFC 6749, appendix B): grant_type, refresh_token (when refresh_token is
// not nullptr), scope (when set), and client_id, plus client_secret, when
// in_body is true. A g_free()d text.
gchar *token_request_body(const char *refresh_token, const char *scope, const char *client_id,
                          const char *client_secret, bool in_body) noexcept;

// True when the header line (n bytes, with or without its line end) is a
// WWW-Authenticate field that names the Bearer scheme (RFC 6750, section 3;
// scheme names in any case) among its challenges.
bool is_bearer_challenge(const char *line, std::size_t n) noexcept;

}  // namespace notify
