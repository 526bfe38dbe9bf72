// Signed webhooks: the key, the delivery id and the three header lines.
#include "webhook.h"

#include <curl/curl.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "random_source.h"

namespace notify {
namespace {

// The picks in new_webhook_id() index this text: 0 gives "A", 26 gives "a", 61 gives "9".
constexpr const char kIdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// sizeof also counts the closing NUL; without the - 1 a pick could put a NUL inside an id.
constexpr std::size_t kIdAlphabetSize = sizeof kIdAlphabet - 1;

bool is_base64_char(char c) noexcept { return g_ascii_isalnum(c) || c == '+' || c == '/'; }

// Standard base64 (RFC 4648, section 4), padded: a multiple of four
// characters, "=" only as the last one or two.
bool is_base64(const char *text) noexcept {
    const std::size_t n = std::strlen(text);
    // An empty text passes, so the length test after decoding has to judge it.
    bool valid = n % 4 == 0;
    for (std::size_t i = 0; valid && i < n; ++i) {
        // With n = 4, "QQ==" passes at i = 2 because the next character is "=" too; "QQ=Q" fails
        // there, and "Q=Q=" fails at i = 1, where i + 2 is only 3.
        const bool padding = text[i] == '=' && i + 2 >= n && (i + 1 == n || text[i + 1] == '=');
        valid = is_base64_char(text[i]) || padding;
    }
    return valid;
}

// The bytes of one request's signed content: "ID.TIMESTAMP.BODY".
bool update_signed_content(GHmac *hmac, const char *id, gint64 timestamp, const void *body,
                           std::size_t n) noexcept {
    // The longest gint64 text has 20 characters with its sign, so it fits with the NUL.
    char stamp[24];
    const int length = g_snprintf(stamp, sizeof stamp, "%" G_GINT64_FORMAT, timestamp);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof stamp)
        return false;
    g_hmac_update(hmac, reinterpret_cast<const guchar *>(id), static_cast<gssize>(std::strlen(id)));
    g_hmac_update(hmac, reinterpret_cast<const guchar *>("."), 1);
    // The same decimal form goes into the webhook-timestamp line; the two must stay equal, or a
    // receiver that signs what it reads gets another result.
    g_hmac_update(hmac, reinterpret_cast<const guchar *>(stamp), length);
    g_hmac_update(hmac, reinterpret_cast<const guchar *>("."), 1);
    // g_hmac_update() takes a gssize: a body past its range goes in parts.
    const guchar *bytes = static_cast<const guchar *>(body);
    // An empty body adds nothing and its pointer is not read: the content then ends with the
    // second dot.
    while (n > 0) {
        const std::size_t part = n < static_cast<std::size_t>(G_MAXSSIZE) ? n : G_MAXSSIZE;
        g_hmac_update(hmac, bytes, static_cast<gssize>(part));
        bytes += part;
        n -= part;
    }
    return true;
}

}  // namespace

