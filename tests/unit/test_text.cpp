// The escaped form of server text in log lines and error records: what a
// hostile server could use to act on a terminal or to fake a line of its own
// comes out as escapes; printable text, UTF-8 and the backslash stay.
#include <gtest/gtest.h>

#include <string>

#include "notify_internal.h"

namespace {

using notify::LineEnds;

std::string escaped(const std::string &text, LineEnds ends) {
    gchar *out = notify::escape_control_bytes(text.data(), text.size(), ends);
    std::string result(out);
    g_free(out);
    return result;
}

TEST(EscapeControlBytes, WritesEveryControlByteAsAnEscape) {
    struct Case {
        const char *name;
        std::string text;
        std::string one_line;  // LineEnds::kEscape
        std::string block;     // LineEnds::kKeep
    } cases[] = {
        {"PlainText", "HTTP/1.1 404 Not Found", "HTTP/1.1 404 Not Found", "HTTP/1.1 404 Not Found"},
        {"BareCarriageReturn", "Not Found\r[CRITICAL] fake", "Not Found\\r[CRITICAL] fake",
         "Not Found\\r[CRITICAL] fake"},
        {"LineEnds", "a: 1\r\nb: 2\nc\r\n", "a: 1\\r\\nb: 2\\nc\\r\\n", "a: 1\r\nb: 2\nc\r\n"},
        {"CarriageReturnsBeforeALineEnd", "a\r\r\n", "a\\r\\r\\n", "a\\r\r\n"},
        {"EscapeSequence", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07",
         "\\x1b[2J\\x1b]0;title\\x07"},
        {"TabNulAndDel", std::string("a\tb\0c\x7f", 6), "a\\tb\\x00c\\x7f", "a\\tb\\x00c\\x7f"},
        {"BackslashStays", "C:\\dir \\x41", "C:\\dir \\x41", "C:\\dir \\x41"},
        {"Utf8Stays", "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac", "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac",
         "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac"},
        // U+009B is the CSI of terminals that read 8-bit controls.
        {"C1ControlInUtf8",
         "a\xc2\x9b"
         "2Jb",
         "a\\xc2\\x9b2Jb", "a\\xc2\\x9b2Jb"},
        {"BytesThatAreNotUtf8",
         "\x9b"
         "2J \xff\xc3(",
         "\\x9b2J \\xff\\xc3(", "\\x9b2J \\xff\\xc3("},
        {"CutUtf8AtTheEnd", "ok\xe2\x82", "ok\\xe2\\x82", "ok\\xe2\\x82"},
        {"Empty", "", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escaped(c.text, LineEnds::kEscape), c.one_line);
        EXPECT_EQ(escaped(c.text, LineEnds::kKeep), c.block);
    }
}

TEST(EscapeControlBytes, ReadsNoFurtherThanItsLength) {
    const char text[] = "ab\r\ncd";
    gchar *out = notify::escape_control_bytes(text, 3, LineEnds::kKeep);
    EXPECT_STREQ(out, "ab\\r");  // the CR's LF lies beyond the length
    g_free(out);
    out = notify::escape_control_bytes(nullptr, 5);
    EXPECT_STREQ(out, "");
    g_free(out);
    out = notify::escape_control_bytes("x\ny");
    EXPECT_STREQ(out, "x\\ny");
    g_free(out);
}

}  // namespace
