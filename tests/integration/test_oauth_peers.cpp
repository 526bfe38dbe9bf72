// The OAuth 2.0 peers checked with bare libcurl, before the plug-in speaks
// OAuth: the token endpoint's grants and records, its scripted failures and
// introspection (tests/peers/oauth_token_peer.py), aiosmtpd with XOAUTH2
// and OAUTHBEARER (tests/peers/smtp_peer.py) and Postfix with Dovecot's
// oauth2 passdb asking the token peer. Each mail test shows the reply codes
// with which the server takes a live token and refuses a revoked one.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "http_peers.h"
#include "mail_peers.h"
#include "mta_peers.h"
#include "oauth_peers.h"
#include "outcomes.h"
#include "test_ca.h"

using namespace testsupport;

namespace {

struct EasyDeleter {
    void operator()(CURL *h) const { curl_easy_cleanup(h); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
struct SlistDeleter {
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

size_t collect(char *data, size_t size, size_t nmemb, void *userp) {
    static_cast<std::string *>(userp)->append(data, size * nmemb);
    return size * nmemb;
}

// The server's lines of a dialogue as libcurl saw them.
int note_server(CURL *, curl_infotype type, char *data, size_t size, void *userp) {
    if (type == CURLINFO_HEADER_IN)
        static_cast<std::string *>(userp)->append(data, size);
    return 0;
}

struct Upload {
    std::string bytes;
    size_t pos = 0;
};

size_t read_upload(char *buffer, size_t size, size_t nmemb, void *userp) {
    auto *up = static_cast<Upload *>(userp);
    const size_t n = std::min(size * nmemb, up->bytes.size() - up->pos);
    std::memcpy(buffer, up->bytes.data() + up->pos, n);
    up->pos += n;
    return n;
}

struct HttpReply {
    CURLcode result = CURLE_OK;
    long status = 0;
    std::string body;
};

// A POST of form to url, trusting ca; with basic_user the client
// authenticates with HTTP Basic (libcurl sends the user and password as
// given: a caller form-encodes them first, as RFC 6749 section 2.3.1 asks).
HttpReply post_form(const std::string &url, const std::string &ca, const std::string &form,
                    const char *basic_user = nullptr, const char *basic_password = nullptr,
                    long timeout_ms = 20000) {
    HttpReply r;
    EasyPtr h(curl_easy_init());
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &r.body);
    if (basic_user != nullptr) {
        curl_easy_setopt(h.get(), CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(h.get(), CURLOPT_USERNAME, basic_user);
        curl_easy_setopt(h.get(), CURLOPT_PASSWORD, basic_password);
    }
    r.result = curl_easy_perform(h.get());
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &r.status);
    return r;
}

// text percent-encoded for a form field ("+" and "/" of a token too).
std::string form_encoded(const std::string &text) {
    char *e = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
    std::string out = e != nullptr ? e : "";
    curl_free(e);
    return out;
}

struct MailResult {
    CURLcode result = CURLE_OK;
    std::string server_lines;  // every line the server sent
};

constexpr const char *kMail =
    "From: <cam@notify.test>\r\nTo: <ops@notify.test>\r\nSubject: token\r\n\r\nbody\r\n";

// One mail by bare libcurl with the bearer token for login (or, with an
// empty token, the password), restricted to the mechanisms of
// login_options; STARTTLS required when ca is given.
MailResult send_with_token(const std::string &url, const std::string &login, const std::string &token,
                           const std::string &login_options, const std::string &ca = {},
                           const std::string &password = {}) {
    MailResult m;
    EasyPtr h(curl_easy_init());
    Upload up {kMail};
    SlistPtr rcpt(curl_slist_append(nullptr, "<ops@notify.test>"));
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(h.get(), CURLOPT_USERNAME, login.c_str());
    if (!token.empty())
        curl_easy_setopt(h.get(), CURLOPT_XOAUTH2_BEARER, token.c_str());
    else
        curl_easy_setopt(h.get(), CURLOPT_PASSWORD, password.c_str());
    curl_easy_setopt(h.get(), CURLOPT_LOGIN_OPTIONS, login_options.c_str());
    curl_easy_setopt(h.get(), CURLOPT_MAIL_FROM, "<cam@notify.test>");
    curl_easy_setopt(h.get(), CURLOPT_MAIL_RCPT, rcpt.get());
    curl_easy_setopt(h.get(), CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h.get(), CURLOPT_READFUNCTION, &read_upload);
    curl_easy_setopt(h.get(), CURLOPT_READDATA, &up);
    curl_easy_setopt(h.get(), CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(h.get(), CURLOPT_DEBUGFUNCTION, &note_server);
    curl_easy_setopt(h.get(), CURLOPT_DEBUGDATA, &m.server_lines);
    if (!ca.empty()) {
        curl_easy_setopt(h.get(), CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
        curl_easy_setopt(h.get(), CURLOPT_CAINFO, ca.c_str());
    }
    m.result = curl_easy_perform(h.get());
    return m;
}

// The reply codes of the server's lines after its EHLO reply, in order
// ("334", "535", ...): the AUTH exchange and what follows.
std::vector<std::string> codes_after_ehlo(const std::string &lines) {
    std::vector<std::string> out;
    bool after = false;
    for (const auto &line : split_lines(lines, "\r\n")) {
        if (line.size() < 4)
            continue;
        if (line.compare(0, 4, "250 ") == 0 && !after) {
            after = true;
            continue;
        }
        if (after && line[3] == ' ')
            out.push_back(line.substr(0, 3));
    }
    return out;
}

// With STARTTLS the EHLO comes twice: the codes after the second.
std::vector<std::string> codes_after_tls_ehlo(const std::string &lines) {
    const size_t tls = lines.find("220 2.0.0");
    return codes_after_ehlo(tls == std::string::npos ? lines : lines.substr(tls));
}

std::string base64_of(const std::string &bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 2]);
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? digits[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? digits[v & 63] : '=';
    }
    return out;
}

std::string joined(const std::vector<std::string> &v) {
    std::string out;
    for (const auto &s : v)
        out += (out.empty() ? "" : " ") + s;
    return out;
}

class OAuthPeers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ca_ = std::make_unique<TestCa>();
        cert_ = ca_->issue("auth.notify.test", {"auth.notify.test"}, {kTestAddr4});
    }
    static void TearDownTestSuite() { ca_.reset(); }
    void SetUp() override { REQUIRE_TEST_NETNS(); }

