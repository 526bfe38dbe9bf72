// Destroy during a name lookup that never ends, then dlclose, in a host of
// its own (tests/probes/unload_during_lookup.cpp) whose resolver asks a name
// server that reads every query and never answers (tests/peers/silent_dns.py).
// The probe runs in a mount namespace of its own with a private
// /etc/resolv.conf that names only that server.
#include <sys/stat.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "curl_options.h"
#include "netns.h"
#include "process.h"

using namespace testsupport;

namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr long kSlowdown = 3;
#else
constexpr long kSlowdown = 1;
#endif

// Whether the plug-in leaves a hung lookup to libcurl (CURLOPT_QUICK_EXIT,
// libcurl 7.87, src/curl_compat.h); with an older libcurl destroy waits for
// the lookup.
bool quick_exit() { return plugin_uses_option(kQuickExitOption); }

bool exists(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// The number after "key " in the probe's output, or -1.
long value_of(const std::string &output, const std::string &key) {
    const auto at = output.find(key + " ");
    return at == std::string::npos ? -1 : std::stol(output.substr(at + key.size() + 1));
}

}  // namespace

TEST(LifecycleUnload, DestroyDuringAHungLookupReturnsAndUnloadingLeavesLibcurlToItsThread) {
    REQUIRE_TEST_NETNS();
    TempDir dir;
    Process dns;
    ASSERT_TRUE(dns.start({kPython, source_dir() + "/tests/peers/silent_dns.py", "--listen", kTestAddr4,
                           "--port-file", dir.file("port"), "--record", dir.file("queries")},
                          dir.file("dns.log")));
    ASSERT_TRUE(wait_until([&] { return exists(dir.file("port")) || !dns.running(); }) &&
                exists(dir.file("port")))
        << read_file(dir.file("dns.log"));
    // The lookup gives up after 3 s, long after destroy has returned.
    write_file(dir.file("resolv.conf"),
               std::string("nameserver ") + kTestAddr4 + "\noptions timeout:3 attempts:1\n");
    std::vector<std::string> argv {"unshare",
                                   "--mount",
                                   "--propagation",
                                   "private",
                                   "sh",
                                   "-c",
                                   "mount --bind \"$1\" /etc/resolv.conf && shift && exec \"$@\"",
                                   "sh",
                                   dir.file("resolv.conf")};
    for (const auto &word :
         target_command({binary_dir() + "/unload_during_lookup", binary_dir() + "/http_smtp_notify.so",
                         "http://hung-lookup.example.com/event", dir.file("queries")}))
        argv.push_back(word);
    std::string output;
    const int status = run_command(argv, &output);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(read_file(dir.file("queries")).find("hung-lookup.example.com"), std::string::npos);
    const long destroy_ms = value_of(output, "destroy_ms");
    ASSERT_GE(destroy_ms, 0) << output;
    // Destroy keeps the bound it keeps for a stalled connection.
    if (quick_exit()) {
        EXPECT_LT(destroy_ms, 1000 * kSlowdown) << output;
    }
    EXPECT_EQ(value_of(output, "threads_left"), 0) << output;
}
