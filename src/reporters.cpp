// The reporter threads (reporters.h): a small pool of the plug-in's own
// threads with a queue per key. GLib's thread pool is not used: it keeps no
// order per key, keeps idle threads for about 15 s, and its idle settings are
// the whole process's.
#include "reporters.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace notify {

namespace {

class Pool;

// What a reporter thread is doing: the key of the report it runs (0: none)
// and the set it belongs to; on the reporter's stack, found through a
// pthread key. Not thread_local: the plug-in is loaded with dlopen, and a
// library's dynamic TLS blocks trip the leak checker of sanitizer builds.
struct ThreadMark {
    ReportKey key = 0;
    const Pool *pool = nullptr;
};

pthread_key_t g_mark_key;
pthread_once_t g_mark_once = PTHREAD_ONCE_INIT;

void make_mark_key() noexcept { pthread_key_create(&g_mark_key, nullptr); }

// This thread's mark; nullptr on a thread that is no reporter.
ThreadMark *this_mark() noexcept {
    pthread_once(&g_mark_once, make_mark_key);
    return static_cast<ThreadMark *>(pthread_getspecific(g_mark_key));
}

ReportKey running_key() noexcept {
    const ThreadMark *mark = this_mark();
    return mark != nullptr ? mark->key : 0;
}

std::atomic<ReportKey> g_next_key {1};
std::atomic<std::size_t> g_live {0};

// One set of reporters, from the first user's acquire to the last user's
// release. Reporters hold the set, so that one detached by a release from
// inside its report can finish with it.
class Pool : public std::enable_shared_from_this<Pool> {
public:
    ~Pool() {
        // shutdown() joined or detached every thread; this is what is left of
        // a set that was never shut down (a process that ends meanwhile).
        for (std::thread &t : threads_)
            t.detach();
        for (std::thread &t : ended_)
            t.detach();
    }

    bool post(ReportKey key, std::function<void()> report) {
        std::vector<std::thread> reaped;
        bool queued = false;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (!stopping_) {
                KeyQueue &q = keys_[key];
                const bool becomes_ready = !q.running && q.reports.empty();
                bool runnable = true;
                if (becomes_ready && ready_.size() + 1 > idle_ && busy_allowance())
                    runnable = spawn_locked() || !threads_.empty();
                if (runnable) {
                    q.reports.push_back(std::move(report));
                    if (becomes_ready) {
                        ready_.push_back(key);
                        work_cv_.notify_one();
                    }
                    queued = true;
                } else if (q.reports.empty() && !q.running) {
                    keys_.erase(key);
                }
            }
            reaped.swap(ended_);
        }
        for (std::thread &t : reaped)
            t.join();
        return queued;
    }

    void wait_idle(ReportKey key) {
        std::unique_lock<std::mutex> lock(mu_);
        const auto idle = [this, key] { return keys_.find(key) == keys_.end(); };
        if (idle())
            return;
        // A reporter that waits here runs nothing meanwhile: it does not count
        // against the bound, so that the key it waits for finds a reporter.
        const ThreadMark *mark = this_mark();
        const bool reporter = mark != nullptr && mark->pool == this;
        if (reporter) {
            ++waiting_;
            if (ready_.size() > idle_ && busy_allowance())
                spawn_locked();
        }
        done_cv_.wait(lock, idle);
        if (reporter)
            --waiting_;
    }

    // A reporter of this set that blocks for something else (a send of
    // another notifier that must end first) runs nothing meanwhile either.
    bool begin_blocking() {
        const ThreadMark *mark = this_mark();
        if (mark == nullptr || mark->pool != this)
            return false;
        std::lock_guard<std::mutex> lock(mu_);
        ++waiting_;
        if (!ready_.empty() && ready_.size() > idle_ && busy_allowance())
            spawn_locked();
        return true;
    }

    void end_blocking() {
        std::lock_guard<std::mutex> lock(mu_);
        --waiting_;
    }

    // The last user's release: the reporters run what is queued, end and
    // are joined; the caller's own thread, when it is one of them, is
    // detached instead and ends after its report.
    void shutdown() {
        std::vector<std::thread> joined;
        {
            std::lock_guard<std::mutex> lock(mu_);
            stopping_ = true;
            work_cv_.notify_all();
            joined.swap(threads_);
            for (std::thread &t : ended_)
                joined.push_back(std::move(t));
            ended_.clear();
            const auto self = std::find_if(joined.begin(), joined.end(), [](const std::thread &t) {
                return t.get_id() == std::this_thread::get_id();
            });
            if (self != joined.end()) {
                self->detach();
                joined.erase(self);
            }
        }
        for (std::thread &t : joined)
            t.join();
    }

private:
    struct KeyQueue {
        std::deque<std::function<void()>> reports;
        bool running = false;
    };

    // Whether one more reporter stays within the bound. Lock held.
    bool busy_allowance() const { return threads_.size() < kMaxReporters + waiting_; }

    // Starts one reporter; false when the system gives no thread. Lock held.
    bool spawn_locked() {
        bool started = false;
        try {
            g_live.fetch_add(1);
            threads_.emplace_back([self = shared_from_this()] { self->run(); });
            started = true;
        } catch (const std::system_error &) {
            g_live.fetch_sub(1);
        }
        return started;
    }

