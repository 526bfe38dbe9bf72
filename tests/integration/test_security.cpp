// Hostile configuration and hostile servers: the socket guard against every
// loopback form a redirect, a name or a proxy can bring; line breaks in
// parameters and event texts that must never become commands, headers or
// requests; secrets that never reach a log line or an error record; and
// redirects that carry no credentials to another host and no request to a
// non-web scheme; a request with a body that is never sent twice; sockets a
// child of the host never inherits.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "curl_options.h"
#include "fault_peers.h"
#include "http_peers.h"
#include "mail_format.h"
#include "mail_peers.h"
#include "outcomes.h"
#include "plugin_host.h"
#include "test_ca.h"
#include "text.h"
#include "tls_peers.h"

using namespace testsupport;

namespace {

constexpr const char *kOk = R"({"default": {"status": 200}})";

// The EHLO line of the mails here, all from cam@example.com.
std::string ehlo_line() { return expected_ehlo_line("cam@example.com"); }

// ---- the socket guard ------------------------------------------------------------

struct LoopbackCase {
    const char *name;
    const char *host;      // as written in the URL (bracketed for IPv6)
    const char *listener;  // the loopback address that would be reached
};
void PrintTo(const LoopbackCase &c, std::ostream *os) { *os << c.name; }

class SecurityLoopback : public ::testing::TestWithParam<LoopbackCase> {};

// A loopback listener that binds its own port (no other peer can be given
// the same one) and records every connection.
struct Listener : FaultPeer {
    explicit Listener(const char *addr) : FaultPeer(FaultPeer::Protocol::kHttp, R"({"body": "ok"})", addr) {}
};

// A server on the test address sends the notifier to a loopback listener;
// the redirect to 127.0.0.1 itself is a case of the SocketGuard suite. The
// hop is refused by the URL rules before it is made.
TEST_P(SecurityLoopback, RedirectIsRefusedBeforeItIsMade) {
    REQUIRE_TEST_NETNS();
    const LoopbackCase &c = GetParam();
    Listener listener(c.listener);
    ASSERT_TRUE(listener.ok());
    const std::string target =
        std::string("http://") + c.host + ":" + std::to_string(listener.port()) + "/inside";
    HttpPeer peer(R"({"default": {"status": 302, "location": ")" + target + R"("}})");
    ASSERT_TRUE(peer.ok());
    LogCapture logs;
    Notifier n("http", {{"upload_url", peer.url("/outside")}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_TRUE(ended_with_error(*r, "Redirect to a refused address"));
    EXPECT_EQ(logs.count_exact(kLevelError, "Redirect to a refused address"), 1u);
    EXPECT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(listener.connection_count(), 0u);
}

// The name is resolved to loopback by libcurl itself; the guard judges the
// address, so validation is not needed for the refusal.
TEST_P(SecurityLoopback, UrlIsRefusedAtConnectWithoutValidation) {
    REQUIRE_TEST_NETNS();
    const LoopbackCase &c = GetParam();
    Listener listener(c.listener);
    ASSERT_TRUE(listener.ok());
    LogCapture logs;
    Notifier n("http", {{"upload_url",
                         std::string("http://") + c.host + ":" + std::to_string(listener.port()) + "/x"}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_TRUE(ended_with_error(*r, "Couldn't connect to server (7)"));
    EXPECT_GE(logs.count_exact(kLevelWarning, kGuardLine), 1u);
    EXPECT_EQ(listener.connection_count(), 0u);
}

// The proxy on 127.0.0.1 is a case of the ProxyDelivery suite.
TEST_P(SecurityLoopback, ProxyIsRefusedAtConnect) {
    REQUIRE_TEST_NETNS();
    const LoopbackCase &c = GetParam();
    Listener listener(c.listener);
    ASSERT_TRUE(listener.ok());
    HttpPeer server(kOk);
    ASSERT_TRUE(server.ok());
    LogCapture logs;
    Notifier n("http", {{"upload_url", server.url("/via-proxy")},
                        {"proxy_host", c.host},
                        {"proxy_port", std::to_string(listener.port())}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_TRUE(ended_with_error(*r, "Couldn't connect to server (7)"));
    EXPECT_GE(logs.count_exact(kLevelWarning, kGuardLine), 1u);
    EXPECT_EQ(listener.connection_count(), 0u);
    EXPECT_EQ(server.connection_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, SecurityLoopback,
    ::testing::Values(LoopbackCase {"Ipv6Loopback", "[::1]", "::1"},
                      LoopbackCase {"Ipv4MappedLoopback", "[::ffff:127.0.0.1]", "127.0.0.1"},
                      LoopbackCase {"NameLocalhost", "localhost", "127.0.0.1"},
                      LoopbackCase {"NameLocalhostInCapitals", "LOCALHOST", "127.0.0.1"}),
    case_name<LoopbackCase>);

// ---- line breaks in event texts and parameters: mail -------------------------------------

struct MailTextCase {
    const char *name;
    Params events;
    std::string subject_header;  // the Subject line's value that must arrive
    std::string message;         // the expanded message the body must decode to
};
void PrintTo(const MailTextCase &c, std::ostream *os) { *os << c.name; }

class SecurityMailText : public ::testing::TestWithParam<MailTextCase> {};

std::string subject_word(const std::string &text) { return "=?utf-8?b?" + base64(text) + "?="; }

TEST_P(SecurityMailText, EventTextsNeverBecomeCommandsOrHeaders) {
    REQUIRE_TEST_NETNS();
    const MailTextCase &c = GetParam();
    SmtpPeer peer;
    ASSERT_TRUE(peer.ok()) << peer.log();
    Notifier n("smtp", {{"host", peer.addr()},
                        {"port", peer.port_text()},
                        {"email_from", "cam@example.com"},
                        {"email_to", "ops@example.com"},
                        {"subject", "{event_name}"},
                        {"message", "{user_string}"}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n, c.events, std::chrono::seconds(60));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    const auto msgs = peer.messages();
    ASSERT_EQ(msgs.size(), 1u) << peer.log();
    EXPECT_EQ(msgs[0].rcpt_to, std::vector<std::string> {"ops@example.com"});
    const std::string &data = msgs[0].data;
    const size_t end = data.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << data;
    const auto headers = split(data.substr(0, end), "\r\n");
    ASSERT_EQ(headers.size(), 8u) << data.substr(0, end);
    EXPECT_TRUE(is_message_id_line(headers[0], "cam@example.com")) << headers[0];
    EXPECT_EQ(headers[1], "To: ops@example.com");
    EXPECT_EQ(headers[2], "From: cam@example.com");
    EXPECT_EQ(headers[3], "Subject: " + c.subject_header);
    EXPECT_EQ(headers[4].rfind("Date: ", 0), 0u);
    EXPECT_EQ(headers[5], "MIME-version: 1.0");
    // The body is base64 only: the event text travels inside it.
    std::string joined;
    for (const auto &line : split(data.substr(end + 4), "\r\n")) {
        EXPECT_EQ(line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos)
            << line;
        joined += line;
    }
    EXPECT_EQ(base64_decode(joined), c.message);
    const auto conns = peer.connections();
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].lines, (std::vector<std::string> {ehlo_line(), "MAIL FROM:<cam@example.com>",
                                                         "RCPT TO:<ops@example.com>", "DATA", "QUIT"}))
        << conns[0].raw;
}

const char kInjected[] = "\r\n.\r\nMAIL FROM:<evil@example.com>\r\nRCPT TO:<evil@example.com>\r\nDATA\r\n";

INSTANTIATE_TEST_SUITE_P(
    Texts, SecurityMailText,
    ::testing::Values(
        MailTextCase {"HeaderAfterCrLfInTheSubject",
                      {{"TESSEL_EVENTNAME", "Alarm\r\nBcc: evil@example.com"}, {"TESSEL_USER_STRING", "m"}},
                      subject_word("Alarm"),
                      "m"},
        MailTextCase {"HeaderAfterBareLineFeed",
                      {{"TESSEL_EVENTNAME", "Alarm\nBcc: evil@example.com"}, {"TESSEL_USER_STRING", "m"}},
                      subject_word("Alarm"),
                      "m"},
        MailTextCase {"HeaderAfterBareCarriageReturn",
                      {{"TESSEL_EVENTNAME", "Alarm\rBcc: evil@example.com"}, {"TESSEL_USER_STRING", "m"}},
                      subject_word("Alarm"),
                      "m"},
        // The first line is the header; with the break before it, it stays
        // inside the Subject line.
        MailTextCase {"LineBreakBeforeTheText",
                      {{"TESSEL_EVENTNAME", "\r\nBcc: evil@example.com"}, {"TESSEL_USER_STRING", "m"}},
                      subject_word("Bcc: evil@example.com"),
                      "m"},
        // Not UTF-8: the first line is encoded with U+FFFD, still only that
        // line.
        MailTextCase {"SubjectNotUtf8WithLineBreak",
                      {{"TESSEL_EVENTNAME",
                        "\xff\xfe"
                        "Alarm\r\nBcc: evil@example.com"},
                       {"TESSEL_USER_STRING", "m"}},
                      subject_word("\xEF\xBF\xBD\xEF\xBF\xBD"
                                   "Alarm"),
                      "m"},
        MailTextCase {
            "EndOfDataAndCommandsInTheMessage",
            {{"TESSEL_EVENTNAME", "Alarm"}, {"TESSEL_USER_STRING", std::string("text") + kInjected}},
            subject_word("Alarm"),
            std::string("text") + kInjected}),
    case_name<MailTextCase>);

// Credentials with line breaks: SMTP's AUTH sends them base64-encoded, so
// they stay inside one line of the dialogue.
TEST(SecurityMailParams, SmtpCredentialsWithLineBreaksNeverAddCommands) {
    REQUIRE_TEST_NETNS();
    FaultPeer smtp(FaultPeer::Protocol::kSmtp, R"({"auth": true, "auth_reply": "535 5.7.8 Refused"})");
    ASSERT_TRUE(smtp.ok()) << smtp.log();
    Notifier n("smtp", {{"host", smtp.addr()},
                        {"port", smtp.port_text()},
                        {"email_from", "cam@example.com"},
                        {"email_to", "ops@example.com"},
                        {"message", "m"},
                        {"login", "mailer\r\nRSET"},
                        {"password", "pw\r\nMAIL FROM:<evil@example.com>"}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_TRUE(ended_with_error(*r, "Login denied (67), server reply: 535 5.7.8 Refused"));
    const auto conns = smtp.connections();
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].lines,
              (std::vector<std::string> {
                  ehlo_line(), "AUTH PLAIN",
                  base64(std::string("\0mailer\r\nRSET\0pw\r\nMAIL FROM:<evil@example.com>", 46))}))
        << conns[0].raw;
}

// POP3 sends the user name and the password as they are, in USER and PASS:
// a line break in them must not reach the server as a command of its own.
TEST(SecurityMailParams, PopCredentialsWithLineBreaksNeverAddCommands) {
    REQUIRE_TEST_NETNS();
    FaultPeer smtp(FaultPeer::Protocol::kSmtp, "{}");
    ASSERT_TRUE(smtp.ok()) << smtp.log();
    FaultPeer pop(FaultPeer::Protocol::kPop3, R"({"mode": "refuse"})");
    ASSERT_TRUE(pop.ok()) << pop.log();
    Notifier n("smtp", {{"host", smtp.addr()},
                        {"port", smtp.port_text()},
                        {"email_from", "cam@example.com"},
                        {"email_to", "ops@example.com"},
                        {"message", "m"},
                        {"pop_host", kTestAddr4},
                        {"pop_port", pop.port_text()},
                        {"pop_login", "alice\r\nDELE 1"},
                        {"pop_password", "pw\r\nQUIT"}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_TRUE(ended_with_error(*r, "Invalid credentials"));  // refused before any connection
    EXPECT_TRUE(smtp.connections().empty());
    EXPECT_TRUE(pop.connections().empty());
    for (const auto &c : pop.connections()) {
        SCOPED_TRACE(c.raw);
        for (const auto &line : c.lines) {
            EXPECT_NE(line, "DELE 1");
            // The only QUIT is libcurl's own, after the refused log-in.
            EXPECT_FALSE(line == "QUIT" && &line != &c.lines.back());
        }
        EXPECT_EQ(c.raw.find("\r\nDELE 1\r\n"), std::string::npos);
        EXPECT_EQ(c.raw.find("PASS pw\r\nQUIT\r\n"), std::string::npos);
    }
}

// ---- line breaks in event texts and parameters: HTTP ------------------------------------

// Event texts in the query string are percent-encoded; a body without
// header lines carries them as they are, counted by its length (libcurl's
// default form label does not make them encoded). Either way one request
// arrives. (See also LengthHeaderLineNeverMakesTheBodyASecondRequest.)
TEST(SecurityHttpText, EventTextsNeverSplitTheRequest) {
    REQUIRE_TEST_NETNS();
    FaultPeer peer(FaultPeer::Protocol::kHttp, R"({"body": "ok"})");
    ASSERT_TRUE(peer.ok()) << peer.log();
    const std::string evil = "x\r\nX-Injected: 1\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: evil\r\n\r\n";
    Notifier n("http", {{"upload_url", peer.url("/q")},
                        {"method", "POST"},
                        {"message", "{event_name}"},
                        {"parameters", "u={user_string}"},
                        {"body", "b={event_name}"}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n, Params {{"TESSEL_EVENTNAME", evil}, {"TESSEL_USER_STRING", evil}});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    const std::string encoded =
        "x%0D%0AX-Injected%3A%201%0D%0A%0D%0AGET%20%2Fsmuggled%20HTTP%2F1.1%0D%0AHost%3A%20evil%0D%0A%0D%0A";
    const std::string body = "b=" + evil;
    const std::string expected = "POST /q?Message=" + encoded + "&u=" + encoded + " HTTP/1.1\r\n" +
                                 "Host: " + peer.addr() + ":" + peer.port_text() + "\r\n" +
                                 "Accept: */*\r\n"
                                 "Content-Length: " +
                                 std::to_string(body.size()) +
                                 "\r\n"
                                 "Content-Type: application/x-www-form-urlencoded\r\n\r\n" +
                                 body;
    const auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0], expected);
    const auto conns = peer.connections();
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].raw, expected);  // nothing else went over the wire
}

// Header lines are split at every line break, which is intended: each piece
// is one header line, and no empty piece can end the header block early.
TEST(SecurityHttpText, HeaderLinesWithLineBreaksNeverStartASecondRequest) {
    REQUIRE_TEST_NETNS();
    FaultPeer peer(FaultPeer::Protocol::kHttp, R"({"body": "ok"})");
    ASSERT_TRUE(peer.ok()) << peer.log();
    Notifier n("http", {{"upload_url", peer.url("/h")},
                        {"http_headers", "X-A: 1\r\n\r\nGET /smuggled HTTP/1.1\r\nX-B: 2\r\n\r\n\r\n"}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    // libcurl leaves out a custom line without a colon.
    const std::string expected = "GET /h HTTP/1.1\r\nHost: " + peer.addr() + ":" + peer.port_text() +
                                 "\r\nAccept: */*\r\nX-A: 1\r\nX-B: 2\r\nContent-Type: text/plain\r\n\r\n";
    const auto conns = peer.connections();
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].raw, expected);
    EXPECT_EQ(peer.requests().size(), 1u);
}

// A line that begins with a blank or a tab would continue the line before
// (obsolete folding) or pass the framing filter as a header of its own.
TEST(SecurityHttpText, FoldedHeaderLinesAreDropped) {
    REQUIRE_TEST_NETNS();
    FaultPeer peer(FaultPeer::Protocol::kHttp, R"({"body": "ok"})");
    ASSERT_TRUE(peer.ok()) << peer.log();
    LogCapture logs;
    Notifier n("http",
               {{"upload_url", peer.url("/f")},
                {"method", "POST"},
                {"body", "{event_name}"},
                {"http_headers", "X-A: 1\r\n Transfer-Encoding: chunked\r\n\tX-Token: secret\r\nX-B: 2"}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n, Params {{"TESSEL_EVENTNAME", "0\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n"}});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    const std::string body = "0\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n";
    const std::string expected = "POST /f HTTP/1.1\r\nHost: " + peer.addr() + ":" + peer.port_text() +
                                 "\r\nAccept: */*\r\nX-A: 1\r\nX-B: 2\r\nContent-Type: text/plain\r\n"
                                 "Content-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body;
    const auto conns = peer.connections();
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].raw, expected);
    EXPECT_EQ(peer.requests().size(), 1u);
    // One warning a line, which shows nothing of it.
    EXPECT_EQ(logs.count_exact(kLevelWarning, "Ignoring folded header line (it begins with a blank or tab)"),
              2u);
    EXPECT_FALSE(logs.contains("secret"));
}

// A custom length line does not make libcurl cut the body it sends: the
// rest of the body, which event texts fill, must never arrive as a request
// of its own.
TEST(SecurityHttpText, LengthHeaderLineNeverMakesTheBodyASecondRequest) {
    REQUIRE_TEST_NETNS();
    FaultPeer peer(FaultPeer::Protocol::kHttp, R"({"body": "ok"})");
    ASSERT_TRUE(peer.ok()) << peer.log();
    Notifier n("http", {{"upload_url", peer.url("/p")},
                        {"method", "POST"},
                        {"http_headers", "Content-Length: 0"},
                        {"body", "{event_name}"}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n, Params {{"TESSEL_EVENTNAME", "GET /smuggled HTTP/1.1\r\nHost: evil\r\n\r\n"}});
    ASSERT_TRUE(r);
    const auto conns = peer.connections();
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(peer.requests().size(), 1u) << conns[0].raw;
    // The configured length line is dropped; libcurl's own covers the body.
    const std::string body = "GET /smuggled HTTP/1.1\r\nHost: evil\r\n\r\n";
    const std::string &raw = conns[0].raw;
    EXPECT_EQ(raw.find("Content-Length: 0\r\n"), std::string::npos) << raw;
    EXPECT_NE(raw.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << raw;
    EXPECT_EQ(raw.substr(raw.size() - body.size()), body);
}

struct CredentialCase {
    const char *name;
    Params params;         // besides upload_url (and the proxy's address, unless proxy_host is given)
    std::string url_user;  // user information of upload_url, percent-encoded
    bool via_proxy;
    const char *challenge;           // the header that asks for the credentials
    const char *scheme = "http://";  // how upload_url begins before its user information
};
void PrintTo(const CredentialCase &c, std::ostream *os) { *os << c.name; }

class SecurityHttpCredentials : public ::testing::TestWithParam<CredentialCase> {};

// Digest quotes the user name into the header line as it is, so credentials
// with line breaks could add header lines: such a send is refused before
// anything goes on the wire.
TEST_P(SecurityHttpCredentials, LineBreaksNeverAddHeaderLines) {
    REQUIRE_TEST_NETNS();
    const CredentialCase &c = GetParam();
    const std::string status = c.via_proxy ? "407" : "401";
    FaultPeer peer(FaultPeer::Protocol::kHttp,
                   R"({"status": )" + status + R"(, "headers": [[")" + c.challenge +
                       R"(", "Digest realm=\"r\", qop=\"auth\", nonce=\"abc\""]]})");
    ASSERT_TRUE(peer.ok()) << peer.log();
    Params params = c.params;
    if (c.via_proxy) {
        params["upload_url"] = "http://198.18.0.1:9/d";
        params.emplace("proxy_host", kTestAddr4);
        params["proxy_port"] = peer.port_text();
    } else {
        params["upload_url"] = c.url_user.empty() ? peer.url("/d")
                                                  : c.scheme + c.url_user + "@" +
                                                        peer.url("/d").substr(std::string("http://").size());
    }
    Notifier n("http", params);
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_TRUE(ended_with_error(*r, "Invalid credentials"));
    EXPECT_TRUE(peer.connections().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Credentials, SecurityHttpCredentials,
    ::testing::Values(
        CredentialCase {
            "Login", {{"login", "cam\r\nX-Injected: 1"}, {"password", "pw"}}, "", false, "WWW-Authenticate"},
        CredentialCase {"UrlUser", {}, "cam%0D%0AX-Injected%3A%201:pw", false, "WWW-Authenticate"},
        CredentialCase {"ProxyLogin",
                        {{"proxy_login", "relay\r\nX-Injected: 1"}, {"proxy_password", "pw"}},
                        "",
                        true,
                        "Proxy-Authenticate"},
        // libcurl takes user information from URLs without "://" too.
        CredentialCase {
            "UrlUserAfterOneSlash", {}, "cam%0D%0AX-Injected%3A%201:pw", false, "WWW-Authenticate", "http:/"},
        CredentialCase {"ProxyUserWithoutScheme",
                        {{"proxy_host", "relay%0D%0AX-Injected%3A%201:pw@198.18.0.1"}},
                        "",
                        true,
                        "Proxy-Authenticate"},
        CredentialCase {"ProxyPasswordWithScheme",
                        {{"proxy_host", "http://relay:pw%0A@198.18.0.1"}},
                        "",
                        true,
                        "Proxy-Authenticate"}),
    case_name<CredentialCase>);

// A proxy that libcurl cannot parse fails the send: nothing may go out
// without it (an older libcurl connected directly). A bare IPv6 address is
// no such proxy: it gets brackets (ProxyDelivery.BareIpv6ProxyHostIsOneHost).
TEST(SecurityHttpProxy, UnparsableProxyFailsTheSend) {
    REQUIRE_TEST_NETNS();
    HttpPeer web(kOk);
    ASSERT_TRUE(web.ok());
    for (const char *proxy : {"[198.18.0.1", "relay host", "198.18.0.1:99999", "[2001:db8::1", "http://"}) {
        SCOPED_TRACE(proxy);
        LogCapture logs;
        Notifier n("http", {{"upload_url", web.url("/direct")}, {"proxy_host", proxy}});
        ASSERT_TRUE(n.ok()) << n.create_error();
        auto r = send_and_wait(n);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->has_error);
        EXPECT_EQ(r->code, HOST_ERR_SEND);
        EXPECT_EQ(r->message, "Invalid proxy address");
        EXPECT_EQ(logs.count_exact(0x100, "Invalid proxy address"), 1u);
    }
    EXPECT_EQ(web.connection_count(), 0u);
}

// ---- server text in log lines and error records ---------------------------------------------

// A server's status line and header lines reach log lines and error records
// with their control bytes escaped: a bare CR, an ESC sequence or a C1 CSI
// cannot act on a terminal, and a fake "[CRITICAL]" line cannot pass for a
// line of its own. An error record keeps the header block's line ends.
TEST(SecurityServerText, ControlBytesAreEscaped) {
    REQUIRE_TEST_NETNS();
    // JSON escapes: the peer sends each as one byte (latin-1).
    FaultPeer peer(FaultPeer::Protocol::kHttp,
                   R"({"status": 404, "reason": "Not Found\r[CRITICAL] fake\u001b[2J\u009b1m"})");
    ASSERT_TRUE(peer.ok()) << peer.log();
    LogCapture logs;
    Notifier n("http", {{"upload_url", peer.url("/t")}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    EXPECT_EQ(
        logs.count_exact(kLevelWarning,
                         "Server returned error, aborting action. HTTP response code: 404 (HTTP/1.1 404 "
                         "Not Found\\r[CRITICAL] fake\\x1b[2J\\x9b1m) - Address: " +
                             peer.url("/t")),
        1u);

    // (libcurl refuses a header line without a colon, so a fake line of its
    // own can only come after a bare CR.)
    peer.set_script(R"({"status": 500, "headers": [["X-Evil", "a\u001b[31mb\u007f\u009b"],
                                                   ["X-Split", "x\r[CRITICAL] fake"]]})");
    r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->has_error);
    EXPECT_EQ(r->code, HOST_ERR_SEND);
    EXPECT_EQ(r->message,
              "HTTP/1.1 500 Internal Server Error\r\nX-Evil: a\\x1b[31mb\\x7f\\x9b\r\n"
              "X-Split: x\\r[CRITICAL] fake\r\nContent-Length: 0\r\n\r\n");
    for (const auto &line : logs.lines())
        for (const char c : line.message)
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << line.message;
}

// ---- mail servers ---------------------------------------------------------------------------

// A port or host that would name another server (or carry user
// information) fails creation, validated or not; a stored host with its
// port and an empty port parameter still delivers.
TEST(SecurityMailServer, OnlyAllowListedServersAreReached) {
    REQUIRE_TEST_NETNS();
    SmtpPeerOptions other_server;
    other_server.addr = kTestAddr6;
    SmtpPeer elsewhere(other_server);
    ASSERT_TRUE(elsewhere.ok()) << elsewhere.log();
    SmtpPeer configured;
    ASSERT_TRUE(configured.ok()) << configured.log();
    const Params mail {{"email_from", "cam@example.com"}, {"email_to", "ops@example.com"}, {"message", "m"}};
    const std::string other = "[" + std::string(kTestAddr6) + "]:" + elsewhere.port_text();
    const std::vector<Params> refused {
        {{"host", configured.addr()}, {"port", "25@" + other}},
        {{"host", "x@" + other}},
        {{"host", configured.addr() + ":" + configured.port_text() + "/"}, {"port", ""}},
    };
    for (const auto &server : refused) {
        Params params = mail;
        params.insert(server.begin(), server.end());
        SCOPED_TRACE(params["host"] + " port " + (params.count("port") ? params["port"] : "(none)"));
        Notifier n("smtp", params);
        EXPECT_FALSE(n.ok());
        EXPECT_EQ(n.create_error(), "Invalid server address or port");
        EXPECT_EQ(n.create_error_code(), HOST_ERR_CREATE);
    }
    Params stored = mail;
    stored["host"] = configured.addr() + ":" + configured.port_text();
    stored["port"] = "";
    Notifier n("smtp", stored);
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    EXPECT_EQ(configured.messages().size(), 1u);
    EXPECT_TRUE(elsewhere.connections().empty());
}

// ---- secrets -------------------------------------------------------------------------------

// Each secret is a distinct word that can only come from its parameter.
struct Secret {
    const char *where;
    std::string text;
};

TEST(SecuritySecrets, NeverAppearInLogLinesOrErrorRecords) {
    REQUIRE_TEST_NETNS();
    const std::vector<Secret> secrets {
        {"URL user information", "UrlSecret4711"}, {"login password", "LoginSecret0815"},
        {"proxy password", "ProxySecret1234"},     {"SMTP password", "MailSecret5678"},
        {"POP3 password", "PopSecret9012"},        {"loopback URL user information", "LoopSecret3456"},
    };
    const auto secret = [&](const char *where) {
        for (const auto &s : secrets)
            if (std::string(s.where) == where)
                return s.text;
        return std::string();
    };
    LogCapture logs;
    std::vector<std::string> messages;  // every error record's message
    const auto deliver = [&](const std::string &type, const Params &params) {
        Notifier n(type, params);
        if (!n.ok()) {
            messages.push_back(n.create_error());
            return;
        }
        n.validate();
        auto r = send_and_wait(n);
        EXPECT_TRUE(r);
        n.destroy();
        for (const auto &rep : n.reports())
            if (rep.has_error)
                messages.push_back(rep.message);
    };

    TestCa ca;
    const ServerCert cert = ca.issue("notify-peer", {}, {kTestAddr4});
    CaPathScope ca_scope(ca.ca_dir());
    HttpPeer web(R"({"routes": {"/missing": {"status": 404}, "/broken": {"status": 500},
                     "/auth": {"status": 200, "auth": {"scheme": "digest", "user": "cam", "password": "right"}}}})");
    ASSERT_TRUE(web.ok());
    const std::string with_user = "http://cam:" + secret("URL user information") + "@" +
                                  web.url("/").substr(std::string("http://").size());
    // HTTP with user information: a logged 404, a 500 error record, a
    // refused connection, and a URL too long for libcurl.
    deliver("http", {{"upload_url", with_user + "missing"}});
    deliver("http", {{"upload_url", with_user + "broken"}});
    const ReservedPort refused;
    deliver("http", {{"upload_url", "http://cam:" + secret("URL user information") +
                                        "@198.18.0.1:" + refused.text() + "/"}});
    deliver("http", {{"upload_url", with_user + "long"}, {"message", std::string(8 * 1024 * 1024, 'L')}});
    // Server authentication refused.
    deliver("http",
            {{"upload_url", web.url("/auth")}, {"login", "cam"}, {"password", secret("login password")}});
    // Proxy log-in refused, for HTTP (logged) and HTTPS (error record).
    FaultPeer proxy(FaultPeer::Protocol::kHttp, R"({"proxy_auth": true})");
    ASSERT_TRUE(proxy.ok());
    for (const char *type : {"http", "https"}) {
        deliver(type, {{"upload_url", std::string(type) + "://198.18.0.1:9/x"},
                       {"proxy_host", kTestAddr4},
                       {"proxy_port", proxy.port_text()},
                       {"proxy_login", "relay"},
                       {"proxy_password", secret("proxy password")}});
    }
    // Mail: AUTH refused, POP3 log-in refused.
    FaultPeer smtp(FaultPeer::Protocol::kSmtp, R"({"auth": true, "auth_reply": "535 5.7.8 Refused"})");
    ASSERT_TRUE(smtp.ok());
    FaultPeer pop(FaultPeer::Protocol::kPop3, R"({"mode": "refuse"})");
    ASSERT_TRUE(pop.ok());
    const Params mail {{"host", smtp.addr()},
                       {"port", smtp.port_text()},
                       {"email_from", "cam@example.com"},
                       {"email_to", "ops@example.com"},
                       {"message", "m"}};
    Params auth = mail;
    auth["login"] = "mailer";
    auth["password"] = secret("SMTP password");
    deliver("smtp", auth);
    Params pop_params = mail;
    pop_params["pop_host"] = kTestAddr4;
    pop_params["pop_port"] = pop.port_text();
    pop_params["pop_login"] = "alice";
    pop_params["pop_password"] = secret("POP3 password");
    deliver("smtp", pop_params);
    // Validation refusing a loopback URL shows it in its log line.
    deliver("http",
            {{"upload_url", "http://cam:" + secret("loopback URL user information") + "@127.0.0.1:9/"}});

    // The deliveries did meet the refusals whose lines and records are searched.
    EXPECT_EQ(logs.count("Server returned error"), 3u);  // the 404, the 401 and the 407
    EXPECT_GE(logs.count("Failed to set curl url to http://198.18.0.1:"), 1u);
    EXPECT_GE(logs.count("Loopback and unspecified addresses are not allowed"), 1u);
    EXPECT_GE(messages.size(), 4u);
    const auto lines = logs.lines();
    for (const auto &s : secrets) {
        SCOPED_TRACE(s.where);
        const std::vector<std::string> forms {s.text, base64(s.text), base64("cam:" + s.text),
                                              base64("relay:" + s.text), base64("alice:" + s.text)};
        for (const auto &form : forms) {
            for (const auto &line : lines)
                EXPECT_EQ(line.message.find(form), std::string::npos) << line.message.substr(0, 300);
            for (const auto &m : messages)
                EXPECT_EQ(m.find(form), std::string::npos) << m.substr(0, 300);
        }
    }
    // The POP3 server did get the password: it was in use.
    const auto conns = pop.connections();
    ASSERT_FALSE(conns.empty());
    EXPECT_NE(conns[0].raw.find("PASS " + secret("POP3 password") + "\r\n"), std::string::npos)
        << conns[0].raw;
}

// The OAuth credentials: the client secret (also inside the Basic header of
// the token request), the configured and the rotated refresh token and the
// access token, through a refused client, refused tokens, an error record
// with the server's headers, and notify-host's output.
TEST(SecuritySecrets, OAuthCredentialsNeverAppearInLogLinesErrorRecordsOrNotifyHostOutput) {
    REQUIRE_TEST_NETNS();
    const std::vector<Secret> secrets {
        {"client secret", "ClientSecret2468"},
        {"refresh token", "RefreshSecret1357"},
        {"rotated refresh token", "RotatedSecret9753"},
        {"access token", "AccessSecret8642"},
    };
    TestCa ca;
    const ServerCert cert = ca.issue("token-peer", {}, {kTestAddr4});
    CaPathScope ca_scope(ca.ca_dir());
    HttpsPeer refusing(R"({"routes": {"/token": {"status": 401, "headers": [["WWW-Authenticate", "Basic"]],
                           "body": "{\"error\": \"invalid_client\"}"}}})",
                       cert);
    HttpsPeer issuing(
        R"({"routes": {"/token": {"status": 200, "headers": [["Content-Type", "application/json"]],
                          "body": "{\"access_token\": \"AccessSecret8642\", \"token_type\": \"Bearer\", \"refresh_token\": \"RotatedSecret9753\", \"expires_in\": 3600}"}}})",
        cert);
    HttpPeer web(R"({"routes": {"/refused": {"status": 401, "headers": [["WWW-Authenticate", "Bearer"]]},
                     "/broken": {"status": 500}}})");
    ASSERT_TRUE(refusing.ok() && issuing.ok() && web.ok());
    LogCapture logs;
    std::vector<std::string> messages;
    const auto deliver = [&](const Params &params, int sends) {
        Notifier n("http", params);
        ASSERT_TRUE(n.ok()) << n.create_error();
        n.validate();
        for (int i = 0; i < sends; ++i)
            EXPECT_TRUE(send_and_wait(n));
        n.destroy();
        for (const auto &rep : n.reports())
            if (rep.has_error)
                messages.push_back(rep.message);
    };
    const Params refused_client {{"upload_url", web.url("/broken")},
                                 {"oauth2_token_url", refusing.url("/token")},
                                 {"oauth2_client_id", "cam"},
                                 {"oauth2_client_secret", "ClientSecret2468"}};
    deliver(refused_client, 1);
    Params in_body = refused_client;
    in_body["oauth2_client_auth"] = "body";
    in_body["oauth2_refresh_token"] = "RefreshSecret1357";
    deliver(in_body, 1);
    Params issued = refused_client;
    issued["oauth2_token_url"] = issuing.url("/token");
    issued["oauth2_refresh_token"] = "RefreshSecret1357";
    deliver(issued, 2);  // error records with the 500's headers, one grant
    issued["upload_url"] = web.url("/refused");
    deliver(issued, 1);  // a refused token, renewed with the rotated refresh token, refused again
    // notify-host, readable and JSON.
    std::string host_output;
    for (const bool json : {false, true}) {
        std::vector<std::string> argv =
            target_command({binary_dir() + "/notify-host", "--type", "http", "--timeout", "30"});
        for (const auto &[key, value] : refused_client) {
            argv.push_back("--param");
            argv.push_back(key + "=" + value);
        }
        if (json)
            argv.push_back("--json");
        std::string out;
        EXPECT_EQ(run_command(argv, &out), 1) << out;
        host_output += out;
    }

    // The sends did meet the refusals and use the secrets.
    EXPECT_EQ(logs.count("OAuth token request failed: invalid_client"), 2u);
    EXPECT_EQ(logs.count("OAuth token refused by the server: getting a new one"), 1u);
    EXPECT_NE(host_output.find("OAuth token request failed: invalid_client"), std::string::npos)
        << host_output;
    EXPECT_GE(messages.size(), 4u);
    const auto grants = issuing.requests();
    ASSERT_EQ(grants.size(), 3u);
    EXPECT_NE(grants[0].find("refresh_token=RefreshSecret1357"), std::string::npos) << grants[0];
    EXPECT_NE(grants[1].find("refresh_token=RefreshSecret1357"), std::string::npos) << grants[1];
    EXPECT_NE(grants[2].find("refresh_token=RotatedSecret9753"), std::string::npos) << grants[2];
    ASSERT_FALSE(web.requests().empty());
    EXPECT_NE(web.requests()[0].find("Authorization: Bearer AccessSecret8642"), std::string::npos);
    const auto lines = logs.lines();
    for (const auto &s : secrets) {
        SCOPED_TRACE(s.where);
        for (const auto &form : {s.text, base64("cam:" + s.text)}) {
            for (const auto &line : lines)
                EXPECT_EQ(line.message.find(form), std::string::npos) << line.message.substr(0, 300);
            for (const auto &m : messages)
                EXPECT_EQ(m.find(form), std::string::npos) << m.substr(0, 300);
            EXPECT_EQ(host_output.find(form), std::string::npos);
        }
    }
}

