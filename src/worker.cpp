// The delivery worker: one send on its own thread, from the per-send options
// to the classified outcome and the FINISHED report.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "worker.h"

#include "cookie_jar.h"
#include "curl_compat.h"
#include "driver.h"
#include "log.h"
#include "oauth.h"
#include "option_chain.h"
#include "raii.h"
#include "record.h"
#include "redirect.h"
#include "send_job.h"
#include "text.h"
#include "transport.h"
#include "url.h"
#include "vantor.h"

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

void option_failure(SendState &send, CURLcode code) noexcept {
    NOTIFY_LOG(kLogError, "%scurl setopt: %s :", curl_easy_strerror(code));
    send.fail(HOST_ERR_SEND, curl_easy_strerror(code));
    send.header_list.reset();
}

// A failure of the send that the plug-in itself decides, logged.
void refuse(SendState &send, const char *text) noexcept {
    NOTIFY_LOG(kLogError, "%s%s", text);
    send.fail(HOST_ERR_SEND, text);
}

bool has_name(const char *line, const char *name) noexcept {
    const std::size_t n = std::strlen(name);
    return g_ascii_strncasecmp(line, name, n) == 0 && line[n] == ':';
}

bool is_content_type(const char *line) noexcept { return has_name(line, "Content-Type"); }

// Header lines that carry credentials follow the credentials' rule.
bool is_credential_line(const char *line) noexcept {
    return has_name(line, "Authorization") || has_name(line, "Proxy-Authorization") ||
           has_name(line, "Cookie");
}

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

// The configured header lines a hop carries: all of them to the configured
// host (credential lines only to its origin), only Content-Type to another
// one; Content-Type only with a body.
bool select_hop_headers(SendState &send, const RedirectPlan &plan, bool with_body) noexcept {
    curl_slist *list = nullptr;
    bool ok = true;
    for (const curl_slist *line = send.header_list.get(); ok && line != nullptr; line = line->next) {
        bool keep = plan.same_host;
        if (is_content_type(line->data))
            keep = with_body;
        else if (is_credential_line(line->data))
            keep = plan.same_origin;
        if (!keep)
            continue;
        curl_slist *grown = curl_slist_append(list, line->data);
        ok = grown != nullptr;
        if (ok)
            list = grown;
    }
    send.hop_header_list.reset(list);
    return ok;
}

// The request a hop makes: a GET (the configured method, or any method
// after a 303) or another method, with the body or without.
struct HopRequest {
    bool get;
    bool with_body;
};

// Sets the options of the next hop after a redirect that plan allows;
// *request becomes a GET without a body when plan asks for one. False after
// a refusal (send.error set).
bool prepare_hop(NotifyPlugin *plugin, SendState &send, const RedirectPlan &plan, const char *target,
                 HopRequest *request) noexcept {
    CURL *curl = plugin->curl;
    OptionChain chain(curl);
    if (plan.as_get && !request->get) {
        // Any other method, not only one with a body: a DELETE must not be
        // repeated on the resource a 303 points to.
        GCharPtr shown(display_url(target));
        NOTIFY_LOG(kLogInfo, "%sRedirect 303 followed with GET: %s", shown.get());
        chain.set(CURLOPT_HTTPGET, 1L).set(CURLOPT_CUSTOMREQUEST, static_cast<const char *>(nullptr));
        *request = HopRequest {true, false};
    }
    if (!plan.same_host && send.header_list) {
        CurlStrPtr host;
        CurlUrlPtr url(curl_url());
        char *host_text = nullptr;
        if (url && curl_url_set(url.get(), CURLUPART_URL, target, 0) == CURLUE_OK &&
            curl_url_get(url.get(), CURLUPART_HOST, &host_text, 0) == CURLUE_OK)
            host.reset(host_text);
        NOTIFY_LOG(kLogWarning, "%sRedirect to another host, configured header lines not sent: %s",
                   host ? host.get() : "(unknown)");
    }
    if (send.header_list) {
        if (!select_hop_headers(send, plan, request->with_body)) {
            option_failure(send, CURLE_OUT_OF_MEMORY);
            return false;
        }
        chain.set(CURLOPT_HTTPHEADER, send.hop_header_list.get());
    }
    if (chain.code() != CURLE_OK) {
        option_failure(send, chain.code());
        return false;
    }
    if (!set_credentials(plugin, plan.same_origin)) {
        option_failure(send, CURLE_OUT_OF_MEMORY);
        return false;
    }
    send.token_carried = plan.same_origin;
    return true;
}

