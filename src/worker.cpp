// Delivery: a send's job on the engine or on a thread of its own, and the
// FINISHED report on a reporter thread.
#include "worker.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "engine.h"
#include "log.h"
#include "oauth_state.h"
#include "reporters.h"
#include "send_steps.h"
#include "transport.h"
#include "vantor.h"

namespace notify {
namespace {

// With CURLOPT_NOSIGNAL libcurl does not shield the process from SIGPIPE;
// a peer that resets during a write must not kill the host. (The engine
// thread blocks it for its whole life.)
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

// Whether plugin's sends run on the engine: HTTP(S), when the notifier
// holds the engine.
bool runs_on_engine(const NotifyPlugin *plugin) noexcept {
    return scope_of(plugin->type) == kForHttp && plugin->engine_ticket != 0;
}

// The kept connection of an HTTP(S) notifier, which the engine may close
// when descriptors run short. Closing it means releasing the notifier's
// share (connections, TLS sessions, names and cookies live in one); its
// cookies are held in the record and go into the new share that the next
// send makes (attach_share).
class NotifierKeeper final : public ConnectionKeeper {
public:
    explicit NotifierKeeper(NotifyPlugin *plugin) noexcept : plugin_(plugin) {}

    bool drop_idle_connection() noexcept override {
        bool dropped = false;
        try {
            std::lock_guard<std::mutex> guard(plugin_->state_lock);
            if (plugin_->share != nullptr && plugin_->curl != nullptr) {
                curl_slist *cookies = nullptr;
                if (curl_easy_getinfo(plugin_->curl, CURLINFO_COOKIELIST, &cookies) == CURLE_OK &&
                    curl_easy_setopt(plugin_->curl, CURLOPT_SHARE, nullptr) == CURLE_OK) {
                    curl_share_cleanup(plugin_->share);
                    plugin_->share = nullptr;
                    curl_slist_free_all(plugin_->held_cookies);
                    plugin_->held_cookies = cookies;
                    cookies = nullptr;
                    dropped = true;
                }
                curl_slist_free_all(cookies);
            }
        } catch (...) {
            dropped = false;
        }
        return dropped;
    }

private:
    NotifyPlugin *plugin_;
};

// The engine's question after a wake-up: for a running transfer its watch
// decides (a stop, the idle limit, the bound), with the events its sockets
// had since the last question (*events, taken); a job that waits for a
// descriptor ends only on a stop (*stopped set then).
bool engine_job_must_end(NotifyPlugin *plugin, TransferWatch &watch, bool running, int *events,
                         bool *stopped) noexcept {
    bool end = true;  // a lock that fails cannot tell: stop
    try {
        if (running) {
            end = transfer_must_end(watch, *events);
            *events = 0;
        } else {
            std::lock_guard<std::mutex> guard(plugin->state_lock);
            end = plugin->stop_requested;
            *stopped = end;
        }
    } catch (...) {
    }
    return end;
}

// The outcome of a transfer the engine has taken out of its multi handle.
TransferOutcome engine_transfer_outcome(TransferWatch &watch, const TransferEnd &how) {
    GCharPtr failure;
    const CURLcode *done = nullptr;
    switch (how.kind) {
    case TransferEnd::kDone:
        done = &how.done;
        break;
    case TransferEnd::kEnded:
        // must_end() said so; with nothing decided the engine is shutting
        // down, which only a stop can cause.
        if (!transfer_ends_early(watch))
            watch.stopped = true;
        break;
    case TransferEnd::kNotAdded:
        failure.reset(multi_failure("curl_multi_add_handle", how.multi));
        break;
    case TransferEnd::kMultiFailed:
        failure.reset(multi_failure("curl_multi_socket_action", how.multi));
        break;
    }
    return end_transfer(watch, nullptr, done, std::move(failure));
}

// One send's job on the engine: the send's steps (send_steps.h) with the
// engine adding and removing each transfer.
class EngineSend final : public EngineJob {
public:
    explicit EngineSend(SendJobPtr job) noexcept : job_(std::move(job)), plugin_(job_->plugin) {
        job_->can_wait = true;  // a retry's wait is a timer of the engine
    }

