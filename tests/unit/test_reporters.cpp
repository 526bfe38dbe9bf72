// The reporter threads: per key in order and one at a time, a blocking report
// holds up no other key, the number of reporters stays bounded and falls to
// none when idle, and the calls that re-enter from a report (a wait for its
// own key, the last release) neither wait for themselves nor leave a thread
// behind.
#include <dirent.h>
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "process.h"
#include "reporters.h"

using namespace notify;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// Threads of this process now. One thread is made and joined first: a
// sanitizer starts its own background thread at the first thread made.
int task_count() {
    static const bool warmed = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmed;
    int n = 0;
    if (DIR *dir = opendir("/proc/self/task")) {
        while (const dirent *e = readdir(dir))
            if (e->d_name[0] != '.')
                ++n;
        closedir(dir);
    }
    return n;
}

// Polls until pred holds or the (sanitizer-loose) deadline passes.
template <typename Pred>
bool eventually(Pred pred, milliseconds limit = milliseconds(20000)) {
    const auto deadline = steady_clock::now() + limit;
    while (!pred()) {
        if (steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

// A gate that reports wait at until the test opens it, bounded in time.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    bool pass(milliseconds limit = milliseconds(20000)) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, limit, [this] { return open_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Counts reports that have run and lets the test wait for a number of them.
class Tally {
public:
    void add() {
        std::lock_guard<std::mutex> lock(mu_);
        ++n_;
        cv_.notify_all();
    }
    bool reach(int n, milliseconds limit = milliseconds(20000)) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return n_ >= n; });
    }
    int count() {
        std::lock_guard<std::mutex> lock(mu_);
        return n_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int n_ = 0;
};

// One user of the reporters for the test's length; at the end no reporter
// may be left.
class ReportersTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(reporters_thread_count(), 0u);
        tasks_before_ = task_count();
        reporters_acquire();
    }
    void TearDown() override {
        if (held_)
            reporters_release();
        // A reporter detached by a release from inside its report ends by
        // itself; joined ones are gone already.
        EXPECT_TRUE(eventually([] { return reporters_thread_count() == 0; })) << reporters_thread_count();
        // Under an emulator its own threads come and go: no more than
        // before is what shows that no reporter is left.
        EXPECT_TRUE(eventually([this] { return task_count() <= tasks_before_; }))
            << task_count() << " threads, " << tasks_before_ << " before";
    }
    bool held_ = true;
    int tasks_before_ = 0;
};

using Reporters = ReportersTest;

TEST(ReportersNoUser, PostWithoutAUserIsRefusedAndWaitsReturn) {
    const ReportKey key = reporters_new_key();
    bool ran = false;
    EXPECT_FALSE(reporters_post(key, [&ran] { ran = true; }));
    reporters_wait_idle(key);
    reporters_release();  // unmatched: ignored
    EXPECT_FALSE(ran);
    EXPECT_EQ(reporters_thread_count(), 0u);
    EXPECT_NE(reporters_new_key(), reporters_new_key());
    EXPECT_NE(reporters_new_key(), 0u);
}

// Eight threads post to sixteen shared keys at once; every key's reports run
// in the order each poster posted them, never two of one key at a time.
TEST_F(Reporters, OrderPerKeyAndNoOverlapUnderManyPosters) {
    constexpr int kPosters = 8;
    constexpr int kKeys = 16;
    constexpr int kPerPoster = 400;
    std::vector<ReportKey> keys;
    for (int i = 0; i < kKeys; ++i)
        keys.push_back(reporters_new_key());
    struct PerKey {
        std::atomic<int> running {0};
        std::atomic<int> overlaps {0};
        std::mutex mu;
        std::map<int, int> last_seq;  // poster -> last sequence number run
        int out_of_order = 0;
    };
    std::vector<PerKey> state(kKeys);
    Tally done;
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
        posters.emplace_back([&, p] {
            for (int seq = 0; seq < kPerPoster; ++seq) {
                const int k = (seq * 7 + p) % kKeys;
                PerKey *s = &state[k];
                ASSERT_TRUE(reporters_post(keys[k], [s, p, seq, &done] {
                    if (s->running.fetch_add(1) != 0)
                        s->overlaps.fetch_add(1);
                    {
                        std::lock_guard<std::mutex> lock(s->mu);
                        const auto it = s->last_seq.find(p);
                        if (it != s->last_seq.end() && it->second >= seq)
                            ++s->out_of_order;
                        s->last_seq[p] = seq;
                    }
                    if (seq % 16 == 0)
                        std::this_thread::yield();
                    s->running.fetch_sub(1);
                    done.add();
                }));
            }
        });
    for (auto &t : posters)
        t.join();
    ASSERT_TRUE(done.reach(kPosters * kPerPoster));
    for (int k = 0; k < kKeys; ++k) {
        EXPECT_EQ(state[k].overlaps.load(), 0) << "key " << k;
        EXPECT_EQ(state[k].out_of_order, 0) << "key " << k;
    }
    EXPECT_LE(reporters_thread_count(), kMaxReporters);
}

