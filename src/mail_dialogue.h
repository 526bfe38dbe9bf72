// The mail dialogue of a send: the commands libcurl sends paired with the
// server's replies (EHLO's offer, the replies to each RCPT, the last reply),
// the reply capture of a POP3 log-in, and the refused recipients from their
// detection to their report.
#pragma once

#include <curl/curl.h>
#include <glib.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "driver.h"
#include "mail_payload.h"
#include "raii.h"
#include "record.h"

namespace notify {

// The reply lines of a mail or POP3 server as libcurl hands them to the
// header callback, one line a call: keeps the lines of the latest reply
// (RFC 5321, section 4.2: "NNN-" lines continue a reply, "NNN " or "NNN"
// ends it), bounded in size.
struct ReplyCapture {
    static constexpr gsize kLimit = 4096;
    GString *lines = g_string_new(nullptr);
    bool complete = true;  // the latest reply has its last line

    ReplyCapture() = default;
    ReplyCapture(const ReplyCapture &) = delete;
    ReplyCapture &operator=(const ReplyCapture &) = delete;
    ~ReplyCapture() { g_string_free(lines, TRUE); }

    void add(const char *data, std::size_t n) noexcept {
        while (n > 0 && (data[n - 1] == '\n' || data[n - 1] == '\r'))
            --n;
        if (complete)
            g_string_truncate(lines, 0);
        else if (lines->len < kLimit)
            g_string_append_c(lines, '\n');
        if (lines->len < kLimit)
            g_string_append_len(lines, data, static_cast<gssize>(std::min(n, kLimit - lines->len)));
        complete = !(n > 3 && data[3] == '-');
    }

    GCharPtr take() noexcept {
        return GCharPtr(lines->len > 0 ? g_strndup(lines->str, lines->len) : nullptr);
    }
};

// What the dialogue of a mail found beside the transfer's outcome.
struct MailOutcome {
    std::vector<std::string> refused;  // "ADDRESS: REPLY" of each recipient refused with 5xx
    GCharPtr deferred;                 // "ADDRESS: REPLY" of a recipient refused with 4xx, which ended the
                                       // mail before its data (the transfer failed then too)
    bool auth_missing = false;         // credentials are set, and the server's EHLO offered no AUTH
    bool no_oauth_mechanism = false;   // OAuth is configured, and the server's greeting (after
                                       // STARTTLS, the second EHLO) offered neither OAUTHBEARER nor
                                       // XOAUTH2: the mail ended there, before AUTH
};

// The mail dialogue as it happens: libcurl hands each command it sends to
// the debug callback and then each reply line to the header callback, so
// every reply is paired with its command. Only the verbs that matter are
// kept (never an AUTH exchange's text) and, for RCPT, the address.
struct MailDialogue {
    CURL *handle = nullptr;
    NotifyPlugin *plugin = nullptr;
    MailPayload *payload = nullptr;
    ReplyCapture replies;   // the reply being received and the ones before
    GCharPtr ending;        // the last complete reply not to QUIT
    std::string verb;       // of the last command: EHLO, HELO, RCPT, QUIT, or "" for others
    std::string recipient;  // of the last RCPT
    bool ehlo_seen = false;
    bool auth_offered = false;
    // OAuth: the EHLO reply (1st, or 2nd after STARTTLS) whose AUTH line must
    // name OAUTHBEARER or XOAUTH2; 0 without OAuth.
    int oauth_ehlo = 0;
    int ehlo_count = 0;
    bool oauth_offered = false;
    MailOutcome result;  // refused recipients, the deferral, the OAuth check

    // A complete reply to the last command; false to end the transfer. A
    // refused RCPT is detected here: a 5xx one is recorded and the mail goes
    // to the others, a 4xx one ends the mail before its data, with QUIT.
    bool on_reply();
    // A command line that libcurl sent.
    void on_command(const char *data, std::size_t n);
};

// Follows the mail dialogue on the notifier's handle (header and debug
// callbacks with dialogue as their data); payload is the send's. False after
// a refused setting: outcome->failure set (logged), nothing left installed.
// dialogue stays where it is until end_mail_dialogue.
bool begin_mail_dialogue(MailDialogue &dialogue, NotifyPlugin *plugin, MailPayload *payload,
                         TransferOutcome *outcome) noexcept;

// After the mail's transfer has ended (end_transfer): detaches the dialogue,
// allows recipient failures again after a deferral, sets outcome's
// last_reply and gives what the dialogue found.
MailOutcome end_mail_dialogue(MailDialogue &dialogue, TransferOutcome *outcome) noexcept;

// POP-before-SMTP: the log-in's handle (a copy of the mail handle: same TLS
// policy, error buffer and callbacks, with the POP3 credentials) and its
// server's replies.
struct PopLogIn {
    CurlEasyPtr handle;
    ReplyCapture replies;
};

// Makes pop's handle for the log-in with the reply capture installed. False
// after a failure: outcome->failure set (logged), no handle left.
bool begin_pop_log_in(PopLogIn &pop, NotifyPlugin *plugin, TransferOutcome *outcome) noexcept;

// After the log-in's transfer has ended (end_transfer): detaches the
// capture, sets outcome's last_reply and releases the handle.
void end_pop_log_in(PopLogIn &pop, TransferOutcome *outcome) noexcept;

// True when the mail follows the log-in's outcome; a failure is logged, a
// stop gives false without a line.
bool pop_log_in_passed(const TransferOutcome &login) noexcept;

// One mail on the notifier's handle as one blocking call, after the POP3
// log-in when one is configured: the steps above over perform_transfer. A
// failed log-in is the outcome (no mail is started); a stop during the
// log-in gives a stopped outcome without a failure text. *mail (not
// nullptr) gets what the dialogue found. The exported
// send_smtp_notification's.
TransferOutcome perform_mail_transfers(NotifyPlugin *plugin, MailPayload *payload, MailOutcome *mail);

// The report of refused recipients, after the mail's transfer. Each 5xx
// refusal is a warning line "Recipient refused: ...".
void log_refused_recipients(const MailOutcome &mail) noexcept;

// The failure text of a deferral (a 4xx refusal ended the mail before its
// data: the host may send it again later), logged; nullptr without one.
gchar *deferred_recipient_failure(const MailOutcome &mail) noexcept;

// The failure text of a mail to several recipients that a libcurl unable to
// skip a refused one ended at the first refusal (the mail went to nobody);
// nullptr otherwise. Asked only of a mail whose transfer failed.
gchar *unskipped_recipient_failure(const MailOutcome &mail, const NotifyPlugin *plugin) noexcept;

}  // namespace notify
