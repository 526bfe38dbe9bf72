// The lifecycle as the host drives it: state reports and their order, starts
// refused while a send is in flight, a formatter that fails, stop, abort and
// destroy with and without a send in flight, and event data in the request.
// The idle limit is tested with a lowered limit in tests/unit/test_idle_limit.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "http_peers.h"
#include "plugin_host.h"
#include "tessel.h"

using namespace testsupport;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

constexpr int kLevelWarning = 0x10;
constexpr int kLevelError = 0x100;
constexpr const char *kInProgress = "sending notification already in progress";
constexpr const char *kOk = R"({"default": {"status": 200}})";
// Reads each request and never answers it.
constexpr const char *kStall = R"({"default": {"fault": "stall"}})";

// The outcome of every send ended by destroy.
constexpr const char *kStoppedText = "Transfer stopped before completion";

long long ms_since(steady_clock::time_point t0) {
    return std::chrono::duration_cast<milliseconds>(steady_clock::now() - t0).count();
}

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
    n.stop();
    n.abort();
    n.destroy();
    EXPECT_EQ(n.states(), (std::vector<int>{PLUGIN_STATE_VALIDATED, PLUGIN_STATE_INITIALIZED,
                                             PLUGIN_STATE_FINISHED, PLUGIN_STATE_STOPPED,
                                             PLUGIN_STATE_ABORTED, PLUGIN_STATE_DESTROYED}));
    for (const auto &rep : n.reports()) EXPECT_FALSE(rep.has_error) << rep.state << ": " << rep.message;
}

TEST(Lifecycle, SecondStartDuringASendIsRefused) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(kStall);
    ASSERT_TRUE(peer.ok());
    Notifier n("http", {{"upload_url", peer.url("/slow")}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    n.start();
    ASSERT_TRUE(peer.wait_records(1));
    LogCapture logs;
    n.start();
    EXPECT_EQ(logs.count_exact(kLevelWarning, kInProgress), 1u);
    EXPECT_TRUE(n.reports().empty());
    n.destroy();
    EXPECT_EQ(n.states(), (std::vector<int>{PLUGIN_STATE_FINISHED, PLUGIN_STATE_DESTROYED}));
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_EQ(peer.records().size(), 1u);
}

TEST(Lifecycle, StartAfterFinishedRunsAgain) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(kOk);
    ASSERT_TRUE(peer.ok());
    LogCapture logs;
    Notifier n("http", {{"upload_url", peer.url("/again")}, {"message", "{event_id}"}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    for (int i = 1; i <= 3; ++i) {
        auto r = send_and_wait(n, Params{{"TESSEL_EVENTID", std::to_string(i)}});
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_error) << r->message;
    }
    EXPECT_FALSE(logs.contains(kInProgress));
    const auto recs = peer.records();
    ASSERT_EQ(recs.size(), 3u);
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
    auto r = send_and_wait(n, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    r = send_and_wait(n, Params{{"TESSEL_TRIGGER", "io1"}, {"UNRELATED", "x"}});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    const auto recs = peer.records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].rfind("GET /ev?Message=%5B%7C%5D HTTP/1.1\r\n", 0), 0u) << recs[0];
    EXPECT_EQ(recs[1].rfind("GET /ev?Message=%5B%7Cio1%5D HTTP/1.1\r\n", 0), 0u) << recs[1];
}

TEST(Lifecycle, EventDataReachesUrlAndBody) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(kOk);
    ASSERT_TRUE(peer.ok());
    Notifier n("http",
               {{"upload_url", peer.url("/t")},
                {"method", "POST"},
                {"message", "{event_name}-{event_id}-{video_source}-{trigger}-{motion_window}-"
                            "{user_string}-{start_time}"},
                {"parameters", "src={video_source}&u={user_string}"},
                {"body", "event={event_name};window={motion_window}"}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n, Params{{"TESSEL_EVENTNAME", "Name"},
                                     {"TESSEL_EVENTID", "17"},
                                     {"TESSEL_VIDEOSOURCE", "cam1"},
                                     {"TESSEL_TRIGGER", "motion"},
                                     {"TESSEL_MOTION_WINDOW_NAME", "win"},
                                     {"TESSEL_USER_STRING", "user text"},
                                     {"START_PARAMETER_ACTION_START_TIMESTAMP", "2026"}});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    const auto recs = peer.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].rfind("POST /t?Message=Name-17-cam1-motion-win-user%20text-2026&src=cam1&u=user%20text "
                            "HTTP/1.1\r\n",
                            0),
              0u)
        << recs[0];
    const std::string body = "event=Name;window=win";
    ASSERT_GE(recs[0].size(), body.size());
    EXPECT_EQ(recs[0].substr(recs[0].size() - body.size()), body);
}

