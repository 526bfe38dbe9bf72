// Creation and release of notifiers: configuration node checks, parameter
// copies, "qos" parsing, recipients and the configured transfer handle.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "log_capture.h"
#include "notify_internal.h"
#include "plugin_api.h"
#include "vantor.h"

namespace {

using testsupport::LogCapture;

// The captured lines as (level, text) pairs, for comparing whole logs.
std::vector<std::pair<int, std::string>> level_and_text(const LogCapture &log) {
    // Order is kept and every captured line is included, so comparing the result with an expected
    // vector fails on an extra, missing or swapped line as well as on a wrong text.
    std::vector<std::pair<int, std::string>> out;
    for (const auto &line : log.lines())
        out.emplace_back(line.level, line.message);
    return out;
}
using testsupport::LogLine;

// Owns what one creation leaves behind, so a test can stop at any failed assertion without
// cleaning up. The defaults stand for "no error came back": an empty text and the code -1 stay
// unless create() receives a GError.
struct Created {
    NotifyPlugin *plugin = nullptr;
    GHashTable *params = nullptr;
    std::string error;
    int error_code = -1;
    // The notifier goes before the parameter table it was created from. A refused creation arrives
    // here with plugin still nullptr, which plugin_free accepts (see FreeNotifier), while
    // g_hash_table_unref needs the check.
    ~Created() {
        plugin_free(plugin);
        if (params)
            g_hash_table_unref(params);
    }
};

// Fills a record of the caller instead of returning one, because ASSERT_NE needs a function that
// returns void. A failed assertion leaves only this function: the test itself runs on, with plugin
// still nullptr. Pass a fresh record each time, since an earlier plugin or table in it would be
// overwritten and leaked.
void create(Created &out, const std::string &xml, const std::map<std::string, std::string> &params,
            bool want_error = true) {
    out.params = plugin_api::text_table(params);
    GError *parse_error = nullptr;
    XmlNode *node = xmlnode_parse(xml.c_str(), &parse_error);
    // XML that does not parse is a mistake in the test, not a refusal by the notifier, so it ends
    // here and never looks like a failed creation.
    ASSERT_NE(node, nullptr) << (parse_error ? parse_error->message : "");
    GError *error = nullptr;
    // Without want_error the callee gets a null GError pointer. The local error then stays
    // nullptr, and out.error and out.error_code keep their defaults even when creation fails.
    out.plugin = plugin_create(node, out.params, nullptr, nullptr, nullptr, nullptr, nullptr,
                               want_error ? &error : nullptr);
    if (error) {
        EXPECT_EQ(error->domain, vantor_error_quark());
        // The text is copied into the record before g_error_free releases it.
        out.error = error->message;
        out.error_code = error->code;
        g_error_free(error);
    }
    // The node is released before the test looks at the plugin, so whatever the tests read there
    // has to outlive the XML.
    xmlnode_free(node);
}

// Copies the texts and leaves the list with its owner. A null list, which is how libcurl
// represents an empty one, gives an empty vector, so cases without recipients need no special
// check.
std::vector<std::string> slist(const curl_slist *list) {
    std::vector<std::string> out;
    for (; list; list = list->next)
        out.emplace_back(list->data);
    return out;
}

// The rows fix which check comes first. Four tags are refused by their count although all three
// wanted ones are present. With <a/>, the type and <b/>, both <plugin> and <sofile> are missing,
// and the message names <plugin>, so that lookup comes first. The type is compared exactly: "HTTP"
// is unknown, and " http" keeps its blank, hence the two spaces in that message.
TEST(CreateNotifier, RefusesBadConfigurationNodesInOrder) {
    struct Case {
        const char *xml;
        const char *message;
    } cases[] = {
        {"<action><plugin>n</plugin><notification_type>http</notification_type></action>",
         "Invalid plugin configuration, expected 3 xml tags and got 2"},
        {"<action><plugin>n</plugin><notification_type>http</notification_type><sofile>s</sofile><x/></"
         "action>",
         "Invalid plugin configuration, expected 3 xml tags and got 4"},
        {"<action><plugin>n</plugin><notification_type>http</notification_type><other/></action>",
         "Corrupt plugin configuration, could not find <sofile> xml tag"},
        {"<action><a/><notification_type>http</notification_type><b/></action>",
         "Corrupt plugin configuration, could not find <plugin> xml tag"},
        {"<action><plugin>n</plugin><notification_type/><sofile>s</sofile></action>",
         "No notification type provided"},
        {"<action><plugin>n</plugin><notification_type>HTTP</notification_type><sofile>s</sofile></action>",
         "unknown notification type: HTTP"},
        {"<action><plugin>n</plugin><notification_type> http</notification_type><sofile>s</sofile></action>",
         "unknown notification type:  http"},
        {"<action><plugin>n</plugin><notification_type>ftp</notification_type><sofile>s</sofile></action>",
         "unknown notification type: ftp"},
    };
    for (const auto &c : cases) {
        // The capture belongs to one case and starts before create(), so the count of one line
        // below covers this creation alone.
        LogCapture log;
        Created created;
        create(created, c.xml, {});
        EXPECT_EQ(created.plugin, nullptr) << c.xml;
        EXPECT_EQ(created.error, c.message);
        EXPECT_EQ(created.error_code, HOST_ERR_CREATE);
        const std::vector<LogLine> lines = log.lines();
        // Fatal, because the next checks index lines[0].
        ASSERT_EQ(lines.size(), 1u) << c.xml;
        EXPECT_EQ(lines[0].level, testsupport::kLevelError);
        EXPECT_EQ(lines[0].message, std::string("Could not create plugin: ") + c.message);
    }
}

// A line is logged here all the same. With no GError to take the reason from, it carries the fixed
// text "<no error>" instead.
TEST(CreateNotifier, LogsNoErrorWhenTheCallerPassesNoPlaceForIt) {
    LogCapture log;
    Created created;
    create(created, plugin_api::action_xml("nope"), {}, /*want_error=*/false);
    EXPECT_EQ(created.plugin, nullptr);
    const std::vector<LogLine> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "Could not create plugin: <no error>");
}

