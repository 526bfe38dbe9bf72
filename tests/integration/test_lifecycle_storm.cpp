// The lifecycle storm: many notifiers at once, each driven from a host thread
// of its own as hosts do, through random (seeded) sequences of start, stop,
// abort and destroy-and-recreate against servers that answer fast, slowly,
// never, or cut the reply, and a mail server. It checks the promises the host
// relies on: every start that was let through ends in exactly one FINISHED,
// a refused start reports nothing, stop and abort report once each and at
// once, nothing reports after DESTROYED, destroy returns promptly, freed
// notifiers leave no descriptor behind, and nothing deadlocks. A second storm
// has the host's callbacks start, destroy and free their own notifiers.
//
// NOTIFY_STORM_SEED=N replays a run; the seed is printed with every run.

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "http_peers.h"
#include "mail_peers.h"
#include "plugin_host.h"
#include "process.h"
#include "tessel.h"
#include "vantor.h"

using namespace testsupport;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 5;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kSlowdown = 5;
#else
constexpr int kSlowdown = 1;
#endif
#else
constexpr int kSlowdown = 1;
#endif

constexpr int kHostThreads = 16;
constexpr int kOpsPerThread = 60;
constexpr auto kStormDeadline = std::chrono::seconds(90);
// A call that the host makes on its own thread must come back promptly;
// destroy wakes and joins a send in flight.
const milliseconds kCallBound(1000 * kSlowdown);
const milliseconds kDestroyBound(2000 * kSlowdown);

constexpr const char *kInProgress = "sending notification already in progress";
constexpr const char *kInvalidFormat = "invalid format_info";

// ---- refusals, seen on the thread that made the start -------------------------

thread_local int t_refusals = 0;

constexpr const char *kQueueFull = "sending notification already in progress, queue full (";

bool is_refusal(const LogLine &line) {
    return line.message == kInProgress || line.message == kInvalidFormat ||
           line.message.rfind(kQueueFull, 0) == 0;
}

// plugin_start logs its refusals before it returns, on the caller's thread.
void count_refusal(const LogLine &line) {
    if (is_refusal(line))
        ++t_refusals;
}

// ---- one notifier as the host sees it -----------------------------------------

// Lives until the end of the test, so that a report after plugin_free would
// still be counted instead of reaching freed memory.
struct Tracked {
    std::thread::id host_thread;
    std::mutex mu;
    int finished = 0;
    int stopped = 0;
    int aborted = 0;
    int destroyed = 0;
    int validated = 0;
    int initialized = 0;
    int unexpected = 0;  // states outside the six
    int after_destroyed = 0;
    int finished_on_host_thread = 0;
    int bad_records = 0;  // an error record outside the host's domain or HOST_ERR_SEND
    std::vector<std::string> outcomes;

    static gboolean on_state(gpointer user_data, gint32 state, GError *error) {
        auto *self = static_cast<Tracked *>(user_data);
        {
            std::lock_guard<std::mutex> lock(self->mu);
            if (self->destroyed > 0)
                ++self->after_destroyed;
            switch (state) {
            case PLUGIN_STATE_FINISHED:
                ++self->finished;
                if (std::this_thread::get_id() == self->host_thread)
                    ++self->finished_on_host_thread;
                if (error != nullptr &&
                    (error->domain != vantor_error_quark() || error->code != HOST_ERR_SEND))
                    ++self->bad_records;
                if (self->outcomes.size() < 8)
                    self->outcomes.push_back(error != nullptr ? error->message : "ok");
                break;
            case PLUGIN_STATE_STOPPED:
                ++self->stopped;
                break;
            case PLUGIN_STATE_ABORTED:
                ++self->aborted;
                break;
            case PLUGIN_STATE_DESTROYED:
                ++self->destroyed;
                break;
            case PLUGIN_STATE_VALIDATED:
                ++self->validated;
                break;
            case PLUGIN_STATE_INITIALIZED:
                ++self->initialized;
                break;
            default:
                ++self->unexpected;
                break;
            }
            if (state != PLUGIN_STATE_FINISHED && error != nullptr)
                ++self->bad_records;
        }
        if (error != nullptr)
            g_error_free(error);
        return TRUE;
    }
};

