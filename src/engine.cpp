// The delivery engine: its thread, its inbox, the loop over the multi handle,
// the descriptor budget and its life across fork. The contract is in
// engine.h. Nothing here logs: GLib's log handler may be the host's, and the
// engine thread never calls host code.
#include "engine.h"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <glib.h>

#include "descriptors.h"

namespace notify {
namespace {

// A failed add is given to the job, which normally has no transfer left
// then; a job that keeps offering handles the multi refuses ends after this
// many.
constexpr int kMaxRefusedAdds = 4;

// The open descriptors of the process (the listing's own left out); -1 when
// /proc/self/fd cannot be read.
long count_open_descriptors() noexcept {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    const int own = dirfd(dir);
    long count = 0;
    while (const struct dirent *entry = readdir(dir)) {
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && fd != own)
            ++count;
    }
    closedir(dir);
    return count;
}

long descriptor_limit() noexcept {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > (1UL << 20))
        return 1L << 20;
    return static_cast<long>(limit.rlim_cur);
}

// What is left to the host and to the plug-in's other threads (mail
// transfers, reporters) beyond what the engine saw them hold.
long descriptor_margin(long limit) noexcept { return std::min<long>(16 + limit / 16, 256); }

struct KeeperState {
    bool holds = false;      // may hold a kept connection (counts one descriptor)
    int busy = 0;            // its jobs admitted (not just waiting) now
    std::uint64_t used = 0;  // when its last job was admitted (a sequence number)
};

// Everything of one process's engine. A child of a fork leaks its parent's
// (see engine.h) and makes a fresh one.
struct Engine {
    // Users, start and end of the thread. Taken before inbox_lock and
    // keepers_lock, never after them.
    std::mutex life;
    long users = 0;
    EngineTicket generation = 1;
    bool running = false;
    pthread_t thread {};
    CURLM *multi = nullptr;
    int epoll_fd = -1;  // the sockets libcurl asks to watch, and wake_fd
    int wake_fd = -1;   // an eventfd: a command is in the inbox

    std::mutex inbox_lock;
    std::vector<EngineJob *> inbox;  // owned; jobs submitted and not yet seen by E
    bool woken = false;              // engine_wake() since E last looked
    bool stopping = false;           // the last user has gone: E ends

    // The keepers E knows, and how many may hold a connection; E calls
    // drop_idle_connection() with the lock held, so engine_forget() waits.
    std::mutex keepers_lock;
    std::unordered_map<ConnectionKeeper *, KeeperState> keepers;
    long holding = 0;
    std::uint64_t admissions = 0;
};

Engine *g_engine = nullptr;
std::once_flag g_engine_once;

void prepare_fork() noexcept {
    g_engine->life.lock();
    g_engine->inbox_lock.lock();
    g_engine->keepers_lock.lock();
}

void after_fork_in_parent() noexcept {
    g_engine->keepers_lock.unlock();
    g_engine->inbox_lock.unlock();
    g_engine->life.unlock();
}

// The parent's engine stays as it was, locks held, never touched again.
void after_fork_in_child() noexcept {
    const EngineTicket generation = g_engine->generation;
    g_engine = new (std::nothrow) Engine;
    if (g_engine != nullptr)
        g_engine->generation = generation + 1;
    else
        std::abort();  // a child without memory for a few words cannot go on
}

Engine &engine() noexcept {
    std::call_once(g_engine_once, [] {
        g_engine = new Engine;
        pthread_atfork(&prepare_fork, &after_fork_in_parent, &after_fork_in_child);
    });
    return *g_engine;
}

// One job in E's hands.
struct Slot {
    std::unique_ptr<EngineJob> job;
    ConnectionKeeper *keeper = nullptr;
    CURL *handle = nullptr;  // its running transfer
    bool admitted = false;   // it holds its descriptors (kDescriptorsPerTransfer)
    bool timed = false;      // it waits in the timers (wait_until_us()), holding nothing
    int refused_adds = 0;
    std::multimap<gint64, std::list<Slot>::iterator>::iterator timer;  // its entry while timed
};
using Slots = std::list<Slot>;
using Timers = std::multimap<gint64, Slots::iterator>;

