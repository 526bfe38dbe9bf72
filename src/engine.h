// The delivery engine: one thread per process that drives every HTTP(S)
// transfer of every notifier on one libcurl multi handle. Mail stays off it
// (libcurl waits for an SMTP server's replies inside curl_multi_perform, which
// would stall every other transfer).
//
// Threads. The engine thread E is the only thread that calls an EngineJob or
// a ConnectionKeeper, and the only one that touches a job's easy handle
// while the job is in the engine. E never calls host code: a job hands its
// report on in finished() (to a reporter), it does not report there. The
// functions below may be called from any thread but E (and never from inside
// a job's or keeper's method).
//
// Lifetime. Every notifier is a user of the engine: it acquires once
// (engine_acquire, at creation or first send) and releases once (at free).
// The thread is started by the first engine_submit() while there are users,
// and ends at the last engine_release(), which joins it. The last release
// comes after every notifier's job has finished, so a job still in the engine
// then is a bug: a debug build asserts; a release build ends each such job's
// transfer (end() with kEnded) and calls its finished() before the thread
// ends.
//
// Fork. In the child of a fork the engine is absent: the parent's thread,
// multi handle, jobs and keepers are left alone on purpose (cleaning them up
// would close, or send TLS close_notify on, the parent's connections). An
// acquire made before the fork is inherited: releasing it in the child does
// nothing, and engine_inherited() tells its owner to leak, not clean up, what
// it holds of the parent's. A user acquired in the child gets a fresh engine.
//
// Descriptors. The engine keeps the descriptors its transfers may hold below
// getrlimit(RLIMIT_NOFILE) less what the rest of the process holds (counted
// in /proc/self/fd when the engine starts and whenever its estimate says the
// budget is reached), less a margin for the host. A job that would exceed it
// waits in the engine, not fails; before making one wait, the engine asks
// idle keepers (least recently used first) to close their kept connection.
// A transfer counts kDescriptorsPerTransfer (its connection and a second for
// a connect that tries two addresses at once or a name lookup's pair); a
// keeper counts one from its first transfer until it drops its connection.
// A job without a keeper must not leave a connection behind (FORBID_REUSE):
// the multi handle keeps at most one itself, which the margin covers. The
// engine's own descriptors (an epoll set, an eventfd for commands, and the
// wake-up pair that libcurl's multi handle makes on some builds) are counted
// at the start; none is made per notifier or per send.
#pragma once

#include <curl/curl.h>
#include <glib.h>

#include <memory>

