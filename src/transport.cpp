// The notifier's transfer handle: its one-time configuration and the
// callbacks it runs (body sink, socket guard).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport.h"

#include <mutex>

#include "address_rules.h"
#include "castrel.h"
#include "curl_compat.h"
#include "descriptors.h"
#include "log.h"
#include "mail_identity.h"
#include "mail_payload.h"
#include "mailbox.h"
#include "oauth_state.h"
#include "option_chain.h"
#include "raii.h"
#include "text.h"
#include "url.h"

namespace notify {

long g_transfer_timeout_s = 600;
long g_final_reply_wait_s = 600;

namespace {

constexpr long kConnectTimeoutS = 90;
constexpr std::size_t kCaptureLimit = 64 * 1024;

// The failure of every send through a proxy to a URL whose host the
// loopback rules refuse.
constexpr const char *kRefusedUrl =
    "Loopback and unspecified addresses are not allowed for HTTP notifications";

// Whether fd still is the socket that was listed.
bool still_listed_socket(const NotifierSocket &socket) noexcept {
    struct stat st {};
    return fstat(socket.fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == socket.inode;
}

// Drops the listed sockets whose descriptor has meanwhile been closed
// without the close callback (it then names another file, or none).
void forget_stale_sockets(NotifyPlugin *plugin) noexcept {
    int kept = 0;
    for (int i = 0; i < plugin->socket_count; ++i)
        if (still_listed_socket(plugin->sockets[i]))
            plugin->sockets[kept++] = plugin->sockets[i];
    plugin->socket_count = kept;
}

void list_socket(NotifyPlugin *plugin, curl_socket_t fd) noexcept {
    struct stat st {};
    if (plugin == nullptr || fstat(fd, &st) != 0)
        return;
    if (plugin->socket_count == NotifyPlugin::kSocketRoom)
        forget_stale_sockets(plugin);
    if (plugin->socket_count < NotifyPlugin::kSocketRoom)
        plugin->sockets[plugin->socket_count++] = NotifierSocket {fd, static_cast<unsigned long>(st.st_ino)};
}

void unlist_socket(NotifyPlugin *plugin, curl_socket_t fd) noexcept {
    if (plugin == nullptr)
        return;
    for (int i = 0; i < plugin->socket_count; ++i) {
        if (plugin->sockets[i].fd == fd) {
            plugin->sockets[i] = plugin->sockets[--plugin->socket_count];
            return;
        }
    }
}

// Every socket of the plug-in is close-on-exec: a child that the host forks
// and executes must not hold the notifiers' connections open.
curl_socket_t open_listed_socket(NotifyPlugin *plugin, const struct curl_sockaddr *address,
                                 const char *kind) noexcept {
    const int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0)
        NOTIFY_LOG(kLogWarning, "%sFailed to create %s notification socket: %s", kind, g_strerror(errno));
    else
        list_socket(plugin, fd);
    return fd;
}

bool log_setopt(CURLcode code) noexcept { return option_accepted(code, "%scurl setopt: %s :"); }

template <typename T>
bool setopt(CURL *handle, CURLoption option, T value) noexcept {
    return log_setopt(curl_easy_setopt(handle, option, value));
}

// An IPv6 address in brackets, as URLs write it (RFC 3986, section 3.2.2);
// nullptr for anything else.
gchar *bracketed_ipv6(const char *host) noexcept {
    unsigned char addr[sizeof(struct in6_addr)];
    return inet_pton(AF_INET6, host, addr) > 0 ? g_strconcat("[", host, "]", nullptr) : nullptr;
}

// The proxy as libcurl gets it, or nullptr without one. libcurl reads the
// proxy as a URL: a bare IPv6 address would be cut at its first colon into a
// host and a port, so it gets the brackets that mail hosts get too.
gchar *proxy_text(const NotifyPlugin *plugin) noexcept {
    const char *value = non_empty(lookup_param(plugin, param::kProxyHost));
    if (value == nullptr)
        return nullptr;
    gchar *bracketed = bracketed_ipv6(value);
    return bracketed != nullptr ? bracketed : g_strdup(value);
}

bool set_proxy_host(NotifyPlugin *plugin) noexcept {
    GCharPtr proxy(proxy_text(plugin));
    if (!proxy)
        return true;
    return option_accepted(curl_easy_setopt(plugin->curl, CURLOPT_PROXY, proxy.get()),
                           "%scurl_easy_setopt ERROR: %s");
}

bool configure_http(NotifyPlugin *plugin) noexcept {
    CURL *curl = plugin->curl;
    if (!set_proxy_host(plugin) || !set_option_from_param(plugin, param::kProxyPort, CURLOPT_PROXYPORT) ||
        !set_option_from_param(plugin, param::kProxyLogin, CURLOPT_PROXYUSERNAME) ||
        !set_option_from_param(plugin, param::kProxyPassword, CURLOPT_PROXYPASSWORD))
        return false;
    // With OAuth the token is the one credential, sent with the first
    // request: with CURLAUTH_ANY libcurl would send it only after a 401.
    const long auth =
        uses_oauth(plugin) ? static_cast<long>(CURLAUTH_BEARER) : static_cast<long>(CURLAUTH_ANY);
    return setopt(curl, CURLOPT_HTTPAUTH, auth) &&
           setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY)) &&
           setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &open_guarded_socket) &&
           setopt(curl, CURLOPT_COOKIEFILE, "") &&
           // Only web protocols, also for every redirect hop.
           log_setopt(restrict_protocols(curl, "http,https")) &&
           log_setopt(restrict_redirect_protocols(curl, "http,https"));
}

