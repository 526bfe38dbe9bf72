// The transfer driver: carries one configured transfer to its end in poll
// cycles, with the idle limit and the stop request, plus the pieces that plug
// into it (DSCP marking, header capture) and the two send functions.
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <cstring>
#include <utility>
#include <vector>

#include "log.h"
#include "notify_internal.h"
#include "raii.h"

namespace notify {
namespace {

constexpr int kPollTimeoutMs = 1000;
constexpr int kIdleLimit = 120;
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
        return curl_multi_init();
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

// Progress callback: a non-zero result makes libcurl fail the transfer with
// CURLE_ABORTED_BY_CALLBACK, which is how a stop abandons it without letting
// the protocol finish (an SMTP upload would otherwise be terminated with
// end-of-data and delivered cut off).
int stop_progress(void *clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    auto *plugin = static_cast<NotifyPlugin *>(clientp);
    try {
        std::lock_guard<std::mutex> guard(plugin->state_lock);
        return plugin->stop_requested ? 1 : 0;
    } catch (...) {
        return 1;
    }
}

bool stop_requested(NotifyPlugin *plugin) noexcept {
    std::lock_guard<std::mutex> guard(plugin->state_lock);
    return plugin->stop_requested;
}

void publish_multi(NotifyPlugin *plugin, CURLM *multi) noexcept {
    std::lock_guard<std::mutex> guard(plugin->state_lock);
    plugin->multi = multi;
}

char *multi_failure(const char *what, CURLMcode code) noexcept {
    NOTIFY_LOG(kLogError, "%s%s: %s", what, curl_multi_strerror(code));
    return g_strdup_printf("%s (%d)", curl_multi_strerror(code), static_cast<int>(code));
}

char *setopt_failure(CURLcode code) noexcept {
    NOTIFY_LOG(kLogError, "%scurl setopt: %s :", curl_easy_strerror(code));
    return g_strdup(curl_easy_strerror(code));
}

// Installs the per-transfer callbacks; nullptr or a failure text.
char *install_transfer_callbacks(CURL *handle, NotifyPlugin *plugin) noexcept {
    CURLcode code = CURLE_OK;
    if (plugin->qos >= 0) {
        code = curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, &set_socket_dscp);
        if (code == CURLE_OK)
            code = curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, &plugin->qos);
    }
    if (code == CURLE_OK)
        code = curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &stop_progress);
    if (code == CURLE_OK)
        code = curl_easy_setopt(handle, CURLOPT_XFERINFODATA, plugin);
    if (code == CURLE_OK)
        code = curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    return code == CURLE_OK ? nullptr : setopt_failure(code);
}

}  // namespace

char *perform_transfer(CURL *handle, NotifyPlugin *plugin) noexcept {
    plugin->transfer_stopped = false;
    LentMulti multi;
    if (!multi) {
        NOTIFY_LOG(kLogError, "%s%s", "Internal error: curl_multi_init FAILED");
        return g_strdup("Internal error: curl_multi_init FAILED");
    }
    char *result = install_transfer_callbacks(handle, plugin);
    if (result != nullptr)
        return result;
    const CURLMcode added = curl_multi_add_handle(multi.get(), handle);
    if (added != CURLM_OK)
        return multi_failure("curl_multi_add_handle", added);
    publish_multi(plugin, multi.get());

    int running = 1;
    int idle = 0;
    bool stopped = false;
    for (;;) {
        int ready = 0;
        CURLMcode code = curl_multi_perform(multi.get(), &running);
        if (code != CURLM_OK) {
            result = multi_failure("curl_multi_perform", code);
            break;
        }
        // Leave as soon as the transfer is done: another poll would hold the
        // notifier for up to a second after the reply.
        if (running == 0)
            break;
        code = curl_multi_poll(multi.get(), nullptr, 0, kPollTimeoutMs, &ready);
        if (code != CURLM_OK) {
            result = multi_failure("curl_multi_wait", code);
            break;
        }
        if (ready == 0)
            ++idle;  // counts every silent cycle of the transfer, never reset
        if (stop_requested(plugin)) {
            stopped = true;
            break;
        }
        if (idle >= kIdleLimit)
            break;
    }
    // A stopped transfer is failed by the progress callback in one more
    // perform; a transfer at the idle limit gets one last chance to complete.
    if (result == nullptr && running > 0 && (stopped || idle >= kIdleLimit))
        curl_multi_perform(multi.get(), &running);

    int queued = 0;
    while (CURLMsg *msg = curl_multi_info_read(multi.get(), &queued)) {
        if (msg->msg != CURLMSG_DONE || msg->data.result == CURLE_OK)
            continue;
        if (msg->data.result == CURLE_ABORTED_BY_CALLBACK) {
            stopped = true;  // the stop's own doing, not a failure of the peer
            continue;
        }
        g_free(result);
        result = g_strdup_printf("%s (%d)", curl_easy_strerror(msg->data.result),
                                 static_cast<int>(msg->data.result));
    }
    if (result == nullptr && running > 0 && !stopped && idle >= kIdleLimit)
        result = g_strdup_printf("Timed out.");

    publish_multi(plugin, nullptr);
    curl_multi_remove_handle(multi.get(), handle);
    plugin->transfer_stopped = stopped;
    return result;
}

}  // namespace notify

