// The reader of OAuth token replies, which faces the token endpoint's bytes.
//
// Input: one byte that picks the HTTP status (200, 201, 400, 401, 429, 500,
// 503 or 302), then the reply body.
//
// Checks: every reply gives either a token or a failure text, never both;
// a failure text holds no control byte (the server's text is escaped) and
// is at most as long as its fixed part and the escaped 200 characters; a
// token is not empty and holds only visible ASCII; the transient class is
// 5xx and 429 only.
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
    std::fprintf(stderr, "token_reply: %s\n  %s\n", what, detail.c_str());
    std::abort();
}

constexpr long kStatuses[] = {200, 201, 400, 401, 429, 500, 503, 302};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const long status = kStatuses[data[0] % (sizeof kStatuses / sizeof kStatuses[0])];
    const char *body = reinterpret_cast<const char *>(data + 1);
    const notify::TokenReply reply = notify::read_token_reply(status, body, size - 1);
    if (static_cast<bool>(reply.failure) == static_cast<bool>(reply.access_token))
        fail("neither a token nor a failure, or both", std::to_string(status));
    if (reply.failure) {
        const std::string text = reply.failure.get();
        for (const char c : text)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                fail("control byte in the failure text", text);
        // "OAuth token request failed: " and 200 characters of at most four
        // bytes each, each escaped into at most four times as many bytes.
        if (text.size() > 64 + 200 * 4 * 4)
            fail("failure text too long", std::to_string(text.size()));
        const bool transient = status >= 500 || status == 429;
        if (reply.transient != transient)
            fail("wrong transient class", text);
    } else {
        const std::string token = reply.access_token.get();
        if (token.empty())
            fail("empty token", std::to_string(status));
        for (const char c : token)
            if (c < 0x21 || c > 0x7e)
                fail("a token byte that is not visible ASCII", token);
    }
    return 0;
}
