// Every exported function that takes a notifier, called with NULL through
// the loaded plug-in as a careless host would: none crashes, each logs one
// critical line naming itself and returns its failure value; plugin_free
// takes NULL silently, as its contract says.
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "http_smtp_notify.h"
#include "plugin_host.h"

using namespace testsupport;

namespace {

constexpr int kLevelCritical = 0x08;

template <class Fn>
Fn *resolve(const char *name) {
    return reinterpret_cast<Fn *>(dlsym(PluginApi::get().dl, name));
}

struct NullCase {
    const char *name;            // the exported function
    std::function<bool()> call;  // calls it with NULL; true when it returned its failure value
    bool logged;                 // a critical line is expected
};
void PrintTo(const NullCase &c, std::ostream *os) { *os << c.name; }

// A failure text of the send entry points: it must be there (NULL means
// success) and be released by the caller.
bool failure_text(char *text) {
    const bool ok = text != nullptr && std::string(text) == "No notifier";
    g_free(text);
    return ok;
}

const NullCase kCases[] = {
    {"plugin_validate",
     [] {
         resolve<decltype(plugin_validate)>("plugin_validate")(nullptr);
         return true;
     },
     true},
    {"plugin_initialize",
     [] {
         resolve<decltype(plugin_initialize)>("plugin_initialize")(nullptr);
         return true;
     },
     true},
    {"plugin_start",
     [] {
         resolve<decltype(plugin_start)>("plugin_start")(nullptr, nullptr);
         return true;
     },
     true},
    {"plugin_stop",
     [] {
         resolve<decltype(plugin_stop)>("plugin_stop")(nullptr);
         return true;
     },
     true},
    {"plugin_abort",
     [] {
         resolve<decltype(plugin_abort)>("plugin_abort")(nullptr);
         return true;
     },
     true},
    {"plugin_destroy",
     [] {
         resolve<decltype(plugin_destroy)>("plugin_destroy")(nullptr);
         return true;
     },
     true},
    {"init_curl", [] { return resolve<decltype(init_curl)>("init_curl")(nullptr) == 0; }, true},
    {"generate_http_request_string",
     [] {
         return resolve<decltype(generate_http_request_string)>("generate_http_request_string")(
                    nullptr, nullptr) == nullptr;
     },
     true},
    {"send_http_notification",
     [] {
         return failure_text(resolve<decltype(send_http_notification)>("send_http_notification")(nullptr));
     },
     true},
    {"send_smtp_notification",
     [] {
         return failure_text(resolve<decltype(send_smtp_notification)>("send_smtp_notification")(nullptr));
     },
     true},
    {"plugin_free",
     [] {
         resolve<decltype(plugin_free)>("plugin_free")(nullptr);
         return true;
     },
     false},
};

class NullNotifier : public ::testing::TestWithParam<NullCase> {};

TEST_P(NullNotifier, IsRefusedWithACriticalLine) {
    const NullCase &c = GetParam();
    ASSERT_TRUE(PluginApi::get().ok()) << PluginApi::get().error;
    LogCapture logs;
    EXPECT_TRUE(c.call());
    const std::string line = std::string(c.name) + " called without a notifier";
    EXPECT_EQ(logs.count_exact(kLevelCritical, line), c.logged ? 1u : 0u);
    EXPECT_EQ(logs.lines().size(), c.logged ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, NullNotifier, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<NullCase> &param_info) {
                             return std::string(param_info.param.name);
                         });

// The callbacks a host may hand to libcurl itself, with no data behind them.
TEST(NullCallbackData, MarksAndCapturesNothing) {
    ASSERT_TRUE(PluginApi::get().ok()) << PluginApi::get().error;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(resolve<decltype(set_socket_dscp)>("set_socket_dscp")(nullptr, fd, CURLSOCKTYPE_IPCXN),
              CURL_SOCKOPT_OK);
    int tos = -1;
    socklen_t len = sizeof tos;
    ASSERT_EQ(getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &len), 0);
    EXPECT_EQ(tos, 0);
    close(fd);
    char data[] = "HTTP/1.1 200 OK\r\n";
    EXPECT_EQ(resolve<decltype(curl_write_memory)>("curl_write_memory")(data, 1, sizeof data - 1, nullptr),
              0u);
}

}  // namespace