// Trust exactly the host's CA directory, for the server and for an HTTPS
// proxy alike: libcurl's compiled-in bundle is cleared, so that it is
// neither trusted nor parsed again for every new connection. Without a
// directory (none, or an empty text) nothing is trusted and every verified
// connection fails with libcurl's certificate error.
bool trust_host_store(CURL *curl) noexcept {
    const char *dir = castrel_get_ca_path();
    if (dir != nullptr && dir[0] == '\0')
        dir = nullptr;
    const CURLcode code = OptionChain(curl)
                              .set(CURLOPT_CAINFO, static_cast<const char *>(nullptr))
                              .set(CURLOPT_CAPATH, dir)
                              .set(CURLOPT_PROXY_CAINFO, static_cast<const char *>(nullptr))
                              .set(CURLOPT_PROXY_CAPATH, dir)
                              .code();
    return log_setopt(code);
}

// The TLS policy on curl from the validate_server_cert check.
bool set_tls_policy(CURL *curl, CertCheck check) noexcept {
    const long verify = check == CertCheck::kSkip ? 0L : 1L;
    const long verify_host = check == CertCheck::kSkip ? 0L : 2L;
    return trust_host_store(curl) && log_setopt(OptionChain(curl)
                                                    .set(CURLOPT_SSL_VERIFYPEER, verify)
                                                    .set(CURLOPT_SSL_VERIFYHOST, verify_host)
                                                    .set(CURLOPT_PROXY_SSL_VERIFYPEER, verify)
                                                    .set(CURLOPT_PROXY_SSL_VERIFYHOST, verify_host)
                                                    .code());
}

// The TLS policy of a notifier whose connections use TLS (or may: an HTTP
// notifier's URL or a redirect can be https).
bool apply_tls_policy(NotifyPlugin *plugin) noexcept {
    const char *value = lookup_param(plugin, param::kValidateServerCert);
    const CertCheck check = read_cert_check(value);
    if (check == CertCheck::kUnknown)
        NOTIFY_LOG(kLogWarning, "%sUnknown validate_server_cert value, verifying: %s", value);
    if (check == CertCheck::kSkip)
        NOTIFY_LOG(kLogWarning, "%sServer certificates are not verified");
    return set_tls_policy(plugin->curl, check);
}

// The mail server's URL from encryption, host and port (an empty port is a
// missing one); nullptr without a host.
gchar *mail_server_url(const NotifyPlugin *plugin) noexcept {
    const char *encryption = lookup_param(plugin, param::kEncryption);
    const char *scheme =
        encryption != nullptr && std::strcmp(encryption, "ssl") == 0 ? "smtps://" : "smtp://";
    return build_mail_url(scheme, lookup_param(plugin, param::kHost),
                          non_empty(lookup_param(plugin, param::kPort)));
}

// url (taken over) with the EHLO name as its path: libcurl greets with the
// path of an SMTP URL, and without one with its host name cut at the first
// dot, which servers that want a fully qualified name refuse. nullptr for a
// null url.
gchar *with_ehlo_path(CURL *curl, gchar *url, const char *email_from) noexcept {
    GCharPtr owned(url);
    if (!owned)
        return nullptr;
    GCharPtr domain(mail_domain(email_from));
    CurlStrPtr path(domain ? curl_easy_escape(curl, domain.get(), 0) : nullptr);
    return path ? g_strconcat(owned.get(), "/", path.get(), nullptr) : owned.release();
}

