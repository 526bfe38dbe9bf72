// plugin_validate: checks a created notifier's configuration and answers with
// one PLUGIN_STATE_VALIDATED report, carrying HOST_ERR_PARAMS when it is
// invalid. The record is only read.
#include <glib.h>

#include <cstring>

#include "address_rules.h"
#include "http_smtp_notify.h"
#include "log.h"
#include "mailbox.h"
#include "notify_internal.h"
#include "raii.h"

namespace notify {
namespace {

constexpr const char *kUrlPattern = "^https?://.+?(/.*)?$";
constexpr const char *kAddressPattern = "^.+@.+$";
constexpr const char *kInvalidParams = "Parameter(s) invalid!";

// Methods accepted besides a missing or empty one; compared case-sensitively.
constexpr const char *kMethods[] = {"GET", "DELETE", "POST", "PUT", "PATCH"};

GRegexPtr compile(const char *pattern) noexcept {
    return GRegexPtr(g_regex_new(pattern, G_REGEX_EXTENDED, static_cast<GRegexMatchFlags>(0), nullptr));
}

bool matches(const GRegex *regex, const char *text) noexcept {
    return text != nullptr && g_regex_match(regex, text, static_cast<GRegexMatchFlags>(0), nullptr);
}

const char *shown(const char *text) noexcept { return text != nullptr ? text : "(none)"; }

bool method_accepted(const char *method) noexcept {
    if (method == nullptr || *method == '\0') return true;
    for (const char *accepted : kMethods)
        if (std::strcmp(method, accepted) == 0) return true;
    return false;
}

bool http_config_valid(const NotifyPlugin *plugin) noexcept {
    if (plugin->upload_url == nullptr) return false;

    GRegexPtr url_regex = compile(kUrlPattern);
    if (!url_regex) {
        NOTIFY_LOG(kLogError, "%sRegex for parsing URL '%s', did not compile", kUrlPattern);
        return false;
    }
    if (!matches(url_regex.get(), plugin->upload_url)) return false;

    if (url_host_is_refused(plugin->upload_url)) {
        GCharPtr shown_url(display_url(plugin->upload_url));
        NOTIFY_LOG(kLogInfo, "%sLoopback and unspecified addresses are not allowed for HTTP notifications: %s",
                   shown(shown_url.get()));
        return false;
    }

    if (!method_accepted(plugin->method)) {
        NOTIFY_LOG(kLogWarning, "%sInvalid HTTP method %s.", plugin->method);
        return false;
    }
    return true;
}

bool address_valid(const GRegex *address_regex, const char *address) noexcept {
    return matches(address_regex, address) && !has_line_break(address);
}

// Whether the address list holds a mailbox that an envelope can use.
bool has_usable_mailbox(const char *address) noexcept {
    GCharPtr line(take_first_line(address));
    return !parse_address_list(line.get(), false).empty();
}

bool mail_config_valid(const NotifyPlugin *plugin) noexcept {
    GRegexPtr address_regex = compile(kAddressPattern);
    // Without the pattern no address can be shown to match; both address
    // checks then fail and say so.
    bool valid = true;
    if (!address_regex || !address_valid(address_regex.get(), plugin->email_to)) {
        NOTIFY_LOG(kLogError, "%sInvalid to email address: %s", shown(plugin->email_to));
        valid = false;
    } else if (!has_usable_mailbox(plugin->email_to)) {
        NOTIFY_LOG(kLogError, "%sNo usable address in to email address: %s", plugin->email_to);
        valid = false;
    }
    if (!address_regex || !address_valid(address_regex.get(), plugin->email_from)) {
        NOTIFY_LOG(kLogError, "%sInvalid from email address: %s", shown(plugin->email_from));
        valid = false;
    } else if (!has_usable_mailbox(plugin->email_from)) {
        NOTIFY_LOG(kLogError, "%sNo usable address in from email address: %s", plugin->email_from);
        valid = false;
    }
    if (has_line_break(plugin->subject)) {
        NOTIFY_LOG(kLogError, "%sInvalid CRLF characters in subject field");
        valid = false;
    }
    return valid;
}

bool config_valid(const NotifyPlugin *plugin) noexcept {
    switch (plugin->type) {
    case NOTIFY_HTTP:
    case NOTIFY_HTTPS:
        return http_config_valid(plugin);
    case NOTIFY_SMTP:
        return mail_config_valid(plugin);
    default:
        NOTIFY_LOG(kLogError, "%sInvalid notification type");
        return false;
    }
}

// Not noexcept: an exception out of the host's callback is caught at the
// boundary instead of ending the process.
void report_validated(NotifyPlugin *plugin, bool valid) {
    GError *error = nullptr;
    if (!valid) {
        g_set_error(&error, vantor_error_quark(), HOST_ERR_PARAMS, "%s", kInvalidParams);
        NOTIFY_LOG(kLogInfo, "%sParameter(s) invalid!");
    }
    if (plugin->state_cb != nullptr)
        plugin->state_cb(plugin->user_data, PLUGIN_STATE_VALIDATED, error);  // the host owns error now
    else if (error != nullptr)
        g_error_free(error);
}

}  // namespace
}  // namespace notify

extern "C" void plugin_validate(NotifyPlugin *plugin) {
    if (plugin == nullptr) return;
    try {
        notify::report_validated(plugin, notify::config_valid(plugin));
    } catch (...) {
        // No exception crosses into the host.
    }
}
