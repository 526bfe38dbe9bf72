// Test helpers for the internal library (linked in, not loaded): a notifier
// with a host that records its FINISHED reports, and a scope that sets one of
// the driver's or transport's limits while it lives.
#pragma once

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "notify_internal.h"
#include "vantor.h"

namespace unittest {

struct Outcome {
    bool has_error = false;
    int code = 0;
    std::string message;
};

// Sets a limit (notify::g_transfer_timeout_s, notify::g_idle_limit_ms) for
// the notifiers created and the sends made while it lives.
class LimitScope {
public:
    LimitScope(long &limit, long value) : limit_(limit), old_(limit) { limit_ = value; }
    ~LimitScope() { limit_ = old_; }
    LimitScope(const LimitScope &) = delete;
    LimitScope &operator=(const LimitScope &) = delete;

private:
    long &limit_;
    long old_;
};

class UnitNotifier {
public:
    UnitNotifier(const std::string &type, const std::map<std::string, std::string> &params) {
        params_ = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
        for (const auto &kv : params)
            g_hash_table_insert(params_, g_strdup(kv.first.c_str()), g_strdup(kv.second.c_str()));
        const std::string xml = "<action><plugin>notify</plugin><notification_type>" + type +
                                "</notification_type><sofile>http_smtp_notify.so</sofile></action>";
        XmlNode *node = xmlnode_parse(xml.c_str(), nullptr);
        if (node != nullptr) {
            plugin_ = plugin_create(node, params_, nullptr, nullptr, nullptr, &UnitNotifier::on_state, this, nullptr);
            xmlnode_free(node);
        }
    }
    ~UnitNotifier() {
        if (plugin_ != nullptr) {
            plugin_destroy(plugin_);
            plugin_free(plugin_);
        }
        g_hash_table_destroy(params_);
    }
    UnitNotifier(const UnitNotifier &) = delete;
    UnitNotifier &operator=(const UnitNotifier &) = delete;

    NotifyPlugin *raw() const { return plugin_; }

    // Starts a send and waits for its FINISHED.
    std::optional<Outcome> send(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) {
        size_t seen;
        {
            std::lock_guard<std::mutex> lock(mu_);
            seen = finished_.size();
        }
        plugin_start(plugin_, nullptr);
        std::unique_lock<std::mutex> lock(mu_);
        if (!cv_.wait_for(lock, timeout, [&] { return finished_.size() > seen; })) return std::nullopt;
        return finished_[seen];
    }

private:
    static gboolean on_state(gpointer user_data, gint32 state, GError *error) {
        auto *self = static_cast<UnitNotifier *>(user_data);
        if (state == PLUGIN_STATE_FINISHED) {
            Outcome o;
            if (error != nullptr) {
                o.has_error = true;
                o.code = error->code;
                o.message = error->message;
            }
            std::lock_guard<std::mutex> lock(self->mu_);
            self->finished_.push_back(o);
            self->cv_.notify_all();
        }
        if (error != nullptr) g_error_free(error);
        return TRUE;
    }

    GHashTable *params_ = nullptr;
    NotifyPlugin *plugin_ = nullptr;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Outcome> finished_;
};

}  // namespace unittest
