// The bound on a whole transfer and the worker's SIGPIPE block, through the
// internal library: a server that keeps a transfer busy forever (never idle,
// so the idle limit never ends it) ends the send as failed once the bound has
// passed, for every kind of transfer; and a SIGPIPE raised on the worker
// thread during a send does not end the process.
#include <pthread.h>
#include <signal.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fault_peers.h"
#include "mail_peers.h"
#include "netns.h"
#include "notify_internal.h"
#include "outcomes.h"
#include "plugin_api.h"
#include "process.h"
#include "unit_notifier.h"
#include "vantor.h"

using namespace testsupport;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using unittest::LimitScope;
using unittest::UnitNotifier;

namespace {

constexpr long kTestBoundS = 2;

// ---- the bound -----------------------------------------------------------------

// One kind of transfer that a server keeps busy: the peers it needs, the
// notifier's parameters, and what the peers saw.
struct BusyPeers {
    std::unique_ptr<FaultPeer> web;
    std::unique_ptr<SmtpPeer> mail;
    std::unique_ptr<FaultPeer> pop;
    std::unique_ptr<FaultPeer> mail_reader;  // a mail server whose reading the test releases
    TempDir dir;
};

struct BoundCase {
    const char *name;
    std::string type;
    std::function<std::map<std::string, std::string>(BusyPeers &)> arrange;
    std::function<void(const BusyPeers &)> check;  // the transfer was under way
};
void PrintTo(const BoundCase &c, std::ostream *os) { *os << c.name; }

std::map<std::string, std::string> mail_params(const SmtpPeer &mail) {
    return {{"host", mail.addr()},
            {"port", mail.port_text()},
            {"email_from", "cam@example.com"},
            {"email_to", "ops@example.com"},
            {"message", std::string(4 * 1024 * 1024, 'm')}};
}

class TransferBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(TransferBound, BusyServerEndsTheSendAsFailedAfterTheBound) {
    REQUIRE_TEST_NETNS();
    const BoundCase &c = GetParam();
    BusyPeers peers;
    const auto params = c.arrange(peers);
    if (HasFatalFailure())
        return;
    LimitScope bound(notify::g_transfer_timeout_s, kTestBoundS);
    UnitNotifier n(c.type, params);
    ASSERT_NE(n.raw(), nullptr);
    const auto t0 = steady_clock::now();
    auto r = n.send();
    const long long took = ms_since(t0);
    ASSERT_TRUE(r);
    EXPECT_TRUE(ended_with_error(*r, "Timeout was reached (28)"));
    EXPECT_GE(took, kTestBoundS * 1000 - 100);
    EXPECT_LT(took, kTestBoundS * 1000 + 2500);
    c.check(peers);
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, TransferBound,
    ::testing::Values(
        // The body never ends: one byte a second.
        BoundCase {"EndlessHttpBody", "http",
                   [](BusyPeers &p) {
                       p.web = std::make_unique<FaultPeer>(
                           FaultPeer::Protocol::kHttp, R"({"fault": "endless_body", "endless_ms": 1000})");
                       EXPECT_TRUE(p.web->ok());
                       return std::map<std::string, std::string> {{"upload_url", p.web->url("/endless")}};
                   },
                   [](const BusyPeers &p) { EXPECT_TRUE(p.web->wait_event("endless-bytes 2")); }},
        // The mail server reads the data at 2 KB a second.
        BoundCase {"SlowMailReader", "smtp",
                   [](BusyPeers &p) {
                       SmtpPeerOptions o;
                       o.slow_data = 2048;
                       p.mail = std::make_unique<SmtpPeer>(o);
                       EXPECT_TRUE(p.mail->ok());
                       return mail_params(*p.mail);
                   },
                   [](const BusyPeers &p) {
                       EXPECT_TRUE(p.mail->wait_event("data-start"));
                       EXPECT_TRUE(p.mail->messages().empty());
                   }},
        // The POP3 step runs on a copy of the mail handle, bound as well.
        BoundCase {"SilentPopServer", "smtp",
                   [](BusyPeers &p) {
                       p.mail = std::make_unique<SmtpPeer>();
                       p.pop =
                           std::make_unique<FaultPeer>(FaultPeer::Protocol::kPop3, R"({"mode": "stall"})");
                       EXPECT_TRUE(p.mail->ok());
                       EXPECT_TRUE(p.pop->ok());
                       auto params = mail_params(*p.mail);
                       params["pop_host"] = kTestAddr4;
                       params["pop_port"] = p.pop->port_text();
                       params["pop_login"] = "alice";
                       params["pop_password"] = "pw";
                       return params;
                   },
                   [](const BusyPeers &p) {
                       EXPECT_TRUE(p.pop->wait_event("closed"));
                       EXPECT_TRUE(p.mail->connections().empty());
                   }},
        // A steady reader (80 KB a second) of a mail that takes longer than
        // the bound. Once the send has ended, the reader takes all the
        // client sent at full speed: libcurl ended the upload without the
        // end-of-data marker, so the server drops the cut mail.
        BoundCase {
            "SteadyMailReaderPastTheBound", "smtp",
            [](BusyPeers &p) {
                p.mail_reader = std::make_unique<FaultPeer>(
                    FaultPeer::Protocol::kSmtp,
                    R"({"data_chunk": 8192, "data_interval_ms": 100, "rcvbuf": 16384, "resume_file": ")" +
                        p.dir.file("resume") + R"("})");
                EXPECT_TRUE(p.mail_reader->ok());
                return std::map<std::string, std::string> {{"host", p.mail_reader->addr()},
                                                           {"port", p.mail_reader->port_text()},
                                                           {"email_from", "cam@example.com"},
                                                           {"email_to", "ops@example.com"},
                                                           {"message", std::string(1024 * 1024, 'm')}};
            },
            [](const BusyPeers &p) {
                write_file(p.dir.file("resume"), "");
                ASSERT_TRUE(p.mail_reader->wait_event("closed")) << p.mail_reader->log();
                EXPECT_TRUE(p.mail_reader->wait_event("closed-in-data", milliseconds(0)));
                EXPECT_TRUE(p.mail_reader->messages().empty());
                for (const auto &c : p.mail_reader->connections())
                    EXPECT_EQ(c.event_with_prefix("replied"), "") << "the cut mail was answered";
            }}),
    [](const ::testing::TestParamInfo<BoundCase> &p) { return std::string(p.param.name); });