struct Target {
    const char *name;
    std::string type;
    Params params;
};

// What one host thread reports back; checked on the main thread.
struct ThreadResult {
    std::vector<std::string> failures;
    int starts = 0;
    int let_through = 0;
    int notifiers = 0;
};

class HostThread {
public:
    HostThread(int index, unsigned seed, const std::vector<Target> &targets,
               std::vector<std::unique_ptr<Tracked>> &all_tracked, std::mutex &tracked_mu)
        : index_(index), rng_(seed), targets_(targets), all_tracked_(all_tracked), tracked_mu_(tracked_mu) {}

    // The current step, for the report of a run that hangs.
    std::atomic<const char *> step {"idle"};
    ThreadResult result;

    void run() {
        create();
        for (int op = 0; op < kOpsPerThread && result.failures.size() < 5; ++op) {
            const int roll = pick(100);
            if (roll < 45) {
                start();
            } else if (roll < 57) {
                timed("stop", [&] { api().stop(plugin_); });
                ++stops_;
                expect_counts("after stop");
            } else if (roll < 69) {
                timed("abort", [&] { api().abort(plugin_); });
                ++aborts_;
                expect_counts("after abort");
            } else if (roll < 79) {
                finish();
                create();
            } else {
                step = "pause";
                std::this_thread::sleep_for(milliseconds(pick(40)));
            }
        }
        finish();
        step = "done";
    }

private:
    static const PluginApi &api() { return PluginApi::get(); }

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    void fail(const std::string &what) {
        result.failures.push_back("host thread " + std::to_string(index_) + ", notifier " +
                                  std::to_string(result.notifiers) + " (" + target_->name + "): " + what);
    }

    template <class Fn>
    void timed(const char *name, Fn fn, milliseconds bound = kCallBound) {
        step = name;
        const auto t0 = steady_clock::now();
        fn();
        const long long took = ms_since(t0);
        if (took > bound.count())
            fail(std::string(name) + " took " + std::to_string(took) + " ms");
    }

    void create() {
        step = "create";
        target_ = &targets_[static_cast<size_t>(pick(static_cast<int>(targets_.size())))];
        auto tracked = std::make_unique<Tracked>();
        tracked->host_thread = std::this_thread::get_id();
        tracked_ = tracked.get();
        {
            std::lock_guard<std::mutex> lock(tracked_mu_);
            all_tracked_.push_back(std::move(tracked));
        }
        params_ = plugin_api::text_table(target_->params);
        GError *error = nullptr;
        XmlNode *node = xmlnode_parse(action_xml(target_->type).c_str(), &error);
        if (node == nullptr) {
            fail("configuration node not parsed");
            if (error != nullptr)
                g_error_free(error);
            return;
        }
        plugin_ =
            api().create(node, params_, nullptr, nullptr, nullptr, &Tracked::on_state, tracked_, &error);
        xmlnode_free(node);
        if (plugin_ == nullptr)
            fail(std::string("plugin_create failed: ") + (error ? error->message : "?"));
        if (error != nullptr)
            g_error_free(error);
        ++result.notifiers;
        let_through_ = stops_ = aborts_ = 0;
        if (plugin_ != nullptr && pick(2) == 0) {
            api().validate(plugin_);
            api().initialize(plugin_);
            std::lock_guard<std::mutex> lock(tracked_->mu);
            // VALIDATED and INITIALIZED come during the calls.
            if (tracked_->validated != 1 || tracked_->initialized != 1)
                fail("validate and initialize did not report once each");
        }
    }

