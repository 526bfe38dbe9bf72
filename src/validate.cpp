// plugin_validate: checks a created notifier's configuration and answers with
// one PLUGIN_STATE_VALIDATED report, carrying HOST_ERR_PARAMS when it is
// invalid. The record is only read.
#include "validate.h"

#include <cstring>

#include "address_rules.h"
#include "log.h"
#include "mailbox.h"
#include "oauth.h"
#include "raii.h"
#include "retry_policy.h"
#include "text.h"
#include "transport.h"
#include "url.h"
#include "vantor.h"
#include "webhook.h"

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
    if (method == nullptr || *method == '\0')
        return true;
    for (const char *accepted : kMethods)
        if (std::strcmp(method, accepted) == 0)
            return true;
    return false;
}

bool http_config_valid(const NotifyPlugin *plugin) noexcept {
    if (plugin->upload_url == nullptr)
        return false;

    GRegexPtr url_regex = compile(kUrlPattern);
    if (!url_regex) {
        NOTIFY_LOG(kLogError, "%sRegex for parsing URL '%s', did not compile", kUrlPattern);
        return false;
    }
    if (!matches(url_regex.get(), plugin->upload_url))
        return false;

    if (is_refused_url(plugin->upload_url)) {
        GCharPtr shown_url(display_url(plugin->upload_url));
        NOTIFY_LOG(kLogInfo,
                   "%sLoopback and unspecified addresses are not allowed for HTTP notifications: %s",
                   shown(shown_url.get()));
        return false;
    }

    if (!method_accepted(plugin->method)) {
        NOTIFY_LOG(kLogWarning, "%sInvalid HTTP method %s.", plugin->method);
        return false;
    }
    return true;
}