    static std::unique_ptr<TestCa> ca_;
    static ServerCert cert_;
};
std::unique_ptr<TestCa> OAuthPeers::ca_;
ServerCert OAuthPeers::cert_;

// Client credentials with Basic (id and secret form-encoded, then base64)
// and in the body; the replies as scripted, with 2 KB tokens.
TEST_F(OAuthPeers, ClientCredentialsWithBasicAndBodyAuthentication) {
    OAuthTokenPeer peer(R"({"replies": [{"token": {"expires_in": 600, "scope": "mail.send"}},
                                        {"token": {"expires_in": "120", "token_type": "bearer", "size": 40}}]})",
                        cert_);
    ASSERT_TRUE(peer.ok());
    // "edge:1" and "s3cr+t/=" form-encoded.
    const HttpReply basic =
        post_form(peer.token_url(), ca_->ca_cert(), "grant_type=client_credentials&scope=mail.send",
                  "edge%3A1", "s3cr%2Bt%2F%3D");
    ASSERT_EQ(basic.result, CURLE_OK);
    EXPECT_EQ(basic.status, 200);
    const HttpReply body =
        post_form(peer.token_url(), ca_->ca_cert(),
                  "grant_type=client_credentials&client_id=edge%3A1&client_secret=s3cr%2Bt%2F%3D");
    ASSERT_EQ(body.result, CURLE_OK);

    const std::vector<OAuthGrant> g = peer.grants();
    const std::vector<OAuthIssued> t = peer.issued();
    ASSERT_EQ(g.size(), 2u);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(g[0].basic_id.value_or("-"), "edge:1");
    EXPECT_EQ(g[0].basic_secret.value_or("-"), "s3cr+t/=");
    EXPECT_EQ(g[0].grant_type.value_or("-"), "client_credentials");
    EXPECT_EQ(g[0].scope.value_or("-"), "mail.send");
    EXPECT_FALSE(g[0].client_id);
    EXPECT_EQ(g[0].content_type.value_or("-"), "application/x-www-form-urlencoded");
    EXPECT_EQ(g[0].raw.compare(0, 12, "POST /token "), 0) << g[0].raw;
    EXPECT_FALSE(g[1].authorization);
    EXPECT_EQ(g[1].client_id.value_or("-"), "edge:1");
    EXPECT_EQ(g[1].client_secret.value_or("-"), "s3cr+t/=");
    EXPECT_EQ(g[1].reply, 1);

    EXPECT_EQ(t[0].token.size(), 2048u);
    EXPECT_EQ(t[0].user, kMtaLogin);
    EXPECT_EQ(t[0].grant, 1);
    EXPECT_NE(basic.body.find("\"access_token\": \"" + t[0].token + "\""), std::string::npos);
    EXPECT_NE(basic.body.find("\"token_type\": \"Bearer\", \"expires_in\": 600"), std::string::npos)
        << basic.body;
    EXPECT_NE(body.body.find("\"token_type\": \"bearer\", \"expires_in\": \"120\""), std::string::npos)
        << body.body;
    EXPECT_EQ(t[1].token.size(), 40u);
    EXPECT_NEAR(static_cast<double>(t[1].expires_at - t[0].expires_at), -480.0, 5.0);
}

