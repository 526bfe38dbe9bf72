// The transfer driver: carries one configured transfer to its end in poll
// cycles with the idle limit and the stop request, and the two sends built
// on it (an HTTP(S) request; a mail after an optional POP3 log-in).
#pragma once

#include <curl/curl.h>
#include <glib.h>

#include <string>
#include <vector>

#include "raii.h"
#include "record.h"

namespace notify {

// The failure texts of transfers the driver ends itself.
inline constexpr const char kIdleTimeout[] = "Timed out.";
inline constexpr const char kTransferStopped[] = "Transfer stopped before completion";
inline constexpr const char kResendRefused[] =
    "Connection closed before any reply; the request is not sent again";

// How long a transfer may go without anything moving on it (a byte sent,
// received, or taken off a socket's send queue by its peer) before it ends
// with kIdleTimeout, in milliseconds: 120 s; not during a mail's wait for the
// reply to its end of data (perform_transfer). Tests may lower it.
extern long g_idle_limit_ms;

// How one transfer (or one send) ended.
struct TransferOutcome {
    GCharPtr failure;            // the failure text; empty when the transfer completed
    CURLcode result = CURLE_OK;  // libcurl's code of the failed transfer, CURLE_OK for the driver's own
    bool stopped = false;        // ended by a stop request, without letting the protocol finish
    long reply_code = 0;         // last response or reply code (CURLINFO_RESPONSE_CODE), 0 if none came
    GCharPtr last_reply;         // mail and POP3: the lines of the server's last reply (for mail the
                                 // last before QUIT: the one that ended the transaction), joined by
                                 // "\n" without line ends; empty when none came or for HTTP
    // Mail only:
    std::vector<std::string> refused;  // "ADDRESS: REPLY" of each recipient refused with 5xx
    GCharPtr deferred;                 // "ADDRESS: REPLY" of a recipient refused with 4xx, which ended the
                                       // mail before its data (failure is set then too)
    bool auth_missing = false;         // credentials are set, and the server's EHLO offered no AUTH
    bool no_oauth_mechanism = false;   // OAuth is configured, and the server's greeting (after
                                       // STARTTLS, the second EHLO) offered neither OAUTHBEARER nor
                                       // XOAUTH2: the mail ended there, before AUTH (failure is set)
};

// Drives handle to its end through a pooled multi handle, published in the
// record so that a stop can wake it. A stop request, the idle limit, the
// bound of a mail notifier's transfer (g_transfer_timeout_s; it ends with
// libcurl's text for its own bound, "Timeout was reached (28)") and a
// refused second attempt of a request with a body (libcurl's resend after a
// reused connection closed without a reply; kResendRefused) abort the
// transfer without letting its protocol finish. Once the mail's payload has
// ended and the peer has acknowledged all of it, neither the idle limit nor
// that bound applies: libcurl waits for the reply to the end of data for
// g_final_reply_wait_s and fails with "Timeout was reached (28)" after it; a
// stop still ends the wait within a second. Throws only what a lock can.
TransferOutcome perform_transfer(CURL *handle, NotifyPlugin *plugin);

// One HTTP(S) request of the notifier's handle to url (request_url, or a
// redirect's target), with the per-send options the caller has set.
TransferOutcome send_http(NotifyPlugin *plugin, const char *url);

// One mail on the notifier's handle, after the POP3 log-in when one is
// configured. A failed log-in is the outcome (no mail is started); a stop
// during the log-in gives a stopped outcome without a failure text. The
// server's reply to each RCPT is paired with its recipient: a 5xx one is
// recorded and the mail goes to the others, a 4xx one ends the mail before
// its data, with QUIT.
TransferOutcome send_mail(NotifyPlugin *plugin);

// Header callback: appends the data to the CaptureBuffer at userp, keeping at
// most its first 64 KB (the rest is taken and dropped). The bytes taken, 0
// for no data, no buffer or when memory runs out.
size_t capture_header(void *contents, size_t size, size_t nmemb, void *userp) noexcept;

// Socket-option callback: marks fd with the DSCP value at clientp (an int),
// as IP_TOS or IPV6_TCLASS by the socket's family; failures are logged. A
// null clientp or a value outside 0 to kMaxDscp marks nothing. Always
// CURL_SOCKOPT_OK.
int mark_socket_dscp(void *clientp, curl_socket_t fd, curlsocktype purpose) noexcept;

}  // namespace notify