    CURL *begin_next() noexcept override {
        CURL *handle = nullptr;
        wait_until_ = 0;
        try {
            NextTransfer next = next_transfer(*job_);
            for (; next.handle != nullptr && handle == nullptr;) {
                TransferOutcome failed;
                if (begin_transfer(job_->watch, next.handle, plugin_, next.payload, nullptr, &failed)) {
                    handle = next.handle;
                    running_ = true;
                } else {
                    on_transfer_done(*job_, std::move(failed));
                    next = next_transfer(*job_);
                }
            }
            if (handle == nullptr)
                wait_until_ = next.not_before_us;
        } catch (...) {
            internal_error_ = true;
            handle = nullptr;
        }
        return handle;
    }

    bool must_end() noexcept override {
        return engine_job_must_end(plugin_, job_->watch, running_, &events_, &stopped_waiting_);
    }

    void note_activity() noexcept override { ++events_; }

    void end(const TransferEnd &how) noexcept override {
        running_ = false;
        try {
            on_transfer_done(*job_, engine_transfer_outcome(job_->watch, how));
            if (how.kind == TransferEnd::kMultiFailed)
                job_->phase = SendPhase::kDone;
        } catch (...) {
            internal_error_ = true;
            job_->phase = SendPhase::kDone;
        }
    }

    void finished() noexcept override {
        if (stopped_waiting_ && job_->phase == SendPhase::kStart)
            job_->send.fail(HOST_ERR_SEND, kTransferStopped);  // stopped before its first transfer
        GError *error = finish_send(*job_);
        if (internal_error_) {
            g_clear_error(&error);
            g_set_error(&error, vantor_error_quark(), HOST_ERR_SEND, "%s", "Internal error");
        }
        job_.reset();  // the send's texts go before the next start can claim the notifier
        post_finished(plugin_, error);
    }

    ConnectionKeeper *keeper() const noexcept override { return plugin_->keeper; }

    gint64 wait_until_us() const noexcept override { return internal_error_ ? 0 : wait_until_; }

private:
    SendJobPtr job_;
    NotifyPlugin *plugin_;
    gint64 wait_until_ = 0;  // begin_next() gave no handle: the next attempt's time, or 0
    bool running_ = false;
    int events_ = 0;  // socket events of the running transfer since the last must_end()
    bool stopped_waiting_ = false;
    bool internal_error_ = false;
};

gpointer send_thread(gpointer data) noexcept;

// The wait of a mail send between two attempts (retries), as a timer of the
// engine: the send's thread has ended; when the time comes a new thread
// takes the job on (send_thread). A stop during the wait ends the send with
// its report, as the thread would.
class MailRetryWait final : public EngineJob {
public:
    explicit MailRetryWait(SendJobPtr job) noexcept : job_(std::move(job)), plugin_(job_->plugin) {}
    // Only a wait the engine refused (engine_submit) still has its job here:
    // the send ends with its report, the handle let go of the job first.
    ~MailRetryWait() override {
        if (job_) {
            GError *error = finish_send(*job_);
            g_clear_error(&error);
            job_.reset();
            g_set_error(&error, vantor_error_quark(), HOST_ERR_SEND, "%s", "Internal error");
            post_finished(plugin_, error);
        }
    }

    CURL *begin_next() noexcept override {
        if (job_->retry_at_us <= g_get_monotonic_time()) {
            waiting_ = false;
            GError *thread_error = nullptr;
            GThread *thread = g_thread_try_new(nullptr, send_thread, job_.get(), &thread_error);
            if (thread != nullptr) {
                (void)job_.release();  // the thread's now
                g_thread_unref(thread);
            } else {
                g_clear_error(&thread_error);
                job_->send.fail(HOST_ERR_SEND, "Failed to start the send thread");
            }
        }
        return nullptr;
    }

