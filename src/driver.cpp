// The transfer driver: carries one configured transfer to its end in poll
// cycles, with the idle limit and the stop request, plus the pieces that plug
// into it (DSCP marking, header and reply capture) and the two sends.
#include "driver.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "curl_compat.h"
#include "descriptors.h"
#include "log.h"
#include "oauth.h"
#include "option_chain.h"
#include "record.h"
#include "text.h"
#include "transport.h"
#include "url.h"

namespace notify {

long g_idle_limit_ms = 120 * 1000;

namespace {

constexpr int kPollTimeoutMs = 1000;
constexpr std::size_t kCaptureLimit = 64 * 1024;

// Multi handles are kept between transfers, process-wide, and lent to one
// transfer at a time: making and freeing one per send (its wakeup socket
// pair, its internal handle) costs as much as a request to a local server,
// while a multi handle kept per notifier would hold two descriptors for every
// idle notifier. The pool holds as many as there were concurrent sends, up to
// a bound. Connections do not stay in them: HTTP(S) connections live in the
// notifier's share, and mail handles never keep theirs.
class MultiPool {
public:
    CURLM *acquire() noexcept {
        try {
            std::lock_guard<std::mutex> guard(mutex_);
            if (!idle_.empty()) {
                CURLM *multi = idle_.back().release();
                idle_.pop_back();
                return multi;
            }
        } catch (...) {
        }
        CURLM *multi = new_multi_handle();
        // The connection cache a transfer returns its connection to (the
        // notifier's share) keeps one idle connection: after a redirect chain
        // across several servers only the latest one stays open.
        if (multi != nullptr)
            curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
        return multi;
    }

