// Run-time choice between a libcurl option and its older form. The plug-in
// runs on every libcurl from 7.68 on, whichever one it was built against:
// each option that arrived later is asked once per process whether the
// libcurl loaded knows it (CURLE_UNKNOWN_OPTION means it does not), and the
// older form is used where it does not. The version number is not asked:
// distributions back-port options into older versions.
// NOTIFY_CURL_FALLBACKS (a build option) makes every answer "unknown", so
// that the older forms are tested on a current libcurl too.
#pragma once

#include <curl/curl.h>

namespace notify {

// The options newer than 7.68 that the plug-in uses, with the release that
// brought each.
enum class CurlOption {
    kMailRcptAllowFails,  // CURLOPT_MAIL_RCPT_ALLLOWFAILS, 7.69 (spelled ALLOWFAILS from 8.2)
    kPrereqFunction,      // CURLOPT_PREREQFUNCTION and CURLOPT_PREREQDATA, 7.80
    kProtocolsStr,        // CURLOPT_PROTOCOLS_STR, 7.85
    kRedirProtocolsStr,   // CURLOPT_REDIR_PROTOCOLS_STR, 7.85
    kQuickExit,           // CURLOPT_QUICK_EXIT, 7.87
    kCount
};

// The numbers of those options in libcurl's ABI, which never change: the
// headers of an older libcurl do not name them, the libcurl loaded may know
// them all the same.
inline constexpr CURLoption kOptMailRcptAllowFails = static_cast<CURLoption>(CURLOPTTYPE_LONG + 290);
inline constexpr CURLoption kOptPrereqFunction = static_cast<CURLoption>(CURLOPTTYPE_FUNCTIONPOINT + 312);
inline constexpr CURLoption kOptPrereqData = static_cast<CURLoption>(CURLOPTTYPE_OBJECTPOINT + 313);
inline constexpr CURLoption kOptProtocolsStr = static_cast<CURLoption>(CURLOPTTYPE_OBJECTPOINT + 318);
inline constexpr CURLoption kOptRedirProtocolsStr = static_cast<CURLoption>(CURLOPTTYPE_OBJECTPOINT + 319);
inline constexpr CURLoption kOptQuickExit = static_cast<CURLoption>(CURLOPTTYPE_LONG + 322);

// The pre-request callback's results (CURLOPT_PREREQFUNCTION, 7.80).
inline constexpr int kPrereqOk = 0;
inline constexpr int kPrereqAbort = 1;

// Whether the libcurl loaded knows option. All of them are asked the first
// time, on a handle of their own (after curl_global_init(); serialised), and
// the answers kept for the process. False for all in a NOTIFY_CURL_FALLBACKS
// build and while force_curl_fallbacks(true) holds.
bool curl_has_option(CurlOption option) noexcept;

// Tests only: on makes curl_has_option() answer false for every option, off
// restores the probed answers. Affects handles configured and transfers
// started after it.
void force_curl_fallbacks(bool on) noexcept;

// Restricts the protocols that handle may use to names, a comma-separated
// list as CURLOPT_PROTOCOLS_STR takes it ("http,https"): that option where
// the libcurl knows it, else CURLOPT_PROTOCOLS with the bit mask of
// protocol_mask(names). The CURLcode of the setting; for the bit mask,
// CURLE_UNSUPPORTED_PROTOCOL for a list that protocol_mask() gives 0 for.
CURLcode restrict_protocols(CURL *handle, const char *names) noexcept;

// The same for the protocols that a redirect may lead to
// (CURLOPT_REDIR_PROTOCOLS_STR, else CURLOPT_REDIR_PROTOCOLS).
CURLcode restrict_redirect_protocols(CURL *handle, const char *names) noexcept;

// Lets a mail go to the recipients the server accepts when it refuses some
// of them at RCPT (CURLOPT_MAIL_RCPT_ALLOWFAILS). Where the libcurl does not
// know it, it sets nothing (a refused recipient then ends the mail for all)
// and gives CURLE_OK.
CURLcode allow_recipient_failures(CURL *handle) noexcept;

// The reverse of allow_recipient_failures: a recipient refused at RCPT ends
// the mail, as libcurl does by default. libcurl reads the setting when it
// handles each RCPT reply, so that a header callback may set it for the
// reply it is given. Sets nothing and gives CURLE_OK where the libcurl does
// not know the option: there a refused recipient always ends the mail.
CURLcode refuse_recipient_failures(CURL *handle) noexcept;

// The CURLPROTO_* bit mask of names: the protocols the plug-in speaks (http,
// https, smtp, smtps, pop3, pop3s), separated by commas, matched without
// regard to case as libcurl matches them. 0 for a null or empty list or one
// holding any other name.
long protocol_mask(const char *names) noexcept;

}  // namespace notify
