// The rules by which the plug-in follows redirects, each shown with the
// servers' records of what arrived: no step down from https, no hop to a
// refused address (also through a proxy), the method and whole body kept
// except after 303, configured header lines only to the configured host
// (credential lines and the credentials only to its origin), cookies across
// hops, and the final response as the outcome. The fourth redirect is a case
// of the HttpRedirects suite; credentials to another host or port of the
// SecurityRedirect suite.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "http_peers.h"
#include "plugin_host.h"
#include "test_ca.h"
#include "text.h"
#include "tls_peers.h"

using namespace testsupport;

namespace {

// The header block of a recorded request (request line and header lines,
// each ended by CR LF) and its body.
std::string head_of(const std::string &record) {
    const size_t end = record.find("\r\n\r\n");
    return end == std::string::npos ? record : record.substr(0, end + 2);
}
std::string body_of(const std::string &record) {
    const size_t end = record.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : record.substr(end + 4);
}
bool has_line(const std::string &record, const std::string &line) {
    return head_of(record).find("\r\n" + line + "\r\n") != std::string::npos;
}
// Whether the header block has a line of this name (any case).
bool has_header(const std::string &record, const std::string &name) {
    std::string head = head_of(record);
    std::string wanted = "\r\n" + name + ":";
    for (auto *text : {&head, &wanted})
        for (char &ch : *text)
            ch = static_cast<char>(g_ascii_tolower(ch));
    return head.find(wanted) != std::string::npos;
}
std::string request_line(const std::string &record) { return record.substr(0, record.find("\r\n")); }

std::string redirect_route(int code, const std::string &location) {
    return R"({"status": )" + std::to_string(code) + R"(, "location": ")" + location + R"("})";
}

// The last request a peer recorded, or "" when it has none.
template <class Peer>
std::string last_record(const Peer &peer) {
    const auto recs = peer.requests();
    return recs.empty() ? std::string() : recs.back();
}

}  // namespace

// ---- no step down from https ------------------------------------------------------------

// Every followed code from an https URL to http, on the same host and on
// another: the send fails before the hop and the http servers see nothing,
// not even a connection. One case arrives at https by a redirect first.
TEST(RedirectRules, HttpsToHttpIsRefused) {
    REQUIRE_TEST_NETNS();
    TestCa ca;
    const ServerCert cert = ca.issue("notify-peer", {}, {kTestAddr4});
    CaPathScope scope(ca.ca_dir());
    HttpPeer same_host(R"({"default": {"status": 200}})");
    HttpPeer other_host(R"({"default": {"status": 200}})", kTestAddr6);
    ASSERT_TRUE(same_host.ok() && other_host.ok());
    HttpsPeer https(std::string(R"({"routes": {)") + R"("/301": )" +
                        redirect_route(301, same_host.url("/landing")) + "," + R"("/302": )" +
                        redirect_route(302, other_host.url("/landing")) + "," + R"("/303": )" +
                        redirect_route(303, same_host.url("/landing")) + "," + R"("/307": )" +
                        redirect_route(307, other_host.url("/landing")) + "," + R"("/308": )" +
                        redirect_route(308, same_host.url("/landing")) + "}}",
                    cert);
    ASSERT_TRUE(https.ok());
    HttpPeer upgrade(R"({"default": )" + redirect_route(301, https.url("/307")) + "}");
    ASSERT_TRUE(upgrade.ok());

    struct Case {
        const char *type;
        std::string url;
        std::string path_at_https;  // the request the https server got
    };
    const std::vector<Case> cases {
        {"https", https.url("/301"), "/301"},
        {"https", https.url("/302"), "/302"},
        {"https", https.url("/303"), "/303"},
        {"https", https.url("/307"), "/307"},
        {"https", https.url("/308"), "/308"},
        // The notification type does not matter, the URL's scheme does.
        {"http", https.url("/302"), "/302"},
        // http to https is followed; the step back down is not.
        {"http", upgrade.url("/start"), "/307"},
    };
    size_t https_requests = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.url);
        LogCapture logs;
        Notifier n(c.type, {{"upload_url", c.url},
                            {"method", "POST"},
                            {"body", "event={event_name}"},
                            {"http_headers", "X-Api-Key: k-123"}});
        ASSERT_TRUE(n.ok()) << n.create_error();
        auto r = send_and_wait(n, Params {{"TESSEL_EVENTNAME", "door"}});
        ASSERT_TRUE(r);
        ASSERT_TRUE(r->has_error);
        EXPECT_EQ(r->code, HOST_ERR_SEND);
        EXPECT_EQ(r->message, "Redirect from https to http refused");
        EXPECT_EQ(logs.count_exact(kLevelError, "Redirect from https to http refused"), 1u);
        ASSERT_TRUE(https.wait_requests(++https_requests));
        EXPECT_EQ(request_line(last_record(https)), "POST " + c.path_at_https + " HTTP/1.1");
    }
    EXPECT_EQ(upgrade.requests().size(), 1u);
    EXPECT_EQ(same_host.connection_count(), 0u);
    EXPECT_EQ(other_host.connection_count(), 0u);
}

