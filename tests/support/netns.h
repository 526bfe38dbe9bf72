// Whether this process runs inside the private test network namespace that
// tests/run-in-netns creates (lo up, 198.18.0.1/32 and 2001:db8::1/128 on it).
// Tests that send traffic skip outside it, so that running a test binary by
// hand never sends to a real address.
#pragma once

#include <gtest/gtest.h>

namespace testsupport {

constexpr const char *kTestAddr4 = "198.18.0.1";
constexpr const char *kTestAddr6 = "2001:db8::1";

// True when both test addresses are configured on this namespace's lo and the
// runner marked the environment (NOTIFY_TEST_NETNS=1).
bool in_test_netns();

}  // namespace testsupport

#define REQUIRE_TEST_NETNS()                                              \
    do {                                                                  \
        if (!testsupport::in_test_netns())                                \
            GTEST_SKIP() << "needs the private test network namespace "   \
                            "(run the suite through tests/run-in-netns)"; \
    } while (0)
