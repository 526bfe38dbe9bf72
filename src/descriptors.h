// Descriptors libcurl makes for the plug-in: multi handles whose own sockets
// a child of the host does not inherit, the send queue of a socket, and the
// close of an abandoned connection.
#pragma once

#include <curl/curl.h>

namespace notify {

// curl_multi_init(), with the descriptors that the multi handle made for its
// wakeup made close-on-exec when libcurl made them without (libcurl 7.88
// makes its Unix-domain pair so; libcurl's CMake build before 7.86 a pair of
// loopback TCP sockets), so that a child the host forks and executes does not
// inherit them. open_marking_wakeup() finds them. nullptr when libcurl made no
// handle.
CURLM *new_multi_handle() noexcept;

// A wakeup channel: open() makes it (and returns it, nullptr for none),
// wake() writes into it so that its reading end becomes readable (false when
// it could not), drain() empties it again.
struct WakeupChannel {
    void *(*open)(void *context);
    bool (*wake)(void *channel);
    void (*drain)(void *channel);
};

// Calls kind.open(context) and makes close-on-exec each inheritable
// descriptor that it opened and that belongs to the channel: the one that a
// wake makes readable and its writing end (the same descriptor, as an
// eventfd; the other end of a pipe; the peer of a Unix-domain socket that
// holds the byte unread; the TCP socket connected to it). A descriptor that
// another thread opens meanwhile is none of them and stays as it is. Nothing
// is marked when /proc/self/fd cannot be listed. The channel is drained
// before it is returned. Serialised across threads.
void *open_marking_wakeup(const WakeupChannel &kind, void *context) noexcept;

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