    void release(CURLM *multi) noexcept {
        CurlMultiPtr returned(multi);
        try {
            std::lock_guard<std::mutex> guard(mutex_);
            if (idle_.size() < kMaxIdle)
                idle_.push_back(std::move(returned));
        } catch (...) {
        }
        // A handle the pool has no room for is released here.
    }

private:
    static constexpr std::size_t kMaxIdle = 16;
    std::mutex mutex_;
    std::vector<CurlMultiPtr> idle_;  // released with the pool
};

MultiPool g_multi_pool;

// Lends a pooled multi handle for the length of one transfer.
class LentMulti {
public:
    LentMulti() noexcept : multi_(g_multi_pool.acquire()) {}
    ~LentMulti() {
        if (multi_ != nullptr)
            g_multi_pool.release(multi_);
    }
    LentMulti(const LentMulti &) = delete;
    LentMulti &operator=(const LentMulti &) = delete;
    CURLM *get() const noexcept { return multi_; }
    explicit operator bool() const noexcept { return multi_ != nullptr; }

private:
    CURLM *multi_;
};

gint64 idle_limit_us() noexcept { return static_cast<gint64>(g_idle_limit_ms) * 1000; }
gint64 bound_us() noexcept { return static_cast<gint64>(g_transfer_timeout_s) * G_USEC_PER_SEC; }

Motion motion_of(const TransferWatch &watch) noexcept {
    Motion motion;
    motion.moved = watch.moved;
    curl_easy_getinfo(watch.handle, CURLINFO_HEADER_SIZE, &motion.header_bytes);
    motion.events = watch.events;
    return motion;
}

// Notes what has moved; true (and give_up set) once nothing has for the
// whole idle limit. Besides what libcurl tells, the send queues of the
// notifier's sockets count: they shrink while a peer reads also when libcurl
// has nothing to do, because the kernel took a whole mail from it at once and
// reports the socket writable again only once a third of its buffer has
// drained, which a slow reader takes minutes for. They are looked at only
// while libcurl's figures stand still, a few times per limit. Both the loop
// and the progress callback ask: libcurl waits for some replies inside
// curl_multi_perform (the one to an SMTP upload's end-of-data), calling only
// the progress callback meanwhile.
bool quiet_too_long(TransferWatch &watch) noexcept {
    if (watch.give_up)
        return true;  // decided: what moves after that does not undo it
    const gint64 at = g_get_monotonic_time();
    const Motion now = motion_of(watch);
    if (!(now == watch.last)) {
        watch.last = now;
        watch.quiet_since = at;
        return false;
    }
    const gint64 limit = idle_limit_us();
    if (at - watch.queue_seen >= std::min<gint64>(limit / 4, kPollTimeoutMs * 1000)) {
        const long queued = notifier_send_queue(watch.plugin);
        if (queued != watch.queued)
            watch.quiet_since = at;
        watch.queued = queued;
        watch.queue_seen = at;
    }
    if (at - watch.quiet_since >= limit)
        watch.give_up = true;
    return watch.give_up;
}

// Whether the mail's server has the whole mail and only its reply to the
// end-of-data marker is awaited: the payload reader has returned its end
// (libcurl writes the marker right after it), the peer has acknowledged
// every byte the sockets held, and no reply has come since. A mail the
// kernel still holds, marker included, is not the server's yet: the idle
// limit still applies to it, so that a server that stops reading never gets
// the marker. Once the reply has come the idle limit applies again, to the
// QUIT exchange; the idle clock restarts then.
bool awaits_final_reply(TransferWatch &watch) noexcept {
    if (!watch.final_wait && watch.payload != nullptr && watch.payload->ended && !watch.payload->answered &&
        notifier_send_queue(watch.plugin) == 0)
        watch.final_wait = true;
    if (watch.final_wait && watch.payload->answered) {
        watch.final_wait = false;
        watch.answered = true;
        watch.quiet_since = g_get_monotonic_time();
    }
    return watch.final_wait;
}

// Whether the transfer must end now: the idle limit or the driver's bound
// has passed, up to the end-of-data marker of a mail. Past it, libcurl's
// timers govern the wait for the reply (configure_handle sets them so that
// the whole final wait remains), RFC 5321, section 4.5.3.2.6: a server that
// has the mail may take minutes to answer, and a mail it took must not be
// reported as failed and sent again.
bool must_end(TransferWatch &watch) noexcept {
    if (watch.give_up || watch.bound_reached)
        return true;  // decided: what moves after that does not undo it
    if (awaits_final_reply(watch))
        return false;
    if (watch.bounded && !watch.answered && g_get_monotonic_time() - watch.started >= bound_us()) {
        watch.bound_reached = true;
        return true;
    }
    return quiet_too_long(watch);
}

// Microseconds until must_end() next needs asking, at most the idle limit.
gint64 next_deadline_us(const TransferWatch &watch) noexcept {
    const gint64 now = g_get_monotonic_time();
    gint64 left = idle_limit_us() - (now - watch.quiet_since);
    if (watch.bounded && !watch.answered)
        left = std::min(left, bound_us() - (now - watch.started));
    return left;
}

// Progress callback: a non-zero result makes libcurl fail the transfer with
// CURLE_ABORTED_BY_CALLBACK. Every early end (a stop, the idle limit, the
// driver's bound) goes this way, so that the protocol does not finish: a
// transfer removed from its multi handle while it runs is ended as if it had
// completed, which terminates an SMTP upload with end-of-data and delivers
// the cut mail.
int watch_progress(void *clientp, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) noexcept {
    auto *watch = static_cast<TransferWatch *>(clientp);
    if (watch == nullptr)
        return 0;
    watch->moved = dlnow + ulnow;
    bool stop = true;  // a lock that fails cannot tell: stop
    try {
        std::lock_guard<std::mutex> guard(watch->plugin->state_lock);
        stop = watch->plugin->stop_requested;
    } catch (...) {
    }
    return stop || must_end(*watch) ? 1 : 0;
}

// Pre-request callback, called before every attempt of a request. libcurl
// sends a request again on a new connection when a reused one closed before
// any reply; for a request with a body the server may have acted on the
// first one, so that attempt is refused. A later attempt after a reply (an
// authentication round) is the protocol's own and goes ahead.
int watch_attempt(void *clientp, char *, char *, int, int) noexcept {
    auto *watch = static_cast<TransferWatch *>(clientp);
    if (watch == nullptr || !watch->single_attempt)
        return kPrereqOk;
    long header_bytes = 0;
    curl_easy_getinfo(watch->handle, CURLINFO_HEADER_SIZE, &header_bytes);
    if (watch->attempts++ > 0 && header_bytes == watch->header_bytes) {
        watch->resend_refused = true;
        return kPrereqAbort;
    }
    watch->header_bytes = header_bytes;
    return kPrereqOk;
}

bool stop_requested(NotifyPlugin *plugin) {
    std::lock_guard<std::mutex> guard(plugin->state_lock);
    return plugin->stop_requested;
}

void publish_multi(NotifyPlugin *plugin, CURLM *multi) {
    std::lock_guard<std::mutex> guard(plugin->state_lock);
    plugin->multi = multi;
}

gchar *multi_failure(const char *what, CURLMcode code) noexcept {
    NOTIFY_LOG(kLogError, "%s%s: %s", what, curl_multi_strerror(code));
    return g_strdup_printf("%s (%d)", curl_multi_strerror(code), static_cast<int>(code));
}

gchar *setopt_failure(CURLcode code) noexcept {
    NOTIFY_LOG(kLogError, "%scurl setopt: %s :", curl_easy_strerror(code));
    return g_strdup(curl_easy_strerror(code));
}

// Installs the per-transfer callbacks with watch as their data (nullptr
// detaches them); CURLE_OK or the refused setting's code.
CURLcode install_transfer_callbacks(CURL *handle, NotifyPlugin *plugin, TransferWatch *watch) noexcept {
    OptionChain chain(handle);
    if (plugin->qos >= 0 && plugin->qos <= kMaxDscp)
        chain.set(CURLOPT_SOCKOPTFUNCTION, &mark_socket_dscp).set(CURLOPT_SOCKOPTDATA, &plugin->qos);
    if (curl_has_option(CurlOption::kPrereqFunction))
        chain.set(kOptPrereqFunction, &watch_attempt).set(kOptPrereqData, watch);
    else
        // Without a pre-request callback a request with a body goes out on a
        // connection of its own, which libcurl never tries a second time.
        chain.set(CURLOPT_FRESH_CONNECT, watch != nullptr && watch->single_attempt ? 1L : 0L);
    return chain.set(CURLOPT_XFERINFOFUNCTION, &watch_progress)
        .set(CURLOPT_XFERINFODATA, watch)
        .set(CURLOPT_NOPROGRESS, 0L)
        .code();
}

// The reply lines of a mail or POP3 server as libcurl hands them to the
// header callback, one line a call: keeps the lines of the latest reply
// (RFC 5321, section 4.2: "NNN-" lines continue a reply, "NNN " or "NNN"
// ends it), bounded in size.
struct ReplyCapture {
    static constexpr gsize kLimit = 4096;
    GString *lines = g_string_new(nullptr);
    bool complete = true;  // the latest reply has its last line