    bool must_end() noexcept override {
        bool end = true;
        try {
            std::lock_guard<std::mutex> guard(plugin_->state_lock);
            end = plugin_->stop_requested;
        } catch (...) {
        }
        return end;
    }

    void end(const TransferEnd &) noexcept override {}

    void finished() noexcept override {
        if (!job_)
            return;  // a thread has the send
        if (waiting_)
            job_->send.fail(HOST_ERR_SEND, kTransferStopped);
        GError *error = finish_send(*job_);
        job_.reset();
        post_finished(plugin_, error);
    }

    gint64 wait_until_us() const noexcept override { return job_ && waiting_ ? job_->retry_at_us : 0; }

private:
    SendJobPtr job_;
    NotifyPlugin *plugin_;
    bool waiting_ = true;
};

// Thread body of a send that runs on a thread of its own (mail):
// data is the SendJob, which the thread owns from then on. Its transfers one
// after the other, each on a multi handle of its own; then the report. With
// retries, a wait for the next attempt goes to the engine (MailRetryWait)
// and the thread ends.
gpointer send_thread(gpointer data) noexcept {
    SendJobPtr job(static_cast<SendJob *>(data));
    NotifyPlugin *plugin = job->plugin;
    GError *error = nullptr;
    try {
        SigpipeBlock sigpipe;
        job->can_wait = plugin->engine_ticket != 0;
        NextTransfer next = next_transfer(*job);
        for (; next.handle != nullptr; next = next_transfer(*job))
            on_transfer_done(*job, perform_transfer(job->watch, next.handle, plugin, next.payload));
        if (next.not_before_us > 0) {
            std::unique_ptr<EngineJob> wait(new (std::nothrow) MailRetryWait(std::move(job)));
            if (wait == nullptr) {
                // job is empty only once the wait holds it
                throw std::bad_alloc();
            }
            // A refused wait reports from its destructor.
            (void)engine_submit(std::move(wait));
            return nullptr;
        }
        error = finish_send(*job);
    } catch (...) {
        // The handle keeps no pointer into the job that goes now.
        GError *lost = finish_send(*job);
        g_clear_error(&lost);
        g_clear_error(&error);
        g_set_error(&error, vantor_error_quark(), HOST_ERR_SEND, "%s", "Internal error");
    }
    job.reset();  // the send's texts go before the next start can claim the notifier
    post_finished(plugin, error);  // the last touch of the record
    return nullptr;
}

// The exported synchronous request on the engine: one transfer of the
// notifier's handle, its outcome handed back to the waiting caller.
class WaitedRequest final : public EngineJob {
public:
    struct Result {
        std::mutex lock;
        std::condition_variable ended;
        bool done = false;
        TransferOutcome outcome;
    };

    WaitedRequest(NotifyPlugin *plugin, const char *url, std::shared_ptr<Result> result) noexcept
        : plugin_(plugin), url_(url), result_(std::move(result)) {}

    CURL *begin_next() noexcept override {
        CURL *handle = nullptr;
        if (!begun_) {
            begun_ = true;
            try {
                if (prepare_http_request(plugin_, url_, &outcome_) &&
                    begin_transfer(watch_, plugin_->curl, plugin_, nullptr, nullptr, &outcome_)) {
                    handle = plugin_->curl;
                    running_ = true;
                }
            } catch (...) {
                outcome_.failure.reset(g_strdup("Internal error"));
            }
        }
        return handle;
    }

    bool must_end() noexcept override {
        bool stopped = false;
        return engine_job_must_end(plugin_, watch_, running_, &events_, &stopped);
    }

    void note_activity() noexcept override { ++events_; }

    void end(const TransferEnd &how) noexcept override {
        running_ = false;
        try {
            outcome_ = engine_transfer_outcome(watch_, how);
        } catch (...) {
            outcome_.failure.reset(g_strdup("Internal error"));
        }
    }

