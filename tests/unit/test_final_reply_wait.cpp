// The wait for the reply to a mail's end of data, with the limits lowered to
// seconds: once the server has the whole mail, marker included, neither the
// idle limit nor the bound up to the marker ends the send, so that a server
// that takes long to answer (it may have delivered the mail already) is not
// reported as failed and sent the mail again; the wait itself is bounded,
// and a destroy still ends it at once.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "fault_peers.h"
#include "netns.h"
#include "notify_internal.h"
#include "outcomes.h"
#include "plugin_api.h"
#include "process.h"
#include "unit_notifier.h"

using namespace testsupport;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using unittest::LimitScope;
using unittest::UnitNotifier;

namespace {

constexpr long kIdleLimitMs = 1000;

std::map<std::string, std::string> mail_params(const FaultPeer &peer) {
    return {{"host", peer.addr()},           {"port", peer.port_text()}, {"email_from", "cam@example.com"},
            {"email_to", "ops@example.com"}, {"subject", "Held"},        {"message", "The door opened."}};
}

std::string held_script(long hold_ms, bool quit_silent = false) {
    return R"({"data_reply_after_ms": )" + std::to_string(hold_ms) +
           (quit_silent ? R"(, "quit_silent": true})" : "}");
}

// One way a server holds its reply to the end of data, the limits in force
// and how the send ends.
struct HoldCase {
    const char *name;
    long hold_ms;              // the server's delay of its 250
    long bound_s;              // g_transfer_timeout_s
    long reply_wait_s;         // g_final_reply_wait_s
    std::string failure;       // empty: delivered
    bool quit_silent = false;  // the server never answers QUIT
};
void PrintTo(const HoldCase &c, std::ostream *os) { *os << c.name; }

class FinalReplyWait : public ::testing::TestWithParam<HoldCase> {};

TEST_P(FinalReplyWait, OnlyTheReplyWaitBoundsTheWaitForTheServersReply) {
    REQUIRE_TEST_NETNS();
    const HoldCase &c = GetParam();
    FaultPeer peer(FaultPeer::Protocol::kSmtp, held_script(c.hold_ms, c.quit_silent));
    ASSERT_TRUE(peer.ok()) << peer.log();
    LimitScope idle(notify::g_idle_limit_ms, kIdleLimitMs);
    LimitScope bound(notify::g_transfer_timeout_s, c.bound_s);
    LimitScope wait(notify::g_final_reply_wait_s, c.reply_wait_s);
    UnitNotifier n("smtp", mail_params(peer));
    ASSERT_NE(n.raw(), nullptr);
    const auto t0 = steady_clock::now();
    const auto r = n.send(milliseconds(60000));
    const long long took = ms_since(t0);
    ASSERT_TRUE(r);
    // The server had the whole mail in every case.
    ASSERT_TRUE(peer.wait_event("message", milliseconds(0))) << peer.log();
    ASSERT_EQ(peer.messages().size(), 1u);
    if (c.failure.empty()) {
        EXPECT_FALSE(r->has_error) << r->message;
        EXPECT_GE(took, c.hold_ms);
        // A QUIT left unanswered is given up after the idle limit.
        EXPECT_LT(took, c.hold_ms + kIdleLimitMs + 1500);
        EXPECT_TRUE(peer.wait_event("replied 250")) << peer.log();
        // The session ends as a completed one does.
        EXPECT_EQ(peer.connections().at(0).lines.back(), "QUIT");
    } else {
        EXPECT_TRUE(ended_with_error(*r, c.failure));
        EXPECT_GE(took, c.reply_wait_s * 1000 - 100);
        EXPECT_LT(took, c.reply_wait_s * 1000 + 2500);
        EXPECT_TRUE(peer.wait_event("hold-ended")) << peer.log();
    }
}

INSTANTIATE_TEST_SUITE_P(Holds, FinalReplyWait,
                         ::testing::Values(
                             // Nothing moves for three idle limits while the server holds its 250.
                             HoldCase {"HeldPastTheIdleLimit", 3500, 600, 600, ""},
                             // The bound up to the marker has passed long before the 250; the
                             // wait for it is the reply wait's alone, libcurl's bound included.
                             HoldCase {"HeldPastTheBound", 3500, 1, 600, ""},
                             // The reply never comes: libcurl's bound on the reply ends the wait.
                             HoldCase {"NeverAnswered", 30000, 600, 2, "Timeout was reached (28)"},
                             // The reply decides: a server that then never answers QUIT holds
                             // the notifier for the idle limit, and the mail counts as delivered.
                             HoldCase {"QuitNeverAnswered", 500, 600, 600, "", true},
                             HoldCase {"QuitNeverAnsweredAfterTheBound", 1500, 1, 600, "", true}),
                         [](const ::testing::TestParamInfo<HoldCase> &p) {
                             return std::string(p.param.name);
                         });

// A destroy during the wait ends the send within a second, as a stopped
// one: the mail was handed over, but no reply says that it was taken.
TEST(FinalReplyWaitStop, DestroyEndsTheWaitAtOnce) {
    REQUIRE_TEST_NETNS();
    FaultPeer peer(FaultPeer::Protocol::kSmtp, held_script(30000));
    ASSERT_TRUE(peer.ok()) << peer.log();
    LimitScope idle(notify::g_idle_limit_ms, kIdleLimitMs);
    UnitNotifier n("smtp", mail_params(peer));
    ASSERT_NE(n.raw(), nullptr);
    std::optional<StateReport> r;
    std::thread sender([&] { r = n.send(milliseconds(60000)); });
    EXPECT_TRUE(peer.wait_event("holding")) << peer.log();
    // Past the idle limit, so that the send is in the wait for the reply.
    std::this_thread::sleep_for(milliseconds(kIdleLimitMs + 500));
    const auto t0 = steady_clock::now();
    plugin_destroy(n.raw());
    const long long took = ms_since(t0);
    sender.join();
    ASSERT_TRUE(r);
    EXPECT_TRUE(ended_with_error(*r, "Transfer stopped before completion"));
    // libcurl's blocking wait for the reply asks the progress callback once
    // a second; the rest is the worker's report and a loaded machine.
    EXPECT_LT(took, 2500);
    EXPECT_TRUE(peer.wait_event("hold-ended")) << peer.log();
}

}  // namespace
