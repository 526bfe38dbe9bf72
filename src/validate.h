// Parameter validation: checks a created notifier's configuration and
// answers with one PLUGIN_STATE_VALIDATED report.
#pragma once

#include "record.h"

namespace notify {

// Checks the configuration (only read) and reports PLUGIN_STATE_VALIDATED,
// with a HOST_ERR_PARAMS record when it is invalid. Each failed check logs
// its own line, then "Parameter(s) invalid!" follows.
void validate_notifier(NotifyPlugin *plugin);

// The allow-list of the server parameters the handle pastes into URLs or
// options: for mail, host (with a port only when port is empty), port and,
// with a POP3 step, pop_host and pop_port; for HTTP(S), proxy_port. Missing
// and empty values pass (creation refuses a missing mail host itself). Logs
// one line per refused value; false when any was refused. Creation applies
// it as well, so that a host that skips validation cannot send elsewhere.
bool server_params_valid(const NotifyPlugin *plugin) noexcept;

}  // namespace notify