// A report that blocks for 2 s: the reports of ten other keys posted after it
// all run meanwhile; the blocked key's own later report waits behind it.
TEST_F(Reporters, ABlockingReportHoldsUpOnlyItsOwnKey) {
    const ReportKey blocked = reporters_new_key();
    std::atomic<bool> blocking_done {false};
    std::atomic<bool> own_later_ran_early {false};
    Tally started, others;
    ASSERT_TRUE(reporters_post(blocked, [&] {
        started.add();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        blocking_done = true;
    }));
    ASSERT_TRUE(started.reach(1));
    ASSERT_TRUE(reporters_post(blocked, [&] { own_later_ran_early = !blocking_done.load(); }));
    std::atomic<int> ran_while_blocked {0};
    for (int k = 0; k < 10; ++k) {
        const ReportKey key = reporters_new_key();
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(reporters_post(key, [&] {
                if (!blocking_done.load())
                    ran_while_blocked.fetch_add(1);
                others.add();
            }));
    }
    ASSERT_TRUE(others.reach(50));
    EXPECT_EQ(ran_while_blocked.load(), 50);
    reporters_wait_idle(blocked);
    EXPECT_TRUE(blocking_done.load());
    EXPECT_FALSE(own_later_ran_early.load());
}

// Twenty keys whose reports all block: at most kMaxReporters run at once, the
// rest wait for a reporter and run once the gate opens.
TEST_F(Reporters, GrowthStopsAtTheBound) {
    Gate gate;
    std::atomic<int> running {0};
    std::atomic<int> peak {0};
    Tally done;
    for (int k = 0; k < 20; ++k)
        ASSERT_TRUE(reporters_post(reporters_new_key(), [&] {
            const int now = running.fetch_add(1) + 1;
            int seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            gate.pass();
            running.fetch_sub(1);
            done.add();
        }));
    ASSERT_TRUE(eventually([&] { return running.load() == static_cast<int>(kMaxReporters); }));
    std::this_thread::sleep_for(milliseconds(100));  // room for a reporter too many to show
    EXPECT_EQ(reporters_thread_count(), kMaxReporters);
    EXPECT_EQ(done.count(), 0);
    gate.open();
    ASSERT_TRUE(done.reach(20));
    EXPECT_EQ(peak.load(), static_cast<int>(kMaxReporters));
}

// Reporters with nothing to run end by themselves after about kReporterIdle;
// the next report starts a new one.
TEST_F(Reporters, IdleReportersEnd) {
    Tally done;
    for (int k = 0; k < 4; ++k)
        ASSERT_TRUE(reporters_post(reporters_new_key(), [&] {
            std::this_thread::sleep_for(milliseconds(20));
            done.add();
        }));
    ASSERT_TRUE(done.reach(4));
    EXPECT_GE(reporters_thread_count(), 1u);
    EXPECT_TRUE(eventually([] { return reporters_thread_count() == 0; }));
    EXPECT_TRUE(eventually([this] { return task_count() <= tasks_before_; }));
    ASSERT_TRUE(reporters_post(reporters_new_key(), [&] { done.add(); }));
    ASSERT_TRUE(done.reach(5));
}

// wait_idle from outside waits for the queued and the running reports of its
// key; from inside a report of that key it returns at once (a destroy from
// the callback), and in_report tells the key's own reports apart.
TEST_F(Reporters, WaitIdleAndInReport) {
    const ReportKey key = reporters_new_key();
    const ReportKey other = reporters_new_key();
    std::atomic<int> ran {0};
    std::atomic<bool> inside_own {false}, inside_other {true}, waited_inside {false};
    ASSERT_TRUE(reporters_post(key, [&] {
        std::this_thread::sleep_for(milliseconds(50));
        ran.fetch_add(1);
    }));
    ASSERT_TRUE(reporters_post(key, [&] {
        inside_own = reporters_in_report(key);
        inside_other = reporters_in_report(other);
        reporters_wait_idle(key);  // must not wait for itself
        waited_inside = true;
        ran.fetch_add(1);
    }));
    reporters_wait_idle(key);
    EXPECT_EQ(ran.load(), 2);
    EXPECT_TRUE(waited_inside.load());
    EXPECT_TRUE(inside_own.load());
    EXPECT_FALSE(inside_other.load());
    EXPECT_FALSE(reporters_in_report(key));
    reporters_wait_idle(other);  // no report: at once
}

