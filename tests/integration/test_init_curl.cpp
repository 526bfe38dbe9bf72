// init_curl on a notifier that plugin_create configured already: the old
// handle and recipient list are released (LeakSanitizer sees them otherwise),
// the new handle sends as the first one did, an HTTP(S) notifier keeps the
// cookie its server set and the connection it kept, and a call while a send
// is in flight is refused and leaves the send's handle alone.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "http_peers.h"
#include "mail_peers.h"
#include "plugin_host.h"
#include "text.h"
#include "vantor.h"

using namespace testsupport;

namespace {

constexpr const char *kInFlight = "init_curl while a send is in flight refused";

int init_curl_raw(NotifyPlugin *plugin) {
    static const auto fn = reinterpret_cast<decltype(&::init_curl)>(dlsym(PluginApi::get().dl, "init_curl"));
    return fn(plugin);
}

int init_curl_of(Notifier &n) { return init_curl_raw(n.raw()); }

// The request as the peer must receive it; cookie is the Cookie header's
// value, or empty for none.
std::string expected_request(const HttpPeer &peer, const std::string &target, const std::string &cookie) {
    return "GET " + target + " HTTP/1.1\r\nHost: " + peer.addr() + ":" + peer.port_text() +
           "\r\nAccept: */*\r\n" + (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") + "\r\n";
}

}  // namespace

// Configured again before the first send and between two sends: the first
// reply's cookie comes back on the second request, over the same connection.
TEST(InitCurl, HttpNotifierKeepsItsCookieAndConnection) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(R"({"default": {"status": 200, "set_cookie": ["session=a1; Path=/"]}})");
    ASSERT_TRUE(peer.ok());
    LogCapture logs;
    Notifier n("http", {{"upload_url", peer.url("/event")}, {"message", "m"}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    EXPECT_EQ(init_curl_of(n), 1);
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    EXPECT_EQ(init_curl_of(n), 1);
    EXPECT_EQ(init_curl_of(n), 1);
    r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;

    ASSERT_TRUE(peer.wait_requests(2));
    const std::vector<std::string> requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], expected_request(peer, "/event?Message=m", ""));
    EXPECT_EQ(requests[1], expected_request(peer, "/event?Message=m", "session=a1"));
    EXPECT_EQ(peer.connection_count(), 1u);
    EXPECT_EQ(logs.count(kInFlight), 0u);
}

