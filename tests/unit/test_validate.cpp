// plugin_validate through its exported entry point: every answer is one
// VALIDATED report, and a refusal shows the line of the failed check, then
// "Parameter(s) invalid!", then the report with HOST_ERR_PARAMS. Log lines
// and the report are recorded in one sequence, so that their order is checked.
#include <glib.h>
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "http_smtp_notify.h"
#include "log_capture.h"
#include "notify_internal.h"

namespace {

using testsupport::kLevelError;
using testsupport::kLevelInfo;
using testsupport::kLevelWarning;

// One observation: a log line or a state report.
struct Event {
    bool is_report = false;
    int level = 0;  // log lines
    std::string text;
    int state = -1;  // reports
    bool has_error = false;
    GQuark domain = 0;
    int code = -1;

    static Event log(int level, std::string text) {
        Event e;
        e.level = level;
        e.text = std::move(text);
        return e;
    }
    bool operator==(const Event &o) const {
        return is_report == o.is_report && level == o.level && text == o.text && state == o.state &&
               has_error == o.has_error && domain == o.domain && code == o.code;
    }
};

std::ostream &operator<<(std::ostream &os, const Event &e) {
    if (e.is_report)
        return os << "report(state " << e.state << (e.has_error ? ", error " : ", no error")
                  << (e.has_error ? std::to_string(e.code) + " \"" + e.text + "\"" : std::string()) << ")";
    return os << "log(0x" << std::hex << e.level << std::dec << " \"" << e.text << "\")";
}

Event accepted() {
    Event e;
    e.is_report = true;
    e.state = PLUGIN_STATE_VALIDATED;
    return e;
}

Event refused() {
    Event e;
    e.is_report = true;
    e.state = PLUGIN_STATE_VALIDATED;
    e.has_error = true;
    e.domain = vantor_error_quark();
    e.code = HOST_ERR_PARAMS;
    e.text = "Parameter(s) invalid!";
    return e;
}

const Event kInvalidLine = Event::log(kLevelInfo, "Parameter(s) invalid!");

// Only "Parameter(s) invalid!" and the refusal.
std::vector<Event> plain_refusal() { return {kInvalidLine, refused()}; }

// A check's own line, then the refusal.
std::vector<Event> refusal_with(const Event &line) { return {line, kInvalidLine, refused()}; }

Event loopback_line(const std::string &shown_url) {
    return Event::log(
        kLevelInfo,
        "Loopback and unspecified addresses are not allowed for HTTP notifications: " + shown_url);
}

class Validate : public ::testing::Test {
protected:
    static gboolean on_state(gpointer self, gint32 state, GError *error) {
        Event e;
        e.is_report = true;
        e.state = state;
        if (error != nullptr) {
            e.has_error = true;
            e.domain = error->domain;
            e.code = error->code;
            e.text = error->message;
            g_error_free(error);  // the host owns the record
        }
        static_cast<Validate *>(self)->events_.push_back(e);
        return TRUE;
    }

    static NotifyPlugin *record(gint32 type) {
        auto *p = new NotifyPlugin();
        p->type = type;
        return p;
    }

    // Validates p (which it releases) and returns what was observed.
    std::vector<Event> validate(NotifyPlugin *p) {
        p->state_cb = &Validate::on_state;
        p->user_data = this;
        events_.clear();
        plugin_validate(p);
        notify::free_record(p);
        return events_;
    }

    std::vector<Event> validate_http(gint32 type, const char *url, const char *method = nullptr) {
        NotifyPlugin *p = record(type);
        p->upload_url = g_strdup(url);
        p->method = g_strdup(method);
        return validate(p);
    }

    std::vector<Event> validate_mail(const char *to, const char *from, const char *subject) {
        NotifyPlugin *p = record(NOTIFY_SMTP);
        p->email_to = g_strdup(to);
        p->email_from = g_strdup(from);
        p->subject = g_strdup(subject);
        return validate(p);
    }

