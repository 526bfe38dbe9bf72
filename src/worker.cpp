// The delivery worker: one send on its own thread, from the per-send options
// to the classified outcome and the FINISHED report.
#include <pthread.h>
#include <signal.h>

#include <cstring>

#include "worker.h"

#include "driver.h"
#include "log.h"
#include "option_chain.h"
#include "raii.h"
#include "record.h"
#include "text.h"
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

// Everything one send owns; released once, whichever path the send takes.
struct SendState {
    char error_buffer[CURL_ERROR_SIZE] = {};
    CaptureBuffer headers{nullptr, 0};
    CurlSlistPtr header_list;
    GError *error = nullptr;

    ~SendState() {
        std::free(headers.data);
        g_clear_error(&error);
    }

    void fail(gint code, const char *text) noexcept {
        g_clear_error(&error);
        g_set_error(&error, vantor_error_quark(), code, "%s", text);
    }
};

void option_failure(SendState &send, CURLcode code) noexcept {
    NOTIFY_LOG(kLogError, "%scurl setopt: %s :", curl_easy_strerror(code));
    send.fail(HOST_ERR_SEND, curl_easy_strerror(code));
    send.header_list.reset();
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
        if (changes_body_framing(*piece)) {
            // libcurl frames the body itself; a second length would let the
            // body (event text) pass for a request of its own.
            NOTIFY_LOG(kLogWarning, "%sIgnoring header line that would change the body framing: %.*s",
                       static_cast<int>(std::strcspn(*piece, ":")), *piece);
            continue;
        }
        if (g_ascii_strncasecmp(*piece, "Content-Type:", 13) == 0)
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

// The per-send HTTP options; false after a refusal (send.error set).
bool set_http_options(NotifyPlugin *plugin, SendState &send) noexcept {
    CURL *curl = plugin->curl;
    OptionChain chain(curl);
    chain.set(CURLOPT_FOLLOWLOCATION, 1L)
        .set(CURLOPT_MAXREDIRS, 3L)
        .set(CURLOPT_HEADERFUNCTION, &capture_header)
        .set(CURLOPT_HEADERDATA, &send.headers);
    if (plugin->method != nullptr && plugin->method[0] != '\0')
        chain.set(CURLOPT_CUSTOMREQUEST, plugin->method);
    if (chain.code() != CURLE_OK) {
        option_failure(send, chain.code());
        return false;
    }
    if (plugin->http_headers != nullptr && !build_header_list(plugin, send))
        return false;
    if (is_body_method(plugin->method)) {
        // libcurl reads the body from body_text during the transfer. Without
        // one, point it at an empty static text, never at an earlier send's
        // released body.
        const char *body = plugin->body_text != nullptr ? plugin->body_text : "";
        const CURLcode code = OptionChain(curl)
                                  .set(CURLOPT_POSTFIELDSIZE, static_cast<long>(std::strlen(body)))
                                  .set(CURLOPT_POSTFIELDS, body)
                                  .code();
        if (code != CURLE_OK) {
            option_failure(send, code);
            return false;
        }
    }
    return true;
}

// The outcome text of a response that is not a plain success.
gchar *outcome_text(const SendState &send) noexcept {
    const bool have_headers = send.headers.data != nullptr;
    const bool have_error = send.error_buffer[0] != '\0';
    if (have_headers && have_error)
        return g_strdup_printf("%s %s", send.headers.data, send.error_buffer);
    if (have_headers)
        return g_strdup_printf("%s", send.headers.data);
    if (have_error)
        return g_strdup_printf("%s", send.error_buffer);
    return g_strdup("Internal server error");
}

// The first line of a text: from after its leading line feeds up to the next
// line feed (a carriage return before it stays).
gchar *first_status_line(const char *text) noexcept {
    while (*text == '\n')
        ++text;
    return g_strndup(text, std::strcspn(text, "\n"));
}

void http_send(NotifyPlugin *plugin, SendState &send) {
    if (plugin->method != nullptr && !is_http_token(plugin->method)) {
        // libcurl writes a custom method verbatim into the request line.
        NOTIFY_LOG(kLogError, "%s%s", "Invalid HTTP method");
        send.fail(HOST_ERR_SEND, "Invalid HTTP method");
        return;
    }
    if (!set_http_options(plugin, send))
        return;
    const TransferOutcome outcome = send_http(plugin);
    if (outcome.stopped) {
        // Whatever came of the reply (a status line, some headers) is not
        // the server's answer to the request.
        send.fail(HOST_ERR_SEND, kTransferStopped);
        return;
    }
    if (outcome.failure) {
        send.fail(HOST_ERR_SEND, outcome.failure.get());
        return;
    }
    const long code = outcome.reply_code;
    if (send.headers.data != nullptr && (code == 200 || code == 204))
        return;
    GCharPtr text(outcome_text(send));
    if ((code >= 400 && code <= 499) || code == 501 || code == 505) {
        GCharPtr line(first_status_line(text.get()));
        GCharPtr shown(display_url(plugin->upload_url));
        NOTIFY_LOG(kLogWarning,
                   "%sServer returned error, aborting action. HTTP response code: %ld (%s) - Address: %s", code,
                   line.get(), shown ? shown.get() : "(null)");
        return;
    }
    send.fail(HOST_ERR_SEND, text.get());
}

// True when the error text names a 5xx reply after a colon.
bool names_permanent_reply(const char *text) noexcept {
    GRegexPtr regex(g_regex_new("^.+:\\s*5\\d{2}.*$", G_REGEX_EXTENDED, static_cast<GRegexMatchFlags>(0), nullptr));
    return regex && g_regex_match(regex.get(), text, static_cast<GRegexMatchFlags>(0), nullptr);
}

void mail_send(NotifyPlugin *plugin, SendState &send) {
    if (plugin->recipients == nullptr) {
        // libcurl would run no mail transaction at all and report success.
        NOTIFY_LOG(kLogError, "%s%s", "No recipients");
        send.fail(HOST_ERR_SEND, "No recipients");
        return;
    }
    const TransferOutcome outcome = send_mail(plugin);
    if (outcome.stopped) {
        // The mail was not (completely) handed over: never report it as sent.
        send.fail(HOST_ERR_SEND, kTransferStopped);
        return;
    }
    if (!outcome.failure)
        return;
    // A permanent refusal by the mail server itself is only logged; a failure
    // to reach it (connect, resolve, time-out) has no 5xx reply code.
    const long reply = outcome.reply_code;
    if (send.error_buffer[0] != '\0' && reply >= 500 && reply <= 599 && names_permanent_reply(send.error_buffer)) {
        NOTIFY_LOG(kLogWarning, "%sServer returned error, aborting action: %s", outcome.failure.get());
        return;
    }
    send.fail(HOST_ERR_SEND, outcome.failure.get());
}

// The handle keeps no pointer into this send's memory once it has ended.
void detach_send(CURL *curl) noexcept {
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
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
            const struct timespec now {0, 0};
            sigtimedwait(&pipe_, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t pipe_{};
    sigset_t old_{};
};

}  // namespace

gpointer send_worker(gpointer data) noexcept {
    auto *plugin = static_cast<NotifyPlugin *>(data);
    GError *error = nullptr;
    try {
        SigpipeBlock sigpipe;
        SendState send;
        const CURLcode code = curl_easy_setopt(plugin->curl, CURLOPT_ERRORBUFFER, send.error_buffer);
        if (code != CURLE_OK) {
            option_failure(send, code);
        } else if (plugin->unsafe_credentials) {
            // Such credentials would reach the server as commands or header
            // lines of their own; nothing is sent.
            NOTIFY_LOG(kLogError, "%s%s", "Invalid credentials");
            send.fail(HOST_ERR_SEND, "Invalid credentials");
        } else {
            switch (plugin->type) {
            case NOTIFY_HTTP:
            case NOTIFY_HTTPS:
                http_send(plugin, send);
                break;
            case NOTIFY_SMTP:
                mail_send(plugin, send);
                break;
            default:
                NOTIFY_LOG(kLogCritical, "%s%s", "Invalid notification type");
                send.fail(HOST_ERR_TYPE, "Invalid notification type");
                break;
            }
        }
        detach_send(plugin->curl);
        error = send.error;
        send.error = nullptr;
    } catch (...) {
        g_clear_error(&error);
        g_set_error(&error, vantor_error_quark(), HOST_ERR_SEND, "%s", "Internal error");
    }
    release_send_texts(plugin);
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
        plugin->worker_running = false;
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