// The refresh grant: the configured refresh token arrives, a new one comes
// back and is recorded with the access token it came with.
TEST_F(OAuthPeers, RefreshGrantWithRotation) {
    OAuthTokenPeer peer(R"({"replies": [{"token": {"refresh_token": "rt-2"}}, {"token": {}}]})", cert_);
    ASSERT_TRUE(peer.ok());
    const HttpReply first = post_form(peer.token_url(), ca_->ca_cert(),
                                      "grant_type=refresh_token&refresh_token=rt-1", "edge", "");
    const HttpReply second = post_form(peer.token_url(), ca_->ca_cert(),
                                       "grant_type=refresh_token&refresh_token=rt-2&client_id=public");
    ASSERT_EQ(first.result, CURLE_OK);
    ASSERT_EQ(second.result, CURLE_OK);
    EXPECT_NE(first.body.find("\"refresh_token\": \"rt-2\""), std::string::npos) << first.body;
    EXPECT_EQ(second.body.find("refresh_token"), std::string::npos) << second.body;
    const std::vector<OAuthGrant> g = peer.grants();
    const std::vector<OAuthIssued> t = peer.issued();
    ASSERT_EQ(g.size(), 2u);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(g[0].grant_type.value_or("-"), "refresh_token");
    EXPECT_EQ(g[0].refresh_token.value_or("-"), "rt-1");
    EXPECT_EQ(g[0].basic_id.value_or("-"), "edge");
    EXPECT_EQ(g[0].basic_secret.value_or("-"), "");
    EXPECT_EQ(g[1].refresh_token.value_or("-"), "rt-2");
    // A public client: its id alone, no secret (RFC 6749, section 3.2.1).
    EXPECT_EQ(g[1].client_id.value_or("-"), "public");
    EXPECT_FALSE(g[1].client_secret);
    EXPECT_EQ(t[0].refresh_token.value_or("-"), "rt-2");
    EXPECT_FALSE(t[1].refresh_token);
}

