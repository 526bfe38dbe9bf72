// The stand-in host libraries: template expansion, configuration nodes and
// the certificate directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "castrel.h"
#include "tessel.h"
#include "vantor.h"

namespace {

// Sets TZ for the life of the object and restores the previous value.
class ScopedTz {
public:
    // Saves the current TZ before overwriting it. The saved value is a std::string copy because
    // the pointer from getenv() may no longer be valid after setenv() changes the same variable.
    explicit ScopedTz(const char *tz) {
        const char *old = std::getenv("TZ");
        if (old != nullptr)
            old_ = old;
        setenv("TZ", tz, 1);
        // The C library keeps its own parsed zone data, so tzset() is called after each change of
        // TZ to make local time conversions follow the new value.
        tzset();
    }
    // Puts the old state back exactly: a TZ that was set, even to an empty string, is set again,
    // and one that was absent is removed. Nested objects therefore unwind in reverse order of
    // construction.
    ~ScopedTz() {
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Empty optional means that TZ was not set at all, which differs from being set to an empty
    // string.
    std::optional<std::string> old_;
};

// 2024-03-05 14:03:07.25 UTC, a Tuesday.
constexpr time_t kStamp = 1709647387;

// Expands into a 4096-byte buffer prefilled with 'X', so that a missing terminator shows up as
// trailing X characters instead of being hidden by zeroed memory. The returned string ends at the
// first NUL; the formatter's own result goes to count, so that a caller can compare the two.
std::string expand(const char *tmpl, format_info *info, const timeval *tv, int *count = nullptr) {
    std::vector<char> buf(4096, 'X');
    int r = formatstring(buf.data(), static_cast<int>(buf.size()), tmpl, info, tv);
    if (count != nullptr)
        *count = r;
    return std::string(buf.data());
}

// Gives each test a fully populated event, a fixed time stamp and UTC as local time, so the
// expected strings do not depend on the machine's zone. The zone is set when the fixture is
// constructed, before SetUp(), and restored after TearDown().
class FormatStringTest : public ::testing::Test {
protected:
    void SetUp() override {
        info_ = tessel_init_event_name("Door", "17", "Camera 1", "motion", "Window A", "hello",
                                       "2024-03-05T14:03:07");
        ASSERT_NE(info_, nullptr);
        tv_.tv_sec = kStamp;
        tv_.tv_usec = 250000;
    }
    // Runs even when the assertion in SetUp() fails; info_ is then null, which tessel_exit() has
    // to accept.
    void TearDown() override { tessel_exit(info_); }

    ScopedTz tz_ {"UTC0"};
    format_info *info_ = nullptr;
    timeval tv_ {};
};

// The expected text also supplies the expected return value, its length in bytes.
struct ExpandCase {
    const char *tmpl;
    const char *expected;
};

TEST_F(FormatStringTest, ExpandsPlaceholdersBracesAndTimeFormats) {
    // Doubled braces are consumed from the left: "{{{event_name}}}" gives "{" for the first pair,
    // "Door" for the placeholder and "}" for the last pair. An opening brace that starts no known
    // placeholder is copied alone, so in "{a{event_name}" the second brace still begins a valid
    // one and the result is "{aDoor".
    const ExpandCase cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"{event_name}", "Door"},
        {"{event_id}", "17"},
        {"{video_source}", "Camera 1"},
        {"{trigger}", "motion"},
        {"{motion_window}", "Window A"},
        {"{user_string}", "hello"},
        {"{start_time}", "2024-03-05T14:03:07"},
        {"{event_name} #{event_id} on {video_source}", "Door #17 on Camera 1"},
        {"{event_name}{event_name}", "DoorDoor"},
        // Literal braces.
        {"{{", "{"},
        {"}}", "}"},
        {"{{event_name}}", "{event_name}"},
        {"{{{event_name}}}", "{Door}"},
        {"a}b", "a}b"},
        {"}", "}"},
        // Unknown and unterminated placeholders are copied as written.
        {"{unknown}", "{unknown}"},
        {"{}", "{}"},
        {"{Event_Name}", "{Event_Name}"},
        {"{event_name", "{event_name"},
        {"x{", "x{"},
        {"{a{event_name}", "{aDoor"},
        {"{time}", "{time}"},
        // Time stamp in local time.
        {"{time:%Y-%m-%d %H:%M:%S}", "2024-03-05 14:03:07"},
        {"{time:%a, %d %b %Y}", "Tue, 05 Mar 2024"},
        {"{time:%s}", "1709647387"},
        {"{time:%-d.%-m.}", "5.3."},
        {"{time:%_5d|}", "    5|"},
        {"{time:at %H:%M}", "at 14:03"},
        {"{time:}", ""},
        {"{time:%%}", "%"},
        {"{time:100%}", "100%"},
        {"{time:%Q}", "%Q"},
        {"{time:%Ez}", "%Ez"},
        {"{time:%1000d}", "%1000d"},
        {"{time:%H}:{time:%M}", "14:03"},
    };
    for (const auto &c : cases) {
        int count = 0;
        EXPECT_EQ(expand(c.tmpl, info_, &tv_, &count), c.expected) << "template: " << c.tmpl;
        // Checks the count separately, since a wrong return value would not show in the text.
        EXPECT_EQ(count, static_cast<int>(std::strlen(c.expected))) << "template: " << c.tmpl;
    }
}