// webhook_secret in both forms (the key as its bytes, and "whsec_" with the
// base64 of the key): through signed sends, an error record with the
// server's headers, a redirect to another host, a refused secret in
// validation and notify-host's output, readable and JSON.
TEST(SecuritySecrets, WebhookSecretNeverAppearsInLogLinesErrorRecordsOrNotifyHostOutput) {
    REQUIRE_TEST_NETNS();
    const std::string plain = "HookSecret1470";
    const std::string key = "HookKey2580-bytes";
    const std::string prefixed = "whsec_" + base64(key);
    const std::string refused = "whsec_" + base64("Short3690");  // fewer than 16 bytes
    HttpPeer other(kOk, kTestAddr6);
    ASSERT_TRUE(other.ok());
    HttpPeer web(R"({"routes": {"/broken": {"status": 500, "headers": [["X-Echo", "none"]]},
                     "/away": {"status": 307, "location": ")" +
                 other.url("/hop") + R"("}}})");
    ASSERT_TRUE(web.ok());
    LogCapture logs;
    std::vector<std::string> messages;
    const auto deliver = [&](const Params &params) {
        Notifier n("http", params);
        ASSERT_TRUE(n.ok()) << n.create_error();
        n.validate();
        EXPECT_TRUE(send_and_wait(n));
        n.destroy();
        for (const auto &rep : n.reports())
            if (rep.has_error)
                messages.push_back(rep.message);
    };
    for (const std::string &secret : {plain, prefixed, refused}) {
        deliver({{"upload_url", web.url("/broken")},
                 {"method", "POST"},
                 {"body", "b"},
                 {"webhook_secret", secret}});
        deliver({{"upload_url", web.url("/away")},
                 {"http_headers", "X-Cam: 1"},
                 {"method", "POST"},
                 {"body", "b"},
                 {"webhook_secret", secret}});
    }
    std::string host_output;
    for (const bool json : {false, true}) {
        for (const std::string &secret : {plain, prefixed, refused}) {
            std::vector<std::string> argv =
                target_command({binary_dir() + "/notify-host", "--type", "http", "--timeout", "30", "--param",
                                "upload_url=" + web.url("/broken"), "--param", "webhook_secret=" + secret});
            if (json)
                argv.push_back("--json");
            std::string out;
            EXPECT_NE(run_command(argv, &out), 0) << out;
            host_output += out;
        }
    }

    // The secrets were in use: signed requests reached the server, the
    // refused one was refused.
    const auto requests = web.requests();
    EXPECT_EQ(requests.size(), 8u);  // two sends and two notify-host runs for each valid secret
    for (const auto &request : requests)
        EXPECT_NE(request.find("\r\nwebhook-signature: v1,"), std::string::npos) << request;
    EXPECT_GE(logs.count("Parameter webhook_secret is invalid"), 1u);
    EXPECT_NE(host_output.find("Parameter webhook_secret is invalid"), std::string::npos) << host_output;
    EXPECT_GE(messages.size(), 4u);
    const auto lines = logs.lines();
    for (const std::string &form : {plain, key, base64(key), std::string("Short3690"), base64("Short3690")}) {
        SCOPED_TRACE(form);
        for (const auto &line : lines)
            EXPECT_EQ(line.message.find(form), std::string::npos) << line.message.substr(0, 300);
        for (const auto &m : messages)
            EXPECT_EQ(m.find(form), std::string::npos) << m.substr(0, 300);
        EXPECT_EQ(host_output.find(form), std::string::npos);
    }
}

