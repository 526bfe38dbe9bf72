// notify-host run as a user runs it: the built program against the local
// receivers of tools/demo_receivers.py, checking its exit status, its output
// and the exact bytes that reached the receivers.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "http_peers.h"
#include "mail_format.h"
#include "netns.h"
#include "process.h"
#include "sockets.h"

namespace {

using namespace std::chrono_literals;
using testsupport::kTestAddr4;

// One run of notify-host with separate stdout and stderr.
class ToolRun {
public:
    explicit ToolRun(const std::vector<std::string> &args) {
        std::vector<std::string> argv =
            testsupport::target_command({testsupport::binary_dir() + "/notify-host"});
        argv.insert(argv.end(), args.begin(), args.end());
        int out_pipe[2], err_pipe[2];
        if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2: " << std::strerror(errno);
            return;
        }
        pid_ = testsupport::spawn(argv, out_pipe[1], err_pipe[1]);
        close(out_pipe[1]);
        close(err_pipe[1]);
        out_fd_ = out_pipe[0];
        err_fd_ = err_pipe[0];
        if (pid_ < 0)
            ADD_FAILURE() << "cannot start " << argv[0];
    }
    ~ToolRun() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_fd_ >= 0)
            close(out_fd_);
        if (err_fd_ >= 0)
            close(err_fd_);
    }
    ToolRun(const ToolRun &) = delete;
    ToolRun &operator=(const ToolRun &) = delete;

    void signal(int sig) const {
        if (pid_ > 0)
            kill(pid_, sig);
    }

    // Collects the output until the program ends; -1 when it is still running
    // after the limit (it is then killed).
    int wait(std::chrono::milliseconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (out_fd_ >= 0 || err_fd_ >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
            if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
                break;
            drain(fds[0], out_fd_, out);
            drain(fds[1], err_fd_, err);
        }
        if (pid_ <= 0)
            return -1;
        int status = 0;
        if (out_fd_ >= 0 || err_fd_ >= 0) {  // the limit passed
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            pid_ = -1;
            ADD_FAILURE() << "notify-host still ran after " << limit.count() << " ms; output so far:\n"
                          << out << err;
            return -1;
        }
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string out, err;

private:
    static void drain(const pollfd &p, int &fd, std::string &into) {
        if (fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            return;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            close(fd);
            fd = -1;
        }
    }

    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
};

struct Result {
    int status;
    std::string out, err;
};

Result run_tool(const std::vector<std::string> &args, std::chrono::milliseconds limit = 60s) {
    ToolRun run(args);
    const int status = run.wait(limit);
    return {status, run.out, run.err};
}

// The output without its last line, which must be the summary.
std::vector<std::string> without_summary(const std::string &out, const std::string &summary_pattern) {
    std::vector<std::string> lines = testsupport::split_lines(out, "\n");
    if (lines.empty()) {
        ADD_FAILURE() << "no output";
        return lines;
    }
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex(summary_pattern))) << lines.back();
    lines.pop_back();
    return lines;
}

// The local receivers, listening on the test address beside the
// reservations of their ports.
class Receivers {
public:
    explicit Receivers(int http_status = 200) {
        const std::string script = testsupport::source_dir() + "/tools/demo_receivers.py";
        ok_ = proc_.start({testsupport::kPython, script, "serve", "--out", dir_.file("received"), "--http",
                           std::string(kTestAddr4) + ":" + http_port_.text(), "--smtp",
                           std::string(kTestAddr4) + ":" + smtp_port_.text(), "--http-status",
                           std::to_string(http_status)},
                          dir_.file("receivers.log")) &&
              testsupport::wait_for_port(kTestAddr4, http_port()) &&
              testsupport::wait_for_port(kTestAddr4, smtp_port());
        if (!ok_)
            ADD_FAILURE() << "receivers did not start:\n"
                          << testsupport::read_file(dir_.file("receivers.log"));
    }
    bool ok() const { return ok_; }
    int http_port() const { return http_port_.port(); }
    int smtp_port() const { return smtp_port_.port(); }
    std::string url(const std::string &path) const {
        return "http://" + std::string(kTestAddr4) + ":" + http_port_.text() + path;
    }
    std::string received(const std::string &name) const {
        return testsupport::read_file(dir_.file("received/" + name));
    }
    bool has(const std::string &name) const {
        return g_file_test(dir_.file("received/" + name).c_str(), G_FILE_TEST_EXISTS);
    }
    std::string file(const std::string &name) const { return dir_.file(name); }

private:
    testsupport::TempDir dir_;
    testsupport::ReservedPort http_port_, smtp_port_;
    testsupport::Process proc_;
    bool ok_ = false;
};