// Mail handle options; *encrypted tells whether the TLS policy applies.
bool configure_mail(NotifyPlugin *plugin, bool *encrypted) noexcept {
    CURL *curl = plugin->curl;
    if (!setopt(curl, CURLOPT_READFUNCTION, &read_mail_payload) ||
        // Each send points the reader at its own payload (SendJob).
        !setopt(curl, CURLOPT_READDATA, static_cast<void *>(nullptr)) || !setopt(curl, CURLOPT_UPLOAD, 1L) ||
        !log_setopt(restrict_protocols(curl, "smtp,smtps")) ||
        // Every mail (and POP3 log-in) opens its own connection and ends it,
        // also after a refusal, so that an idle notifier holds no socket.
        !setopt(curl, CURLOPT_FORBID_REUSE, 1L))
        return false;
    *encrypted = mail_encrypted(plugin);
    if (*encrypted && !setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL)))
        return false;
    // Without TLS a server either sees the credentials unprotected or, when
    // it offers AUTH only after STARTTLS, never gets them.
    const bool pop = plugin->pop_before_smtp;
    if (!*encrypted && (uses_oauth(plugin) || credentials_set(plugin, pop ? param::kPopLogin : param::kLogin,
                                                              pop ? param::kPopPassword : param::kPassword)))
        NOTIFY_LOG(kLogWarning, "%sCredentials are configured for a mail connection without encryption");
    // Only the OAuth mechanisms (RFC 7628; XOAUTH2): libcurl would prefer
    // CRAM-MD5, DIGEST-MD5 or PLAIN with an empty password where offered.
    if (uses_oauth(plugin) && !setopt(curl, CURLOPT_LOGIN_OPTIONS, "AUTH=OAUTHBEARER;AUTH=XOAUTH2"))
        return false;
    GCharPtr url(with_ehlo_path(curl, mail_server_url(plugin), plugin->email_from));
    const CURLcode code = url ? curl_easy_setopt(curl, CURLOPT_URL, url.get()) : CURLE_URL_MALFORMAT;
    if (!option_accepted(code, "%scurl setopt: %s"))
        return false;
    // The recipient list lives in the record; the handle only refers to it.
    // Without recipients it stays NULL and the worker refuses the send.
    plugin->recipients = build_recipients(plugin->email_to);
    // A recipient the server refuses for good is skipped (the worker names
    // it), so that the others still get the mail.
    if (!setopt(curl, CURLOPT_MAIL_RCPT, plugin->recipients) || !log_setopt(allow_recipient_failures(curl)))
        return false;
    GCharPtr sender(envelope_sender(plugin->email_from));
    return setopt(curl, CURLOPT_MAIL_FROM, sender.get());
}

// libcurl writes user names and passwords verbatim into some protocols (POP3
// USER and PASS, HTTP digest parameters), so a line break in one would add
// commands or header lines of its own. Every URL the handle will use is read
// as libcurl reads it, also one the notifier builds itself.
bool credentials_hold_line_breaks(const NotifyPlugin *plugin, const char *mail_url) noexcept {
    const auto breaks = [](const char *url) { return url_credentials(url) == UrlCredentials::kLineBreak; };
    // SMTP AUTH sends its credentials base64-encoded; they cannot break out.
    if (plugin->type == NOTIFY_SMTP) {
        GCharPtr pop_url(plugin->pop_before_smtp
                             ? build_mail_url("pop3://", plugin->pop_host, non_empty(plugin->pop_port))
                             : nullptr);
        return has_line_break(plugin->pop_login) || has_line_break(plugin->pop_password) ||
               breaks(mail_url) || breaks(pop_url.get());
    }
    GCharPtr proxy(proxy_text(plugin));
    return has_line_break(lookup_param(plugin, param::kLogin)) ||
           has_line_break(lookup_param(plugin, param::kPassword)) ||
           has_line_break(lookup_param(plugin, param::kProxyLogin)) ||
           has_line_break(lookup_param(plugin, param::kProxyPassword)) || breaks(plugin->upload_url) ||
           breaks(proxy.get());
}