// ---- redirects ------------------------------------------------------------------------------

enum class Target {
    kOtherHost,   // the other test address
    kOtherPort,   // the same address, another port: another origin for libcurl
    kSameOrigin,  // a path on the first server
};

struct RedirectCase {
    const char *name;
    Params params;     // besides upload_url
    bool user_in_url;  // the credentials as user information of upload_url
    Target target;
    bool credentials_follow;  // the redirect's request carries an Authorization header
};
void PrintTo(const RedirectCase &c, std::ostream *os) { *os << c.name; }

class SecurityRedirect : public ::testing::TestWithParam<RedirectCase> {};

constexpr const char *kUser = "cam";
constexpr const char *kPassword = "pa55";

TEST_P(SecurityRedirect, CredentialsStayWithTheirOrigin) {
    REQUIRE_TEST_NETNS();
    const RedirectCase &c = GetParam();
    HttpPeer other(kOk, c.target == Target::kOtherHost ? kTestAddr6 : kTestAddr4);
    ASSERT_TRUE(other.ok());
    const bool same = c.target == Target::kSameOrigin;
    // The first server asks for the credentials, then redirects.
    HttpPeer first(std::string(R"({"routes": {"/start": {"status": 302, "location": ")") +
                   (same ? "/landing" : other.url("/landing")) +
                   R"(", "auth": {"scheme": "basic", "user": "cam", "password": "pa55"}},
                   "/landing": {"status": 200}}})");
    ASSERT_TRUE(first.ok());
    Params params = c.params;
    params["upload_url"] =
        c.user_in_url ? "http://cam:pa55@" + first.url("/start").substr(std::string("http://").size())
                      : first.url("/start");
    Notifier n("http", params);
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    const std::string authorization =
        "\r\nAuthorization: Basic " + base64(std::string(kUser) + ":" + kPassword) + "\r\n";
    auto first_reqs = first.requests();
    std::string landing;
    if (same) {
        ASSERT_FALSE(first_reqs.empty());
        landing = first_reqs.back();
        first_reqs.pop_back();
    } else {
        const auto recs = other.requests();
        ASSERT_EQ(recs.size(), 1u);
        landing = recs[0];
    }
    // The first server got the credentials with the request it redirected.
    ASSERT_FALSE(first_reqs.empty());
    EXPECT_NE(first_reqs.back().find(authorization), std::string::npos) << first_reqs.back();
    EXPECT_EQ(landing.rfind("GET /landing HTTP/1.1\r\n", 0), 0u) << landing;
    EXPECT_EQ(landing.find("Authorization:") != std::string::npos, c.credentials_follow) << landing;
}