namespace notify {

// What ended a transfer: given to EngineJob::end() once per handle that
// begin_next() returned, after the engine has taken it out of the multi
// handle.
struct TransferEnd {
    enum Kind {
        kDone,         // libcurl finished it: done holds its result
        kEnded,        // must_end() said so, or the engine shut down: the
                       // handle was removed mid-transfer, which closes its
                       // connection (never kept half-used)
        kNotAdded,     // curl_multi_add_handle refused it: multi holds why
        kMultiFailed,  // curl_multi_socket_action failed: multi holds why; every
                       // running transfer ends so, and its job's finished()
                       // follows without another begin_next()
    };
    Kind kind = kDone;
    CURLcode done = CURLE_OK;
    CURLMcode multi = CURLM_OK;
};

// A notifier's kept connection (its own share of connections, TLS sessions
// and names), known to the engine from the keeper() of its jobs.
class ConnectionKeeper {
public:
    virtual ~ConnectionKeeper() = default;
    // On E, never while a job of this keeper runs (from its first
    // begin_next() to its finished()), except while it waits for a time
    // (wait_until_us()) or for a descriptor: it does not touch the handle
    // then, so the call may come:
    // it must not refuse because the owner has a send in flight. Close the
    // kept connection when there is one; true when a descriptor was freed.
    // It may take the owner's own lock (against the owner's own calls on its
    // handle), and must call no engine function.
    virtual bool drop_idle_connection() noexcept = 0;
};

// One job: one accepted start carried through its transfers, driven on E
// only. The engine calls, in this order: begin_next(); for each handle it
// returned, must_end() after wake-ups until the transfer ends, then end()
// exactly once; begin_next() again (after a wait when wait_until_us()
// asks for one); and when begin_next() gives nullptr (or the job ends
// without a transfer, below), finished() exactly once, after
// which the engine destroys the job on E. Every submitted job gets exactly
// one finished(), whatever happens (completion, a refused option, a failure
// to add, a multi failure, a stop, the idle limit, a bound, a shutdown).
class EngineJob {
public:
    virtual ~EngineJob() = default;
    // The next transfer, configured (callbacks, options) and not yet added:
    // the engine adds it. nullptr: no transfer left, the job is over.
    virtual CURL *begin_next() noexcept = 0;
    // Asked after wake-ups, at least every kTickMs, at once after
    // engine_wake(): true when the running transfer must end now (a stop,
    // the idle limit, a bound). Also asked of a job that waits for a
    // descriptor (no transfer running): true there ends the job at once,
    // without a transfer (finished() follows).
    virtual bool must_end() noexcept = 0;
    // The transfer of the handle begin_next() last returned has ended and is
    // out of the multi handle.
    virtual void end(const TransferEnd &how) noexcept = 0;
    // The job is over: hand its report on. The last call; the job must not
    // rely on its owner's memory in its destructor.
    virtual void finished() noexcept = 0;
    // The notifier's kept connection, or nullptr when the job's connections
    // end with its transfers. The same for the job's whole life.
    virtual ConnectionKeeper *keeper() const noexcept { return nullptr; }
    // A socket of the running transfer was ready (bytes came, or could go):
    // something moved on it, also when libcurl's counters do not show it yet
    // (a reply's header line still incomplete). Before the must_end() that
    // follows the wake-up.
    virtual void note_activity() noexcept {}
    // Asked when begin_next() gave nullptr: a time (monotonic, as
    // g_get_monotonic_time) above 0 means the job is not over but waits
    // until then without a transfer (a retry's wait). The engine keeps it
    // in its timers, holding nothing for it (no descriptor is counted, its
    // keeper may be asked to drop its connection), asks its must_end() at
    // every sweep (true ends the wait at once: finished() follows) and
    // calls begin_next() again once the time has come. 0: the job is over.
    virtual gint64 wait_until_us() const noexcept { return 0; }
};

// The longest time between two must_end() of a job (milliseconds).
constexpr int kTickMs = 200;
// What one running transfer may hold in descriptors at once.
constexpr int kDescriptorsPerTransfer = 2;

// A user of the engine. The ticket names the process it was acquired in.
using EngineTicket = unsigned long;
EngineTicket engine_acquire() noexcept;
// Releases a ticket of engine_acquire(); the last release of this process
// ends the thread and waits for it. An inherited ticket is ignored.
void engine_release(EngineTicket ticket) noexcept;
// Whether ticket was acquired before a fork that made this process.
bool engine_inherited(EngineTicket ticket) noexcept;

// Hands job to E, starting E when it is not running. false (job destroyed
// untouched, no call made on it) when the engine cannot take it: no user,
// no multi handle or no thread could be made. The caller then reports on
// its own thread.
bool engine_submit(std::unique_ptr<EngineJob> job) noexcept;
// A stop was asked somewhere: E asks every job's must_end() now.
void engine_wake() noexcept;
// The owner of keeper is going away: after this returns, E never calls it
// again (a call running meanwhile has returned).
void engine_forget(ConnectionKeeper *keeper) noexcept;

// Whether the engine thread is running now (for tests and the benchmark).
bool engine_running() noexcept;

// Whether the libcurl loaded looks names up without blocking its caller
// (CURL_VERSION_ASYNCHDNS): without it a lookup on E would stall every
// transfer.
bool curl_resolves_asynchronously() noexcept;

}  // namespace notify