// The text every send of the notifier fails with, or nullptr.
const char *find_send_refusal(const NotifyPlugin *plugin, const char *mail_url) noexcept {
    if (credentials_hold_line_breaks(plugin, mail_url))
        return "Invalid credentials";
    // Refused by validation too; a host that skips it must not send a mail
    // without AUTH, or a login that libcurl writes unescaped into
    // OAUTHBEARER's header.
    if (plugin->type == NOTIFY_SMTP && uses_oauth(plugin)) {
        const char *login = non_empty(lookup_param(plugin, param::kLogin));
        if (plugin->pop_before_smtp)
            return kOAuthWithPop;
        if (login == nullptr)
            return kLoginMissing;
        if (std::strpbrk(login, ",=") != nullptr)
            return kLoginInvalidForOAuth;
    }
    // libcurl fails a proxy it cannot parse with a name error (older
    // versions dropped it and connected directly): a configured proxy is
    // used, or nothing is sent.
    GCharPtr proxy(plugin->type != NOTIFY_SMTP ? proxy_text(plugin) : nullptr);
    if (proxy && url_credentials(proxy.get()) == UrlCredentials::kUnparsable)
        return "Invalid proxy address";
    // Refused by validation too; a host that skips it gets no unsigned
    // request from a notifier that was given a secret.
    if (plugin->type != NOTIFY_SMTP &&
        read_webhook_secret(lookup_param(plugin, param::kWebhookSecret), nullptr) == WebhookSecret::kInvalid)
        return kWebhookSecretInvalid;
    // The socket guard sees only the proxy's address, and the proxy
    // resolves the URL's host itself: the host is judged here instead, in
    // every form the proxy may read (validation may have been skipped).
    if (proxy && is_refused_url(plugin->upload_url))
        return kRefusedUrl;
    return nullptr;
}

}  // namespace

CertCheck read_cert_check(const char *value) noexcept {
    if (value == nullptr || value[0] == '\0')
        return CertCheck::kVerify;
    for (const char *word : {"1", "true", "yes", "on"})
        if (g_ascii_strcasecmp(value, word) == 0)
            return CertCheck::kVerify;
    for (const char *word : {"0", "false", "no", "off"})
        if (g_ascii_strcasecmp(value, word) == 0)
            return CertCheck::kSkip;
    return CertCheck::kUnknown;
}

bool mail_encrypted(const NotifyPlugin *plugin) noexcept {
    const char *encryption = lookup_param(plugin, param::kEncryption);
    return encryption != nullptr && encryption[0] != '\0' && std::strcmp(encryption, "none") != 0;
}

bool cert_check_applies(const NotifyPlugin *plugin) noexcept {
    return scope_of(plugin->type) == kForHttp || (plugin->type == NOTIFY_SMTP && mail_encrypted(plugin)) ||
           (scope_of(plugin->type) != 0 && uses_oauth(plugin));
}

bool credentials_set(const NotifyPlugin *plugin, const char *login_key, const char *password_key) noexcept {
    return non_empty(lookup_param(plugin, login_key)) != nullptr ||
           non_empty(lookup_param(plugin, password_key)) != nullptr;
}

gchar *build_mail_url(const char *scheme, const char *host, const char *port) noexcept {
    if (scheme == nullptr || host == nullptr)
        return nullptr;
    unsigned char addr[sizeof(struct in6_addr)];
    const bool ipv6 = inet_pton(AF_INET6, host, addr) > 0;
    return g_strconcat(scheme, ipv6 ? "[" : "", host, ipv6 ? "]" : "", port ? ":" : "", port ? port : "",
                       nullptr);
}

int set_option_from_param(NotifyPlugin *plugin, const char *key, CURLoption option) noexcept {
    const char *value = lookup_param(plugin, key);
    if (value == nullptr || value[0] == '\0')
        return 1;
    CURLcode code;
    if (option == CURLOPT_PROXYPORT)
        code = curl_easy_setopt(plugin->curl, option, std::strtol(value, nullptr, 10));
    else
        code = curl_easy_setopt(plugin->curl, option, value);
    return option_accepted(code, "%scurl_easy_setopt ERROR: %s") ? 1 : 0;
}