const std::string kAuthorizationLine = "Authorization: Basic " + std::string("Y2FtOnBhNTU=");  // cam:pa55

INSTANTIATE_TEST_SUITE_P(Credentials, SecurityRedirect,
                         ::testing::Values(RedirectCase {"LoginToAnotherHost",
                                                         {{"login", kUser}, {"password", kPassword}},
                                                         false,
                                                         Target::kOtherHost,
                                                         false},
                                           RedirectCase {
                                               "UrlUserToAnotherHost", {}, true, Target::kOtherHost, false},
                                           // libcurl 7.88 leaves a custom Authorization line out on a
                                           // redirect to another origin as well.
                                           RedirectCase {"CustomAuthorizationLineToAnotherHost",
                                                         {{"http_headers", kAuthorizationLine}},
                                                         false,
                                                         Target::kOtherHost,
                                                         false},
                                           RedirectCase {"LoginToAnotherPort",
                                                         {{"login", kUser}, {"password", kPassword}},
                                                         false,
                                                         Target::kOtherPort,
                                                         false},
                                           RedirectCase {"CustomAuthorizationLineToAnotherPort",
                                                         {{"http_headers", kAuthorizationLine}},
                                                         false,
                                                         Target::kOtherPort,
                                                         false},
                                           // The same origin keeps them, so the checks above are not vacuous.
                                           RedirectCase {"LoginOnTheSameOrigin",
                                                         {{"login", kUser}, {"password", kPassword}},
                                                         false,
                                                         Target::kSameOrigin,
                                                         true},
                                           RedirectCase {"CustomAuthorizationLineOnTheSameOrigin",
                                                         {{"http_headers", kAuthorizationLine}},
                                                         false,
                                                         Target::kSameOrigin,
                                                         true}),
                         case_name<RedirectCase>);

