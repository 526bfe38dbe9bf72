// The fault matrix: one notifier meets one fault of its server (or proxy, or
// POP3 server), reports the outcome that the outcome rules give, and then
// delivers the next send through the same notifier once the peer is healthy
// again, leaving no descriptor behind. Each row is one fault; the texts are
// libcurl 7.88's.
#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fault_peers.h"
#include "mail_format.h"
#include "outcomes.h"
#include "plugin_host.h"
#include "process.h"
#include "test_ca.h"

using namespace testsupport;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

constexpr const char *kLoggedPrefix = "Server returned error";
constexpr const char *kFrom = "cam@example.com";
constexpr const char *kTo = "ops@example.com";
constexpr const char *kProxyUser = "relay";
constexpr const char *kProxyPassword = "relay-pass";
constexpr const char *kPopUser = "alice";
constexpr const char *kPopPassword = "pop-pass";
// libcurl 7.88's text for every refused server certificate.
constexpr const char *kCertRefused = "SSL peer certificate or SSH remote key was not OK (60)";
// How long a stalling peer holds a connection before it closes it: the send
// would end then by itself, so a destroy must have ended it sooner. A stall
// this long leaves room for the TLS set-up that libcurl runs before it
// looks at a stop again (about 50 ms on a desk, over a second under
// emulation), and costs nothing when the destroy works.
constexpr int kStallMs = 15000;
const std::string kStallFor = R"("stall_ms": )" + std::to_string(kStallMs);

using FaultProtocol = FaultPeer::Protocol;

std::string json_text(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Everything one row sets up: the peers, the certificates and the
// notifier's parameters.
struct Bench {
    std::string type = "http";
    Params params;
    Params events {{"TESSEL_EVENTNAME", "door"}};
    std::unique_ptr<TestCa> ca;
    std::unique_ptr<TestCa> other_ca;  // a CA the store does not know
    ServerCert good_cert;
    std::unique_ptr<CaPathScope> ca_scope;
    std::unique_ptr<FaultPeer> server;  // the HTTP(S) or mail server
    std::unique_ptr<FaultPeer> proxy;
    std::unique_ptr<FaultPeer> pop;
    ReservedPort own_port;  // refused until a peer of the row listens on it
    std::string text;       // the row's text, when it depends on the peers

    // A CA in the certificate store and a certificate of it for the test address.
    void make_ca() {
        ca = std::make_unique<TestCa>();
        good_cert = ca->issue("notify-peer", {}, {kTestAddr4});
        ca_scope = std::make_unique<CaPathScope>(ca->ca_dir());
    }
    std::string tls_of(const ServerCert &cert) const {
        return R"("tls": {"cert": )" + json_text(cert.cert_path) + R"(, "key": )" + json_text(cert.key_path) +
               "}";
    }
    std::string healthy_https() const { return "{" + tls_of(good_cert) + R"(, "body": "ok"})"; }
};

enum class Outcome {
    kError,    // HOST_ERR_SEND with the text
    kLogged,   // no error record; the refusal logged with the text
    kSuccess,  // no error record, nothing logged
    kStopped,  // the peer stalls for kStall: destroy ends the send first, with the text
};

struct Row {
    const char *name;
    std::function<void(Bench &)> arrange;  // the faulty peers and the parameters
    Outcome outcome;
    std::string text;                                 // error message, or the whole logged line
    std::function<void(Bench &)> heal;                // makes the peers healthy
    std::function<void(const Bench &)> check_fault;   // what the peers saw of the failed send
    std::function<void(const Bench &)> check_healed;  // what they saw of the next send
    std::string other_text = {};                      // a second text that libcurl may give instead
    std::string stalled_event = {};                   // kStopped: the peer's event to wait for before destroy
};
void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

std::string row_name(const ::testing::TestParamInfo<Row> &p) { return p.param.name; }

// ---- HTTP rows -------------------------------------------------------------------

constexpr const char *kHealthyHttp = R"({"body": "ok"})";

void arrange_http(Bench &b, const std::string &script) {
    b.server = std::make_unique<FaultPeer>(FaultProtocol::kHttp, script);
    b.params = {{"upload_url", b.server->url("/event")}};
}

void heal_server(Bench &b) { b.server->set_script(b.type == "https" ? b.healthy_https() : kHealthyHttp); }

// The request of the healed send reached the server.
void expect_last_request(const Bench &b, const std::string &request_line) {
    const auto reqs = b.server->requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().rfind(request_line + "\r\n", 0), 0u) << reqs.back().substr(0, 200);
}

