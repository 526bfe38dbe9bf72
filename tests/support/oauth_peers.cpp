/*
 * Starts a scripted token endpoint and follows it through files in the fixture's directory. The
 * readers parse the records afresh on every call and cache nothing, while revocation edits a list
 * whose path the peer is given at start.
 */
#include "oauth_peers.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace testsupport {

namespace {

// The inverse of hexed() in tests/peers/oauth_token_peer.py.
std::optional<std::string> unhex(const std::string &text) {
    // "-" stands for an absent value and "=" for a present but empty one, so that every field
    // stays a non-empty word for the >> reads below; "6162" gives "ab".
    if (text == "-")
        return std::nullopt;
    std::string out;
    if (text == "=")
        return out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Pads to four digits: "grant-", 7 and ".txt" give "grant-0007.txt".
std::string numbered(const char *prefix, size_t n, const char *suffix) {
    char name[64];
    std::snprintf(name, sizeof name, "%s%04zu%s", prefix, n, suffix);
    return name;
}

}  // namespace

OAuthTokenPeer::OAuthTokenPeer(const std::string &script, const ServerCert &cert, const std::string &addr)
    : RecordingPeer(addr) {
    // Written before start(), whose arguments name this file.
    write_file(dir_.file("script.json"), script);
    start("oauth_token_peer.py", {"--script", dir_.file("script.json"), "--cert", cert.cert_path, "--key",
                                  cert.key_path, "--revoked", revoked_path()});
}

std::vector<OAuthGrant> OAuthTokenPeer::grants() const {
    std::vector<OAuthGrant> out;
    // Records count from 1, and the first missing number ends the list.
    for (size_t n = 1;; ++n) {
        const std::string base = dir_.file("records/" + numbered("grant-", n, ""));
        if (!exists(base + ".txt"))
            break;
        OAuthGrant g;
        g.number = static_cast<int>(n);
        g.raw = read_file(base + ".raw");
        std::istringstream lines(read_file(base + ".txt"));
        std::string name, value;
        while (lines >> name >> value) {
            const std::optional<std::string> v = unhex(value);
            // The reply code is hex text too: "323030" decodes to "200", then to 200; an absent
            // one becomes 0.
            if (name == "reply")
                g.reply = v ? std::stoi(*v) : 0;
            else if (name == "content_type")
                g.content_type = v;
            else if (name == "authorization")
                g.authorization = v;
            else if (name == "basic_id")
                g.basic_id = v;
            else if (name == "basic_secret")
                g.basic_secret = v;
            else if (name == "grant_type")
                g.grant_type = v;
            else if (name == "client_id")
                g.client_id = v;
            else if (name == "client_secret")
                g.client_secret = v;
            else if (name == "refresh_token")
                g.refresh_token = v;
            else if (name == "scope")
                g.scope = v;
        }
        out.push_back(std::move(g));
    }
    return out;
}

std::vector<OAuthIssued> OAuthTokenPeer::issued() const {
    std::vector<OAuthIssued> out;
    std::istringstream lines(read_file(dir_.file("records/issued.txt")));
    std::string token, user, refresh;
    long long expires_at = 0;
    int grant = 0;
    // A line needs all five fields; a last line cut short ends the loop and is not returned.
    while (lines >> token >> user >> expires_at >> grant >> refresh) {
        OAuthIssued t;
        t.token = unhex(token).value_or("");
        t.user = unhex(user).value_or("");
        t.expires_at = expires_at;
        t.grant = grant;
        t.refresh_token = unhex(refresh);
        out.push_back(std::move(t));
    }
    return out;
}

bool OAuthTokenPeer::wait_grants(size_t n, std::chrono::milliseconds timeout) const {
    // Looks for the nth .txt file alone, the same file that grants() requires before it reads a
    // record.
    return wait_until([&] { return exists(dir_.file("records/" + numbered("grant-", n, ".txt"))); }, timeout);
}

size_t OAuthTokenPeer::introspections() const {
    size_t n = 0;
    while (exists(dir_.file("records/" + numbered("introspect-", n + 1, ".json"))))
        ++n;
    return n;
}

void OAuthTokenPeer::revoke(const std::string &token) {
    // Appends, so tokens revoked earlier stay listed; the temporary stream closes at the end of
    // the statement, which flushes the line before the call returns.
    std::ofstream(revoked_path(), std::ios::app) << token << "\n";
}

void OAuthTokenPeer::revoke_all() { revoke("*"); }

void OAuthTokenPeer::unrevoke() { write_file(revoked_path(), ""); }

}  // namespace testsupport
