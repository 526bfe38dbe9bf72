// Compile-time choice between a libcurl option and its older form. The
// plug-in builds against libcurl 7.68 and later; an option that arrived later
// is used only when the libcurl it is compiled against has it.
// NOTIFY_CURL_FALLBACKS (a build option) makes every check below answer as
// for 7.68, so that the older forms are compiled and tested on a current
// libcurl too.
#pragma once

#include <curl/curl.h>

#if defined(NOTIFY_CURL_FALLBACKS)
#define NOTIFY_CURL_VERSION_NUM 0x074400
#else
#define NOTIFY_CURL_VERSION_NUM LIBCURL_VERSION_NUM
#endif

// True when the libcurl in use is at least major.minor.patch.
#define NOTIFY_CURL_AT_LEAST(major, minor, patch) \
    (NOTIFY_CURL_VERSION_NUM >= (((major) << 16) | ((minor) << 8) | (patch)))