// The engine thread's own state: the jobs and the budget.
class Loop {
public:
    Loop(Engine &e) noexcept : e_(e) {}
    void run() noexcept;

private:
    static int on_socket(CURL *, curl_socket_t fd, int what, void *self, void *) noexcept;
    static int on_timer(CURLM *, long ms, void *self) noexcept;
    void dispatch(int timeout_ms) noexcept;
    void take_inbox(bool *sweep, bool *stop) noexcept;
    void admit_waiting() noexcept;
    bool fits(long extra) const noexcept;
    long used() const noexcept;
    void recount() noexcept;
    bool drop_one_idle() noexcept;
    void advance(Slots::iterator slot) noexcept;
    void release_admission(Slots::iterator slot) noexcept;
    bool park(Slots::iterator slot) noexcept;
    void fire_timers() noexcept;
    void finish(Slots::iterator slot) noexcept;
    void end_transfer(Slots::iterator slot, const TransferEnd &how) noexcept;
    void read_done() noexcept;
    void sweep() noexcept;
    void fail_all(CURLMcode code) noexcept;
    void shut_down() noexcept;

    Engine &e_;
    CURLM *multi_ = e_.multi;
    gint64 timer_at_ = -1;  // when libcurl wants its timeout action (monotonic µs), or -1
    Slots slots_;
    std::deque<Slots::iterator> waiting_;
    Timers timers_;  // jobs waiting for a time, earliest first
    std::unordered_map<CURL *, Slots::iterator> by_handle_;
    std::unordered_map<curl_socket_t, CURL *> socket_owner_;  // the transfer each watched socket is of
    long admitted_ = 0;     // slots holding their descriptors
    long limit_ = 0;        // RLIMIT_NOFILE as last read
    long base_ = 0;         // descriptors the process held when E started
    long others_ = 0;       // what the rest of the process holds, as last counted
    bool blocked_ = false;  // the budget stopped admission and nothing changed since
};

long Loop::used() const noexcept {
    long holding = 0;
    {
        std::lock_guard<std::mutex> guard(e_.keepers_lock);
        holding = e_.holding;
    }
    return admitted_ * kDescriptorsPerTransfer + holding;
}

bool Loop::fits(long extra) const noexcept {
    return others_ + used() + extra <= limit_ - descriptor_margin(limit_);
}

// What the rest of the process holds is the count less the engine's own
// estimate, which never falls short of what the engine holds; never below
// what it held at the start, since a transfer may not have opened its
// descriptors yet.
void Loop::recount() noexcept {
    limit_ = descriptor_limit();
    const long open = count_open_descriptors();
    if (open >= 0)
        others_ = std::max(base_, open - used());
}

// Asks the least recently used idle keeper to close its connection; false
// when there is none to ask.
bool Loop::drop_one_idle() noexcept {
    std::lock_guard<std::mutex> guard(e_.keepers_lock);
    auto pick = e_.keepers.end();
    for (auto it = e_.keepers.begin(); it != e_.keepers.end(); ++it)
        if (it->second.holds && it->second.busy == 0 &&
            (pick == e_.keepers.end() || it->second.used < pick->second.used))
            pick = it;
    if (pick == e_.keepers.end())
        return false;
    pick->first->drop_idle_connection();
    pick->second.holds = false;
    --e_.holding;
    return true;
}

