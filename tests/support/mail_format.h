// What the plug-in's mails carry besides their addresses and texts, written
// down for the tests from the rules (not from the plug-in's code): the name
// it greets with and the Message-ID line that starts every header block.
#pragma once

#include <unistd.h>

#include <regex>
#include <string>

namespace testsupport {

// The EHLO name for an envelope sender: this machine's host name when it
// holds a dot (without a trailing dot), else the domain of the sender.
inline std::string expected_ehlo_domain(const std::string &sender) {
    char name[256] = {0};
    std::string host = gethostname(name, sizeof name - 1) == 0 ? name : "";
    if (!host.empty() && host.back() == '.')
        host.pop_back();
    if (host.find('.') != std::string::npos)
        return host;
    const auto at = sender.rfind('@');
    return at == std::string::npos ? std::string() : sender.substr(at + 1);
}

inline std::string expected_ehlo_line(const std::string &sender) {
    return "EHLO " + expected_ehlo_domain(sender);
}

// Whether line is "Message-ID: <32 hex digits@DOMAIN>" with the EHLO domain
// of sender.
inline bool is_message_id_line(const std::string &line, const std::string &sender) {
    const std::string domain = expected_ehlo_domain(sender);
    if (line.compare(0, 13, "Message-ID: <") != 0 || line.size() != 13 + 32 + 2 + domain.size())
        return false;
    static const std::regex hex("[0-9a-f]{32}");
    return std::regex_match(line.substr(13, 32), hex) && line.substr(45) == "@" + domain + ">";
}

}  // namespace testsupport
