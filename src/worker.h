// Delivery: where a send's job (send_job.h) runs through its steps
// (send_steps.h) and how its FINISHED report reaches the host.
//
// HTTP(S) sends (their OAuth token requests included) run on the process's
// delivery engine (engine.h): one thread and one multi handle for every
// notifier. Mail sends (token request, POP3 log-in, then the mail) run on a
// thread of their own per send: libcurl waits for a mail server's replies
// inside curl_multi_perform, which would stall every other transfer on the
// engine. Either way FINISHED is called
// from a reporter thread (reporters.h), one report of a notifier at a time,
// in order; never from the engine thread.
#pragma once

#include <glib.h>

#include "driver.h"
#include "record.h"
#include "send_job.h"

namespace notify {

// Makes plugin a user of the reporters and, for HTTP(S), of the engine,
// with the keeper of its kept connection. False when memory ran out (what
// was made is released by leave_delivery).
bool join_delivery(NotifyPlugin *plugin) noexcept;

// Ends plugin's use of the engine and the reporters. True when plugin was
// inherited over a fork from a parent whose engine holds its connections:
// its handle and share must be leaked, not cleaned up (a cleanup would close
// the parent's connections, TLS close_notify included). No send of plugin
// may be in flight, and its last report must have returned, unless this
// runs inside that report (free from the FINISHED callback).
bool leave_delivery(NotifyPlugin *plugin) noexcept;

// Releases a record that no send uses any more (leave_delivery, then
// free_record); one inherited over a fork leaks its handle and share.
void retire_record(NotifyPlugin *plugin) noexcept;

// Hands job (claimed, composed) to where it runs. False when it could not
// be handed over at all (no thread, no engine): the job is gone and the
// caller reports FINISHED on its own thread.
bool hand_over_send(SendJobPtr job) noexcept;

// Reports FINISHED with error (nullptr for none; the host owns it then) on
// a reporter thread, after every earlier report of plugin: send_lock is
// released (send_ended signalled) right before the callback runs, and the
// record is released after it when the host freed the notifier from inside
// it (free_pending). Without a reporter it reports on the calling thread.
void post_finished(NotifyPlugin *plugin, GError *error) noexcept;

// Releases the claim of a send that reports nothing (a start that ended
// before a job was made, init_curl): send_lock cleared, send_ended
// signalled. Throws only what a lock can.
void release_claim(NotifyPlugin *plugin);

// Waits until plugin has no send in flight and its last FINISHED callback
// has returned. Not from inside that callback. In the child of a fork it does
// not wait for a send claimed in the parent before the fork (its thread, or
// the engine's, is not in the child). Throws only what a lock can.
void wait_for_send(NotifyPlugin *plugin);

// True on a reporter thread while it runs a report of plugin: a call from
// the host's state callback that re-enters the plug-in for the same
// notifier.
bool in_finished_callback(const NotifyPlugin *plugin) noexcept;

// One HTTP(S) request of plugin's handle to url, with the per-send options
// the caller has set, no redirect followed: on the engine, waiting until it
// ended (the exported send_http_notification), or on the calling thread
// when the engine cannot take it.
TransferOutcome perform_http_request_now(NotifyPlugin *plugin, const char *url);

}  // namespace notify
