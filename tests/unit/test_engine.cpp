// The delivery engine against real HTTP peers, driven by a small test job
// (plain GET or POST on its own easy handle, optionally on a notifier's
// share): every submitted job gets exactly one finished(), whatever ends it
// (completion, a job with nothing to send, a stop, the idle limit, a handle
// the multi refuses); a transfer the engine ends closes its connection, so
// the next send of the notifier opens a fresh one; a silent transfer beside
// a busy one gets its ticks and alone meets the idle limit; the thread comes
// and goes with its users; many jobs at once; a low descriptor limit makes
// jobs wait, not fail; a child of a fork leaves the parent's engine and
// connections alone.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine.h"
#include "http_peers.h"
#include "netns.h"
#include "process.h"

using namespace testsupport;
using notify::ConnectionKeeper;
using notify::EngineJob;
using notify::EngineTicket;
using notify::TransferEnd;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

namespace {

// What the jobs report, one record per finished().
struct Outcome {
    int id = 0;
    std::vector<TransferEnd> ends;
    std::string body;
    long longest_tick_gap_ms = 0;  // between two must_end() while a transfer ran
    std::vector<steady_clock::time_point> begins;  // of each transfer
};

class Reports {
public:
    void add(Outcome o) {
        std::lock_guard<std::mutex> guard(lock_);
        outcomes_.push_back(std::move(o));
        changed_.notify_all();
    }
    bool wait(size_t n, milliseconds timeout = seconds(60)) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, timeout, [&] { return outcomes_.size() >= n; });
    }
    std::vector<Outcome> all() {
        std::lock_guard<std::mutex> guard(lock_);
        return outcomes_;
    }
    // The one outcome of job id (a failure when it finished twice or never).
    Outcome of(int id) {
        std::lock_guard<std::mutex> guard(lock_);
        Outcome found;
        int count = 0;
        for (const Outcome &o : outcomes_)
            if (o.id == id) {
                found = o;
                ++count;
            }
        EXPECT_EQ(count, 1) << "finished() of job " << id;
        return found;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Outcome> outcomes_;
};

// A notifier as the engine sees it: a user of the engine with its own easy
// handle and share (connections, TLS sessions, names), which it closes when
// the engine asks.
class TestNotifier : public ConnectionKeeper {
public:
    TestNotifier() : ticket_(notify::engine_acquire()), easy_(curl_easy_init()) { new_share(); }
    ~TestNotifier() override {
        notify::engine_forget(this);
        // A child of a fork leaks what it inherited: cleaning up would close
        // the parent's connection (and send close_notify on one under TLS).
        if (!notify::engine_inherited(ticket_)) {
            curl_easy_cleanup(easy_);
            curl_share_cleanup(share_);
        }
        notify::engine_release(ticket_);
    }
    bool drop_idle_connection() noexcept override {
        curl_easy_setopt(easy_, CURLOPT_SHARE, nullptr);
        curl_share_cleanup(share_);
        new_share();
        drops.fetch_add(1);
        return true;
    }
    CURL *easy() const { return easy_; }
    EngineTicket ticket() const { return ticket_; }
    std::atomic<int> drops {0};

private:
    void new_share() {
        share_ = curl_share_init();
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_easy_setopt(easy_, CURLOPT_SHARE, share_);
    }
    EngineTicket ticket_;
    CURL *easy_;
    CURLSH *share_ = nullptr;
};

struct JobPlan {
    int id = 0;
    std::vector<std::string> urls;  // one transfer each; none: nothing to send
    std::string post;               // a POST body when not empty
    long idle_limit_ms = 0;         // 0: none
    std::atomic<bool> *stop = nullptr;
    CURLM *foreign_multi = nullptr;  // the handle is put there first: the engine cannot add it
    long wait_ms = 0;  // > 0: a wait for a time (wait_until_us) before each transfer but the first

