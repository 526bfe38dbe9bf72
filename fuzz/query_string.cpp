// Request URL composition: upload_url, the message and the query-parameter
// template of a record, expanded with the texts of one event.
//
// Input: NUL-separated fields
//   upload_url, message, parameters, then the seven event texts
//   (event_name, event_id, video_source, trigger, motion_window,
//   user_string, start_time). A field that is not there is absent.
//
// Checks: the result begins with upload_url up to its first "#" exactly;
// what follows is the sequence of accepted items ("Message" first, then
// every "key=value" piece in template order), the first after "?" when
// upload_url has no query, after "&" when it has one, directly when it ends
// in "?" or "&", the others after "&"; then upload_url's fragment ("#" and
// what follows) and nothing else; every key is its template's text with each
// byte that a query may not hold (RFC 3986, section 3.4) as "%XX", all other
// bytes and "%XX" escapes as written; every value holds only the
// characters that URL encoding leaves (letters, digits, "-._~") and "%XX"
// escapes with upper-case hex digits; and a value without a time
// placeholder is the encoding of the expansion of its decoded template.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "notify_internal.h"
#include "tessel.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &detail) {
    fuzzsupport::fail("query_string", what, detail);
}

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// The characters a query holds besides "%" escapes: unreserved,
// sub-delims, ":", "@", "/" and "?".
bool query_char(unsigned char c) {
    return unreserved(c) || (c != '\0' && std::strchr("!$&'()*+,;=:@/?", c) != nullptr);
}

bool upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string escape(const std::string &text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// A key as it must go out: "%" with two hex digits after it kept, every
// other byte that is no query character as "%XX".
std::string encode_key(const std::string &key) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < key.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(key[i]);
        const bool escape =
            c == '%' && i + 2 < key.size() && hex_value(key[i + 1]) >= 0 && hex_value(key[i + 2]) >= 0;
        if (escape || (c != '%' && query_char(c))) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// Percent decoding as the composition does it; the decoded text is then
// used as a C string, so it ends at a decoded NUL.
std::string unescape(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out.substr(0, out.find('\0'));
}

std::vector<std::string> split(const std::string &text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

std::string expand(const std::string &tmpl, format_info *info) {
    int n = formatstring(nullptr, 0, tmpl.c_str(), info, nullptr);
    if (n < 0)
        fail("formatstring failed on a template", tmpl);
    std::string out(static_cast<size_t>(n) + 1, '\0');
    formatstring(&out[0], n + 1, tmpl.c_str(), info, nullptr);
    out.resize(static_cast<size_t>(n));
    return out;
}

struct Item {
    std::string key;
    std::string tmpl;  // the template that the value expands
};

CURL *g_curl = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_log_set_default_handler(fuzzsupport::quiet_log, nullptr);
    if (!notify::ensure_curl_global_init())
        fail("curl_global_init failed", "");
    g_curl = curl_easy_init();
    if (g_curl == nullptr)
        fail("curl_easy_init failed", "");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzsupport::Fields f(data, size);
    format_info *info =
        tessel_init_event_name(f.get(3), f.get(4), f.get(5), f.get(6), f.get(7), f.get(8), f.get(9));
    if (info == nullptr)
        fail("tessel_init_event_name failed", "");

    NotifyPlugin plugin {};
    plugin.curl = g_curl;
    plugin.upload_url = f.get(0);
    plugin.message = f.get(1);
    plugin.parameters = f.get(2);
    gchar *result = generate_http_request_string(&plugin, info);

    if (plugin.upload_url == nullptr) {
        if (result != nullptr)
            fail("a request URL without upload_url", result);
        tessel_exit(info);
        return 0;
    }
    if (result == nullptr)
        fail("no request URL", plugin.upload_url);
    const std::string url(result);
    g_free(result);
    const std::string whole(plugin.upload_url);
    const std::string base = whole.substr(0, whole.find('#'));
    const std::string fragment = whole.substr(base.size());
    if (url.compare(0, base.size(), base) != 0)
        fail("request URL does not begin with upload_url", url);
    const bool ends_in_separator = !base.empty() && (base.back() == '?' || base.back() == '&');
    const std::string first_sep = ends_in_separator ? "" : base.find('?') != std::string::npos ? "&" : "?";

    std::vector<Item> items;
    if (plugin.message != nullptr && plugin.message[0] != '\0')
        items.push_back({"Message", plugin.message});
    if (plugin.parameters != nullptr && plugin.parameters[0] != '\0') {
        for (const std::string &piece : split(plugin.parameters, '&')) {
            if (piece.empty())
                continue;
            std::vector<std::string> parts = split(piece, '=');
            if (parts.size() == 2)
                items.push_back({parts[0], unescape(parts[1])});
        }
    }

    size_t pos = base.size();
    for (size_t i = 0; i < items.size(); ++i) {
        const std::string lead = (i == 0 ? first_sep : "&") + encode_key(items[i].key) + "=";
        if (url.compare(pos, lead.size(), lead) != 0)
            fail("item missing or out of order",
                 "expected '" + lead + "' at " + std::to_string(pos) + " of " + url);
        pos += lead.size();
        size_t end = url.find_first_of("&#", pos);
        if (end == std::string::npos)
            end = url.size();
        const std::string value = url.substr(pos, end - pos);
        for (size_t k = 0; k < value.size(); ++k) {
            const unsigned char c = static_cast<unsigned char>(value[k]);
            if (c == '%') {
                if (k + 2 >= value.size() || !upper_hex(value[k + 1]) || !upper_hex(value[k + 2]))
                    fail("malformed escape in a value", value);
                k += 2;
            } else if (!unreserved(c)) {
                fail("byte left unencoded in a value", value);
            }
        }
        // The time stamp is the composition's own, so only values without a
        // time placeholder can be recomputed.
        if (items[i].tmpl.find("{time:") == std::string::npos) {
            const std::string expected = escape(expand(items[i].tmpl, info));
            if (value != expected)
                fail("value is not the encoded expansion",
                     "key '" + items[i].key + "': got '" + value + "', expected '" + expected + "'");
        }
        pos = end;
    }
    if (url.compare(pos, std::string::npos, fragment) != 0)
        fail("not the fragment after the last item", url.substr(pos));

    tessel_exit(info);
    return 0;
}
