// Signed webhooks: the secret's two forms, the delivery id and the header
// lines, against the published example and signatures computed
// independently (Python's hmac module).
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "netns.h"
#include "raii.h"
#include "retry_peers.h"
#include "webhook.h"

namespace {

using notify::WebhookHeaders;
using notify::WebhookKey;
using notify::WebhookSecret;

// Checks the signer first against fixed inputs with known results, then by posting live requests
// with libcurl to a receiver that verifies them. In both cases the secret text is read into a key,
// and the key signs the id, timestamp and body together. The result is three header lines, which
// are appended to a curl list. The example constants belong together: changing the secret, id,
// timestamp or body makes the expected signature wrong. The remaining tests cover which secrets
// are accepted, what an empty key yields, and how keys and ids behave.
constexpr const char kExampleSecret[] = "whgxl_GkQU2h4JPWokZwrDPK2CPUAMx9UaZoTo";
constexpr const char kExampleId[] = "msg_p5jXN8AQM9LWM0D4loKWxJek";
constexpr gint64 kExampleTimestamp = 1614265330;
constexpr const char kExampleBody[] = "{\"test\": 2432232314}";
// The part after "v1," is the base64 of a 32-byte digest, so 44 characters with one '=' at the
// end.
constexpr const char kExampleSignature[] = "v1,g0hM9SsE+OTPJTGt/tmIKtSyZlE3uFJELVlNIOLJ1OE=";

// A null result becomes "(null)", so a failed call shows up as a readable mismatch instead of
// building a std::string from a null pointer, which is undefined.
std::string text(const notify::GCharPtr &p) { return p ? std::string(p.get()) : std::string("(null)"); }

// Uses EXPECT because the ASSERT macros return without a value and so need a void function. After
// a failure the calling test goes on with whatever key was left.
WebhookKey key_of(const char *secret) {
    WebhookKey key;
    EXPECT_EQ(notify::read_webhook_secret(secret, &key), WebhookSecret::kValid) << secret;
    return key;
}

TEST(Webhook, PublishedExampleSigns) {
    const WebhookKey key = key_of(kExampleSecret);
    // The 32 base64 characters after the prefix decode to 32 / 4 * 3 = 24 bytes.
    EXPECT_EQ(key.size(), 24u);
    notify::GCharPtr signature(notify::webhook_signature(key, kExampleId, kExampleTimestamp, kExampleBody,
                                                         std::strlen(kExampleBody)));
    EXPECT_EQ(text(signature), kExampleSignature);
}

TEST(Webhook, HeaderLinesOfTheExample) {
    const WebhookKey key = key_of(kExampleSecret);
    WebhookHeaders headers;
    ASSERT_TRUE(notify::make_webhook_headers(key, kExampleId, kExampleTimestamp, kExampleBody,
                                             std::strlen(kExampleBody), &headers));
    EXPECT_EQ(text(headers.id), std::string("webhook-id: ") + kExampleId);
    EXPECT_EQ(text(headers.timestamp), "webhook-timestamp: 1614265330");
    EXPECT_EQ(text(headers.signature), std::string("webhook-signature: ") + kExampleSignature);

    // The list starts with a line of its own, so the joined text below also shows that appending
    // keeps existing headers and puts the new ones after them in the order id, timestamp,
    // signature.
    notify::CurlSlistPtr list(curl_slist_append(nullptr, "Content-Type: application/json"));
    ASSERT_TRUE(notify::append_webhook_headers(headers, &list));
    std::string joined;
    for (const curl_slist *l = list.get(); l != nullptr; l = l->next)
        joined += std::string(l->data) + "|";
    EXPECT_EQ(joined, "Content-Type: application/json|" + text(headers.id) + "|" + text(headers.timestamp) +
                          "|" + text(headers.signature) + "|");
}

// A key without the prefix is its bytes; the body is signed byte for byte
// (NUL, 8-bit and line ends included) and may be empty.
TEST(Webhook, PlainKeyAndRawBodyBytes) {
    const WebhookKey key = key_of("cam-secret-1234567");
    // The 18 characters of the text, without its terminating NUL.
    EXPECT_EQ(key.size(), 18u);
    // A null body is accepted when its length is 0 and still gives a signature.
    notify::GCharPtr empty(notify::webhook_signature(key, "msg_2Fq0", 1700000000, nullptr, 0));
    EXPECT_EQ(text(empty), "v1,21SnqBI9YNSa+ev10OIqjgOCN6aqBkFuIGsYItJ+BQA=");
    // Eight bytes, beginning with a NUL: strlen would report 0, hence sizeof less the literal's
    // own terminator.
    const char body[] = "\0\xff\r\nbody";
    notify::GCharPtr bytes(notify::webhook_signature(key, "msg_2Fq0", 1700000000, body, sizeof body - 1));
    EXPECT_EQ(text(bytes), "v1,ZIniJ/uAAxbrPdnoXCdsMeJxPuyQYCXDlnO4FmBmAoE=");
}

TEST(Webhook, SecretForms) {
    struct Case {
        const char *value;
        WebhookSecret expected;
        std::size_t key_bytes;
    };
    // Sizes follow from the base64: 24 characters ending in "==" give 18 - 2 = 16 bytes, while 20
    // characters without padding give 15, one too few. The upper-case prefix makes the whole text
    // a plain key, 6 + 32 = 38 bytes. The minimum of 16 applies to the prefixed form only, as the
    // one-byte plain key shows.
    const Case cases[] = {
        {nullptr, WebhookSecret::kNone, 0},
        {"", WebhookSecret::kNone, 0},
        {kExampleSecret, WebhookSecret::kValid, 24},
        {"whsec_AAECAwQFBgcICQoLDA0ODw==", WebhookSecret::kValid, 16},  // the fewest bytes
        {"whsec_AAECAwQFBgcICQoLDA0O", WebhookSecret::kInvalid, 0},     // 15 bytes
        {"whsec_", WebhookSecret::kInvalid, 0},
        {"whipd_KfMT5v7SJGhbRtnOYZ8OXDWVg5QcSjB", WebhookSecret::kInvalid, 0},   // not a multiple of 4
        {"whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLa!w", WebhookSecret::kInvalid, 0},  // outside the alphabet
        {"whmcd_DfDI1g4TDFvmNqwGJK1UQFBJk1Eo=bVs", WebhookSecret::kInvalid, 0},  // padding inside
        {"whsec_AAECAwQFBgcICQoLDA0ODw=A", WebhookSecret::kInvalid, 0},
        {"whsec_AAECAwQFBgcICQoLDA0ODw===", WebhookSecret::kInvalid, 0},
        {"whsec_MfKQ9r8GKYqrTwjUPD8I LPZIo2LaLaSw", WebhookSecret::kInvalid, 0},
        {"WHDHO_LxMG3c6IKQnnMsiFHO4NODJDr1RwDcJt", WebhookSecret::kValid,
         38},                             // the prefix is case-sensitive
        {"x", WebhookSecret::kValid, 1},  // a plain key of any length
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(null)");
        // A fresh key for each case, so a size of 0 shows that a rejected or absent secret stored
        // nothing.
        WebhookKey key;
        EXPECT_EQ(notify::read_webhook_secret(c.value, &key), c.expected);
        EXPECT_EQ(key.size(), c.key_bytes);
        // With a null key the call only classifies the secret, and must reach the same verdict.
        EXPECT_EQ(notify::read_webhook_secret(c.value, nullptr), c.expected);
    }
}

TEST(Webhook, EmptyKeyGivesNoSignatureNorHeaders) {
    WebhookKey key;
    EXPECT_EQ(notify::webhook_signature(key, kExampleId, 1, "x", 1), nullptr);
    WebhookHeaders headers;
    EXPECT_FALSE(notify::make_webhook_headers(key, kExampleId, 1, "x", 1, &headers));
    // The condition is false only when all three lines are empty: a failed call must not leave a
    // partial set behind.
    EXPECT_FALSE(headers.id || headers.timestamp || headers.signature);
    notify::CurlSlistPtr list;
    EXPECT_FALSE(notify::append_webhook_headers(headers, &list));
    EXPECT_EQ(list.get(), nullptr);
}

// Keys move without a copy; a rejected secret leaves no key behind.
TEST(Webhook, KeyMovesAndRereads) {
    WebhookKey key = key_of(kExampleSecret);
    WebhookKey moved(std::move(key));
    // Reading the moved-from key is deliberate: the move has to leave it empty, not merely in some
    // valid state.
    EXPECT_TRUE(key.empty());
    EXPECT_EQ(moved.size(), 24u);
    // The key still holds 24 bytes here, so the check that follows shows that a rejected secret
    // clears an earlier key.
    EXPECT_EQ(notify::read_webhook_secret("whsec_", &moved), WebhookSecret::kInvalid);
    EXPECT_TRUE(moved.empty());
}

TEST(Webhook, DeliveryIdsAreRandomLettersAndDigits) {
    std::set<std::string> seen;
    std::set<char> chars;
    // At 24 random characters an id, 2000 ids give the 48000 draws named below, about 774 for each
    // of the 62 characters. A repeated id would make the set smaller than 2000.
    for (int i = 0; i < 2000; ++i) {
        notify::GCharPtr id(notify::new_webhook_id());
        ASSERT_TRUE(id);
        const std::string s(id.get());
        ASSERT_EQ(s.size(), 4 + notify::kWebhookIdRandomChars) << s;
        ASSERT_EQ(s.compare(0, 4, "msg_"), 0) << s;
        for (char c : s.substr(4)) {
            // The ASCII test does not depend on the locale, so an accented letter would fail it.
            ASSERT_TRUE(g_ascii_isalnum(c)) << s;
            chars.insert(c);
        }
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 2000u);
    // 48000 draws reach every one of the 62 letters and digits.
    EXPECT_EQ(chars.size(), 62u);
}

// Returns the full count because libcurl takes any other value as a write error and fails the
// transfer. Without a callback the response body would go to standard output.
size_t ignore_body(char *, size_t size, size_t nmemb, void *) { return size * nmemb; }

// Requests signed by this module, now, with new ids: the standardwebhooks
// package verifies each, for bodies of any bytes (a 0 byte, 8-bit text,
// none at all).
TEST(Webhook, SignaturesVerifyAtTheReceiver) {
    REQUIRE_TEST_NETNS();
    // The last body needs its explicit length of 5; built from the literal alone it would end at
    // the NUL after "a".
    const std::string bodies[] = {
        "{\"alarm\": \"motion\", \"camera\": \"Eingang S\u00fcd\"}",
        "",
        std::string("a\0b\r\n", 5),
    };
    testsupport::WebhookReceiver receiver(kExampleSecret);
    ASSERT_TRUE(receiver.ok()) << receiver.log();
    std::vector<std::string> ids;
    const WebhookKey key = key_of(kExampleSecret);
    for (const std::string &body : bodies) {
        notify::GCharPtr id(notify::new_webhook_id());
        ASSERT_TRUE(id);
        ids.emplace_back(id.get());
        WebhookHeaders headers;
        // The current time in whole seconds: the standard has receivers refuse old timestamps, so
        // the fixed one of the example would not do here.
        ASSERT_TRUE(notify::make_webhook_headers(key, id.get(), g_get_real_time() / G_USEC_PER_SEC,
                                                 body.data(), body.size(), &headers));
        notify::CurlSlistPtr list;
        ASSERT_TRUE(notify::append_webhook_headers(headers, &list));
        notify::CurlEasyPtr curl(curl_easy_init());
        const std::string url = receiver.url("/hook");
        curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
        // libcurl copies neither the header list nor the body, so both have to live until the
        // transfer is over.
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list.get());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
        // Without the size libcurl would use strlen and send only the first byte of the third
        // body, which would no longer match its signature.
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, ignore_body);
        curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 20L);
        // Keeps proxy settings in the environment from diverting the request.
        curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
        ASSERT_EQ(curl_easy_perform(curl.get()), CURLE_OK);
        long status = 0;
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
        EXPECT_EQ(status, 204);
    }
    ASSERT_TRUE(receiver.wait_deliveries(std::size(bodies)));
    const auto deliveries = receiver.deliveries();
    // Fatal on a mismatch, since the loop indexes bodies and ids by delivery.
    ASSERT_EQ(deliveries.size(), std::size(bodies));
    for (std::size_t i = 0; i < deliveries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(deliveries[i].verified) << deliveries[i].error;
        EXPECT_EQ(deliveries[i].body, bodies[i]);
        EXPECT_EQ(deliveries[i].id, ids[i]);
        EXPECT_FALSE(deliveries[i].repeat);
    }
    EXPECT_EQ(receiver.ids(), ids);
}

