// The delivery worker: one send's job driven on its own thread, then the
// FINISHED report and the release of the record when the host asked for it.
#include <pthread.h>
#include <signal.h>

#include <utility>

#include "worker.h"

#include "driver.h"
#include "send_job.h"
#include "send_steps.h"
#include "vantor.h"

namespace notify {
namespace {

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
        // The job's transfers one after the other, each on a multi handle of
        // its own.
        for (NextTransfer next = next_transfer(*job); next.handle != nullptr; next = next_transfer(*job))
            on_transfer_done(*job, perform_transfer(job->watch, next.handle, plugin, next.payload));
        error = finish_send(*job);
    } catch (...) {
        // The handle keeps no pointer into the job that goes now.
        GError *lost = finish_send(*job);
        g_clear_error(&lost);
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
