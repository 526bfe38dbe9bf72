// Helpers shared by the fuzz targets.
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace fuzzsupport {

// The input cut at NUL bytes into fields, each in a heap block of its own
// size, so that reading past its NUL is a sanitizer report.
struct Fields {
    std::vector<char *> items;
    explicit Fields(const uint8_t *data, size_t size) {
        size_t start = 0;
        for (size_t i = 0; i <= size; ++i) {
            if (i == size || data[i] == '\0') {
                char *text = static_cast<char *>(std::malloc(i - start + 1));
                std::memcpy(text, data + start, i - start);
                text[i - start] = '\0';
                items.push_back(text);
                start = i + 1;
            }
        }
    }
    ~Fields() {
        for (char *text : items)
            std::free(text);
    }
    Fields(const Fields &) = delete;
    Fields &operator=(const Fields &) = delete;
    // Field i, or nullptr when the input has fewer fields.
    char *get(size_t i) const { return i < items.size() ? items[i] : nullptr; }
};

// Reports a broken invariant of the target and ends the run.
[[noreturn]] inline void fail(const char *target, const char *what, const std::string &detail) {
    std::fprintf(stderr, "%s: %s\n  %s\n", target, what, detail.c_str());
    std::abort();
}

// A log handler that drops the plug-in's lines: fuzzing makes many of them.
inline void quiet_log(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

}  // namespace fuzzsupport