void healed_get(const Bench &b) { expect_last_request(b, "GET /event HTTP/1.1"); }

Row http_row(const char *name, const std::string &script, Outcome outcome, const std::string &text) {
    return Row {
        name,      [script](Bench &b) { arrange_http(b, script); }, outcome, text, heal_server, nullptr,
        healed_get};
}

// The status line, n filler header lines of 1000 bytes each and the length,
// exactly as the peer sends them.
std::string filler_headers(const std::string &status_line, int n) {
    std::string out = status_line + "\r\n";
    for (int i = 0; i < n; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "X-Filler-%06d: ", i);
        out += name + std::string(1000 - std::string(name).size() - 2, 'f') + "\r\n";
    }
    return out + "Content-Length: 0\r\n\r\n";
}

// About 400 KB of header lines (or 4 KB cookies) in one reply: the plug-in
// ends the transfer past 300 KB on every libcurl, before an older one has
// kept them all; the request is made once. The next send carries a jar
// trimmed to its bound.
Row reply_headers_too_large_row(const char *name, const std::string &script) {
    Row row = http_row(name, script, Outcome::kError, "Reply headers too large");
    row.check_fault = [](const Bench &b) { EXPECT_EQ(b.server->requests().size(), 1u); };
    row.check_healed = [](const Bench &b) {
        healed_get(b);
        const auto reqs = b.server->requests();
        ASSERT_EQ(reqs.size(), 2u);
        const std::size_t at = reqs.back().find("\r\nCookie: ");
        const std::size_t end = at == std::string::npos ? at : reqs.back().find("\r\n", at + 2);
        if (at != std::string::npos) {
            EXPECT_LE(end - at, 64u * 1024) << "the jar's bound";
        }
    };
    return row;
}

// A reply whose header block never ends: destroy ends the send, and the
// status line it has seen is not the server's answer.
Row headers_never_end_row() {
    Row row = http_row("ReplyHeadersNeverEnd",
                       R"({"headers": [["X-Slow", "1"]], "fault": "stall_in_headers", )" + kStallFor + "}",
                       Outcome::kStopped, "Transfer stopped before completion");
    row.stalled_event = "headers-stalled";
    return row;
}

// ---- HTTPS rows ------------------------------------------------------------------

enum class BadCert { kExpired, kOtherHost, kUnknownCa };

Row certificate_row(const char *name, BadCert kind) {
    auto arrange = [kind](Bench &b) {
        b.type = "https";
        b.make_ca();
        ServerCert bad;
        switch (kind) {
        case BadCert::kExpired:
            bad = b.ca->issue("notify-peer", {}, {kTestAddr4}, -10);
            break;
        case BadCert::kOtherHost:
            bad = b.ca->issue("elsewhere", {"elsewhere.test"}, {"198.18.0.2"});
            break;
        case BadCert::kUnknownCa:
            b.other_ca = std::make_unique<TestCa>();
            bad = b.other_ca->issue("notify-peer", {}, {kTestAddr4});
            break;
        }
        b.server = std::make_unique<FaultPeer>(FaultProtocol::kHttp, "{" + b.tls_of(bad) + "}");
        b.params = {{"upload_url", b.server->url("/event", "https")}};
    };
    auto check_fault = [](const Bench &b) {
        // Not a byte of the request reached the refused server (libcurl
        // checks the host name after the handshake, the rest during it).
        EXPECT_TRUE(b.server->requests().empty());
        const auto conns = b.server->connections();
        ASSERT_EQ(conns.size(), 1u);
        EXPECT_EQ(conns[0].raw, "");
    };
    return Row {name, arrange, Outcome::kError, kCertRefused, heal_server, check_fault, healed_get};
}

