/*
 * Drives the plug-in through its C entry points and collects what it reports back. The library is
 * loaded on first use and shared by all Notifier objects, each of which creates one plug-in
 * instance and passes itself as the callback's user data. Reports enter through on_state, which
 * appends them to a list under a mutex and wakes the waiting calls. When creation fails, plugin_
 * stays null and the driving methods do nothing.
 */
#include "plugin_host.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "process.h"
#include "vantor.h"

namespace testsupport {

// ---- PluginApi ------------------------------------------------------------------

namespace {

PluginApi load_plugin() {
    PluginApi api;
    const std::string path = binary_dir() + "/http_smtp_notify.so";
    // RTLD_NOW makes an unresolved symbol fail here, not in the middle of a test; RTLD_LOCAL keeps
    // the plug-in's symbols from serving libraries loaded later.
    api.dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (api.dl == nullptr) {
        const char *e = dlerror();
        api.error = "dlopen " + path + ": " + (e != nullptr ? e : "unknown error");
        return api;
    }
    if (const char *missing = api.resolve(api.dl))
        api.error = std::string("missing symbol ") + missing;
    return api;
}

}  // namespace

// The static is initialized once, even with several threads calling. A failed load is kept as well
// and not tried again.
const PluginApi &PluginApi::get() {
    static const PluginApi api = load_plugin();
    return api;
}

// Both checks are needed: a missing symbol leaves dl set and only fills error.
bool PluginApi::ok() const { return dl != nullptr && error.empty(); }

// ---- Notifier ----------------------------------------------------------------------

Notifier::Notifier(const std::string &type, const Params &params) { create(action_xml(type), params); }

Notifier::Notifier(const NodeXml &node, const Params &params) { create(node.xml, params); }

void Notifier::create(const std::string &xml, const Params &params) {
    // Built before the first early return; the destructor releases it whether or not creation
    // succeeds.
    params_ = plugin_api::text_table(params);
    const PluginApi &api = PluginApi::get();
    if (!api.ok()) {
        create_error_ = "plug-in not loaded: " + api.error;
        ADD_FAILURE() << create_error_;
        return;
    }
    GError *parse_error = nullptr;
    XmlNode *node = xmlnode_parse(xml.c_str(), &parse_error);
    if (node == nullptr) {
        create_error_ = std::string("configuration node not parsed: ") +
                        (parse_error != nullptr ? parse_error->message : "?");
        if (parse_error != nullptr)
            g_error_free(parse_error);
        ADD_FAILURE() << create_error_;
        return;
    }
    GError *error = nullptr;
    // The plug-in gets this as user data, so the object must stay at its address while the
    // instance lives.
    plugin_ = api.create(node, params_, nullptr, nullptr, nullptr, &Notifier::on_state, this, &error);
    // The node is gone once creation is over, whereas params_ outlives the plug-in instance.
    xmlnode_free(node);
    if (error != nullptr) {
        create_error_ = error->message != nullptr ? error->message : "";
        create_error_domain_ = error->domain;
        create_error_code_ = error->code;
        g_error_free(error);
    }
    if (plugin_ != nullptr && !create_error_.empty())
        ADD_FAILURE() << "plugin_create returned a notifier and an error: " << create_error_;
}

// The instance is destroyed, then freed, and only then is its parameter table released. A report
// made during these calls still finds the mutex and the list alive, since members end after this
// body.
Notifier::~Notifier() {
    if (plugin_ != nullptr) {
        if (!destroyed_)
            destroy();
        PluginApi::get().free(plugin_);
        plugin_ = nullptr;
    }
    if (params_ != nullptr)
        g_hash_table_destroy(params_);
}

void Notifier::validate() {
    if (plugin_ != nullptr)
        PluginApi::get().validate(plugin_);
}

void Notifier::initialize() {
    if (plugin_ != nullptr)
        PluginApi::get().initialize(plugin_);
}

void Notifier::start(const std::optional<Params> &events) {
    if (plugin_ == nullptr)
        return;
    // No events gives a null table, while an empty map gives an empty table; the two are different
    // cases for the plug-in.
    GHashTable *table = events ? plugin_api::text_table(*events) : nullptr;
    PluginApi::get().start(plugin_, table);
    // This frees the keys and values too, so the plug-in must have copied any text it needs after
    // start returns.
    if (table != nullptr)
        g_hash_table_destroy(table);
}

void Notifier::stop() {
    if (plugin_ != nullptr)
        PluginApi::get().stop(plugin_);
}

void Notifier::abort() {
    if (plugin_ != nullptr)
        PluginApi::get().abort(plugin_);
}

void Notifier::destroy() {
    if (plugin_ == nullptr || destroyed_)
        return;
    // Set before the call, so a later destroy() or the destructor does not destroy the instance
    // twice.
    destroyed_ = true;
    PluginApi::get().destroy(plugin_);
}

// The wait takes the oldest FINISHED report not yet consumed. If an earlier start's report was
// never waited for, that one is returned instead of this send's.
std::optional<StateReport> send_and_wait(Notifier &n, const std::optional<Params> &events,
                                         std::chrono::milliseconds timeout) {
    n.start(events);
    return n.wait_finished(timeout);
}

gboolean Notifier::on_state(gpointer user_data, gint32 state, GError *error) {
    auto *self = static_cast<Notifier *>(user_data);
    StateReport r {state, error != nullptr, 0, 0, {}};
    if (error != nullptr) {
        r.domain = error->domain;
        r.code = error->code;
        r.message = error->message != nullptr ? error->message : "";
        g_error_free(error);  // the host owns the record from the call on
    }
    {
        std::lock_guard<std::mutex> lock(self->mu_);
        self->reports_.push_back(std::move(r));
    }
    // Wakes every waiter, because threads may be waiting for different conditions on the same
    // list.
    self->cv_.notify_all();
    return TRUE;
}

bool Notifier::wait_reports(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return reports_.size() >= n; });
}

std::optional<StateReport> Notifier::wait_finished(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<StateReport> found;
    cv_.wait_for(lock, timeout, [&] {
        size_t seen = 0;
        for (const auto &r : reports_) {
            if (r.state != PLUGIN_STATE_FINISHED)
                continue;
            // With finished_seen_ at 1, the first FINISHED report is passed over and the second is
            // taken; other states do not count.
            if (seen++ == finished_seen_) {
                found = r;
                return true;
            }
        }
        return false;
    });
    // After a timeout the count stays, so a report that comes late goes to the next call.
    if (found)
        ++finished_seen_;
    return found;
}

// Returns a copy made under the lock, as on_state may add to the list at any time.
std::vector<StateReport> Notifier::reports() const {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_;
}

std::vector<int> Notifier::states() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<int> out;
    for (const auto &r : reports_)
        out.push_back(r.state);
    return out;
}

}  // namespace testsupport
