// The stand-in formatstring (and the plug-in's a_formatstring on top of it)
// with buffers of every size around the length of the expansion.
//
// Input: NUL-separated fields
//   template, the seven event texts (event_name, event_id, video_source,
//   trigger, motion_window, user_string, start_time), and the time stamp
//   in seconds as decimal text (default 1709647387).
// A field that is not there is absent.
//
// Checks, for buffer sizes from 0 to a few bytes past the expansion (all
// sizes near both ends, a spread between and some that the input picks),
// each buffer being exactly that size at the end of its heap block: the count is the length of the
// expansion into a buffer with room to spare; the buffer holds its prefix
// and a NUL; nothing is written past the block. a_formatstring gives the
// same expansion. A template without braces expands to itself.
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
    fuzzsupport::fail("formatstring", what, detail);
}

// Buffer sizes tried per input: every size up to kEnds and from kEnds below
// the length on, kSpread - 1 sizes between, and kPicked from the input.
constexpr int kEnds = 8;
constexpr int kSpread = 8;
constexpr int kPicked = 4;
constexpr int kSlack = 64;
constexpr unsigned char kFill = 0xA5;

void check_size(int size, const std::string &full, const char *tmpl, format_info *info, const timeval *tv) {
    const int n = static_cast<int>(full.size());
    // Unused bytes of the block are filled, so that a missing NUL is seen.
    char *buf = static_cast<char *>(std::malloc(static_cast<size_t>(size)));
    if (size > 0)
        std::memset(buf, kFill, static_cast<size_t>(size));
    const int r = formatstring(buf, size, tmpl, info, tv);
    if (r != n)
        fail("count differs from the full expansion",
             "size " + std::to_string(size) + ": " + std::to_string(r) + " instead of " + std::to_string(n));
    if (size > 0) {
        const int kept = n < size - 1 ? n : size - 1;
        if (std::memcmp(buf, full.data(), static_cast<size_t>(kept)) != 0)
            fail("truncated output is not a prefix of the expansion", "size " + std::to_string(size));
        if (buf[kept] != '\0')
            fail("output not NUL-terminated", "size " + std::to_string(size));
    }
    std::free(buf);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_log_set_default_handler(fuzzsupport::quiet_log, nullptr);
    char buf[4] = "xyz";
    if (formatstring(nullptr, 0, nullptr, nullptr, nullptr) != -1)
        fail("no -1 for an absent template", "");
    if (formatstring(buf, -1, "a", nullptr, nullptr) != -1)
        fail("no -1 for a negative size", "");
    if (formatstring(nullptr, 4, "a", nullptr, nullptr) != -1)
        fail("no -1 for an absent buffer", "");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzsupport::Fields f(data, size);
    const char *tmpl = f.get(0);
    format_info *info =
        tessel_init_event_name(f.get(1), f.get(2), f.get(3), f.get(4), f.get(5), f.get(6), f.get(7));
    if (info == nullptr)
        fail("tessel_init_event_name failed", "");
    timeval tv {};
    tv.tv_sec = f.get(8) != nullptr ? static_cast<time_t>(std::strtoll(f.get(8), nullptr, 10)) : 1709647387;

    // The expansion into a buffer with room to spare.
    const int counted = formatstring(nullptr, 0, tmpl, info, &tv);
    if (counted < 0)
        fail("no count for a template", tmpl);
    std::vector<char> big(static_cast<size_t>(counted) + kSlack + 1, static_cast<char>(kFill));
    const int r = formatstring(big.data(), static_cast<int>(big.size()), tmpl, info, &tv);
    if (r != counted)
        fail("count differs between buffer sizes", tmpl);
    if (big[static_cast<size_t>(counted)] != '\0' || std::strlen(big.data()) != static_cast<size_t>(counted))
        fail("full expansion is not NUL-terminated at its count", tmpl);
    const std::string full(big.data(), static_cast<size_t>(counted));

    if (std::strpbrk(tmpl, "{}") == nullptr && full != tmpl)
        fail("a template without braces changed", full);

    // The ends, a spread between them, and sizes that the input picks.
    const int n = counted;
    std::vector<int> sizes;
    for (int s = 0; s <= kEnds && s <= n + 2; ++s)
        sizes.push_back(s);
    for (int s = n - kEnds > kEnds ? n - kEnds : kEnds + 1; s <= n + 2; ++s)
        sizes.push_back(s);
    for (int i = 1; i < kSpread; ++i)
        sizes.push_back(n * i / kSpread);
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < size; ++i)
        h = (h ^ data[i]) * 16777619u;
    for (int i = 0; i < kPicked; ++i, h = h * 1103515245u + 12345u)
        sizes.push_back(static_cast<int>(h % (n + 3u)));
    for (int s : sizes)
        check_size(s, full, tmpl, info, &tv);

    gchar *expanded = notify::a_formatstring(tmpl, info, &tv);
    if (expanded == nullptr || full != expanded)
        fail("a_formatstring differs from the expansion", tmpl);
    g_free(expanded);

    tessel_exit(info);
    return 0;
}