Row https_row(const char *name, const std::string &fault_keys, Outcome outcome, const std::string &text,
              const std::function<void(const Bench &)> &check_fault = nullptr) {
    auto arrange = [fault_keys](Bench &b) {
        b.type = "https";
        b.make_ca();
        b.server = std::make_unique<FaultPeer>(FaultProtocol::kHttp,
                                               "{" + b.tls_of(b.good_cert) + ", " + fault_keys + "}");
        b.params = {{"upload_url", b.server->url("/event", "https")}};
    };
    return Row {name, arrange, outcome, text, heal_server, check_fault, healed_get};
}

// A POST body far larger than the socket buffers, so that the upload is
// still running when the peer resets.
const std::string &big_body() {
    static const std::string body(16 * 1024 * 1024, 'u');
    return body;
}

Row reset_during_upload_row() {
    auto arrange = [](Bench &b) {
        b.type = "https";
        b.make_ca();
        b.server = std::make_unique<FaultPeer>(
            FaultProtocol::kHttp, "{" + b.tls_of(b.good_cert) + R"(, "fault": "reset_in_upload"})");
        b.params = {
            {"upload_url", b.server->url("/upload", "https")}, {"method", "POST"}, {"body", big_body()}};
    };
    auto check_fault = [](const Bench &b) {
        const auto conns = b.server->connections();
        ASSERT_EQ(conns.size(), 1u);
        EXPECT_TRUE(conns[0].has_event("reset"));
        EXPECT_LT(conns[0].raw.size(), big_body().size());
    };
    auto check_healed = [](const Bench &b) {
        const auto reqs = b.server->requests();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[1].rfind("POST /upload HTTP/1.1\r\n", 0), 0u) << reqs[1].substr(0, 200);
        ASSERT_GT(reqs[1].size(), big_body().size());
        EXPECT_TRUE(reqs[1].compare(reqs[1].size() - big_body().size(), big_body().size(), big_body()) == 0);
    };
    // Whether libcurl meets the reset while writing or while reading depends
    // on timing. libcurl 7.88 writes its TLS records with MSG_NOSIGNAL, so
    // this peer raises no SIGPIPE; the unit test WorkerSigpipe raises one on
    // the worker thread itself.
    return Row {"TlsResetDuringTheUpload",
                arrange,
                Outcome::kError,
                "Failed sending data to the peer (55)",
                heal_server,
                check_fault,
                check_healed,
                "Failure when receiving data from the peer (56)"};
}

// ---- proxy rows ---------------------------------------------------------------------

Params proxy_params(const std::string &addr, int port) {
    return {{"proxy_host", addr},
            {"proxy_port", std::to_string(port)},
            {"proxy_login", kProxyUser},
            {"proxy_password", kProxyPassword}};
}

// A forwarding proxy that answers the request itself once healthy; the
// server behind it is never asked.
Row http_proxy_refuses_row() {
    auto arrange = [](Bench &b) {
        b.proxy = std::make_unique<FaultPeer>(FaultProtocol::kHttp, R"({"proxy_auth": true})");
        b.params = proxy_params(kTestAddr4, b.proxy->port());
        b.params["upload_url"] = url_base("http", kTestAddr4, b.own_port.port()) + "/event";
        b.text = http_refusal_line(407, "HTTP/1.1 407 Proxy Authentication Required", b.params["upload_url"]);
    };
    auto heal = [](Bench &b) { b.proxy->set_script(kHealthyHttp); };
    auto check_fault = [](const Bench &b) {
        // libcurl asks once without and once with the proxy credentials.
        const auto reqs = b.proxy->requests();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[0].find("Proxy-Authorization:"), std::string::npos) << reqs[0];
        EXPECT_NE(reqs[1].find("\r\nProxy-Authorization: Basic "), std::string::npos) << reqs[1];
    };
    auto check_healed = [](const Bench &b) {
        const auto reqs = b.proxy->requests();
        ASSERT_FALSE(reqs.empty());
        EXPECT_EQ(reqs.back().rfind(
                      "GET " + url_base("http", kTestAddr4, b.own_port.port()) + "/event HTTP/1.1\r\n", 0),
                  0u)
            << reqs.back();
    };
    return Row {"HttpProxyRefusesTheLogIn", arrange, Outcome::kLogged, "", heal, check_fault, check_healed};
}

