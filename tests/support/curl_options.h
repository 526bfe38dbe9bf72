// What the libcurl of the test process knows, asked as the plug-in asks it
// (src/curl_compat.h): the plug-in and the tests share one libcurl, so the
// tests expect the behaviour that the plug-in chose for it.
#pragma once

#include <curl/curl.h>

namespace testsupport {

// The libcurl options newer than 7.68 whose older form changes what a test
// sees, by their numbers in libcurl's ABI (the headers of an older libcurl
// do not name them).
inline constexpr CURLoption kMailRcptAllowFailsOption = static_cast<CURLoption>(CURLOPTTYPE_LONG + 290);
inline constexpr CURLoption kPrereqFunctionOption = static_cast<CURLoption>(CURLOPTTYPE_FUNCTIONPOINT + 312);
inline constexpr CURLoption kQuickExitOption = static_cast<CURLoption>(CURLOPTTYPE_LONG + 322);

// Whether the plug-in uses option: the libcurl loaded does not answer
// CURLE_UNKNOWN_OPTION for it, and the build is no NOTIFY_CURL_FALLBACKS one.
bool plugin_uses_option(CURLoption option);

}  // namespace testsupport