    JobPlan &posting(std::string body) {
        post = std::move(body);
        return *this;
    }
    JobPlan &idle_after(long ms) {
        idle_limit_ms = ms;
        return *this;
    }
    JobPlan &stopped_by(std::atomic<bool> *flag) {
        stop = flag;
        return *this;
    }
    JobPlan &added_first_to(CURLM *multi) {
        foreign_multi = multi;
        return *this;
    }
    JobPlan &waiting(long ms) {
        wait_ms = ms;
        return *this;
    }
};

JobPlan job(int id, std::vector<std::string> urls = {}) {
    JobPlan plan;
    plan.id = id;
    plan.urls = std::move(urls);
    return plan;
}

class TestJob : public EngineJob {
public:
    TestJob(JobPlan plan, Reports *reports, TestNotifier *owner)
        : plan_(std::move(plan)), reports_(reports), owner_(owner) {
        outcome_.id = plan_.id;
        if (owner_ == nullptr)
            own_.reset(curl_easy_init());
    }
    CURL *begin_next() noexcept override {
        wait_until_ = 0;
        if (next_ >= plan_.urls.size() || failed_)
            return nullptr;
        if (plan_.wait_ms > 0 && next_ > 0 && !waited_) {
            waited_ = true;
            wait_until_ = g_get_monotonic_time() + plan_.wait_ms * 1000;
            return nullptr;
        }
        waited_ = false;
        outcome_.begins.push_back(steady_clock::now());
        CURL *h = handle();
        curl_easy_setopt(h, CURLOPT_URL, plan_.urls[next_++].c_str());
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &TestJob::write);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, owner_ == nullptr ? 1L : 0L);
        if (!plan_.post.empty())
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, plan_.post.c_str());
        if (plan_.foreign_multi != nullptr)
            curl_multi_add_handle(plan_.foreign_multi, h);
        moved_ = -1;
        last_tick_ = last_move_ = steady_clock::now();
        return h;
    }
    bool must_end() noexcept override {
        const auto now = steady_clock::now();
        outcome_.longest_tick_gap_ms = std::max<long>(
            outcome_.longest_tick_gap_ms, std::chrono::duration_cast<milliseconds>(now - last_tick_).count());
        last_tick_ = now;
        if (plan_.stop != nullptr && plan_.stop->load())
            return true;
        curl_off_t down = 0;
        curl_off_t up = 0;
        curl_easy_getinfo(handle(), CURLINFO_SIZE_DOWNLOAD_T, &down);
        long head = 0;
        curl_easy_getinfo(handle(), CURLINFO_SIZE_UPLOAD_T, &up);
        curl_easy_getinfo(handle(), CURLINFO_HEADER_SIZE, &head);
        if (down + up + head != moved_) {
            moved_ = down + up + head;
            last_move_ = now;
        }
        return plan_.idle_limit_ms > 0 && now - last_move_ >= milliseconds(plan_.idle_limit_ms);
    }
    void end(const TransferEnd &how) noexcept override {
        outcome_.ends.push_back(how);
        if (how.kind != TransferEnd::kDone || how.done != CURLE_OK)
            failed_ = true;
        if (plan_.foreign_multi != nullptr)
            curl_multi_remove_handle(plan_.foreign_multi, handle());
    }
    void finished() noexcept override { reports_->add(outcome_); }
    ConnectionKeeper *keeper() const noexcept override { return owner_; }
    gint64 wait_until_us() const noexcept override { return wait_until_; }

private:
    struct EasyDeleter {
        void operator()(CURL *h) const { curl_easy_cleanup(h); }
    };
    CURL *handle() const { return owner_ != nullptr ? owner_->easy() : own_.get(); }
    static size_t write(char *data, size_t size, size_t n, void *self) {
        static_cast<TestJob *>(self)->outcome_.body.append(data, size * n);
        return size * n;
    }

    JobPlan plan_;
    Reports *reports_;
    TestNotifier *owner_;
    std::unique_ptr<CURL, EasyDeleter> own_;
    size_t next_ = 0;
    bool failed_ = false;
    bool waited_ = false;
    gint64 wait_until_ = 0;
    curl_off_t moved_ = -1;
    steady_clock::time_point last_tick_;
    steady_clock::time_point last_move_;
    Outcome outcome_;
};