TEST_F(FormatStringTest, TimeFollowsLocalTimeZone) {
    // Overrides the fixture's UTC until the end of this test. The POSIX sign is inverted: "CET-1"
    // lies one hour east of UTC, so 14:03 becomes 15:03. Summer time starts on the last Sunday of
    // March, after the stamp's 5 March, hence +0100 and not +0200.
    ScopedTz berlin("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(expand("{time:%H:%M %z}", info_, &tv_), "15:03 +0100");
}

TEST_F(FormatStringTest, MissingEventDataExpandsToEmpty) {
    format_info *empty = tessel_init();
    ASSERT_NE(empty, nullptr);
    format_info *partial =
        tessel_init_event_name("Door", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(partial, nullptr);
    const char *tmpl =
        "[{event_name}|{event_id}|{video_source}|{trigger}|{motion_window}|"
        "{user_string}|{start_time}]";
    // Seven fields leave six separators. A placeholder whose data is missing vanishes, unlike an
    // unknown one, which is copied as written; a null info behaves like an empty one.
    EXPECT_EQ(expand(tmpl, empty, &tv_), "[||||||]");
    EXPECT_EQ(expand(tmpl, partial, &tv_), "[Door||||||]");
    EXPECT_EQ(expand(tmpl, nullptr, &tv_), "[||||||]");
    tessel_exit(partial);
    tessel_exit(empty);
}

TEST_F(FormatStringTest, KeepsCopiesOfTheEventTexts) {
    // A writable array, so that the caller's text can be changed after construction; an info that
    // kept only the pointer would expand to "Xoor".
    char name[] = "Door";
    format_info *info = tessel_init_event_name(name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(info, nullptr);
    name[0] = 'X';
    EXPECT_EQ(expand("{event_name}", info, &tv_), "Door");
    tessel_exit(info);
}

TEST_F(FormatStringTest, NullTimeStampUsesTheCurrentTime) {
    // The same clock as the formatter's: time() runs on a coarser clock that
    // may still show the previous second.
    struct timeval now {};
    gettimeofday(&now, nullptr);
    const time_t before = now.tv_sec;
    std::string s = expand("{time:%s}", info_, nullptr);
    gettimeofday(&now, nullptr);
    const time_t after = now.tv_sec;
    long v = std::strtol(s.c_str(), nullptr, 10);
    // The formatter reads the clock between the two samples, so its second must lie within them,
    // even if a second boundary passes meanwhile. Text that is not a number parses as 0 and fails
    // here.
    EXPECT_GE(v, static_cast<long>(before));
    EXPECT_LE(v, static_cast<long>(after));
}

// Truncation: the result counts the full expansion like snprintf(), the
// buffer is NUL-terminated and not a byte beyond size is written.
TEST_F(FormatStringTest, TruncatesAndCountsLikeSnprintf) {
    const char *tmpl = "Hello {event_name}!";  // "Hello Door!", 11 bytes
    const std::string full = "Hello Door!";
    // Covers no buffer space at all, every truncated length, the exact fit at 12 (11 bytes and the
    // terminator) and sizes with room to spare.
    for (int size = 0; size <= 14; size++) {
        std::vector<char> buf(32, '#');
        int r = formatstring(buf.data(), size, tmpl, info_, &tv_);
        EXPECT_EQ(r, 11) << "size " << size;
        // With size 0 not even a terminator may be written, so the buffer holds no NUL and must
        // not be read as a string.
        if (size > 0) {
            // One byte is reserved for the terminator: size 5 keeps 4 bytes, "Hell".
            size_t kept = std::min<size_t>(full.size(), static_cast<size_t>(size - 1));
            EXPECT_EQ(std::string(buf.data()), full.substr(0, kept)) << "size " << size;
        }
        for (size_t i = static_cast<size_t>(size); i < buf.size(); i++)
            ASSERT_EQ(buf[i], '#') << "byte " << i << " written with size " << size;
    }
    // A null buffer is accepted together with size 0, which lets a caller measure the expansion
    // first.
    EXPECT_EQ(formatstring(nullptr, 0, tmpl, info_, &tv_), 11);
}

TEST_F(FormatStringTest, TruncatesInsideTimeConversions) {
    std::vector<char> buf(8, '#');
    int r = formatstring(buf.data(), 5, "{time:%Y-%m-%d}", info_, &tv_);
    // The full date "2024-03-05" counts 10 bytes, although only "2024" and its terminator fit into
    // the 5 allowed.
    EXPECT_EQ(r, 10);
    EXPECT_STREQ(buf.data(), "2024");
    EXPECT_EQ(buf[5], '#');
}

TEST_F(FormatStringTest, RejectsNullTemplateAndNegativeSize) {
    char buf[8] = "keep";
    EXPECT_EQ(formatstring(buf, sizeof buf, nullptr, info_, &tv_), -1);
    EXPECT_EQ(formatstring(buf, -1, "x", info_, &tv_), -1);
    // A null buffer is refused once the size claims that there is room in it.
    EXPECT_EQ(formatstring(nullptr, 4, "x", info_, &tv_), -1);
    EXPECT_STREQ(buf, "keep");
}

// "Camera 1" has 8 bytes, so 1000 repetitions make 8000; the larger buffer needs 8001 for the
// terminator.
TEST_F(FormatStringTest, LongExpansionIsCountedInFull) {
    std::string tmpl;
    for (int i = 0; i < 1000; i++)
        tmpl += "{video_source}";
    std::vector<char> small(16);
    EXPECT_EQ(formatstring(small.data(), 16, tmpl.c_str(), info_, &tv_), 8000);
    std::vector<char> big(8001);
    EXPECT_EQ(formatstring(big.data(), 8001, tmpl.c_str(), info_, &tv_), 8000);
    EXPECT_EQ(std::strlen(big.data()), 8000u);
}

TEST(TesselInitTest, TestHookFailsTheNextConstructorCalls) {
    // Both constructors draw on the same count, so one call of each uses up the two failures and
    // the third call succeeds. Using them all up also keeps later tests in this process
    // unaffected.
    tessel_test_fail_next_init(2);
    EXPECT_EQ(tessel_init(), nullptr);
    EXPECT_EQ(tessel_init_event_name("a", "b", "c", "d", "e", "f", "g"), nullptr);
    format_info *info = tessel_init();
    EXPECT_NE(info, nullptr);
    tessel_exit(info);
    tessel_exit(nullptr);
}

// ---- configuration nodes ---------------------------------------------------

struct XmlNodeDeleter {
    void operator()(XmlNode *n) const { xmlnode_free(n); }
};
using XmlNodePtr = std::unique_ptr<XmlNode, XmlNodeDeleter>;

// Parses XML that is expected to be valid and hands the tree to an owning pointer. A failure is
// recorded without leaving the function, because gtest's fatal assertions need a void return type,
// so callers must still check the result for null.
XmlNodePtr parse_ok(const char *xml) {
    GError *error = nullptr;
    XmlNode *node = xmlnode_parse(xml, &error);
    EXPECT_EQ(error, nullptr) << (error != nullptr ? error->message : "");
    if (error != nullptr)
        g_error_free(error);
    return XmlNodePtr(node);
}

TEST(XmlNodeTest, ParsesTheActionNode) {
    auto node = parse_ok(
        "<action><plugin>notify</plugin><notification_type>smtp</notification_type>"
        "<sofile>http_smtp_notify.so</sofile></action>");
    ASSERT_NE(node, nullptr);
    GList *tags = xmlnode_get_all_tags(node.get());
    EXPECT_EQ(g_list_length(tags), 3u);
    ASSERT_NE(tags, nullptr);
    // Compares node pointers: the list holds the same nodes that a lookup by name returns, in
    // document order.
    EXPECT_EQ(tags->data, xmlnode_find_tag(node.get(), "plugin"));
    EXPECT_EQ(g_list_nth_data(tags, 2), xmlnode_find_tag(node.get(), "sofile"));
    // Frees the list cells only. The nodes still belong to the tree and are used below.
    g_list_free(tags);

    EXPECT_STREQ(xmlnode_get_value(xmlnode_find_tag(node.get(), "plugin")), "notify");
    EXPECT_STREQ(xmlnode_get_value(xmlnode_find_tag(node.get(), "notification_type")), "smtp");
    EXPECT_STREQ(xmlnode_get_value(xmlnode_find_tag(node.get(), "sofile")), "http_smtp_notify.so");
    EXPECT_EQ(xmlnode_find_tag(node.get(), "missing"), nullptr);
    EXPECT_EQ(xmlnode_find_tag(node.get(), nullptr), nullptr);
}

TEST(XmlNodeTest, TagValues) {
    auto node = parse_ok(
        "<a><empty/><open></open><blank> </blank><ent>a&amp;b&lt;</ent>"
        "<dup>first</dup><dup>second</dup>"
        "<outer>x<inner>deep</inner>y</outer></a>");
    ASSERT_NE(node, nullptr);
    // An element without content has no value at all, whether written in the short or the long
    // form, while a single blank is kept as text.
    EXPECT_EQ(xmlnode_get_value(xmlnode_find_tag(node.get(), "empty")), nullptr);
    EXPECT_EQ(xmlnode_get_value(xmlnode_find_tag(node.get(), "open")), nullptr);
    EXPECT_STREQ(xmlnode_get_value(xmlnode_find_tag(node.get(), "blank")), " ");
    EXPECT_STREQ(xmlnode_get_value(xmlnode_find_tag(node.get(), "ent")), "a&b<");
    EXPECT_STREQ(xmlnode_get_value(xmlnode_find_tag(node.get(), "dup")), "first");

    // Deeper elements belong to their parent tag, not to the root.
    XmlNode *outer = xmlnode_find_tag(node.get(), "outer");
    ASSERT_NE(outer, nullptr);
    EXPECT_EQ(xmlnode_find_tag(node.get(), "inner"), nullptr);
    // The value joins the element's own text on both sides of the child and leaves out the child's
    // "deep".
    EXPECT_STREQ(xmlnode_get_value(outer), "xy");
    EXPECT_STREQ(xmlnode_get_value(xmlnode_find_tag(outer, "inner")), "deep");

    GList *tags = xmlnode_get_all_tags(node.get());
    // Both dup elements count although a lookup finds only the first; inner does not count, being
    // one level deeper.
    EXPECT_EQ(g_list_length(tags), 7u);
    g_list_free(tags);
}

TEST(XmlNodeTest, NodeWithoutTags) {
    auto node = parse_ok("<action/>");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(xmlnode_get_all_tags(node.get()), nullptr);
    EXPECT_EQ(xmlnode_get_all_tags(nullptr), nullptr);
    EXPECT_EQ(xmlnode_find_tag(nullptr, "plugin"), nullptr);
    EXPECT_EQ(xmlnode_get_value(nullptr), nullptr);
    xmlnode_free(nullptr);
}

TEST(XmlNodeTest, MalformedXmlGivesNullAndAnError) {
    const char *inputs[] = {
        "",           "   ",
        "not xml",    "<action><plugin>notify</plugin>",
        "<a></b>",    "<a><b></a></b>",
        "<a/><b/>",   "<a>&bogus;</a>",
        "<a x=></a>",
    };
    for (const char *xml : inputs) {
        GError *error = nullptr;
        XmlNode *node = xmlnode_parse(xml, &error);
        EXPECT_EQ(node, nullptr) << "input: '" << xml << "'";
        EXPECT_NE(error, nullptr) << "input: '" << xml << "'";
        // Does nothing in the expected case of a null node, but avoids a leak if a malformed input
        // is accepted by mistake.
        xmlnode_free(node);
        if (error != nullptr)
            g_error_free(error);
    }
    // A caller that does not want the details may pass no error location.
    EXPECT_EQ(xmlnode_parse("<a>", nullptr), nullptr);
}

TEST(XmlNodeTest, ErrorDomainIsStable) {
    EXPECT_EQ(vantor_error_quark(), g_quark_from_string("vantor-error-quark"));
    EXPECT_EQ(vantor_error_quark(), vantor_error_quark());
}

// ---- certificate directory -------------------------------------------------

TEST(CastrelHostTest, CaPathFromEnvironmentOrDefault) {
    // Copied below before the variable changes, for the same reason as in ScopedTz.
    const char *old = std::getenv("CASTREL_CA_PATH");
    std::optional<std::string> saved;
    if (old != nullptr)
        saved = old;

    unsetenv("CASTREL_CA_PATH");
    EXPECT_STREQ(castrel_get_ca_path(), "/etc/ssl/certs");
    setenv("CASTREL_CA_PATH", "certs/test", 1);
    // The second call must see the new value, so the path cannot be remembered from the first one.
    EXPECT_STREQ(castrel_get_ca_path(), "certs/test");

    // The checks above are non-fatal, so this restore is reached even when one fails and later
    // tests find the environment unchanged.
    if (saved)
        setenv("CASTREL_CA_PATH", saved->c_str(), 1);
    else
        unsetenv("CASTREL_CA_PATH");
}

}  // namespace
