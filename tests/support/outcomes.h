// Assertions on the outcome of a send as the host sees it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "http_smtp_notify.h"
#include "plugin_host.h"

namespace testsupport {

// The warning the socket guard logs for every address it refuses.
constexpr const char *kGuardLine = "Refusing HTTP notification to loopback or unspecified address";

// Whether report carries the error record of a send that failed with
// message: EXPECT_TRUE(ended_with_error(*r, "Couldn't connect to server (7)")).
::testing::AssertionResult ended_with_error(const StateReport &report, const std::string &message,
                                            int code = HOST_ERR_SEND);

// The warning line of an HTTP(S) reply the outcome rules only log: code is
// the last reply's, status_line (without its CR) the first captured one's,
// address the URL as shown.
std::string http_refusal_line(int code, const std::string &status_line, const std::string &address);

// Texts and limits of libcurl that changed between the versions the plug-in
// runs on. They follow the libcurl loaded (curl_version_info), not the one
// the suite was compiled against.

// Whether the loaded libcurl is version_num (as LIBCURL_VERSION_NUM) or later.
bool loaded_libcurl_at_least(unsigned version_num);

// The error text of a mail whose data the server refused with reply (after
// the end of the data): libcurl 7.83 and later name a weird server reply,
// older ones a failure to receive; the plug-in adds the reply to either.
std::string data_refused_text(const std::string &reply);

}  // namespace testsupport
