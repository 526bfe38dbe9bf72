// Signed webhooks: the key from a notifier's webhook_secret, the delivery id
// of a send and the three header lines that let a receiver verify a request
// and recognise a repeat (webhook-id, webhook-timestamp, webhook-signature).
// The key is a credential: nothing here logs it, and it is wiped when it is
// released.
#pragma once

#include <glib.h>

#include <cstddef>

#include "raii.h"

namespace notify {

// The prefix of a secret given as the base64 of its key.
inline constexpr const char kWebhookSecretPrefix[] = "whsec_";
// The fewest key bytes a prefixed secret may give.
inline constexpr std::size_t kMinWebhookKeyBytes = 16;
// The random letters and digits of a delivery id after its "msg_".
inline constexpr std::size_t kWebhookIdRandomChars = 24;

// The refusal of a webhook_secret that reads kInvalid (the value never shown).
inline constexpr const char kWebhookSecretInvalid[] = "Parameter webhook_secret is invalid";

// The HMAC key of a notifier's sends. Move-only; wiped on release.
class WebhookKey {
public:
    WebhookKey() = default;
    ~WebhookKey() { clear(); }
    WebhookKey(WebhookKey &&other) noexcept;
    WebhookKey &operator=(WebhookKey &&other) noexcept;
    WebhookKey(const WebhookKey &) = delete;
    WebhookKey &operator=(const WebhookKey &) = delete;

    // Takes over n bytes at data (g_malloc'd), wiping and freeing any held.
    void adopt(guchar *data, std::size_t n) noexcept;
    void clear() noexcept;
    bool empty() const noexcept { return size_ == 0; }
    const guchar *data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }

private:
    guchar *data_ = nullptr;
    std::size_t size_ = 0;
};

// How a webhook_secret value reads.
enum class WebhookSecret {
    kNone,     // missing or empty: requests are not signed
    kValid,    // key holds the key
    kInvalid,  // "whsec_" followed by what is not base64 or gives fewer than kMinWebhookKeyBytes bytes
};

// Reads a webhook_secret value (nullptr allowed). A value that starts with
// kWebhookSecretPrefix is the base64 (RFC 4648, section 4: the standard
// alphabet, padded to a multiple of four characters) of the key after it;
// any other value is the key as its bytes. key is set only for kValid (and
// left empty otherwise); pass nullptr to only check the value.
WebhookSecret read_webhook_secret(const char *value, WebhookKey *key) noexcept;

// A new delivery id, "msg_" and kWebhookIdRandomChars letters and digits
// drawn uniformly from the kernel's random source. A g_free()d text;
// nullptr when the random source failed.
gchar *new_webhook_id() noexcept;

// "v1," and the base64 of the HMAC-SHA256 with key over id, ".", the
// timestamp (Unix seconds, decimal), "." and the n body bytes at body
// (nullptr allowed when n is 0). A g_free()d text; nullptr for an empty key.
gchar *webhook_signature(const WebhookKey &key, const char *id, gint64 timestamp, const void *body,
                         std::size_t n) noexcept;

// The three header lines of one request, without line ends.
struct WebhookHeaders {
    GCharPtr id;         // "webhook-id: ID"
    GCharPtr timestamp;  // "webhook-timestamp: SECONDS"
    GCharPtr signature;  // "webhook-signature: v1,BASE64"
};

// The header lines of one request of the send with delivery id id, made at
// timestamp (Unix seconds) with the n body bytes at body. False (and the
// lines empty) for an empty key or when memory ran out.
bool make_webhook_headers(const WebhookKey &key, const char *id, gint64 timestamp, const void *body,
                          std::size_t n, WebhookHeaders *out) noexcept;

// Appends the three lines to *list (a libcurl header list, nullptr for a
// new one). False when libcurl could not take them; *list then holds the
// lines appended before the failure.
bool append_webhook_headers(const WebhookHeaders &headers, CurlSlistPtr *list) noexcept;

}  // namespace notify