    std::vector<Event> events_;

private:
    // Log lines join the reports in one sequence, in the order they come.
    testsupport::LogCapture logs_ {[this](const testsupport::LogLine &line) {
        events_.push_back(Event::log(line.level, line.message));
    }};
};

const std::vector<Event> kAccepted = {accepted()};

struct UrlCase {
    const char *url;
    std::vector<Event> expected;
};

TEST_F(Validate, UrlFormRefusalsCarryOnlyTheInvalidLine) {
    const char *urls[] = {
        nullptr,                // no URL at all
        "HTTP://example.com/",  // the scheme must be lower case
        "Http://example.com/",
        "ftp://example.com/",
        "smtp://example.com/",
        "http://",  // nothing after "://"
        "https://",
        "http:/example.com",
        "http:example.com",
        "example.com/notify",
        " http://example.com/",
        "",
    };
    for (const char *url : urls) {
        SCOPED_TRACE(url != nullptr ? url : "(no URL)");
        EXPECT_EQ(validate_http(NOTIFY_HTTP, url), plain_refusal());
        EXPECT_EQ(validate_http(NOTIFY_HTTPS, url), plain_refusal());
    }
}

TEST_F(Validate, SchemeNeedNotMatchTheNotificationType) {
    EXPECT_EQ(validate_http(NOTIFY_HTTPS, "http://example.com/notify"), kAccepted);
    EXPECT_EQ(validate_http(NOTIFY_HTTP, "https://example.com/notify"), kAccepted);
}

TEST_F(Validate, LoopbackAndUnspecifiedHostsAreRefusedWithTheLoopbackLine) {
    const char *hosts[] = {
        "localhost",         "LocalHost",          "LOCALHOST",        "lOcAlHoSt",     "127.0.0.1",
        "127.10.20.30",      "127.255.255.255",    "0.0.0.0",          "[::]",          "[::1]",
        "[0:0:0:0:0:0:0:1]", "[::ffff:127.0.0.1]", "[::ffff:0.0.0.0]", "[::127.0.0.1]",
    };
    // As a resolver or a proxy reads them, and as libcurl decodes them.
    const char *read_forms[] = {
        "127.1",      "0x7f.0.0.1", "2130706433", "0177.0.0.01", "127.0.0.01",      "localhost.",
        "LOCALHOST.", "127.0.0.1.", "0",          "0x0",         "%31%32%37.0.0.1",
    };
    std::vector<const char *> all(std::begin(hosts), std::end(hosts));
    all.insert(all.end(), std::begin(read_forms), std::end(read_forms));
    for (const char *host : all) {
        for (const char *port : {"", ":8080"}) {
            const std::string url = std::string("http://") + host + port + "/notify?x=1";
            SCOPED_TRACE(url);
            EXPECT_EQ(validate_http(NOTIFY_HTTP, url.c_str()), refusal_with(loopback_line(url)));

            // The line shows the URL without its user information.
            const std::string with_user = std::string("https://admin:s3cret@") + host + port + "/notify";
            const std::string shown = std::string("https://") + host + port + "/notify";
            EXPECT_EQ(validate_http(NOTIFY_HTTPS, with_user.c_str()), refusal_with(loopback_line(shown)));
        }
    }
}

TEST_F(Validate, OtherHostsPass) {
    const char *urls[] = {
        "http://10.0.0.1/",
        "http://0.0.0.1/",
        "http://198.18.0.1:8080/notify",
        "http://[::ffff:10.0.0.1]/",
        "http://[fe80::1]/",
        "http://[2001:db8::1]:8080/x",
        "http://128.1/",
        "http://0x80.0.0.1/",
        "http://127.0.0.1.example.com/",  // a name that merely starts with digits
        "http://1e2/",
        "http://localhost.example.com/",
        "http://example.com",
        "http://example.com/p@127.0.0.1",        // "@" in the path
        "http://example.com/?user=a@localhost",  // "@" in the query
        "http://127.0.0.1@example.com/",         // the loopback text is user information
        "http://[::1/",                          // "[" without "]" skips the host test
        "http://:8080/",                         // empty host skips the host test
        "http://example.com/search?q=a b",
        "https://user:pass@example.com:8443/hook?token=abc#frag",
    };
    for (const char *url : urls) {
        SCOPED_TRACE(url);
        EXPECT_EQ(validate_http(NOTIFY_HTTP, url), kAccepted);
    }
}

TEST_F(Validate, Methods) {
    const char *good[] = {nullptr, "", "GET", "DELETE", "POST", "PUT", "PATCH"};
    for (const char *method : good) {
        SCOPED_TRACE(method != nullptr ? method : "(no method)");
        EXPECT_EQ(validate_http(NOTIFY_HTTP, "http://example.com/", method), kAccepted);
    }
    const char *bad[] = {"get",
                         "Post",
                         "HEAD",
                         "OPTIONS",
                         "CONNECT",
                         "TRACE",
                         "POST ",
                         " POST",
                         "POST\r\nX-Injected: 1",
                         "GET /evil HTTP/1.1\r\n\r\nGET"};
    for (const char *method : bad) {
        SCOPED_TRACE(method);
        EXPECT_EQ(
            validate_http(NOTIFY_HTTPS, "https://example.com/", method),
            refusal_with(Event::log(kLevelWarning, std::string("Invalid HTTP method ") + method + ".")));
    }
}

TEST_F(Validate, FirstFailingUrlCheckEndsTheChecks) {
    // A bad form hides the loopback host and the method.
    EXPECT_EQ(validate_http(NOTIFY_HTTP, "HTTP://127.0.0.1/", "HEAD"), plain_refusal());
    // A loopback host hides the method.
    EXPECT_EQ(validate_http(NOTIFY_HTTP, "http://localhost/", "HEAD"),
              refusal_with(loopback_line("http://localhost/")));
    // No URL hides the method.
    EXPECT_EQ(validate_http(NOTIFY_HTTP, nullptr, "HEAD"), plain_refusal());
}

TEST_F(Validate, HttpChecksIgnoreMailFields) {
    NotifyPlugin *p = record(NOTIFY_HTTP);
    p->upload_url = g_strdup("http://example.com/");
    p->subject = g_strdup("line\nbreak");
    EXPECT_EQ(validate(p), kAccepted);
}

// kInvalid: the address pattern or a line break refuses it; kUnusable: it
// passes those but holds no mailbox with an addr-spec.
enum class Verdict { kValid, kInvalid, kUnusable };

struct AddressCase {
    const char *address;
    Verdict verdict;
};

// Addr-specs of 254 bytes, the most a path holds (RFC 5321, section
// 4.5.3.1.3), and of 255.
const std::string kLongest = std::string(242, 'l') + "@example.com";
const std::string kTooLong = "l" + kLongest;
const std::string kTooLongBeside = "ops@example.com, Ops <" + kTooLong + ">";

const AddressCase kAddresses[] = {
    {"ops@example.com", Verdict::kValid},
    {"Ops Team <ops@example.com>", Verdict::kValid},
    {"a b@c d", Verdict::kValid},  // b@c; the other words are dropped
    {"a@b@c", Verdict::kValid},
    {"ops@example.com, dev@example.com", Verdict::kValid},
    {"\"ops@example.com\" <ops@example.com>", Verdict::kValid},
    {"Desk: ops@example.com;", Verdict::kValid},
    {"x@y", Verdict::kValid},
    {nullptr, Verdict::kInvalid},
    {"", Verdict::kInvalid},
    {"ops.example.com", Verdict::kInvalid},
    {"@example.com", Verdict::kInvalid},
    {"ops@", Verdict::kInvalid},
    {"@", Verdict::kInvalid},
    {"ops@example.com\r\nBcc: all@example.com", Verdict::kInvalid},
    {"ops@example.com\n", Verdict::kInvalid},  // the pattern matches; the line feed refuses
    {"ops@example.com\r", Verdict::kInvalid},
    {"\rops@example.com", Verdict::kInvalid},
    {"ops@exa\nmple.com", Verdict::kInvalid},
    {"\xE9t\xE9@example.com", Verdict::kInvalid},  // an addr-spec that is not UTF-8
    // Bytes that are not UTF-8 elsewhere are read as U+FFFD, as a send
    // writes them.
    {"Kamera S\xFC"
     "d <cam@example.com>",
     Verdict::kValid},
    {"\"B\xFCro\" <ops@example.com>, ops@example.com (Kam\xE9ra)", Verdict::kValid},
    {"Ops \xE9 <ops\xE9@example.com>", Verdict::kInvalid},
    {kLongest.c_str(), Verdict::kValid},
    {kTooLongBeside.c_str(), Verdict::kValid},  // the other one is usable
    {kTooLong.c_str(), Verdict::kUnusable},
    {"\"ops@example.com\"", Verdict::kUnusable},  // a quoted string is a name
    {"(ops@example.com)", Verdict::kUnusable},    // a comment is skipped
    {"Ops <@example.com>", Verdict::kUnusable},
    {"Ops <ops@>", Verdict::kUnusable},
    {"Desk: \"a@b\";", Verdict::kUnusable},
};

std::string shown(const char *address) { return address != nullptr ? address : "(none)"; }

// The events of validating an address in the role "to" or "from".
std::vector<Event> address_verdict(const AddressCase &c, const std::string &role) {
    switch (c.verdict) {
    case Verdict::kValid:
        return kAccepted;
    case Verdict::kInvalid:
        return refusal_with(
            Event::log(kLevelError, "Invalid " + role + " email address: " + shown(c.address)));
    case Verdict::kUnusable:
        break;
    }
    return refusal_with(
        Event::log(kLevelError, "No usable address in " + role + " email address: " + shown(c.address)));
}

TEST_F(Validate, ToAddress) {
    for (const auto &c : kAddresses) {
        SCOPED_TRACE(shown(c.address));
        EXPECT_EQ(validate_mail(c.address, "cam@example.com", "Alarm"), address_verdict(c, "to"));
    }
}

TEST_F(Validate, FromAddress) {
    for (const auto &c : kAddresses) {
        SCOPED_TRACE(shown(c.address));
        EXPECT_EQ(validate_mail("ops@example.com", c.address, "Alarm"), address_verdict(c, "from"));
    }
}

TEST_F(Validate, Subject) {
    const char *good[] = {nullptr, "", "Alarm {event_name} at {time:%H:%M}", "\xC3\x84nderung", "\xE9t\xE9"};
    for (const char *subject : good) {
        SCOPED_TRACE(subject != nullptr ? subject : "(no subject)");
        EXPECT_EQ(validate_mail("ops@example.com", "cam@example.com", subject), kAccepted);
    }
    const char *bad[] = {"Alarm\nBcc: all@example.com", "Alarm\r", "\rAlarm", "\n", "Alarm\r\n"};
    const Event subject_line = Event::log(kLevelError, "Invalid CRLF characters in subject field");
    for (const char *subject : bad) {
        SCOPED_TRACE(subject);
        EXPECT_EQ(validate_mail("ops@example.com", "cam@example.com", subject), refusal_with(subject_line));
    }
}

TEST_F(Validate, AllMailChecksRunAndReportInOrder) {
    const std::vector<Event> expected = {
        Event::log(kLevelError, "Invalid to email address: nobody"),
        Event::log(kLevelError, "Invalid from email address: (none)"),
        Event::log(kLevelError, "Invalid CRLF characters in subject field"),
        kInvalidLine,
        refused(),
    };
    EXPECT_EQ(validate_mail("nobody", nullptr, "Alarm\nSecond line"), expected);

    const std::vector<Event> from_and_subject = {
        Event::log(kLevelError, "Invalid from email address: cam"),
        Event::log(kLevelError, "Invalid CRLF characters in subject field"),
        kInvalidLine,
        refused(),
    };
    EXPECT_EQ(validate_mail("ops@example.com", "cam", "\r"), from_and_subject);
}

TEST_F(Validate, MailChecksIgnoreHttpFields) {
    NotifyPlugin *p = record(NOTIFY_SMTP);
    p->email_to = g_strdup("ops@example.com");
    p->email_from = g_strdup("cam@example.com");
    p->upload_url = g_strdup("http://127.0.0.1/");
    p->method = g_strdup("HEAD");
    EXPECT_EQ(validate(p), kAccepted);
}

TEST_F(Validate, UnknownTypeIsRefused) {
    for (gint32 type : {0, 4, -1, 99}) {
        SCOPED_TRACE(type);
        NotifyPlugin *p = record(type);
        p->upload_url = g_strdup("http://example.com/");
        p->email_to = g_strdup("ops@example.com");
        p->email_from = g_strdup("cam@example.com");
        EXPECT_EQ(validate(p), refusal_with(Event::log(kLevelError, "Invalid notification type")));
    }
}

TEST_F(Validate, GivesTheSameAnswerEveryTime) {
    NotifyPlugin *p = record(NOTIFY_HTTP);
    p->upload_url = g_strdup("http://localhost/");
    p->state_cb = &Validate::on_state;
    p->user_data = this;
    plugin_validate(p);
    const auto first = events_;
    events_.clear();
    plugin_validate(p);
    EXPECT_EQ(events_, first);
    EXPECT_EQ(first, refusal_with(loopback_line("http://localhost/")));
    EXPECT_STREQ(p->upload_url, "http://localhost/");
    notify::free_record(p);
}

TEST_F(Validate, NoRecordOrNoCallbackIsHarmless) {
    plugin_validate(nullptr);
    NotifyPlugin *p = record(NOTIFY_HTTP);  // refused, with no one to hand the record to
    plugin_validate(p);
    notify::free_record(p);
    const Event null_line = Event::log(G_LOG_LEVEL_CRITICAL, "plugin_validate called without a notifier");
    EXPECT_EQ(events_, (std::vector<Event> {null_line, kInvalidLine}));
}

// ---- server parameters and qos ---------------------------------------------------

using Params = std::map<std::string, std::string>;

struct ServerCase {
    const char *name;
    gint32 type;
    Params params;  // the host's table; pop_host and pop_port are copied as creation copies them
    std::vector<std::string> lines;  // the refusal lines (error level), in order; none: accepted
};
void PrintTo(const ServerCase &c, std::ostream *os) { *os << c.name; }

const ServerCase kServerCases[] = {
    {"NameAndPort", NOTIFY_SMTP, {{"host", "mail.example.com"}, {"port", "587"}}, {}},
    {"StoredHostWithPortAndEmptyPort", NOTIFY_SMTP, {{"host", "mail.example.com:587"}, {"port", ""}}, {}},
    {"StoredHostWithPortAndNoPort", NOTIFY_SMTP, {{"host", "[2001:db8::1]:2525"}}, {}},
    {"BareIpv6WithPort", NOTIFY_SMTP, {{"host", "2001:db8::1"}, {"port", "25"}}, {}},
    {"PortThatNamesAnotherServer",
     NOTIFY_SMTP,
     {{"host", "198.18.0.1"}, {"port", "25@127.0.0.1:2516"}},
     {"Invalid mail server port: 25@127.0.0.1:2516"}},
    {"HostWithPortBesidesAPort",
     NOTIFY_SMTP,
     {{"host", "mail.example.com:587"}, {"port", "25"}},
     {"Invalid mail server host: mail.example.com:587"}},
    {"HostWithUserInformation",
     NOTIFY_SMTP,
     {{"host", "cam:pw@198.18.0.1"}},
     {"Invalid mail server host: cam:pw@198.18.0.1"}},
    {"HostWithPathAndPortZero",
     NOTIFY_SMTP,
     {{"host", "mail/x"}, {"port", "0"}},
     {"Invalid mail server host: mail/x", "Invalid mail server port: 0"}},
    {"LineBreakShownEscaped",
     NOTIFY_SMTP,
     {{"host", "mail\r\nRSET"}},
     {"Invalid mail server host: mail\\r\\nRSET"}},
    {"PopServer", NOTIFY_SMTP, {{"host", "mail"}, {"pop_host", "pop.example.com"}, {"pop_port", "110"}}, {}},
    {"PopHostWithPortAndEmptyPort",
     NOTIFY_SMTP,
     {{"host", "mail"}, {"pop_host", "pop:110"}, {"pop_port", ""}},
     {}},
    {"PopServerOutsideTheList",
     NOTIFY_SMTP,
     {{"host", "mail"}, {"pop_host", "pop.example.com/x"}, {"pop_port", "110x"}},
     {"Invalid POP3 server host: pop.example.com/x", "Invalid POP3 server port: 110x"}},
    {"PopPortWithoutPopStep", NOTIFY_SMTP, {{"host", "mail"}, {"pop_port", "x"}}, {}},
    {"ProxyPort", NOTIFY_HTTP, {{"proxy_port", "3128"}}, {}},
    {"ProxyPortOutsideTheList", NOTIFY_HTTPS, {{"proxy_port", "3128/x"}}, {"Invalid proxy port: 3128/x"}},
    {"ProxyPortAboveTheRange", NOTIFY_HTTP, {{"proxy_port", "70000"}}, {"Invalid proxy port: 70000"}},
    {"MailKeysIgnoredForHttp", NOTIFY_HTTP, {{"host", "a b"}, {"port", "x"}}, {}},
    {"ProxyPortIgnoredForMail", NOTIFY_SMTP, {{"host", "mail"}, {"proxy_port", "x"}}, {}},
    {"QosHighest", NOTIFY_HTTP, {{"qos", "63"}}, {}},
    {"QosNegative", NOTIFY_SMTP, {{"host", "mail"}, {"qos", "-1"}}, {}},
    {"QosAboveTheField", NOTIFY_HTTP, {{"qos", "64"}}, {"Invalid qos value: 64 (DSCP values are 0 to 63)"}},
    {"QosThatWouldOverflowTheShift",
     NOTIFY_SMTP,
     {{"host", "mail"}, {"qos", "536870912"}},
     {"Invalid qos value: 536870912 (DSCP values are 0 to 63)"}},
    {"QosAfterTheOtherLines",
     NOTIFY_SMTP,
     {{"host", "mail"}, {"port", "x"}, {"qos", "99"}},
     {"Invalid mail server port: x", "Invalid qos value: 99 (DSCP values are 0 to 63)"}},
};

class ValidateServer : public Validate, public ::testing::WithParamInterface<ServerCase> {};

TEST_P(ValidateServer, RefusesValuesOutsideTheAllowListWithTheirLines) {
    const ServerCase &c = GetParam();
    GHashTable *table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    for (const auto &[key, value] : c.params)
        g_hash_table_insert(table, g_strdup(key.c_str()), g_strdup(value.c_str()));
    NotifyPlugin *p = record(c.type);
    p->params = table;
    if (c.type == NOTIFY_SMTP) {
        p->email_to = g_strdup("ops@example.com");
        p->email_from = g_strdup("cam@example.com");
        p->pop_host = g_strdup(notify::lookup_param(p, "pop_host"));
        p->pop_port = g_strdup(notify::lookup_param(p, "pop_port"));
        p->pop_before_smtp = p->pop_host != nullptr && p->pop_host[0] != '\0';
    } else {
        p->upload_url = g_strdup("http://example.com/");
    }
    const char *qos = notify::lookup_param(p, "qos");
    p->qos = qos != nullptr ? static_cast<gint32>(g_ascii_strtoll(qos, nullptr, 0)) : -1;
    std::vector<Event> expected;
    for (const auto &line : c.lines)
        expected.push_back(Event::log(kLevelError, line));
    if (!c.lines.empty()) {
        expected.push_back(kInvalidLine);
        expected.push_back(refused());
    } else {
        expected = kAccepted;
    }
    EXPECT_EQ(validate(p), expected);
    g_hash_table_unref(table);
}

INSTANTIATE_TEST_SUITE_P(Values, ValidateServer, ::testing::ValuesIn(kServerCases),
                         [](const ::testing::TestParamInfo<ServerCase> &param_info) {
                             return std::string(param_info.param.name);
                         });

}  // namespace