// The pattern is matched against the text with each byte that is not UTF-8
// read as U+FFFD, as a send writes display names; an addr-spec that is not
// UTF-8 is no address.
bool address_valid(const GRegex *address_regex, const char *address) noexcept {
    bool valid = address != nullptr && !has_line_break(address);
    if (valid) {
        GCharPtr text(g_utf8_make_valid(address, -1));
        valid = matches(address_regex, text.get());
        for (const Mailbox &m : parse_address_list(address, false))
            valid = valid &&
                    g_utf8_validate(m.addr_spec.data(), static_cast<gssize>(m.addr_spec.size()), nullptr);
    }
    return valid;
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

// The DSCP field has six bits: a larger value cannot be marked (and shifting
// it into the traffic class would overflow).
bool qos_valid(const NotifyPlugin *plugin) noexcept {
    if (plugin->qos <= kMaxDscp)
        return true;
    NOTIFY_LOG(kLogError, "%sInvalid qos value: %d (DSCP values are 0 to 63)", static_cast<int>(plugin->qos));
    return false;
}

bool type_config_valid(const NotifyPlugin *plugin) noexcept {
    bool valid = false;
    switch (plugin->type) {
    case NOTIFY_HTTP:
    case NOTIFY_HTTPS:
        valid = http_config_valid(plugin) && server_params_valid(plugin);
        break;
    case NOTIFY_SMTP:
        valid = mail_config_valid(plugin);
        valid = server_params_valid(plugin) && valid;
        break;
    default:
        NOTIFY_LOG(kLogError, "%sInvalid notification type");
        return false;
    }
    return qos_valid(plugin) && valid;
}

// Checks one value of the allow-list; logs its line when it is refused.
bool value_valid(const char *value, bool valid, const char *what) noexcept {
    if (value == nullptr || value[0] == '\0' || valid)
        return true;
    GCharPtr shown_value(escape_control_bytes(value));
    NOTIFY_LOG(kLogError, "%sInvalid %s: %s", what, shown_value.get());
    return false;
}

// An unknown word would verify, but the host should hear that it was not
// understood.
bool cert_check_valid(const NotifyPlugin *plugin) noexcept {
    const char *value = lookup_param(plugin, param::kValidateServerCert);
    if (!cert_check_applies(plugin) || read_cert_check(value) != CertCheck::kUnknown)
        return true;
    NOTIFY_LOG(kLogError, "%sParameter validate_server_cert is invalid: %s", value);
    return false;
}

// The token endpoint is an https URL whose host the loopback rules allow.
bool token_url_valid(const char *url) noexcept {
    UrlAuthority authority;
    return std::strncmp(url, "https://", 8) == 0 && split_authority(url, ExtraSlashes::kKeep, &authority) &&
           authority.end > (authority.at != nullptr ? authority.at + 1 : authority.begin) &&
           !is_refused_url(url);
}

bool oauth_config_valid(const NotifyPlugin *plugin) noexcept {
    if (!uses_oauth(plugin))
        return true;
    bool valid = true;
    if (!token_url_valid(plugin->oauth2_token_url)) {
        GCharPtr url(display_url(plugin->oauth2_token_url));
        GCharPtr shown_url(escape_control_bytes(url.get()));
        NOTIFY_LOG(kLogError, "%sParameter oauth2_token_url is invalid: %s", shown_url.get());
        valid = false;
    }
    if (non_empty(plugin->oauth2_client_id) == nullptr) {
        NOTIFY_LOG(kLogError, "%sParameter oauth2_client_id is missing");
        valid = false;
    }
    const char *auth = non_empty(plugin->oauth2_client_auth);
    if (auth != nullptr && g_ascii_strcasecmp(auth, "basic") != 0 && g_ascii_strcasecmp(auth, "body") != 0) {
        GCharPtr shown_auth(escape_control_bytes(auth));
        NOTIFY_LOG(kLogError, "%sParameter oauth2_client_auth is invalid: %s", shown_auth.get());
        valid = false;
    }
    if (plugin->type != NOTIFY_SMTP)
        return valid;
    const char *login = non_empty(lookup_param(plugin, param::kLogin));
    if (plugin->pop_before_smtp) {
        NOTIFY_LOG(kLogError, "%s%s", kOAuthWithPop);
        valid = false;
    }
    if (login == nullptr) {
        NOTIFY_LOG(kLogError, "%s%s", kLoginMissing);
        valid = false;
    } else if (std::strpbrk(login, ",=") != nullptr) {
        // libcurl writes the user unescaped into OAUTHBEARER's GS2 header
        // (RFC 7628, section 3.1), where "," and "=" have a meaning.
        GCharPtr shown_login(escape_control_bytes(login));
        NOTIFY_LOG(kLogError, "%s%s: %s", kLoginInvalidForOAuth, shown_login.get());
        valid = false;
    }
    return valid;
}

// ---- delivery guarantees: queue, retries, signed webhooks ----------------------

// A count parameter of 0 to max; the refused value is shown escaped.
bool count_param_valid(const NotifyPlugin *plugin, const char *key, unsigned max) noexcept {
    const char *value = lookup_param(plugin, key);
    unsigned count = 0;
    if (read_count_param(value, max, &count))
        return true;
    GCharPtr shown_value(escape_control_bytes(value));
    NOTIFY_LOG(kLogError, "%sParameter %s is invalid: %s", key, shown_value.get());
    return false;
}

// The secret is a credential: its refusal never shows it.
bool webhook_secret_valid(const NotifyPlugin *plugin) noexcept {
    if (plugin->type != NOTIFY_HTTP && plugin->type != NOTIFY_HTTPS)
        return true;
    if (read_webhook_secret(lookup_param(plugin, param::kWebhookSecret), nullptr) != WebhookSecret::kInvalid)
        return true;
    NOTIFY_LOG(kLogError, "%sParameter %s is invalid", param::kWebhookSecret);
    return false;
}

bool delivery_config_valid(const NotifyPlugin *plugin) noexcept {
    const bool queue_valid = count_param_valid(plugin, param::kQueueLimit, kMaxQueueLimit);
    const bool retries_valid = count_param_valid(plugin, param::kRetries, kMaxRetries);
    const bool secret_valid = webhook_secret_valid(plugin);
    return queue_valid && retries_valid && secret_valid;
}

bool config_valid(const NotifyPlugin *plugin) noexcept {
    const bool type_valid = type_config_valid(plugin);
    const bool cert_valid = cert_check_valid(plugin);
    const bool oauth_valid = oauth_config_valid(plugin);
    const bool delivery_valid = delivery_config_valid(plugin);
    return type_valid && cert_valid && oauth_valid && delivery_valid;
}

}  // namespace

bool server_params_valid(const NotifyPlugin *plugin) noexcept {
    bool valid = true;
    if (plugin->type == NOTIFY_SMTP) {
        const char *host = lookup_param(plugin, param::kHost);
        const char *port = non_empty(lookup_param(plugin, param::kPort));
        valid = value_valid(host, is_valid_server_host(host, port == nullptr), "mail server host") && valid;
        valid = value_valid(port, is_valid_port(port), "mail server port") && valid;
        if (plugin->pop_before_smtp) {
            const char *pop_port = non_empty(plugin->pop_port);
            valid = value_valid(plugin->pop_host, is_valid_server_host(plugin->pop_host, pop_port == nullptr),
                                "POP3 server host") &&
                    valid;
            valid = value_valid(pop_port, is_valid_port(pop_port), "POP3 server port") && valid;
        }
    } else if (plugin->type == NOTIFY_HTTP || plugin->type == NOTIFY_HTTPS) {
        const char *proxy_port = lookup_param(plugin, param::kProxyPort);
        valid = value_valid(proxy_port, is_valid_port(proxy_port), "proxy port");
    }
    return valid;
}

void validate_notifier(NotifyPlugin *plugin) {
    GError *error = nullptr;
    if (!config_valid(plugin)) {
        g_set_error(&error, vantor_error_quark(), HOST_ERR_PARAMS, "%s", kInvalidParams);
        NOTIFY_LOG(kLogInfo, "%sParameter(s) invalid!");
    }
    report_state(plugin, PLUGIN_STATE_VALIDATED, error);
}

}  // namespace notify
