// The lifecycle as the host drives it: state reports and their order, starts
// refused while a send is in flight, a formatter that fails, stop, abort and
// destroy with and without a send in flight, and event data in the request.
// Calls from the host's FINISHED callback, and what ended sends keep. The
// idle limit is tested with a lowered limit in tests/unit/test_idle_limit.cpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "fault_peers.h"
#include "http_peers.h"
#include "outcomes.h"
#include "plugin_host.h"
#include "process.h"
#include "tessel.h"
#include "text.h"

using namespace testsupport;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// Drives a notifier through its host calls and compares what comes back on two sides: the ordered
// state reports and log lines at the host, and the raw requests and connection count at a scripted
// local peer. Waiting for the peer to see a request or connection pins a send in flight; waiting
// for FINISHED pins it as ended, and the order checks rest on these two waits. The re-entry tests
// bypass the Notifier wrapper and register their own C callback, so that plug-in calls can be made
// from inside FINISHED. The resource checks take their baseline after one warm-up send and compare
// descriptors, threads or address space against it.
constexpr const char *kInProgress = "sending notification already in progress";
constexpr const char *kOk = R"({"default": {"status": 200}})";
// Reads each request and never answers it.
constexpr const char *kStall = R"({"default": {"fault": "stall"}})";

// The outcome of every send ended by destroy.
constexpr const char *kStoppedText = "Transfer stopped before completion";

}  // namespace

