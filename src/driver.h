// The transfer driver: carries one configured transfer to its end with the
// idle limit, the bound and the stop request, in three steps that any loop
// can drive, and the worker's loop over them (perform_transfer).
#pragma once

#include <curl/curl.h>
#include <glib.h>

#include <string>
#include <vector>

#include "mail_payload.h"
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
    bool time_limit = false;  // the driver's idle limit or bound ended it (kIdleTimeout, or the bound's text)
    bool resend_refused = false;  // the driver refused libcurl's resend of the request (kResendRefused)
    GCharPtr last_reply;         // mail and POP3: the lines of the server's last reply (for mail the
                                 // last before QUIT: the one that ended the transaction), joined by
                                 // "\n" without line ends; empty when none came or for HTTP. What
                                 // else a mail's dialogue finds is its MailOutcome (mail_dialogue.h).
};

// What has moved on a transfer so far, as libcurl tells: its byte counters
// and the socket events its loop saw.
struct Motion {
    curl_off_t moved = 0;
    long header_bytes = 0;
    long events = 0;
    bool operator==(const Motion &o) const noexcept {
        return moved == o.moved && header_bytes == o.header_bytes && events == o.events;
    }
};

// What one transfer's callbacks share with the loop that drives it, from
// begin_transfer to end_transfer; all of it is used on that loop's thread.
// It must stay where it is meanwhile: the handle's callbacks point at it.
struct TransferWatch {
    CURL *handle = nullptr;
    NotifyPlugin *plugin = nullptr;
    bool single_attempt = false;     // a request with a body: sent at most once
    bool give_up = false;            // the idle limit is reached: the transfer ends
    bool bounded = false;            // the driver bounds the whole transfer (mail handles)
    bool bound_reached = false;      // that bound has passed: the transfer ends
    MailPayload *payload = nullptr;  // the mail's payload when the transfer is the mail (not its POP3
                                     // log-in or a token request), else nullptr
    bool final_wait = false;         // the server has the whole mail: only its reply is awaited
    bool answered = false;           // that reply came: the outcome is libcurl's, what follows is QUIT
    gint64 started = 0;              // monotonic time the transfer began
    bool resend_refused = false;     // a second attempt of the request was refused
    int attempts = 0;
    long header_bytes = 0;   // response header bytes when the last attempt began
    curl_off_t moved = 0;    // bytes down and up, as libcurl last reported them
    long events = 0;         // socket events the loop's polls returned
    Motion last;             // the motion when it last changed
    long queued = 0;         // the sockets' send queues when last looked at
    gint64 queue_seen = 0;   // monotonic time of that look
    gint64 quiet_since = 0;  // monotonic time of the last change of either
    bool stopped = false;    // a stop request ended the transfer (transfer_must_end saw it)
};

// A transfer in three steps, so that any loop can drive it: begin_transfer,
// then after each wake-up of the loop transfer_must_end, then end_transfer.
// All three, and every curl_multi_perform of the multi handle meanwhile, run
// on the one thread that drives the multi handle (the worker thread, or a
// loop that serves several notifiers); the handle's callbacks run inside
// those performs. Between begin and end: the watch stays where it is (the
// callbacks point at it), the handle stays in multi, nothing else sets the
// handle's progress, pre-request or socket-option callbacks, and multi stays
// published in the record (state_lock), so that a stop request wakes it with
// curl_multi_wakeup. multi may hold other notifiers' handles; it is polled
// with curl_multi_poll (or an equivalent wait that curl_multi_wakeup ends).
// It keeps no connection that outlives a notifier: the worker's pooled ones
// keep at most one (CURLMOPT_MAXCONNECTS), HTTP(S) handles keep theirs in
// the notifier's share and mail handles none (CURLOPT_FORBID_REUSE).
//
// The rules are those of perform_transfer below. An early end (a stop, the
// idle limit, the bound) is never a removal: once transfer_must_end says
// true and the transfer still runs (transfer_ends_early), the loop calls
// curl_multi_perform once more, in which the progress callback fails it
// with CURLE_ABORTED_BY_CALLBACK, so that an SMTP upload never ends with
// end-of-data; then it reads the handle's done message and calls
// end_transfer.

// Installs the callbacks with watch, adds handle to multi and publishes
// multi in the record. With multi nullptr (the delivery engine, engine.h) it
// only installs the callbacks: the caller adds the handle to its own multi
// handle and reaches it with stops itself (engine_wake). payload is the mail's payload when handle carries
// the notifier's mail, else nullptr. False when the transfer could not start:
// outcome->failure is set (logged) and nothing stays installed or added.
bool begin_transfer(TransferWatch &watch, CURL *handle, NotifyPlugin *plugin, MailPayload *payload,
                    CURLM *multi, TransferOutcome *outcome);

// How long the loop may wait before it must ask transfer_must_end again, in
// milliseconds (at most one second).
int transfer_wait_ms(const TransferWatch &watch) noexcept;

// After a wake-up of the loop with events socket events for this transfer:
// true when it must end now (a stop request, the idle limit, the bound).
// Throws only what a lock can.
bool transfer_must_end(TransferWatch &watch, int events);

// True once transfer_must_end has decided an early end: the loop gives the
// transfer the one more perform in which it fails (see above).
bool transfer_ends_early(const TransferWatch &watch) noexcept;

// Ends the transfer: done is the result of the handle's CURLMSG_DONE
// message (nullptr when none came), loop_failure the loop's own failure text
// (a failed curl_multi_perform or poll; empty for none). Withdraws multi
// from the record, removes the handle from multi (nullptr: the caller has
// removed it already), detaches the callbacks and gives the outcome. Throws only what a lock can.
TransferOutcome end_transfer(TransferWatch &watch, CURLM *multi, const CURLcode *done, GCharPtr loop_failure);

// Drives handle to its end through a pooled multi handle of its own, with
// the three steps above on watch (the worker thread's loop). A stop request, the idle limit, the
// bound of a mail notifier's transfer (g_transfer_timeout_s; it ends with
// libcurl's text for its own bound, "Timeout was reached (28)") and a
// refused second attempt of a request with a body (libcurl's resend after a
// reused connection closed without a reply; kResendRefused) abort the
// transfer without letting its protocol finish. Once the mail's payload has
// ended and the peer has acknowledged all of it, neither the idle limit nor
// that bound applies: libcurl waits for the reply to the end of data for
// g_final_reply_wait_s and fails with "Timeout was reached (28)" after it; a
// stop still ends the wait within a second. payload as for begin_transfer.
// Throws only what a lock can.
TransferOutcome perform_transfer(TransferWatch &watch, CURL *handle, NotifyPlugin *plugin,
                                 MailPayload *payload);

// One HTTP(S) request of the notifier's handle to url (the job's
// request_url, or a redirect's target), with the per-send options the caller
// has set, as one blocking call over perform_transfer; no redirect is
// followed. The exported send_http_notification's.
TransferOutcome perform_http_request(NotifyPlugin *plugin, const char *url);

// Readies the notifier's handle for a request to url: its share attached
// (without one, the connection is not kept: it would be the multi handle's,
// which another notifier's request could reuse) and the URL set. False with
// failed->failure set (logged) when libcurl refused the URL.
bool prepare_http_request(NotifyPlugin *plugin, const char *url, TransferOutcome *failed) noexcept;

// The failure text of a refused libcurl setting, logged ("curl setopt: ...").
gchar *setopt_failure(CURLcode code) noexcept;

// A failed multi-handle call (what names it), logged; the failure text, as
// "TEXT (CODE)".
gchar *multi_failure(const char *what, CURLMcode code) noexcept;

}  // namespace notify
