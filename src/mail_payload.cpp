// The mail payload: the header block, then the message in base64 lines
// (RFC 2045, section 6.8), produced piece by piece for libcurl's reads.
#include "mail_payload.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>

#include "log.h"

namespace notify {
namespace {

// RFC 2045, section 6.8: encoded lines of at most 76 characters; 57 input
// bytes fill one such line. RFC 5321, section 2.3.8: lines end in CR LF.
constexpr std::size_t kBase64LineInput = 57;
constexpr std::size_t kBase64LineChars = 76;
constexpr std::size_t kBase64LineBytes = kBase64LineChars + 2;

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12 bits, so that three bytes take two looks.
struct Base64Pairs {
    char chars[2 * 4096];
    constexpr Base64Pairs() : chars() {
        for (unsigned v = 0; v < 4096; ++v) {
            chars[2 * v] = kBase64Alphabet[v >> 6];
            chars[2 * v + 1] = kBase64Alphabet[v & 0x3f];
        }
    }
};
constexpr Base64Pairs kBase64Pairs;

// Encodes n (<= 57) bytes into out with "=" padding; returns the characters written.
std::size_t encode_base64_line(const unsigned char *in, std::size_t n, char *out) noexcept {
    std::size_t o = 0;
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const unsigned group = (unsigned {in[i]} << 16) | (unsigned {in[i + 1]} << 8) | in[i + 2];
        std::memcpy(out + o, kBase64Pairs.chars + 2 * (group >> 12), 2);
        std::memcpy(out + o + 2, kBase64Pairs.chars + 2 * (group & 0xfff), 2);
        o += 4;
    }
    for (; i < n; i += 3) {
        const unsigned b0 = in[i];
        const unsigned b1 = i + 1 < n ? in[i + 1] : 0;
        const unsigned b2 = i + 2 < n ? in[i + 2] : 0;
        out[o++] = kBase64Alphabet[b0 >> 2];
        out[o++] = kBase64Alphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
        out[o++] = i + 1 < n ? kBase64Alphabet[((b1 & 0x0f) << 2) | (b2 >> 6)] : '=';
        out[o++] = i + 2 < n ? kBase64Alphabet[b2 & 0x3f] : '=';
    }
    return o;
}

// Bytes of the wrapped base64 body of a message of length n.
std::size_t wrapped_base64_size(std::size_t n) noexcept {
    const std::size_t lines = (n + kBase64LineInput - 1) / kBase64LineInput;
    if (lines == 0)
        return 0;
    const std::size_t last_input = n - (lines - 1) * kBase64LineInput;
    return (lines - 1) * kBase64LineBytes + 4 * ((last_input + 2) / 3) + 2;
}

}  // namespace

void rewind_mail_payload(MailPayload *payload) noexcept {
    payload->pos = 0;
    payload->ended = false;
    payload->answered = false;
}

std::size_t mail_payload_size(const MailPayload *payload) noexcept {
    if (payload->message == nullptr || payload->headers == nullptr)
        return 0;
    return std::strlen(payload->headers) + wrapped_base64_size(std::strlen(payload->message));
}

size_t read_mail_payload(char *buffer, size_t size, size_t nmemb, void *userp) noexcept {
    auto *payload = static_cast<MailPayload *>(userp);
    if (payload == nullptr)
        return 0;
    if (payload->message == nullptr) {
        payload->ended = true;
        return 0;
    }
    const std::size_t capacity = size * nmemb;
    if (capacity == 0)
        return 0;
    if (payload->headers == nullptr) {
        NOTIFY_LOG(kLogError, "%sNo SMTP headers");
        return CURL_READFUNC_ABORT;
    }
    // The payload is the header block followed by the message in base64
    // lines; it is produced from the read position on, so that any buffer
    // size gets the whole message across as many calls as it takes. The
    // texts are measured once, at the first read of the send (position 0:
    // a new job or rewind_mail_payload sets it).
    std::size_t pos = payload->pos;
    if (pos == 0) {
        payload->header_len = std::strlen(payload->headers);
        payload->message_len = std::strlen(payload->message);
    }
    const std::size_t header_len = payload->header_len;
    const auto *message = reinterpret_cast<const unsigned char *>(payload->message);
    const std::size_t message_len = payload->message_len;
    const std::size_t total = header_len + wrapped_base64_size(message_len);
    std::size_t written = 0;
    while (written < capacity && pos < total) {
        if (pos < header_len) {
            const std::size_t n = std::min(capacity - written, header_len - pos);
            std::memcpy(buffer + written, payload->headers + pos, n);
            written += n;
            pos += n;
            continue;
        }
        const std::size_t body_pos = pos - header_len;
        const std::size_t line = body_pos / kBase64LineBytes;
        const std::size_t offset = body_pos % kBase64LineBytes;
        const std::size_t input_start = line * kBase64LineInput;
        const std::size_t input_len = std::min(kBase64LineInput, message_len - input_start);
        // A whole line that fits is encoded in place; a part of one through
        // a line buffer.
        const bool in_place = offset == 0 && capacity - written >= kBase64LineBytes;
        char line_buffer[kBase64LineBytes];
        char *text = in_place ? buffer + written : line_buffer;
        std::size_t len = encode_base64_line(message + input_start, input_len, text);
        text[len++] = '\r';
        text[len++] = '\n';
        const std::size_t n = std::min(capacity - written, len - offset);
        if (!in_place)
            std::memcpy(buffer + written, text + offset, n);
        written += n;
        pos += n;
    }
    payload->pos = pos;
    // The end of the payload: libcurl writes the end-of-data marker next and
    // waits for the server's reply to it (the driver's final wait).
    if (written == 0)
        payload->ended = true;
    return written;
}

}  // namespace notify
