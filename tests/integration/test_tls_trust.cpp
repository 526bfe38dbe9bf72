// What the plug-in's TLS connections trust: the host's CA directory and
// nothing else, on every protocol (HTTPS, SMTPS, STARTTLS, POP3 STLS),
// for every HTTP(S) notifier whatever its type, and the validate_server_cert
// words with their validation and creation lines.
//
// The system bundle is the store libcurl trusts by default. To show that the
// plug-in ignores it, TlsTrust.OnlyTheHostDirectoryIsTrusted runs this
// binary again under "unshare --mount" with the suite TlsTrustInNamespace:
// there a copy of the bundle with a second test CA is bind-mounted over the
// bundle, in that private mount namespace only (nothing on disk changes).
// Bare libcurl with its defaults accepts that CA's servers there, so a
// refusal by the plug-in cannot come from a mount that failed. An HTTPS
// proxy is not among the peers: tinyproxy does not speak TLS.
#include <limits.h>
#include <unistd.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "http_peers.h"
#include "mail_format.h"
#include "mail_peers.h"
#include "plugin_host.h"
#include "test_ca.h"
#include "text.h"

using namespace testsupport;

namespace {

// libcurl 7.88's text for every refused server certificate.
constexpr const char *kCertRefused = "SSL peer certificate or SSH remote key was not OK (60)";
constexpr const char *kNotVerified = "Server certificates are not verified";
constexpr const char *kBundle = "/etc/ssl/certs/ca-certificates.crt";
// Set for the re-executed binary: the mount namespace it was started from.
constexpr const char *kNamespaceVar = "NOTIFY_TLS_OUTER_MOUNT_NS";
constexpr const char *kFrom = "cam@example.com";
constexpr const char *kTo = "ops@example.com";
constexpr const char *kPopUser = "alice";
constexpr const char *kPopPassword = "pop-s3cret";

std::string link_target(const std::string &path) {
    char buf[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string mount_namespace() { return link_target("/proc/self/ns/mnt"); }

// The EHLO line of the mails here, all from kFrom.
std::string ehlo_line() { return expected_ehlo_line(kFrom); }

size_t discard(char *, size_t size, size_t nmemb, void *) { return size * nmemb; }

struct EasyDeleter {
    void operator()(CURL *h) const { curl_easy_cleanup(h); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

// A plain easy handle: libcurl's defaults, no CA option set.
EasyPtr bare_handle(const std::string &url) {
    EasyPtr h(curl_easy_init());
    if (h) {
        curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &discard);
        curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, 30L);
    }
    return h;
}

struct Upload {
    std::string bytes;
    size_t pos = 0;
};

size_t read_upload(char *buffer, size_t size, size_t nmemb, void *userp) {
    auto *up = static_cast<Upload *>(userp);
    const size_t n = std::min(size * nmemb, up->bytes.size() - up->pos);
    std::memcpy(buffer, up->bytes.data() + up->pos, n);
    up->pos += n;
    return n;
}

// One mail by bare libcurl with its defaults: smtps:// for implicit TLS,
// else STARTTLS required.
CURLcode bare_mail(const SmtpPeer &peer, SmtpTls tls) {
    const std::string scheme = tls == SmtpTls::kImplicit ? "smtps://" : "smtp://";
    EasyPtr h = bare_handle(scheme + peer.addr() + ":" + peer.port_text());
    if (!h)
        return CURLE_OUT_OF_MEMORY;
    curl_slist *rcpt = curl_slist_append(nullptr, kTo);
    Upload upload {"Subject: bare\r\n\r\nbare libcurl\r\n"};
    curl_easy_setopt(h.get(), CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(h.get(), CURLOPT_MAIL_FROM, kFrom);
    curl_easy_setopt(h.get(), CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(h.get(), CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h.get(), CURLOPT_READFUNCTION, &read_upload);
    curl_easy_setopt(h.get(), CURLOPT_READDATA, &upload);
    const CURLcode code = curl_easy_perform(h.get());
    curl_slist_free_all(rcpt);
    return code;
}

Params mail_params(const SmtpPeer &peer, const Params &extra = {}) {
    Params p {{"host", peer.addr()}, {"port", peer.port_text()}, {"email_from", kFrom},
              {"email_to", kTo},     {"subject", "Alarm"},       {"message", "Event {event_name}"}};
    for (const auto &kv : extra)
        p[kv.first] = kv.second;
    return p;
}

const Params kEvents = {{"TESSEL_EVENTNAME", "door"}};

// One send of a new notifier created with the store at ca_dir.
std::optional<StateReport> send_once(const std::string &type, const Params &params,
                                     const std::string &ca_dir) {
    CaPathScope scope(ca_dir);
    Notifier n(type, params);
    if (!n.ok()) {
        ADD_FAILURE() << n.create_error();
        return std::nullopt;
    }
    return send_and_wait(n, kEvents, std::chrono::seconds(60));
}

void expect_refused(const std::optional<StateReport> &r) {
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->has_error);
    EXPECT_EQ(r->code, HOST_ERR_SEND);
    EXPECT_EQ(r->message, kCertRefused);
}

void expect_delivered(const std::optional<StateReport> &r) {
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_error) << r->message;
}

// ---- inside the private mount namespace -----------------------------------------------------

// A CA in the host's directory and a CA only in the bundle, a server
// certificate of each, and the bundle with the second CA mounted over the
// system's.
class TlsTrustInNamespace : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const char *outer = std::getenv(kNamespaceVar);
        if (outer == nullptr)
            return;
        // Never mount over the system's bundle in a shared namespace.
        if (mount_namespace().empty() || mount_namespace() == outer) {
            setup_error_ = "not in a mount namespace of its own (" + mount_namespace() + ")";
            return;
        }
        const std::string system_bundle = read_file(kBundle);
        if (system_bundle.empty()) {
            setup_error_ = std::string("no system bundle at ") + kBundle;
            return;
        }
        directory_ca_ = new TestCa();
        bundle_ca_ = new TestCa();
        directory_cert_ = new ServerCert(directory_ca_->issue("notify-peer", {}, {kTestAddr4}));
        bundle_cert_ = new ServerCert(bundle_ca_->issue("notify-peer", {}, {kTestAddr4}));
        bundle_dir_ = new TempDir();
        const std::string copy = bundle_dir_->file("ca-certificates.crt");
        const std::string added = read_file(bundle_ca_->ca_cert());
        write_file(copy, system_bundle + (system_bundle.back() == '\n' ? "" : "\n") + added);
        std::string output;
        if (run_command({"mount", "--bind", copy, kBundle}, &output) != 0) {
            setup_error_ = "mount --bind failed: " + output;
            return;
        }
        mounted_ = true;
        const std::string seen = read_file(kBundle);
        if (seen.size() < added.size() || seen.compare(seen.size() - added.size(), added.size(), added) != 0)
            setup_error_ = "the mounted bundle does not end with the second CA";
    }

    static void TearDownTestSuite() {
        if (mounted_)
            run_command({"umount", kBundle});
        mounted_ = false;
        delete bundle_dir_;
        delete bundle_cert_;
        delete directory_cert_;
        delete bundle_ca_;
        delete directory_ca_;
        bundle_dir_ = nullptr;
        bundle_cert_ = directory_cert_ = nullptr;
        bundle_ca_ = directory_ca_ = nullptr;
    }

    void SetUp() override {
        if (std::getenv(kNamespaceVar) == nullptr)
            GTEST_SKIP()
                << "runs only in the mount namespace that TlsTrust.OnlyTheHostDirectoryIsTrusted makes";
        REQUIRE_TEST_NETNS();
        ASSERT_EQ(setup_error_, "");
    }

    static const std::string &directory() { return directory_ca_->ca_dir(); }

    static TestCa *directory_ca_;
    static TestCa *bundle_ca_;
    static ServerCert *directory_cert_;
    static ServerCert *bundle_cert_;
    static TempDir *bundle_dir_;
    static bool mounted_;
    static std::string setup_error_;
};

TestCa *TlsTrustInNamespace::directory_ca_ = nullptr;
TestCa *TlsTrustInNamespace::bundle_ca_ = nullptr;
ServerCert *TlsTrustInNamespace::directory_cert_ = nullptr;
ServerCert *TlsTrustInNamespace::bundle_cert_ = nullptr;
TempDir *TlsTrustInNamespace::bundle_dir_ = nullptr;
bool TlsTrustInNamespace::mounted_ = false;
std::string TlsTrustInNamespace::setup_error_;

// Both notification types with an https URL. The bundle's CA is refused
// also when the store gives no directory, a missing one, or the system's
// hashed directory (the stand-in's default, without the bundle's CA).
TEST_F(TlsTrustInNamespace, Https) {
    NginxTls trusted(*directory_cert_);
    NginxTls bundle_only(*bundle_cert_);
    ASSERT_TRUE(trusted.ok() && bundle_only.ok());

    EasyPtr bare = bare_handle(bundle_only.url("/ok"));
    ASSERT_TRUE(bare);
    ASSERT_EQ(curl_easy_perform(bare.get()), CURLE_OK) << "bare libcurl refused the bundle's CA";
    long status = 0;
    curl_easy_getinfo(bare.get(), CURLINFO_RESPONSE_CODE, &status);
    EXPECT_EQ(status, 200);
    ASSERT_TRUE(bundle_only.wait_requests(1));

    for (const std::string type : {"https", "http"}) {
        SCOPED_TRACE(type);
        auto r = send_once(type, {{"upload_url", trusted.url("/ok")}}, directory());
        expect_delivered(r);
        const std::string missing = bundle_dir_->file("no-such-directory");
        for (const std::string &store : {directory(), std::string(), missing, std::string("(default)")}) {
            SCOPED_TRACE("store " + store);
            std::optional<StateReport> refused;
            if (store == "(default)") {
                const char *old = std::getenv("CASTREL_CA_PATH");
                const std::string saved = old != nullptr ? old : "";
                unsetenv("CASTREL_CA_PATH");
                Notifier n(type, {{"upload_url", bundle_only.url("/ok")}});
                ASSERT_TRUE(n.ok()) << n.create_error();
                refused = send_and_wait(n, kEvents);
                if (old != nullptr)
                    setenv("CASTREL_CA_PATH", saved.c_str(), 1);
            } else {
                refused = send_once(type, {{"upload_url", bundle_only.url("/ok")}}, store);
            }
            expect_refused(refused);
        }
    }
    ASSERT_TRUE(trusted.wait_requests(2));
    EXPECT_EQ(trusted.access_log(), "GET /ok 200\nGET /ok 200\n");
    EXPECT_EQ(bundle_only.access_log(), "GET /ok 200\n");  // bare libcurl's alone
}

TEST_F(TlsTrustInNamespace, SmtpsAndStartTls) {
    for (const SmtpTls tls : {SmtpTls::kImplicit, SmtpTls::kStartTls}) {
        const char *encryption = tls == SmtpTls::kImplicit ? "ssl" : "tls";
        SCOPED_TRACE(encryption);
        SmtpPeerOptions opts;
        opts.tls = tls;
        opts.require_starttls = tls == SmtpTls::kStartTls;
        opts.cert = directory_cert_;
        SmtpPeer trusted(opts);
        opts.cert = bundle_cert_;
        SmtpPeer bundle_only(opts);
        ASSERT_TRUE(trusted.ok() && bundle_only.ok());

        ASSERT_EQ(bare_mail(bundle_only, tls), CURLE_OK) << "bare libcurl refused the bundle's CA";
        ASSERT_EQ(bundle_only.messages().size(), 1u);

        expect_delivered(send_once("smtp", mail_params(trusted, {{"encryption", encryption}}), directory()));
        EXPECT_EQ(trusted.messages().size(), 1u);
        expect_refused(
            send_once("smtp", mail_params(bundle_only, {{"encryption", encryption}}), directory()));
        EXPECT_EQ(bundle_only.messages().size(), 1u);  // bare libcurl's alone
        // After the failed handshake nothing went to that server (a failed
        // implicit handshake leaves no record at all).
        const auto conns = bundle_only.connections();
        ASSERT_FALSE(conns.empty());
        std::vector<std::string> before_tls;
        if (tls == SmtpTls::kStartTls)
            before_tls = {ehlo_line(), "STARTTLS"};
        for (size_t i = 1; i < conns.size(); ++i)
            EXPECT_EQ(conns[i].lines, before_tls) << conns[i].raw;
        if (tls == SmtpTls::kStartTls) {
            EXPECT_EQ(conns.size(), 2u);  // bare libcurl's and the plug-in's
        }
    }
}

// The POP3 log-in before the mail switches to TLS with STLS; a refused
// server gets no credentials and no mail is sent.
TEST_F(TlsTrustInNamespace, Pop3Stls) {
    SmtpPeerOptions opts;
    opts.tls = SmtpTls::kStartTls;
    opts.cert = directory_cert_;
    SmtpPeer smtp(opts);
    ASSERT_TRUE(smtp.ok()) << smtp.log();
    DovecotPop3 trusted(kPopUser, kPopPassword, directory_cert_);
    DovecotPop3 bundle_only(kPopUser, kPopPassword, bundle_cert_);
    ASSERT_TRUE(trusted.ok() && bundle_only.ok());

    {
        EasyPtr bare = bare_handle("pop3://" + std::string(kTestAddr4) + ":" + bundle_only.port_text() + "/");
        ASSERT_TRUE(bare);
        curl_easy_setopt(bare.get(), CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
        curl_easy_setopt(bare.get(), CURLOPT_USERNAME, kPopUser);
        curl_easy_setopt(bare.get(), CURLOPT_PASSWORD, kPopPassword);
        ASSERT_EQ(curl_easy_perform(bare.get()), CURLE_OK) << "bare libcurl refused the bundle's CA";
        ASSERT_TRUE(bundle_only.wait_log("Login: user=<alice>")) << bundle_only.log();
    }

    const auto params = [&](const DovecotPop3 &pop) {
        return mail_params(smtp, {{"encryption", "tls"},
                                  {"pop_host", kTestAddr4},
                                  {"pop_port", pop.port_text()},
                                  {"pop_login", kPopUser},
                                  {"pop_password", kPopPassword}});
    };
    expect_delivered(send_once("smtp", params(trusted), directory()));
    ASSERT_TRUE(trusted.wait_log("Login: user=<alice>")) << trusted.log();
    EXPECT_EQ(smtp.messages().size(), 1u);

    LogCapture logs;
    expect_refused(send_once("smtp", params(bundle_only), directory()));
    EXPECT_EQ(logs.count_exact(kLevelWarning, std::string("Error: ") + kCertRefused), 1u);
    EXPECT_EQ(bundle_only.logins().size(), 1u) << bundle_only.log();  // bare libcurl's alone
    EXPECT_EQ(smtp.messages().size(), 1u);
    EXPECT_EQ(smtp.connections().size(), 1u);
}

}  // namespace

// Runs TlsTrustInNamespace in a private mount namespace: the re-executed
// binary mounts the bundle with the second CA there.
TEST(TlsTrust, OnlyTheHostDirectoryIsTrusted) {
    REQUIRE_TEST_NETNS();
    if (std::getenv(kNamespaceVar) != nullptr)
        GTEST_SKIP() << "already in the private mount namespace";
    const std::string self = link_target("/proc/self/exe");
    ASSERT_FALSE(self.empty());
    const std::string bundle_before = read_file(kBundle);
    std::string output;
    // In a cross build the test binary runs behind the emulator, also there.
    std::vector<std::string> command {"unshare",
                                      "--mount",
                                      "--propagation",
                                      "private",
                                      "--",
                                      "env",
                                      std::string(kNamespaceVar) + "=" + mount_namespace()};
    for (const std::string &arg : target_command({self, "--gtest_filter=TlsTrustInNamespace.*"}))
        command.push_back(arg);
    const int rc = run_command(command, &output);
    EXPECT_EQ(rc, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 3 tests."), std::string::npos) << output;
    EXPECT_EQ(output.find("[  SKIPPED ]"), std::string::npos) << output;
    // The system's bundle is untouched here.
    EXPECT_EQ(read_file(kBundle), bundle_before);
}

namespace {

// ---- the policy of every HTTP(S) notifier ----------------------------------------------------

// An http notifier whose URL is https, or that a redirect leads to https,
// trusts the host's directory and honours validate_server_cert=0.
TEST(TlsTrust, HttpNotifierFollowsThePolicyOnHttps) {
    REQUIRE_TEST_NETNS();
    TestCa ca;
    TestCa unknown;
    NginxTls trusted(ca.issue("notify-peer", {}, {kTestAddr4}));
    NginxTls impostor(unknown.issue("notify-peer", {}, {kTestAddr4}));
    ASSERT_TRUE(trusted.ok() && impostor.ok());
    HttpPeer redirect(R"({"routes": {"/trusted": {"status": 302, "location": ")" + trusted.url("/ok") +
                      R"("}, "/impostor": {"status": 302, "location": ")" + impostor.url("/ok") + R"("}}})");
    ASSERT_TRUE(redirect.ok());
    struct Case {
        std::string url;
        const char *validate;  // nullptr: not given
        bool to_impostor;
        bool delivered;
    };
    const std::vector<Case> cases {
        {trusted.url("/ok"), nullptr, false, true},
        {impostor.url("/ok"), nullptr, true, false},
        {impostor.url("/ok"), "0", true, true},
        {redirect.url("/trusted"), nullptr, false, true},
        {redirect.url("/impostor"), nullptr, true, false},
        {redirect.url("/impostor"), "false", true, true},
    };
    size_t trusted_requests = 0, impostor_requests = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url + (c.validate != nullptr ? std::string(" validate ") + c.validate : ""));
        LogCapture logs;
        Params params {{"upload_url", c.url}};
        if (c.validate != nullptr)
            params["validate_server_cert"] = c.validate;
        auto r = send_once("http", params, ca.ca_dir());
        if (c.delivered)
            expect_delivered(r);
        else
            expect_refused(r);
        EXPECT_EQ(logs.count_exact(kLevelWarning, kNotVerified), c.validate != nullptr ? 1u : 0u);
        if (c.delivered)
            ++(c.to_impostor ? impostor_requests : trusted_requests);
        EXPECT_TRUE(trusted.wait_requests(trusted_requests));
        EXPECT_TRUE(impostor.wait_requests(impostor_requests));
    }
    EXPECT_EQ(split_lines(trusted.access_log(), "\n").size(), trusted_requests);
    EXPECT_EQ(split_lines(impostor.access_log(), "\n").size(), impostor_requests);
}

