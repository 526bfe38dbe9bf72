// A run of curl_easy_setopt() calls that stops at the first refusal, so that
// a block of options reads as one list with one check at its end, and the
// one check of a refused setting.
#pragma once

#include <curl/curl.h>

#include "curl_compat.h"
#include "log.h"

namespace notify {

// True for CURLE_OK. Else logs the error line log_format, a NOTIFY_LOG
// format ("%s" for the prefix, then "%s" for libcurl's text of code), and
// false. Each caller passes its own line: hosts and tests read them.
inline bool option_accepted(CURLcode code, const char *log_format) noexcept {
    if (code != CURLE_OK)
        NOTIFY_LOG(kLogError, log_format, curl_easy_strerror(code));
    return code == CURLE_OK;
}

class OptionChain {
public:
    explicit OptionChain(CURL *handle) noexcept : handle_(handle) {}

    // Sets option unless an earlier setting of the chain was refused.
    template <typename T>
    OptionChain &set(CURLoption option, T value) noexcept {
        if (code_ == CURLE_OK)
            code_ = curl_easy_setopt(handle_, option, value);
        return *this;
    }

    // Restricts the handle's protocols to names (restrict_protocols()) unless
    // an earlier setting of the chain was refused.
    OptionChain &protocols(const char *names) noexcept {
        if (code_ == CURLE_OK)
            code_ = restrict_protocols(handle_, names);
        return *this;
    }

    // CURLE_OK, or the code of the first refused setting.
    CURLcode code() const noexcept { return code_; }

private:
    CURL *handle_;
    CURLcode code_ = CURLE_OK;
};

}  // namespace notify
