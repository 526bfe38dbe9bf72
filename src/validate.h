// Parameter validation: checks a created notifier's configuration and
// answers with one PLUGIN_STATE_VALIDATED report.
#pragma once

#include "record.h"

namespace notify {

// Checks the configuration (only read) and reports PLUGIN_STATE_VALIDATED,
// with a HOST_ERR_PARAMS record when it is invalid. Each failed check logs
// its own line, then "Parameter(s) invalid!" follows.
void validate_notifier(NotifyPlugin *plugin);

}  // namespace notify