    ReplyCapture() = default;
    ReplyCapture(const ReplyCapture &) = delete;
    ReplyCapture &operator=(const ReplyCapture &) = delete;
    ~ReplyCapture() { g_string_free(lines, TRUE); }

    void add(const char *data, std::size_t n) noexcept {
        while (n > 0 && (data[n - 1] == '\n' || data[n - 1] == '\r'))
            --n;
        if (complete)
            g_string_truncate(lines, 0);
        else if (lines->len < kLimit)
            g_string_append_c(lines, '\n');
        if (lines->len < kLimit)
            g_string_append_len(lines, data, static_cast<gssize>(std::min(n, kLimit - lines->len)));
        complete = !(n > 3 && data[3] == '-');
    }

    GCharPtr take() noexcept {
        return GCharPtr(lines->len > 0 ? g_strndup(lines->str, lines->len) : nullptr);
    }
};

size_t capture_reply(char *data, size_t size, size_t nmemb, void *userp) noexcept {
    const size_t n = size * nmemb;
    static_cast<ReplyCapture *>(userp)->add(data, n);
    return n;
}

// True when the mechanisms of an AUTH line (n bytes after the keyword)
// name OAUTHBEARER or XOAUTH2.
bool names_oauth_mechanism(const char *text, std::size_t n) noexcept {
    GCharPtr copy(g_strndup(text, n));
    GStrvPtr words(g_strsplit_set(copy.get(), " =", -1));
    bool named = false;
    for (gchar **word = words.get(); word != nullptr && *word != nullptr; ++word)
        named = named || g_ascii_strcasecmp(*word, "OAUTHBEARER") == 0 ||
                g_ascii_strcasecmp(*word, "XOAUTH2") == 0;
    return named;
}

// The mail dialogue as it happens: libcurl hands each command it sends to
// the debug callback and then each reply line to the header callback, so
// every reply is paired with its command. Only the verbs that matter are
// kept (never an AUTH exchange's text) and, for RCPT, the address.
struct MailDialogue {
    CURL *handle = nullptr;
    NotifyPlugin *plugin = nullptr;
    MailPayload *payload = nullptr;
    ReplyCapture replies;   // the reply being received and the ones before
    GCharPtr ending;        // the last complete reply not to QUIT
    std::string verb;       // of the last command: EHLO, HELO, RCPT, QUIT, or "" for others
    std::string recipient;  // of the last RCPT
    bool ehlo_seen = false;
    bool auth_offered = false;
    // OAuth: the EHLO reply (1st, or 2nd after STARTTLS) whose AUTH line must
    // name OAUTHBEARER or XOAUTH2; 0 without OAuth.
    int oauth_ehlo = 0;
    int ehlo_count = 0;
    bool oauth_offered = false;
    bool no_oauth_mechanism = false;
    std::vector<std::string> refused;
    GCharPtr deferred;