const char *kTextSummary = R"(summary: (\d+) sent, (\d+) failed, \d+ ms)";

std::string text_summary(int sent, int failed) {
    return "summary: " + std::to_string(sent) + " sent, " + std::to_string(failed) + " failed, \\d+ ms";
}

std::string json_summary(int sent, int failed) {
    return R"(\{"kind":"summary","sent":)" + std::to_string(sent) + R"(,"failed":)" + std::to_string(failed) +
           R"(,"elapsed_ms":\d+\})";
}

TEST(NotifyHost, DeliversAnHttpNotificationWithEventData) {
    REQUIRE_TEST_NETNS();
    Receivers peers;
    ASSERT_TRUE(peers.ok());
    testsupport::TempDir dir;
    // Comments, blank lines, CR LF line ends and the three escapes.
    testsupport::write_file(
        dir.file("params"),
        "# a desk configuration\r\n"
        "\n"
        "method=POST\r\n"
        "http_headers=Content-Type: application/json\\nX-Path: C:\\\\temp\r\n"
        "  # method=GET\n"
        "body={{\"event\":\"{event_name}\",\"id\":\"{event_id}\",\"user\":\"{user_string}\"}}\n");
    const Result r = run_tool({"--type",        "http",
                               "--param",       "upload_url=" + peers.url("/notify"),
                               "--params-file", dir.file("params"),
                               "--param",       "message={event_name} on {video_source}",
                               "--param",       "parameters=camera=front%20door&trigger={trigger}",
                               "--event",       "name=Door opened",
                               "--event",       "TESSEL_VIDEOSOURCE=Camera 1",
                               "--event",       "trigger=motion",
                               "--event",       "id=4711",
                               "--event",       "user=desk"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(without_summary(r.out, text_summary(1, 0)),
              (std::vector<std::string> {"state VALIDATED", "state INITIALIZED", "state FINISHED",
                                         "state DESTROYED"}));
    EXPECT_EQ(r.err, "");

    const std::string body = R"({"event":"Door opened","id":"4711","user":"desk"})";
    EXPECT_EQ(
        peers.received("http-001.raw"),
        "POST /notify?Message=Door%20opened%20on%20Camera%201&camera=front%20door&trigger=motion HTTP/1.1\r\n"
        "Host: " +
            std::string(kTestAddr4) + ":" + std::to_string(peers.http_port()) +
            "\r\n"
            "Accept: */*\r\n"
            "Content-Type: application/json\r\n"
            "X-Path: C:\\temp\r\n"
            "Content-Length: " +
            std::to_string(body.size()) +
            "\r\n"
            "\r\n" +
            body);
    EXPECT_FALSE(peers.has("http-002.raw"));
}

TEST(NotifyHost, DeliversAMailWithEventData) {
    REQUIRE_TEST_NETNS();
    Receivers peers;
    ASSERT_TRUE(peers.ok());
    const Result r = run_tool({"--type",
                               "smtp",
                               "--json",
                               "--param",
                               std::string("host=") + kTestAddr4,
                               "--param",
                               "port=" + std::to_string(peers.smtp_port()),
                               "--param",
                               "email_from=Camera 1 <cam@example.com>",
                               "--param",
                               "email_to=ops@example.com, dev@example.com",
                               "--param",
                               "subject={event_name} on {video_source}",
                               "--param",
                               "message=Event {event_name} ({event_id})\nStarted {start_time}",
                               "--event",
                               "name=Door opened",
                               "--event",
                               "source=Camera 1",
                               "--event",
                               "id=7",
                               "--event",
                               "START_PARAMETER_ACTION_START_TIMESTAMP=2024-03-05T14:03:07Z"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(without_summary(r.out, json_summary(1, 0)),
              (std::vector<std::string> {R"({"kind":"state","state":"VALIDATED","error":null})",
                                         R"({"kind":"state","state":"INITIALIZED","error":null})",
                                         R"({"kind":"state","state":"FINISHED","error":null})",
                                         R"({"kind":"state","state":"DESTROYED","error":null})"}));

    EXPECT_EQ(peers.received("smtp-001.json"),
              R"({"mail_from": "cam@example.com", "rcpt_tos": ["ops@example.com", "dev@example.com"]})");
    const std::string mail = peers.received("smtp-001.eml");
    const std::string text = "Event Door opened (7)\nStarted 2024-03-05T14:03:07Z";
    gchar *subject64 = g_base64_encode(reinterpret_cast<const guchar *>("Door opened on Camera 1"), 23);
    gchar *text64 = g_base64_encode(reinterpret_cast<const guchar *>(text.data()), text.size());
    const std::regex expected(
        "Message-ID: <[0-9a-f]{32}@" +
        std::regex_replace(testsupport::expected_ehlo_domain("cam@example.com"), std::regex("[.]"), "\\.") +
        ">\r\n"
        "To: ops@example\\.com, dev@example\\.com\r\n"
        "From: Camera 1 <cam@example\\.com>\r\n"
        "Subject: =\\?utf-8\\?b\\?" +
        std::string(subject64) +
        "\\?=\r\n"
        "Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} [+-]\\d{4}\r\n"
        "MIME-version: 1\\.0\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n"
        "Content-Transfer-Encoding: BASE64\r\n"
        "\r\n" +
        std::regex_replace(std::string(text64), std::regex("[+]"), "\\+") + "\r\n");
    EXPECT_TRUE(std::regex_match(mail, expected)) << mail;
    g_free(subject64);
    g_free(text64);
}

TEST(NotifyHost, FailedSendExitsOneWithTheErrorRecordInJson) {
    REQUIRE_TEST_NETNS();
    Receivers peers(500);
    ASSERT_TRUE(peers.ok());
    const Result r = run_tool({"--type", "http", "--json", "--param", "upload_url=" + peers.url("/hook")});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The outcome text is the reply's header block, CR LF escaped.
    EXPECT_EQ(
        without_summary(r.out, json_summary(0, 1)),
        (std::vector<std::string> {
            R"({"kind":"state","state":"VALIDATED","error":null})",
            R"({"kind":"state","state":"INITIALIZED","error":null})",
            R"({"kind":"state","state":"FINISHED","error":{"code":6,"message":"HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nContent-Length: 26\r\nConnection: close\r\n\r\n"}})",
            R"({"kind":"state","state":"DESTROYED","error":null})"}));
    EXPECT_EQ(peers.received("http-001.raw"), "GET /hook HTTP/1.1\r\nHost: " + std::string(kTestAddr4) + ":" +
                                                  std::to_string(peers.http_port()) +
                                                  "\r\nAccept: */*\r\n\r\n");
}

TEST(NotifyHost, ClientErrorReplyIsLoggedAndCountsAsSent) {
    REQUIRE_TEST_NETNS();
    Receivers peers(404);
    ASSERT_TRUE(peers.ok());
    const Result r = run_tool({"--type", "http", "--param", "upload_url=" + peers.url("/missing")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(without_summary(r.out, text_summary(1, 0)),
              (std::vector<std::string> {
                  "state VALIDATED", "state INITIALIZED",
                  "log WARNING: Server returned error, aborting action. HTTP response code: 404 "
                  "(HTTP/1.1 404 Not Found) - Address: " +
                      peers.url("/missing"),
                  "state FINISHED", "state DESTROYED"}));
}

TEST(NotifyHost, RepeatStartsAfterEachFinished) {
    REQUIRE_TEST_NETNS();
    Receivers peers;
    ASSERT_TRUE(peers.ok());
    const Result r =
        run_tool({"--type", "http", "--repeat", "3", "--interval", "20", "--param",
                  "upload_url=" + peers.url("/n"), "--param", "message={event_id}", "--event", "id=5"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(without_summary(r.out, text_summary(3, 0)),
              (std::vector<std::string> {"state VALIDATED", "state INITIALIZED", "state FINISHED",
                                         "state FINISHED", "state FINISHED", "state DESTROYED"}));
    for (const char *name : {"http-001.raw", "http-002.raw", "http-003.raw"})
        EXPECT_EQ(peers.received(name).rfind("GET /n?Message=5 HTTP/1.1\r\n", 0), 0u) << name;
    EXPECT_FALSE(peers.has("http-004.raw"));
}

// --burst with queue_limit=2 against a slow server: one send in flight, two
// waiting, the fourth start refused (its warning, no report); three FINISHED
// in order, the refused start counted as failed.
TEST(NotifyHost, BurstShowsTheQueue) {
    REQUIRE_TEST_NETNS();
    testsupport::HttpPeer web(R"({"default": {"status": 204, "delay_ms": 200}})");
    ASSERT_TRUE(web.ok());
    const Result r = run_tool({"--type", "http", "--repeat", "4", "--burst", "--param", "queue_limit=2",
                               "--param", "upload_url=" + web.url("/q")});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(
        without_summary(r.out, text_summary(3, 1)),
        (std::vector<std::string> {"state VALIDATED", "state INITIALIZED",
                                   "log WARNING: sending notification already in progress, queue full (2 "
                                   "waiting)",
                                   "state FINISHED", "state FINISHED", "state FINISHED", "state DESTROYED"}));
    EXPECT_EQ(r.err, "notify-host: 1 of 4 starts refused\n");
    EXPECT_EQ(web.requests().size(), 3u);
}

TEST(NotifyHost, RefusedConfigurationExitsThreeAndSendsNothing) {
    REQUIRE_TEST_NETNS();
    const Result r =
        run_tool({"--type", "https", "--param", "upload_url=https://admin:secret@localhost:8443/x"});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_EQ(without_summary(r.out, text_summary(0, 0)),
              (std::vector<std::string> {
                  "log INFO: Loopback and unspecified addresses are not allowed for HTTP notifications: "
                  "https://localhost:8443/x",
                  "log INFO: Parameter(s) invalid!",
                  "state VALIDATED, error vantor-error-quark 9 (HOST_ERR_PARAMS): Parameter(s) invalid!",
                  "state DESTROYED"}));
    EXPECT_EQ(r.err, "notify-host: validation refused the configuration\n");
}

TEST(NotifyHost, NoValidateLeavesLoopbackToTheSocketGuard) {
    REQUIRE_TEST_NETNS();
    Receivers peers;  // nothing may reach it
    ASSERT_TRUE(peers.ok());
    const Result r = run_tool({"--type", "http", "--no-validate", "--param",
                               "upload_url=http://127.0.0.1:" + std::to_string(peers.http_port()) + "/x"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const auto lines = without_summary(r.out, text_summary(0, 1));
    ASSERT_GE(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines.front(), "state INITIALIZED");
    EXPECT_NE(r.out.find("log WARNING: Refusing HTTP notification to loopback or unspecified address\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(
        lines[lines.size() - 2].rfind("state FINISHED, error vantor-error-quark 6 (HOST_ERR_SEND): ", 0), 0u)
        << r.out;
    EXPECT_EQ(lines.back(), "state DESTROYED");
    EXPECT_FALSE(peers.has("http-001.raw"));
}

TEST(NotifyHost, ControlCharactersAndInvalidUtf8AreEscaped) {
    REQUIRE_TEST_NETNS();
    const std::string method = "P\xFFST\x01\"\xC3\xA9";  // invalid byte, control, quote, valid é
    Result r = run_tool({"--type", "http", "--json", "--param",
                         "upload_url=" + std::string("http://198.18.0.1:9/"), "--param", "method=" + method});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_EQ(
        without_summary(r.out, json_summary(0, 0)).front(),
        "{\"kind\":\"log\",\"level\":16,\"message\":\"Invalid HTTP method P\\u00FFST\\u0001\\\"\xC3\xA9.\"}");

    r = run_tool({"--type", "http", "--param", "upload_url=http://198.18.0.1:9/", "--param",
                  "method=" + method + "\n"});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_EQ(without_summary(r.out, kTextSummary).front(),
              "log WARNING: Invalid HTTP method P\\xFFST\\x01\"\xC3\xA9\\n.");
}

TEST(NotifyHost, TimeoutDestroysTheNotifierAndExitsOne) {
    REQUIRE_TEST_NETNS();
    Receivers peers(0);  // accepts and never answers
    ASSERT_TRUE(peers.ok());
    const auto started = std::chrono::steady_clock::now();
    const Result r =
        run_tool({"--type", "http", "--timeout", "1", "--param", "upload_url=" + peers.url("/slow")});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_LT(took, 15s);
    const auto lines = without_summary(r.out, text_summary(0, 1));
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0], "state VALIDATED");
    EXPECT_EQ(lines[1], "state INITIALIZED");
    EXPECT_EQ(lines[2].rfind("state FINISHED, error vantor-error-quark 6 (HOST_ERR_SEND): ", 0), 0u) << r.out;
    EXPECT_EQ(lines[3], "state DESTROYED");
    EXPECT_EQ(r.err,
              "notify-host: no FINISHED report within 1 s; destroying the notifier, which stops the send\n");
    EXPECT_TRUE(peers.has("http-001.raw"));
}

TEST(NotifyHost, InterruptStopsTheSendAndExitsOne) {
    REQUIRE_TEST_NETNS();
    Receivers peers(0);
    ASSERT_TRUE(peers.ok());
    ToolRun run({"--type", "http", "--json", "--param", "upload_url=" + peers.url("/slow")});
    ASSERT_TRUE(testsupport::wait_until([&] { return peers.has("http-001.raw"); }));
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(15s), 1) << run.out << run.err;
    const auto lines = without_summary(run.out, json_summary(0, 1));
    ASSERT_EQ(lines.size(), 4u) << run.out;
    EXPECT_EQ(lines[2].rfind(R"({"kind":"state","state":"FINISHED","error":{"code":6,)", 0), 0u) << run.out;
    EXPECT_EQ(lines[3], R"({"kind":"state","state":"DESTROYED","error":null})");
    EXPECT_EQ(run.err, "notify-host: interrupted; destroying the notifier, which stops the send\n");
}

TEST(NotifyHost, CreationFailureExitsFourWithTheMessage) {
    // An SMTP notifier needs a mail server; nothing is sent.
    Result r = run_tool({"--type", "smtp", "--param", "email_to=ops@example.com"});
    EXPECT_EQ(r.status, 4) << r.out << r.err;
    EXPECT_NE(r.out.find("log ERROR: Could not create plugin: Failed to initialize libcurl\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "notify-host: creation failed: Failed to initialize libcurl\n");
    EXPECT_TRUE(
        std::regex_match(testsupport::split_lines(r.out, "\n").back(), std::regex(text_summary(0, 0))));

    testsupport::TempDir dir;
    r = run_tool({"--type", "http", "--plugin", dir.file("missing.so")});
    EXPECT_EQ(r.status, 4) << r.out << r.err;
    EXPECT_NE(r.err.find("notify-host: cannot load the plug-in: "), std::string::npos) << r.err;
}

TEST(NotifyHost, UsageErrorsExitTwoWithTheUsage) {
    testsupport::TempDir dir;
    testsupport::write_file(dir.file("bad-escape"), "message=a\\tb\n");
    testsupport::write_file(dir.file("trailing-backslash"), "message=a\\\n");
    testsupport::write_file(dir.file("no-equals"), "# fine\nupload_url\n");
    testsupport::write_file(dir.file("empty-key"), " =value\n");
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--type"},
        {"--type", "ftp"},
        {"--type", "HTTP"},
        {"--param", "upload_url=http://198.18.0.1/"},  // no type
        {"--type", "http", "--param", "novalue"},
        {"--type", "http", "--param", "=value"},
        {"--type", "http", "--param"},
        {"--type", "http", "--event", "colour=red"},
        {"--type", "http", "--event", "name"},
        {"--type", "http", "--params-file", dir.file("missing")},
        {"--type", "http", "--params-file", dir.file("bad-escape")},
        {"--type", "http", "--params-file", dir.file("trailing-backslash")},
        {"--type", "http", "--params-file", dir.file("no-equals")},
        {"--type", "http", "--params-file", dir.file("empty-key")},
        {"--type", "http", "--repeat", "0"},
        {"--type", "http", "--repeat", "2x"},
        {"--type", "http", "--interval", "-5"},
        {"--type", "http", "--timeout", "0"},
        {"--type", "http", "--timeout", "99999999999999999999"},
        {"--type", "http", "--json=yes"},
        {"--type", "http", "--bogus"},
        {"--type", "http", "extra"},
    };
    for (const auto &args : cases) {
        std::string shown;
        for (const auto &a : args)
            shown += "[" + a + "]";
        SCOPED_TRACE(shown);
        const Result r = run_tool(args, 20s);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("notify-host: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("\nusage: notify-host --type http|https|smtp"), std::string::npos) << r.err;
    }
}

TEST(NotifyHost, HelpPrintsTheUsage) {
    const Result r = run_tool({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: notify-host --type http|https|smtp", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("--params-file FILE"), std::string::npos);
    EXPECT_EQ(r.err, "");
}

}  // namespace