WebhookKey::WebhookKey(WebhookKey &&other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

WebhookKey &WebhookKey::operator=(WebhookKey &&other) noexcept {
    // On a self-move, clear() would wipe and free the very key that is to be kept.
    if (this != &other) {
        clear();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

// Takes ownership of data, which must come from GLib's allocator because clear() releases it with
// g_free(). It must not be the buffer already held, which is freed first.
void WebhookKey::adopt(guchar *data, std::size_t n) noexcept {
    clear();
    data_ = data;
    size_ = data != nullptr ? n : 0;
}

void WebhookKey::clear() noexcept {
    // Wiped before the release, with a call the compiler may not drop as a dead store.
    if (data_ != nullptr)
        explicit_bzero(data_, size_);
    g_free(data_);
    data_ = nullptr;
    size_ = 0;
}

// With a null key the value is only checked, as validation does. Otherwise the key is emptied
// first, so kNone and kInvalid never leave an earlier key in place.
WebhookSecret read_webhook_secret(const char *value, WebhookKey *key) noexcept {
    if (key != nullptr)
        key->clear();
    if (value == nullptr || value[0] == '\0')
        return WebhookSecret::kNone;
    const std::size_t prefix = sizeof kWebhookSecretPrefix - 1;
    // Without the prefix the text itself is the key, without its NUL; the minimum length applies
    // to decoded keys only.
    if (std::strncmp(value, kWebhookSecretPrefix, prefix) != 0) {
        if (key != nullptr) {
            const std::size_t n = std::strlen(value);
            guchar *bytes = static_cast<guchar *>(g_malloc(n));
            std::memcpy(bytes, value, n);
            key->adopt(bytes, n);
        }
        return WebhookSecret::kValid;
    }
    const char *encoded = value + prefix;
    // Tested before decoding because g_base64_decode() skips foreign characters instead of
    // reporting them.
    if (!is_base64(encoded))
        return WebhookSecret::kInvalid;
    gsize n = 0;
    guchar *decoded = g_base64_decode(encoded, &n);
    const bool long_enough = n >= kMinWebhookKeyBytes;
    if (long_enough && key != nullptr) {
        key->adopt(decoded, n);
        // The key owns the buffer now; the wipe below is for one that was too short or only
        // checked.
        decoded = nullptr;
    }
    if (decoded != nullptr) {
        explicit_bzero(decoded, n);
        g_free(decoded);
    }
    return long_enough ? WebhookSecret::kValid : WebhookSecret::kInvalid;
}

gchar *new_webhook_id() noexcept {
    const std::size_t prefix = 4;
    gchar *id = static_cast<gchar *>(g_malloc(prefix + kWebhookIdRandomChars + 1));
    std::memcpy(id, "msg_", prefix);
    bool ok = true;
    for (std::size_t i = 0; ok && i < kWebhookIdRandomChars; ++i) {
        // Starts at 0 so that the index below stays in range if random_below() fails without
        // setting it; that id is then freed.
        std::uint64_t pick = 0;
        ok = random_below(kIdAlphabetSize, &pick);
        id[prefix + i] = kIdAlphabet[pick];
    }
    id[prefix + kWebhookIdRandomChars] = '\0';
    if (!ok) {
        g_free(id);
        id = nullptr;
    }
    return id;
}

gchar *webhook_signature(const WebhookKey &key, const char *id, gint64 timestamp, const void *body,
                         std::size_t n) noexcept {
    if (key.empty() || id == nullptr)
        return nullptr;
    GHmac *hmac = g_hmac_new(G_CHECKSUM_SHA256, key.data(), key.size());
    gchar *signature = nullptr;
    if (hmac != nullptr && update_signed_content(hmac, id, timestamp, body, n)) {
        guint8 digest[32];
        // Holds the buffer size going in and the digest length coming out. The 32 bytes become 44
        // base64 characters, 47 with "v1,".
        gsize digest_len = sizeof digest;
        g_hmac_get_digest(hmac, digest, &digest_len);
        GCharPtr encoded(g_base64_encode(digest, digest_len));
        signature = g_strconcat("v1,", encoded.get(), nullptr);
    }
    if (hmac != nullptr)
        g_hmac_unref(hmac);
    return signature;
}

// Fills all three lines or empties all three, so out never mixes lines of two requests. An empty
// key or a null id gives false.
bool make_webhook_headers(const WebhookKey &key, const char *id, gint64 timestamp, const void *body,
                          std::size_t n, WebhookHeaders *out) noexcept {
    GCharPtr signature(webhook_signature(key, id, timestamp, body, n));
    if (signature) {
        out->id.reset(g_strconcat("webhook-id: ", id, nullptr));
        out->timestamp.reset(g_strdup_printf("webhook-timestamp: %" G_GINT64_FORMAT, timestamp));
        out->signature.reset(g_strconcat("webhook-signature: ", signature.get(), nullptr));
    } else {
        out->id.reset();
        out->timestamp.reset();
        out->signature.reset();
    }
    return static_cast<bool>(signature);
}

// A missing line fails before the list is touched; if an append fails midway, the lines already
// added stay in the list.
bool append_webhook_headers(const WebhookHeaders &headers, CurlSlistPtr *list) noexcept {
    bool ok = headers.id && headers.timestamp && headers.signature;
    for (const GCharPtr *line : {&headers.id, &headers.timestamp, &headers.signature}) {
        if (!ok)
            break;
        curl_slist *appended = curl_slist_append(list->get(), line->get());
        ok = appended != nullptr;
        // curl_slist_append() returns the head, which for a non-empty list is the pointer already
        // held. It is released first so that reset() cannot free the list still in use; after a
        // failure the old list stays owned.
        if (ok) {
            (void)list->release();
            list->reset(appended);
        }
    }
    return ok;
}

}  // namespace notify
