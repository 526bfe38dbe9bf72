// Compile-time choice between a libcurl option and its older form. The
// plug-in builds against libcurl 7.68 and later; an option that arrived later
// is used only when the libcurl it is compiled against has it.
// NOTIFY_CURL_FALLBACKS (a build option) makes every check below answer as
// for 7.68, so that the older forms are compiled and tested on a current
// libcurl too.
#pragma once

#include <curl/curl.h>

#if defined(NOTIFY_CURL_FALLBACKS)
#define NOTIFY_CURL_VERSION_NUM 0x074400
#else
#define NOTIFY_CURL_VERSION_NUM LIBCURL_VERSION_NUM
#endif

// True when the libcurl in use is at least major.minor.patch.
#define NOTIFY_CURL_AT_LEAST(major, minor, patch) \
    (NOTIFY_CURL_VERSION_NUM >= (((major) << 16) | ((minor) << 8) | (patch)))

namespace notify {

// Restricts the protocols that handle may use to names, a comma-separated
// list as CURLOPT_PROTOCOLS_STR takes it ("http,https"). With libcurl 7.85
// and later that option itself; before, CURLOPT_PROTOCOLS with the bit mask
// of protocol_mask(names). The CURLcode of the setting; before 7.85,
// CURLE_UNSUPPORTED_PROTOCOL for a list that protocol_mask() gives 0 for.
CURLcode restrict_protocols(CURL *handle, const char *names) noexcept;

// The same for the protocols that a redirect may lead to
// (CURLOPT_REDIR_PROTOCOLS_STR, before 7.85 CURLOPT_REDIR_PROTOCOLS).
CURLcode restrict_redirect_protocols(CURL *handle, const char *names) noexcept;

// Lets a mail go to the recipients the server accepts when it refuses some
// of them at RCPT: CURLOPT_MAIL_RCPT_ALLOWFAILS from libcurl 8.2, spelled
// CURLOPT_MAIL_RCPT_ALLLOWFAILS from 7.69 on. Before 7.69 it sets nothing
// (a refused recipient then ends the mail for all) and gives CURLE_OK.
CURLcode allow_recipient_failures(CURL *handle) noexcept;

// The reverse of allow_recipient_failures: a recipient refused at RCPT ends
// the mail, as libcurl does by default. libcurl reads the setting when it
// handles each RCPT reply, so that a header callback may set it for the
// reply it is given. CURLE_OK before 7.69, where that is the only behaviour.
CURLcode refuse_recipient_failures(CURL *handle) noexcept;

// The CURLPROTO_* bit mask of names: the protocols the plug-in speaks (http,
// https, smtp, smtps, pop3, pop3s), separated by commas, matched without
// regard to case as libcurl matches them. 0 for a null or empty list or one
// holding any other name.
long protocol_mask(const char *names) noexcept;

}  // namespace notify