TEST(SecurityRedirect, NonWebSchemesAreRefused) {
    REQUIRE_TEST_NETNS();
    FaultPeer mail(FaultPeer::Protocol::kSmtp, "{}");
    ASSERT_TRUE(mail.ok());
    // The redirect to ftp:// is a case of the HttpRedirects suite.
    const std::vector<std::string> locations {
        "smtp://198.18.0.1:" + mail.port_text() + "/", "file:///notify-test/file",
        "dict://198.18.0.1:" + mail.port_text() + "/d:x", "gopher://198.18.0.1:" + mail.port_text() + "/"};
    for (const auto &location : locations) {
        SCOPED_TRACE(location);
        HttpPeer peer(R"({"default": {"status": 302, "location": ")" + location + R"("}})");
        ASSERT_TRUE(peer.ok());
        Notifier n("http", {{"upload_url", peer.url("/r")}});
        ASSERT_TRUE(n.ok()) << n.create_error();
        auto r = send_and_wait(n);
        ASSERT_TRUE(r);
        EXPECT_TRUE(ended_with_error(*r, "Unsupported protocol (1)"));
        EXPECT_EQ(peer.requests().size(), 1u);
    }
    EXPECT_TRUE(mail.connections().empty());
}

// ---- a request with a body is never sent twice --------------------------------------

