// HTTPS delivery against nginx with certificates of a CA made for the test:
// validation through the certificate store's CA directory, and what turning
// validation off lets through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http_peers.h"
#include "outcomes.h"
#include "plugin_host.h"
#include "test_ca.h"

using namespace testsupport;

namespace {

// libcurl 7.88's text for every refused server certificate.
constexpr const char *kCertRefused = "SSL peer certificate or SSH remote key was not OK (60)";

// googletest makes a new fixture for each test, so each one starts with its own CA and an empty
// access log.
class HttpsDelivery : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, so the tests need no check of their own.
    void SetUp() override {
        if (!in_test_netns())
            GTEST_SKIP() << "needs the private test network namespace";
    }

    // One send to nginx serving cert, with the store pointed at ca_dir.
    std::optional<StateReport> send(const ServerCert &cert, const std::string &ca_dir,
                                    const Params &extra = {}, const std::string &path = "/ok") {
        // Server, store setting and notifier live for one send only. They are declared in this
        // order so that the notifier is destroyed first and the other two outlast it.
        NginxTls nginx(cert);
        // On an early return last_access_log_ still holds the text of the previous send, so
        // callers must assert on the report before they look at the log.
        if (!nginx.ok())
            return std::nullopt;
        CaPathScope scope(ca_dir);
        Params params = extra;
        // Set after the copy, so it wins over an upload_url in extra.
        params["upload_url"] = nginx.url(path);
        Notifier n("https", params);
        if (!n.ok()) {
            // The ASSERT macros return without a value and cannot be used in this function, so the
            // failure is recorded and an empty result returned.
            ADD_FAILURE() << n.create_error();
            return std::nullopt;
        }
        auto r = send_and_wait(n);
        // nginx writes its log line after it has answered, so the client can be done first. After
        // an error there may be no request to wait for.
        if (r && !r->has_error)
            nginx.wait_requests(1);
        last_access_log_ = nginx.access_log();
        return r;
    }

    TestCa ca_;
    std::string last_access_log_;
};

}  // namespace

TEST_F(HttpsDelivery, ValidCertificateIsAccepted) {
    const ServerCert cert = ca_.issue("notify-peer", {"notify-peer.test"}, {kTestAddr4});
    // "(absent)" is a marker for leaving the parameter out; together with the empty value it shows
    // that validation is on by default.
    for (const std::string validate : {"", "1", "(absent)"}) {
        SCOPED_TRACE(validate);
        Params params;
        if (validate != "(absent)")
            params["validate_server_cert"] = validate;
        auto r = send(cert, ca_.ca_dir(), params);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_error) << r->message;
        EXPECT_EQ(last_access_log_, "GET /ok 200\n");
    }
}

