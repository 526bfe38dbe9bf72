// Descriptors libcurl makes for the plug-in: multi handles whose own sockets
// a child of the host does not inherit, and the send queue of a socket.
#pragma once

#include <curl/curl.h>

namespace notify {

// curl_multi_init(), with the multi handle's wakeup socket pair made
// close-on-exec when libcurl made it without (libcurl 7.88 does), so that a
// child the host forks and executes does not inherit it. The pair is found
// among the process's inheritable AF_UNIX sockets that appeared during the
// call, as the two ends that one wakeup fills; when that does not single out
// one pair, nothing is changed. nullptr when libcurl made no handle.
CURLM *new_multi_handle() noexcept;

// Bytes in fd's send queue: written, and not yet acknowledged by the peer
// (SIOCOUTQ); -1 when fd cannot tell (not a connected stream socket).
int queued_send_bytes(curl_socket_t fd) noexcept;

}  // namespace notify
