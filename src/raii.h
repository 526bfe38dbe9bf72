// Owning handles for the C resources the plug-in uses, so that every path
// releases each resource exactly once.
#pragma once

#include <curl/curl.h>
#include <glib.h>

#include <memory>

namespace notify {

// Gives each libcurl and GLib resource type a deleter that calls its matching release function,
// and builds the unique_ptr aliases below on them. A unique_ptr skips its deleter when it holds
// null, so the deleters need no check of their own.
struct CurlEasyDeleter {
    void operator()(CURL *h) const noexcept { curl_easy_cleanup(h); }
};
struct CurlMultiDeleter {
    void operator()(CURLM *h) const noexcept { curl_multi_cleanup(h); }
};
struct CurlSlistDeleter {
    void operator()(curl_slist *l) const noexcept { curl_slist_free_all(l); }
};
struct CurlUrlDeleter {
    void operator()(CURLU *u) const noexcept { curl_url_cleanup(u); }
};
// For texts that libcurl allocated, such as the parts curl_url_get returns; GLib texts belong in
// GCharPtr, as the two allocators must not be mixed.
struct CurlFreeDeleter {
    void operator()(char *s) const noexcept { curl_free(s); }
};
struct GFreeDeleter {
    void operator()(void *p) const noexcept { g_free(p); }
};
struct GStrvDeleter {
    void operator()(gchar **v) const noexcept { g_strfreev(v); }
};
struct GRegexDeleter {
    void operator()(GRegex *r) const noexcept { g_regex_unref(r); }
};
struct GErrorDeleter {
    void operator()(GError *e) const noexcept { g_error_free(e); }
};
// Releases the list's nodes only; the data they point to needs another owner.
struct GListDeleter {
    void operator()(GList *l) const noexcept { g_list_free(l); }
};

using CurlEasyPtr = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMultiPtr = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlSlistPtr = std::unique_ptr<curl_slist, CurlSlistDeleter>;
using CurlUrlPtr = std::unique_ptr<CURLU, CurlUrlDeleter>;
using CurlStrPtr = std::unique_ptr<char, CurlFreeDeleter>;
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;
using GStrvPtr = std::unique_ptr<gchar *, GStrvDeleter>;
using GRegexPtr = std::unique_ptr<GRegex, GRegexDeleter>;
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;
using GListPtr = std::unique_ptr<GList, GListDeleter>;

// Replaces an owned g_malloc'd text field, releasing the old value.
inline void replace_text(gchar *&field, gchar *value) noexcept {
    // The field takes over value, so value must not be the field's current text or point into it:
    // that memory is gone before the assignment.
    g_free(field);
    field = value;
}

}  // namespace notify
