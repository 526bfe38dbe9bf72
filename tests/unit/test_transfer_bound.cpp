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
#include "vantor.h"

using namespace testsupport;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

constexpr long kTestBoundS = 2;

// Lowers the transfer bound for the notifiers created while it lives.
class TransferBoundScope {
public:
    explicit TransferBoundScope(long seconds) : old_(notify::g_transfer_timeout_s) {
        notify::g_transfer_timeout_s = seconds;
    }
    ~TransferBoundScope() { notify::g_transfer_timeout_s = old_; }

private:
    long old_;
};

// A notifier of the internal library with a host that records FINISHED.
class UnitNotifier {
public:
    UnitNotifier(const std::string &type, const std::map<std::string, std::string> &params) {
        params_ = plugin_api::text_table(params);
        XmlNode *node = xmlnode_parse(plugin_api::action_xml(type).c_str(), nullptr);
        if (node != nullptr) {
            plugin_ = plugin_create(node, params_, nullptr, nullptr, nullptr, &UnitNotifier::on_state, this, nullptr);
            xmlnode_free(node);
        }
    }
    ~UnitNotifier() {
        if (plugin_ != nullptr) {
            plugin_destroy(plugin_);
            plugin_free(plugin_);
        }
        g_hash_table_destroy(params_);
    }
    UnitNotifier(const UnitNotifier &) = delete;
    UnitNotifier &operator=(const UnitNotifier &) = delete;

    NotifyPlugin *raw() const { return plugin_; }

    // Starts a send and waits for its FINISHED.
    std::optional<StateReport> send(milliseconds timeout = milliseconds(20000)) {
        size_t seen;
        {
            std::lock_guard<std::mutex> lock(mu_);
            seen = finished_.size();
        }
        plugin_start(plugin_, nullptr);
        std::unique_lock<std::mutex> lock(mu_);
        if (!cv_.wait_for(lock, timeout, [&] { return finished_.size() > seen; })) return std::nullopt;
        return finished_[seen];
    }

private:
    static gboolean on_state(gpointer user_data, gint32 state, GError *error) {
        auto *self = static_cast<UnitNotifier *>(user_data);
        if (state == PLUGIN_STATE_FINISHED) {
            StateReport o{state, error != nullptr, 0, 0, {}};
            if (error != nullptr) {
                o.domain = error->domain;
                o.code = error->code;
                o.message = error->message;
            }
            std::lock_guard<std::mutex> lock(self->mu_);
            self->finished_.push_back(o);
            self->cv_.notify_all();
        }
        if (error != nullptr) g_error_free(error);
        return TRUE;
    }

    GHashTable *params_ = nullptr;
    NotifyPlugin *plugin_ = nullptr;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<StateReport> finished_;
};

long long ms_since(steady_clock::time_point t0) {
    return std::chrono::duration_cast<milliseconds>(steady_clock::now() - t0).count();
}

// ---- the bound -----------------------------------------------------------------

// One kind of transfer that a server keeps busy: the peers it needs, the
// notifier's parameters, and what the peers saw.
struct BusyPeers {
    std::unique_ptr<FaultPeer> web;
    std::unique_ptr<SmtpPeer> mail;
    std::unique_ptr<FaultPeer> pop;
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
    if (HasFatalFailure()) return;
    TransferBoundScope bound(kTestBoundS);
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
        BoundCase{"EndlessHttpBody", "http",
                  [](BusyPeers &p) {
                      p.web = std::make_unique<FaultPeer>(FaultPeer::Protocol::kHttp,
                                                          R"({"fault": "endless_body", "endless_ms": 1000})");
                      EXPECT_TRUE(p.web->ok());
                      return std::map<std::string, std::string>{{"upload_url", p.web->url("/endless")}};
                  },
                  [](const BusyPeers &p) { EXPECT_TRUE(p.web->wait_event("endless-bytes 2")); }},
        // The mail server reads the data at 2 KB a second.
        BoundCase{"SlowMailReader", "smtp",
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
        BoundCase{"SilentPopServer", "smtp",
                  [](BusyPeers &p) {
                      p.mail = std::make_unique<SmtpPeer>();
                      p.pop = std::make_unique<FaultPeer>(FaultPeer::Protocol::kPop3, R"({"mode": "stall"})");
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
                  }}),
    [](const ::testing::TestParamInfo<BoundCase> &p) { return std::string(p.param.name); });

// Without the bound such a notifier refused every later event; with it the
// next send runs.
TEST(TransferBoundNext, NotifierTakesTheNextEventAfterTheBound) {
    REQUIRE_TEST_NETNS();
    FaultPeer web(FaultPeer::Protocol::kHttp, R"({"fault": "endless_body", "endless_ms": 1000})");
    ASSERT_TRUE(web.ok());
    TransferBoundScope bound(kTestBoundS);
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
std::atomic<int> g_sigpipes_raised{0};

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
