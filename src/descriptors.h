// Descriptors libcurl makes for the plug-in: multi handles whose own sockets
// a child of the host does not inherit, the send queue of a socket, and the
// close of an abandoned connection.
#pragma once

#include <curl/curl.h>

namespace notify {

// curl_multi_init(), with the multi handle's wakeup socket pair made
// close-on-exec when libcurl made it without (libcurl 7.88 does), so that a
// child the host forks and executes does not inherit it. The pair is
// expected on the two lowest free descriptors and taken for it only when
// both are inheritable AF_UNIX sockets that one wakeup fills; else nothing is
// changed. Serialised across threads. nullptr when libcurl made no handle.
CURLM *new_multi_handle() noexcept;

// Bytes in fd's send queue: written, and not yet acknowledged by the peer
// (SIOCOUTQ); -1 when fd cannot tell (not a connected stream socket).
int queued_send_bytes(curl_socket_t fd) noexcept;

// Closes fd. When its send queue still holds bytes that never left it (or,
// where the system cannot tell those apart, bytes not yet acknowledged), the
// connection is reset instead (SO_LINGER 0), which discards them: they were
// written by a transfer that libcurl has given up on (a stop, a time limit,
// a failure), and a plain close would still deliver them afterwards, the
// end-of-data marker of an SMTP upload among them. The result of close().
int close_discarding_unsent(curl_socket_t fd) noexcept;

}  // namespace notify