Row https_proxy_refuses_row() {
    auto arrange = [](Bench &b) {
        b.type = "https";
        b.make_ca();
        b.server = std::make_unique<FaultPeer>(FaultProtocol::kHttp, b.healthy_https());
        b.proxy =
            std::make_unique<FaultPeer>(FaultProtocol::kHttp, R"({"proxy_auth": true, "connect": "relay"})");
        b.params = proxy_params(kTestAddr4, b.proxy->port());
        b.params["upload_url"] = b.server->url("/event", "https");
    };
    auto heal = [](Bench &b) { b.proxy->set_script(R"({"connect": "relay"})"); };
    auto check_fault = [](const Bench &b) {
        EXPECT_TRUE(b.server->connections().empty());
        const auto reqs = b.proxy->requests();
        ASSERT_FALSE(reqs.empty());
        EXPECT_EQ(reqs[0].rfind("CONNECT 198.18.0.1:" + b.server->port_text() + " HTTP/1.1\r\n", 0), 0u)
            << reqs[0];
    };
    auto check_healed = [](const Bench &b) {
        healed_get(b);
        bool relayed = false;
        for (const auto &c : b.proxy->connections())
            relayed = relayed || c.has_event("relay");
        EXPECT_TRUE(relayed);
    };
    return Row {"HttpsProxyRefusesTheLogIn",
                arrange,
                Outcome::kError,
                "Failure when receiving data from the peer (56), proxy CONNECT reply: HTTP/1.1 407 Proxy "
                "Authentication Required",
                heal,
                check_fault,
                check_healed};
}

Row proxy_down_row() {
    auto arrange = [](Bench &b) {
        b.params = proxy_params(kTestAddr4, b.own_port.port());
        b.params["upload_url"] = "http://198.18.0.1:9/event";
    };
    auto heal = [](Bench &b) {
        b.proxy =
            std::make_unique<FaultPeer>(FaultProtocol::kHttp, kHealthyHttp, kTestAddr4, b.own_port.port());
        ASSERT_TRUE(b.proxy->ok());
    };
    auto check_healed = [](const Bench &b) {
        const auto reqs = b.proxy->requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].rfind("GET http://198.18.0.1:9/event HTTP/1.1\r\n", 0), 0u) << reqs[0];
    };
    return Row {"ProxyDown", arrange, Outcome::kError, "Couldn't connect to server (7)",
                heal,        nullptr, check_healed};
}

// ---- name resolution and refused connections -------------------------------------

Row connection_refused_row() {
    auto arrange = [](Bench &b) {
        b.params = {{"upload_url", url_base("http", kTestAddr4, b.own_port.port()) + "/event"}};
    };
    auto heal = [](Bench &b) {
        b.server =
            std::make_unique<FaultPeer>(FaultProtocol::kHttp, kHealthyHttp, kTestAddr4, b.own_port.port());
        ASSERT_TRUE(b.server->ok());
    };
    return Row {
        "ConnectionRefused", arrange, Outcome::kError, "Couldn't connect to server (7)", heal, nullptr,
        healed_get};
}

// The notifier's URL is fixed, so the unresolvable name comes from a
// redirect; the test namespace has no resolver, so the lookup fails at once.
Row unresolvable_row() {
    Row row = http_row("UnresolvableHostName", R"({"status": 302, "location": "http://nohost.invalid/x"})",
                       Outcome::kError, "Couldn't resolve host name (6)");
    row.check_fault = [](const Bench &b) { EXPECT_EQ(b.server->requests().size(), 1u); };
    return row;
}

// ---- mail rows ------------------------------------------------------------------------

Params mail_params(const FaultPeer &mail) {
    return {{"host", mail.addr()}, {"port", mail.port_text()},        {"email_from", kFrom},
            {"email_to", kTo},     {"subject", "Alarm {event_name}"}, {"message", "Event {event_name}"}};
}

void arrange_mail(Bench &b, const std::string &script) {
    b.type = "smtp";
    b.server = std::make_unique<FaultPeer>(FaultProtocol::kSmtp, script);
    b.params = mail_params(*b.server);
}

