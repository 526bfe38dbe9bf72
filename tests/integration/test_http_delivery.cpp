// HTTP delivery against the scriptable peer: how response codes become
// outcomes, redirects, methods and bodies, header lines, the request URL,
// cookies and server authentication, each checked in the bytes the peer got.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http_peers.h"
#include "outcomes.h"
#include "plugin_host.h"

using namespace testsupport;

namespace {

// The line carries its own CR LF, so callers can join it straight to the next header line. The
// port is part of it because libcurl leaves it out only when it is the scheme's default.
std::string host_line(const HttpPeer &peer) {
    return "Host: " + peer.addr() + ":" + std::to_string(peer.port()) + "\r\n";
}

// The script of a peer that answers every request with status.
std::string status_script(int status) { return R"({"default": {"status": )" + std::to_string(status) + "}}"; }

}  // namespace

// Of the 2xx codes tried in this suite, only these two end without an error record; 201 and 202
// fail in the next test.
TEST(HttpOutcome, SuccessCodesEndWithoutErrorRecord) {
    REQUIRE_TEST_NETNS();
    for (int status : {200, 204}) {
        SCOPED_TRACE(status);
        HttpPeer peer(status_script(status));
        ASSERT_TRUE(peer.ok());
        // Declared before the notifier, so the capture also sees what is logged while the notifier
        // is created, and is destroyed after it.
        LogCapture logs;
        Notifier n("http", {{"upload_url", peer.url("/event")}});
        ASSERT_TRUE(n.ok()) << n.create_error();
        auto r = send_and_wait(n);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->state, PLUGIN_STATE_FINISHED);
        EXPECT_FALSE(r->has_error) << r->message;
        EXPECT_FALSE(logs.contains("Server returned error"));
        // Exactly one request: a success must not be sent twice.
        EXPECT_EQ(peer.requests().size(), 1u);
    }
}

