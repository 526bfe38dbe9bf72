// The EHLO domain and the Message-ID of a mail.
#include "mail_identity.h"

#include <string>
#include <vector>

#include "mailbox.h"
#include "random_source.h"
#include "raii.h"
#include "text.h"

namespace notify {
namespace {

// A host name of letters, digits, "-" and dots, not starting or ending with
// a dot and without empty labels, or an address literal.
bool is_usable_domain(const std::string &d) {
    if (d.size() >= 2 && d.front() == '[' && d.back() == ']')
        return d.find_first_of("[]\\", 1) == d.size() - 1;
    if (d.empty() || d.front() == '.' || d.back() == '.' || d.find("..") != std::string::npos)
        return false;
    for (char c : d)
        if (!g_ascii_isalnum(c) && c != '-' && c != '.')
            return false;
    return true;
}

// The domain of an addr-spec: what follows its last "@".
std::string domain_of(const std::string &addr) {
    const std::size_t at = addr.rfind('@');
    return at == std::string::npos ? std::string() : addr.substr(at + 1);
}

}  // namespace

gchar *choose_mail_domain(const char *hostname, const char *sender) noexcept {
    gchar *domain = nullptr;
    try {
        std::string host = hostname != nullptr ? hostname : "";
        if (!host.empty() && host.back() == '.')
            host.pop_back();
        if (host.find('.') != std::string::npos && is_usable_domain(host)) {
            domain = g_strdup(host.c_str());
        } else if (sender != nullptr) {
            const std::string d = domain_of(sender);
            if (is_usable_domain(d))
                domain = g_strdup(d.c_str());
        }
    } catch (...) {
        g_free(domain);
        domain = nullptr;
    }
    return domain;
}

gchar *mail_domain(const char *email_from) noexcept {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0)
        host[0] = '\0';
    GCharPtr line(take_first_line(email_from));
    const std::vector<Mailbox> from = parse_address_list(line.get(), false);
    return choose_mail_domain(host, from.empty() ? nullptr : from.front().addr_spec.c_str());
}

gchar *new_message_id(const char *domain) noexcept {
    unsigned char bytes[16];
    if (!random_bytes(bytes, sizeof bytes))
        return nullptr;
    char hex[2 * sizeof bytes + 1];
    for (std::size_t i = 0; i < sizeof bytes; ++i)
        g_snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
    return g_strdup_printf("<%s@%s>", hex, domain != nullptr ? domain : "localhost");
}

}  // namespace notify
