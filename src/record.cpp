// The notifier record: creation from the host's configuration, the state
// reports, and the release of everything a record owns.
#include "record.h"

#include <cstring>
#include <new>

#include "log.h"
#include "oauth_state.h"
#include "raii.h"
#include "transport.h"
#include "validate.h"
#include "vantor.h"

namespace notify {
namespace {

constexpr int kExpectedTags = 3;

// Reads the notification type from the configuration node. 0 with *error set
// when the node is not a valid action configuration.
gint32 read_notification_type(XmlNode *node, GError **error) noexcept {
    GListPtr tags(xmlnode_get_all_tags(node));
    const int count = static_cast<int>(g_list_length(tags.get()));
    if (count != kExpectedTags) {
        g_set_error(error, vantor_error_quark(), HOST_ERR_CREATE,
                    "Invalid plugin configuration, expected %d xml tags and got %d", kExpectedTags, count);
        return 0;
    }
    XmlNode *type_tag = nullptr;
    for (const char *name : {"plugin", "notification_type", "sofile"}) {
        XmlNode *tag = xmlnode_find_tag(node, name);
        if (tag == nullptr) {
            g_set_error(error, vantor_error_quark(), HOST_ERR_CREATE,
                        "Corrupt plugin configuration, could not find <%s> xml tag", name);
            return 0;
        }
        if (std::strcmp(name, "notification_type") == 0)
            type_tag = tag;
    }
    const char *text = xmlnode_get_value(type_tag);
    if (text == nullptr) {
        g_set_error(error, vantor_error_quark(), HOST_ERR_CREATE, "No notification type provided");
        return 0;
    }
    if (std::strcmp(text, "http") == 0)
        return NOTIFY_HTTP;
    if (std::strcmp(text, "https") == 0)
        return NOTIFY_HTTPS;
    if (std::strcmp(text, "smtp") == 0)
        return NOTIFY_SMTP;
    g_set_error(error, vantor_error_quark(), HOST_ERR_CREATE, "unknown notification type: %s", text);
    return 0;
}

void copy_parameters(NotifyPlugin *plugin) noexcept {
    const unsigned scope = scope_of(plugin->type);
    for (const TextParam &param : kTextParams)
        if ((param.scope & scope) != 0)
            plugin->*param.member = g_strdup(lookup_param(plugin, param.key));
    plugin->pop_before_smtp = plugin->pop_host != nullptr && plugin->pop_host[0] != '\0';
    const char *qos = lookup_param(plugin, param::kQos);
    // Base 0: 0x.. is hexadecimal, a leading 0 octal; the low 32 bits are kept.
    plugin->qos = qos == nullptr ? -1 : static_cast<gint32>(g_ascii_strtoll(qos, nullptr, 0));
    if (plugin->qos > kMaxDscp)
        NOTIFY_LOG(kLogWarning, "%sqos %d is not a DSCP value (0 to 63): connections are not marked",
                   static_cast<int>(plugin->qos));
}

}  // namespace

unsigned scope_of(gint32 type) noexcept {
    switch (type) {
    case NOTIFY_HTTP:
    case NOTIFY_HTTPS:
        return kForHttp;
    case NOTIFY_SMTP:
        return kForMail;
    default:
        return 0;
    }
}

const char *lookup_param(const NotifyPlugin *plugin, const char *key) noexcept {
    return plugin->params ? static_cast<const char *>(g_hash_table_lookup(plugin->params, key)) : nullptr;
}

NotifyPlugin *create(XmlNode *node, GHashTable *params, PluginStateCallback state_cb, gpointer user_data,
                     GError **error) {
    GError *local_error = nullptr;
    auto *plugin = new (std::nothrow) NotifyPlugin();  // value-initialised: all fields zero
    if (plugin == nullptr)
        return nullptr;
    plugin->state_cb = state_cb;
    plugin->user_data = user_data;
    plugin->type = read_notification_type(node, &local_error);
    if (plugin->type != 0) {
        plugin->params = params;
        copy_parameters(plugin);
        // Refused here too, not only by validation: a host that skips it
        // must not get a handle whose URL points elsewhere.
        if (!server_params_valid(plugin))
            g_set_error(&local_error, vantor_error_quark(), HOST_ERR_CREATE,
                        "Invalid server address or port");
        else if (!create_oauth_state(plugin) || !configure_handle(plugin))
            g_set_error(&local_error, vantor_error_quark(), HOST_ERR_CREATE, "Failed to initialize libcurl");
    }
    if (local_error != nullptr) {
        NOTIFY_LOG(kLogError, "%sCould not create plugin: %s", error ? local_error->message : "<no error>");
        g_propagate_error(error, local_error);
        free_record(plugin);
        plugin = nullptr;
    }
    return plugin;
}

void free_record(NotifyPlugin *plugin) noexcept {
    if (plugin == nullptr)
        return;
    if (plugin->curl != nullptr)
        curl_easy_cleanup(plugin->curl);
    if (plugin->share != nullptr)
        curl_share_cleanup(plugin->share);  // after the last handle that used it
    free_oauth_state(plugin->oauth);
    for (gchar *NotifyPlugin::*secret :
         {&NotifyPlugin::oauth2_client_secret, &NotifyPlugin::oauth2_refresh_token})
        if (plugin->*secret != nullptr)
            explicit_bzero(plugin->*secret, std::strlen(plugin->*secret));
    for (const TextParam &param : kTextParams)
        g_free(plugin->*param.member);
    release_send_texts(plugin);
    g_free(plugin->request_url);
    if (plugin->recipients != nullptr)
        curl_slist_free_all(plugin->recipients);
    delete plugin;
}

void rewind_mail_payload(NotifyPlugin *plugin) noexcept {
    plugin->payload_pos = 0;
    plugin->payload_ended = false;
    plugin->payload_answered = false;
}

void release_send_texts(NotifyPlugin *plugin) noexcept {
    for (gchar *NotifyPlugin::*text : kSendTexts)
        replace_text(plugin->*text, nullptr);
}

void report_state(NotifyPlugin *plugin, gint32 state, GError *error) {
    if (plugin->state_cb != nullptr)
        plugin->state_cb(plugin->user_data, state, error);
    else if (error != nullptr)
        g_error_free(error);
}

}  // namespace notify
