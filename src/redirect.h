// The rules by which the plug-in follows an HTTP redirect itself (which
// responses it follows and what each hop may carry) and the redirect
// steps of an HTTP(S) send's job.
#pragma once

#include <glib.h>

#include "driver.h"
#include "send_job.h"

namespace notify {

// The most redirects one send follows; the next one ends it.
constexpr int kMaxRedirects = 3;

// True for the responses that are followed: 301, 302, 303, 307 and 308.
bool is_followed_redirect(long code) noexcept;

enum class RedirectVerdict {
    kFollow,
    kDowngrade,       // from an https URL to anything but https
    kRefusedAddress,  // the target's host is one that validation refuses
    kBadCredentials,  // the target's user information fails the credential check of
                      // configured URLs (url_credentials): a line break in it
    kUnreadable,      // the target is not a URL libcurl can read
};

struct RedirectPlan {
    RedirectVerdict verdict = RedirectVerdict::kUnreadable;
    bool as_get = false;       // 303 (RFC 9110, section 15.4.4): the next request is a GET without a body
    bool same_host = false;    // the target's host name is the configured URL's (any port or
                               // scheme): the configured header lines go along
    bool same_origin = false;  // and so is its port: the credentials (login and password, the
                               // URL's user information, Authorization lines) go along
};

// The plan for the redirect of response code from the URL from to the URL
// to, for a notifier configured with configured_url.
RedirectPlan plan_redirect(const char *from, const char *to, long code, const char *configured_url) noexcept;

// The URL a followed hop requests, as a g_free()d text: target, with the
// user information of configured_url added when same_origin is true and
// target has none of its own (libcurl keeps it only for a relative
// Location). target unchanged otherwise, or when either URL cannot be read.
gchar *hop_url(const char *target, const char *configured_url, bool same_origin) noexcept;

// True for a Content-Type header line.
bool is_content_type(const char *line) noexcept;

// True for a header line that carries credentials (Authorization,
// Proxy-Authorization, Cookie): it follows the credentials' rule.
bool is_credential_line(const char *line) noexcept;

// Starts the job's chain of requests at its composed request_url: no hop
// followed yet, the request of the configured method.
void begin_redirect_chain(SendJob &job) noexcept;

// After a request of the job has ended with outcome: true when it was a
// redirect that the rules let through and the next hop is set up (job.url
// its target, the hop's method, header lines and credentials set on the
// handle: configured header lines only to the configured host, credential
// lines and credentials only to its origin, Content-Type only with a body).
// False when outcome stands: no followed redirect or no usable Location,
// or a refused hop (send.error set: more than kMaxRedirects, a downgrade
// from https, a refused address) or a refused setting.
bool follow_redirect(SendJob &job, const TransferOutcome &outcome);

}  // namespace notify
