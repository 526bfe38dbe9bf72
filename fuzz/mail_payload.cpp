// The mail payload reader driven with buffers of random sizes.
//
// Input: NUL-separated fields
//   header block, message text, read sizes.
// Each byte b of the read sizes gives one read buffer, used in turn until
// the payload is done: b % 64 + 1 bytes for b < 128 ("@" is 1, "A" 2, ...),
// (b - 127) * 37 bytes above, handed over as size x nmemb in one of two
// splits by the lowest bit. Without that field every read gets 16 KiB.
// A missing message text is absent.
//
// Checks: each buffer is exactly its size at the end of a heap block, so a
// write past it is a report; the reads together give the header block and
// then the base64 of the message in CR LF-terminated lines of 76 characters
// (nothing for an empty message), which is mail_payload_size bytes; a read
// with room never gives 0 before the end, a read of no room gives 0 and
// changes nothing, and every read after the end gives 0.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "notify_internal.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &detail) {
    fuzzsupport::fail("mail_payload", what, detail);
}

constexpr size_t kDefaultRead = 16384;

std::string expected_payload(const char *headers, const char *message) {
    std::string out = headers;
    gchar *b64 = g_base64_encode(reinterpret_cast<const guchar *>(message), std::strlen(message));
    const std::string body(b64);
    g_free(b64);
    for (size_t pos = 0; pos < body.size(); pos += 76)
        out += body.substr(pos, 76) + "\r\n";
    return out;
}

// One read into a buffer of exactly size * nmemb bytes.
size_t read_into(std::string *out, notify::MailPayload *payload, size_t size, size_t nmemb) {
    const size_t room = size * nmemb;
    char *buf = static_cast<char *>(std::malloc(room));
    const size_t n = notify::read_mail_payload(buf, size, nmemb, payload);
    if (n != CURL_READFUNC_ABORT && n > room)
        fail("read reports more than its buffer", std::to_string(n));
    if (n != CURL_READFUNC_ABORT)
        out->append(buf, n);
    std::free(buf);
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_log_set_default_handler(fuzzsupport::quiet_log, nullptr);
    // Without a message nothing is sent; without headers the read aborts.
    notify::MailPayload payload;
    char buf[8];
    if (notify::read_mail_payload(buf, 1, sizeof buf, &payload) != 0)
        fail("data without a message", "");
    char message[] = "text";
    payload.message = message;
    if (notify::read_mail_payload(buf, 1, sizeof buf, &payload) != CURL_READFUNC_ABORT)
        fail("no abort without headers", "");
    if (notify::read_mail_payload(buf, 1, sizeof buf, nullptr) != 0)
        fail("data without a payload", "");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzsupport::Fields f(data, size);
    notify::MailPayload payload;
    payload.headers = f.get(0);
    payload.message = f.get(1);
    const char *sizes = f.get(2);
    const size_t sizes_len = sizes != nullptr ? std::strlen(sizes) : 0;

    if (payload.message == nullptr) {
        std::string none;
        if (read_into(&none, &payload, 1, 64) != 0 || notify::mail_payload_size(&payload) != 0)
            fail("data without a message", none);
        return 0;
    }

    const std::string expected = expected_payload(payload.headers, payload.message);
    if (notify::mail_payload_size(&payload) != expected.size())
        fail("mail_payload_size differs from the payload",
             std::to_string(notify::mail_payload_size(&payload)) + " instead of " +
                 std::to_string(expected.size()));

    std::string streamed;
    size_t reads = 0;
    while (streamed.size() < expected.size()) {
        if (reads > expected.size() + 1)
            fail("reads do not end", streamed);
        size_t sz = kDefaultRead;
        size_t nmemb = 1;
        if (sizes_len > 0) {
            const unsigned char b = static_cast<unsigned char>(sizes[reads % sizes_len]);
            sz = b < 128 ? b % 64 + 1u : (b - 127u) * 37u;
            if (b & 1)
                std::swap(sz, nmemb);
        }
        const size_t before = payload.pos;
        if (read_into(&streamed, &payload, 0, 5) != 0 || read_into(&streamed, &payload, 5, 0) != 0 ||
            payload.pos != before)
            fail("a read without room changed something", "");
        const size_t n = read_into(&streamed, &payload, sz, nmemb);
        if (n == 0 || n == CURL_READFUNC_ABORT)
            fail("read gave no data before the end", std::to_string(n));
        ++reads;
    }
    if (streamed != expected)
        fail("streamed payload differs", streamed + "\n  expected:\n" + expected);
    for (size_t room : {1, 77, 16384})
        if (read_into(&streamed, &payload, 1, room) != 0)
            fail("data after the end", "");
    return 0;
}
