// An HTTP(S) send: the header rules, the per-send options, the steps of
// its job (the request, redirect hops, one renewal of a refused OAuth token)
// and the rules that turn its outcome into the FINISHED report.
#include "http_send.h"

#include <cstring>
#include <string>

#include "cookie_jar.h"
#include "log.h"
#include "oauth.h"
#include "option_chain.h"
#include "raii.h"
#include "redirect.h"
#include "text.h"
#include "transport.h"
#include "url.h"

namespace notify {
namespace {

// RFC 9110, section 5.6.2: a method is a token.
bool is_http_token(const char *text) noexcept {
    static const char kExtra[] = "!#$%&'*+-.^_`|~";
    for (const char *c = text; *c != '\0'; ++c)
        if (!g_ascii_isalnum(*c) && std::strchr(kExtra, *c) == nullptr)
            return false;
    return true;
}

// True for a header line that sets the length or coding of the body.
bool changes_body_framing(const char *line) noexcept {
    for (const char *name : {"Content-Length", "Transfer-Encoding"}) {
        const std::size_t n = std::strlen(name);
        if (g_ascii_strncasecmp(line, name, n) == 0) {
            const char *rest = line + n;
            while (*rest == ' ' || *rest == '\t')
                ++rest;
            if (*rest == ':')
                return true;
        }
    }
    return false;
}

// True for a header line that continues the previous one (RFC 9112, section
// 5.2: obsolete line folding starts a line with a blank or a tab).
bool is_folded_line(const char *line) noexcept { return *line == ' ' || *line == '\t'; }

// The most header bytes that the replies to one request may carry (interim
// replies, a proxy's CONNECT reply and the final one together), as newer
// libcurl bounds them itself. An older libcurl keeps every cookie of a reply
// and more: the bound keeps what one reply can take from the host on every
// libcurl.
constexpr std::size_t kMaxReplyHeaderBytes = 300 * 1024;
constexpr const char kReplyHeadersTooLarge[] = "Reply headers too large";
constexpr const char kWebhookIdFailed[] = "Could not make a webhook delivery id";

// Header callback of HTTP sends, on the ReplyHeaders at userp: a status line
// starts a new response, so the capture holds only the header block of the
// latest one (not of interim 1xx responses, a proxy's CONNECT reply or
// earlier redirect hops). Past kMaxReplyHeaderBytes it ends the transfer
// (libcurl fails it with a write error) and notes why.
size_t capture_response_headers(void *contents, size_t size, size_t nmemb, void *userp) noexcept {
    auto *reply = static_cast<ReplyHeaders *>(userp);
    const size_t n = size * nmemb;
    if (reply == nullptr)
        return 0;
    reply->bytes += n;
    if (reply->bytes > kMaxReplyHeaderBytes) {
        reply->too_large = true;
        return 0;
    }
    CaptureBuffer *capture = reply->capture;
    const bool status_line = n >= 5 && std::memcmp(contents, "HTTP/", 5) == 0;
    if (status_line)
        reply->bearer_challenge = false;
    else if (is_bearer_challenge(static_cast<const char *>(contents), n))
        reply->bearer_challenge = true;
    if (status_line && capture->data != nullptr) {
        std::free(capture->data);
        capture->data = nullptr;
        capture->size = 0;
    }
    return capture_header(contents, size, nmemb, capture);
}

// Builds the request header list; false when libcurl refused an option or
// ran out of memory (send.error set).
bool build_header_list(NotifyPlugin *plugin, SendState &send) noexcept {
    GStrvPtr pieces(g_strsplit_set(plugin->http_headers, "\n\r", -1));
    bool has_content_type = false;
    curl_slist *list = nullptr;
    bool ok = true;
    for (gchar **piece = pieces.get(); ok && *piece != nullptr; ++piece) {
        if (**piece == '\0')
            continue;
        if (is_folded_line(*piece)) {
            // A server would join it to the line before, or take it for a
            // header of its own (" Transfer-Encoding: chunked"): neither is
            // what the list says. Its text may continue a secret: not shown.
            NOTIFY_LOG(kLogWarning, "%sIgnoring folded header line (it begins with a blank or tab)");
            continue;
        }
        if (changes_body_framing(*piece)) {
            // libcurl frames the body itself; a second length would let the
            // body (event text) pass for a request of its own.
            NOTIFY_LOG(kLogWarning, "%sIgnoring header line that would change the body framing: %.*s",
                       static_cast<int>(std::strcspn(*piece, ":")), *piece);
            continue;
        }
        if (is_content_type(*piece))
            has_content_type = true;
        curl_slist *grown = curl_slist_append(list, *piece);
        ok = grown != nullptr;
        if (ok)
            list = grown;
    }
    if (ok && !has_content_type) {
        curl_slist *grown = curl_slist_append(list, "Content-Type: text/plain");
        ok = grown != nullptr;
        if (ok)
            list = grown;
    }
    send.header_list.reset(list);
    if (!ok) {
        option_failure(send, CURLE_OUT_OF_MEMORY);
        return false;
    }
    const CURLcode code = curl_easy_setopt(plugin->curl, CURLOPT_HTTPHEADER, list);
    if (code != CURLE_OK) {
        option_failure(send, code);
        return false;
    }
    return true;
}

// The per-send HTTP options; false after a refusal (send.error set). They
// are all set again for every send, since a redirect hop of the previous
// one may have changed them.
bool set_http_options(SendJob &job) noexcept {
    NotifyPlugin *plugin = job.plugin;
    SendState &send = job.send;
    CURL *curl = plugin->curl;
    const bool custom = plugin->method != nullptr && plugin->method[0] != '\0';
    // Redirects are followed by the plug-in itself, hop by hop (follow_redirects).
    const CURLcode code = OptionChain(curl)
                              .set(CURLOPT_FOLLOWLOCATION, 0L)
                              .set(CURLOPT_HEADERFUNCTION, &capture_response_headers)
                              .set(CURLOPT_HEADERDATA, &send.reply_headers)
                              .set(CURLOPT_HTTPGET, 1L)
                              .set(CURLOPT_CUSTOMREQUEST, custom ? plugin->method : nullptr)
                              .code();
    if (code != CURLE_OK) {
        option_failure(send, code);
        return false;
    }
    if (!set_credentials(plugin, true)) {
        send.fail(HOST_ERR_SEND, curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        return false;
    }
    if (plugin->http_headers != nullptr && !build_header_list(plugin, send))
        return false;
    if (is_body_method(plugin->method)) {
        // libcurl reads the body from the job's body_text during the transfer. Without
        // one, point it at an empty static text, never at an earlier send's
        // released body.
        const char *body = job.texts.body_text ? job.texts.body_text.get() : "";
        const CURLcode body_code = OptionChain(curl)
                                       .set(CURLOPT_POSTFIELDSIZE, static_cast<long>(std::strlen(body)))
                                       .set(CURLOPT_POSTFIELDS, body)
                                       .code();
        if (body_code != CURLE_OK) {
            option_failure(send, body_code);
            return false;
        }
    }
    return true;
}

// The outcome text of a response that is not a plain success, both parts
// escaped: the server's header block keeps its lines (every other control
// byte in it is escaped), libcurl's error text, which may quote the server,
// is escaped whole.
gchar *outcome_text(const SendState &send) noexcept {
    const bool have_headers = send.headers.data != nullptr;
    const bool have_error = send.error_buffer[0] != '\0';
    GCharPtr headers(
        have_headers ? escape_control_bytes(send.headers.data, send.headers.size, LineEnds::kKeep) : nullptr);
    GCharPtr error(have_error ? escape_control_bytes(send.error_buffer) : nullptr);
    if (have_headers && have_error)
        return g_strdup_printf("%s %s", headers.get(), error.get());
    if (have_headers)
        return headers.release();
    if (have_error)
        return error.release();
    return g_strdup("Internal server error");
}

// The status line of the captured header block for a log line: its first
// line after any leading line feeds, without its line end, escaped.
gchar *first_status_line(const CaptureBuffer &headers) noexcept {
    const char *text = headers.data != nullptr ? headers.data : "";
    while (*text == '\n')
        ++text;
    std::size_t n = std::strcspn(text, "\n");
    if (n > 0 && text[n - 1] == '\r')
        --n;
    return escape_control_bytes(text, n);
}

// The failure text of an HTTP(S) send, with the proxy's status line when it
// refused the CONNECT (CURLINFO_HTTP_CONNECTCODE): libcurl says the same for
// a wrong proxy password (407) and a refused tunnel (403).
gchar *proxy_failure_text(CURL *curl, const SendState &send, const char *failure) noexcept {
    long connect_code = 0;
    if (curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connect_code) != CURLE_OK || connect_code < 300)
        return g_strdup(failure);
    // The capture holds the CONNECT reply's header block then.
    const bool status = send.headers.data != nullptr && std::strncmp(send.headers.data, "HTTP/", 5) == 0;
    GCharPtr line(status ? first_status_line(send.headers) : g_strdup_printf("%ld", connect_code));
    return g_strdup_printf("%s, proxy CONNECT reply: %s", failure, line.get());
}

// True when the last request carried the token and the server answered 401
// with a Bearer challenge (RFC 6750, section 3): the token was refused.
bool token_refused(const NotifyPlugin *plugin, const SendState &send,
                   const TransferOutcome &outcome) noexcept {
    return uses_oauth(plugin) && !outcome.failure && !outcome.stopped && outcome.reply_code == 401 &&
           send.token_carried && send.reply_headers.bearer_challenge;
}

// The rules of the outcome of the send's last request (the FINISHED
// report's error, or none).
void classify_http_outcome(SendJob &job, const TransferOutcome &outcome) {
    NotifyPlugin *plugin = job.plugin;
    SendState &send = job.send;
    if (send.error != nullptr)
        return;  // a hop was refused
    if (send.reply_headers.too_large) {
        refuse(send, kReplyHeadersTooLarge);
        return;
    }
    if (outcome.stopped) {
        // Whatever came of the reply (a status line, some headers) is not
        // the server's answer to the request.
        send.fail(HOST_ERR_SEND, kTransferStopped);
        return;
    }
    if (outcome.failure) {
        GCharPtr text(proxy_failure_text(plugin->curl, send, outcome.failure.get()));
        send.fail(HOST_ERR_SEND, text.get());
        return;
    }
    const long code = outcome.reply_code;
    if (send.headers.data != nullptr && (code == 200 || code == 204))
        return;
    if ((code >= 400 && code <= 499) || code == 501 || code == 505) {
        GCharPtr line(first_status_line(send.headers));
        GCharPtr shown(display_url(plugin->upload_url));
        NOTIFY_LOG(kLogWarning,
                   "%sServer returned error, aborting action. HTTP response code: %ld (%s) - Address: %s",
                   code, line.get(), shown ? shown.get() : "(null)");
        return;
    }
    GCharPtr text(outcome_text(send));
    send.fail(HOST_ERR_SEND, text.get());
}

// webhook_secret: the lines of the request about to be made, the ones it
// carries anyway (the configured lines, or a hop's) and the three signed
// ones over its body, now. A hop to another host name gets none of them.
// False after a failure (send.error set).
bool sign_request(SendJob &job) noexcept {
    NotifyPlugin *plugin = job.plugin;
    SendState &send = job.send;
    const curl_slist *carried = job.hops > 0 ? send.hop_header_list.get() : send.header_list.get();
    CurlSlistPtr list;
    for (const curl_slist *line = carried; line != nullptr; line = line->next) {
        curl_slist *grown = curl_slist_append(list.get(), line->data);
        if (grown == nullptr) {
            option_failure(send, CURLE_OUT_OF_MEMORY);
            return false;
        }
        (void)list.release();
        list.reset(grown);
    }
    bool ok = true;
    if (job.request.same_host) {
        // The body libcurl sends for this request (set_http_options).
        const char *body = "";
        if (job.request.with_body && job.texts.body_text)
            body = job.texts.body_text.get();
        WebhookHeaders headers;
        const gint64 now = g_get_real_time() / G_USEC_PER_SEC;
        ok = make_webhook_headers(plugin->webhook_key, job.webhook_id.get(), now, body, std::strlen(body),
                                  &headers) &&
             append_webhook_headers(headers, &list);
    }
    CURLcode code = ok ? CURLE_OK : CURLE_OUT_OF_MEMORY;
    if (ok)
        code = curl_easy_setopt(plugin->curl, CURLOPT_HTTPHEADER, list.get());
    // The earlier request's lines are released only once the handle points elsewhere.
    send.signed_header_list = std::move(list);
    if (code != CURLE_OK) {
        option_failure(send, code);
        return false;
    }
    return true;
}

// The value of the Retry-After field in the captured header block of the
// latest response (RFC 9110, section 10.2.3), its first one; empty for none.
std::string find_retry_after(const CaptureBuffer &headers) {
    static const char kName[] = "Retry-After:";
    const std::size_t name_n = sizeof kName - 1;
    std::string value;
    const char *p = headers.data;
    const char *end = p != nullptr ? p + headers.size : nullptr;
    while (p != nullptr && p < end) {
        const char *eol = static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const char *line_end = eol != nullptr ? eol : end;
        if (static_cast<std::size_t>(line_end - p) >= name_n && g_ascii_strncasecmp(p, kName, name_n) == 0) {
            const char *v = p + name_n;
            const char *v_end = line_end;
            if (v_end > v && v_end[-1] == '\r')
                --v_end;
            value.assign(v, static_cast<std::size_t>(v_end - v));
            break;
        }
        p = eol != nullptr ? eol + 1 : end;
    }
    return value;
}

// retries: the facts of the request that just ended (its outcome not yet
// classified) and, when it is tried again, the new attempt scheduled
// (schedule_retry): true then.
bool retry_http_attempt(SendJob &job, const TransferOutcome &outcome) {
    NotifyPlugin *plugin = job.plugin;
    const SendState &send = job.send;
    AttemptFacts facts;
    facts.kind = SendKind::kHttp;
    facts.stopped = outcome.stopped;
    facts.result = outcome.result;
    facts.idle_timeout = outcome.time_limit;
    facts.resend_refused = outcome.resend_refused;
    const bool failed = static_cast<bool>(outcome.failure);
    facts.reply_code = failed ? 0 : outcome.reply_code;
    long connect_code = 0;
    if (curl_easy_getinfo(plugin->curl, CURLINFO_HTTP_CONNECTCODE, &connect_code) == CURLE_OK)
        facts.connect_code = connect_code;
    long request_size = 0;
    if (curl_easy_getinfo(plugin->curl, CURLINFO_REQUEST_SIZE, &request_size) == CURLE_OK)
        facts.request_sent = request_size > 0;
    facts.method = plugin->method;
    facts.has_body = job.request.with_body;
    facts.webhook_signed = !plugin->webhook_key.empty();
    // A hop refused, reply headers too large, or a failure that is neither
    // libcurl's nor the driver's (a refused URL, the engine's own).
    facts.refused_locally = send.error != nullptr || send.reply_headers.too_large ||
                            (failed && outcome.result == CURLE_OK && !outcome.time_limit &&
                             !outcome.resend_refused && !outcome.stopped);
    if (facts.stopped || facts.refused_locally)
        return false;
    GCharPtr text(failed ? proxy_failure_text(plugin->curl, send, outcome.failure.get())
                         : first_status_line(send.headers));
    const std::string retry_after = failed ? std::string() : find_retry_after(send.headers);
    return schedule_retry(job, facts, text.get(), retry_after.empty() ? nullptr : retry_after.c_str());
}

}  // namespace

bool start_http_send(SendJob &job) {
    NotifyPlugin *plugin = job.plugin;
    SendState &send = job.send;
    if (plugin->method != nullptr && !is_http_token(plugin->method)) {
        // libcurl writes a custom method verbatim into the request line.
        NOTIFY_LOG(kLogError, "%s%s", "Invalid HTTP method");
        send.fail(HOST_ERR_SEND, "Invalid HTTP method");
        return false;
    }
    if (!plugin->webhook_key.empty() && !job.webhook_id) {
        // One id for every request of the send (redirect hops, retries).
        job.webhook_id.reset(new_webhook_id());
        if (!job.webhook_id) {
            refuse(send, kWebhookIdFailed);
            return false;
        }
    }
    if (uses_oauth(plugin)) {
        const TokenStep step = prepare_token(job);
        if (step != TokenStep::kReady)
            return step == TokenStep::kPending;  // the token request first, then resume_http_send
    }
    return resume_http_send(job);
}

bool resume_http_send(SendJob &job) {
    if (!set_http_options(job))
        return false;
    begin_redirect_chain(job);
    return true;
}

CURL *next_http_transfer(SendJob &job, TransferOutcome *failed) {
    if (!prepare_http_request(job.plugin, job.url.get(), failed))
        return nullptr;
    if (job.webhook_id && !sign_request(job))
        return nullptr;
    return job.plugin->curl;
}

bool on_http_transfer_done(SendJob &job, const TransferOutcome &outcome) {
    NotifyPlugin *plugin = job.plugin;
    SendState &send = job.send;
    if (follow_redirect(job, outcome))
        return true;
    if (!job.token_renewed && send.error == nullptr && token_refused(plugin, send, outcome)) {
        // Once more with a new token, inside the same attempt.
        job.token_renewed = true;
        bound_cookie_jar(plugin);
        const TokenStep step = renew_token(job);
        if (step != TokenStep::kReady)
            return step == TokenStep::kPending;
        return resume_http_send(job);
    }
    // Whatever the outcome: redirects and refusals set cookies too.
    bound_cookie_jar(plugin);
    if (plugin->retries > 0 && retry_http_attempt(job, outcome))
        return true;  // a new attempt, after its wait
    classify_http_outcome(job, outcome);
    return false;
}

}  // namespace notify