// The healed send's mail arrived whole on a connection of its own.
void healed_mail(const Bench &b) {
    const auto conns = b.server->connections();
    ASSERT_FALSE(conns.empty());
    EXPECT_TRUE(conns.back().has_event("message"));
    const auto msgs = b.server->messages();
    ASSERT_FALSE(msgs.empty());
    const std::string &data = msgs.back().data;
    const std::size_t first_end = data.find("\r\n");
    EXPECT_TRUE(is_message_id_line(data.substr(0, first_end), "cam@example.com")) << data;
    EXPECT_EQ(data.compare(first_end + 2, 63,
                           "To: ops@example.com\r\nFrom: cam@example.com\r\nSubject: =?utf-8?b?"),
              0)
        << data;
    EXPECT_EQ(data.substr(data.size() - 2), "\r\n");
}

void no_mail(const Bench &b) { EXPECT_TRUE(b.server->messages().empty()); }

Row smtp_row(const char *name, const std::string &script, Outcome outcome, const std::string &text,
             const std::string &healthy = "{}", const Params &extra = {},
             const std::function<void(const Bench &)> &check_fault = no_mail) {
    auto arrange = [script, extra](Bench &b) {
        arrange_mail(b, script);
        for (const auto &kv : extra)
            b.params[kv.first] = kv.second;
    };
    auto heal = [healthy](Bench &b) { b.server->set_script(healthy); };
    return Row {name, arrange, outcome, text, heal, check_fault, healed_mail};
}

// The data reply comes after a complete message: the server has it, and
// refuses it.
void refused_after_data(const Bench &b) {
    const auto conns = b.server->connections();
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_TRUE(conns[0].has_event("message"));
}

// Whether libcurl meets the closed connection while writing the data or
// while reading depends on timing; the mail is not delivered either way.
Row cut_in_data_row() {
    Row row = smtp_row("ConnectionCutInTheData", R"({"close_in_data": 100})", Outcome::kError,
                       "Failure when receiving data from the peer (56)", "{}",
                       {{"message", std::string(200 * 1024, 'm')}}, [](const Bench &b) {
                           no_mail(b);
                           EXPECT_TRUE(b.server->wait_event("peer-closed-in-data"));
                       });
    row.other_text = "Failed sending data to the peer (55)";
    return row;
}

Row pop_row(const char *name, const std::string &script, bool listening, const std::string &text) {
    auto arrange = [script, listening](Bench &b) {
        b.type = "smtp";
        b.server = std::make_unique<FaultPeer>(FaultProtocol::kSmtp, "{}");
        int port = 0;
        if (listening) {
            b.pop = std::make_unique<FaultPeer>(FaultProtocol::kPop3, script);
            port = b.pop->port();
        } else {
            port = b.own_port.port();
        }
        b.params = mail_params(*b.server);
        b.params["pop_host"] = kTestAddr4;
        b.params["pop_port"] = std::to_string(port);
        b.params["pop_login"] = kPopUser;
        b.params["pop_password"] = kPopPassword;
    };
    const std::string healthy = std::string(R"({"mode": "accept", "user": ")") + kPopUser +
                                R"(", "password": ")" + kPopPassword + R"("})";
    auto heal = [healthy](Bench &b) {
        if (b.pop) {
            b.pop->set_script(healthy);
        } else {
            b.pop = std::make_unique<FaultPeer>(FaultProtocol::kPop3, healthy, kTestAddr4, b.own_port.port());
            ASSERT_TRUE(b.pop->ok());
        }
    };
    auto check_fault = [](const Bench &b) {
        // No mail transaction without the POP3 log-in.
        EXPECT_TRUE(b.server->connections().empty());
    };
    auto check_healed = [](const Bench &b) {
        healed_mail(b);
        ASSERT_TRUE(b.pop->wait_event("login ok"));
    };
    return Row {name, arrange, Outcome::kError, text, heal, check_fault, check_healed};
}

// ---- the table -------------------------------------------------------------------------

