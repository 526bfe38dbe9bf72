// Redirect rules: a hop never steps down from https, never reaches a host
// that validation refuses nor takes user information that the credential
// check of configured URLs refuses, and carries the notifier's credentials and header
// lines only to the host it was configured for.
#include "redirect.h"

#include <curl/curl.h>
#include <glib.h>

#include <cstring>
#include <memory>

#include "address_rules.h"
#include "raii.h"
#include "url.h"

namespace notify {
namespace {

// A URL's scheme, host and port (the scheme's default when none is
// written) as libcurl reads them. A URL of a scheme other than http and
// https keeps only its scheme.
struct UrlParts {
    CurlStrPtr scheme, host, port;
    bool web = false;
};

// False when libcurl cannot read url.
bool read_url(const char *url, UrlParts *parts) noexcept {
    CurlUrlPtr handle(curl_url());
    if (!handle || url == nullptr ||
        curl_url_set(handle.get(), CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return false;
    char *scheme = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
        return false;
    parts->scheme.reset(scheme);
    parts->web = g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0;
    if (!parts->web)
        return true;
    char *host = nullptr;
    char *port = nullptr;
    const bool ok = curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
                    curl_url_get(handle.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
    parts->host.reset(host);
    parts->port.reset(port);
    return ok;
}

}  // namespace

bool is_followed_redirect(long code) noexcept {
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

RedirectPlan plan_redirect(const char *from, const char *to, long code, const char *configured_url) noexcept {
    RedirectPlan plan;
    UrlParts source, target, home;
    if (!read_url(to, &target) || !read_url(from, &source))
        return plan;
    plan.as_get = code == 303;
    if (!target.web) {
        // Only web protocols are allowed on the handle: libcurl refuses the
        // hop itself, before it connects.
        plan.verdict = RedirectVerdict::kFollow;
        return plan;
    }
    if (g_ascii_strcasecmp(source.scheme.get(), "https") == 0 &&
        g_ascii_strcasecmp(target.scheme.get(), "https") != 0)
        plan.verdict = RedirectVerdict::kDowngrade;
    else if (is_refused_url(to))
        plan.verdict = RedirectVerdict::kRefusedAddress;
    else if (url_credentials(to) != UrlCredentials::kNone)
        // A user name from the Location would reach the next request as
        // written (a Digest parameter), as one of a configured URL would.
        plan.verdict = RedirectVerdict::kBadCredentials;
    else
        plan.verdict = RedirectVerdict::kFollow;
    plan.same_host = read_url(configured_url, &home) && home.web &&
                     g_ascii_strcasecmp(home.host.get(), target.host.get()) == 0;
    plan.same_origin = plan.same_host && std::strcmp(home.port.get(), target.port.get()) == 0;
    return plan;
}

gchar *hop_url(const char *target, const char *configured_url, bool same_origin) noexcept {
    if (!same_origin || target == nullptr || configured_url == nullptr)
        return g_strdup(target);
    CurlUrlPtr hop(curl_url());
    CurlUrlPtr home(curl_url());
    if (!hop || !home ||
        curl_url_set(hop.get(), CURLUPART_URL, target, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
        curl_url_set(home.get(), CURLUPART_URL, configured_url, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return g_strdup(target);
    // The parts are copied as written (percent-encoded), never decoded.
    char *own = nullptr;
    const bool has_own = curl_url_get(hop.get(), CURLUPART_USER, &own, 0) == CURLUE_OK;
    CurlStrPtr own_user(own);
    char *user = nullptr;
    if (has_own || curl_url_get(home.get(), CURLUPART_USER, &user, 0) != CURLUE_OK)
        return g_strdup(target);
    CurlStrPtr home_user(user);
    char *password = nullptr;
    CurlStrPtr home_password(
        curl_url_get(home.get(), CURLUPART_PASSWORD, &password, 0) == CURLUE_OK ? password : nullptr);
    char *joined = nullptr;
    const bool ok = curl_url_set(hop.get(), CURLUPART_USER, home_user.get(), 0) == CURLUE_OK &&
                    (!home_password ||
                     curl_url_set(hop.get(), CURLUPART_PASSWORD, home_password.get(), 0) == CURLUE_OK) &&
                    curl_url_get(hop.get(), CURLUPART_URL, &joined, 0) == CURLUE_OK;
    CurlStrPtr url(joined);
    return g_strdup(ok ? url.get() : target);
}

}  // namespace notify