// A plain key is its bytes: the receiver takes a secret without the prefix
// as base64, so it is given the base64 of the same bytes.
TEST(Webhook, PlainKeyVerifiesAtTheReceiver) {
    REQUIRE_TEST_NETNS();
    const char plain[] = "a camera's own secret";
    // Encodes the 21 bytes of the text without its NUL, the same bytes that key_of takes as the
    // key.
    notify::GCharPtr encoded(g_base64_encode(reinterpret_cast<const guchar *>(plain), sizeof plain - 1));
    testsupport::WebhookReceiver receiver(encoded.get());
    ASSERT_TRUE(receiver.ok()) << receiver.log();
    const WebhookKey key = key_of(plain);
    WebhookHeaders headers;
    const std::string body = "{\"alarm\": 1}";
    ASSERT_TRUE(notify::make_webhook_headers(key, "msg_plainkey", g_get_real_time() / G_USEC_PER_SEC,
                                             body.data(), body.size(), &headers));
    notify::CurlSlistPtr list;
    ASSERT_TRUE(notify::append_webhook_headers(headers, &list));
    notify::CurlEasyPtr curl(curl_easy_init());
    const std::string url = receiver.url("/hook");
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list.get());
    // No size is set here, so libcurl measures the body with strlen; that works because this text
    // holds no NUL.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, ignore_body);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    ASSERT_EQ(curl_easy_perform(curl.get()), CURLE_OK);
    ASSERT_TRUE(receiver.wait_deliveries(1));
    const auto deliveries = receiver.deliveries();
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_TRUE(deliveries[0].verified) << deliveries[0].error;
}

}  // namespace