const std::vector<Row> &rows() {
    static const std::vector<Row> table {
        // HTTP replies cut or bent at every stage.
        http_row("ClosedBeforeReplying", R"({"fault": "close_before_reply"})", Outcome::kError,
                 "Server returned nothing (no headers, no data) (52)"),
        http_row("ClosedInTheStatusLine", R"({"fault": "close_in_status"})", Outcome::kError,
                 "Server returned nothing (no headers, no data) (52)"),
        // A whole status line followed by the end of the connection is a
        // complete 200 reply for libcurl: its headers are captured.
        http_row("ClosedInTheHeaders", R"({"fault": "close_in_headers"})", Outcome::kSuccess, ""),
        http_row("ClosedInTheBody", R"({"body": "0123456789", "fault": "close_in_body"})", Outcome::kError,
                 "Transferred a partial file (18)"),
        http_row("MalformedStatusLine", R"({"fault": "malformed_status"})", Outcome::kError,
                 "Unsupported protocol (1)"),
        headers_never_end_row(),
        http_row("SlowTrickleOfBytes", R"({"body": "ok", "fault": "trickle", "trickle_ms": 20})",
                 Outcome::kSuccess, ""),
        reply_headers_too_large_row("HeadersFarPastTheBound", R"({"header_lines": 400})"),
        reply_headers_too_large_row("CookieFloodPastTheBound",
                                    R"({"cookie_lines": 100, "header_line_size": 4096})"),
        // About 100 KB, which libcurl accepts; the capture keeps 64 KB.
        http_row("HeadersBeyondTheCaptureLimit", R"({"status": 500, "header_lines": 100})", Outcome::kError,
                 filler_headers("HTTP/1.1 500 Internal Server Error", 100).substr(0, 64 * 1024)),
        connection_refused_row(),
        unresolvable_row(),
        // HTTPS: certificates, a cut handshake, a reset upload, a silent server.
        certificate_row("ExpiredCertificate", BadCert::kExpired),
        certificate_row("CertificateForAnotherHost", BadCert::kOtherHost),
        certificate_row("CertificateOfAnUnknownCa", BadCert::kUnknownCa),
        https_row("TlsHandshakeCut", R"("tls_fault": "handshake_cut")", Outcome::kError,
                  "SSL connect error (35)",
                  [](const Bench &b) { EXPECT_TRUE(b.server->wait_event("handshake-cut")); }),
        reset_during_upload_row(),
        https_row("TlsServerStallsAfterConnect", R"("tls_fault": "stall", )" + kStallFor, Outcome::kStopped,
                  "Transfer stopped before completion"),
        // Proxies.
        http_proxy_refuses_row(),
        https_proxy_refuses_row(),
        proxy_down_row(),
        // SMTP replies.
        // SMTP texts carry the server's reply that ended the transaction.
        smtp_row("GreetingRefusedTemporarily", R"({"greeting": "421 4.3.2 Not now"})", Outcome::kError,
                 "Weird server reply (8), server reply: 421 4.3.2 Not now"),
        smtp_row("GreetingRefusedPermanently", R"({"greeting": "554 5.3.2 No service"})", Outcome::kLogged,
                 "Server returned error, aborting action: Weird server reply (8), server reply: 554 5.3.2 No "
                 "service"),
        smtp_row(
            "AuthRefused", R"({"auth": true, "auth_reply": "535 5.7.8 Authentication credentials invalid"})",
            Outcome::kError, "Login denied (67), server reply: 535 5.7.8 Authentication credentials invalid",
            R"({"auth": true})", {{"login", "mailer"}, {"password", "mail-pass"}}),
        smtp_row("DataRefusedTemporarily", R"({"data_reply": "451 4.3.0 Try again later"})", Outcome::kError,
                 data_refused_text("451 4.3.0 Try again later"), "{}", {}, refused_after_data),
        smtp_row("DataRefusedPermanently", R"({"data_reply": "552 5.3.4 Message too big"})", Outcome::kError,
                 data_refused_text("552 5.3.4 Message too big"), "{}", {}, refused_after_data),
        cut_in_data_row(),
        smtp_row("MailServerNeverGreets", R"({"stall": true, )" + kStallFor + "}", Outcome::kStopped,
                 "Transfer stopped before completion"),
        // POP-before-SMTP.
        pop_row("PopLogInRefused", R"({"mode": "refuse"})", true, "Login denied (67)"),
        pop_row("PopServerClosesAtOnce", R"({"mode": "close"})", true,
                "Failure when receiving data from the peer (56)"),
        pop_row("PopServerGone", "", false, "Couldn't connect to server (7)"),
    };
    return table;
}

// Whether SIGPIPE would end this process: its default action and not
// blocked on this thread.
bool sigpipe_is_fatal() {
    struct sigaction sa {};
    sigset_t mask;
    sigemptyset(&mask);
    return sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_DFL &&
           pthread_sigmask(SIG_BLOCK, nullptr, &mask) == 0 && !sigismember(&mask, SIGPIPE);
}

