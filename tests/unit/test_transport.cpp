// The callbacks of the transfer handle: the streamed mail payload, header
// capture, DSCP marking and the socket guard.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "notify_internal.h"
#include "sockets.h"

namespace {

std::string wrapped_base64(const std::string &message) {
    gchar *b64 = g_base64_encode(reinterpret_cast<const guchar *>(message.data()), message.size());
    std::string encoded(b64), out;
    g_free(b64);
    for (size_t i = 0; i < encoded.size(); i += 76)
        out += encoded.substr(i, 76) + "\r\n";
    return out;
}

// The composed texts of one mail in a job, read through the job's payload.
struct MailRecord {
    notify::SendJobPtr job;
    notify::MailPayload *payload = nullptr;
    MailRecord(const char *headers, const char *message) {
        notify::Composition texts;
        texts.smtp_headers.reset(headers ? g_strdup(headers) : nullptr);
        texts.message_text.reset(message ? g_strdup(message) : nullptr);
        job = notify::make_send_job(nullptr, std::move(texts));
        payload = &job->payload;
    }

    // Reads the whole payload with buffers of the given size.
    std::string read_all(size_t buffer_size, size_t *calls = nullptr) {
        std::string out;
        std::vector<char> buffer(buffer_size);
        for (size_t n = 0; n < 10000000; ++n) {
            const size_t got = notify::read_mail_payload(buffer.data(), 1, buffer_size, payload);
            if (calls)
                *calls = n + 1;
            if (got == 0 || got == CURL_READFUNC_ABORT)
                break;
            EXPECT_LE(got, buffer_size);
            out.append(buffer.data(), got);
        }
        return out;
    }
};

const char kHeaders[] = "To: a@example.com\r\nFrom: b@example.com\r\nSubject: \r\n\r\n";

TEST(MailPayload, StreamsHeaderAndWrappedBodyWhateverTheBufferSize) {
    std::string long_message;
    for (int i = 0; long_message.size() < 100 * 1024; ++i)
        long_message += "line " + std::to_string(i) + " \xc3\xa4\n";
    const std::vector<std::string> messages = {
        "",          "A", "AB", "ABC", std::string(57, 'x'), std::string(58, 'y'), std::string(114, 'z'),
        long_message};
    for (const auto &message : messages) {
        const std::string expected = std::string(kHeaders) + wrapped_base64(message);
        for (size_t buffer : {1u, 2u, 7u, 77u, 78u, 79u, 1000u, 16384u, 200000u}) {
            MailRecord mail(kHeaders, message.c_str());
            EXPECT_EQ(notify::mail_payload_size(mail.payload), expected.size());
            if (buffer < 7 && message.size() > 1000)
                continue;  // byte-wise reads of the long message add nothing but time
            EXPECT_TRUE(mail.read_all(buffer) == expected)
                << "message size " << message.size() << ", buffer " << buffer;
            EXPECT_NE(mail.job->texts.message_text, nullptr);  // left to the job
        }
    }
}

TEST(MailPayload, ShortMessageIsOneTerminatedLine) {
    MailRecord mail(kHeaders, "ABC");
    EXPECT_EQ(mail.read_all(16384), std::string(kHeaders) + "QUJD\r\n");
}

TEST(MailPayload, NoLineLongerThan76Characters) {
    MailRecord mail(kHeaders, std::string(5000, 'q').c_str());
    const std::string payload = mail.read_all(16384);
    const std::string body = payload.substr(sizeof kHeaders - 1);
    size_t start = 0;
    while (start < body.size()) {
        const size_t end = body.find("\r\n", start);
        ASSERT_NE(end, std::string::npos);
        EXPECT_LE(end - start, 76u);
        start = end + 2;
    }
}

TEST(MailPayload, EmptyMessageGivesTheHeaderBlockAlone) {
    MailRecord mail(kHeaders, "");
    EXPECT_EQ(mail.read_all(64), kHeaders);
}

TEST(MailPayload, NoMessageMeansNoDataAndZeroCapacityReadsNothing) {
    MailRecord none(kHeaders, nullptr);
    EXPECT_EQ(none.read_all(100), "");
    MailRecord mail(kHeaders, "ABC");
    char byte;
    EXPECT_EQ(notify::read_mail_payload(&byte, 1, 0, mail.payload), 0u);
    EXPECT_EQ(mail.read_all(4096), std::string(kHeaders) + "QUJD\r\n");
}

TEST(MailPayload, MissingHeaderBlockAbortsTheUpload) {
    MailRecord mail(nullptr, "ABC");
    char buffer[64];
    EXPECT_EQ(notify::read_mail_payload(buffer, 1, sizeof buffer, mail.payload),
              size_t {CURL_READFUNC_ABORT});
}

TEST(MailPayload, EndsWithZeroAfterTheLastByte) {
    MailRecord mail(kHeaders, "ABC");
    size_t calls = 0;
    mail.read_all(4096, &calls);
    EXPECT_EQ(calls, 2u);
    char buffer[16];
    EXPECT_EQ(notify::read_mail_payload(buffer, 1, sizeof buffer, mail.payload), 0u);
}

TEST(HeaderCapture, AppendsWithNulAndIgnoresEmptyWrites) {
    CaptureBuffer capture {nullptr, 0};
    char dummy = 'x';
    EXPECT_EQ(curl_write_memory(&dummy, 1, 0, &capture), 0u);
    EXPECT_EQ(capture.data, nullptr);
    const std::string status = "HTTP/1.1 200 OK\r\n";  // 17 bytes
    EXPECT_EQ(curl_write_memory(const_cast<char *>(status.data()), 1, status.size(), &capture), 17u);
    EXPECT_EQ(curl_write_memory(const_cast<char *>("\r\n"), 2, 1, &capture), 2u);
    EXPECT_EQ(capture.size, 19u);
    EXPECT_EQ(std::string(capture.data, capture.size + 1), status + "\r\n" + std::string(1, '\0'));
    free(capture.data);
}

TEST(HeaderCapture, KeepsAtMost64KilobytesAndAcceptsTheRest) {
    CaptureBuffer capture {nullptr, 0};
    const std::string line = std::string(998, 'h') + "\r\n";
    size_t accepted = 0;
    for (int i = 0; i < 100; ++i)
        accepted += curl_write_memory(const_cast<char *>(line.data()), 1, line.size(), &capture);
    EXPECT_EQ(accepted, 100 * line.size());
    EXPECT_EQ(capture.size, 64u * 1024u);
    EXPECT_EQ(capture.data[capture.size], '\0');
    free(capture.data);
}

int socket_option(int fd, int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    getsockopt(fd, level, name, &value, &len);
    return value;
}

TEST(Dscp, MarksIpv4AndIpv6SocketsWithTheShiftedValue) {
    struct Case {
        int qos, tclass;
    } cases[] = {{46, 184}, {63, 252}, {64, 0}, {0, 0}, {10, 40}};
    for (const auto &c : cases) {
        int v4 = socket(AF_INET, SOCK_STREAM, 0);
        int v6 = socket(AF_INET6, SOCK_STREAM, 0);
        ASSERT_GE(v4, 0);
        int qos = c.qos;
        EXPECT_EQ(set_socket_dscp(&qos, v4, CURLSOCKTYPE_IPCXN), CURL_SOCKOPT_OK);
        EXPECT_EQ(socket_option(v4, IPPROTO_IP, IP_TOS), c.tclass) << c.qos;
        if (v6 >= 0) {
            EXPECT_EQ(set_socket_dscp(&qos, v6, CURLSOCKTYPE_IPCXN), CURL_SOCKOPT_OK);
            EXPECT_EQ(socket_option(v6, IPPROTO_IPV6, IPV6_TCLASS), c.tclass) << c.qos;
            close(v6);
        }
        close(v4);
    }
}

TEST(Dscp, AnUnmarkableDescriptorIsStillAccepted) {
    int qos = 46;
    EXPECT_EQ(set_socket_dscp(&qos, -1, CURLSOCKTYPE_IPCXN), CURL_SOCKOPT_OK);
}

// libcurl hands over a curl_sockaddr whose address field is followed by room
// for the largest socket address; its declared sockaddr is too small for IPv6.
struct SocketAddress {
    curl_sockaddr a;
    sockaddr_storage room;
};

SocketAddress address_of(const char *text) {
    SocketAddress storage {};
    curl_sockaddr &a = storage.a;
    const std::optional<testsupport::SocketAddress> parsed = testsupport::parse_address(text);
    EXPECT_TRUE(parsed) << text;
    if (!parsed)
        return storage;
    a.socktype = SOCK_STREAM;
    a.protocol = 0;
    a.family = parsed->family();
    a.addrlen = parsed->length;
    std::memcpy(&a.addr, parsed->get(), parsed->length);
    return storage;
}

TEST(SocketGuard, RefusesLoopbackAndUnspecifiedAddresses) {
    for (const char *refused : {"127.0.0.1", "127.255.255.254", "0.0.0.0", "::", "::1", "::ffff:127.0.0.1",
                                "::ffff:0.0.0.0", "::127.0.0.1"}) {
        SocketAddress address = address_of(refused);
        EXPECT_EQ(notify::open_guarded_socket(nullptr, CURLSOCKTYPE_IPCXN, &address.a), CURL_SOCKET_BAD)
            << refused;
    }
    for (const char *allowed : {"10.0.0.1", "0.0.0.1", "198.18.0.1", "::ffff:10.0.0.1", "::10.0.0.1",
                                "::0.0.0.2", "fe80::1", "2001:db8::1"}) {
        SocketAddress address = address_of(allowed);
        const curl_socket_t fd = notify::open_guarded_socket(nullptr, CURLSOCKTYPE_IPCXN, &address.a);
        EXPECT_NE(fd, CURL_SOCKET_BAD) << allowed;  // only created, never connected
        if (fd != CURL_SOCKET_BAD) {
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << allowed;
            close(fd);
        }
    }
}

// Mail servers may be local; every socket is close-on-exec and listed in its
// notifier until the close callback.
TEST(SocketGuard, MailSocketsOpenAnywhereAndAreListedUntilClosed) {
    NotifyPlugin *plugin = new NotifyPlugin();
    std::vector<curl_socket_t> fds;
    for (const char *addr : {"127.0.0.1", "::1", "198.18.0.1"}) {
        SocketAddress address = address_of(addr);
        const curl_socket_t fd = notify::open_mail_socket(plugin, CURLSOCKTYPE_IPCXN, &address.a);
        ASSERT_NE(fd, CURL_SOCKET_BAD) << addr;
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << addr;
        fds.push_back(fd);
    }
    EXPECT_EQ(plugin->socket_count, 3);
    EXPECT_EQ(notify::close_notification_socket(plugin, fds[1]), 0);
    EXPECT_EQ(plugin->socket_count, 2);
    // A listed descriptor closed behind the callback's back is dropped.
    close(fds[0]);
    EXPECT_EQ(notify::notifier_send_queue(plugin), 0);
    EXPECT_EQ(plugin->socket_count, 1);
    EXPECT_EQ(notify::close_notification_socket(plugin, fds[2]), 0);
    EXPECT_EQ(plugin->socket_count, 0);
    notify::free_record(plugin);
}

TEST(DisplayUrl, LeavesOutUserInformation) {
    struct Case {
        const char *url, *shown;
    } cases[] = {
        {"http://user:secret@198.18.0.1:8080/path", "http://198.18.0.1:8080/path"},
        {"https://a@b@host/x?y=@z", "https://host/x?y=@z"},
        {"http://host/p@q", "http://host/p@q"},
        {"http://u:p@host", "http://host"},
        {"http://host?q=a@b", "http://host?q=a@b"},
        {"no scheme user@host", "no scheme user@host"},
        {"http://u@host#frag@x", "http://host#frag@x"},
        {"http:///user:secret@198.18.0.1/x", "http:///198.18.0.1/x"},
        // Forms without "://" that libcurl still reads with user information.
        {"http:/user:secret@198.18.0.1/x", "http://198.18.0.1/x"},
        {"http:/@/x@y/", "http:///x@y/"},
        {"user:secret@198.18.0.1/x", "198.18.0.1/x"},
        {"host/no-user", "host/no-user"},
    };
    for (const auto &c : cases) {
        gchar *shown = notify::display_url(c.url);
        EXPECT_STREQ(shown, c.shown) << c.url;
        g_free(shown);
    }
    EXPECT_EQ(notify::display_url(nullptr), nullptr);
}

TEST(UrlCredentials, LineBreaksAreFoundWhereLibcurlFindsTheCredentials) {
    using notify::UrlCredentials;
    struct Case {
        const char *url;
        UrlCredentials expected;
    } cases[] = {
        {"http://cam%0D%0AX-Injected%3A%201:pw@host/", UrlCredentials::kLineBreak},
        {"http://cam:pw%0a@host/", UrlCredentials::kLineBreak},
        {"http:///cam%0d:pw@host/", UrlCredentials::kLineBreak},
        // One slash, no slash, no scheme: libcurl still reads user information.
        {"http:/cam%0d%0aX:pw@host/", UrlCredentials::kLineBreak},
        {"cam%0a:pw@host:8080", UrlCredentials::kLineBreak},
        {"socks5://relay:pw%0D@proxy:1080", UrlCredentials::kLineBreak},
        // Login options of the mail schemes.
        {"smtp://cam;AUTH=PLAIN%0d%0aRSET@mail/", UrlCredentials::kLineBreak},
        {"http://cam:pw@host/path%0D%0A", UrlCredentials::kNone},  // the path is not user information
        {"http://host/?q=%0d%0a@x", UrlCredentials::kNone},
        {"http://cam:p%25w@host/", UrlCredentials::kNone},
        {"http://cam:p%09w@host/", UrlCredentials::kNone},  // other control bytes are no line break
        {"proxy.example.com", UrlCredentials::kNone},
        {nullptr, UrlCredentials::kNone},
        {"[::1", UrlCredentials::kUnparsable},
        {"proxy host", UrlCredentials::kUnparsable},
        {"proxy:99999", UrlCredentials::kUnparsable},
        {"2001:db8::1", UrlCredentials::kUnparsable},  // libcurl wants brackets here
        {"http://", UrlCredentials::kUnparsable},
    };
    for (const auto &c : cases)
        EXPECT_EQ(notify::url_credentials(c.url), c.expected) << (c.url ? c.url : "(null)");
}

}  // namespace

// The bit masks of the protocol restriction that libcurl before 7.85 takes.
TEST(ProtocolMask, NamesTheProtocolsOfTheListOrNone) {
    struct Case {
        const char *names;
        long mask;
    };
    const Case cases[] = {
        {"http,https", CURLPROTO_HTTP | CURLPROTO_HTTPS},
        {"smtp,smtps", CURLPROTO_SMTP | CURLPROTO_SMTPS},
        {"pop3,pop3s", CURLPROTO_POP3 | CURLPROTO_POP3S},
        {"HTTPS", CURLPROTO_HTTPS},
        {"http,", CURLPROTO_HTTP},
        {"http,ftp", 0},
        {"http,,https", 0},
        {"pop", 0},
        {"pop3ss", 0},
        {"", 0},
        {nullptr, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(notify::protocol_mask(c.names), c.mask) << (c.names ? c.names : "<null>");
}