bool set_credentials(NotifyPlugin *plugin, bool present) noexcept {
    if (uses_oauth(plugin)) {
        const bool web = scope_of(plugin->type) == kForHttp;
        const char *token = present ? current_token(plugin) : nullptr;
        return setopt(plugin->curl, CURLOPT_XOAUTH2_BEARER, token) &&
               (web || set_option_from_param(plugin, param::kLogin, CURLOPT_USERNAME));
    }
    if (present)
        return set_option_from_param(plugin, param::kLogin, CURLOPT_USERNAME) &&
               set_option_from_param(plugin, param::kPassword, CURLOPT_PASSWORD);
    return setopt(plugin->curl, CURLOPT_USERNAME, static_cast<const char *>(nullptr)) &&
           setopt(plugin->curl, CURLOPT_PASSWORD, static_cast<const char *>(nullptr));
}

bool configure_token_handle(NotifyPlugin *plugin, CURL *curl) noexcept {
    const bool web = scope_of(plugin->type) == kForHttp;
    if (!setopt(curl, CURLOPT_PROXY, "") || !setopt(curl, CURLOPT_NOPROXY, ""))
        return false;
    if (web) {
        GCharPtr proxy(proxy_text(plugin));
        const char *port = non_empty(lookup_param(plugin, param::kProxyPort));
        OptionChain chain(curl);
        if (proxy)
            chain.set(CURLOPT_PROXY, proxy.get());
        if (port != nullptr)
            chain.set(CURLOPT_PROXYPORT, std::strtol(port, nullptr, 10));
        chain.set(CURLOPT_PROXYUSERNAME, non_empty(lookup_param(plugin, param::kProxyLogin)))
            .set(CURLOPT_PROXYPASSWORD, non_empty(lookup_param(plugin, param::kProxyPassword)))
            .set(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
        if (!log_setopt(chain.code()))
            return false;
    }
    if (curl_has_option(CurlOption::kQuickExit) && !setopt(curl, kOptQuickExit, 1L))
        return false;
    return log_setopt(restrict_protocols(curl, "https")) &&
           setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &open_guarded_socket) &&
           setopt(curl, CURLOPT_OPENSOCKETDATA, plugin) &&
           setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &close_notification_socket) &&
           setopt(curl, CURLOPT_CLOSESOCKETDATA, plugin) &&
           setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS) && setopt(curl, CURLOPT_NOSIGNAL, 1L) &&
           setopt(curl, CURLOPT_FOLLOWLOCATION, 0L) &&
           // The connection ends with the request: left in the pooled multi
           // handle's cache, it would be closed later through the close
           // callback of a notifier that may be gone by then.
           setopt(curl, CURLOPT_FORBID_REUSE, 1L) &&
           set_tls_policy(curl, read_cert_check(lookup_param(plugin, param::kValidateServerCert)));
}

bool attach_share(NotifyPlugin *plugin) noexcept {
    if (plugin->share != nullptr)
        return true;
    // Made at the first send, not at creation: an idle notifier costs no
    // more than its easy handle.
    CURLSH *share = curl_share_init();
    bool ok = share != nullptr;
    const curl_lock_data kinds[] = {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS,
                                    CURL_LOCK_DATA_COOKIE};
    for (std::size_t i = 0; ok && i < sizeof kinds / sizeof kinds[0]; ++i)
        ok = curl_share_setopt(share, CURLSHOPT_SHARE, kinds[i]) == CURLSHE_OK;
    ok = ok && curl_easy_setopt(plugin->curl, CURLOPT_SHARE, share) == CURLE_OK;
    if (ok) {
        plugin->share = share;
        // The cookies of a share the engine released (worker.h) go on.
        for (const curl_slist *line = plugin->held_cookies; line != nullptr; line = line->next)
            curl_easy_setopt(plugin->curl, CURLOPT_COOKIELIST, line->data);
        curl_slist_free_all(plugin->held_cookies);
        plugin->held_cookies = nullptr;
    } else if (share != nullptr) {
        curl_share_cleanup(share);
    }
    return ok;
}

size_t discard_body(char *, size_t size, size_t nmemb, void *) noexcept { return size * nmemb; }

curl_socket_t open_guarded_socket(void *clientp, curlsocktype, struct curl_sockaddr *address) noexcept {
    bool refused = false;
    if (address->family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(&address->addr);
        refused = is_refused_ipv4(reinterpret_cast<const std::uint8_t *>(&in->sin_addr));
    } else if (address->family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&address->addr);
        refused = is_refused_ipv6(in6->sin6_addr.s6_addr);
    }
    if (refused) {
        NOTIFY_LOG(kLogWarning, "%sRefusing HTTP notification to loopback or unspecified address");
        return CURL_SOCKET_BAD;
    }
    return open_listed_socket(static_cast<NotifyPlugin *>(clientp), address, "HTTP");
}

