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
// (lines that begin with a blank continue the one before), in order: To,
// From, Subject with the header form, Date with the date, and the three
// MIME lines. To and From, unfolded and parsed again, give the mailboxes of
// the first lines of their texts (From the first one only): the same
// addr-specs and the same display names, encoded words decoded (with U+FFFD
// for bytes that were not UTF-8); they are 7-bit when those addr-specs are.
// No line of the block exceeds 998 characters.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "mailbox.h"
#include "notify_internal.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &detail) {
    fuzzsupport::fail("smtp_headers", what, detail);
}

std::vector<notify::Mailbox> parse_first_line(const char *text) {
    gchar *line = notify::take_first_line(text);
    std::vector<notify::Mailbox> out = notify::parse_address_list(line, false);
    g_free(line);
    return out;
}

// A display name as a reader shows it: its encoded words decoded, the blank
// between two of them dropped (RFC 2047, section 6.2), every other word and
// blank kept.
std::string decoded_name(const std::string &name) {
    static const std::string head = "=?utf-8?b?";
    std::string out;
    size_t pos = 0;
    bool previous_encoded = false;
    while (pos <= name.size()) {
        size_t end = name.find(' ', pos);
        if (end == std::string::npos)
            end = name.size();
        const std::string word = name.substr(pos, end - pos);
        // An atom of an ASCII name may look like the start of one.
        const bool encoded = word.size() >= head.size() + 2 && word.compare(0, head.size(), head) == 0 &&
                             word.compare(word.size() - 2, 2, "?=") == 0;
        if (pos > 0 && !(encoded && previous_encoded))
            out += ' ';
        if (encoded) {
            gsize len = 0;
            guchar *bytes =
                g_base64_decode(word.substr(head.size(), word.size() - head.size() - 2).c_str(), &len);
            out.append(reinterpret_cast<const char *>(bytes), len);
            g_free(bytes);
        } else {
            out += word;
        }
        previous_encoded = encoded;
        pos = end + 1;
    }
    return out;
}

void check_address_field(const std::string &field, const std::string &prefix,
                         const std::vector<notify::Mailbox> &mailboxes) {
    if (field.compare(0, prefix.size(), prefix) != 0)
        fail("address field without its name", field);
    std::string unfolded;
    size_t pos = 0;
    bool ascii_addresses = true;
    for (const auto &m : mailboxes)
        for (unsigned char c : m.addr_spec)
            ascii_addresses = ascii_addresses && c < 0x80;
    while (pos <= field.size()) {
        size_t end = field.find("\r\n", pos);
        if (end == std::string::npos)
            end = field.size();
        unfolded += field.substr(pos, end - pos);
        pos = end + 2;
    }
    if (ascii_addresses)
        for (unsigned char c : field)
            if (c >= 0x80)
                fail("an 8-bit byte in an address field of ASCII addresses", field);
    const std::vector<notify::Mailbox> again =
        notify::parse_address_list(unfolded.c_str() + prefix.size(), false);
    if (again.size() != mailboxes.size())
        fail("the address field parses to other mailboxes", field);
    for (size_t i = 0; i < again.size(); ++i) {
        if (again[i].addr_spec != mailboxes[i].addr_spec)
            fail("an addr-spec changed", again[i].addr_spec + " for " + mailboxes[i].addr_spec);
        const std::string &name = mailboxes[i].display_name;
        bool needs_encoding = false;
        for (unsigned char c : name)
            needs_encoding = needs_encoding || c < 0x20 || c >= 0x7f;
        gchar *valid = g_utf8_make_valid(name.c_str(), static_cast<gssize>(name.size()));
        const std::string wanted = valid;
        g_free(valid);
        // An ASCII name stays as it is, unless a line could not hold it.
        if (decoded_name(again[i].display_name) != wanted &&
            (needs_encoding || again[i].display_name != wanted))
            fail("a display name changed", again[i].display_name + " for " + wanted);
    }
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
            if (*in != '\r' && *in != '\n')
                *out++ = *in;
        *out = '\0';
    }

    gchar *block_text = generate_smtp_headers(from, to, subject, date);
    if (block_text == nullptr)
        fail("no header block", "");
    const std::string block(block_text);
    g_free(block_text);

    for (size_t i = 0, line_start = 0; i < block.size(); ++i) {
        if (block[i] == '\n')
            line_start = i + 1;
        else if (block[i] != '\r' && i - line_start >= 998)
            fail("a line longer than 998 characters", block.substr(line_start, 80));
        if (block[i] == '\r' && (i + 1 == block.size() || block[i + 1] != '\n'))
            fail("bare CR", block);
        if (block[i] == '\n' && (i == 0 || block[i - 1] != '\r'))
            fail("bare LF", block);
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
    if (!ended || pos != block.size())
        fail("text after the empty line", block);

    const std::string expected[] = {
        "",
        "",
        std::string("Subject: ") + (subject != nullptr ? subject : ""),
        std::string("Date: ") + (date != nullptr ? date : ""),
        "MIME-version: 1.0",
        "Content-Type: text/plain; charset=utf-8",
        "Content-Transfer-Encoding: BASE64",
    };
    const size_t count = sizeof expected / sizeof expected[0];
    if (headers.size() != count)
        fail("not seven header lines", block);
    for (size_t i = 2; i < count; ++i)
        if (headers[i] != expected[i])
            fail("unexpected header line", headers[i] + "\n  expected: " + expected[i]);

    std::vector<notify::Mailbox> from_list = parse_first_line(from);
    if (from_list.size() > 1)
        from_list.resize(1);
    check_address_field(headers[0], "To: ", parse_first_line(to));
    check_address_field(headers[1], "From: ", from_list);

    g_free(subject);
    return 0;
}
