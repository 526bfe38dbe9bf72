/*
 * Collects the log lines of the process in one shared state under one mutex. The LogCapture
 * constructor installs a GLib handler, which appends each line on the thread that logged it, wakes
 * the waiting threads and then runs the observer without the lock. The query methods read the same
 * list, and the destructor puts the old handler back before it waits for running observers.
 */
#include "log_capture.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace testsupport {

// A warning prints as {0x10, "text"}; std::dec sets the stream back to decimal for what follows.
std::ostream &operator<<(std::ostream &os, const LogLine &line) {
    return os << "{0x" << std::hex << line.level << std::dec << ", \"" << line.message << "\"}";
}

namespace {

struct LogState {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<LogLine> lines;
    bool active = false;
    GLogFunc old_handler = nullptr;
    LogCapture::Observer observer;
    int observing = 0;  // observer calls under way, which the capture's end waits for
};

LogState &log_state() {
    static LogState *state = new LogState;  // outlives every thread that logs
    return *state;
}

void capture_handler(const gchar *, GLogLevelFlags level, const gchar *message, gpointer) {
    LogState &st = log_state();
    // Without the flags a level compares equal to the plain constant: a fatal warning arrives as
    // 0x12 and is kept as 0x10.
    const LogLine line {static_cast<int>(level & ~(G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION)),
                        message != nullptr ? message : ""};
    LogCapture::Observer observer;
    {
        std::lock_guard<std::mutex> lock(st.mu);
        st.lines.push_back(line);
        if (st.active && st.observer) {
            // The copy and the count are made under one lock, so the destructor cannot miss an
            // observer about to start. The call itself comes after the unlock, because an observer
            // may use query methods that take the same mutex.
            observer = st.observer;
            ++st.observing;
        }
    }
    st.cv.notify_all();
    if (observer) {
        observer(line);
        {
            std::lock_guard<std::mutex> lock(st.mu);
            --st.observing;
        }
        st.cv.notify_all();
    }
}

}  // namespace

LogCapture::LogCapture(Observer observer) {
    LogState &st = log_state();
    std::lock_guard<std::mutex> lock(st.mu);
    if (st.active)
        ADD_FAILURE() << "only one LogCapture may be alive at a time";
    st.active = true;
    st.lines.clear();
    st.observer = std::move(observer);
    // The lock is still held here, so the first line to arrive waits until the state is set up.
    st.old_handler = g_log_set_default_handler(capture_handler, nullptr);
}

LogCapture::~LogCapture() {
    // A thread already in the handler finds active false once it gets the lock and starts no
    // observer. An observer must not destroy the capture, as the wait below would then wait for
    // itself.
    LogState &st = log_state();
    std::unique_lock<std::mutex> lock(st.mu);
    g_log_set_default_handler(st.old_handler != nullptr ? st.old_handler : g_log_default_handler, nullptr);
    st.active = false;
    // The observer may use what its test is about to release.
    st.cv.wait(lock, [&] { return st.observing == 0; });
    st.observer = nullptr;
    // A failed test shows what the plug-in logged.
    if (::testing::Test::HasFailure())
        for (const auto &line : st.lines)
            std::fprintf(stderr, "[log 0x%x] %s\n", static_cast<unsigned>(line.level), line.message.c_str());
}

std::vector<LogLine> LogCapture::lines() const {
    LogState &st = log_state();
    std::lock_guard<std::mutex> lock(st.mu);
    return st.lines;
}

bool LogCapture::contains(const std::string &needle) const { return count(needle) > 0; }

size_t LogCapture::count(const std::string &needle) const {
    LogState &st = log_state();
    std::lock_guard<std::mutex> lock(st.mu);
    size_t n = 0;
    // A line that holds needle twice counts once.
    for (const auto &l : st.lines)
        if (l.message.find(needle) != std::string::npos)
            ++n;
    return n;
}

size_t LogCapture::count_exact(int level, const std::string &text) const {
    LogState &st = log_state();
    std::lock_guard<std::mutex> lock(st.mu);
    size_t n = 0;
    for (const auto &l : st.lines)
        if (l.level == level && l.message == text)
            ++n;
    return n;
}

bool LogCapture::wait_for(const std::string &needle, std::chrono::milliseconds timeout) const {
    LogState &st = log_state();
    std::unique_lock<std::mutex> lock(st.mu);
    // The list is checked before the first wait, so a line logged before the call counts too. The
    // result is false on timeout.
    return st.cv.wait_for(lock, timeout, [&] {
        for (const auto &l : st.lines)
            if (l.message.find(needle) != std::string::npos)
                return true;
        return false;
    });
}

void LogCapture::clear() {
    LogState &st = log_state();
    std::lock_guard<std::mutex> lock(st.mu);
    st.lines.clear();
}

}  // namespace testsupport