// Each scripted failure as a client sees it.
TEST_F(OAuthPeers, ScriptedFailures) {
    struct Case {
        const char *name;
        const char *reply;
        CURLcode result;
        long status;
        std::string body_has;  // a part of the body; "" checks nothing
        size_t min_body;
    };
    const Case cases[] = {
        {"error", R"({"error": {"error": "invalid_grant", "error_description": "refresh token revoked"}})",
         CURLE_OK, 400, R"({"error":"invalid_grant","error_description":"refresh token revoked"})", 0},
        // "\r\n\x00\x1b[2J" between the quotes.
        {"hostile description", R"({"error": {"error": "invalid_client", "status": 401,
                                               "error_description_b64": "DQoAG1sySg=="}})",
         CURLE_OK, 401, std::string("\"error_description\":\"\r\n\0\x1b[2J\"}", 30), 0},
        {"plain status", R"({"status": 503, "body": "busy\n"})", CURLE_OK, 503, "busy\n", 0},
        {"not JSON", R"({"status": 200, "body": "<html>login</html>"})", CURLE_OK, 200, "<html>login</html>",
         0},
        {"over 64 KB", R"({"token": {"pad": 70000}})", CURLE_OK, 200, "\"padding\": \"xxx", 70000},
        {"no access token", R"({"token": {"omit_access_token": true, "expires_in": 60}})", CURLE_OK, 200,
         R"({"token_type": "Bearer", "expires_in": 60})", 0},
        {"no expiry, other type", R"({"token": {"token_type": "mac", "expires_in": null, "size": 8}})",
         CURLE_OK, 200, R"("token_type": "mac"})", 0},
        {"close", R"({"close": true})", CURLE_GOT_NOTHING, 0, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OAuthTokenPeer peer(std::string(R"({"replies": [)") + c.reply + "]}", cert_);
        ASSERT_TRUE(peer.ok());
        const HttpReply r =
            post_form(peer.token_url(), ca_->ca_cert(), "grant_type=client_credentials", "a", "b");
        // A TLS connection closed without a reply is "Empty reply from
        // server (52)" to libcurl 7.88, "Failure when receiving data from
        // the peer (56)" to 7.68 and 7.81: the peer did the same.
        if (c.result == CURLE_GOT_NOTHING && r.result == CURLE_RECV_ERROR)
            EXPECT_FALSE(loaded_libcurl_at_least(0x075800)) << curl_version();
        else
            EXPECT_EQ(r.result, c.result) << curl_easy_strerror(r.result);
        EXPECT_EQ(r.status, c.status);
        if (!c.body_has.empty()) {
            EXPECT_NE(r.body.find(c.body_has), std::string::npos) << r.body.substr(0, 300);
        }
        EXPECT_GE(r.body.size(), c.min_body);
        EXPECT_EQ(peer.grants().size(), 1u);
        const bool issues =
            std::strstr(c.reply, "\"token\"") != nullptr && std::strstr(c.reply, "omit") == nullptr;
        EXPECT_EQ(peer.issued().size(), issues ? 1u : 0u);
    }
}

// A delayed reply runs past a client's short timeout; the grant is
// recorded all the same.
TEST_F(OAuthPeers, DelayedReply) {
    OAuthTokenPeer peer(R"({"replies": [{"token": {}, "delay_ms": 3000}]})", cert_);
    ASSERT_TRUE(peer.ok());
    const HttpReply r =
        post_form(peer.token_url(), ca_->ca_cert(), "grant_type=client_credentials", "a", "b", 300);
    EXPECT_EQ(r.result, CURLE_OPERATION_TIMEDOUT);
    EXPECT_TRUE(peer.wait_grants(1));
}