    void start() {
        if (plugin_ == nullptr)
            return;
        // Now and then the formatter fails: the start is refused with its log
        // line (the hook may also catch another thread's start, which then
        // logs on that thread).
        if (pick(20) == 0)
            tessel_test_fail_next_init(1);
        GHashTable *events = nullptr;
        if (pick(4) != 0)
            events = plugin_api::text_table(Params {{"TESSEL_EVENTNAME", "storm " + std::to_string(index_)},
                                                    {"TESSEL_EVENTID", std::to_string(result.starts)}});
        const int refusals_before = t_refusals;
        timed("start", [&] { api().start(plugin_, events); });
        if (events != nullptr)
            g_hash_table_destroy(events);
        ++result.starts;
        if (t_refusals == refusals_before) {
            ++let_through_;
            ++result.let_through;
        }
        if (pick(3) == 0) {
            step = "pause after start";
            std::this_thread::sleep_for(milliseconds(pick(25)));
        }
    }

    // STOPPED and ABORTED arrive during the call; FINISHED may come at any time.
    void expect_counts(const char *when) {
        std::lock_guard<std::mutex> lock(tracked_->mu);
        if (tracked_->stopped != stops_ || tracked_->aborted != aborts_)
            fail(std::string(when) + ": " + std::to_string(tracked_->stopped) + " STOPPED for " +
                 std::to_string(stops_) + " stops, " + std::to_string(tracked_->aborted) + " ABORTED for " +
                 std::to_string(aborts_) + " aborts");
        if (tracked_->finished > let_through_)
            fail(std::string(when) + ": " + std::to_string(tracked_->finished) + " FINISHED for " +
                 std::to_string(let_through_) + " starts let through");
    }

    void finish() {
        if (plugin_ != nullptr) {
            timed(
                "destroy", [&] { api().destroy(plugin_); }, kDestroyBound);
            {
                std::lock_guard<std::mutex> lock(tracked_->mu);
                if (tracked_->destroyed != 1)
                    fail("DESTROYED reported " + std::to_string(tracked_->destroyed) + " times");
                if (tracked_->finished != let_through_) {
                    std::string outcomes;
                    for (const auto &o : tracked_->outcomes)
                        outcomes += " [" + o + "]";
                    fail(std::to_string(tracked_->finished) + " FINISHED for " +
                         std::to_string(let_through_) + " starts let through; outcomes:" + outcomes);
                }
                if (tracked_->stopped != stops_ || tracked_->aborted != aborts_)
                    fail("STOPPED/ABORTED counts differ");
                if (tracked_->unexpected != 0)
                    fail("unexpected states reported");
                if (tracked_->finished_on_host_thread != 0)
                    fail("FINISHED reported on the host's thread");
                if (tracked_->bad_records != 0)
                    fail("error records of another domain or code");
            }
            timed("free", [&] { api().free(plugin_); });
            plugin_ = nullptr;
        }
        // The table outlives the notifier that read it.
        if (params_ != nullptr)
            g_hash_table_destroy(params_);
        params_ = nullptr;
    }

    int index_;
    std::mt19937 rng_;
    const std::vector<Target> &targets_;
    std::vector<std::unique_ptr<Tracked>> &all_tracked_;
    std::mutex &tracked_mu_;
    const Target *target_ = nullptr;
    Tracked *tracked_ = nullptr;
    NotifyPlugin *plugin_ = nullptr;
    GHashTable *params_ = nullptr;
    int let_through_ = 0;
    int stops_ = 0;
    int aborts_ = 0;
};

unsigned storm_seed() {
    const char *text = std::getenv("NOTIFY_STORM_SEED");
    if (text != nullptr && *text != '\0')
        return static_cast<unsigned>(std::strtoul(text, nullptr, 10));
    return std::random_device {}();
}

// One notifier with one send, destroyed once the send has ended (or, with
// in_flight, while it runs) and freed.
void one_send(const Target &target, bool in_flight) {
    GHashTable *params = plugin_api::text_table(target.params);
    XmlNode *node = xmlnode_parse(action_xml(target.type).c_str(), nullptr);
    ASSERT_NE(node, nullptr);
    Tracked tracked;
    tracked.host_thread = std::this_thread::get_id();
    NotifyPlugin *p = PluginApi::get().create(node, params, nullptr, nullptr, nullptr, &Tracked::on_state,
                                              &tracked, nullptr);
    xmlnode_free(node);
    ASSERT_NE(p, nullptr);
    PluginApi::get().start(p, nullptr);
    const bool finished = in_flight || wait_until(
                                           [&] {
                                               std::lock_guard<std::mutex> lock(tracked.mu);
                                               return tracked.finished == 1;
                                           },
                                           std::chrono::seconds(30));
    PluginApi::get().destroy(p);
    PluginApi::get().free(p);
    g_hash_table_destroy(params);
    EXPECT_TRUE(finished) << target.name;
    EXPECT_EQ(tracked.finished, 1) << target.name;
}

