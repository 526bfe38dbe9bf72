// Assertions on the outcome of a send as the host sees it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "http_smtp_notify.h"
#include "plugin_host.h"

namespace testsupport {

// Whether report carries the error record of a send that failed with
// message: EXPECT_TRUE(ended_with_error(*r, "Couldn't connect to server (7)")).
::testing::AssertionResult ended_with_error(const StateReport &report, const std::string &message,
                                            int code = HOST_ERR_SEND);

}  // namespace testsupport