bool submit(JobPlan plan, Reports *reports, TestNotifier *owner = nullptr) {
    return notify::engine_submit(std::make_unique<TestJob>(std::move(plan), reports, owner));
}

const char *kScript = R"({"routes": {
    "/ok": {"body": "ok\n"},
    "/stall": {"fault": "stall"},
    "/trickle": {"body": "0123456789012345678901234567890123456789", "fault": "trickle", "trickle_ms": 50}
}})";

class Engine : public ::testing::Test {
protected:
    void SetUp() override {
        if (!in_test_netns())
            GTEST_SKIP() << "needs the test namespace (tests/run-in-netns)";
        peer_ = std::make_unique<HttpPeer>(kScript);
        ASSERT_TRUE(peer_->ok());
    }
    std::string url(const std::string &path) const { return peer_->url(path); }

    std::unique_ptr<HttpPeer> peer_;
    Reports reports_;
};

// One notifier's user of the engine for a test that has none of its own.
struct User {
    EngineTicket ticket = notify::engine_acquire();
    ~User() { notify::engine_release(ticket); }
};

TEST_F(Engine, EachJobFinishesOnceWhateverEndsIt) {
    User user;
    CURLM *foreign = curl_multi_init();
    std::atomic<bool> stop {false};
    ASSERT_TRUE(submit(job(1, {url("/ok")}), &reports_));
    ASSERT_TRUE(submit(job(2, {url("/ok")}).posting("a=1&b=2"), &reports_));
    ASSERT_TRUE(submit(job(3), &reports_));  // nothing to send: a refused option
    ASSERT_TRUE(submit(job(4, {url("/ok")}).added_first_to(foreign), &reports_));
    ASSERT_TRUE(submit(job(5, {url("/stall")}).stopped_by(&stop), &reports_));
    ASSERT_TRUE(submit(job(6, {url("/ok"), url("/ok")}), &reports_));  // two hops
    ASSERT_TRUE(reports_.wait(5));
    ASSERT_TRUE(peer_->wait_requests(5));  // the stalled one among them
    stop = true;
    notify::engine_wake();
    ASSERT_TRUE(reports_.wait(6));

    struct Expect {
        int id;
        std::vector<TransferEnd::Kind> ends;
        std::string body;
    };
    const Expect expected[] = {
        {1, {TransferEnd::kDone}, "ok\n"},
        {2, {TransferEnd::kDone}, "ok\n"},
        {3, {}, ""},
        {4, {TransferEnd::kNotAdded}, ""},
        {5, {TransferEnd::kEnded}, ""},
        {6, {TransferEnd::kDone, TransferEnd::kDone}, "ok\nok\n"},
    };
    for (const Expect &e : expected) {
        SCOPED_TRACE(e.id);
        const Outcome o = reports_.of(e.id);
        ASSERT_EQ(o.ends.size(), e.ends.size());
        for (size_t i = 0; i < e.ends.size(); ++i) {
            EXPECT_EQ(o.ends[i].kind, e.ends[i]);
            if (e.ends[i] == TransferEnd::kDone) {
                EXPECT_EQ(o.ends[i].done, CURLE_OK);
            }
        }
        EXPECT_EQ(o.body, e.body);
    }
    EXPECT_EQ(reports_.of(4).ends[0].multi, CURLM_ADDED_ALREADY);
    // The POST arrived whole.
    bool posted = false;
    for (const std::string &request : peer_->requests())
        posted = posted || (request.rfind("POST /ok HTTP/1.1\r\n", 0) == 0 && request.size() >= 7 &&
                            request.substr(request.size() - 7) == "a=1&b=2");
    EXPECT_TRUE(posted);
    curl_multi_cleanup(foreign);
    EXPECT_EQ(reports_.all().size(), 6u);
}