// The storm over every target, each with extra added to its parameters.
void run_storm(const Params &extra) {
    ASSERT_TRUE(PluginApi::get().ok()) << PluginApi::get().error;
    const unsigned seed = storm_seed();
    std::printf("lifecycle storm: seed %u (replay with NOTIFY_STORM_SEED=%u), %d host threads x %d steps\n",
                seed, seed, kHostThreads, kOpsPerThread);
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    SCOPED_TRACE("NOTIFY_STORM_SEED=" + std::to_string(seed));

    HttpPeer web(R"({"routes": {
        "/fast": {"status": 200},
        "/slow": {"status": 200, "delay_ms": 300},
        "/never": {"fault": "stall"},
        "/cut": {"status": 200, "body": "0123456789", "fault": "close_in_body"}}})");
    ASSERT_TRUE(web.ok());
    SmtpPeer mail;
    ASSERT_TRUE(mail.ok()) << mail.log();
    const Params mail_params {
        {"host", mail.addr()},           {"port", mail.port_text()},        {"email_from", "cam@example.com"},
        {"email_to", "ops@example.com"}, {"subject", "Storm {event_name}"}, {"message", "Event {event_id}"}};
    const std::vector<Target> plain_targets {
        {"fast", "http", {{"upload_url", web.url("/fast")}, {"message", "{event_name}"}}},
        {"fast POST",
         "http",
         {{"upload_url", web.url("/fast")}, {"method", "POST"}, {"body", "id={event_id}"}}},
        {"slow", "http", {{"upload_url", web.url("/slow")}}},
        {"never", "http", {{"upload_url", web.url("/never")}}},
        {"cut", "http", {{"upload_url", web.url("/cut")}}},
        {"mail", "smtp", mail_params},
    };
    std::vector<Target> targets;
    for (Target target : plain_targets) {
        for (const auto &[key, value] : extra)
            target.params[key] = value;
        targets.push_back(std::move(target));
    }

    LogCapture logs(count_refusal);
    // What a process sets up once (libcurl, the pool of multi handles) is
    // there before descriptors are counted.
    one_send(targets[0], false);
    one_send(targets[5], false);
    const FdCensus fds_before = fd_census();

    std::vector<std::unique_ptr<Tracked>> all_tracked;
    std::mutex tracked_mu;
    std::vector<std::unique_ptr<HostThread>> hosts;
    for (int i = 0; i < kHostThreads; ++i)
        hosts.push_back(std::make_unique<HostThread>(i, seed + static_cast<unsigned>(i), targets, all_tracked,
                                                     tracked_mu));
    std::mutex done_mu;
    std::condition_variable done_cv;
    int done = 0;
    std::vector<std::thread> threads;
    const auto t0 = steady_clock::now();
    for (auto &h : hosts) {
        threads.emplace_back([&, host = h.get()] {
            host->run();
            std::lock_guard<std::mutex> lock(done_mu);
            ++done;
            done_cv.notify_all();
        });
    }
    {
        std::unique_lock<std::mutex> lock(done_mu);
        if (!done_cv.wait_for(lock, kStormDeadline * kSlowdown, [&] { return done == kHostThreads; })) {
            // A deadlock: say where every host thread is, then end the
            // process (the threads cannot be joined).
            std::fprintf(stderr, "lifecycle storm (seed %u) did not end in time:\n", seed);
            for (size_t i = 0; i < hosts.size(); ++i)
                std::fprintf(stderr, "  host thread %zu: %s\n", i, hosts[i]->step.load());
            for (const auto &line : logs.lines())
                std::fprintf(stderr, "  [log 0x%x] %s\n", static_cast<unsigned>(line.level),
                             line.message.c_str());
            std::fflush(stderr);
            std::abort();
        }
    }
    for (auto &t : threads)
        t.join();
    const long long took = ms_since(t0);
    tessel_test_fail_next_init(0);  // a formatter failure no start consumed

    int starts = 0, let_through = 0, notifiers = 0;
    for (auto &h : hosts) {
        for (const auto &f : h->result.failures)
            ADD_FAILURE() << f;
        starts += h->result.starts;
        let_through += h->result.let_through;
        notifiers += h->result.notifiers;
    }
    std::printf("lifecycle storm: %d notifiers, %d starts (%d let through, %d refused) in %lld ms\n",
                notifiers, starts, let_through, starts - let_through, took);
    const std::vector<LogLine> lines = logs.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), is_refusal), starts - let_through);
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(), [](const LogLine &l) { return l.level == kLevelCritical; }),
        0);
    // Both kinds of start happened, so both promises were put to the test.
    EXPECT_GT(let_through, 0);
    EXPECT_GT(starts - let_through, 0);

    // All notifiers are freed: nothing may report any more.
    for (const auto &t : all_tracked) {
        std::lock_guard<std::mutex> lock(t->mu);
        EXPECT_EQ(t->after_destroyed, 0);
        EXPECT_EQ(t->destroyed, 1);
    }
    // Freed notifiers keep no connection. The plug-in keeps idle multi
    // handles (two local sockets each) in a process-wide pool of at most 16
    // for later sends, so only local sockets may have been added.
    const FdCensus after = fd_census();
    EXPECT_EQ(after.network, fds_before.network);
    EXPECT_EQ(after.other, fds_before.other);
    EXPECT_LE(after.local, fds_before.local + 2 * 16);

    // And no notifier adds anything: one after the other, each with a send
    // that ends and one destroyed in flight, they leave the count as it is.
    for (const auto &target : targets)
        one_send(target, std::string(target.name) == "never");
    const FdCensus settled = fd_census();
    EXPECT_EQ(settled.network, after.network);
    EXPECT_EQ(settled.local, after.local);
    EXPECT_EQ(settled.other, after.other);
}

}  // namespace

