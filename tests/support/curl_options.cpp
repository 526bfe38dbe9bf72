#include "curl_options.h"

namespace testsupport {

bool plugin_uses_option(CURLoption option) {
#if defined(NOTIFY_CURL_FALLBACKS)
    (void)option;
    return false;
#else
    CURL *handle = curl_easy_init();
    if (handle == nullptr)
        return false;
    // A null value leaves each of these options as it was.
    const CURLcode code = option == kPrereqFunctionOption
                              ? curl_easy_setopt(handle, option, static_cast<void (*)()>(nullptr))
                              : curl_easy_setopt(handle, option, 0L);
    curl_easy_cleanup(handle);
    return code != CURLE_UNKNOWN_OPTION;
#endif
}

}  // namespace testsupport