    // A complete reply to the last command; false to end the transfer.
    bool on_reply() {
        // After the end of the payload only the reply to the marker (and to
        // QUIT) can come: the driver's final wait is over.
        if (payload->ended)
            payload->answered = true;
        GCharPtr text(replies.take());
        const char *t = text ? text.get() : "";
        const int klass = g_ascii_isdigit(t[0]) ? t[0] - '0' : 0;
        bool go_on = true;
        if (verb == "EHLO" && klass == 2) {
            ehlo_seen = true;
            ++ehlo_count;
            // RFC 4954, section 3: the AUTH keyword in a line of the reply.
            for (const char *line = t; *line != '\0';) {
                const std::size_t len = std::strcspn(line, "\n");
                const char *kw = line + 4;
                if (len >= 8 && g_ascii_strncasecmp(kw, "AUTH", 4) == 0 &&
                    (len == 8 || kw[4] == ' ' || kw[4] == '=')) {
                    auth_offered = true;
                    oauth_offered = oauth_offered || names_oauth_mechanism(kw + 4, len - 8);
                }
                line += len + (line[len] == '\n' ? 1 : 0);
            }
            if (oauth_ehlo != 0 && ehlo_count == oauth_ehlo && !oauth_offered)
                no_oauth_mechanism = true;
        }
        // A server that refuses EHLO gets HELO and offers no AUTH at all.
        if (verb == "HELO" && klass == 2 && oauth_ehlo != 0)
            no_oauth_mechanism = true;
        if (no_oauth_mechanism)
            go_on = false;  // ends the mail before it could go out without AUTH
        if (verb == "RCPT" && (klass == 4 || klass == 5)) {
            GCharPtr shown(escape_control_bytes(t));
            std::string entry = recipient + ": " + shown.get();
            if (klass == 5) {
                refused.push_back(std::move(entry));
            } else {
                // No data after it: the host may retry the whole mail. With
                // recipient failures refused again before libcurl handles this
                // reply, libcurl ends the transaction itself and closes with
                // QUIT (RFC 5321, section 4.1.1.10; a callback's abort would
                // drop the connection). Should that fail, the abort ends it.
                deferred.reset(g_strdup(entry.c_str()));
                go_on = refuse_recipient_failures(handle) == CURLE_OK;
            }
        }
        if (verb != "QUIT")
            ending.reset(text ? g_strdup(t) : nullptr);
        return go_on;
    }

