// The notifier record: the parameter lookup, the state reports, and the
// release of everything a record owns.
#include "record.h"

#include <cstring>

#include "log.h"
#include "oauth_state.h"
#include "raii.h"

namespace notify {

// Maps a notification type to its parameter scope, looks up host parameters, releases a record and
// delivers state reports. The release walks kTextParams, so a text listed there needs no line of
// its own here, while other owned fields do.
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

void free_record(NotifyPlugin *plugin) noexcept {
    if (plugin == nullptr)
        return;
    if (plugin->curl != nullptr)
        curl_easy_cleanup(plugin->curl);
    if (plugin->share != nullptr)
        curl_share_cleanup(plugin->share);  // after the last handle that used it
    free_oauth_state(plugin->oauth);
    // These secrets must be wiped before the table loop below frees them, as their memory may not
    // be touched afterwards.
    for (gchar *NotifyPlugin::*secret :
         {&NotifyPlugin::oauth2_client_secret, &NotifyPlugin::oauth2_refresh_token})
        if (plugin->*secret != nullptr)
            explicit_bzero(plugin->*secret, std::strlen(plugin->*secret));
    for (const TextParam &param : kTextParams)
        g_free(plugin->*param.member);
    g_free(plugin->request_url);
    if (plugin->recipients != nullptr)
        curl_slist_free_all(plugin->recipients);
    curl_slist_free_all(plugin->held_cookies);
    // Also destroys the C++ members: sends still in waiting are released through SendJobDeleter.
    delete plugin;
}

void report_state(NotifyPlugin *plugin, gint32 state, GError *error) {
    // The error has one owner on either path, so the caller must not use or free it after this
    // call.
    if (plugin->state_cb != nullptr)
        plugin->state_cb(plugin->user_data, state, error);
    else if (error != nullptr)
        g_error_free(error);
}

}  // namespace notify
