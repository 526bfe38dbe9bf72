// A host for tests: loads the built plug-in with dlopen exactly as a device's
// host does, builds the configuration node and parameter table, and records
// every state report (thread-safe, with bounded waits). Its log lines are
// captured by LogCapture (log_capture.h).
#pragma once

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http_smtp_notify.h"
#include "log_capture.h"
#include "plugin_api.h"

namespace testsupport {

// The plug-in's entry points, resolved from the build tree's plug-in.
struct PluginApi : plugin_api::EntryPoints {
    void *dl = nullptr;
    // Loaded once per process from the build tree (binary_dir()/http_smtp_notify.so).
    static const PluginApi &get();
    // Whether the library was loaded and every function resolved; error
    // tells why not.
    bool ok() const;
    std::string error;
};

struct StateReport {
    int state;
    bool has_error;
    GQuark domain;
    int code;
    std::string message;
};

using Params = std::map<std::string, std::string>;

// A configuration node given as XML text, for the creation failure cases.
struct NodeXml {
    std::string xml;
};

// One notifier driven through the loaded plug-in.
class Notifier {
public:
    // Creates a notifier of the given type ("http", "https", "smtp", or any
    // text for the failure cases) with params. On failure, ok() is false and
    // create_error() holds the message.
    Notifier(const std::string &type, const Params &params);
    // The same with a configuration node of the given XML text.
    Notifier(const NodeXml &node, const Params &params);
    // Destroys (when not yet done) and frees.
    ~Notifier();
    Notifier(const Notifier &) = delete;
    Notifier &operator=(const Notifier &) = delete;

    bool ok() const { return plugin_ != nullptr; }
    const std::string &create_error() const { return create_error_; }
    // Domain and code of the creation error record (0 when there was none).
    GQuark create_error_domain() const { return create_error_domain_; }
    int create_error_code() const { return create_error_code_; }
    NotifyPlugin *raw() const { return plugin_; }

    void validate();
    void initialize();
    // Starts with an event table built from events (nullopt: no table).
    void start(const std::optional<Params> &events = Params {});
    void stop();
    void abort();
    void destroy();

    // Waits until the n-th report (1-based, counting all states) has arrived.
    bool wait_reports(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Waits for the next not yet consumed PLUGIN_STATE_FINISHED report.
    std::optional<StateReport> wait_finished(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    std::vector<StateReport> reports() const;
    // The states of all reports so far, in order of arrival.
    std::vector<int> states() const;

private:
    void create(const std::string &xml, const Params &params);
    static gboolean on_state(gpointer user_data, gint32 state, GError *error);
    NotifyPlugin *plugin_ = nullptr;
    GHashTable *params_ = nullptr;
    std::string create_error_;
    GQuark create_error_domain_ = 0;
    int create_error_code_ = 0;
    bool destroyed_ = false;
    size_t finished_seen_ = 0;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<StateReport> reports_;
};

using plugin_api::action_xml;

// Starts one send of n with the event table and waits for its FINISHED
// report (nullopt when none came in time).
std::optional<StateReport> send_and_wait(Notifier &n, const std::optional<Params> &events = Params {},
                                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace testsupport
