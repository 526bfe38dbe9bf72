// The header form of an expanded subject: encoded words and folding, also
// for text that is not UTF-8.
//
// Input: the expanded subject (up to the first NUL).
//
// Checks: without a first line the form is empty; otherwise the form is a
// sequence of
// "=?utf-8?b?...?=" words joined by CR LF and one blank, with no other CR
// or LF, each word at most 75 characters, each header line (the first one
// after "Subject: ") at most 76, each word's base64 canonical and decoding
// to whole UTF-8 characters, and the decoded words together give the first
// line exactly, each byte of it that is not UTF-8 as U+FFFD.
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
    fuzzsupport::fail("subject_encoding", what, detail);
}

constexpr char kFold[] = "\r\n ";
constexpr char kWordStart[] = "=?utf-8?b?";
constexpr char kWordEnd[] = "?=";
constexpr size_t kSubjectPrefix = sizeof("Subject: ") - 1;

bool base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_log_set_default_handler(fuzzsupport::quiet_log, nullptr);
    gchar *none = notify::encode_subject(nullptr);
    if (none == nullptr || none[0] != '\0')
        fail("an absent subject does not give the empty form", "");
    g_free(none);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An exact-size heap copy, so that reading past the NUL is a report.
    const size_t len = strnlen(reinterpret_cast<const char *>(data), size);
    char *subject = static_cast<char *>(std::malloc(len + 1));
    std::memcpy(subject, data, len);
    subject[len] = '\0';

    gchar *form_text = notify::encode_subject(subject);
    gchar *line_text = notify::take_first_line(subject);
    if (form_text == nullptr)
        fail("no header form", subject);
    const std::string form(form_text);
    g_free(form_text);

    if (line_text == nullptr) {
        if (!form.empty())
            fail("a subject without a first line gives a non-empty form", form);
    } else {
        gchar *valid = g_utf8_make_valid(line_text, -1);
        const std::string line(valid);
        g_free(valid);
        std::string decoded;
        size_t pos = 0;
        size_t index = 0;
        for (;;) {
            size_t end = form.find(kFold, pos);
            const std::string word =
                form.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            const size_t line_len = (index == 0 ? kSubjectPrefix : 1) + word.size();
            if (word.size() > 75)
                fail("encoded word longer than 75 characters", word);
            if (line_len > 76)
                fail("header line longer than 76 characters", word);
            if (word.find_first_of("\r\n") != std::string::npos)
                fail("bare CR or LF in the form", form);
            const size_t start_len = sizeof(kWordStart) - 1;
            const size_t end_len = sizeof(kWordEnd) - 1;
            if (word.size() < start_len + end_len || word.compare(0, start_len, kWordStart) != 0 ||
                word.compare(word.size() - end_len, end_len, kWordEnd) != 0)
                fail("not an encoded word", word);
            const std::string b64 = word.substr(start_len, word.size() - start_len - end_len);
            if (b64.empty() || b64.size() % 4 != 0)
                fail("empty or unpadded base64 in a word", word);
            for (char c : b64)
                if (!base64_char(c))
                    fail("not a base64 character in a word", word);
            gsize n = 0;
            guchar *bytes = g_base64_decode(b64.c_str(), &n);
            const std::string chunk(reinterpret_cast<const char *>(bytes), n);
            g_free(bytes);
            gchar *again = g_base64_encode(reinterpret_cast<const guchar *>(chunk.data()), chunk.size());
            if (b64 != again)
                fail("base64 of a word is not canonical", word);
            g_free(again);
            if (!g_utf8_validate(chunk.data(), static_cast<gssize>(chunk.size()), nullptr))
                fail("a word splits a UTF-8 character", word);
            decoded += chunk;
            ++index;
            if (end == std::string::npos)
                break;
            pos = end + sizeof(kFold) - 1;
        }
        if (decoded != line)
            fail("decoded words differ from the first line", form);
    }
    g_free(line_text);
    std::free(subject);
    return 0;
}