// Introspection: an issued token is active for its user until revoked; an
// unknown one never is.
TEST_F(OAuthPeers, IntrospectionAndRevocation) {
    OAuthTokenPeer peer(R"({"replies": [{"token": {}}], "user": "ops"})", cert_);
    ASSERT_TRUE(peer.ok());
    ASSERT_EQ(post_form(peer.token_url(), ca_->ca_cert(), "grant_type=client_credentials", "a", "b").status,
              200);
    ASSERT_EQ(post_form(peer.token_url(), ca_->ca_cert(), "grant_type=client_credentials", "a", "b").status,
              200);
    const std::vector<OAuthIssued> t = peer.issued();
    ASSERT_EQ(t.size(), 2u);
    auto ask = [&](const std::string &token) {
        return post_form(peer.introspection_url(), ca_->ca_cert(), "token=" + form_encoded(token)).body;
    };
    EXPECT_NE(ask(t[0].token).find(R"({"active": true, "username": "ops")"), std::string::npos)
        << ask(t[0].token);
    EXPECT_EQ(ask("unknown"), R"({"active": false})");
    peer.revoke(t[0].token);
    EXPECT_EQ(ask(t[0].token), R"({"active": false})");
    EXPECT_NE(ask(t[1].token).find(R"("active": true)"), std::string::npos);
    peer.revoke_all();
    EXPECT_EQ(ask(t[1].token), R"({"active": false})");
    peer.unrevoke();
    EXPECT_NE(ask(t[0].token).find(R"("active": true)"), std::string::npos);
    EXPECT_EQ(peer.introspections(), 6u);
}

// aiosmtpd takes a live 2 KB token with each mechanism, refuses a revoked one
// as a real server does, and offers PLAIN and CRAM-MD5 beside them without
// libcurl falling back to them.
TEST_F(OAuthPeers, SmtpPeerTakesAndRefusesTokens) {
    OAuthTokenPeer tokens(R"({"replies": [{"token": {}}]})", cert_);
    ASSERT_TRUE(tokens.ok());
    ASSERT_EQ(post_form(tokens.token_url(), ca_->ca_cert(), "grant_type=client_credentials", "a", "b").status,
              200);
    const std::string token = tokens.issued().at(0).token;
    SmtpPeerOptions opts;
    opts.oauth_tokens = tokens.issued_path();
    opts.oauth_revoked = tokens.revoked_path();
    opts.auth = std::string(kMtaLogin) + ":pw";
    opts.auth_mechanisms = "PLAIN,CRAM-MD5";
    SmtpPeer smtp(opts);
    ASSERT_TRUE(smtp.ok());
    const std::string url = "smtp://" + smtp.addr() + ":" + smtp.port_text();

    struct Case {
        const char *mech;
        const char *challenge;  // the start of the base64 error challenge
        const char *refusal;    // the codes after EHLO of a refused token
    };
    // Without an initial response libcurl waits for an empty 334. It answers
    // OAUTHBEARER's error challenge with 0x01 and gets 535; to XOAUTH2's it
    // answers nothing and ends with CURLE_LOGIN_DENIED at once.
    const Case cases[] = {{"XOAUTH2", "334 eyJzdGF0dXMiOiI0MDEi", "334 334"},
                          {"OAUTHBEARER", "334 eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuI", "334 334 535"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mech);
        tokens.unrevoke();
        const std::string options = std::string("AUTH=") + c.mech;
        const MailResult ok = send_with_token(url, kMtaLogin, token, options);
        EXPECT_EQ(ok.result, CURLE_OK) << ok.server_lines;
        EXPECT_NE(ok.server_lines.find("250-AUTH CRAM-MD5 OAUTHBEARER PLAIN XOAUTH2"), std::string::npos)
            << ok.server_lines;
        EXPECT_EQ(joined(codes_after_ehlo(ok.server_lines)).compare(0, 23, "334 235 250 250 354 250"), 0)
            << ok.server_lines;
        // Another user's login with the same token is refused.
        const MailResult other = send_with_token(url, "ops", token, options);
        EXPECT_EQ(other.result, CURLE_LOGIN_DENIED);
        tokens.revoke(token);
        const MailResult refused = send_with_token(url, kMtaLogin, token, options);
        EXPECT_EQ(refused.result, CURLE_LOGIN_DENIED);
        EXPECT_EQ(joined(codes_after_ehlo(refused.server_lines)), c.refusal) << refused.server_lines;
        EXPECT_NE(refused.server_lines.find(c.challenge), std::string::npos) << refused.server_lines;
    }
    // The password mechanisms beside them are real too.
    for (const char *mech : {"CRAM-MD5", "PLAIN"}) {
        SCOPED_TRACE(mech);
        const std::string options = std::string("AUTH=") + mech;
        EXPECT_EQ(send_with_token(url, kMtaLogin, "", options, {}, "wrong").result, CURLE_LOGIN_DENIED);
        EXPECT_EQ(send_with_token(url, kMtaLogin, "", options, {}, "pw").result, CURLE_OK);
    }
    ASSERT_EQ(smtp.messages().size(), 4u);
    EXPECT_EQ(smtp.messages()[0].data, kMail);
    // What each AUTH carried, as the peer recorded it.
    const std::vector<PeerConnection> conns = smtp.connections();
    ASSERT_EQ(conns.size(), 10u);
    EXPECT_TRUE(conns[0].has_event("auth XOAUTH2 mailer ok"));
    EXPECT_TRUE(conns[1].has_event("auth XOAUTH2 ops fail"));
    EXPECT_TRUE(conns[2].has_event("auth XOAUTH2 mailer fail"));
    EXPECT_TRUE(conns[3].has_event("auth OAUTHBEARER mailer ok"));
    EXPECT_TRUE(conns[5].has_event("auth OAUTHBEARER mailer fail"));
    EXPECT_TRUE(conns[6].has_event("auth CRAM-MD5 mailer fail"));
    EXPECT_TRUE(conns[7].has_event("auth CRAM-MD5 mailer ok"));
    EXPECT_TRUE(conns[9].has_event("auth PLAIN mailer ok"));
    // XOAUTH2's message as sent, the token whole on a line of over 2 KB.
    EXPECT_NE(conns[0].raw.find(base64_of("user=mailer\x01"
                                          "auth=Bearer " +
                                          token + "\x01\x01") +
                                "\r\n"),
              std::string::npos)
        << conns[0].raw.substr(0, 200);
}

