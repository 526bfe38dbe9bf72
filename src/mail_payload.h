// The mail payload of one send and its reader: the header block, then the
// message in base64 lines of 76 characters, each ended by CR LF.
#pragma once

#include <cstddef>

namespace notify {

// Where libcurl's reads of one mail's payload stand. The texts belong to the
// send (SendJob); the payload only points at them. Used on the thread that
// drives the mail's transfer.
struct MailPayload {
    const char *headers = nullptr;  // the header block; nullptr makes the reader abort
    const char *message = nullptr;  // the message text; nullptr: an empty payload
    std::size_t pos = 0;            // read position; 0 at the start of every upload
    // The lengths of headers and message, measured by the reader when it
    // reads from position 0, so that each further read of a large mail costs
    // only the bytes it gives.
    std::size_t header_len = 0;
    std::size_t message_len = 0;
    bool ended = false;     // the reader has returned 0: libcurl sends the end-of-data marker next
    bool answered = false;  // a reply of the mail server came after that: the one to the marker
};

// Puts the payload back at its start: read position 0 (the reader measures
// the texts again there), marker not sent, no reply to it yet.
void rewind_mail_payload(MailPayload *payload) noexcept;

// Total size of the payload (header block plus the base64 body in
// CRLF-terminated lines of 76 characters); 0 without either text.
std::size_t mail_payload_size(const MailPayload *payload) noexcept;

// libcurl read callback on the MailPayload at userp: the payload from its
// read position on, as much as the buffer takes; 0 at its end (and for no
// room, no payload or no message), CURL_READFUNC_ABORT without a header
// block.
size_t read_mail_payload(char *buffer, size_t size, size_t nmemb, void *userp) noexcept;

}  // namespace notify