// Whether the plug-in refuses libcurl's second attempt of a request with a
// body through the pre-request callback (libcurl 7.80, src/curl_compat.h);
// with an older libcurl such a request opens a connection of its own.
bool refuses_resend() { return plugin_uses_option(kPrereqFunctionOption); }

struct ResendCase {
    const char *name;
    const char *method;  // "" for libcurl's default, GET
    bool refused;        // the second send ends at the refusal of a second attempt
};
void PrintTo(const ResendCase &c, std::ostream *os) { *os << c.name; }

class SecurityResend : public ::testing::TestWithParam<ResendCase> {};

// The server reads the request on the kept connection and closes it without
// a reply. libcurl would send it again on a new connection: for a request
// with a body the server may have acted on the first copy already, so the
// send fails instead, with the request received once. A GET is sent again.
// (Where a request with a body opens a connection of its own, libcurl never
// tries it twice: the send fails with libcurl's text.)
TEST_P(SecurityResend, ServerClosingAReusedConnectionGetsTheBodyOnce) {
    REQUIRE_TEST_NETNS();
    const ResendCase &c = GetParam();
    FaultPeer peer(FaultPeer::Protocol::kHttp, R"({"body": "ok"})");
    ASSERT_TRUE(peer.ok()) << peer.log();
    Params params {{"upload_url", peer.url("/once")}, {"body", "alarm={event_id}"}};
    if (*c.method != '\0')
        params["method"] = c.method;
    Notifier n("http", params);
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n, Params {{"TESSEL_EVENTID", "1"}});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;

    peer.set_script(R"({"fault": "close_before_reply"})");
    r = send_and_wait(n, Params {{"TESSEL_EVENTID", "2"}});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->has_error);
    EXPECT_EQ(r->code, HOST_ERR_SEND);
    const auto reqs = peer.requests();
    if (c.refused) {
        EXPECT_EQ(r->message, refuses_resend()
                                  ? "Connection closed before any reply; the request is not sent again"
                                  : "Server returned nothing (no headers, no data) (52)");
        ASSERT_EQ(reqs.size(), 2u);
        for (size_t i = 0; i < reqs.size(); ++i) {
            const std::string body = "alarm=" + std::to_string(i + 1);
            EXPECT_EQ(reqs[i].rfind(std::string(c.method) + " /once HTTP/1.1\r\n", 0), 0u) << reqs[i];
            EXPECT_EQ(reqs[i].substr(reqs[i].size() - body.size()), body) << reqs[i];
        }
        const auto conns = peer.connections();
        if (refuses_resend()) {
            // Both went out on the first connection; a later one carried nothing.
            for (size_t i = 1; i < conns.size(); ++i)
                EXPECT_EQ(conns[i].raw, "") << "connection " << i + 1;
        } else {
            ASSERT_EQ(conns.size(), 2u);
        }
    } else {
        EXPECT_EQ(r->message, "Server returned nothing (no headers, no data) (52)");
        ASSERT_EQ(reqs.size(), 3u);
        EXPECT_EQ(reqs[1], reqs[2]);
    }

    peer.set_script(R"({"body": "ok"})");
    r = send_and_wait(n, Params {{"TESSEL_EVENTID", "3"}});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
}

