// The idle limit of a transfer, lowered to a second: a peer that goes silent
// ends the send with "Timed out." once nothing has moved on it for the whole
// limit, and the transfer ends without its protocol finishing (a mail server
// that stops reading the data never gets the end-of-data marker, so it drops
// the cut mail); a peer that reads slowly but steadily keeps the transfer
// going through many limits, also while the kernel holds all there is to
// write and libcurl has nothing to do.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "fault_peers.h"
#include "netns.h"
#include "notify_internal.h"
#include "unit_notifier.h"

using namespace testsupport;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using unittest::LimitScope;
using unittest::UnitNotifier;

namespace {

constexpr long kIdleLimitMs = 1000;

std::string wrapped_base64(const std::string &message) {
    gchar *b64 = g_base64_encode(reinterpret_cast<const guchar *>(message.data()), message.size());
    const std::string encoded(b64);
    g_free(b64);
    std::string out;
    for (size_t i = 0; i < encoded.size(); i += 76)
        out += encoded.substr(i, 76) + "\r\n";
    return out;
}

// The events of the peer's connections, in order.
std::vector<std::string> all_events(const FaultPeer &peer) {
    std::vector<std::string> out;
    for (const auto &c : peer.connections())
        out.insert(out.end(), c.events.begin(), c.events.end());
    return out;
}

bool has_event_prefix(const FaultPeer &peer, const std::string &prefix) {
    for (const auto &e : all_events(peer))
        if (e.rfind(prefix, 0) == 0)
            return true;
    return false;
}

// One peer behaviour and what the send and the peer must show for it.
struct IdleCase {
    const char *name;
    std::string type;
    // The peer's script; the resume file's path replaces "RESUME".
    std::string script;
    std::string message;  // mail: the message text
    bool times_out;
    std::function<void(const FaultPeer &, const std::string &message)> check;
};
void PrintTo(const IdleCase &c, std::ostream *os) { *os << c.name; }

std::string replace(std::string text, const std::string &from, const std::string &to) {
    const auto at = text.find(from);
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

class IdleLimit : public ::testing::TestWithParam<IdleCase> {};

TEST_P(IdleLimit, OnlySilenceForTheWholeLimitEndsTheSend) {
    REQUIRE_TEST_NETNS();
    const IdleCase &c = GetParam();
    TempDir dir;
    const std::string resume = dir.file("resume");
    FaultPeer peer(c.type == "smtp" ? FaultPeer::Protocol::kSmtp : FaultPeer::Protocol::kHttp,
                   replace(c.script, "RESUME", resume));
    ASSERT_TRUE(peer.ok()) << peer.log();
    std::map<std::string, std::string> params {{"upload_url", peer.url("/idle")}};
    if (c.type == "smtp")
        params = {
            {"host", peer.addr()},           {"port", peer.port_text()}, {"email_from", "cam@example.com"},
            {"email_to", "ops@example.com"}, {"subject", "Idle"},        {"message", c.message}};
    LimitScope idle(notify::g_idle_limit_ms, kIdleLimitMs);
    UnitNotifier n(c.type, params);
    ASSERT_NE(n.raw(), nullptr);
    const auto t0 = steady_clock::now();
    const std::optional<StateReport> r = n.send(milliseconds(60000));
    const auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - t0).count();
    ASSERT_TRUE(r);
    if (c.times_out) {
        EXPECT_TRUE(r->has_error);
        EXPECT_EQ(r->code, HOST_ERR_SEND);
        EXPECT_EQ(r->message, "Timed out.");
        EXPECT_GE(took, kIdleLimitMs);
    } else {
        EXPECT_FALSE(r->has_error) << r->message;
    }
    // A paused reader may read the rest now: whatever the client sent is
    // drained and shown to the checks.
    write_file(resume, "");
    c.check(peer, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, IdleLimit,
    ::testing::Values(IdleCase {"HttpServerNeverReplies", "http", R"({"fault": "stall"})", "", true,
                                [](const FaultPeer &peer, const std::string &) {
                                    EXPECT_EQ(peer.connections().size(), 1u);
                                    EXPECT_EQ(peer.requests().size(), 1u);
                                }},
                      // The reader stops after 64 KB of an 8 MB mail: once the socket
                      // buffers are full nothing moves.
                      IdleCase {"MailServerStopsReadingTheData", "smtp",
                                R"({"data_pause_after": 65536, "resume_file": "RESUME"})",
                                std::string(8 * 1024 * 1024, 'm'), true,
                                [](const FaultPeer &peer, const std::string &message) {
                                    ASSERT_TRUE(peer.wait_event("closed")) << peer.log();
                                    EXPECT_TRUE(peer.wait_event("closed-in-data", milliseconds(0)));
                                    EXPECT_TRUE(has_event_prefix(peer, "data-paused"));
                                    EXPECT_TRUE(peer.messages().empty());
                                    EXPECT_FALSE(has_event_prefix(peer, "replied"));
                                    const auto conns = peer.connections();
                                    ASSERT_EQ(conns.size(), 1u);
                                    const std::string bytes = conns[0].event_with_prefix("data-bytes ");
                                    ASSERT_FALSE(bytes.empty());
                                    EXPECT_LT(std::stoul(bytes.substr(11)), wrapped_base64(message).size());
                                }},
                      // The whole mail, end-of-data marker included, fits the kernel's
                      // buffers, and the server reads none of it: the transfer must end
                      // with the marker discarded, not sent after libcurl has given up.
                      IdleCase {"MailServerNeverReadsAMailTheKernelHolds", "smtp",
                                R"({"data_pause_after": 0, "rcvbuf": 16384, "resume_file": "RESUME"})",
                                std::string(200 * 1024, 'k'), true,
                                [](const FaultPeer &peer, const std::string &) {
                                    ASSERT_TRUE(peer.wait_event("closed")) << peer.log();
                                    EXPECT_TRUE(peer.wait_event("closed-in-data", milliseconds(0)));
                                    EXPECT_TRUE(peer.messages().empty());
                                    EXPECT_FALSE(has_event_prefix(peer, "replied"));
                                }},
                      // 8 KB every 100 ms through a small receive window: about 3.4 s for
                      // the 270 KB of the mail, which the kernel takes from libcurl at
                      // once. Only the send queue moves until the reply.
                      IdleCase {"MailServerReadsSlowlyButSteadily", "smtp",
                                R"({"data_chunk": 8192, "data_interval_ms": 100, "rcvbuf": 16384})",
                                std::string(200 * 1024, 's'), false,
                                [](const FaultPeer &peer, const std::string &message) {
                                    const auto msgs = peer.messages();
                                    ASSERT_EQ(msgs.size(), 1u);
                                    const std::string &data = msgs[0].data;
                                    const auto body = data.find("\r\n\r\n");
                                    ASSERT_NE(body, std::string::npos);
                                    EXPECT_TRUE(data.substr(body + 4) == wrapped_base64(message));
                                    EXPECT_TRUE(has_event_prefix(peer, "replied 250"));
                                }}),
    [](const ::testing::TestParamInfo<IdleCase> &p) { return std::string(p.param.name); });

}  // namespace