// ---- delivery guarantees: queue_limit, retries, webhook_secret -------------------

namespace {

const ServerCase kDeliveryCases[] = {
    {"CountsAtTheirBounds", NOTIFY_HTTP, {{"queue_limit", "64"}, {"retries", "10"}}, {}},
    {"CountsOfZero", NOTIFY_SMTP, {{"host", "mail"}, {"queue_limit", "0"}, {"retries", "0"}}, {}},
    {"EmptyCounts", NOTIFY_HTTPS, {{"queue_limit", ""}, {"retries", ""}}, {}},
    {"CountsAboveTheirBounds",
     NOTIFY_SMTP,
     {{"host", "mail"}, {"queue_limit", "65"}, {"retries", "11"}},
     {"Parameter queue_limit is invalid: 65", "Parameter retries is invalid: 11"}},
    {"CountsThatAreNotDecimalDigits",
     NOTIFY_HTTP,
     {{"queue_limit", "-1"}, {"retries", " 3"}},
     {"Parameter queue_limit is invalid: -1", "Parameter retries is invalid:  3"}},
    {"CountPastTheIntegerRange",
     NOTIFY_HTTP,
     {{"retries", "4294967297"}},
     {"Parameter retries is invalid: 4294967297"}},
    {"CountShownEscaped",
     NOTIFY_HTTP,
     {{"queue_limit", "4\r\n"}},
     {"Parameter queue_limit is invalid: 4\\r\\n"}},
    {"PrefixedSecret", NOTIFY_HTTPS, {{"webhook_secret", "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw"}}, {}},
    {"PlainSecret", NOTIFY_HTTP, {{"webhook_secret", "a camera's own secret"}}, {}},
    {"EmptySecret", NOTIFY_HTTP, {{"webhook_secret", ""}}, {}},
    // The refusal never shows the secret.
    {"PrefixedSecretTooShort",
     NOTIFY_HTTPS,
     {{"webhook_secret", "whsec_c2hvcnQta2V5"}},
     {"Parameter webhook_secret is invalid"}},
    {"PrefixedSecretNotBase64",
     NOTIFY_HTTP,
     {{"webhook_secret", "whsec_MfKQ9r8GKYqrTwjUPD8I%PZIo2LaLaSw"}},
     {"Parameter webhook_secret is invalid"}},
    {"PrefixAlone", NOTIFY_HTTP, {{"webhook_secret", "whsec_"}}, {"Parameter webhook_secret is invalid"}},
    {"SecretIgnoredForMail", NOTIFY_SMTP, {{"host", "mail"}, {"webhook_secret", "whsec_"}}, {}},
    {"AfterTheOtherLines",
     NOTIFY_HTTP,
     {{"proxy_port", "x"}, {"queue_limit", "x"}, {"retries", "x"}, {"webhook_secret", "whsec_x"}},
     {"Invalid proxy port: x", "Parameter queue_limit is invalid: x", "Parameter retries is invalid: x",
      "Parameter webhook_secret is invalid"}},
};

INSTANTIATE_TEST_SUITE_P(Delivery, ValidateServer, ::testing::ValuesIn(kDeliveryCases),
                         [](const ::testing::TestParamInfo<ServerCase> &param_info) {
                             return std::string(param_info.param.name);
                         });

}  // namespace