TEST(Lifecycle, HostDrivesEveryStateInOrder) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(kOk);
    ASSERT_TRUE(peer.ok());
    Notifier n("http", {{"upload_url", peer.url("/life")}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    n.validate();
    n.initialize();
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    // The send has already reported here, which fixes FINISHED ahead of STOPPED. With the send
    // still running, STOPPED could come first.
    n.stop();
    n.abort();
    n.destroy();
    // Comparing the whole vector checks order and count together: a doubled or extra report fails
    // as surely as a missing one.
    EXPECT_EQ(n.states(),
              (std::vector<int> {PLUGIN_STATE_VALIDATED, PLUGIN_STATE_INITIALIZED, PLUGIN_STATE_FINISHED,
                                 PLUGIN_STATE_STOPPED, PLUGIN_STATE_ABORTED, PLUGIN_STATE_DESTROYED}));
    for (const auto &rep : n.reports())
        EXPECT_FALSE(rep.has_error) << rep.state << ": " << rep.message;
}

TEST(Lifecycle, SecondStartDuringASendIsRefused) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(kStall);
    ASSERT_TRUE(peer.ok());
    Notifier n("http", {{"upload_url", peer.url("/slow")}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    n.start();
    // Once the peer holds the request, the first send is certainly in flight, and the stall keeps
    // it there, so the second start cannot slip in after it has ended.
    ASSERT_TRUE(peer.wait_requests(1));
    LogCapture logs;
    n.start();
    EXPECT_EQ(logs.count_exact(kLevelWarning, kInProgress), 1u);
    // Neither start has reported yet: the refused one gives no FINISHED, and the first is still
    // stalled.
    EXPECT_TRUE(n.reports().empty());
    n.destroy();
    // Two starts, one FINISHED: it belongs to the first send, which destroy ended. A host that
    // counts a refused start as pending would wait for a report that never comes.
    EXPECT_EQ(n.states(), (std::vector<int> {PLUGIN_STATE_FINISHED, PLUGIN_STATE_DESTROYED}));
    EXPECT_EQ(peer.connection_count(), 1u);
    EXPECT_EQ(peer.requests().size(), 1u);
}

TEST(Lifecycle, StartAfterFinishedRunsAgain) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(kOk);
    ASSERT_TRUE(peer.ok());
    LogCapture logs;
    // The event id in the message makes the three requests distinguishable, so a text left over
    // from an earlier send would show up.
    Notifier n("http", {{"upload_url", peer.url("/again")}, {"message", "{event_id}"}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    for (int i = 1; i <= 3; ++i) {
        // The next pass starts as soon as FINISHED is seen, so the notifier must accept a new
        // start by the time its report reaches the host.
        auto r = send_and_wait(n, Params {{"TESSEL_EVENTID", std::to_string(i)}});
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_error) << r->message;
    }
    EXPECT_FALSE(logs.contains(kInProgress));
    const auto recs = peer.requests();
    ASSERT_EQ(recs.size(), 3u);
    // rfind with position 0 can match only at the start of the record, so it works as a prefix
    // test. Record 0 belongs to event id 1, hence i + 1.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(recs[i].rfind("GET /again?Message=" + std::to_string(i + 1) + " HTTP/1.1\r\n", 0), 0u)
            << recs[i];
}

TEST(Lifecycle, StartWithoutEventTableOrWithSomeKeys) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(kOk);
    ASSERT_TRUE(peer.ok());
    Notifier n("http", {{"upload_url", peer.url("/ev")}, {"message", "[{event_name}|{trigger}]"}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    // nullopt starts without an event table. Both placeholders become empty text, so
    // "[{event_name}|{trigger}]" turns into "[|]", which is %5B%7C%5D in the URL.
    auto r = send_and_wait(n, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    // The table lacks the event name, which again becomes empty, while the trigger is filled in:
    // "[|io1]". The unrelated key leaves no trace in the request.
    r = send_and_wait(n, Params {{"TESSEL_TRIGGER", "io1"}, {"UNRELATED", "x"}});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    const auto recs = peer.requests();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].rfind("GET /ev?Message=%5B%7C%5D HTTP/1.1\r\n", 0), 0u) << recs[0];
    EXPECT_EQ(recs[1].rfind("GET /ev?Message=%5B%7Cio1%5D HTTP/1.1\r\n", 0), 0u) << recs[1];
}

TEST(Lifecycle, EventDataReachesUrlAndBody) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(kOk);
    ASSERT_TRUE(peer.ok());
    // The placeholders are spread over message, parameters and body because these take different
    // routes: the first two end up in the query, where the space in "user text" becomes %20, while
    // the body arrives with its "=" and ";" unchanged.
    Notifier n("http", {{"upload_url", peer.url("/t")},
                        {"method", "POST"},
                        {"message",
                         "{event_name}-{event_id}-{video_source}-{trigger}-{motion_window}-"
                         "{user_string}-{start_time}"},
                        {"parameters", "src={video_source}&u={user_string}"},
                        {"body", "event={event_name};window={motion_window}"}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n, Params {{"TESSEL_EVENTNAME", "Name"},
                                      {"TESSEL_EVENTID", "17"},
                                      {"TESSEL_VIDEOSOURCE", "cam1"},
                                      {"TESSEL_TRIGGER", "motion"},
                                      {"TESSEL_MOTION_WINDOW_NAME", "win"},
                                      {"TESSEL_USER_STRING", "user text"},
                                      {"START_PARAMETER_ACTION_START_TIMESTAMP", "2026"}});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    const auto recs = peer.requests();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].rfind("POST /t?Message=Name-17-cam1-motion-win-user%20text-2026&src=cam1&u=user%20text "
                            "HTTP/1.1\r\n",
                            0),
              0u)
        << recs[0];
    const std::string body = "event=Name;window=win";
    // Guards the subtraction in the next check: a record shorter than the body would wrap the
    // unsigned size, and substr would throw instead of failing the test readably.
    ASSERT_GE(recs[0].size(), body.size());
    EXPECT_EQ(recs[0].substr(recs[0].size() - body.size()), body);
}