    // A command line that libcurl sent.
    void on_command(const char *data, std::size_t n) {
        const std::string line(data, strnlen(data, n));
        const std::size_t end = line.find_first_of(" :\r\n");
        std::string word = line.substr(0, end);
        for (char &c : word)
            c = g_ascii_toupper(c);
        verb.clear();
        for (const char *known : {"EHLO", "HELO", "RCPT", "QUIT"})
            if (word == known)
                verb = known;
        if (verb == "RCPT") {
            const std::size_t open = line.find('<');
            const std::size_t close = open == std::string::npos ? open : line.find('>', open);
            recipient = close == std::string::npos ? std::string() : line.substr(open + 1, close - open - 1);
        }
    }
};

size_t capture_mail_reply(char *data, size_t size, size_t nmemb, void *userp) noexcept {
    const size_t n = size * nmemb;
    auto *dialogue = static_cast<MailDialogue *>(userp);
    try {
        dialogue->replies.add(data, n);
        if (dialogue->replies.complete && !dialogue->on_reply())
            return 0;  // libcurl ends the transfer with a write error
    } catch (...) {
        return 0;
    }
    return n;
}

int note_mail_command(CURL *, curl_infotype type, char *data, size_t size, void *userp) noexcept {
    if (type == CURLINFO_HEADER_OUT) {
        try {
            static_cast<MailDialogue *>(userp)->on_command(data, size);
        } catch (...) {
            // An unknown command is only a command the outcome does not name.
        }
    }
    return 0;
}

// Whether the mail is sent with SMTP credentials (not with POP-before-SMTP,
// where the mail carries none).
bool smtp_credentials_set(const NotifyPlugin *plugin) noexcept {
    return !plugin->pop_before_smtp && (non_empty(lookup_param(plugin, "login")) != nullptr ||
                                        non_empty(lookup_param(plugin, "password")) != nullptr);
}

// The mail transfer with its dialogue followed (MailDialogue).
TransferOutcome perform_mail(NotifyPlugin *plugin, MailPayload *payload) {
    CURL *handle = plugin->curl;
    MailDialogue dialogue;
    dialogue.handle = handle;
    dialogue.plugin = plugin;
    dialogue.payload = payload;
    if (uses_oauth(plugin)) {
        const char *encryption = lookup_param(plugin, "encryption");
        const bool starttls = mail_encrypted(plugin) && std::strcmp(encryption, "ssl") != 0;
        dialogue.oauth_ehlo = starttls ? 2 : 1;
    }
    TransferOutcome outcome;
    // The debug callback sees the commands only with CURLOPT_VERBOSE; with a
    // callback of its own libcurl writes nothing to stderr.
    const CURLcode code = OptionChain(handle)
                              .set(CURLOPT_HEADERFUNCTION, &capture_mail_reply)
                              .set(CURLOPT_HEADERDATA, &dialogue)
                              .set(CURLOPT_DEBUGFUNCTION, &note_mail_command)
                              .set(CURLOPT_DEBUGDATA, &dialogue)
                              .set(CURLOPT_VERBOSE, 1L)
                              .code();
    if (code != CURLE_OK)
        outcome.failure.reset(setopt_failure(code));
    else
        outcome = perform_transfer(handle, plugin, payload);
    // The handle keeps no pointer to the dialogue once it is gone.
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, nullptr);
    curl_easy_setopt(handle, CURLOPT_DEBUGDATA, nullptr);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, nullptr);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, nullptr);
    // A deferred recipient refused recipient failures for this mail only.
    // The setting took at creation, so it takes again.
    if (dialogue.deferred)
        (void)allow_recipient_failures(handle);
    outcome.last_reply = std::move(dialogue.ending);
    outcome.refused = std::move(dialogue.refused);
    outcome.deferred = std::move(dialogue.deferred);
    outcome.no_oauth_mechanism = dialogue.no_oauth_mechanism;
    outcome.auth_missing = dialogue.ehlo_seen && !dialogue.auth_offered && !dialogue.no_oauth_mechanism &&
                           smtp_credentials_set(plugin);
    return outcome;
}