void Loop::admit_waiting() noexcept {
    while (!waiting_.empty() && !blocked_) {
        const Slots::iterator slot = waiting_.front();
        // A keeper whose job only waits may still be asked to drop its
        // connection: the job has not touched it yet.
        bool new_holder = false;
        if (slot->keeper != nullptr) {
            std::lock_guard<std::mutex> guard(e_.keepers_lock);
            try {
                new_holder = !e_.keepers[slot->keeper].holds;
            } catch (...) {
                slot->keeper = nullptr;  // out of memory: its connection goes uncounted
            }
        }
        const long extra = kDescriptorsPerTransfer + (new_holder ? 1 : 0);
        if (!fits(extra)) {
            recount();
            while (!fits(extra) && drop_one_idle()) {
            }
        }
        // With nothing of the engine's running, waiting would last until
        // the host closes descriptors: the transfer goes ahead and meets
        // the limit itself.
        if (!fits(extra) && admitted_ > 0) {
            blocked_ = true;
            break;
        }
        waiting_.pop_front();
        slot->admitted = true;
        ++admitted_;
        if (slot->keeper != nullptr) {
            std::lock_guard<std::mutex> guard(e_.keepers_lock);
            const auto found = e_.keepers.find(slot->keeper);
            if (found != e_.keepers.end()) {
                KeeperState &state = found->second;
                if (!state.holds) {
                    state.holds = true;
                    ++e_.holding;
                }
                ++state.busy;
                state.used = ++e_.admissions;
            }
        }
        advance(slot);
    }
}

// Starts the job's next transfer, or finishes the job.
void Loop::advance(Slots::iterator slot) noexcept {
    for (;;) {
        CURL *handle = slot->job->begin_next();
        if (handle == nullptr)
            break;
        CURLMcode added = curl_multi_add_handle(multi_, handle);
        if (added == CURLM_OK) {
            try {
                by_handle_[handle] = slot;
                slot->handle = handle;
                return;
            } catch (...) {
                curl_multi_remove_handle(multi_, handle);
                added = CURLM_OUT_OF_MEMORY;
            }
        }
        TransferEnd how;
        how.kind = TransferEnd::kNotAdded;
        how.multi = added;
        slot->job->end(how);
        if (++slot->refused_adds >= kMaxRefusedAdds)
            break;
    }
    if (!park(slot))
        finish(slot);
}

// The slot gives back the descriptors it was admitted with.
void Loop::release_admission(Slots::iterator slot) noexcept {
    slot->admitted = false;
    --admitted_;
    blocked_ = false;
    if (slot->keeper != nullptr) {
        std::lock_guard<std::mutex> guard(e_.keepers_lock);
        const auto found = e_.keepers.find(slot->keeper);
        if (found != e_.keepers.end())
            --found->second.busy;
    }
}

// A job without a transfer that asks to wait for a time goes into the
// timers, holding nothing meanwhile; false when it is over (or no entry
// could be made: it ends then).
bool Loop::park(Slots::iterator slot) noexcept {
    const gint64 at = slot->job->wait_until_us();
    if (at <= 0)
        return false;
    try {
        slot->timer = timers_.emplace(at, slot);
    } catch (...) {
        return false;
    }
    if (slot->admitted)
        release_admission(slot);
    slot->timed = true;
    slot->refused_adds = 0;
    return true;
}

// The jobs whose time has come wait for admission again, in time order.
void Loop::fire_timers() noexcept {
    const gint64 now = g_get_monotonic_time();
    while (!timers_.empty() && timers_.begin()->first <= now) {
        const Slots::iterator slot = timers_.begin()->second;
        try {
            waiting_.push_back(slot);
        } catch (...) {
            return;  // out of memory: tried again at the next turn
        }
        timers_.erase(timers_.begin());
        slot->timed = false;
    }
}

void Loop::finish(Slots::iterator slot) noexcept {
    if (slot->admitted) {
        release_admission(slot);
    } else if (slot->timed) {
        timers_.erase(slot->timer);
        slot->timed = false;
    } else {
        waiting_.erase(std::find(waiting_.begin(), waiting_.end(), slot));
    }
    slot->job->finished();
    slots_.erase(slot);  // destroys the job
}

void Loop::end_transfer(Slots::iterator slot, const TransferEnd &how) noexcept {
    curl_multi_remove_handle(multi_, slot->handle);
    by_handle_.erase(slot->handle);
    slot->handle = nullptr;
    slot->job->end(how);
}