// 201 and 202 count as failures here, although HTTP itself calls them successes. The error text is
// the whole header block, including the blank line that ends it, so the peer's reply has to be
// known byte for byte.
TEST(HttpOutcome, OtherCodesFailWithTheReceivedHeaders) {
    REQUIRE_TEST_NETNS();
    struct Case {
        int status;
        std::string headers;  // exactly what the peer sends, and so the outcome text
    };
    const std::vector<Case> cases {
        {201, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"},
        {202, "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n"},
        {500, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"},
        {503, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        HttpPeer peer(status_script(c.status));
        ASSERT_TRUE(peer.ok());
        LogCapture logs;
        Notifier n("http", {{"upload_url", peer.url("/event")}});
        ASSERT_TRUE(n.ok()) << n.create_error();
        auto r = send_and_wait(n);
        ASSERT_TRUE(r);
        EXPECT_TRUE(ended_with_error(*r, c.headers));
        // The failure travels in the error record alone; it must not be reported a second time in
        // the log.
        EXPECT_FALSE(logs.contains("Server returned error"));
    }
}

// These codes finish without an error record and leave one warning instead. 501 and 505 belong to
// this group, while 500 and 503 take the error path of the test above, so the rule is not simply
// 4xx against 5xx. 499 stands at the upper edge of the 4xx range.
TEST(HttpOutcome, ClientErrorsAndTwoServerCodesAreOnlyLogged) {
    REQUIRE_TEST_NETNS();
    struct Case {
        int status;
        const char *status_line;
    };
    const std::vector<Case> cases {
        {400, "HTTP/1.1 400 Bad Request"},
        {404, "HTTP/1.1 404 Not Found"},
        {499, "HTTP/1.1 499 Status"},
        {501, "HTTP/1.1 501 Not Implemented"},
        {505, "HTTP/1.1 505 HTTP Version Not Supported"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        HttpPeer peer(status_script(c.status));
        ASSERT_TRUE(peer.ok());
        // The log shows the configured URL without its user information.
        const std::string shown = peer.url("/missing");
        const std::string configured = "http://someone:secret@" + shown.substr(std::string("http://").size());
        LogCapture logs;
        Notifier n("http", {{"upload_url", configured}});
        ASSERT_TRUE(n.ok()) << n.create_error();
        auto r = send_and_wait(n);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_error) << r->message;
        // The match is on the complete line and must occur once, so a second warning for the same
        // send fails the test as well.
        EXPECT_EQ(logs.count_exact(kLevelWarning, http_refusal_line(c.status, c.status_line, shown)), 1u);
        // Searches everything captured since before the notifier was created, not just the refusal
        // line, so a password logged at set-up would be found too.
        EXPECT_FALSE(logs.contains("secret"));
    }
}

// The number in brackets is libcurl's result code. Two texts mislead at first sight: a malformed
// status line is taken for an HTTP/0.9 reply, which libcurl does not accept by default and reports
// as an unsupported protocol, and a header line over its limit is reported as "Out of memory"
// although memory has not run out.
TEST(HttpOutcome, BrokenRepliesFailWithLibcurlsText) {
    REQUIRE_TEST_NETNS();
    struct Case {
        const char *fault;
        const char *message;  // libcurl 7.88's texts; nullptr: no error record
    };
    const std::vector<Case> cases {
        {"close_before_reply", "Server returned nothing (no headers, no data) (52)"},
        {"close_in_status", "Server returned nothing (no headers, no data) (52)"},
        // libcurl 7.88 takes a complete status line followed by a closed
        // connection as a finished 200 reply.
        {"close_in_headers", nullptr},
        {"close_in_body", "Transferred a partial file (18)"},
        {"malformed_status", "Unsupported protocol (1)"},
        // A header line beyond libcurl's 100 KB limit for one header.
        {"huge_headers", "Out of memory (27)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        // The ten-byte body matters for "close_in_body": there has to be something to cut short.
        // The fault name is spliced into the JSON between two raw strings.
        HttpPeer peer(std::string(R"({"default": {"status": 200, "body": "0123456789", "fault": ")") +
                      c.fault + R"("}})");
        ASSERT_TRUE(peer.ok());
        Notifier n("http", {{"upload_url", peer.url("/event")}});
        ASSERT_TRUE(n.ok()) << n.create_error();
        auto r = send_and_wait(n);
        ASSERT_TRUE(r);
        // Without a message the reply counts as a success, and there is no text to compare.
        if (c.message == nullptr) {
            EXPECT_FALSE(r->has_error) << r->message;
            continue;
        }
        EXPECT_TRUE(ended_with_error(*r, c.message));
    }
}

// The status 500 is needed to see the capture at all, since the received headers become the error
// message. The 90000-byte line stays under libcurl's own limit, so the transfer itself succeeds
// and the cut comes from the notifier.
TEST(HttpOutcome, LargeReplyHeadersAreCappedAt64Kilobytes) {
    REQUIRE_TEST_NETNS();
    // libcurl accepts a 90 KB header line; the capture keeps its first 64 KB
    // and drops the rest, so that many replies cannot grow it without bound.
    HttpPeer peer(R"({"default": {"status": 500, "headers": [["X-First", "1"]],
                     "fault": "huge_headers", "huge_size": 90000}})");
    ASSERT_TRUE(peer.ok());
    Notifier n("http", {{"upload_url", peer.url("/event")}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->has_error);
    const std::string whole =
        "HTTP/1.1 500 Internal Server Error\r\nX-First: 1\r\nX-Huge: " + std::string(90000, 'h') +
        "\r\nContent-Length: 0\r\n\r\n";
    const std::string expected = whole.substr(0, 64 * 1024);
    // The size is checked by itself, and the text through EXPECT_TRUE, so that a mismatch prints a
    // number and 80 characters instead of two 64 KB strings.
    EXPECT_EQ(r->message.size(), expected.size());
    EXPECT_TRUE(r->message == expected) << testing::PrintToString(r->message.substr(0, 80));
    // The same notifier goes on working.
    auto again = send_and_wait(n);
    ASSERT_TRUE(again);
    // An error is the right result here: the peer still answers 500. What counts is that the
    // second send finishes and reports.
    EXPECT_TRUE(again->has_error);
}

// Three redirects make four requests: /r1, /r2, /r3 and /final. The codes differ on purpose, so
// that 301, 302 and 307 are all shown to be followed, and the locations are relative, so each is
// resolved against the peer's own address.
TEST(HttpRedirects, FollowsUpToThree) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(R"({"routes": {
        "/r1": {"status": 302, "location": "/r2"},
        "/r2": {"status": 301, "location": "/r3"},
        "/r3": {"status": 307, "location": "/final"},
        "/final": {"status": 200}}})");
    ASSERT_TRUE(peer.ok());
    Notifier n("http", {{"upload_url", peer.url("/r1")}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    const auto recs = peer.requests();
    ASSERT_EQ(recs.size(), 4u);
    // rfind with position 0 can match only at the very start, which makes this a "starts with"
    // check.
    EXPECT_EQ(recs[3].rfind("GET /final HTTP/1.1\r\n", 0), 0u) << recs[3];
}

// One hop more than the test above. The peer still gets /r1 to /r4, because the limit is reached
// only when the reply to /r4 asks for a fourth redirect. The expected text is libcurl's detailed
// message, which has no result code in brackets.
TEST(HttpRedirects, FourthRedirectFails) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(R"({"routes": {
        "/r1": {"status": 302, "location": "/r2"},
        "/r2": {"status": 302, "location": "/r3"},
        "/r3": {"status": 302, "location": "/r4"},
        "/r4": {"status": 302, "location": "/final"},
        "/final": {"status": 200}}})");
    ASSERT_TRUE(peer.ok());
    Notifier n("http", {{"upload_url", peer.url("/r1")}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_TRUE(ended_with_error(*r, "Maximum (3) redirects followed"));
    EXPECT_EQ(peer.requests().size(), 4u);  // /final is never asked for
}

// A server's Location header must not make the notifier speak another protocol. The redirect is
// refused for its scheme, with libcurl's code 1, and not because the ftp address failed to answer.
TEST(HttpRedirects, OnlyHttpSchemesAreFollowed) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(R"({"default": {"status": 302, "location": "ftp://198.18.0.1/file"}})");
    ASSERT_TRUE(peer.ok());
    Notifier n("http", {{"upload_url", peer.url("/r1")}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n);
    ASSERT_TRUE(r);
    EXPECT_TRUE(ended_with_error(*r, "Unsupported protocol (1)"));
}

// Method names are matched by case: "post" goes out as written but is not treated as POST, so it
// carries no body. An absent method means GET.
TEST(HttpRequest, MethodsCarryABodyOnlyForPostPutPatch) {
    REQUIRE_TEST_NETNS();
    struct Case {
        std::string method;  // empty: no "method" parameter
        bool body_sent;
        std::string request_method;
    };
    const std::vector<Case> cases {
        {"", false, "GET"},       {"GET", false, "GET"},       {"POST", true, "POST"},  {"PUT", true, "PUT"},
        {"PATCH", true, "PATCH"}, {"DELETE", false, "DELETE"}, {"post", false, "post"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method);
        HttpPeer peer(status_script(200));
        ASSERT_TRUE(peer.ok());
        // A body template is configured in every case, so where no body is sent the method is the
        // reason, not a missing template.
        Params params {{"upload_url", peer.url("/m")}, {"body", "name={event_name}&x=1"}};
        // An empty string stands for leaving the parameter out, which is a different configuration
        // from passing an empty method.
        if (!c.method.empty())
            params["method"] = c.method;
        Notifier n("http", params);
        ASSERT_TRUE(n.ok()) << n.create_error();
        auto r = send_and_wait(n, Params {{"TESSEL_EVENTNAME", "door"}});
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_error) << r->message;
        const auto recs = peer.requests();
        ASSERT_EQ(recs.size(), 1u);
        // The complete request is compared, so an additional header or a changed order fails too.
        // Content-Length is 13 because the template expands to "name=door&x=1": nine characters
        // for "name=door" and four for "&x=1".
        std::string expected = c.request_method + " /m HTTP/1.1\r\n" + host_line(peer) + "Accept: */*\r\n";
        if (c.body_sent)
            expected +=
                "Content-Length: 13\r\n"
                "Content-Type: application/x-www-form-urlencoded\r\n\r\n"
                "name=door&x=1";
        else
            expected += "\r\n";
        EXPECT_EQ(recs[0], expected);
    }
}

// Without a body template the request still goes out as a proper POST with
// an empty body (never a body left over from an earlier send).
TEST(HttpRequest, PostWithoutBodyTemplateSendsAnEmptyBody) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(status_script(200));
    ASSERT_TRUE(peer.ok());
    Notifier n("http", {{"upload_url", peer.url("/m")}, {"method", "POST"}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    // Two sends through one notifier: only the second could show data left over from the first.
    for (int i = 0; i < 2; ++i) {
        auto r = send_and_wait(n);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_error) << r->message;
    }
    const auto recs = peer.requests();
    ASSERT_EQ(recs.size(), 2u);
    for (const auto &rec : recs)
        EXPECT_EQ(rec, "POST /m HTTP/1.1\r\n" + host_line(peer) +
                           "Accept: */*\r\n"
                           "Content-Length: 0\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\n\r\n");
}

// Once "http_headers" is given, even if empty, the request gets a Content-Type: the caller's own,
// found whatever its case or position, or else text/plain added after the caller's lines. CR, LF
// and CR LF each end a line and empty lines vanish, so "\r\n\n\r" gives no header at all, just the
// default.
TEST(HttpRequest, HeaderLinesAndTheDefaultContentType) {
    REQUIRE_TEST_NETNS();
    struct Case {
        const char *name;
        // Tells an absent parameter from an empty one. The string alone cannot, and the two give
        // different requests.
        bool has_headers;
        std::string headers;   // the "http_headers" parameter
        std::string expected;  // header lines after Accept
    };
    const std::vector<Case> cases {
        {"absent", false, "", ""},
        {"empty", true, "", "Content-Type: text/plain\r\n"},
        {"only line ends", true, "\r\n\n\r", "Content-Type: text/plain\r\n"},
        {"two lines with CR LF", true, "X-One: 1\r\nX-Two: two words\r\n",
         "X-One: 1\r\nX-Two: two words\r\nContent-Type: text/plain\r\n"},
        {"bare CR and LF", true, "X-One: 1\rX-Two: 2\nX-Three: 3",
         "X-One: 1\r\nX-Two: 2\r\nX-Three: 3\r\nContent-Type: text/plain\r\n"},
        {"own content type in lower case", true, "content-type: application/json\nX-A: b",
         "content-type: application/json\r\nX-A: b\r\n"},
        {"own content type not first", true, "X-A: b\nCONTENT-TYPE: text/csv",
         "X-A: b\r\nCONTENT-TYPE: text/csv\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HttpPeer peer(status_script(200));
        ASSERT_TRUE(peer.ok());
        Params params {{"upload_url", peer.url("/h")}};
        if (c.has_headers)
            params["http_headers"] = c.headers;
        Notifier n("http", params);
        ASSERT_TRUE(n.ok()) << n.create_error();
        auto r = send_and_wait(n);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_error) << r->message;
        const auto recs = peer.requests();
        ASSERT_EQ(recs.size(), 1u);
        // The blank line is added here, so the expected strings hold header lines only; "absent"
        // leaves nothing between Accept and the end of the headers.
        EXPECT_EQ(recs[0], "GET /h HTTP/1.1\r\n" + host_line(peer) + "Accept: */*\r\n" + c.expected + "\r\n");
    }
}

// For a method with a body the default would be the form type, and two Content-Type lines would
// contradict each other. The outer braces of the JSON template are no placeholder and survive the
// expansion, which leaves {"event":"motion"}, 18 bytes long.
TEST(HttpRequest, OwnContentTypeReplacesTheFormTypeOfABody) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(status_script(200));
    ASSERT_TRUE(peer.ok());
    Notifier n("http", {{"upload_url", peer.url("/j")},
                        {"method", "PUT"},
                        {"http_headers", "Content-Type: application/json"},
                        {"body", R"({"event":"{event_name}"})"}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    auto r = send_and_wait(n, Params {{"TESSEL_EVENTNAME", "motion"}});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
    const auto recs = peer.requests();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0], "PUT /j HTTP/1.1\r\n" + host_line(peer) +
                           "Accept: */*\r\n"
                           "Content-Type: application/json\r\n"
                           "Content-Length: 18\r\n\r\n"
                           R"({"event":"motion"})");
}