// Runs one mail-side transfer (the mail or the POP3 log-in) with its server's
// replies captured into the outcome.
TransferOutcome perform_with_replies(CURL *handle, NotifyPlugin *plugin) {
    ReplyCapture replies;
    TransferOutcome outcome;
    const CURLcode code = OptionChain(handle)
                              .set(CURLOPT_HEADERFUNCTION, &capture_reply)
                              .set(CURLOPT_HEADERDATA, &replies)
                              .code();
    if (code != CURLE_OK)
        outcome.failure.reset(setopt_failure(code));
    else
        outcome = perform_transfer(handle, plugin, nullptr);
    // The handle keeps no pointer to the capture once it is gone.
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, nullptr);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, nullptr);
    outcome.last_reply = replies.take();
    return outcome;
}

// POP-before-SMTP: logs in to the POP3 server on a copy of the mail handle
// (same TLS policy, error buffer and callbacks) with the POP3 credentials.
TransferOutcome log_in_pop(NotifyPlugin *plugin) {
    TransferOutcome outcome;
    CurlEasyPtr pop(curl_easy_duphandle(plugin->curl));
    if (!pop) {
        NOTIFY_LOG(kLogError, "%s%s", "Failed to initialize pop request");
        outcome.failure.reset(g_strdup("Failed to initialize pop request"));
        return outcome;
    }
    CURLcode code = apply_mail_url(pop.get(), "pop3://", plugin->pop_host, non_empty(plugin->pop_port));
    if (code != CURLE_OK) {
        NOTIFY_LOG(kLogError, "%scurl: %s :", curl_easy_strerror(code));
        outcome.failure.reset(g_strdup(curl_easy_strerror(code)));
        return outcome;
    }
    code = OptionChain(pop.get())
               .protocols("pop3,pop3s")
               .set(CURLOPT_USERNAME, plugin->pop_login)
               .set(CURLOPT_PASSWORD, plugin->pop_password)
               .set(CURLOPT_READFUNCTION, nullptr)
               .set(CURLOPT_READDATA, nullptr)
               .set(CURLOPT_UPLOAD, 0L)
               .code();
    if (code != CURLE_OK)
        outcome.failure.reset(setopt_failure(code));
    else
        outcome = perform_with_replies(pop.get(), plugin);
    return outcome;
}

}  // namespace

bool begin_transfer(TransferWatch &watch, CURL *handle, NotifyPlugin *plugin, MailPayload *payload, CURLM *multi,
                    TransferOutcome *outcome) {
    watch = TransferWatch();
    watch.handle = handle;
    watch.plugin = plugin;
    watch.single_attempt = scope_of(plugin->type) == kForHttp && is_body_method(plugin->method);
    watch.bounded = scope_of(plugin->type) == kForMail;
    watch.payload = watch.bounded ? payload : nullptr;
    const CURLcode installed = install_transfer_callbacks(handle, plugin, &watch);
    if (installed != CURLE_OK) {
        install_transfer_callbacks(handle, plugin, nullptr);
        outcome->failure.reset(setopt_failure(installed));
        return false;
    }
    const CURLMcode added = curl_multi_add_handle(multi, handle);
    if (added != CURLM_OK) {
        install_transfer_callbacks(handle, plugin, nullptr);
        outcome->failure.reset(multi_failure("curl_multi_add_handle", added));
        return false;
    }
    publish_multi(plugin, multi);
    watch.last = motion_of(watch);
    watch.queued = notifier_send_queue(plugin);
    watch.started = watch.quiet_since = watch.queue_seen = g_get_monotonic_time();
    return true;
}

int transfer_wait_ms(const TransferWatch &watch) noexcept {
    // Wake in time for the idle limit and the bound.
    const gint64 left_us = next_deadline_us(watch);
    return static_cast<int>(std::clamp<gint64>((left_us + 999) / 1000, 0, kPollTimeoutMs));
}