// ---- no hop to a refused address, also through a proxy ----------------------------------

// Through a proxy the socket guard only sees the proxy's address: the hop's
// URL itself is judged. The proxy would fetch a loopback URL, as bare
// libcurl through it shows; the plug-in's hop never reaches the proxy.
TEST(RedirectRules, RefusedAddressIsNotFetchedThroughAProxy) {
    REQUIRE_TEST_NETNS();
    HttpPeer inside(R"({"default": {"status": 200, "body": "inside"}})", "127.0.0.1");
    ASSERT_TRUE(inside.ok());
    const std::string port = std::to_string(inside.port());
    HttpPeer outside(R"({"routes": {)"
                     R"("/numeric": )" +
                     redirect_route(302, "http://127.0.0.1:" + port + "/inside") + "," + R"("/name": )" +
                     redirect_route(307, "http://localhost:" + port + "/inside") + "," + R"("/hex": )" +
                     redirect_route(301, "http://0x7f.0.0.1:" + port + "/inside") + "," + R"("/mapped": )" +
                     redirect_route(308, "http://[::ffff:127.0.0.1]:" + port + "/inside") + "," +
                     R"("/short": )" + redirect_route(302, "http://127.1:" + port + "/inside") + "," +
                     R"("/decimal": )" + redirect_route(302, "http://2130706433:" + port + "/inside") + "," +
                     R"("/octal": )" + redirect_route(307, "http://0177.0.0.01:" + port + "/inside") + "," +
                     R"("/trailing-dot": )" + redirect_route(302, "http://localhost.:" + port + "/inside") +
                     "," + R"("/trailing-dot-number": )" +
                     redirect_route(302, "http://127.0.0.1.:" + port + "/inside") + "}}");
    ASSERT_TRUE(outside.ok());
    TinyProxy proxy("relay", "relay-pass", inside.port());
    ASSERT_TRUE(proxy.ok());
    const std::string proxy_url =
        "http://relay:relay-pass@" + proxy.addr() + ":" + std::to_string(proxy.port());

    // The proxy does fetch loopback URLs for bare libcurl.
    {
        CURL *h = curl_easy_init();
        ASSERT_NE(h, nullptr);
        curl_easy_setopt(h, CURLOPT_URL, ("http://127.0.0.1:" + port + "/control").c_str());
        curl_easy_setopt(h, CURLOPT_PROXY, proxy_url.c_str());
        curl_easy_setopt(
            h, CURLOPT_WRITEFUNCTION, +[](char *, size_t s, size_t n, void *) { return s * n; });
        const CURLcode code = curl_easy_perform(h);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(h);
        ASSERT_EQ(code, CURLE_OK) << curl_easy_strerror(code);
        ASSERT_EQ(status, 200);
        ASSERT_TRUE(inside.wait_requests(1));
        ASSERT_EQ(request_line(inside.requests()[0]), "GET /control HTTP/1.1");
    }
    const int inside_connections = static_cast<int>(inside.connection_count());

    size_t outside_requests = 0;
    for (const std::string path : {"/numeric", "/name", "/hex", "/mapped", "/short", "/decimal", "/octal",
                                   "/trailing-dot", "/trailing-dot-number"}) {
        SCOPED_TRACE(path);
        LogCapture logs;
        Notifier n("http", {{"upload_url", outside.url(path)},
                            {"proxy_host", proxy.addr()},
                            {"proxy_port", std::to_string(proxy.port())},
                            {"proxy_login", "relay"},
                            {"proxy_password", "relay-pass"}});
        ASSERT_TRUE(n.ok()) << n.create_error();
        auto r = send_and_wait(n);
        ASSERT_TRUE(r);
        ASSERT_TRUE(r->has_error);
        EXPECT_EQ(r->code, HOST_ERR_SEND);
        EXPECT_EQ(r->message, "Redirect to a refused address");
        EXPECT_EQ(logs.count_exact(kLevelError, "Redirect to a refused address"), 1u);
        // The first request went through the proxy.
        ASSERT_TRUE(outside.wait_requests(++outside_requests));
        // tinyproxy forwards in HTTP/1.0.
        EXPECT_EQ(request_line(last_record(outside)), "GET " + path + " HTTP/1.0");
    }
    EXPECT_EQ(inside.requests().size(), 1u);
    EXPECT_EQ(static_cast<int>(inside.connection_count()), inside_connections);
    EXPECT_EQ(proxy.log().find("/inside"), std::string::npos) << proxy.log();
}