// The message is expanded and percent-encoded as one value. The parameters are split at "&" and
// each value is decoded and encoded again: "%41" becomes "A", "x%20y" stays as it is, and "+" is a
// literal plus sign, sent as "%2B". Items that are not exactly one name and one value are dropped,
// so "&k=%41&&flag&v=a=b" leaves only "k=A". A message that expands to nothing still sends
// "Message=".
TEST(HttpRequest, QueryStringCarriesMessageAndParameters) {
    REQUIRE_TEST_NETNS();
    struct Case {
        const char *name;
        Params params;       // besides upload_url (path /q, or given as "path")
        std::string target;  // the request target the peer must see
    };
    const std::vector<Case> cases {
        {"message and parameters",
         {{"message", "Alarm {event_name}"}, {"parameters", "a=1&b=x%20y&id={event_id}&p=x+y"}},
         "/q?Message=Alarm%20door%201&a=1&b=x%20y&id=42&p=x%2By"},
        {"parameters only", {{"parameters", "&k=%41&&flag&v=a=b"}}, "/q?k=A"},
        {"message only", {{"message", "caf\xc3\xa9 & more"}}, "/q?Message=caf%C3%A9%20%26%20more"},
        // The URL's own query is continued with "&"; a fragment is never sent,
        // and the query goes before it rather than into it.
        {"existing query", {{"path", "/q?x=1"}, {"message", "m"}}, "/q?x=1&Message=m"},
        {"query and fragment",
         {{"path", "/q?x=1#top"}, {"message", "m"}, {"parameters", "a=1"}},
         "/q?x=1&Message=m&a=1"},
        {"fragment with a question mark", {{"path", "/q#a?b"}, {"parameters", "a=1"}}, "/q?a=1"},
        {"empty expansion", {{"message", "{trigger}"}}, "/q?Message="},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HttpPeer peer(status_script(200));
        ASSERT_TRUE(peer.ok());
        Params params = c.params;
        std::string path = "/q";
        // "path" is this table's own key, not a notifier parameter. It has to be taken out of the
        // copy before the notifier is created.
        if (params.count("path") != 0) {
            path = params["path"];
            params.erase("path");
        }
        params["upload_url"] = peer.url(path);
        Notifier n("http", params);
        ASSERT_TRUE(n.ok()) << n.create_error();
        auto r = send_and_wait(n, Params {{"TESSEL_EVENTNAME", "door 1"}, {"TESSEL_EVENTID", "42"}});
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_error) << r->message;
        const auto recs = peer.requests();
        ASSERT_EQ(recs.size(), 1u);
        // Only the request line is compared; the text up to the first CR LF holds the method,
        // target and version.
        EXPECT_EQ(recs[0].substr(0, recs[0].find("\r\n")), "GET " + c.target + " HTTP/1.1");
    }
}

