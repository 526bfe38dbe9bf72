// The mail dialogue of a send: commands paired with replies, the POP3
// log-in's reply capture, and the refused recipients from their detection
// to their report.
#include "mail_dialogue.h"

#include <cstring>
#include <string>
#include <utility>

#include "curl_compat.h"
#include "log.h"
#include "oauth.h"
#include "option_chain.h"
#include "text.h"
#include "transport.h"

namespace notify {
namespace {

size_t capture_reply(char *data, size_t size, size_t nmemb, void *userp) noexcept {
    const size_t n = size * nmemb;
    static_cast<ReplyCapture *>(userp)->add(data, n);
    return n;
}

// True when the mechanisms of an AUTH line (n bytes after the keyword)
// name OAUTHBEARER or XOAUTH2.
bool names_oauth_mechanism(const char *text, std::size_t n) noexcept {
    GCharPtr copy(g_strndup(text, n));
    GStrvPtr words(g_strsplit_set(copy.get(), " =", -1));
    bool named = false;
    for (gchar **word = words.get(); word != nullptr && *word != nullptr; ++word)
        named = named || g_ascii_strcasecmp(*word, "OAUTHBEARER") == 0 ||
                g_ascii_strcasecmp(*word, "XOAUTH2") == 0;
    return named;
}

size_t capture_mail_reply(char *data, size_t size, size_t nmemb, void *userp) noexcept {
    const size_t n = size * nmemb;
    auto *dialogue = static_cast<MailDialogue *>(userp);
    try {
        dialogue->replies.add(data, n);
        if (dialogue->replies.complete && !dialogue->on_reply())
            return 0;  // libcurl ends the transfer with a write error
    } catch (...) {
        return 0;
    }
    return n;
}

int note_mail_command(CURL *, curl_infotype type, char *data, size_t size, void *userp) noexcept {
    if (type == CURLINFO_HEADER_OUT) {
        try {
            static_cast<MailDialogue *>(userp)->on_command(data, size);
        } catch (...) {
            // An unknown command is only a command the outcome does not name.
        }
    }
    return 0;
}

// Whether the mail is sent with SMTP credentials (not with POP-before-SMTP,
// where the mail carries none).
bool smtp_credentials_set(const NotifyPlugin *plugin) noexcept {
    return !plugin->pop_before_smtp && credentials_set(plugin, param::kLogin, param::kPassword);
}

// Detaches the header and debug callbacks of the dialogue.
void detach_dialogue(CURL *handle) noexcept {
    // The handle keeps no pointer to the dialogue once it is gone.
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, nullptr);
    curl_easy_setopt(handle, CURLOPT_DEBUGDATA, nullptr);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, nullptr);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, nullptr);
}

}  // namespace

bool MailDialogue::on_reply() {
    // After the end of the payload only the reply to the marker (and to
    // QUIT) can come: the driver's final wait is over.
    if (payload->ended)
        payload->answered = true;
    GCharPtr text(replies.take());
    const char *t = text ? text.get() : "";
    const int klass = g_ascii_isdigit(t[0]) ? t[0] - '0' : 0;
    bool go_on = true;
    if (verb == "EHLO" && klass == 2) {
        ehlo_seen = true;
        ++ehlo_count;
        // RFC 4954, section 3: the AUTH keyword in a line of the reply.
        for (const char *line = t; *line != '\0';) {
            const std::size_t len = std::strcspn(line, "\n");
            const char *kw = line + 4;
            if (len >= 8 && g_ascii_strncasecmp(kw, "AUTH", 4) == 0 &&
                (len == 8 || kw[4] == ' ' || kw[4] == '=')) {
                auth_offered = true;
                oauth_offered = oauth_offered || names_oauth_mechanism(kw + 4, len - 8);
            }
            line += len + (line[len] == '\n' ? 1 : 0);
        }
        if (oauth_ehlo != 0 && ehlo_count == oauth_ehlo && !oauth_offered)
            result.no_oauth_mechanism = true;
    }
    // A server that refuses EHLO gets HELO and offers no AUTH at all.
    if (verb == "HELO" && klass == 2 && oauth_ehlo != 0)
        result.no_oauth_mechanism = true;
    if (result.no_oauth_mechanism)
        go_on = false;  // ends the mail before it could go out without AUTH
    if (verb == "RCPT" && (klass == 4 || klass == 5)) {
        GCharPtr shown(escape_control_bytes(t));
        std::string entry = recipient + ": " + shown.get();
        if (klass == 5) {
            result.refused.push_back(std::move(entry));
        } else {
            // No data after it: the host may retry the whole mail. With
            // recipient failures refused again before libcurl handles this
            // reply, libcurl ends the transaction itself and closes with
            // QUIT (RFC 5321, section 4.1.1.10; a callback's abort would
            // drop the connection). Should that fail, the abort ends it.
            result.deferred.reset(g_strdup(entry.c_str()));
            go_on = refuse_recipient_failures(handle) == CURLE_OK;
        }
    }
    if (verb != "QUIT")
        ending.reset(text ? g_strdup(t) : nullptr);
    return go_on;
}

