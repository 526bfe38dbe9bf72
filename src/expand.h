// Template expansion: the host's formatter on a block that grows until the
// expansion fits.
#pragma once

#include <glib.h>
#include <sys/time.h>

#include "tessel.h"

namespace notify {

// Expands tmpl with formatstring(); a g_free()d text, or nullptr for a null
// template or a failed allocation.
gchar *a_formatstring(const char *tmpl, format_info *info, const struct timeval *tv) noexcept;

}  // namespace notify