bool transfer_must_end(TransferWatch &watch, int events) {
    watch.events += events;
    if (stop_requested(watch.plugin)) {
        watch.stopped = true;
        return true;
    }
    return must_end(watch);
}

bool transfer_ends_early(const TransferWatch &watch) noexcept {
    return watch.stopped || watch.give_up || watch.bound_reached;
}

TransferOutcome end_transfer(TransferWatch &watch, CURLM *multi, const CURLcode *done, GCharPtr loop_failure) {
    TransferOutcome outcome;
    gchar *result = loop_failure.release();
    bool stopped = watch.stopped;
    bool aborted = false;
    if (done != nullptr && *done != CURLE_OK) {
        if (*done == CURLE_ABORTED_BY_CALLBACK) {
            aborted = true;  // the plug-in's own doing, not a failure of the peer
        } else {
            g_free(result);
            outcome.result = *done;
            result = g_strdup_printf("%s (%d)", curl_easy_strerror(*done), static_cast<int>(*done));
        }
    }
    if (watch.resend_refused) {
        g_free(result);
        result = g_strdup(kResendRefused);
    } else if (watch.give_up && !watch.answered) {
        if (result == nullptr)
            result = g_strdup(kIdleTimeout);
    } else if (watch.bound_reached) {
        // The same text as libcurl's own bound gives (an HTTP(S) transfer).
        if (result == nullptr)
            result = g_strdup_printf("%s (%d)", curl_easy_strerror(CURLE_OPERATION_TIMEDOUT),
                                     static_cast<int>(CURLE_OPERATION_TIMEDOUT));
    } else if (aborted) {
        stopped = true;
    }

    publish_multi(watch.plugin, nullptr);
    curl_multi_remove_handle(multi, watch.handle);
    install_transfer_callbacks(watch.handle, watch.plugin, nullptr);
    curl_easy_getinfo(watch.handle, CURLINFO_RESPONSE_CODE, &outcome.reply_code);
    outcome.failure.reset(result);
    outcome.stopped = stopped && !watch.give_up && !watch.bound_reached && !watch.resend_refused;
    return outcome;
}

TransferOutcome perform_transfer(CURL *handle, NotifyPlugin *plugin, MailPayload *payload) {
    TransferOutcome outcome;
    LentMulti multi;
    if (!multi) {
        NOTIFY_LOG(kLogError, "%s%s", "Internal error: curl_multi_init FAILED");
        outcome.failure.reset(g_strdup("Internal error: curl_multi_init FAILED"));
        return outcome;
    }
    TransferWatch watch;
    if (!begin_transfer(watch, handle, plugin, payload, multi.get(), &outcome))
        return outcome;
    GCharPtr failure;
    int running = 1;
    for (;;) {
        CURLMcode code = curl_multi_perform(multi.get(), &running);
        if (code != CURLM_OK) {
            failure.reset(multi_failure("curl_multi_perform", code));
            break;
        }
        // Leave as soon as the transfer is done: another poll would hold the
        // notifier for up to a second after the reply.
        if (running == 0)
            break;
        int ready = 0;
        code = curl_multi_poll(multi.get(), nullptr, 0, transfer_wait_ms(watch), &ready);
        if (code != CURLM_OK) {
            failure.reset(multi_failure("curl_multi_wait", code));
            break;
        }
        if (transfer_must_end(watch, ready))
            break;
    }
    // A transfer that ends early is failed by the progress callback in one
    // more perform (see watch_progress).
    if (!failure && running > 0 && transfer_ends_early(watch))
        curl_multi_perform(multi.get(), &running);
    // The handle is the multi handle's only one: its done message, if any.
    CURLcode done = CURLE_OK;
    bool have_done = false;
    int queued = 0;
    while (CURLMsg *msg = curl_multi_info_read(multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == handle) {
            done = msg->data.result;
            have_done = true;
        }
    }
    return end_transfer(watch, multi.get(), have_done ? &done : nullptr, std::move(failure));
}

