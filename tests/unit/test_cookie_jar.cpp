// The cookie bound on a real handle's jar: cookies are added as libcurl adds
// a reply's, the bound is applied as after a transfer, and the jar is read
// back from libcurl. The ones set longest ago go first, a cookie set again
// counts as new, and one warning tells each trim.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "notify_internal.h"

namespace {

struct LogLines {
    std::vector<std::string> warnings;
    static void handler(const gchar *, GLogLevelFlags level, const gchar *message, gpointer self) {
        if ((level & G_LOG_LEVEL_MASK) == G_LOG_LEVEL_WARNING)
            static_cast<LogLines *>(self)->warnings.emplace_back(message);
    }
    LogLines() { old_ = g_log_set_default_handler(&LogLines::handler, this); }
    ~LogLines() { g_log_set_default_handler(old_, nullptr); }

private:
    GLogFunc old_;
};

class CookieJar : public ::testing::Test {
protected:
    void SetUp() override {
        plugin_ = new NotifyPlugin();
        plugin_->type = NOTIFY_HTTP;
        plugin_->curl = curl_easy_init();
        ASSERT_NE(plugin_->curl, nullptr);
        ASSERT_EQ(curl_easy_setopt(plugin_->curl, CURLOPT_COOKIEFILE, ""), CURLE_OK);
        ASSERT_TRUE(notify::attach_share(plugin_));  // as at the first send
    }
    void TearDown() override { notify::free_record(plugin_); }

    // A session cookie of example.com in libcurl's own list form. (A
    // "Set-Cookie:" line would count against libcurl's limit of 50 per
    // reply, which only a transfer resets.)
    void set(const std::string &name, const std::string &value) {
        const std::string line = "example.com\tFALSE\t/\tFALSE\t0\t" + name + "\t" + value;
        ASSERT_EQ(curl_easy_setopt(plugin_->curl, CURLOPT_COOKIELIST, line.c_str()), CURLE_OK);
    }
    void set_many(const std::string &prefix, int n, const std::string &value = "v") {
        for (int i = 0; i < n; ++i)
            set(name_of(prefix, i), value);
    }
    static std::string name_of(const std::string &prefix, int i) {
        char name[32];
        std::snprintf(name, sizeof name, "%s%02d", prefix.c_str(), i);
        return name;
    }

    // The names in libcurl's jar.
    std::set<std::string> names() const {
        std::set<std::string> out;
        curl_slist *list = nullptr;
        curl_easy_getinfo(plugin_->curl, CURLINFO_COOKIELIST, &list);
        for (curl_slist *item = list; item != nullptr; item = item->next) {
            const std::vector<std::string> fields = split_tabs(item->data);
            if (fields.size() >= 7)
                out.insert(fields[5]);
        }
        curl_slist_free_all(list);
        return out;
    }
    static std::vector<std::string> split_tabs(const std::string &line) {
        std::vector<std::string> out;
        std::size_t start = 0;
        for (;;) {
            const std::size_t tab = line.find('\t', start);
            out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos)
                return out;
            start = tab + 1;
        }
    }
    static std::set<std::string> range(const std::string &prefix, int from, int to) {
        std::set<std::string> out;
        for (int i = from; i < to; ++i)
            out.insert(name_of(prefix, i));
        return out;
    }
    static std::set<std::string> joined(std::set<std::string> a, const std::set<std::string> &b) {
        a.insert(b.begin(), b.end());
        return a;
    }
    static std::string warning(int dropped) {
        return "Dropped " + std::to_string(dropped) +
               " cookies set longest ago: a notifier keeps at most 64 cookies and 64 KB of them";
    }

    NotifyPlugin *plugin_ = nullptr;
};

TEST_F(CookieJar, KeepsTheNewest64) {
    LogLines log;
    set_many("a", 50);
    notify::bound_cookie_jar(plugin_);
    EXPECT_EQ(names(), range("a", 0, 50));
    EXPECT_TRUE(log.warnings.empty());
    set_many("b", 50);
    notify::bound_cookie_jar(plugin_);
    EXPECT_EQ(names(), joined(range("a", 36, 50), range("b", 0, 50)));
    EXPECT_EQ(log.warnings, std::vector<std::string> {warning(36)});
    // The order survives the trim: the next cookies push out the oldest a's.
    set_many("c", 10);
    notify::bound_cookie_jar(plugin_);
    EXPECT_EQ(names(), joined(joined(range("a", 46, 50), range("b", 0, 50)), range("c", 0, 10)));
    EXPECT_EQ(log.warnings.size(), 2u);
}

TEST_F(CookieJar, KeepsTheNewest64KB) {
    LogLines log;
    const std::string big(3900, 'x');
    set_many("s", 20, big);
    notify::bound_cookie_jar(plugin_);
    // A line of 3,935 bytes: 16 of them fit in 64 KB, 17 do not.
    EXPECT_EQ(names(), range("s", 4, 20));
    EXPECT_EQ(log.warnings, std::vector<std::string> {warning(4)});
    // Small cookies after big ones: the big ones set longest ago go first.
    set_many("t", 10);
    notify::bound_cookie_jar(plugin_);
    EXPECT_EQ(names(), joined(range("s", 4, 20), range("t", 0, 10)));
    set(std::string("u00"), big);
    notify::bound_cookie_jar(plugin_);
    EXPECT_EQ(names(), joined(joined(range("s", 5, 20), range("t", 0, 10)), {"u00"}));
}

TEST_F(CookieJar, ACookieSetAgainCountsAsNew) {
    set_many("a", 64);
    notify::bound_cookie_jar(plugin_);
    set("a00", "changed");
    notify::bound_cookie_jar(plugin_);
    set("z00", "v");
    notify::bound_cookie_jar(plugin_);
    // a01 is now the oldest, not a00.
    EXPECT_EQ(names(), joined(joined(range("a", 2, 64), {"a00"}), {"z00"}));
}

// After a reply that set 50 cookies libcurl takes none on the notifier's
// handle until its next transfer: the trim must not empty the jar then.
TEST_F(CookieJar, TrimsRightAfterAReplyThatSetFiftyCookies) {
    set_many("a", 30);
    notify::bound_cookie_jar(plugin_);
    for (int i = 0; i < 50; ++i) {
        const std::string line = "Set-Cookie: " + name_of("b", i) + "=v; domain=example.com; path=/";
        ASSERT_EQ(curl_easy_setopt(plugin_->curl, CURLOPT_COOKIELIST, line.c_str()), CURLE_OK);
    }
    notify::bound_cookie_jar(plugin_);
    EXPECT_EQ(names(), joined(range("a", 16, 30), range("b", 0, 50)));
}

TEST_F(CookieJar, ForgetsCookiesThatLeftTheJar) {
    set_many("a", 60);
    notify::bound_cookie_jar(plugin_);
    ASSERT_EQ(curl_easy_setopt(plugin_->curl, CURLOPT_COOKIELIST, "ALL"), CURLE_OK);
    set_many("b", 10);
    notify::bound_cookie_jar(plugin_);
    EXPECT_EQ(names(), range("b", 0, 10));
    EXPECT_EQ(plugin_->cookie_order.size(), 10u);
}

}  // namespace