void Loop::read_done() noexcept {
    int queued = 0;
    while (CURLMsg *msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE)
            continue;
        const auto found = by_handle_.find(msg->easy_handle);
        if (found == by_handle_.end())
            continue;
        TransferEnd how;
        how.kind = TransferEnd::kDone;
        how.done = msg->data.result;
        const Slots::iterator slot = found->second;
        end_transfer(slot, how);  // msg is invalid from here on
        advance(slot);
    }
}

void Loop::sweep() noexcept {
    for (auto it = slots_.begin(); it != slots_.end();) {
        const Slots::iterator slot = it++;
        if (!slot->job->must_end())
            continue;
        if (slot->handle != nullptr) {
            TransferEnd how;
            how.kind = TransferEnd::kEnded;
            end_transfer(slot, how);
            advance(slot);
        } else if (!slot->admitted) {
            finish(slot);
        }
    }
    blocked_ = false;  // the rest of the process may have closed some
}

void Loop::fail_all(CURLMcode code) noexcept {
    for (auto it = slots_.begin(); it != slots_.end();) {
        const Slots::iterator slot = it++;
        if (slot->handle == nullptr)
            continue;
        TransferEnd how;
        how.kind = TransferEnd::kMultiFailed;
        how.multi = code;
        end_transfer(slot, how);
        finish(slot);
    }
}

void Loop::take_inbox(bool *sweep, bool *stop) noexcept {
    std::vector<EngineJob *> taken;
    {
        std::lock_guard<std::mutex> guard(e_.inbox_lock);
        taken.swap(e_.inbox);
        *sweep = e_.woken;
        e_.woken = false;
        *stop = e_.stopping;
    }
    for (size_t i = 0; i < taken.size(); ++i) {
        EngineJob *job = taken[i];
        try {
            slots_.emplace_back();
            try {
                waiting_.push_back(std::prev(slots_.end()));
            } catch (...) {
                slots_.pop_back();
                throw;
            }
        } catch (...) {
            // Out of memory: the job ends without a transfer.
            job->finished();
            delete job;
            continue;
        }
        slots_.back().job.reset(job);
        slots_.back().keeper = job->keeper();
    }
}

// The last user has gone: no job should be left (engine.h).
void Loop::shut_down() noexcept {
    assert(slots_.empty() && "a job is still in the engine at its last release");
    while (!slots_.empty()) {
        const Slots::iterator slot = slots_.begin();
        if (slot->handle != nullptr) {
            TransferEnd how;
            how.kind = TransferEnd::kEnded;
            end_transfer(slot, how);
        }
        finish(slot);
    }
}

// The loop is curl_multi_socket_action over epoll, not curl_multi_perform
// with curl_multi_poll: both walk every transfer on each wake-up there,
// which a burst of hundreds of transfers pays for at every event (two to
// three times the CPU per transfer at 300 at once, on 7.68 as on later
// releases); here an event costs its own transfer only. The ticks of the
// jobs do not depend on either: they come from the engine's own clock.
//
// libcurl names the sockets to watch and what for; epoll watches them
// level-triggered. libcurl says CURL_POLL_REMOVE before it closes a socket,
// so a number that comes back is a new socket (ADD after a failed MOD).
int Loop::on_socket(CURL *easy, curl_socket_t fd, int what, void *self, void *) noexcept {
    Loop *loop = static_cast<Loop *>(self);
    const int epoll_fd = loop->e_.epoll_fd;
    if (what == CURL_POLL_REMOVE) {
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        loop->socket_owner_.erase(fd);
        return 0;
    }
    try {
        loop->socket_owner_[fd] = easy;
    } catch (...) {
        // Without the entry its events count for no transfer's idle time.
    }
    struct epoll_event event {};
    event.data.fd = fd;
    event.events =
        ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0u);
    if (epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &event) != 0 && errno == ENOENT)
        epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event);
    return 0;
}

int Loop::on_timer(CURLM *, long ms, void *self) noexcept {
    static_cast<Loop *>(self)->timer_at_ =
        ms < 0 ? -1 : g_get_monotonic_time() + static_cast<gint64>(ms) * 1000;
    return 0;
}