// A job that asks to wait for a time gets its next begin_next() once the
// time has come, while other jobs run meanwhile; a stop during a wait ends
// the job at once, without another transfer.
TEST_F(Engine, AJobWaitsForItsTimeWithoutATransfer) {
    User user;
    std::atomic<bool> stop {false};
    ASSERT_TRUE(submit(job(1, {url("/ok"), url("/ok")}).waiting(300), &reports_));
    ASSERT_TRUE(submit(job(2, {url("/ok"), url("/ok")}).waiting(30000).stopped_by(&stop), &reports_));
    ASSERT_TRUE(submit(job(3, {url("/ok")}), &reports_));
    ASSERT_TRUE(reports_.wait(2));  // 3 and 1 end; 2 waits
    const Outcome waited = reports_.of(1);
    ASSERT_EQ(waited.begins.size(), 2u);
    EXPECT_GE(std::chrono::duration_cast<milliseconds>(waited.begins[1] - waited.begins[0]).count(), 300);
    EXPECT_EQ(waited.body, "ok\nok\n");
    EXPECT_EQ(reports_.of(3).body, "ok\n");
    const auto t0 = steady_clock::now();
    stop = true;
    notify::engine_wake();
    ASSERT_TRUE(reports_.wait(3, seconds(5)));
    EXPECT_LT(std::chrono::duration_cast<milliseconds>(steady_clock::now() - t0).count(), 1000);
    const Outcome stopped = reports_.of(2);
    EXPECT_EQ(stopped.begins.size(), 1u);
    EXPECT_EQ(stopped.ends.size(), 1u);
    EXPECT_EQ(reports_.all().size(), 3u);
}

// A transfer the engine ends mid-reply is taken out of the multi handle,
// which closes its connection: the notifier's next send opens a new one and
// the peer sees exactly that request on it.
TEST_F(Engine, AnEndedTransferClosesItsConnection) {
    TestNotifier notifier;
    std::atomic<bool> stop {false};
    ASSERT_TRUE(submit(job(1, {url("/ok")}), &reports_, &notifier));
    ASSERT_TRUE(reports_.wait(1));
    ASSERT_TRUE(submit(job(2, {url("/trickle")}).stopped_by(&stop), &reports_, &notifier));
    ASSERT_TRUE(peer_->wait_requests(2));
    ASSERT_EQ(peer_->connection_count(), 1u) << "the kept connection carries the second request";
    stop = true;
    notify::engine_wake();
    ASSERT_TRUE(reports_.wait(2));
    EXPECT_EQ(reports_.of(2).ends.at(0).kind, TransferEnd::kEnded);
    EXPECT_NE(reports_.of(2).body.size(), 40u) << "ended before the whole reply";
    ASSERT_TRUE(peer_->wait_event("closed"));

    ASSERT_TRUE(submit(job(3, {url("/ok")}), &reports_, &notifier));
    ASSERT_TRUE(reports_.wait(3));
    EXPECT_EQ(reports_.of(3).body, "ok\n");
    const std::vector<PeerConnection> connections = peer_->connections();
    ASSERT_EQ(connections.size(), 2u);
    ASSERT_FALSE(connections[1].lines.empty());
    EXPECT_EQ(connections[1].lines[0], "GET /ok HTTP/1.1");
    EXPECT_EQ(connections[1].raw, peer_->requests().back()) << "one request on the new connection";
}