// The cookie store belongs to the notifier and outlives a single send. Only name and value go back
// to the server; the Path attribute merely decides which requests get the cookie.
TEST(HttpRequest, CookiesAreKeptAcrossSends) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(R"({"default": {"status": 200, "set_cookie": ["session=abc123; Path=/"]}})");
    ASSERT_TRUE(peer.ok());
    Notifier n("http", {{"upload_url", peer.url("/c")}});
    ASSERT_TRUE(n.ok()) << n.create_error();
    for (int i = 0; i < 2; ++i) {
        auto r = send_and_wait(n);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_error) << r->message;
    }
    const auto recs = peer.requests();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].find("Cookie:"), std::string::npos) << recs[0];
    EXPECT_EQ(recs[1], "GET /c HTTP/1.1\r\n" + host_line(peer) +
                           "Accept: */*\r\n"
                           "Cookie: session=abc123\r\n\r\n");
}

// Each round creates and destroys its own notifier against the same peer. A cookie store shared
// across the process would show up in the second request.
TEST(HttpRequest, CookiesAreNotSharedBetweenNotifiers) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(R"({"default": {"status": 200, "set_cookie": ["session=abc123; Path=/"]}})");
    ASSERT_TRUE(peer.ok());
    for (int i = 0; i < 2; ++i) {
        Notifier n("http", {{"upload_url", peer.url("/c")}});
        ASSERT_TRUE(n.ok()) << n.create_error();
        auto r = send_and_wait(n);
        ASSERT_TRUE(r);
    }
    for (const auto &rec : peer.requests())
        EXPECT_EQ(rec.find("Cookie:"), std::string::npos) << rec;
}

