// The built shared object as a host sees it: its dynamic symbol table, its
// library dependencies, and notifier creation through dlopen'ed entry points.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "plugin_host.h"
#include "process.h"
#include "vantor.h"

using namespace testsupport;

namespace {

// Builds the path on the first call and then hands out a reference to the same function-local
// static, so callers may keep it for the whole run. The symbol, dependency and loader tests give
// it to external tools, while the creation tests reach the plug-in through PluginApi and Notifier.
const std::string &plugin_path() {
    static const std::string path = binary_dir() + "/http_smtp_notify.so";
    return path;
}

}  // namespace

// Asks nm for the defined dynamic symbols and collects their names in a set. Adding or removing an
// exported function means changing the expected list too.
TEST(SharedObject, ExportsExactlyThePublicEntryPoints) {
    std::string out;
    ASSERT_EQ(run_command({target_nm(), "-D", "--defined-only", plugin_path()}, &out), 0) << out;
    std::set<std::string> defined;
    for (const auto &line : split_lines(out, "\n")) {
        // A row such as "0000000000001139 T plugin_create" splits into address, type and name. A
        // row with fewer than three fields leaves the name empty and is skipped.
        std::istringstream fields(line);
        std::string addr, type, name;
        fields >> addr >> type >> name;
        if (name.empty())
            continue;
        defined.insert(name);
        // T marks a global symbol in the text section, so an exported variable (D or B) or a weak
        // function (W) fails here even when its name is expected.
        EXPECT_EQ(type, "T") << "not a plain function symbol: " << line;
    }
    const std::set<std::string> expected {"plugin_create",          "plugin_free",
                                          "plugin_validate",        "plugin_initialize",
                                          "plugin_start",           "plugin_stop",
                                          "plugin_abort",           "plugin_destroy",
                                          "plugin_check_running",   "init_curl",
                                          "set_mail_url",           "generate_http_request_string",
                                          "generate_smtp_headers",  "send_http_notification",
                                          "send_smtp_notification", "curl_write_memory",
                                          "set_socket_dscp"};
    // Set equality works both ways: a missing entry point fails, and so does a helper that leaks
    // out of the library.
    EXPECT_EQ(defined, expected) << out;
}

TEST(SharedObject, FindsTheHostLibrariesBesideItself) {
    std::string out;
    ASSERT_EQ(run_command({"readelf", "-d", plugin_path()}, &out), 0) << out;
    std::vector<std::string> needed;
    std::string runpath;
    bool has_rpath = false;
    for (const auto &line : split_lines(out, "\n")) {
        // The value sits between the first opening and the last closing bracket: "(NEEDED) Shared
        // library: [libvantor.so]" gives libvantor.so. Rows without both brackets, such as flags
        // and sizes, carry nothing this test reads.
        const auto open = line.find('[');
        const auto close = line.rfind(']');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        const std::string value = line.substr(open + 1, close - open - 1);
        if (line.find("(NEEDED)") != std::string::npos)
            needed.push_back(value);
        if (line.find("(RUNPATH)") != std::string::npos)
            runpath = value;
        if (line.find("(RPATH)") != std::string::npos)
            has_rpath = true;
    }
    // Only the presence of these libraries is required; further dependencies such as the C library
    // are allowed, in any order.
    for (const char *lib : {"libvantor.so", "libtessel.so", "libcastrel.so.1"})
        EXPECT_NE(std::find(needed.begin(), needed.end(), lib), needed.end()) << lib << "\n" << out;
    // The loader searches RPATH before LD_LIBRARY_PATH but RUNPATH after it, so the old tag would
    // stop a host from overriding the location through its environment.
    EXPECT_FALSE(has_rpath) << "uses the old RPATH tag instead of RUNPATH:\n" << out;
    // Only the directory of the plug-in itself: a build-tree path would hide
    // a plug-in that cannot find its host libraries once installed.
    EXPECT_EQ(runpath, "$ORIGIN") << out;
}

TEST(SharedObject, LoadsWithoutAnyLibraryPathSet) {
    // A fresh process with no LD_LIBRARY_PATH must resolve every dependency:
    // the target's loader lists them and binds every symbol (as "ldd -r").
    const std::string loader = target_loader();
    ASSERT_FALSE(loader.empty());
    // The variable removal and assignments must come before the loader command, because env runs
    // the first word that is neither an option nor an assignment.
    std::vector<std::string> argv = {"env", "-u", "LD_LIBRARY_PATH", "LD_WARN=yes", "LD_BIND_NOW=yes"};
    for (const auto &word : target_command({loader, "--list", plugin_path()}))
        argv.push_back(word);
    std::string out;
    const int rc = run_command(argv, &out);
    EXPECT_EQ(rc, 0) << out;
    // An unresolved symbol may be reported as a mere warning that leaves the exit status at zero,
    // so the text is searched as well.
    EXPECT_EQ(out.find("not found"), std::string::npos) << out;
    EXPECT_EQ(out.find("undefined symbol"), std::string::npos) << out;
}

