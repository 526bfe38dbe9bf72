// Message composition: the HTTP request URL with its query string, and the
// mail header block with its date and subject.
#include <clocale>
#include <cstring>
#include <ctime>
#include <locale.h>
#include <time.h>

#include <utility>
#include <vector>

#include "compose.h"

#include "body_template.h"
#include "encoded_word.h"
#include "expand.h"
#include "log.h"
#include "mail_identity.h"
#include "mailbox.h"
#include "raii.h"
#include "text.h"

namespace notify {
namespace {

// The subject's first line starts after "Subject: ".
constexpr std::size_t kSubjectPrefix = sizeof("Subject: ") - 1;

constexpr char kHeaderFormat[] =
    "%s\r\n%s\r\nSubject: %s\r\nDate: %s\r\nMIME-version: 1.0\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: BASE64\r\n\r\n";

constexpr char kDateFormat[] = "%a, %d %b %Y %T %z";
constexpr std::size_t kDateSize = 32;

// A C locale of this module's own, so that formatting never depends on or
// changes the process's locale. Null only when it could not be created.
locale_t c_locale() noexcept {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

// kDateFormat without a locale object: the C locale's English names.
void format_date_fallback(char *buf, const struct tm &tm) noexcept {
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    long offset = tm.tm_gmtoff / 60;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0)
        offset = -offset;
    if (tm.tm_wday >= 0 && tm.tm_wday < 7 && tm.tm_mon >= 0 && tm.tm_mon < 12) {
        g_snprintf(buf, kDateSize, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", days[tm.tm_wday],
                   tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign,
                   offset / 60 % 100, offset % 60);
    }
}

// The separator before the first query item of url (its part before any
// "#"): "?" without a query, "&" after one, nothing when the URL ends in
// either.
const char *first_query_separator(const GString *url) noexcept {
    if (url->len > 0 && (url->str[url->len - 1] == '?' || url->str[url->len - 1] == '&'))
        return "";
    return std::strchr(url->str, '?') != nullptr ? "&" : "?";
}

// Whether c may stand in a query as it is (RFC 3986, section 3.4: query =
// *( pchar / "/" / "?" ), pchar = unreserved / pct-encoded / sub-delims /
// ":" / "@"); "%" is judged by what follows it.
bool is_query_char(unsigned char c) noexcept {
    return g_ascii_isalnum(c) || std::strchr("-._~!$&'()*+,;=:@/?", c) != nullptr;
}

// Appends key to url as encode_query_key() encodes it.
void append_query_key(GString *url, const char *key) noexcept {
    static const char hex[] = "0123456789ABCDEF";
    const unsigned char *p = reinterpret_cast<const unsigned char *>(key);
    // Bytes that stay go out in runs, not one at a time.
    const unsigned char *run = p;
    while (*p != '\0') {
        const bool escape_sequence = p[0] == '%' && g_ascii_isxdigit(p[1]) && g_ascii_isxdigit(p[2]);
        if (escape_sequence) {
            p += 3;
        } else if (p[0] != '%' && is_query_char(p[0])) {
            ++p;
        } else {
            g_string_append_len(url, reinterpret_cast<const char *>(run), static_cast<gssize>(p - run));
            g_string_append_c(url, '%');
            g_string_append_c(url, hex[p[0] >> 4]);
            g_string_append_c(url, hex[p[0] & 15]);
            ++p;
            run = p;
        }
    }
    g_string_append_len(url, reinterpret_cast<const char *>(run), static_cast<gssize>(p - run));
}

// Appends sep, key, "=" and value to url; value is encoded already, key as
// encode_query_key() gives it.
void append_query_item(GString *url, const char *sep, const char *key, const char *value) noexcept {
    g_string_append(url, sep);
    append_query_key(url, key);
    g_string_append_c(url, '=');
    g_string_append(url, value);
}

}  // namespace

gchar *encode_query_key(const char *key) noexcept {
    gchar *encoded = nullptr;
    if (key != nullptr) {
        GString *out = g_string_sized_new(std::strlen(key) + 16);
        append_query_key(out, key);
        encoded = g_string_free(out, FALSE);
    }
    return encoded;
}

Composition compose_http_request(NotifyPlugin *plugin, format_info *info, const struct timeval *tv) noexcept {
    Composition texts;
    if (plugin != nullptr) {
        texts.request_url.reset(build_request_url(plugin, info));
        if (plugin->body != nullptr)
            texts.body_text.reset(
                expand_body(plugin->body, body_escaping(plugin->http_headers), plugin->curl, info, tv));
    }
    return texts;
}

void format_mail_date(char buf[32]) noexcept { format_mail_date_at(buf, time(nullptr)); }

void format_mail_date_at(char buf[32], time_t when) noexcept {
    std::memset(buf, 0, kDateSize);
    struct tm tm {};
    if (localtime_r(&when, &tm) != nullptr) {
        locale_t loc = c_locale();
        if (loc != static_cast<locale_t>(0)) {
            if (strftime_l(buf, kDateSize, kDateFormat, &tm, loc) == 0)
                std::memset(buf, 0, kDateSize);
        } else {
            format_date_fallback(buf, tm);
        }
    }
}

gchar *encode_subject(const char *subject) noexcept {
    gchar *form = nullptr;
    if (has_line_break(subject))
        NOTIFY_LOG(kLogError, "%sInvalid newline character(s) in the subject, discarding");
    GCharPtr line(take_first_line(subject));
    if (!line) {
        form = g_strdup("");
    } else if (g_utf8_validate(line.get(), -1, nullptr)) {
        form = encode_utf8_words(line.get(), kSubjectPrefix);
    } else {
        // Bytes that are not UTF-8 become U+FFFD, as in display names: as
        // they are, they would make an 8-bit line of any length (RFC 5322,
        // section 2.1.1: 998 characters at most).
        NOTIFY_LOG(kLogWarning, "%sstring is not a valid UTF-8 string");
        GCharPtr valid(g_utf8_make_valid(line.get(), -1));
        form = encode_utf8_words(valid.get(), kSubjectPrefix);
    }
    return form;
}

Composition compose_mail(NotifyPlugin *plugin, format_info *info, const struct timeval *tv) noexcept {
    Composition texts;
    if (plugin != nullptr) {
        char date[kDateSize];
        format_mail_date(date);
        GCharPtr subject(a_formatstring(plugin->subject, info, tv));
        GCharPtr form(encode_subject(subject.get()));
        GCharPtr block(build_smtp_headers(plugin->email_from, plugin->email_to, form.get(), date));
        subject.reset();
        form.reset();
        // Every mail gets an identifier of its own (RFC 5322, section 3.6.4);
        // it is added here, so that the header block of the same inputs stays
        // the same.
        GCharPtr domain(mail_domain(plugin->email_from));
        GCharPtr id(new_message_id(domain.get()));
        if (!id)
            NOTIFY_LOG(kLogWarning, "%sNo random bytes for a Message-ID, the mail goes without one");
        if (block && id)
            block.reset(g_strconcat("Message-ID: ", id.get(), "\r\n", block.get(), nullptr));
        texts.smtp_headers = std::move(block);
        // A mail without a message still carries its header block: an empty
        // text, never none.
        gchar *text = a_formatstring(plugin->message, info, tv);
        texts.message_text.reset(text != nullptr ? text : g_strdup(""));
    }
    return texts;
}

gchar *build_request_url(NotifyPlugin *plugin, format_info *info) noexcept {
    if (plugin == nullptr || plugin->upload_url == nullptr)
        return nullptr;
    // One growing text: the query is appended in linear time, however many
    // parameters there are. The query goes before a fragment, which libcurl
    // never sends (RFC 3986, section 3.5): appended after it, it would be
    // lost.
    const char *hash = std::strchr(plugin->upload_url, '#');
    GString *url = hash != nullptr ? g_string_new_len(plugin->upload_url, hash - plugin->upload_url)
                                   : g_string_new(plugin->upload_url);
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    const char *sep = first_query_separator(url);

    if (plugin->message != nullptr && plugin->message[0] != '\0') {
        GCharPtr expanded(a_formatstring(plugin->message, info, &tv));
        CurlStrPtr encoded(expanded ? curl_easy_escape(plugin->curl, expanded.get(), 0) : nullptr);
        if (encoded) {
            append_query_item(url, sep, "Message", encoded.get());
            sep = "&";
        }
    }

    if (plugin->parameters != nullptr && plugin->parameters[0] != '\0') {
        GStrvPtr pieces(g_strsplit(plugin->parameters, "&", -1));
        for (gchar **piece = pieces.get(); *piece != nullptr; piece++) {
            if ((*piece)[0] == '\0') {
                if (piece != pieces.get())
                    NOTIFY_LOG(kLogWarning, "%sBad format in key=value: '%s'", *piece);
                continue;
            }
            GStrvPtr parts(g_strsplit(*piece, "=", -1));
            if (g_strv_length(parts.get()) != 2)
                continue;
            const char *key = parts.get()[0];
            const char *value = parts.get()[1];
            CurlStrPtr decoded(curl_easy_unescape(plugin->curl, value, 0, nullptr));
            GCharPtr expanded(decoded ? a_formatstring(decoded.get(), info, &tv) : nullptr);
            decoded.reset();
            CurlStrPtr encoded(expanded ? curl_easy_escape(plugin->curl, expanded.get(), 0) : nullptr);
            expanded.reset();
            if (!encoded) {
                NOTIFY_LOG(kLogWarning, "%sFailed to reformat key: '%s', value '%s'", key, value);
            } else {
                append_query_item(url, sep, key, encoded.get());
                sep = "&";
            }
        }
    }
    if (hash != nullptr)
        g_string_append(url, hash);
    return g_string_free(url, FALSE);
}

gchar *build_smtp_headers(const char *email_from, const char *email_to, const char *subject,
                          const char *date) noexcept {
    if (has_line_break(email_from))
        NOTIFY_LOG(kLogWarning, "%sFound invalid newline character(s) in from email, discarding.");
    if (has_line_break(email_to))
        NOTIFY_LOG(kLogWarning, "%sFound invalid newline character(s) in to email, discarding.");
    GCharPtr from(take_first_line(email_from));
    GCharPtr to(take_first_line(email_to));
    // From names the envelope sender's mailbox alone: a From with more would
    // need a Sender header (RFC 5322, section 3.6.2).
    std::vector<Mailbox> senders = parse_address_list(from.get(), false);
    if (senders.size() > 1)
        senders.resize(1);
    GCharPtr to_field(mailbox_list_field("To", parse_address_list(to.get(), false)));
    GCharPtr from_field(mailbox_list_field("From", senders));
    if (!to_field || !from_field)
        return nullptr;
    return g_strdup_printf(kHeaderFormat, to_field.get(), from_field.get(), subject != nullptr ? subject : "",
                           date != nullptr ? date : "");
}

}  // namespace notify
