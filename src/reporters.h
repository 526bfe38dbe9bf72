// The reporter threads: the plug-in's threads that call the host's state
// callback for reports that must not run on the thread that produced them
// (FINISHED of a send that ended on the delivery engine or on a mail thread).
//
// Reports are posted under a key that names one notifier. A key's reports run
// in the order they were posted and never overlap; reports of different keys
// run on different reporters, so that a callback that blocks holds up no
// other notifier's reports.
//
// Threads: none until the first post; a new reporter when a report is ready
// and every reporter is busy, up to kMaxReporters; a reporter with nothing to
// run for kReporterIdle ends. Every reporter has ended, joined, when
// reporters_release() of the last user returns, except the one that makes
// that call from inside a report: that one ends as soon as its report has
// returned (it runs no further report of another key), detached.
//
// Fork: a child of a fork without exec has no reporter. Reports the parent
// had queued never run in the child; the child's users share a new set of
// reporters, so that reporters_wait_idle() and the last release there
// return at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace notify {

// Names one notifier's reports: a number from reporters_new_key(), never 0
// and never handed out twice in a process, so that a record freed and made
// again at the same address never shares a queue with its predecessor.
using ReportKey = std::uint64_t;

// Reporters that run a report at the same time. Eight callbacks that block
// at once hold up nobody else's report; the bound keeps a burst's reports on
// a handful of threads (the engine's, the host's and eight: below the twelve
// threads a burst of 1000 sends may take) and their stacks within a 32-bit
// device's address space. A reporter blocked in reporters_wait_idle() for
// another key does not count: the key it waits for always finds a reporter.
constexpr std::size_t kMaxReporters = 8;

// How long a reporter with nothing to run waits for a report before it ends.
// Long enough to carry a burst's reports on the same threads, short enough
// that an idle plug-in soon holds no reporter.
constexpr std::chrono::milliseconds kReporterIdle {1000};

// A new key; thread-safe, never 0.
ReportKey reporters_new_key();

// One more user of the reporters (a notifier). The first user makes a new
// set of reporters, with no thread yet. Thread-safe.
void reporters_acquire();

// One user fewer. The last user's release waits until every report posted has
// run, then ends and joins every reporter: when it returns, no reporter
// thread is left. From inside a report (the last notifier freed from its own
// callback) it waits for the other reporters and detaches its own thread,
// which ends right after the report returns; reports still queued for the
// report's own key run on it first. A later reporters_acquire() makes a new
// set and never waits for that thread. A release without a matching acquire
// is ignored.
void reporters_release();

// Queues report to run on a reporter after every report posted before it
// under key. False, and report dropped without running, when no user holds
// the reporters or when no thread can be started and none is left to run it;
// the caller then reports by other means. report must not throw.
bool reporters_post(ReportKey key, std::function<void()> report);

// Blocks until no report of key is queued or running. Returns at once when
// called from inside a report of key (a destroy or free from the notifier's
// own callback must not wait for itself), when key has no report, and when
// no user holds the reporters. Reports of key posted meanwhile are waited for
// too.
void reporters_wait_idle(ReportKey key);

// Marks, for its lifetime, a reporter thread that blocks inside a report
// until something else happens (a send of another notifier ends, whose
// report may need a reporter itself): like one in reporters_wait_idle() it
// does not count against kMaxReporters, and a report that is ready gets a
// reporter meanwhile. On any other thread it does nothing.
class ReporterBlock {
public:
    ReporterBlock();
    ~ReporterBlock();
    ReporterBlock(const ReporterBlock &) = delete;
    ReporterBlock &operator=(const ReporterBlock &) = delete;

private:
    void *pool_ = nullptr;  // the set it counts in, while it does
};

// True on a thread while it runs a report of key (inside the host's callback
// of that notifier), else false.
bool reporters_in_report(ReportKey key);

// Reporter threads alive in this process now (those ending after the last
// release from inside a report included): for tests and benchmarks.
std::size_t reporters_thread_count();

}  // namespace notify