// The password contains a colon on purpose. Login and password are separate parameters, so the
// colon must not be taken for the divider between them.
TEST(HttpAuth, BasicAndDigestWithLoginAndPassword) {
    REQUIRE_TEST_NETNS();
    for (const char *scheme_text : {"basic", "digest"}) {
        const std::string scheme = scheme_text;
        SCOPED_TRACE(scheme);
        HttpPeer peer(R"({"default": {"status": 200, "auth": {"scheme": ")" + scheme +
                      R"(", "user": "cam", "password": "s3cret:x", "realm": "events"}}})");
        ASSERT_TRUE(peer.ok());
        Notifier n("http", {{"upload_url", peer.url("/auth")}, {"login", "cam"}, {"password", "s3cret:x"}});
        ASSERT_TRUE(n.ok()) << n.create_error();
        auto r = send_and_wait(n);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_error) << r->message;
        const auto recs = peer.requests();
        ASSERT_EQ(recs.size(), 2u);  // the challenge, then the authorised request
        // Credentials are held back until the server has asked for them and named its scheme.
        EXPECT_EQ(recs[0].find("Authorization:"), std::string::npos) << recs[0];
        // Basic encodes just the login and password, so its header is the same every time and is
        // compared whole. A Digest header also depends on the challenge, so only its fixed
        // beginning is checked.
        if (scheme == "basic") {
            EXPECT_NE(recs[1].find("\r\nAuthorization: Basic Y2FtOnMzY3JldDp4\r\n"), std::string::npos)
                << recs[1];
        } else {
            EXPECT_NE(recs[1].find("\r\nAuthorization: Digest username=\"cam\", realm=\"events\""),
                      std::string::npos)
                << recs[1];
        }
    }
}

