// The first-line rule that every address and subject goes through.
//
// Input: the text (up to the first NUL).
//
// Checks: the result holds no CR and no LF, is a part of the text, is
// absent exactly when it would be empty, and equals the rule worked out
// here step by step: pass over leading CRs, cut at the next CR, pass over
// leading LFs, cut at the next LF.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "notify_internal.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &detail) {
    std::fprintf(stderr, "first_line: %s\n  %s\n", what, detail.c_str());
    std::abort();
}

std::string expected_first_line(const std::string &text) {
    size_t start = text.find_first_not_of('\r');
    if (start == std::string::npos)
        return "";
    std::string candidate = text.substr(start, text.find('\r', start) - start);
    size_t line_start = candidate.find_first_not_of('\n');
    if (line_start == std::string::npos)
        return "";
    return candidate.substr(line_start, candidate.find('\n', line_start) - line_start);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (notify::take_first_line(nullptr) != nullptr)
        fail("an absent text has a first line", "");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An exact-size heap copy, so that reading past the NUL is a report.
    const size_t len = strnlen(reinterpret_cast<const char *>(data), size);
    char *text = static_cast<char *>(std::malloc(len + 1));
    std::memcpy(text, data, len);
    text[len] = '\0';

    gchar *line = notify::take_first_line(text);
    const std::string expected = expected_first_line(text);
    if (line == nullptr) {
        if (!expected.empty())
            fail("no first line, expected one", expected);
    } else {
        if (line[0] == '\0')
            fail("an empty first line instead of none", "");
        if (std::strpbrk(line, "\r\n") != nullptr)
            fail("CR or LF in the first line", line);
        if (std::strstr(text, line) == nullptr)
            fail("first line is not a part of the text", line);
        if (expected != line)
            fail("first line differs from the rule", std::string(line) + "\n  expected: " + expected);
    }
    g_free(line);
    std::free(text);
    return 0;
}