TransferOutcome send_http(NotifyPlugin *plugin, const char *url) {
    if (!attach_share(plugin))
        NOTIFY_LOG(kLogWarning, "%sConnection reuse unavailable for this send");
    TransferOutcome outcome;
    const CURLcode code = curl_easy_setopt(plugin->curl, CURLOPT_URL, url);
    if (code != CURLE_OK) {
        GCharPtr shown(display_url(url));
        outcome.failure.reset(
            g_strdup_printf("Failed to set curl url to %s", shown ? shown.get() : "(null)"));
        NOTIFY_LOG(kLogInfo, "%s%s", outcome.failure.get());
        return outcome;
    }
    return perform_transfer(plugin->curl, plugin, nullptr);
}

TransferOutcome send_mail(NotifyPlugin *plugin, MailPayload *payload) {
    if (plugin->pop_before_smtp) {
        TransferOutcome login = log_in_pop(plugin);
        if (login.failure) {
            NOTIFY_LOG(kLogWarning, "%sError: %s", login.failure.get());
            NOTIFY_LOG(kLogInfo, "%s%s", login.failure.get());
            return login;
        }
        if (login.stopped)
            return login;  // stopped during the log-in: no mail is started
    }
    return perform_mail(plugin, payload);
}

size_t capture_header(void *contents, size_t size, size_t nmemb, void *userp) noexcept {
    auto *capture = static_cast<CaptureBuffer *>(userp);
    const size_t n = size * nmemb;
    if (n == 0 || capture == nullptr)
        return 0;
    // Keep at most the first 64 KB: the headers of many responses (redirects,
    // interim replies) must not grow the capture without bound. The rest is
    // accepted and dropped.
    const size_t room = capture->size < kCaptureLimit ? kCaptureLimit - capture->size : 0;
    const size_t keep = n < room ? n : room;
    if (keep == 0)
        return n;
    auto *grown = static_cast<char *>(realloc(capture->data, capture->size + keep + 1));
    if (grown == nullptr) {
        NOTIFY_LOG(G_LOG_LEVEL_CRITICAL, "%snot enough memory (realloc returned NULL)");
        return 0;
    }
    std::memcpy(grown + capture->size, contents, keep);
    capture->data = grown;
    capture->size += keep;
    grown[capture->size] = '\0';
    return n;
}

int mark_socket_dscp(void *clientp, curl_socket_t fd, curlsocktype) noexcept {
    const int dscp = clientp != nullptr ? *static_cast<const int *>(clientp) : -1;
    // Only a six-bit value is shifted: a larger one would overflow.
    if (dscp < 0 || dscp > kMaxDscp)
        return CURL_SOCKOPT_OK;
    const int tclass = dscp << 2;
    struct sockaddr_storage local {};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) != 0) {
        NOTIFY_LOG(kLogWarning, "%sFailed to set http/smtp notify DSCP option");
        return CURL_SOCKOPT_OK;
    }
    const int family = local.ss_family;
    if (family == AF_INET6) {
        // The socket is not connected yet, so whether it will carry IPv6 or
        // IPv4-mapped traffic (::ffff:a.b.c.d) is not known: the IPv4 marking
        // is set as well, and the kernel uses the one that applies.
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tclass, sizeof tclass) != 0)
            NOTIFY_LOG(kLogWarning, "%sFailed to set IPv6 DSCP option");
        if (setsockopt(fd, IPPROTO_IP, IP_TOS, &tclass, sizeof tclass) != 0)
            NOTIFY_LOG(kLogWarning, "%sFailed to set IPv4 DSCP option");
    } else if (family == AF_INET) {
        if (setsockopt(fd, IPPROTO_IP, IP_TOS, &tclass, sizeof tclass) != 0)
            NOTIFY_LOG(kLogWarning, "%sFailed to set IPv4 DSCP option");
    } else {
        NOTIFY_LOG(kLogWarning, "%sFailed to set http/smtp notify DSCP option");
    }
    return CURL_SOCKOPT_OK;
}

}  // namespace notify