TEST(StormLifecycle, ManyNotifiersOnManyHostThreadsKeepTheirPromises) {
    REQUIRE_TEST_NETNS();
    run_storm({});
}

// The same promises with queues: a start let through (run or queued) ends in
// exactly one FINISHED, also when destroy drops it from the queue.
TEST(StormLifecycle, WithQueuesEveryAcceptedStartFinishesOnce) {
    REQUIRE_TEST_NETNS();
    run_storm({{"queue_limit", "3"}});
}

// With retries too: a cut reply is tried again after a real wait (the
// engine's timer), which stops, aborts and destroys meet at every point.
TEST(StormLifecycle, WithQueuesAndRetriesEveryAcceptedStartFinishesOnce) {
    REQUIRE_TEST_NETNS();
    run_storm({{"queue_limit", "3"}, {"retries", "2"}});
}

// ---- the storm with re-entrant callbacks ------------------------------------------

namespace {

constexpr int kReentrantHostThreads = 8;
constexpr int kNotifiersPerThread = 10;

// What a host's FINISHED callback does with its own notifier, on the worker
// thread.
enum Plan : unsigned { kPlanStart = 1, kPlanDestroy = 2, kPlanFree = 4 };
constexpr unsigned kPlans[] = {
    0, kPlanStart, kPlanDestroy, kPlanFree, kPlanDestroy | kPlanFree, kPlanStart | kPlanDestroy | kPlanFree};

struct ReentryLog {
    std::atomic<int> start {0}, destroy {0}, free {0}, other_critical {0};
};
ReentryLog g_reentry_log;

void reentry_log_handler(const gchar *, GLogLevelFlags level, const gchar *message, gpointer) {
    const std::string text = message != nullptr ? message : "";
    if ((level & G_LOG_LEVEL_CRITICAL) == 0)
        return;
    if (text == "plugin_start from the notifier's FINISHED callback refused") {
        ++g_reentry_log.start;
    } else if (text == "plugin_destroy from the notifier's FINISHED callback: not waiting for its thread") {
        ++g_reentry_log.destroy;
    } else if (text ==
               "plugin_free from the notifier's FINISHED callback: released once the callback returns") {
        ++g_reentry_log.free;
    } else {
        ++g_reentry_log.other_critical;
        std::fprintf(stderr, "[storm critical] %s\n", text.c_str());
    }
}

// A tracked notifier whose callback carries out its plan on FINISHED.
struct Reentrant : Tracked {
    NotifyPlugin *plugin = nullptr;
    unsigned plan = 0;
    bool callback_done = false;  // under mu
    std::condition_variable cv;