void MailDialogue::on_command(const char *data, std::size_t n) {
    const std::string line(data, strnlen(data, n));
    const std::size_t end = line.find_first_of(" :\r\n");
    std::string word = line.substr(0, end);
    for (char &c : word)
        c = g_ascii_toupper(c);
    verb.clear();
    for (const char *known : {"EHLO", "HELO", "RCPT", "QUIT"})
        if (word == known)
            verb = known;
    if (verb == "RCPT") {
        const std::size_t open = line.find('<');
        const std::size_t close = open == std::string::npos ? open : line.find('>', open);
        recipient = close == std::string::npos ? std::string() : line.substr(open + 1, close - open - 1);
    }
}

bool begin_mail_dialogue(MailDialogue &dialogue, NotifyPlugin *plugin, MailPayload *payload,
                         TransferOutcome *outcome) noexcept {
    CURL *handle = plugin->curl;
    dialogue.handle = handle;
    dialogue.plugin = plugin;
    dialogue.payload = payload;
    if (uses_oauth(plugin)) {
        const char *encryption = lookup_param(plugin, param::kEncryption);
        const bool starttls = mail_encrypted(plugin) && std::strcmp(encryption, "ssl") != 0;
        dialogue.oauth_ehlo = starttls ? 2 : 1;
    }
    // The debug callback sees the commands only with CURLOPT_VERBOSE; with a
    // callback of its own libcurl writes nothing to stderr.
    const CURLcode code = OptionChain(handle)
                              .set(CURLOPT_HEADERFUNCTION, &capture_mail_reply)
                              .set(CURLOPT_HEADERDATA, &dialogue)
                              .set(CURLOPT_DEBUGFUNCTION, &note_mail_command)
                              .set(CURLOPT_DEBUGDATA, &dialogue)
                              .set(CURLOPT_VERBOSE, 1L)
                              .code();
    if (code != CURLE_OK) {
        outcome->failure.reset(setopt_failure(code));
        detach_dialogue(handle);
        return false;
    }
    return true;
}

MailOutcome end_mail_dialogue(MailDialogue &dialogue, TransferOutcome *outcome) noexcept {
    detach_dialogue(dialogue.handle);
    // A deferred recipient refused recipient failures for this mail only.
    // The setting took at creation, so it takes again.
    if (dialogue.result.deferred)
        (void)allow_recipient_failures(dialogue.handle);
    outcome->last_reply = std::move(dialogue.ending);
    MailOutcome mail = std::move(dialogue.result);
    mail.auth_missing = dialogue.ehlo_seen && !dialogue.auth_offered && !mail.no_oauth_mechanism &&
                        smtp_credentials_set(dialogue.plugin);
    return mail;
}