    void finished() noexcept override {
        try {
            std::lock_guard<std::mutex> guard(result_->lock);
            result_->outcome = std::move(outcome_);
            result_->done = true;
            result_->ended.notify_all();
        } catch (...) {
        }
    }

    ConnectionKeeper *keeper() const noexcept override { return plugin_->keeper; }

private:
    NotifyPlugin *plugin_;
    const char *url_;
    std::shared_ptr<Result> result_;
    TransferWatch watch_;
    TransferOutcome outcome_;
    bool begun_ = false;
    bool running_ = false;
    int events_ = 0;
};

// Before a FINISHED callback: keeps the claim when a send waits in the
// queue (true), so that no start slips in before it; else releases it.
bool pass_or_release_claim(NotifyPlugin *plugin) {
    std::lock_guard<std::mutex> guard(plugin->state_lock);
    const bool next_waits = !plugin->waiting.empty();
    if (!next_waits) {
        plugin->send_lock.store(false, std::memory_order_release);
        plugin->send_ended.notify_all();
    }
    return next_waits;
}

// After a FINISHED callback that kept the claim: hands the first waiting
// send over with it, or releases it when a destroy took the queue
// meanwhile. A send that cannot be handed over reports its failure.
void hand_over_next(NotifyPlugin *plugin) noexcept {
    SendJobPtr next;
    try {
        std::lock_guard<std::mutex> guard(plugin->state_lock);
        if (plugin->waiting.empty()) {
            plugin->send_lock.store(false, std::memory_order_release);
            plugin->send_ended.notify_all();
        } else {
            next.reset(plugin->waiting.front().release());
            plugin->waiting.pop_front();
            plugin->stop_requested = FALSE;
        }
    } catch (...) {
        plugin->send_lock.store(false, std::memory_order_release);
    }
    if (next && !hand_over_send(std::move(next))) {
        GError *error = nullptr;
        g_set_error(&error, vantor_error_quark(), HOST_ERR_SEND, "%s", "Failed to start the send thread");
        post_finished(plugin, error);
    }
}

}  // namespace

bool join_delivery(NotifyPlugin *plugin) noexcept {
    bool joined = false;
    try {
        plugin->report_key = reporters_new_key();
        reporters_acquire();
        if (scope_of(plugin->type) == kForHttp) {
            plugin->keeper = new (std::nothrow) NotifierKeeper(plugin);
            if (plugin->keeper != nullptr)
                plugin->engine_ticket = engine_acquire();
        }
        // A mail notifier with retries waits between attempts on the
        // engine's timers.
        if (scope_of(plugin->type) != kForHttp && plugin->retries > 0)
            plugin->engine_ticket = engine_acquire();
        joined = scope_of(plugin->type) != kForHttp || plugin->keeper != nullptr;
    } catch (...) {
        joined = false;
    }
    return joined;
}

bool leave_delivery(NotifyPlugin *plugin) noexcept {
    bool inherited = false;
    if (plugin->engine_ticket != 0) {
        inherited = engine_inherited(plugin->engine_ticket);
        if (!inherited && plugin->keeper != nullptr)
            engine_forget(plugin->keeper);
        engine_release(plugin->engine_ticket);
        plugin->engine_ticket = 0;
    }
    // An inherited keeper may still be known to the parent's engine, which
    // never runs in this process: releasing it is safe.
    delete plugin->keeper;
    plugin->keeper = nullptr;
    if (plugin->report_key != 0) {
        reporters_release();
        plugin->report_key = 0;
    }
    return inherited;
}

void retire_record(NotifyPlugin *plugin) noexcept {
    if (leave_delivery(plugin)) {
        plugin->curl = nullptr;
        plugin->share = nullptr;
    }
    free_record(plugin);
}

bool hand_over_send(SendJobPtr job) noexcept {
    bool handed = false;
    NotifyPlugin *plugin = job->plugin;
    if (runs_on_engine(plugin)) {
        std::unique_ptr<EngineJob> engine_job(new (std::nothrow) EngineSend(std::move(job)));
        handed = engine_job != nullptr && engine_submit(std::move(engine_job));
    } else {
        GError *thread_error = nullptr;
        GThread *thread = g_thread_try_new(nullptr, send_thread, job.get(), &thread_error);
        if (thread != nullptr) {
            job.release();  // the thread's now
            // Nobody joins the thread: it lets go of the record when it posts
            // its report, and its stack is released as soon as it ends.
            g_thread_unref(thread);
            handed = true;
        } else {
            NOTIFY_LOG(kLogError, "%sFailed to start the send thread: %s",
                       thread_error != nullptr ? thread_error->message : "unknown error");
            g_clear_error(&thread_error);
        }
    }
    return handed;
}

void post_finished(NotifyPlugin *plugin, GError *error) noexcept {
    auto report = [plugin, error]() noexcept {
        bool next_waits = false;
        try {
            next_waits = pass_or_release_claim(plugin);
        } catch (...) {
            plugin->send_lock.store(false, std::memory_order_release);
        }
        try {
            report_state(plugin, PLUGIN_STATE_FINISHED, error);
        } catch (...) {
            // The host's callback threw; nothing may leave the plug-in.
        }
        if (plugin->free_pending) {
            // The host freed the notifier from within the callback; nobody
            // else may touch it now. Waiting sends go with the record.
            retire_record(plugin);
        } else if (next_waits) {
            // After the callback: the next send's report comes after this one.
            hand_over_next(plugin);
        }
    };
    bool posted = false;
    try {
        // A record that never joined (made by hand, as in tests) has no key.
        posted = plugin->report_key != 0 && reporters_post(plugin->report_key, report);
    } catch (...) {
        posted = false;
    }
    if (!posted) {
        if (plugin->report_key != 0)
            NOTIFY_LOG(kLogCritical, "%sNo reporter thread: FINISHED reported on the sending thread");
        report();
    }
}

void release_claim(NotifyPlugin *plugin) {
    std::lock_guard<std::mutex> guard(plugin->state_lock);
    plugin->send_lock.store(false, std::memory_order_release);
    plugin->send_ended.notify_all();
}

void wait_for_send(NotifyPlugin *plugin) {
    {
        // From another notifier's callback: the report that ends this send
        // may need a reporter, and this one waits.
        ReporterBlock blocked;
        std::unique_lock<std::mutex> lock(plugin->state_lock);
        // A send claimed before a fork never ends in the child.
        const pid_t self = getpid();
        plugin->send_ended.wait(lock, [plugin, self] {
            return !plugin->send_lock.load(std::memory_order_acquire) || plugin->send_pid != self;
        });
    }
    reporters_wait_idle(plugin->report_key);
}

bool in_finished_callback(const NotifyPlugin *plugin) noexcept {
    return plugin != nullptr && plugin->report_key != 0 && reporters_in_report(plugin->report_key);
}

TransferOutcome perform_http_request_now(NotifyPlugin *plugin, const char *url) {
    TransferOutcome outcome;
    std::shared_ptr<WaitedRequest::Result> result;
    bool submitted = false;
    if (plugin->engine_ticket != 0) {
        result = std::make_shared<WaitedRequest::Result>();
        std::unique_ptr<EngineJob> job(new (std::nothrow) WaitedRequest(plugin, url, result));
        submitted = job != nullptr && engine_submit(std::move(job));
    }
    if (submitted) {
        std::unique_lock<std::mutex> lock(result->lock);
        result->ended.wait(lock, [&result] { return result->done; });
        outcome = std::move(result->outcome);
    } else {
        outcome = perform_http_request(plugin, url);
    }
    return outcome;
}

}  // namespace notify
