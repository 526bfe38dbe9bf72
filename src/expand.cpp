// Template expansion with the host's formatter.
#include "expand.h"

#include <climits>
#include <cstring>

namespace notify {
namespace {

// Each expansion attempt gets this many bytes beyond the previous size.
constexpr long long kExpansionStep = 256;

}  // namespace

gchar *a_formatstring(const char *tmpl, format_info *info, const struct timeval *tv) noexcept {
    gchar *result = nullptr;
    if (tmpl != nullptr) {
        long long size = static_cast<long long>(std::strlen(tmpl)) + kExpansionStep;
        bool done = false;
        while (!done && size <= INT_MAX) {
            gchar *block = static_cast<gchar *>(g_try_malloc0(static_cast<gsize>(size)));
            if (block == nullptr) {
                done = true;
            } else {
                int r = formatstring(block, static_cast<int>(size), tmpl, info, tv);
                // The expansion fits when r + 1 < size; a negative count is
                // taken as it is.
                if (r < 0 || static_cast<long long>(r) + 1 < size) {
                    result = block;
                    done = true;
                } else {
                    g_free(block);
                    // Room for the counted expansion, its NUL and the margin
                    // that the fit test asks for, in one step.
                    long long needed = static_cast<long long>(r) + 2;
                    size = size + kExpansionStep > needed ? size + kExpansionStep : needed;
                }
            }
        }
    }
    return result;
}

}  // namespace notify
