// The idle limit through the plug-in's C functions, with every HTTP send on
// the one engine thread: a silent server beside a busy one. The limit, lowered
// to a second, ends only the send on which nothing moved for the whole limit;
// a reply that trickles in for longer than the limit, and short sends made
// meanwhile on another notifier, are delivered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "fault_peers.h"
#include "http_peers.h"
#include "netns.h"
#include "notify_internal.h"
#include "unit_notifier.h"

using namespace testsupport;
using std::chrono::milliseconds;
using unittest::LimitScope;
using unittest::UnitNotifier;

namespace {

constexpr long kIdleLimitMs = 1000;

}  // namespace

TEST(IdleLifecycle, TheLimitEndsOnlyTheSilentSendBesideBusyOnes) {
    REQUIRE_TEST_NETNS();
    FaultPeer silent(FaultPeer::Protocol::kHttp, R"({"fault": "stall"})");
    ASSERT_TRUE(silent.ok()) << silent.log();
    // 40 bytes 50 ms apart: two seconds of reply, never a second of silence.
    HttpPeer busy(R"({"routes": {
        "/trickle": {"body": "0123456789012345678901234567890123456789", "fault": "trickle", "trickle_ms": 50},
        "/ok": {"status": 200}}})");
    ASSERT_TRUE(busy.ok());
    LimitScope idle(notify::g_idle_limit_ms, kIdleLimitMs);
    UnitNotifier quiet("http", {{"upload_url", silent.url("/silent")}});
    UnitNotifier slow("http", {{"upload_url", busy.url("/trickle")}});
    UnitNotifier quick("http", {{"upload_url", busy.url("/ok")}});
    ASSERT_NE(quiet.raw(), nullptr);
    ASSERT_NE(slow.raw(), nullptr);
    ASSERT_NE(quick.raw(), nullptr);

    std::optional<StateReport> quiet_end, slow_end;
    std::thread quiet_host([&] { quiet_end = quiet.send(milliseconds(60000)); });
    std::thread slow_host([&] { slow_end = slow.send(milliseconds(60000)); });
    // Short sends one after the other while the other two run.
    int quick_ok = 0;
    int quick_failed = 0;
    EXPECT_TRUE(silent.wait_requests(1));
    for (int i = 0; i < 5; ++i) {
        const std::optional<StateReport> r = quick.send(milliseconds(30000));
        if (r && !r->has_error)
            ++quick_ok;
        else
            ++quick_failed;
    }
    quiet_host.join();
    slow_host.join();

    ASSERT_TRUE(quiet_end);
    EXPECT_TRUE(quiet_end->has_error);
    EXPECT_EQ(quiet_end->code, HOST_ERR_SEND);
    EXPECT_EQ(quiet_end->message, "Timed out.");
    ASSERT_TRUE(slow_end);
    EXPECT_FALSE(slow_end->has_error) << slow_end->message;
    EXPECT_EQ(quick_ok, 5);
    EXPECT_EQ(quick_failed, 0);
    EXPECT_EQ(silent.requests().size(), 1u);
    EXPECT_EQ(busy.requests().size(), 6u);
}
