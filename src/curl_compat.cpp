// The older forms of libcurl options, for libcurl before the version that
// brought the newer one (see curl_compat.h).

// The bit-mask protocol options are deprecated from 7.85 on; a fallback
// build uses them on purpose.
#define CURL_DISABLE_DEPRECATION

#include "curl_compat.h"

#include <glib.h>

#include <cstring>

namespace notify {

namespace {

struct ProtocolName {
    const char *name;
    long bit;
};

constexpr ProtocolName kProtocols[] = {
    {"http", CURLPROTO_HTTP},   {"https", CURLPROTO_HTTPS}, {"smtp", CURLPROTO_SMTP},
    {"smtps", CURLPROTO_SMTPS}, {"pop3", CURLPROTO_POP3},   {"pop3s", CURLPROTO_POP3S},
};

// The bit of the name of length n at name; 0 when it is none of kProtocols.
long protocol_bit(const char *name, std::size_t n) noexcept {
    long bit = 0;
    for (const ProtocolName &p : kProtocols) {
        if (std::strlen(p.name) == n && g_ascii_strncasecmp(p.name, name, n) == 0)
            bit = p.bit;
    }
    return bit;
}

#if !NOTIFY_CURL_AT_LEAST(7, 85, 0)
CURLcode set_mask(CURL *handle, CURLoption option, const char *names) noexcept {
    const long mask = protocol_mask(names);
    return mask == 0 ? CURLE_UNSUPPORTED_PROTOCOL : curl_easy_setopt(handle, option, mask);
}
#endif

}  // namespace

long protocol_mask(const char *names) noexcept {
    long mask = 0;
    bool known = names != nullptr && names[0] != '\0';
    for (const char *p = names; known && *p != '\0';) {
        const std::size_t n = std::strcspn(p, ",");
        const long bit = protocol_bit(p, n);
        known = bit != 0;
        mask |= bit;
        p += n;
        if (*p == ',')
            ++p;
    }
    return known ? mask : 0;
}

CURLcode restrict_protocols(CURL *handle, const char *names) noexcept {
#if NOTIFY_CURL_AT_LEAST(7, 85, 0)
    return curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, names);
#else
    return set_mask(handle, CURLOPT_PROTOCOLS, names);
#endif
}

CURLcode restrict_redirect_protocols(CURL *handle, const char *names) noexcept {
#if NOTIFY_CURL_AT_LEAST(7, 85, 0)
    return curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, names);
#else
    return set_mask(handle, CURLOPT_REDIR_PROTOCOLS, names);
#endif
}

CURLcode allow_recipient_failures(CURL *handle) noexcept {
#if NOTIFY_CURL_AT_LEAST(8, 2, 0)
    return curl_easy_setopt(handle, CURLOPT_MAIL_RCPT_ALLOWFAILS, 1L);
#elif NOTIFY_CURL_AT_LEAST(7, 69, 0)
    return curl_easy_setopt(handle, CURLOPT_MAIL_RCPT_ALLLOWFAILS, 1L);
#else
    (void)handle;
    return CURLE_OK;
#endif
}

CURLcode refuse_recipient_failures(CURL *handle) noexcept {
#if NOTIFY_CURL_AT_LEAST(8, 2, 0)
    return curl_easy_setopt(handle, CURLOPT_MAIL_RCPT_ALLOWFAILS, 0L);
#elif NOTIFY_CURL_AT_LEAST(7, 69, 0)
    return curl_easy_setopt(handle, CURLOPT_MAIL_RCPT_ALLLOWFAILS, 0L);
#else
    (void)handle;
    return CURLE_OK;
#endif
}

}  // namespace notify