    void run() {
        ThreadMark mark;
        mark.pool = this;
        this_mark();  // makes the pthread key
        pthread_setspecific(g_mark_key, &mark);
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            if (!ready_.empty()) {
                const ReportKey key = ready_.front();
                ready_.pop_front();
                KeyQueue &q = keys_[key];
                std::function<void()> report = std::move(q.reports.front());
                q.reports.pop_front();
                q.running = true;
                lock.unlock();
                mark.key = key;
                report();
                report = nullptr;
                mark.key = 0;
                lock.lock();
                const auto it = keys_.find(key);
                it->second.running = false;
                if (it->second.reports.empty())
                    keys_.erase(it);
                else
                    ready_.push_back(key);
                done_cv_.notify_all();
                continue;
            }
            if (stopping_)
                break;
            ++idle_;
            const bool woken =
                work_cv_.wait_for(lock, kReporterIdle, [this] { return !ready_.empty() || stopping_; });
            --idle_;
            if (!woken) {
                // Idle for kReporterIdle: this reporter ends; the next post or
                // the last release joins it.
                const auto self = std::find_if(threads_.begin(), threads_.end(), [](const std::thread &t) {
                    return t.get_id() == std::this_thread::get_id();
                });
                if (self != threads_.end()) {
                    ended_.push_back(std::move(*self));
                    threads_.erase(self);
                }
                break;
            }
        }
        lock.unlock();
        pthread_setspecific(g_mark_key, nullptr);
        g_live.fetch_sub(1);
    }

    std::mutex mu_;
    std::condition_variable work_cv_;               // reporters waiting for a report
    std::condition_variable done_cv_;               // wait_idle() waiting for a key's end
    std::unordered_map<ReportKey, KeyQueue> keys_;  // keys with a report queued or running
    std::deque<ReportKey> ready_;                   // keys with a report queued and none running
    std::vector<std::thread> threads_;              // reporters that may still take a report
    std::vector<std::thread> ended_;                // reporters that ended idle, not joined yet
    std::size_t idle_ = 0;                          // reporters waiting for a report
    std::size_t waiting_ = 0;                       // reporters blocked in wait_idle()
    bool stopping_ = false;
};

std::mutex g_mu;
// While a user holds the reporters. Never destroyed: a reporter detached by
// the last release from inside its report may still end while the process
// exits.
std::shared_ptr<Pool> &g_pool = *new std::shared_ptr<Pool>();
std::size_t g_users = 0;

// Fork. The child has none of the parent's reporters: the pool it inherited
// (its threads, queued reports and perhaps a held lock) is left as it was,
// never touched again, and the users the child inherited share a new pool
// without threads, so that waiting for a key and the last release return at
// once and a later post starts reporters in the child.
void prepare_fork() noexcept { g_mu.lock(); }

void after_fork_in_parent() noexcept { g_mu.unlock(); }

void after_fork_in_child() noexcept {
    if (g_pool) {
        // Leaked on purpose: its destructor would detach threads of the parent.
        new (std::nothrow) std::shared_ptr<Pool>(std::move(g_pool));
        g_pool.reset();
        g_pool = std::make_shared<Pool>();
    }
    g_live.store(0);
    // The forking thread runs no report in the child, even when it forked
    // from inside one.
    if (ThreadMark *mark = this_mark())
        *mark = ThreadMark();
    g_mu.unlock();
}

std::once_flag g_fork_once;

std::shared_ptr<Pool> current_pool() {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_pool;
}

}  // namespace

ReportKey reporters_new_key() { return g_next_key.fetch_add(1); }

void reporters_acquire() {
    std::call_once(g_fork_once,
                   [] { pthread_atfork(&prepare_fork, &after_fork_in_parent, &after_fork_in_child); });
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_users++ == 0)
        g_pool = std::make_shared<Pool>();
}

void reporters_release() {
    std::shared_ptr<Pool> last;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        if (g_users > 0 && --g_users == 0)
            last = std::move(g_pool);
    }
    if (last)
        last->shutdown();
}

bool reporters_post(ReportKey key, std::function<void()> report) {
    const std::shared_ptr<Pool> pool = current_pool();
    return pool && pool->post(key, std::move(report));
}

void reporters_wait_idle(ReportKey key) {
    if (key != 0 && running_key() == key)
        return;
    if (const std::shared_ptr<Pool> pool = current_pool())
        pool->wait_idle(key);
}

ReporterBlock::ReporterBlock() {
    std::shared_ptr<Pool> pool = current_pool();
    if (pool && pool->begin_blocking())
        pool_ = new std::shared_ptr<Pool>(std::move(pool));
}

ReporterBlock::~ReporterBlock() {
    if (pool_ != nullptr) {
        auto *pool = static_cast<std::shared_ptr<Pool> *>(pool_);
        (*pool)->end_blocking();
        delete pool;
    }
}

bool reporters_in_report(ReportKey key) { return key != 0 && running_key() == key; }

std::size_t reporters_thread_count() { return g_live.load(); }

}  // namespace notify