// Without the bound such a notifier refused every later event; with it the
// next send runs.
TEST(TransferBoundNext, NotifierTakesTheNextEventAfterTheBound) {
    REQUIRE_TEST_NETNS();
    FaultPeer web(FaultPeer::Protocol::kHttp, R"({"fault": "endless_body", "endless_ms": 1000})");
    ASSERT_TRUE(web.ok());
    LimitScope bound(notify::g_transfer_timeout_s, kTestBoundS);
    UnitNotifier n("http", {{"upload_url", web.url("/endless")}});
    ASSERT_NE(n.raw(), nullptr);
    auto r = n.send();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->message, "Timeout was reached (28)");
    web.set_script(R"({"body": "ok"})");
    r = n.send();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    EXPECT_EQ(web.requests().size(), 2u);
}

// ---- SIGPIPE ---------------------------------------------------------------------

bool sigpipe_default_and_unblocked() {
    struct sigaction sa {};
    sigset_t mask;
    sigemptyset(&mask);
    return sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_DFL &&
           pthread_sigmask(SIG_BLOCK, nullptr, &mask) == 0 && !sigismember(&mask, SIGPIPE);
}

// Raises SIGPIPE on the thread that runs the transfer, as a write to a
// connection the peer has reset does; it would end the process unless the
// thread blocks it.
std::atomic<int> g_sigpipes_raised {0};

int raise_sigpipe(void *, curl_socket_t, curlsocktype) {
    pthread_kill(pthread_self(), SIGPIPE);
    ++g_sigpipes_raised;
    return CURL_SOCKOPT_OK;
}

TEST(WorkerSigpipe, SignalDuringASendEndsNeitherTheProcessNorTheSend) {
    REQUIRE_TEST_NETNS();
    ASSERT_TRUE(sigpipe_default_and_unblocked());
    // Each reply ends its connection, so that each send opens a socket.
    FaultPeer web(FaultPeer::Protocol::kHttp, R"({"body": "ok", "headers": [["Connection", "close"]]})");
    ASSERT_TRUE(web.ok());
    UnitNotifier n("http", {{"upload_url", web.url("/pipe")}});
    ASSERT_NE(n.raw(), nullptr);
    // Without "qos" the driver installs no socket-option callback of its own.
    ASSERT_EQ(curl_easy_setopt(n.raw()->curl, CURLOPT_SOCKOPTFUNCTION, &raise_sigpipe), CURLE_OK);
    for (int i = 0; i < 2; ++i) {
        auto r = n.send();
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_error) << r->message;
        // The host's thread keeps its own signal handling.
        EXPECT_TRUE(sigpipe_default_and_unblocked());
    }
    EXPECT_EQ(web.connections().size(), 2u);
    EXPECT_EQ(g_sigpipes_raised.load(), 2);
}

}  // namespace
