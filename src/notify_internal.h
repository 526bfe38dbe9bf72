// Every internal module's header, for the unit tests and fuzz targets that
// reach into several modules at once. The plug-in's own sources include the
// module headers they use.
#pragma once

#include "address_rules.h"
#include "body_template.h"
#include "compose.h"
#include "cookie_jar.h"
#include "curl_compat.h"
#include "driver.h"
#include "http_send.h"
#include "lifecycle.h"
#include "mail_dialogue.h"
#include "mailbox.h"
#include "oauth.h"
#include "record.h"
#include "mail_payload.h"
#include "mail_send.h"
#include "redirect.h"
#include "send_job.h"
#include "send_steps.h"
#include "text.h"
#include "transport.h"
#include "url.h"
#include "validate.h"
#include "worker.h"
