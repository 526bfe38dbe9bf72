// The plug-in's C interface as the programs that load it see it: the entry
// points a host resolves with dlsym, the levels of the plug-in's log lines,
// the configuration node of an action and the tables of texts it reads.
// Free of gtest, so that notify-host and the benchmarks share it with the
// tests.
#pragma once

#include <dlfcn.h>
#include <glib.h>

#include <string>

#include "http_smtp_notify.h"

namespace plugin_api {

// The GLib levels the plug-in logs at; its error lines use the first user
// level.
constexpr int kLevelCritical = G_LOG_LEVEL_CRITICAL;      // 0x08
constexpr int kLevelWarning = G_LOG_LEVEL_WARNING;        // 0x10
constexpr int kLevelInfo = G_LOG_LEVEL_INFO;              // 0x40
constexpr int kLevelError = 1 << G_LOG_LEVEL_USER_SHIFT;  // 0x100

// Sets fn to the function name of the library dl (a handle from dlopen);
// false, with fn null, when the library has no such symbol.
template <class Fn>
bool lookup(void *dl, const char *name, Fn &fn) noexcept {
    fn = reinterpret_cast<Fn>(dlsym(dl, name));
    return fn != nullptr;
}

// The entry points a host drives a notifier with.
struct EntryPoints {
    decltype(&::plugin_create) create = nullptr;
    decltype(&::plugin_free) free = nullptr;
    decltype(&::plugin_validate) validate = nullptr;
    decltype(&::plugin_initialize) initialize = nullptr;
    decltype(&::plugin_start) start = nullptr;
    decltype(&::plugin_stop) stop = nullptr;
    decltype(&::plugin_abort) abort = nullptr;
    decltype(&::plugin_destroy) destroy = nullptr;
    decltype(&::plugin_check_running) check_running = nullptr;

    // Looks every one up in dl; the name of the first one the library
    // lacks, or nullptr when it has them all.
    const char *resolve(void *dl) noexcept {
        const char *missing = nullptr;
        const auto one = [&](const char *name, auto &fn) {
            if (!lookup(dl, name, fn) && missing == nullptr)
                missing = name;
        };
        one("plugin_create", create);
        one("plugin_free", free);
        one("plugin_validate", validate);
        one("plugin_initialize", initialize);
        one("plugin_start", start);
        one("plugin_stop", stop);
        one("plugin_abort", abort);
        one("plugin_destroy", destroy);
        one("plugin_check_running", check_running);
        return missing;
    }
};

// The text of an action's configuration node with the three tags a host
// gives the plug-in; the texts are escaped for XML.
inline std::string action_xml(const std::string &type, const std::string &plugin = "notify",
                              const std::string &sofile = "http_smtp_notify.so") {
    const auto escaped = [](const std::string &text) {
        gchar *e = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
        std::string out = e;
        g_free(e);
        return out;
    };
    return "<action><plugin>" + escaped(plugin) + "</plugin><notification_type>" + escaped(type) +
           "</notification_type><sofile>" + escaped(sofile) + "</sofile></action>";
}

// A table of texts as the plug-in reads its parameters and event data, with
// copies of the keys and values of pairs (a later pair replaces an earlier
// one with the same key). The caller releases it with g_hash_table_destroy.
template <class Pairs>
GHashTable *text_table(const Pairs &pairs) {
    GHashTable *table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    for (const auto &[key, value] : pairs)
        g_hash_table_replace(table, g_strdup(key.c_str()), g_strdup(value.c_str()));
    return table;
}

}  // namespace plugin_api
