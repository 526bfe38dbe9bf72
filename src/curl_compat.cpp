// The run-time probe of libcurl's newer options and their older forms (see
// curl_compat.h).

// The bit-mask protocol options are deprecated from 7.85 on; a libcurl that
// does not know the text forms needs them.
#define CURL_DISABLE_DEPRECATION

#include "curl_compat.h"

#include <glib.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace notify {

namespace {

// Where the headers name an option, its name and the number used here agree.
#if LIBCURL_VERSION_NUM >= 0x074500
static_assert(kOptMailRcptAllowFails == CURLOPT_MAIL_RCPT_ALLLOWFAILS);
#endif
#if LIBCURL_VERSION_NUM >= 0x075000
static_assert(kOptPrereqFunction == CURLOPT_PREREQFUNCTION && kOptPrereqData == CURLOPT_PREREQDATA);
static_assert(kPrereqOk == CURL_PREREQFUNC_OK && kPrereqAbort == CURL_PREREQFUNC_ABORT);
#endif
#if LIBCURL_VERSION_NUM >= 0x075500
static_assert(kOptProtocolsStr == CURLOPT_PROTOCOLS_STR &&
              kOptRedirProtocolsStr == CURLOPT_REDIR_PROTOCOLS_STR);
#endif
#if LIBCURL_VERSION_NUM >= 0x075700
static_assert(kOptQuickExit == CURLOPT_QUICK_EXIT);
#endif

constexpr int kOptionCount = static_cast<int>(CurlOption::kCount);

#if defined(NOTIFY_CURL_FALLBACKS)
constexpr bool kFallbacksBuild = true;
#else
constexpr bool kFallbacksBuild = false;
#endif

std::once_flag g_probed;
bool g_known[kOptionCount] = {};
std::atomic<bool> g_forced {false};

using PrereqCallback = int (*)(void *, char *, char *, int, int);

// Asks a handle of its own about every option: a libcurl that does not know
// one answers CURLE_UNKNOWN_OPTION, whatever the value. Each value is one
// that leaves a handle as it was.
void probe_options() noexcept {
    CURL *handle = curl_easy_init();
    if (handle == nullptr)
        return;  // every option taken as unknown: the older forms work everywhere
    const auto known = [](CURLcode code) { return code != CURLE_UNKNOWN_OPTION; };
    g_known[static_cast<int>(CurlOption::kMailRcptAllowFails)] =
        known(curl_easy_setopt(handle, kOptMailRcptAllowFails, 0L));
    g_known[static_cast<int>(CurlOption::kPrereqFunction)] =
        known(curl_easy_setopt(handle, kOptPrereqFunction, static_cast<PrereqCallback>(nullptr))) &&
        known(curl_easy_setopt(handle, kOptPrereqData, static_cast<void *>(nullptr)));
    g_known[static_cast<int>(CurlOption::kProtocolsStr)] =
        known(curl_easy_setopt(handle, kOptProtocolsStr, "http,https"));
    g_known[static_cast<int>(CurlOption::kRedirProtocolsStr)] =
        known(curl_easy_setopt(handle, kOptRedirProtocolsStr, "http,https"));
    g_known[static_cast<int>(CurlOption::kQuickExit)] = known(curl_easy_setopt(handle, kOptQuickExit, 0L));
    curl_easy_cleanup(handle);
}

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

CURLcode set_mask(CURL *handle, CURLoption option, const char *names) noexcept {
    const long mask = protocol_mask(names);
    return mask == 0 ? CURLE_UNSUPPORTED_PROTOCOL : curl_easy_setopt(handle, option, mask);
}

}  // namespace

bool curl_has_option(CurlOption option) noexcept {
    const int index = static_cast<int>(option);
    if (kFallbacksBuild || index < 0 || index >= kOptionCount || g_forced.load())
        return false;
    try {
        std::call_once(g_probed, probe_options);
    } catch (...) {
        // A failure of the system's once primitive: the older forms.
        return false;
    }
    return g_known[index];
}

void force_curl_fallbacks(bool on) noexcept { g_forced.store(on); }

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
    return curl_has_option(CurlOption::kProtocolsStr) ? curl_easy_setopt(handle, kOptProtocolsStr, names)
                                                      : set_mask(handle, CURLOPT_PROTOCOLS, names);
}

CURLcode restrict_redirect_protocols(CURL *handle, const char *names) noexcept {
    return curl_has_option(CurlOption::kRedirProtocolsStr)
               ? curl_easy_setopt(handle, kOptRedirProtocolsStr, names)
               : set_mask(handle, CURLOPT_REDIR_PROTOCOLS, names);
}

CURLcode allow_recipient_failures(CURL *handle) noexcept {
    return curl_has_option(CurlOption::kMailRcptAllowFails)
               ? curl_easy_setopt(handle, kOptMailRcptAllowFails, 1L)
               : CURLE_OK;
}

CURLcode refuse_recipient_failures(CURL *handle) noexcept {
    return curl_has_option(CurlOption::kMailRcptAllowFails)
               ? curl_easy_setopt(handle, kOptMailRcptAllowFails, 0L)
               : CURLE_OK;
}

}  // namespace notify