TEST(Lifecycle, FormatterFailureReportsNothingAndTheNextStartRuns) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(kOk);
    ASSERT_TRUE(peer.ok());
    Notifier n("http", {{"upload_url", peer.url("/fmt")}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    for (const bool with_table : {true, false}) {
        SCOPED_TRACE(with_table ? "with event table" : "without event table");
        LogCapture logs;
        tessel_test_fail_next_init(1);
        n.start(with_table ? std::optional<Params>(Params{{"TESSEL_EVENTNAME", "x"}}) : std::nullopt);
        EXPECT_EQ(logs.count_exact(kLevelError, "invalid format_info"), 1u);
        EXPECT_TRUE(n.reports().empty());
        EXPECT_EQ(peer.connections(), 0);
    }
    LogCapture logs;
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    EXPECT_FALSE(logs.contains(kInProgress));
    EXPECT_EQ(n.states(), (std::vector<int>{PLUGIN_STATE_FINISHED}));
    EXPECT_EQ(peer.records().size(), 1u);
}

TEST(Lifecycle, StopReportsAtOnceAndTheSendGoesOn) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(R"({"default": {"status": 200, "delay_ms": 300}})");
    ASSERT_TRUE(peer.ok());
    Notifier n("http", {{"upload_url", peer.url("/stop")}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    n.start();
    ASSERT_TRUE(peer.wait_records(1));
    n.stop();
    EXPECT_EQ(n.states(), (std::vector<int>{PLUGIN_STATE_STOPPED}));
    auto r = n.wait_finished();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    EXPECT_EQ(n.states(), (std::vector<int>{PLUGIN_STATE_STOPPED, PLUGIN_STATE_FINISHED}));
}

TEST(Lifecycle, AbortWhenIdleOnlyReports) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(kOk);
    ASSERT_TRUE(peer.ok());
    Notifier n("http", {{"upload_url", peer.url("/a")}, {"method", "POST"}, {"body", "b"}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    n.abort();
    EXPECT_EQ(n.states(), (std::vector<int>{PLUGIN_STATE_ABORTED}));
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    n.abort();
    EXPECT_EQ(n.states(),
              (std::vector<int>{PLUGIN_STATE_ABORTED, PLUGIN_STATE_FINISHED, PLUGIN_STATE_ABORTED}));
    EXPECT_EQ(peer.connections(), 1);
}

TEST(Lifecycle, AbortDuringASendLeavesItsBodyIntact) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(kOk);
    ASSERT_TRUE(peer.ok());
    const std::string body(4096, 'x');
    Notifier n("http", {{"upload_url", peer.url("/a")}, {"method", "POST"}, {"body", body + "{event_id}"}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    n.start(Params{{"TESSEL_EVENTID", "end"}});
    n.abort();  // most likely before the request is written
    auto r = n.wait_finished();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    const auto states = n.states();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_NE(std::find(states.begin(), states.end(), PLUGIN_STATE_ABORTED), states.end());
    const auto recs = peer.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_NE(recs[0].find("\r\nContent-Length: 4099\r\n"), std::string::npos) << recs[0];
    EXPECT_EQ(recs[0].substr(recs[0].size() - 4099), body + "end");
}

TEST(Lifecycle, DestroyDuringASendFinishesFirstAndReturnsFast) {
    REQUIRE_TEST_NETNS();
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
        EXPECT_EQ(n.states(), (std::vector<int>{PLUGIN_STATE_FINISHED, PLUGIN_STATE_DESTROYED}));
        const auto reports = n.reports();
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_TRUE(reports[0].has_error);
        EXPECT_EQ(reports[0].code, HOST_ERR_SEND);
        EXPECT_EQ(reports[0].message, kStoppedText);
        EXPECT_FALSE(reports[1].has_error);
    }
}

TEST(Lifecycle, DestroyWithoutStartReportsAtOnce) {
    Notifier n("http", {{"upload_url", "http://198.18.0.1:9/"}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    n.destroy();
    EXPECT_EQ(n.states(), (std::vector<int>{PLUGIN_STATE_DESTROYED}));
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
    ASSERT_TRUE(peer.wait_records(1));
    EXPECT_EQ(api.check_running(n.raw()), 0);
    EXPECT_EQ(api.check_running(nullptr), 0);
}