bool begin_pop_log_in(PopLogIn &pop, NotifyPlugin *plugin, TransferOutcome *outcome) noexcept {
    pop.handle.reset(curl_easy_duphandle(plugin->curl));
    if (!pop.handle) {
        NOTIFY_LOG(kLogError, "%s%s", "Failed to initialize pop request");
        outcome->failure.reset(g_strdup("Failed to initialize pop request"));
        return false;
    }
    CURL *handle = pop.handle.get();
    CURLcode code = apply_mail_url(handle, "pop3://", plugin->pop_host, non_empty(plugin->pop_port));
    if (!option_accepted(code, "%scurl: %s :")) {
        outcome->failure.reset(g_strdup(curl_easy_strerror(code)));
        pop.handle.reset();
        return false;
    }
    code = OptionChain(handle)
               .protocols("pop3,pop3s")
               .set(CURLOPT_USERNAME, plugin->pop_login)
               .set(CURLOPT_PASSWORD, plugin->pop_password)
               .set(CURLOPT_READFUNCTION, nullptr)
               .set(CURLOPT_READDATA, nullptr)
               .set(CURLOPT_UPLOAD, 0L)
               .code();
    if (code == CURLE_OK)
        code = OptionChain(handle)
                   .set(CURLOPT_HEADERFUNCTION, &capture_reply)
                   .set(CURLOPT_HEADERDATA, &pop.replies)
                   .code();
    if (code != CURLE_OK) {
        outcome->failure.reset(setopt_failure(code));
        pop.handle.reset();
        return false;
    }
    return true;
}

void end_pop_log_in(PopLogIn &pop, TransferOutcome *outcome) noexcept {
    if (pop.handle) {
        // The handle keeps no pointer to the capture once it is gone.
        curl_easy_setopt(pop.handle.get(), CURLOPT_HEADERFUNCTION, nullptr);
        curl_easy_setopt(pop.handle.get(), CURLOPT_HEADERDATA, nullptr);
    }
    outcome->last_reply = pop.replies.take();
    pop.handle.reset();
}

bool pop_log_in_passed(const TransferOutcome &login) noexcept {
    if (login.failure) {
        NOTIFY_LOG(kLogWarning, "%sError: %s", login.failure.get());
        NOTIFY_LOG(kLogInfo, "%s%s", login.failure.get());
        return false;
    }
    return !login.stopped;  // stopped during the log-in: no mail is started
}

TransferOutcome perform_mail_transfers(NotifyPlugin *plugin, MailPayload *payload, MailOutcome *mail) {
    TransferWatch watch;
    if (plugin->pop_before_smtp) {
        PopLogIn pop;
        TransferOutcome login;
        if (begin_pop_log_in(pop, plugin, &login)) {
            login = perform_transfer(watch, pop.handle.get(), plugin, nullptr);
            end_pop_log_in(pop, &login);
        }
        if (!pop_log_in_passed(login))
            return login;
    }
    MailDialogue dialogue;
    TransferOutcome outcome;
    if (begin_mail_dialogue(dialogue, plugin, payload, &outcome)) {
        outcome = perform_transfer(watch, plugin->curl, plugin, payload);
        *mail = end_mail_dialogue(dialogue, &outcome);
    }
    return outcome;
}

void log_refused_recipients(const MailOutcome &mail) noexcept {
    for (const std::string &refused : mail.refused)
        NOTIFY_LOG(kLogWarning, "%sRecipient refused: %s", refused.c_str());
}

gchar *deferred_recipient_failure(const MailOutcome &mail) noexcept {
    if (!mail.deferred)
        return nullptr;
    // A temporary refusal (greylisting) ended the mail before its data,
    // for every recipient: the host may send it again later.
    gchar *text = g_strdup_printf("Recipient refused: %s", mail.deferred.get());
    NOTIFY_LOG(kLogWarning, "%s%s", text);
    return text;
}

gchar *unskipped_recipient_failure(const MailOutcome &mail, const NotifyPlugin *plugin) noexcept {
    if (mail.refused.empty() || plugin->recipients == nullptr || plugin->recipients->next == nullptr ||
        curl_has_option(CurlOption::kMailRcptAllowFails))
        return nullptr;
    // A libcurl that cannot skip a refused recipient ended the mail at
    // it, also for the others, which the server may well have accepted:
    // the mail went to nobody. (A mail to one recipient ends as the
    // server's final word, as with any libcurl.)
    return g_strdup_printf("Recipient refused: %s", mail.refused.front().c_str());
}

}  // namespace notify