TEST(CreateNotifier, CopiesOnlyTheFieldsOfItsType) {
    // One table with keys for both types, given to each in turn, so a field that stays null was
    // left out because of the type and not for want of a value. The exception is "body", which is
    // not in the table at all.
    const std::map<std::string, std::string> all = {
        {"message", "m"},         {"upload_url", "http://198.18.0.1/"},
        {"parameters", "a=1"},    {"method", "POST"},
        {"http_headers", "X: 1"}, {"subject", "s"},
        {"email_from", "f@x"},    {"email_to", "t@x"},
        {"pop_host", "pop"},      {"host", "mail.example"}};
    Created http;
    create(http, plugin_api::action_xml("http"), all);
    ASSERT_NE(http.plugin, nullptr) << http.error;
    EXPECT_EQ(http.plugin->type, NOTIFY_HTTP);
    EXPECT_STREQ(http.plugin->message, "m");
    EXPECT_STREQ(http.plugin->upload_url, "http://198.18.0.1/");
    EXPECT_STREQ(http.plugin->method, "POST");
    EXPECT_EQ(http.plugin->body, nullptr);  // absent, not empty
    EXPECT_EQ(http.plugin->subject, nullptr);
    EXPECT_EQ(http.plugin->email_to, nullptr);
    EXPECT_EQ(http.plugin->recipients, nullptr);
    // The table does hold a pop_host, but the flag is set for mail only; the smtp half below gets
    // true from the same value.
    EXPECT_FALSE(http.plugin->pop_before_smtp);
    EXPECT_NE(http.plugin->curl, nullptr);

    Created smtp;
    create(smtp, plugin_api::action_xml("smtp"), all);
    ASSERT_NE(smtp.plugin, nullptr) << smtp.error;
    EXPECT_EQ(smtp.plugin->type, NOTIFY_SMTP);
    EXPECT_STREQ(smtp.plugin->message, "m");
    EXPECT_EQ(smtp.plugin->upload_url, nullptr);
    EXPECT_EQ(smtp.plugin->method, nullptr);
    EXPECT_STREQ(smtp.plugin->email_to, "t@x");
    EXPECT_TRUE(smtp.plugin->pop_before_smtp);
}