// http_peer.py's bearer route takes a live token only, and tells a refused
// one from a missing one in its challenge (RFC 6750, section 3).
TEST_F(OAuthPeers, HttpPeerBearerRoute) {
    OAuthTokenPeer tokens(R"({"replies": [{"token": {}}]})", cert_);
    ASSERT_TRUE(tokens.ok());
    ASSERT_EQ(post_form(tokens.token_url(), ca_->ca_cert(), "grant_type=client_credentials", "a", "b").status,
              200);
    const std::string token = tokens.issued().at(0).token;
    HttpPeer http(R"({"routes": {"/hook": {"status": 204, "auth": {"scheme": "bearer", "tokens": ")" +
                  tokens.issued_path() + R"(", "revoked": ")" + tokens.revoked_path() + R"("}}}})");
    ASSERT_TRUE(http.ok());
    auto get = [&](const std::string &bearer, std::string *headers) {
        EasyPtr h(curl_easy_init());
        curl_easy_setopt(h.get(), CURLOPT_URL, http.url("/hook").c_str());
        curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, 20L);
        curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &collect);
        std::string body;
        curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, &collect);
        curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, headers);
        if (!bearer.empty()) {
            curl_easy_setopt(h.get(), CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER));
            curl_easy_setopt(h.get(), CURLOPT_XOAUTH2_BEARER, bearer.c_str());
        }
        long status = 0;
        EXPECT_EQ(curl_easy_perform(h.get()), CURLE_OK);
        curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
        return status;
    };
    std::string headers;
    EXPECT_EQ(get(token, &headers), 204);
    EXPECT_EQ(get("", &headers), 401);
    EXPECT_NE(headers.find("WWW-Authenticate: Bearer realm=\"notify-test\"\r\n"), std::string::npos)
        << headers;
    tokens.revoke(token);
    headers.clear();
    EXPECT_EQ(get(token, &headers), 401);
    EXPECT_NE(headers.find("WWW-Authenticate: Bearer realm=\"notify-test\", error=\"invalid_token\""),
              std::string::npos)
        << headers;
    const std::vector<std::string> requests = http.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[0].find("\r\nAuthorization: Bearer " + token + "\r\n"), std::string::npos);
}

