// The transfer driver: carries one configured transfer to its end, with the
// idle limit, the bound and the stop request, in three steps any loop can
// drive, and the worker's own loop over them.
#include "driver.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "curl_compat.h"
#include "descriptors.h"
#include "log.h"
#include "option_chain.h"
#include "record.h"
#include "text.h"
#include "transport.h"
#include "url.h"

namespace notify {

long g_idle_limit_ms = 120 * 1000;

namespace {

constexpr int kPollTimeoutMs = 1000;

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
    // The handle's own counters, read now: on a multi handle shared with
    // other transfers the progress callback's last figures may be older
    // than the bytes that have arrived.
    curl_off_t down = 0;
    curl_off_t up = 0;
    curl_easy_getinfo(watch.handle, CURLINFO_SIZE_DOWNLOAD_T, &down);
    curl_easy_getinfo(watch.handle, CURLINFO_SIZE_UPLOAD_T, &up);
    motion.moved = std::max(watch.moved, down + up);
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

}  // namespace

gchar *multi_failure(const char *what, CURLMcode code) noexcept {
    NOTIFY_LOG(kLogError, "%s%s: %s", what, curl_multi_strerror(code));
    return g_strdup_printf("%s (%d)", curl_multi_strerror(code), static_cast<int>(code));
}


gchar *setopt_failure(CURLcode code) noexcept {
    option_accepted(code, "%scurl setopt: %s :");
    return g_strdup(curl_easy_strerror(code));
}

bool begin_transfer(TransferWatch &watch, CURL *handle, NotifyPlugin *plugin, MailPayload *payload,
                    CURLM *multi, TransferOutcome *outcome) {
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
    if (multi != nullptr) {
        const CURLMcode added = curl_multi_add_handle(multi, handle);
        if (added != CURLM_OK) {
            install_transfer_callbacks(handle, plugin, nullptr);
            outcome->failure.reset(multi_failure("curl_multi_add_handle", added));
            return false;
        }
        publish_multi(plugin, multi);
    }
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

TransferOutcome end_transfer(TransferWatch &watch, CURLM *multi, const CURLcode *done,
                             GCharPtr loop_failure) {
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

    if (multi != nullptr) {
        publish_multi(watch.plugin, nullptr);
        curl_multi_remove_handle(multi, watch.handle);
    }
    install_transfer_callbacks(watch.handle, watch.plugin, nullptr);
    curl_easy_getinfo(watch.handle, CURLINFO_RESPONSE_CODE, &outcome.reply_code);
    outcome.failure.reset(result);
    outcome.stopped = stopped && !watch.give_up && !watch.bound_reached && !watch.resend_refused;
    outcome.resend_refused = watch.resend_refused;
    outcome.time_limit = !watch.resend_refused && ((watch.give_up && !watch.answered) || watch.bound_reached);
    return outcome;
}

TransferOutcome perform_transfer(TransferWatch &watch, CURL *handle, NotifyPlugin *plugin,
                                 MailPayload *payload) {
    TransferOutcome outcome;
    LentMulti multi;
    if (!multi) {
        NOTIFY_LOG(kLogError, "%s%s", "Internal error: curl_multi_init FAILED");
        outcome.failure.reset(g_strdup("Internal error: curl_multi_init FAILED"));
        return outcome;
    }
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

bool prepare_http_request(NotifyPlugin *plugin, const char *url, TransferOutcome *failed) noexcept {
    const bool shared = attach_share(plugin);
    if (!shared)
        NOTIFY_LOG(kLogWarning, "%sConnection reuse unavailable for this send");
    // Outside the notifier's share a kept connection would be the multi
    // handle's, where another notifier's request could reuse it.
    curl_easy_setopt(plugin->curl, CURLOPT_FORBID_REUSE, shared ? 0L : 1L);
    const CURLcode code = curl_easy_setopt(plugin->curl, CURLOPT_URL, url);
    if (code != CURLE_OK) {
        GCharPtr shown(display_url(url));
        failed->failure.reset(
            g_strdup_printf("Failed to set curl url to %s", shown ? shown.get() : "(null)"));
        NOTIFY_LOG(kLogInfo, "%s%s", failed->failure.get());
    }
    return code == CURLE_OK;
}

TransferOutcome perform_http_request(NotifyPlugin *plugin, const char *url) {
    TransferOutcome outcome;
    if (!prepare_http_request(plugin, url, &outcome))
        return outcome;
    TransferWatch watch;
    return perform_transfer(watch, plugin->curl, plugin, nullptr);
}

}  // namespace notify