class FaultMatrix : public ::testing::TestWithParam<Row> {};

TEST_P(FaultMatrix, OutcomeThenTheNextSendIsDelivered) {
    REQUIRE_TEST_NETNS();
    const Row &row = GetParam();
    // A peer that resets the connection makes libcurl write to a dead
    // socket; the process must live through it with SIGPIPE left as it is.
    ASSERT_TRUE(sigpipe_is_fatal());
    Bench b;
    row.arrange(b);
    if (HasFatalFailure())
        return;
    for (const FaultPeer *p : {b.server.get(), b.proxy.get(), b.pop.get()}) {
        if (p != nullptr) {
            ASSERT_TRUE(p->ok()) << p->log();
        }
    }
    const FdCensus fds_before = fd_census();
    {
        LogCapture logs;
        Notifier n(b.type, b.params);
        ASSERT_TRUE(n.ok()) << n.create_error();

        if (row.outcome == Outcome::kStopped) {
            n.start(b.events);
            ASSERT_TRUE(b.server->wait_connections(1));
            if (!row.stalled_event.empty()) {
                ASSERT_TRUE(b.server->wait_event(row.stalled_event));
            }
            const auto t0 = steady_clock::now();
            n.destroy();
            // Before the peer's stall, which began before t0, would have ended.
            EXPECT_LT(ms_since(t0), kStallMs);
            EXPECT_FALSE(b.server->connections()[0].has_event("stall-ended"));
            const auto reports = n.reports();
            ASSERT_EQ(n.states(), (std::vector<int> {PLUGIN_STATE_FINISHED, PLUGIN_STATE_DESTROYED}));
            EXPECT_TRUE(ended_with_error(reports[0], row.text));
            EXPECT_FALSE(reports[1].has_error);
        } else {
            const auto t0 = steady_clock::now();
            auto r = send_and_wait(n, b.events, std::chrono::seconds(60));
            ASSERT_TRUE(r);
            // No fault holds the notifier for long.
            EXPECT_LT(ms_since(t0), 15000);
            const std::string &text = b.text.empty() ? row.text : b.text;
            switch (row.outcome) {
            case Outcome::kError: {
                // The row's text, or the other one libcurl may give instead.
                const bool other = !row.other_text.empty() && r->message == row.other_text;
                EXPECT_TRUE(ended_with_error(*r, other ? row.other_text : text));
                EXPECT_FALSE(logs.contains(kLoggedPrefix));
                break;
            }
            case Outcome::kLogged:
                EXPECT_FALSE(r->has_error) << r->message;
                EXPECT_EQ(logs.count_exact(kLevelWarning, text), 1u);
                break;
            case Outcome::kSuccess:
                EXPECT_FALSE(r->has_error) << r->message;
                EXPECT_FALSE(logs.contains(kLoggedPrefix));
                break;
            case Outcome::kStopped:
                break;
            }
            if (row.check_fault)
                row.check_fault(b);

            // The same notifier, the peer healthy again.
            logs.clear();
            row.heal(b);
            if (HasFatalFailure())
                return;
            auto healed = send_and_wait(n, b.events, std::chrono::seconds(60));
            ASSERT_TRUE(healed);
            EXPECT_FALSE(healed->has_error) << healed->message;
            EXPECT_FALSE(logs.contains(kLoggedPrefix));
            if (row.check_healed)
                row.check_healed(b);
            n.destroy();
            EXPECT_EQ(n.states(), (std::vector<int> {PLUGIN_STATE_FINISHED, PLUGIN_STATE_FINISHED,
                                                     PLUGIN_STATE_DESTROYED}));
        }
    }
    // The notifier is freed: its connections and handles are gone. The
    // plug-in keeps the idle multi handle of these sends (two local sockets)
    // in its pool for later ones.
    const FdCensus after = fd_census();
    EXPECT_EQ(after.network, fds_before.network);
    EXPECT_EQ(after.other, fds_before.other);
    EXPECT_LE(after.local, fds_before.local + 2);
    EXPECT_TRUE(sigpipe_is_fatal());
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, ::testing::ValuesIn(rows()), row_name);

}  // namespace