// ---- no user information with a line break ----------------------------------------------

// A Location's user name reaches the next request as written: Digest quotes
// it into the Authorization line, where a line break would add a header
// line of its own. (A raw CR or LF ends the Location line itself, so it can
// come only percent-encoded.) Such a hop is never made, to another host or
// on the configured origin, where the target's own user information would
// be taken too; both landing places ask for Digest credentials. The clean
// user information of the last case is followed and answers the challenge,
// so the refusals are not for want of a hop.
TEST(RedirectRules, UserInformationWithALineBreakIsNeverTaken) {
    REQUIRE_TEST_NETNS();
    const std::string digest = R"("auth": {"scheme": "digest", "user": "cam", "password": "pw"})";
    HttpPeer landing(R"({"default": {"status": 200, )" + digest + "}}", kTestAddr6);
    ASSERT_TRUE(landing.ok());
    const std::string other = "[" + std::string(kTestAddr6) + "]:" + landing.port_text();
    const std::vector<std::pair<std::string, std::string>> refused {
        {"/user", "http://cam%0d%0aX-Injected:%20yes:pw@" + other + "/landing"},
        {"/password", "http://cam:pw%0D%0AX-Injected:%20yes@" + other + "/landing"},
        {"/line-feed", "http://cam%0aX-Injected:%20yes:pw@" + other + "/landing"},
        {"/carriage-return", "http://cam%0d:pw@" + other + "/landing"},
        {"/same-origin", "http://cam%0d%0aX-Injected:%20yes:pw@@SELF_AUTHORITY@/landing"},
    };
    std::string routes = R"({"routes": {"/clean": )" +
                         redirect_route(302, "http://cam:pw@" + other + "/landing") +
                         R"(, "/landing": {"status": 200, )" + digest + "}";
    for (const auto &[path, location] : refused)
        routes += R"(, ")" + path + R"(": )" + redirect_route(307, location);
    HttpPeer first(routes + "}}");
    ASSERT_TRUE(first.ok());

    size_t first_requests = 0;
    for (const auto &[path, location] : refused) {
        SCOPED_TRACE(path);
        LogCapture logs;
        Notifier n("http", {{"upload_url", first.url(path)}, {"method", "POST"}, {"body", "event=door"}});
        ASSERT_TRUE(n.ok()) << n.create_error();
        auto r = send_and_wait(n);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->has_error);
        EXPECT_EQ(r->code, HOST_ERR_SEND);
        EXPECT_EQ(r->message, "Redirect to a refused address");
        EXPECT_EQ(logs.count_exact(kLevelError, "Redirect to a refused address"), 1u);
        ASSERT_TRUE(first.wait_requests(++first_requests));
        const auto recs = first.requests();
        ASSERT_EQ(recs.size(), first_requests);
        EXPECT_EQ(recs.back(), "POST " + path + " HTTP/1.1\r\nHost: " + first.addr() + ":" +
                                   first.port_text() +
                                   "\r\nAccept: */*\r\nContent-Length: 10\r\n"
                                   "Content-Type: application/x-www-form-urlencoded\r\n\r\nevent=door");
    }
    EXPECT_EQ(landing.connection_count(), 0u);

    // The control: clean user information is followed, the Digest user name
    // is the Location's.
    Notifier n("http", {{"upload_url", first.url("/clean")}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    const auto recs = landing.requests();
    ASSERT_EQ(recs.size(), 2u);  // the challenge, then the answer
    EXPECT_FALSE(has_header(recs[0], "Authorization")) << recs[0];
    EXPECT_EQ(request_line(recs[1]), "GET /landing HTTP/1.1");
    EXPECT_NE(head_of(recs[1]).find("\r\nAuthorization: Digest username=\"cam\", "), std::string::npos)
        << recs[1];
}

// ---- the method and the body ----------------------------------------------------------------

struct BodyCase {
    const char *name;
    const char *method;
    int code;
};
void PrintTo(const BodyCase &c, std::ostream *os) { *os << c.name; }

class RedirectBody : public ::testing::TestWithParam<BodyCase> {};

// The landing server gets the same method, the same Content-Type and the
// whole body, byte for byte, as the server that redirected.
TEST_P(RedirectBody, KeepsTheMethodAndTheWholeBody) {
    REQUIRE_TEST_NETNS();
    const BodyCase &c = GetParam();
    HttpPeer peer(R"({"routes": {"/start": )" + redirect_route(c.code, "/landing") +
                  R"(, "/landing": {"status": 200}}})");
    ASSERT_TRUE(peer.ok());
    // Long enough for libcurl to send it in more than one piece.
    const std::string filler = std::string(20000, 'b') + "\r\n\x01{}&=%";
    LogCapture logs;
    Notifier n("http", {{"upload_url", peer.url("/start")},
                        {"method", c.method},
                        {"body", "{{\"event\":\"{event_name}\"}} " + filler},
                        {"http_headers", "Content-Type: application/json"}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n, Params {{"TESSEL_EVENTNAME", "door"}});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    const auto recs = peer.requests();
    ASSERT_EQ(recs.size(), 2u);
    const std::string body = "{\"event\":\"door\"} " + filler;
    for (const auto &rec : recs) {
        EXPECT_EQ(body_of(rec), body);
        EXPECT_TRUE(has_line(rec, "Content-Length: " + std::to_string(body.size()))) << head_of(rec);
        EXPECT_TRUE(has_line(rec, "Content-Type: application/json")) << head_of(rec);
    }
    EXPECT_EQ(request_line(recs[0]), std::string(c.method) + " /start HTTP/1.1");
    EXPECT_EQ(request_line(recs[1]), std::string(c.method) + " /landing HTTP/1.1");
    EXPECT_EQ(logs.count("Redirect 303"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Codes, RedirectBody,
                         ::testing::Values(BodyCase {"Post301", "POST", 301},
                                           BodyCase {"Post302", "POST", 302},
                                           BodyCase {"Post307", "POST", 307},
                                           BodyCase {"Post308", "POST", 308}, BodyCase {"Put301", "PUT", 301},
                                           BodyCase {"Put302", "PUT", 302}, BodyCase {"Put307", "PUT", 307},
                                           BodyCase {"Put308", "PUT", 308},
                                           BodyCase {"Patch302", "PATCH", 302}),
                         case_name<BodyCase>);

// 303 turns the next request into a GET without a body, logged once; a
// later redirect keeps the GET. A DELETE is not repeated either; a GET
// logs nothing.
TEST(RedirectRules, SeeOtherBecomesAGetWithoutBody) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(R"({"routes": {"/start": )" + redirect_route(303, "/next") + R"(, "/next": )" +
                  redirect_route(307, "/landing") + R"(, "/landing": {"status": 200}}})");
    ASSERT_TRUE(peer.ok());
    struct Case {
        const char *method;  // nullptr: no method parameter
        bool body;
        bool logged;
    };
    size_t seen = 0;
    for (const Case c :
         {Case {"POST", true, true}, Case {"PUT", true, true}, Case {"PATCH", true, true},
          Case {"DELETE", false, true}, Case {"GET", false, false}, Case {nullptr, false, false}}) {
        SCOPED_TRACE(c.method != nullptr ? c.method : "(no method)");
        LogCapture logs;
        Params params {
            {"upload_url", peer.url("/start")}, {"body", "event=door"}, {"http_headers", "X-Api-Key: k-123"}};
        if (c.method != nullptr)
            params["method"] = c.method;
        Notifier n("http", params);
        ASSERT_TRUE(n.ok()) << n.create_error();
        auto r = send_and_wait(n);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_error) << r->message;
        ASSERT_TRUE(peer.wait_requests(seen + 3));
        const auto recs = peer.requests();
        ASSERT_EQ(recs.size(), seen + 3);
        const std::string method = c.method != nullptr ? c.method : "GET";
        EXPECT_EQ(request_line(recs[seen]), method + " /start HTTP/1.1");
        EXPECT_EQ(body_of(recs[seen]), c.body ? "event=door" : "");
        for (size_t i = seen + 1; i < seen + 3; ++i) {
            EXPECT_EQ(request_line(recs[i]),
                      std::string(i == seen + 1 ? "GET /next" : "GET /landing") + " HTTP/1.1");
            EXPECT_EQ(body_of(recs[i]), "");
            EXPECT_FALSE(has_header(recs[i], "Content-Length")) << head_of(recs[i]);
            EXPECT_FALSE(has_header(recs[i], "Content-Type")) << head_of(recs[i]);
            // The same host: the other configured lines go along.
            EXPECT_TRUE(has_line(recs[i], "X-Api-Key: k-123")) << head_of(recs[i]);
        }
        EXPECT_EQ(logs.count_exact(kLevelInfo, "Redirect 303 followed with GET: " + peer.url("/next")),
                  c.logged ? 1u : 0u);
        EXPECT_EQ(logs.count("Redirect 303"), c.logged ? 1u : 0u);
        seen += 3;
    }
}

// ---- header lines and credentials ------------------------------------------------------------

enum class Landing {
    kSameOrigin,     // a path on the first server
    kOtherPort,      // the same address, another port
    kHttpsSameHost,  // https on the same address, another port
    kOtherHost,      // the other test address
};

struct HeaderCase {
    const char *name;
    Landing landing;
    const char *method;
    bool lines;        // X-Api-Key and X-Trace arrive
    bool credentials;  // the Authorization, Proxy-Authorization and Cookie lines arrive
    bool content_type;
    bool warning;  // "Redirect to another host, ..."
};
void PrintTo(const HeaderCase &c, std::ostream *os) { *os << c.name; }

class RedirectHeaders : public ::testing::TestWithParam<HeaderCase> {};

constexpr const char *kConfiguredLines =
    "X-Api-Key: k-123\nAuthorization: Bearer tok-9\nX-Trace: t1\nProxy-Authorization: Basic cHg6cHc=\n"
    "Cookie: session=s-5\nContent-Type: application/json";
const std::vector<std::string> kPlainLines {"X-Api-Key: k-123", "X-Trace: t1"};
const std::vector<std::string> kCredentialLines {
    "Authorization: Bearer tok-9", "Proxy-Authorization: Basic cHg6cHc=", "Cookie: session=s-5"};

// The first server redirects; the landing server records what the hop
// carried.
TEST_P(RedirectHeaders, GoOnlyWhereTheirRuleAllows) {
    REQUIRE_TEST_NETNS();
    const HeaderCase &c = GetParam();
    TestCa ca;
    const ServerCert cert = ca.issue("notify-peer", {}, {kTestAddr4});
    CaPathScope scope(ca.ca_dir());
    const char *kOk = R"({"default": {"status": 200}})";
    HttpPeer other_port(kOk);
    HttpPeer other_host(kOk, kTestAddr6);
    HttpsPeer https(kOk, cert);
    ASSERT_TRUE(other_port.ok() && other_host.ok() && https.ok());
    std::string location = "/landing";
    if (c.landing == Landing::kOtherPort)
        location = other_port.url("/landing");
    if (c.landing == Landing::kHttpsSameHost)
        location = https.url("/landing");
    if (c.landing == Landing::kOtherHost)
        location = other_host.url("/landing");
    HttpPeer first(R"({"routes": {"/start": )" + redirect_route(307, location) +
                   R"(, "/landing": {"status": 200}}})");
    ASSERT_TRUE(first.ok());
    LogCapture logs;
    Notifier n("http", {{"upload_url", first.url("/start")},
                        {"method", c.method},
                        {"body", "event=door"},
                        {"http_headers", kConfiguredLines}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;

    auto first_recs = first.requests();
    std::string landing;
    switch (c.landing) {
    case Landing::kSameOrigin:
        ASSERT_FALSE(first_recs.empty());
        landing = first_recs.back();
        first_recs.pop_back();
        break;
    case Landing::kOtherPort:
        landing = last_record(other_port);
        break;
    case Landing::kHttpsSameHost:
        landing = last_record(https);
        break;
    case Landing::kOtherHost:
        landing = last_record(other_host);
        break;
    }
    ASSERT_FALSE(landing.empty());
    EXPECT_EQ(request_line(landing), std::string(c.method) + " /landing HTTP/1.1");
    // The redirected request carried every line.
    ASSERT_EQ(first_recs.size(), 1u);
    for (const auto &line : kPlainLines)
        EXPECT_TRUE(has_line(first_recs[0], line)) << line;
    for (const auto &line : kCredentialLines)
        EXPECT_TRUE(has_line(first_recs[0], line)) << line;

    for (const auto &line : kPlainLines)
        EXPECT_EQ(has_line(landing, line), c.lines) << line << "\n" << landing;
    for (const auto &line : kCredentialLines)
        EXPECT_EQ(has_line(landing, line), c.credentials) << line << "\n" << landing;
    if (!c.credentials) {
        EXPECT_FALSE(has_header(landing, "Authorization")) << landing;
        EXPECT_FALSE(has_header(landing, "Cookie")) << landing;
    }
    EXPECT_EQ(has_line(landing, "Content-Type: application/json"), c.content_type) << landing;
    EXPECT_EQ(body_of(landing), c.content_type ? "event=door" : "");
    const std::string warning =
        "Redirect to another host, configured header lines not sent: [" + std::string(kTestAddr6) + "]";
    EXPECT_EQ(logs.count_exact(kLevelWarning, warning), c.warning ? 1u : 0u);
    EXPECT_EQ(logs.count("configured header lines not sent"), c.warning ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Hops, RedirectHeaders,
    ::testing::Values(
        HeaderCase {"SameOrigin", Landing::kSameOrigin, "POST", true, true, true, false},
        HeaderCase {"SameHostOtherPort", Landing::kOtherPort, "POST", true, false, true, false},
        HeaderCase {"SameHostOverHttps", Landing::kHttpsSameHost, "POST", true, false, true, false},
        HeaderCase {"OtherHostWithBody", Landing::kOtherHost, "POST", false, false, true, true},
        // Without a body, not even Content-Type goes along.
        HeaderCase {"OtherHostWithoutBody", Landing::kOtherHost, "GET", false, false, false, true},
        HeaderCase {"SameHostOtherPortWithoutBody", Landing::kOtherPort, "DELETE", true, false, false,
                    false}),
    case_name<HeaderCase>);

// A redirect on the configured origin keeps the URL's user information,
// whether the target is written relative or in full: both servers ask for
// it and get it.
TEST(RedirectRules, UserInformationStaysOnTheSameOrigin) {
    REQUIRE_TEST_NETNS();
    TestCa ca;
    const ServerCert cert = ca.issue("notify-peer", {}, {kTestAddr4});
    CaPathScope scope(ca.ca_dir());
    const std::string auth = R"("auth": {"scheme": "basic", "user": "cam", "password": "pa55"})";
    HttpsPeer peer(R"({"routes": {"/relative": {"status": 302, "location": "/landing", )" + auth +
                       R"(}, "/absolute": {"status": 307, "location": "@SELF@/landing", )" + auth +
                       R"(}, "/landing": {"status": 200, )" + auth + "}}}",
                   cert);
    ASSERT_TRUE(peer.ok());
    for (const std::string path : {"/relative", "/absolute"}) {
        SCOPED_TRACE(path);
        const std::string rest = peer.url(path).substr(std::string("https://").size());
        Notifier n("https", {{"upload_url", "https://cam:pa55@" + rest}});
        ASSERT_TRUE(n.ok()) << n.create_error();
        auto r = send_and_wait(n);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_error) << r->message;
        const std::string landing = last_record(peer);
        EXPECT_EQ(request_line(landing), "GET /landing HTTP/1.1");
        EXPECT_TRUE(has_line(landing, "Authorization: Basic " + base64("cam:pa55"))) << landing;
    }
}

// ---- cookies and the outcome -----------------------------------------------------------------

// A cookie that the redirecting server sets goes with the next hop to its
// host, and to no other host. Without configured header lines, going to
// another host is no news.
TEST(RedirectRules, CookiesOfTheFirstHopReachTheSecond) {
    REQUIRE_TEST_NETNS();
    HttpPeer other(R"({"default": {"status": 200}})", kTestAddr6);
    ASSERT_TRUE(other.ok());
    HttpPeer peer(
        R"({"routes": {"/start": {"status": 302, "location": "/landing", "set_cookie": ["sid=abc; Path=/"]},
                     "/landing": )" +
        redirect_route(302, other.url("/away")) + "}}");
    ASSERT_TRUE(peer.ok());
    LogCapture logs;
    Notifier n("http", {{"upload_url", peer.url("/start")}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    EXPECT_EQ(logs.count("configured header lines not sent"), 0u);
    const auto recs = peer.requests();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_FALSE(has_header(recs[0], "Cookie")) << recs[0];
    EXPECT_EQ(request_line(recs[1]), "GET /landing HTTP/1.1");
    EXPECT_TRUE(has_line(recs[1], "Cookie: sid=abc")) << recs[1];
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_FALSE(has_header(other.requests()[0], "Cookie")) << other.requests()[0];
}

// The outcome is the last response's alone: its header block is the error
// text, without the redirects before it. A redirect without a Location is
// that last response.
TEST(RedirectRules, TheLastResponseIsTheOutcome) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(R"({"routes": {
        "/start": {"status": 302, "location": "/fail", "headers": [["X-Hop", "first"]]},
        "/fail": {"status": 503, "headers": [["X-Hop", "last"]]},
        "/nowhere": {"status": 302, "headers": [["X-Hop", "only"]]}}})");
    ASSERT_TRUE(peer.ok());
    struct Case {
        const char *path;
        std::string message;
        size_t requests;
    };
    const std::vector<Case> cases {
        {"/start", "HTTP/1.1 503 Service Unavailable\r\nX-Hop: last\r\nContent-Length: 0\r\n\r\n", 2},
        {"/nowhere", "HTTP/1.1 302 Found\r\nX-Hop: only\r\nContent-Length: 0\r\n\r\n", 1},
    };
    size_t seen = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        Notifier n("http", {{"upload_url", peer.url(c.path)}});
        ASSERT_TRUE(n.ok()) << n.create_error();
        auto r = send_and_wait(n);
        ASSERT_TRUE(r);
        ASSERT_TRUE(r->has_error);
        EXPECT_EQ(r->code, HOST_ERR_SEND);
        EXPECT_EQ(r->message, c.message);
        seen += c.requests;
        EXPECT_EQ(peer.requests().size(), seen);
    }
}