TEST(CreateNotifier, PopBeforeSmtpOnlyWithANonEmptyPopHost) {
    for (auto [params, expected] : std::vector<std::pair<std::map<std::string, std::string>, bool>> {
             {{{"host", "h"}}, false},
             {{{"host", "h"}, {"pop_host", ""}}, false},
             {{{"host", "h"}, {"pop_host", "p"}}, true}}) {
        Created c;
        create(c, plugin_api::action_xml("smtp"), params);
        ASSERT_NE(c.plugin, nullptr);
        // The cast makes any nonzero value of the field count as true.
        EXPECT_EQ(static_cast<bool>(c.plugin->pop_before_smtp), expected);
    }
}

// Number rules as strtol has them with base 0: "0x2e" is 2 * 16 + 14 = 46, "010" is octal 8,
// "46abc" stops at the letter, and "abc" has no digits and gives 0. "4294967342" is 2^32 + 46, of
// which the low 32 bits leave 46. The smallest int is written as -2147483647 - 1 because the
// literal 2147483648 does not fit an int.
TEST(CreateNotifier, ParsesQosWithCPrefixRules) {
    struct Case {
        const char *text;  // nullptr: key absent
        // The value expected in the record, kept even when it is out of range: "64" warns and is
        // still stored as 64. Negative values are stored without a warning.
        int qos;
        bool warned = false;  // a value past the six DSCP bits: one warning, no marking
    } cases[] = {{nullptr, -1},
                 {"46", 46},
                 {"0x2e", 46},
                 {"0X2E", 46},
                 {"46abc", 46},
                 {"010", 8},
                 {"abc", 0},
                 {"", 0},
                 {"-1", -1},
                 {" 12", 12},
                 {"+7", 7},
                 {"4294967342", 46},
                 {"63", 63},
                 {"64", 64, true},
                 {"536870912", 536870912, true},
                 {"0x7fffffff", 2147483647, true},
                 {"-2147483648", -2147483647 - 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(absent)");
        // An absent key and an empty text differ: nullptr leaves the map empty and gives -1, while
        // "" is parsed and gives 0.
        std::map<std::string, std::string> params;
        if (c.text)
            params["qos"] = c.text;
        LogCapture log;
        Created created;
        create(created, plugin_api::action_xml("http"), params);
        ASSERT_NE(created.plugin, nullptr);
        EXPECT_EQ(created.plugin->qos, c.qos);
        // Stays empty for a case without a warning, so the comparison also proves that nothing was
        // logged. The warning shows the parsed number, not the text given: "0x7fffffff" is
        // reported as 2147483647.
        std::vector<std::pair<int, std::string>> expected;
        if (c.warned)
            expected.emplace_back(0x10, "qos " + std::to_string(c.qos) +
                                            " is not a DSCP value (0 to 63): connections are not marked");
        EXPECT_EQ(level_and_text(log), expected);
    }
}

TEST(CreateNotifier, SmtpWithoutHostFailsWithTheUrlLine) {
    LogCapture log;
    Created created;
    create(created, plugin_api::action_xml("smtp"), {{"email_to", "a@example.com"}});
    EXPECT_EQ(created.plugin, nullptr);
    // The caller only gets this general text; that the URL was the cause shows in the first log
    // line alone.
    EXPECT_EQ(created.error, "Failed to initialize libcurl");
    const std::vector<LogLine> lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, testsupport::kLevelError);
    // The code is the one set_mail_url returns for a null host (see MailUrl). Its text is asked
    // from libcurl, since the wording belongs to the library loaded.
    EXPECT_EQ(lines[0].message, std::string("curl setopt: ") + curl_easy_strerror(CURLE_URL_MALFORMAT));
    EXPECT_EQ(lines[1].message, "Could not create plugin: Failed to initialize libcurl");
}

