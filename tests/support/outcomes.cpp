#include "outcomes.h"

#include <curl/curl.h>

namespace testsupport {

namespace {

// A text for a failure message: quoted, escaped, and cut short when long
// (a captured header block can be 64 KB).
std::string shown(const std::string &text) {
    constexpr size_t kShown = 300;
    if (text.size() <= kShown)
        return ::testing::PrintToString(text);
    return ::testing::PrintToString(text.substr(0, kShown)) + "... (" + std::to_string(text.size()) +
           " bytes)";
}

}  // namespace

::testing::AssertionResult ended_with_error(const StateReport &report, const std::string &message, int code) {
    if (!report.has_error)
        return ::testing::AssertionFailure() << "no error record; expected " << code << " " << shown(message);
    if (report.code != code || report.message != message)
        return ::testing::AssertionFailure() << "error record " << report.code << " " << shown(report.message)
                                             << "; expected " << code << " " << shown(message);
    return ::testing::AssertionSuccess();
}

std::string http_refusal_line(int code, const std::string &status_line, const std::string &address) {
    // The plug-in shows the status line without its line end.
    return "Server returned error, aborting action. HTTP response code: " + std::to_string(code) + " (" +
           status_line + ") - Address: " + address;
}

bool loaded_libcurl_at_least(unsigned version_num) {
    return curl_version_info(CURLVERSION_NOW)->version_num >= version_num;
}

std::string data_refused_text(const std::string &reply) {
    const char *curl_text = loaded_libcurl_at_least(0x075300)
                                ? "Weird server reply (8)"
                                : "Failure when receiving data from the peer (56)";
    return std::string(curl_text) + ", server reply: " + reply;
}

}  // namespace testsupport