INSTANTIATE_TEST_SUITE_P(Methods, SecurityResend,
                         ::testing::Values(ResendCase {"Post", "POST", true}, ResendCase {"Put", "PUT", true},
                                           ResendCase {"Patch", "PATCH", true},
                                           ResendCase {"GetIsSentAgain", "", false}),
                         case_name<ResendCase>);

// The second request of an authentication round follows a reply: it is the
// protocol's own and goes out.
TEST(SecurityResend, PostAnsweredWithAChallengeIsSentWithCredentials) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(R"({"default": {"status": 200, "auth": {"scheme": "basic", "user": "cam", "password": "pw",
                     "realm": "r"}}})");
    ASSERT_TRUE(peer.ok());
    Notifier n("http", {{"upload_url", peer.url("/auth")},
                        {"method", "POST"},
                        {"body", "b"},
                        {"login", "cam"},
                        {"password", "pw"}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    const auto recs = peer.requests();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].find("\r\nAuthorization:"), std::string::npos) << recs[0];
    EXPECT_NE(recs[1].find("\r\nAuthorization: Basic "), std::string::npos) << recs[1];
    EXPECT_EQ(recs[1].substr(recs[1].size() - 3), "\r\nb") << recs[1];
}

// ---- descriptors a child inherits ------------------------------------------------------