// The allow-list of validation holds at creation too, for hosts that skip
// validation: the handle never gets a URL that points elsewhere.
TEST(CreateNotifier, ServerValuesOutsideTheAllowListFailCreation) {
    struct Case {
        const char *type;
        std::map<std::string, std::string> params;
        std::vector<std::string> lines;  // error lines before "Could not create plugin: ..."; none: created
    } cases[] = {
        {"smtp",
         {{"host", "198.18.0.1"}, {"port", "25@127.0.0.1:2516"}},
         {"Invalid mail server port: 25@127.0.0.1:2516"}},
        {"smtp",
         {{"host", "evil@198.18.0.1"}, {"port", "25"}},
         {"Invalid mail server host: evil@198.18.0.1"}},
        {"smtp",
         {{"host", "mail"}, {"pop_host", "pop/x"}, {"pop_port", "0"}},
         {"Invalid POP3 server host: pop/x", "Invalid POP3 server port: 0"}},
        {"http",
         {{"upload_url", "http://example.com/"}, {"proxy_port", "8080@x"}},
         {"Invalid proxy port: 8080@x"}},
        {"smtp", {{"host", "mail.example.com:587"}, {"port", ""}}, {}},
        {"smtp", {{"host", "mail"}, {"pop_host", "pop:110"}, {"pop_port", ""}}, {}},
        {"https", {{"upload_url", "https://example.com/"}, {"proxy_port", "3128"}}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lines.empty() ? std::string("accepted") : c.lines[0]);
        LogCapture log;
        Created created;
        create(created, plugin_api::action_xml(c.type), c.params);
        // Each bad value has its own line, host before port: the "pop/x" row expects two lines and
        // then the closing one. An accepted row expects an empty log.
        std::vector<std::pair<int, std::string>> expected;
        for (const auto &line : c.lines)
            expected.emplace_back(0x100, line);
        if (c.lines.empty()) {
            EXPECT_NE(created.plugin, nullptr) << created.error;
        } else {
            EXPECT_EQ(created.plugin, nullptr);
            EXPECT_EQ(created.error_code, HOST_ERR_CREATE);
            // The same text whichever value was refused; only the log names the field and the
            // value.
            EXPECT_EQ(created.error, "Invalid server address or port");
            expected.emplace_back(0x100, "Could not create plugin: Invalid server address or port");
        }
        EXPECT_EQ(level_and_text(log), expected);
    }
}

TEST(CreateNotifier, CutsRecipientsFromTheFirstLineOfTheToText) {
    struct Case {
        const char *to;  // nullptr: key absent
        std::vector<std::string> recipients;
    } cases[] = {
        {"a@example.com; b@example.com,,c@example.com", {"a@example.com", "b@example.com", "c@example.com"}},
        {" ,;a@x;, ", {"a@x"}},
        {"a@x\r\nRCPT TO:<evil@x>", {"a@x"}},
        {"Ops <ops@example.com>, b@example.com", {"ops@example.com", "b@example.com"}},
        {"\"ops@example.com\" <ops@example.com>", {"ops@example.com"}},
        {"a@x (Alarm desk) b@x", {"a@x", "b@x"}},
        {"Desk: a@x, b@x; c@x", {"a@x", "b@x", "c@x"}},
        {"nobody here", {}},
        {"", {}},
        {nullptr, {}},
    };
    for (const auto &c : cases) {
        // Without a host an smtp notifier is not created at all, whatever its recipients.
        std::map<std::string, std::string> params {{"host", "mail.example"}};
        if (c.to)
            params["email_to"] = c.to;
        Created created;
        create(created, plugin_api::action_xml("smtp"), params);
        // Creation succeeds even when no recipient is found; the list is then simply empty.
        ASSERT_NE(created.plugin, nullptr) << created.error;
        EXPECT_EQ(slist(created.plugin->recipients), c.recipients) << (c.to ? c.to : "(absent)");
    }
}