// The idle limit ends the silent transfer alone; the busy one beside it (a
// byte every 50 ms for two seconds) completes. The silent one is asked at
// least every tick although the busy one wakes the engine all the time.
TEST_F(Engine, IdleLimitEndsOnlyTheSilentTransfer) {
    User user;
    ASSERT_TRUE(submit(job(1, {url("/stall")}).idle_after(1000), &reports_));
    ASSERT_TRUE(submit(job(2, {url("/trickle")}).idle_after(1000), &reports_));
    ASSERT_TRUE(reports_.wait(2));
    const Outcome silent = reports_.of(1);
    const Outcome busy = reports_.of(2);
    ASSERT_EQ(silent.ends.size(), 1u);
    EXPECT_EQ(silent.ends[0].kind, TransferEnd::kEnded);
    ASSERT_EQ(busy.ends.size(), 1u);
    EXPECT_EQ(busy.ends[0].kind, TransferEnd::kDone);
    EXPECT_EQ(busy.body, "0123456789012345678901234567890123456789");
    // Loose for sanitizers and emulation; the tick is 200 ms.
    EXPECT_LT(silent.longest_tick_gap_ms, 1000);
    std::printf("longest gap between ticks of the silent transfer: %ld ms (%s)\n", silent.longest_tick_gap_ms,
                curl_version());
}

TEST_F(Engine, StartsAndEndsWithItsUsers) {
    const int threads = thread_count();
    for (int i = 0; i < 1000; ++i) {
        const EngineTicket ticket = notify::engine_acquire();
        // A send every hundredth round; else a job with nothing to send.
        JobPlan plan = job(i);
        if (i % 100 == 0)
            plan.urls.push_back(url("/ok"));
        ASSERT_TRUE(submit(std::move(plan), &reports_));
        ASSERT_TRUE(reports_.wait(static_cast<size_t>(i) + 1));
        ASSERT_TRUE(notify::engine_running());
        notify::engine_release(ticket);
        ASSERT_FALSE(notify::engine_running());
    }
    EXPECT_EQ(reports_.all().size(), 1000u);
    EXPECT_EQ(reports_.of(500).body, "ok\n");
    // A joined thread can still be listed for a moment under an emulator.
    EXPECT_TRUE(wait_until([&] { return thread_count() <= threads; })) << thread_count() << " vs " << threads;
    // Without users a job is not taken.
    EXPECT_FALSE(submit(job(1000, {url("/ok")}), &reports_));
}

TEST_F(Engine, ManyJobsAtOnce) {
    constexpr int kJobs = 300;
    const int threads = thread_count();
    std::vector<std::unique_ptr<TestNotifier>> notifiers;
    for (int i = 0; i < kJobs; ++i)
        notifiers.push_back(std::make_unique<TestNotifier>());
    for (int i = 0; i < kJobs; ++i)
        ASSERT_TRUE(submit(job(i, {url("/ok")}), &reports_, notifiers[i].get()));
    ASSERT_TRUE(reports_.wait(kJobs, seconds(120)));
    for (const Outcome &o : reports_.all()) {
        ASSERT_EQ(o.ends.size(), 1u);
        EXPECT_EQ(o.ends[0].kind, TransferEnd::kDone);
        EXPECT_EQ(o.ends[0].done, CURLE_OK) << o.id;
        EXPECT_EQ(o.body, "ok\n");
    }
    EXPECT_EQ(peer_->requests().size(), static_cast<size_t>(kJobs));
    EXPECT_TRUE(wait_until([&] { return thread_count() <= threads + 1; })) << "the engine is one thread";
}

// The budget, in a process of its own (this program run again) at a limit
// of 128 descriptors: 300 notifiers that each keep their connection, all
// sending at once, and then again. Every send is delivered; the engine has
// closed idle kept connections to make room.
constexpr int kBudgetLimit = 128;
constexpr int kBudgetJobs = 300;