curl_socket_t open_mail_socket(void *clientp, curlsocktype, struct curl_sockaddr *address) noexcept {
    return open_listed_socket(static_cast<NotifyPlugin *>(clientp), address, "mail");
}

int close_notification_socket(void *clientp, curl_socket_t fd) noexcept {
    unlist_socket(static_cast<NotifyPlugin *>(clientp), fd);
    return close_discarding_unsent(fd);
}

long notifier_send_queue(NotifyPlugin *plugin) noexcept {
    forget_stale_sockets(plugin);
    long total = 0;
    for (int i = 0; i < plugin->socket_count; ++i)
        total += std::max(0, queued_send_bytes(plugin->sockets[i].fd));
    return total;
}

CURLcode apply_mail_url(CURL *handle, const char *scheme, const char *host, const char *port) noexcept {
    if (handle == nullptr)
        return CURLE_BAD_FUNCTION_ARGUMENT;
    GCharPtr url(build_mail_url(scheme, host, port));
    if (!url)
        return CURLE_URL_MALFORMAT;
    return curl_easy_setopt(handle, CURLOPT_URL, url.get());
}

bool ensure_curl_global_init() noexcept {
    // libcurl's global state is set up once per process, before the first
    // handle, and never torn down: the host may load other users of libcurl.
    static std::once_flag once;
    static CURLcode result = CURLE_FAILED_INIT;
    try {
        std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    } catch (...) {
        // call_once reports a failure of the system's once primitive this way.
        return false;
    }
    return result == CURLE_OK;
}

int configure_handle(NotifyPlugin *plugin) noexcept {
    if (plugin == nullptr || !ensure_curl_global_init()) {
        NOTIFY_LOG(kLogError, "%sFailed to initialize curl handle");
        return 0;
    }
    // Configured again (init_curl): the old handle and recipient list go
    // first; the share stays, its cookies and kept connection the notifier's.
    if (plugin->curl != nullptr)
        curl_easy_cleanup(plugin->curl);
    if (plugin->recipients != nullptr)
        curl_slist_free_all(plugin->recipients);
    plugin->recipients = nullptr;
    plugin->curl = curl_easy_init();
    if (plugin->curl == nullptr) {
        NOTIFY_LOG(kLogError, "%sFailed to initialize curl handle");
        return 0;
    }
    CURL *curl = plugin->curl;
    // attach_share attaches only the share it makes.
    if (plugin->share != nullptr && !setopt(curl, CURLOPT_SHARE, plugin->share))
        return 0;
    const bool web = plugin->type == NOTIFY_HTTP || plugin->type == NOTIFY_HTTPS;
    {
        GCharPtr mail_url(plugin->type == NOTIFY_SMTP ? mail_server_url(plugin) : nullptr);
        plugin->send_refusal = find_send_refusal(plugin, mail_url.get());
    }
    // The configuration comes only from the host: libcurl would otherwise
    // take a proxy from the environment (http_proxy, all_proxy, ...) where
    // none is configured, and go around a configured one for the hosts of
    // no_proxy. An empty text switches both off; a duplicate (the POP3
    // log-in) keeps it.
    if (!setopt(curl, CURLOPT_PROXY, "") || !setopt(curl, CURLOPT_NOPROXY, ""))
        return 0;
    if (web && !configure_http(plugin))
        return 0;
    // HTTP(S) sockets pass the socket guard (configure_http); mail servers
    // may be local.
    if ((!web && !setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &open_mail_socket)) ||
        !setopt(curl, CURLOPT_OPENSOCKETDATA, plugin) ||
        !setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &close_notification_socket) ||
        !setopt(curl, CURLOPT_CLOSESOCKETDATA, plugin))
        return 0;
    // Removing a transfer during a name lookup must not wait for the lookup:
    // libcurl leaves its resolver thread to finish on its own, so the
    // plug-in stays loaded for the rest of the process (linked with
    // -z nodelete) and the thread always has libcurl to return to. A libcurl
    // without the option waits for the lookup.
    if (curl_has_option(CurlOption::kQuickExit) && !setopt(curl, kOptQuickExit, 1L))
        return 0;
    // libcurl's own wait for each reply of a mail or POP3 server (120 s)
    // would end a mail whose server still reads the data the kernel holds
    // for it; the driver's idle limit, which sees that, and the bound on the
    // whole transfer govern instead. libcurl restarts this wait when it has
    // written the end-of-data marker, so that the reply to it has the whole
    // final wait (RFC 5321, section 4.5.3.2.6).
    const long reply_wait_s = web ? g_transfer_timeout_s : g_final_reply_wait_s;
    // A bound on the whole transfer: a peer that is never idle but never
    // finishes must not hold the notifier forever. A mail's bound up to the
    // end-of-data marker is the driver's; libcurl's bound lies the final
    // wait beyond it, so that a marker sent just before the bound still has
    // the whole wait for its reply.
    const long bound_s = web ? g_transfer_timeout_s : g_transfer_timeout_s + g_final_reply_wait_s;
    if (!setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, reply_wait_s))
        return 0;
    if (!setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS) ||
        !setopt(curl, CURLOPT_WRITEFUNCTION, &discard_body) || !setopt(curl, CURLOPT_NOSIGNAL, 1L) ||
        !setopt(curl, CURLOPT_TIMEOUT, bound_s))
        return 0;
    if (!plugin->pop_before_smtp && !set_credentials(plugin, true))
        return 0;
    // Every HTTP(S) notifier may reach TLS (its URL's scheme decides, and a
    // redirect may lead there); a mail notifier only with encryption.
    bool tls = web;
    if (plugin->type == NOTIFY_SMTP && !configure_mail(plugin, &tls))
        return 0;
    if (tls && !apply_tls_policy(plugin))
        return 0;
    // A handle that never starts TLS still trusts nothing but the host's
    // store, should it ever be asked to.
    if (!tls && !trust_host_store(curl))
        return 0;
    return 1;
}