// Postfix with Dovecot's oauth2 passdb, which asks the token peer's
// introspection endpoint on every AUTH: the first real server to check a
// token. One Postfix for the suite.
class OAuthPostfix : public OAuthPeers {
protected:
    static void SetUpTestSuite() {
        OAuthPeers::SetUpTestSuite();
        if (!in_test_netns())
            return;
        tokens_ = std::make_unique<OAuthTokenPeer>(R"({"replies": [{"token": {}}]})", cert_);
        PostfixOptions opts;
        opts.oauth2_introspection_url = tokens_->introspection_url();
        opts.oauth2_ca_cert = ca_->ca_cert();
        postfix_ = std::make_unique<PostfixPeer>(
            ca_->issue("mx.notify.test", {"mx.notify.test"}, {kTestAddr4}), opts);
    }
    static void TearDownTestSuite() {
        postfix_.reset();
        tokens_.reset();
        OAuthPeers::TearDownTestSuite();
    }
    static std::unique_ptr<OAuthTokenPeer> tokens_;
    static std::unique_ptr<PostfixPeer> postfix_;
};
std::unique_ptr<OAuthTokenPeer> OAuthPostfix::tokens_;
std::unique_ptr<PostfixPeer> OAuthPostfix::postfix_;

TEST_F(OAuthPostfix, TakesLiveTokensAndRefusesRevokedOnes) {
    ASSERT_TRUE(tokens_->ok());
    ASSERT_TRUE(postfix_->ok());
    ASSERT_EQ(
        post_form(tokens_->token_url(), ca_->ca_cert(), "grant_type=client_credentials", "a", "b").status,
        200);
    const std::string token = tokens_->issued().back().token;
    // The path is the EHLO name: Postfix wants a fully qualified one.
    const std::string url =
        "smtp://" + postfix_->addr() + ":" + std::to_string(postfix_->smtp_port()) + "/client.notify.test";
    struct Case {
        const char *mech;
        const char *refusal;  // the codes after EHLO of a refused token
    };
    // Postfix asks for the response with an empty 334. Dovecot refuses both
    // with an error challenge (334; RFC 7628, section 3.2.2 for
    // OAUTHBEARER); 535 follows libcurl's 0x01 to OAUTHBEARER's, while to
    // XOAUTH2's libcurl answers nothing and gives up.
    for (const Case c : {Case {"XOAUTH2", "334 334"}, Case {"OAUTHBEARER", "334 334 535"}}) {
        SCOPED_TRACE(c.mech);
        postfix_->clear_mailboxes();
        tokens_->unrevoke();
        const std::string options = std::string("AUTH=") + c.mech;
        const size_t asked = tokens_->introspections();
        const MailResult ok = send_with_token(url, kMtaLogin, token, options, ca_->ca_cert());
        EXPECT_EQ(ok.result, CURLE_OK) << ok.server_lines << postfix_->log();
        EXPECT_EQ(joined(codes_after_tls_ehlo(ok.server_lines)).compare(0, 23, "334 235 250 250 354 250"), 0)
            << ok.server_lines;
        EXPECT_TRUE(postfix_->wait_mail("ops", 1));
        EXPECT_GT(tokens_->introspections(), asked);
        tokens_->revoke(token);
        const MailResult refused = send_with_token(url, kMtaLogin, token, options, ca_->ca_cert());
        EXPECT_EQ(refused.result, CURLE_LOGIN_DENIED);
        EXPECT_EQ(joined(codes_after_tls_ehlo(refused.server_lines)), c.refusal) << refused.server_lines;
    }
}

}  // namespace