// Sends the request and follows up to kMaxRedirects redirects, each hop a
// new request on the same handle (cookies and the kept connection carry
// over) that passes the redirect rules before it is made. The outcome of the
// last request; send.error set when the plug-in refused a hop.
TransferOutcome follow_redirects(SendJob &job) {
    NotifyPlugin *plugin = job.plugin;
    SendState &send = job.send;
    GCharPtr url(g_strdup(job.texts.request_url.get()));
    send.reply_headers.bytes = 0;
    TransferOutcome outcome = send_http(plugin, url.get());
    const bool custom = plugin->method != nullptr && plugin->method[0] != '\0';
    HopRequest request {!custom || std::strcmp(plugin->method, "GET") == 0, is_body_method(plugin->method)};
    int hops = 0;
    while (!outcome.failure && !outcome.stopped && is_followed_redirect(outcome.reply_code)) {
        char *location = nullptr;
        if (curl_easy_getinfo(plugin->curl, CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
            location == nullptr)
            break;  // no usable Location: the response itself is the outcome
        if (hops == kMaxRedirects) {
            refuse(send, "Maximum (3) redirects followed");
            break;
        }
        const RedirectPlan plan = plan_redirect(url.get(), location, outcome.reply_code, plugin->upload_url);
        if (plan.verdict == RedirectVerdict::kDowngrade) {
            refuse(send, "Redirect from https to http refused");
            break;
        }
        if (plan.verdict != RedirectVerdict::kFollow) {
            // A refused host, user information with a line break, or a
            // target libcurl cannot read.
            refuse(send, "Redirect to a refused address");
            break;
        }
        GCharPtr target(hop_url(location, plugin->upload_url, plan.same_origin));
        if (!prepare_hop(plugin, send, plan, target.get(), &request))
            break;
        ++hops;
        url = std::move(target);
        send.reply_headers.bytes = 0;  // each request has the whole bound
        outcome = send_http(plugin, url.get());
    }
    return outcome;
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

// OAuth: gets the send's token (cached, or from the token endpoint), sets it
// on the handle and gives the send what is left of the time bound. False
// after a failure (send.error set, token_failure classified).
bool prepare_token(NotifyPlugin *plugin, SendState &send) {
    TokenOutcome token = obtain_token(plugin, send.deadline_us);
    if (token.failure) {
        send.fail(HOST_ERR_SEND, token.failure.get());
        if (!token.stopped)
            send.token_failure = token.transient ? TokenFailure::kTransient : TokenFailure::kFinal;
        return false;
    }
    const gint64 left_ms = (send.deadline_us - g_get_monotonic_time()) / 1000;
    const CURLcode code =
        curl_easy_setopt(plugin->curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<gint64>(left_ms, 1)));
    if (code != CURLE_OK) {
        option_failure(send, code);
        return false;
    }
    if (!set_credentials(plugin, true)) {
        option_failure(send, CURLE_OUT_OF_MEMORY);
        return false;
    }
    send.token_carried = true;
    return true;
}

// OAuth, after a refusal of the token: a new one for the one more send of
// the same attempt. False after a failure (send.error set).
bool renew_token(NotifyPlugin *plugin, SendState &send) {
    NOTIFY_LOG(kLogInfo, "%sOAuth token refused by the server: getting a new one");
    drop_token(plugin);
    return prepare_token(plugin, send);
}

// True when the last request carried the token and the server answered 401
// with a Bearer challenge (RFC 6750, section 3): the token was refused.
bool token_refused(const NotifyPlugin *plugin, const SendState &send,
                   const TransferOutcome &outcome) noexcept {
    return uses_oauth(plugin) && !outcome.failure && !outcome.stopped && outcome.reply_code == 401 &&
           send.token_carried && send.reply_headers.bearer_challenge;
}

void http_send(SendJob &job) {
    NotifyPlugin *plugin = job.plugin;
    SendState &send = job.send;
    if (plugin->method != nullptr && !is_http_token(plugin->method)) {
        // libcurl writes a custom method verbatim into the request line.
        NOTIFY_LOG(kLogError, "%s%s", "Invalid HTTP method");
        send.fail(HOST_ERR_SEND, "Invalid HTTP method");
        return;
    }
    const bool oauth = uses_oauth(plugin);
    if (oauth && !prepare_token(plugin, send))
        return;
    if (!set_http_options(job))
        return;
    TransferOutcome outcome = follow_redirects(job);
    if (send.error == nullptr && token_refused(plugin, send, outcome)) {
        // Once more with a new token, inside the same attempt.
        bound_cookie_jar(plugin);
        if (!renew_token(plugin, send) || !set_http_options(job))
            return;
        outcome = follow_redirects(job);
    }
    // Whatever the outcome: redirects and refusals set cookies too.
    bound_cookie_jar(plugin);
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

// True when the error text names a 5xx reply after a colon.
bool names_permanent_reply(const char *text) noexcept {
    GRegexPtr regex(
        g_regex_new("^.+:\\s*5\\d{2}.*$", G_REGEX_EXTENDED, static_cast<GRegexMatchFlags>(0), nullptr));
    return regex && g_regex_match(regex.get(), text, static_cast<GRegexMatchFlags>(0), nullptr);
}

// The failure text of a mail with the server's own reply when a refusal
// ended it (a reply code of 400 or more), escaped onto one line: libcurl's
// texts name the step, seldom the cause.
gchar *mail_failure_text(const TransferOutcome &outcome) noexcept {
    const char *reply = outcome.last_reply ? outcome.last_reply.get() : "";
    if (reply[0] < '4' || reply[0] > '5')
        return g_strdup(outcome.failure.get());
    GCharPtr shown(escape_control_bytes(reply));
    return g_strdup_printf("%s, server reply: %s", outcome.failure.get(), shown.get());
}

void mail_send(SendJob &job) {
    NotifyPlugin *plugin = job.plugin;
    SendState &send = job.send;
    if (plugin->recipients == nullptr) {
        // libcurl would run no mail transaction at all and report success.
        NOTIFY_LOG(kLogError, "%s%s", "No recipients");
        send.fail(HOST_ERR_SEND, "No recipients");
        return;
    }
    const bool oauth = uses_oauth(plugin);
    if (oauth && !prepare_token(plugin, send))
        return;
    TransferOutcome outcome = send_mail(plugin, &job.payload);
    if (oauth && outcome.result == CURLE_LOGIN_DENIED && !outcome.stopped) {
        // libcurl's "Login denied", whatever the server's code: once more
        // with a new token, inside the same attempt.
        if (!renew_token(plugin, send))
            return;
        send.error_buffer[0] = '\0';
        rewind_mail_payload(&job.payload);
        outcome = send_mail(plugin, &job.payload);
    }
    if (outcome.no_oauth_mechanism) {
        refuse(send, kNoOAuthMechanism);
        return;
    }
    for (const std::string &refused : outcome.refused)
        NOTIFY_LOG(kLogWarning, "%sRecipient refused: %s", refused.c_str());
    if (outcome.auth_missing)
        NOTIFY_LOG(kLogWarning, "%sThe mail server offers no AUTH: the credentials were not used");
    if (outcome.stopped) {
        // The mail was not (completely) handed over: never report it as sent.
        send.fail(HOST_ERR_SEND, kTransferStopped);
        return;
    }
    if (outcome.deferred) {
        // A temporary refusal (greylisting) ended the mail before its data,
        // for every recipient: the host may send it again later.
        GCharPtr text(g_strdup_printf("Recipient refused: %s", outcome.deferred.get()));
        NOTIFY_LOG(kLogWarning, "%s%s", text.get());
        send.fail(HOST_ERR_SEND, text.get());
        return;
    }
    if (!outcome.failure)
        return;
    if (!outcome.refused.empty() && plugin->recipients->next != nullptr &&
        !curl_has_option(CurlOption::kMailRcptAllowFails)) {
        // A libcurl that cannot skip a refused recipient ended the mail at
        // it, also for the others, which the server may well have accepted:
        // the mail went to nobody. (A mail to one recipient ends as the
        // server's final word, as with any libcurl.)
        GCharPtr text(g_strdup_printf("Recipient refused: %s", outcome.refused.front().c_str()));
        send.fail(HOST_ERR_SEND, text.get());
        return;
    }
    GCharPtr text(mail_failure_text(outcome));
    // A permanent refusal by the mail server itself is only logged; a failure
    // to reach it (connect, resolve, time-out) has no 5xx reply code.
    const long reply = outcome.reply_code;
    if (send.error_buffer[0] != '\0' && reply >= 500 && reply <= 599 &&
        names_permanent_reply(send.error_buffer)) {
        NOTIFY_LOG(kLogWarning, "%sServer returned error, aborting action: %s", text.get());
        return;
    }
    send.fail(HOST_ERR_SEND, text.get());
}

// The handle keeps no pointer into this send's memory once it has ended.
void detach_send(CURL *curl, bool mail) noexcept {
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    if (mail)
        curl_easy_setopt(curl, CURLOPT_READDATA, static_cast<void *>(nullptr));
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, nullptr);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
}

// With CURLOPT_NOSIGNAL libcurl does not shield the process from SIGPIPE;
// a peer that resets during a write must not kill the host.
class SigpipeBlock {
public:
    SigpipeBlock() noexcept {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigpipeBlock() {
        sigset_t pending;
        sigemptyset(&pending);
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
            const struct timespec now { 0, 0 };
            sigtimedwait(&pipe_, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t pipe_ {};
    sigset_t old_ {};
};

}  // namespace

gpointer send_worker(gpointer data) noexcept {
    SendJobPtr job(static_cast<SendJob *>(data));
    NotifyPlugin *plugin = job->plugin;
    GError *error = nullptr;
    try {
        SigpipeBlock sigpipe;
        SendState &send = job->send;
        const bool oauth = uses_oauth(plugin);
        // One bound over the token requests and the transfers they serve.
        send.deadline_us =
            g_get_monotonic_time() + static_cast<gint64>(g_transfer_timeout_s) * G_USEC_PER_SEC;
        OptionChain chain(plugin->curl);
        chain.set(CURLOPT_ERRORBUFFER, send.error_buffer);
        // The mail payload reader (mail_payload.h) reads this job's texts.
        if (scope_of(plugin->type) == kForMail)
            chain.set(CURLOPT_READDATA, static_cast<void *>(&job->payload));
        const CURLcode code = chain.code();
        if (code != CURLE_OK) {
            option_failure(send, code);
        } else if (plugin->send_refusal != nullptr) {
            // Found at creation (credentials that would reach the server as
            // commands or header lines of their own, a proxy libcurl would
            // not use): nothing is sent.
            NOTIFY_LOG(kLogError, "%s%s", plugin->send_refusal);
            send.fail(HOST_ERR_SEND, plugin->send_refusal);
        } else {
            switch (plugin->type) {
            case NOTIFY_HTTP:
            case NOTIFY_HTTPS:
                http_send(*job);
                break;
            case NOTIFY_SMTP:
                mail_send(*job);
                break;
            default:
                NOTIFY_LOG(kLogCritical, "%s%s", "Invalid notification type");
                send.fail(HOST_ERR_TYPE, "Invalid notification type");
                break;
            }
        }
        detach_send(plugin->curl, scope_of(plugin->type) == kForMail);
        if (oauth) {
            finish_token_send(plugin);
            // The next send sets its own bound and token again.
            curl_easy_setopt(plugin->curl, CURLOPT_TIMEOUT, g_transfer_timeout_s);
            curl_easy_setopt(plugin->curl, CURLOPT_XOAUTH2_BEARER, nullptr);
        }
        error = take_finished_error(*job);
    } catch (...) {
        g_clear_error(&error);
        g_set_error(&error, vantor_error_quark(), HOST_ERR_SEND, "%s", "Internal error");
    }
    job.reset();  // the send's texts go before the next start can claim the notifier
    plugin->send_lock.store(false, std::memory_order_release);
    plugin->reporting_thread.store(g_thread_self(), std::memory_order_release);
    try {
        report_state(plugin, PLUGIN_STATE_FINISHED, error);
    } catch (...) {
        // The host's callback threw; nothing may leave the thread.
    }
    plugin->reporting_thread.store(nullptr, std::memory_order_release);
    if (plugin->free_pending) {
        // The host freed the notifier from within the callback; nobody else
        // may touch it now.
        free_record(plugin);
        return nullptr;
    }
    try {
        std::lock_guard<std::mutex> guard(plugin->state_lock);
        plugin->worker = nullptr;
        plugin->worker_done.notify_all();
    } catch (...) {
        // A lock that fails leaves nothing to do.
    }
    return nullptr;
}

bool in_finished_callback(const NotifyPlugin *plugin) noexcept {
    // While it is set, the worker runs and its GThread is alive: no other
    // thread can have the same one.
    return plugin != nullptr && plugin->reporting_thread.load(std::memory_order_acquire) == g_thread_self();
}

}  // namespace notify
