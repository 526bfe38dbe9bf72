// plugin_validate: checks a created notifier's configuration and answers with
// one PLUGIN_STATE_VALIDATED report, carrying HOST_ERR_PARAMS when it is
// invalid. The record is only read.
#include "validate.h"

#include <cstring>

#include "address_rules.h"
#include "log.h"
#include "raii.h"
#include "text.h"
#include "transport.h"
#include "url.h"
#include "vantor.h"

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

    if (has_refused_host(plugin->upload_url)) {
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

bool mail_config_valid(const NotifyPlugin *plugin) noexcept {
    GRegexPtr address_regex = compile(kAddressPattern);
    // Without the pattern no address can be shown to match; both address
    // checks then fail and say so.
    bool valid = true;
    if (!address_regex || !address_valid(address_regex.get(), plugin->email_to)) {
        NOTIFY_LOG(kLogError, "%sInvalid to email address: %s", shown(plugin->email_to));
        valid = false;
    }
    if (!address_regex || !address_valid(address_regex.get(), plugin->email_from)) {
        NOTIFY_LOG(kLogError, "%sInvalid from email address: %s", shown(plugin->email_from));
        valid = false;
    }
    if (has_line_break(plugin->subject)) {
        NOTIFY_LOG(kLogError, "%sInvalid CRLF characters in subject field");
        valid = false;
    }
    return valid;
}

bool type_config_valid(const NotifyPlugin *plugin) noexcept {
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

// An unknown word would verify, but the host should hear that it was not
// understood.
bool cert_check_valid(const NotifyPlugin *plugin) noexcept {
    const char *value = lookup_param(plugin, "validate_server_cert");
    if (!cert_check_applies(plugin) || read_cert_check(value) != CertCheck::kUnknown)
        return true;
    NOTIFY_LOG(kLogError, "%sParameter validate_server_cert is invalid: %s", value);
    return false;
}

bool config_valid(const NotifyPlugin *plugin) noexcept {
    const bool type_valid = type_config_valid(plugin);
    const bool cert_valid = cert_check_valid(plugin);
    return type_valid && cert_valid;
}

}  // namespace

void validate_notifier(NotifyPlugin *plugin) {
    GError *error = nullptr;
    if (!config_valid(plugin)) {
        g_set_error(&error, vantor_error_quark(), HOST_ERR_PARAMS, "%s", kInvalidParams);
        NOTIFY_LOG(kLogInfo, "%sParameter(s) invalid!");
    }
    report_state(plugin, PLUGIN_STATE_VALIDATED, error);
}

}  // namespace notify
