// A run of curl_easy_setopt() calls that stops at the first refusal, so that
// a block of options reads as one list with one check at its end.
#pragma once

#include <curl/curl.h>

#include "curl_compat.h"

namespace notify {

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
