// Redirect rules: a hop never steps down from https, never reaches a host
// that validation refuses nor takes user information that the credential
// check of configured URLs refuses, and carries the notifier's credentials and header
// lines only to the host it was configured for.
#include "redirect.h"

#include <curl/curl.h>
#include <glib.h>

#include <cstring>
#include <memory>
#include <utility>

#include "address_rules.h"
#include "log.h"
#include "option_chain.h"
#include "raii.h"
#include "text.h"
#include "transport.h"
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

namespace {

bool has_name(const char *line, const char *name) noexcept {
    const std::size_t n = std::strlen(name);
    return g_ascii_strncasecmp(line, name, n) == 0 && line[n] == ':';
}

}  // namespace

bool is_content_type(const char *line) noexcept { return has_name(line, "Content-Type"); }

bool is_credential_line(const char *line) noexcept {
    return has_name(line, "Authorization") || has_name(line, "Proxy-Authorization") ||
           has_name(line, "Cookie");
}

namespace {

// The configured header lines a hop carries: all of them to the configured
// host (credential lines only to its origin), only Content-Type to another
// one; Content-Type only with a body.
bool select_hop_headers(SendState &send, const RedirectPlan &plan, bool with_body) noexcept {
    curl_slist *list = nullptr;
    bool ok = true;
    for (const curl_slist *line = send.header_list.get(); ok && line != nullptr; line = line->next) {
        bool keep = plan.same_host;
        if (is_content_type(line->data))
            keep = with_body;
        else if (is_credential_line(line->data))
            keep = plan.same_origin;
        if (!keep)
            continue;
        curl_slist *grown = curl_slist_append(list, line->data);
        ok = grown != nullptr;
        if (ok)
            list = grown;
    }
    send.hop_header_list.reset(list);
    return ok;
}

// Sets the options of the next hop after a redirect that plan allows;
// *request becomes a GET without a body when plan asks for one. False after
// a refusal (send.error set).
bool prepare_hop(SendJob &job, const RedirectPlan &plan, const char *target) noexcept {
    NotifyPlugin *plugin = job.plugin;
    SendState &send = job.send;
    HopRequest *request = &job.request;
    CURL *curl = plugin->curl;
    OptionChain chain(curl);
    if (plan.as_get && !request->get) {
        // Any other method, not only one with a body: a DELETE must not be
        // repeated on the resource a 303 points to.
        GCharPtr shown(display_url(target));
        NOTIFY_LOG(kLogInfo, "%sRedirect 303 followed with GET: %s", shown.get());
        chain.set(CURLOPT_HTTPGET, 1L).set(CURLOPT_CUSTOMREQUEST, static_cast<const char *>(nullptr));
        *request = HopRequest {true, false};
    }
    request->same_host = plan.same_host;
    if (!plan.same_host && send.header_list) {
        CurlStrPtr host;
        CurlUrlPtr url(curl_url());
        char *host_text = nullptr;
        if (url && curl_url_set(url.get(), CURLUPART_URL, target, 0) == CURLUE_OK &&
            curl_url_get(url.get(), CURLUPART_HOST, &host_text, 0) == CURLUE_OK)
            host.reset(host_text);
        NOTIFY_LOG(kLogWarning, "%sRedirect to another host, configured header lines not sent: %s",
                   host ? host.get() : "(unknown)");
    }
    if (send.header_list) {
        if (!select_hop_headers(send, plan, request->with_body)) {
            option_failure(send, CURLE_OUT_OF_MEMORY);
            return false;
        }
        chain.set(CURLOPT_HTTPHEADER, send.hop_header_list.get());
    }
    if (chain.code() != CURLE_OK) {
        option_failure(send, chain.code());
        return false;
    }
    if (!set_credentials(plugin, plan.same_origin)) {
        option_failure(send, CURLE_OUT_OF_MEMORY);
        return false;
    }
    send.token_carried = plan.same_origin;
    return true;
}

}  // namespace

bool follow_redirect(SendJob &job, const TransferOutcome &outcome) {
    NotifyPlugin *plugin = job.plugin;
    SendState &send = job.send;
    if (outcome.failure || outcome.stopped || !is_followed_redirect(outcome.reply_code))
        return false;
    char *location = nullptr;
    if (curl_easy_getinfo(plugin->curl, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr)
        return false;  // no usable Location: the response itself is the outcome
    if (job.hops == kMaxRedirects) {
        refuse(send, "Maximum (3) redirects followed");
        return false;
    }
    const RedirectPlan plan = plan_redirect(job.url.get(), location, outcome.reply_code, plugin->upload_url);
    if (plan.verdict == RedirectVerdict::kDowngrade) {
        refuse(send, "Redirect from https to http refused");
        return false;
    }
    if (plan.verdict != RedirectVerdict::kFollow) {
        // A refused host, user information with a line break, or a
        // target libcurl cannot read.
        refuse(send, "Redirect to a refused address");
        return false;
    }
    GCharPtr target(hop_url(location, plugin->upload_url, plan.same_origin));
    if (!prepare_hop(job, plan, target.get()))
        return false;
    ++job.hops;
    job.url = std::move(target);
    send.reply_headers.bytes = 0;  // each request has the whole bound
    return true;
}

void begin_redirect_chain(SendJob &job) noexcept {
    const char *method = job.plugin->method;
    const bool custom = method != nullptr && method[0] != '\0';
    job.url.reset(g_strdup(job.texts.request_url.get()));
    job.send.reply_headers.bytes = 0;
    job.request = HopRequest {!custom || std::strcmp(method, "GET") == 0, is_body_method(method)};
    job.hops = 0;
}

}  // namespace notify
