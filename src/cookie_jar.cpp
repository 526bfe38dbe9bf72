// The notifier's cookie bound: the set-order of its cookies, kept beside
// libcurl's jar, and the trimming of the jar to the bound.
#include "cookie_jar.h"

#include <curl/curl.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "log.h"
#include "raii.h"

namespace notify {
namespace {

// The warning names the bound in its text.
static_assert(kMaxCookies == 64 && kMaxCookieBytes == 64 * 1024, "the warning's text states the bound");

// The identity of a cookie in a line of libcurl's list (the Netscape form:
// domain, tail match, path, secure, expiry, name, value, separated by
// tabs): its domain, path and name, which libcurl replaces a cookie by.
std::string cookie_key(const std::string &line) {
    std::string key;
    std::size_t field = 0;
    std::size_t start = 0;
    while (start <= line.size() && field <= 5) {
        std::size_t end = line.find('\t', start);
        if (end == std::string::npos)
            end = line.size();
        if (field == 0 || field == 2 || field == 5) {
            key.append(line, start, end - start);
            key.push_back('\t');
        }
        ++field;
        start = end + 1;
    }
    return key;
}

// libcurl's cookie lines, in its list's order; empty when it has none or
// cannot tell.
std::vector<std::string> listed_cookies(CURL *curl) {
    std::vector<std::string> lines;
    curl_slist *raw = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_COOKIELIST, &raw) == CURLE_OK) {
        CurlSlistPtr list(raw);
        for (const curl_slist *item = list.get(); item != nullptr; item = item->next)
            lines.emplace_back(item->data);
    }
    return lines;
}

// Empties the shared jar and adds order[keep_from...] again, oldest first,
// so that libcurl's own creation order agrees with the set-order. libcurl
// removes no single cookie on request, and the notifier's handle takes no
// cookie at all after a reply that set 50 (libcurl's limit per reply, counted
// until the next transfer), so a fresh handle on the same share does it.
// False when that handle could not be made (nothing changed).
bool rewrite_jar(NotifyPlugin *plugin, const std::vector<std::string> &order,
                 std::size_t keep_from) noexcept {
    CurlEasyPtr editor(plugin->share != nullptr ? curl_easy_init() : nullptr);
    if (!editor || curl_easy_setopt(editor.get(), CURLOPT_SHARE, plugin->share) != CURLE_OK)
        return false;
    curl_easy_setopt(editor.get(), CURLOPT_COOKIELIST, "ALL");
    for (std::size_t i = keep_from; i < order.size(); ++i)
        curl_easy_setopt(editor.get(), CURLOPT_COOKIELIST, order[i].c_str());
    return true;
}

}  // namespace

void bound_cookie_jar(NotifyPlugin *plugin) {
    const std::vector<std::string> listed = listed_cookies(plugin->curl);
    std::unordered_map<std::string, std::size_t> by_key;  // key -> index in listed
    by_key.reserve(listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i)
        by_key[cookie_key(listed[i])] = i;

    // The cookies that are still there unchanged keep their place; the rest
    // of the list was set by this transfer.
    std::vector<std::string> order;
    order.reserve(listed.size());
    std::vector<bool> placed(listed.size(), false);
    for (const std::string &line : plugin->cookie_order) {
        const auto found = by_key.find(cookie_key(line));
        if (found != by_key.end() && listed[found->second] == line) {
            order.push_back(line);
            placed[found->second] = true;
        }
    }
    for (std::size_t i = 0; i < listed.size(); ++i)
        if (!placed[i])
            order.push_back(listed[i]);

    std::size_t bytes = 0;
    for (const std::string &line : order)
        bytes += line.size();
    std::size_t dropped = 0;
    while (order.size() - dropped > kMaxCookies || bytes > kMaxCookieBytes) {
        bytes -= order[dropped].size();
        ++dropped;
    }
    if (dropped > 0 && rewrite_jar(plugin, order, dropped)) {
        order.erase(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(dropped));
        NOTIFY_LOG(
            kLogWarning,
            "%sDropped %u cookies set longest ago: a notifier keeps at most 64 cookies and 64 KB of them",
            static_cast<unsigned>(dropped));
    }
    plugin->cookie_order.swap(order);
}

}  // namespace notify
