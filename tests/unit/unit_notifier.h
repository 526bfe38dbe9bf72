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
#include "plugin_api.h"
#include "plugin_host.h"
#include "vantor.h"

namespace unittest {

using testsupport::StateReport;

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

// Sets notify::g_retry_time_scale while it lives.
class ScaleScope {
public:
    ScaleScope(double &scale, double value) : scale_(scale), old_(scale) { scale_ = value; }
    ~ScaleScope() { scale_ = old_; }
    ScaleScope(const ScaleScope &) = delete;
    ScaleScope &operator=(const ScaleScope &) = delete;

private:
    double &scale_;
    double old_;
};

class UnitNotifier {
public:
    UnitNotifier(const std::string &type, const std::map<std::string, std::string> &params) {
        params_ = plugin_api::text_table(params);
        XmlNode *node = xmlnode_parse(plugin_api::action_xml(type).c_str(), nullptr);
        if (node != nullptr) {
            plugin_ = plugin_create(node, params_, nullptr, nullptr, nullptr, &UnitNotifier::on_state, this,
                                    nullptr);
            xmlnode_free(node);
        }
    }
    ~UnitNotifier() {
        if (plugin_ != nullptr) {
            destroy();
            plugin_free(plugin_);
        }
        g_hash_table_destroy(params_);
    }

    // plugin_destroy, once (the destructor does it when the test has not).
    void destroy() {
        if (plugin_ != nullptr && !destroyed_) {
            destroyed_ = true;
            plugin_destroy(plugin_);
        }
    }

    // The FINISHED reports so far, in order.
    std::vector<StateReport> finished() {
        std::lock_guard<std::mutex> lock(mu_);
        return finished_;
    }
    UnitNotifier(const UnitNotifier &) = delete;
    UnitNotifier &operator=(const UnitNotifier &) = delete;

    NotifyPlugin *raw() const { return plugin_; }

    // Starts a send and waits for its FINISHED.
    std::optional<StateReport> send(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) {
        size_t seen;
        {
            std::lock_guard<std::mutex> lock(mu_);
            seen = finished_.size();
        }
        plugin_start(plugin_, nullptr);
        std::unique_lock<std::mutex> lock(mu_);
        if (!cv_.wait_for(lock, timeout, [&] { return finished_.size() > seen; }))
            return std::nullopt;
        return finished_[seen];
    }

private:
    static gboolean on_state(gpointer user_data, gint32 state, GError *error) {
        auto *self = static_cast<UnitNotifier *>(user_data);
        if (state == PLUGIN_STATE_FINISHED) {
            StateReport o {state, error != nullptr, 0, 0, {}};
            if (error != nullptr) {
                o.domain = error->domain;
                o.code = error->code;
                o.message = error->message;
            }
            std::lock_guard<std::mutex> lock(self->mu_);
            self->finished_.push_back(o);
            self->cv_.notify_all();
        }
        if (error != nullptr)
            g_error_free(error);
        return TRUE;
    }

    GHashTable *params_ = nullptr;
    NotifyPlugin *plugin_ = nullptr;
    bool destroyed_ = false;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<StateReport> finished_;
};

}  // namespace unittest
