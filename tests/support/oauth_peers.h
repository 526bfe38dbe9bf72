// The OAuth 2.0 side of the tests: OAuthTokenPeer runs
// tests/peers/oauth_token_peer.py, a token endpoint (RFC 6749) and an
// introspection endpoint (RFC 7662) over HTTPS with a certificate of the
// test CA, scripted per token request, recording every request exactly and
// every token it issued. Mail servers that take its tokens: SmtpPeer with
// SmtpPeerOptions::oauth_tokens (mail_peers.h) and PostfixPeer with
// PostfixOptions::oauth2_introspection_url (mta_peers.h).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "netns.h"
#include "peer.h"
#include "test_ca.h"

namespace testsupport {

// A token request as the peer parsed it. The optional fields are empty when
// the request did not carry them.
struct OAuthGrant {
    int number = 0;   // 1-based, in order of arrival
    std::string raw;  // the request exactly as received (head and body)
    int reply = 0;    // the index of the script's reply used
    std::optional<std::string> content_type, authorization;
    // From HTTP Basic: base64-decoded, then form-decoded (RFC 6749, section
    // 2.3.1).
    std::optional<std::string> basic_id, basic_secret;
    // The first value of each form field of the body, form-decoded.
    std::optional<std::string> grant_type, client_id, client_secret, refresh_token, scope;
};

// An access token the peer handed out.
struct OAuthIssued {
    std::string token;
    std::string user;                          // the username introspection names
    long long expires_at = 0;                  // seconds since 1970
    int grant = 0;                             // the number of the request it answered
    std::optional<std::string> refresh_token;  // the rotated one handed out with it
};

class OAuthTokenPeer : public RecordingPeer {
public:
    // script: the JSON script of tests/peers/oauth_token_peer.py, e.g.
    // R"({"replies": [{"token": {"expires_in": 3600}}]})". The certificate
    // must name the address (see TestCa::issue).
    OAuthTokenPeer(const std::string &script, const ServerCert &cert, const std::string &addr = kTestAddr4);

    // https://ADDR:PORT/token and https://ADDR:PORT/introspect.
    std::string token_url() const { return url("/token", "https"); }
    std::string introspection_url() const { return url("/introspect", "https"); }

    // The token requests so far, in order; the tokens issued so far, in order.
    std::vector<OAuthGrant> grants() const;
    std::vector<OAuthIssued> issued() const;
    // Waits until n token requests have been recorded.
    bool wait_grants(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // The number of introspection requests answered so far.
    size_t introspections() const;

    // The peer's list of issued tokens (JSON), which SmtpPeerOptions::
    // oauth_tokens takes, and the revocation file that both this peer's
    // introspection and SmtpPeerOptions::oauth_revoked read on each check.
    std::string issued_path() const { return dir_.file("records/issued.json"); }
    std::string revoked_path() const { return dir_.file("revoked"); }
    // Makes introspection (and an SmtpPeer given revoked_path()) refuse
    // token from now on; revoke_all() refuses every token, issued or not
    // yet; unrevoke() accepts them all again.
    void revoke(const std::string &token);
    void revoke_all();
    void unrevoke();
};

}  // namespace testsupport
