// Logging through GLib, without a log domain. Every format begins with "%s",
// which receives the empty prefix.
#pragma once

#include <glib.h>

namespace notify {

constexpr GLogLevelFlags kLogCritical = G_LOG_LEVEL_CRITICAL;  // 0x08
constexpr GLogLevelFlags kLogWarning = G_LOG_LEVEL_WARNING;    // 0x10
constexpr GLogLevelFlags kLogInfo = G_LOG_LEVEL_INFO;          // 0x40
constexpr GLogLevelFlags kLogError = static_cast<GLogLevelFlags>(1 << G_LOG_LEVEL_USER_SHIFT);  // 0x100

constexpr const char *kLogPrefix = "";

}  // namespace notify

// NOTIFY_LOG(level, "%sformat", args...): the prefix is passed for the leading %s.
#define NOTIFY_LOG(level, fmt, ...) g_log(nullptr, (level), fmt, notify::kLogPrefix, ##__VA_ARGS__)