    static gboolean on_state(gpointer user_data, gint32 state, GError *error) {
        auto *self = static_cast<Reentrant *>(user_data);
        Tracked::on_state(self, state, error);
        if (state != PLUGIN_STATE_FINISHED)
            return TRUE;
        const PluginApi &api = PluginApi::get();
        if ((self->plan & kPlanStart) != 0)
            api.start(self->plugin, nullptr);
        if ((self->plan & kPlanDestroy) != 0)
            api.destroy(self->plugin);
        if ((self->plan & kPlanFree) != 0)
            api.free(self->plugin);
        std::lock_guard<std::mutex> lock(self->mu);
        self->callback_done = true;
        self->cv.notify_all();
        return TRUE;
    }
};

}  // namespace

// Host threads whose callbacks start, destroy and free their own notifiers
// from the worker thread, beside stops and aborts from the host's threads:
// nothing crashes or deadlocks, every re-entrant call is logged once, a
// refused start sends nothing, nothing reports after DESTROYED, and every
// notifier's thread and connection are gone in the end.
TEST(StormLifecycle, ReentrantCallbacksNeitherJoinNorFreeUnderThemselves) {
    REQUIRE_TEST_NETNS();
    ASSERT_TRUE(PluginApi::get().ok()) << PluginApi::get().error;
    const unsigned seed = storm_seed();
    std::printf("re-entrant storm: seed %u (replay with NOTIFY_STORM_SEED=%u)\n", seed, seed);
    SCOPED_TRACE("NOTIFY_STORM_SEED=" + std::to_string(seed));
    HttpPeer web(R"({"routes": {
        "/fast": {"status": 200},
        "/slow": {"status": 200, "delay_ms": 200},
        "/never": {"fault": "stall"},
        "/cut": {"status": 200, "body": "0123456789", "fault": "close_in_body"}}})");
    ASSERT_TRUE(web.ok());
    SmtpPeer mail;
    ASSERT_TRUE(mail.ok()) << mail.log();
    const std::vector<Target> targets {
        {"fast", "http", {{"upload_url", web.url("/fast")}}},
        {"fast POST", "http", {{"upload_url", web.url("/fast")}, {"method", "POST"}, {"body", "b"}}},
        {"slow", "http", {{"upload_url", web.url("/slow")}}},
        {"cut", "http", {{"upload_url", web.url("/cut")}}},
        {"mail",
         "smtp",
         {{"host", mail.addr()},
          {"port", mail.port_text()},
          {"email_from", "cam@example.com"},
          {"email_to", "ops@example.com"},
          {"message", "m"}}},
        {"never", "http", {{"upload_url", web.url("/never")}}},
    };
    one_send(targets[0], false);
    one_send(targets[4], false);
    const FdCensus fds_before = fd_census();
    const int threads_before = thread_count();
    GLogFunc old_handler = g_log_set_default_handler(reentry_log_handler, nullptr);

    std::vector<std::unique_ptr<Reentrant>> all;
    std::mutex all_mu;
    std::atomic<int> planned_start {0}, planned_destroy {0}, planned_free {0}, failures {0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kReentrantHostThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(seed + static_cast<unsigned>(t));
            auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
            for (int i = 0; i < kNotifiersPerThread; ++i) {
                auto owned = std::make_unique<Reentrant>();
                Reentrant *r = owned.get();
                r->host_thread = std::this_thread::get_id();
                r->plan = kPlans[pick(static_cast<int>(std::size(kPlans)))];
                // A send that never ends by itself is ended by the host's
                // destroy; a callback that frees must not meet one.
                const Target &target = targets[static_cast<size_t>(
                    pick(r->plan <= kPlanStart ? static_cast<int>(targets.size())
                                               : static_cast<int>(targets.size()) - 1))];
                {
                    std::lock_guard<std::mutex> lock(all_mu);
                    all.push_back(std::move(owned));
                }
                GHashTable *params = plugin_api::text_table(target.params);
                XmlNode *node = xmlnode_parse(action_xml(target.type).c_str(), nullptr);
                r->plugin = PluginApi::get().create(node, params, nullptr, nullptr, nullptr,
                                                    &Reentrant::on_state, r, nullptr);
                xmlnode_free(node);
                if (r->plugin == nullptr) {
                    ++failures;
                    g_hash_table_destroy(params);
                    continue;
                }
                planned_start += (r->plan & kPlanStart) != 0;
                planned_destroy += (r->plan & kPlanDestroy) != 0;
                planned_free += (r->plan & kPlanFree) != 0;
                PluginApi::get().start(r->plugin, nullptr);
                if ((r->plan & kPlanFree) == 0) {
                    // The record is the host's until it frees it: stops and
                    // aborts may meet the callback.
                    if (pick(2) == 0)
                        PluginApi::get().stop(r->plugin);
                    if (pick(2) == 0)
                        PluginApi::get().abort(r->plugin);
                    if (std::string(target.name) == "never")
                        PluginApi::get().destroy(r->plugin);
                }
                {
                    std::unique_lock<std::mutex> lock(r->mu);
                    if (!r->cv.wait_for(lock, std::chrono::seconds(30) * kSlowdown,
                                        [&] { return r->callback_done; })) {
                        ++failures;
                        std::fprintf(stderr, "no FINISHED callback for %s, plan %u\n", target.name, r->plan);
                        std::fflush(stderr);
                        std::abort();  // the record cannot be released safely
                    }
                }
                if ((r->plan & kPlanFree) == 0) {
                    if ((r->plan & kPlanDestroy) == 0 && std::string(target.name) != "never")
                        PluginApi::get().destroy(r->plugin);
                    PluginApi::get().free(r->plugin);
                }
                g_hash_table_destroy(params);  // the notifier that read it is gone
            }
        });
    }
    for (auto &t : threads)
        t.join();
    // Frees from callbacks are done once their workers have let go.
    EXPECT_TRUE(wait_until([&] { return thread_count() <= threads_before; }, std::chrono::seconds(20)));
    g_log_set_default_handler(old_handler != nullptr ? old_handler : g_log_default_handler, nullptr);

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(g_reentry_log.start.load(), planned_start.load());
    EXPECT_EQ(g_reentry_log.destroy.load(), planned_destroy.load());
    EXPECT_EQ(g_reentry_log.free.load(), planned_free.load());
    EXPECT_EQ(g_reentry_log.other_critical.load(), 0);
    int reentrant_starts = 0;
    for (const auto &r : all) {
        std::lock_guard<std::mutex> lock(r->mu);
        EXPECT_EQ(r->finished, 1) << "plan " << r->plan;
        // A callback that only frees leaves out the destroy.
        EXPECT_EQ(r->destroyed, r->plan == kPlanFree ? 0 : 1) << "plan " << r->plan;
        EXPECT_EQ(r->after_destroyed, 0) << "plan " << r->plan;
        EXPECT_EQ(r->unexpected + r->bad_records + r->finished_on_host_thread, 0) << "plan " << r->plan;
        reentrant_starts += (r->plan & kPlanStart) != 0;
    }
    EXPECT_GT(reentrant_starts, 0);
    EXPECT_TRUE(wait_until([&] { return fd_census().network == fds_before.network; }));
    EXPECT_EQ(fd_census().other, fds_before.other);
}