size_t capture_header(void *contents, size_t size, size_t nmemb, void *userp) noexcept {
    auto *capture = static_cast<CaptureBuffer *>(userp);
    const size_t n = size * nmemb;
    if (n == 0 || capture == nullptr)
        return 0;
    // Keep at most the first 64 KB: the headers of many responses (redirects,
    // interim replies) must not grow the capture without bound. The rest is
    // accepted and dropped.
    const size_t room = capture->size < kCaptureLimit ? kCaptureLimit - capture->size : 0;
    const size_t keep = n < room ? n : room;
    if (keep == 0)
        return n;
    auto *grown = static_cast<char *>(realloc(capture->data, capture->size + keep + 1));
    if (grown == nullptr) {
        NOTIFY_LOG(G_LOG_LEVEL_CRITICAL, "%snot enough memory (realloc returned NULL)");
        return 0;
    }
    std::memcpy(grown + capture->size, contents, keep);
    capture->data = grown;
    capture->size += keep;
    grown[capture->size] = '\0';
    return n;
}

int mark_socket_dscp(void *clientp, curl_socket_t fd, curlsocktype) noexcept {
    const int dscp = clientp != nullptr ? *static_cast<const int *>(clientp) : -1;
    // Only a six-bit value is shifted: a larger one would overflow.
    if (dscp < 0 || dscp > kMaxDscp)
        return CURL_SOCKOPT_OK;
    const int tclass = dscp << 2;
    struct sockaddr_storage local {};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) != 0) {
        NOTIFY_LOG(kLogWarning, "%sFailed to set http/smtp notify DSCP option");
        return CURL_SOCKOPT_OK;
    }
    const int family = local.ss_family;
    if (family == AF_INET6) {
        // The socket is not connected yet, so whether it will carry IPv6 or
        // IPv4-mapped traffic (::ffff:a.b.c.d) is not known: the IPv4 marking
        // is set as well, and the kernel uses the one that applies.
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tclass, sizeof tclass) != 0)
            NOTIFY_LOG(kLogWarning, "%sFailed to set IPv6 DSCP option");
        if (setsockopt(fd, IPPROTO_IP, IP_TOS, &tclass, sizeof tclass) != 0)
            NOTIFY_LOG(kLogWarning, "%sFailed to set IPv4 DSCP option");
    } else if (family == AF_INET) {
        if (setsockopt(fd, IPPROTO_IP, IP_TOS, &tclass, sizeof tclass) != 0)
            NOTIFY_LOG(kLogWarning, "%sFailed to set IPv4 DSCP option");
    } else {
        NOTIFY_LOG(kLogWarning, "%sFailed to set http/smtp notify DSCP option");
    }
    return CURL_SOCKOPT_OK;
}

}  // namespace notify
