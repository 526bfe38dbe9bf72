// Small text helpers shared by the tests.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

namespace testsupport {

// Names parameterised cases by their name field, so that the test list
// shows them by it.
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case> &p) {
    return p.param.name;
}

inline std::string base64(const std::string &bytes) {
    gchar *b = g_base64_encode(reinterpret_cast<const guchar *>(bytes.data()), bytes.size());
    std::string out(b);
    g_free(b);
    return out;
}

inline std::string base64_decode(const std::string &text) {
    gsize len = 0;
    guchar *d = g_base64_decode(text.c_str(), &len);
    std::string out(reinterpret_cast<const char *>(d), len);
    g_free(d);
    return out;
}

}  // namespace testsupport