// ---- abort on one host thread beside starts on another ----------------------------

// One notifier, one host thread starting it again as soon as each send has
// reported, another aborting it without pause: an abort may release the texts
// of an idle notifier only, never those of a send that a start has just
// claimed. Every request must arrive with the body its own start composed.
TEST(StormLifecycle, AbortOnAnotherThreadNeverTakesTheTextsOfAStart) {
    REQUIRE_TEST_NETNS();
    ASSERT_TRUE(PluginApi::get().ok()) << PluginApi::get().error;
    HttpPeer web(R"({"routes": {"/hook": {"status": 204}}})");
    ASSERT_TRUE(web.ok());
    const int kStarts = 3000 / kSlowdown;

    struct Counts {
        std::mutex mu;
        std::condition_variable cv;
        int finished = 0;
        int failed = 0;
        int aborted = 0;
        std::string first_failure;
    } counts;
    auto on_state = [](gpointer user_data, gint32 state, GError *error) -> gboolean {
        auto *c = static_cast<Counts *>(user_data);
        {
            std::lock_guard<std::mutex> lock(c->mu);
            if (state == PLUGIN_STATE_FINISHED) {
                ++c->finished;
                if (error != nullptr && c->failed++ == 0)
                    c->first_failure = error->message;
            } else if (state == PLUGIN_STATE_ABORTED) {
                ++c->aborted;
            }
        }
        c->cv.notify_all();
        if (error != nullptr)
            g_error_free(error);
        return TRUE;
    };
    GHashTable *params = plugin_api::text_table(Params {
        {"upload_url", web.url("/hook")}, {"method", "POST"}, {"body", "event {event_id} of the storm"}});
    XmlNode *node = xmlnode_parse(action_xml("http").c_str(), nullptr);
    ASSERT_NE(node, nullptr);
    NotifyPlugin *p =
        PluginApi::get().create(node, params, nullptr, nullptr, nullptr, on_state, &counts, nullptr);
    xmlnode_free(node);
    ASSERT_NE(p, nullptr);

    LogCapture logs(count_refusal);
    std::atomic<bool> starting {true};
    std::atomic<int> aborts {0};
    std::thread aborter([&] {
        while (starting.load()) {
            PluginApi::get().abort(p);
            ++aborts;
        }
    });
    int let_through = 0;
    bool in_time = true;
    for (int i = 0; i < kStarts && in_time; ++i) {
        const int refusals_before = t_refusals;
        GHashTable *events = plugin_api::text_table(Params {{"TESSEL_EVENTID", std::to_string(i)}});
        PluginApi::get().start(p, events);
        g_hash_table_destroy(events);
        if (t_refusals != refusals_before)
            continue;
        ++let_through;
        std::unique_lock<std::mutex> lock(counts.mu);
        in_time = counts.cv.wait_for(lock, std::chrono::seconds(10) * kSlowdown,
                                     [&] { return counts.finished == let_through; });
    }
    starting = false;
    aborter.join();
    PluginApi::get().destroy(p);
    PluginApi::get().free(p);
    g_hash_table_destroy(params);

    EXPECT_TRUE(in_time) << "a send did not report in time";
    // No start may be refused: each began after the previous one had reported.
    EXPECT_EQ(let_through, kStarts);
    std::lock_guard<std::mutex> lock(counts.mu);
    EXPECT_EQ(counts.finished, let_through);
    EXPECT_EQ(counts.failed, 0) << counts.first_failure;
    EXPECT_EQ(counts.aborted, aborts.load());
    EXPECT_GT(aborts.load(), 0);
    const std::vector<std::string> requests = web.requests();
    ASSERT_EQ(requests.size(), static_cast<size_t>(let_through));
    int wrong = 0;
    std::string first_wrong;
    for (size_t i = 0; i < requests.size(); ++i) {
        const size_t end = requests[i].find("\r\n\r\n");
        const std::string body = end == std::string::npos ? "" : requests[i].substr(end + 4);
        const std::string expected = "event " + std::to_string(i) + " of the storm";
        if (body != expected && wrong++ == 0)
            first_wrong = "request " + std::to_string(i) + " carried \"" + body + "\"";
    }
    EXPECT_EQ(wrong, 0) << first_wrong;
}