TEST(Lifecycle, FormatterFailureReportsNothingAndTheNextStartRuns) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(kOk);
    ASSERT_TRUE(peer.ok());
    Notifier n("http", {{"upload_url", peer.url("/fmt")}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    // Both ways of starting must handle a failed formatter alike, so the failure is armed anew in
    // each pass.
    for (const bool with_table : {true, false}) {
        SCOPED_TRACE(with_table ? "with event table" : "without event table");
        LogCapture logs;
        tessel_test_fail_next_init(1);
        n.start(with_table ? std::optional<Params>(Params {{"TESSEL_EVENTNAME", "x"}}) : std::nullopt);
        // Read straight after start with no wait, so the error has to be logged before start
        // returns.
        EXPECT_EQ(logs.count_exact(kLevelError, "invalid format_info"), 1u);
        EXPECT_TRUE(n.reports().empty());
        EXPECT_EQ(peer.connection_count(), 0u);
    }
    LogCapture logs;
    // Shows that the two failed starts did not leave the notifier marked as busy; otherwise this
    // start would be refused and no FINISHED would arrive.
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    EXPECT_FALSE(logs.contains(kInProgress));
    // One FINISHED for three starts: the failed ones still have not reported, even after a later
    // send has completed.
    EXPECT_EQ(n.states(), (std::vector<int> {PLUGIN_STATE_FINISHED}));
    EXPECT_EQ(peer.requests().size(), 1u);
}

TEST(Lifecycle, StopReportsAtOnceAndTheSendGoesOn) {
    REQUIRE_TEST_NETNS();
    // The delay holds the reply back while stop is called and the states are read. It must stay
    // longer than those steps take, or FINISHED could join the first comparison.
    HttpPeer peer(R"({"default": {"status": 200, "delay_ms": 300}})");
    ASSERT_TRUE(peer.ok());
    Notifier n("http", {{"upload_url", peer.url("/stop")}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    n.start();
    ASSERT_TRUE(peer.wait_requests(1));
    n.stop();
    // No wait precedes this check, so STOPPED must arrive during the stop call itself.
    EXPECT_EQ(n.states(), (std::vector<int> {PLUGIN_STATE_STOPPED}));
    auto r = n.wait_finished();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    EXPECT_EQ(n.states(), (std::vector<int> {PLUGIN_STATE_STOPPED, PLUGIN_STATE_FINISHED}));
}

TEST(Lifecycle, AbortWhenIdleOnlyReports) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(kOk);
    ASSERT_TRUE(peer.ok());
    Notifier n("http", {{"upload_url", peer.url("/a")}, {"method", "POST"}, {"body", "b"}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    // Abort is tried in both idle conditions: here before any send, and below after one has ended.
    // The single connection counted at the end belongs to the send between them.
    n.abort();
    EXPECT_EQ(n.states(), (std::vector<int> {PLUGIN_STATE_ABORTED}));
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    n.abort();
    EXPECT_EQ(n.states(),
              (std::vector<int> {PLUGIN_STATE_ABORTED, PLUGIN_STATE_FINISHED, PLUGIN_STATE_ABORTED}));
    EXPECT_EQ(peer.connection_count(), 1u);
}

TEST(Lifecycle, AbortDuringASendLeavesItsBodyIntact) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(kOk);
    ASSERT_TRUE(peer.ok());
    const std::string body(4096, 'x');
    // The placeholder at the end makes the body a composed text belonging to this send: 4096 bytes
    // plus "end" gives the 4099 expected in Content-Length.
    Notifier n("http", {{"upload_url", peer.url("/a")}, {"method", "POST"}, {"body", body + "{event_id}"}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    n.start(Params {{"TESSEL_EVENTID", "end"}});
    n.abort();  // most likely before the request is written
    auto r = n.wait_finished();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    const auto states = n.states();
    // The send runs on while abort reports, so the two states may come in either order. FINISHED
    // was already received, so a size of two plus a found ABORTED settles the set without fixing
    // the order.
    ASSERT_EQ(states.size(), 2u);
    EXPECT_NE(std::find(states.begin(), states.end(), PLUGIN_STATE_ABORTED), states.end());
    const auto recs = peer.requests();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_NE(recs[0].find("\r\nContent-Length: 4099\r\n"), std::string::npos) << recs[0];
    EXPECT_EQ(recs[0].substr(recs[0].size() - 4099), body + "end");
}

TEST(Lifecycle, DestroyDuringASendFinishesFirstAndReturnsFast) {
    REQUIRE_TEST_NETNS();
    // Two points at which a send can hang: after the peer has read the request, and already at the
    // connection. The second is why the loop waits for a connection and not for a request.
    for (const char *script : {kStall, R"({"stall_on_connect": true})"}) {
        SCOPED_TRACE(script);
        HttpPeer peer(script);
        ASSERT_TRUE(peer.ok());
        Notifier n("http", {{"upload_url", peer.url("/stall")}});
        ASSERT_TRUE(n.ok()) << n.create_error();
        n.start();
        ASSERT_TRUE(peer.wait_connections(1));
        const auto t0 = steady_clock::now();
        n.destroy();
        // A stop wakes the transfer's poll instead of waiting out its second.
        EXPECT_LT(ms_since(t0), 700);
        EXPECT_EQ(n.states(), (std::vector<int> {PLUGIN_STATE_FINISHED, PLUGIN_STATE_DESTROYED}));
        const auto reports = n.reports();
        ASSERT_EQ(reports.size(), 2u);
        // The stopped send carries the error in its own FINISHED report; DESTROYED, which follows,
        // stays free of one.
        EXPECT_TRUE(ended_with_error(reports[0], kStoppedText));
        EXPECT_FALSE(reports[1].has_error);
    }
}

TEST(Lifecycle, DestroyWithoutStartReportsAtOnce) {
    // No start is made, so the address is never contacted and the test needs neither a peer nor
    // the network namespace.
    Notifier n("http", {{"upload_url", "http://198.18.0.1:9/"}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    n.destroy();
    EXPECT_EQ(n.states(), (std::vector<int> {PLUGIN_STATE_DESTROYED}));
}

TEST(Lifecycle, CheckRunningAnswersZeroAlsoDuringASend) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(kStall);
    ASSERT_TRUE(peer.ok());
    Notifier n("http", {{"upload_url", peer.url("/stall")}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    const PluginApi &api = PluginApi::get();
    EXPECT_EQ(api.check_running(n.raw()), 0);
    n.start();
    ASSERT_TRUE(peer.wait_requests(1));
    // The answer is the same as before the start, so a host cannot learn from it whether a send is
    // running. The notifier then leaves scope before the peer, with its send still stalled.
    EXPECT_EQ(api.check_running(n.raw()), 0);
    EXPECT_EQ(api.check_running(nullptr), 0);
}

// ---- calls from the FINISHED callback ------------------------------------------------

namespace {

// These texts are compared whole with the captured critical lines, so a change of wording in the
// plug-in has to be repeated here.
constexpr const char *kReentrantStart = "plugin_start from the notifier's FINISHED callback refused";
constexpr const char *kReentrantDestroy =
    "plugin_destroy from the notifier's FINISHED callback: not waiting for its thread";
constexpr const char *kReentrantFree =
    "plugin_free from the notifier's FINISHED callback: released once the callback returns";

// What the host's state callback does on FINISHED, on the worker thread, with
// the same notifier.
enum Reentry : unsigned { kStart = 1, kDestroy = 2, kFree = 4, kAbortAfterFree = 8 };

// A minimal host that owns the callback and the parameter table but not the notifier: whoever runs
// the test must free the plug-in, in the callback or afterwards. The notifier holds this object's
// address as user data, so the object must stay in place until the last report. The mutex guards
// the states and the done flag, which the worker writes and the test reads.
class ReentryHost {
public:
    ReentryHost(const Params &params, unsigned actions) : actions_(actions) {
        // The table frees its keys and values itself, hence the g_strdup copies: the strings in
        // params belong to the caller.
        params_ = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
        for (const auto &kv : params)
            g_hash_table_insert(params_, g_strdup(kv.first.c_str()), g_strdup(kv.second.c_str()));
        XmlNode *node = xmlnode_parse(action_xml("http").c_str(), nullptr);
        // The callback gets this before plugin_ is assigned. That works because plugin_ is used
        // only on FINISHED, and no send runs until the test calls start.
        plugin_ = PluginApi::get().create(node, params_, nullptr, nullptr, nullptr, &ReentryHost::on_state,
                                          this, nullptr);
        xmlnode_free(node);
    }
    // Releases the table only, so it must run after the notifier that was created with it has been
    // freed.
    ~ReentryHost() { g_hash_table_destroy(params_); }
    ReentryHost(const ReentryHost &) = delete;
    ReentryHost &operator=(const ReentryHost &) = delete;

    NotifyPlugin *plugin() const { return plugin_; }
    bool wait_callback_done() {
        std::unique_lock<std::mutex> lock(mu_);
        // The predicate is checked before sleeping, so a callback that finished earlier is not
        // missed. After 30 seconds the result is false and the test ends.
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return callback_done_; });
    }
    std::vector<int> states() {
        std::lock_guard<std::mutex> lock(mu_);
        return states_;
    }

private:
    static gboolean on_state(gpointer user_data, gint32 state, GError *error) {
        auto *self = static_cast<ReentryHost *>(user_data);
        // The callback owns the error record it is given and has to free it.
        if (error != nullptr)
            g_error_free(error);
        {
            // The lock covers the push alone. Destroy and abort below report through this same
            // function on the same thread, and holding the non-recursive mutex across them would
            // deadlock.
            std::lock_guard<std::mutex> lock(self->mu_);
            self->states_.push_back(state);
        }
        // Nested DESTROYED and ABORTED reports leave here, so the actions run once per send and
        // the done flag is not set from inside them.
        if (state != PLUGIN_STATE_FINISHED)
            return TRUE;
        const PluginApi &api = PluginApi::get();
        // The bits are tested in a fixed order of start, destroy, free, abort, and the expected
        // states and critical lines of the cases depend on it.
        if ((self->actions_ & kStart) != 0)
            api.start(self->plugin_, nullptr);
        if ((self->actions_ & kDestroy) != 0)
            api.destroy(self->plugin_);
        if ((self->actions_ & kFree) != 0)
            api.free(self->plugin_);
        // The record must outlive the callback that freed it.
        if ((self->actions_ & kAbortAfterFree) != 0)
            api.abort(self->plugin_);
        // Notified under the lock: the test may destroy the host as soon as
        // it sees the flag.
        std::lock_guard<std::mutex> lock(self->mu_);
        // Set after all the actions, so a test that has seen the flag also sees the states they
        // reported.
        self->callback_done_ = true;
        self->cv_.notify_all();
        return TRUE;
    }

    unsigned actions_;
    GHashTable *params_ = nullptr;
    NotifyPlugin *plugin_ = nullptr;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<int> states_;
    bool callback_done_ = false;
};

struct ReentryCase {
    const char *name;
    unsigned actions;
    std::vector<int> states;              // reported while the callback ran
    std::vector<const char *> criticals;  // logged, in this order
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const ReentryCase &c, std::ostream *os) { *os << c.name; }

}  // namespace

class LifecycleReentry : public ::testing::TestWithParam<ReentryCase> {};

// Each call is detected and logged; none joins the worker's own thread (GLib
// would end the process) and none frees the record under the callback.
TEST_P(LifecycleReentry, CallsFromTheFinishedCallbackNeitherJoinNorFreeUnderIt) {
    REQUIRE_TEST_NETNS();
    const ReentryCase &c = GetParam();
    HttpPeer peer(kOk);
    ASSERT_TRUE(peer.ok());
    // One send first: the pool's multi handle and libcurl's own threads are
    // there before anything is counted.
    {
        Notifier warm("http", {{"upload_url", peer.url("/warm")}});
        ASSERT_TRUE(send_and_wait(warm));
    }
    // Taken once the warm-up notifier has left its block, so its own connection is not part of the
    // baseline.
    const FdCensus fds_before = fd_census();
    const int threads_before = thread_count();
    LogCapture logs;
    ReentryHost host({{"upload_url", peer.url("/again")}}, c.actions);
    ASSERT_NE(host.plugin(), nullptr);
    PluginApi::get().start(host.plugin(), nullptr);
    ASSERT_TRUE(host.wait_callback_done());
    // Compared before the clean-up below, so a DESTROYED in the list can come only from the
    // callback.
    EXPECT_EQ(host.states(), c.states);
    std::vector<std::string> criticals;
    for (const auto &line : logs.lines())
        if (line.level == kLevelCritical)
            criticals.push_back(line.message);
    EXPECT_EQ(criticals, std::vector<std::string>(c.criticals.begin(), c.criticals.end()));
    // Does what the callback left undone: after a start alone, destroy and free; after a destroy,
    // just free. After a free from the callback the pointer must not be used again, since the
    // record goes once the callback returns.
    if ((c.actions & kFree) == 0) {
        if ((c.actions & kDestroy) == 0)
            PluginApi::get().destroy(host.plugin());
        PluginApi::get().free(host.plugin());
    }
    // A start from the callback sent nothing; the notifier is gone with its
    // connection, and its thread has ended.
    EXPECT_EQ(peer.requests().size(), 2u);
    // Polled, because the done flag is set while the callback is still running, and a record freed
    // from the callback is released only after it returns.
    EXPECT_TRUE(wait_until([&] { return fd_census().network == fds_before.network; }));
    EXPECT_TRUE(wait_until([&] { return thread_count() <= threads_before; }));
}

// In the third case the actions are 4 | 8 = 12: the free reports no state and logs one critical
// line, the abort after it reports ABORTED and logs none. The last case, 1 | 2 | 4 = 7, expects
// all three lines in call order.
INSTANTIATE_TEST_SUITE_P(
    Calls, LifecycleReentry,
    ::testing::Values(ReentryCase {"StartIsRefused", kStart, {PLUGIN_STATE_FINISHED}, {kReentrantStart}},
                      ReentryCase {"DestroyReportsWithoutWaiting",
                                   kDestroy,
                                   {PLUGIN_STATE_FINISHED, PLUGIN_STATE_DESTROYED},
                                   {kReentrantDestroy}},
                      ReentryCase {"FreeWaitsForTheCallbackToReturn",
                                   kFree | kAbortAfterFree,
                                   {PLUGIN_STATE_FINISHED, PLUGIN_STATE_ABORTED},
                                   {kReentrantFree}},
                      ReentryCase {"StartDestroyAndFree",
                                   kStart | kDestroy | kFree,
                                   {PLUGIN_STATE_FINISHED, PLUGIN_STATE_DESTROYED},
                                   {kReentrantStart, kReentrantDestroy, kReentrantFree}}),
    case_name<ReentryCase>);

// ---- what ended sends keep -------------------------------------------------------------

namespace {

// Reads the process's address space in kB. "VmSize:" has 7 characters; stol skips the blanks after
// it and stops at the unit, so "VmSize:  204800 kB" gives 204800. Without such a line the result
// is -1.
long vm_size_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0)
            return std::stol(line.substr(7));
    return -1;
}

}  // namespace

// A send's thread is released when the send ends: idle notifiers keep no
// stack (8 MB of address space each while a thread waits to be joined) and
// no thread, only their one connection. The process's one engine thread,
// which carries every HTTP(S) transfer, lives while any notifier does.
TEST(LifecycleResources, IdleNotifiersKeepNoThreadOfTheirSends) {
    REQUIRE_TEST_NETNS();
    constexpr int kNotifiers = 48;
    HttpPeer peer(kOk);
    ASSERT_TRUE(peer.ok());
    {
        Notifier warm("http", {{"upload_url", peer.url("/warm")}});
        ASSERT_TRUE(send_and_wait(warm));
    }
    const FdCensus fds_before = fd_census();
    const int threads_before = thread_count();
    const long vm_before = vm_size_kb();
    // Keeps all 48 notifiers alive until the measurements are done; destroyed one by one, they
    // would hide whatever an idle notifier holds on to.
    std::vector<std::unique_ptr<Notifier>> notifiers;
    for (int i = 0; i < kNotifiers; ++i) {
        notifiers.push_back(std::make_unique<Notifier>("http", Params {{"upload_url", peer.url("/idle")}}));
        ASSERT_TRUE(notifiers.back()->ok());
        auto r = send_and_wait(*notifiers.back());
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_error) << r->message;
    }
    // One thread above the baseline is allowed for the engine. The check polls because a send's
    // thread may still be ending when its FINISHED is seen.
    EXPECT_TRUE(wait_until([&] { return thread_count() <= threads_before + 1; }));
    EXPECT_EQ(fd_census().network, fds_before.network + kNotifiers);
    // The C library keeps a few ended threads' stacks for reuse (40 MB);
    // kept threads would hold 48 of them, 384 MB.
    EXPECT_LT(vm_size_kb() - vm_before, 128 * 1024);
}
