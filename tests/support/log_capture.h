// The one capture of the plug-in's log lines for every test: a GLib default
// log handler for the whole process that records each line with its level,
// optionally passes it to an observer of the test on the thread that logged
// it, and shows them all in the output of a test that failed.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "plugin_api.h"

namespace testsupport {

using plugin_api::kLevelCritical;
using plugin_api::kLevelError;
using plugin_api::kLevelInfo;
using plugin_api::kLevelWarning;

struct LogLine {
    int level;  // GLogLevelFlags without the fatal and recursion flags
    std::string message;
    bool operator==(const LogLine &o) const { return level == o.level && message == o.message; }
};
std::ostream &operator<<(std::ostream &os, const LogLine &line);

// Captures every g_log line of the process while alive (one capture at a
// time; the previous default handler is put back afterwards).
class LogCapture {
public:
    // Runs on the thread that logged, after the line is recorded.
    using Observer = std::function<void(const LogLine &)>;

    explicit LogCapture(Observer observer = {});
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<LogLine> lines() const;
    bool contains(const std::string &needle) const;  // in any message
    void clear();
    // Number of lines whose message contains needle.
    size_t count(const std::string &needle) const;
    // Number of lines whose message equals text exactly, at the given level.
    size_t count_exact(int level, const std::string &text) const;
    // Waits until a line containing needle has been logged.
    bool wait_for(const std::string &needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
};

}  // namespace testsupport