TEST_F(HttpsDelivery, NoContentIsASuccessAndNotFoundIsLogged) {
    const ServerCert cert = ca_.issue("notify-peer", {}, {kTestAddr4});
    auto r = send(cert, ca_.ca_dir(), {}, "/nocontent");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;

    LogCapture logs;
    // Built by hand instead of through send(), because the expected warning contains the server's
    // URL and send() keeps its server to itself.
    NginxTls nginx(cert);
    ASSERT_TRUE(nginx.ok());
    CaPathScope scope(ca_.ca_dir());
    Notifier n("https", {{"upload_url", nginx.url("/missing")}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    EXPECT_EQ(logs.count_exact(kLevelWarning,
                               http_refusal_line(404, "HTTP/1.1 404 Not Found", nginx.url("/missing"))),
              1u);
}

TEST_F(HttpsDelivery, WrongCertificatesAreRefusedWhenValidating) {
    TestCa other_ca;
    struct Case {
        const char *name;
        ServerCert cert;
    };
    // Each certificate has one thing wrong. The first has a known signer but another host and
    // address, the second the right address but a signer the store does not know, and the third
    // fails by its dates alone.
    const std::vector<Case> cases {
        {"certificate for another host", ca_.issue("elsewhere", {"elsewhere.test"}, {"198.18.0.2"})},
        {"unknown CA", other_ca.issue("notify-peer", {}, {kTestAddr4})},
        {"expired", ca_.issue("notify-peer", {}, {kTestAddr4}, -10)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = send(c.cert, ca_.ca_dir());
        ASSERT_TRUE(r);
        EXPECT_TRUE(ended_with_error(*r, kCertRefused));
        // The refusal comes during the TLS handshake, before any HTTP is sent, so the URL and
        // headers never reach the wrong server.
        EXPECT_EQ(last_access_log_, "");  // no request got through
    }
}

// The certificate itself is in order; only the directory differs from the accepted case. This
// shows that trust comes from the configured directory.
TEST_F(HttpsDelivery, StoreWithoutTheCaRefusesTheServer) {
    const ServerCert cert = ca_.issue("notify-peer", {}, {kTestAddr4});
    TempDir empty;
    auto r = send(cert, empty.path());
    ASSERT_TRUE(r);
    EXPECT_TRUE(ended_with_error(*r, kCertRefused));
}

TEST_F(HttpsDelivery, ValidationOffAcceptsWrongCertificates) {
    TestCa other_ca;
    const std::vector<ServerCert> certs {
        ca_.issue("elsewhere", {"elsewhere.test"}, {"198.18.0.2"}),
        other_ca.issue("notify-peer", {}, {kTestAddr4}),
        ca_.issue("notify-peer", {}, {kTestAddr4}, -10),
    };
    // The words are accepted in any mix of case. Each is tried with all three certificates, which
    // makes twelve sends.
    for (const std::string validate : {"0", "false", "No", "OFF"}) {
        for (size_t i = 0; i < certs.size(); ++i) {
            SCOPED_TRACE(validate + " / certificate " + std::to_string(i));
            // A new capture for each send, so the warning count below starts from zero every time.
            LogCapture logs;
            auto r = send(certs[i], ca_.ca_dir(), {{"validate_server_cert", validate}});
            ASSERT_TRUE(r);
            EXPECT_FALSE(r->has_error) << r->message;
            EXPECT_EQ(last_access_log_, "GET /ok 200\n");
            EXPECT_EQ(logs.count_exact(0x10, "Server certificates are not verified"), 1u);
        }
    }
}

// Every word that reads as "on", and any text that is not understood, keeps
// verification on; the latter with a warning.
TEST_F(HttpsDelivery, OnWordsAndUnknownValuesVerify) {
    // A certificate that must fail makes the setting visible: with a valid one the send would
    // succeed whether or not it was verified.
    const ServerCert wrong = ca_.issue("elsewhere", {"elsewhere.test"}, {"198.18.0.2"});
    struct WordCase {
        const char *value;
        bool unknown;
    };
    // The whole value has to match a known word. "01" is not read as a number and the space in "1
    // " is not trimmed, so both count as unknown. "disabled" is unknown too and therefore leaves
    // verification on.
    for (const WordCase c : {WordCase {"", false}, WordCase {"1", false}, WordCase {"true", false},
                             WordCase {"YES", false}, WordCase {"On", false}, WordCase {"01", true},
                             WordCase {"1 ", true}, WordCase {"disabled", true}}) {
        // The quotes make an empty value and a trailing space visible in a failure message.
        SCOPED_TRACE(std::string("'") + c.value + "'");
        LogCapture logs;
        auto r = send(wrong, ca_.ca_dir(), {{"validate_server_cert", c.value}});
        ASSERT_TRUE(r);
        ASSERT_TRUE(r->has_error);
        EXPECT_EQ(r->message, kCertRefused);
        EXPECT_EQ(last_access_log_, "");
        EXPECT_EQ(
            logs.count_exact(0x10, std::string("Unknown validate_server_cert value, verifying: ") + c.value),
            c.unknown ? 1u : 0u);
        EXPECT_EQ(logs.count_exact(0x10, "Server certificates are not verified"), 0u);
    }
}
