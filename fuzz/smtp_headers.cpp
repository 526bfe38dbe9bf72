// The mail header block built from hostile sender, recipient, subject and
// date texts.
//
// Input: NUL-separated fields
//   email_from, email_to, expanded subject, date text.
// A field that is not there is absent. The subject goes through
// encode_subject first, as in a send; CR and LF are dropped from the date,
// which the plug-in makes itself.
//
// Checks: every CR is followed by LF and every LF follows a CR; the block
// ends in an empty line and holds exactly seven header lines before it
// (lines that begin with a blank continue the one before), in order:
// To and From with the first lines of their texts (no CR, no LF), Subject
// with the header form, Date with the date, and the three MIME lines.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "notify_internal.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &detail) {
    fuzzsupport::fail("smtp_headers", what, detail);
}

std::string first_line(const char *text) {
    gchar *line = notify::take_first_line(text);
    std::string out = line != nullptr ? line : "";
    g_free(line);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_log_set_default_handler(fuzzsupport::quiet_log, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzsupport::Fields f(data, size);
    const char *from = f.get(0);
    const char *to = f.get(1);
    gchar *subject = f.get(2) != nullptr ? notify::encode_subject(f.get(2)) : nullptr;
    char *date = f.get(3);
    if (date != nullptr) {
        char *out = date;
        for (const char *in = date; *in != '\0'; ++in)
            if (*in != '\r' && *in != '\n') *out++ = *in;
        *out = '\0';
    }

    gchar *block_text = generate_smtp_headers(from, to, subject, date);
    if (block_text == nullptr) fail("no header block", "");
    const std::string block(block_text);
    g_free(block_text);

    for (size_t i = 0; i < block.size(); ++i) {
        if (block[i] == '\r' && (i + 1 == block.size() || block[i + 1] != '\n')) fail("bare CR", block);
        if (block[i] == '\n' && (i == 0 || block[i - 1] != '\r')) fail("bare LF", block);
    }
    if (block.size() < 4 || block.compare(block.size() - 4, 4, "\r\n\r\n") != 0)
        fail("block does not end in an empty line", block);

    // Physical lines, then header lines with their continuation lines.
    std::vector<std::string> headers;
    size_t pos = 0;
    bool ended = false;
    while (pos < block.size()) {
        size_t end = block.find("\r\n", pos);
        const std::string line = block.substr(pos, end - pos);
        pos = end + 2;
        if (line.empty()) {
            ended = true;
            break;
        }
        if ((line[0] == ' ' || line[0] == '\t') && !headers.empty())
            headers.back() += "\r\n" + line;
        else
            headers.push_back(line);
    }
    if (!ended || pos != block.size()) fail("text after the empty line", block);

    const std::string expected[] = {
        "To: " + first_line(to),
        "From: " + first_line(from),
        std::string("Subject: ") + (subject != nullptr ? subject : ""),
        std::string("Date: ") + (date != nullptr ? date : ""),
        "MIME-version: 1.0",
        "Content-Type: text/plain; charset=utf-8",
        "Content-Transfer-Encoding: BASE64",
    };
    const size_t count = sizeof expected / sizeof expected[0];
    if (headers.size() != count) fail("not seven header lines", block);
    for (size_t i = 0; i < count; ++i)
        if (headers[i] != expected[i]) fail("unexpected header line", headers[i] + "\n  expected: " + expected[i]);
    for (size_t i = 0; i < 2; ++i)
        if (headers[i].find_first_of("\r\n") != std::string::npos) fail("CR or LF in an address line", headers[i]);

    g_free(subject);
    return 0;
}