// ---- validate_server_cert on the mail side ----------------------------------------------------

enum class MailTls { kSmtps, kStartTls, kPop3Stls };

struct WordCase {
    const char *name;
    MailTls tls;
    const char *value;
    bool verified;
    bool unknown;
};
void PrintTo(const WordCase &c, std::ostream *os) { *os << c.name; }

class MailCertWords : public ::testing::TestWithParam<WordCase> {};

// Servers with a certificate of an unknown CA: every "on" word and every
// word not understood keeps them from getting credentials or a mail; the
// "off" words let the mail through with the creation warning.
TEST_P(MailCertWords, OnlyOffWordsSkipVerification) {
    REQUIRE_TEST_NETNS();
    const WordCase &c = GetParam();
    TestCa trusted;
    TestCa unknown;
    const ServerCert good = trusted.issue("mail.test", {}, {kTestAddr4});
    const ServerCert impostor = unknown.issue("mail.test", {}, {kTestAddr4});
    SmtpPeerOptions opts;
    opts.tls = c.tls == MailTls::kSmtps ? SmtpTls::kImplicit : SmtpTls::kStartTls;
    opts.require_starttls = opts.tls == SmtpTls::kStartTls;
    opts.cert = c.tls == MailTls::kPop3Stls ? &good : &impostor;
    opts.auth = "mailer:smtp-pa55";
    SmtpPeer smtp(opts);
    ASSERT_TRUE(smtp.ok()) << smtp.log();
    std::unique_ptr<DovecotPop3> pop;
    Params params = mail_params(smtp, {{"encryption", c.tls == MailTls::kSmtps ? "ssl" : "tls"},
                                       {"validate_server_cert", c.value},
                                       {"login", "mailer"},
                                       {"password", "smtp-pa55"}});
    if (c.tls == MailTls::kPop3Stls) {
        pop = std::make_unique<DovecotPop3>(kPopUser, kPopPassword, &impostor);
        ASSERT_TRUE(pop->ok()) << pop->log();
        params.insert({{"pop_host", kTestAddr4},
                       {"pop_port", pop->port_text()},
                       {"pop_login", kPopUser},
                       {"pop_password", kPopPassword}});
    }
    LogCapture logs;
    CaPathScope scope(trusted.ca_dir());
    Notifier n("smtp", params);
    ASSERT_TRUE(n.ok()) << n.create_error();
    // The warnings are the creation's.
    EXPECT_EQ(logs.count_exact(kLevelWarning,
                               std::string("Unknown validate_server_cert value, verifying: ") + c.value),
              c.unknown ? 1u : 0u);
    EXPECT_EQ(logs.count_exact(kLevelWarning, kNotVerified), c.verified ? 0u : 1u);
    auto r = send_and_wait(n, kEvents, std::chrono::seconds(60));
    if (!c.verified) {
        expect_delivered(r);
        EXPECT_EQ(smtp.messages().size(), 1u);
        if (pop) {
            EXPECT_TRUE(pop->wait_log("Login: user=<alice>")) << pop->log();
        }
        return;
    }
    expect_refused(r);
    EXPECT_TRUE(smtp.messages().empty());
    if (pop) {
        EXPECT_TRUE(smtp.connections().empty());
        EXPECT_EQ(pop->log().find("user=<alice>"), std::string::npos) << pop->log();
        return;
    }
    // No AUTH, no envelope: nothing after the handshake.
    for (const auto &conn : smtp.connections()) {
        EXPECT_EQ(conn.raw.find("AUTH"), std::string::npos) << conn.raw;
        EXPECT_EQ(conn.raw.find("MAIL FROM"), std::string::npos) << conn.raw;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Words, MailCertWords,
    ::testing::Values(WordCase {"StartTlsTrue", MailTls::kStartTls, "true", true, false},
                      WordCase {"StartTlsYes", MailTls::kStartTls, "yes", true, false},
                      WordCase {"StartTlsOnInCapitals", MailTls::kStartTls, "ON", true, false},
                      WordCase {"StartTlsUnknown", MailTls::kStartTls, "verify", true, true},
                      WordCase {"SmtpsTrue", MailTls::kSmtps, "TRUE", true, false},
                      WordCase {"SmtpsYes", MailTls::kSmtps, "Yes", true, false},
                      WordCase {"SmtpsUnknown", MailTls::kSmtps, "2", true, true},
                      WordCase {"Pop3StlsYes", MailTls::kPop3Stls, "yes", true, false},
                      WordCase {"Pop3StlsTrue", MailTls::kPop3Stls, "true", true, false},
                      WordCase {"StartTlsFalse", MailTls::kStartTls, "false", false, false},
                      WordCase {"SmtpsNo", MailTls::kSmtps, "NO", false, false},
                      WordCase {"Pop3StlsOff", MailTls::kPop3Stls, "Off", false, false}),
    case_name<WordCase>);

// ---- validation and creation lines ------------------------------------------------------------

struct LineCase {
    const char *name;
    const char *type;
    const char *encryption;  // smtp only; nullptr: not given
    const char *value;
    bool valid;
    const char *creation_warning;  // nullptr: none
};
void PrintTo(const LineCase &c, std::ostream *os) { *os << c.name; }

class CertWordLines : public ::testing::TestWithParam<LineCase> {};

// Where the setting applies (HTTP(S), mail with encryption) an unknown word
// warns at creation and fails validation with its own line before
// "Parameter(s) invalid!"; without encryption the word is not read at all.
TEST_P(CertWordLines, AtCreationAndValidation) {
    const LineCase &c = GetParam();
    Params params {{"validate_server_cert", c.value}};
    if (std::string(c.type) == "smtp") {
        params.insert({{"host", kTestAddr4}, {"port", "25"}, {"email_from", kFrom}, {"email_to", kTo}});
        if (c.encryption != nullptr)
            params["encryption"] = c.encryption;
    } else {
        params["upload_url"] = std::string(c.type) + "://notify.example/hook";
    }
    LogCapture logs;
    Notifier n(c.type, params);
    ASSERT_TRUE(n.ok()) << n.create_error();
    const auto created = logs.lines();
    ASSERT_EQ(created.size(), c.creation_warning != nullptr ? 1u : 0u);
    if (c.creation_warning != nullptr) {
        EXPECT_EQ(created[0].level, kLevelWarning);
        EXPECT_EQ(created[0].message, c.creation_warning);
    }
    logs.clear();
    n.validate();
    ASSERT_TRUE(n.wait_reports(1));
    const StateReport report = n.reports()[0];
    EXPECT_EQ(report.state, PLUGIN_STATE_VALIDATED);
    const auto lines = logs.lines();
    if (c.valid) {
        EXPECT_FALSE(report.has_error) << report.message;
        EXPECT_TRUE(lines.empty());
        return;
    }
    ASSERT_TRUE(report.has_error);
    EXPECT_EQ(report.code, HOST_ERR_PARAMS);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, kLevelError);
    EXPECT_EQ(lines[0].message, std::string("Parameter validate_server_cert is invalid: ") + c.value);
    EXPECT_EQ(lines[1].level, kLevelInfo);
    EXPECT_EQ(lines[1].message, "Parameter(s) invalid!");
}

