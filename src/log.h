// Logging through GLib, without a log domain. Every format begins with "%s",
// which receives the empty prefix.
#pragma once

#include <glib.h>

namespace notify {

// Plain ints, converted to GLogLevelFlags only where g_log() is called: the
// error level lies outside the enumerators of GLogLevelFlags, and a constant
// expression converting it to the enum is ill-formed (clang 16 refuses it).
constexpr int kLogCritical = G_LOG_LEVEL_CRITICAL;      // 0x08
constexpr int kLogWarning = G_LOG_LEVEL_WARNING;        // 0x10
constexpr int kLogInfo = G_LOG_LEVEL_INFO;              // 0x40
constexpr int kLogError = 1 << G_LOG_LEVEL_USER_SHIFT;  // 0x100

constexpr const char *kLogPrefix = "";

}  // namespace notify

// NOTIFY_LOG(level, "%sformat", args...): the prefix is passed for the leading %s.
#define NOTIFY_LOG(level, fmt, ...) \
    g_log(nullptr, static_cast<GLogLevelFlags>(level), fmt, notify::kLogPrefix, ##__VA_ARGS__)