// Waits up to timeout_ms for a socket, the timer or a command, and hands
// what happened to libcurl.
void Loop::dispatch(int timeout_ms) noexcept {
    struct epoll_event events[64];
    const int ready = epoll_wait(e_.epoll_fd, events, 64, timeout_ms);
    int running = 0;
    CURLMcode code = CURLM_OK;
    for (int i = 0; i < ready && code == CURLM_OK; ++i) {
        const int fd = events[i].data.fd;
        if (fd == e_.wake_fd) {
            std::uint64_t count = 0;
            while (read(fd, &count, sizeof count) > 0) {
            }
            continue;
        }
        const auto owner = socket_owner_.find(fd);
        if (owner != socket_owner_.end()) {
            const auto slot = by_handle_.find(owner->second);
            if (slot != by_handle_.end())
                slot->second->job->note_activity();
        }
        const std::uint32_t got = events[i].events;
        const int mask = ((got & EPOLLIN) != 0 ? CURL_CSELECT_IN : 0) |
                         ((got & EPOLLOUT) != 0 ? CURL_CSELECT_OUT : 0) |
                         ((got & (EPOLLERR | EPOLLHUP)) != 0 ? CURL_CSELECT_ERR : 0);
        code = curl_multi_socket_action(multi_, fd, mask, &running);
        if (code == CURLM_BAD_SOCKET)
            code = CURLM_OK;  // a socket libcurl has let go of meanwhile
    }
    if (code == CURLM_OK && timer_at_ >= 0 && g_get_monotonic_time() >= timer_at_) {
        timer_at_ = -1;
        code = curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    if (code != CURLM_OK)
        fail_all(code);
}

void Loop::run() noexcept {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Loop::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Loop::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    limit_ = descriptor_limit();
    base_ = others_ = std::max(0L, count_open_descriptors());
    gint64 next_sweep = g_get_monotonic_time() + kTickMs * 1000;
    for (;;) {
        bool sweep_now = false;
        bool stop = false;
        take_inbox(&sweep_now, &stop);
        if (stop)
            break;
        fire_timers();
        admit_waiting();
        gint64 now = g_get_monotonic_time();
        if (sweep_now || now >= next_sweep) {
            sweep();
            admit_waiting();
            next_sweep = now + kTickMs * 1000;
        }
        now = g_get_monotonic_time();
        gint64 until = next_sweep;
        if (timer_at_ >= 0)
            until = std::min(until, timer_at_);
        if (!timers_.empty())
            until = std::min(until, timers_.begin()->first);
        dispatch(static_cast<int>(std::clamp<gint64>((until - now + 999) / 1000, 0, kTickMs)));
        read_done();
    }
    shut_down();
}

// Makes E look at its inbox.
void wake(Engine &e) noexcept {
    const std::uint64_t one = 1;
    // EAGAIN: the counter is full, so E is woken already.
    while (write(e.wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void close_descriptors(Engine &e) noexcept {
    if (e.epoll_fd >= 0)
        close(e.epoll_fd);
    if (e.wake_fd >= 0)
        close(e.wake_fd);
    e.epoll_fd = e.wake_fd = -1;
}

void *engine_thread(void *arg) noexcept {
    // Every signal stays blocked here (engine_start made the thread so),
    // SIGPIPE above all: a peer that closes while E writes must not kill the
    // host.
    Loop loop(*static_cast<Engine *>(arg));
    loop.run();
    return nullptr;
}

// With e.life held.
bool engine_start(Engine &e) noexcept {
    if (e.running)
        return true;
    e.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    e.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event event {};
    event.events = EPOLLIN;
    event.data.fd = e.wake_fd;
    if (e.wake_fd < 0 || e.epoll_fd < 0 || epoll_ctl(e.epoll_fd, EPOLL_CTL_ADD, e.wake_fd, &event) != 0) {
        close_descriptors(e);
        return false;
    }
    e.multi = new_multi_handle();
    if (e.multi == nullptr) {
        close_descriptors(e);
        return false;
    }
    // One kept connection per share (each notifier's), and none worth
    // keeping in the multi handle's own cache.
    curl_multi_setopt(e.multi, CURLMOPT_MAXCONNECTS, 1L);
    e.stopping = false;
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const int made = pthread_create(&e.thread, nullptr, &engine_thread, &e);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (made != 0) {
        curl_multi_cleanup(e.multi);
        e.multi = nullptr;
        close_descriptors(e);
        return false;
    }
    e.running = true;
    return true;
}

// With e.life held.
void engine_stop(Engine &e) noexcept {
    if (!e.running)
        return;
    {
        std::lock_guard<std::mutex> guard(e.inbox_lock);
        e.stopping = true;
    }
    wake(e);
    if (pthread_equal(pthread_self(), e.thread)) {
        // A job's method released the last user (engine.h forbids it): E
        // cannot wait for itself; it ends after this call and its multi
        // handle is left behind.
        assert(false && "the last engine_release() ran on the engine thread");
        pthread_detach(e.thread);
        e.running = false;
        e.multi = nullptr;
        e.epoll_fd = e.wake_fd = -1;
        return;
    }
    pthread_join(e.thread, nullptr);
    e.running = false;
    // Jobs that came after E last looked: none should (engine.h).
    assert(e.inbox.empty() && "a job was submitted after the last release");
    std::vector<EngineJob *> left;
    left.swap(e.inbox);
    for (EngineJob *job : left) {
        job->finished();
        delete job;
    }
    curl_multi_cleanup(e.multi);
    e.multi = nullptr;
    close_descriptors(e);
    std::lock_guard<std::mutex> guard(e.keepers_lock);
    e.keepers.clear();
    e.holding = 0;
}

}  // namespace

EngineTicket engine_acquire() noexcept {
    Engine &e = engine();
    std::lock_guard<std::mutex> guard(e.life);
    ++e.users;
    return e.generation;
}

void engine_release(EngineTicket ticket) noexcept {
    Engine &e = engine();
    std::lock_guard<std::mutex> guard(e.life);
    if (ticket != e.generation || e.users == 0)
        return;
    if (--e.users == 0)
        engine_stop(e);
}

bool engine_inherited(EngineTicket ticket) noexcept {
    Engine &e = engine();
    std::lock_guard<std::mutex> guard(e.life);
    return ticket != e.generation;
}

bool engine_submit(std::unique_ptr<EngineJob> job) noexcept {
    Engine &e = engine();
    bool taken = false;
    {
        std::lock_guard<std::mutex> guard(e.life);
        if (e.users > 0 && job && engine_start(e)) {
            try {
                std::lock_guard<std::mutex> inbox(e.inbox_lock);
                e.inbox.push_back(job.get());
                taken = true;
            } catch (...) {
                // out of memory: not taken
            }
        }
        if (taken) {
            job.release();
            wake(e);
        }
    }
    return taken;
}

void engine_wake() noexcept {
    Engine &e = engine();
    std::lock_guard<std::mutex> guard(e.life);
    if (!e.running)
        return;
    {
        std::lock_guard<std::mutex> inbox(e.inbox_lock);
        e.woken = true;
    }
    wake(e);
}

void engine_forget(ConnectionKeeper *keeper) noexcept {
    Engine &e = engine();
    std::lock_guard<std::mutex> guard(e.keepers_lock);
    const auto found = e.keepers.find(keeper);
    if (found == e.keepers.end())
        return;
    assert(found->second.busy == 0 && "a keeper forgotten while its job is in the engine");
    if (found->second.holds)
        --e.holding;
    e.keepers.erase(found);
}

bool engine_running() noexcept {
    Engine &e = engine();
    std::lock_guard<std::mutex> guard(e.life);
    return e.running;
}

bool curl_resolves_asynchronously() noexcept {
    const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && (info->features & CURL_VERSION_ASYNCHDNS) != 0;
}

}  // namespace notify