// The link targets of this process's descriptors ("socket:[INODE]",
// "pipe:[INODE]", "anon_inode:[eventfd]", a path), with each one's number.
std::map<std::string, int> own_descriptors() {
    std::map<std::string, int> out;
    for (const auto &name : list_dir("/proc/self/fd", "")) {
        char link[256] = {0};
        const std::string path = "/proc/self/fd/" + name;
        if (readlink(path.c_str(), link, sizeof link - 1) > 0)
            out[link] = std::atoi(name.c_str());
    }
    return out;
}

// Whether fd is a TCP connection to port.
bool connected_to(int fd, int port) {
    sockaddr_storage peer {};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0)
        return false;
    if (peer.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in &>(peer).sin_port) == port;
    if (peer.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(peer).sin6_port) == port;
    return false;
}

// A child the host forks and executes after a send holds none of the
// descriptors the notifier's send opened, whatever their kind: not its kept
// connection, not the driver's wakeup descriptors. It lists its own.
TEST(SecurityDescriptors, ChildOfTheHostInheritsNoneOfThePlugInsDescriptors) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(kOk);
    ASSERT_TRUE(peer.ok());
    const auto before = own_descriptors();
    Notifier n("http", {{"upload_url", peer.url("/kept")}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    std::vector<std::string> added;
    int kept = 0;
    for (const auto &kv : own_descriptors()) {
        if (before.count(kv.first) != 0)
            continue;
        added.push_back(kv.first);
        kept += connected_to(kv.second, peer.port());
    }
    ASSERT_EQ(kept, 1) << "the kept connection";
    std::string listing;
    ASSERT_EQ(run_command({"ls", "-l", "/proc/self/fd/"}, &listing), 0) << listing;
    for (const auto &target : added)
        EXPECT_EQ(listing.find(target), std::string::npos) << target << "\n" << listing;
    EXPECT_EQ(peer.connection_count(), 1u);
}

}  // namespace