using notify::kLogError;
using notify::kLogInfo;
using notify::kLogWarning;

extern "C" {

int set_socket_dscp(void *clientp, curl_socket_t fd, curlsocktype) {
    const int tclass = (*static_cast<const int *>(clientp) << 2) & 0xff;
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

size_t curl_write_memory(void *contents, size_t size, size_t nmemb, void *userp) {
    auto *capture = static_cast<CaptureBuffer *>(userp);
    const size_t n = size * nmemb;
    if (n == 0 || capture == nullptr)
        return 0;
    // Keep at most the first 64 KB: the headers of many responses (redirects,
    // interim replies) must not grow the capture without bound. The rest is
    // accepted and dropped.
    const size_t room = capture->size < notify::kCaptureLimit ? notify::kCaptureLimit - capture->size : 0;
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

char *send_http_notification(NotifyPlugin *plugin) {
    try {
        if (!notify::attach_share(plugin))
            NOTIFY_LOG(kLogWarning, "%sConnection reuse unavailable for this send");
        const CURLcode code = curl_easy_setopt(plugin->curl, CURLOPT_URL, plugin->request_url);
        if (code != CURLE_OK) {
            notify::GCharPtr shown(notify::display_url(plugin->request_url));
            char *text = g_strdup_printf("Failed to set curl url to %s", shown ? shown.get() : "(null)");
            NOTIFY_LOG(kLogInfo, "%s%s", text);
            return text;
        }
        return notify::perform_transfer(plugin->curl, plugin);
    } catch (...) {
        return g_strdup("Internal error");
    }
}

char *send_smtp_notification(NotifyPlugin *plugin) {
    try {
        plugin->mail_reply_code = 0;
        if (plugin->pop_before_smtp) {
            // POP-before-SMTP: log in to the POP3 server on a copy of the mail
            // handle (same TLS policy, error buffer and callbacks), with the
            // POP3 credentials, before the mail is sent.
            CaptureBuffer replies{nullptr, 0};
            notify::CurlEasyPtr pop(curl_easy_duphandle(plugin->curl));
            char *failure = nullptr;
            if (!pop) {
                NOTIFY_LOG(kLogError, "%s%s", "Failed to initialize pop request");
                failure = g_strdup("Failed to initialize pop request");
            } else {
                CURLcode code = set_mail_url(pop.get(), "pop3://", plugin->pop_host, plugin->pop_port);
                if (code != CURLE_OK) {
                    NOTIFY_LOG(kLogError, "%scurl: %s :", curl_easy_strerror(code));
                    failure = g_strdup(curl_easy_strerror(code));
                } else {
                    code = curl_easy_setopt(pop.get(), CURLOPT_PROTOCOLS_STR, "pop3,pop3s");
                    if (code == CURLE_OK)
                        code = curl_easy_setopt(pop.get(), CURLOPT_USERNAME, plugin->pop_login);
                    if (code == CURLE_OK)
                        code = curl_easy_setopt(pop.get(), CURLOPT_PASSWORD, plugin->pop_password);
                    if (code == CURLE_OK)
                        code = curl_easy_setopt(pop.get(), CURLOPT_READFUNCTION, nullptr);
                    if (code == CURLE_OK)
                        code = curl_easy_setopt(pop.get(), CURLOPT_READDATA, nullptr);
                    if (code == CURLE_OK)
                        code = curl_easy_setopt(pop.get(), CURLOPT_UPLOAD, 0L);
                    if (code == CURLE_OK)
                        code = curl_easy_setopt(pop.get(), CURLOPT_HEADERFUNCTION, &curl_write_memory);
                    if (code == CURLE_OK)
                        code = curl_easy_setopt(pop.get(), CURLOPT_HEADERDATA, &replies);
                    if (code != CURLE_OK) {
                        NOTIFY_LOG(kLogError, "%scurl setopt: %s :", curl_easy_strerror(code));
                        failure = g_strdup(curl_easy_strerror(code));
                    } else {
                        failure = notify::perform_transfer(pop.get(), plugin);
                    }
                }
            }
            free(replies.data);
            pop.reset();
            if (failure != nullptr) {
                NOTIFY_LOG(kLogWarning, "%sError: %s", failure);
                NOTIFY_LOG(kLogInfo, "%s%s", failure);
                return failure;
            }
            if (plugin->transfer_stopped)
                return nullptr;  // stopped during the log-in: no mail is started
        }
        char *failure = notify::perform_transfer(plugin->curl, plugin);
        curl_easy_getinfo(plugin->curl, CURLINFO_RESPONSE_CODE, &plugin->mail_reply_code);
        return failure;
    } catch (...) {
        return g_strdup("Internal error");
    }
}

}  // extern "C"
