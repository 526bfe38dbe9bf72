// The names a mail carries besides its addresses: the domain that names
// this machine in EHLO and in Message-IDs, and the Message-ID itself.
#pragma once

#include <glib.h>

namespace notify {

// The domain that names this machine in EHLO and in Message-IDs: hostname
// when it holds a dot (a fully qualified name; one trailing dot is dropped),
// else the domain of sender (an addr-spec), each only when it is a host name
// of letters, digits, "-" and "." or an address literal "[...]". nullptr
// when neither is.
gchar *choose_mail_domain(const char *hostname, const char *sender) noexcept;

// choose_mail_domain() with this machine's host name and the envelope
// sender of a from-text (the first mailbox of its first line).
gchar *mail_domain(const char *email_from) noexcept;

// A new Message-ID "<R@DOMAIN>" (RFC 5322, section 3.6.4), R being 32 hex
// digits of 16 bytes from the kernel's random source (getrandom(2) without
// blocking, else /dev/urandom), DOMAIN being domain or "localhost" for
// nullptr. nullptr when no random bytes could be had.
gchar *new_message_id(const char *domain) noexcept;

}  // namespace notify
