// Mail addresses as RFC 5322 (section 3.4) writes them: the address-list
// parser, the envelope sender and recipients taken from it, and the header
// form of a mailbox list for the To/From headers.
#pragma once

#include <curl/curl.h>
#include <glib.h>

#include <string>
#include <vector>

namespace notify {

struct Mailbox {
    // The display name as a reader shows it: quoted strings without their
    // quotes and escapes, words joined by one blank; "" when there is none.
    std::string display_name;
    // local-part "@" domain, without comments or blanks; a quoted local part
    // keeps its quotes.
    std::string addr_spec;
};

// Parses text as an address list. Quoted strings and comments are skipped
// when looking for separators and addresses; each mailbox gives the
// addr-spec inside its angle brackets, or a bare addr-spec; commas and
// semicolons outside quotes, comments and angle brackets separate mailboxes,
// blanks separate bare addresses, and an angle-addr ends its mailbox; a
// group "name: a@x, b@y;" gives its mailboxes (its name is dropped). A quote
// or "[" that is not closed is an ordinary character. An addr-spec needs an
// "@" outside quotes with text on both sides of it, no unclosed quote, and at
// most 254 bytes (RFC 5321, section 4.5.3.1.3). A mailbox without an
// addr-spec is dropped; with warn_dropped it logs the warning "Mailbox
// without an address dropped: TEXT". Line breaks count as blanks: callers
// pass the first line. Empty for nullptr, and when memory runs out.
std::vector<Mailbox> parse_address_list(const char *text, bool warn_dropped) noexcept;

// The header field "NAME: " with the mailboxes joined by ", ". A display
// name with a byte outside printable ASCII (bytes that are not UTF-8 become
// U+FFFD) is a phrase: its atoms between single blanks as they are, every
// other run of its words, with the blanks inside and at its ends, as
// "=?utf-8?b?...?=" words (RFC 2047, section 5) of whole characters that
// break only at a blank of the name, or inside a word longer than one
// encoded word holds. An ASCII display name is written as it is when it is
// plain atoms separated by single blanks, else as a quoted string (RFC 5322,
// section 3.2.3); an atom or quoted string that would make a line longer
// than 998 characters makes it a phrase as above. A mailbox without a
// display name is its bare addr-spec when that holds only atext, dots and
// "@" outside quotes and literals (else in angle brackets). Folded (CR LF
// and a blank) between mailboxes, and else between the pieces of one, so
// that no line exceeds 78 characters (76 for a line with an encoded word)
// where a break allows it, and none exceeds 998 for addr-specs that the
// parser gives (RFC 5322, sections 2.1.1 and 2.2.3; RFC 2047, section 2).
// "NAME: " alone for no mailboxes. No line end after the last line. A
// g_free()d text, nullptr when memory runs out.
gchar *mailbox_list_field(const char *name, const std::vector<Mailbox> &mailboxes) noexcept;

// The envelope sender of a from-text: the addr-spec of the first mailbox of
// its first line, parsed as an address list (dropped mailboxes
// are logged). nullptr when it has none.
gchar *envelope_sender(const char *email_from) noexcept;

// The envelope recipients of a to-text: the addr-specs of the mailboxes of
// its first line, parsed as an address list (dropped mailboxes
// are logged), in order. nullptr when none is left.
curl_slist *build_recipients(const char *email_to) noexcept;

}  // namespace notify