TEST(EnvelopeSender, TakesTheAddressOfTheFirstLine) {
    struct Case {
        const char *from;
        const char *sender;
    } cases[] = {{"cam@example.com", "cam@example.com"},
                 {"Camera <cam@example.com>", "cam@example.com"},
                 {"a@example.com\r\nRSET\r\nMAIL FROM:<other@example.com>", "a@example.com"},
                 {"\r\n", nullptr},
                 {nullptr, nullptr},
                 {"Broken <cam@example.com", "cam@example.com"},
                 {"\"Cam <1>\" <cam@example.com>", "cam@example.com"},
                 {"cam@example.com (Camera North)", "cam@example.com"},
                 {"a@example.com, b@example.com", "a@example.com"},
                 {"Camera only", nullptr}};
    for (const auto &c : cases) {
        gchar *sender = notify::envelope_sender(c.from);
        if (c.sender)
            EXPECT_STREQ(sender, c.sender);
        else
            EXPECT_EQ(sender, nullptr);
        // The result belongs to the caller; g_free accepts the nullptr of the cases without a
        // sender.
        g_free(sender);
    }
}

TEST(MailUrl, BracketsIpv6LiteralsAndAppendsThePort) {
    struct Case {
        const char *scheme, *host, *port, *url;
    } cases[] = {
        {"smtp://", "mail.example.com", "25", "smtp://mail.example.com:25"},
        {"smtps://", "198.18.0.1", nullptr, "smtps://198.18.0.1"},
        {"smtp://", "2001:db8::1", "2525", "smtp://[2001:db8::1]:2525"},
        {"smtp://", "2001:db8::1", nullptr, "smtp://[2001:db8::1]"},
        {"pop3://", "[2001:db8::1]", "110", "pop3://[2001:db8::1]:110"},
        {"smtp://", "mail", "", "smtp://mail:"},
    };
    for (const auto &c : cases) {
        gchar *url = notify::build_mail_url(c.scheme, c.host, c.port);
        EXPECT_STREQ(url, c.url);
        g_free(url);
    }
    EXPECT_EQ(notify::build_mail_url("smtp://", nullptr, "25"), nullptr);
    CURL *curl = curl_easy_init();
    EXPECT_EQ(set_mail_url(curl, "smtp://", "mail", "25"), CURLE_OK);
    // A missing host and a missing handle give different codes, so the two can be told apart in
    // the log.
    EXPECT_EQ(set_mail_url(curl, "smtp://", nullptr, "25"), CURLE_URL_MALFORMAT);
    EXPECT_EQ(set_mail_url(nullptr, "smtp://", "mail", "25"), CURLE_BAD_FUNCTION_ARGUMENT);
    curl_easy_cleanup(curl);
}

// Nothing is compared here: the test passes when the calls return. plugin_free releases the record
// itself too, so there is no delete.
TEST(FreeNotifier, ReleasesHalfBuiltAndComposedRecords) {
    plugin_free(nullptr);
    auto *empty = new NotifyPlugin();
    plugin_free(empty);
    auto *composed = new NotifyPlugin();
    // The handle, the text and the list pass to the record, so each must come from its library's
    // own allocator; a string literal as request_url could not be released.
    composed->curl = curl_easy_init();
    composed->request_url = g_strdup("u");  // the latest URL: the one composed text a record keeps
    composed->recipients = curl_slist_append(nullptr, "a@x");
    plugin_free(composed);  // leak checkers see the rest
}

}  // namespace