// The new handle has the server, the log-in and every recipient: the server
// takes mail only after AUTH.
TEST(InitCurl, MailNotifierSendsWithTheNewHandle) {
    REQUIRE_TEST_NETNS();
    SmtpPeerOptions opts;
    opts.auth = "mailer:pa55word";
    opts.auth_required = true;
    SmtpPeer peer(opts);
    ASSERT_TRUE(peer.ok()) << peer.log();
    Notifier n("smtp", {{"host", peer.addr()},
                        {"port", peer.port_text()},
                        {"login", "mailer"},
                        {"password", "pa55word"},
                        {"email_from", "cam@example.com"},
                        {"email_to", "ops@example.com, Guard <guard@example.com>"},
                        {"subject", "s"},
                        {"message", "door open"}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    EXPECT_EQ(init_curl_of(n), 1);
    EXPECT_EQ(init_curl_of(n), 1);
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;

    const auto messages = peer.messages();
    ASSERT_EQ(messages.size(), 1u) << peer.log();
    EXPECT_EQ(messages[0].mail_from, "cam@example.com");
    EXPECT_EQ(messages[0].rcpt_to, (std::vector<std::string> {"ops@example.com", "guard@example.com"}));
    const std::string &data = messages[0].data;
    const size_t end = data.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << data;
    EXPECT_EQ(data.substr(end + 4), base64("door open") + "\r\n");
    const auto connections = peer.connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_TRUE(connections[0].event_with_prefix("auth ").find(" mailer ok") != std::string::npos)
        << connections[0].raw;
}

// The send in flight keeps its handle: the call changes nothing and the send
// ends as it would have; once it has ended the call is let through again.
TEST(InitCurlLifecycle, RefusedWhileASendIsInFlight) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(R"({"default": {"status": 204, "delay_ms": 1000}})");
    ASSERT_TRUE(peer.ok());
    Notifier n("http", {{"upload_url", peer.url("/slow")}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    n.start();
    ASSERT_TRUE(peer.wait_requests(1));
    LogCapture logs;
    EXPECT_EQ(init_curl_of(n), 0);
    EXPECT_EQ(logs.count_exact(kLevelWarning, kInFlight), 1u);
    auto r = n.wait_finished();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    EXPECT_EQ(init_curl_of(n), 1);
    r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    EXPECT_EQ(logs.count(kInFlight), 1u);
    ASSERT_TRUE(peer.wait_requests(2));
    EXPECT_EQ(peer.requests()[1], expected_request(peer, "/slow", ""));
    EXPECT_EQ(peer.connection_count(), 1u);
}

namespace {

// An HTTP notifier whose host calls init_curl from the first FINISHED
// callback and keeps what it returned.
class ReconfiguringHost {
public:
    explicit ReconfiguringHost(const Params &params) : params_(plugin_api::text_table(params)) {
        XmlNode *node = xmlnode_parse(action_xml("http").c_str(), nullptr);
        plugin_ = PluginApi::get().create(node, params_, nullptr, nullptr, nullptr, &on_state, this, nullptr);
        xmlnode_free(node);
    }
    ~ReconfiguringHost() {
        if (plugin_ != nullptr) {
            PluginApi::get().destroy(plugin_);
            PluginApi::get().free(plugin_);
        }
        g_hash_table_destroy(params_);
    }
    ReconfiguringHost(const ReconfiguringHost &) = delete;
    ReconfiguringHost &operator=(const ReconfiguringHost &) = delete;

    NotifyPlugin *plugin() const { return plugin_; }
    // Starts a send and waits until its FINISHED callback has returned.
    bool send() {
        std::unique_lock<std::mutex> lock(mu_);
        const int target = finished_ + 1;
        lock.unlock();
        PluginApi::get().start(plugin_, nullptr);
        lock.lock();
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return finished_ == target; });
    }
    int result() {
        std::lock_guard<std::mutex> lock(mu_);
        return result_;
    }

private:
    static gboolean on_state(gpointer user_data, gint32 state, GError *error) {
        auto *self = static_cast<ReconfiguringHost *>(user_data);
        if (error != nullptr)
            g_error_free(error);
        if (state != PLUGIN_STATE_FINISHED)
            return TRUE;
        std::lock_guard<std::mutex> lock(self->mu_);
        if (self->finished_ == 0)
            self->result_ = init_curl_raw(self->plugin_);
        ++self->finished_;
        self->cv_.notify_all();
        return TRUE;
    }

    GHashTable *params_;
    NotifyPlugin *plugin_ = nullptr;
    std::mutex mu_;
    std::condition_variable cv_;
    int finished_ = 0;
    int result_ = -1;
};

}  // namespace

// The send has let go of the handle when it reports: the call runs there,
// and the next send still has the cookie and the connection.
TEST(InitCurlLifecycle, RunsFromTheFinishedCallback) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(R"({"default": {"status": 204, "set_cookie": ["id=7; Path=/"]}})");
    ASSERT_TRUE(peer.ok());
    LogCapture logs;
    ReconfiguringHost host({{"upload_url", peer.url("/cb")}});
    ASSERT_NE(host.plugin(), nullptr);
    ASSERT_TRUE(host.send());
    EXPECT_EQ(host.result(), 1);
    ASSERT_TRUE(host.send());
    ASSERT_TRUE(peer.wait_requests(2));
    const std::vector<std::string> requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], expected_request(peer, "/cb", ""));
    EXPECT_EQ(requests[1], expected_request(peer, "/cb", "id=7"));
    EXPECT_EQ(peer.connection_count(), 1u);
    EXPECT_EQ(logs.count(kInFlight), 0u);
}