// 401 is a client error like any other: after the rejected credentials the send finishes without
// an error record, with a single warning for the final reply and none for the challenge before it.
TEST(HttpAuth, WrongPasswordEndsAsLoggedRefusal) {
    REQUIRE_TEST_NETNS();
    for (const char *scheme_text : {"basic", "digest"}) {
        const std::string scheme = scheme_text;
        SCOPED_TRACE(scheme);
        HttpPeer peer(R"({"default": {"status": 200, "auth": {"scheme": ")" + scheme +
                      R"(", "user": "cam", "password": "right"}}})");
        ASSERT_TRUE(peer.ok());
        LogCapture logs;
        Notifier n("http", {{"upload_url", peer.url("/auth")}, {"login", "cam"}, {"password", "wrong"}});
        ASSERT_TRUE(n.ok()) << n.create_error();
        auto r = send_and_wait(n);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_error) << r->message;
        EXPECT_EQ(logs.count_exact(kLevelWarning,
                                   http_refusal_line(401, "HTTP/1.1 401 Unauthorized", peer.url("/auth"))),
                  1u);
    }
}

// A line end or space inside the method would break up the request line and could add headers or a
// whole second request. The notifier can still be created with such a value; it is the send that
// fails.
TEST(HttpRequest, MethodThatIsNoTokenIsRefusedBeforeTheWire) {
    REQUIRE_TEST_NETNS();
    HttpPeer peer(status_script(200));
    ASSERT_TRUE(peer.ok());
    for (const std::string &method :
         {std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\nGET"), std::string("POST\r\nX-Evil: 1"),
          std::string("PO ST"), std::string("GET\n")}) {
        SCOPED_TRACE(method);
        LogCapture logs;
        Notifier n("http", {{"upload_url", peer.url("/m")}, {"method", method}});
        ASSERT_TRUE(n.ok()) << n.create_error();
        auto r = send_and_wait(n);
        ASSERT_TRUE(r);
        EXPECT_TRUE(ended_with_error(*r, "Invalid HTTP method"));
    }
    // One peer serves all the methods, so these totals cover the whole loop. The connection count
    // is the stricter check: a connection opened without a request would not appear among the
    // requests.
    EXPECT_EQ(peer.connection_count(), 0u);
    EXPECT_TRUE(peer.requests().empty());
}