TEST(EngineBudgetChild, DeliversEverySendBelowTheLimit) {
    const char *base = std::getenv("NOTIFY_ENGINE_BUDGET_URL");
    if (base == nullptr)
        GTEST_SKIP() << "run by Engine.LowDescriptorLimitMakesJobsWait";
    struct rlimit limit {
        kBudgetLimit, kBudgetLimit
    };
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    Reports reports;
    std::vector<std::unique_ptr<TestNotifier>> notifiers;
    for (int i = 0; i < kBudgetJobs; ++i)
        notifiers.push_back(std::make_unique<TestNotifier>());
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < kBudgetJobs; ++i)
            ASSERT_TRUE(submit(job(round * kBudgetJobs + i, {std::string(base) + "/ok"}), &reports,
                               notifiers[i].get()));
    ASSERT_TRUE(reports.wait(2 * kBudgetJobs, seconds(120)));
    int failed = 0;
    for (const Outcome &o : reports.all())
        failed += o.ends.size() != 1 || o.ends[0].kind != TransferEnd::kDone || o.ends[0].done != CURLE_OK;
    EXPECT_EQ(failed, 0);
    int drops = 0;
    for (const auto &n : notifiers)
        drops += n->drops.load();
    EXPECT_GT(drops, 0) << "idle kept connections were closed to make room";
    std::printf("%d sends at a limit of %d: %d failed, %d kept connections closed\n", 2 * kBudgetJobs,
                kBudgetLimit, failed, drops);
}

TEST_F(Engine, LowDescriptorLimitMakesJobsWait) {
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::vector<std::string> argv = {"env", "NOTIFY_ENGINE_BUDGET_URL=" + peer_->url("")};
    for (const std::string &word : target_command({self, "--gtest_filter=EngineBudgetChild.*"}))
        argv.push_back(word);
    std::string output;
    const int status = run_command(argv, &output);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    const size_t summary = output.find(" sends at a limit");
    if (summary != std::string::npos)
        std::printf("%s\n", output
                                .substr(output.rfind('\n', summary) + 1,
                                        output.find('\n', summary) - output.rfind('\n', summary) - 1)
                                .c_str());
    EXPECT_EQ(peer_->requests().size(), static_cast<size_t>(2 * kBudgetJobs));
}

// A child of a fork that does not exec finds no engine: it releases and
// frees the notifiers it inherited without waiting for anything, and leaves
// the parent's connections alone: the parent's idle notifier sends again on
// its kept connection, and the parent's transfer in flight carries on.
TEST_F(Engine, ForkedChildLeavesTheParentsEngineAlone) {
    auto idle = std::make_unique<TestNotifier>();
    auto busy = std::make_unique<TestNotifier>();
    ASSERT_TRUE(submit(job(1, {url("/ok")}), &reports_, idle.get()));
    ASSERT_TRUE(reports_.wait(1));
    ASSERT_TRUE(submit(job(2, {url("/trickle")}), &reports_, busy.get()));
    ASSERT_TRUE(peer_->wait_requests(2));

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // No gtest macros here: report through the exit status.
        int code = 0;
        if (notify::engine_running()) {
            code = 1;
        } else if (!notify::engine_inherited(idle->ticket())) {
            code = 2;
        }
        idle.reset();
        busy.reset();
        if (notify::engine_submit(std::make_unique<TestJob>(job(9, {url("/ok")}), &reports_, nullptr)))
            code = 3;  // no user in this process
        _exit(code);
    }
    int status = -1;
    ASSERT_TRUE(wait_until([&] { return waitpid(child, &status, WNOHANG) == child; }, seconds(20)))
        << "the child hangs";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    ASSERT_TRUE(reports_.wait(2));
    EXPECT_EQ(reports_.of(2).body, "0123456789012345678901234567890123456789");
    ASSERT_TRUE(submit(job(3, {url("/ok")}), &reports_, idle.get()));
    ASSERT_TRUE(reports_.wait(3));
    EXPECT_EQ(reports_.of(3).body, "ok\n");
    EXPECT_EQ(peer_->connection_count(), 2u) << "each notifier's connection survived the child";
    for (const PeerConnection &c : peer_->connections())
        EXPECT_FALSE(c.has_event("closed")) << "connection " << c.number;
}

TEST(EngineResolver, TellsWhetherLookupsAreAsynchronous) {
    const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
    EXPECT_EQ(notify::curl_resolves_asynchronously(), (info->features & CURL_VERSION_ASYNCHDNS) != 0);
}

}  // namespace