TEST(Creation, CreatesEachNotificationType) {
    const PluginApi &api = PluginApi::get();
    ASSERT_TRUE(api.ok()) << api.error;
    struct Case {
        const char *type;
        Params params;
    };
    const std::vector<Case> cases {
        {"http", {{"upload_url", "http://198.18.0.1/"}}},
        {"https", {{"upload_url", "https://198.18.0.1/"}}},
        {"smtp", {{"host", "198.18.0.1"}, {"email_to", "a@example.com"}, {"email_from", "b@example.com"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        // Capturing starts before the notifier is built, so messages logged during creation are
        // included.
        LogCapture logs;
        Notifier n(c.type, c.params);
        EXPECT_TRUE(n.ok()) << n.create_error();
        EXPECT_EQ(n.create_error(), "");
        n.destroy();
        // A notifier that was never started must report exactly one state, the destroyed one; any
        // extra report makes the vectors differ.
        EXPECT_EQ(n.states(), (std::vector<int> {PLUGIN_STATE_DESTROYED}));
        EXPECT_FALSE(logs.contains("Could not create plugin"));
    }
}

TEST(Creation, RefusesBadConfigurationsWithTheirMessages) {
    const PluginApi &api = PluginApi::get();
    ASSERT_TRUE(api.ok()) << api.error;
    const std::string plugin = "<plugin>notify</plugin>";
    const std::string sofile = "<sofile>http_smtp_notify.so</sofile>";
    const auto type = [](const std::string &t) { return "<notification_type>" + t + "</notification_type>"; };
    const auto node = [](const std::string &tags) { return "<action>" + tags + "</action>"; };
    struct Case {
        std::string xml;
        Params params;
        std::string message;
    };
    // The rows also fix the order of the checks. Two tags without a sofile report the count, not
    // the missing tag, and a node lacking both plugin and sofile names plugin first. Types are
    // matched exactly, with case and blanks kept, so " http" is refused and its message has two
    // spaces after the colon.
    const std::vector<Case> cases {
        {node(""), {}, "Invalid plugin configuration, expected 3 xml tags and got 0"},
        {node(plugin + type("http")), {}, "Invalid plugin configuration, expected 3 xml tags and got 2"},
        {node(plugin + type("http") + sofile + "<extra>1</extra>"),
         {},
         "Invalid plugin configuration, expected 3 xml tags and got 4"},
        {node(plugin + type("http") + "<other>x</other>"),
         {},
         "Corrupt plugin configuration, could not find <sofile> xml tag"},
        {node("<a>1</a>" + type("http") + "<b>2</b>"),
         {},
         "Corrupt plugin configuration, could not find <plugin> xml tag"},
        {node(plugin + "<type>http</type>" + sofile),
         {},
         "Corrupt plugin configuration, could not find <notification_type> xml tag"},
        {node(plugin + "<notification_type/>" + sofile), {}, "No notification type provided"},
        {node(plugin + type("HTTP") + sofile), {}, "unknown notification type: HTTP"},
        {node(plugin + type(" http") + sofile), {}, "unknown notification type:  http"},
        {node(plugin + type("smtp ") + sofile), {}, "unknown notification type: smtp "},
        {node(plugin + type("ftp") + sofile), {}, "unknown notification type: ftp"},
        // A mail notifier needs a server to build its URL from.
        {node(plugin + type("smtp") + sofile),
         {{"email_to", "a@example.com"}},
         "Failed to initialize libcurl"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.xml);
        LogCapture logs;
        // Wrapping the text in NodeXml passes the whole node as written, which lets a row have
        // missing, extra or misnamed tags.
        Notifier n(NodeXml {c.xml}, c.params);
        EXPECT_FALSE(n.ok());
        EXPECT_EQ(n.create_error(), c.message);
        EXPECT_EQ(n.create_error_domain(), vantor_error_quark());
        EXPECT_EQ(n.create_error_code(), HOST_ERR_CREATE);
        // The text given to the caller must also be logged exactly once, behind the fixed prefix.
        EXPECT_EQ(logs.count_exact(kLevelError, "Could not create plugin: " + c.message), 1u);
        EXPECT_TRUE(n.reports().empty());
    }
}

TEST(Creation, MailNotifierWithoutServerLogsTheRefusedUrl) {
    LogCapture logs;
    Notifier n("smtp", {{"email_to", "a@example.com"}});
    EXPECT_FALSE(n.ok());
    bool found = false;
    // Searching backwards from position 0 matches only at the start of the message, so the text
    // after the prefix is left open.
    for (const auto &l : logs.lines())
        if (l.level == kLevelError && l.message.rfind("curl setopt: ", 0) == 0)
            found = true;
    EXPECT_TRUE(found) << "no \"curl setopt: ...\" line before the creation failure";
}

TEST(Creation, FailureWithoutErrorPlaceLogsNoError) {
    const PluginApi &api = PluginApi::get();
    ASSERT_TRUE(api.ok()) << api.error;
    LogCapture logs;
    // One tag where three are expected makes creation fail whatever the parameters hold.
    XmlNode *node = xmlnode_parse("<action><plugin>x</plugin></action>", nullptr);
    ASSERT_NE(node, nullptr);
    GHashTable *params = g_hash_table_new(g_str_hash, g_str_equal);
    // The entry point is called directly with null for everything after the parameters, so no
    // error can be handed back and the log line falls back to "<no error>".
    NotifyPlugin *p = api.create(node, params, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(logs.count_exact(kLevelError, "Could not create plugin: <no error>"), 1u);
    // The test frees the table and the node itself after the refused creation. The checks above
    // are EXPECT ones, so a failure there still reaches this cleanup.
    g_hash_table_destroy(params);
    xmlnode_free(node);
}

TEST(Creation, CheckRunningAnswersZero) {
    const PluginApi &api = PluginApi::get();
    ASSERT_TRUE(api.ok()) << api.error;
    // Null and a pointer to an unrelated int must both give 0, so the answer cannot depend on
    // reading a plug-in object behind the argument.
    EXPECT_EQ(api.check_running(nullptr), 0);
    int dummy = 7;
    EXPECT_EQ(api.check_running(&dummy), 0);
}
