// OAuth 2.0 access tokens: the token request and the reading of its reply.
#include "oauth.h"

#include <json-glib/json-glib.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "address_rules.h"
#include "driver.h"
#include "log.h"
#include "option_chain.h"
#include "text.h"
#include "transport.h"

namespace notify {
namespace {

// A token reply is an object of strings and numbers; a few levels allow for
// extensions, and bound json-glib's recursion on hostile input.
constexpr int kMaxJsonDepth = 16;

// Used where the token URL is judged by its host before any request is built, so it is a final
// failure and not a transient one.
constexpr const char kTokenUrlRefused[] =
    "Loopback and unspecified addresses are not allowed for HTTP notifications";

// A JsonParser is a GObject and is released by dropping its reference. The node tree it loaded
// belongs to it, so strings and objects read from the tree must not be used after the pointer
// goes.
struct JsonParserDeleter {
    void operator()(JsonParser *p) const noexcept { g_object_unref(p); }
};
using JsonParserPtr = std::unique_ptr<JsonParser, JsonParserDeleter>;

// Hands its text to wipe_text at scope end, whichever way the scope is left; it holds request
// bodies and credentials here. Not copyable, because two copies would hand over the same pointer
// twice.
struct WipedText {
    gchar *text;
    explicit WipedText(gchar *t) noexcept : text(t) {}
    ~WipedText() { wipe_text(text); }
    WipedText(const WipedText &) = delete;
    WipedText &operator=(const WipedText &) = delete;
};

// True when the brackets of the JSON text (outside its strings) nest at most
// max deep.
bool nesting_within(const char *text, std::size_t n, int max) noexcept {
    // One pass without recursion, so the check itself costs no stack. With max 2, {"a":[1]}
    // reaches depth 2 and passes, while {"a":[[1]]} fails at its third bracket. Whether brackets
    // match is left to the JSON parser.
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (in_string) {
            // A backslash skips the byte after it, so the quote in "a\"[" does not end the string
            // and the bracket behind it is not counted.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max)
                return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// The string member name of object, or nullptr when it is missing or not a
// string.
const char *string_member(JsonObject *object, const char *name) noexcept {
    // The type is checked before the value is read: a JSON null, number, array or object in the
    // member's place counts as missing. The result is borrowed from the parser's tree, so callers
    // copy what they keep.
    JsonNode *node = json_object_get_member(object, name);
    if (node == nullptr || !JSON_NODE_HOLDS_VALUE(node) || json_node_get_value_type(node) != G_TYPE_STRING)
        return nullptr;
    return json_node_get_string(node);
}

// expires_in as text: a number written out in digits (a fraction dropped),
// a string as it is; nullptr when missing or of another kind.
gchar *expires_text(JsonObject *object) noexcept {
    JsonNode *node = json_object_get_member(object, "expires_in");
    if (node == nullptr || !JSON_NODE_HOLDS_VALUE(node))
        return nullptr;
    // All kinds end up as text so that token_lifetime_s is the one place that judges the value.
    const GType type = json_node_get_value_type(node);
    if (type == G_TYPE_INT64)
        return g_strdup_printf("%" G_GINT64_FORMAT, json_node_get_int(node));
    if (type == G_TYPE_DOUBLE) {
        const double value = json_node_get_double(node);
        // Infinity and NaN have no digits to write, so they count as missing.
        if (!std::isfinite(value))
            return nullptr;
        // 3599.9 becomes "3599". A negative value becomes "-1", whose minus sign token_lifetime_s
        // rejects, giving a lifetime of 0. A huge double prints as a long run of digits, which
        // that function caps.
        return value < 0 ? g_strdup("-1") : g_strdup_printf("%.0f", std::floor(value));
    }
    if (type == G_TYPE_STRING)
        return g_strdup(json_node_get_string(node));
    return nullptr;
}

// A server's text for a failure text: cut at kMaxServerTextChars characters
// (json-glib gives valid UTF-8), then escaped.
gchar *server_text(const char *text) noexcept {
    // Steps by whole characters, so the cut never falls inside a multi-byte sequence; a text
    // shorter than the limit ends at its NUL.
    const char *end = text;
    for (std::size_t i = 0; i < kMaxServerTextChars && *end != '\0'; ++i)
        end = g_utf8_next_char(end);
    return escape_control_bytes(text, static_cast<std::size_t>(end - text));
}

// Takes ownership of text, so callers pass a freshly allocated string.
void fail_reply(TokenReply &reply, gchar *text, bool transient) noexcept {
    reply.failure.reset(text);
    reply.transient = transient;
}

// True when text holds only visible ASCII: an access token goes verbatim
// into an Authorization line, and between the 0x01 separators of the SASL
// messages. RFC 6750, section 2.1, allows even fewer characters.
bool is_visible_ascii(const char *text) noexcept {
    // Bytes from 0x80 up fail on either kind of char: as signed they are negative and below 0x21,
    // as unsigned they are above 0x7e. An empty text passes, so the caller tests for that
    // separately.
    for (const char *c = text; *c != '\0'; ++c)
        if (*c < 0x21 || *c > 0x7e)
            return false;
    return true;
}

// The failure of a reply that is not 2xx.
void read_error_reply(TokenReply &reply, long status, JsonObject *object) noexcept {
    // 503 and 429 are worth a later try; 400 or 401, and an unfollowed 302, are final. The status
    // alone decides this, whatever the body says.
    const bool transient = status >= 500 || status == 429;
    const char *error = object != nullptr ? string_member(object, "error") : nullptr;
    if (error == nullptr) {
        fail_reply(reply, g_strdup_printf("OAuth token request failed: HTTP %ld", status), transient);
        return;
    }
    const char *description = string_member(object, "error_description");
    // Joined before the cut, so the character limit covers both parts together, as in
    // "invalid_grant: expired". A description without an error is not quoted at all.
    GCharPtr joined(description != nullptr ? g_strconcat(error, ": ", description, nullptr)
                                           : g_strdup(error));
    GCharPtr shown(server_text(joined.get()));
    fail_reply(reply, g_strdup_printf("OAuth token request failed: %s", shown.get()), transient);
}

// Checks the token and its type before storing anything, so a reply carries either a failure or an
// access token, not both.
void read_token_object(TokenReply &reply, JsonObject *object) noexcept {
    const char *token = string_member(object, "access_token");
    if (token == nullptr || token[0] == '\0' || !is_visible_ascii(token)) {
        fail_reply(reply, g_strdup(kTokenNoAccessToken), false);
        return;
    }
    const char *type = string_member(object, "token_type");
    if (type == nullptr || g_ascii_strcasecmp(type, "Bearer") != 0) {
        GCharPtr shown(type != nullptr ? server_text(type) : g_strdup("(none)"));
        fail_reply(reply, g_strdup_printf("OAuth token type is not Bearer: %s", shown.get()), false);
        return;
    }
    // Copied because the strings belong to the parser, which read_token_reply releases on return.
    reply.access_token.reset(g_strdup(token));
    const char *refresh = string_member(object, "refresh_token");
    if (refresh != nullptr && refresh[0] != '\0')
        reply.refresh_token.reset(g_strdup(refresh));
    GCharPtr expires(expires_text(object));
    reply.lifetime_s = token_lifetime_s(expires.get());
}

// Collects the token reply's body up to kMaxTokenReplyBytes.
struct ReplySink {
    // Allocated with the object, so the write callback and the destructor can rely on a body being
    // there.
    GString *body = g_string_new(nullptr);
    bool too_large = false;
    ReplySink() = default;
    ReplySink(const ReplySink &) = delete;
    ReplySink &operator=(const ReplySink &) = delete;
    ~ReplySink() {
        // The body may hold tokens, so its bytes are cleared before the buffer is freed;
        // explicit_bzero is not optimised away as a plain memset before a free could be.
        explicit_bzero(body->str, body->len);
        g_string_free(body, TRUE);
    }
};

// libcurl may call this many times for one reply, with pieces of any size.
size_t collect_reply(char *data, size_t size, size_t nmemb, void *userp) noexcept {
    auto *sink = static_cast<ReplySink *>(userp);
    const size_t n = size * nmemb;
    // Tested before appending, so the stored body never passes the limit: exactly 65536 bytes are
    // accepted, one more sets too_large. end_token_request reads that flag to tell this case from
    // other write errors.
    if (sink->body->len + n > kMaxTokenReplyBytes) {
        sink->too_large = true;
        return 0;  // libcurl ends the transfer with a write error
    }
    g_string_append_len(sink->body, data, static_cast<gssize>(n));
    return n;
}

// The form-encoded text of a client credential (RFC 6749, section 2.3.1).
gchar *form_encoded(const char *text) noexcept { return g_uri_escape_string(text, nullptr, FALSE); }

// Sets the request's options; CURLE_OK or the refused setting's code.
CURLcode set_request_options(NotifyPlugin *plugin, CURL *curl, const char *body, ReplySink *sink,
                             curl_slist *headers, gint64 deadline_us) noexcept {
    const char *secret = non_empty(plugin->oauth2_client_secret);
    const char *auth = non_empty(plugin->oauth2_client_auth);
    // The exact opposite of in_body in begin_token_request: the secret travels either in the Basic
    // header or in the form body. Change both conditions together, or it is sent twice or not at
    // all.
    const bool basic = secret != nullptr && (auth == nullptr || g_ascii_strcasecmp(auth, "body") != 0);
    // What is left of the send's own time: a deadline 2.5 s away gives 2500 ms.
    const gint64 left_ms = (deadline_us - g_get_monotonic_time()) / 1000;
    OptionChain chain(curl);
    // The body size goes in before CURLOPT_COPYPOSTFIELDS, which uses it to know how much to copy.
    // Since libcurl takes a copy, the caller can wipe its body right after this function. The
    // header list is not copied and must outlive the transfer, and a timeout of 0 would mean none,
    // hence the floor of 1 ms.
    chain.set(CURLOPT_URL, non_empty(plugin->oauth2_token_url))
        .set(CURLOPT_POSTFIELDSIZE, static_cast<long>(std::strlen(body)))
        .set(CURLOPT_COPYPOSTFIELDS, body)
        .set(CURLOPT_HTTPHEADER, headers)
        .set(CURLOPT_WRITEFUNCTION, &collect_reply)
        .set(CURLOPT_WRITEDATA, sink)
        .set(CURLOPT_TIMEOUT_MS, static_cast<long>(left_ms > 1 ? left_ms : 1));
    // Form-encoding turns a colon in the client id into %3A, so it cannot be taken for the
    // separator between user and password. libcurl copies both strings, so wiping them at the end
    // of the block is fine.
    if (basic) {
        WipedText user(form_encoded(non_empty(plugin->oauth2_client_id)));
        WipedText password(form_encoded(secret));
        chain.set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC))
            .set(CURLOPT_USERNAME, user.text)
            .set(CURLOPT_PASSWORD, password.text);
    }
    return chain.code();
}

// Keeps a token reply in the cache.
void keep_token(OAuthState *state, TokenReply &reply) noexcept {
    // Call only with a reply that has no failure: release() hands its strings over to the state,
    // and the old token is wiped first.
    wipe_text(state->access_token);
    state->access_token = reply.access_token.release();
    // A lifetime of 0 stores 0, which no current clock reading is below, so the next
    // begin_token_request asks again. The token itself stays in the state for the send in
    // progress.
    state->valid_until_us =
        reply.lifetime_s > 0 ? g_get_monotonic_time() + reply.lifetime_s * G_USEC_PER_SEC : 0;
    // A reply without a refresh token leaves the earlier one in place, as a server need not rotate
    // it on each use.
    if (reply.refresh_token) {
        wipe_text(state->refresh_token);
        state->refresh_token = reply.refresh_token.release();
    }
}

// Takes ownership of text, so callers pass a fresh copy or a released pointer.
void fail_token(TokenOutcome &outcome, gchar *text, bool transient) noexcept {
    NOTIFY_LOG(kLogError, "%s%s", text);
    outcome.failure.reset(text);
    outcome.transient = transient;
}

}  // namespace

// Lives on the heap because libcurl holds the address of sink until the transfer ends; moving a
// TokenRequestPtr leaves that address unchanged.
struct TokenRequest {
    CurlEasyPtr curl;
    CurlSlistPtr headers;
    ReplySink sink;
};

// Defined where TokenRequest is complete, as the header only declares the type and delete needs
// its destructor.
void TokenRequestDeleter::operator()(TokenRequest *request) const noexcept { delete request; }

TokenOutcome begin_token_request(NotifyPlugin *plugin, gint64 deadline_us, TokenRequestPtr *request) {
    TokenOutcome outcome;
    // Emptied first, so each early return below leaves the caller without a request, and one left
    // from before is released.
    request->reset();
    OAuthState *state = plugin->oauth;
    if (state == nullptr) {
        fail_token(outcome, g_strdup("Internal error"), false);
        return outcome;
    }
    // Returning with no failure and no request tells the caller that the cached token can be used.
    if (state->access_token != nullptr && g_get_monotonic_time() < state->valid_until_us)
        return outcome;  // cached
    wipe_text(state->access_token);
    // Through a proxy the socket guard sees only the proxy's address: the
    // endpoint's host is judged here, as for upload_url.
    if (scope_of(plugin->type) == kForHttp && non_empty(lookup_param(plugin, param::kProxyHost)) != nullptr &&
        is_refused_url(plugin->oauth2_token_url)) {
        fail_token(outcome, g_strdup(kTokenUrlRefused), false);
        return outcome;
    }

    // Without a secret the client id goes into the body. With one, the body is used only when the
    // setting says "body" in any case; everything else means HTTP Basic.
    const char *secret = non_empty(plugin->oauth2_client_secret);
    const char *auth = non_empty(plugin->oauth2_client_auth);
    // A public client (no secret) names itself in the body (RFC 6749,
    // section 3.2.1).
    const bool in_body = secret == nullptr || (auth != nullptr && g_ascii_strcasecmp(auth, "body") == 0);
    // A refresh token rotated in by an earlier reply wins over the configured one, which the
    // server may have retired. With neither, token_request_body writes the client-credentials
    // grant.
    const char *refresh =
        state->refresh_token != nullptr ? state->refresh_token : non_empty(plugin->oauth2_refresh_token);
    WipedText body(token_request_body(refresh, non_empty(plugin->oauth2_scope),
                                      non_empty(plugin->oauth2_client_id), secret, in_body));
    TokenRequestPtr made(new (std::nothrow) TokenRequest());
    // Starts as a failure, so whichever preparation step is not completed, the request is not
    // handed out; only set_request_options can replace it with CURLE_OK.
    CURLcode code = CURLE_OUT_OF_MEMORY;
    if (made) {
        made->curl.reset(curl_easy_init());
        made->headers.reset(curl_slist_append(nullptr, "Accept: application/json"));
        if (made->curl && made->headers && body.text != nullptr && configure_token_handle(plugin, made->curl.get()))
            code = set_request_options(plugin, made->curl.get(), body.text, &made->sink, made->headers.get(),
                                       deadline_us);
    }
    // On failure made is still owned here and is released on return. On success ownership passes
    // to the caller, who runs the transfer and then calls end_token_request.
    if (code != CURLE_OK)
        fail_token(outcome, g_strdup(curl_easy_strerror(code)), false);
    else
        *request = std::move(made);
    return outcome;
}

// The handle stays owned by the request, so it must not be cleaned up by the caller or used after
// the request is gone.
CURL *token_request_handle(const TokenRequest &request) noexcept { return request.curl.get(); }

TokenOutcome end_token_request(NotifyPlugin *plugin, TokenRequest &request, const TransferOutcome &transfer) {
    TokenOutcome outcome;
    // The order of the cases matters. A stop comes first and is not logged as an error. An
    // oversized reply comes before the general failure, because collect_reply ends that transfer
    // itself and libcurl's write error would otherwise be reported as transient.
    if (transfer.stopped) {
        outcome.stopped = true;
        outcome.failure.reset(g_strdup(kTransferStopped));
    } else if (request.sink.too_large) {
        fail_token(outcome, g_strdup(kTokenTooLarge), false);
    } else if (transfer.failure) {
        // The connection, TLS or the time bound: libcurl's own text.
        fail_token(outcome, g_strdup(transfer.failure.get()), true);
    } else {
        // Reached only after a complete transfer, so the body is whole; the status is judged by
        // read_token_reply.
        TokenReply reply = read_token_reply(transfer.reply_code, request.sink.body->str, request.sink.body->len);
        if (reply.failure)
            fail_token(outcome, reply.failure.release(), reply.transient);
        else
            keep_token(plugin->oauth, reply);
    }
    return outcome;
}

TokenReply read_token_reply(long status, const char *body, std::size_t n) {
    TokenReply reply;
    const bool success = status >= 200 && status <= 299;
    // Lives until the function returns, which keeps object and the strings read from it valid in
    // both readers below.
    JsonParserPtr parser(json_parser_new());
    JsonObject *object = nullptr;
    // The depth is checked before json-glib sees the text, since its parser recurses. An empty
    // body, a parse error or a root that is no object all leave object null, which is fatal for a
    // 2xx reply but only loses the error text for others.
    if (parser && n > 0 && nesting_within(body, n, kMaxJsonDepth) &&
        json_parser_load_from_data(parser.get(), body, static_cast<gssize>(n), nullptr)) {
        JsonNode *root = json_parser_get_root(parser.get());
        if (root != nullptr && JSON_NODE_HOLDS_OBJECT(root))
            object = json_node_get_object(root);
    }
    if (!success)
        read_error_reply(reply, status, object);
    else if (object == nullptr)
        fail_reply(reply, g_strdup(kTokenNotJson), false);
    else
        read_token_object(reply, object);
    return reply;
}

// "3600" gives 3540, "60" gives 0, and "90000" gives the full day of 86400. A sign, blank or
// decimal point anywhere makes the whole value 0.
gint64 token_lifetime_s(const char *expires_in) noexcept {
    if (expires_in == nullptr || expires_in[0] == '\0')
        return 0;
    gint64 value = 0;
    for (const char *c = expires_in; *c != '\0'; ++c) {
        if (!g_ascii_isdigit(*c))
            return 0;
        // Past a day the bound applies anyway: stop before an overflow.
        if (value <= kMaxTokenLifetimeS + kTokenMarginS)
            value = value * 10 + (*c - '0');
    }
    // Without this, a token within its margin would give a zero or negative lifetime.
    if (value <= kTokenMarginS)
        return 0;
    return value - kTokenMarginS < kMaxTokenLifetimeS ? value - kTokenMarginS : kMaxTokenLifetimeS;
}

gchar *token_request_body(const char *refresh_token, const char *scope, const char *client_id,
                          const char *client_secret, bool in_body) noexcept {
    GString *body =
        g_string_new(refresh_token != nullptr ? "grant_type=refresh_token" : "grant_type=client_credentials");
    // Appends one "&name=value" pair; the leading "&" is right because grant_type is already
    // there. A scope of "a b&c" becomes "&scope=a%20b%26c". The encoded copy is cleared too, as it
    // may be a secret.
    const auto field = [body](const char *name, const char *value) {
        GCharPtr encoded(form_encoded(value));
        g_string_append_printf(body, "&%s=%s", name, encoded.get());
        explicit_bzero(encoded.get(), std::strlen(encoded.get()));
    };
    if (refresh_token != nullptr)
        field("refresh_token", refresh_token);
    if (scope != nullptr)
        field("scope", scope);
    if (in_body && client_id != nullptr)
        field("client_id", client_id);
    if (in_body && client_secret != nullptr)
        field("client_secret", client_secret);
    // Frees only the GString wrapper and gives its buffer to the caller, who has to wipe it as it
    // may hold credentials.
    return g_string_free(body, FALSE);
}

bool is_bearer_challenge(const char *line, std::size_t n) noexcept {
    static const char kName[] = "WWW-Authenticate";
    const std::size_t name_len = sizeof kName - 1;
    // The line need not end in a NUL, so its length is tested before anything is compared. A line
    // of just the name has no colon and cannot match.
    if (n <= name_len || g_ascii_strncasecmp(line, kName, name_len) != 0)
        return false;
    std::size_t i = name_len;
    while (i < n && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    // Turns away longer field names that merely begin with this one.
    if (i == n || line[i] != ':')
        return false;
    ++i;
    // A scheme stands at the start of the value or after a comma, and is
    // followed by a blank, a comma or the end; quoted strings are skipped.
    bool at_item = true;
    // In 'Basic realm="a, Bearer", Bearer' the quoted name is skipped, and the one after the last
    // comma matches.
    while (i < n) {
        const char c = line[i];
        if (c == '"') {
            // A backslash skips the escaped character. An unclosed quote runs to the end and may
            // leave i past n, so the loop compares with < and not !=.
            for (++i; i < n && line[i] != '"'; ++i)
                if (line[i] == '\\')
                    ++i;
            ++i;
            at_item = false;
        } else if (c == ',') {
            at_item = true;
            ++i;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++i;
        } else {
            // Reads one word up to a blank, comma, equals sign or quote; a NUL byte also ends it,
            // because strchr finds the terminator.
            std::size_t end = i;
            while (end < n && std::strchr(" \t\r\n,=\"", line[end]) == nullptr)
                ++end;
            // A word followed directly by "=" is a parameter name: in "Basic realm=Bearer", realm
            // clears at_item, so the Bearer behind the equals sign is not taken for a scheme.
            const bool scheme = end == n || line[end] != '=';
            if (at_item && scheme && end - i == 6 && g_ascii_strncasecmp(line + i, "Bearer", 6) == 0)
                return true;
            at_item = false;
            // A lone "=" or NUL gives an empty word; stepping over it keeps the loop from standing
            // still.
            i = end == i ? i + 1 : end;
        }
    }
    return false;
}

}  // namespace notify