// Every reporter blocked in a wait for another key's queued report (a
// callback that destroys other notifiers): the waits do not count against
// the bound, so the reports waited for still run.
TEST_F(Reporters, WaitsForOtherKeysFromEveryReporterDoNotDeadlock) {
    constexpr int kWaiters = static_cast<int>(kMaxReporters) + 2;
    Gate gate;
    Tally waiters_in, done;
    std::vector<ReportKey> targets;
    for (int i = 0; i < kWaiters; ++i) {
        const ReportKey waiter = reporters_new_key();
        const ReportKey target = reporters_new_key();
        targets.push_back(target);
        ASSERT_TRUE(reporters_post(waiter, [&, target] {
            waiters_in.add();
            gate.pass();
            reporters_wait_idle(target);
            done.add();
        }));
    }
    ASSERT_TRUE(waiters_in.reach(static_cast<int>(kMaxReporters)));
    for (const ReportKey target : targets)
        ASSERT_TRUE(reporters_post(target, [&] { done.add(); }));
    gate.open();
    ASSERT_TRUE(done.reach(2 * kWaiters));
}

// The last release from inside a report: the release does not join its own
// thread; the rest of that key's queue still runs on it, and once it has
// returned no reporter thread is left. A post after it is refused.
TEST_F(Reporters, LastReleaseFromInsideAReport) {
    const ReportKey key = reporters_new_key();
    Tally other_done;
    for (int k = 0; k < 3; ++k)
        ASSERT_TRUE(reporters_post(reporters_new_key(), [&] { other_done.add(); }));
    std::atomic<bool> released {false}, after_ran {false}, post_after_refused {false};
    Gate returned, second_posted;
    ASSERT_TRUE(reporters_post(key, [&] {
        second_posted.pass();  // the next report of the key is queued before the release
        reporters_release();
        released = true;
        post_after_refused = !reporters_post(reporters_new_key(), [] {});
    }));
    ASSERT_TRUE(reporters_post(key, [&] {
        after_ran = true;
        returned.open();
    }));
    second_posted.open();
    held_ = false;
    ASSERT_TRUE(returned.pass());
    EXPECT_TRUE(released.load());
    EXPECT_TRUE(after_ran.load());
    EXPECT_TRUE(post_after_refused.load());
    EXPECT_EQ(other_done.count(), 3);
    // TearDown: the detached thread ends by itself, and a new user starts a
    // new set of reporters without waiting for it.
    reporters_acquire();
    Tally again;
    ASSERT_TRUE(reporters_post(reporters_new_key(), [&] { again.add(); }));
    ASSERT_TRUE(again.reach(1));
    reporters_release();
}

// The last release from outside, with reports queued: they all run before it
// returns, and it returns with no reporter thread left.
TEST_F(Reporters, LastReleaseRunsWhatIsQueuedAndJoins) {
    std::atomic<int> ran {0};
    for (int k = 0; k < 30; ++k)
        ASSERT_TRUE(reporters_post(reporters_new_key(), [&] {
            std::this_thread::sleep_for(milliseconds(2));
            ran.fetch_add(1);
        }));
    reporters_release();
    held_ = false;
    EXPECT_EQ(ran.load(), 30);
    EXPECT_EQ(reporters_thread_count(), 0u);
}

// The reporters as a loaded library: the last release from inside a report,
// then dlclose once the report's callback has returned: the detached
// reporter ends on its own, and no thread of the library is left.
TEST(ReportersModule, DlcloseAfterTheLastReleaseFromInsideLeavesNoThread) {
    const int tasks_before = task_count();
    const std::string path = testsupport::binary_dir() + "/reporters_module.so";
    void *dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(dl, nullptr) << dlerror();
    auto acquire = reinterpret_cast<void (*)()>(dlsym(dl, "probe_acquire"));
    auto post = reinterpret_cast<int (*)(void (*)(void *), void *)>(dlsym(dl, "probe_post_last_release"));
    auto threads = reinterpret_cast<unsigned long (*)()>(dlsym(dl, "probe_threads"));
    ASSERT_TRUE(acquire != nullptr && post != nullptr && threads != nullptr);
    acquire();
    Gate returned;
    ASSERT_EQ(post([](void *gate) { static_cast<Gate *>(gate)->open(); }, &returned), 1);
    ASSERT_TRUE(returned.pass());
    // As a host does: dlclose as soon as the last callback has returned. The
    // library stays mapped (-z nodelete), so its counter can still be read.
    EXPECT_EQ(dlclose(dl), 0);
    EXPECT_TRUE(eventually([&] { return task_count() <= tasks_before; }))
        << task_count() << " threads, " << tasks_before << " before";
    EXPECT_EQ(threads(), 0u);
}

// The reporters made and ended 1000 times, a report each time, a nested user
// on every tenth round.
TEST(ReportersCycles, AcquireAndRelease1000Times) {
    const int tasks_before = task_count();
    int ran = 0;
    for (int round = 0; round < 1000; ++round) {
        reporters_acquire();
        if (round % 10 == 0)
            reporters_acquire();
        ASSERT_TRUE(reporters_post(reporters_new_key(), [&ran] { ++ran; }));
        if (round % 10 == 0)
            reporters_release();
        reporters_release();
        ASSERT_EQ(ran, round + 1);
        ASSERT_EQ(reporters_thread_count(), 0u);
    }
    EXPECT_TRUE(eventually([&] { return task_count() <= tasks_before; }));
}

}  // namespace
