// Text rules shared across the plug-in: first lines, line breaks and body methods.
#include "text.h"

#include <cstring>
#include <initializer_list>

namespace notify {

gchar *take_first_line(const char *text) noexcept {
    gchar *line = nullptr;
    if (text != nullptr) {
        const char *start = text + std::strspn(text, "\r");
        const char *cand_end = start + std::strcspn(start, "\r");
        while (start < cand_end && *start == '\n') start++;
        const char *end = start;
        while (end < cand_end && *end != '\n') end++;
        if (end > start) line = g_strndup(start, static_cast<gsize>(end - start));
    }
    return line;
}

bool has_line_break(const char *text) noexcept {
    return text != nullptr && std::strpbrk(text, "\r\n") != nullptr;
}

bool is_body_method(const char *method) noexcept {
    for (const char *name : {"POST", "PUT", "PATCH"})
        if (g_strcmp0(method, name) == 0)
            return true;
    return false;
}

}  // namespace notify