const char *const kUnknownMaybe = "Unknown validate_server_cert value, verifying: maybe";

INSTANTIATE_TEST_SUITE_P(
    Words, CertWordLines,
    ::testing::Values(LineCase {"HttpUnknown", "http", nullptr, "maybe", false, kUnknownMaybe},
                      LineCase {"HttpsUnknown", "https", nullptr, "maybe", false, kUnknownMaybe},
                      LineCase {"HttpsLeadingZero", "https", nullptr, "01", false,
                                "Unknown validate_server_cert value, verifying: 01"},
                      LineCase {"SmtpsUnknown", "smtp", "ssl", "maybe", false, kUnknownMaybe},
                      LineCase {"StartTlsUnknown", "smtp", "starttls", "maybe", false, kUnknownMaybe},
                      LineCase {"PlainMailUnknown", "smtp", nullptr, "maybe", true, nullptr},
                      LineCase {"EmptyEncryptionUnknown", "smtp", "", "maybe", true, nullptr},
                      LineCase {"NoEncryptionUnknown", "smtp", "none", "maybe", true, nullptr},
                      LineCase {"HttpOff", "http", nullptr, "off", true, kNotVerified},
                      LineCase {"HttpsZero", "https", nullptr, "0", true, kNotVerified},
                      LineCase {"SmtpsFalse", "smtp", "ssl", "False", true, kNotVerified},
                      LineCase {"PlainMailZero", "smtp", nullptr, "0", true, nullptr},
                      LineCase {"HttpsYes", "https", nullptr, "YES", true, nullptr},
                      LineCase {"StartTlsOn", "smtp", "tls", "on", true, nullptr},
                      LineCase {"HttpsEmpty", "https", nullptr, "", true, nullptr}),
    case_name<LineCase>);

}  // namespace
